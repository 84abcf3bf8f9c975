// BrovServer: listens for UDT connections, answers each TaskBegin with a
// TaskBeginAck, and serves each connection with one handler in server mode
// in a thread of its own.
//
// Per connection (its own std::thread):
//   accept -+- maxConnections already served: TaskBeginAck "false" (ServerBusy), close
//           +- TaskBegin (handshake time-out) -+- wrong protocol/version: TaskBeginAck "false", close
//                                            +- refusal set: TaskBeginAck "false" with that errorType, close
//                                            +- TaskBeginAck "true" (after the optional delay; never with noAck)
//   -> handler = create() -> process() per task (the first within the
//      first-task time-out, later ones within the idle time-out), outcome logged
//      -> until the client ends the connection, a task fails, or the server stops
//   -> destroy(handler), close
// Stop: every connection's socket is closed at once (no linger), which ends
// whatever its handler waits on; a handler still running after the grace
// time is left behind and the process exits without it.
//
// Ownership: the server owns the plug-in library, the listening socket and
// every Connection; a Connection's handler lives in its thread and is
// reached from the stopping thread only under Connection::mutex.
#pragma once

#include <brov_base.h>
#include <safe_file.h>

#include <QDeadlineTimer>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>

struct BrovServerOptions
{
    QString address = QStringLiteral("127.0.0.1");
    quint16 port = 9000;
    QString mountPath;
    QStringList apps; // "key:folder" entries
    QString fileMode = QStringLiteral("644");
    QString dirMode = QStringLiteral("755");
    QString logFile;
    QString pluginPath; // empty: the handler beside the program
    int ackDelayMs = 0;
    bool noAck = false;
    QString protocolVersion = QString::fromLatin1(BROV::kProtocolVersion); // a client of another is refused
    QString refusal; // not empty: every handshake is refused with this errorType (a server in maintenance)
    int handshakeTimeoutMs = 30000;
    int replyTimeoutMs = 0; // 0: the handler's own limits
    int idleTimeoutMs = 0;
    int firstTaskTimeoutMs = 60000; // wait for the first task after the handshake
    int maxConnections = 64; // more are refused at once
    qint64 maxBandwidth = 0; // bytes per second a connection may send; 0: no limit
};

class BrovServer
{
public:
    explicit BrovServer(BrovServerOptions options);
    ~BrovServer();

    // Loads the handler and listens; false with a reason on failure.
    bool start(QString& error);
    quint16 port() const { return m_port; }
    // Accepts connections until stopAsked (called in this thread between
    // accepts, every kAcceptPollMs at most) says so, then stops every
    // connection. False when a connection's handler did not end within
    // kStopGraceMs of the stop: its thread still runs, so the caller must
    // leave the process without destroying the server.
    bool run(const std::function<bool()>& stopAsked);
    static constexpr int kStopGraceMs = 10000;
    // How long a stop still answers newcomers busy once its connections ended.
    static constexpr int kStopTailMs = 1000;

private:
    struct Connection
    {
        int number = 0;
        BROV::BrovSocket socket = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
        QMutex mutex; // guards handler and stopping
        BROV::BrovBase* handler = nullptr;
        bool stopping = false;
    };

    void serve(Connection* connection);
    bool handshake(Connection* connection);
    bool waitUnlessStopping(Connection* connection, int ms);
    void runTasks(Connection* connection, BROV::BrovBase* handler);
    void stopConnection(Connection* connection);
    void reap(bool all);
    int activeConnections() const;
    void refuseArrivals();
    void refuseBusy(BROV::BrovSocket socket);
    // Closes the refused sockets whose refusal arrived or whose linger time
    // is over; with `all`, every one.
    void closeRefused(bool all);
    static void closeNow(BROV::BrovSocket socket);
    void say(const QString& line);

    BrovServerOptions m_options;
    BROV::HandlerLibrary m_library;
    BROV::BrovSocket m_listener = -1;
    quint16 m_port = 0;
    int m_nextNumber = 1;
    std::list<std::unique_ptr<Connection>> m_connections; // touched by the accepting thread only
    struct Refused
    {
        BROV::BrovSocket socket;
        QDeadlineTimer deadline;
    };
    std::deque<Refused> m_refused; // accepting thread only
    std::atomic<int> m_stopping{0}; // connections still being stopped
    QMutex m_sayMutex;
    SafeFile::Appender m_log; // the log file, held open between lines; under m_sayMutex
};
