// Aspera tasks through BrovClient against the FASP kit stand-in (its remote
// root in a scratch folder): the round trip, rate caps, pause, cancel and
// resume, a missing ascp beside real UDT tasks, injected file errors, a job
// that never becomes ready, sessions that cannot start ending every task,
// a job that refuses files, and the rate window.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_cnew_aspera.h"
#include <brov_client_test_support.h>

#include <fasp_manager.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QScopeGuard>
#include <QtTest>

#include <limits>

using namespace brovtest;

// QtTest fixture that drives Aspera tasks through BrovClient; init gives every test function and
// data row its own remote root, local folder and fresh log, so rows never see each other's files.
class TestBrovAspera : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void computeRate_data();
    void computeRate();
    void roundTripArrivesByteIdentical();
    void rateCapSlowsTheRunningJob();
    void pauseOrCancelEndsWithoutRetry_data();
    void pauseOrCancelEndsWithoutRetry();
    void pausedDownloadResumesOnlyFromItsSource_data();
    void pausedDownloadResumesOnlyFromItsSource();
    void changedSourceIsSentAgain();
    void missingAscpFailsItsTasksAndUdtTasksRun();
    void fileErrorRetriesThenFails();
    void nameNoLocalFileIsGivenFails_data();
    void nameNoLocalFileIsGivenFails();
    void strayFileErrorGivesNoExtraResult();
    void jobRefusingFilesFailsTaskAndEndsSession();
    void jobNeverReadyEndsSession();
    void sessionThatCannotStartEndsEveryTask_data();
    void sessionThatCannotStartEndsEveryTask();
    void idleSessionEndsAndNextTaskGetsANewOne();
    void shutdownStopsRunningJob();
    void accountsNeverShareASession();
    void nextFileDoesNotWaitForTheTick_data();
    void nextFileDoesNotWaitForTheTick();

private:
    BrovTransConfig Config() const;
    BrovTransTask Upload(const QString& name, const QString& remote) const;
    BrovTransTask Download(const QString& remote, const QString& name, const QString& local) const;
    // Maps a path to where the kit stores it: under m_root, inside the user path /u1 that Config
    // sets.
    QString Remote(const QString& path) const { return m_root + "/u1/" + path; }
    // Rereads the whole log file on every call, so polling loops see lines written since the last
    // check.
    QString Log() const { return ReadAll(m_logPath); }

    QTemporaryDir m_dir;
    QString m_root;
    QString m_local;
    QString m_logPath;
    QString m_logConfig;
};

void TestBrovAspera::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Setting KEEP_TEST_DIR keeps the scratch folder, with its logs and files, after the run.
    m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_DIR"));
    m_logPath = m_dir.filePath("client.log");
    // Every TestHost is given this property file, so client logging lands in m_logPath, where the
    // tests search for expected lines.
    m_logConfig = WriteLogProperties(m_dir, m_logPath);
    // The build puts the stand-in's program beside the tests.
    QVERIFY2(QFileInfo(fasp_standin::AscpProgramPath()).isFile(), qPrintable(fasp_standin::AscpProgramPath()));
}

void TestBrovAspera::init()
{
    // Function name plus data tag makes each row's folder unique, e.g.
    // pauseOrCancelEndsWithoutRetrycancel.
    const QString name = QString::fromLatin1(QTest::currentTestFunction()) + QTest::currentDataTag();
    m_root = m_dir.filePath(name + "/remote");
    m_local = m_dir.filePath(name + "/local");
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QDir().mkpath(m_local));
    // Removing the log means a Log().contains check matches only lines written by this test.
    QFile::remove(m_logPath);
    fasp_standin::SetRemoteRoot(m_root);
    // Every hook goes back to its default, because tests inject faults, lower the ready timeout or
    // the idle ticks, or point ascp elsewhere, and those settings would otherwise carry into the
    // next test.
    fasp_standin::SetFaultsForTest({});
    fasp_standin::SetAscpProgramForTest(QString());
    qor_asperaNew::SetReadyTimeoutForTest(120000);
    qor_asperaNew::SetIdleTicksForTest(18000);
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
}

void TestBrovAspera::cleanup()
{
    // Reset here because nextFileDoesNotWaitForTheTick sets it and init leaves it alone.
    qor_asperaNew::SetFeedIntervalForTest(0);
    fasp_standin::SetFaultsForTest({});
    // Tears down the Aspera manager after each test, so the next test does not inherit what it
    // held.
    Aspera::FaspManager::Manager::Destroy();
}

BrovTransConfig TestBrovAspera::Config() const
{
    BrovTransConfig config;
    config.strId = "asp";
    config.strUserPath = "/u1";
    config.eUploadMethod = TM_ASPERA;
    config.eDownloadMethod = TM_ASPERA;
    config.stAsperaSettings.strHost = "127.0.0.1";
    config.stAsperaSettings.strPort = "33001";
    config.stAsperaSettings.strUser = "tester";
    config.stAsperaSettings.strPassword = "pw";
    config.stAsperaSettings.nTargetRate = 1000000; // KB/s: no real cap
    config.stAsperaSettings.nRemoteTargetRate = 1000000;
    // One retry per task: tests such as fileErrorRetriesThenFails expect exactly one entry in
    // host.retried before the failure.
    config.retryNum = 1;
    return config;
}

BrovTransTask TestBrovAspera::Upload(const QString& name, const QString& remote) const
{
    BrovTransTask task;
    task.eType = CT_UPLOAD;
    task.strFileName = name;
    task.strSourcePath = m_local + "/up";
    task.strTargetPath = remote;
    task.stConfig = Config();
    return task;
}

BrovTransTask TestBrovAspera::Download(const QString& remote, const QString& name, const QString& local) const
{
    // Starts from an upload so it inherits Config, then swaps the type and both paths; local is
    // the folder the file is written into.
    BrovTransTask task = Upload(name, local);
    task.eType = CT_DOWNLOAD;
    task.strSourcePath = remote;
    task.strTargetPath = local;
    return task;
}

void TestBrovAspera::computeRate_data()
{
    // Events as (ms after the file start, running job bytes, file bytes done).
    QTest::addColumn<QList<QList<quint64>>>("events");
    QTest::addColumn<double>("expected");
    // The expected values read as megabits per second: 1 MiB in 1 s gives 8, 10 MiB over the 20 s
    // from 10 s to 30 s gives 4, and 150 MiB/8 in 1 s would be 150, bounded to 100.
    const quint64 mib = 1024 * 1024;
    QTest::newRow("same stamp as the start, empty window") << QList<QList<quint64>>{{0, 0, 0}} << 0.0;
    QTest::newRow("average before any window") << QList<QList<quint64>>{{1000, mib, mib}} << 8.0;
    // Job bytes grow by 2 MiB between 1 s and 2 s while file bytes grow by only 1 MiB; the
    // expected 16 shows that the window uses the running job's bytes.
    QTest::newRow("window replaces the average")
        << QList<QList<quint64>>{{1000, 10 * mib, mib}, {2000, 12 * mib, 2 * mib}} << 16.0;
    // 0 s, 10 s, 30 s: the entry at 0 s is dropped, the 10 s one is used.
    QTest::newRow("window of the last 20 s")
        << QList<QList<quint64>>{{0, 0, 0}, {10000, 50 * mib, 5 * mib}, {30000, 60 * mib, 6 * mib}} << 4.0;
    QTest::newRow("bounded to 100") << QList<QList<quint64>>{{1000, 0, 150 * mib / 8}} << 100.0;
}

void TestBrovAspera::computeRate()
{
    QFETCH(QList<QList<quint64>>, events);
    QFETCH(double, expected);
    AsperaRateWindow window;
    // Every event is stamped at this start plus its offset in milliseconds.
    const quint64 start = 1700000000000ULL;
    window.SetFileStart(start);
    // Only the last Compute result is checked; the -1 never survives because every row has at
    // least one event.
    double rate = -1.0;
    for (const QList<quint64>& e : events)
        rate = window.Compute(start + e[0], e[1], e[2]);
    QCOMPARE(rate, expected);
    // The window may drop entries, but it must never hold more than the events it was fed.
    QVERIFY(window.Size() <= events.size());
}

void TestBrovAspera::roundTripArrivesByteIdentical()
{
    const QMap<QString, QByteArray> files{
        {"scene.max", RandomBytes(3 * 1024 * 1024, 7)}, {"notes.txt", "render at 1920x1080\n"}};
    QList<BrovTransTask> uploads;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(WriteFile(m_local + "/up/" + it.key(), it.value()));
        BrovTransTask task = Upload(it.key(), "scenes");
        task.stConfig.stAsperaSettings.nTargetRate = 2048; // about 1.5 s: watched by the monitor
        task.stConfig.stAsperaSettings.nRemoteTargetRate = 2048;
        uploads << task;
    }

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(uploads);
    // QTRY polls while running the event loop, so the client's queued signals reach the host in
    // the meantime.
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 60000);
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.retried.isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(ReadAllBytes(Remote("scenes/" + it.key())), it.value());
    const BrovTransTask big = host.Finished("scene.max");
    QCOMPARE(big.nTotalSize, qint64(files["scene.max"].size()));
    // The host saw a progress offset above zero for the big file, not just its completion.
    QVERIFY(host.MaxOffset(big.nId) > 0);
    bool uploadRate = false;
    for (const auto& rate : host.totalRates)
        uploadRate = uploadRate || (rate.first == CT_UPLOAD && rate.second > 0.0);
    QVERIFY(uploadRate);
    QVERIFY(Log().contains("Create an aspera job("));
    // One job carried both files.
    QCOMPARE(Log().count("Create an aspera job("), 1);

    QList<BrovTransTask> downloads;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        BrovTransTask task = Download("scenes", it.key(), m_local + "/down");
        task.stConfig.stAsperaSettings.nRemoteTargetRate = 2048;
        downloads << task;
    }
    // Cleared so that the download phase's counts and rates are judged on their own.
    host.finished.clear();
    host.totalRates.clear();
    host.client.BuildTransferTasks(downloads);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 60000);
    QVERIFY(host.failed.isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(ReadAllBytes(m_local + "/down/" + it.key()), it.value());
    bool downloadRate = false;
    for (const auto& rate : host.totalRates)
        downloadRate = downloadRate || rate.first == CT_DOWNLOAD;
    QVERIFY(downloadRate);
}

void TestBrovAspera::rateCapSlowsTheRunningJob()
{
    // 2 MiB at 2048 KB/s takes about 1 s; capped to 256 KB/s once it runs,
    // the rest takes several seconds.
    QVERIFY(WriteFile(m_local + "/up/big.bin", RandomBytes(2 * 1024 * 1024, 3)));
    BrovTransTask task = Upload("big.bin", "capped");
    task.stConfig.stAsperaSettings.nTargetRate = 2048;

    TestHost host(m_logConfig);
    QElapsedTimer timer;
    bool capped = false;
    // The capped flag makes the first progress signal the only one that lowers the rate to 256
    // KB/s while the job is running.
    connect(&host.client, &BrovClient::SigTaskProgress, &host, [&](BrovTransTask, BrovProgress) {
        if (capped)
            return;
        capped = true;
        BrovTransConfig config = task.stConfig;
        config.stAsperaSettings.nTargetRate = 256;
        host.client.SetBrovParams(config);
    });
    // Timing starts at task creation, so the elapsed time covers the whole transfer.
    connect(&host.client, &BrovClient::SigCreate, &host, [&](QList<BrovTransTask>, BROVCMDTYPE) { timer.start(); });
    host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    // Uncapped, the file would take about 1 s; 2.5 s or more shows that the new cap reached the
    // job already running.
    QVERIFY2(timer.elapsed() >= 2500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(Log().contains("Aspera ApplyBrovParams nCount:"));
    QVERIFY(Log().contains("Aspera Update Rate 2048 policy"));
    QCOMPARE(ReadAllBytes(Remote("capped/big.bin")).size(), 2 * 1024 * 1024);
}

void TestBrovAspera::pauseOrCancelEndsWithoutRetry_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("pause") << false;
    QTest::newRow("cancel") << true;
}

void TestBrovAspera::pauseOrCancelEndsWithoutRetry()
{
    QFETCH(bool, cancel);
    QVERIFY(WriteFile(m_local + "/up/long.bin", RandomBytes(4 * 1024 * 1024, 5)));
    BrovTransTask task = Upload("long.bin", "stopped");
    task.stConfig.stAsperaSettings.nTargetRate = 512; // 8 s: stopped long before

    TestHost host(m_logConfig);
    QList<bool> answers;
    // Records only pause or cancel answers about the single long.bin task; both signals share this
    // handler, so one body serves both rows.
    auto record = [&](QList<BrovTransTask> tasks, BROVCMDTYPE, bool ok) {
        if (tasks.size() == 1 && tasks.first().strFileName == "long.bin")
            answers << ok;
    };
    connect(&host.client, &BrovClient::SigPauseEnd, &host, record);
    connect(&host.client, &BrovClient::SigCancelEnd, &host, record);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!host.progress.isEmpty(), 30000);
    // The first progress report identifies the running task to pause or cancel.
    const qint64 id = host.progress.first().first.nId;
    if (cancel)
        host.client.Cancel(id, CT_UPLOAD);
    else
        host.client.Pause(id, CT_UPLOAD);
    QTRY_COMPARE_WITH_TIMEOUT(answers, QList<bool>{true}, 30000);
    // Waits until the upload session is deleted, so the checks that follow see the final state.
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaUploadSessionH.count:0"), 30000);
    QTest::qWait(1000); // a retry would be queued and reported by now
    QVERIFY(host.retried.isEmpty());
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.finished.isEmpty());
    // Stopped long before 4 MiB could arrive at 512 KB/s, the completed file must not exist on the
    // remote side.
    QVERIFY(!QFile::exists(Remote("stopped/long.bin")));
}

void TestBrovAspera::pausedDownloadResumesOnlyFromItsSource_data()
{
    QTest::addColumn<bool>("sourceChanged");
    QTest::newRow("same source") << false;
    // Same size and time, other bytes: the template's sparse checksum sees it.
    QTest::newRow("source changed during the pause") << true;
}

void TestBrovAspera::pausedDownloadResumesOnlyFromItsSource()
{
    QFETCH(bool, sourceChanged);
    const QByteArray data = RandomBytes(4 * 1024 * 1024, 11);
    QVERIFY(WriteFile(Remote("out/frame.exr"), data));
    BrovTransTask task = Download("out", "frame.exr", m_local + "/down");
    task.stConfig.stAsperaSettings.nRemoteTargetRate = 512;

    TestHost host(m_logConfig);
    QList<BrovTransTask> paused;
    connect(&host.client, &BrovClient::SigPauseEnd, &host,
        [&](QList<BrovTransTask> tasks, BROVCMDTYPE, bool) { paused += tasks; });
    host.client.BuildTransferTask(task);
    // created.value(0) gives a default task until a creation is seen, so this waits both for
    // creation and for some bytes.
    QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(host.created.value(0).nId) > 0, 30000);
    host.client.Pause(host.created.first().nId, CT_DOWNLOAD);
    QTRY_COMPARE_WITH_TIMEOUT(paused.size(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaDownloadSessionH.count:0"), 30000);
    // The partial download sits beside the target with an .aspx suffix and must be neither empty
    // nor complete.
    const qint64 partial = QFileInfo(m_local + "/down/frame.exr.aspx").size();
    QVERIFY(partial > 0 && partial < data.size());
    QVERIFY(!QFile::exists(m_local + "/down/frame.exr"));

    QByteArray source = data;
    if (sourceChanged) {
        // The original modification time is restored after the rewrite, so size and time match and
        // only the content differs.
        const QDateTime stamp = QFileInfo(Remote("out/frame.exr")).lastModified();
        source = RandomBytes(data.size(), 12);
        QVERIFY(WriteFile(Remote("out/frame.exr"), source));
        QFile touch(Remote("out/frame.exr"));
        QVERIFY(touch.open(QIODevice::ReadWrite));
        QVERIFY(touch.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    // Resumed by the host at full speed: only the rest moves, unless the
    // partial file came from another version of the source.
    BrovTransTask again = paused.first();
    again.stConfig.stAsperaSettings.nRemoteTargetRate = 1000000;
    // Counts the bytes the kit writes across the resume: an unchanged source moves only size minus
    // partial, a changed one moves the whole file; e.g. a 4 MiB source with 1 MiB already present
    // moves 3 MiB.
    const quint64 before = fasp_standin::BytesWrittenForTest();
    // Resumes by dispatching the task as SigPauseEnd reported it, with only the remote rate
    // raised.
    host.client.DispatchTransTask(again);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QVERIFY(ReadAllBytes(m_local + "/down/frame.exr") == source);
    QCOMPARE(fasp_standin::BytesWrittenForTest() - before, quint64(source.size() - (sourceChanged ? 0 : partial)));
    QVERIFY(host.retried.isEmpty());
}

void TestBrovAspera::changedSourceIsSentAgain()
{
    const QString path = m_local + "/up/changing.bin";
    const QByteArray first = RandomBytes(1536 * 1024, 41);
    QVERIFY(WriteFile(path, first));
    QFile stamp(path);
    QVERIFY(stamp.open(QIODevice::ReadWrite));
    // Backdating by an hour makes the later overwrite give the file a clearly newer time while its
    // size stays the same.
    QVERIFY(stamp.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    stamp.close();
    BrovTransTask task = Upload("changing.bin", "chg");
    task.stConfig.stAsperaSettings.nTargetRate = 512; // 3 s

    TestHost host(m_logConfig);
    const quint64 before = fasp_standin::BytesWrittenForTest();
    host.client.BuildTransferTask(task);
    // Waits until more than 128 KiB have moved, so the first 64 KiB rewritten below have already
    // been copied.
    QTRY_VERIFY_WITH_TIMEOUT(fasp_standin::BytesWrittenForTest() - before > 128 * 1024, 30000);
    // Same size, a new time: its first 64 KiB, which the job has copied.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Overwrites the first 64 KiB without truncating, so the size stays 1.5 MiB.
    QCOMPARE(file.write(RandomBytes(64 * 1024, 42)), qint64(64 * 1024));
    file.close();
    // Checks the premise: at 512 KB/s the 1.5 MiB file takes about 3 s, so it must still be in
    // flight here.
    QVERIFY2(!QFile::exists(Remote("chg/changing.bin")), "the upload ended before the source changed");

    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    // Exactly one retry, caused by the change, then success: the final remote bytes equal the
    // rewritten source.
    QCOMPARE(host.retried.size(), 1);
    const QString error = host.retried.first().strError;
    QVERIFY2(error.startsWith(path + " changed during the upload: "), qPrintable(error));
    QVERIFY(host.failed.isEmpty());
    QCOMPARE(ReadAllBytes(Remote("chg/changing.bin")), ReadAllBytes(path));
}

void TestBrovAspera::missingAscpFailsItsTasksAndUdtTasksRun()
{
    // Points the ascp program at a path that does not exist, so only Aspera sessions fail.
    fasp_standin::SetAscpProgramForTest(m_dir.filePath("nowhere/ascp"));
    const QString mount = m_dir.filePath("udt-mount");
    QVERIFY(QDir().mkpath(mount));
    ServerProcess server;
    QVERIFY(server.Start(mount));

    QVERIFY(WriteFile(m_local + "/up/a.bin", "aspera"));
    QVERIFY(WriteFile(m_local + "/up/b.bin", "udt"));
    BrovTransTask aspera = Upload("a.bin", "x");
    BrovTransTask udt = Upload("b.bin", "/x");
    // This task goes by TM_BROV to a local UDT server, to show that the Aspera failure does not
    // hold back other methods.
    udt.stConfig.eUploadMethod = TM_BROV;
    udt.stConfig.strId = "udt";
    udt.stConfig.strUserPath = "/user";
    udt.stConfig.strAppKey = "render";
    udt.stConfig.strAppVersion = "1.0";
    udt.stConfig.stBrovConfig.strHost = "127.0.0.1";
    udt.stConfig.stBrovConfig.strPort = QString::number(server.port());
    udt.stConfig.stBrovConfig.strUserName = "tester";
    udt.stConfig.stBrovConfig.nMss = 1500;

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks({aspera, udt});
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    QCOMPARE(host.finished.first().strFileName, QString("b.bin"));
    // The server stores the upload under its mount, at farm, then the user path, then the target.
    QCOMPARE(ReadAllBytes(mount + "/farm/user/x/b.bin"), QByteArray("udt"));
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaUploadSessionH.count:0"), 30000);
    QVERIFY(Log().contains("ascp program missing at"));
    QVERIFY(Log().contains("session(error) with desc: ascp.exe missing.!"));
    // No session can run the Aspera task, and no retry changes that: it
    // fails with why at once, its retry unused (the server is not away).
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    QCOMPARE(host.failed.first().strFileName, QString("a.bin"));
    QCOMPARE(host.failed.first().strError, QString("ascp.exe missing."));
    QCOMPARE(host.retried.size(), 0);
    QCOMPARE(host.outages.size(), 0);
    QCOMPARE(host.finished.size(), 1);
    server.Stop();
}

void TestBrovAspera::fileErrorRetriesThenFails()
{
    fasp_standin::Faults faults;
    faults.failNthFile = 1; // the first file of every job
    fasp_standin::SetFaultsForTest(faults);
    QVERIFY(WriteFile(m_local + "/up/bad.bin", "bad"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Upload("bad.bin", "e"));
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    QCOMPARE(host.retried.size(), 1);
    // The single retry carries retryNum 0, so its failure is final.
    QCOMPARE(host.retried.first().stConfig.retryNum, qint64(0));
    QVERIFY(host.failed.first().strError.contains("injected failure"));
    QVERIFY(host.finished.isEmpty());
    // At least two session deletions, one for the first try and one for the retry.
    QTRY_VERIFY_WITH_TIMEOUT(Log().count("deleted m_AsperaUploadSessionH.count:0") >= 2, 30000);
}

void TestBrovAspera::nameNoLocalFileIsGivenFails_data()
{
    // Control characters from the C0 and C1 ranges; the expected error shows the code as two hex
    // digits, e.g. 0x0a gives odd\x0aname.max.
    QTest::addColumn<ushort>("control");
    QTest::newRow("line feed") << ushort(0x0a);
    QTest::newRow("next line (C1)") << ushort(0x85);
    QTest::newRow("control sequence introducer (C1)") << ushort(0x9b);
}

// A download whose name holds a control character is refused with the
// reason every method gives, at once (no retry changes it), and never
// written.
void TestBrovAspera::nameNoLocalFileIsGivenFails()
{
    QFETCH(ushort, control);
    const QString name = QStringLiteral("odd%1name.max").arg(QChar(control));
    QVERIFY(WriteFile(Remote("scenes/" + name), "served"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Download("scenes", name, m_local + "/down"));
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
    QCOMPARE(host.retried.size(), 0);
    QCOMPARE(host.failed.first().strError,
        QStringLiteral("odd\\x%1name.max is not fetched: its name holds a control character (a line break, a tab or "
                       "the like), which is not written into a local file name")
            .arg(control, 2, 16, QChar('0')));
    QVERIFY(host.finished.isEmpty());
    // Hidden and system entries are listed too, so no partial or temporary file may remain either.
    QVERIFY(QDir(m_local + "/down").entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
}

void TestBrovAspera::strayFileErrorGivesNoExtraResult()
{
    fasp_standin::Faults faults;
    faults.strayFileError = true;
    fasp_standin::SetFaultsForTest(faults);
    QVERIFY(WriteFile(m_local + "/up/one.bin", "1"));
    QVERIFY(WriteFile(m_local + "/up/two.bin", "2"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Upload("one.bin", "s"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    // The injected stray error must be logged as ignored, not turned into a failed or retried
    // task.
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("without a task in flight, ignored"), 30000);
    // The same session goes on with the next task.
    host.client.BuildTransferTask(Upload("two.bin", "s"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 30000);
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.retried.isEmpty());
    // A single job for both files shows that the stray error did not end the session.
    QCOMPARE(Log().count("Create an aspera job("), 1);
}

void TestBrovAspera::jobRefusingFilesFailsTaskAndEndsSession()
{
    fasp_standin::Faults faults;
    // Adding the file to the job fails, which is expected to send the task to retry and end the
    // session.
    faults.refuseAddSource = true;
    fasp_standin::SetFaultsForTest(faults);
    QVERIFY(WriteFile(m_local + "/up/r.bin", "r"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Upload("r.bin", "r"));
    QTRY_COMPARE_WITH_TIMEOUT(host.retried.size(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaUploadSessionH.count:0"), 30000);
    QVERIFY(host.retried.first().strError.contains("Error occurs before sending!"));

    // The retry reaches a new session once the job takes files again.
    fasp_standin::SetFaultsForTest({});
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QCOMPARE(ReadAllBytes(Remote("r/r.bin")), QByteArray("r"));
    QVERIFY(host.failed.isEmpty());
}

void TestBrovAspera::jobNeverReadyEndsSession()
{
    fasp_standin::Faults faults;
    faults.neverReady = true;
    fasp_standin::SetFaultsForTest(faults);
    // A 500 ms ready timeout makes the never-ready session give up quickly; the log line checked
    // below names that value.
    qor_asperaNew::SetReadyTimeoutForTest(500);
    QVERIFY(WriteFile(m_local + "/up/w.bin", "w"));

    TestHost host(m_logConfig);
    BrovTransTask task = Upload("w.bin", "w");
    task.stConfig.retryNum = std::numeric_limits<qint64>::max(); // sessions fail until the fault is gone
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("not ready after 500 ms"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaUploadSessionH.count:0"), 30000);
    // While the fault lasts, the task neither fails nor finishes: its unbounded retry budget keeps
    // it waiting.
    QVERIFY(host.failed.isEmpty() && host.finished.isEmpty());

    // The task was never taken: a later session carries it.
    fasp_standin::SetFaultsForTest({});
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
}

void TestBrovAspera::sessionThatCannotStartEndsEveryTask_data()
{
    QTest::addColumn<bool>("refuseLogIn"); // else the job never becomes ready
    QTest::addColumn<QString>("reason");
    // The test expects 3 × (sessions − 1) retries: none for a refused log-in, 3 for a job that is
    // never ready.
    QTest::addColumn<int>("sessions"); // of the server, either direction
    QTest::newRow("refused log-in: nothing a retry changes") << true << "authentication failed for user tester" << 1;
    QTest::newRow("job never ready") << false << "aspera job not ready in time" << 2;
}

// A session whose job does not come up is an outage of its server: every
// task waiting for it spends its one try of the outage, and one more every
// try period (a second here), so two uploads and a download with one retry
// each fail with the session's reason after two sessions of the server or
// more, of either direction; a refused log-in fails them with the first.
void TestBrovAspera::sessionThatCannotStartEndsEveryTask()
{
    QFETCH(bool, refuseLogIn);
    QFETCH(QString, reason);
    QFETCH(int, sessions);
    fasp_standin::Faults faults;
    if (refuseLogIn)
        faults.refuseUser = "tester";
    else
        faults.neverReady = true;
    fasp_standin::SetFaultsForTest(faults);
    if (!refuseLogIn)
        qor_asperaNew::SetReadyTimeoutForTest(500);
    // A 1 s try period lets the next try of the outage come soon; the scope guard resets it even
    // when a check returns early.
    BrovOutages::SetTryPeriodForTest(1000);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });
    QVERIFY(WriteFile(m_local + "/up/a.bin", "a"));
    QVERIFY(WriteFile(m_local + "/up/b.bin", "b"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks({Upload("a.bin", "w"), Upload("b.bin", "w"), Download("r", "c.bin", m_local)});
    // All three tasks must exist before failures are counted.
    QTRY_COMPARE_WITH_TIMEOUT(host.created.size(), 3, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 3, 60000);
    // An outage is the server's: a failed start of either direction charges
    // the tasks of both, so a direction may end its tasks without a session
    // of its own. Every session made ends.
    const auto made = [this](const char* kind) {
        // Counts session starts of one direction in the log; the regex accepts any word inside the
        // parentheses.
        return Log().count(
            QRegularExpression(QStringLiteral("Starting to create aspera session\\(\\w+\\): %1").arg(kind)));
    };
    if (made("Upload") > 0)
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaUploadSessionH.count:0"), 30000);
    if (made("Download") > 0)
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaDownloadSessionH.count:0"), 30000);
    QTest::qWait(1000); // nothing more comes
    QCOMPARE(host.failed.size(), 3);
    QVERIFY(host.finished.isEmpty());
    QSet<qint64> ids;
    for (const BrovTransTask& failed : qAsConst(host.failed)) {
        ids << failed.nId;
        QCOMPARE(failed.strError, reason);
    }
    // Three distinct ids: each task fails once and none fails twice.
    QCOMPARE(ids.size(), 3);
    QCOMPARE(host.retried.size(), 3 * (sessions - 1));
    for (const BrovTransTask& retried : qAsConst(host.retried))
        QCOMPARE(retried.stConfig.retryNum, qint64(0));
    const int uploads = made("Upload");
    const int downloads = made("Download");
    const QString counts = QStringLiteral("%1 upload and %2 download sessions").arg(uploads).arg(downloads);
    if (refuseLogIn)
        QVERIFY2(uploads == 1 && downloads == 1, qPrintable(counts));
    else
        QVERIFY2(uploads + downloads >= sessions, qPrintable(counts));
    // The outage is told once; a refused log-in is none.
    QCOMPARE(host.outages.size(), refuseLogIn ? 0 : 1);
}

void TestBrovAspera::idleSessionEndsAndNextTaskGetsANewOne()
{
    // Five idle ticks close the session soon after its file ends, so the next task needs a new
    // job; hence two creations.
    qor_asperaNew::SetIdleTicksForTest(5);
    QVERIFY(WriteFile(m_local + "/up/i1.bin", "1"));
    QVERIFY(WriteFile(m_local + "/up/i2.bin", "2"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Upload("i1.bin", "i"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("start tickcount reach 18000 close sessionId:"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_AsperaUploadSessionH.count:0"), 30000);
    QVERIFY(Log().contains("finished!"));

    host.client.BuildTransferTask(Upload("i2.bin", "i"));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 30000);
    QCOMPARE(Log().count("Create an aspera job("), 2);
    QVERIFY(host.failed.isEmpty() && host.retried.isEmpty());
}

void TestBrovAspera::shutdownStopsRunningJob()
{
    QVERIFY(WriteFile(m_local + "/up/long.bin", RandomBytes(4 * 1024 * 1024, 13)));
    BrovTransTask task = Upload("long.bin", "down");
    task.stConfig.stAsperaSettings.nTargetRate = 512; // 8 s: still running at shutdown
    QElapsedTimer timer;
    {
        TestHost host(m_logConfig);
        host.client.BuildTransferTask(task);
        QTRY_VERIFY_WITH_TIMEOUT(!host.progress.isEmpty(), 30000);
        timer.start();
    }
    // The destructor cancels and stops the job and waits for its session to
    // go down, well before the file would have arrived.
    QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!QFile::exists(Remote("down/long.bin")));
    // The partial .aspx file stays on the remote side, showing the job was stopped partway through
    // the file.
    QVERIFY(QFile::exists(Remote("down/long.bin.aspx")));
}

void TestBrovAspera::accountsNeverShareASession()
{
    fasp_standin::Faults faults;
    // The second account's log-in is refused, so if its task shared the first account's session it
    // would wrongly succeed.
    faults.refuseUser = "mallory";
    fasp_standin::SetFaultsForTest(faults);
    QVERIFY(WriteFile(m_local + "/up/mine.bin", "mine"));
    QVERIFY(WriteFile(m_local + "/up/theirs.bin", "theirs"));
    BrovTransTask mine = Upload("mine.bin", "acct");
    BrovTransTask theirs = Upload("theirs.bin", "acct");
    theirs.stConfig.stAsperaSettings.strUser = "mallory";

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks({mine, theirs});
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QCOMPARE(host.finished.first().strFileName, QString("mine.bin"));
    // At the limit of one session, the idle session of the first account
    // gives way; mallory's own session is then refused.
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" gives way: "), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("authentication failed for user mallory"), 30000);
    // A short wait shows that the refused account's file does not finish late.
    QTest::qWait(500);
    QCOMPARE(host.finished.size(), 1);
    QVERIFY(!QFile::exists(Remote("acct/theirs.bin")));
}

void TestBrovAspera::nextFileDoesNotWaitForTheTick_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("upload") << int(CT_UPLOAD);
    QTest::newRow("download") << int(CT_DOWNLOAD);
}

// The job gets its first file once its session is up, and each next one
// the moment the last ended: with a feeding tick of an hour every file
// still moves.
void TestBrovAspera::nextFileDoesNotWaitForTheTick()
{
    QFETCH(int, type);
    const bool upload = type == CT_UPLOAD;
    // With a one-hour feeding tick, files move only if each is fed the moment the last one ends;
    // cleanup resets the interval.
    qor_asperaNew::SetFeedIntervalForTest(3600 * 1000);
    const int files = 12;
    QList<BrovTransTask> tasks;
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        // RandomBytes seeded by the index lets the check regenerate each file's content instead of
        // storing it.
        QVERIFY(WriteFile((upload ? m_local + "/up" : Remote("many")) + "/" + name, RandomBytes(1024, quint32(i))));
        tasks << (upload ? Upload(name, "many") : Download("many", name, m_local + "/down"));
    }
    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(tasks);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), files, 60000);
    QVERIFY(host.failed.isEmpty());
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        QCOMPARE(
            ReadAllBytes((upload ? Remote("many") : m_local + "/down") + "/" + name), RandomBytes(1024, quint32(i)));
    }
}

// Runs without a GUI; the event loop still delivers the client's queued signals.
QTEST_GUILESS_MAIN(TestBrovAspera)
#include "tst_brov_aspera.moc"
