// legacy64_probe: builds tasks on real folders, runs dispatcher scripts with
// scripted requests, or runs real transfers through the 64-bit brov_c, and
// prints each signal as one JSON line.
//
//   legacy64_probe build  --auth 0|1 [--type 18] SOURCE TARGET
//   legacy64_probe upload --host IP --port N [--user-path P] [--app-key K] [--auth 0|1] [--max-rate MBPS] FILE REMOTE_FOLDER
//   legacy64_probe download --host IP --port N [--user-path P] [--app-key K] REMOTE_FOLDER NAME LOCAL_FOLDER
//   legacy64_probe script [--requests fake|real] [--host IP --port N] SCRIPT   (SCRIPT "-": standard input)
//
// upload and download exit 0 when every task finished, 1 when one failed
// or the time-out came first; a script exits 1 when one of its waits ran out.
//
// A script is one command a line ("#" starts a comment); tasks that the
// client creates are dispatched at once, as a host does:
//
//   task TYPE NAME [id=ID] [userpath=P] [retry=N] [retrans=0|1] [source=S] [target=T]
//   submit                    the tasks given so far go to BuildTransferTasks as one batch
//   limit TYPE N              SetMaxConcurrence
//   activate ID PATH          ActivateUnreadyTasks
//   release                   scripted "hold" requests finish
//   cancel NAME | pause NAME  the last created task of that name
//   cancelall TYPE | pauseall TYPE
//   listing TARGET KEY=VALUE...   a listing page of the remote folder "/remote" (value "file" or a folder mark)
//   wait WHAT N [SECONDS]     until WHAT (a signal name, "run" or "quit" of a scripted request) was printed N times
//   sleep MS
//   busy SECONDS              unrelated work on Qt's global thread pool
//   end                       destroys the client; prints how long that took and what still runs
//
// Scripted requests (the default, --requests fake) run tasks by name: "ok..."
// finish, "fail..." fail, "hold..." wait for release, pause or cancel; each
// start and end is printed as {"event":"run"|"quit", ...}.

#include <brov_tries_text.h>
#include <command_line.h>
#include "brov_c.h"
#include "brov_c_p.h"
#include "legacy64_scripted_request.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTextStream>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>

using l64test::ScriptedRequest;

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

// Every line goes out from the main thread; counts serve the script's waits.
QHash<QString, int> g_counts;

void Print(const QJsonObject& object)
{
    const QString what = object.contains("signal") ? object.value("signal").toString() : object.value("event").toString();
    ++g_counts[what];
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Fail(const QString& text)
{
    std::fprintf(stderr, "legacy64_probe: %s\n", qPrintable(text));
}

// Runs the event loop until done() or the time runs out.
bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return true;
}

class Probe
{
public:
    Probe(bool auth, const QString& logConfig)
        : m_auth(auth)
        , m_logConfig(logConfig)
    { }

    std::unique_ptr<BrovClient> client;
    bool dispatchCreated = true;
    int createdTasks = 0;
    // The last created task of each name (folder creations: their target).
    QHash<QString, QPair<qint64, BROVCMDTYPE>> idByName;

    // The client's signals are printed by `app`, which must be of a class of
    // our own (see LinePrinter).
    void Start(QObject* app)
    {
        client = std::make_unique<BrovClient>(m_auth, m_logConfig);
        BrovClient* c = client.get();
        QObject::connect(c, &BrovClient::SigCreate, app, [this, c](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
            createdTasks += tasks.size();
            for (const BrovTransTask& task : tasks)
                idByName.insert(
                    task.strFileName.isEmpty() ? task.strTargetPath : task.strFileName, qMakePair(task.nId, type));
            Print({{"signal", "SigCreate"}, {"type", int(type)}, {"tasks", TasksJson(tasks)}});
            if (dispatchCreated)
                c->DispatchTransTask(tasks, type);
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigExistTasks, app, [](QList<BrovTransTask> tasks) {
            Print({{"signal", "SigExistTasks"}, {"tasks", TasksJson(tasks)}});
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigFinish, app, [](BrovTransTask task) {
            Print({{"signal", "SigFinish"}, {"task", TaskJson(task)}, {"bytes", QString::number(task.value2)}});
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigFailure, app, [](BrovTransTask task) {
            Print({{"signal", "SigFailure"}, {"task", TaskJson(task)}});
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigRetrans, app, [](BrovTransTask task) {
            Print({{"signal", "SigRetrans"}, {"task", TaskJson(task)},
                   {"retryNum", BrovTriesText(task.config.retryNum)}});
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigTaskProgress, app, [](BrovTransTask task, BrovProgress progress) {
            Print({{"signal", "SigTaskProgress"}, {"id", QString::number(task.nId)},
                   {"done", QString::number(progress.done)}, {"total", QString::number(progress.total)},
                   {"rate", progress.rate}});
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigPauseEnd, app, [](QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok) {
            Print({{"signal", "SigPauseEnd"}, {"type", int(type)}, {"ok", ok}, {"tasks", TasksJson(tasks)}});
        }, Qt::QueuedConnection);
        QObject::connect(c, &BrovClient::SigCancelEnd, app, [](QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok) {
            Print({{"signal", "SigCancelEnd"}, {"type", int(type)}, {"ok", ok}, {"tasks", TasksJson(tasks)}});
        }, Qt::QueuedConnection);
    }

private:
    bool m_auth;
    QString m_logConfig;
};

BrovTransTask BaseTask(const QCommandLineParser& parser)
{
    BrovTransTask task;
    task.config.Id = "probe";
    task.config.UserPath = parser.value("user-path");
    task.config.appKey = parser.value("app-key");
    task.config.brovConfig.host = parser.value("host");
    task.config.brovConfig.port = parser.value("port");
    if (parser.isSet("max-rate"))
        task.config.brovConfig.maxSendRate = parser.value("max-rate").toDouble();
    task.config.retryNum = 2;
    return task;
}

// Runs one script; 0 when every command ran, 1 when a wait ran out, 2 on a
// bad line.
int RunScript(Probe& probe, const QStringList& lines, const QCommandLineParser& parser)
{
    std::atomic<bool> stopBusy{false};
    QList<BrovTransTask> pending;
    int lineNo = 0;
    for (const QString& raw : lines) {
        ++lineNo;
        const QString line = raw.section(QLatin1Char('#'), 0, 0).trimmed();
        if (line.isEmpty())
            continue;
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.first();
        auto bad = [&] {
            Fail(QStringLiteral("line %1: cannot run \"%2\"").arg(lineNo).arg(line));
            return 2;
        };
        if (verb != QLatin1String("busy") && verb != QLatin1String("sleep") && verb != QLatin1String("wait")
            && !probe.client)
            return bad();
        if (verb == QLatin1String("task") && words.size() >= 3) {
            BrovTransTask task = BaseTask(parser);
            task.eType = BROVCMDTYPE(words[1].toInt());
            task.strFileName = words[2];
            task.strSourcePath = QStringLiteral("/local");
            task.strTargetPath = QStringLiteral("/remote");
            for (const QString& word : words.mid(3)) {
                const QString key = word.section(QLatin1Char('='), 0, 0);
                const QString value = word.section(QLatin1Char('='), 1);
                if (key == QLatin1String("id"))
                    task.config.Id = value;
                else if (key == QLatin1String("userpath"))
                    task.config.UserPath = value;
                else if (key == QLatin1String("retry"))
                    task.config.retryNum = value.toLongLong();
                else if (key == QLatin1String("retrans"))
                    task.config.bRetrans = value == QLatin1String("1");
                else if (key == QLatin1String("source"))
                    task.strSourcePath = value;
                else if (key == QLatin1String("target"))
                    task.strTargetPath = value;
                else
                    return bad();
            }
            pending << task;
        } else if (verb == QLatin1String("submit")) {
            probe.client->BuildTransferTasks(pending);
            pending.clear();
        } else if (verb == QLatin1String("limit") && words.size() == 3) {
            probe.client->SetMaxConcurrence(BROVCMDTYPE(words[1].toInt()), words[2].toInt());
        } else if (verb == QLatin1String("activate") && words.size() == 3) {
            probe.client->ActivateUnreadyTasks({{words[1], words[2]}});
        } else if (verb == QLatin1String("release")) {
            ScriptedRequest::Release();
        } else if ((verb == QLatin1String("cancel") || verb == QLatin1String("pause")) && words.size() == 2) {
            if (!probe.idByName.contains(words[1]))
                return bad();
            const auto task = probe.idByName.value(words[1]);
            if (verb == QLatin1String("cancel"))
                probe.client->Cancel(task.first, task.second);
            else
                probe.client->Pause(task.first, task.second);
        } else if (verb == QLatin1String("cancelall") && words.size() == 2) {
            probe.client->CancelAll(BROVCMDTYPE(words[1].toInt()));
        } else if (verb == QLatin1String("pauseall") && words.size() == 2) {
            probe.client->PauseAll(BROVCMDTYPE(words[1].toInt()));
        } else if (verb == QLatin1String("listing") && words.size() >= 2) {
            BrovTransTask list = BaseTask(parser);
            list.eType = CT_LISTDIR;
            list.nId = 1;
            list.strSourcePath = QStringLiteral("/remote");
            list.strTargetPath = QFileInfo(words[1]).absoluteFilePath();
            QMap<QString, QString> entries;
            for (const QString& word : words.mid(2))
                entries.insert(word.section(QLatin1Char('='), 0, 0), word.section(QLatin1Char('='), 1));
            BrovClientPrivate* d = probe.client->d();
            QMetaObject::invokeMethod(d, [d, entries, list] { d->SlotListDirEnd(entries, list); });
        } else if (verb == QLatin1String("wait") && words.size() >= 3) {
            const QString what = words[1];
            const int count = words[2].toInt();
            const int seconds = words.size() > 3 ? words[3].toInt() : 30;
            if (!RunUntil([&] { return g_counts.value(what) >= count; }, seconds * 1000)) {
                Print({{"event", "timeout"}, {"line", lineNo}, {"wait", what}, {"seen", g_counts.value(what)}});
                stopBusy = true;
                QThreadPool::globalInstance()->waitForDone();
                return 1;
            }
        } else if (verb == QLatin1String("sleep") && words.size() == 2) {
            RunUntil([] { return false; }, words[1].toInt());
        } else if (verb == QLatin1String("busy") && words.size() == 2) {
            const int ms = words[1].toInt() * 1000;
            QThreadPool::globalInstance()->start([&stopBusy, ms] {
                QElapsedTimer timer;
                timer.start();
                while (!stopBusy && timer.elapsed() < ms)
                    QThread::msleep(10);
            });
        } else if (verb == QLatin1String("end")) {
            QElapsedTimer timer;
            timer.start();
            probe.client.reset();
            const qint64 ms = timer.elapsed();
            QJsonObject peak;
            int running = 0;
            for (int type : {CT_DOWNLOAD, CT_UPLOAD, CT_LISTDIR, CT_MKDIR}) {
                peak.insert(QString::number(type), ScriptedRequest::s_peak[type].load());
                running += ScriptedRequest::s_running[type].load();
            }
            Print({{"event", "destroyed"}, {"ms", ms}, {"requestsRunning", running}, {"peak", peak},
                   {"globalActive", QThreadPool::globalInstance()->activeThreadCount()}});
        } else {
            return bad();
        }
    }
    stopBusy = true;
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Drives the 64-bit brov_c and prints its signals as JSON lines.\n"
                                     "upload and download exit 0 when every task finished, 1 when one failed or the "
                                     "time-out came first; script exits 1 when one of its waits ran out, 2 on bad "
                                     "arguments.");
    parser.addHelpOption();
    parser.addOptions({{"auth", "Real-name authentication (0 or 1).", "flag", "0"},
                       {"type", "Command type of the built task (build; default 18).", "type", "18"},
                       {"host", "Transfer server address.", "ip", "127.0.0.1"},
                       {"port", "Transfer server port.", "port"},
                       {"user-path", "User path on the server.", "path", "/user"},
                       {"app-key", "Application key.", "key", "render"},
                       {"max-rate", "Upload rate cap, Mbit/s (default: none).", "mbps"},
                       {"log-config", "log4cpp property file (default: the one beside the program).", "file"},
                       {"requests", "script: fake (scripted requests) or real (transfers).", "kind", "fake"},
                       {"timeout", "Give up after this many seconds.", "s", "120"}});
    parser.addPositionalArgument("command",
                                 "build SOURCE TARGET | upload FILE REMOTE_DIR | download REMOTE_DIR NAME LOCAL_DIR"
                                 " | script FILE|-");
    CommandLine::process(parser, app.arguments());
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty()) {
        Fail("command missing (see --help)");
        return 2;
    }
    const QString command = args.first();

    // Lines from the client and its request threads are printed in this
    // thread, in order; the printer outlives the client, whose requests may
    // still print as it ends.
    // The receiver is a class of our own: ThreadSanitizer runs see the
    // delivery of calls queued to it (not to QCoreApplication's, inside Qt).
    struct LinePrinter : QObject
    {
    } printer;
    Probe probe(parser.value("auth") == "1", parser.value("log-config"));
    probe.dispatchCreated = command != "build";
    // The global pool stays free of the dispatcher's work: scripts check that.
    ScriptedRequest::SetObserver([&printer](const char* event, int type, const BrovTransTask& task, int running) {
        const QJsonObject line{{"event", event}, {"type", type}, {"name", task.strFileName}, {"running", running}};
        QMetaObject::invokeMethod(&printer, [line] { Print(line); }, Qt::QueuedConnection);
    });
    probe.Start(&printer);

    if (command == "script" && args.size() == 2) {
        QFile file;
        const bool opened = args[1] == "-" ? file.open(stdin, QIODevice::ReadOnly)
                                           : (file.setFileName(args[1]), file.open(QIODevice::ReadOnly));
        if (!opened) {
            Fail(QStringLiteral("cannot read %1").arg(args[1]));
            return 2;
        }
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        if (parser.value("requests") == "fake")
            ScriptedRequest::Install(probe.client->d());
        else if (parser.value("requests") != "real") {
            Fail("--requests is fake or real");
            return 2;
        }
        const int status = RunScript(probe, lines, parser);
        // Queued lines of the last requests still go out.
        QCoreApplication::processEvents();
        return status;
    }

    BrovTransTask task = BaseTask(parser);
    if (command == "build" && args.size() == 3) {
        task.eType = BROVCMDTYPE(parser.value("type").toInt());
        task.strSourcePath = QFileInfo(args[1]).absoluteFilePath();
        task.strTargetPath = args[2];
    } else if (command == "upload" && args.size() == 3) {
        const QFileInfo file(args[1]);
        if (file.isDir()) {
            // build only lists a folder's tasks; a script with real requests sends them.
            Fail(QStringLiteral("%1 is a folder: upload takes a file; a folder is sent by a script's "
                                "\"task 18\" and \"submit\" with --requests real (see --help)")
                     .arg(args[1]));
            return 2;
        }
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
        Fail("bad arguments (see --help)");
        return 2;
    }
    // A build ends with SigExistTasks; a transfer when its tasks finished or failed.
    bool built = false;
    QObject::connect(probe.client.get(), &BrovClient::SigExistTasks, &printer, [&] { built = true; },
        Qt::QueuedConnection);
    probe.client->BuildTransferTask(task);
    const bool done = RunUntil(
        [&] {
            if (command == "build")
                return built;
            return probe.createdTasks > 0
                && g_counts.value("SigFinish") + g_counts.value("SigFailure") >= probe.createdTasks;
        },
        parser.value("timeout").toInt() * 1000);
    QCoreApplication::processEvents();
    if (!done) {
        Fail("timed out");
        return 1;
    }
    // As brov_host: a failed task fails the run.
    return g_counts.value("SigFailure") > 0 ? 1 : 0;
}
