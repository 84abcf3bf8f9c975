// The pooled request design against a minimal dispatcher: pooled Aspera
// requests over the FASP kit stand-in (job reuse per account, bounded
// launches and waits, pause, the reason of a pause kept apart from the
// caller's text), the UDT connector pool against brov_server on loopback (one
// connection reused, idle ones closed), and the rate division of the request
// base.

#include "brov_aspera_job_pool.h"
#include "brov_c_asperarequest.h"
#include "brov_c_connectorpool.h"
#include "brov_c_p.h"
#include "brov_log.h"
#include "brov_udt_life.h"

#include <brov_test_support.h>
#include <fasp_manager.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <thread>

#include <udt/udt.h>

namespace Key = BROV::Key; // the protocol's parameter and message keys
namespace Value = BROV::Value;

class TestBrovPooled : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rateDivision_data();
    void rateDivision();
    void threeDownloadsShareOneJobPerAccount();
    void launchesAreBounded();
    void kitNeverReadyFailsAfterDeadline();
    void progressKeepsTheDoneWaitAlive();
    void cancelOrPauseEndsWithoutRetry();
    void interruptReasonStaysWithTheCaller();
    void connectorsReusedPerAccountAndClosedWhenIdle();
    void udtOutlivesAConnectionStillHeld();

private:
    BrovTransConfig AsperaConfig(const QString& user) const;
    BrovTransTask Task(BROVCMDTYPE type, const QString& name, const QString& user) const;
    static BrovTransConfig UdtConfig(quint16 port);
    QString Log() const;
    int Count(const QString& text) const { return Log().count(text); }

    QTemporaryDir m_dir;
    QString m_root;
    QString m_local;
    QString m_logPath;
};

void TestBrovPooled::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_logPath = m_dir.filePath("pooled.log");
    const QString properties = m_dir.filePath("log.properties");
    QFile file(properties);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QTextStream(&file) << "log4cpp.rootCategory=DEBUG, A\n"
                       << "log4cpp.appender.A=org.apache.log4j.FileAppender\n"
                       << "log4cpp.appender.A.fileName=" << m_logPath << "\n"
                       << "log4cpp.appender.A.layout=org.apache.log4j.PatternLayout\n"
                       << "log4cpp.appender.A.layout.ConversionPattern=%p %m%n\n";
    file.close();
    QVERIFY(brovlog::configure(properties));
    QVERIFY2(QFileInfo(fasp_standin::AscpProgramPath()).isFile(), "the kit's placeholder program beside the tests");
}

void TestBrovPooled::init()
{
    const QString name = QString::fromLatin1(QTest::currentTestFunction()) + QTest::currentDataTag();
    m_root = m_dir.filePath(name + "/remote");
    m_local = m_dir.filePath(name + "/local");
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QDir().mkpath(m_local));
    fasp_standin::SetRemoteRoot(m_root);
    fasp_standin::SetFaultsForTest({});
    AsperaJobCallBack::SetWaitTimeoutsForTest(60000, 120000);
    BrovPoolBase::SetIdleIntervalForTest(15000);
    QFile(m_logPath).resize(0);
}

void TestBrovPooled::cleanup()
{
    fasp_standin::SetFaultsForTest({});
}

QString TestBrovPooled::Log() const
{
    QFile file(m_logPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

BrovTransConfig TestBrovPooled::AsperaConfig(const QString& user) const
{
    BrovTransConfig config;
    config.strId = "pooled";
    config.strUserPath = "/u1";
    config.eUploadMethod = TM_ASPERA;
    config.eDownloadMethod = TM_ASPERA;
    config.stAsperaSettings.strHost = "127.0.0.1";
    config.stAsperaSettings.strPort = "33001";
    config.stAsperaSettings.strUser = user;
    config.stAsperaSettings.strPassword = "pw-" + user;
    config.stAsperaSettings.nTargetRate = 0; // no cap
    config.stAsperaSettings.nRemoteTargetRate = 0;
    config.retryNum = 1;
    return config;
}

BrovTransConfig TestBrovPooled::UdtConfig(quint16 port)
{
    BrovTransConfig config;
    config.strUserPath = "/user";
    config.strAppKey = "render";
    config.stBrovConfig.strHost = "127.0.0.1";
    config.stBrovConfig.strPort = QString::number(port);
    config.stBrovConfig.strUserName = "tester";
    config.stBrovConfig.nMss = 1500;
    return config;
}

BrovTransTask TestBrovPooled::Task(BROVCMDTYPE type, const QString& name, const QString& user) const
{
    BrovTransTask task;
    task.nId = NewTaskId();
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = type == CT_UPLOAD ? m_local + "/up" : QStringLiteral("scenes");
    task.strTargetPath = type == CT_UPLOAD ? QStringLiteral("scenes") : m_local + "/down";
    task.stConfig = AsperaConfig(user);
    return task;
}

void TestBrovPooled::rateDivision_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<uint>("count");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<double>("modeArg");
    QTest::addColumn<double>("maxSend");
    QTest::addColumn<qint64>("remoteRate");
    QTest::addColumn<double>("remoteModeArg");
    QTest::addColumn<double>("remoteMaxSend");
    QTest::newRow("upload by 3") << int(CT_UPLOAD) << 3u << qint64(15000) << 300.0 << 3000.0 << qint64(45000) << 100.0
                                 << 9000.0;
    QTest::newRow("download by 3") << int(CT_DOWNLOAD) << 3u << qint64(45000) << 100.0 << 9000.0 << qint64(15000)
                                   << 300.0 << 3000.0;
    QTest::newRow("count 0 changes nothing")
        << int(CT_UPLOAD) << 0u << qint64(45000) << 100.0 << 9000.0 << qint64(45000) << 100.0 << 9000.0;
    QTest::newRow("listing changes nothing")
        << int(CT_LISTDIR) << 3u << qint64(45000) << 100.0 << 9000.0 << qint64(45000) << 100.0 << 9000.0;
    QTest::newRow("integer division") << int(CT_UPLOAD) << 7u << qint64(6428) << 700.0 << 9000.0 / 7 << qint64(45000)
                                      << 100.0 << 9000.0;
}

void TestBrovPooled::rateDivision()
{
    QFETCH(int, type);
    QFETCH(uint, count);
    BrovTransTask task = Task(BROVCMDTYPE(type), "a", "u");
    BrovAsperaRequest request(task, nullptr, nullptr);
    BrovTransConfig config;
    config.stAsperaSettings.nTargetRate = 45000;
    config.stAsperaSettings.nRemoteTargetRate = 45000;
    config.stBrovConfig.dMaxSendRate = 9000.0;
    config.stBrovConfig.dRemoteMaxSendRate = 9000.0;
    request.ApplyBrovParams(config, count);
    QTEST(config.stAsperaSettings.nTargetRate, "rate");
    QTEST(config.stBrovConfig.dModeArg1, "modeArg");
    QTEST(config.stBrovConfig.dMaxSendRate, "maxSend");
    QTEST(config.stAsperaSettings.nRemoteTargetRate, "remoteRate");
    QTEST(config.stBrovConfig.dRemoteModeArg1, "remoteModeArg");
    QTEST(config.stBrovConfig.dRemoteMaxSendRate, "remoteMaxSend");
}

void TestBrovPooled::threeDownloadsShareOneJobPerAccount()
{
    QMap<QString, QByteArray> files;
    QVERIFY(QDir().mkpath(m_root + "/u1/scenes"));
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        files[name] = QByteArray(200000 + i * 1000, char('a' + i));
        QVERIFY(BrovTest::writeRandomFile(m_root + "/u1/scenes/" + name, files[name].size(), quint64(i)));
        QFile f(m_root + "/u1/scenes/" + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        files[name] = f.readAll();
    }
    QVERIFY(QDir().mkpath(m_local + "/down"));

    BrovClientPrivate dispatcher;
    BrovAsperaJobPool pool;
    QVERIFY(pool.AscpFound());
    dispatcher.Append(Task(CT_DOWNLOAD, "f1.bin", "alice"));
    dispatcher.Append(Task(CT_DOWNLOAD, "f2.bin", "alice"));
    dispatcher.Start(new BrovAsperaRequest(Task(CT_DOWNLOAD, "f0.bin", "alice"), &pool, &dispatcher));
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 1, 30000);
    QCOMPARE(dispatcher.finished.size(), 3);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(BrovTest::sameContent(m_root + "/u1/scenes/" + it.key(), m_local + "/down/" + it.key()), true);
    QVERIFY(dispatcher.retried.isEmpty() && dispatcher.failed.isEmpty());
    QCOMPARE(Count("_launchJob jobId="), 1);
    QCOMPARE(Count("no more task Type=1."), 1);
    QCOMPARE(pool.IdleJobCount(), 1); // handed back
    QCOMPARE(dispatcher.timeoutRemovals.load(), 1);

    // Same host and port, another account: a job of its own.
    dispatcher.Start(new BrovAsperaRequest(Task(CT_DOWNLOAD, "f0.bin", "bob"), &pool, &dispatcher));
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 2, 30000);
    QCOMPARE(Count("_launchJob jobId="), 2);
    QCOMPARE(pool.IdleJobCount(), 2);

    // The first account again: its idle job, no launch.
    dispatcher.Start(new BrovAsperaRequest(Task(CT_DOWNLOAD, "f1.bin", "alice"), &pool, &dispatcher));
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 3, 30000);
    QCOMPARE(Count("_launchJob jobId="), 2);
    QCOMPARE(dispatcher.finished.size(), 5);
}

void TestBrovPooled::launchesAreBounded()
{
    BrovClientPrivate dispatcher;
    BrovAsperaJobPool pool;
    // The kit refuses every launch: its program went away.
    const std::string ascp = Aspera::FaspManager::AscpPath();
    Aspera::FaspManager::SetAscpPath(m_dir.filePath("gone/ascp").toUtf8().constData());
    BrovTransTask task = Task(CT_DOWNLOAD, "x.bin", "alice");
    dispatcher.Start(new BrovAsperaRequest(task, &pool, &dispatcher));
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 1, 30000);
    Aspera::FaspManager::SetAscpPath(ascp.c_str());
    QCOMPARE(Count("_launchJob jobId="), BrovAsperaJobPool::kLaunchAttempts);
    QVERIFY(Log().contains("applyJob failed..."));
    // Not paused or cancelled: the dispatcher may retry it.
    QCOMPARE(dispatcher.retried.size(), 1);
    QCOMPARE(pool.IdleJobCount(), 0);
}

void TestBrovPooled::kitNeverReadyFailsAfterDeadline()
{
    fasp_standin::Faults faults;
    faults.neverReady = true;
    fasp_standin::SetFaultsForTest(faults);
    AsperaJobCallBack::SetWaitTimeoutsForTest(500, 120000);

    BrovClientPrivate dispatcher;
    BrovAsperaJobPool pool;
    BrovTransTask task = Task(CT_DOWNLOAD, "x.bin", "alice");
    task.stConfig.retryNum = 0;
    dispatcher.Start(new BrovAsperaRequest(task, &pool, &dispatcher));
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 1, 30000);
    QVERIFY(Log().contains("job ready exception..."));
    QVERIFY(dispatcher.quits.first().strError.contains("not ready within 500 ms"));
    QCOMPARE(dispatcher.failed.size(), 1);
    QVERIFY(dispatcher.finished.isEmpty());
    QCOMPARE(pool.IdleJobCount(), 0); // the failed job is not handed back
}

void TestBrovPooled::progressKeepsTheDoneWaitAlive()
{
    // About 3.5 s of transfer against a done deadline of 1.5 s: the progress
    // events keep moving the deadline, so the file completes.
    AsperaJobCallBack::SetWaitTimeoutsForTest(60000, 1500);
    QVERIFY(QDir().mkpath(m_local + "/up"));
    QVERIFY(BrovTest::writeRandomFile(m_local + "/up/slow.bin", 1024 * 1024, 4));
    BrovClientPrivate dispatcher;
    BrovAsperaJobPool pool;
    BrovTransTask task = Task(CT_UPLOAD, "slow.bin", "alice");
    task.stConfig.stAsperaSettings.nTargetRate = 300;
    dispatcher.Start(new BrovAsperaRequest(task, &pool, &dispatcher));
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 1, 30000);
    QCOMPARE(dispatcher.finished.size(), 1);
    QCOMPARE(dispatcher.finished.first().nTotalSize, qint64(1024 * 1024));
    QVERIFY(BrovTest::sameContent(m_local + "/up/slow.bin", m_root + "/u1/scenes/slow.bin"));
}

void TestBrovPooled::cancelOrPauseEndsWithoutRetry()
{
    QVERIFY(QDir().mkpath(m_local + "/up"));
    QVERIFY(BrovTest::writeRandomFile(m_local + "/up/long.bin", 4 * 1024 * 1024, 9));
    BrovClientPrivate dispatcher;
    BrovAsperaJobPool pool;
    BrovTransTask task = Task(CT_UPLOAD, "long.bin", "alice");
    task.stConfig.stAsperaSettings.nTargetRate = 512; // 8 s: paused long before
    auto* request = new BrovAsperaRequest(task, &pool, &dispatcher);
    dispatcher.Start(request);
    QTRY_VERIFY_WITH_TIMEOUT(dispatcher.Running() == 0 || request->GetProgress().nOffset > 0, 30000);
    QCOMPARE(dispatcher.Running(), 1);
    request->cancel(task.nId);
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 1, 30000);
    QCOMPARE(dispatcher.cancelEnds.size(), 1);
    QVERIFY(dispatcher.pauseEnds.isEmpty());
    QVERIFY(!dispatcher.quits.first().stConfig.bRetrans);
    QVERIFY(dispatcher.retried.isEmpty() && dispatcher.failed.isEmpty() && dispatcher.finished.isEmpty());
    QVERIFY(!QFile::exists(m_root + "/u1/scenes/long.bin"));
    QCOMPARE(pool.IdleJobCount(), 0);

    // A plain pause: SigPauseEnd then SigQuit, no retry.
    BrovTransTask second = Task(CT_UPLOAD, "long.bin", "alice");
    second.stConfig.stAsperaSettings.nTargetRate = 512;
    request = new BrovAsperaRequest(second, &pool, &dispatcher);
    dispatcher.Start(request);
    QTRY_VERIFY_WITH_TIMEOUT(dispatcher.Running() == 0 || request->GetProgress().nOffset > 0, 30000);
    request->pause(second.nId);
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher.quits.size(), 2, 30000);
    QCOMPARE(dispatcher.pauseEnds.size(), 1);
    QVERIFY(dispatcher.retried.isEmpty() && dispatcher.failed.isEmpty());
}

// A pause or cancel hands the callback its reason from the caller's thread
// while the request waits in its own and the kit may replace the error from
// its thread: the caller's text must not stay bound to the callback's, whose
// every use is under the callback's lock. The order of the three threads is
// the one ThreadSanitizer once caught (the caller's text freed after the
// request read it and the kit replaced it); the sleeps only order them.
void TestBrovPooled::interruptReasonStaysWithTheCaller()
{
    AsperaJobCallBack callback;
    bool waited = true;
    std::thread request([&] { waited = callback.WaitDone(); });
    QTest::qWait(100); // the request waits
    std::thread kit;
    {
        const QString reason = QString::fromLatin1("cancel");
        callback.Interrupt(reason);
        kit = std::thread([&] {
            QThread::msleep(200); // after the request read the error
            Aspera::FaspManager::JobStats job;
            job.jobId = "job-1";
            Aspera::FaspManager::FileStats file;
            file.name = "a.bin";
            file.errorText = "file failed";
            callback.ReceiveCallback(Aspera::FaspManager::FILE_ERROR_EVENT, &job, &file);
        });
        QThread::msleep(500); // after the kit replaced it
    }
    kit.join();
    request.join();
    QVERIFY(!waited);
    QCOMPARE(callback.GetError(), QStringLiteral("file failed"));
}

namespace {

// One upload over a connected socket with the handler, as a UDT request does.
bool UploadOver(int socket, const QString& serverSocket, const QString& folder, const QString& name,
    const BrovTransConfig& config, QString& error)
{
    BrovTest::HandlerLibrary library;
    if (!library.load()) {
        error = library.errorString();
        return false;
    }
    BROV::BrovBase* handler = library.create();
    qint64 offset = 0;
    qint64 total = 0;
    QMap<QString, QString> params{{Key::endPoint, Value::client}, {Key::operator_, Value::upload},
        {Key::clientSocket, QString::number(socket)}, {Key::serverSocket, serverSocket}, {Key::destPath, "/pooled"},
        {Key::srcPath, folder}, {Key::rootPath, config.strUserPath}, {Key::userName, config.stBrovConfig.strUserName},
        {Key::appKey, config.strAppKey}, {Key::appVersion, "1.0"}, {Key::mac, ""}, {Key::bReplace, Value::yes},
        {Key::fileName, name}, {Key::bVerify, Value::noVerify}, {Key::offset, QString::number(quintptr(&offset))},
        {Key::total, QString::number(quintptr(&total))}};
    handler->setParams(params);
    const bool ok = handler->process();
    error = handler->getLastError();
    library.destroy(handler);
    return ok;
}

bool Handshake(int socket, QString& serverSocket)
{
    const QMap<QString, QString> begin{{Key::clientSocket, QString::number(socket)},
        {Key::protocol, BROV::kProtocolName}, {Key::protocolVersion, BROV::kProtocolVersion}};
    QString text;
    if (!BROV::BrovBase::send(socket, BROV::MT_TASK_BEGIN, BROV::BrovBase::serializeParam(begin))
        || !BROV::BrovBase::recv(socket, BROV::MT_TASK_BEGIN_ACK, text, 10000))
        return false;
    const QMap<QString, QString> ack = BROV::BrovBase::unSerializeParam(text);
    serverSocket = ack.value(Key::serverSocket);
    return ack.value(Key::ackRespond) == Value::yes;
}

} // namespace

void TestBrovPooled::connectorsReusedPerAccountAndClosedWhenIdle()
{
    const QString mount = m_dir.filePath("mount");
    QVERIFY(QDir().mkpath(mount));
    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--address", "127.0.0.1", "--mount", mount, "--app", "render:farm"}));
    QVERIFY(BrovTest::writeRandomFile(m_local + "/a.bin", 300000, 1));
    QVERIFY(BrovTest::writeRandomFile(m_local + "/b.bin", 200000, 2));

    const BrovTransConfig config = UdtConfig(server.port());

    BrovPoolBase::SetIdleIntervalForTest(300);
    {
        BrovConnectorPool pool;
        QString serverSocket;
        QString error;

        BrovConnector first;
        QVERIFY(pool.ApplyConnector(first, config, CT_UPLOAD));
        QVERIFY(Handshake(first.socket, serverSocket));
        QVERIFY2(UploadOver(first.socket, serverSocket, m_local, "a.bin", config, error), qPrintable(error));
        QVERIFY(pool.FreeConnector(first, CT_UPLOAD));
        QVERIFY(!pool.FreeConnector(first, CT_UPLOAD)); // a second hand-back only refreshes it
        QCOMPARE(pool.ConnectorCount(), 1);

        BrovConnector second;
        QVERIFY(pool.ApplyConnector(second, config, CT_UPLOAD));
        QCOMPARE(second.socket, first.socket);
        QCOMPARE(pool.ConnectorCount(), 0);
        QVERIFY2(UploadOver(second.socket, serverSocket, m_local, "b.bin", config, error), qPrintable(error));
        QVERIFY(BrovTest::sameContent(m_local + "/a.bin", mount + "/farm/user/pooled/a.bin"));
        QVERIFY(BrovTest::sameContent(m_local + "/b.bin", mount + "/farm/user/pooled/b.bin"));
        QVERIFY(server.waitForLine("connection 1 from", 10000));
        QCOMPARE(server.output().count(" from 127.0.0.1"), 1);
        QVERIFY(pool.FreeConnector(second, CT_UPLOAD));

        // Another user name, or the other direction: a connection of its own.
        BrovTransConfig other = config;
        other.stBrovConfig.strUserName = "intruder";
        BrovConnector third;
        QVERIFY(pool.ApplyConnector(third, other, CT_UPLOAD));
        QVERIFY(third.socket != first.socket);
        BrovConnector fourth;
        QVERIFY(pool.ApplyConnector(fourth, config, CT_DOWNLOAD));
        QVERIFY(fourth.socket != first.socket);
        // UDT drops a queued connection that breaks before the server accepts
        // it: each close below waits until the server has taken its socket.
        // This wait runs no event of this thread, so the pool's idle check
        // (300 ms) cannot take the first one away before it is counted,
        // however long a loaded machine takes.
        QVERIFY(server.waitForLine("connection 3 from", 30000));
        QCOMPARE(server.output().count(" from 127.0.0.1"), 3);
        QVERIFY(pool.FreeConnector(third, CT_UPLOAD));
        QCOMPARE(pool.ConnectorCount(), 2); // the first and the third are idle
        UDT::close(fourth.socket);

        // The idle ones are closed after the idle interval.
        // (the pool's check runs in this thread: QTRY lets it.)
        QTRY_COMPARE_WITH_TIMEOUT(pool.ConnectorCount(), 0, 20000);
        QVERIFY(server.waitForLine("connection 1 closed", 120000));
        QVERIFY(Log().contains("_checkConnectorTimeout socket="));

        BrovConnector held;
        QVERIFY(pool.ApplyConnector(held, config, CT_UPLOAD));
        QVERIFY(pool.FreeConnector(held, CT_UPLOAD));
        QTRY_COMPARE_WITH_TIMEOUT(server.output().count(" from 127.0.0.1"), 4, 30000);
        BrovPoolBase::SetIdleIntervalForTest(15000);
    }
    // The pool's end closes what it still held. A close whose shutdown packet
    // is lost on a loaded machine reaches the server only when UDT gives the
    // peer up, which can take about a minute.
    QTRY_COMPARE_WITH_TIMEOUT(server.output().count(" closed"), 4, 120000);

    // A server that is not there: one error line, no connection.
    BrovConnectorPool pool;
    BrovTransConfig gone = config;
    gone.stBrovConfig.strPort = QString::number(server.port());
    QVERIFY(server.stop());
    BrovConnector none;
    QVERIFY(!pool.ApplyConnector(none, gone, CT_UPLOAD));
    QCOMPARE(none.socket, int(UDT::INVALID_SOCK));
    QVERIFY(Log().contains("UDT::connect failed ip:127.0.0.1"));
}

// The last user of UDT goes while a connection it opened is still held
// (a request that did not end): UDT stays up under it, not torn down. A
// connection closed just before is freed by UDT first.
void TestBrovPooled::udtOutlivesAConnectionStillHeld()
{
    const QString mount = m_dir.filePath("mount-held");
    QVERIFY(QDir().mkpath(mount));
    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--address", "127.0.0.1", "--mount", mount, "--app", "render:farm"}));
    const BrovTransConfig config = UdtConfig(server.port());

    BrovConnector held;
    UDTSOCKET closed = UDT::INVALID_SOCK;
    {
        BrovConnectorPool pool;
        QVERIFY(pool.ApplyConnector(held, config, CT_UPLOAD));
        BrovConnector other;
        QVERIFY(pool.ApplyConnector(other, config, CT_DOWNLOAD));
        closed = other.socket;
        UDT::close(closed);
    }
    QCOMPARE(UDT::getsockstate(closed), NONEXIST);
    QCOMPARE(UDT::getsockstate(held.socket), CONNECTED);
    QString serverSocket;
    QVERIFY(Handshake(held.socket, serverSocket));
    UDT::close(held.socket);
    // The held connection closed, UDT goes as the library lets it go: once
    // UDT has freed the socket. Left up, the process would end with the
    // socket still in UDT's tables and UDT's threads running while its
    // statics are destroyed (a leak report, or a thread reading the freed
    // socket).
    BrovUdtLife::Acquire();
    BrovUdtLife::Release();
    QCOMPARE(UDT::getsockstate(held.socket), NONEXIST);
}

QTEST_GUILESS_MAIN(TestBrovPooled)
#include "tst_brov_pooled.moc"
