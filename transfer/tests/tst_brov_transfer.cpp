// Transfers through BrovClient over real UDT on 127.0.0.1 against
// tools/brov_server: the round trip, retries when the server goes away and
// resume when it is back, the bounded handshake, every task ended when the
// server stays away, the creation gate, the session slots (a server that
// admits one connection, two servers at concurrency 1, a dead or silent one
// beside a live one), a shutdown that does not hang on a silent peer, and
// no task lost to a session that is being removed.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_c_request.h"
#include "brov_session_state.h"
#include <brov_client_test_support.h>

#include <brov_base.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QUdpSocket>
#include <QScopeGuard>
#include <QtTest>

using namespace brovtest;

class TestBrovTransfer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTripArrivesByteIdentical();
    void serverGoneRetriesThenFailsAndLaterResumes();
    void silentHandshakeFailsCreationInTime();
    void startRefusedAnUnknownWayEndsAtItsThirdTry_data();
    void startRefusedAnUnknownWayEndsAtItsThirdTry();
    void serverThatStaysAwayEndsEveryTask_data();
    void serverThatStaysAwayEndsEveryTask();
    void refusedSecondSessionCostsNoTry();
    void oneConnectionServerServesEveryKind_data();
    void oneConnectionServerServesEveryKind();
    void twoServersShareOneSlot_data();
    void twoServersShareOneSlot();
    void creationGateLetsOneSessionStartAtATime();
    void requestsHandedOverTogetherStartWithoutAPass();
    void shutdownDoesNotHangOnSilentPeer_data();
    void shutdownDoesNotHangOnSilentPeer();
    void failuresSayWhatHappenedAndSkipsAreMarked();
    void taskIsNotLostWhileItsSessionIsRemoved_data();
    void taskIsNotLostWhileItsSessionIsRemoved();

private:
    BrovTransConfig Config(quint16 port) const;
    BrovTransTask Upload(const QString& path, const QString& remote, quint16 port) const;
    QString Stored(const QString& remote, const QString& name) const;
    QString Log() const { return ReadAll(m_logPath); }

    QTemporaryDir m_dir;
    QString m_mount;
    QString m_local;
    QString m_logPath;
    QString m_logConfig;
};

void TestBrovTransfer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_DIR"));
    qInfo("scratch: %s", qPrintable(m_dir.path()));
    m_logPath = m_dir.filePath("client.log");
    m_logConfig = WriteLogProperties(m_dir, m_logPath);
}

void TestBrovTransfer::init()
{
    const QString name = QString::fromLatin1(QTest::currentTestFunction());
    m_mount = m_dir.filePath(name + "/mount");
    m_local = m_dir.filePath(name + "/local");
    QVERIFY(QDir().mkpath(m_mount));
    QVERIFY(QDir().mkpath(m_local));
    QFile::remove(m_logPath);
    BrovRequest::SetHandshakeTimeoutForTest(30000);
    BrovRequest::SetIdleTicksForTest(0);
    BrovRequest::SetTryStartDelayForTest(0);
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
    BrovClientPrivate::SetSessionRemovalDelayForTest(0);
}

void TestBrovTransfer::cleanup()
{ }

BrovTransConfig TestBrovTransfer::Config(quint16 port) const
{
    BrovTransConfig config;
    config.strId = "test";
    config.strUserPath = "/user";
    config.strAppKey = "render";
    config.strAppVersion = "1.0";
    config.stBrovConfig.strHost = "127.0.0.1";
    config.stBrovConfig.strPort = QString::number(port);
    config.stBrovConfig.strUserName = "tester";
    config.stBrovConfig.nMss = 1500;
    return config;
}

BrovTransTask TestBrovTransfer::Upload(const QString& path, const QString& remote, quint16 port) const
{
    BrovTransTask task;
    task.eType = CT_UPLOAD;
    task.strFileName = QFileInfo(path).fileName();
    task.strSourcePath = QFileInfo(path).absolutePath();
    task.strTargetPath = remote;
    task.stConfig = Config(port);
    return task;
}

QString TestBrovTransfer::Stored(const QString& remote, const QString& name) const
{
    return m_mount + "/farm/user" + remote + "/" + name;
}

void TestBrovTransfer::roundTripArrivesByteIdentical()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount));

    const QMap<QString, QByteArray> files{{"scene.max", RandomBytes(12 * 1000 * 1000, 1)},
        {"notes.txt", "render at 1920x1080\n"}, {"empty.bin", QByteArray()}};
    QList<BrovTransTask> uploads;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(WriteFile(m_local + "/up/" + it.key(), it.value()));
        BrovTransTask task = Upload(m_local + "/up/" + it.key(), "/jobs/a", server.port());
        task.stConfig.stBrovConfig.dMaxSendRate = 60.0; // long enough to be watched
        task.stConfig.stBrovConfig.dRemoteMaxSendRate = 60.0;
        task.stConfig.nVerify = 1;
        uploads << task;
    }

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(uploads);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 3, 60000);
    QVERIFY(host.failed.isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(ReadAllBytes(Stored("/jobs/a", it.key())), it.value());

    const BrovTransTask big = [&] {
        for (const BrovTransTask& t : host.finished)
            if (t.strFileName == "scene.max")
                return t;
        return BrovTransTask();
    }();
    QCOMPARE(big.nTotalSize, qint64(12 * 1000 * 1000));
    QCOMPARE(big.nStartCount, qint64(1));
    QVERIFY2(host.MaxOffset(big.nId) > 0, "progress with a rising offset while the file moved");
    bool uploadRate = false;
    for (const auto& rate : host.totalRates)
        uploadRate = uploadRate || rate.first == CT_UPLOAD;
    QVERIFY(uploadRate);

    // Download them back.
    QList<BrovTransTask> downloads;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        BrovTransTask task = uploads.first();
        task.eType = CT_DOWNLOAD;
        task.strFileName = it.key();
        task.strSourcePath = "/jobs/a";
        task.strTargetPath = m_local + "/down";
        downloads << task;
    }
    QVERIFY(QDir().mkpath(m_local + "/down"));
    host.finished.clear();
    host.totalRates.clear();
    host.client.BuildTransferTasks(downloads);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 3, 60000);
    QVERIFY(host.failed.isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(ReadAllBytes(m_local + "/down/" + it.key()), it.value());
    bool downloadRate = false;
    for (const auto& rate : host.totalRates)
        downloadRate = downloadRate || rate.first == CT_DOWNLOAD;
    QVERIFY(downloadRate);

    // The modification time travels with the file.
    QCOMPARE(QFileInfo(m_local + "/down/scene.max").lastModified().toSecsSinceEpoch(),
        QFileInfo(m_local + "/up/scene.max").lastModified().toSecsSinceEpoch());
}

void TestBrovTransfer::serverGoneRetriesThenFailsAndLaterResumes()
{
    // UDT needs about 50 s to give up on a peer that vanished, well over
    // 90 s on a loaded machine; the stall watch (90 progress passes) must not
    // step in first: it would give the try back. Its passes keep their
    // shipped 2 s here (180 s).
    BrovClientPrivate::SetTimerIntervalsForTest(200, 2000);
    // The server stays away: its outage costs the task a try every try
    // period (two seconds here, ten minutes shipped).
    BrovOutages::SetTryPeriodForTest(2000);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    const quint16 port = server.port();
    const QByteArray data = RandomBytes(16 * 1000 * 1000, 2);
    QVERIFY(WriteFile(m_local + "/big.bin", data));
    BrovTransTask task = Upload(m_local + "/big.bin", "/r", port);
    task.stConfig.retryNum = 1;
    task.stConfig.stBrovConfig.dMaxSendRate = 40.0; // about 3 s for the file

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!host.created.isEmpty(), 10000);
    const qint64 id = host.created.first().nId;
    QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(id) > 3 * 1000 * 1000, 20000);
    server.Kill();

    // UDT takes about 50 s to notice a peer that is gone, more on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(host.retried.size(), 1, 180000);
    QCOMPARE(host.retried.first().stConfig.retryNum, qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 180000);
    QCOMPARE(host.failed.first().nId, id);
    QCOMPARE(host.retried.size(), 1);
    QVERIFY(host.finished.isEmpty());

    // Back on the same port: the host tries again and the upload resumes.
    ServerProcess again;
    QVERIFY(again.Start(m_mount, {}, port));
    QVERIFY(!host.failed.first().strError.isEmpty());
    const int before = host.progress.size();
    host.client.DispatchTransTask(host.failed.first());
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    QCOMPARE(ReadAllBytes(Stored("/r", "big.bin")), data);
    // The new attempt carries no error of the old one.
    for (int i = before; i < host.progress.size(); ++i) {
        const auto& entry = host.progress.at(i);
        if (entry.first.nId == id)
            QVERIFY2(entry.first.strError.isEmpty() && entry.second.strError.isEmpty(), qPrintable(entry.first.strError));
    }
    again.Stop();
    bool resumed = false;
    for (const QString& line : again.Lines()) {
        if (line.startsWith("task ") && line.contains("big.bin") && !line.contains(" offset=0 "))
            resumed = true;
    }
    QVERIFY2(resumed, qPrintable(again.Lines().join('\n')));
}

void TestBrovTransfer::silentHandshakeFailsCreationInTime()
{
    BrovRequest::SetHandshakeTimeoutForTest(1000);
    ServerProcess silent;
    QVERIFY(silent.Start(m_mount + "/silent", {"--no-ack"}));
    ServerProcess good;
    QVERIFY(good.Start(m_mount));

    TestHost host(m_logConfig);
    QVERIFY(WriteFile(m_local + "/f.txt", "payload"));
    host.client.BuildTransferTask(Upload(m_local + "/f.txt", "/s", silent.port()));
    QElapsedTimer timer;
    timer.start();
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("startBrovReqTransfer create failed!"), 10000);
    QVERIFY(timer.elapsed() < 8000);
    host.client.CancelAll(CT_UPLOAD);

    host.client.BuildTransferTask(Upload(m_local + "/f.txt", "/g", good.port()));
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QCOMPARE(ReadAllBytes(Stored("/g", "f.txt")), QByteArray("payload"));
}

void TestBrovTransfer::startRefusedAnUnknownWayEndsAtItsThirdTry_data()
{
    QTest::addColumn<QStringList>("server");
    QTest::addColumn<QString>("reason");
    QTest::newRow("another protocol version, no code") << QStringList{"--protocol-version", "3.0.0"}
                                                       << "TaskBeginAck refused: no reason given (a server of another protocol version?)";
    QTest::newRow("a newer server's code") << QStringList{"--refuse-start", "Maintenance"}
                                           << "TaskBeginAck refused: Maintenance";
}

// A server that answers a start with a refusal the table does not know is
// up: no outage waited out, but a failure that ends at its third alike try,
// whatever tries the task has left.
void TestBrovTransfer::startRefusedAnUnknownWayEndsAtItsThirdTry()
{
    QFETCH(QStringList, server);
    QFETCH(QString, reason);
    ServerProcess refusing;
    QVERIFY(refusing.Start(m_mount, server));
    TestHost host(m_logConfig);
    QVERIFY(WriteFile(m_local + "/refused.txt", "payload"));
    BrovTransTask task = Upload(m_local + "/refused.txt", "/refused", refusing.port());
    task.stConfig.bRetrans = true;
    task.stConfig.retryNum = 6;
    host.client.BuildTransferTask(task);
    // Starts 5 and 10 s apart: the third comes some 15 s in.
    QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 120000);
    const BrovTransTask failed = host.failed.first();
    QCOMPARE(failed.strError, BrovFailure::UnknownRepeats::GaveUp(reason));
    QCOMPARE(host.retried.size(), 2);
    QVERIFY(host.finished.isEmpty());
    refusing.Stop();
    QCOMPARE(refusing.Lines().filter(" refused: ").size(), 3);
}

void TestBrovTransfer::serverThatStaysAwayEndsEveryTask_data()
{
    QTest::addColumn<qint64>("retries");
    QTest::addColumn<bool>("everyKind"); // a file, a folder upload, a download and a listing
    QTest::addColumn<int>("files"); // further uploads in one folder
    QTest::addColumn<int>("concurrency");
    QTest::newRow("every kind, no retries") << qint64(0) << true << 0 << 1;
    QTest::newRow("one file, two retries") << qint64(2) << false << 1 << 1;
    QTest::newRow("20 files at concurrency 4, one retry") << qint64(1) << false << 20 << 4;
}

// Nothing listens on the port: an outage that does not end, which costs
// every task waiting for that server, whatever its kind, one try at its
// first failed start and one more at a failed start each try period (a
// second here, shorter than a start takes), so each task fails with the
// session's reason after its retries, and no more sessions start than the
// tries allow.
void TestBrovTransfer::serverThatStaysAwayEndsEveryTask()
{
    QFETCH(qint64, retries);
    QFETCH(bool, everyKind);
    QFETCH(int, files);
    QFETCH(int, concurrency);
    BrovOutages::SetTryPeriodForTest(1000);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });
    const BrovTest::SilentUdpPort silent; // held for the row: no other test's server takes it
    const quint16 port = silent.port();
    QList<BrovTransTask> tasks;
    for (int i = 0; i < files; ++i) {
        const QString path = m_local + QStringLiteral("/many/f%1.txt").arg(i);
        QVERIFY(WriteFile(path, "x"));
        tasks << Upload(path, "/c", port);
    }
    if (everyKind) {
        QVERIFY(WriteFile(m_local + "/one.txt", "1"));
        QVERIFY(WriteFile(m_local + "/D/f.txt", "f"));
        QVERIFY(QDir().mkpath(m_local + "/D/empty"));
        BrovTransTask folder = Upload(m_local + "/D", "/c", port);
        folder.eType = CT_UPLOADDIR;
        folder.strFileName.clear();
        folder.strSourcePath = m_local + "/D";
        BrovTransTask download = Upload(m_local + "/one.txt", "/c", port);
        download.eType = CT_DOWNLOAD;
        download.strSourcePath = "/c";
        download.strTargetPath = m_local + "/down";
        BrovTransTask listing = download;
        listing.eType = CT_LIST;
        listing.strFileName.clear();
        tasks << Upload(m_local + "/one.txt", "/c", port) << folder << download << listing;
    }
    for (BrovTransTask& task : tasks)
        task.stConfig.retryNum = retries;

    TestHost host(m_logConfig);
    host.client.SetMaxConcurrence(CT_UPLOAD, concurrency);
    host.client.SetMaxConcurrence(CT_DOWNLOAD, concurrency);
    host.client.BuildTransferTasks(tasks);
    QTRY_VERIFY_WITH_TIMEOUT(!host.created.isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(host.failed.size() >= host.created.size(), 180000);
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("deleted m_SessionThreadH.count:0"), 30000);
    QTest::qWait(1000); // nothing more comes
    QCOMPARE(host.failed.size(), host.created.size());
    QVERIFY(host.finished.isEmpty());

    // Why each session failed, as the host heard it (a report without a task).
    QSet<QString> reasons;
    for (const auto& report : host.progress) {
        if (report.first.nId == -1)
            reasons << (report.first.strError.isEmpty() ? report.second.strError : report.first.strError);
    }
    QVERIFY(!reasons.isEmpty());
    QVERIFY(!reasons.contains(QString()));
    QSet<int> kinds;
    for (const BrovTransTask& created : qAsConst(host.created)) {
        kinds << created.eType;
        int failures = 0;
        for (const BrovTransTask& failed : qAsConst(host.failed)) {
            if (failed.nId != created.nId)
                continue;
            ++failures;
            QVERIFY2(reasons.contains(failed.strError), qPrintable(failed.strError));
            QCOMPARE(failed.stConfig.retryNum, qint64(0));
        }
        QCOMPARE(failures, 1);
        QList<qint64> left;
        for (const BrovTransTask& retried : qAsConst(host.retried)) {
            if (retried.nId == created.nId)
                left << retried.stConfig.retryNum;
        }
        QList<qint64> expected;
        for (qint64 n = retries - 1; n >= 0; --n)
            expected << n;
        QCOMPARE(left, expected);
    }
    if (everyKind)
        QCOMPARE(kinds, (QSet<int>{CT_UPLOAD, CT_MKDIR, CT_DOWNLOAD, CT_LISTDIR}));
    else
        QCOMPARE(
            Log().count(QRegularExpression("Starting to create brov session\\(\\w+\\): Upload")), int(retries + 1));
}

// The server serves one connection and refuses more: a second session that
// fails while the first is up costs the waiting task nothing, since the
// first session takes it.
void TestBrovTransfer::refusedSecondSessionCostsNoTry()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount, {"--max-connections", "1"}));
    QVERIFY(WriteFile(m_local + "/a.bin", RandomBytes(4 * 1000 * 1000, 6)));
    QVERIFY(WriteFile(m_local + "/b.bin", "b"));
    BrovTransTask a = Upload(m_local + "/a.bin", "/busy", server.port());
    a.stConfig.stBrovConfig.dMaxSendRate = 8.0; // seconds of work for the first session
    BrovTransTask b = Upload(m_local + "/b.bin", "/busy", server.port());
    b.stConfig.stBrovConfig.dMaxSendRate = 8.0;
    a.stConfig.retryNum = b.stConfig.retryNum = 0;

    TestHost host(m_logConfig);
    host.client.SetMaxConcurrence(CT_UPLOAD, 2);
    host.client.BuildTransferTasks({a, b});
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("TaskBeginAck refused"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 2, 90000);
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(ReadAllBytes(Stored("/busy", "b.bin")), QByteArray("b"));
}

// Five uploads handed over one by one at the upload program's concurrency,
// as it hands its requests over: each is built, queued and started without
// a scheduling pass (none comes while the test runs), a further session
// starts as each comes up, up to the limit, and each file arrives once.
void TestBrovTransfer::requestsHandedOverTogetherStartWithoutAPass()
{
    BrovClientPrivate::SetTimerIntervalsForTest(600000, 300); // init() restores it
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    constexpr int kFiles = 5;
    constexpr int kSize = 1000 * 1000;
    QList<BrovTransTask> uploads;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = m_local + QStringLiteral("/f%1.max").arg(i);
        QVERIFY(WriteFile(path, RandomBytes(kSize, 40 + i)));
        uploads << Upload(path, "/five", server.port());
        uploads.last().stConfig.stBrovConfig.dMaxSendRate = 2.0; // seconds a file: a session stays busy
    }

    TestHost host(m_logConfig);
    host.client.SetMaxConcurrence(CT_UPLOAD, 3);
    for (const BrovTransTask& task : qAsConst(uploads))
        host.client.BuildTransferTask(task);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), kFiles, 60000);
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(host.created.size(), kFiles);
    QSet<qint64> ids;
    for (const BrovTransTask& t : qAsConst(host.finished))
        ids << t.nId;
    QCOMPARE(ids.size(), kFiles);
    for (int i = 0; i < kFiles; ++i)
        QCOMPARE(ReadAllBytes(Stored("/five", QStringLiteral("f%1.max").arg(i))), RandomBytes(kSize, 40 + i));
    // One session alone would have sent all five in turn; the limit bounds
    // them. (A machine slow to start sessions may leave the third unneeded.)
    const int sessions = Log().count(QRegularExpression("Starting to create brov session\\(\\w+\\): Upload"));
    QVERIFY2(sessions >= 2 && sessions <= 3, qPrintable(QStringLiteral("%1 sessions").arg(sessions)));
}

void TestBrovTransfer::oneConnectionServerServesEveryKind_data()
{
    QTest::addColumn<bool>("upload"); // a folder upload, else a folder download
    QTest::newRow("folder download: a listing, then its files") << false;
    QTest::newRow("folder upload: its folders and its files") << true;
}

// The server admits one connection. The session of one kind that holds it
// (the listing, the uploads or the folder creations) gives way once it is
// idle, the other kind's session is refused meanwhile at no task's cost,
// and every task ends done at its first try.
void TestBrovTransfer::oneConnectionServerServesEveryKind()
{
    QFETCH(bool, upload);
    ServerProcess server;
    QVERIFY(server.Start(m_mount, {"--max-connections", "1"}));
    const QStringList names{"a.bin", "b.bin", "c.bin", "sub/d.bin", "sub/deeper/e.bin"};
    BrovTransTask folder = Upload(m_local, "/one", server.port());
    folder.strFileName.clear();
    if (upload) {
        for (const QString& name : names)
            QVERIFY(WriteFile(m_local + "/up/" + name, name.toUtf8()));
        folder.eType = CT_UPLOADDIR;
        folder.strSourcePath = m_local + "/up";
    } else {
        for (const QString& name : names)
            QVERIFY(WriteFile(Stored("/one/down", name), name.toUtf8()));
        QVERIFY(QDir().mkpath(m_local + "/down"));
        folder.eType = CT_LIST;
        folder.strSourcePath = "/one/down";
        folder.strTargetPath = m_local + "/down";
    }
    folder.stConfig.retryNum = 0;

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks({folder});
    const auto files = [&] {
        int n = 0;
        for (const BrovTransTask& t : qAsConst(host.finished))
            n += (t.eType == CT_UPLOAD || t.eType == CT_DOWNLOAD) ? 1 : 0;
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        (files() == names.size() && host.finished.size() == host.created.size()) || !host.failed.isEmpty(), 90000);
    for (const BrovTransTask& failed : qAsConst(host.failed))
        QFAIL(qPrintable(failed.strFileName + ": " + failed.strError));
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(host.finished.size(), host.created.size());
    for (const QString& name : names) {
        const QString arrived = upload ? Stored("/one/up", name) : m_local + "/down/down/" + name;
        QCOMPARE(ReadAllBytes(arrived), name.toUtf8());
    }
}

void TestBrovTransfer::twoServersShareOneSlot_data()
{
    QTest::addColumn<int>("type"); // CT_UPLOAD or CT_DOWNLOAD
    QTest::addColumn<QString>("first"); // the first server: live, dead or silent
    QTest::addColumn<qint64>("retries");
    QTest::newRow("uploads to two live servers") << int(CT_UPLOAD) << "live" << qint64(0);
    QTest::newRow("downloads from two live servers") << int(CT_DOWNLOAD) << "live" << qint64(0);
    QTest::newRow("uploads to a dead server and a live one") << int(CT_UPLOAD) << "dead" << qint64(2);
    QTest::newRow("downloads from a silent server and a live one") << int(CT_DOWNLOAD) << "silent" << qint64(1);
}

// One client, tasks for two servers, at the default concurrency 1: an idle
// session of one server gives way to the tasks of the other, so both
// servers' tasks run; the tasks of a server that is away or never answers
// get each of their tries (one every try period of its outage, a second
// here) and fail, and those of the live one are done.
void TestBrovTransfer::twoServersShareOneSlot()
{
    QFETCH(int, type);
    QFETCH(QString, first);
    QFETCH(qint64, retries);
    BrovRequest::SetHandshakeTimeoutForTest(1000);
    BrovOutages::SetTryPeriodForTest(1000);
    const auto period = qScopeGuard([] { BrovOutages::SetTryPeriodForTest(0); });
    ServerProcess a;
    ServerProcess b;
    QVERIFY(QDir().mkpath(m_mount + "/a") && QDir().mkpath(m_mount + "/b"));
    quint16 portA = 0;
    const BrovTest::SilentUdpPort silent;
    if (first == "dead") {
        portA = silent.port();
    } else {
        QVERIFY(a.Start(m_mount + "/a", first == "silent" ? QStringList{"--no-ack"} : QStringList{}));
        portA = a.port();
    }
    QVERIFY(b.Start(m_mount + "/b"));
    const bool upload = type == CT_UPLOAD;
    QList<BrovTransTask> tasks;
    for (const QString& name : QStringList{"a1.bin", "b1.bin", "a2.bin", "b2.bin"}) {
        const bool toA = name.startsWith('a');
        const quint16 port = toA ? portA : b.port();
        const QByteArray data = RandomBytes(20000, qHash(name));
        BrovTransTask task = Upload(m_local + "/up/" + name, "/two", port);
        if (upload) {
            QVERIFY(WriteFile(m_local + "/up/" + name, data));
        } else {
            QVERIFY(WriteFile(m_mount + (toA ? "/a" : "/b") + "/farm/user/two/" + name, data));
            task.eType = CT_DOWNLOAD;
            task.strSourcePath = "/two";
            task.strTargetPath = m_local + "/down";
        }
        task.stConfig.retryNum = toA ? retries : 0;
        tasks << task;
    }
    QVERIFY(QDir().mkpath(m_local + "/down"));

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(tasks);
    const int failing = first == "live" ? 0 : 2;
    QTRY_VERIFY_WITH_TIMEOUT(host.finished.size() + host.failed.size() == 4, 120000);
    QCOMPARE(host.failed.size(), failing);
    for (const BrovTransTask& failed : qAsConst(host.failed)) {
        QVERIFY(failed.strFileName.startsWith('a'));
        QVERIFY(!failed.strError.isEmpty());
        QCOMPARE(failed.stConfig.retryNum, qint64(0));
        QCOMPARE(host.Tries(failed.nId), int(retries + 1));
    }
    for (const BrovTransTask& done : qAsConst(host.finished)) {
        const QString name = done.strFileName;
        const QString sent = upload ? m_local + "/up/" + name
                                    : m_mount + (name.startsWith('a') ? "/a" : "/b") + "/farm/user/two/" + name;
        const QString arrived = upload ? m_mount + (name.startsWith('a') ? "/a" : "/b") + "/farm/user/two/" + name
                                       : m_local + "/down/" + name;
        QCOMPARE(ReadAllBytes(arrived), ReadAllBytes(sent));
    }
}

void TestBrovTransfer::creationGateLetsOneSessionStartAtATime()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount, {"--ack-delay-ms", "1500"}));
    TestHost host(m_logConfig);
    host.client.SetMaxConcurrence(CT_UPLOAD, 2);
    QVERIFY(WriteFile(m_local + "/a.bin", RandomBytes(4 * 1000 * 1000, 3)));
    QVERIFY(WriteFile(m_local + "/b.bin", RandomBytes(4 * 1000 * 1000, 4)));
    BrovTransTask a = Upload(m_local + "/a.bin", "/gate", server.port());
    BrovTransTask b = Upload(m_local + "/b.bin", "/gate", server.port());
    a.stConfig.stBrovConfig.dMaxSendRate = b.stConfig.stBrovConfig.dMaxSendRate = 8.0; // keep the first busy
    host.client.BuildTransferTasks({a, b});
    QTRY_VERIFY_WITH_TIMEOUT(Log().count("Starting to create brov session") >= 2, 30000);

    const QString log = Log();
    const int secondStart
        = log.indexOf("Starting to create brov session", log.indexOf("Starting to create brov session") + 1);
    const int firstDone = log.indexOf("startBrovReqTransfer create success!");
    QVERIFY(firstDone >= 0);
    QVERIFY2(firstDone < secondStart, "the second session started while the first was still in creation");
    host.client.CancelAll(CT_UPLOAD);
}

void TestBrovTransfer::shutdownDoesNotHangOnSilentPeer_data()
{
    QTest::addColumn<bool>("connects"); // else no UDT answer at all
    // The server takes the connection and never answers TaskBegin: the
    // session waits up to 30 s for the answer.
    QTest::newRow("no handshake answer") << true;
    // A UDP socket that never answers: the session waits in UDT's connect.
    QTest::newRow("no UDT answer") << false;
}

void TestBrovTransfer::shutdownDoesNotHangOnSilentPeer()
{
    QFETCH(bool, connects);
    const auto threads = [] {
        return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    ServerProcess server;
    QUdpSocket mute;
    quint16 port = 0;
    if (connects) {
        QVERIFY(server.Start(m_mount, {"--no-ack"}));
        port = server.port();
    } else {
        QVERIFY(mute.bind(QHostAddress(QHostAddress::LocalHost), 0));
        port = mute.localPort();
    }
    const int threadsBefore = threads();
    auto* host = new TestHost(m_logConfig);
    QVERIFY(WriteFile(m_local + "/f.txt", "x"));
    host->client.BuildTransferTask(Upload(m_local + "/f.txt", "/h", port));
    QTRY_VERIFY_WITH_TIMEOUT(Log().contains("startBrovReqTransfer start connect!"), 10000);
    QTest::qWait(500); // the session now waits for an answer that never comes

    QElapsedTimer timer;
    timer.start();
    delete host;
    QVERIFY2(timer.elapsed() < 20000, "the client's destruction waited on the silent server");
    QVERIFY2(!Log().contains("left running"), qPrintable(Log()));
    // Every thread the client started has ended with it.
    QTRY_COMPARE_WITH_TIMEOUT(threads(), threadsBefore, 5000);
}

void TestBrovTransfer::failuresSayWhatHappenedAndSkipsAreMarked()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    QVERIFY(WriteFile(m_local + "/twice/kept.bin", RandomBytes(50000, 5)));
    BrovTransTask kept = Upload(m_local + "/twice/kept.bin", "/skip", server.port());
    kept.stConfig.nVerify = 1;
    // Unreadable even for root: the failure names it (it once read "Success.").
    BrovTransTask unreadable = Upload("/proc/sys/vm/compact_memory", "/skip", server.port());
    unreadable.stConfig.retryNum = 0;
    const bool haveUnreadable = QFileInfo::exists("/proc/sys/vm/compact_memory")
        && !QFile("/proc/sys/vm/compact_memory").open(QIODevice::ReadOnly);

    TestHost host(m_logConfig);
    host.client.BuildTransferTasks(
        haveUnreadable ? QList<BrovTransTask>{kept, unreadable} : QList<BrovTransTask>{kept});
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    if (haveUnreadable) {
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 60000);
        QVERIFY2(host.failed.first().strError.startsWith("cannot read"), qPrintable(host.failed.first().strError));
        QVERIFY(!QFileInfo::exists(Stored("/skip", ".compact_memory.brovtmp")));
    }
    auto note = [&](qint64 id) {
        for (const auto& entry : host.progress) {
            if (entry.first.nId == id && entry.second.nStatus == SS_FINISHED)
                return entry.second.strNote;
        }
        return QString("<no final progress>");
    };
    QCOMPARE(note(host.finished.first().nId), QString());

    // The same file again: a second pass, marked as such.
    host.finished.clear();
    host.client.BuildTransferTasks({kept});
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(note(host.finished.first().nId), QString("skipped, exists"), 10000);
}

void TestBrovTransfer::taskIsNotLostWhileItsSessionIsRemoved_data()
{
    QTest::addColumn<bool>("afterFailure");
    // The session failed a try: the dispatcher queues the retry, then
    // removes the session.
    QTest::newRow("failed try") << true;
    // The session idled out: a task is dispatched before it is removed.
    QTest::newRow("idle end") << false;
}

void TestBrovTransfer::taskIsNotLostWhileItsSessionIsRemoved()
{
    QFETCH(bool, afterFailure);
    // The dispatcher removes a session that asked to end only a while later,
    // and every try holds its task longer than that before it moves a byte:
    // a task that such a session took would still be on it when it goes.
    BrovClientPrivate::SetSessionRemovalDelayForTest(1500);
    BrovRequest::SetTryStartDelayForTest(3000);
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    const QByteArray data = RandomBytes(300 * 1000, 6);
    BrovTransTask late = Upload(m_local + "/late.bin", "/lost", server.port());

    TestHost host(m_logConfig);
    if (afterFailure) {
        // The first try finds the server's partial file held by another
        // transfer; the next finds it let go.
        QVERIFY(WriteFile(m_local + "/late.bin", data));
        QVERIFY(QDir().mkpath(QFileInfo(Stored("/lost", "late.bin")).path()));
        BROV::PartialFile hold;
        QCOMPARE(hold.claim(QFileInfo(Stored("/lost", "late.bin")).path() + "/"
                     + BROV::BrovBase::tmpFileNameFor("late.bin")),
            BROV::PartialFile::Claimed);
        host.client.BuildTransferTask(late);
        QTRY_VERIFY_WITH_TIMEOUT(!host.retried.isEmpty(), 60000);
    } else {
        BrovRequest::SetIdleTicksForTest(3);
        QVERIFY(WriteFile(m_local + "/first.bin", "first"));
        host.client.BuildTransferTask(Upload(m_local + "/first.bin", "/lost", server.port()));
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(Log().contains("Starting to delete session:"), 30000);
        QVERIFY(WriteFile(m_local + "/late.bin", data));
        late.nId = 4242;
        host.client.DispatchTransTask(late);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!host.Finished("late.bin").strFileName.isEmpty(), 60000);
    QCOMPARE(ReadAllBytes(Stored("/lost", "late.bin")), data);
    QVERIFY(host.failed.isEmpty());
}

QTEST_GUILESS_MAIN(TestBrovTransfer)
#include "tst_brov_transfer.moc"
