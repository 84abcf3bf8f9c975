// brov_server: the transfer server stand-in. Prints "listening ADDRESS PORT"
// as its first line on stdout, one line per connection event and per task,
// and stops cleanly on SIGINT, SIGTERM or SIGHUP (its terminal or ssh
// session closed).
#include <command_line.h>
#include "brov_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <udt/udt.h>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <signal.h>

namespace {

bool readInt(const QCommandLineParser& parser, const QString& name, int& out)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    out = parser.value(name).toInt(&ok);
    return ok && out >= 0;
}

bool isOctal(const QString& text)
{
    bool ok = false;
    text.toInt(&ok, 8);
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    // SIGINT, SIGTERM and SIGHUP are taken by the accepting loop alone, as it polls
    // (sigtimedwait), never by a handler in whichever thread the kernel
    // picks: one that landed in a thread that never acts on it (UDT's, under
    // a sanitizer that defers a signal to the thread's next call it sees)
    // was lost, and the server ran on. Blocked before any thread starts, so
    // that every thread (UDT's, the connections') holds them back.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brov_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Transfer server stand-in: serves the BROV protocol over UDT."));
    parser.addHelpOption();
    const QList<QCommandLineOption> options{
        {QStringLiteral("address"), QStringLiteral("IPv4 address to listen on (default 127.0.0.1)."),
            QStringLiteral("ip")},
        {QStringLiteral("port"), QStringLiteral("UDP port; 0 picks a free one (default 9000)."),
            QStringLiteral("port")},
        {QStringLiteral("mount"), QStringLiteral("Storage root (mountPath); required."), QStringLiteral("dir")},
        {QStringLiteral("app"), QStringLiteral("Application folder below the storage root, as key:folder; repeatable."),
            QStringLiteral("key:folder")},
        {QStringLiteral("file-mode"), QStringLiteral("Octal mode of stored files (default 644)."),
            QStringLiteral("mode")},
        {QStringLiteral("dir-mode"), QStringLiteral("Octal mode of created folders (default 755)."),
            QStringLiteral("mode")},
        {QStringLiteral("log"), QStringLiteral("Log file of the server and its handlers."), QStringLiteral("file")},
        {QStringLiteral("plugin"), QStringLiteral("Handler plug-in path (default: beside the program)."),
            QStringLiteral("file")},
        {QStringLiteral("ack-delay-ms"), QStringLiteral("Wait this long before answering TaskBegin."),
            QStringLiteral("ms")},
        {QStringLiteral("no-ack"), QStringLiteral("Never answer TaskBegin; hold the connection open.")},
        {QStringLiteral("protocol-version"),
            QStringLiteral("The protocol version served; a client of another is refused (default 2.0.0)."),
            QStringLiteral("version")},
        {QStringLiteral("refuse-start"), QStringLiteral("Refuse every TaskBegin with this errorType."),
            QStringLiteral("errorType")},
        {QStringLiteral("max-bandwidth"),
            QStringLiteral("Bytes per second each connection may send (default: no limit)."), QStringLiteral("bytes")},
        {QStringLiteral("handshake-timeout-ms"),
            QStringLiteral("Wait for TaskBegin at most this long (default 30000)."), QStringLiteral("ms")},
        {QStringLiteral("reply-timeout-ms"), QStringLiteral("Handler's wait for a client message within a task."),
            QStringLiteral("ms")},
        {QStringLiteral("idle-timeout-ms"), QStringLiteral("Handler's wait for the next task on a connection."),
            QStringLiteral("ms")},
        {QStringLiteral("first-task-timeout-ms"),
            QStringLiteral("Wait for the first task after the handshake at most this long (default 60000)."),
            QStringLiteral("ms")},
        {QStringLiteral("max-connections"),
            QStringLiteral("Connections served at once; more are refused (default 64)."), QStringLiteral("n")},
    };
    parser.addOptions(options);
    CommandLine::process(parser, app.arguments());

    BrovServerOptions config;
    if (parser.isSet(QStringLiteral("address")))
        config.address = parser.value(QStringLiteral("address"));
    int port = config.port;
    bool valid = readInt(parser, QStringLiteral("port"), port) && port <= 65535;
    config.port = quint16(port);
    config.mountPath = parser.value(QStringLiteral("mount"));
    config.apps = parser.values(QStringLiteral("app"));
    if (parser.isSet(QStringLiteral("file-mode")))
        config.fileMode = parser.value(QStringLiteral("file-mode"));
    if (parser.isSet(QStringLiteral("dir-mode")))
        config.dirMode = parser.value(QStringLiteral("dir-mode"));
    config.logFile = parser.value(QStringLiteral("log"));
    config.pluginPath = parser.value(QStringLiteral("plugin"));
    config.noAck = parser.isSet(QStringLiteral("no-ack"));
    if (parser.isSet(QStringLiteral("protocol-version")))
        config.protocolVersion = parser.value(QStringLiteral("protocol-version"));
    config.refusal = parser.value(QStringLiteral("refuse-start"));
    valid = valid && readInt(parser, QStringLiteral("ack-delay-ms"), config.ackDelayMs)
        && readInt(parser, QStringLiteral("handshake-timeout-ms"), config.handshakeTimeoutMs)
        && readInt(parser, QStringLiteral("reply-timeout-ms"), config.replyTimeoutMs)
        && readInt(parser, QStringLiteral("idle-timeout-ms"), config.idleTimeoutMs)
        && readInt(parser, QStringLiteral("first-task-timeout-ms"), config.firstTaskTimeoutMs)
        && readInt(parser, QStringLiteral("max-connections"), config.maxConnections) && config.maxConnections > 0
        && config.firstTaskTimeoutMs > 0;
    int bandwidth = 0;
    valid = valid && readInt(parser, QStringLiteral("max-bandwidth"), bandwidth);
    config.maxBandwidth = bandwidth;
    for (const QString& app : config.apps)
        valid = valid && app.split(QLatin1Char(':'), Qt::SkipEmptyParts).size() == 2;
    valid = valid && isOctal(config.fileMode) && isOctal(config.dirMode);
    if (!valid || config.mountPath.isEmpty()) {
        std::fprintf(stderr, "brov_server: bad or missing option (--mount is required; see --help)\n");
        return 2;
    }

    UDT::startup();
    int status = 0;
    {
        BrovServer server(config);
        QString error;
        if (!server.start(error)) {
            std::fprintf(stderr, "brov_server: %s\n", error.toLocal8Bit().constData());
            status = 1;
        } else {
            std::printf("listening %s %u\n", config.address.toLatin1().constData(), unsigned(server.port()));
            std::fflush(stdout);
            const auto stopAsked = [&stops] {
                const timespec now{0, 0};
                return sigtimedwait(&stops, nullptr, &now) > 0;
            };
            if (!server.run(stopAsked)) {
                // A handler that does not end holds its thread: the process
                // ends without waiting for it (a partial file stays for a resume).
                std::printf("stopped, leaving connections behind\n");
                std::fflush(stdout);
                std::_Exit(3);
            }
            std::printf("stopped\n");
            std::fflush(stdout);
        }
    }
    // No UDT::cleanup(): it tears the library's queues down while sockets
    // closed with a linger are still being sent from, and one of UDT's own
    // threads then crashes (seen under load). The process ends here anyway;
    // what it wrote is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}
