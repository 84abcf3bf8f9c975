// legacy64_probe: builds tasks on real folders or runs real transfers
// through the 64-bit brov_c and prints each signal as one JSON line.
//
//   legacy64_probe build  --auth 0|1 [--type 18] SOURCE TARGET
//   legacy64_probe upload --host IP --port N [--user-path P] [--app-key K] [--auth 0|1] FILE REMOTE_FOLDER
//   legacy64_probe download --host IP --port N [--user-path P] [--app-key K] REMOTE_FOLDER NAME LOCAL_FOLDER

#include "brov_c.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {

QJsonObject TaskJson(const BrovTransTask& task)
{
    return QJsonObject{{"id", QString::number(task.nId)},
                       {"type", int(task.eType)},
                       {"name", task.strFileName},
                       {"source", task.strSourcePath},
                       {"target", task.strTargetPath}};
}

QJsonArray TasksJson(const QList<BrovTransTask>& tasks)
{
    QJsonArray list;
    for (const BrovTransTask& task : tasks)
        list.append(TaskJson(task));
    return list;
}

void Print(const QJsonObject& object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Drives the 64-bit brov_c and prints its signals as JSON lines.");
    parser.addHelpOption();
    parser.addOptions({{"auth", "Real-name authentication (0 or 1).", "flag", "0"},
                       {"type", "Command type of the built task (build; default 18).", "type", "18"},
                       {"host", "Transfer server address.", "ip", "127.0.0.1"},
                       {"port", "Transfer server port.", "port"},
                       {"user-path", "User path on the server.", "path", "/user"},
                       {"app-key", "Application key.", "key", "render"},
                       {"timeout", "Give up after this many seconds.", "s", "120"}});
    parser.addPositionalArgument("command", "build, upload or download");
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty()) {
        std::fputs("legacy64_probe: command missing (see --help)\n", stderr);
        return 2;
    }
    const QString command = args.first();

    BrovClient client(parser.value("auth") == "1", QString());
    int expected = 0;   // finished + failed tasks that end a transfer
    int ended = 0;
    auto endIfDone = [&] {
        if (expected > 0 && ended >= expected)
            QTimer::singleShot(0, &app, [&app] { app.exit(0); });
    };
    QObject::connect(&client, &BrovClient::SigCreate, &app, [&](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
        Print({{"signal", "SigCreate"}, {"type", int(type)}, {"tasks", TasksJson(tasks)}});
        if (command != "build") {
            expected += tasks.size();
            client.DispatchTransTask(tasks, type);
        }
    });
    QObject::connect(&client, &BrovClient::SigExistTasks, &app, [&](QList<BrovTransTask> tasks) {
        Print({{"signal", "SigExistTasks"}, {"tasks", TasksJson(tasks)}});
        if (command == "build")
            QTimer::singleShot(0, &app, [&app] { app.exit(0); });
    });
    QObject::connect(&client, &BrovClient::SigFinish, &app, [&](BrovTransTask task) {
        Print({{"signal", "SigFinish"}, {"task", TaskJson(task)}, {"bytes", QString::number(task.value2)}});
        ++ended;
        endIfDone();
    }, Qt::QueuedConnection);
    QObject::connect(&client, &BrovClient::SigFailure, &app, [&](BrovTransTask task) {
        Print({{"signal", "SigFailure"}, {"task", TaskJson(task)}});
        ++ended;
        endIfDone();
    }, Qt::QueuedConnection);
    QObject::connect(&client, &BrovClient::SigRetrans, &app, [&](BrovTransTask task) {
        Print({{"signal", "SigRetrans"}, {"task", TaskJson(task)}});
    }, Qt::QueuedConnection);
    QObject::connect(&client, &BrovClient::SigTaskProgress, &app, [&](BrovTransTask task, BrovProgress progress) {
        Print({{"signal", "SigTaskProgress"}, {"id", QString::number(task.nId)},
               {"done", QString::number(progress.done)}, {"total", QString::number(progress.total)},
               {"rate", progress.rate}});
    });
    QObject::connect(&client, &BrovClient::SigPauseEnd, &app, [&](QList<BrovTransTask> tasks, BROVCMDTYPE, bool ok) {
        Print({{"signal", "SigPauseEnd"}, {"ok", ok}, {"tasks", TasksJson(tasks)}});
    });
    QObject::connect(&client, &BrovClient::SigCancelEnd, &app, [&](QList<BrovTransTask> tasks, BROVCMDTYPE, bool ok) {
        Print({{"signal", "SigCancelEnd"}, {"ok", ok}, {"tasks", TasksJson(tasks)}});
    });

    BrovTransTask task;
    task.config.Id = "probe";
    task.config.UserPath = parser.value("user-path");
    task.config.appKey = parser.value("app-key");
    task.config.brovConfig.host = parser.value("host");
    task.config.brovConfig.port = parser.value("port");
    task.config.retryNum = 2;
    if (command == "build" && args.size() == 3) {
        task.eType = BROVCMDTYPE(parser.value("type").toInt());
        task.strSourcePath = QFileInfo(args[1]).absoluteFilePath();
        task.strTargetPath = args[2];
    } else if (command == "upload" && args.size() == 3) {
        const QFileInfo file(args[1]);
        task.eType = CT_UPLOAD;
        task.strFileName = file.fileName();
        task.strSourcePath = file.absolutePath();
        task.strTargetPath = args[2];
    } else if (command == "download" && args.size() == 4) {
        task.eType = CT_DOWNLOAD;
        task.strSourcePath = args[1];
        task.strFileName = args[2];
        task.strTargetPath = QFileInfo(args[3]).absoluteFilePath();
    } else {
        std::fputs("legacy64_probe: bad arguments (see --help)\n", stderr);
        return 2;
    }
    client.BuildTransferTask(task);
    QTimer::singleShot(parser.value("timeout").toInt() * 1000, &app, [&app] {
        std::fputs("legacy64_probe: timed out\n", stderr);
        app.exit(1);
    });
    return app.exec();
}
