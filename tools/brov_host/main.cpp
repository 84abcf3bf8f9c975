// brov_host: a small console host for brov_c.
//
//   brov_host intake <local folder> <remote parent>
//       builds a folder upload and prints what the client announces.

#include "brov_c.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QString Describe(const BrovTransTask& t)
{
    return QStringLiteral("id=%1 type=%2 name=\"%3\" source=\"%4\" target=\"%5\"")
        .arg(t.nId).arg(int(t.eType)).arg(t.strFileName, t.strSourcePath, t.strTargetPath);
}

int Usage()
{
    std::fprintf(stderr, "usage: brov_host intake <local folder> <remote parent>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 3 || args[0] != QLatin1String("intake"))
        return Usage();

    BrovClient client;
    QObject::connect(&client, &BrovClient::SigCreate, &app, [](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
        out() << "SigCreate type=" << int(type) << " count=" << tasks.size() << "\n";
        for (const BrovTransTask& t : tasks)
            out() << "  " << Describe(t) << "\n";
        out().flush();
    });
    QObject::connect(&client, &BrovClient::SigExistTasks, &app, [&app](QList<BrovTransTask> tasks) {
        out() << "SigExistTasks count=" << tasks.size() << "\n";
        out().flush();
        app.quit();
    });

    BrovTransTask folder;
    folder.eType = CT_UPLOADDIR;
    folder.strSourcePath = args[1];
    folder.strTargetPath = args[2];
    folder.stConfig.strId = QStringLiteral("brov_host");
    client.BuildTransferTask(folder);
    out() << "waiting for the next scheduling pass (every 5 s)\n";
    out().flush();
    return app.exec();
}
