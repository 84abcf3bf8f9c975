// What the dispatcher makes of a session's result: the running list, the
// retry decision, the empty task of a failed connection, and the progress
// monitor's cap and stall watch.

#include "brov_c_p.h"
#include "brov_progress_watch.h"
#include "brov_session_state.h"
#include <brov_client_test_support.h>
#include <queued_signal_spy.h>

#include <QSignalSpy>
#include <QtTest>

using namespace brovtest;
namespace Value = BROV::Value;

// Each case gets a fresh BrovClientPrivate from init, and cleanup deletes it. Finish and Page feed
// results into the dispatcher's own slots, bypassing any session; each _data slot fills the rows
// of the table-driven case of the same name.
class TestBrovResults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void retryDecision_data();
    void retryDecision();
    void successReportsFinishThenProgress();
    void runningListIsCleanedByIdOnly();
    void emptyTaskCostsTasksOfItsServerATry_data();
    void emptyTaskCostsTasksOfItsServerATry();
    void failedTaskKeepsItsOwnKey();
    void ftpReasonBecomesError();
    void capOfUdtProgress_data();
    void capOfUdtProgress();
    void stallWatchCountsUnchangedPasses();
    void stallWatchFollowsRawOffsets();
    void listingPageBecomesDownloadTasks();
    void listingPageWithKnownFilesOnlyReportsThem();
    void hostileListingKeysAreRefused();

private:
    void Finish(const BrovTransTask& task, bool ok, const BrovProgress& progress, BROVCMDTYPE type);
    void Page(const QMap<QString, QString>& page, const BrovTransTask& listTask);
    BrovClientPrivate* d = nullptr;
};

void TestBrovResults::init()
{
    d = new BrovClientPrivate();
}

void TestBrovResults::cleanup()
{
    delete d;
}

void TestBrovResults::Finish(const BrovTransTask& task, bool ok, const BrovProgress& progress, BROVCMDTYPE type)
{
    // Delivers a session result to SlotNewFinished in d's thread and waits for it. When it
    // returns, the signals the slot emitted directly have already reached the spies.
    QVERIFY(QMetaObject::invokeMethod(d, "SlotNewFinished", Qt::BlockingQueuedConnection, Q_ARG(BrovTransTask, task),
        Q_ARG(bool, ok), Q_ARG(BrovProgress, progress), Q_ARG(BROVCMDTYPE, type)));
}

void TestBrovResults::Page(const QMap<QString, QString>& page, const BrovTransTask& listTask)
{
    // Q_ARG is a macro, and the comma in QMap<QString,QString> would split its arguments. The
    // argument is therefore built by hand under the type's registered name.
    QVERIFY(QMetaObject::invokeMethod(d, "SlotListDirEnd", Qt::BlockingQueuedConnection,
        QGenericArgument("QMap<QString,QString>", &page), Q_ARG(BrovTransTask, listTask)));
}

// A failed result is retried while retryNum is positive and bRetrans is set, with one try taken
// off. At zero or below it fails instead. With bRetrans off, neither signal comes, as for a paused
// or cancelled task.
void TestBrovResults::retryDecision_data()
{
    QTest::addColumn<qint64>("retryNum");
    QTest::addColumn<bool>("retrans");
    QTest::addColumn<int>("retransSignals");
    QTest::addColumn<int>("failureSignals");
    QTest::newRow("one retry left") << qint64(1) << true << 1 << 0;
    QTest::newRow("none left") << qint64(0) << true << 0 << 1;
    QTest::newRow("negative") << qint64(-3) << true << 0 << 1;
    QTest::newRow("paused or cancelled: not retried") << qint64(5) << false << 0 << 0;
}

void TestBrovResults::retryDecision()
{
    QFETCH(qint64, retryNum);
    QFETCH(bool, retrans);
    QFETCH(int, retransSignals);
    QFETCH(int, failureSignals);
    BrovTransTask task = MakeTask(CT_UPLOAD, "f");
    task.nId = 30;
    task.stConfig.retryNum = retryNum;
    task.stConfig.bRetrans = retrans;
    task.strError = "broken";
    QSignalSpy progress(d, &BrovClientPrivate::SigTaskProgress);
    QSignalSpy retransSpy(d, &BrovClientPrivate::SigRetrans);
    QSignalSpy failure(d, &BrovClientPrivate::SigFailure);
    BrovProgress p;
    p.nStatus = SS_FAILED_CODE;
    Finish(task, false, p, CT_UPLOAD);
    // Every case reports its progress once, whatever the decision that follows.
    QCOMPARE(progress.count(), 1);
    QCOMPARE(retransSpy.count(), retransSignals);
    QCOMPARE(failure.count(), failureSignals);
    if (retransSignals) {
        QCOMPARE(retransSpy[0][0].value<BrovTransTask>().stConfig.retryNum, retryNum - 1);
        BrovTransTask queued;
        // A retried task goes back into the waiting queue with the reduced count. Otherwise the
        // queue stays empty.
        QVERIFY(d->GetTask(CT_UPLOAD, queued, TM_BROV)); // queued again
        QCOMPARE(queued.stConfig.retryNum, retryNum - 1);
    } else {
        BrovTransTask none;
        QVERIFY(!d->GetTask(CT_UPLOAD, none, TM_BROV));
    }
}

void TestBrovResults::successReportsFinishThenProgress()
{
    QStringList order;
    // Direct connections record the order in d's thread. Finish blocks this thread meanwhile, so
    // the list is complete and is not touched concurrently.
    connect(
        d, &BrovClientPrivate::SigFinish, this, [&order](BrovTransTask) { order << "finish"; }, Qt::DirectConnection);
    connect(
        d, &BrovClientPrivate::SigTaskProgress, this, [&order](BrovTransTask, BrovProgress) { order << "progress"; },
        Qt::DirectConnection);
    BrovTransTask task = MakeTask(CT_DOWNLOAD, "f");
    task.nId = 3;
    Finish(task, true, BrovProgress(), CT_DOWNLOAD);
    QCOMPARE(order, (QStringList{"finish", "progress"}));
}

void TestBrovResults::runningListIsCleanedByIdOnly()
{
    // a and b share a key, which makes them equal under operator==. Finishing b must still remove
    // only id 2 from the running list.
    BrovTransTask a = MakeTask(CT_UPLOAD, "a");
    a.nId = 1;
    a.strKey = "shared";
    BrovTransTask b = MakeTask(CT_UPLOAD, "b");
    b.nId = 2;
    b.strKey = "shared";
    d->AppendTransTask({a, b}, CT_UPLOAD);
    BrovTransTask taken;
    QVERIFY(d->GetTask(CT_UPLOAD, taken, TM_BROV));
    QVERIFY(d->GetTask(CT_UPLOAD, taken, TM_BROV));
    QCOMPARE(d->RunningTasksForTest(CT_UPLOAD).size(), 2);

    Finish(b, true, BrovProgress(), CT_UPLOAD);
    const QList<BrovTransTask> running = d->RunningTasksForTest(CT_UPLOAD);
    QCOMPARE(running.size(), 1);
    QCOMPARE(running[0].nId, qint64(1));

    // A result for an id that is not running leaves the list unchanged.
    BrovTransTask unknown = MakeTask(CT_UPLOAD, "x");
    unknown.nId = 99;
    Finish(unknown, true, BrovProgress(), CT_UPLOAD);
    QCOMPARE(d->RunningTasksForTest(CT_UPLOAD).size(), 1);
}

void TestBrovResults::emptyTaskCostsTasksOfItsServerATry_data()
{
    // Each row sets the waiting upload's host, method and retryNum, and whether the server has
    // answered earlier. The failed session is always TM_BROV on the same host and port.
    QTest::addColumn<QString>("host"); // the waiting task's server
    QTest::addColumn<int>("method"); // its upload method
    QTest::addColumn<qint64>("retryNum");
    QTest::addColumn<bool>("reached"); // the server answered earlier in the run
    QTest::addColumn<QString>("outcome"); // retried, failed, waits, untouched
    QTest::newRow("same server, a retry left") << "127.0.0.1" << int(TM_BROV) << qint64(1) << false << "retried";
    QTest::newRow("same server, none left") << "127.0.0.1" << int(TM_BROV) << qint64(0) << true << "failed";
    // Never reached: it may be restarting; its last try is kept a while.
    QTest::newRow("same server never reached, none left")
        << "127.0.0.1" << int(TM_BROV) << qint64(0) << false << "waits";
    QTest::newRow("another server") << "127.0.0.2" << int(TM_BROV) << qint64(0) << false << "untouched";
    // Same host, but FTP: the failed TM_BROV session was for another server, so nothing is
    // charged.
    QTest::newRow("another method") << "127.0.0.1" << int(TM_FTP) << qint64(0) << false << "untouched";
}

// A UDT upload session that could not connect reports the empty task with
// its own configuration: the host hears why under the key of the first
// waiting upload, and each upload waiting for that server loses a try.
void TestBrovResults::emptyTaskCostsTasksOfItsServerATry()
{
    QFETCH(QString, host);
    QFETCH(int, method);
    QFETCH(qint64, retryNum);
    QFETCH(bool, reached);
    QFETCH(QString, outcome);
    BrovTransTask waiting = MakeTask(CT_UPLOAD, "w");
    waiting.nId = 7;
    waiting.strKey = "keyW";
    waiting.strTag = "tagW";
    waiting.stConfig.stBrovConfig.strHost = host;
    waiting.stConfig.stBrovConfig.strPort = "9";
    waiting.stConfig.eUploadMethod = TransferMethod(method);
    waiting.stConfig.retryNum = retryNum;
    d->DispatchTransTask(waiting);
    if (reached)
        d->ServerAnswered(TM_BROV, waiting.stConfig);

    QSignalSpy progress(d, &BrovClientPrivate::SigTaskProgress);
    QSignalSpy retrans(d, &BrovClientPrivate::SigRetrans);
    QSignalSpy failure(d, &BrovClientPrivate::SigFailure);
    // empty keeps nId -1 and carries only a configuration naming the failed server, the form in
    // which a session that never connected reports.
    BrovTransTask empty;
    empty.stConfig = MakeTask(CT_UPLOAD, QString()).stConfig;
    empty.stConfig.stBrovConfig.strHost = "127.0.0.1";
    empty.stConfig.stBrovConfig.strPort = "9";
    const QString reason = "Connection setup failure: connection time out.";
    empty.strError = reason;
    Finish(empty, false, BrovProgress(), CT_UPLOAD);

    QVERIFY(!progress.isEmpty());
    const BrovTransTask reported = progress[0][0].value<BrovTransTask>();
    // The first progress is the empty task itself, sent under the waiting task's key and tag but
    // still without an id.
    QCOMPARE(reported.nId, qint64(-1));
    QCOMPARE(reported.strKey, QStringLiteral("keyW"));
    QCOMPARE(reported.strTag, QStringLiteral("tagW"));
    // No try is charged here: either the server or method is another one, or a server never
    // reached keeps a task's last try.
    if (outcome == "untouched" || outcome == "waits") {
        QCOMPARE(progress.count(), 1);
        QCOMPARE(retrans.count() + failure.count(), 0);
        QCOMPARE(d->FindTask(waiting).nId, qint64(7));
        QCOMPARE(d->FindTask(waiting).stConfig.retryNum, retryNum);
        return;
    }
    // The waiting task's failed try: its progress, then the retry decision.
    QCOMPARE(progress.count(), 2);
    QCOMPARE(progress[1][0].value<BrovTransTask>().nId, qint64(7));
    QCOMPARE(progress[1][1].value<BrovProgress>().nStatus, int(SS_FAILED_CODE));
    QCOMPARE(progress[1][1].value<BrovProgress>().strError, reason);
    if (outcome == "retried") {
        QCOMPARE(retrans.count(), 1);
        QCOMPARE(failure.count(), 0);
        QCOMPARE(retrans[0][0].value<BrovTransTask>().stConfig.retryNum, retryNum - 1);
        QCOMPARE(retrans[0][0].value<BrovTransTask>().strError, reason);
        QCOMPARE(d->FindTask(waiting).stConfig.retryNum, retryNum - 1); // still waiting
    } else {
        QCOMPARE(retrans.count(), 0);
        QCOMPARE(failure.count(), 1);
        QCOMPARE(failure[0][0].value<BrovTransTask>().nId, qint64(7));
        QCOMPARE(failure[0][0].value<BrovTransTask>().strError, reason);
        // With no try left and the server known to answer, the task fails and leaves the queue.
        QCOMPARE(d->FindTask(waiting).nId, qint64(-1));
    }
}

void TestBrovResults::failedTaskKeepsItsOwnKey()
{
    BrovTransTask waiting = MakeTask(CT_UPLOAD, "w");
    waiting.nId = 1;
    waiting.strKey = "other";
    waiting.strTag = "otherTag";
    d->DispatchTransTask(waiting);

    QSignalSpy progress(d, &BrovClientPrivate::SigTaskProgress);
    BrovTransTask failed = MakeTask(CT_UPLOAD, "f");
    failed.nId = 2;
    failed.strError = "broken";
    failed.stConfig.bRetrans = false;
    Finish(failed, false, BrovProgress(), CT_UPLOAD);
    // A failed task with its own id reports its own empty key and tag; it does not borrow those of
    // waiting task 1, as the empty task does.
    const BrovTransTask reported = progress[0][0].value<BrovTransTask>();
    QVERIFY(reported.strKey.isEmpty());
    QVERIFY(reported.strTag.isEmpty());
}

void TestBrovResults::ftpReasonBecomesError()
{
    QSignalSpy finish(d, &BrovClientPrivate::SigFinish);
    BrovTransTask task = MakeTask(CT_UPLOAD, "f");
    task.nId = 4;
    // The FTP slot takes the server's reply text as a fifth argument, and that text is reported as
    // strError even on success.
    QVERIFY(QMetaObject::invokeMethod(d, "SlotNewFinishedFtp", Qt::BlockingQueuedConnection, Q_ARG(BrovTransTask, task),
        Q_ARG(bool, true), Q_ARG(BrovProgress, BrovProgress()), Q_ARG(BROVCMDTYPE, CT_UPLOAD),
        Q_ARG(QString, QStringLiteral("226 done"))));
    QCOMPARE(finish.count(), 1);
    QCOMPARE(finish[0][0].value<BrovTransTask>().strError, QStringLiteral("226 done"));
}

// While a transfer moves, BrovCapUdtProgress keeps the shown offset below the total. 995 of 1000
// is already below and stays. 1000 of 1000 becomes 990, and 60 of 50 becomes 49: 99% of the total,
// rounded down. With no total the result is 0 of 100, and a finished transfer is left as it is.
void TestBrovResults::capOfUdtProgress_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("shownOffset");
    QTest::addColumn<qint64>("shownTotal");
    const int moving = SS_HANDED_OVER;
    const int finished = SS_FINISHED;
    QTest::newRow("99% stays") << qint64(995) << qint64(1000) << moving << qint64(995) << qint64(1000);
    QTest::newRow("done is held at 99%") << qint64(1000) << qint64(1000) << moving << qint64(990) << qint64(1000);
    QTest::newRow("past the total") << qint64(60) << qint64(50) << moving << qint64(49) << qint64(50);
    QTest::newRow("no total yet") << qint64(12345) << qint64(0) << moving << qint64(0) << qint64(100);
    QTest::newRow("finished: as is") << qint64(60) << qint64(0) << finished << qint64(60) << qint64(0);
}

void TestBrovResults::capOfUdtProgress()
{
    QFETCH(qint64, offset);
    QFETCH(qint64, total);
    QFETCH(int, status);
    QFETCH(qint64, shownOffset);
    QFETCH(qint64, shownTotal);
    BrovProgress p;
    p.nOffset = offset;
    p.nTotal = total;
    p.nStatus = status;
    BrovCapUdtProgress(p);
    QCOMPARE(p.nOffset, shownOffset);
    QCOMPARE(p.nTotal, shownTotal);
}

void TestBrovResults::stallWatchCountsUnchangedPasses()
{
    BrovStallWatch watch;
    // A sample is an id, a direction, a raw offset and a status. The rows below change the offset
    // first, then the id and direction.
    const QMap<QString, BrovStallWatch::Sample> still{{"s1", {5, CT_UPLOAD, 100, SS_HANDED_OVER}}};
    QCOMPARE(watch.Pass(still).adopted, QStringList{"s1"}); // pass n
    // After the adopting pass, kStallPasses − 1 unchanged passes stay quiet. The next one reports
    // the stall, and so does every later one while nothing moves.
    for (int pass = 1; pass < BrovStallWatch::kStallPasses; ++pass)
        QVERIFY(watch.Pass(still).stalled.isEmpty());
    QCOMPARE(watch.Pass(still).stalled, QStringList{"s1"}); // pass n + 90
    QCOMPARE(watch.Pass(still).stalled, QStringList{"s1"}); // and every pass after

    // Movement re-arms; a new task re-arms; no task removes the record.
    QVERIFY(watch.Pass({{"s1", {5, CT_UPLOAD, 101, SS_HANDED_OVER}}}).stalled.isEmpty());
    // Count is the run of unchanged passes, and movement resets it to 0.
    QCOMPARE(watch.Count("s1"), 0);
    QVERIFY(watch.Pass({{"s1", {6, CT_DOWNLOAD, 101, SS_HANDED_OVER}}}).stalled.isEmpty());
    QCOMPARE(watch.Direction("s1"), CT_DOWNLOAD);
    // A session missing from the map is dropped and listed in removed.
    QCOMPARE(watch.Pass({}).removed, QStringList{"s1"});
}

void TestBrovResults::stallWatchFollowsRawOffsets()
{
    // A large transfer sits at 99% on screen for many passes while its bytes
    // still move: the watch sees the moving raw offset and never stops it.
    BrovStallWatch watch;
    for (int pass = 0; pass < 3 * BrovStallWatch::kStallPasses; ++pass) {
        BrovProgress shown;
        // Offsets grow 1000 bytes a pass from 99% of the total.
        shown.nOffset = 990'000'000 + pass * 1000;
        shown.nTotal = 1'000'000'000;
        shown.nStatus = SS_HANDED_OVER;
        // raw is taken before BrovCapUdtProgress can change shown, and only raw is fed to the
        // watch.
        const qint64 raw = shown.nOffset;
        BrovCapUdtProgress(shown);
        QVERIFY(watch.Pass({{"s", {1, CT_UPLOAD, raw, SS_HANDED_OVER}}}).stalled.isEmpty());
    }
}

void TestBrovResults::listingPageBecomesDownloadTasks()
{
    QTemporaryDir dir;
    BrovTransTask list = MakeTask(CT_LISTDIR, QString(), "/remote/N", dir.filePath("N"));
    list.nId = 50;
    list.strKey = "host-key";
    QSignalSpy create(d, &BrovClientPrivate::SigCreate);
    QSignalSpy exist(d, &BrovClientPrivate::SigExistTasks);
    // Keys are paths relative to the listed folder. Files become download tasks; directories get a
    // local folder but no task.
    Page({{"/a/b/c.txt", Value::file}, {"/c.txt", Value::file}, {"/a/d", Value::dir}}, list);

    QCOMPARE(exist.count(), 0);
    QCOMPARE(create.count(), 1);
    QCOMPARE(create[0][1].value<BROVCMDTYPE>(), CT_DOWNLOAD);
    const QList<BrovTransTask> tasks = create[0][0].value<QList<BrovTransTask>>();
    QCOMPARE(tasks.size(), 2);
    // QMap orders keys, so tasks[0] is /a/b/c.txt, whose folder part is appended to the listing's
    // source and target, and tasks[1] is /c.txt at the top level.
    QCOMPARE(tasks[0].strFileName, QStringLiteral("c.txt"));
    QCOMPARE(tasks[0].strSourcePath, QStringLiteral("/remote/N/a/b"));
    QCOMPARE(tasks[0].strTargetPath, dir.filePath("N") + "/a/b");
    QCOMPARE(tasks[1].strSourcePath, QStringLiteral("/remote/N"));
    QCOMPARE(tasks[1].strTargetPath, dir.filePath("N"));
    for (const BrovTransTask& t : tasks) {
        QCOMPARE(t.eType, CT_DOWNLOAD);
        QCOMPARE(t.strKey, QStringLiteral("host-key"));
        // Each file gets a fresh id, never the listing's, but keeps the listing's key.
        QVERIFY(t.nId >= 0 && t.nId != 50);
    }
    QVERIFY(QFileInfo(dir.filePath("N/a/d")).isDir());

    // A page of directories alone emits neither signal.
    Page({{"/only/dirs", Value::dir}}, list);
    QCOMPARE(create.count(), 1);
    QCOMPARE(exist.count(), 0);
}

void TestBrovResults::listingPageWithKnownFilesOnlyReportsThem()
{
    QTemporaryDir dir;
    BrovTransTask list = MakeTask(CT_LISTDIR, QString(), "/r", dir.path());
    // waiting copies the listing's configuration and matches the page's /f.bin on every field
    // FindTask compares. The page therefore reports the file as known instead of creating a task
    // for it.
    BrovTransTask waiting = list;
    waiting.nId = 9;
    waiting.eType = CT_DOWNLOAD;
    waiting.strFileName = "f.bin";
    waiting.strSourcePath = "/r";
    waiting.strTargetPath = dir.path();
    d->DispatchTransTask(waiting);
    QSignalSpy create(d, &BrovClientPrivate::SigCreate);
    QSignalSpy exist(d, &BrovClientPrivate::SigExistTasks);
    Page({{"/f.bin", Value::file}}, list);
    QCOMPARE(create.count(), 0);
    QCOMPARE(exist.count(), 1);
}

// Keys that leave the folder, or that name what the client will not write,
// are never fetched; each is announced as a download that fails, naming it,
// as soon as it is dispatched, without reaching the queue or being retried.
void TestBrovResults::hostileListingKeysAreRefused()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("inside/T");
    QVERIFY(QDir().mkpath(target));
    BrovTransTask list = MakeTask(CT_LISTDIR, QString(), "/r", target);
    QSignalSpy create(d, &BrovClientPrivate::SigCreate);
    // The failures come later, from the dispatcher's thread: taken in this one.
    QueuedSignalSpy failures(d, &BrovClientPrivate::SigFailure);
    QueuedSignalSpy retries(d, &BrovClientPrivate::SigRetrans);
    // The keys cover traversal, dot segments, drive letters, control characters including NUL, and
    // backslashes. Each appears both as a folder key and as a file inside it.
    const QStringList hostile{"/../escape", "/../../escape", "/a/../../escape", "/./x", "/a\\..\\..\\x", "C:/windows",
        "/c:/x", QString("/nul") + QChar(0) + "/x", "/line\nbreak", "/tab\tbed", "/back\\slash"};
    // The empty key, the root and a double slash are on the page as well, and each one counts
    // among the refused.
    QMap<QString, QString> page{{"", Value::dir}, {"/", Value::dir}, {"//", Value::file}};
    for (const QString& key : hostile) {
        page.insert(key, Value::dir);
        page.insert(key + "/f.txt", Value::file);
    }
    page.insert("/fine/ok.txt", Value::file);
    Page(page, list);

    QCOMPARE(create.count(), 1);
    const QList<BrovTransTask> tasks = create[0][0].value<QList<BrovTransTask>>();
    // Every entry, folder or file, refused or not, yields one download task, so the count equals
    // the page's size.
    QCOMPARE(tasks.size(), page.size());
    QList<BrovTransTask> refused;
    for (const BrovTransTask& task : tasks) {
        QCOMPARE(task.eType, CT_DOWNLOAD);
        if (task.strFileName == QLatin1String("ok.txt")) {
            QVERIFY(task.strError.isEmpty());
            continue;
        }
        QVERIFY2(task.strError.contains(QLatin1String(" is not fetched: ")), qPrintable(task.strError));
        refused << task;
    }
    QCOMPARE(refused.size(), page.size() - 1);
    // Each reason names its entry, as a console shows it.
    QMap<QString, QString> reasons;
    for (const BrovTransTask& task : qAsConst(refused))
        reasons.insert(task.strError.section(QLatin1String(" is not fetched: "), 0, 0), task.strError);
    QVERIFY2(reasons.value("/line\\x0abreak").contains("control character"), qPrintable(reasons.keys().join(' ')));
    QVERIFY(reasons.value("/tab\\x09bed/f.txt").contains("control character"));
    QVERIFY(reasons.value("/back\\slash").contains("backslash"));
    QVERIFY(reasons.value("/a/../../escape/f.txt").contains("leaves the listed folder"));
    QVERIFY(reasons.value("/nul\\x00/x").contains("control character"));

    // Dispatched, they fail at once with their reasons; the queue stays empty.
    for (const BrovTransTask& task : qAsConst(refused))
        d->DispatchTransTask(task);
    // QTRY_COMPARE keeps the event loop running while the queued spy collects the failures.
    QTRY_COMPARE(failures.size(), refused.size());
    for (const QList<QVariant>& failure : qAsConst(failures)) {
        const QString error = failure[0].value<BrovTransTask>().strError;
        QVERIFY2(error.contains(QLatin1String(" is not fetched: ")), qPrintable(error));
    }
    QCOMPARE(retries.size(), 0);
    // Even the first refused task is not left waiting.
    QCOMPARE(d->FindWaitingTask(refused.first().nId, CT_DOWNLOAD).nId, qint64(-1));

    // Nothing was made beside or above the target folder.
    QCOMPARE(QDir(dir.filePath("inside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"T"});
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"inside"});
    QVERIFY(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

QTEST_GUILESS_MAIN(TestBrovResults)
#include "tst_brov_results.moc"
