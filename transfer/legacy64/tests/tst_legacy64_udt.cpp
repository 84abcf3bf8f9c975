// The 64-bit build's UDT request against tools/brov_server on loopback.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_pool_base.h"
#include "legacy64_test_support.h"

#include <brov_test_support.h>

#include <brov_base.h>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace l64test;

// Runs the client's transfers against a server process listening on loopback over a temporary
// mount, and checks the bytes that arrive, the client's log lines and the task lists that the Host
// helper records. initTestCase builds the mount, a local tree and the log properties, and starts
// one shared server. Most tests then build a fresh Host, hand it tasks through BuildTransferTask,
// and poll with the QTRY macros until the expected counts appear. Tests that need other server
// flags (one connection, refused starts, restarts) start their own ServerProcess, so the shared
// server is left untouched. Test-only timing hooks are set back at the end of the test that
// changes them.
class TestLegacy64Udt : public QObject
{
    Q_OBJECT

private:
    // Holds the mount, the local tree, the log and the properties file; QTemporaryDir removes the
    // directory when the test object goes away.
    QTemporaryDir m_dir;
    // Root that the server serves; the tests read and write the remote side under its farm/user
    // folder, which initTestCase creates.
    QString m_mount;
    QString m_local;
    // Path that WriteLogProperties returns; every Host is built with it, so the client logs into
    // m_log.
    QString m_props;
    // Client log file; tests remove it first, so that counts and searches see only their own run.
    QString m_log;
    // The shared server, started in initTestCase and stopped in cleanupTestCase; tests that need
    // other flags use a local ServerProcess instead.
    BrovTest::ServerProcess m_server;

    // Builds a task through MakeTask and aims it at loopback with app key "render", which matches
    // the server's "--app render:farm" argument; the port is stored as text.
    BrovTransTask Task(
        BROVCMDTYPE type, const QString& name, const QString& source, const QString& target, quint16 port)
    {
        BrovTransTask task = MakeTask(type, name, source, target);
        task.config.appKey = "render";
        task.config.brovConfig.host = "127.0.0.1";
        task.config.brovConfig.port = QString::number(port);
        return task;
    }

    // Deterministic bytes from a seed, so a test can build the same content again later to compare
    // with it; each generate() gives 32 bits and the char cast keeps only the low byte.
    static QByteArray Random(int size, quint32 seed)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator generator(seed);
        for (int i = 0; i < size; ++i)
            data[i] = char(generator.generate());
        return data;
    }

    // Maps a path as the client names it to the file in the mount, e.g. "/jobs/a/one.bin" becomes
    // m_mount + "/farm/user/jobs/a/one.bin".
    QString Remote(const QString& path) { return m_mount + "/farm/user" + path; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_mount = m_dir.filePath("mount");
        m_local = m_dir.filePath("local");
        // The farm/user folder must exist before the server starts, because Remote builds every
        // remote path under it.
        QVERIFY(QDir().mkpath(m_mount + "/farm/user"));
        QVERIFY(QDir().mkpath(m_local));
        m_log = m_dir.filePath("client.log");
        m_props = WriteLogProperties(m_dir.path(), m_log);
        // The server's arguments are loopback only, m_mount as its mount, and one application key
        // "render" mapped to "farm".
        QVERIFY(m_server.start({"--address", "127.0.0.1", "--mount", m_mount, "--app", "render:farm"}));
    }

    void cleanupTestCase() { m_server.stop(15000); }

    void uploadTwoOverOneConnectionThenDownload()
    {
        // 3 * 1024 * 1024 + 17 = 3145745 bytes, an odd size that leaves a partial last block.
        const QByteArray one = Random(3 * 1024 * 1024 + 17, 1);
        const QByteArray two = Random(200 * 1024, 2);
        QVERIFY(WriteFile(m_local + "/up/one.bin", one));
        QVERIFY(WriteFile(m_local + "/up/two.bin", two));
        // Removing the log lets the count of "running by Type=upload" below reflect only these two
        // uploads.
        QFile::remove(m_log);
        {
            // The braces end this Host before the files and the log are read.
            Host host(true, m_props);
            host.client.BuildTransferTasks({Task(CT_UPLOAD, "one.bin", m_local + "/up", "/jobs/a", m_server.port()),
                Task(CT_UPLOAD, "two.bin", m_local + "/up", "/jobs/a", m_server.port())});
            QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 60000);
            // Both tasks can be counted as finished while the upload side is still winding down;
            // waiting for uploadRunning to reach 0 lets the log checks see the end of the run.
            QTRY_COMPARE_WITH_TIMEOUT(host.client.d()->GetSysStatus().uploadRunning, 0, 10000);
            QCOMPARE(host.failed.size() + host.retried.size(), 0);
            // value2 of the first finished entry must equal the size of one.bin, 3145745.
            QCOMPARE(host.finished[0].value2, qint64(one.size()));
        }
        QCOMPARE(ReadAll(Remote("/jobs/a/one.bin")).toLatin1().size() > 0, true);
        QFile a(Remote("/jobs/a/one.bin"));
        QVERIFY(a.open(QIODevice::ReadOnly));
        QCOMPARE(a.readAll(), one);
        QFile b(Remote("/jobs/a/two.bin"));
        QVERIFY(b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), two);
        const QString log = ReadAll(m_log);
        // One connection, one handshake, and the end message went out.
        QCOMPARE(log.count("running by Type=upload"), 1);
        QVERIFY(log.contains("no more task Type=upload."));
        QVERIFY(!log.contains("notify server free connection failed"));

        {
            Host host(true, m_props);
            // Download of the file just uploaded, into a fresh local folder; its bytes are
            // compared with the original below.
            host.client.BuildTransferTask(Task(CT_DOWNLOAD, "one.bin", "/jobs/a", m_local + "/down", m_server.port()));
            QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
        }
        QFile c(m_local + "/down/one.bin");
        QVERIFY(c.open(QIODevice::ReadOnly));
        QCOMPARE(c.readAll(), one);

        // Both again, unchanged: each a second pass that moves nothing, and
        // says so (not the file's size).
        for (const bool upload : {true, false}) {
            Host host(true, m_props);
            host.client.BuildTransferTask(upload
                    ? Task(CT_UPLOAD, "one.bin", m_local + "/up", "/jobs/a", m_server.port())
                    : Task(CT_DOWNLOAD, "one.bin", "/jobs/a", m_local + "/down", m_server.port()));
            QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
            QCOMPARE(host.finished[0].value2, qint64(0));
        }
    }

    void idleConnectionIsClosed()
    {
        // This build keeps an idle connection a minute; the test shortens it.
        QCOMPARE(BrovPoolBase::IdleIntervalMs(), 60000);
        // 300 ms instead of 60000, so the idle close happens within the polling timeouts below.
        BrovPoolBase::SetIdleIntervalForTest(300);
        QVERIFY(WriteFile(m_local + "/up/idle.bin", Random(100 * 1024, 4)));
        QFile::remove(m_log);
        {
            Host host(true, m_props);
            host.client.BuildTransferTask(Task(CT_UPLOAD, "idle.bin", m_local + "/up", "/jobs/i", m_server.port()));
            QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
            // Handed back after its last task, then closed by the idle check.
            QTRY_VERIFY_WITH_TIMEOUT(ReadAll(m_log).contains("_freeConnector Free socket:"), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(ReadAll(m_log).contains("_checkConnectorTimeout socket="), 20000);
            // Once the idle check has closed the pooled connection, the client reports no open
            // connections.
            QCOMPARE(host.client.d()->GetSysStatus().connections, 0);
        }
        // Restores the default that was checked above, so later tests pool connections for the
        // usual minute.
        BrovPoolBase::SetIdleIntervalForTest(60000);
    }

    // With retransmission the log must show "retry 5 "; without it, "retry 1 ".
    void refusedPort_data()
    {
        QTest::addColumn<bool>("retrans");
        QTest::addColumn<int>("attempts");
        QTest::newRow("with retransmission") << true << 5;
        QTest::newRow("without") << false << 1;
    }

    void refusedPort()
    {
        QFETCH(bool, retrans);
        QFETCH(int, attempts);
        // The helper holds a port for the life of the test; a port of 0 would mean none was
        // obtained.
        const BrovTest::SilentUdpPort silent;
        const quint16 port = silent.port();
        QVERIFY(port != 0);
        QVERIFY(WriteFile(m_local + "/up/r.bin", "x"));
        QFile::remove(m_log);
        Host host(true, m_props);
        BrovTransTask task = Task(CT_UPLOAD, "r.bin", m_local + "/up", "/jobs/r", port);
        task.config.bRetrans = retrans;
        // With retryNum 0, all the attempts seen come from the connect loop and none from task
        // retries, so retried must stay empty.
        task.config.retryNum = 0;
        QElapsedTimer timer;
        timer.start();
        host.client.BuildTransferTask(task);
        // Five connects 0 to 4 s apart, each bounded by UDT's own 3 s: about
        // half a minute alone, several times that on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(ReadAll(m_log).contains("_applyConnector failed."), 240000);
        QTRY_COMPARE_WITH_TIMEOUT(host.client.d()->GetSysStatus().uploadRunning, 0, 60000);
        const QString log = ReadAll(m_log);
        // QVERIFY2 prints the whole log if the expected retry count is missing.
        QVERIFY2(log.contains(QStringLiteral("retry %1 ").arg(attempts)), qPrintable(log));
        if (retrans) {
            // Its last try is not given up to a server never reached before
            // it has been tried for a minute: it may be restarting.
            QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 180000);
            QVERIFY2(timer.elapsed() >= 60000, qPrintable(QString::number(timer.elapsed())));
        } else {
            // Without retransmission, after 200 ms failed must still be empty.
            QTest::qWait(200);
            QCOMPARE(host.failed.size(), 0);
        }
        QCOMPARE(host.retried.size(), 0);
    }

    void pauseMidUpload()
    {
        // 8 MiB at 8 Mbit/s is 64 Mbit, about 8 s of sending, so the upload is still running when
        // the pause arrives.
        QVERIFY(WriteFile(m_local + "/up/slow.bin", Random(8 * 1024 * 1024, 3)));
        Host host(true, m_props);
        BrovTransTask task = Task(CT_UPLOAD, "slow.bin", m_local + "/up", "/jobs/p", m_server.port());
        task.config.brovConfig.maxSendRate = 8.0; // Mb/s: about a second per MB
        QSignalSpy progress(&host.client, &BrovClient::SigTaskProgress);
        host.client.BuildTransferTask(task);
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 20000);
        // The first progress signal carries the running task; Pause needs that task's nId.
        const BrovTransTask running = progress.first().at(0).value<BrovTransTask>();
        host.client.Pause(running.nId, CT_UPLOAD);
        QTRY_COMPARE_WITH_TIMEOUT(host.pauseEnds.size(), 1, 20000);
        // A pauseEnds entry pairs a flag with a task list; the flag must be true and the list must
        // start with the paused task.
        QCOMPARE(host.pauseEnds[0].first, true);
        QCOMPARE(host.pauseEnds[0].second.first().nId, running.nId);
        QTRY_COMPARE_WITH_TIMEOUT(host.client.d()->GetSysStatus().uploadRunning, 0, 20000);
        // The 300 ms wait gives a late retry, failure or finish time to show up before the three
        // lists are checked as empty.
        QTest::qWait(300);
        QCOMPARE(host.retried.size() + host.failed.size() + host.finished.size(), 0);
    }

    void cappedDownloadEndsOnItsFirstTry_data()
    {
        QTest::addColumn<double>("mbps");
        QTest::addColumn<int>("size");
        // Larger than the kernel's queue of a socket (megabytes here).
        QTest::newRow("8 Mbit/s, 6 MiB") << 8.0 << 6 * 1024 * 1024;
        QTest::newRow("8 Mbit/s, 9 MiB") << 8.0 << 9 * 1024 * 1024;
        QTest::newRow("16 Mbit/s, 12 MiB") << 16.0 << 12 * 1024 * 1024;
    }

    // A download capped by this end ends on its first try: the last packets
    // of the body, lost where the cap holds arrivals back, are sent again
    // soon, not after the client has given the silent server up.
    void cappedDownloadEndsOnItsFirstTry()
    {
        QFETCH(double, mbps);
        QFETCH(int, size);
        const QByteArray data = Random(size, 11);
        const QString name = QStringLiteral("c%1.bin").arg(size); // a file of each row's own
        QVERIFY(WriteFile(Remote("/jobs/capped/" + name), data));
        Host host(true, m_props);
        BrovTransTask task = Task(CT_DOWNLOAD, name, "/jobs/capped", m_local + "/capped", m_server.port());
        // With retryNum 0, a second try would show up in retried or failed.
        task.config.retryNum = 0;
        // remoteMaxSendRate carries the row's cap in Mbit/s.
        task.config.brovConfig.remoteMaxSendRate = mbps;
        host.client.BuildTransferTask(task);
        // Waiting for either finished or failed lets a failure be reported as soon as it happens,
        // not only at the 120 s limit.
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 120000);
        QCOMPARE(host.failed.size() + host.retried.size(), 0);
        QFile received(m_local + "/capped/" + name);
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), data);
    }

    void listingMakesSubfolder()
    {
        QVERIFY(WriteFile(Remote("/jobs/list/x.txt"), "x"));
        QVERIFY(WriteFile(Remote("/jobs/list/sub/y.txt"), "y"));
        Host host(true, m_props);
        host.client.BuildTransferTask(Task(CT_LIST, QString(), "/jobs/list", m_local + "/listed", m_server.port()));
        // The listing and the two downloads it creates.
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 3, 30000);
        // Each created download becomes "source|target|name", so the whole set can be compared in
        // one step.
        QStringList downloads;
        for (const auto& entry : host.created) {
            if (entry.first != CT_DOWNLOAD)
                continue;
            for (const BrovTransTask& task : entry.second)
                downloads << task.strSourcePath + "|" + task.strTargetPath + "|" + task.strFileName;
        }
        // Sorting removes the order of creation; "/jobs/list/sub|…" sorts before "/jobs/list|…"
        // because '/' sorts before '|'.
        downloads.sort();
        // The listed folder's last name, "list", is added under the target, and sub keeps its
        // place beneath it.
        const QString base = m_local + "/listed/list";
        QCOMPARE(downloads, (QStringList{"/jobs/list/sub|" + base + "/sub|y.txt", "/jobs/list|" + base + "|x.txt"}));
        QCOMPARE(ReadAll(base + "/sub/y.txt"), QStringLiteral("y"));
        QCOMPARE(ReadAll(base + "/x.txt"), QStringLiteral("x"));
    }

    void oneConnectionServerServesEveryKind_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("folder download: a listing, then its files") << false;
        QTest::newRow("folder upload: its folders and its files") << true;
    }

    // The server admits one connection: a request of one kind is refused
    // while another's holds it, at no task's cost, and every task ends done.
    void oneConnectionServerServesEveryKind()
    {
        QFETCH(bool, upload);
        // A server of this test's own, limited to one connection by "--max-connections 1".
        BrovTest::ServerProcess server;
        QVERIFY(server.start(
            {"--address", "127.0.0.1", "--mount", m_mount, "--app", "render:farm", "--max-connections", "1"}));
        // Five files, two of them in nested folders, so the folder tasks must create subfolders on
        // the other side.
        const QStringList names{"a.bin", "b.bin", "c.bin", "sub/d.bin", "sub/deeper/e.bin"};
        const QString tag = upload ? "up" : "down";
        BrovTransTask folder;
        if (upload) {
            for (const QString& name : names)
                QVERIFY(WriteFile(m_local + "/one-up/" + name, name.toUtf8()));
            folder = Task(CT_UPLOADDIR, QString(), m_local + "/one-up", "/jobs/one", server.port());
        } else {
            for (const QString& name : names)
                QVERIFY(WriteFile(Remote("/jobs/one-down/" + name), name.toUtf8()));
            folder = Task(CT_LIST, QString(), "/jobs/one-down", m_local + "/one", server.port());
        }
        // With retryNum 0, a refused request that cost a task its try would show up as a failure.
        folder.config.retryNum = 0;
        Host host(true, m_props);
        host.client.BuildTransferTask(folder);
        int tasks = 0;
        // Recounts the created tasks on each poll. It stops when at least all five files have
        // finished and finished matches every created task, or as soon as anything fails, so that
        // the loop below can name the failure.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                tasks = 0;
                for (const auto& entry : host.created)
                    tasks += entry.second.size();
                return (host.finished.size() >= names.size() && host.finished.size() == tasks)
                    || !host.failed.isEmpty();
            }(),
            90000);
        for (const BrovTransTask& failed : qAsConst(host.failed))
            QFAIL(qPrintable(failed.strSourcePath + "/" + failed.strFileName + " failed"));
        QCOMPARE(host.retried.size(), 0);
        QStringList arrived;
        for (const BrovTransTask& t : qAsConst(host.finished)) {
            // Folder and listing tasks carry no file content and are skipped.
            if (t.eType != CT_UPLOAD && t.eType != CT_DOWNLOAD)
                continue;
            const QString path
                = upload ? Remote(t.strTargetPath + "/" + t.strFileName) : t.strTargetPath + "/" + t.strFileName;
            // Each file holds its own name, e.g. sub/d.bin contains "sub/d.bin", so the sorted
            // contents must equal the already sorted names.
            arrived << ReadAll(path);
        }
        arrived.sort();
        QCOMPARE(arrived, names);
    }

    void startRefusedAnUnknownWayEndsAtItsThirdTry_data()
    {
        QTest::addColumn<QStringList>("refusal");
        QTest::newRow("another protocol version, no code") << QStringList{"--protocol-version", "3.0.0"};
        QTest::newRow("a newer server's code") << QStringList{"--refuse-start", "Maintenance"};
    }

    // As in the 32-bit build: a server that answers a start with a refusal
    // the table does not know is up, no outage to wait out, and the task
    // ends at its third alike try, whatever tries it has left.
    void startRefusedAnUnknownWayEndsAtItsThirdTry()
    {
        QFETCH(QStringList, refusal);
        BrovTest::ServerProcess server;
        QVERIFY(server.start(QStringList{"--address", "127.0.0.1", "--mount", m_mount, "--app", "render:farm"} + refusal));
        QVERIFY(WriteFile(m_local + "/refused/r.bin", "x"));
        BrovTransTask task = Task(CT_UPLOAD, "r.bin", m_local + "/refused", "/jobs/refused", server.port());
        // Six retries are allowed, so ending at the third try shows that the refusal, not the
        // retry budget, stops the task.
        task.config.retryNum = 6;
        Host host(true, m_props);
        host.client.BuildTransferTask(task);
        // Starts 5 and 10 s apart: the third comes some 15 s in.
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 120000);
        // The task started with 6 retries and has 4 left, and retried holds two entries: three
        // tries in all.
        QCOMPARE(host.failed.first().config.retryNum, qint64(4));
        QCOMPARE(host.retried.size(), 2);
        QVERIFY(host.finished.isEmpty());
    }

    void failureNothingMendsEndsTheTaskAtOnce_data()
    {
        // The type is stored as int so that the data column can carry the enum.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("mishap");
        QTest::newRow("upload of a missing local file") << int(CT_UPLOAD) << "missing";
        QTest::newRow("download of a missing remote file") << int(CT_DOWNLOAD) << "missing";
        QTest::newRow("upload with an unknown application key") << int(CT_UPLOAD) << "key";
        QTest::newRow("download with an unknown application key") << int(CT_DOWNLOAD) << "key";
    }

    // As in the 32-bit build: a failure no retry mends ends the task at
    // once, however many tries it has.
    void failureNothingMendsEndsTheTaskAtOnce()
    {
        QFETCH(int, type);
        QFETCH(QString, mishap);
        const bool upload = type == CT_UPLOAD;
        const QString name = upload ? "final-up.bin" : "final-down.bin";
        BrovTransTask task = upload ? Task(CT_UPLOAD, name, m_local + "/final", "/jobs/final", m_server.port())
                                    : Task(CT_DOWNLOAD, name, "/jobs/final", m_local + "/final", m_server.port());
        // For "key" the file exists, so only the unknown key can fail the task; for "missing" no
        // file is written at all.
        if (mishap == "key") {
            // The server knows only the key "render", so "nokey" is not one of its applications.
            task.config.appKey = "nokey";
            QVERIFY(WriteFile(upload ? m_local + "/final/" + name : Remote("/jobs/final/" + name), "x"));
        }
        task.config.retryNum = 3;
        Host host(true, m_props);
        host.client.BuildTransferTask(task);
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
        QCOMPARE(host.retried.size(), 0);
        // retryNum is still 3: no try was spent.
        QCOMPARE(host.failed.first().config.retryNum, qint64(3));
        QTest::qWait(500);
        // After 500 ms there is still exactly one outcome: no late retry or finish follows the
        // failure.
        QCOMPARE(host.failed.size() + host.retried.size() + host.finished.size(), 1);
    }

    void pooledConnectionGoneStaleCostsNoTry_data()
    {
        QTest::addColumn<QString>("mishap");
        QTest::newRow("its server ended it") << "none";
        QTest::newRow("the server restarted meanwhile") << "restart";
        QTest::newRow("the server was killed and started again meanwhile") << "kill";
    }

    // A connection handed back to the pool sits idle there; the next
    // request of the same server that takes it, at retries 0, finishes.
    void pooledConnectionGoneStaleCostsNoTry()
    {
        QFETCH(QString, mishap);
        // Each row gets a folder of its own, e.g. "its server ended it" becomes
        // "its-server-ended-it".
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        BrovTest::ServerProcess server;
        QVERIFY(server.start({"--address", "127.0.0.1", "--mount", m_mount, "--app", "render:farm"}));
        QVERIFY(WriteFile(m_local + "/" + tag + "/one.bin", Random(64 * 1024, 11)));
        QVERIFY(WriteFile(m_local + "/" + tag + "/two.bin", Random(64 * 1024, 12)));
        QFile::remove(m_log);
        Host host(true, m_props);
        BrovTransTask first = Task(CT_UPLOAD, "one.bin", m_local + "/" + tag, "/jobs/" + tag, server.port());
        first.config.retryNum = 0;
        host.client.BuildTransferTask(first);
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
        // Waits until the first connection has been handed back to the pool, so the second task
        // can take it.
        QTRY_VERIFY_WITH_TIMEOUT(ReadAll(m_log).contains("_freeConnector Free socket:"), 20000);
        // The port is kept so that the restarted server listens where the pooled connection
        // points.
        const quint16 port = server.port();
        if (mishap == "restart") {
            server.stop(15000);
            QVERIFY(server.start({"--address", "127.0.0.1", "--mount", m_mount, "--app", "render:farm"}, port));
        } else if (mishap == "kill") {
            // kill() replaces the orderly stop of the "restart" row.
            server.kill();
            QVERIFY(server.start({"--address", "127.0.0.1", "--mount", m_mount, "--app", "render:farm"}, port));
        }
        // The copy keeps retryNum 0, so a stale connection that cost a try would end in failure.
        BrovTransTask second = first;
        second.strFileName = "two.bin";
        host.client.BuildTransferTask(second);
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 2, 60000);
        QCOMPARE(host.failed.size(), 0);
        QCOMPARE(host.retried.size(), 0);
        QFile stored(Remote("/jobs/" + tag + "/two.bin"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // Seed 12 rebuilds the content of two.bin for the comparison.
        QCOMPARE(stored.readAll(), Random(64 * 1024, 12));
    }

    // The server's partial file is held by another transfer (a connection
    // whose client is gone holds it until the server sees that): the upload
    // waits, at retries 0, without a try, and finishes once it is let go.
    void fileAnotherTransferHoldsIsWaitedFor()
    {
        // Test hook set for this test and set back to (0, 0) at its end.
        BrovClientPrivate::SetHeldWaitForTest(60000, 300);
        const QByteArray data = Random(128 * 1024, 13);
        QVERIFY(WriteFile(m_local + "/held/held.bin", data));
        QVERIFY(QDir().mkpath(Remote("/jobs/held")));
        // The claim on the server's partial-file name for held.bin lasts as long as this object;
        // hold.reset() below destroys it.
        auto hold = std::make_unique<BROV::PartialFile>();
        QCOMPARE(hold->claim(Remote("/jobs/held/") + BROV::BrovBase::tmpFileNameFor("held.bin")),
            BROV::PartialFile::Claimed);
        Host host(true, m_props);
        BrovTransTask task = Task(CT_UPLOAD, "held.bin", m_local + "/held", "/jobs/held", m_server.port());
        task.config.retryNum = 0;
        host.client.BuildTransferTask(task);
        QTRY_VERIFY_WITH_TIMEOUT(!host.retried.isEmpty() || !host.failed.isEmpty(), 60000);
        QCOMPARE(host.failed.size(), 0);
        // The entry in retried still has retryNum 0: the wait took no try.
        QCOMPARE(host.retried.first().config.retryNum, qint64(0));
        // A second later the task still has not failed while the file is held.
        QTest::qWait(1000);
        QCOMPARE(host.failed.size(), 0);
        hold.reset();
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 60000);
        QCOMPARE(host.failed.size(), 0);
        // Exactly one retried entry: the upload finished on the attempt after the hold was
        // released.
        QCOMPARE(host.retried.size(), 1);
        QFile stored(Remote("/jobs/held/held.bin"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), data);
        BrovClientPrivate::SetHeldWaitForTest(0, 0);
    }
};

// Runs without a GUI application object; the .moc include is needed because Q_OBJECT is declared
// in a .cpp file.
QTEST_GUILESS_MAIN(TestLegacy64Udt)
#include "tst_legacy64_udt.moc"
