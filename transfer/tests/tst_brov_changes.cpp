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
#include <brov_client_test_support.h>

#include <fasp_manager.h>

#include <QtTest>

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

private:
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
    if (method == TM_BROV) {
        QVERIFY(udtServer.Start(m_work + "/remote", {"--max-bandwidth", QString::number(kBytesPerSecond)}));
        task.stConfig.stBrovConfig.strHost = "127.0.0.1";
        task.stConfig.stBrovConfig.strPort = QString::number(udtServer.port());
        task.stConfig.stBrovConfig.strUserName = "tester";
        task.stConfig.stBrovConfig.dMaxSendRate = kBytesPerSecond * 8.0 / 1e6;
        remote = m_work + "/remote/farm/user/dir";
    } else if (method == TM_FTP) {
        QVERIFY(ftpServer.Start(m_work + "/remote", kFtpBytesPerSecond));
        FtpJob::SetControlPortForTest(ftpServer.Port());
        const BrovTransConfig ftp = ftptest::FtpConfig();
        task.stConfig.stFtpSettings = ftp.stFtpSettings;
        remote = m_work + "/remote/dir";
    } else {
        task.stConfig.stAsperaSettings.strHost = "127.0.0.1";
        task.stConfig.stAsperaSettings.strUser = "tester";
        task.stConfig.stAsperaSettings.nTargetRate = kBytesPerSecond / 1024;
        task.stConfig.stAsperaSettings.nRemoteTargetRate = kBytesPerSecond / 1024;
        remote = m_work + "/remote/user/dir";
    }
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

QTEST_GUILESS_MAIN(TestBrovChanges)
#include "tst_brov_changes.moc"
