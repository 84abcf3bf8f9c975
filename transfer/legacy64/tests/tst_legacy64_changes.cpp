// The 64-bit build: a file that changes during a try, by its UDT request
// (against tools/brov_server) and its pooled FASP request (the FASP kit
// stand-in), in both directions. The try fails, and the next try sends the
// file from zero, so what arrives is the file as it is now, whole. The
// transfer server is stopped (SIGSTOP) while the file changes, so that the
// try cannot end meanwhile.

#include "brov_aspera_job_pool.h"
#include "brov_c.h"
#include "brov_c_p.h"
#include "legacy64_test_support.h"

#include <brov_test_support.h>
#include <fasp_manager.h>

#include <QRandomGenerator>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace l64test;

namespace {

// The file is 4 MiB, and the change is made once 64 KiB of it has arrived, so the try is still
// under way when the file changes.
constexpr int kSize = 4 * 1024 * 1024;
constexpr int kChangeAfter = 64 * 1024;
constexpr int kBytesPerSecond = 2 * 1024 * 1024; // a try lasts about two seconds
// A modification time in nanoseconds, about 1000 seconds in the past and half a second past a
// whole second; the "same second" change later sets kOldNs + 1, so size and whole second stay as
// they were and only the nanoseconds differ.
const qint64 kOldNs = (QDateTime::currentSecsSinceEpoch() - 1000) * 1000000000LL + 500000000;

// The same seed always gives the same bytes; the buffer is filled four bytes at a time, and every
// caller here passes a multiple of four.
QByteArray Random(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

// A file that cannot be opened reads as "<missing>" rather than empty, so a missing target never
// equals content that is itself empty.
QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestLegacy64Changes : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_props;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_props = WriteLogProperties(m_dir.path(), m_dir.filePath("client.log"));
    }

    // The FASP manager is destroyed after each row, so the next row starts with a fresh one.
    void cleanup() { Aspera::FaspManager::Manager::Destroy(); }

    // Eight rows: for each method, two upload changes and two download changes.
    void changedTryIsNeverResumed_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("change");
        for (const int method : {int(TM_BROV), int(TM_ASPERA)}) {
            const QByteArray name = method == TM_BROV ? "udt" : "fasp";
            QTest::newRow(name + " upload, rewritten within its second") << method << int(CT_UPLOAD) << "same second";
            QTest::newRow(name + " upload, cut short") << method << int(CT_UPLOAD) << "cut short";
            QTest::newRow(name + " download, rewritten within its second")
                << method << int(CT_DOWNLOAD) << "same second";
            QTest::newRow(name + " download, renamed over") << method << int(CT_DOWNLOAD) << "renamed over";
        }
    }

    void changedTryIsNeverResumed()
    {
        QFETCH(int, method);
        QFETCH(int, type);
        QFETCH(QString, change);
        const bool upload = type == CT_UPLOAD;
        // Each row gets its own work folder, named by its data tag with spaces turned into dashes.
        const QString work = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        const QString local = work + "/local";
        const QString name = "scene.bin";
        QVERIFY(QDir().mkpath(local));

        BrovTransTask task = MakeTask(BROVCMDTYPE(type), name, upload ? local : "/dir", upload ? "/dir" : local);
        task.config.appKey = "render";
        // With three retries allowed, the failed try is followed by another that should succeed.
        task.config.retryNum = 3;
        BrovTest::ServerProcess server;
        QString remote;
        if (method == TM_BROV) {
            // The bandwidth cap keeps the try going long enough to change the file mid-try;
            // maxSendRate is the same cap in megabits per second (2 MiB/s × 8 / 1e6 ≈ 16.8).
            QVERIFY(server.start({"--address", "127.0.0.1", "--mount", work + "/mount", "--app", "render:farm",
                "--max-bandwidth", QString::number(kBytesPerSecond)}));
            task.config.brovConfig.host = "127.0.0.1";
            task.config.brovConfig.port = QString::number(server.port());
            task.config.brovConfig.maxSendRate = kBytesPerSecond * 8.0 / 1e6;
            remote = work + "/mount/farm/user/dir";
        } else {
            fasp_standin::SetRemoteRoot(work + "/remote");
            AsperaJobCallBack::SetWaitTimeoutsForTest(60000, 120000);
            task.config.uploadMethod = TM_ASPERA;
            task.config.downloadMethod = TM_ASPERA;
            task.config.asperaSettings.strHost = "127.0.0.1";
            task.config.asperaSettings.strPort = "33001";
            task.config.asperaSettings.strUser = "alice";
            task.config.asperaSettings.nTargetRate = kBytesPerSecond / 1024;
            task.config.asperaSettings.nRemoteTargetRate = kBytesPerSecond / 1024;
            remote = work + "/remote/user/dir";
        }
        QVERIFY(QDir().mkpath(remote));
        const QString source = (upload ? local : remote) + "/" + name;
        const QString target = (upload ? remote : local) + "/" + name;
        QVERIFY(WriteFile(source, Random(kSize, 60)));
        QVERIFY(BrovTest::setMtimeNs(source, kOldNs));

        Host host(true, m_props);
        host.client.BuildTransferTask(task);
        QTRY_VERIFY_WITH_TIMEOUT(
            BrovTest::bytesArrived(QFileInfo(target).path(), name) >= kChangeAfter || !host.finished.isEmpty(), 30000);
        // Only the UDT server is a separate process that can be paused; for FASP, peer stays 0 and
        // no signal is sent.
        const qint64 peer = method == TM_BROV ? server.process().processId() : 0;
        if (peer)
            ::kill(pid_t(peer), SIGSTOP);
        // The test is valid only if no try has finished or been retried yet; this is checked after
        // SIGCONT, so a failed check never leaves the server stopped.
        const bool during = host.finished.isEmpty() && host.retried.isEmpty();
        QByteArray now = ReadBytes(source);
        bool changed = false;
        if (change == "cut short") {
            // Cut to 512 KiB, so the size no longer matches what was sent.
            now.truncate(512 * 1024);
            changed = ::truncate(QFile::encodeName(source).constData(), now.size()) == 0;
        } else if (change == "renamed over") {
            now = Random(kSize, 61);
            // The new content is written beside the file and then renamed over it, so the path now
            // names a different file.
            changed = WriteFile(source + ".new", now)
                && ::rename(QFile::encodeName(source + ".new").constData(), QFile::encodeName(source).constData()) == 0;
        } else {
            // 4096 bytes at offset 1000 are overwritten in place, so the size stays the same.
            now.replace(1000, 4096, Random(4096, 62));
            QFile file(source);
            changed = file.open(QIODevice::ReadWrite) && file.seek(1000) && file.write(now.mid(1000, 4096)) == 4096;
            file.close();
            changed = changed && BrovTest::setMtimeNs(source, kOldNs + 1);
        }
        if (peer)
            ::kill(pid_t(peer), SIGCONT);
        QVERIFY2(during, "the first try ended before the file changed");
        QVERIFY(changed);

        // The retried try must end in success, and the target must hold the file as changed, byte
        // for byte.
        QTRY_VERIFY_WITH_TIMEOUT(!host.finished.isEmpty() || !host.failed.isEmpty(), 60000);
        QVERIFY(host.failed.isEmpty());
        QVERIFY(!host.retried.isEmpty());
        QVERIFY2(ReadBytes(target) == now, "what arrived is not the file as it is now");
    }
};

QTEST_GUILESS_MAIN(TestLegacy64Changes)
#include "tst_legacy64_changes.moc"
