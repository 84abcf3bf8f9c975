// Pause, cancel, priority and parameters on the dispatcher's queues (no
// session involved: running tasks here are FTP tasks that no session took,
// which are answered all the same; a session is told through a call posted
// to it, which the FTP session tests follow).

#include "brov_c_p.h"
#include <brov_client_test_support.h>
#include <queued_signal_spy.h>

#include <QSignalSpy>
#include <QtTest>

using namespace brovtest;

namespace {

// Builds a queued task with MakeTask and then sets its id. An empty name falls back to the id in
// decimal, so Task(5) is named "5".
BrovTransTask Task(qint64 id, BROVCMDTYPE type = CT_UPLOAD, const QString& name = QString())
{
    BrovTransTask task = MakeTask(type, name.isEmpty() ? QString::number(id) : name);
    task.nId = id;
    return task;
}

// Keeps the order the tasks come in, so comparing the result checks both which tasks were answered
// and in what order.
QList<qint64> Ids(const QList<BrovTransTask>& tasks)
{
    QList<qint64> ids;
    for (const BrovTransTask& t : tasks)
        ids << t.nId;
    return ids;
}

} // namespace

class TestBrovControl : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void pauseWaitingTaskTakesItOut();
    void cancelOfUnknownIdAnswersFalse();
    void listAnswersWaitingAtOnceAndRunningOneByOne();
    void listWithNothingWaitingStillAnswers();
    void allOfADirection_data();
    void allOfADirection();
    void priorityMovesTasksToTheFrontInHostOrder();
    void priorityReachesUnreadyTasks();
    void parametersReachWaitingTasksOfTheirId();
    void parametersStripOneTrailingSeparator_data();
    void parametersStripOneTrailingSeparator();

private:
    void Run(BrovTransTask task); // puts a task in the running list
    // A fresh dispatcher for every test function: init creates it and cleanup deletes it, so no
    // queue state is carried from one test to the next.
    BrovClientPrivate* d = nullptr;
};

void TestBrovControl::init()
{
    d = new BrovClientPrivate();
}

void TestBrovControl::cleanup()
{
    delete d;
}

// Setting both methods to FTP lets GetTask hand the task out as an FTP task that no session takes,
// which leaves it in the running list.
void TestBrovControl::Run(BrovTransTask task)
{
    task.stConfig.eUploadMethod = TM_FTP;
    task.stConfig.eDownloadMethod = TM_FTP;
    d->DispatchTransTask(task);
    BrovTransTask taken;
    // Folder tasks (mkdir, listdir) are only handed out when asked for under TM_BROV, whatever
    // method the task names.
    const bool folderTask = task.eType == CT_MKDIR || task.eType == CT_LISTDIR;
    QVERIFY(d->GetTask(task.eType, taken, folderTask ? TM_BROV : TM_FTP));
    QCOMPARE(taken.nId, task.nId);
}

void TestBrovControl::pauseWaitingTaskTakesItOut()
{
    d->DispatchTransTask(Task(1));
    // Pause answers are waited for with QTRY, since they arrive through the event loop.
    // SigPriorityFinish and SigBrovConfig are checked right after their calls instead.
    QueuedSignalSpy end(d, &BrovClientPrivate::SigPauseEnd);
    d->Pause(1, CT_UPLOAD);
    QTRY_COMPARE(end.count(), 1);
    // A pause answer carries the tasks, their direction and whether it succeeded. Once paused, the
    // task is gone from the queues, so FindTask gives back id -1.
    QCOMPARE(Ids(end[0][0].value<QList<BrovTransTask>>()), QList<qint64>{1});
    QCOMPARE(end[0][1].value<BROVCMDTYPE>(), CT_UPLOAD);
    QCOMPARE(end[0][2].toBool(), true);
    QCOMPARE(d->FindTask(Task(1)).nId, qint64(-1));

    // Pausing an id that is no longer queued still gets an answer, with ok false.
    d->Pause(1, CT_UPLOAD); // gone now
    QTRY_COMPARE(end.count(), 2);
    QCOMPARE(end[1][2].toBool(), false);
}

void TestBrovControl::cancelOfUnknownIdAnswersFalse()
{
    QueuedSignalSpy end(d, &BrovClientPrivate::SigCancelEnd);
    d->Cancel(404, CT_DOWNLOAD);
    QTRY_COMPARE(end.count(), 1);
    // For an unknown id the answer holds one placeholder task that has only the asked id and type:
    // its file name is null.
    const QList<BrovTransTask> tasks = end[0][0].value<QList<BrovTransTask>>();
    QCOMPARE(tasks.size(), 1);
    QCOMPARE(tasks[0].nId, qint64(404));
    QCOMPARE(tasks[0].eType, CT_DOWNLOAD);
    QVERIFY(tasks[0].strFileName.isNull());
    QCOMPARE(end[0][2].toBool(), false);

    // A running folder-creation task cannot be stopped by id either.
    Run(Task(5, CT_MKDIR));
    d->Cancel(5, CT_MKDIR);
    QTRY_COMPARE(end.count(), 2);
    QCOMPARE(end[1][2].toBool(), false);
}

void TestBrovControl::listAnswersWaitingAtOnceAndRunningOneByOne()
{
    Run(Task(2));
    d->DispatchTransTask(Task(1));
    QueuedSignalSpy end(d, &BrovClientPrivate::SigCancelEnd);
    // Waiting id 1 is answered at once, and running id 2 gets a second answer of its own. Unknown
    // id 3 gets no answer; the 100 ms wait lets any stray answer show up.
    d->CancelList({1, 2, 3}, CT_UPLOAD);
    QTRY_COMPARE(end.count(), 2);
    QCOMPARE(Ids(end[0][0].value<QList<BrovTransTask>>()), QList<qint64>{1});
    QCOMPARE(end[0][2].toBool(), true);
    QCOMPARE(Ids(end[1][0].value<QList<BrovTransTask>>()), QList<qint64>{2});
    QCOMPARE(end[1][2].toBool(), true);
    QTest::qWait(100);
    QCOMPARE(end.count(), 2); // nothing for id 3
    // The running task stays in the running list until its session reports.
    QCOMPARE(d->RunningTasksForTest(CT_UPLOAD).size(), 1);
}

void TestBrovControl::listWithNothingWaitingStillAnswers()
{
    QueuedSignalSpy end(d, &BrovClientPrivate::SigPauseEnd);
    // None of the ids is queued, yet one answer comes, empty and with ok true.
    d->PauseList({7, 8}, CT_DOWNLOAD);
    QTRY_COMPARE(end.count(), 1);
    QVERIFY(end[0][0].value<QList<BrovTransTask>>().isEmpty());
    QCOMPARE(end[0][2].toBool(), true);
}

void TestBrovControl::allOfADirection_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("type");
    // The number of SigRefreshAllMemory signals expected: only cancelling uploads sends one.
    QTest::addColumn<int>("refreshSignals");
    QTest::newRow("cancel uploads") << true << int(CT_UPLOAD) << 1;
    QTest::newRow("pause uploads") << false << int(CT_UPLOAD) << 0;
    QTest::newRow("cancel downloads") << true << int(CT_DOWNLOAD) << 0;
}

void TestBrovControl::allOfADirection()
{
    QFETCH(bool, cancel);
    QFETCH(int, type);
    QFETCH(int, refreshSignals);
    const BROVCMDTYPE eType = BROVCMDTYPE(type);
    // An empty user path makes the task unready. The GetTask that fails on it is what moves it to
    // the unready list.
    BrovTransTask unready = Task(10, eType);
    unready.stConfig.strUserPath.clear();
    d->DispatchTransTask(unready);
    BrovTransTask none;
    QVERIFY(!d->GetTask(eType, none, TM_BROV)); // now unready
    Run(Task(13, eType));
    // The queues now hold one unready task (10), two waiting ones (11, 12) and one running one
    // (13).
    d->AppendTransTask({Task(11, eType), Task(12, eType)}, eType);

    QueuedSignalSpy cancelEnd(d, &BrovClientPrivate::SigCancelEnd);
    QueuedSignalSpy pauseEnd(d, &BrovClientPrivate::SigPauseEnd);
    QueuedSignalSpy refresh(d, &BrovClientPrivate::SigRefreshAllMemory);
    if (cancel)
        d->CancelAll(eType);
    else
        d->PauseAll(eType);
    QueuedSignalSpy& end = cancel ? cancelEnd : pauseEnd;
    QTRY_COMPARE(end.count(), 2);
    // The first answer groups the unready and waiting tasks, the unready ones first. Running tasks
    // get a separate, second answer.
    QCOMPARE(Ids(end[0][0].value<QList<BrovTransTask>>()), (QList<qint64>{10, 11, 12})); // unready first
    QCOMPARE(Ids(end[1][0].value<QList<BrovTransTask>>()), QList<qint64>{13}); // the running one
    QCOMPARE((cancel ? pauseEnd : cancelEnd).count(), 0);
    QTRY_COMPARE(refresh.count(), refreshSignals);

    // With nothing left, the answer still comes, empty.
    if (cancel)
        d->CancelAll(eType);
    else
        d->PauseAll(eType);
    // Even with nothing left, the call again brings two answers, and the first of them is empty.
    QTRY_COMPARE(end.count(), 4);
    QVERIFY(end[2][0].value<QList<BrovTransTask>>().isEmpty());
}

void TestBrovControl::priorityMovesTasksToTheFrontInHostOrder()
{
    d->AppendTransTask(
        {Task(1, CT_UPLOAD, "X"), Task(2, CT_UPLOAD, "B"), Task(3, CT_UPLOAD, "Y"), Task(4, CT_UPLOAD, "A")},
        CT_UPLOAD);
    // A plain QSignalSpy is enough here: PriorityTransfer emits before it returns, and its answer
    // lists every task asked for, including id 99, which is not queued.
    QSignalSpy finish(d, &BrovClientPrivate::SigPriorityFinish);
    // Only the id and the type are set; the file names below show where each task ended up.
    BrovTransTask a(4, CT_UPLOAD);
    BrovTransTask b(2, CT_UPLOAD);
    BrovTransTask missing(99, CT_UPLOAD);
    // A and B move to the front in the order the host gave. X and Y keep their order behind them,
    // so the queue becomes A, B, X, Y.
    d->PriorityTransfer({a, b, missing}, CT_UPLOAD);
    QCOMPARE(finish.count(), 1);
    QCOMPARE(finish[0][0].value<QList<BrovTransTask>>().size(), 3); // as the host gave them

    QStringList order;
    BrovTransTask t;
    // Takes tasks until the queue is empty, to read back the order.
    while (d->GetTask(CT_UPLOAD, t, TM_BROV))
        order << t.strFileName;
    QCOMPARE(order, (QStringList{"A", "B", "X", "Y"}));
}

void TestBrovControl::priorityReachesUnreadyTasks()
{
    BrovTransTask u1 = Task(1, CT_DOWNLOAD, "u1");
    BrovTransTask u2 = Task(2, CT_DOWNLOAD, "u2");
    u1.stConfig.strUserPath.clear();
    u2.stConfig.strUserPath.clear();
    d->AppendTransTask({u1, u2}, CT_DOWNLOAD);
    BrovTransTask t;
    // Each failed GetTask moves one of the two tasks into the unready list.
    QVERIFY(!d->GetTask(CT_DOWNLOAD, t, TM_BROV));
    QVERIFY(!d->GetTask(CT_DOWNLOAD, t, TM_BROV));
    // Priority is given while u2 is still unready. Once ActivateUnreadyTasks makes both tasks
    // ready, u2 is handed out first.
    d->PriorityTransfer({BrovTransTask(2, CT_DOWNLOAD)}, CT_DOWNLOAD);
    d->ActivateUnreadyTasks({{"cfg", "/home"}});
    QVERIFY(d->GetTask(CT_DOWNLOAD, t, TM_BROV));
    QCOMPARE(t.strFileName, QStringLiteral("u2"));
}

void TestBrovControl::parametersReachWaitingTasksOfTheirId()
{
    BrovTransTask same = Task(1);
    BrovTransTask other = Task(2);
    // A different strId keeps this task out of reach of the parameters set below.
    other.stConfig.strId = "other";
    d->AppendTransTask({same, other}, CT_UPLOAD);

    BrovTransConfig config = same.stConfig;
    config.stBrovConfig.dMaxSendRate = 12.0;
    config.strUserPath = "/new/";
    d->SetBrovParams(config);
    // Parameters reach waiting tasks whose strId matches the config. Their user path loses its
    // trailing slash ("/new/" becomes "/new"). The other task keeps its default of -1.
    QTRY_COMPARE(d->FindTask(same).stConfig.stBrovConfig.dMaxSendRate, 12.0);
    QCOMPARE(d->FindTask(same).stConfig.strUserPath, QStringLiteral("/new"));
    QCOMPARE(d->FindTask(other).stConfig.stBrovConfig.dMaxSendRate, -1.0);
}

void TestBrovControl::parametersStripOneTrailingSeparator_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("applied");
    QTest::newRow("slash") << "/u/"
                           << "/u";
    QTest::newRow("backslash") << "\\u\\"
                               << "\\u";
    // Only one trailing separator is stripped, whether slash or backslash, so "/u//" becomes
    // "/u/".
    QTest::newRow("two slashes") << "/u//"
                                 << "/u/";
    QTest::newRow("none") << "/u"
                          << "/u";
}

void TestBrovControl::parametersStripOneTrailingSeparator()
{
    QFETCH(QString, given);
    QFETCH(QString, applied);
    QSignalSpy config(d, &BrovClientPrivate::SigBrovConfig);
    BrovTransConfig c;
    c.strUserPath = given;
    d->SetBrovParams(c);
    // SetBrovParams emits SigBrovConfig before it returns, and the config it carries already has
    // the stripped path.
    QCOMPARE(config.count(), 1);
    QCOMPARE(config[0][0].value<BrovTransConfig>().strUserPath, applied);
}

QTEST_GUILESS_MAIN(TestBrovControl)
#include "tst_brov_control.moc"
