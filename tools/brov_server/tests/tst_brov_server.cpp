// brov_server as a child process: handshake answers, the options that tests
// of the client library rely on, concurrent connections and a clean stop.
#include <brov_base.h>
#include <brov_test_support.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <udt/udt.h>

#include <atomic>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Key = BROV::Key; // the protocol's parameter and message keys
namespace Value = BROV::Value;

using BROV::BrovBase;
using StringMap = QMap<QString, QString>;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

bool sendBegin(BROV::BrovSocket socket, const QString& protocol, const QString& version)
{
    return BrovBase::send(socket, BROV::MT_TASK_BEGIN,
        BrovBase::serializeParam({{Key::clientSocket, QString::number(socket)}, {Key::protocol, protocol},
            {Key::protocolVersion, version}}));
}

// The threads of process pid (their names and ids) that do not block every
// one of stops; empty when all do.
QString ThreadsNotBlocking(qint64 pid, const QList<int>& stops)
{
    QString found;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
        return QStringLiteral("no threads listed for %1").arg(pid);
    for (const QString& id : ids) {
        QFile status(tasks.filePath(id + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        quint64 mask = 0;
        QString name;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigBlk:"))
                mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            else if (line.startsWith("Name:"))
                name = QString::fromUtf8(line.mid(5).trimmed());
        }
        for (const int signal : stops) {
            if (!(mask & (quint64(1) << (signal - 1))))
                found += QStringLiteral("thread %1 (%2) takes signal %3\n").arg(id, name).arg(signal);
        }
    }
    return found;
}

// A client handler on a connection that passed the handshake.
struct Client
{
    BrovTest::HandlerLibrary* library = nullptr;
    BROV::BrovBase* handler = nullptr;
    BROV::BrovSocket socket = -1;
    QString serverSocket;
    qint64 offset = 0;
    qint64 total = 0;

    bool open(BrovTest::HandlerLibrary& lib, quint16 port, qint64 maxBandwidth = 0)
    {
        library = &lib;
        handler = lib.create();
        socket = BrovTest::connectAndHandshake(port, &serverSocket, maxBandwidth);
        return handler && socket != -1;
    }
    ~Client()
    {
        if (socket != -1)
            BrovTest::closeSocket(socket);
        if (handler)
            library->destroy(handler);
    }
    bool run(StringMap task)
    {
        const StringMap common{{Key::endPoint, Value::client}, {Key::clientSocket, QString::number(socket)},
            {Key::serverSocket, serverSocket}, {Key::rootPath, "/u"}, {Key::appKey, "k"}, {Key::bVerify, Value::md5},
            {Key::offset, QString::number(quintptr(&offset))}, {Key::total, QString::number(quintptr(&total))}};
        for (auto it = common.cbegin(); it != common.cend(); ++it) {
            if (!task.contains(it.key()))
                task.insert(it.key(), it.value());
        }
        handler->setParams(task);
        return handler->process();
    }
};

} // namespace

class TstBrovServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { UDT::cleanup(); }

    void acceptsTheProtocol();
    void refusesOtherProtocols_data();
    void refusesOtherProtocols();
    void neverAcknowledges();
    void delaysItsAcknowledgement();
    void servesConnectionsAtOnce();
    void stopsCleanlyDuringATransfer();
    void stopsOnEveryStopSignal_data();
    void stopsOnEveryStopSignal();
    void badStarts();
    void capsConnectionsAndWaitsBrieflyForTheFirstTask();
    void namesPrintedEscaped();
    void stopsWhateverItsHandlersWaitOn();
    void leavesAHandlerThatNeverEnds();
    void takesNoConnectionWhileItStops();
    void logNeverGoesThroughAPlantedEntry_data();
    void logNeverGoesThroughAPlantedEntry();

private:
    QStringList baseArguments() const
    {
        return {"--mount", m_mount, "--app", "k:/apps/k", "--log", m_dir.filePath(QStringLiteral("server.log"))};
    }

    QTemporaryDir m_dir;
    QString m_mount;
    BrovTest::HandlerLibrary m_library;
};

void TstBrovServer::initTestCase()
{
    UDT::startup();
    QVERIFY(m_library.load());
    m_mount = m_dir.filePath(QStringLiteral("mount"));
    QVERIFY(QDir().mkpath(m_mount));
}

void TstBrovServer::acceptsTheProtocol()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments()));
    QString serverSocket;
    const BROV::BrovSocket socket = BrovTest::connectAndHandshake(server.port(), &serverSocket);
    QVERIFY(socket != -1);
    bool numeric = false;
    serverSocket.toInt(&numeric);
    QVERIFY(numeric);
    // End of the connection as the client library sends it.
    QVERIFY(BrovBase::send(socket, BROV::MT_TASK_PARAM,
        BrovBase::serializeParam({{Key::endPoint, Value::client}, {Key::operator_, Value::return_}})));
    QVERIFY(server.waitForLine(QStringLiteral("ended by the client"), 5000));
    BrovTest::closeSocket(socket);
    QVERIFY(server.stop());
}

void TstBrovServer::refusesOtherProtocols_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("version");
    QTest::newRow("older version") << "BROV"
                                   << "1.0.0";
    QTest::newRow("other protocol") << "FTP"
                                    << "2.0.0";
    QTest::newRow("letter case") << "brov"
                                 << "2.0.0";
}

void TstBrovServer::refusesOtherProtocols()
{
    QFETCH(QString, protocol);
    QFETCH(QString, version);
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments()));
    const BROV::BrovSocket socket = BrovTest::connectTo(server.port());
    QVERIFY(socket != -1);
    QVERIFY(sendBegin(socket, protocol, version));
    QString text;
    QVERIFY(BrovBase::recv(socket, BROV::MT_TASK_BEGIN_ACK, text, 5000));
    const StringMap ack = BrovBase::unSerializeParam(text);
    QCOMPARE(ack.value(Key::ackRespond), QString(Value::no));
    QVERIFY(ack.contains(Key::serverSocket));
    QVERIFY(server.waitForLine(QStringLiteral("refused"), 5000));
    BrovTest::closeSocket(socket);
    QVERIFY(server.stop());
}

void TstBrovServer::neverAcknowledges()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments() << "--no-ack"));
    const BROV::BrovSocket socket = BrovTest::connectTo(server.port());
    QVERIFY(socket != -1);
    QVERIFY(sendBegin(socket, QStringLiteral("BROV"), QStringLiteral("2.0.0")));
    QString text;
    QVERIFY(!BrovBase::recv(socket, BROV::MT_TASK_BEGIN_ACK, text, 1000));
    QCOMPARE(int(UDT::getsockstate(socket)), int(CONNECTED)); // held open, silent
    // The server stops cleanly while it holds the connection.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(server.stop());
    QVERIFY(timer.elapsed() < 60000);
    BrovTest::closeSocket(socket);
}

void TstBrovServer::delaysItsAcknowledgement()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments() << "--ack-delay-ms"
                                         << "800"));
    QElapsedTimer timer;
    timer.start();
    const BROV::BrovSocket socket = BrovTest::connectAndHandshake(server.port(), nullptr);
    QVERIFY(socket != -1);
    QVERIFY(timer.elapsed() >= 750);
    BrovTest::closeSocket(socket);
    QVERIFY(server.stop());
}

void TstBrovServer::servesConnectionsAtOnce()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments()));
    const QString local = m_dir.filePath(QStringLiteral("local"));
    QVERIFY(QDir().mkpath(local));
    QVERIFY(BrovTest::writeRandomFile(local + QStringLiteral("/slow.bin"), 16 * kMiB, 1));

    // A slow upload holds one connection (8 s, far longer than the small
    // uploads take even under a sanitizer on a loaded machine)...
    Client slow;
    QVERIFY(slow.open(m_library, server.port(), 2 * kMiB));
    std::atomic<int> slowResult{-1};
    std::thread slowUpload([&] {
        slowResult = slow.run({{Key::operator_, Value::upload}, {Key::srcPath, local}, {Key::destPath, "/in"},
                         {Key::fileName, "slow.bin"}})
            ? 1
            : 0;
    });
    // ...while others are served beside it.
    const int others = 4;
    for (int i = 0; i < others; ++i)
        QVERIFY(BrovTest::writeRandomFile(local + QStringLiteral("/f%1.bin").arg(i), kMiB / 4, quint64(i) + 2));
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < others; ++i) {
        workers.emplace_back([&, i] {
            Client client;
            if (client.open(m_library, server.port())
                && client.run({{Key::operator_, Value::upload}, {Key::srcPath, local}, {Key::destPath, "/in"},
                    {Key::fileName, QStringLiteral("f%1.bin").arg(i)}}))
                ++done;
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    const int slowWhenOthersDone = slowResult.load();
    slowUpload.join(); // before any check can return
    QCOMPARE(done.load(), others);
    QCOMPARE(slowWhenOthersDone, -1); // it was still running
    QCOMPARE(slowResult.load(), 1);
    for (int i = 0; i < others; ++i)
        QVERIFY(BrovTest::sameContent(
            local + QStringLiteral("/f%1.bin").arg(i), m_mount + QStringLiteral("/apps/k/u/in/f%1.bin").arg(i)));
    QVERIFY(
        BrovTest::sameContent(local + QStringLiteral("/slow.bin"), m_mount + QStringLiteral("/apps/k/u/in/slow.bin")));
    QVERIFY(server.stop());
    // Each task's outcome is in the log: operator, status, resume offset, bytes, path.
    QFile log(m_dir.filePath(QStringLiteral("server.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains(QStringLiteral("operator=upload status=success error= offset=0 bytes=%1 path=%2")
                              .arg(16 * kMiB)
                              .arg(m_mount + QStringLiteral("/apps/k/u/in/slow.bin"))));
}

void TstBrovServer::stopsCleanlyDuringATransfer()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments()));
    const QString local = m_dir.filePath(QStringLiteral("local"));
    QVERIFY(QDir().mkpath(local));
    QVERIFY(BrovTest::writeRandomFile(local + QStringLiteral("/stop.bin"), 16 * kMiB, 3));
    const QString tmp = BrovBase::tmpFilePathFor(m_mount + QStringLiteral("/apps/k/u/in/stop.bin"));

    Client client;
    QVERIFY(client.open(m_library, server.port(), 4 * kMiB));
    std::atomic<int> result{-1};
    std::thread upload([&] {
        result = client.run({{Key::operator_, Value::upload}, {Key::srcPath, local}, {Key::destPath, "/in"},
                     {Key::fileName, "stop.bin"}, {Key::replyTimeout, "3000"}})
            ? 1
            : 0;
    });
    QElapsedTimer timer;
    timer.start();
    while (QFileInfo(tmp).size() < 2 * kMiB && timer.elapsed() < 20000)
        QThread::msleep(5);
    // No thread takes a stop signal by a handler: one that landed in a
    // thread that never acts on it (UDT's own, under a sanitizer that
    // defers a signal to the thread's next call it sees) was lost, and the
    // server ran on. Every thread holds them back for the accepting loop
    // to take.
    const QString blocked = ThreadsNotBlocking(server.process().processId(), {SIGINT, SIGTERM, SIGHUP});
    QVERIFY2(blocked.isEmpty(), qPrintable(blocked));
    timer.restart();
    QVERIFY(server.stop());
    QVERIFY(timer.elapsed() < 60000);
    upload.join();
    QCOMPARE(result.load(), 0);
    QVERIFY(server.output().contains(QStringLiteral("error=pause")));
    QVERIFY(QFileInfo(tmp).size() >= 2 * kMiB); // kept for a resume
}

// Ctrl-C, a service manager's stop and a closed terminal or ssh session
// all take the orderly stop (partial files kept for a resume, "stopped").
void TstBrovServer::stopsOnEveryStopSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("INT") << int(SIGINT);
    QTest::newRow("TERM") << int(SIGTERM);
    QTest::newRow("HUP") << int(SIGHUP);
}

void TstBrovServer::stopsOnEveryStopSignal()
{
    QFETCH(int, signal);
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments()));
    QVERIFY(server.stop(30000, signal));
    QVERIFY2(server.output().contains(QStringLiteral("stopped")), qPrintable(server.output()));
}

void TstBrovServer::badStarts()
{
    QProcess process;
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/brov_server");
    process.start(program, {"--port", "0"}); // no --mount
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    process.start(program, {"--mount", m_mount, "--port", "0", "--file-mode", "9x"});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);

    BrovTest::ServerProcess first;
    QVERIFY(first.start(baseArguments()));
    process.start(program, {"--mount", m_mount, "--port", QString::number(first.port())});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 1); // the port is taken
    QVERIFY(first.stop());
}

void TstBrovServer::capsConnectionsAndWaitsBrieflyForTheFirstTask()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments() << "--max-connections"
                                         << "2"
                                         << "--first-task-timeout-ms"
                                         << "5000"));
    // The wait is short against the idle limit, yet long enough that both
    // connections are still open when the third arrives on a loaded machine.
    const BROV::BrovSocket one = BrovTest::connectAndHandshake(server.port(), nullptr);
    const BROV::BrovSocket two = BrovTest::connectAndHandshake(server.port(), nullptr);
    QVERIFY(one != -1 && two != -1);
    // The third is refused at once, with the reason.
    const BROV::BrovSocket three = BrovTest::connectTo(server.port());
    QVERIFY(three != -1);
    QVERIFY(sendBegin(three, QStringLiteral("BROV"), QStringLiteral("2.0.0")));
    QString text;
    QVERIFY(BrovBase::recv(three, BROV::MT_TASK_BEGIN_ACK, text, 30000));
    QCOMPARE(BrovBase::unSerializeParam(text).value(Key::ackRespond), QString(Value::no));
    QCOMPARE(BrovBase::unSerializeParam(text).value(Key::errorType), QStringLiteral("ServerBusy"));
    BrovTest::closeSocket(three);
    // Both silent connections are dropped after the short first-task wait,
    // long before the idle limit, and make room again.
    QVERIFY(server.waitForLine(QStringLiteral("connection 2 closed"), 60000));
    QVERIFY(server.waitForLine(QStringLiteral("connection 1 closed"), 60000));
    BROV::BrovSocket again = -1;
    for (int attempt = 0; attempt < 50 && again == -1; ++attempt) {
        again = BrovTest::connectAndHandshake(server.port(), nullptr);
        if (again == -1)
            QThread::msleep(100);
    }
    QVERIFY(again != -1);
    BrovTest::closeSocket(again);
    BrovTest::closeSocket(one);
    BrovTest::closeSocket(two);
    QVERIFY(server.stop());
}

void TstBrovServer::namesPrintedEscaped()
{
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments()));
    QString serverSocket;
    const BROV::BrovSocket socket = BrovTest::connectAndHandshake(server.port(), &serverSocket);
    QVERIFY(socket != -1);
    // An operator with a line break: refused, and printed on one line.
    QVERIFY(BrovBase::send(
        socket, BROV::MT_TASK_PARAM, BrovBase::serializeParam({{Key::operator_, "copy\nconnection 99 closed"}})));
    QVERIFY(server.waitForLine(QStringLiteral("operator=copy\\x0aconnection 99 closed"), 5000));
    QVERIFY(!server.output().contains(QStringLiteral("\nconnection 99 closed")));
    BrovTest::closeSocket(socket);
    QVERIFY(server.stop());
}

void TstBrovServer::stopsWhateverItsHandlersWaitOn()
{
    // Peers that stall in every place a handler waits: before the first
    // task, in the middle of an upload's body, with a download's body that
    // nobody reads, after a task; and a handler that meets a fifo planted as
    // a partial file's origin record. SIGTERM still ends the server soon.
    constexpr int kStalledDownloads = 8;
    const QString mount = m_dir.filePath(QStringLiteral("stall-mount"));
    const QString folder = mount + QStringLiteral("/apps/k/u/stall");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(BrovTest::writeRandomFile(folder + QStringLiteral("/big.bin"), 48 * kMiB, 7));
    // A fifo as the record of a partial file that an upload would resume.
    QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/.fifo.bin.brovtmp"), QByteArray(1000, 'p')));
    const QString fifo = BROV::PartialFile::originPath(folder + QStringLiteral("/.fifo.bin.brovtmp"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--mount", mount, "--app", "k:/apps/k"}));

    auto open = [&] { return BrovTest::connectAndHandshake(server.port(), nullptr); };
    auto ask = [&](BROV::BrovSocket socket, const StringMap& task) {
        StringMap map{{Key::rootPath, "/u"}, {Key::appKey, "k"}, {Key::bVerify, Value::no}};
        for (auto it = task.cbegin(); it != task.cend(); ++it)
            map.insert(it.key(), it.value());
        return BrovBase::send(socket, BROV::MT_TASK_PARAM, BrovBase::serializeParam(map));
    };
    auto acknowledged = [&](BROV::BrovSocket socket) {
        QString text;
        return BrovBase::recv(socket, BROV::MT_TASK_PARAM_ACK, text, 30000)
            && BrovBase::unSerializeParam(text).value(Key::ackRespond) == QLatin1String(Value::yes);
    };
    QList<BROV::BrovSocket> sockets;
    // Silent after the handshake.
    sockets << open();
    // An upload that announces 64 MiB, sends a little and stalls.
    const BROV::BrovSocket uploading = open();
    sockets << uploading;
    QVERIFY(ask(uploading,
        {{Key::operator_, Value::upload}, {Key::destPath, "/stall"}, {Key::fileName, "up.bin"},
            {Key::fileSize, QString::number(64 * kMiB)}, {Key::mtime, "-1"}}));
    QVERIFY(acknowledged(uploading));
    const QByteArray some(100000, 's');
    QCOMPARE(UDT::send(uploading, some.constData(), some.size(), 0), some.size());
    // Downloads whose bodies nobody reads: each server socket holds unsent data.
    for (int i = 0; i < kStalledDownloads; ++i) {
        const BROV::BrovSocket downloading = open();
        sockets << downloading;
        QVERIFY(ask(downloading,
            {{Key::operator_, Value::download}, {Key::srcPath, "/stall"}, {Key::fileName, "big.bin"},
                {Key::offset, "0"}}));
        QVERIFY(acknowledged(downloading));
    }
    // A finished task, then silence.
    const BROV::BrovSocket idle = open();
    sockets << idle;
    QVERIFY(ask(idle, {{Key::operator_, Value::createDir}, {Key::destPath, "/made"}}));
    QVERIFY(acknowledged(idle));
    // The upload that meets the fifo.
    const BROV::BrovSocket planted = open();
    sockets << planted;
    QVERIFY(ask(planted,
        {{Key::operator_, Value::upload}, {Key::destPath, "/stall"}, {Key::fileName, "fifo.bin"},
            {Key::fileSize, "5000"}, {Key::mtime, "1600000000"}}));
    for (const BROV::BrovSocket socket : sockets)
        QVERIFY(socket != -1);
    QVERIFY(server.waitForLine(QStringLiteral("connection %1 from").arg(sockets.size()), 10000));
    QTest::qWait(1000); // every handler is in its wait by now

    QElapsedTimer timer;
    timer.start();
    const bool stopped = server.stop(90000);
    const qint64 took = timer.elapsed();
    // A server that hangs is killed, and whatever waits on the fifo let go.
    if (!stopped)
        server.kill();
    struct stat st
    { };
    if (::lstat(QFile::encodeName(fifo).constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    for (const BROV::BrovSocket socket : sockets)
        BrovTest::closeSocket(socket);
    QVERIFY2(stopped, qPrintable(QStringLiteral("still running after %1 ms: %2").arg(took).arg(server.output())));
    // One after another, the closes of the stalled downloads took 40 s.
    QVERIFY2(took < 30000, qPrintable(QStringLiteral("%1 ms").arg(took)));
}

void TstBrovServer::leavesAHandlerThatNeverEnds()
{
    // A handler that ignores pause and never returns: the server still ends
    // soon after SIGTERM, says so, and exits with status 3.
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments() << "--plugin" << QStringLiteral(STUCK_HANDLER_PATH)));
    const BROV::BrovSocket socket = BrovTest::connectAndHandshake(server.port(), nullptr);
    QVERIFY(socket != -1);
    QVERIFY(server.waitForLine(QStringLiteral("handler stuck"), 10000));
    QElapsedTimer timer;
    timer.start();
    server.stop(60000);
    const qint64 took = timer.elapsed();
    const bool ended = server.process().state() == QProcess::NotRunning;
    BrovTest::closeSocket(socket);
    QVERIFY2(ended, qPrintable(QStringLiteral("still running after %1 ms").arg(took)));
    QCOMPARE(server.process().exitCode(), 3);
    QVERIFY(server.output().contains(QStringLiteral("1 connections did not end")));
}

void TstBrovServer::takesNoConnectionWhileItStops()
{
    // A client that comes while the server stops (here for as long as a
    // stuck handler holds it) is answered busy at once: a connection taken
    // then and never answered holds its client for the whole reply wait.
    BrovTest::ServerProcess server;
    QVERIFY(server.start(baseArguments() << "--plugin" << QStringLiteral(STUCK_HANDLER_PATH)));
    const BROV::BrovSocket socket = BrovTest::connectAndHandshake(server.port(), nullptr);
    QVERIFY(socket != -1);
    QVERIFY(server.waitForLine(QStringLiteral("handler stuck"), 10000));
    ::kill(pid_t(server.process().processId()), SIGTERM);
    QVERIFY(server.waitForLine(QStringLiteral("stopping"), 10000));
    const BROV::BrovSocket late = BrovTest::connectTo(server.port());
    QString text;
    const bool answered = late != -1 && sendBegin(late, QStringLiteral("BROV"), QStringLiteral("2.0.0"))
        && BrovBase::recv(late, BROV::MT_TASK_BEGIN_ACK, text, 30000);
    const bool running = server.process().state() != QProcess::NotRunning;
    if (late != -1)
        BrovTest::closeSocket(late);
    server.stop(60000);
    BrovTest::closeSocket(socket);
    QVERIFY2(answered, "the late client had no answer");
    QVERIFY2(running, "the server ended before it answered");
    QCOMPARE(BrovBase::unSerializeParam(text).value(Key::ackRespond), QString(Value::no));
    QCOMPARE(BrovBase::unSerializeParam(text).value(Key::errorType), QStringLiteral("ServerBusy"));
}

void TstBrovServer::logNeverGoesThroughAPlantedEntry_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("hard link") << "hard link";
    QTest::newRow("symbolic link") << "symbolic link";
}

void TstBrovServer::logNeverGoesThroughAPlantedEntry()
{
    // The log file of the server and its handlers is planted: a fifo that
    // nobody reads, or a link to a file elsewhere. The server neither waits
    // on it nor writes through it; it logs into a file of its own.
    QFETCH(QString, kind);
    const QString folder = m_dir.filePath(QStringLiteral("planted-log-") + QString::number(qHash(kind)));
    QVERIFY(QDir().mkpath(folder));
    const QString log = folder + QStringLiteral("/server.log");
    const QString outside = folder + QStringLiteral("/outside.txt");
    QVERIFY(BrovTest::writeFile(outside, "outside content"));
    const QByteArray encoded = QFile::encodeName(log);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
    else if (kind == QLatin1String("hard link"))
        QCOMPARE(::link(QFile::encodeName(outside).constData(), encoded.constData()), 0);
    else
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), encoded.constData()), 0);
    auto releaseFifo = [&] {
        struct stat st
        { };
        if (::lstat(encoded.constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            const int fd = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    };

    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--mount", m_mount, "--app", "k:/apps/k", "--log", log}));
    Client client;
    const bool opened = client.open(m_library, server.port());
    const bool served = opened && client.run({{Key::operator_, Value::createDir}, {Key::destPath, "/logged"}});
    const bool stopped = server.stop(30000);
    if (!stopped) {
        releaseFifo();
        server.kill();
    }
    QVERIFY(opened);
    QVERIFY2(served, qPrintable(client.handler->getLastError()));
    QVERIFY(stopped);
    QFile outsideFile(outside);
    QVERIFY(outsideFile.open(QIODevice::ReadOnly));
    QCOMPARE(outsideFile.readAll(), QByteArray("outside content"));
    QVERIFY(!QFileInfo(log).isSymLink());
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray logged = logFile.readAll();
    QVERIFY2(
        logged.contains("[server] connection 1 from") && logged.contains("createDirRespond: "), logged.constData());
}

QTEST_GUILESS_MAIN(TstBrovServer)
#include "tst_brov_server.moc"
