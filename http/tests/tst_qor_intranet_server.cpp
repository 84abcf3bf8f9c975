// QORIntranetServer against Python web socket peers (intranet_peer.py,
// intranet_flooder.py) and tools/fake_webapi for the web API requests it
// makes; tools/intranet_server_host runs it as a process where its memory and
// log are measured.

#include "FakeWebApi.h"
#include "HttpTestSupport.h"
#include "IntranetTestSupport.h"
#include "QORIntranetServer.h"
#include "qor_intranetprotocol.h"
#include "qor_types.h"
#include "random_secrets.h"
#include "test_timeout_scale.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QWebSocket>
#include <QtTest>

#include <memory>

#include <signal.h>

using qor_general_types::IntranetUserInfo;

class TestIntranetServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void loginAnswers_data();
    void loginAnswers();
    void actionsNeedALogin();
    void refusedMessagesAreLogged_data();
    void refusedMessagesAreLogged();
    void webApiActionsAndAnswers();
    void checkUpdateAnswers_data();
    void checkUpdateAnswers();
    void keepAliveAndDuplicates();
    void handlersAreReleased();
    void oversizedMessagesClose();
    void floodingPeers_data();
    void floodingPeers();
    void manyMachinesShareOneBound_data();
    void manyMachinesShareOneBound();
    void repeatedNamesAreNotRead();
    void peersLeaveAsTheHostEnds();
    void sceneStatesAreThrottled();
    void cacheFolderMove();
    void cacheFolderMoveFails();
    void cacheFolderMoveFollowsNoLink_data();
    void cacheFolderMoveFollowsNoLink();
    void secretsStayOutOfTheDebugLog();
    void clientIdsAreLoggedByLength();

private:
    void makeServer(const QString& accountPassword = "acct-secret");
    std::unique_ptr<ScriptPeer> peer(const QStringList& extra);
    QString url() const { return QString("ws://127.0.0.1:%1").arg(m_port); }
    QJsonObject nextText(ScriptPeer& p);
    // A peer of another machine (127.0.0.2) of the host's server.
    bool otherMachine(ScriptPeer& other, const QString& port, const QString& clientId);

    FakeWebApi m_fake;
    QTemporaryDir m_app;
    std::unique_ptr<qor_http> m_http;
    QMap<QString, IntranetUserInfo> m_users;
    qor_general_types::GeneralSet m_general;
    std::unique_ptr<QORIntranetServer> m_server;
    int m_port = 0;
    QStringList m_log;
    QStringList m_applied;
};

void TestIntranetServer::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    // The per-message lines some tests look for.
    QLoggingCategory::setFilterRules("qor.intranet.debug=true");
    QVERIFY2(m_fake.start({"http:127.0.0.1:0"}), qPrintable(m_fake.error()));
    qor_http::setAppDir(m_app.path());
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")}}));
    m_users.insert("alice", IntranetUserInfo{"alice", "a-pass", "", "1"});
    m_users.insert("bob", IntranetUserInfo{"bob", "b-pass", "", "0"});
    m_general.compressPath = "/comp";
    m_general.pluginSettings = "{\"p\":1}";
}

void TestIntranetServer::init()
{
    // Pings often; a peer has long to answer, as a loaded machine may hold
    // it up for seconds (each connection keeps the wait it was made with).
    QORIntranetServer::SetKeepAliveForTest(400, scaledWaitMs(20000));
    m_log.clear();
    m_applied.clear();
    m_fake.clearRecords();
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/"}, {"response", QJsonObject{{"json", QJsonObject{{"ret", 0}}}}}}}}});
    m_http.reset(new qor_http);
    m_http->setUserLoginData("acct", "acct-secret", "T", "cid", "");
    makeServer();
}

void TestIntranetServer::cleanup()
{
    m_server.reset();
    m_http.reset();
    // The server's last log lines are queued to this thread: they are this
    // row's (checked below), not the next row's.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    for (const QString& line : m_log) {
        QVERIFY2(!line.contains("a-pass"), qPrintable(line));
        QVERIFY2(!line.contains("acct-secret"), qPrintable(line));
    }
    const QStringList warnings = takeThreadWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestIntranetServer::makeServer(const QString& accountPassword)
{
    m_server.reset();
    qor_general_types::AuthSet::LoginInfo login;
    login.loginName = "acct";
    login.password = accountPassword;
    login.cachePath = m_app.path() + "/cache";
    login.subCenter.servername = "SC-North";
    login.subCenter.server = "s1";
    login.subCenter.order = 3;
    login.subCenter.name = QVariantMap{{"en", "North"}};
    m_server.reset(new QORIntranetServer(0, 8899, login, &m_users, m_general));
    connect(m_server.get(), &QORIntranetServer::sigWriteLog, this,
            [this](int, int level, QString text, const wchar_t*, int) { m_log << QString::number(level) + " " + text; });
    connect(m_server.get(), &QORIntranetServer::sigApplyData, this,
            [this](int, QString text, int kind) { m_applied << text + " " + QString::number(kind); });
    QMetaObject::invokeMethod(m_server.get(), [s = m_server.get()] { s->Start(); }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(m_server.get(), [this] { m_port = m_server->listeningPort(); },
                              Qt::BlockingQueuedConnection);
    QVERIFY(m_port > 0);
}

std::unique_ptr<ScriptPeer> TestIntranetServer::peer(const QStringList& extra)
{
    auto p = std::make_unique<ScriptPeer>();
    if (!p->start("intranet_peer.py", QStringList{"--url", url()} + extra) || p->waitFor("open").isNull())
        return nullptr;
    return p;
}

QJsonObject TestIntranetServer::nextText(ScriptPeer& p)
{
    return QJsonDocument::fromJson(p.waitFor("text ").toUtf8()).object();
}

void TestIntranetServer::loginAnswers_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("answer");
    QTest::newRow("unknown user") << "carol" << "x" << "" << "The User does not exists!";
    QTest::newRow("password-less account") << "bob" << "b-pass" << "none" << "The phone login is not availabel to use this!";
    QTest::newRow("disabled user") << "bob" << "b-pass" << "" << "The User is disabled!";
    QTest::newRow("wrong password") << "alice" << "nope" << "" << "Password is error!";
    QTest::newRow("success") << "alice" << "a-pass" << "" << "";
}

void TestIntranetServer::loginAnswers()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, account);
    QFETCH(QString, answer);
    if (account == "none")
        makeServer("");
    auto p = peer({"--no-header"});
    QVERIFY(p);
    p->send(QString("{\"action\":0,\"data\":{\"username\":\"%1\",\"password\":\"%2\"}}").arg(user, password));
    const QJsonObject reply = nextText(*p);
    QCOMPARE(reply.value("action").toInt(-1), 0);
    if (!answer.isEmpty()) {
        QCOMPARE(reply.value("result").toInt(-1), 0);
        QCOMPARE(reply.value("data").toString(), answer);
        return;
    }
    QCOMPARE(reply.value("result").toInt(), 1);
    const QJsonObject data = reply.value("data").toObject();
    QCOMPARE(data.value("username").toString(), QString("acct"));
    QCOMPARE(data.value("password").toString(), QString("acct-secret"));
    QVERIFY(data.value("serverData").isString());
    const QJsonObject serverData = QJsonDocument::fromJson(data.value("serverData").toString().toUtf8()).object();
    QCOMPARE(serverData.value("servername").toString(), QString("SC-North"));
    QCOMPARE(serverData.value("order").toInt(), 3);
    QCOMPARE(serverData.value("name").toObject().value("en").toString(), QString("North"));
    QCOMPARE(serverData.keys().size(), 13);
    QCOMPARE(data.value("cachePath").toString(), m_app.path() + "/cache");
    QCOMPARE(data.value("proxyPort").toInt(), 8899);
    QCOMPARE(data.value("comppath").toString(), QString("/comp"));
    QCOMPARE(data.value("pluginSettings").toString(), QString("{\"p\":1}"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("Auth reqeust from").isEmpty(), 30000);
    QVERIFY(!m_log.filter("Message from").isEmpty());
}

void TestIntranetServer::actionsNeedALogin()
{
    const QString submit = "{\"action\":1,\"data\":{\"job\":\"x\"}}";
    auto anonymous = peer({"--no-header"});
    QVERIFY(anonymous);
    anonymous->send(submit);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.filter("ignored").size(), 1, 30000);
    QTest::qWait(300);
    QVERIFY(m_applied.isEmpty());
    anonymous->send("{\"action\":0,\"data\":{\"username\":\"alice\",\"password\":\"a-pass\"}}");
    QCOMPARE(nextText(*anonymous).value("result").toInt(), 1);
    anonymous->send(submit);
    QTRY_COMPARE_WITH_TIMEOUT(m_applied.size(), 1, 30000);
    QCOMPARE(m_applied.at(0), QString("{\"job\":\"x\"} 2"));

    // An enabled user named in the handshake is served at once; a disabled
    // one is not.
    auto named = peer({"--username", "alice", "--clientid", "11:22:33:44:55:66"});
    QVERIFY(named);
    named->send(submit);
    QTRY_COMPARE_WITH_TIMEOUT(m_applied.size(), 2, 30000);
    auto disabled = peer({"--username", "bob", "--clientid", "11:22:33:44:55:77"});
    QVERIFY(disabled);
    disabled->send(submit);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.filter("ignored").size(), 2, 30000);
    QCOMPARE(m_applied.size(), 2);
}

// A message that is not one strict JSON object is refused with one line,
// by length and kind, never its words.
void TestIntranetServer::refusedMessagesAreLogged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::newRow("1e400") << "{\"action\":6,\"data\":{\"secretword\":1e400}}" << "a number no double holds";
    QTest::newRow("1e-400") << "{\"action\":6,\"data\":{\"secretword\":1e-400}}" << "a number no double holds";
    QTest::newRow("a name behind a byte-order mark")
        << QString::fromUtf8("{\"action\":6,\"data\":{\"secretword\":5,\"\xEF\xBB\xBFsecretword\":7}}")
        << "not a JSON object";
    QTest::newRow("a member named twice") << "{\"action\":6,\"action\":6}" << "a member named twice";
    QTest::newRow("not JSON") << "secretword" << "not a JSON object";
}

void TestIntranetServer::refusedMessagesAreLogged()
{
    QFETCH(QString, text);
    QFETCH(QString, kind);
    auto p = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:09"});
    QVERIFY(p);
    const QString line = QString("(%1 characters): %2").arg(text.size()).arg(kind);
    p->send(text);
    p->send(text); // once per connection
    p->send("{\"action\":6}");
    QCOMPARE(nextText(*p).value("action").toInt(), 4);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.filter("Refused a message").size(), 1, 30000);
    const QString refused = m_log.filter("Refused a message").first();
    QVERIFY2(refused.contains(QRegularExpression("^600 Refused a message from \\[[^]]*\\] ")) && refused.endsWith(line),
             qPrintable(m_log.join('\n')));
}

void TestIntranetServer::webApiActionsAndAnswers()
{
    QSignalSpy repair(m_http.get(), &qor_http::sigRepairJobRep);
    QSignalSpy autoDownload(m_http.get(), &qor_http::sigAutoDownloadRep);
    auto p = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:01"});
    QVERIFY(p);
    p->send("{\"action\":3,\"data\":{\"intranetuser\":\"alice\",\"jobid\":\"J7\",\"jobname\":\"n\",\"framelist\":\"1-3\","
            "\"jobtype\":\"t\",\"splitrender\":\"0\",\"splitblock\":\"1\",\"projectid\":\"P\",\"projectname\":\"PN\"}}");
    p->send("{\"action\":7,\"data\":{\"id\":\"J8\",\"list\":[1,2]}}");
    p->send("{\"action\":6}");
    const QJsonObject sub = nextText(*p);
    QCOMPARE(sub.value("action").toInt(), 4);
    QCOMPARE(sub.value("subcenter").toString(), QString("SC-North"));
    QTRY_COMPARE_WITH_TIMEOUT(repair.count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(autoDownload.count(), 1, 20000);
    const QVariantMap ud = repair.at(0).at(0).value<qor_httpparam>().getUserData().toMap();
    QCOMPARE(ud, (QVariantMap{{"isintranet", "1"}, {"intranetuser", "alice"}, {"clientid", "AA:BB:CC:DD:EE:01"},
                              {"jobname", "n"}, {"jobid", "J7"}, {"tagid", "P"}, {"tagname", "PN"}}));
    const QVariantMap ad = autoDownload.at(0).at(0).value<qor_httpparam>().getUserData().toMap();
    QCOMPARE(ad.value("id").toString(), QString("J8"));
    QCOMPARE(ad.value("list").toList().size(), 2);
    const QJsonObject repairRecord = m_fake.records("/api/web/v1/job/repair").value(0);
    QVERIFY(repairRecord.value("body").toString().contains("job_id=J7"));
    QVERIFY(repairRecord.value("body").toString().contains("frame_list=1-3"));
    QVERIFY(repairRecord.value("body").toString().contains("intranet_user=alice"));
    QVERIFY(m_fake.records("/api/web/v1/job/update_auto_download").value(0).value("body").toString().contains("job_id=J8"));
}

void TestIntranetServer::checkUpdateAnswers_data()
{
    QTest::addColumn<QString>("recordVersion");   // "" = no record
    QTest::addColumn<QJsonValue>("status");
    QTest::newRow("record with our version") << "4.3.1" << QJsonValue(1);
    QTest::newRow("record with another version") << "4.0.0" << QJsonValue(0);
    QTest::newRow("no record") << "" << QJsonValue("0");
}

void TestIntranetServer::checkUpdateAnswers()
{
    QFETCH(QString, recordVersion);
    QFETCH(QJsonValue, status);
    const QString cache = m_app.path() + "/ucache";
    QDir(cache).removeRecursively();
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")},
                                       {"qor.appversion/appversion", "4.3.1"},
                                       {"qor.general/IntranetAnalysisCachePath", cache + "/"}}));
    if (!recordVersion.isEmpty()) {
        QVERIFY(QDir().mkpath(cache + "/fernwick"));
        QSettings record(cache + "/fernwick/qor_update.ini", QSettings::IniFormat);
        record.setValue("qor.update.large/version", recordVersion);
        record.sync();
    }
    auto p = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:02"});
    QVERIFY(p);
    p->send("{\"action\":4,\"data\":{\"intranetuser\":\"alice\"}}");
    const QJsonObject answer = nextText(*p);
    QCOMPARE(answer.value("action").toInt(), 3);
    QCOMPARE(answer.value("data").toObject().value("status"), status);
    QCOMPARE(answer.value("data").toObject().contains("version"), status == QJsonValue(1));
}

void TestIntranetServer::keepAliveAndDuplicates()
{
    auto a = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:FF"});
    QVERIFY(a);
    QCOMPARE(a->waitFor("ping "), QString("ClientId:AA:BB:CC:DD:EE:FF"));
    // Held up for a while, as a loaded machine may hold it: still served.
    QVERIFY(::kill(pid_t(a->process().processId()), SIGSTOP) == 0);
    QTest::qWait(2000);
    QVERIFY(::kill(pid_t(a->process().processId()), SIGCONT) == 0);
    auto anonymous = peer({"--no-header"});
    QVERIFY(anonymous);
    QCOMPARE(anonymous->waitFor("ping "), QString("ClientId:"));

    // The same client id again: closed at once with 1008.
    auto twin = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:FF"});
    QVERIFY(twin);
    QCOMPARE(twin->waitFor("closed ", scaledWaitMs(10000)), QString("1008"));
    int count = -1;
    QMetaObject::invokeMethod(m_server.get(), [&] { count = m_server->curConnectionCount(); }, Qt::BlockingQueuedConnection);
    QCOMPARE(count, 1);

    // A peer that never answers pings is dropped after the pong wait (a
    // short one for it alone); the others stay.
    QORIntranetServer::SetKeepAliveForTest(400, 1500);
    auto silent = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:00", "--no-pong"});
    QVERIFY(silent);
    QVERIFY(!silent->waitFor("closed ", scaledWaitMs(15000)).isNull());
    QVERIFY(a->process().state() == QProcess::Running);
    a->send("{\"action\":6}");
    QCOMPARE(nextText(*a).value("subcenter").toString(), QString("SC-North"));
}

void TestIntranetServer::handlersAreReleased()
{
    for (int i = 0; i < 8; ++i) {
        auto p = peer(i % 2 ? QStringList{"--no-header"} : QStringList{"--username", "alice"});
        QVERIFY(p);
        p->send("close");
        QVERIFY(!p->waitFor("closed ", 10000).isNull());
    }
    int handlers = -1;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        QMetaObject::invokeMethod(m_server.get(), [&] { handlers = m_server->handlerCountForTest(); },
                                  Qt::BlockingQueuedConnection);
        return handlers == 0;
    }()), 10000);
}

void TestIntranetServer::oversizedMessagesClose()
{
    // The shipped keep-alive: a peer busy masking a big frame misses short pings.
    QORIntranetServer::SetKeepAliveForTest(0, 0);
    auto served = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:05"});
    auto other = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:06"});
    auto anonymous = peer({"--no-header"});
    QVERIFY(served && other && anonymous);
    // Before it is known, a peer sends a log-in's worth at most.
    anonymous->send("big 100000");
    QCOMPARE(anonymous->waitFor("closed ", 20000), QString("1009"));
    // A served peer may send more, but not more than its cap in one frame.
    served->send("big 100000");
    QTRY_COMPARE_WITH_TIMEOUT(m_applied.size(), 1, 20000);
    QVERIFY(m_applied.at(0).startsWith("{\"pad\":\"xxx") && m_applied.at(0).size() > 99900);
    // Its log lines hold the message's text by its length.
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("Submit job reqeust from").isEmpty(), 30000);
    QCOMPARE(m_log.filter("Message from").filter(QRegularExpression(R"("pad":"\[\d+ bytes of text\]")")).size(), 1);
    for (const QString& line : qAsConst(m_log))
        QVERIFY2(line.size() < 8300, qPrintable(line.left(200)));
    // (A peer still sending may see the close as a reset.)
    served->send(QStringLiteral("big %1").arg(qor_intranet::kServedMessageBytes + 1024));
    const QString code = served->waitFor("closed ", 180000);
    QVERIFY(!code.isNull());
    // On a failure, how each connection ended as the server saw it.
    QTRY_VERIFY2_WITH_TIMEOUT(m_log.filter(QRegularExpression("^600 Closed with code 1009")).size() == 2,
                              qPrintable("the peer saw " + code + "; the server logged:\n"
                                         + m_log.filter(QRegularExpression("Closed|Disonnect|Disconnect")).join('\n')),
                              60000);
    // The others are served as before.
    other->send("{\"action\":6}");
    QCOMPARE(nextText(*other).value("subcenter").toString(), QString("SC-North"));
    QCOMPARE(m_applied.size(), 1);
}

namespace {
// Resident memory of a process in KiB (0 once it is gone).
qint64 residentKiB(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}
}  // namespace

namespace {
// intranet_server_host as the desktop client runs it: its own process,
// logged in to the web API, at the shipped log level. Ends with the test.
class ServerHost {
public:
    ~ServerHost() { quit(); }

    // The port it listens on; empty when it did not start.
    QString start(const QString& appDir, const QStringList& hostArgs)
    {
        const QString users = appDir + "/flood-users.json";
        const QString login = appDir + "/flood-login.json";
        for (const auto& file : {qMakePair(users, QJsonDocument(QJsonArray{QJsonObject{
                                     {"username", "alice"}, {"password", "a-pass"}, {"status", "1"}}})),
                                 qMakePair(login, QJsonDocument(QJsonObject{
                                     {"loginName", "acct"}, {"password", "acct-secret"}, {"servername", "SC-North"}}))}) {
            QFile f(file.first);
            if (!f.open(QIODevice::WriteOnly) || f.write(file.second.toJson()) <= 0)
                return QString();
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_LOGGING_RULES");
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationDirPath() + "/intranet_server_host",
                      QStringList{"--users", users, "--login", login, "--app", appDir, "--webapi-token", "T"}
                          + hostArgs);
        if (!process.waitForStarted(10000))
            return QString();
        QString listening;
        for (int i = 0; i < 200 && !listening.startsWith("listening "); ++i)
            if (process.waitForReadyRead(100) || process.canReadLine())
                listening = QString::fromUtf8(process.readLine()).trimmed();
        return listening.startsWith("listening ") ? listening.mid(10) : QString();
    }

    // The requests of peers still waiting for the web API or the host; -1
    // when the host did not answer.
    int pendingWork()
    {
        static const QRegularExpression line("\nwork (\\d+) \\d+\n");
        auto answers = [this] {
            return QString::fromUtf8(process.peek(process.bytesAvailable())).count(line);
        };
        const int before = answers();
        process.write("work\n");
        if (!QTest::qWaitFor([&] { return answers() > before; }, scaledWaitMs(10000))) {
            reportEnd();
            return -1;
        }
        QRegularExpressionMatch last;
        for (auto it = line.globalMatch(QString::fromUtf8(process.peek(process.bytesAvailable()))); it.hasNext();)
            last = it.next();
        return last.captured(1).toInt();
    }

    // Asks for the work still waiting, then quits: false when the host did
    // not answer, end, or end well (a sanitizer's report at its exit).
    bool finish()
    {
        if (pendingWork() < 0)
            return false;
        process.write("quit\n");
        if (!process.waitForFinished(scaledWaitMs(10000)))
            return false;
        signalsText = QString::fromUtf8(process.readAllStandardOutput());
        const QByteArray errors = process.readAllStandardError();
        // qor_http's own debug lines are not the server's.
        log = QString::fromUtf8(errors).split('\n', Qt::SkipEmptyParts).filter(QRegularExpression("^\\d+ "));
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("intranet_server_host ended (exit %d): %s", process.exitCode(), errors.right(8000).constData());
            return false;
        }
        return true;
    }

    QProcess process;
    QString signalsText;   // after finish: every line printed
    QStringList log;       // after finish: the server's log lines

    // A host that ended on its own (a sanitizer's report ends it) says why.
    void reportEnd()
    {
        if (process.state() != QProcess::NotRunning)
            return;
        qWarning("intranet_server_host ended (exit %d): %s", process.exitCode(),
                 process.readAllStandardError().right(8000).constData());
    }

private:
    void quit()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.write("quit\n");
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};
}  // namespace

bool TestIntranetServer::otherMachine(ScriptPeer& other, const QString& port, const QString& clientId)
{
    return other.start("intranet_peer.py", {"--url", "ws://127.0.0.1:" + port, "--bind", "127.0.0.2",
                                            "--username", "alice", "--clientid", clientId})
        && !other.waitFor("open").isNull();
}

void TestIntranetServer::floodingPeers_data()
{
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QStringList>("handshake");
    QTest::addColumn<QStringList>("hostArgs");
    QTest::addColumn<int>("rounds");   // connections the flooder opens, one after the other's drop
    QTest::addColumn<QString>("dropped");   // the log line's reason (a pattern); "" when the peer stays
    const QString unsent = "\\d+ bytes wait to be sent, more than 4194304";
    const QString pending = "more than 64 of its requests, or 16777216 bytes, wait for the web API and the host";
    const QStringList alice{"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:10"};
    // Qt answers each ping with a pong, whether the peer logged in or not.
    QTest::newRow("pings before a log-in") << "ping" << QStringList{} << QStringList{} << 1 << unsent;
    QTest::newRow("requests of a served peer") << "subcenter" << alice << QStringList{} << 1 << unsent;
    // Nothing waits to be sent: the peer stays, and the others are served
    // between the slices of its flood.
    QTest::newRow("messages without an answer") << "unknown" << alice << QStringList{} << 1 << "";
    // Each of these leaves work behind in the server's process: requests
    // queued for the web API, or signals the host has not handled yet.
    QTest::newRow("frame repairs") << "repair" << alice << QStringList{} << 1 << pending;
    QTest::newRow("auto downloads") << "autodownload" << alice << QStringList{} << 1 << pending;
    QTest::newRow("job submissions to a busy host") << "submit" << alice << QStringList{"--busy-ms", "5"} << 1 << pending;
    QTest::newRow("folder requests to a busy host") << "folder" << alice << QStringList{"--busy-ms", "5"} << 1 << pending;
    // The web API answers late: what a dropped connection left waiting
    // still counts for its machine when it connects again.
    QTest::newRow("reconnects while the web API stalls")
        << "autodownload" << alice << QStringList{"--stalled"} << 4 << pending;
}

// A peer that sends without end and never reads: the server as the desktop
// client runs it (its own process, logged in to the web API, the shipped log
// level), memory measured from /proc. Another peer, from another address,
// is served meanwhile.
void TestIntranetServer::floodingPeers()
{
    QFETCH(QString, frames);
    QFETCH(QStringList, handshake);
    QFETCH(QStringList, hostArgs);
    QFETCH(int, rounds);
    QFETCH(QString, dropped);
    const qint64 boundKiB = 300 * 1024;
    const bool stalled = hostArgs.removeAll("--stalled") > 0;
    const QJsonObject answer{{"json", QJsonObject{{"ret", 0}}}, {"delay", stalled ? 30 : 0}};
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/"}, {"response", answer}}}}});

    ServerHost host;
    const QString port = host.start(m_app.path(), hostArgs);
    QVERIFY(!port.isEmpty());
    ScriptPeer other;
    QVERIFY(otherMachine(other, port, "AA:BB:CC:DD:EE:20"));
    ScriptPeer flooder;
    QVERIFY(flooder.start("intranet_flooder.py",
                          QStringList{"--port", port, "--frames", frames, "--rounds", QString::number(rounds),
                                      "--seconds", dropped.isEmpty() ? "3" : QString::number(scaledWaitMs(180000) / 1000)}
                              + handshake));
    QVERIFY(!flooder.waitFor("open").isNull());

    // The others are answered while the flood runs (a flooder dropped at
    // once may end before it printed "flooding"). A flooder to be dropped
    // floods for minutes: a loaded machine serves it slowly.
    QString end;
    const QString started = flooder.waitFor("");
    if (started.startsWith("end "))
        end = started.mid(4);
    else
        QCOMPARE(started, QString("flooding"));
    qint64 peakKiB = 0;
    for (int i = 0; i < 3; ++i) {
        other.send("{\"action\":6}");
        QCOMPARE(nextText(other).value("subcenter").toString(), QString("SC-North"));
        peakKiB = qMax(peakKiB, residentKiB(host.process.processId()));
    }
    QElapsedTimer waited;
    waited.start();
    while (end.isNull() && waited.elapsed() < scaledWaitMs(200000) && peakKiB < boundKiB) {
        end = flooder.waitFor("end ", 50);
        peakKiB = qMax(peakKiB, residentKiB(host.process.processId()));
    }
    flooder.process().kill();
    QVERIFY2(peakKiB < boundKiB, qPrintable(QString("the server grew to %1 MiB").arg(peakKiB / 1024)));
    QCOMPARE(end, QString(dropped.isEmpty() ? "timeout" : "dropped"));
    QCOMPARE(flooder.lines().filter("reconnect").size(), rounds - 1);

    other.send("{\"action\":6}");
    QCOMPARE(nextText(other).value("subcenter").toString(), QString("SC-North"));
    // Its frame repair reaches the web API and is answered, once the
    // flood's requests are: sent behind them it waits for all of them (tens
    // of seconds under a sanitizer on a loaded machine), and qor_http drops a
    // request sent while six are unanswered after 10 s. Each answered
    // request of the flood is released.
    if (!stalled) {
        QVERIFY(QTest::qWaitFor([&] { return host.pendingWork() == 0; }, scaledWaitMs(180000)));
        other.send("{\"action\":3,\"data\":{\"jobid\":\"OTHER\"}}");
        const bool repaired = QTest::qWaitFor([&] {
            return QString::fromUtf8(host.process.peek(host.process.bytesAvailable())).contains("sigRepairJobRep OTHER");
        }, scaledWaitMs(20000));
        if (!repaired)
            host.reportEnd();
        QVERIFY(repaired);
    }
    QVERIFY(host.finish());
    // What the server's log got at the shipped level: a few lines per
    // connection, none per message but the info line of each auto download
    // it served.
    const QStringList log = host.log.filter(QRegularExpression("^\\d+ (?!Auto download intranet job finish$)"));
    QVERIFY2(log.size() < 40, qPrintable(QString("%1 lines, the last: %2").arg(log.size()).arg(log.value(log.size() - 1))));
    const QStringList drops = log.filter(QRegularExpression("^300 Client \\[.*\\] dropped: "));
    QCOMPARE(drops.size(), dropped.isEmpty() ? 0 : rounds);
    for (const QString& line : drops)
        QVERIFY2(line.contains(QRegularExpression("^300 Client \\[[^]]*\\] dropped: " + dropped + "$")), qPrintable(line));
    const QString& signalsText = host.signalsText;
    // A dropped peer's end reaches the host as any other.
    if (!dropped.isEmpty() && !handshake.isEmpty())
        QVERIFY2(signalsText.contains("sigConnectionClosed 127.0.0.1 alice"), qPrintable(signalsText.right(2000)));
    // What waits for the web API or the host stays within one machine's cap.
    const QRegularExpressionMatch work = QRegularExpression("\nwork (\\d+) \\d+\n").match(signalsText);
    QVERIFY2(work.hasMatch(), qPrintable(signalsText.right(2000)));
    QVERIFY2(work.captured(1).toInt() <= 64, qPrintable(work.captured(0)));
}

void TestIntranetServer::manyMachinesShareOneBound_data()
{
    QTest::addColumn<QString>("frames");
    QTest::addColumn<int>("machines");
    // Each machine within its own cap (64 requests, 16 MiB), together past
    // the server's (512 requests, 64 MiB).
    QTest::newRow("requests") << "repair" << 9;
    QTest::newRow("bytes") << "bigrepair" << 5;
}

// Peers of several machines (loopback addresses) flood frame repairs while
// the web API stalls: all of the work they leave stays within the server's
// bound, the one past it is dropped as a machine past its own is, and
// another machine is served.
void TestIntranetServer::manyMachinesShareOneBound()
{
    QFETCH(QString, frames);
    QFETCH(int, machines);
    const QJsonObject stalled{{"json", QJsonObject{{"ret", 0}}}, {"delay", 60}};
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/"}, {"response", stalled}}}}});
    ServerHost host;
    const QString port = host.start(m_app.path(), {});
    QVERIFY(!port.isEmpty());
    ScriptPeer other;
    QVERIFY(otherMachine(other, port, "AA:BB:CC:DD:EE:40"));

    std::vector<std::unique_ptr<ScriptPeer>> flooders;
    for (int i = 0; i < machines; ++i) {
        flooders.push_back(std::make_unique<ScriptPeer>());
        QVERIFY(flooders.back()->start("intranet_flooder.py",
                                       {"--port", port, "--frames", frames, "--bind", QString("127.0.0.%1").arg(3 + i),
                                        "--username", "alice", "--clientid", QString("AA:BB:CC:DD:EE:%1").arg(50 + i),
                                        "--seconds", QString::number(scaledWaitMs(180000) / 1000)}));
    }
    for (auto& flooder : flooders)
        QCOMPARE(flooder->waitFor("end ", scaledWaitMs(200000)), QString("dropped"));
    other.send("{\"action\":6}");
    QCOMPARE(nextText(other).value("subcenter").toString(), QString("SC-North"));

    QVERIFY(host.finish());
    const QRegularExpressionMatch work = QRegularExpression("\nwork (\\d+) (\\d+)\n").match(host.signalsText);
    QVERIFY2(work.hasMatch(), qPrintable(host.signalsText.right(2000)));
    QVERIFY2(work.captured(1).toInt() <= 512, qPrintable(work.captured(0)));
    QVERIFY2(work.captured(2).toLongLong() <= 64 * 1024 * 1024, qPrintable(work.captured(0)));
    const QStringList drops = host.log.filter(QRegularExpression("^300 Client \\[.*\\] dropped: "));
    QCOMPARE(drops.size(), machines);
    for (const QString& line : drops)
        QVERIFY2(line.contains(QRegularExpression("^300 Client \\[[^]]*\\] dropped: more than 64 of its requests, or "
                                                  "16777216 bytes, wait for the web API and the host$")),
                 qPrintable(line));
}

// Qt's parser loses the values a repeated member name replaces: a peer's
// messages that repeat names must neither be served nor grow the server.
void TestIntranetServer::repeatedNamesAreNotRead()
{
    ServerHost host;
    const QString port = host.start(m_app.path(), {});
    QVERIFY(!port.isEmpty());
    QWebSocket peer;
    QNetworkRequest request{QUrl("ws://127.0.0.1:" + port)};
    request.setRawHeader("Server", R"({"clientid":"AA:BB:CC:DD:EE:60","username":"alice"})");
    peer.open(request);
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::ConnectedState, 30000);
    QStringList answers;
    connect(&peer, &QWebSocket::textMessageReceived, this, [&answers](const QString& text) { answers << text; });
    // Each action 6 is answered once all before it were read.
    auto served = [&](const QString& message) {
        const int before = answers.size();
        peer.sendTextMessage(message);
        peer.sendTextMessage("{\"action\":6,\"n\":2}");
        return QTest::qWaitFor([&] { return answers.size() > before; }, scaledWaitMs(60000)) ? answers.size() - before : -1;
    };
    QCOMPARE(served("{\"action\":6,\"n\":1}"), 2);
    QCOMPARE(served("{\"action\":6,\"action\":6}"), 1);

    const qint64 startKiB = residentKiB(host.process.processId());
    QString repeats = "{\"action\":99,\"x\":[";
    for (int i = 0; i < 2000; ++i)
        repeats += QString(i ? "," : "") + "{\"b\":1,\"a\":{\"b\":\"x\"},\"a\":[]}";
    repeats += "]}";
    for (int i = 0; i < 600; ++i)
        peer.sendTextMessage(repeats);
    QCOMPARE(served("{\"action\":99}"), 1);
    // 32 MB of such messages: Qt's parser would have lost about 200 MiB. What
    // is freed may stay resident a while (AddressSanitizer holds 64 MiB).
    const qint64 grownKiB = residentKiB(host.process.processId()) - startKiB;
    QVERIFY2(grownKiB < 128 * 1024, qPrintable(QString("the server grew by %1 MiB").arg(grownKiB / 1024)));
}

// Peers that leave while the host ends: every connection's objects go with
// the server, whether its end was handled before or not (under a sanitizer
// a socket left behind is reported at the host's exit).
void TestIntranetServer::peersLeaveAsTheHostEnds()
{
    ServerHost host;
    const QString port = host.start(m_app.path(), {});
    QVERIFY(!port.isEmpty());
    std::vector<std::unique_ptr<QWebSocket>> peers;
    for (int i = 0; i < 24; ++i) {
        peers.push_back(std::make_unique<QWebSocket>());
        QNetworkRequest request{QUrl("ws://127.0.0.1:" + port)};
        request.setRawHeader("Server", QString(R"({"clientid":"AA:BB:CC:DD:EE:%1","username":"alice"})")
                                           .arg(70 + i).toUtf8());
        peers.back()->open(request);
    }
    for (auto& peer : peers)
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::ConnectedState, scaledWaitMs(30000));
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(host.process.peek(host.process.bytesAvailable()))
                                     .count("sigNewConnection") == int(peers.size()),
                             scaledWaitMs(30000));
    // Half leave before the quit, half after.
    for (size_t i = 0; i < peers.size() / 2; ++i)
        peers[i]->abort();
    host.process.write("quit\n");
    for (size_t i = peers.size() / 2; i < peers.size(); ++i)
        peers[i]->abort();
    QVERIFY(host.process.waitForFinished(scaledWaitMs(10000)));
    QVERIFY2(host.process.exitStatus() == QProcess::NormalExit && host.process.exitCode() == 0,
             host.process.readAllStandardError().right(8000).constData());
}

void TestIntranetServer::sceneStatesAreThrottled()
{
    auto p = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:03"});
    QVERIFY(p);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("Client connected").isEmpty(), 30000);
    qRegisterMetaType<qor_scene_types::IntranetScene>("qor_scene_types::IntranetScene");
    qor_scene_types::IntranetScene scene;
    scene.clientId = "AA:BB:CC:DD:EE:03";
    scene.sceneId = "S1";
    scene.status = 5;
    auto push = [&](const qor_scene_types::IntranetScene& s) {
        QMetaObject::invokeMethod(m_server.get(), "slotSendSceneStatus", Qt::BlockingQueuedConnection,
                                  Q_ARG(qor_scene_types::IntranetScene, s));
    };
    push(scene);
    push(scene);
    scene.jobId = "J1";
    push(scene);
    push(scene);
    p->send("{\"action\":6}");   // a marker after the pushes
    QStringList texts;
    for (;;) {
        const QString t = p->waitFor("text ");
        QVERIFY(!t.isNull());
        if (t.contains("subcenter"))
            break;
        texts << t;
    }
    QCOMPARE(texts.size(), 3);
    const QJsonObject first = QJsonDocument::fromJson(texts.at(0).toUtf8()).object();
    QCOMPARE(first.value("data").toObject().value("sceneid").toString(), QString("S1"));
    QCOMPARE(first.value("data").toObject().value("status").toInt(), 5);
    QCOMPARE(first.value("data").toObject().value("speed").toString(), QString("-"));
}

void TestIntranetServer::cacheFolderMove()
{
    const QString oldFolder = m_app.path() + "/cache/fernwick";
    QDir(m_app.path() + "/cache").removeRecursively();
    QVERIFY(QDir().mkpath(oldFolder));
    {
        QSettings record(oldFolder + "/qor_update.ini", QSettings::IniFormat);
        record.setValue("qor.update.large/packagename", "large.7z");
        record.setValue("qor.update.small/packagename", "small.7z");
        record.sync();
    }
    for (const char* name : {"/large.7z", "/small.7z"}) {
        QFile f(oldFolder + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("package");
    }
    auto p = peer({"--username", "alice", "--clientid", "AA:BB:CC:DD:EE:04"});
    QVERIFY(p);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("Client connected").isEmpty(), 30000);
    const QString newCache = m_app.path() + "/cache2/";
    QMetaObject::invokeMethod(m_server.get(), "slotAnalysisCachePathChange", Qt::BlockingQueuedConnection,
                              Q_ARG(QString, newCache));
    const QJsonObject push = nextText(*p);
    QCOMPARE(push.value("action").toInt(), 2);
    QCOMPARE(push.value("data").toObject().value("cachePath").toString(), newCache);
    const QString newFolder = m_app.path() + "/cache2/fernwick";
    QVERIFY(QFile::exists(newFolder + "/large.7z"));
    QVERIFY(QFile::exists(newFolder + "/small.7z"));
    QSettings moved(newFolder + "/qor_update.ini", QSettings::IniFormat);
    QCOMPARE(moved.value("qor.update.large/path").toString(), newFolder);
    QCOMPARE(moved.value("qor.update.small/packagename").toString(), QString("small.7z"));
}

void TestIntranetServer::cacheFolderMoveFails()
{
    const QString oldFolder = m_app.path() + "/cache/fernwick";
    QDir(m_app.path() + "/cache").removeRecursively();
    QDir(m_app.path() + "/cache3").removeRecursively();
    QVERIFY(QDir().mkpath(oldFolder));
    {
        QSettings record(oldFolder + "/qor_update.ini", QSettings::IniFormat);
        record.setValue("qor.update.large/packagename", "large.7z");
        record.setValue("qor.update.large/path", oldFolder);
        record.sync();
    }
    QFile pkg(oldFolder + "/large.7z");
    QVERIFY(pkg.open(QIODevice::WriteOnly));
    pkg.close();
    // A folder stands where the package must go.
    QVERIFY(QDir().mkpath(m_app.path() + "/cache3/fernwick/large.7z"));
    QMetaObject::invokeMethod(m_server.get(), "slotAnalysisCachePathChange", Qt::BlockingQueuedConnection,
                              Q_ARG(QString, m_app.path() + "/cache3"));
    QSettings old(oldFolder + "/qor_update.ini", QSettings::IniFormat);
    QCOMPARE(old.value("qor.update.large/path").toString(), oldFolder);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter(QRegularExpression("^300 Cannot copy")).isEmpty(), 30000);
}

void TestIntranetServer::cacheFolderMoveFollowsNoLink_data()
{
    // Where a link to a file outside stands: the old record, the new record,
    // a package in the new folder.
    QTest::addColumn<QString>("linkAt");
    QTest::newRow("old record") << "cache/fernwick/qor_update.ini";
    QTest::newRow("new record") << "cache4/fernwick/qor_update.ini";
    QTest::newRow("new package") << "cache4/fernwick/large.7z";
}

void TestIntranetServer::cacheFolderMoveFollowsNoLink()
{
    QFETCH(QString, linkAt);
    const QString oldFolder = m_app.path() + "/cache/fernwick";
    const QString newFolder = m_app.path() + "/cache4/fernwick";
    QDir(m_app.path() + "/cache").removeRecursively();
    QDir(m_app.path() + "/cache4").removeRecursively();
    QVERIFY(QDir().mkpath(oldFolder));
    QVERIFY(QDir().mkpath(newFolder));
    const QByteArray record = "[qor.update.large]\npackagename=large.7z\npath=" + oldFolder.toUtf8() + "\n";
    QTemporaryDir outside;
    const QString victim = outside.path() + "/victim";
    for (const QString& path : {oldFolder + "/qor_update.ini", oldFolder + "/large.7z", victim}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(path.endsWith(".7z") ? QByteArray("package") : record) > 0);
    }
    const QString link = m_app.path() + "/" + linkAt;
    QFile::remove(link);
    QVERIFY(QFile::link(victim, link));
    QMetaObject::invokeMethod(m_server.get(), "slotAnalysisCachePathChange", Qt::BlockingQueuedConnection,
                              Q_ARG(QString, m_app.path() + "/cache4"));
    // The link's file untouched, the link left as it is, the move refused
    // with its reason.
    QFile f(victim);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), record);
    QVERIFY(QFileInfo(link).isSymLink());
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter(QRegularExpression("^300 Cannot (read|copy)")).isEmpty(), 30000);
    if (!linkAt.startsWith("cache/")) {
        QSettings old(oldFolder + "/qor_update.ini", QSettings::IniFormat);
        QCOMPARE(old.value("qor.update.large/path").toString(), oldFolder);
    }
}

void TestIntranetServer::secretsStayOutOfTheDebugLog()
{
    // A served peer's messages: the forms found in the debug log, then
    // secrets placed at random. Each message has its line; none shows a secret.
    QStringList messages{
        R"({"action":99,"data":{"url":"ftp:\/\/u:PW-slash@h.test\/p"}})",
        R"({"action":99,"data":{"url":"ftp:\u002f\u002fu:PW-u002f@h.test"}})",
        R"({"action":99,"data":"{\"inner\":\"{\\\"token\\\":\\\"TK-deep\\\"}\"}"})",
        R"({"action":99,"data":"{\"password\":\"ab\\\"PW-quote\"}"})",
        R"({"action":1,"data":{"token":["TK-array"],"password":{"v":"PW-object"}}})",
        R"({"action":1,"data":{"delims":[";",":"],"token":"TK-delims"}})",
    };
    QStringList secrets{"PW-slash", "PW-u002f", "TK-deep", "PW-quote", "TK-array", "PW-object", "TK-delims"};
    const quint32 seed = QRandomGenerator::global()->generate();
    RandomSecrets random(seed);
    for (int i = 0; i < 300; ++i) {
        messages << QString::fromUtf8(random.next());
        secrets << random.secrets();
    }
    // This thread's peer answers pings only while the test waits: the
    // shipped keep-alive, not the short one of the tests that need it, so
    // that a loaded machine does not drop it.
    QORIntranetServer::SetKeepAliveForTest(0, 0);
    QWebSocket peer;
    QNetworkRequest request{QUrl(url())};
    request.setRawHeader("Server", R"({"clientid":"AA:BB:CC:DD:EE:30","username":"alice"})");
    peer.open(request);
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::ConnectedState, 30000);
    for (const QString& message : qAsConst(messages))
        peer.sendTextMessage(message);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.filter("Message from").size(), messages.size(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.filter("Submit job reqeust").size(), 2, 20000);
    for (const QString& line : qAsConst(m_log))
        for (const QString& secret : qAsConst(secrets))
            QVERIFY2(!line.contains(secret), qPrintable(QString("seed %1: %2 in %3").arg(seed).arg(secret, line)));
}

void TestIntranetServer::clientIdsAreLoggedByLength()
{
    // A client id is a peer's text: line breaks in it would forge log lines,
    // 8,000 characters of it would fill the log at every ping.
    const QString forged = "AA\n2020-01-01 00:00:00 [INFO] forged line" + QString(8000, 'x');
    const QByteArray header = QJsonDocument(QJsonObject{{"clientid", forged}, {"username", "alice"}})
                                  .toJson(QJsonDocument::Compact);
    QWebSocket first;
    QWebSocket twin;
    QNetworkRequest request{QUrl(url())};
    request.setRawHeader("Server", header);
    first.open(request);
    QTRY_COMPARE_WITH_TIMEOUT(first.state(), QAbstractSocket::ConnectedState, 30000);
    // Pinged and answered (400 ms apart here; the pong holds the payload's
    // first 125 bytes), and a second peer with the id.
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("Pong msg: [125 bytes of text]").isEmpty(), 20000);
    twin.open(request);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log.filter("already connected").isEmpty(), 20000);
    const QString measured = QString("[%1 bytes of text]").arg(forged.toUtf8().size());
    QVERIFY2(!m_log.filter("Ping msg: ClientId:" + measured).isEmpty(), qPrintable(m_log.join('\n')));
    QVERIFY2(!m_log.filter("Client " + measured + " already connected").isEmpty(), qPrintable(m_log.join('\n')));
    for (const QString& line : qAsConst(m_log)) {
        QVERIFY2(!line.contains("forged"), qPrintable(line));
        QVERIFY2(!line.contains("xxxxxxxx"), qPrintable(line.left(200)));
        QVERIFY2(line.size() < 1000, qPrintable(line.left(200)));
    }
}

QTEST_MAIN(TestIntranetServer)
#include "tst_qor_intranet_server.moc"
