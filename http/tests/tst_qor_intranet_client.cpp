// QORIntranetClient against fake_intranet_server.py and against our own
// QORIntranetServer; the update prompt under a real display.

#include "HttpTestSupport.h"
#include "IntranetTestSupport.h"
#include "QORIntranetClient.h"
#include "QORIntranetServer.h"
#include "qor_intranetprotocol.h"
#include "qor_messagebox_dialog.h"
#include "qor_types.h"
#include "shell_layer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <memory>

// Test fixture for QORIntranetClient. Each slot builds a client through makeClient, against the
// Python fake server that startFake launches or against an in-process QORIntranetServer. The
// client's signals are recorded into the lists below, and cleanup tears everything down so later
// slots start fresh.
class TestIntranetClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void versionCompare_data();
    void versionCompare();
    void handshakeQueueAndReconnect();
    void pushesKeepOneStatePerScene();
    void refusalStopsReconnecting();
    void updatePrompt();
    void updatePromptWithoutLauncher();
    void destroyDuringPrompt();
    void againstOurServer();
    void requestsToTheServer();
    void cachePathIsStored_data();
    void cachePathIsStored();
    void pushedTextsAreLoggedByLength();
    void clientIdIsLoggedByLength();

private:
    void makeClient(const QString& url);
    bool startFake();
    bool answerPrompt(int ms, const std::function<void(qor_messagebox_dialog*)>& answer);
    bool promptOpen();

    // initTestCase hands this directory to qor_http::setAppDir; it holds the application ini, the
    // loader script and the marker it writes.
    QTemporaryDir m_app;
    QTemporaryDir m_local;
    std::unique_ptr<ScriptPeer> m_fake;
    std::unique_ptr<QORIntranetClient> m_client;
    QString m_url;
    // One short tag per client signal, such as "connected" or "subcenter SC-West"; tests poll it
    // with QTRY macros.
    QStringList m_events;
    // Guards m_statusTimes, because the timing slot in makeClient runs directly on whatever thread
    // the client emits from, while the test reads on its own thread.
    QMutex m_statusTimesLock;
    QList<qint64> m_statusTimes;
    QStringList m_statuses;
    // Each entry is "level text", so regexes such as "^300 Cannot start" match on the level
    // prefix.
    QStringList m_log;
    // Started once in initTestCase; its readings are only compared with each other, never taken as
    // absolute times.
    QElapsedTimer m_clock;
};

void TestIntranetClient::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    qor_http::setAppDir(m_app.path());
    qor_types::SetAppLocalRootPathForTest(m_local.path());
    // Declares the local version 4.3.0, which the update prompts compare offers against: 4.2.50 is
    // older, 4.3.1 and 9.0 are newer.
    QVERIFY(writeAppIni(m_app.path(), {{"qor.appversion/appversion", "4.3.0"}}));
    // A fixed id, so the handshake header and the action 5 request can be compared verbatim.
    QORIntranetClient::SetClientIdProviderForTest([] { return QString("AA:BB:CC:DD:EE:FF"); });
    m_clock.start();
}

void TestIntranetClient::cleanup()
{
    m_client.reset();
    // The timing and id hooks are static and outlive the client. A default Timing undoes the
    // longer queue or faster ping that a slot installed.
    QORIntranetClient::SetTimingForTest(QORIntranetClient::Timing());
    // Puts back the fixed id after clientIdIsLoggedByLength installed a forged one.
    QORIntranetClient::SetClientIdProviderForTest([] { return QString("AA:BB:CC:DD:EE:FF"); });
    m_fake.reset();
    shell_layer::stopRecordingForTest();
    m_events.clear();
    m_statuses.clear();
    {
        QMutexLocker lock(&m_statusTimesLock);
        m_statusTimes.clear();
    }
    m_log.clear();
    // Collects warnings gathered by installThreadWarningGuard; any found fail the slot that
    // produced them.
    const QStringList warnings = takeThreadWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

bool TestIntranetClient::startFake()
{
    m_fake = std::make_unique<ScriptPeer>();
    if (!m_fake->start("fake_intranet_server.py", {}))
        return false;
    // The text that follows "listening " in the script's output is the port. A null result means
    // it never appeared, which is why the return checks it after m_url is built.
    const QString port = m_fake->waitFor("listening ");
    m_url = "ws://127.0.0.1:" + port;
    return !port.isNull();
}

void TestIntranetClient::makeClient(const QString& url)
{
    // reset deletes any earlier client before this one is used. The user is "carol" and the
    // sub-centre "SC-North", which later sub-centre answers are compared against.
    m_client.reset(new QORIntranetClient("carol", url, "SC-North"));
    auto* c = m_client.get();
    connect(c, &QORIntranetClient::sigConnected, this, [this] { m_events << "connected"; });
    connect(c, &QORIntranetClient::sigDisConnected, this, [this] { m_events << "disconnected"; });
    connect(c, &QORIntranetClient::sigQuit, this, [this] { m_events << "quit"; });
    connect(c, &QORIntranetClient::sigChangeCompressPath, this, [this](QString p) { m_events << "comppath " + p; });
    connect(c, &QORIntranetClient::sigIntranetClientChangeSubcenter, this,
            [this](QString s) { m_events << "subcenter " + s; });
    // Stored as "sceneid:status", for example "S2:1".
    connect(c, &QORIntranetClient::sigSendJobStatusToIntranetJobWidget, this, [this](QVariantMap m) {
        m_statuses << m.value("sceneid").toString() + ":" + m.value("status").toString();
    });
    // Timed where the client emits: delivery to this thread adds jitter of its own.
    connect(c, &QORIntranetClient::sigSendJobStatusToIntranetJobWidget, c, [this](QVariantMap) {
        QMutexLocker lock(&m_statusTimesLock);
        m_statusTimes << m_clock.elapsed();
    }, Qt::DirectConnection);
    connect(c, &QORIntranetClient::sigWriteLog, this,
            [this](int, int level, QString text, const wchar_t*, int) { m_log << QString::number(level) + " " + text; });
    c->setLogger(1);
    // Every signal is connected before onInit, so nothing it emits is missed.
    c->onInit();
}

void TestIntranetClient::versionCompare_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("local");
    QTest::addColumn<bool>("newer");
    QTest::newRow("4.3.1 over 4.3") << "4.3.1" << "4.3" << true;
    QTest::newRow("4.3 over 4.3.1") << "4.3" << "4.3.1" << false;
    // Parts compare as numbers, not text: 10 > 9, so 1.10 is newer.
    QTest::newRow("1.10 over 1.9") << "1.10" << "1.9" << true;
    // The first differing part decides: 2 < 3, and the 50 in the third part never counts.
    QTest::newRow("4.2.50 over 4.3.0") << "4.2.50" << "4.3.0" << false;
    QTest::newRow("same") << "4.3.0" << "4.3.0" << false;
    QTest::newRow("empty offer") << "" << "4.3.0" << false;
    // The "x" counts as 0. Comparing part by part, 4 = 4, 0 = 0, then 1 > 0, so the offer is
    // newer.
    QTest::newRow("letters count 0") << "4.x.1" << "4.0.0" << true;
}

void TestIntranetClient::versionCompare()
{
    QFETCH(QString, offered);
    QFETCH(QString, local);
    QFETCH(bool, newer);
    QCOMPARE(qor_intranet::isNewerVersion(offered, local), newer);
}

void TestIntranetClient::handshakeQueueAndReconnect()
{
    QVERIFY(startFake());
    makeClient(m_url);
    // The fake server prints the client's handshake header as JSON after "connect ".
    const QJsonObject header = QJsonDocument::fromJson(m_fake->waitFor("connect ").toUtf8()).object();
    QCOMPARE(header.value("clientid").toString(), QString("AA:BB:CC:DD:EE:FF"));
    QCOMPARE(header.value("username").toString(), QString("carol"));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);

    // A later state of a queued scene replaces it where the later one arrived.
    m_fake->send(R"(send {"action":0,"data":{"sceneid":"S1","status":1}})");
    m_fake->send(R"(send {"action":0,"data":{"sceneid":"S2","status":1}})");
    m_fake->send(R"(send {"action":0,"data":{"sceneid":"S1","status":3}})");
    QTRY_COMPARE_WITH_TIMEOUT(m_statuses.size(), 2, 10000);
    // S1's second state replaces its first and takes the later position, so S2 is handed on first.
    QCOMPARE(m_statuses, (QStringList{"S2:1", "S1:3"}));

    // Ten pushes at once reach the host one a second.
    m_statuses.clear();
    {
        QMutexLocker lock(&m_statusTimesLock);
        m_statusTimes.clear();
    }
    // Asks the fake server for ten pushes at once.
    m_fake->send("burst 10 B");
    QTRY_COMPARE_WITH_TIMEOUT(m_statuses.size(), 10, 30000);
    QMutexLocker lock(&m_statusTimesLock);
    QCOMPARE(m_statusTimes.size(), 10);
    // Ten deliveries at one per second span nine intervals; 8000 ms leaves a second of slack.
    QVERIFY(m_statusTimes.last() - m_statusTimes.first() >= 8000);
    // A late tick may be followed closely by the next one on schedule, but
    // never two within one period: three pushes always span a second.
    for (int i = 2; i < m_statusTimes.size(); ++i)
        QVERIFY2(m_statusTimes.at(i) - m_statusTimes.at(i - 2) >= 900,
                 qPrintable(QString::number(m_statusTimes.at(i) - m_statusTimes.at(i - 2))));
    // Released before the reconnect wait, so a status emitted meanwhile does not block on the
    // mutex.
    lock.unlock();

    // The server drops us: back about 5 s later.
    QElapsedTimer t;
    t.start();
    m_fake->send("drop");
    QVERIFY(!m_fake->waitFor("connect ", 20000).isNull());
    // The lower bound of 4000 ms leaves room below the "about 5 s".
    QVERIFY(t.elapsed() >= 4000);
}

void TestIntranetClient::pushesKeepOneStatePerScene()
{
    // Nothing is handed on while the pushes come: the queue is all there is.
    QORIntranetClient::Timing timing;
    // An hour-long queue period keeps every push in the queue for the whole test, so queuedForTest
    // shows all that was merged.
    timing.queue = 3600000;
    QORIntranetClient::SetTimingForTest(timing);
    QVERIFY(startFake());
    makeClient(m_url);
    // The server's side: what it sends now reaches this client.
    QVERIFY(!m_fake->waitFor("connect ").isNull());
    m_fake->send(R"(send {"action":0,"data":{"sceneid":"S0","status":1}})");
    // A deletion names the scene but is no state of it: it stays queued.
    m_fake->send(R"(send {"action":1,"data":{"sceneid":"S0"}})");
    // The checks below expect push n to carry scene S(n mod 10) with status n. The last state of
    // S3 is therefore 19993.
    m_fake->send("cycle 20000 10 S");
    // Queued after all the scene states, this marker shows up at index 11 once everything before
    // it has been taken in.
    m_fake->send(R"(send {"action":6,"data":{"comppath":"end"}})");
    QTRY_VERIFY_WITH_TIMEOUT(m_client->queuedForTest().value(11).contains("\"end\""), 60000);
    const QStringList queued = m_client->queuedForTest();
    // Twelve entries: the deletion, ten scene states and the end marker. S0's first state is
    // replaced by its last, so S0 comes after the deletion.
    QCOMPARE(queued.size(), 12);
    QCOMPARE(QJsonDocument::fromJson(queued.at(0).toUtf8()).object().value("action").toInt(), 1);
    // One state per scene, its last, in the order the last ones came.
    for (int k = 0; k < 10; ++k) {
        const QJsonObject state = QJsonDocument::fromJson(queued.at(1 + k).toUtf8()).object();
        QCOMPARE(state.value("action").toInt(), 0);
        QCOMPARE(state.value("data").toObject().value("sceneid").toString(), QString("S%1").arg(k));
        QCOMPARE(state.value("data").toObject().value("status").toInt(), 19990 + k);
    }
}

void TestIntranetClient::refusalStopsReconnecting()
{
    QVERIFY(startFake());
    makeClient(m_url);
    QVERIFY(!m_fake->waitFor("connect ").isNull());
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    // The refusal is pushed as an ordinary server message.
    m_fake->send(QString("send ") + qor_intranet::kRefusedWrong);
    QTRY_COMPARE_WITH_TIMEOUT(m_events.count("disconnected"), 1, 10000);
    // Eight seconds is longer than the roughly 5 s reconnect delay seen in
    // handshakeQueueAndReconnect, so no "connect" line means no new attempt was made.
    QVERIFY(m_fake->waitFor("connect ", 8000).isNull());
    QCOMPARE(m_events.count("disconnected"), 1);
}

// The auto-answering helper: a timer of the GUI thread, so it also runs
// inside the dialog's own event loop. Returns whether a prompt was seen.
bool TestIntranetClient::answerPrompt(int ms, const std::function<void(qor_messagebox_dialog*)>& answer)
{
    bool seen = false;
    // Both poll and seen are captured by reference. Stopping the timer before returning keeps the
    // lambda from running after they are gone.
    QTimer poll;
    poll.setInterval(50);
    connect(&poll, &QTimer::timeout, this, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<qor_messagebox_dialog*>(w);
            // The seen check makes answer run at most once, even if the timer fires again inside
            // an event loop that answer itself causes.
            if (d && d->isVisible() && !seen) {
                seen = true;
                poll.stop();
                answer(d);
                return;
            }
        }
    });
    poll.start();
    QElapsedTimer t;
    t.start();
    while (!seen && t.elapsed() < ms)
        QTest::qWait(50);
    poll.stop();
    return seen;
}

bool TestIntranetClient::promptOpen()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<qor_messagebox_dialog*>(w) && w->isVisible())
            return true;
    return false;
}

void TestIntranetClient::updatePrompt()
{
    // A shell script named qor_loader in the application directory; the test later expects it to
    // have written marker into that same directory.
    const QString loader = m_app.path() + "/qor_loader";
    QFile::remove(m_app.path() + "/marker");
    QFile script(loader);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho started > marker\n");
    script.close();
    // Owner execute permission lets the script be started.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(startFake());
    makeClient(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);

    // An older offer asks nothing.
    m_fake->send(R"(send {"action":3,"data":{"status":1,"version":"4.2.50"}})");
    // 4.2.50 is older than the local 4.3.0, so no dialog should appear within 2.5 s. reject would
    // only run if one did.
    QVERIFY(!answerPrompt(2500, [](qor_messagebox_dialog* d) { d->reject(); }));

    m_fake->send(R"(send {"action":3,"data":{"status":1,"version":"4.3.1"}})");
    QVERIFY(answerPrompt(10000, [](qor_messagebox_dialog* d) { d->accept(); }));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("quit"), 10000);
    // Accepting the prompt makes the client quit and run the loader, which writes the marker.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app.path() + "/marker"), 10000);
    QFile::remove(loader);
}

void TestIntranetClient::updatePromptWithoutLauncher()
{
    QFile::remove(m_app.path() + "/qor_loader");
    // The recorded shell calls return these two results in order, so both launch attempts fail.
    shell_layer::startRecordingForTest({shell_layer::SE_ERR_ACCESSDENIED, shell_layer::SE_ERR_ACCESSDENIED});
    QVERIFY(startFake());
    makeClient(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    m_fake->send(R"(send {"action":3,"data":{"status":1,"version":"4.3.1"}})");
    QVERIFY(answerPrompt(10000, [](qor_messagebox_dialog* d) { d->accept(); }));
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter(QRegularExpression("^300 Cannot start")).isEmpty(), 10000);
    const auto calls = shell_layer::recordedCallsForTest();
    QCOMPARE(int(calls.size()), 2);
    QCOMPARE(calls.at(0).verb, std::wstring(L"open"));
    // The "open" attempt comes first, then "runas", each recorded with its verb.
    QCOMPARE(calls.at(1).verb, std::wstring(L"runas"));
    QTest::qWait(500);
    // Half a second later there is still no quit signal, and the connection stays up after the
    // failed launch.
    QVERIFY(!m_events.contains("quit"));
    QVERIFY(m_client->isConnected());
}

void TestIntranetClient::destroyDuringPrompt()
{
    QVERIFY(startFake());
    makeClient(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    // 9.0 is newer than 4.3.0, so the prompt opens.
    m_fake->send(R"(send {"action":3,"data":{"status":1,"version":"9.0"}})");
    // Destroyed from inside the open dialog's event loop.
    qint64 took = -1;
    QVERIFY(answerPrompt(10000, [&](qor_messagebox_dialog*) {
        QElapsedTimer t;
        t.start();
        // The client is destroyed from inside the dialog's own event loop, while its prompt is
        // still showing.
        m_client.reset();
        took = t.elapsed();
    }));
    QTRY_VERIFY_WITH_TIMEOUT(took >= 0, 5000);
    // Destruction must finish within 5 s even though the prompt is still open.
    QVERIFY(took < 5000);
    // The prompt closes once its client is gone, without the quit signal being emitted.
    QTRY_VERIFY_WITH_TIMEOUT(!promptOpen(), 5000);
    QVERIFY(!m_events.contains("quit"));
}

void TestIntranetClient::againstOurServer()
{
    qor_general_types::AuthSet::LoginInfo login;
    login.password = "pw";
    login.subCenter.servername = "SC-South";
    // Password "c" and status "1"; the server tests treat "1" as an enabled user.
    QMap<QString, qor_general_types::IntranetUserInfo> users{{"carol", {"carol", "c", "", "1"}}};
    qor_general_types::GeneralSet general;
    QORIntranetServer server(0, 1, login, &users, general);
    int port = 0;
    // The blocking queued call runs Start and reads the port on the server's own thread, and
    // returns only when both are done.
    QMetaObject::invokeMethod(&server, [&] {
        server.Start();
        port = server.listeningPort();
    }, Qt::BlockingQueuedConnection);
    QVERIFY(port > 0);
    QElapsedTimer t;
    t.start();
    makeClient(QString("ws://127.0.0.1:%1").arg(port));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 10000);
    // The sub-centre is asked about 5 s after connecting.
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("subcenter SC-South"), 15000);
    // The timer started before makeClient, so 4500 ms bounds the roughly 5 s delay from below,
    // with slack.
    QVERIFY(t.elapsed() >= 4500);
    // Called by name and queued, so the slot runs on the server's thread.
    QMetaObject::invokeMethod(&server, "slotSendCompressPathDecodeInfo", Qt::QueuedConnection,
                              Q_ARG(QString, "/pack"));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("comppath /pack"), 10000);
    int count = 0;
    // Exactly one connection: the client opened no second socket.
    QMetaObject::invokeMethod(&server, [&] { count = server.curConnectionCount(); }, Qt::BlockingQueuedConnection);
    QCOMPARE(count, 1);
    m_client.reset();
}

void TestIntranetClient::requestsToTheServer()
{
    QVERIFY(startFake());
    makeClient(m_url);
    QVERIFY(!m_fake->waitFor("connect ").isNull());
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    // Invokes a client slot by name, queued, so it runs on the client's thread just as a signal
    // from the host would.
    auto call = [this](const char* slot, QGenericArgument a, QGenericArgument b = QGenericArgument()) {
        QMetaObject::invokeMethod(m_client.get(), slot, Qt::QueuedConnection, a, b);
    };
    // Seven items are refused with a log line; eight go out.
    call("slotIntranetFillFrame", Q_ARG(QStringList, QStringList({"j", "n", "1-2", "t", "0", "1", "P"})));
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter(QRegularExpression("^300 Frame repair needs 8 items")).isEmpty(), 30000);
    // The eighth item is sent on as projectname.
    call("slotIntranetFillFrame", Q_ARG(QStringList, QStringList({"j", "n", "1-2", "t", "0", "1", "P", "PN"})));
    const QJsonObject fill = QJsonDocument::fromJson(m_fake->waitFor("text ").toUtf8()).object();
    QCOMPARE(fill.value("action").toInt(), 3);
    QCOMPARE(fill.value("data").toObject().value("projectname").toString(), QString("PN"));
    QCOMPARE(fill.value("data").toObject().value("intranetuser").toString(), QString("carol"));
    call("slotSetIntranetOpenFolder", Q_ARG(QString, "J9"));
    QCOMPARE(QJsonDocument::fromJson(m_fake->waitFor("text ").toUtf8()).object(),
             (QJsonObject{{"action", 8}, {"data", QJsonObject{{"id", "J9"}}}}));
    call("slotGetJobStatusFormExtranet", Q_ARG(QJsonArray, QJsonArray{1}));
    QCOMPARE(QJsonDocument::fromJson(m_fake->waitFor("text ").toUtf8()).object(),
             (QJsonObject{{"action", 5}, {"data", QJsonArray{1}}, {"clientid", "AA:BB:CC:DD:EE:FF"}}));
    // The sub-centre question comes by itself; a different answer is told.
    QCOMPARE(m_fake->waitFor("text ", 10000), QString("{\"action\":6}"));
    // SC-West differs from the client's SC-North, so the change is signalled.
    m_fake->send(R"(send {"action":4,"subcenter":"SC-West"})");
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("subcenter SC-West"), 10000);
}

void TestIntranetClient::cachePathIsStored_data()
{
    // Which settings file is a link to another file, if any.
    QTest::addColumn<QString>("linked");
    QTest::newRow("no link") << "";
    QTest::newRow("a link at the application's settings") << "app";
    QTest::newRow("a link at the local settings") << "local";
}

void TestIntranetClient::cachePathIsStored()
{
    // The cache folder the server pushes goes into both settings files; a
    // link planted at either name is never written through.
    QFETCH(QString, linked);
    const QString appIni = m_app.path() + "/data/qor_default.ini";
    const QString localIni = m_local.path() + "/conf/qor_intranet_setting.ini";
    QVERIFY(writeAppIni(m_app.path(), {{"qor.appversion/appversion", "4.3.0"}}));
    QVERIFY(QDir().mkpath(m_local.path() + "/conf"));
    QFile::remove(localIni);
    const QString victim = m_local.path() + "/victim.ini";
    const QByteArray victimText = "[other]\nkept=1\n";
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(victimText), qint64(victimText.size()));
    }
    // Empty in the "no link" row, so no link is planted.
    const QString linkPath = linked == "app" ? appIni : linked == "local" ? localIni : QString();
    if (!linkPath.isEmpty()) {
        QFile::remove(linkPath);
        // The chosen ini becomes a symbolic link to victim, whose text must survive.
        QVERIFY(QFile::link(victim, linkPath));
    }
    QVERIFY(startFake());
    makeClient(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    m_fake->send(R"(send {"action":2,"data":{"cachePath":"/srv/cache"}})");
    // The file that is not a link still receives the path; each file stores it under its own key.
    const QString written = linked == "local" ? appIni : localIni;
    const QString key = linked == "local" ? "qor.general/IntranetAnalysisCachePath" : "qor.intranet/cachepath";
    QTRY_COMPARE_WITH_TIMEOUT(QSettings(written, QSettings::IniFormat).value(key).toString(), QString("/srv/cache"), 10000);
    QFile f(victim);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), victimText);
    if (linked.isEmpty()) {
        QSettings app(appIni, QSettings::IniFormat);
        QCOMPARE(app.value("qor.general/IntranetAnalysisCachePath").toString(), QString("/srv/cache"));
        // Writing the cache path keeps the ini's other keys, such as the version.
        QCOMPARE(app.value("qor.appversion/appversion").toString(), QString("4.3.0"));
    } else {
        QVERIFY(QFileInfo(linkPath).isSymLink());
        // A linked file is refused, and the refusal is logged at level 300.
        QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter(QRegularExpression("^300 Cannot store the cache folder")).isEmpty(), 10000);
    }
    m_client.reset();
    QFile::remove(linkPath);
    // Rewrites the application ini for the next row, because a link may have stood at its name.
    QVERIFY(writeAppIni(m_app.path(), {{"qor.appversion/appversion", "4.3.0"}}));
}

void TestIntranetClient::pushedTextsAreLoggedByLength()
{
    // The server's words (a sub-centre's name) reach the log by their length
    // and kind: a line break in them forges no line.
    QVERIFY(startFake());
    makeClient(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    // A line break followed by text shaped like a log line's timestamp and level.
    const QString forged = "SC\n2020-01-01 00:00:00 [INFO] forged line";
    m_fake->send("send " + QJsonDocument(QJsonObject{{"action", 4}, {"subcenter", forged}}).toJson(QJsonDocument::Compact));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("subcenter " + forged), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("of intranet is different").isEmpty(), 10000);
    // The log carries only the UTF-8 size: 2 + 1 + 38 = 41 bytes here, so the expected text reads
    // "[[41 bytes of text]]".
    QVERIFY2(!m_log.filter(QString("that [[%1 bytes of text]] of extranet").arg(forged.toUtf8().size())).isEmpty(),
             qPrintable(m_log.join('\n')));
    for (const QString& line : qAsConst(m_log))
        QVERIFY2(!line.contains("forged"), qPrintable(line));
}

void TestIntranetClient::clientIdIsLoggedByLength()
{
    // The machine's client id is a text the network interface gives: a line
    // break in it forges no line, and a long one costs no more than its length.
    const QString forged = "AA:BB\n2020-01-01 00:00:00 [INFO] forged line" + QString(3000, 'x');
    // The forged id is 44 characters before the padding, 3044 bytes in all.
    QORIntranetClient::SetClientIdProviderForTest([forged] { return forged; });
    QORIntranetClient::Timing timing;
    // A 50 ms ping interval makes a "Ping msg:" line appear soon after connecting.
    timing.ping = 50;
    QORIntranetClient::SetTimingForTest(timing);
    QVERIFY(startFake());
    makeClient(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains("connected"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("Ping msg:").isEmpty(), 20000);
    // With the id above, the expected text is "ClientId:[3044 bytes of text]".
    const QString logged = QString("ClientId:[%1 bytes of text]").arg(forged.toUtf8().size());
    QVERIFY2(!m_log.filter("Ping msg: " + logged).isEmpty(), qPrintable(m_log.join('\n')));
    for (const QString& line : qAsConst(m_log))
        QVERIFY2(!line.contains("forged") && !line.contains("xxxx"), qPrintable(line));
}

QTEST_MAIN(TestIntranetClient)
#include "tst_qor_intranet_client.moc"
