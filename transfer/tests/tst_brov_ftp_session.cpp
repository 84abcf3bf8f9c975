// FTP tasks through BrovClient against real FTP servers on 127.0.0.1
// (pyftpdlib and vsftpd): uploads into new folders with verification, resume
// after the server went away (only from the same source), retries and
// failures with their causes, pause, a refused log-in, the texts of failed
// tasks, the session slots (two servers at concurrency 1, a dead one beside
// a live one, a server that admits one connection), and no task lost to a
// session that is being removed.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_client_test_support.h"
#include "brov_ftp_job.h"
#include "brov_ftp_request.h"
#include "brov_session_state.h"
#include "ftp_server_peer.h"
#include "ftp_testing.h"
#include "ftppeers.h"
#include "loopback_block.h"

#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>

using namespace brovtest;
using namespace ftptest;

namespace {

// The cache file of a name in a folder, whatever machine tag it carries.
QString CacheOf(const QString& dir, const QString& name)
{
    const QStringList found = QDir(dir).entryList({name + ".*FTP.CACHE"}, QDir::Files);
    return found.size() == 1 ? dir + "/" + found.first() : QString();
}

} // namespace

class TestBrovFtpSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void uploadIntoNewFoldersThenVerifies_data();
    void uploadIntoNewFoldersThenVerifies();
    void namesWithSecretsStayOutOfTheLog();
    void resumesOnlyFromTheSameSource_data();
    void resumesOnlyFromTheSameSource();
    void serverStoppedTwiceRetriesThenFails();
    void pauseEndsWithoutRetry();
    void wrongPasswordLeavesNoSession();
    void serverThatStaysAwayEndsEveryTask_data();
    void serverThatStaysAwayEndsEveryTask();
    void downloadOfAFolderFails();
    void tasksGoToTheirOwnServer();
    void twoServersShareOneSlot_data();
    void twoServersShareOneSlot();
    void oneConnectionServerServesBothDirections();
    void newParameters_data();
    void newParameters();
    void shutdownMidTransferKeepsTheCache();
    void shutdownDoesNotWaitForALogIn();
    void taskIsNotLostWhileItsSessionIsRemoved_data();
    void taskIsNotLostWhileItsSessionIsRemoved();
    void nextFileDoesNotWaitForTheTick_data();
    void nextFileDoesNotWaitForTheTick();
    void pauseOfTheTaskBehindEndsItAlone();

private:
    // Hands the task over and waits until the client announced it; its id,
    // or -1.
    qint64 Start(TestHost& host, BrovTransTask task, qint64 retries) const;
    // pyftpdlib serving `root` to the user "render" (password "s3cret")
    // alone, on the port the sessions use.
    bool StartForOneUser(PyFtpServer& server, const QString& root) const;
    BrovTransTask Task(BROVCMDTYPE type, const QString& local, const QString& remote, const QString& name) const;
    // pyftpdlib serving m_work/served, or vsftpd (whose writable folders are
    // below /pub), on the port the sessions use; root is then what the server
    // serves, and the result the remote path of `folder` (empty on failure).
    QString StartEither(
        bool py, PyFtpServer& pyServer, VsftpdPeer& vsServer, QString& root, const QString& folder) const;
    QString Log() const { return ReadAll(m_logPath); }

    QTemporaryDir m_dir;
    QString m_work;
    QString m_logPath;
    QString m_logConfig;
};

void TestBrovFtpSession::initTestCase()
{
    QVERIFY(m_dir.isValid());
    FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records"));
    m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_DIR"));
    m_logPath = m_dir.filePath("client.log");
    m_logConfig = WriteLogProperties(m_dir, m_logPath);
}

void TestBrovFtpSession::init()
{
    m_work = m_dir.filePath(
        QString::fromLatin1(QTest::currentTestFunction()) + "-" + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(m_work));
    QFile::remove(m_logPath);
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
    BrovClientPrivate::SetSessionRemovalDelayForTest(0);
    BrovFtpRequest::SetIdleTicksForTest(0);
}

void TestBrovFtpSession::cleanup()
{
    FtpJob::SetControlPortForTest(0);
    BrovFtpRequest::SetTickForTest(0);
}

BrovTransTask TestBrovFtpSession::Task(
    BROVCMDTYPE type, const QString& local, const QString& remote, const QString& name) const
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = type == CT_UPLOAD ? local : remote;
    task.strTargetPath = type == CT_UPLOAD ? remote : local;
    task.stConfig = FtpConfig();
    task.stConfig.retryNum = 0;
    return task;
}

QString TestBrovFtpSession::StartEither(
    bool py, PyFtpServer& pyServer, VsftpdPeer& vsServer, QString& root, const QString& folder) const
{
    if (py) {
        root = m_work + "/served";
        if (!QDir().mkpath(root) || !pyServer.Start(root))
            return QString();
        FtpJob::SetControlPortForTest(pyServer.Port());
        return folder;
    }
    if (!vsServer.start())
        return QString();
    FtpJob::SetControlPortForTest(vsServer.port());
    root = vsServer.root();
    return "/pub" + folder;
}

bool TestBrovFtpSession::StartForOneUser(PyFtpServer& server, const QString& root) const
{
    PyFtpServer::Options options;
    options.root = root;
    options.user = "render";
    options.password = "s3cret";
    if (!server.Start(options))
        return false;
    FtpJob::SetControlPortForTest(server.Port());
    return true;
}

qint64 TestBrovFtpSession::Start(TestHost& host, BrovTransTask task, qint64 retries) const
{
    task.stConfig.retryNum = retries;
    host.client.BuildTransferTask(task);
    if (!QTest::qWaitFor([&] { return !host.created.isEmpty(); }, 10000))
        return -1;
    return host.created.first().nId;
}

void TestBrovFtpSession::uploadIntoNewFoldersThenVerifies_data()
{
    QTest::addColumn<bool>("py");
    QTest::newRow("pyftpdlib") << true;
    QTest::newRow("vsftpd") << false;
}

void TestBrovFtpSession::uploadIntoNewFoldersThenVerifies()
{
    QFETCH(bool, py);
    PyFtpServer pyServer;
    VsftpdPeer vsServer;
    QString remoteRoot;
    const QString remote = StartEither(py, pyServer, vsServer, remoteRoot, "/jobs/villa/v1");
    QVERIFY(!remote.isEmpty());
    const QString stored = remoteRoot + remote + "/scene.max";
    const QByteArray data = RandomBytes(6 * 1000 * 1000 + 3, 11);
    QVERIFY(WriteFile(m_work + "/up/scene.max", data));
    QVERIFY(SetMtime(m_work + "/up/scene.max", -3600));

    TestHost host(m_logConfig);
    BrovTransTask task = Task(CT_UPLOAD, m_work + "/up", remote, "scene.max");
    task.stConfig.nVerify = 1;
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    QVERIFY(host.failed.isEmpty());
    QCOMPARE(ReadAllBytes(stored), data);
    QCOMPARE(QDir(remoteRoot + remote).entryList(QDir::Files), QStringList{"scene.max"});
    QCOMPARE(host.finished.first().nTotalSize, qint64(data.size()));
    QCOMPARE(host.finished.first().nStartCount, qint64(1));

    // Again, unchanged: this machine's record of the upload names this very
    // version, and the server has its size; nothing moves.
    const int appends = py ? CountStarting(pyServer.Received(), "APPE ") : 0;
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 60000);
    QVERIFY(Log().contains("is this machine's last upload of it, finish immediately."));
    if (py)
        QCOMPARE(CountStarting(pyServer.Received(), "APPE "), appends);

    // Touched: newer than the stored copy, so it moves again.
    const QByteArray changed = RandomBytes(data.size(), 12);
    QVERIFY(WriteFile(m_work + "/up/scene.max", changed));
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 3, 60000);
    QVERIFY(host.failed.isEmpty());
    QCOMPARE(ReadAllBytes(stored), changed);
    QCOMPARE(QDir(remoteRoot + remote).entryList(QDir::Files), QStringList{"scene.max"});
    QVERIFY(host.retried.isEmpty());

    // Replaced by other bytes of that size with an older time: size and time
    // say "current", but this machine sent another version there.
    const QByteArray older = RandomBytes(data.size(), 14);
    QVERIFY(WriteFile(m_work + "/up/scene.max", older));
    QVERIFY(SetMtime(m_work + "/up/scene.max", -10 * 365 * 86400));
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 4, 60000);
    QVERIFY(host.failed.isEmpty());
    QCOMPARE(ReadAllBytes(stored), older);
    QCOMPARE(QDir(remoteRoot + remote).entryList(QDir::Files), QStringList{"scene.max"});
}

// Names with URL user information and secret pairs, up and down (one
// there, one missing): the log at debug level names them masked.
void TestBrovFtpSession::namesWithSecretsStayOutOfTheLog()
{
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    PyFtpServer server;
    QVERIFY2(server.Start(root), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    const QString remote = "/jobs/password:XYZ793/ftp:/u:PW4417@h";
    QVERIFY(WriteFile(m_work + "/up/token=XYZ793.bin", RandomBytes(5000, 21)));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Task(CT_UPLOAD, m_work + "/up", remote, "token=XYZ793.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    QVERIFY(host.failed.isEmpty());
    QVERIFY(QFile::exists(root + remote + "/token=XYZ793.bin"));
    host.client.BuildTransferTask(Task(CT_DOWNLOAD, m_work + "/down", remote, "password:XYZ793.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    const QString log = Log();
    QVERIFY(log.contains("[Upload]"));
    QVERIFY2(!log.contains("XYZ793") && !log.contains("PW4417"), qPrintable(log));
}

void TestBrovFtpSession::resumesOnlyFromTheSameSource_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("changed"); // the source is replaced during the outage
    QTest::newRow("download") << int(CT_DOWNLOAD) << false;
    QTest::newRow("download, swapped on the server") << int(CT_DOWNLOAD) << true;
    QTest::newRow("upload") << int(CT_UPLOAD) << false;
    QTest::newRow("upload, local file changed") << int(CT_UPLOAD) << true;
}

void TestBrovFtpSession::resumesOnlyFromTheSameSource()
{
    QFETCH(int, type);
    QFETCH(bool, changed);
    const bool download = type == CT_DOWNLOAD;
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root + "/renders"));
    const QByteArray first = RandomBytes(4 * 1024 * 1024, 13);
    const QByteArray second = changed ? RandomBytes(first.size(), 18) : first;
    const QString sourcePath = download ? root + "/renders/frame.exr" : m_work + "/up/frame.exr";
    QVERIFY(WriteFile(sourcePath, first));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 512 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    // Tries enough for the outage: each session that cannot connect while
    // the server is away costs the task one.
    TestHost host(m_logConfig);
    const qint64 id = download ? Start(host, Task(CT_DOWNLOAD, m_work + "/down", "renders", "frame.exr"), 1000)
                               : Start(host, Task(CT_UPLOAD, m_work + "/up", "renders", "frame.exr"), 1000);
    QVERIFY(id >= 0);
    const QString cacheDir = download ? m_work + "/down" : root + "/renders";
    QString cache;
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache = CacheOf(cacheDir, "frame.exr")).size() > 600 * 1024, 30000);
    server.Stop(); // killed

    // The retry names the cause.
    QTRY_VERIFY_WITH_TIMEOUT(!host.retried.isEmpty(), 30000);
    QVERIFY(host.failed.isEmpty());
    const QString reason = host.retried.first().strError;
    QVERIFY2(!reason.isEmpty() && !reason.contains("Unknown error"), qPrintable(reason));
    const qint64 kept = QFileInfo(cache).size();
    QVERIFY2(kept > 0 && kept < first.size(), qPrintable(QString::number(kept)));
    if (changed) {
        QVERIFY(WriteFile(sourcePath, second));
        QVERIFY(SetMtime(sourcePath, 120));
    }

    QVERIFY2(server.Restart(512 * 1024), qPrintable(server.Error()));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    QCOMPARE(ReadAllBytes(download ? m_work + "/down/frame.exr" : root + "/renders/frame.exr"), second);
    QVERIFY(!QFile::exists(cache));
    const QByteArrayList lines = server.Received();
    // A download fetches the last bytes it holds once more, to compare.
    const QByteArray resumed = download
        ? "REST " + QByteArray::number(kept - std::min(kept, FtpJob::kResumeOverlapBytes))
        : "APPE " + QFileInfo(cache).fileName().toUtf8();
    QVERIFY2(lines.contains(resumed) == !changed, lines.join("\n").constData());
    // The attempt that finished carries no error of the ones before it: its
    // progress after the last failed try.
    int before = 0;
    for (int i = 0; i < host.progress.size(); ++i) {
        if (host.progress.at(i).first.nId == id && host.progress.at(i).second.nStatus == SS_FAILED_CODE)
            before = i + 1;
    }
    int during = 0;
    for (int i = before; i < host.progress.size(); ++i) {
        const auto& entry = host.progress.at(i);
        if (entry.first.nId != id)
            continue;
        ++during;
        QVERIFY2(entry.first.strError.isEmpty() && entry.second.strError.isEmpty(), qPrintable(entry.first.strError));
    }
    QVERIFY(during > 1);
    bool rate = false;
    for (const auto& entry : host.totalRates)
        rate = rate || entry.first == type;
    QVERIFY(rate);
}

void TestBrovFtpSession::serverStoppedTwiceRetriesThenFails()
{
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    QVERIFY(WriteFile(m_work + "/up/big.bin", RandomBytes(4 * 1024 * 1024, 14)));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 512 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    // An outage costs the task one try, however many sessions cannot
    // connect while the server is away. The second outage is for good and
    // uses up the rest, one try every try period (shortened below).
    TestHost host(m_logConfig);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });
    const qint64 id = Start(host, Task(CT_UPLOAD, m_work + "/up", "in", "big.bin"), 2);
    QVERIFY(id >= 0);
    // Socket buffers take much of the file at once: what counts is what
    // the server has stored.
    QString cache;
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache = CacheOf(root + "/in", "big.bin")).size() > 300 * 1024, 30000);
    server.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(!host.retried.isEmpty(), 30000);
    QCOMPARE(host.retried.first().stConfig.retryNum, qint64(1));
    QVERIFY(!host.retried.first().strError.isEmpty());
    const qint64 stored = QFileInfo(cache).size();
    QVERIFY(host.MaxOffset(id) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(host.outages.size(), 1, 30000); // a start failed: away
    QTest::qWait(1000); // more starts fail meanwhile

    // Back: the upload resumes what the server holds, the first outage
    // having cost one try. Then the server goes for good: the task spends
    // its last try and fails with why after a try period.
    QCOMPARE(host.retried.size(), 1);
    host.progress.clear();
    QVERIFY2(server.Restart(512 * 1024), qPrintable(server.Error()));
    QTRY_VERIFY_WITH_TIMEOUT(CountStarting(server.Received(), "APPE big.bin.") == 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache).size() > stored + 100 * 1024, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(host.outages.size(), 2, 10000); // back
    BrovOutages::SetTryPeriodForTest(1000);
    server.Stop();
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    QCOMPARE(host.failed.first().nId, id);
    QVERIFY(!host.failed.first().strError.isEmpty());
    QCOMPARE(host.retried.size(), 2);
    QCOMPARE(host.retried.last().stConfig.retryNum, qint64(0));
    QVERIFY(host.finished.isEmpty());
    QVERIFY(QFileInfo(cache).size() > stored);
}

void TestBrovFtpSession::pauseEndsWithoutRetry()
{
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    QVERIFY(WriteFile(m_work + "/up/big.bin", RandomBytes(4 * 1024 * 1024, 15)));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 256 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    TestHost host(m_logConfig);
    const qint64 id = Start(host, Task(CT_UPLOAD, m_work + "/up", "in", "big.bin"), 3);
    QVERIFY(id >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(id) > 0, 30000);
    host.client.Pause(id, CT_UPLOAD);

    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("begin pause end... sessionId:"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_FtpUploadSessionH.count:0"), 10000);
    QTest::qWait(500);
    QVERIFY(host.retried.isEmpty());
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.finished.isEmpty());
    QVERIFY(!CacheOf(root + "/in", "big.bin").isEmpty());
    QVERIFY(!QFile::exists(root + "/in/big.bin"));
}

void TestBrovFtpSession::wrongPasswordLeavesNoSession()
{
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    QVERIFY(WriteFile(m_work + "/up/a.txt", "a"));
    PyFtpServer server;
    QVERIFY2(StartForOneUser(server, root), qPrintable(server.Error()));

    TestHost host(m_logConfig);
    BrovTransTask task = Task(CT_UPLOAD, m_work + "/up", "in", "a.txt");
    task.stConfig.stFtpSettings.strUser = "render";
    task.stConfig.stFtpSettings.strPassword = "Not-The-Pw1";
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("startFtpReqTransfer FTP applyJob failed"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_FtpUploadSessionH.count:0"), 10000);
    QVERIFY(host.finished.isEmpty());
    QVERIFY(!QFile::exists(root + "/in/a.txt"));
    QVERIFY(!Log().contains("Not-The-Pw1"));

    // The host learns why at once, as from a UDT session that cannot
    // connect: a report without a task, with the server's reason; and a task
    // without retries left fails with it instead of waiting for ever.
    const QString reason = "Login failed:\nAuthentication failed.";
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(host.progress.cbegin(), host.progress.cend(),
                                 [&](const auto& report) {
                                     return report.first.nId == -1 && report.first.strError == reason
                                         && report.second.eType == CT_UPLOAD;
                                 }),
        10000);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 10000);
    QCOMPARE(host.failed.first().strFileName, QString("a.txt"));
    QCOMPARE(host.failed.first().strError, reason);
    // The server's words reach the host, not the log.
    QVERIFY2(!Log().contains("Authentication failed"), qPrintable(Log().mid(Log().indexOf("Authentication failed") - 200, 300)));
}

void TestBrovFtpSession::serverThatStaysAwayEndsEveryTask_data()
{
    QTest::addColumn<bool>("listening"); // false: nothing listens on the port
    QTest::addColumn<QString>("reason"); // how the session's reason begins
    QTest::addColumn<int>("sessions"); // of the server, either queue
    QTest::newRow("nothing listening") << false << "Connecting to host failed:" << 2;
    QTest::newRow("wrong password: nothing a retry changes") << true << "Login failed:\nAuthentication failed." << 1;
}

// A server that cannot be reached is an outage: every task waiting for it
// spends its one try of the outage, and one more every try period (a second
// here), so two uploads and a download with one retry each fail with the
// session's reason after two sessions of the server or more, of either
// queue; a refused log-in fails them with the first.
void TestBrovFtpSession::serverThatStaysAwayEndsEveryTask()
{
    QFETCH(bool, listening);
    QFETCH(QString, reason);
    QFETCH(int, sessions);
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    PyFtpServer server;
    if (listening) {
        QVERIFY2(StartForOneUser(server, root), qPrintable(server.Error()));
    } else {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        FtpJob::SetControlPortForTest(probe.serverPort());
    }
    BrovOutages::SetTryPeriodForTest(1000);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });
    QVERIFY(WriteFile(m_work + "/up/a.txt", "a"));
    QVERIFY(WriteFile(m_work + "/up/b.txt", "b"));
    QList<BrovTransTask> tasks{Task(CT_UPLOAD, m_work + "/up", "in", "a.txt"),
        Task(CT_UPLOAD, m_work + "/up", "in", "b.txt"), Task(CT_DOWNLOAD, m_work + "/down", "in", "c.txt")};
    for (BrovTransTask& task : tasks) {
        task.stConfig.stFtpSettings.strUser = "render";
        task.stConfig.stFtpSettings.strPassword = "Not-The-Pw1";
        task.stConfig.retryNum = 1;
    }

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(tasks);
    QTRY_COMPARE_WITH_TIMEOUT(host.created.size(), 3, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 3, 120000);
    // An outage is the server's: a failed start of either queue charges the
    // tasks of both, so a queue may end its tasks without a session of its
    // own. Every session made ends.
    const auto made = [this](const char* kind) {
        return Log().count(QRegularExpression(QStringLiteral("Starting to create FTP session\\(\\w+\\): %1").arg(kind)));
    };
    if (made("Download") > 0)
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_FtpDownloadSessionH.count:0"), 30000);
    if (made("Upload") > 0)
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_FtpUploadSessionH.count:0"), 30000);
    QTest::qWait(1000); // nothing more comes
    QCOMPARE(host.failed.size(), 3);
    QVERIFY(host.finished.isEmpty());
    QCOMPARE(host.retried.size(), 3 * (sessions - 1));
    for (const BrovTransTask& retried : qAsConst(host.retried))
        QCOMPARE(retried.stConfig.retryNum, qint64(0));
    QSet<qint64> ids;
    for (const BrovTransTask& failed : qAsConst(host.failed)) {
        ids << failed.nId;
        QVERIFY2(failed.strError.startsWith(reason), qPrintable(failed.strError));
        // The reason the host heard from the session itself.
        QVERIFY(std::any_of(host.progress.cbegin(), host.progress.cend(),
            [&](const auto& report) { return report.first.nId == -1 && report.first.strError == failed.strError; }));
    }
    QCOMPARE(ids.size(), 3);
    // A refused log-in: one session a queue, and no more; an outage: told
    // once.
    const int uploads = made("Upload");
    const int downloads = made("Download");
    const QString counts = QStringLiteral("%1 upload and %2 download sessions").arg(uploads).arg(downloads);
    if (listening)
        QVERIFY2(uploads == 1 && downloads == 1, qPrintable(counts));
    else
        QVERIFY2(uploads + downloads >= sessions, qPrintable(counts));
    QCOMPARE(host.outages.size(), listening ? 0 : 1);
    QVERIFY(!Log().contains("Not-The-Pw1"));
}

void TestBrovFtpSession::downloadOfAFolderFails()
{
    VsftpdPeer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(QDir().mkpath(server.pubDir() + "/renders/frame.exr"));
    FtpJob::SetControlPortForTest(server.port());

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Task(CT_DOWNLOAD, m_work + "/down", "/pub/renders", "frame.exr"));
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 30000);
    QCOMPARE(host.failed.first().strError, QString("Remote file is dir."));
    QVERIFY(host.retried.isEmpty());
    QVERIFY(!QFile::exists(m_work + "/down/frame.exr"));
}

void TestBrovFtpSession::tasksGoToTheirOwnServer()
{
    // Two servers on one port, at two loopback addresses of the test's own.
    const QString firstHost = LoopbackBlock::address(1);
    const QString secondHost = LoopbackBlock::address(2);
    QVERIFY(!firstHost.isEmpty());
    PyFtpServer first;
    PyFtpServer second;
    PyFtpServer::Options options;
    options.root = m_work + "/first";
    options.address = firstHost;
    QVERIFY(QDir().mkpath(options.root));
    QVERIFY2(first.Start(options), qPrintable(first.Error()));
    options.root = m_work + "/second";
    options.address = secondHost;
    options.port = first.Port();
    QVERIFY(QDir().mkpath(options.root));
    QVERIFY2(second.Start(options), qPrintable(second.Error()));
    FtpJob::SetControlPortForTest(first.Port());
    // A pass often comes before the first session takes its first task: the
    // second session must still go to the other server.
    BrovClientPrivate::SetTimerIntervalsForTest(20, 300);

    QList<BrovTransTask> tasks;
    for (const QString name : {"a1.txt", "b1.txt", "a2.txt", "b2.txt"}) {
        QVERIFY(WriteFile(m_work + "/up/" + name, name.toUtf8()));
        BrovTransTask task = Task(CT_UPLOAD, m_work + "/up", "in", name);
        task.stConfig.stFtpSettings.strHost = name.startsWith('b') ? secondHost : firstHost;
        tasks << task;
    }
    TestHost host(m_logConfig);
    host.client.SetMaxConcurrence(CT_UPLOAD, 2);
    host.client.BuildTransferTasks(tasks);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 4, 30000);
    QCOMPARE(QDir(m_work + "/first/in").entryList(QDir::Files), QStringList({"a1.txt", "a2.txt"}));
    QCOMPARE(QDir(m_work + "/second/in").entryList(QDir::Files), QStringList({"b1.txt", "b2.txt"}));
}

void TestBrovFtpSession::twoServersShareOneSlot_data()
{
    QTest::addColumn<int>("type"); // CT_UPLOAD or CT_DOWNLOAD
    QTest::addColumn<bool>("firstDead"); // nothing listens at the first address
    QTest::newRow("uploads to two live servers") << int(CT_UPLOAD) << false;
    QTest::newRow("downloads from two live servers") << int(CT_DOWNLOAD) << false;
    QTest::newRow("uploads to a dead server and a live one") << int(CT_UPLOAD) << true;
}

// One client, tasks for two servers (two loopback addresses, one port), at
// the default concurrency 1: the idle session of one server gives way to
// the tasks of the other; the tasks of a server that is away get each of
// their tries (one every try period of its outage, a second here) and fail,
// those of the live one are done.
void TestBrovFtpSession::twoServersShareOneSlot()
{
    QFETCH(int, type);
    QFETCH(bool, firstDead);
    const bool upload = type == CT_UPLOAD;
    // Addresses of the test's own: the port the second server took is free
    // at the first address whatever other tests run meanwhile.
    const QString firstHost = LoopbackBlock::address(1);
    const QString secondHost = LoopbackBlock::address(2);
    QVERIFY(!firstHost.isEmpty());
    PyFtpServer first;
    PyFtpServer second;
    PyFtpServer::Options options;
    options.root = m_work + "/second";
    options.address = secondHost;
    QVERIFY(QDir().mkpath(options.root));
    QVERIFY2(second.Start(options), qPrintable(second.Error()));
    if (!firstDead) {
        options.root = m_work + "/first";
        options.address = firstHost;
        options.port = second.Port();
        QVERIFY(QDir().mkpath(options.root));
        QVERIFY2(first.Start(options), qPrintable(first.Error()));
    }
    FtpJob::SetControlPortForTest(second.Port());
    const qint64 retries = firstDead ? 2 : 0;
    BrovOutages::SetTryPeriodForTest(1000);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });

    QList<BrovTransTask> tasks;
    for (const QString name : {"a1.txt", "b1.txt", "a2.txt", "b2.txt"}) {
        const QString root = m_work + (name.startsWith('a') ? "/first" : "/second");
        BrovTransTask task;
        if (upload) {
            QVERIFY(WriteFile(m_work + "/up/" + name, name.toUtf8()));
            task = Task(CT_UPLOAD, m_work + "/up", "in", name);
        } else {
            QVERIFY(WriteFile(root + "/in/" + name, name.toUtf8()));
            task = Task(CT_DOWNLOAD, m_work + "/down", "in", name);
        }
        task.stConfig.stFtpSettings.strHost = name.startsWith('a') ? firstHost : secondHost;
        task.stConfig.retryNum = name.startsWith('a') ? retries : 0;
        tasks << task;
    }
    QVERIFY(QDir().mkpath(m_work + "/down"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(tasks);
    QTRY_VERIFY_WITH_TIMEOUT(host.finished.size() + host.failed.size() == 4, 120000);
    QCOMPARE(host.failed.size(), firstDead ? 2 : 0);
    for (const BrovTransTask& failed : qAsConst(host.failed)) {
        QVERIFY(failed.strFileName.startsWith('a'));
        QVERIFY2(failed.strError.contains("Connection refused"), qPrintable(failed.strError));
        QCOMPARE(host.Tries(failed.nId), int(retries + 1));
    }
    for (const BrovTransTask& done : qAsConst(host.finished)) {
        const QString name = done.strFileName;
        const QString root = m_work + (name.startsWith('a') ? "/first" : "/second");
        QCOMPARE(ReadAllBytes(upload ? root + "/in/" + name : m_work + "/down/" + name), name.toUtf8());
    }
}

// The server admits one connection: the idle download session that holds it
// gives way to the upload, whose refused log-in meanwhile costs it no try.
void TestBrovFtpSession::oneConnectionServerServesBothDirections()
{
    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = m_work + "/served";
    options.maxConnections = 1;
    QVERIFY(WriteFile(options.root + "/in/down.txt", "down"));
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    QVERIFY(WriteFile(m_work + "/up/up.txt", "up"));
    QVERIFY(QDir().mkpath(m_work + "/down"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Task(CT_DOWNLOAD, m_work + "/down", "in", "down.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    host.client.BuildTransferTask(Task(CT_UPLOAD, m_work + "/up", "in", "up.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(host.finished.size() == 2 || !host.failed.isEmpty(), 60000);
    for (const BrovTransTask& failed : qAsConst(host.failed))
        QFAIL(qPrintable(failed.strFileName + ": " + failed.strError));
    QCOMPARE(ReadAllBytes(m_work + "/down/down.txt"), QByteArray("down"));
    QCOMPARE(ReadAllBytes(options.root + "/in/up.txt"), QByteArray("up"));
}

void TestBrovFtpSession::newParameters_data()
{
    QTest::addColumn<bool>("switchMethod");
    QTest::newRow("same method") << false;
    QTest::newRow("upload method switched") << true;
}

void TestBrovFtpSession::newParameters()
{
    QFETCH(bool, switchMethod);
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    const QByteArray data = RandomBytes(2 * 1024 * 1024, 17);
    QVERIFY(WriteFile(m_work + "/up/big.bin", data));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 512 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    TestHost host(m_logConfig);
    const qint64 id = Start(host, Task(CT_UPLOAD, m_work + "/up", "in", "big.bin"), 2);
    QVERIFY(id >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(id) > 0, 30000);
    BrovTransConfig config = FtpConfig();
    config.retryNum = 7;
    config.nVerify = 1;
    if (switchMethod)
        config.eUploadMethod = TM_BROV;
    host.client.SetBrovParams(config);

    // The running task ends over FTP either way.
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QCOMPARE(ReadAllBytes(root + "/in/big.bin"), data);
    QCOMPARE(host.finished.first().stConfig.retryNum, qint64(2));
    if (switchMethod) {
        QVERIFY(Log().contains("protocol 2 switch to 0"));
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_FtpUploadSessionH.count:0"), 10000);
    } else {
        QVERIFY(Log().contains("FTP ApplyBrovParams nCount:0"));
        QCOMPARE(host.finished.first().stConfig.nVerify, 1);
        QTest::qWait(500);
        QVERIFY(!Log().contains("deleted m_FtpUploadSessionH.count:0"));
    }
}

void TestBrovFtpSession::shutdownMidTransferKeepsTheCache()
{
    const QString root = m_work + "/served";
    QVERIFY(WriteFile(root + "/big.bin", RandomBytes(4 * 1024 * 1024, 16)));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 256 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    QElapsedTimer clock;
    {
        TestHost host(m_logConfig);
        const qint64 id = Start(host, Task(CT_DOWNLOAD, m_work + "/down", "/", "big.bin"), 3);
        QVERIFY(id >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(id) > 0, 30000);
        clock.start();
    }
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!CacheOf(m_work + "/down", "big.bin").isEmpty());
    QVERIFY(!QFile::exists(m_work + "/down/big.bin"));
}

void TestBrovFtpSession::shutdownDoesNotWaitForALogIn()
{
    // Accepts, never greets: the session waits in its log-in.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    FtpJob::SetControlPortForTest(silent.serverPort());
    QVERIFY(WriteFile(m_work + "/up/a.txt", "a"));

    QElapsedTimer clock;
    {
        TestHost host(m_logConfig);
        QVERIFY(Start(host, Task(CT_UPLOAD, m_work + "/up", "in", "a.txt"), 0) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("Ftp connect to host"), 10000);
        clock.start();
    }
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!Log().contains("did not end within"));
}

void TestBrovFtpSession::taskIsNotLostWhileItsSessionIsRemoved_data()
{
    QTest::addColumn<bool>("afterFailure");
    // The session failed a try: the dispatcher queues the retry, then
    // removes the session.
    QTest::newRow("failed try") << true;
    // The session idled out: a task is dispatched before it is removed.
    QTest::newRow("idle end") << false;
}

void TestBrovFtpSession::taskIsNotLostWhileItsSessionIsRemoved()
{
    QFETCH(bool, afterFailure);
    // The dispatcher removes a session that asked to end only a while later,
    // and the server takes longer than that to store the file: a task that
    // such a session took would still be on it when it goes.
    BrovClientPrivate::SetSessionRemovalDelayForTest(1500);
    const QString root = m_work + "/served";
    QVERIFY(QDir().mkpath(root));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 256 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    const QByteArray data = RandomBytes(1024 * 1024, 16);
    BrovTransTask late = Task(CT_UPLOAD, m_work + "/up", "in", "late.bin");
    QString arrived = root + "/in/late.bin";

    TestHost host(m_logConfig);
    if (afterFailure) {
        // A download whose first try finds its local cache file held by
        // another transfer; the next finds it let go.
        QVERIFY(WriteFile(root + "/in/late.bin", data));
        late = Task(CT_DOWNLOAD, m_work + "/down", "in", "late.bin");
        arrived = m_work + "/down/late.bin";
        QVERIFY(QDir().mkpath(m_work + "/down"));
        BrovClientPrivate probe;
        BROV::PartialFile hold;
        QCOMPARE(hold.claim(m_work + "/down/" + FtpJob::CacheName("late.bin", probe.LocalMac())),
            BROV::PartialFile::Claimed);
        QVERIFY(Start(host, late, 3) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(!host.retried.isEmpty(), 30000);
    } else {
        BrovFtpRequest::SetIdleTicksForTest(3);
        QVERIFY(WriteFile(m_work + "/up/first.bin", "first"));
        QVERIFY(Start(host, Task(CT_UPLOAD, m_work + "/up", "in", "first.bin"), 0) >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("Starting to delete session:"), 30000);
        QVERIFY(WriteFile(m_work + "/up/late.bin", data));
        late.nId = 4242;
        host.client.DispatchTransTask(late);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!host.Finished("late.bin").strFileName.isEmpty(), 60000);
    QCOMPARE(ReadAllBytes(arrived), data);
    QVERIFY(host.failed.isEmpty());
}

void TestBrovFtpSession::nextFileDoesNotWaitForTheTick_data()
{
    QTest::addColumn<bool>("py");
    QTest::addColumn<int>("type");
    QTest::newRow("pyftpdlib, upload") << true << int(CT_UPLOAD);
    QTest::newRow("pyftpdlib, download") << true << int(CT_DOWNLOAD);
    QTest::newRow("vsftpd, upload") << false << int(CT_UPLOAD);
    QTest::newRow("vsftpd, download") << false << int(CT_DOWNLOAD);
}

// A session takes its first task once it is up, and each next one the moment
// the last ended: with a tick of an hour every file still moves.
void TestBrovFtpSession::nextFileDoesNotWaitForTheTick()
{
    QFETCH(bool, py);
    QFETCH(int, type);
    const bool upload = type == CT_UPLOAD;
    PyFtpServer pyServer;
    VsftpdPeer vsServer;
    QString remoteRoot;
    const QString remote = StartEither(py, pyServer, vsServer, remoteRoot, "/many");
    QVERIFY(!remote.isEmpty());
    QVERIFY(QDir().mkpath(remoteRoot + remote));
    if (!py)
        QVERIFY(vsServer.handOver(remoteRoot + remote));
    BrovFtpRequest::SetTickForTest(3600 * 1000);
    const int files = 12;
    QList<BrovTransTask> tasks;
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        const QString source = (upload ? m_work + "/up" : remoteRoot + remote) + "/" + name;
        QVERIFY(WriteFile(source, RandomBytes(1024, quint32(i))));
        if (!py && !upload)
            QVERIFY(vsServer.handOver(source));
        tasks << Task(BROVCMDTYPE(type), upload ? m_work + "/up" : m_work + "/down", remote, name);
    }

    TestHost host(m_logConfig);
    // A file is told done only once it is whole under its name (a download
    // lands while the next file moves), and each once.
    QStringList early;
    connect(&host.client, &BrovClient::SigFinish, &host, [&](BrovTransTask task) {
        const QString path = (upload ? remoteRoot + remote : m_work + "/down") + "/" + task.strFileName;
        const int i = task.strFileName.mid(1).section('.', 0, 0).toInt();
        if (ReadAllBytes(path) != RandomBytes(1024, quint32(i)))
            early << task.strFileName;
    });
    host.client.BuildTransferTasks(tasks);
    QTRY_VERIFY2_WITH_TIMEOUT(host.finished.size() + host.failed.size() == files,
        qPrintable(QStringLiteral("%1 of %2 files moved").arg(host.finished.size()).arg(files)), 60000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(host.failed.value(0).strError));
    QVERIFY2(early.isEmpty(), qPrintable(early.join(", ")));
    QSet<qint64> ids;
    for (const BrovTransTask& task : qAsConst(host.finished))
        ids.insert(task.nId);
    QCOMPARE(ids.size(), files);
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        QCOMPARE(ReadAllBytes((upload ? remoteRoot + remote : m_work + "/down") + "/" + name),
            RandomBytes(1024, quint32(i)));
    }
}

// A task waiting in the job behind the one on the connection is paused: it
// ends alone, paused (no retry), and the one on the connection lands.
void TestBrovFtpSession::pauseOfTheTaskBehindEndsItAlone()
{
    const QString root = m_work + "/served";
    const QByteArray big = RandomBytes(768 * 1024, 61);
    QVERIFY(WriteFile(root + "/r/big.bin", big));
    QVERIFY(WriteFile(root + "/r/small.bin", RandomBytes(1024, 62)));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 128 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks({Task(CT_DOWNLOAD, m_work + "/down", "r", "big.bin"),
        Task(CT_DOWNLOAD, m_work + "/down", "r", "small.bin")});
    QTRY_COMPARE_WITH_TIMEOUT(host.created.size(), 2, 10000);
    const qint64 behind = host.created.at(1).nId;
    // Taken once the first one's bytes are all asked for.
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("fileName:small.bin sessionId:"), 20000);
    QVERIFY(host.finished.isEmpty());
    host.client.Pause(behind, CT_DOWNLOAD);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_FtpDownloadSessionH.count:0"), 10000);
    QCOMPARE(host.finished.first().strFileName, QString("big.bin"));
    QCOMPARE(ReadAllBytes(m_work + "/down/big.bin"), big);
    QVERIFY(!QFile::exists(m_work + "/down/small.bin"));
    QVERIFY(host.retried.isEmpty());
    QVERIFY(host.failed.isEmpty());
    QVERIFY(!server.Received().contains("RETR /r/small.bin"));
}

QTEST_GUILESS_MAIN(TestBrovFtpSession)
#include "tst_brov_ftp_session.moc"
