// Puts a request of the shared network access manager on its way to a
// server that never answers, ends the application object, and prints the
// threads still running then, one name a line; exit code 1 when the
// manager's own thread (Qt's HTTP thread) is among them (it would run on into the process's exit, where
// OpenSSL's and Qt's statics go away under it).
//
//   shared_manager_exit_probe

#include "command_line.h"
#include "qor_types.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {
const char kUsage[] = "usage: shared_manager_exit_probe\n"
                      "Sends a request of the shared network access manager to a server that never\n"
                      "answers, ends the application object and lists the threads left; exit code 1\n"
                      "when the manager's own thread is among them.\n"
                      "  -h, --help     show this text and do nothing\n";
}  // namespace

int main(int argc, char** argv)
{
    CommandLine::Options given = CommandLine::parse(CommandLine::arguments(argc, argv), {}, {});
    if (!given.operands.isEmpty())
        given.refuse("unexpected " + given.operands.first());
    if (const int code = CommandLine::usageExit(given, "shared_manager_exit_probe", kUsage); code >= 0)
        return code;
    {
        QCoreApplication app(argc, argv);
        QTcpServer silent;
        if (!silent.listen(QHostAddress::LocalHost))
            return 2;
        QObject::connect(&silent, &QTcpServer::newConnection, &app, [&app] { app.quit(); });
        QNetworkAccessManager* manager = NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        manager->post(request, QByteArray("a=1"));
        QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
        if (app.exec() != 0)
            return 2;   // the request never reached the server
    }
    // A thread that has ended leaves the kernel's list a moment later: the
    // manager's own is waited for (10 s at most), the others are listed.
    const QByteArray http("QNetworkAccessManager thread");
    QStringList names;
    for (QDeadlineTimer deadline(10000);; QThread::msleep(20)) {
        names.clear();
        for (const QString& task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (comm.open(QIODevice::ReadOnly))
                names << QString::fromUtf8(comm.readAll().trimmed());
        }
        // Its name cut to the kernel's 15 bytes.
        const bool running = std::any_of(names.cbegin(), names.cend(),
                                          [&](const QString& name) { return http.startsWith(name.toUtf8()); });
        if (!running || deadline.hasExpired()) {
            for (const QString& name : qAsConst(names))
                std::printf("%s\n", qPrintable(name));
            return running ? 1 : 0;
        }
    }
}
