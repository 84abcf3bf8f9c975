// What a failed try costs its task, by every method and direction, against
// real peers (tools/brov_server over UDT, pyftpdlib and vsftpd, the FASP kit
// stand-in): a failure no retry mends ends the task at once with its reason;
// a session whose idle connection its server closed or forgot costs no try;
// a file another transfer holds is waited for without a try; the stall
// watch's stop is a spent try.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_c_request.h"
#include "brov_ftp_job.h"
#include "brov_ftp_request.h"
#include "ftp_server_peer.h"
#include "ftppeers.h"
#include "small_disk.h"
#include <brov_client_test_support.h>

#include <brov_base.h>
#include <fasp_manager.h>

#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <signal.h>

#include <memory>

using namespace brovtest;

namespace {

// The reason of the first task in the list, for a failure message.
QString FirstError(const QList<BrovTransTask>& tasks)
{
    return tasks.isEmpty() ? QString() : tasks.first().strError;
}

} // namespace

class TestBrovFailures : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void failureNothingMendsEndsTheTaskAtOnce_data();
    void failureNothingMendsEndsTheTaskAtOnce();
    void finalFailuresWaitForNoPassEach_data();
    void finalFailuresWaitForNoPassEach();
    void sessionGoneStaleWhileIdleCostsNoTry_data();
    void sessionGoneStaleWhileIdleCostsNoTry();
    void fileAnotherTransferHoldsIsWaitedFor_data();
    void fileAnotherTransferHoldsIsWaitedFor();
    void stalledTryIsSpent_data();
    void stalledTryIsSpent();
    void outageCostsEachTaskOneTry_data();
    void outageCostsEachTaskOneTry();
    void lateUpOfAnEarlierStartEndsNoOutage();
    void serverNeverReachedEndsNoTaskBeforeTheLongestWait();
    void outageThatLastsEndsItsTasks_data();
    void outageThatLastsEndsItsTasks();
    void outageStartsComeAtTheStatedTimes_data();
    void outageStartsComeAtTheStatedTimes();
    void busyServerIsTriedAtTheStatedTimes();
    void faspFailureIsClassedByTheKitsWords_data();
    void faspFailureIsClassedByTheKitsWords();
    void startRefusalIsClassedByItsCode_data();
    void startRefusalIsClassedByItsCode();
    void reRunAfterACutUploadFinishes();
    void ftpPutsCutCountWhatTheyMoved();
    void cappedDownloadEndsOnItsFirstTry_data();
    void cappedDownloadEndsOnItsFirstTry();
    void unknownFailureGivesUpAfterAFewTries();

private:
    // The configuration of `method` ("udt", "ftp", "fasp") against this
    // test's peers.
    BrovTransConfig Config(const QString& method) const;
    // A file task of `method`: an upload of m_local/name into the remote
    // folder "/jobs", or a download of "/jobs/name" into m_local.
    BrovTransTask Task(const QString& method, BROVCMDTYPE type, const QString& name) const;
    // Where the remote file of such a task is kept.
    QString Remote(const QString& method, const QString& name) const;
    // Starts the peer of `method`.
    bool StartPeer(const QString& method);

    QTemporaryDir m_dir;
    QString m_work;
    QString m_local;
    QString m_mount; // brov_server's
    QString m_faspRoot;
    QString m_logPath;
    QString m_logConfig;
    ServerProcess m_server;
    PyFtpServer m_ftp;
};

void TestBrovFailures::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_DIR"));
    m_logPath = m_dir.filePath("client.log");
    m_logConfig = WriteLogProperties(m_dir, m_logPath);
    FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records"));
    QVERIFY2(QFileInfo(fasp_standin::AscpProgramPath()).isFile(), qPrintable(fasp_standin::AscpProgramPath()));
}

void TestBrovFailures::init()
{
    m_work = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + "-"
        + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '-'));
    m_local = m_work + "/local";
    m_mount = m_work + "/mount";
    m_faspRoot = m_work + "/fasp";
    QVERIFY(QDir().mkpath(m_local));
    QVERIFY(QDir().mkpath(m_mount + "/farm/user/jobs"));
    QVERIFY(QDir().mkpath(m_faspRoot + "/u1/jobs"));
    QVERIFY(QDir().mkpath(m_work + "/ftp/jobs"));
    QFile::remove(m_logPath);
    fasp_standin::SetRemoteRoot(m_faspRoot);
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
    BrovClientPrivate::SetHeldWaitForTest(0, 0);
    BrovRequest::SetIdleTicksForTest(0);
    BrovFtpRequest::SetIdleTicksForTest(0);
}

void TestBrovFailures::cleanup()
{
    BrovOutages::SetTryPeriodForTest(0);
    m_server.Stop();
    m_ftp.Stop();
    FtpJob::SetControlPortForTest(0);
    Aspera::FaspManager::Manager::Destroy();
}

BrovTransConfig TestBrovFailures::Config(const QString& method) const
{
    BrovTransConfig config;
    config.strId = "failures";
    config.strAppKey = "render";
    config.strAppVersion = "1.0";
    config.nVerify = 1;
    config.stBrovConfig.strHost = "127.0.0.1";
    config.stBrovConfig.strPort = QString::number(m_server.port());
    config.stBrovConfig.strUserName = "tester";
    if (method == "udt") {
        config.strUserPath = "/user";
    } else if (method == "ftp") {
        config.strUserPath = "/";
        config.eUploadMethod = config.eDownloadMethod = TM_FTP;
        config.stFtpSettings.strHost = "127.0.0.1";
        config.stFtpSettings.nTransferMode = 1;
    } else {
        config.strUserPath = "/u1";
        config.eUploadMethod = config.eDownloadMethod = TM_ASPERA;
        config.stAsperaSettings.strHost = "127.0.0.1";
        config.stAsperaSettings.strPort = "33001";
        config.stAsperaSettings.strUser = "tester";
        config.stAsperaSettings.nTargetRate = 1000000; // KB/s: no real cap
        config.stAsperaSettings.nRemoteTargetRate = 1000000;
    }
    return config;
}

BrovTransTask TestBrovFailures::Task(const QString& method, BROVCMDTYPE type, const QString& name) const
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = type == CT_UPLOAD ? m_local : "/jobs";
    task.strTargetPath = type == CT_UPLOAD ? "/jobs" : m_local;
    task.stConfig = Config(method);
    return task;
}

QString TestBrovFailures::Remote(const QString& method, const QString& name) const
{
    if (method == "udt")
        return m_mount + "/farm/user/jobs/" + name;
    if (method == "ftp")
        return m_work + "/ftp/jobs/" + name;
    return m_faspRoot + "/u1/jobs/" + name;
}

bool TestBrovFailures::StartPeer(const QString& method)
{
    if (method == "ftp") {
        if (!m_ftp.Start(m_work + "/ftp"))
            return false;
        FtpJob::SetControlPortForTest(m_ftp.Port());
        return true;
    }
    // Listings and folders go over UDT for every method: a server is up.
    return m_server.Start(m_mount);
}

void TestBrovFailures::failureNothingMendsEndsTheTaskAtOnce_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("mishap");
    const QStringList methods{"udt", "ftp", "fasp"};
    for (const QString& method : methods) {
        for (const int type : {int(CT_UPLOAD), int(CT_DOWNLOAD)}) {
            const QString direction = type == CT_UPLOAD ? "upload" : "download";
            QStringList mishaps{"missing source", "refused name", "full disk", "no room for a file"};
            // The FASP server's storage root is not there as its job starts.
            if (method == "fasp")
                mishaps << "storage root missing";
            for (const QString& mishap : qAsConst(mishaps)) {
                // pyftpdlib answers a full disk with a 4xx reply, which may pass.
                if (method == "ftp" && type == CT_UPLOAD && mishap == "full disk")
                    continue;
                QTest::newRow(qPrintable(method + " " + direction + ", " + mishap)) << method << type << mishap;
            }
        }
    }
    QTest::newRow("udt upload, unknown application key") << "udt" << int(CT_UPLOAD) << "unknown key";
    QTest::newRow("udt download, unknown application key") << "udt" << int(CT_DOWNLOAD) << "unknown key";
}

// A mistyped name, a name the client will not write or send, an unknown key
// or a full disk: no retry changes them, so the task fails at once with its
// reason, however many tries it has.
void TestBrovFailures::failureNothingMendsEndsTheTaskAtOnce()
{
    QFETCH(QString, method);
    QFETCH(int, type);
    QFETCH(QString, mishap);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    const bool upload = eType == CT_UPLOAD;
    QVERIFY(StartPeer(method));

    QString name = "scene.max";
    QString expected; // words the failure must hold
    SmallDisk disk;
    BrovTransTask task = Task(method, eType, name);
    if (mishap == "missing source") {
        if (upload)
            task.strFileName = "scene.mx"; // no such local file
    } else if (mishap == "refused name") {
        name = QStringLiteral("bad\x1bname.max");
        task.strFileName = name;
        QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), "x"));
    } else if (mishap == "storage root missing") {
        fasp_standin::SetRemoteRoot(m_work + "/no-fasp-root");
        if (upload)
            QVERIFY(WriteFile(m_local + "/" + name, "x"));
        expected = "remote storage root is not available";
    } else if (mishap == "unknown key") {
        task.stConfig.strAppKey = "nokey";
        QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), "x"));
    } else if (mishap == "no room for a file") {
        // The receiving end's disk holds as many files as it can: the partial
        // file cannot even be made. The system's reason reaches the user.
        QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), "x"));
        const QString full = upload ? QFileInfo(Remote(method, name)).path() : m_local;
        if (const QString why = disk.mountWith(full, QStringLiteral("size=1m,nr_inodes=4,mode=777")); !why.isEmpty())
            QSKIP(qPrintable(why));
        for (int i = 0; i < 8; ++i)
            QFile(full + QStringLiteral("/fill%1").arg(i)).open(QIODevice::WriteOnly);
        expected = QString::fromLocal8Bit(strerror(ENOSPC));
    } else {
        // The receiving end's disk: the server's storage for an upload, the
        // local folder for a download; 2 MB into 1 MB.
        const QString full = upload ? QFileInfo(Remote(method, name)).path() : m_local;
        if (const QString why = disk.mount(full, QStringLiteral("1m")); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), RandomBytes(2 * 1024 * 1024, 7)));
    }
    task.stConfig.retryNum = 3;

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    QVERIFY2(host.retried.isEmpty(), qPrintable(FirstError(host.retried)));
    QVERIFY(host.finished.isEmpty());
    QVERIFY(!host.failed.first().strError.isEmpty());
    QVERIFY2(host.failed.first().strError.contains(expected), qPrintable(host.failed.first().strError));
    QCOMPARE(host.failed.first().stConfig.retryNum, qint64(3));
    QTest::qWait(500); // nothing more comes
    QCOMPARE(host.failed.size(), 1);
    QVERIFY(host.retried.isEmpty());
}

void TestBrovFailures::finalFailuresWaitForNoPassEach_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("type");
    for (const char* method : {"udt", "ftp", "fasp"}) {
        QTest::newRow(qPrintable(QString::fromLatin1(method) + " upload")) << QString::fromLatin1(method) << int(CT_UPLOAD);
        QTest::newRow(qPrintable(QString::fromLatin1(method) + " download")) << QString::fromLatin1(method) << int(CT_DOWNLOAD);
    }
}

// Mistyped names fail for good one after the other: the session a failed
// task ends is replaced at once, not at the next scheduling pass (a long one
// here), so all of them fail before the pass after the first failure.
void TestBrovFailures::finalFailuresWaitForNoPassEach()
{
    QFETCH(QString, method);
    QFETCH(int, type);
    constexpr int kNames = 6;
    constexpr int kPassMs = 8000;
    BrovClientPrivate::SetTimerIntervalsForTest(kPassMs, 300);
    QVERIFY(StartPeer(method));
    QList<BrovTransTask> tasks;
    for (int i = 0; i < kNames; ++i) {
        BrovTransTask task = Task(method, BROVCMDTYPE(type), QStringLiteral("nothere%1.max").arg(i));
        task.stConfig.retryNum = 3;
        tasks << task;
    }

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(tasks);
    // Taken in at the first pass, the first session started at the second.
    QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty(), 4 * kPassMs);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), kNames, kPassMs - 1000);
    QVERIFY2(host.retried.isEmpty(), qPrintable(FirstError(host.retried)));
    QVERIFY(host.finished.isEmpty());
}

void TestBrovFailures::sessionGoneStaleWhileIdleCostsNoTry_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("mishap");
    QTest::addColumn<int>("sessions"); // idle when the mishap comes
    for (const int type : {int(CT_UPLOAD), int(CT_DOWNLOAD)}) {
        const QString direction = type == CT_UPLOAD ? "upload" : "download";
        QTest::newRow(qPrintable("udt " + direction + ", server restarted")) << "udt" << type << "restart" << 1;
        QTest::newRow(qPrintable("udt " + direction + ", server killed and started again"))
            << "udt" << type << "kill" << 1;
        // The upload program's three sessions: the first found dead takes
        // the others with it, and the task a new connection.
        QTest::newRow(qPrintable("udt " + direction + ", server killed and started again, three idle sessions"))
            << "udt" << type << "kill" << 3;
        QTest::newRow(qPrintable("ftp " + direction + ", vsftpd closed the idle session"))
            << "ftp" << type << "idle timeout" << 1;
    }
}

// The session sits idle after its first task; meanwhile its server goes
// away and comes back, or closes the idle connection itself. The next task,
// at retries 0, still finishes: the stale session costs it no try.
void TestBrovFailures::sessionGoneStaleWhileIdleCostsNoTry()
{
    QFETCH(QString, method);
    QFETCH(int, type);
    QFETCH(QString, mishap);
    QFETCH(int, sessions);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    const bool upload = eType == CT_UPLOAD;

    VsftpdPeer vsftpd;
    QString remoteFolder = m_mount + "/farm/user/jobs";
    BrovTransConfig config = Config(method);
    if (method == "ftp") {
        // Closes a session idle for 2 s ("421 Timeout.").
        vsftpd.setExtraConfig("idle_session_timeout=2\n");
        QVERIFY2(vsftpd.start(), qPrintable(vsftpd.errorString()));
        FtpJob::SetControlPortForTest(vsftpd.port());
        remoteFolder = vsftpd.pubDir() + "/jobs";
        QVERIFY(QDir().mkpath(remoteFolder));
        QVERIFY(vsftpd.handOver(remoteFolder));
        config.strUserPath = "/pub";
    }
    QVERIFY(m_server.Start(m_mount));
    config.stBrovConfig.strPort = QString::number(m_server.port());

    const auto task = [&](const QString& name) {
        BrovTransTask t = Task(method, eType, name);
        t.stConfig = config;
        t.stConfig.retryNum = 0;
        if (method == "ftp" && !upload)
            t.strSourcePath = "/pub/jobs";
        else if (method == "ftp")
            t.strTargetPath = "/pub/jobs";
        return t;
    };
    // The first files keep their sessions busy for a second each, so that
    // each gets one of its own (8 Mbit/s), and leave them idle.
    QStringList first{"first.bin"};
    for (int i = 1; i < sessions; ++i)
        first << QStringLiteral("first%1.bin").arg(i);
    for (const QString& name : first + QStringList{"second.bin"}) {
        const QString source = upload ? m_local + "/" + name : remoteFolder + "/" + name;
        QVERIFY(WriteFile(source, RandomBytes(sessions > 1 && name != "second.bin" ? 1024 * 1024 : 64 * 1024,
                                      name == "second.bin" ? 10 : name.size())));
        if (method == "ftp" && !upload)
            QVERIFY(vsftpd.handOver(source));
    }

    const int linesBefore = m_server.Lines().size(); // of earlier rows
    TestHost host(m_logConfig);
    host.client.SetMaxConcurrence(eType, sessions);
    QList<BrovTransTask> firstTasks;
    for (const QString& name : first) {
        firstTasks << task(name);
        firstTasks.last().stConfig.stBrovConfig.dMaxSendRate = firstTasks.last().stConfig.stBrovConfig.dRemoteMaxSendRate
            = sessions > 1 ? 8.0 : -1.0;
    }
    host.client.BuildTransferTasks(firstTasks);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), sessions, 60000);
    if (sessions > 1) {
        int connections = 0;
        for (const QString& line : m_server.Lines().mid(linesBefore))
            connections += line.startsWith("connection ") && line.contains(" from ") ? 1 : 0;
        QCOMPARE(connections, sessions);
    }
    if (mishap == "restart") {
        const quint16 port = m_server.port();
        m_server.Stop();
        QVERIFY(m_server.Start(m_mount, {}, port));
    } else if (mishap == "kill") {
        const quint16 port = m_server.port();
        m_server.Kill();
        QVERIFY(m_server.Start(m_mount, {}, port));
    }
    // Idle for longer than vsftpd allows, and than a connection proves alive.
    QTest::qWait(4000);

    host.client.BuildTransferTask(task("second.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), sessions + 1, 90000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QVERIFY(host.retried.isEmpty());
    const QString target = upload ? remoteFolder + "/second.bin" : m_local + "/second.bin";
    QCOMPARE(ReadAllBytes(target), RandomBytes(64 * 1024, 10));
}

void TestBrovFailures::fileAnotherTransferHoldsIsWaitedFor_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("type");
    QTest::newRow("udt upload: the server's partial file") << "udt" << int(CT_UPLOAD);
    QTest::newRow("udt download: the local partial file") << "udt" << int(CT_DOWNLOAD);
    QTest::newRow("ftp download: the local cache file") << "ftp" << int(CT_DOWNLOAD);
    QTest::newRow("fasp upload: the remote partial file") << "fasp" << int(CT_UPLOAD);
    QTest::newRow("fasp download: the local partial file") << "fasp" << int(CT_DOWNLOAD);
}

// Another transfer holds the file the task would write (the partial file a
// dead client's connection still holds on the server, say): the task waits,
// at retries 0, without a try, and finishes once it is let go. Its reason
// is told once, as a retry that costs nothing.
void TestBrovFailures::fileAnotherTransferHoldsIsWaitedFor()
{
    QFETCH(QString, method);
    QFETCH(int, type);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    const bool upload = eType == CT_UPLOAD;
    BrovClientPrivate::SetHeldWaitForTest(60000, 300);
    QVERIFY(StartPeer(method));
    if (method == "ftp")
        QVERIFY(m_server.Start(m_mount));

    const QString name = "held.bin";
    const QByteArray data = RandomBytes(256 * 1024, 3);
    QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), data));
    const QString target = upload ? Remote(method, name) : m_local + "/" + name;
    QString partial;
    if (method == "udt") {
        partial = QFileInfo(target).path() + "/" + BROV::BrovBase::tmpFileNameFor(name);
    } else if (method == "ftp") {
        const QString mac = [] {
            BrovClientPrivate probe;
            return probe.LocalMac();
        }();
        partial = m_local + "/" + FtpJob::CacheName(name, mac);
    } else {
        partial = target + ".aspx";
    }
    QVERIFY(QDir().mkpath(QFileInfo(partial).path()));
    auto hold = std::make_unique<BROV::PartialFile>();
    QCOMPARE(hold->claim(partial), BROV::PartialFile::Claimed);

    BrovTransTask task = Task(method, eType, name);
    task.stConfig.retryNum = 0;
    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!host.retried.isEmpty() || !host.failed.isEmpty(), 60000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QCOMPARE(host.retried.first().stConfig.retryNum, qint64(0));
    const QString reason = host.retried.first().strError;
    QVERIFY2(reason.contains("being written by another transfer") || reason.contains("another transfer is writing"),
        qPrintable(reason));
    QTest::qWait(1000); // a few more tries meet the hold
    QVERIFY(host.failed.isEmpty());
    hold->release();
    hold.reset();

    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 60000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QCOMPARE(host.retried.size(), 1);
    QCOMPARE(ReadAllBytes(target), data);
}

void TestBrovFailures::stalledTryIsSpent_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("type");
    QTest::newRow("udt download from a server that stops") << "udt" << int(CT_DOWNLOAD);
    QTest::newRow("udt upload to a server that stops") << "udt" << int(CT_UPLOAD);
    QTest::newRow("ftp download from a server that stops") << "ftp" << int(CT_DOWNLOAD);
    QTest::newRow("fasp upload at a kilobyte a second") << "fasp" << int(CT_UPLOAD);
}

// The stall watch stops a try whose bytes stopped moving (its server
// stopped, SIGSTOP; a FASP rate that moves a block every 16 s): at retries 0
// the task fails then, naming the stall, instead of running again and
// again. The watch's 90 passes are 90 x 20 ms here.
void TestBrovFailures::stalledTryIsSpent()
{
    QFETCH(QString, method);
    QFETCH(int, type);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    const bool upload = eType == CT_UPLOAD;
    // A UDT upload's silence lasts long enough for UDT to resend into it.
    BrovClientPrivate::SetTimerIntervalsForTest(200, method == "udt" && upload ? 50 : 20);
    QVERIFY(m_server.Start(m_mount));
    qint64 peer = method == "udt" ? m_server.process().processId() : 0;
    if (method == "ftp") {
        PyFtpServer::Options options;
        options.root = m_work + "/ftp";
        options.rate = 256 * 1024;
        QVERIFY(m_ftp.Start(options));
        FtpJob::SetControlPortForTest(m_ftp.Port());
        peer = m_ftp.Pid();
    }
    const auto resume = qScopeGuard([&] {
        if (peer > 0)
            ::kill(pid_t(peer), SIGCONT);
    });

    const QString name = "slow.bin";
    QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), RandomBytes(8 * 1024 * 1024, 5)));
    BrovTransTask task = Task(method, eType, name);
    task.stConfig.retryNum = 0;
    task.stConfig.stBrovConfig.dMaxSendRate = 8.0; // Mbit/s: the file moves for seconds
    task.stConfig.stBrovConfig.dRemoteMaxSendRate = 8.0;
    task.stConfig.stAsperaSettings.nTargetRate = 1; // KB/s
    task.stConfig.stAsperaSettings.nRemoteTargetRate = 1;

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!host.created.isEmpty(), 30000);
    const qint64 id = host.created.first().nId;
    if (peer > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(id) > 0, 60000);
        QCOMPARE(::kill(pid_t(peer), SIGSTOP), 0);
    }
    const int stoppedAt = host.progress.size();
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 120000);
    QVERIFY(host.retried.isEmpty());
    QVERIFY(host.finished.isEmpty());
    QCOMPARE(host.failed.first().strError, QStringLiteral("no progress for 180 s"));
    // A silent peer takes nothing: no rate is shown for what UDT resends
    // into the silence (the second half of it, well after the stop).
    if (method == "udt" && upload) {
        QList<double> rates;
        for (int i = stoppedAt; i < host.progress.size(); ++i) {
            if (host.progress.at(i).first.nId == id && host.progress.at(i).second.strError.isEmpty())
                rates << host.progress.at(i).second.dRate;
        }
        QVERIFY2(rates.size() > 10, qPrintable(QString::number(rates.size())));
        for (int i = rates.size() / 2; i < rates.size(); ++i)
            QVERIFY2(rates.at(i) == 0.0, qPrintable(QString::number(rates.at(i))));
    }
}

void TestBrovFailures::outageCostsEachTaskOneTry_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("type");
    for (const QString& method : QStringList{"udt", "ftp"}) {
        QTest::newRow(qPrintable(method + " upload")) << method << int(CT_UPLOAD);
        QTest::newRow(qPrintable(method + " download")) << method << int(CT_DOWNLOAD);
    }
}

// The server goes away while a file moves and four more wait for it, and
// is back a few seconds later: one event. The host hears it go away once
// and come back once; each task spends at most its one try of the outage,
// however many starts fail meanwhile, so at the upload program's two tries
// every file arrives.
void TestBrovFailures::outageCostsEachTaskOneTry()
{
    QFETCH(QString, method);
    QFETCH(int, type);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    const bool upload = eType == CT_UPLOAD;
    if (method == "ftp") {
        QVERIFY(m_ftp.Start(m_work + "/ftp", 1024 * 1024)); // the moving file takes seconds
        FtpJob::SetControlPortForTest(m_ftp.Port());
    }
    QVERIFY(m_server.Start(m_mount));

    QStringList names{"moving.bin"};
    for (int i = 0; i < 4; ++i)
        names << QStringLiteral("waiting%1.bin").arg(i);
    QList<BrovTransTask> tasks;
    for (const QString& name : qAsConst(names)) {
        const int size = name == "moving.bin" ? 4 * 1024 * 1024 : 64 * 1024;
        QVERIFY(WriteFile(upload ? m_local + "/" + name : Remote(method, name), RandomBytes(size, name.size())));
        BrovTransTask task = Task(method, eType, name);
        task.stConfig.retryNum = 1;
        task.stConfig.stBrovConfig.dMaxSendRate = task.stConfig.stBrovConfig.dRemoteMaxSendRate = 8.0; // Mbit/s
        tasks << task;
    }

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(tasks);
    QTRY_VERIFY_WITH_TIMEOUT(!host.created.isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(host.created.first().nId) > 0, 60000);
    const quint16 port = m_server.port();
    if (method == "ftp")
        m_ftp.Stop();
    else
        m_server.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(!host.outages.isEmpty(), 60000);
    QTest::qWait(3000); // away: starts fail meanwhile, each after a longer wait
    QVERIFY(host.failed.isEmpty());
    if (method == "ftp")
        QVERIFY(m_ftp.Restart(0));
    else
        QVERIFY(m_server.Start(m_mount, {}, port));

    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), names.size(), 90000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QCOMPARE(host.outages.size(), 2);
    const QString server = BrovClient::ServerName(tasks.first());
    QCOMPARE(server.section(':', 0, 0), method == "ftp" ? QStringLiteral("ftp") : QStringLiteral("brov"));
    QVERIFY2(host.outages.first().startsWith("away " + server + ": "), qPrintable(host.outages.join('\n')));
    QCOMPARE(host.outages.last(), "back " + server);
    for (const BrovTransTask& task : qAsConst(host.created))
        QVERIFY2(host.Tries(task.nId) <= 2, qPrintable(task.strFileName));
    for (const QString& name : qAsConst(names)) {
        const QString target = upload ? Remote(method, name) : m_local + "/" + name;
        QVERIFY2(ReadAllBytes(target) == RandomBytes(name == "moving.bin" ? 4 * 1024 * 1024 : 64 * 1024, name.size()),
            qPrintable(name));
    }
}

void TestBrovFailures::outageStartsComeAtTheStatedTimes_data()
{
    QTest::addColumn<int>("passMs");
    QTest::addColumn<bool>("lostTry"); // the outage began with a try lost mid-transfer, not a failed start
    QTest::addColumn<int>("startMs"); // how long each start takes to fail
    QTest::addColumn<QList<qint64>>("starts"); // ms into the outage
    const QList<qint64> shipped{5000, 10000, 20000, 40000, 100000, 160000, 220000};
    QTest::newRow("starts that fail at once") << 5000 << false << 0 << shipped;
    QTest::newRow("a 4 s connect time-out each") << 5000 << false << 4000 << shipped;
    QTest::newRow("a server lost mid-transfer, a 4 s connect time-out each")
        << 5000 << true << 4000 << QList<qint64>{0, 5000, 10000, 20000, 40000, 100000, 160000};
    // A start whose handshake the server took as it stopped waits out its
    // answer's bound; the 64-bit build's start makes five connection
    // attempts. The times it was under way at pass without a start.
    QTest::newRow("a handshake that hangs 30 s each")
        << 5000 << false << 30000 << QList<qint64>{5000, 40000, 100000, 160000, 220000};
    QTest::newRow("the 64-bit build's five attempts, 25 s each")
        << 5000 << false << 25000 << QList<qint64>{5000, 40000, 100000, 160000, 220000};
    QTest::newRow("a test's pass, starts longer than its first waits")
        << 200 << false << 300 << QList<qint64>{200, 800, 1600, 4000, 6400, 8800};
}

// The n-th start of an outage comes at its stated time counted from the
// outage's start (5, 10, 20 and 40 s, then every minute), whatever each
// failed start took; a dispatcher that may start several sessions of the
// server makes one start, not one per slot, and is told when the next is
// due. The clock is the test's.
void TestBrovFailures::outageStartsComeAtTheStatedTimes()
{
    QFETCH(int, passMs);
    QFETCH(bool, lostTry);
    QFETCH(int, startMs);
    QFETCH(QList<qint64>, starts);
    qint64 now = 0;
    BrovOutages outages(passMs, [&now] { return now; });
    const QString server = BrovOutages::Name("brov", QStringLiteral("127.0.0.1"), QStringLiteral("1"));
    outages.Answered(server);
    if (lostTry)
        QVERIFY(outages.Charge(server, 1));
    else
        QVERIFY(outages.StartFailed(server));
    QList<qint64> made;
    QList<qint64> failing; // when each start under way fails
    QString shown;
    for (; made.size() < starts.size() && now <= starts.last() + 10 * startMs + 60000; now += 10) {
        for (int i = failing.size() - 1; i >= 0; --i) {
            if (now < failing.at(i))
                continue;
            failing.removeAt(i);
            outages.StartFailed(server);
            const qint64 next = made.size() < starts.size() ? starts.at(made.size()) : -1;
            shown += QStringLiteral(" failed at %1 (next in %2)").arg(now).arg(outages.NextStartInMs());
            // The dispatcher wakes for the next start at its time.
            if (next >= 0)
                QVERIFY2(outages.NextStartInMs() == next - now, qPrintable(shown));
        }
        // Every slot that may start a session asks.
        for (int slot = 0; slot < 3; ++slot) {
            if (!outages.MayStart(server))
                continue;
            outages.Starting(server);
            made << now;
            failing << now + startMs;
            shown += QStringLiteral(" start at %1").arg(now);
        }
    }
    QVERIFY2(made == starts, qPrintable(shown));
    QVERIFY(outages.Away(server));
}

// A busy transfer server refuses every start, each after a while (as a
// connect time-out takes its seconds): the starts come at the outage's
// stated times counted from its start (the first refused start), 1, 2, 4
// and 8 passes in, not at the passes after waits counted from each
// refusal. The dispatcher's pass is a second here.
void TestBrovFailures::busyServerIsTriedAtTheStatedTimes()
{
    constexpr int kPassMs = 1000;
    constexpr int kRefusalMs = 400;
    BrovClientPrivate::SetTimerIntervalsForTest(kPassMs, 300);
    QVERIFY(m_server.Start(m_mount, {"--refuse-start", QString::fromLatin1(BROV::ErrorType::ServerBusy),
        "--ack-delay-ms", QString::number(kRefusalMs)}));
    QVERIFY(WriteFile(m_local + "/a.bin", RandomBytes(1000, 1)));
    BrovTransTask task = Task("udt", CT_UPLOAD, "a.bin");
    task.stConfig.retryNum = 5;

    // The server's output holds that of its earlier starts in this test run.
    const int earlier = m_server.output().count(QStringLiteral(" from 127.0.0.1"));
    const auto connections
        = [&] { return m_server.output().count(QStringLiteral(" from 127.0.0.1")) - earlier; };
    TestHost host(m_logConfig);
    host.client.BuildTransferTasks({task});
    QTRY_VERIFY_WITH_TIMEOUT(!host.outages.isEmpty(), 30000);
    QElapsedTimer outage;
    outage.start();
    QCOMPARE(connections(), 1);
    const QList<qint64> stated{kPassMs, 2 * kPassMs, 4 * kPassMs, 8 * kPassMs};
    QList<qint64> made;
    for (int seen = 1; made.size() < stated.size() && outage.elapsed() < 30000;) {
        QTest::qWait(10);
        for (const int now = connections(); seen < now; ++seen)
            made << outage.elapsed();
    }
    QString shown = QStringLiteral("starts at");
    for (const qint64 at : qAsConst(made))
        shown += QStringLiteral(" %1").arg(at);
    QCOMPARE(made.size(), stated.size());
    // The time the test saw the outage begin and each connection arrive
    // lags a little behind the dispatcher's.
    for (int i = 0; i < stated.size(); ++i)
        QVERIFY2(made.at(i) >= stated.at(i) - 200 && made.at(i) <= stated.at(i) + 600, qPrintable(shown));
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
}

// Every data connection is cut with a 426 part of the way into the file:
// a put goes on from what the server kept within its try, once, the next
// cut fails the try, and the next try goes on. The finish counts every byte
// the run moved, those of the puts a try made before its last included.
void TestBrovFailures::ftpPutsCutCountWhatTheyMoved()
{
    constexpr int kSize = 1024 * 1024;
    PyFtpServer::Options options;
    options.root = m_work + "/ftp";
    options.cutAfter = 300 * 1024;
    QVERIFY2(m_ftp.Start(options), qPrintable(m_ftp.Error()));
    FtpJob::SetControlPortForTest(m_ftp.Port());
    QVERIFY(m_server.Start(m_mount));
    const QString name = "cut.bin";
    const QByteArray bytes = RandomBytes(kSize, 9);
    QVERIFY(WriteFile(m_local + "/" + name, bytes));
    BrovTransTask task = Task("ftp", CT_UPLOAD, name);
    task.stConfig.retryNum = 5;

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 120000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QCOMPARE(ReadAllBytes(Remote("ftp", name)), bytes);
    // It took more than one try, and more than one put within a try.
    const qint64 id = host.finished.first().nId;
    QVERIFY(host.Tries(id) > 1);
    int puts = 0;
    for (const QByteArray& line : m_ftp.Received())
        puts += line.startsWith("STOR ") || line.startsWith("APPE ") ? 1 : 0;
    QVERIFY2(puts > host.Tries(id), qPrintable(QString::number(puts)));
    QString note;
    for (const auto& entry : qAsConst(host.progress)) {
        if (entry.first.nId == id && entry.second.nStatus == SS_FINISHED)
            note = entry.second.strNote;
    }
    // Each transfer went on from what the target kept of the one before:
    // the run moved the file once.
    const qint64 run = BrovRunMoved(note);
    const qint64 moved = run >= 0 ? run : kSize - qMax<qint64>(0, BrovResumedAt(note));
    QVERIFY2(moved == kSize, qPrintable(QStringLiteral("%1 bytes counted (%2)").arg(moved).arg(note)));
}

void TestBrovFailures::faspFailureIsClassedByTheKitsWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("failure");
    const int final = int(BrovFailureClass::Final);
    const int held = int(BrovFailureClass::Held);
    const int unknown = int(BrovFailureClass::Unknown);
    const int transient = int(BrovFailureClass::Transient);
    QTest::newRow("a full disk") << "cannot write destination file: /dl/a.bin: No space left on device" << final;
    QTest::newRow("the system's text alone") << "No space left on device" << final;
    QTest::newRow("a used-up quota") << "cannot replace the resume record of: /dl/a.bin: Disk quota exceeded" << final;
    QTest::newRow("a held partial") << "/dl/a.bin.aspx is being written by another transfer" << held;
    QTest::newRow("a file named for a full disk")
        << "cannot replace the resume record of: /dl/No space left on device.txt: Input/output error" << unknown;
    QTest::newRow("a file named for a held one")
        << "cannot replace the resume record of: /dl/a is being written by another transfer.txt: Input/output error"
        << unknown;
    QTest::newRow("a folder named for a quota")
        << "cannot replace the resume record of: /dl/Disk quota exceeded/a.bin: Input/output error" << unknown;
    QTest::newRow("a held partial of such a name")
        << "/dl/No space left on device.txt.aspx is being written by another transfer" << held;
    QTest::newRow("a source that ended early, named for a held one")
        << "source file ended early: /up/a is being written by another transfer" << transient;
    QTest::newRow("a source that ended early, named for a full disk")
        << "source file ended early: /up/a: No space left on device" << transient;
}

// The kit names a file's failure by its words and the paths involved: a
// name that holds the table's words says nothing of the failure.
void TestBrovFailures::faspFailureIsClassedByTheKitsWords()
{
    QFETCH(QString, text);
    QFETCH(int, failure);
    QCOMPARE(int(BrovFailure::ClassOf(BrovFailure::FaspKit(text))), failure);
}

void TestBrovFailures::startRefusalIsClassedByItsCode_data()
{
    QTest::addColumn<QString>("errorType");
    QTest::addColumn<int>("failure");
    // Unknown: no outage, final at the third alike; Transient: waited out.
    QTest::newRow("a newer server's code") << "Maintenance" << int(BrovFailureClass::Unknown);
    QTest::newRow("no code (another protocol version)") << "" << int(BrovFailureClass::Unknown);
    QTest::newRow("a busy server") << BROV::ErrorType::ServerBusy << int(BrovFailureClass::Transient);
    QTest::newRow("an unknown application key") << BROV::ErrorType::AppNotFound << int(BrovFailureClass::Final);
}

// What a refused start means is read from the refusal's code, as for any
// other refusal of the server.
void TestBrovFailures::startRefusalIsClassedByItsCode()
{
    QFETCH(QString, errorType);
    QFETCH(int, failure);
    QCOMPARE(int(BrovFailure::ClassOf(BROV::Failure::refusal(errorType))), failure);
}

// A session whose start began before its server went (its log-in taken
// just before) may be reported up after the first lost try: that tells
// nothing of the server now, and the tasks that lost their try in the
// outage are not charged again when the next start is refused. A session
// started after the trouble ends the outage.
void TestBrovFailures::lateUpOfAnEarlierStartEndsNoOutage()
{
    BrovOutages outages(200);
    const QString server = BrovOutages::Name("ftp", QStringLiteral("127.0.0.1"), QStringLiteral("21"));
    QCOMPARE(outages.Up(server), qint64(-1)); // reached in the run
    QTest::qSleep(50);
    QVERIFY(outages.Charge(server, 1)); // a try lost as the server goes
    outages.Up(server, 2000); // launched 2 s ago, before the trouble
    QVERIFY(outages.StartFailed(server)); // the restarted server refuses
    QVERIFY(!outages.Charge(server, 1)); // one try per outage
    QVERIFY(outages.Charge(server, 2));
    QVERIFY(outages.Up(server, 0) >= 0); // a session started since: back
    QVERIFY(!outages.Away(server));
    QVERIFY(outages.Charge(server, 1)); // a new trouble, a new outage
}

// A server down as the run begins may be restarting: its tasks are not
// given up for its failed starts until it has been tried for the longest
// wait (a minute at the shipped 5 s passes); one that answered, at once.
void TestBrovFailures::serverNeverReachedEndsNoTaskBeforeTheLongestWait()
{
    const int passMs = 50;
    BrovOutages outages(passMs);
    const QString server = BrovOutages::Name("brov", QStringLiteral("127.0.0.1"), QStringLiteral("9"));
    const QString busy = BrovOutages::Name("brov", QStringLiteral("127.0.0.1"), QStringLiteral("10"));
    QElapsedTimer since;
    since.start();
    QVERIFY(outages.StartFailed(server));
    QVERIFY(outages.Charge(server, 1)); // each failed start spends a try...
    QVERIFY(!outages.MayGiveUp(server)); // ... but not the last
    outages.Answered(busy); // a busy server answers: it is up in this run
    QVERIFY(outages.StartFailed(busy));
    QVERIFY(outages.MayGiveUp(busy));
    QTRY_VERIFY_WITH_TIMEOUT(outages.MayGiveUp(server), 30000);
    QVERIFY2(since.elapsed() >= BrovOutages::kMaxWaitPasses * passMs, qPrintable(QString::number(since.elapsed())));
    QVERIFY(outages.Charge(server, 1));
}

void TestBrovFailures::outageThatLastsEndsItsTasks_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("periodMs");
    QTest::addColumn<bool>("unlimited"); // a host's unlimited tries, else one retry
    QTest::newRow("udt: nothing answers") << "udt" << 1500 << false;
    QTest::newRow("ftp: the connection is refused") << "ftp" << 1500 << false;
    // At the shipped ten minutes: a server never reached in the run spends
    // a try at each failed start, not one per period.
    QTest::newRow("udt: nothing answers, shipped try period") << "udt" << 0 << false;
    QTest::newRow("ftp: the connection is refused, shipped try period") << "ftp" << 0 << false;
    // ... and whatever tries a task has, the same failed start a few times
    // over ends it.
    QTest::newRow("udt: nothing answers, unlimited tries") << "udt" << 0 << true;
    QTest::newRow("ftp: the connection is refused, unlimited tries") << "ftp" << 0 << true;
}

// A server that never comes: its tasks are not retried without end. Never
// reached in this run, it is a wrong address or a server down from the
// start: each failed start costs each waiting task a try (the waits between
// starts growing), so the task fails with the server's reason after its
// tries; the host hears the server go away once.
void TestBrovFailures::outageThatLastsEndsItsTasks()
{
    QFETCH(QString, method);
    QFETCH(int, periodMs);
    QFETCH(bool, unlimited);
    BrovOutages::SetTryPeriodForTest(periodMs);
    QVERIFY(m_server.Start(m_mount));
    BrovTransTask task = Task(method, CT_UPLOAD, "never.bin");
    QVERIFY(WriteFile(m_local + "/never.bin", "x"));
    task.stConfig.retryNum = unlimited ? std::numeric_limits<qint64>::max() : 1;
    if (method == "ftp") {
        QTcpServer closed; // a port nothing listens on once it goes
        QVERIFY(closed.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        FtpJob::SetControlPortForTest(closed.serverPort());
    }
    const BrovTest::SilentUdpPort silent; // held for the row: no other test's server takes it
    if (method != "ftp")
        task.stConfig.stBrovConfig.strPort = QString::number(silent.port());

    TestHost host(m_logConfig);
    QElapsedTimer since;
    since.start();
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 90000);
    // Not before the server was tried for the longest wait: it may have
    // been restarting.
    QVERIFY2(since.elapsed() >= BrovOutages::kMaxWaitPasses * 200, qPrintable(QString::number(since.elapsed())));
    QCOMPARE(host.retried.size(), unlimited ? BrovFailure::kUnknownTries - 1 : 1);
    QVERIFY(host.finished.isEmpty());
    QCOMPARE(host.outages.size(), 1);
    QVERIFY2(host.outages.first().startsWith("away "), qPrintable(host.outages.first()));
    const QString reason = host.outages.first().section(": ", 1);
    QCOMPARE(host.failed.first().strError, unlimited ? BrovFailure::UnknownRepeats::GaveUp(reason) : reason);
}

// An upload cut off (its program killed, as by Ctrl-C) leaves the server's
// connection holding the partial file until UDT gives the silent client up.
// The same client's re-run takes it over once it stays silent, and finishes
// at retries 0, without waiting for a held file (no such wait here), and
// resumes what the cut one sent.
void TestBrovFailures::reRunAfterACutUploadFinishes()
{
    BrovClientPrivate::SetHeldWaitForTest(1, 300);
    QVERIFY(m_server.Start(m_mount));
    const QByteArray data = RandomBytes(8 * 1024 * 1024, 9);
    QVERIFY(WriteFile(m_local + "/cut.bin", data));
    const QString partial = Remote("udt", BROV::BrovBase::tmpFileNameFor("cut.bin"));

    // The first run, as a user starts it; 2 Mbit/s: it is caught while it moves.
    QProcess first;
    first.setWorkingDirectory(m_work);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QCoreApplication::applicationDirPath() + "/brov_host_fast",
        {"--pass-ms", "200", "--server", QStringLiteral("127.0.0.1:%1").arg(m_server.port()), "--user-path", "/user",
            "--user", "tester", "--remote", "/jobs", "--max-rate", "2", "--quiet-progress", "upload",
            m_local + "/cut.bin"});
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(partial).size() > 0,
        first.state() == QProcess::NotRunning ? first.readAll().constData() : "no partial file on the server", 60000);
    first.kill();
    QVERIFY(first.waitForFinished());
    const qint64 cutAt = QFileInfo(partial).size();
    QVERIFY2(cutAt < data.size(), "the first run ended before it was cut");

    BrovTransTask task = Task("udt", CT_UPLOAD, "cut.bin");
    task.stConfig.retryNum = 0;
    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 120000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(ReadAllBytes(Remote("udt", "cut.bin")), data);
    bool resumed = false;
    for (const QString& line : m_server.Lines()) {
        if (line.startsWith("task ") && line.contains("cut.bin") && line.contains("status=success")
            && !line.contains(" offset=0 "))
            resumed = true;
    }
    QVERIFY2(resumed, qPrintable(m_server.Lines().join('\n')));
}

void TestBrovFailures::cappedDownloadEndsOnItsFirstTry_data()
{
    QTest::addColumn<double>("mbps");
    QTest::addColumn<int>("size");
    // Larger than the kernel's queue of a socket (megabytes here): the tail
    // of the body meets a full queue unless the cap keeps it short.
    QTest::newRow("8 Mbit/s, 6 MiB") << 8.0 << 6 * 1024 * 1024;
    QTest::newRow("8 Mbit/s, 9 MiB") << 8.0 << 9 * 1024 * 1024;
    QTest::newRow("16 Mbit/s, 12 MiB") << 16.0 << 12 * 1024 * 1024;
}

// A download capped by this end ends on its first try: the last packets of
// the body, lost where the cap holds arrivals back, are sent again soon, not
// after the client has given the silent server up.
void TestBrovFailures::cappedDownloadEndsOnItsFirstTry()
{
    QFETCH(double, mbps);
    QFETCH(int, size);
    QVERIFY(m_server.Start(m_mount));
    const QByteArray data = RandomBytes(size, 11);
    QVERIFY(WriteFile(Remote("udt", "capped.bin"), data));
    BrovTransTask task = Task("udt", CT_DOWNLOAD, "capped.bin");
    task.stConfig.retryNum = 0;
    task.stConfig.stBrovConfig.dRemoteMaxSendRate = mbps;
    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 120000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(FirstError(host.failed)));
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(ReadAllBytes(m_local + "/capped.bin"), data);
}

// A failure the table does not know (the FASP kit's words for a fault of
// its own here), the same at every try with nothing moved, ends after a few
// tries however many the task has (a host's unlimited ones), saying why.
void TestBrovFailures::unknownFailureGivesUpAfterAFewTries()
{
    BrovClientPrivate::SetTimerIntervalsForTest(200, 100);
    QVERIFY(StartPeer("fasp"));
    fasp_standin::Faults faults;
    faults.failNthFile = 1; // the first file of every job: each try's
    fasp_standin::SetFaultsForTest(faults);
    const auto noFaults = qScopeGuard([] { fasp_standin::SetFaultsForTest({}); });
    QVERIFY(WriteFile(m_local + "/odd.bin", RandomBytes(1000, 3)));
    BrovTransTask task = Task("fasp", CT_UPLOAD, "odd.bin");
    task.stConfig.retryNum = std::numeric_limits<qint64>::max();

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    QCOMPARE(host.retried.size(), BrovFailure::kUnknownTries - 1);
    const QString reason = host.failed.first().strError;
    QVERIFY2(reason.contains("given up after") && reason.contains("injected failure"), qPrintable(reason));
}

QTEST_GUILESS_MAIN(TestBrovFailures)
#include "tst_brov_failures.moc"
