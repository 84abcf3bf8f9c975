// intranet_client_host --url ws://HOST:PORT --user NAME [--subcenter NAME]
//                      [--app DIR] [--client-id ID] [--short-timers]
//
// Runs a QORIntranetClient the way the desktop client does and prints one
// line per signal. --short-timers divides every timer by ten (ping 2 s,
// pong wait 6 s, reconnect 0.5 s, ...). Commands on standard input:
//   fill JOBID NAME FRAMES TYPE SPLIT BLOCK PROJECTID PROJECTNAME
//   check | folder JOBID | quit
// "-h" or "--help" prints the usage and does nothing.

#include "QORIntranetClient.h"
#include "command_line.h"
#include "qor_http.h"

#include <QApplication>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {
const char kUsage[] = "usage: intranet_client_host --url ws://HOST:PORT --user NAME [--subcenter NAME]\n"
                      "                            [--app DIR] [--client-id ID] [--short-timers]\n"
                      "Runs the intranet client and prints its signals; commands on standard input:\n"
                      "fill, check, folder, quit.\n"
                      "  --short-timers   every timer a tenth as long\n"
                      "  -h, --help       show this text and do nothing\n";

// Flushed after each line so a reader on a pipe sees every signal as soon as it is emitted.
void out(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
    const QStringList flags{"--short-timers"}, valued{"--url", "--user", "--subcenter", "--app", "--client-id"};
    // Checked on raw argv before QApplication exists, so help is printed without starting the
    // application.
    if (CommandLine::asksForHelp(argc, argv, flags, valued)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QApplication app(argc, argv);
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), flags, valued);
    // refuse only records the problem; usageExit below turns it into the usage text and an exit
    // code.
    if (!given.isSet("--url") || !given.isSet("--user") || !given.operands.isEmpty())
        given.refuse("--url and --user are needed, and nothing else");
    if (const int code = CommandLine::usageExit(given, "intranet_client_host", kUsage); code >= 0)
        return code;
    const bool shortTimers = given.isSet("--short-timers");
    QMap<QString, QString> opt;
    // QMap::insert replaces existing keys, so if an option is given twice, the later value wins.
    for (const auto& option : given.given)
        opt.insert(option.first, option.second);
    // The app folder and client-id provider are set before the client is constructed below.
    if (opt.contains("--app"))
        qor_http::setAppDir(opt.value("--app"));
    if (opt.contains("--client-id"))
        QORIntranetClient::SetClientIdProviderForTest([id = opt.value("--client-id")] { return id; });
    if (shortTimers) {
        QORIntranetClient::Timing t;
        // Integer division, so each of the seven fields loses any remainder, e.g. 25 becomes 2.
        for (int* v : {&t.ping, &t.pongWait, &t.reconnect, &t.connectTimeout, &t.updateCheck, &t.queue, &t.subCenter})
            *v /= 10;
        QORIntranetClient::SetTimingForTest(t);
    }
    QORIntranetClient client(opt.value("--user"), opt.value("--url"), opt.value("--subcenter"));
    // Handles argument-less signals; using app as the context object makes the printing slot run
    // in the application's thread.
    auto on = [&](auto signal, const char* name) {
        QObject::connect(&client, signal, &app, [name] { out(name); });
    };
    on(&QORIntranetClient::sigConnected, "sigConnected");
    on(&QORIntranetClient::sigDisConnected, "sigDisConnected");
    on(&QORIntranetClient::sigQuit, "sigQuit");
    QObject::connect(&client, &QORIntranetClient::sigSendJobStatusToIntranetJobWidget, &app, [](QVariantMap m) {
        out("sigSendJobStatusToIntranetJobWidget "
            + QString::fromUtf8(QJsonDocument::fromVariant(m).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&client, &QORIntranetClient::sigSendDeleteJobToIntranetJobWidget, &app,
                     [](QString s) { out("sigSendDeleteJobToIntranetJobWidget " + s); });
    QObject::connect(&client, &QORIntranetClient::sigCachePathChange, &app, [](QString s) { out("sigCachePathChange " + s); });
    QObject::connect(&client, &QORIntranetClient::sigIntranetClientChangeSubcenter, &app,
                     [](QString s) { out("sigIntranetClientChangeSubcenter " + s); });
    QObject::connect(&client, &QORIntranetClient::sigIntranetOpenDir, &app, [](QString s) { out("sigIntranetOpenDir " + s); });
    QObject::connect(&client, &QORIntranetClient::sigChangeCompressPath, &app, [](QString s) { out("sigChangeCompressPath " + s); });
    QObject::connect(&client, &QORIntranetClient::sigChangePluginsSetting, &app,
                     [](QString s) { out("sigChangePluginsSetting " + s); });
    QObject::connect(&client, &QORIntranetClient::sigSubcenterStatusChange, &app,
                     [](int s, double t) { out(QString("sigSubcenterStatusChange %1 %2").arg(s).arg(t)); });
    // Log lines go to stderr as "level text", keeping stdout for signal lines only.
    QObject::connect(&client, &QORIntranetClient::sigWriteLog, &app, [](int, int level, QString text, const wchar_t*, int) {
        std::fprintf(stderr, "%d %s\n", level, text.toUtf8().constData());
    });
    // Queued, so the direct "sigQuit" print above runs first and the quit takes effect only after
    // control returns to the event loop.
    QObject::connect(&client, &QORIntranetClient::sigQuit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    client.setLogger(1);
    client.onInit();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[4096];
        // A read of zero (end of input) or an error ends the program.
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        // Bytes are kept across reads, so a command split over two reads is handled once its
        // newline arrives.
        pending += QByteArray(buf, int(n));
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            // Splitting with SkipEmptyParts tolerates runs of spaces, and the trim removes a
            // trailing carriage return.
            QStringList w = QString::fromUtf8(pending.left(nl)).trimmed().split(' ', Qt::SkipEmptyParts);
            // The line and its newline are dropped before dispatch, so a command that quits leaves
            // no half-consumed buffer.
            pending.remove(0, nl + 1);
            if (w.isEmpty())
                continue;
            const QString cmd = w.takeFirst();
            if (cmd == "quit")
                app.quit();
            else if (cmd == "fill")
                QMetaObject::invokeMethod(&client, "slotIntranetFillFrame", Q_ARG(QStringList, w));
            else if (cmd == "check")
                QMetaObject::invokeMethod(&client, "slotOnCheckUpdate");
            else if (cmd == "folder" && w.size() == 1)
                QMetaObject::invokeMethod(&client, "slotSetIntranetOpenFolder", Q_ARG(QString, w.first()));
            else
                out("unknown command");
        }
    });
    // Runs until quit, end of input, or the client's sigQuit.
    return app.exec();
}
