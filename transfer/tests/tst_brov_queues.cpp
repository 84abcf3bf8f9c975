// The dispatcher's queues, driven directly: taking tasks by method, unready
// tasks and their activation, lookups, limits, and the session slot rule
// case by case. Scheduling passes are invoked by hand; the dispatcher's own
// timers keep their real periods.

#include "brov_c_p.h"
#include <brov_client_test_support.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace brovtest;

// Each case gets a fresh BrovClientPrivate from init and loses it in cleanup, so no queue, running
// list or unready list carries over from one case to the next; each _data slot fills the rows of
// the table-driven case of the same name.
class TestBrovQueues : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void getTaskFiltersByMethod_data();
    void getTaskFiltersByMethod();
    void taskOfAnotherMethodDoesNotBlock();
    void folderTasksGoToUdtSessionsOfTheirType();
    void unreadyTaskWaitsForItsPath();
    void findWaitingTaskTakesUnreadyFirst();
    void findTaskMatchesOnAllIdentityFields();
    void appendReturnsLength();
    void otherTypesHaveNoQueue();
    void maxConcurrence();
    void passWithFailingSessionKeepsTaskWaiting();
    void unknownMethodFailsAtOnce_data();
    void unknownMethodFailsAtOnce();
    void chargedTaskNeverLeavesItsQueue();
    void environmentDoesNotShortenThePass();
    void slotRule_data();
    void slotRule();
    void failedStartRule_data();
    void failedStartRule();

private:
    void RunPass();
    // Owned by the test. environmentDoesNotShortenThePass swaps it for a new one mid-case, and
    // must leave it set so that cleanup can delete it.
    BrovClientPrivate* d = nullptr;
};

void TestBrovQueues::init()
{
    d = new BrovClientPrivate();
}

void TestBrovQueues::cleanup()
{
    delete d;
    d = nullptr;
}

// Runs one scheduling pass by hand, so a case controls exactly when tasks are handed to sessions
// instead of waiting for the dispatcher's timer.
void TestBrovQueues::RunPass()
{
    // BlockingQueuedConnection runs the slot in d's thread and returns only when it has finished.
    // Qt deadlocks such a call made into the caller's own thread, so this relies on d running
    // elsewhere. invokeMethod returns false for a name it cannot find, so the check also catches a
    // misspelt slot.
    QVERIFY(QMetaObject::invokeMethod(d, "CheckSession", Qt::BlockingQueuedConnection));
}

// Each row dispatches one task with both methods set, then asks for it with askingMethod. Uploads
// are matched on eUploadMethod and downloads on eDownloadMethod. In the last row, a download whose
// upload method is TM_BROV is not handed to a TM_BROV request, because its download method is FTP.
void TestBrovQueues::getTaskFiltersByMethod_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("uploadMethod");
    QTest::addColumn<int>("downloadMethod");
    QTest::addColumn<int>("askingMethod");
    QTest::addColumn<bool>("handed");
    QTest::newRow("upload brov to brov") << int(CT_UPLOAD) << int(TM_BROV) << int(TM_FTP) << int(TM_BROV) << true;
    QTest::newRow("upload brov to aspera")
        << int(CT_UPLOAD) << int(TM_BROV) << int(TM_ASPERA) << int(TM_ASPERA) << false;
    QTest::newRow("upload ftp to ftp") << int(CT_UPLOAD) << int(TM_FTP) << int(TM_BROV) << int(TM_FTP) << true;
    QTest::newRow("download uses download method")
        << int(CT_DOWNLOAD) << int(TM_BROV) << int(TM_FTP) << int(TM_FTP) << true;
    QTest::newRow("download ignores upload method")
        << int(CT_DOWNLOAD) << int(TM_BROV) << int(TM_FTP) << int(TM_BROV) << false;
}

void TestBrovQueues::getTaskFiltersByMethod()
{
    QFETCH(int, type);
    QFETCH(int, uploadMethod);
    QFETCH(int, downloadMethod);
    QFETCH(int, askingMethod);
    QFETCH(bool, handed);
    BrovTransTask task = MakeTask(BROVCMDTYPE(type), "f");
    task.nId = 1;
    task.stConfig.eUploadMethod = TransferMethod(uploadMethod);
    task.stConfig.eDownloadMethod = TransferMethod(downloadMethod);
    d->DispatchTransTask(task);

    // out starts filled with another task. On a miss its nId is expected to read -1, and on a hit
    // to carry the dispatched id 1.
    BrovTransTask out = MakeTask(CT_UPLOAD, "stale");
    QCOMPARE(d->GetTask(BROVCMDTYPE(type), out, TransferMethod(askingMethod)), handed);
    QCOMPARE(out.nId, handed ? qint64(1) : qint64(-1));
    // A task handed out is running, no longer findable as waiting.
    QCOMPARE(d->FindTask(task).nId, handed ? qint64(-1) : qint64(1));
}

void TestBrovQueues::taskOfAnotherMethodDoesNotBlock()
{
    BrovTransTask ftp = MakeTask(CT_UPLOAD, "ftp");
    ftp.nId = 1;
    ftp.stConfig.eUploadMethod = TM_FTP;
    BrovTransTask brov = MakeTask(CT_UPLOAD, "brov");
    brov.nId = 2;
    BrovTransTask brov2 = MakeTask(CT_UPLOAD, "brov2");
    brov2.nId = 3;
    // The queue order is ftp, brov, brov2. brov and brov2 keep the default upload method, which
    // the TM_BROV requests below show to be TM_BROV.
    d->AppendTransTask({ftp, brov, brov2}, CT_UPLOAD);
    BrovTransTask out;
    // A UDT session passes the FTP task at the front and keeps the order of its own.
    QVERIFY(d->GetTask(CT_UPLOAD, out, TM_BROV));
    QCOMPARE(out.nId, qint64(2));
    // No task asks for Aspera, so this request fails and leaves all three queued tasks in place
    // for the requests that follow.
    QVERIFY(!d->GetTask(CT_UPLOAD, out, TM_ASPERA));
    QVERIFY(d->GetTask(CT_UPLOAD, out, TM_FTP));
    QCOMPARE(out.nId, qint64(1));
    QVERIFY(d->GetTask(CT_UPLOAD, out, TM_BROV));
    QCOMPARE(out.nId, qint64(3));
    // All three tasks have been handed out, so the upload queue is now empty.
    QVERIFY(!d->GetTask(CT_UPLOAD, out, TM_BROV));
}

// Listings and folder creations go only to TM_BROV requests, even though each task is configured
// with FTP for uploads and Aspera for downloads.
void TestBrovQueues::folderTasksGoToUdtSessionsOfTheirType()
{
    for (BROVCMDTYPE type : {CT_LISTDIR, CT_MKDIR}) {
        BrovTransTask task = MakeTask(type, QString(), "/remote", "/local");
        // Adding the type keeps the two tasks' ids apart, so the check after GetTask tells which
        // task came out.
        task.nId = 10 + type;
        task.stConfig.eUploadMethod = TM_FTP;
        task.stConfig.eDownloadMethod = TM_ASPERA;
        d->DispatchTransTask(task);
        BrovTransTask out;
        QVERIFY(!d->GetTask(type, out, TM_FTP));
        QVERIFY(d->GetTask(type, out, TM_BROV));
        QCOMPARE(out.nId, task.nId);
    }
}

void TestBrovQueues::unreadyTaskWaitsForItsPath()
{
    BrovTransTask task = MakeTask(CT_UPLOAD, "u");
    task.nId = 4;
    // A task with no user path is not handed out. The first GetTask that meets it moves it aside
    // as unready, under its account id, and reports nothing.
    task.stConfig.strUserPath.clear();
    task.stConfig.strId = "acct";
    d->DispatchTransTask(task);

    BrovTransTask out;
    QVERIFY(!d->GetTask(CT_UPLOAD, out, TM_BROV));
    QCOMPARE(out.nId, qint64(-1));
    QCOMPARE(d->FindTask(task).nId, qint64(4)); // found among the unready
    QVERIFY(!d->GetTask(CT_UPLOAD, out, TM_BROV)); // not waiting any more

    d->ActivateUnreadyTasks({{"acct", ""}}); // an empty path activates nothing
    QVERIFY(!d->GetTask(CT_UPLOAD, out, TM_BROV));
    // A path for a different account id leaves the task unready.
    d->ActivateUnreadyTasks({{"other", "/x"}});
    QVERIFY(!d->GetTask(CT_UPLOAD, out, TM_BROV));

    BrovTransTask behind = MakeTask(CT_UPLOAD, "behind");
    behind.nId = 5;
    d->DispatchTransTask(behind);
    // Activation fills in the path and appends the task to the waiting queue. That is why behind,
    // dispatched before activation, is taken first.
    d->ActivateUnreadyTasks({{"acct", "/home/acct"}});
    QVERIFY(d->GetTask(CT_UPLOAD, out, TM_BROV));
    QCOMPARE(out.nId, qint64(5)); // activated tasks go behind
    QVERIFY(d->GetTask(CT_UPLOAD, out, TM_BROV));
    QCOMPARE(out.nId, qint64(4));
    QCOMPARE(out.stConfig.strUserPath, QStringLiteral("/home/acct"));
}

// Two tasks share id 8. Task a is parked as unready by the failed GetTask; task b is still
// waiting. Each FindWaitingTask call returns a different task and the third finds none, so a
// lookup removes what it finds, and it searches the unready tasks first.
void TestBrovQueues::findWaitingTaskTakesUnreadyFirst()
{
    BrovTransTask unready = MakeTask(CT_DOWNLOAD, "a");
    unready.nId = 8;
    unready.stConfig.strUserPath.clear();
    d->DispatchTransTask(unready);
    BrovTransTask out;
    QVERIFY(!d->GetTask(CT_DOWNLOAD, out, TM_BROV)); // now unready
    BrovTransTask waiting = MakeTask(CT_DOWNLOAD, "b");
    waiting.nId = 8;
    d->DispatchTransTask(waiting);

    QCOMPARE(d->FindWaitingTask(8, CT_DOWNLOAD).strFileName, QStringLiteral("a"));
    QCOMPARE(d->FindWaitingTask(8, CT_DOWNLOAD).strFileName, QStringLiteral("b"));
    QCOMPARE(d->FindWaitingTask(8, CT_DOWNLOAD).nId, qint64(-1));
    // The type must match too: id 8 is not an upload.
    QCOMPARE(d->FindWaitingTask(8, CT_UPLOAD).nId, qint64(-1));
}

void TestBrovQueues::findTaskMatchesOnAllIdentityFields()
{
    BrovTransTask task = MakeTask(CT_UPLOAD, "f", "/s", "/t");
    task.nId = 12;
    task.strKey = "k";
    d->DispatchTransTask(task);

    // The probe's nId is -1, so the lookup does not go by id. It compares the account id, key,
    // target path and type instead, and changing any single one of them turns the hit into a miss.
    BrovTransTask probe = task;
    probe.nId = -1;
    QCOMPARE(d->FindTask(probe).nId, qint64(12));
    BrovTransTask other = probe;
    other.stConfig.strId = "another";
    QCOMPARE(d->FindTask(other).nId, qint64(-1));
    other = probe;
    other.strKey.clear();
    QCOMPARE(d->FindTask(other).nId, qint64(-1));
    other = probe;
    other.strTargetPath = "/t2";
    QCOMPARE(d->FindTask(other).nId, qint64(-1));
    other = probe;
    other.eType = CT_UPLOADDIR;
    QCOMPARE(d->FindTask(other).nId, qint64(-1));
}

// AppendTransTask and DispatchTransTask return the queue's length after adding. An empty append
// therefore reports the current length: 0 at first, 2 after two creations, then 3 after one more
// dispatch.
void TestBrovQueues::appendReturnsLength()
{
    QCOMPARE(d->AppendTransTask({}, CT_MKDIR), 0);
    QCOMPARE(d->AppendTransTask({MakeTask(CT_MKDIR, "a"), MakeTask(CT_MKDIR, "b")}, CT_MKDIR), 2);
    QCOMPARE(d->AppendTransTask({}, CT_MKDIR), 2);
    QCOMPARE(d->DispatchTransTask(MakeTask(CT_MKDIR, "c")), 3);
}

// CT_UPLOADDIR, CT_LIST and CT_NONE own no queue. Appending adds nothing and returns 0, GetTask
// fails without writing to out, and FindWaitingTask finds nothing.
void TestBrovQueues::otherTypesHaveNoQueue()
{
    QCOMPARE(d->AppendTransTask({MakeTask(CT_UPLOADDIR, "x")}, CT_UPLOADDIR), 0);
    BrovTransTask out = MakeTask(CT_UPLOAD, "untouched");
    QVERIFY(!d->GetTask(CT_LIST, out, TM_BROV));
    QCOMPARE(out.strFileName, QStringLiteral("untouched"));
    QCOMPARE(d->FindWaitingTask(1, CT_NONE).nId, qint64(-1));
}

// The folder limits track the file limits at twice their value: listings follow downloads and
// creations follow uploads. The defaults are therefore 1 and 2.
void TestBrovQueues::maxConcurrence()
{
    QCOMPARE(d->MaxConcurrence(CT_DOWNLOAD), 1);
    QCOMPARE(d->MaxConcurrence(CT_LISTDIR), 2);
    QCOMPARE(d->MaxConcurrence(CT_UPLOAD), 1);
    QCOMPARE(d->MaxConcurrence(CT_MKDIR), 2);

    // Downloads set to 2 lift listings to 4. Uploads set to 3 lift creations to 6, and setting the
    // same value twice changes nothing.
    d->SetMaxConcurrence(CT_DOWNLOAD, 2);
    QCOMPARE(d->MaxConcurrence(CT_DOWNLOAD), 2);
    QCOMPARE(d->MaxConcurrence(CT_LISTDIR), 4);
    d->SetMaxConcurrence(CT_UPLOAD, 3);
    d->SetMaxConcurrence(CT_UPLOAD, 3);
    QCOMPARE(d->MaxConcurrence(CT_UPLOAD), 3);
    QCOMPARE(d->MaxConcurrence(CT_MKDIR), 6);
    // A zero is ignored, and so is a limit set on a folder type directly: uploads stay 3 and
    // listings stay 4 after asking for 9.
    d->SetMaxConcurrence(CT_UPLOAD, 0);
    d->SetMaxConcurrence(CT_LISTDIR, 9);
    QCOMPARE(d->MaxConcurrence(CT_UPLOAD), 3);
    QCOMPARE(d->MaxConcurrence(CT_LISTDIR), 4);
}

void TestBrovQueues::passWithFailingSessionKeepsTaskWaiting()
{
    // The session cannot connect (nothing listens): each pass starts one,
    // it reports its creation failure, the gate reopens and the task waits on.
    BrovTransTask task = MakeTask(CT_UPLOAD, "f");
    task.nId = 21;
    task.stConfig.stBrovConfig.strHost = "127.0.0.1";
    task.stConfig.stBrovConfig.strPort = "1";
    d->DispatchTransTask(task);
    for (int i = 0; i < 3; ++i) {
        RunPass();
        // The wait gives the failing session time to report before the next pass starts another
        // one.
        QTest::qWait(100);
    }
    // After three failed passes the task is still in the queue and findable as waiting.
    QCOMPARE(d->FindTask(task).nId, qint64(21));
}

// Each row sets the task's own direction to a number that names no TransferMethod; the cases cover
// one number above the range and one below it.
void TestBrovQueues::unknownMethodFailsAtOnce_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("method");
    QTest::newRow("upload, method 7") << int(CT_UPLOAD) << 7;
    QTest::newRow("download, method -1") << int(CT_DOWNLOAD) << -1;
}

void TestBrovQueues::unknownMethodFailsAtOnce()
{
    QFETCH(int, type);
    QFETCH(int, method);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    BrovTransTask unknown = MakeTask(eType, "unknown");
    unknown.nId = 31;
    // A retry budget and bRetrans are set so the case can show that an unknown method fails
    // outright and does not go through the retry path.
    unknown.stConfig.retryNum = 3;
    unknown.stConfig.bRetrans = true;
    (eType == CT_UPLOAD ? unknown.stConfig.eUploadMethod : unknown.stConfig.eDownloadMethod) = TransferMethod(method);
    // Behind it, a task of a known method whose session cannot start (it
    // names no server): it goes on waiting, a try less for each session.
    BrovTransTask known = MakeTask(eType, "known");
    known.nId = 32;
    known.stConfig.strUserPath.clear();
    QSignalSpy failures(d, &BrovClientPrivate::SigFailure);
    // Retries come from the known task's sessions at any time: recorded in
    // this thread, into a list that outlives the test.
    const auto retried = std::make_shared<QList<qint64>>();
    // The queued connection delivers into this thread, so the lambda runs only while the test
    // spins its event loop in QTRY_COMPARE or qWait. The shared list stays valid even if a retry
    // arrives after the case has returned.
    connect(
        d, &BrovClientPrivate::SigRetrans, this, [retried](BrovTransTask task) { *retried << task.nId; },
        Qt::QueuedConnection);
    d->AppendTransTask({unknown, known}, eType);

    RunPass();
    // QTRY_COMPARE keeps the event loop running until the failure arrives or the timeout expires.
    QTRY_COMPARE(failures.size(), 1);
    const BrovTransTask failed = failures.first().first().value<BrovTransTask>();
    QCOMPARE(failed.nId, qint64(31));
    QCOMPARE(failed.strError, QStringLiteral("Unknown transfer method %1.").arg(method));
    // The unknown task has left the queue while the known one stays. A second pass therefore
    // cannot fail it again: the count stays at 1 and id 31 is never retried.
    QCOMPARE(d->FindTask(unknown).nId, qint64(-1));
    QCOMPARE(d->FindTask(known).nId, qint64(32));
    RunPass();
    QTest::qWait(100);
    QCOMPARE(failures.size(), 1);
    QVERIFY(!retried->contains(31));
}

// A failed start charges the tasks waiting for its server a try and queues
// them again behind the others: a lookup meanwhile (a folder listing asks
// whether a file's task is known) must find them all the time.
void TestBrovQueues::chargedTaskNeverLeavesItsQueue()
{
    BrovTransTask task = MakeTask(CT_UPLOAD, "charged");
    task.nId = 41;
    task.stConfig.stBrovConfig.strHost = "192.0.2.1";
    BrovTransTask other = MakeTask(CT_UPLOAD, "other");
    other.nId = 42;
    d->AppendTransTask({task, other}, CT_UPLOAD);

    // charging stops the lookup thread. missed counts lookups that did not find task 41, and
    // looked counts every lookup. They are atomics because the lookup thread reads them while the
    // test thread and d's thread run.
    std::atomic<bool> charging{true};
    std::atomic<int> missed{0};
    std::atomic<int> looked{0};
    std::thread lookup([&] {
        while (charging) {
            if (d->FindTask(task).nId != task.nId)
                ++missed;
            ++looked;
        }
    });
    // Lookups while the charges run, however late a loaded machine lets
    // the lookup thread in.
    QTRY_VERIFY_WITH_TIMEOUT(looked > 0, 30000);
    // before is the lookup count when the charges begin, so lookups beyond it are known to overlap
    // the charges.
    const int before = looked;
    QVERIFY(QMetaObject::invokeMethod(
        d,
        [&] {
            QElapsedTimer charged;
            charged.start();
            // The loop runs at least 2000 charges, then keeps going until 100 lookups have landed
            // during them or 30 s pass. The default retryNum is the largest qint64, so no number
            // of charges fails task 41 and it stays in the queue throughout.
            for (int i = 0; i < 2000 || (looked < before + 100 && !charged.hasExpired(30000)); ++i)
                d->ChargeWaitingTasks(CT_UPLOAD, task.stConfig, QStringLiteral("no connection"));
        },
        Qt::BlockingQueuedConnection));
    // The flag is cleared only after the blocking call returns, so the lookups span the whole
    // charge loop. join comes before the counters are read.
    charging = false;
    lookup.join();
    QVERIFY(looked >= before + 100);
    QCOMPARE(missed.load(), 0);
    // The task that was never charged also stays queued.
    QCOMPARE(d->FindTask(other).nId, qint64(42));
}

// The scheduling pass is the shipped 5 s whatever the environment says: only
// a test's own call (or the tests' build of a program) shortens it.
void TestBrovQueues::environmentDoesNotShortenThePass()
{
    delete d;
    // The variable is set only while the new dispatcher is constructed, and unset again so that no
    // later case sees it.
    qputenv("BROV_C_SCHEDULING_MS_FOR_TEST", "10");
    d = new BrovClientPrivate();
    qunsetenv("BROV_C_SCHEDULING_MS_FOR_TEST");
    BrovTransTask unknown = MakeTask(CT_UPLOAD, "unknown");
    unknown.nId = 51;
    // Method 9 names no method, so the first pass to run fails the task and emits SigFailure.
    unknown.stConfig.eUploadMethod = TransferMethod(9); // fails at the next pass
    QSignalSpy failures(d, &BrovClientPrivate::SigFailure);
    d->AppendTransTask({unknown}, CT_UPLOAD);
    // 1.5 s is far past the 10 ms the variable asks for, but short of the 5 s pass. A failure
    // within it would mean the variable had been honoured.
    QTest::qWait(1500);
    QCOMPARE(failures.size(), 0);
}

namespace {

// A session of the slot rule's tables: "kind@server[/account]" plus its
// state and method, as "upload@a up idle", "download@a up busy" or
// "upload@a/ann up idle ftp" (no "up": still in its start).
BrovSlotSession Session(const QString& text)
{
    // The words after the first are flags in any order: up, busy, wanted, going, and fasp or ftp
    // for the method, which is TM_BROV when neither appears.
    const QStringList words = text.split(' ');
    const QString kind = words[0].section('@', 0, 0);
    const QString server = words[0].section('@', 1, 1);
    BrovSlotSession s;
    // The whole text is the session's id, which is what a GiveWay verdict names and the tables
    // compare against.
    s.id = text;
    // Any kind other than upload, mkdir or listing becomes a download.
    s.eType = kind == "upload" ? CT_UPLOAD : kind == "mkdir" ? CT_MKDIR : kind == "listing" ? CT_LISTDIR : CT_DOWNLOAD;
    s.method = words.contains("fasp") ? TM_ASPERA : words.contains("ftp") ? TM_FTP : TM_BROV;
    // The host goes into all three method configurations, so a session matches under whichever
    // method it is compared. The account part after the slash becomes only the FTP and Aspera
    // user.
    s.config.stBrovConfig.strHost = s.config.stFtpSettings.strHost = s.config.stAsperaSettings.strHost
        = server.section('/', 0, 0);
    s.config.stFtpSettings.strUser = s.config.stAsperaSettings.strUser = server.section('/', 1, 1);
    s.up = words.contains("up");
    s.holdsTask = words.contains("busy");
    s.wanted = words.contains("wanted");
    s.givingWay = words.contains("going");
    return s;
}

} // namespace

void TestBrovQueues::slotRule_data()
{
    QTest::addColumn<QString>("task"); // kind@server [fasp|ftp]
    QTest::addColumn<QStringList>("sessions");
    // In the sessions column, each entry is one running session in the Session text form.
    QTest::addColumn<QString>("verdict"); // wait, start, or the session that gives way

    QTest::newRow("a free slot") << "upload@a" << QStringList() << "start";
    QTest::newRow("an idle session of another server gives way")
        << "upload@b" << QStringList{"upload@a up idle"} << "upload@a up idle";
    QTest::newRow("an idle session of another kind gives way")
        << "download@a" << QStringList{"listing@a up idle"} << "listing@a up idle";
    QTest::newRow("one of another method too")
        << "upload@b ftp" << QStringList{"upload@a up idle fasp"} << "upload@a up idle fasp";
    QTest::newRow("an idle session of another account gives way")
        << "upload@a/bob ftp" << QStringList{"upload@a/ann up idle ftp"} << "upload@a/ann up idle ftp";
    QTest::newRow("one that a waiting task is for keeps its slot")
        << "upload@b" << QStringList{"upload@a up idle wanted"} << "wait";
    QTest::newRow("a busy one keeps its slot") << "upload@b" << QStringList{"upload@a up busy"} << "wait";
    QTest::newRow("one already going is not told twice")
        << "upload@b" << QStringList{"upload@a up idle going"} << "wait";
    QTest::newRow("one in its start keeps its slot") << "upload@b" << QStringList{"upload@a"} << "wait";
    // For a file upload, a busy download and an idle listing of the same server neither fill the
    // upload's slot nor need to give way.
    QTest::newRow("the other direction holds no slot of this one")
        << "upload@b" << QStringList{"download@a up busy", "listing@a up idle"} << "start";
    QTest::newRow("folder creations have a limit of two") << "mkdir@a" << QStringList{"upload@a up busy"} << "start";
    // Even with a slot free, a download still in its start on server a makes the creation wait.
    QTest::newRow("one start per server, in either direction") << "mkdir@a" << QStringList{"download@a"} << "wait";
    // Aspera sessions are exempt: a download on server a still starting does not stop an Aspera
    // upload to it.
    QTest::newRow("FASP sessions start side by side") << "upload@a fasp" << QStringList{"download@a fasp"} << "start";
}

// The slot rule, case by case; a free slot is below a limit of 1 for files
// and 2 for folder creations and listings.
void TestBrovQueues::slotRule()
{
    QFETCH(QString, task);
    QFETCH(QStringList, sessions);
    QFETCH(QString, verdict);
    const BrovSlotSession wanted = Session(task);
    BrovTransTask t;
    t.eType = wanted.eType;
    t.stConfig = wanted.config;
    // Both methods are set, so the session's method applies whichever direction the task takes.
    t.stConfig.eUploadMethod = t.stConfig.eDownloadMethod = wanted.method;
    QList<BrovSlotSession> list;
    for (const QString& text : sessions)
        list << Session(text);
    // These limits equal the default MaxConcurrence values checked above.
    const int limit = (t.eType == CT_MKDIR || t.eType == CT_LISTDIR) ? 2 : 1;
    const BrovSlots::Verdict v = BrovSlots::ForTask(list, t.eType, limit, t);
    // A GiveWay verdict is compared by the session's id, that is, its full table text.
    const QString got = v.action == BrovSlots::Action::Start ? "start"
        : v.action == BrovSlots::Action::GiveWay             ? v.session
                                                             : "wait";
    QCOMPARE(got, verdict);
}

// charge says whether the failed server's waiting tasks lose a try. giveWay names the idle session
// that should free its slot, or is empty for none. No charge with no giveWay leaves the start to
// be tried again.
void TestBrovQueues::failedStartRule_data()
{
    QTest::addColumn<QString>("failed"); // the session whose start failed
    QTest::addColumn<QStringList>("sessions"); // the others
    QTest::addColumn<bool>("charge");
    QTest::addColumn<QString>("giveWay");

    QTest::newRow("no session of the server is up") << "mkdir@a" << QStringList{"upload@b up idle"} << true << "";
    QTest::newRow("one in its start is not up") << "mkdir@a" << QStringList{"upload@a"} << true << "";
    // The same host reached by FTP does not count as server a of the failed TM_BROV creation, so
    // the tasks are charged.
    QTest::newRow("the same host by another method is another server")
        << "mkdir@a" << QStringList{"upload@a up idle ftp"} << true << "";
    QTest::newRow("an idle one of another kind: it gives way")
        << "mkdir@a" << QStringList{"upload@a up idle"} << false << "upload@a up idle";
    // A busy session of the server shows that it answers. Nothing is charged, and that session
    // keeps its slot.
    QTest::newRow("a busy one: the start is tried again")
        << "mkdir@a" << QStringList{"upload@a up busy"} << false << "";
    QTest::newRow("another account of the server is up: it gives way")
        << "upload@a/bob ftp" << QStringList{"download@a/ann up idle ftp"} << false << "download@a/ann up idle ftp";
    // An idle session that a waiting task is for neither gives way nor lets the tasks be charged.
    QTest::newRow("one that a waiting task is for stays")
        << "download@a" << QStringList{"listing@a up idle wanted"} << false << "";
}

// What a failed start means for the tasks waiting for its server.
void TestBrovQueues::failedStartRule()
{
    QFETCH(QString, failed);
    QFETCH(QStringList, sessions);
    QFETCH(bool, charge);
    QFETCH(QString, giveWay);
    QList<BrovSlotSession> list;
    for (const QString& text : sessions)
        list << Session(text);
    // The failed session is left out of the list it is weighed against.
    const BrovSlots::StartFailure verdict = BrovSlots::ForFailedStart(list, Session(failed));
    QCOMPARE(verdict.charge, charge);
    QCOMPARE(verdict.giveWay, giveWay);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, so the queued calls and signals above have an
// event loop to run in.
QTEST_GUILESS_MAIN(TestBrovQueues)
#include "tst_brov_queues.moc"
