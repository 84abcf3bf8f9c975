// The 64-bit build's Aspera requests through the client, on the FASP stand-in.

#include "brov_aspera_job_pool.h"
#include "brov_c.h"
#include "brov_c_p.h"
#include "legacy64_test_support.h"

#include <fasp_manager.h>

#include <QtTest>

using namespace l64test;

class TestLegacy64Aspera : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_root;
    QString m_local;
    QString m_props;
    QString m_log;

    // The source "scenes" lies under UserPath "/u1", which matches the m_root/u1/scenes tree that
    // init makes. retryNum 0 sends a first failure straight to failed, unless a test raises it.
    BrovTransTask Download(const QString& name)
    {
        BrovTransTask task = MakeTask(CT_DOWNLOAD, name, QStringLiteral("scenes"), m_local + "/down");
        task.config.Id = "asp";
        task.config.UserPath = "/u1";
        task.config.downloadMethod = TM_ASPERA;
        task.config.asperaSettings.strHost = "127.0.0.1";
        task.config.asperaSettings.strPort = "33001";
        task.config.asperaSettings.strUser = "alice";
        task.config.asperaSettings.nTargetRate = 0;
        task.config.asperaSettings.nRemoteTargetRate = 0;
        task.config.retryNum = 0;
        return task;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_log = m_dir.filePath("client.log");
        m_props = WriteLogProperties(m_dir.path(), m_log);
    }

    void init()
    {
        // Both rows of a data-driven test share these folders, because they are named after the
        // test function.
        const QString name = QString::fromLatin1(QTest::currentTestFunction());
        m_root = m_dir.filePath(name + "/remote");
        m_local = m_dir.filePath(name + "/local");
        QVERIFY(QDir().mkpath(m_root + "/u1/scenes"));
        QVERIFY(QDir().mkpath(m_local + "/down"));
        fasp_standin::SetRemoteRoot(m_root);
        fasp_standin::SetFaultsForTest({});
        AsperaJobCallBack::SetWaitTimeoutsForTest(60000, 120000);
        // Removing the log keeps its counts and searches to this test's own lines.
        QFile::remove(m_log);
    }

    void cleanup() { fasp_standin::SetFaultsForTest({}); }

    void twoDownloadsOneJob_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("plain") << QStringList{"a.max", "b.max"};
        QTest::newRow("non-ASCII") << QStringList{QStringLiteral("场景 é.max"), QStringLiteral("b.max")};
    }

    void twoDownloadsOneJob()
    {
        QFETCH(QStringList, names);
        // Each file holds its name repeated 5000 times, so the contents differ per file: "a.max"
        // gives 25000 bytes.
        for (const QString& name : names)
            QVERIFY(WriteFile(m_root + "/u1/scenes/" + name, name.toUtf8().repeated(5000)));
        {
            // Host lives only inside this block, so the client is gone before the files and the
            // log are read.
            Host host(true, m_props);
            host.client.BuildTransferTasks({Download(names[0]), Download(names[1])});
            QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 30000);
            QCOMPARE(host.failed.size() + host.retried.size(), 0);
        }
        for (const QString& name : names) {
            QFile file(m_local + "/down/" + name);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            QCOMPARE(file.readAll(), name.toUtf8().repeated(5000));
        }
        // Both downloads of the batch went through one launched job, which writes a single
        // "_launchJob jobId=" line.
        QCOMPARE(ReadAll(m_log).count("_launchJob jobId="), 1);
    }

    void nameNoLocalFileIsGivenFails_data()
    {
        QTest::addColumn<ushort>("control");
        QTest::newRow("line feed") << ushort(0x0a);
        QTest::newRow("next line (C1)") << ushort(0x85);
        QTest::newRow("control sequence introducer (C1)") << ushort(0x9b);
    }

    // A download whose name holds a control character is refused with the
    // reason every method gives, at once (no retry changes it), and never
    // written.
    void nameNoLocalFileIsGivenFails()
    {
        QFETCH(ushort, control);
        // For the line feed row the name is "odd\nname.max". The served file exists, so only the
        // name can cause the refusal.
        const QString name = QStringLiteral("odd%1name.max").arg(QChar(control));
        QVERIFY(WriteFile(m_root + "/u1/scenes/" + name, "served"));
        {
            Host host(true, m_props);
            BrovTransTask task = Download(name);
            // With one retry allowed, an empty retried list shows that the refusal is final on the
            // first try.
            task.config.retryNum = 1;
            host.client.BuildTransferTask(task);
            QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 30000);
            QCOMPARE(host.retried.size(), 0);
        }
        // This build's records carry no reason: the log has it.
        const QString refusal = QStringLiteral("odd\\x%1name.max is not fetched: its name holds a control character")
                                    .arg(control, 2, 16, QChar('0'));
        // The expected line writes the control code as two hex digits: 0x0a gives
        // "odd\x0aname.max".
        QVERIFY2(ReadAll(m_log).contains(refusal), qPrintable(ReadAll(m_log)));
        // Hidden and System are in the filter so that no partial or dot file written under that
        // name escapes the check.
        QVERIFY(QDir(m_local + "/down").entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    }

    void missingAscpFailsTheTask()
    {
        // The real ascp path is saved so it can be put back once the client is gone, for the later
        // tests.
        const QString ascp = fasp_standin::AscpProgramPath();
        fasp_standin::SetAscpProgramForTest(m_dir.filePath("gone/ascp"));
        {
            Host host(true, m_props);
            host.client.BuildTransferTask(Download("a.max"));
            QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 30000);
        }
        fasp_standin::SetAscpProgramForTest(ascp);
        QVERIFY(ReadAll(m_log).contains("ascp.exe missing."));
    }

    void jobNeverReadyFails()
    {
        fasp_standin::Faults faults;
        faults.neverReady = true;
        fasp_standin::SetFaultsForTest(faults);
        // Only the first wait timeout is cut to 500 ms, so the never-ready job ends well inside
        // the 30 s wait.
        AsperaJobCallBack::SetWaitTimeoutsForTest(500, 120000);
        QVERIFY(WriteFile(m_root + "/u1/scenes/a.max", "a"));
        Host host(true, m_props);
        host.client.BuildTransferTask(Download("a.max"));
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 30000);
        QVERIFY(host.finished.isEmpty());
        QVERIFY(!QFile::exists(m_local + "/down/a.max"));
    }

    void pauseMidUpload()
    {
        // The upload's source is m_local/up, which init does not create; WriteFile makes it here.
        QVERIFY(WriteFile(m_local + "/up/long.bin", QByteArray(4 * 1024 * 1024, 'x')));
        Host host(true, m_props);
        BrovTransTask task = Download("long.bin");
        task.eType = CT_UPLOAD;
        task.strSourcePath = m_local + "/up";
        task.strTargetPath = "scenes";
        task.config.uploadMethod = TM_ASPERA;
        task.config.asperaSettings.nTargetRate = 512; // kbit/s: far longer than the test waits
        QSignalSpy progress(&host.client, &BrovClient::SigTaskProgress);
        host.client.BuildTransferTask(task);
        // Waits for a progress report with some bytes done, so the pause lands on a running
        // transfer. Argument 0 of the signal is the task and argument 1 is the progress.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(1).value<BrovProgress>().done > 0, 30000);
        // The id is read back from the report because the client gives the task its nId after it
        // is built.
        const qint64 id = progress.last().at(0).value<BrovTransTask>().nId;
        host.client.Pause(id, CT_UPLOAD);
        QTRY_COMPARE_WITH_TIMEOUT(host.pauseEnds.size(), 1, 30000);
        // The pause end is reported before the request has wound down, so the test also waits for
        // no upload to be running.
        QTRY_COMPARE_WITH_TIMEOUT(host.client.d()->GetSysStatus().uploadRunning, 0, 30000);
        // The 200 ms wait lets late queued signals arrive: a pause must give no retry, failure or
        // finish.
        QTest::qWait(200);
        QCOMPARE(host.retried.size() + host.failed.size() + host.finished.size(), 0);
        // The paused upload never leaves a file under its final remote name.
        QVERIFY(!QFile::exists(m_root + "/u1/scenes/long.bin"));
    }
    void changedSourceIsSentAgain()
    {
        const QString path = m_local + "/up/changing.bin";
        const QByteArray first = QByteArray(1536 * 1024, 'a');
        QVERIFY(WriteFile(path, first));
        QFile stamp(path);
        QVERIFY(stamp.open(QIODevice::ReadWrite));
        // The hour-old modification time makes the later rewrite change the time for certain, even
        // on a file system with a coarse clock.
        QVERIFY(stamp.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        stamp.close();
        BrovTransTask task = Download("changing.bin");
        task.eType = CT_UPLOAD;
        task.strSourcePath = m_local + "/up";
        task.strTargetPath = "scenes";
        task.config.uploadMethod = TM_ASPERA;
        task.config.asperaSettings.nTargetRate = 512; // 3 s
        task.config.retryNum = 1;

        Host host(true, m_props);
        const quint64 before = fasp_standin::BytesWrittenForTest();
        host.client.BuildTransferTask(task);
        QTRY_VERIFY_WITH_TIMEOUT(fasp_standin::BytesWrittenForTest() - before > 128 * 1024, 30000);
        // Same size, a new time: its first 64 KiB, which the job has copied.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The first 64 KiB are overwritten in place, so the size stays at 1536 KiB and only the
        // contents and the time change.
        QCOMPARE(file.write(QByteArray(64 * 1024, 'b')), qint64(64 * 1024));
        file.close();
        QVERIFY2(!QFile::exists(m_root + "/u1/scenes/changing.bin"), "the upload ended before the source changed");

        // The change costs the one allowed retry, and the second try sends the new contents to the
        // end.
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
        QCOMPARE(host.retried.size(), 1);
        QVERIFY(host.failed.isEmpty());
        // This build's task records carry no reason: the log names the change.
        QVERIFY(ReadAll(m_log).contains(path + " changed during the upload: "));
        QFile stored(m_root + "/u1/scenes/changing.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // The stored file matches the changed source: 64 KiB of 'b', then the remaining 1472 KiB
        // of 'a' from the first contents.
        QCOMPARE(stored.readAll(), QByteArray(64 * 1024, 'b') + first.mid(64 * 1024));
    }
};

QTEST_GUILESS_MAIN(TestLegacy64Aspera)
#include "tst_legacy64_aspera.moc"
