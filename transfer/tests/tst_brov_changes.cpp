// A file that changes during a try, by every method and in both directions,
// through BrovClient against real peers (tools/brov_server over UDT,
// pyftpdlib, the FASP kit stand-in): the try fails naming the change, and
// the next try sends the file from zero, so what arrives is the file as it
// is now, whole: never the changed try's bytes with the rest of another
// version, nor the version the try began with. An outside peer is stopped
// (SIGSTOP) while the file changes, so that the try cannot end meanwhile.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_c_request.h"
#include "brov_cnew_aspera.h"
#include "brov_ftp_job.h"
#include "brov_ftp_request.h"
#include "ftp_server_peer.h"
#include "ftp_testing.h"
#include <brov_base.h>
#include <brov_client_test_support.h>

#include <fasp_manager.h>

#include <QScopeGuard>
#include <QtTest>

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brovtest;

namespace {

constexpr int kChangeAfter = 64 * 1024; // bytes that arrive before the change
// A try lasts a second or two: long enough to change the file in its middle
// (pyftpdlib sends its first two seconds' worth at once, then waits).
constexpr int kBytesPerSecond = 2 * 1024 * 1024;
constexpr int kFtpBytesPerSecond = 1024 * 1024;
int SizeFor(int method)
{
    return method == TM_BROV ? 2 * 1024 * 1024 : 4 * 1024 * 1024;
}
const qint64 kOldNs = (QDateTime::currentSecsSinceEpoch() - 1000) * 1000000000LL + 500000000;

enum Change {
    SameSecond, // bytes 1000.. rewritten, the time one nanosecond on (an editor saving twice in a second)
    TimeMoved, // bytes 1000.. rewritten at the time they are written
    RenamedOver, // another file of the same size renamed over it
    CutShort, // cut to 512 KiB
};

// Applies the change to path; what it holds afterwards.
QByteArray ApplyChange(const QString& path, Change change, int size)
{
    QByteArray now = ReadAllBytes(path);
    switch (change) {
    case SameSecond:
    case TimeMoved: {
        const QByteArray patch = RandomBytes(4096, 91);
        now.replace(1000, patch.size(), patch);
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || !file.seek(1000) || file.write(patch) != patch.size())
            return "<not written>";
        file.close();
        if (change == SameSecond && !BrovTest::setMtimeNs(path, kOldNs + 1))
            return "<not stamped>";
        return now;
    }
    case RenamedOver:
        now = RandomBytes(size, 92);
        if (!WriteFile(path + ".new", now)
            || ::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) != 0)
            return "<not renamed>";
        return now;
    case CutShort:
        now.truncate(512 * 1024);
        return ::truncate(QFile::encodeName(path).constData(), now.size()) == 0 ? now : "<not cut>";
    }
    return QByteArray();
}

// A project file reached through a link that a script re-points while the
// file is opened: the link is re-pointed once, right before the file opens
// or right after, as the test arms it.
struct Repointing
{
    QString link;
    QString to;
    bool whenOpened = false;
    std::atomic<bool> done{false};
} g_repoint;

bool Repoint(const QString& link, const QString& to)
{
    const QByteArray fresh = QFile::encodeName(link + ".new");
    return ::symlink(QFile::encodeName(to).constData(), fresh.constData()) == 0
        && ::rename(fresh.constData(), QFile::encodeName(link).constData()) == 0;
}

void RepointOnce(const QString& path, bool opened)
{
    if (opened != g_repoint.whenOpened || QDir::cleanPath(path) != g_repoint.link || g_repoint.done)
        return;
    g_repoint.done = Repoint(g_repoint.link, g_repoint.to);
}

} // namespace

class TestBrovChanges : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void changedTryIsNeverResumed_data();
    void changedTryIsNeverResumed();
    void repointedSourceIsNeverSpliced_data();
    void repointedSourceIsNeverSpliced();
    void changedTryLeavesNoPartialFile_data();
    void changedTryLeavesNoPartialFile();

private:
    // The peer of a method on this row's folder, limited to bytesPerSecond,
    // and the task's settings for it; remote: where the peer keeps "/dir".
    bool StartPeer(int method, int bytesPerSecond, BrovTransTask& task, ServerProcess& udt, PyFtpServer& ftp,
        QString& remote);

    QTemporaryDir m_dir;
    QString m_work;
    QString m_logConfig;
};

void TestBrovChanges::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_DIR"));
    m_logConfig = WriteLogProperties(m_dir, m_dir.filePath("client.log"));
    FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records"));
    QVERIFY2(QFileInfo(fasp_standin::AscpProgramPath()).isFile(), qPrintable(fasp_standin::AscpProgramPath()));
}

void TestBrovChanges::init()
{
    m_work = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(QDir().mkpath(m_work + "/local"));
    QVERIFY(QDir().mkpath(m_work + "/remote"));
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
    BrovClientPrivate::SetSessionRemovalDelayForTest(0);
    BrovRequest::SetIdleTicksForTest(0);
    BrovFtpRequest::SetIdleTicksForTest(0);
    fasp_standin::SetRemoteRoot(m_work + "/remote");
}

void TestBrovChanges::cleanup()
{
    FtpJob::SetControlPortForTest(0);
    Aspera::FaspManager::Manager::Destroy();
}

void TestBrovChanges::changedTryIsNeverResumed_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("change");
    const struct
    {
        const char* name;
        TransferMethod method;
    } methods[] = {{"udt", TM_BROV}, {"ftp", TM_FTP}, {"fasp", TM_ASPERA}};
    for (const auto& m : methods) {
        // MDTM tells whole seconds only: an FTP server's file is seen to
        // change when its second does.
        const QByteArray tag = m.name;
        QTest::newRow(tag + " upload, rewritten within its second")
            << int(m.method) << int(CT_UPLOAD) << int(SameSecond);
        QTest::newRow(tag + " upload, cut short") << int(m.method) << int(CT_UPLOAD) << int(CutShort);
        if (m.method == TM_FTP)
            QTest::newRow(tag + " download, rewritten in place") << int(m.method) << int(CT_DOWNLOAD) << int(TimeMoved);
        else
            QTest::newRow(tag + " download, rewritten within its second")
                << int(m.method) << int(CT_DOWNLOAD) << int(SameSecond);
        QTest::newRow(tag + " download, renamed over") << int(m.method) << int(CT_DOWNLOAD) << int(RenamedOver);
    }
}

void TestBrovChanges::changedTryIsNeverResumed()
{
    QFETCH(int, method);
    QFETCH(int, type);
    QFETCH(int, change);
    const bool upload = type == CT_UPLOAD;
    const QString name = "scene.bin";
    const QString local = m_work + "/local";

    BrovTransTask task;
    task.eType = BROVCMDTYPE(type);
    task.strFileName = name;
    task.stConfig.strId = "changes";
    task.stConfig.strUserPath = "/user";
    task.stConfig.strAppKey = "render";
    task.stConfig.eUploadMethod = TransferMethod(method);
    task.stConfig.eDownloadMethod = TransferMethod(method);
    task.stConfig.retryNum = 3;
    task.strSourcePath = upload ? local : "/dir";
    task.strTargetPath = upload ? "/dir" : local;

    // The peer, and where it keeps the file.
    ServerProcess udtServer;
    PyFtpServer ftpServer;
    QString remote;
    QVERIFY(StartPeer(method, method == TM_FTP ? kFtpBytesPerSecond : kBytesPerSecond, task, udtServer, ftpServer,
        remote));
    const QString source = (upload ? local : remote) + "/" + name;
    const QString target = (upload ? remote : local) + "/" + name;
    QVERIFY(WriteFile(source, RandomBytes(SizeFor(method), 90)));
    QVERIFY(BrovTest::setMtimeNs(source, kOldNs));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    const QString receiving = QFileInfo(target).path();
    QTRY_VERIFY_WITH_TIMEOUT(
        BrovTest::bytesArrived(receiving, name) >= kChangeAfter || !host.finished.isEmpty(), 30000);
    const qint64 peer = method == TM_BROV ? udtServer.process().processId() : method == TM_FTP ? ftpServer.Pid() : 0;
    if (peer)
        ::kill(pid_t(peer), SIGSTOP);
    const bool during = host.finished.isEmpty() && host.retried.isEmpty();
    const QByteArray now = ApplyChange(source, Change(change), SizeFor(method));
    if (peer)
        ::kill(pid_t(peer), SIGCONT);
    QVERIFY2(during, qPrintable("the first try ended before the file changed: " + host.retried.value(0).strError));
    QVERIFY(!now.startsWith('<'));

    QTRY_VERIFY_WITH_TIMEOUT(!host.finished.isEmpty() || !host.failed.isEmpty(), 60000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(host.failed.value(0).strError));
    QVERIFY(!host.retried.isEmpty());
    const QString error = host.retried.first().strError;
    QVERIFY2(error.contains(" changed during the "), qPrintable(error));
    QVERIFY2(ReadAllBytes(target) == now, "what arrived is not the file as it is now");
}

bool TestBrovChanges::StartPeer(
    int method, int bytesPerSecond, BrovTransTask& task, ServerProcess& udt, PyFtpServer& ftp, QString& remote)
{
    if (method == TM_BROV) {
        if (!udt.Start(m_work + "/remote", {"--max-bandwidth", QString::number(bytesPerSecond)}))
            return false;
        task.stConfig.stBrovConfig.strHost = "127.0.0.1";
        task.stConfig.stBrovConfig.strPort = QString::number(udt.port());
        task.stConfig.stBrovConfig.strUserName = "tester";
        task.stConfig.stBrovConfig.dMaxSendRate = bytesPerSecond * 8.0 / 1e6;
        remote = m_work + "/remote/farm/user/dir";
    } else if (method == TM_FTP) {
        if (!ftp.Start(m_work + "/remote", bytesPerSecond))
            return false;
        FtpJob::SetControlPortForTest(ftp.Port());
        task.stConfig.stFtpSettings = ftptest::FtpConfig().stFtpSettings;
        remote = m_work + "/remote/dir";
    } else {
        task.stConfig.stAsperaSettings.strHost = "127.0.0.1";
        task.stConfig.stAsperaSettings.strUser = "tester";
        task.stConfig.stAsperaSettings.nTargetRate = bytesPerSecond / 1024;
        task.stConfig.stAsperaSettings.nRemoteTargetRate = bytesPerSecond / 1024;
        remote = m_work + "/remote/user/dir";
    }
    return true;
}

namespace {

// An upload of local/scene.bin to /dir by that method.
BrovTransTask SceneUpload(int method, const QString& local)
{
    BrovTransTask task;
    task.eType = CT_UPLOAD;
    task.strFileName = "scene.bin";
    task.stConfig.strId = "changes";
    task.stConfig.strUserPath = "/user";
    task.stConfig.strAppKey = "render";
    task.stConfig.eUploadMethod = TransferMethod(method);
    task.stConfig.eDownloadMethod = TransferMethod(method);
    task.stConfig.retryNum = 3;
    task.strSourcePath = local;
    task.strTargetPath = "/dir";
    return task;
}

const struct
{
    const char* name;
    TransferMethod method;
} kUploadMethods[] = {{"udt", TM_BROV}, {"ftp", TM_FTP}, {"fasp", TM_ASPERA}};

// Two versions of a file, of other bytes and a second apart; each takes
// four seconds at kVersionRate, so that a try is cut or changed long before
// its end.
constexpr int kVersionSize = 2 * 1024 * 1024;
constexpr int kVersionRate = 512 * 1024;
bool WriteVersions(const QString& first, const QString& second, quint32 seed, int size = kVersionSize)
{
    return WriteFile(first, RandomBytes(size, seed)) && WriteFile(second, RandomBytes(size, seed + 1))
        && BrovTest::setMtimeNs(first, kOldNs) && BrovTest::setMtimeNs(second, kOldNs + 1000000000LL);
}

} // namespace

void TestBrovChanges::repointedSourceIsNeverSpliced_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("whenOpened");
    for (const auto& m : kUploadMethods) {
        QTest::newRow(QByteArray(m.name) + ", re-pointed as the file opens") << int(m.method) << false;
        QTest::newRow(QByteArray(m.name) + ", re-pointed once it is open") << int(m.method) << true;
    }
}

// The upload of a file reached through a link that is re-pointed as the
// file is opened is cut (paused) and run again with the link leading to
// the file whose bytes were not sent: what arrives is that file whole,
// never the first try's bytes with the rest of the other file.
void TestBrovChanges::repointedSourceIsNeverSpliced()
{
    QFETCH(int, method);
    QFETCH(bool, whenOpened);
    const QString local = m_work + "/local";
    const QString first = local + "/versions/first.bin";
    const QString second = local + "/versions/second.bin";
    // A UDT upload looks at its source again once UDT took all but its last
    // bytes: a file larger than UDT's buffers is cut before that.
    const bool udt = method == TM_BROV;
    QVERIFY(WriteVersions(first, second, 95, udt ? 32 * 1024 * 1024 : kVersionSize));
    const QString link = local + "/scene.bin";
    QVERIFY(QFile::link(first, link));

    BrovTransTask task = SceneUpload(method, local);
    ServerProcess udtServer;
    PyFtpServer ftpServer;
    QString remote;
    QVERIFY(StartPeer(method, kVersionRate, task, udtServer, ftpServer, remote));
    const QString target = remote + "/scene.bin";

    g_repoint.link = link;
    g_repoint.to = second;
    g_repoint.whenOpened = whenOpened;
    g_repoint.done = false;
    BROV::SourceStamp::setOpenHookForTest(&RepointOnce);
    auto unhook = qScopeGuard([] { BROV::SourceStamp::setOpenHookForTest(nullptr); });

    TestHost host(m_logConfig);
    QList<BrovTransTask> paused;
    connect(&host.client, &BrovClient::SigPauseEnd, &host,
        [&](QList<BrovTransTask> tasks, BROVCMDTYPE, bool ok) {
            if (ok)
                paused += tasks;
        });
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(
        BrovTest::bytesArrived(remote, "scene.bin") >= 128 * 1024 || !host.finished.isEmpty(), 30000);
    // The script goes on switching: the link leads to the first file again
    // when the run is cut, as when the upload began.
    QVERIFY(Repoint(link, first));
    host.client.Pause(host.created.first().nId, CT_UPLOAD);
    QTRY_COMPARE_WITH_TIMEOUT(paused.size(), 1, 30000);
    BROV::SourceStamp::setOpenHookForTest(nullptr);
    unhook.dismiss();
    QVERIFY2(g_repoint.done, "the link was not re-pointed as the file opened");
    QVERIFY2(host.finished.isEmpty() && !QFileInfo::exists(target), "the first run ended before it was cut");
    QVERIFY(BrovTest::bytesArrived(remote, "scene.bin") > 0);

    // Run again with the link leading to the file the cut run did not send.
    if (whenOpened)
        QVERIFY(Repoint(link, second));
    const QByteArray now = ReadAllBytes(link);
    BrovTransTask again = paused.first();
    again.stConfig.stBrovConfig.dMaxSendRate = -1; // no cap
    again.stConfig.stAsperaSettings.nTargetRate = 1000000;
    host.client.DispatchTransTask(again);
    QTRY_VERIFY_WITH_TIMEOUT(!host.finished.isEmpty() || !host.failed.isEmpty(), 60000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(host.failed.value(0).strError));
    QVERIFY2(ReadAllBytes(target) == now, "what arrived is not the file the link leads to");
}

void TestBrovChanges::changedTryLeavesNoPartialFile_data()
{
    QTest::addColumn<int>("method");
    for (const auto& m : kUploadMethods)
        QTest::newRow(m.name) << int(m.method);
}

// The target holds the first file already. An upload that begins with the
// second (the link re-pointed) finds its source changed when the link is
// re-pointed back to the first during the transfer; the next try, which
// starts over, finds the target as the source is now: "done", and no
// partial file of the changed try, nor its record, stays beside it.
void TestBrovChanges::changedTryLeavesNoPartialFile()
{
    QFETCH(int, method);
    const QString local = m_work + "/local";
    const QString first = local + "/versions/first.bin";
    const QString second = local + "/versions/second.bin";
    // A UDT upload's source is looked at once it is read, some of it in
    // UDT's buffers ahead of the server: a larger file, faster, so that the
    // change is found while the server holds a part of it.
    const bool udt = method == TM_BROV;
    QVERIFY(WriteVersions(first, second, 97, udt ? 32 * 1024 * 1024 : kVersionSize));
    const QString link = local + "/scene.bin";

    BrovTransTask task = SceneUpload(method, local);
    task.stConfig.nVerify = 1; // by file attributes, as brov_host does
    ServerProcess udtServer;
    PyFtpServer ftpServer;
    QString remote;
    QVERIFY(StartPeer(method, udt ? 8 * 1024 * 1024 : kVersionRate, task, udtServer, ftpServer, remote));
    const QString target = remote + "/scene.bin";
    // The first file is there, as an earlier upload left it.
    QVERIFY(WriteFile(target, ReadAllBytes(first)));
    QVERIFY(BrovTest::setMtimeNs(target, kOldNs));
    QVERIFY(QFile::link(second, link));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(
        BrovTest::bytesArrived(remote, "scene.bin") >= 128 * 1024 || !host.finished.isEmpty(), 30000);
    QVERIFY(Repoint(link, first));
    QVERIFY2(host.finished.isEmpty() && host.retried.isEmpty(), "the try ended before the link was re-pointed");
    QTRY_VERIFY_WITH_TIMEOUT(!host.finished.isEmpty() || !host.failed.isEmpty(), 60000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(host.failed.value(0).strError));
    QVERIFY(!host.retried.isEmpty());
    QVERIFY2(host.retried.first().strError.contains(" changed during the "), qPrintable(host.retried.first().strError));
    QCOMPARE(ReadAllBytes(target), ReadAllBytes(first));
    QCOMPARE(QDir(remote).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{"scene.bin"});
}

QTEST_GUILESS_MAIN(TestBrovChanges)
#include "tst_brov_changes.moc"
