// Intake through BrovClient with a real event loop: batches are built by the
// scheduling pass (shortened for the test) and announced with SigCreate and
// SigExistTasks in the order the host must see them.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_session_state.h"
#include <brov_client_test_support.h>
#include <project_tree.h>

#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace brovtest;

namespace {

struct Event
{
    QString signal; // "create" or "exist"
    int type = 0;
    QList<BrovTransTask> tasks;
};

// Lives in the test thread: the client's signals reach it queued, in order.
class Recorder : public QObject
{
public:
    explicit Recorder(BrovClient* client)
    {
        connect(client, &BrovClient::SigCreate, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
            events.append({QStringLiteral("create"), int(type), tasks});
        });
        connect(client, &BrovClient::SigExistTasks, this, [this](QList<BrovTransTask> tasks) {
            events.append({QStringLiteral("exist"), 0, tasks});
            ++batchesSeen;
        });
    }
    QList<Event> events;
    int batchesSeen = 0;
};

QStringList Names(const QList<BrovTransTask>& tasks)
{
    QStringList names;
    for (const BrovTransTask& t : tasks)
        names << t.strFileName;
    names.sort();
    return names;
}

} // namespace

class TestBrovIntake : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mixedBatchIsAnnouncedPerTypeInAscendingOrder();
    void idsAreKeptOrGiven();
    void equalTasksInOneBatchAreBothAnnounced();
    void heldTaskIsReportedAsExisting();
    void folderUploadWalksBreadthFirst_data();
    void folderUploadWalksBreadthFirst();
    void missingFolderGivesOnlyItsFolderCreation();
    void folderLinkLoopEnds();
    void projectFolderLinks_data();
    void projectFolderLinks();
    void folderForTwoServersReachesBoth_data();
    void folderForTwoServersReachesBoth();
    void pauseAllMarksPendingBatch();
    void cancelAllDropsPendingBatch();
    void emptyBatchEmitsNothing();
    void batchesHandedOverOneByOneAreBuiltWithoutAPass();
    void startPausedTaskSortsTasks();
    void logsThroughPropertyFile();
    void badPropertyFileFallsBack();
    void noEventLoopNoScheduling();
    void sessionStartingAtShutdownEndsWithTheClient();

private:
    QTemporaryDir m_dir;
    BrovClient* m_client = nullptr;
    Recorder* m_recorder = nullptr;
    QString m_log;
};

void TestBrovIntake::initTestCase()
{
    QVERIFY(m_dir.isValid());
    BrovClientPrivate::SetTimerIntervalsForTest(50, 60000);
    m_log = m_dir.filePath("brov.log");
}

void TestBrovIntake::init()
{
    m_client = new BrovClient(WriteLogProperties(m_dir, m_log));
    m_recorder = new Recorder(m_client);
}

void TestBrovIntake::cleanup()
{
    delete m_recorder;
    delete m_client;
    m_recorder = nullptr;
    m_client = nullptr;
}

void TestBrovIntake::mixedBatchIsAnnouncedPerTypeInAscendingOrder()
{
    m_client->BuildTransferTasks({MakeTask(CT_UPLOAD, "A"), MakeTask(CT_DOWNLOAD, "B"), MakeTask(CT_UPLOAD, "C"),
        MakeTask(BROVCMDTYPE(7), "dropped"), MakeTask(CT_LIST, "L")});
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    const QList<Event>& ev = m_recorder->events;
    QCOMPARE(ev.size(), 4);
    QCOMPARE(ev[0].type, int(CT_DOWNLOAD));
    QCOMPARE(Names(ev[0].tasks), QStringList{"B"});
    QCOMPARE(ev[1].type, int(CT_UPLOAD));
    QCOMPARE(ev[1].tasks[0].strFileName, QStringLiteral("A"));
    QCOMPARE(ev[1].tasks[1].strFileName, QStringLiteral("C"));
    QCOMPARE(ev[2].type, int(CT_LISTDIR));
    QCOMPARE(ev[2].tasks[0].eType, CT_LISTDIR);
    QCOMPARE(ev[3].signal, QStringLiteral("exist"));
    QVERIFY(ev[3].tasks.isEmpty());
}

void TestBrovIntake::idsAreKeptOrGiven()
{
    BrovTransTask kept = MakeTask(CT_UPLOAD, "kept");
    kept.nId = 17;
    m_client->BuildTransferTasks({kept, MakeTask(CT_UPLOAD, "given")});
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    const QList<BrovTransTask> tasks = m_recorder->events[0].tasks;
    QCOMPARE(tasks[0].nId, qint64(17));
    QVERIFY(tasks[1].nId >= 0 && tasks[1].nId <= 4294967295LL);
    QCOMPARE(tasks[1].nStatus, 0);
}

void TestBrovIntake::equalTasksInOneBatchAreBothAnnounced()
{
    m_client->BuildTransferTasks({MakeTask(CT_DOWNLOAD, "same"), MakeTask(CT_DOWNLOAD, "same")});
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    const QList<BrovTransTask> tasks = m_recorder->events[0].tasks;
    QCOMPARE(tasks.size(), 2);
    QVERIFY(tasks[0].nId != tasks[1].nId);
}

void TestBrovIntake::heldTaskIsReportedAsExisting()
{
    BrovTransTask queued = MakeTask(CT_UPLOAD, "held", "/src", "/dst");
    queued.nId = 5;
    m_client->DispatchTransTask(queued);

    BrovTransTask again = MakeTask(CT_UPLOAD, "held", "/src", "/dst"); // nId -1
    m_client->BuildTransferTasks({again, MakeTask(CT_UPLOAD, "new")});
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    const QList<Event>& ev = m_recorder->events;
    QCOMPARE(ev.size(), 2);
    QCOMPARE(Names(ev[0].tasks), QStringList{"new"});
    QCOMPARE(ev[1].tasks.size(), 1);
    QCOMPARE(ev[1].tasks[0].nId, qint64(-1)); // exactly as the host gave it
    QCOMPARE(ev[1].tasks[0].strFileName, QStringLiteral("held"));
}

void TestBrovIntake::folderUploadWalksBreadthFirst_data()
{
    QTest::addColumn<QString>("given"); // the folder as the host names it ("" : absolute)
    QTest::newRow("absolute path") << QString();
    // A host's relative path is the working folder's: its top files went
    // to /t/D/<the relative path> before.
    QTest::newRow("relative path") << QStringLiteral("D");
    QTest::newRow("relative path with a dot") << QStringLiteral("./D/");
}

void TestBrovIntake::folderUploadWalksBreadthFirst()
{
    QFETCH(QString, given);
    QTemporaryDir tree;
    const QString d = tree.filePath("D");
    QVERIFY(WriteFile(d + "/f1", "1"));
    QVERIFY(WriteFile(d + "/f2", "2"));
    QVERIFY(WriteFile(d + "/s/f3", "3"));
    QVERIFY(QDir().mkpath(d + "/e"));
    const QString working = QDir::currentPath();
    const auto back = qScopeGuard([&] { QDir::setCurrent(working); });
    QVERIFY(QDir::setCurrent(tree.path()));

    BrovTransTask folder = MakeTask(CT_UPLOADDIR, QString(), given.isEmpty() ? d : given, "/t");
    folder.nGroupId = 77;
    m_client->BuildTransferTask(folder);
    QTRY_COMPARE(m_recorder->batchesSeen, 1);

    const QList<Event>& ev = m_recorder->events;
    QCOMPARE(ev.size(), 5);
    QCOMPARE(ev[0].type, int(CT_MKDIR));
    QCOMPARE(ev[0].tasks.size(), 1);
    QCOMPARE(ev[0].tasks[0].strTargetPath, QStringLiteral("/t/D"));
    QCOMPARE(ev[0].tasks[0].nGroupId, qint64(77));

    QCOMPARE(ev[1].type, int(CT_UPLOAD));
    QCOMPARE(Names(ev[1].tasks), (QStringList{"f1", "f2"}));
    for (const BrovTransTask& t : ev[1].tasks) {
        QCOMPARE(t.strTargetPath, QStringLiteral("/t/D/"));
        QCOMPARE(t.strSourcePath, d);
        QCOMPARE(t.nGroupId, qint64(77));
        QVERIFY(t.nId != -1);
    }

    // s and e come in the file system's order.
    bool sawS = false;
    bool sawE = false;
    for (int i = 2; i <= 3; ++i) {
        if (ev[i].type == CT_UPLOAD) {
            QCOMPARE(Names(ev[i].tasks), QStringList{"f3"});
            QCOMPARE(ev[i].tasks[0].strTargetPath, QStringLiteral("/t/D/s"));
            QCOMPARE(QDir(ev[i].tasks[0].strSourcePath).canonicalPath(), QDir(d + "/s").canonicalPath());
            sawS = true;
        } else {
            QCOMPARE(ev[i].type, int(CT_MKDIR));
            QCOMPARE(ev[i].tasks[0].strTargetPath, QStringLiteral("/t/D/e"));
            sawE = true;
        }
    }
    QVERIFY(sawS && sawE);
    QCOMPARE(ev[4].signal, QStringLiteral("exist"));
    QVERIFY(ev[4].tasks.isEmpty());
}

void TestBrovIntake::missingFolderGivesOnlyItsFolderCreation()
{
    m_client->BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), m_dir.filePath("nowhere/N"), "\\t\\"));
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    const QList<Event>& ev = m_recorder->events;
    QCOMPARE(ev.size(), 2);
    QCOMPARE(ev[0].type, int(CT_MKDIR));
    QCOMPARE(ev[0].tasks[0].strTargetPath, QStringLiteral("/t/N"));
}

void TestBrovIntake::folderLinkLoopEnds()
{
    QTemporaryDir tree;
    const QString d = tree.filePath("D");
    QVERIFY(WriteFile(d + "/f1", "1"));
    QVERIFY(QFile::link(d, d + "/loop")); // D/loop -> D
    QVERIFY(WriteFile(d + "/sub/f2", "2"));
    QVERIFY(QFile::link(d, d + "/sub/back")); // D/sub/back -> D

    m_client->BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), d, "/t"));
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    QStringList uploads;
    QStringList loops;
    for (const Event& e : m_recorder->events) {
        if (e.type != CT_UPLOAD)
            continue;
        for (const BrovTransTask& t : e.tasks)
            (t.strError.isEmpty() ? uploads : loops) << t.strFileName;
    }
    uploads.sort();
    loops.sort();
    QCOMPARE(uploads, (QStringList{"f1", "f2"}));
    // Each link back up fails naming it.
    QCOMPARE(loops, (QStringList{"back", "loop"}));
}

// Every path of a project folder as `cp -rL` gives it: a folder linked twice
// is sent under each path, and what cannot be sent fails naming it.
void TestBrovIntake::projectFolderLinks_data()
{
    projecttree::addRows();
}

void TestBrovIntake::projectFolderLinks()
{
    QFETCH(QString, path);
    QFETCH(QString, outcome);
    QFETCH(bool, failed);
    QTemporaryDir tree;
    const QString project = tree.filePath("proj");
    QVERIFY(projecttree::make(project));

    m_client->BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), project, "/t"));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->batchesSeen, 1, 30000);
    QList<BrovTransTask> announced;
    QStringList made;
    for (const Event& e : m_recorder->events) {
        if (e.type == CT_UPLOAD)
            announced += e.tasks;
        for (const BrovTransTask& t : e.tasks)
            made << (e.type == CT_MKDIR ? t.strTargetPath : QString());
    }
    QMap<QString, BrovTransTask> uploads;
    const QString wrong = projecttree::announcedWrong(project, QStringLiteral("/t"), announced, made, &uploads);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    const BrovTransTask task = uploads.value(path);
    QCOMPARE(task.strTargetPath, "/t/proj/" + QFileInfo(path).path());
    if (failed) {
        QVERIFY2(task.strError.startsWith(task.strFileName + " is not sent: " + outcome), qPrintable(task.strError));
    } else {
        QVERIFY2(task.strError.isEmpty(), qPrintable(task.strError));
        QCOMPARE(ReadAllBytes(task.strSourcePath + '/' + task.strFileName), projecttree::contentOf(outcome));
    }
}

// One folder for two servers in one batch: each server's entries are its
// own tasks, even when the host dispatches the first server's at once (as
// a host does whose dispatch runs while the second folder is walked).
void TestBrovIntake::folderForTwoServersReachesBoth_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("sameServer");
    QTest::newRow("udt") << int(TM_BROV) << false;
    QTest::newRow("ftp") << int(TM_FTP) << false;
    QTest::newRow("fasp") << int(TM_ASPERA) << false;
    // The same server twice: one task each, the second already queued.
    QTest::newRow("udt, the same server twice") << int(TM_BROV) << true;
}

void TestBrovIntake::folderForTwoServersReachesBoth()
{
    QFETCH(int, method);
    QFETCH(bool, sameServer);
    QTemporaryDir tree;
    const QString d = tree.filePath("shot");
    for (const char* sub : {"a", "b"}) {
        for (int i = 0; i < 3; ++i)
            QVERIFY(WriteFile(QStringLiteral("%1/%2/f%3").arg(d).arg(QLatin1String(sub)).arg(i), "x"));
    }
    QList<BrovTransTask> folders;
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        BrovTransTask folder = MakeTask(CT_UPLOADDIR, QString(), d, "/pub");
        BrovTransConfig& config = folder.stConfig;
        config.eUploadMethod = TransferMethod(method);
        config.stBrovConfig.strHost = config.stFtpSettings.strHost = config.stAsperaSettings.strHost
            = QLatin1String(sameServer ? "127.0.0.1" : host);
        // No session gets anywhere: the test is about what reaches the queue.
        config.stBrovConfig.strPort = config.stFtpSettings.strPort = config.stAsperaSettings.strPort
            = QStringLiteral("no port");
        folders << folder;
    }
    // Dispatched the moment each is announced.
    QList<BrovTransTask> uploads;
    connect(
        m_client, &BrovClient::SigCreate, m_client,
        [&](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
            for (const BrovTransTask& task : tasks)
                m_client->DispatchTransTask(task);
            if (type == CT_UPLOAD)
                uploads += tasks;
        },
        Qt::DirectConnection);
    m_client->BuildTransferTasks(folders);
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    QStringList reached;
    for (const BrovTransTask& task : qAsConst(uploads))
        reached << task.stConfig.stBrovConfig.strHost + QLatin1Char(' ') + task.strFileName;
    reached.sort();
    // Each name twice a server: once in each sub-folder.
    QStringList expected;
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        for (int i = 0; i < 3 && !(sameServer && QLatin1String(host) != QLatin1String("127.0.0.1")); ++i)
            expected << QStringLiteral("%1 f%2").arg(QLatin1String(host)).arg(i)
                     << QStringLiteral("%1 f%2").arg(QLatin1String(host)).arg(i);
    }
    expected.sort();
    QCOMPARE(reached, expected);
}

void TestBrovIntake::pauseAllMarksPendingBatch()
{
    QTemporaryDir tree;
    QVERIFY(WriteFile(tree.filePath("P/x"), "x"));
    // No event loop runs between these calls, so no pass can take the batch.
    m_client->BuildTransferTasks({MakeTask(CT_UPLOAD, "A"), MakeTask(CT_UPLOADDIR, QString(), tree.filePath("P"), "/t"),
        MakeTask(CT_DOWNLOAD, "B")});
    m_client->CancelAll(CT_UPLOAD);
    m_client->PauseAll(CT_UPLOAD); // the later mark replaces the earlier one
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    for (const Event& e : m_recorder->events) {
        for (const BrovTransTask& t : e.tasks)
            QCOMPARE(t.nStatus, t.eType == CT_MKDIR ? 0 : int(SS_PAUSE_ALL));
    }
    QCOMPARE(m_recorder->events.size(), 5); // B; A; mkdir P; x; exist
}

void TestBrovIntake::cancelAllDropsPendingBatch()
{
    m_client->BuildTransferTasks({MakeTask(CT_DOWNLOAD, "gone"), MakeTask(CT_UPLOAD, "gone too")});
    m_client->BuildTransferTasks({MakeTask(CT_UPLOAD, "other direction")});
    m_client->CancelAll(CT_DOWNLOAD);
    m_client->BuildTransferTasks({MakeTask(CT_DOWNLOAD, "after")});
    QTRY_COMPARE(m_recorder->batchesSeen, 2);
    QTest::qWait(200); // a few more passes: the dropped batch stays silent
    QCOMPARE(m_recorder->batchesSeen, 2);
    const QList<Event>& ev = m_recorder->events;
    QCOMPARE(ev.size(), 4);
    QCOMPARE(Names(ev[0].tasks), QStringList{"other direction"});
    QCOMPARE(Names(ev[2].tasks), QStringList{"after"});
}

void TestBrovIntake::emptyBatchEmitsNothing()
{
    m_client->BuildTransferTasks({});
    m_client->BuildTransferTasks({MakeTask(CT_UPLOAD, "x")});
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    QCOMPARE(m_recorder->events.size(), 2);
}

// A host that hands its requests over one by one (the upload program does,
// one per request) sees each built at once, oldest first, not one a pass:
// here no pass comes while the test runs.
void TestBrovIntake::batchesHandedOverOneByOneAreBuiltWithoutAPass()
{
    cleanup();
    BrovClientPrivate::SetTimerIntervalsForTest(600000, 60000);
    const auto restore = qScopeGuard([] { BrovClientPrivate::SetTimerIntervalsForTest(50, 60000); });
    init();
    QStringList handed;
    for (int i = 0; i < 5; ++i) {
        handed << QStringLiteral("f%1").arg(i);
        m_client->BuildTransferTask(MakeTask(CT_UPLOAD, handed.last()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->batchesSeen, 5, 30000);
    QStringList built;
    for (const Event& e : qAsConst(m_recorder->events)) {
        for (const BrovTransTask& t : e.tasks)
            built << t.strFileName;
    }
    QCOMPARE(built, handed);
}

void TestBrovIntake::startPausedTaskSortsTasks()
{
    BrovTransTask held = MakeTask(CT_DOWNLOAD, "held");
    held.nId = 3;
    m_client->DispatchTransTask(held);

    QSignalSpy start(m_client, &BrovClient::SigStart);
    QSignalSpy exist(m_client, &BrovClient::SigExistTasks);
    BrovTransTask heldAgain = MakeTask(CT_DOWNLOAD, "held");
    heldAgain.nId = 99;
    m_client->StartPausedTask({MakeTask(CT_DOWNLOAD, "fresh"), heldAgain}, CT_DOWNLOAD);
    QCOMPARE(start.count(), 1);
    QCOMPARE(exist.count(), 1);
    const auto started = start[0][0].value<QList<BrovTransTask>>();
    QCOMPARE(started.size(), 1);
    QVERIFY(started[0].nId >= 0);
    const auto existing = exist[0][0].value<QList<BrovTransTask>>();
    QCOMPARE(existing.size(), 1);
    QCOMPARE(existing[0].nId, qint64(99));

    m_client->StartPausedTask({}, CT_UPLOAD);
    QCOMPARE(start.count(), 2);
    QVERIFY(start[1][0].value<QList<BrovTransTask>>().isEmpty());
    QCOMPARE(exist.count(), 2);

    // Dispatching an id-less task does nothing; id 0 is a real id.
    BrovTransTask noId = MakeTask(CT_DOWNLOAD, "held");
    m_client->DispatchTransTask(noId);
    QSignalSpy append(m_client, &BrovClient::SigAppendTransTask);
    m_client->DispatchTransTask(QList<BrovTransTask>{}, CT_UPLOAD);
    QCOMPARE(append.count(), 0);
}

void TestBrovIntake::logsThroughPropertyFile()
{
    m_client->BuildTransferTasks({MakeTask(CT_UPLOAD, "logged")});
    QTRY_COMPARE(m_recorder->batchesSeen, 1);
    const QString log = ReadAll(m_log);
    QVERIFY(log.contains("INFO [brov_c:"));
    QVERIFY(log.contains("]BrovClient startup"));
    QVERIFY(log.contains("]SlotBuildTransferTasks taskSize:1 status:0"));
    QVERIFY(log.contains("DEBUG [brov_c_p:"));
    QVERIFY(log.contains("]AppendInitTasks size:1 taskSize:1"));
}

void TestBrovIntake::badPropertyFileFallsBack()
{
    cleanup();
    const QString bad = m_dir.filePath("bad.properties");
    QVERIFY(WriteFile(bad, "log4cpp.rootCategory=DEBUG, X\nlog4cpp.appender.X=no.such.Appender\n"));
    for (const QString& path : {bad, m_dir.filePath("missing.properties")}) {
        BrovClient client(path);
        Recorder recorder(&client);
        client.BuildTransferTask(MakeTask(CT_UPLOAD, "still works"));
        QTRY_COMPARE(recorder.batchesSeen, 1);
    }
    init();
}

void TestBrovIntake::noEventLoopNoScheduling()
{
    cleanup(); // one client at a time: destroying one shuts logging down process-wide
    std::atomic<int> announced{0};
    QThread* host = QThread::create([&announced] {
        BrovClient client; // timers belong to this thread, which never runs an event loop
        QObject::connect(
            &client, &BrovClient::SigCreate, &client, [&announced](QList<BrovTransTask>, BROVCMDTYPE) { ++announced; },
            Qt::DirectConnection);
        client.BuildTransferTask(MakeTask(CT_UPLOAD, "never"));
        QThread::msleep(500); // ten passes' worth
    });
    host->start();
    QVERIFY(host->wait(20000));
    delete host;
    QCOMPARE(announced.load(), 0);
    init();
}

QTEST_GUILESS_MAIN(TestBrovIntake)
void TestBrovIntake::sessionStartingAtShutdownEndsWithTheClient()
{
    // The scheduling pass is about to start a session as the host destroys
    // the client: that session must not start (its thread would outlive
    // the client, and destroying a running thread ends the process). If the
    // machine is too busy for the pass to get there first, nothing races.
    BrovClientPrivate::SetSessionStartDelayForTest(500);
    BrovTransTask task = MakeTask(CT_UPLOAD, "late", "/src", "/dst");
    task.nId = 9;
    task.stConfig.stBrovConfig.strHost = QStringLiteral("127.0.0.1");
    task.stConfig.stBrovConfig.strPort = QStringLiteral("9");
    m_client->DispatchTransTask(task);
    QTest::qWait(200); // the 50 ms pass takes the task and waits
    cleanup(); // ended the process before the mend
    BrovClientPrivate::SetSessionStartDelayForTest(0);
}

#include "tst_brov_intake.moc"
