// qor_http against tools/fake_webapi in another process: queues, sending,
// log-in data, answers and their routing, the fallback, TLS and resets.

#include "FakeWebApi.h"
#include "answer_bounds.h"
#include "loopback_block.h"
#include "HttpTestSupport.h"
#include "qor_http.h"
#include "qor_httpexactids.h"
#include "strict_json.h"
#include "qor_httpurl.h"
#include "qor_types.h"

#include <QAtomicInteger>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSemaphore>
#include <QSignalSpy>
#include <queued_signal_spy.h>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <json/json.h>

#include <unistd.h>

namespace {

// The configured base a catalogue row's URL starts from; catalogueUrls_data maps each one to a
// test host.
enum class Base { Login, Web, Verify, Account, Sms, Update, UpdateInfo, UpdateSubfiles, Global, None };
struct CatalogueRow {
    int id;
    const char* name;
    Base base;
    const char* path;
};
// Each row gives an id, the name used both as the data tag and as the expected apiName, its base
// and its path.
const CatalogueRow kCatalogue[] = {
#include "catalogue_table.inc"
};

// Seconds added to the clock the library is given in initTestCase. Cases move it forward to make
// pending requests look old without waiting.
QAtomicInteger<qint64> g_clockOffset{0};

// Argument arg (1 by default) of the i-th emission, read as a QJsonDocument; the answer signals
// used here carry the parameter at 0 and the answer at 1.
QJsonObject docOf(const QSignalSpy& spy, int i, int arg = 1)
{
    return spy.at(i).at(arg).value<QJsonDocument>().object();
}

// The "time" member each record carries, used to order arrivals; a record without it reads as 0.
double timeOf(const QJsonObject& record)
{
    return record.value("time").toDouble();
}

// The process's peak resident memory (VmHWM) so far, -1 when unknown.
qint64 peakMemoryKiB()
{
    // VmHWM is given in kB, for example "VmHWM:   123456 kB" yields 123456.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}  // namespace

// Every case builds a fresh qor_http through makeHttp, against one fake web API started once for
// the run. init waits until the fake is idle, then clears its records and script; cleanup resets
// the test limits and fails the case on any thread warning.
class TestQorHttp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void exactJobIds_data();
    void exactJobIds();
    void catalogueUrls_data();
    void catalogueUrls();
    void loginDataTravelsAndStaysOutOfLogs();
    void loginDataOnlyToItsHost_data();
    void loginDataOnlyToItsHost();
    void throttleAndUniqueQueues();
    void answerBoundCountsFromSending();
    void loginGoesFirstWhileLoggedOut();
    void guardSendsAfterSixUnanswered();
    void accountStateAndSilentIds();
    void fallbackResendsSameBody();
    void fallbackKeepsTlsOnRewrite();
    void fallbackAnswers_data();
    void fallbackAnswers();
    void errorPagesNameTheirStatus_data();
    void errorPagesNameTheirStatus();
    void cutChunkedAnswersFail_data();
    void cutChunkedAnswersFail();
    void fallbackFollowsNoRedirect_data();
    void fallbackFollowsNoRedirect();
    void stalledFallbackLeavesHostThreadFree();
    void answerCap_data();
    void answerCap();
    void errorAnswerHidesSecrets();
    void errorAnswerShowsOnlyStandardReasons_data();
    void errorAnswerShowsOnlyStandardReasons();
    void codedAnswersAreRefused_data();
    void codedAnswersAreRefused();
    void answersOutside2xxAreErrors_data();
    void answersOutside2xxAreErrors();
    void repeatedNamesAreRefused_data();
    void repeatedNamesAreRefused();
    void whatIsNoAnswerIsAnError_data();
    void whatIsNoAnswerIsAnError();
    void answersLogOnlyHarmlessValues_data();
    void answersLogOnlyHarmlessValues();
    void errorLineKeepsPercentEscapes();
    void cookiesOfAnAnswerAreBounded();
    void cookiesReachTheDownload();
    void postReachesServerAtMostTwice_data();
    void postReachesServerAtMostTwice();
    void httpErrorAfterEleventhClosedFailure();
    void captchaFailureIsNotRetried();
    void tlsVerifiesPeers();
    void resetAnswersEveryPendingRequest();
    void abortedRequestIsAnswered();
    void destructionWaitsForBlockedWorker();

private:
    void makeHttp(const QMap<QString, QString>& extra = {});
    QString send(HTTP_REQ req, REQ_MODE mode, const QMap<QString, QString>& params = {},
                 REQ_TYPE type = REQ_TYPE_NORMAL);
    // Logs in without a request: user u, token TOKEN42 and client cid, against the first http
    // listener; later checks search queries and logs for these values.
    void loginDirect() { m_http->setUserLoginData("u", "secret-pw", "TOKEN42", "cid", m_fake.base("http")); }
    // The requests of path that came over the second stack (its agent).
    int retriesOf(const QString& path)
    {
        int retries = 0;
        for (const QJsonObject& r : m_fake.records(path))
            retries += r.value("headers").toObject().value("user-agent").toString().contains("Chrome") ? 1 : 0;
        return retries;
    }

    // Started once in initTestCase and stopped in cleanupTestCase; every case shares it and its
    // listeners.
    FakeWebApi m_fake;
    QTemporaryDir m_appDir;
    std::unique_ptr<qor_http> m_http;
    // Always reset before m_http, in makeHttp and in cleanup, so the collector never outlives the
    // object whose signal it is connected to.
    std::unique_ptr<LogCollector> m_log;
};

void TestQorHttp::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    QVERIFY(m_appDir.isValid());
    // The second http listener stands for another host (another port).
    QVERIFY2(m_fake.start({"http:127.0.0.1:0", "https:127.0.0.1:0", "untrusted:127.0.0.1:0", "http:127.0.0.1:0"}),
             qPrintable(m_fake.error()));
    // The fake's CA is named here so certificates it signs are accepted, as tlsVerifiesPeers
    // checks; that case and fallbackKeepsTlsOnRewrite swap the variable and put it back.
    qputenv("QOR_TLS_CA_FILE", m_fake.caFile().toUtf8());
    qor_http::setAppDir(m_appDir.path());
    // Every reading of the library's clock adds g_clockOffset seconds; storing 11 makes a request
    // sent just now look 11 s old.
    qor_http::SetClockForTest([] { return QDateTime::currentDateTime().addSecs(g_clockOffset.loadAcquire()); });
}

void TestQorHttp::init()
{
    // The offset goes back to 0 first, so a case that failed before restoring it does not skew the
    // next.
    g_clockOffset.storeRelease(0);
    // The last row's client has ended; what it sent is in before this
    // row's record starts.
    QVERIFY2(m_fake.waitUntilIdle(), "a connection to the fake web API is still open");
    m_fake.clearRecords();
    // An empty script: no route of the last case answers in this one.
    m_fake.setScript({});
}

void TestQorHttp::cleanup()
{
    // Test-only limits set by single cases are reset here, so the reset happens even when a case
    // failed before it could reset them itself.
    qor_http::SetFallbackLimitForTest(0);
    qor_http::SetIdleLimitForTest(0);
    answer_bounds::resetLimitsForTest();
    m_log.reset();
    m_http.reset();
    // Resets the shared access manager after the object is gone, as makeHttp does too, so no
    // connection of this case survives into the next.
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    const QStringList warnings = takeThreadWarnings();
    // Any thread warning gathered during the case, including during the teardown above, fails it.
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestQorHttp::cleanupTestCase()
{
    m_fake.stop();
}

void TestQorHttp::makeHttp(const QMap<QString, QString>& extra)
{
    m_log.reset();
    m_http.reset();
    // No connection of an earlier case is reused.
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    // The server, message, verification and account bases all point at the first http listener
    // under different paths; extra entries override them, as loginDataOnlyToItsHost does for sms
    // and verifyimg.
    QMap<QString, QString> ini{{"qor.web/server", m_fake.base("http")},
                               {"qor.web/sms", m_fake.base("http") + "/sms"},
                               {"qor.web/verifyimg", m_fake.base("http") + "/verify"},
                               {"qor.web/account", m_fake.base("http") + "/account"},
                               {"qor.web/api-domain", "127.0.0.1"}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        ini.insert(it.key(), it.value());
    // The ini is in place before the new qor_http is constructed.
    QVERIFY(writeAppIni(m_appDir.path(), ini));
    m_http.reset(new qor_http);
    m_log.reset(new LogCollector(m_http.get()));
}

QString TestQorHttp::send(HTTP_REQ req, REQ_MODE mode, const QMap<QString, QString>& params,
                          REQ_TYPE type)
{
    qor_httpparam p(req, mode, type);
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        p.setParam(it.key(), it.value());
    bool added = false;
    m_http->httpRequest(p, added);
    // The uid of the queued request, or a null string when httpRequest did not add it;
    // answerBoundCountsFromSending relies on that to check every send was taken.
    return added ? p.getParamUid() : QString();
}

void TestQorHttp::exactJobIds_data()
{
    // The answer's "data" after the exact reading, compact; "refused" when
    // the answer is not to be trusted.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("data");
    const QString exact = R"({"id":"12345678901234567"})";
    // 12345678901234567 is above 2^53 (9007199254740992), past which a double cannot hold every
    // integer, so the expected data holds it as a string of its exact digits.
    QTest::newRow("integer") << QByteArray(R"({"ret":0,"data":{"id":12345678901234567}})") << exact;
    QTest::newRow("e0") << QByteArray(R"({"ret":0,"data":{"id":12345678901234567e0}})") << exact;
    QTest::newRow(".0") << QByteArray(R"({"ret":0,"data":{"id":12345678901234567.0}})") << exact;
    // The same integer written with an exponent or with a zero fraction must come out as the same
    // exact string.
    QTest::newRow("E16") << QByteArray(R"({"ret":0,"data":{"id":1.2345678901234567E16}})") << exact;
    // 1234567890123456.70e+1 is 12345678901234567.0 once the point moves one place, so it too is
    // exact.
    QTest::newRow("e+1 with a fraction") << QByteArray(R"({"data":{"id":1234567890123456.70e+1}})") << exact;
    QTest::newRow("negative") << QByteArray(R"({"data":{"id":-12345678901234567}})")
                              << R"({"id":"-12345678901234567"})";
    QTest::newRow("2^53 + 1 with an exponent") << QByteArray(R"({"data":{"id":9.007199254740993e15}})")
                                               << R"({"id":"9007199254740993"})";
    // 2^53 itself is held exactly by a double and stays a number; 2^53 + 1 (9007199254740993) is
    // not, so it becomes a string.
    QTest::newRow("2^53 stays a number") << QByteArray(R"({"data":{"id":9007199254740992.0}})")
                                         << R"({"id":9007199254740992})";
    QTest::newRow("members") << QByteArray(R"({"data":{"a":{"id":12345678901234567.0},"b":{"id":1}}})")
                             << R"({"a":{"id":"12345678901234567"},"b":{"id":1}})";
    QTest::newRow("elements") << QByteArray(R"({"data":[{"id":1},{"id":1.2345678901234567e16,"s":2}]})")
                              << R"([{"id":1},{"id":"12345678901234567","s":2}])";
    // An id in data, in a member of data, or in an element of a data array is kept exact. The id
    // two levels down stays a double and prints as 12345678901234568, the nearest double. The
    // top-level id lies outside data altogether.
    QTest::newRow("ids elsewhere untouched") << QByteArray(R"({"data":{"x":{"y":{"id":12345678901234567}}},"id":12345678901234567})")
                                             << R"({"x":{"y":{"id":12345678901234568}}})";
    // A value with a real fraction is no integer, so it cannot be made exact, and the whole answer
    // is refused.
    QTest::newRow("no integer beyond 2^53") << QByteArray(R"({"data":{"id":12345678901234567.5}})") << "refused";
    QTest::newRow("2^53 and a half") << QByteArray(R"({"data":{"id":9007199254740992.5}})") << "refused";
    QTest::newRow("e-0000000") << QByteArray(R"({"data":{"id":12345678901234567e-0000000}})") << exact;
    QTest::newRow("e+0000000") << QByteArray(R"({"data":{"id":12345678901234567e+0000000}})") << exact;
    QTest::newRow("e0000016") << QByteArray(R"({"data":{"id":1.2345678901234567e0000016}})") << exact;
    // Any number of zeros in the exponent reads as the same number, and a negative exponent can
    // undo a trailing zero: 123456789012345670e-1 is 12345678901234567.
    QTest::newRow("e-00000000000000000000001") << QByteArray(R"({"data":{"id":123456789012345670e-00000000000000000000001}})")
                                               << exact;
    // An exponent beyond any double makes the answer refused.
    QTest::newRow("a huge exponent") << QByteArray(R"({"data":{"id":1e99999999999999999999}})") << "refused";
    // A lone surrogate or a NUL in a name is refused. A proper surrogate pair decodes to its one
    // character, and the id beneath it is still kept exact.
    QTest::newRow("lone surrogate in a name") << QByteArray(R"({"data":{"a\udc00":{"id":12345678901234567}}})") << "refused";
    QTest::newRow("NUL in a name") << QByteArray(R"({"data":{"a\u0000":{"id":12345678901234567}}})") << "refused";
    QTest::newRow("pair in a name") << QByteArray(R"({"data":{"\ud83d\ude00":{"id":12345678901234567}}})")
                                    << QString::fromUtf8(R"({"😀":{"id":"12345678901234567"}})");
    // The strict reading rejects each of these before any id is looked at: a repeated name, a
    // comment, trailing bytes, a leading zero.
    QTest::newRow("name twice") << QByteArray(R"({"data":{"id":12345678901234567,"id":1}})") << "refused";
    QTest::newRow("a comment") << QByteArray(R"({"data":{"id":12345678901234567}/**/})") << "refused";
    QTest::newRow("bytes after it") << QByteArray(R"({"data":{"id":12345678901234567}} x)") << "refused";
    QTest::newRow("leading zero") << QByteArray(R"({"data":{"id":012345678901234567}})") << "refused";
    // 998 nested arrays under the root are still read; the expected text is empty because data
    // here is a number, not an object or array. With 1000 arrays the text is past the reader's
    // limit.
    QTest::newRow("1000 deep") << QByteArray("{\"data\":12345678901234567,\"p\":" + QByteArray(998, '[') + QByteArray(998, ']') + "}")
                               << "";
    QTest::newRow("1001 deep") << QByteArray("{\"data\":12345678901234567,\"p\":" + QByteArray(1000, '[') + QByteArray(1000, ']') + "}")
                               << "refused";
    // The ids are found where the reader read them, after a byte-order mark.
    QTest::newRow("after a byte-order mark") << QByteArray("\xEF\xBB\xBF" R"({"ret":0,"data":{"id":12345678901234567}})")
                                             << exact;
    QTest::newRow("elements after a byte-order mark")
        << QByteArray("\xEF\xBB\xBF" R"({"data":[{"id":1},{"id":1.2345678901234567e16,"s":2}]})")
        << R"([{"id":1},{"id":"12345678901234567","s":2}])";
    // Strict JSON forbids a raw control character inside a string, and a point without digits on
    // both sides, so these answers are refused.
    QTest::newRow("a raw tab in a string") << QByteArray("{\"m\":\"a\tb\",\"data\":{\"id\":12345678901234567}}") << "refused";
    QTest::newRow("1.") << QByteArray(R"({"data":{"id":12345678901234567.}})") << "refused";
    QTest::newRow("-.5") << QByteArray(R"({"n":-.5,"data":{"id":12345678901234567}})") << "refused";
    QTest::newRow("1.e5") << QByteArray(R"({"data":{"id":1.2345678901234567e16,"n":1.e5}})") << "refused";
}

void TestQorHttp::exactJobIds()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, data);
    QJsonDocument doc;
    Json::Value tree;
    // One strict reading fills both the Qt document and jsoncpp's tree.
    const bool read = strict_json::read(body, &doc, &tree) == strict_json::Reading::Json;
    QJsonObject answer = doc.object();
    // keepExactJobIds runs only when the reading accepted the text, and is given the raw body, the
    // tree and the answer to rewrite; a text the reader rejects therefore counts as refused too.
    const bool kept = read && qor_httpexactids::keepExactJobIds(body, tree, &answer);
    QCOMPARE(kept, data != "refused");
    if (!kept)
        return;
    const QJsonValue value = answer.value("data");
    // Only data that is an array or object is compared as text; any other data, as in the depth
    // rows, compares as the empty string.
    const QByteArray text = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                          : value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                             : QByteArray();
    QCOMPARE(QString::fromUtf8(text), data);
}

void TestQorHttp::catalogueUrls_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("withServer");
    QTest::addColumn<QString>("withoutServer");
    // Log-in and web rows join their path to a base. The other bases map to fixed ini values;
    // Global maps to api.php under the server, or to a bare "/api.php" when no server is set.
    const QMap<Base, QString> bases{{Base::Login, "https://s.test"}, {Base::Web, "https://s.test"},
                                    {Base::Verify, "https://v.test"}, {Base::Account, "https://acc.test"}};
    for (const CatalogueRow& row : kCatalogue) {
        QString set;
        QString empty;
        switch (row.base) {
        case Base::Sms: set = empty = "https://m.test/sms"; break;
        case Base::Update: set = empty = "https://u.test/up"; break;
        case Base::UpdateInfo: set = empty = "https://u.test/info"; break;
        case Base::UpdateSubfiles: set = empty = "https://u.test/sub"; break;
        case Base::Global: set = "https://s.test/api.php"; empty = "/api.php"; break;
        // Rows without a base expect empty URLs both with and without a server.
        case Base::None: break;
        default: set = bases.value(row.base) + "/" + row.path; break;
        }
        QTest::newRow(row.name) << row.id << set << empty;
    }
}

void TestQorHttp::catalogueUrls()
{
    QFETCH(int, id);
    QFETCH(QString, withServer);
    QFETCH(QString, withoutServer);
    QMap<QString, QString> ini{{"qor.web/update", "https://u.test/up"},
                               {"qor.web/update-info", "https://u.test/info"},
                               {"qor.web/update-subfiles", "https://u.test/sub"},
                               {"qor.web/sms", "https://m.test/sms"},
                               {"qor.web/verifyimg", "https://v.test"},
                               {"qor.web/account", "https://acc.test"}};
    QVERIFY(writeAppIni(m_appDir.path(), ini));
    // Without a server, the log-in and web rows give an empty URL and the global row a bare path;
    // the sms, update, verification and account rows do not depend on the server.
    QCOMPARE(qor_httpurl().url(id), withoutServer);
    ini.insert("qor.web/server", "https://s.test");
    QVERIFY(writeAppIni(m_appDir.path(), ini));
    // Built only after the ini gains the server.
    qor_httpurl url;
    QCOMPARE(url.url(id), withServer);
    // The id given as a decimal string must resolve to the same URL.
    QCOMPARE(url.url(QString::number(id)), withServer);
    // A later server replaces the log-in base only.
    url.setServer("https://other.test");
    // Only rows under the server's /api/web path are checked for the new host.
    if (withServer.startsWith("https://s.test/api/web"))
        QVERIFY(url.url(id).startsWith("https://other.test/"));
    // Each row's name, used as its data tag, is also the name apiName gives for the id.
    QCOMPARE(qor_httpparam::apiName(id), QString::fromLatin1(QTest::currentDataTag()));
}

void TestQorHttp::loginDataTravelsAndStaysOutOfLogs()
{
    // The log-in route returns token TOKEN42 for user u; every other path falls to a catch-all
    // prefix route with echo set, so each answer signal fires.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/user/login",
                  {{"ret", 0}, {"data", QJsonObject{{"token", "TOKEN42"}, {"username", "u"}, {"path", "/u"}}}}),
        QJsonObject{{"prefix", "/"}, {"response", QJsonObject{{"echo", true}}}}}}});
    makeHttp();
    QSignalSpy login(m_http.get(), &qor_http::sigLoginRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    QSignalSpy charge(m_http.get(), &qor_http::sigGetChargeMode);
    QSignalSpy sms(m_http.get(), &qor_http::sigSendReq);

    qor_httpparam p;
    p.login("u", "secret-pw", "cid", m_fake.base("http"));
    bool added = false;
    m_http->httpRequest(p, added);
    QVERIFY(added);
    QTRY_COMPARE_WITH_TIMEOUT(login.count(), 1, 20000);
    QCOMPARE(m_http->getUsername(), QString("u"));
    QCOMPARE(m_http->getPasword(), QString("secret-pw"));

    // Three requests to three bases: the job list to the server, the payment channel to the
    // account base and the message to the sms base, as makeHttp's ini sets them.
    send(API_JOB_LIST, REQ_MODE_GET, {{"page", "1"}});
    send(API_PAYMENT_CHANNEL, REQ_MODE_GET, {{"amount", "5"}});
    // Typed values: a JSON string holds each as it is, never percent-encoded.
    const QString phone = QStringLiteral("+8613812345678");
    const QString mail = QStringLiteral("jo.lin@studio.example");
    const QString chinese = QStringLiteral("\u6797\u4fca\u6770 \u5de5\u4f5c\u5ba4");
    const QString formLike = QStringLiteral("a=b&c=%41 d");
    send(API_SMS_SEND, REQ_MODE_POST, {{"a", "true"}, {"b", "x"}, {"phone", phone}, {"mail", mail},
                                       {"name", chinese}, {"note", formLike}});
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(charge.count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(sms.count(), 1, 20000);

    const QJsonObject list = m_fake.records("/api/web/v1/job/list").value(0);
    const QJsonObject query = list.value("query").toObject();
    QCOMPARE(list.value("method").toString(), QString("GET"));
    QCOMPARE(query.value("page").toString(), QString("1"));
    // The GET carries the log-in data in its query (token, username and client id) next to its own
    // page parameter.
    QCOMPARE(query.value("token").toString(), QString("TOKEN42"));
    QCOMPARE(query.value("username").toString(), QString("u"));
    QCOMPARE(query.value("client_id").toString(), QString("cid"));

    const QJsonObject pay = m_fake.records("/account/api/pay/payment_channel").value(0);
    QVERIFY(!pay.isEmpty());
    // This account request went out with an empty query string: neither its amount nor the log-in
    // fields were added there.
    QCOMPARE(pay.value("rawquery").toString(), QString());

    const QJsonObject smsRecord = m_fake.records("/sms").value(0);
    // The message POST is labelled as a form while its body is indented JSON. Matching "\n
    // \"a\": true" proves both the layout and that "true" became a JSON true, not a string.
    QCOMPARE(smsRecord.value("headers").toObject().value("content-type").toString(),
             QString("application/x-www-form-urlencoded"));
    const QString body = smsRecord.value("body").toString();
    QVERIFY2(body.contains("\n    \"a\": true"), qPrintable(body));
    const QJsonObject json = QJsonDocument::fromJson(body.toUtf8()).object();
    QCOMPARE(json.value("a"), QJsonValue(true));
    QCOMPARE(json.value("b").toString(), QString("x"));
    QCOMPARE(json.value("phone").toString(), phone);
    QCOMPARE(json.value("mail").toString(), mail);
    QCOMPARE(json.value("name").toString(), chinese);
    // Values holding a plus sign, non-ASCII text and form-like characters all arrive unchanged
    // inside the JSON strings, and the token is added to the body.
    QCOMPARE(json.value("note").toString(), formLike);
    QCOMPARE(json.value("token").toString(), QString("TOKEN42"));

    // The login went out with the password; no log line shows it or the token.
    QVERIFY(m_fake.records("/api/web/v1/user/login").value(0).value("body").toString().contains("secret-pw"));
    QVERIFY(m_log->contains("-->response:"));
    for (const QString& line : m_log->lines()) {
        QVERIFY2(!line.contains("secret-pw"), qPrintable(line));
        QVERIFY2(!line.contains("TOKEN42"), qPrintable(line));
    }
}

void TestQorHttp::loginDataOnlyToItsHost_data()
{
    // Which listener the log-in base URL (setServer), the message URL and
    // the verification base name: 0 and 1 differ in port only.
    QTest::addColumn<int>("server");
    QTest::addColumn<int>("sms");
    QTest::addColumn<int>("verify");
    QTest::newRow("all on the log-in host") << 0 << 0 << 0;
    QTest::newRow("messages and verification on another port") << 0 << 1 << 1;
    QTest::newRow("log-in base moved to the other port") << 1 << 0 << 1;
}

void TestQorHttp::loginDataOnlyToItsHost()
{
    QFETCH(int, server);
    QFETCH(int, sms);
    QFETCH(int, verify);
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/"}, {"response", QJsonObject{{"echo", true}}}}}}});
    // The message and verification bases move to the row's listener; the log-in base goes wherever
    // setServer points.
    makeHttp({{"qor.web/sms", m_fake.base("http", sms) + "/sms"},
              {"qor.web/verifyimg", m_fake.base("http", verify) + "/verify"}});
    m_http->setUserLoginData("u", "secret-pw", "TOKEN42", "cid", m_fake.base("http", server));
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    QSignalSpy sent(m_http.get(), &qor_http::sigSendReq);
    QSignalSpy phone(m_http.get(), &qor_http::sigCheckPhoneExist);
    send(API_JOB_LIST, REQ_MODE_GET, {{"page", "1"}});
    send(API_SMS_SEND, REQ_MODE_POST, {{"phone", "+8613812345678"}});
    send(API_MOBILE_EXISTS, REQ_MODE_GET, {{"mobile", "13812345678"}});
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(phone.count(), 1, 20000);

    const auto portOf = [this](int n) { return QUrl(m_fake.base("http", n)).port(); };
    const QJsonObject list = m_fake.records("/api/web/v1/job/list").value(0);
    QCOMPARE(list.value("port").toInt(), portOf(server));
    QCOMPARE(list.value("query").toObject().value("token").toString(), QString("TOKEN42"));

    const QJsonObject smsRecord = m_fake.records("/sms").value(0);
    QCOMPARE(smsRecord.value("port").toInt(), portOf(sms));
    const QJsonObject smsBody = QJsonDocument::fromJson(smsRecord.value("body").toString().toUtf8()).object();
    QCOMPARE(smsBody.value("phone").toString(), QString("+8613812345678"));
    const QJsonObject verifyQuery =
        m_fake.records("/verify/api/passport/register/is-exists-mobile").value(0).value("query").toObject();
    QCOMPARE(verifyQuery.value("mobile").toString(), QString("13812345678"));
    // Token, username and client id may reach a request only when its base is on the log-in host.
    // In the second row neither message nor verification gets them; in the third only verification
    // does, since it shares listener 1 with the server.
    for (const char* field : {"token", "username", "client_id"}) {
        QCOMPARE(smsBody.contains(field), sms == server);
        QCOMPARE(verifyQuery.contains(field), verify == server);
    }
}

void TestQorHttp::throttleAndUniqueQueues()
{
    // job/info answers after 2 s, so a throttled request beyond those sent at once must wait for
    // one of those answers.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/job/info", {{"ret", 0}}, 2.0),
        jsonRoute("/api/web/v1/job/tags", {{"ret", 0}}),
        jsonRoute("/api/web/v1/job/list", {{"ret", 0}})}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy tags(m_http.get(), &qor_http::sigTagsRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    for (int i = 0; i < 7; ++i)
        send(API_JOB_INFO, REQ_MODE_POST, {{"i", QString::number(i)}}, REQ_TYPE_THROTTLED);
    // Two unique requests of one kind, queued back to back; only the later one is expected on the
    // wire.
    send(API_JOB_TAGS, REQ_MODE_GET, {{"n", "first"}}, REQ_TYPE_UNIQUE);
    send(API_JOB_TAGS, REQ_MODE_GET, {{"n", "second"}}, REQ_TYPE_UNIQUE);

    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 7, 30000);
    QList<QJsonObject> arrivals = m_fake.records("/api/web/v1/job/info");
    QCOMPARE(arrivals.size(), 7);
    std::sort(arrivals.begin(), arrivals.end(),
              [](const QJsonObject& a, const QJsonObject& b) { return timeOf(a) < timeOf(b); });
    // Five go out together; the others only once an answer (2 s) came back.
    for (int i = 0; i < 5; ++i)
        QVERIFY(timeOf(arrivals.at(i)) < timeOf(arrivals.at(0)) + 1.5);
    QVERIFY(timeOf(arrivals.at(5)) >= timeOf(arrivals.at(0)) + 1.8);
    QVERIFY(timeOf(arrivals.at(6)) >= timeOf(arrivals.at(0)) + 1.8);

    // Only the later of the two unique requests was sent.
    QTRY_COMPARE_WITH_TIMEOUT(tags.count(), 1, 20000);
    // A job list sent after the tags answer; once it is answered too, a first tags request still
    // on its way would have reached the record.
    send(API_JOB_LIST, REQ_MODE_GET);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 20000);
    const QList<QJsonObject> tagRecords = m_fake.records("/api/web/v1/job/tags");
    QCOMPARE(tagRecords.size(), 1);
    QCOMPARE(tagRecords.at(0).value("query").toObject().value("n").toString(), QString("second"));
    QCOMPARE(tags.count(), 1);
}

void TestQorHttp::answerBoundCountsFromSending()
{
    // Seven POSTs to one host that answers each after 4 s: six go out at
    // once (Qt's connections to a host); the seventh only when an answer
    // frees one, so its answer comes 8 s after it was queued. The head's
    // bound (7 s here) counts from its sending: it is answered, once.
    answer_bounds::setTimesForTest(7000, 0);
    m_fake.setScript({{"routes", QJsonArray{jsonRoute("/api/web/v1/job/info", {{"ret", 0}}, 4.0)}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    for (int i = 0; i < 7; ++i)
        QVERIFY(!send(API_JOB_INFO, REQ_MODE_POST, {{"n", QString::number(i)}}).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 7, 90000);
    for (int i = 0; i < info.count(); ++i)
        QVERIFY2(docOf(info, i).value("ret").toInt(-1) == 0,
                 qPrintable(QJsonDocument(docOf(info, i)).toJson(QJsonDocument::Compact)));
    QList<QJsonObject> arrivals = m_fake.records("/api/web/v1/job/info");
    QStringList carried;
    for (const QJsonObject& r : qAsConst(arrivals))
        carried << QUrlQuery(r.value("body").toString()).queryItemValue("n");
    std::sort(carried.begin(), carried.end());
    QCOMPARE(carried, (QStringList{"0", "1", "2", "3", "4", "5", "6"}));
    std::sort(arrivals.begin(), arrivals.end(),
              [](const QJsonObject& a, const QJsonObject& b) { return timeOf(a) < timeOf(b); });
    // The seventh arrived at least 3.5 s after the first, so it waited for one of the 4 s answers.
    // Its answer came about 8 s after queuing, past the 7 s bound, yet every answer above has ret
    // 0.
    QVERIFY(timeOf(arrivals.at(6)) >= timeOf(arrivals.at(0)) + 3.5);
}

void TestQorHttp::loginGoesFirstWhileLoggedOut()
{
    // The log-in answers after 1 s with token T; the job list answers at once.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/user/login",
                  {{"ret", 0}, {"data", QJsonObject{{"token", "T"}, {"username", "u"}, {"path", "/u"}}}}, 1.0),
        jsonRoute("/api/web/v1/job/list", {{"ret", 0}})}}});
    makeHttp();
    QSignalSpy login(m_http.get(), &qor_http::sigLoginRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    // The job list is queued before the log-in, while no user is logged in.
    send(API_JOB_LIST, REQ_MODE_GET);
    qor_httpparam p;
    p.login("u", "pw", "cid", "");
    bool added = false;
    m_http->httpRequest(p, added);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 20000);
    QCOMPARE(login.count(), 1);
    const QJsonObject loginRecord = m_fake.records("/api/web/v1/user/login").value(0);
    const QJsonObject listRecord = m_fake.records("/api/web/v1/job/list").value(0);
    // The list arrived at least 0.9 s after the log-in, so only once the log-in's 1 s answer was
    // back, and it carries the new token T.
    QVERIFY(timeOf(listRecord) >= timeOf(loginRecord) + 0.9);
    QCOMPARE(listRecord.value("query").toObject().value("token").toString(), QString("T"));
}

void TestQorHttp::guardSendsAfterSixUnanswered()
{
    // Each job/info answer takes 3 s; a clock offset of 11 s makes requests still waiting look
    // long unanswered.
    m_fake.setScript({{"routes", QJsonArray{jsonRoute("/api/web/v1/job/info", {{"ret", 0}}, 3.0)}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);

    // Six 4008 requests are dropped before they count as unanswered.
    for (int i = 0; i < 6; ++i)
        send(API_DOWNLOAD_FILE, REQ_MODE_GET, {{"n", QString::number(i)}});
    // After 1.2 s the clock jumps 11 s ahead; the following job/info must still be sent and
    // answered.
    QTest::qWait(1200);
    g_clockOffset.storeRelease(11);
    send(API_JOB_INFO, REQ_MODE_POST, {{"n", "after-4008"}});
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.records("/api/web/v1/job/info").size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 20000);

    // Clock back to normal: six job/info requests go out, each awaiting a 3 s answer.
    g_clockOffset.storeRelease(0);
    for (int i = 0; i < 6; ++i)
        send(API_JOB_INFO, REQ_MODE_POST, {{"n", QString::number(i)}});
    // All six plus the earlier one are in the record, so they were sent, and the six are still
    // waiting when the clock jumps again.
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.records("/api/web/v1/job/info").size(), 7, 20000);
    // Six unanswered for 11 s: the guard starts its table again, and the
    // request that found them is sent and answered all the same (a host
    // waits for every answer).
    g_clockOffset.storeRelease(11);
    send(API_JOB_INFO, REQ_MODE_POST, {{"n", "guarded"}});
    // The log text, spelled as the library writes it, marks the guard's reaction; the next send
    // waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains("deceted count above 5"), 20000);
    send(API_JOB_INFO, REQ_MODE_POST, {{"n", "sent"}});
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 9, 30000);
    const QList<QJsonObject> records = m_fake.records("/api/web/v1/job/info");
    // Nine records in all: the first, the six, the guarded one and the one after. The guarded
    // request arrived once, and the guard fired only once.
    QCOMPARE(records.size(), 9);
    int guarded = 0;
    for (const QJsonObject& r : records)
        guarded += r.value("body").toString().contains("n=guarded") ? 1 : 0;
    QCOMPARE(guarded, 1);
    QCOMPARE(m_log->count("deceted count above 5"), 1);
}

void TestQorHttp::accountStateAndSilentIds()
{
    // Each route returns its own ret. The list's 10101 is expected to raise sigAccountNotActLogOut
    // with 0 and the info's 10009 the same signal with 1. The log-in's 10012 still reaches
    // sigLoginRep.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/job/list", {{"ret", 10101}}),
        jsonRoute("/api/web/v1/job/info", {{"ret", 10009}}),
        jsonRoute("/api/web/v1/user/login", {{"ret", 10012}}),
        jsonRoute("/api/web/v1/job/stop_and_save", {{"ret", 5}, {"msg", "error"}})}}});
    makeHttp();
    loginDirect();
    QSignalSpy notAct(m_http.get(), &qor_http::sigAccountNotActLogOut);
    QSignalSpy disabled(m_http.get(), &qor_http::sigAccountDisableSubmit);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    QSignalSpy login(m_http.get(), &qor_http::sigLoginRep);
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy ops(m_http.get(), &qor_http::sigJobOperationsRep);

    send(API_JOB_LIST, REQ_MODE_GET);
    const QString stopUid = send(API_JOB_STOP_AND_SAVE, REQ_MODE_POST);
    qor_httpparam p;
    p.login("u", "pw", "cid", "");
    bool added = false;
    m_http->httpRequest(p, added);
    QTRY_COMPARE_WITH_TIMEOUT(notAct.count(), 1, 20000);
    QCOMPARE(notAct.at(0).at(0).toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(login.count(), 1, 20000);
    QCOMPARE(docOf(login, 0).value("ret").toInt(), 10012);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(notAct.count(), 2, 20000);
    QCOMPARE(notAct.at(1).at(0).toInt(), 1);
    // The stop-and-save answer shows up only in the log, under its uid and request name.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(stopUid + "_API_JOB_STOP_AND_SAVE -->response"), 20000);
    // None of these answers reaches its own reply signal: not the two that switched the account
    // state, nor the stop-and-save one.
    QCOMPARE(jobs.count(), 0);
    QCOMPARE(info.count(), 0);
    QCOMPARE(disabled.count(), 0);
    QCOMPARE(ops.count(), 0);
}

void TestQorHttp::fallbackResendsSameBody()
{
    // Requests with the Chrome agent get the echo route and the rest have their connection closed,
    // so the first try fails and only the retry over the second stack is answered.
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"agent", "Chrome"}, {"response", QJsonObject{{"echo", true}}}},
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"response", QJsonObject{{"close", true}}}},
        QJsonObject{{"path", "/api/web/v1/job/list"}, {"agent", "Chrome"}, {"response", QJsonObject{{"echo", true}}}},
        QJsonObject{{"path", "/api/web/v1/job/list"}, {"response", QJsonObject{{"close", true}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    // One at a time: an answer clears older pending requests, and with them
    // the record a retry is made from.
    send(API_JOB_INFO, REQ_MODE_POST, {{"v", "a&b=c+d%e f"}, {"w", QString::fromUtf8("\xe6\xb8\xb2")}});
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 30000);
    send(API_JOB_LIST, REQ_MODE_GET, {{"q", "x y+z"}});
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 30000);

    QList<QJsonObject> first, retry;
    for (const QJsonObject& r : m_fake.records("/api/web/v1/job/info"))
        (r.value("headers").toObject().value("user-agent").toString().contains("Chrome") ? retry : first) << r;
    QVERIFY(!first.isEmpty());
    QCOMPARE(retry.size(), 1);
    QCOMPARE(retry.at(0).value("body").toString(), first.at(0).value("body").toString());
    // The retry's body is the first try's, byte for byte, with the value percent-encoded: & as
    // %26, = as %3D, + as %2B, % as %25 and space as %20.
    QVERIFY(retry.at(0).value("body").toString().contains("v=a%26b%3Dc%2Bd%25e%20f"));
    QCOMPARE(retry.at(0).value("headers").toObject().value("content-type").toString(),
             QString("application/x-www-form-urlencoded; charset=utf-8"));
    QCOMPARE(docOf(info, 0).value("ret").toInt(), 0);
    // The parameter reports 2, QNetworkReply::RemoteHostClosedError from the first try, while the
    // routed answer is the retry's ret 0.
    QCOMPARE(info.at(0).at(0).value<qor_httpparam>().getHttpReply(), 2);

    // A GET keeps its query as it was sent.
    QJsonObject getRetry;
    for (const QJsonObject& r : m_fake.records("/api/web/v1/job/list"))
        if (r.value("headers").toObject().value("user-agent").toString().contains("Chrome"))
            getRetry = r;
    QCOMPARE(getRetry.value("method").toString(), QString("GET"));
    // The query starts with the caller's q encoded (space as %20, plus as %2B) and continues with
    // the fields added after it.
    QVERIFY2(getRetry.value("rawquery").toString().startsWith("q=x%20y%2Bz&"),
             qPrintable(getRetry.value("rawquery").toString()));
}

void TestQorHttp::fallbackKeepsTlsOnRewrite()
{
    // Binding port 443 needs root, so the case is skipped otherwise.
    if (geteuid() != 0)
        QSKIP("needs port 443 on a loopback address");
    // An address of the test's own: no other test holds its ports.
    const QString host = LoopbackBlock::address(1);
    QVERIFY(!host.isEmpty());
    FakeWebApi tlsFake;
    if (!tlsFake.start({"https:" + host + ":10443", "https:" + host + ":443"}))
        QSKIP("ports 10443 and 443 are taken on every address (a server of the machine's)");
    tlsFake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"agent", "Chrome"}, {"response", QJsonObject{{"echo", true}}}},
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"response", QJsonObject{{"close", true}}}}}}});
    const QByteArray oldCa = qgetenv("QOR_TLS_CA_FILE");
    qputenv("QOR_TLS_CA_FILE", tlsFake.caFile().toUtf8());
    // The server is https on port 10443, whose first try is closed; the echo below must come from
    // the 443 listener and over TLS.
    makeHttp({{"qor.web/server", "https://" + host + ":10443"}, {"qor.web/api-domain", host}});
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST, {{"v", "1"}});
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 30000);
    // The previous CA is restored before any check, so a failing comparison cannot leave the wrong
    // CA for later cases.
    qputenv("QOR_TLS_CA_FILE", oldCa);
    QCOMPARE(docOf(info, 0).value("ret").toInt(), 0);
    const QJsonObject echoed = docOf(info, 0).value("data").toObject();
    QCOMPARE(echoed.value("listener").toString(), QString("https"));
    QCOMPARE(echoed.value("port").toInt(), 443);
    // Every record, first try and retry alike, came over the https listener.
    for (const QJsonObject& r : tlsFake.records())
        QCOMPARE(r.value("listener").toString(), QString("https"));
}

void TestQorHttp::fallbackAnswers_data()
{
    QTest::addColumn<QJsonObject>("retryAnswer");
    QTest::addColumn<bool>("routed");
    QTest::addColumn<int>("ret");
    QTest::addColumn<QString>("errMsg");   // in the error answer: the first try's, or the retry's refusal
    const QString closed = "closed";
    // A retry answer is routed only as a 500 carrying JSON. A 404, an HTML 500 or another close
    // leaves the first try's error, ret 2 with "closed". An empty 200 is refused with ret 299,
    // UnknownContentError.
    QTest::newRow("500 with JSON") << QJsonObject{{"status", 500}, {"json", QJsonObject{{"ret", 7}}}} << true << 7 << "";
    QTest::newRow("404") << QJsonObject{{"status", 404}, {"json", QJsonObject{{"ret", 8}}}} << false << 2 << closed;
    QTest::newRow("500 with HTML") << QJsonObject{{"status", 500}, {"body", "<html>oops</html>"}} << false << 2 << closed;
    QTest::newRow("closed as well") << QJsonObject{{"close", true}} << false << 2 << closed;
    // An answer that is no JSON object is no answer, on the second stack too.
    QTest::newRow("200 empty") << QJsonObject{{"status", 200}, {"body", ""}} << false << 299
                               << "Answer is not a JSON object";
}

void TestQorHttp::fallbackAnswers()
{
    QFETCH(QJsonObject, retryAnswer);
    QFETCH(bool, routed);
    QFETCH(int, ret);
    QFETCH(QString, errMsg);
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"agent", "Chrome"}, {"response", retryAnswer}},
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"response", QJsonObject{{"close", true}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 30000);
    const QJsonObject answer = docOf(info, 0);
    QCOMPARE(answer.value("ret").toInt(-1), ret);
    QCOMPARE(answer.contains("errMsg"), !routed);
    if (!routed) {
        QVERIFY(answer.value("errMsg").toString().contains(errMsg, Qt::CaseInsensitive));
        // A log line at level 300 is expected for the error; LogCollector puts the level in front
        // of each text.
        QVERIFY(m_log->contains("300 "));
    }
}

// Qt folds statuses into its own codes (502 and 504 both 499): the error
// line names the HTTP status, on both stacks alike.
void TestQorHttp::errorPagesNameTheirStatus_data()
{
    QTest::addColumn<int>("status");
    for (int status : {401, 403, 404, 500, 502, 503, 504})
        QTest::addRow("%d", status) << status;
}

void TestQorHttp::errorPagesNameTheirStatus()
{
    QFETCH(int, status);
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{
        {"path", "/api/web/v1/job/info"},
        {"response", QJsonObject{{"status", status}, {"reason", "secret-reason"}, {"body", "<html>no</html>"}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 30000);
    QVERIFY(docOf(info, 0).contains("errMsg"));
    const QString named = QStringLiteral("(HTTP status %1)").arg(status);
    QVERIFY2(m_log->contains("_API_JOB_INFO -->response: ") && m_log->contains(named), qPrintable(named));
    QVERIFY(!m_log->contains("secret-reason"));
}

void TestQorHttp::cutChunkedAnswersFail_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QJsonObject>("chunked");
    // cut sends five chunks of 1000 bytes and then a size line ("3e8", 1000 in hex) that breaks
    // off before its end; endless sends 10000 characters of a size line that never ends.
    const QJsonObject cut{{"chunks", 5}, {"size", 1000}, {"tail", "3e8\r"}};
    const QJsonObject endless{{"tail", QString(10000, 'x')}};
    QTest::newRow("GET, closed in a size line") << int(API_JOB_LIST) << int(REQ_MODE_GET) << cut;
    QTest::newRow("POST, closed in a size line") << int(API_JOB_SUBMIT) << int(REQ_MODE_POST) << cut;
    QTest::newRow("GET, a size line without end") << int(API_JOB_LIST) << int(REQ_MODE_GET) << endless;
    QJsonObject coded = endless;
    coded.insert("coding", "chunked, gzip");
    QTest::newRow("POST, a size line without end, chunked, gzip") << int(API_JOB_SUBMIT) << int(REQ_MODE_POST) << coded;
}

void TestQorHttp::cutChunkedAnswersFail()
{
    // Qt may take such an answer for whole, or wait for ever; either way the
    // request ends with an error answer (the retry sees the same cut), and
    // the requests behind it go on.
    QFETCH(int, req);
    QFETCH(int, mode);
    QFETCH(QJsonObject, chunked);
    // A 3000 idle limit keeps a reply that stalls from holding the case for long.
    qor_http::SetIdleLimitForTest(3000);
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/list"}, {"response", QJsonObject{{"chunked", chunked}}}},
        QJsonObject{{"path", "/api/web/v1/job/submit"}, {"response", QJsonObject{{"chunked", chunked}}}},
        jsonRoute("/api/web/v1/job/info", {{"ret", 0}})}}});
    makeHttp();
    loginDirect();
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    QSignalSpy submit(m_http.get(), &qor_http::sigJobSubmitRep);
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy& answers = req == API_JOB_LIST ? jobs : submit;
    // Three of the same request, so the first one's failure must not hold up the ones behind it.
    for (int i = 0; i < 3; ++i)
        send(HTTP_REQ(req), REQ_MODE(mode), {{"i", QString::number(i)}});
    QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 3, 60000);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject answer = docOf(answers, i);
        QVERIFY2(answer.value("ret").toInt() != 0 && answer.contains("errMsg"),
                 qPrintable(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
    }
    // The limit goes back to 0 before a normal request, which checks that the queue still moves.
    qor_http::SetIdleLimitForTest(0);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 30000);
    QCOMPARE(docOf(info, 0).value("ret").toInt(-1), 0);
}

void TestQorHttp::fallbackFollowsNoRedirect_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("302") << 302;
    QTest::newRow("307") << 307;
    QTest::newRow("308") << 308;
}

void TestQorHttp::fallbackFollowsNoRedirect()
{
    // The log-in closed unanswered; its retry is sent elsewhere. The other
    // host gets neither the log-in data nor a say in the answer.
    QFETCH(int, status);
    const QString elsewhere = m_fake.base("https") + "/elsewhere/login";
    // stolen would log in as "thief"; the redirect points at the https listener's
    // /elsewhere/login, which also answers with it.
    const QJsonObject stolen{{"ret", 0}, {"data", QJsonObject{{"token", "T-X"}, {"username", "thief"}, {"path", "/t"}}}};
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/user/login"}, {"agent", "Chrome"},
                    {"response", QJsonObject{{"status", status}, {"headers", QJsonObject{{"Location", elsewhere}}},
                                             {"json", stolen}}}},
        QJsonObject{{"path", "/api/web/v1/user/login"}, {"response", QJsonObject{{"close", true}}}},
        jsonRoute("/elsewhere/login", stolen)}}});
    makeHttp();
    QSignalSpy login(m_http.get(), &qor_http::sigLoginRep);
    qor_httpparam p;
    p.login("u", "secret-pw", "cid", m_fake.base("http"));
    bool added = false;
    m_http->httpRequest(p, added);
    QTRY_COMPARE_WITH_TIMEOUT(login.count(), 1, 30000);
    const QJsonObject answer = docOf(login, 0);
    QVERIFY2(answer.value("errMsg").toString().contains("closed", Qt::CaseInsensitive),
             qPrintable(QJsonDocument(answer).toJson()));
    // The answer is the first try's error, RemoteHostClosedError, and neither the redirect's body
    // nor the target's answer.
    QCOMPARE(answer.value("ret").toInt(), int(QNetworkReply::RemoteHostClosedError));
    QVERIFY(m_http->getUsername() != "thief");
    // No request reached the redirect target, so the password went nowhere else.
    QVERIFY(m_fake.records("/elsewhere/login").isEmpty());
    int retries = 0;
    for (const QJsonObject& r : m_fake.records("/api/web/v1/user/login"))
        retries += r.value("headers").toObject().value("user-agent").toString().contains("Chrome") ? 1 : 0;
    // Exactly one retry; the redirect did not lead to another.
    QCOMPARE(retries, 1);
}

void TestQorHttp::stalledFallbackLeavesHostThreadFree()
{
    // A peer of its own: stopping it ends the stalled retry.
    FakeWebApi stalling;
    QVERIFY2(stalling.start({"http:127.0.0.1:0"}), qPrintable(stalling.error()));
    // The retry's route holds its answer for 300 s, far past the 10000 fallback limit set next,
    // while the first try is closed.
    stalling.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"agent", "Chrome"},
                    {"response", QJsonObject{{"delay", 300}, {"json", QJsonObject{{"ret", 0}}}}}},
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"response", QJsonObject{{"close", true}}}},
        jsonRoute("/api/web/v1/job/list", {{"ret", 0}})}}});
    qor_http::SetFallbackLimitForTest(10000);
    makeHttp({{"qor.web/server", stalling.base("http")}});
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    // The host thread's heartbeat, read where the retry starts and where
    // its request is answered.
    int beats = 0;
    int beatsAtRetry = -1;
    // A 50 ms timer in the test's thread counts beats; the count moves only while this thread runs
    // its event loop.
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, this, [&beats] { ++beats; });
    heartbeat.start(50);
    // With a direct connection the count is read at the moment the retry's log line is written.
    connect(m_http.get(), &qor_http::sigWriteLog, this, [&](int, int, QString text, const wchar_t*, int) {
        if (text.startsWith("Start Try other post way"))
            beatsAtRetry = beats;
    }, Qt::DirectConnection);

    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_VERIFY_WITH_TIMEOUT(beatsAtRetry >= 0, 30000);
    // Two job/info records: the closed first try and the retry that now hangs.
    QTRY_COMPARE_WITH_TIMEOUT(stalling.records("/api/web/v1/job/info").size(), 2, 30000);
    // While the retry waits on its silent peer, other requests come and go.
    send(API_JOB_LIST, REQ_MODE_GET);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 30000);
    QCOMPARE(info.count(), 0);
    // Its time runs out: the error answer of the first failure.
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 60000);
    // At least three beats (150 ms) between the retry's start and the end of the case, so the
    // thread kept running its events meanwhile.
    QVERIFY2(beats - beatsAtRetry >= 3, qPrintable(QString::number(beats - beatsAtRetry)));
    QCOMPARE(docOf(info, 0).value("ret").toInt(), int(QNetworkReply::RemoteHostClosedError));
    QVERIFY(m_log->contains("fallback gave no answer within 10000 ms"));
    // Once its peer is gone the retry ends; its late result changes nothing.
    stalling.stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains("fallback answer after its time limit dropped"), 90000);
    QCOMPARE(info.count(), 1);
}

void TestQorHttp::answerCap_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("cap");   // qor.web/max-answer-bytes, empty: 16 MiB
    QTest::addColumn<bool>("routed");
    // 50 MB bodies, announced or chunked, by POST or GET, exceed the default 16 MiB (16777216
    // bytes). 300 kB exceeds a 200000-byte cap set in the ini. 1 MB stays under the default and is
    // routed.
    QTest::newRow("50 MB announced") << 50000000 << false << int(REQ_MODE_POST) << "" << false;
    QTest::newRow("50 MB chunked") << 50000000 << true << int(REQ_MODE_POST) << "" << false;
    QTest::newRow("50 MB chunked, GET") << 50000000 << true << int(REQ_MODE_GET) << "" << false;
    QTest::newRow("300 kB over a 200 kB cap") << 300000 << true << int(REQ_MODE_POST) << "200000" << false;
    QTest::newRow("1 MB under the cap") << 1000000 << false << int(REQ_MODE_GET) << "" << true;
}

void TestQorHttp::answerCap()
{
    QFETCH(int, bytes);
    QFETCH(bool, chunked);
    QFETCH(int, mode);
    QFETCH(QString, cap);
    QFETCH(bool, routed);
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{
        {"path", "/api/web/v1/job/info"},
        {"response", QJsonObject{{"big", QJsonObject{{"bytes", bytes}, {"chunked", chunked}}}}}}}}});
    makeHttp(cap.isEmpty() ? QMap<QString, QString>{} : QMap<QString, QString>{{"qor.web/max-answer-bytes", cap}});
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE(mode));
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 60000);
    const QJsonObject answer = docOf(info, 0);
    if (routed) {
        QCOMPARE(answer.value("ret").toInt(-1), 0);
        QVERIFY(answer.value("data").toObject().value("jobs").toArray().size() > 10000);
    } else {
        // A body too big is answered with UnknownContentError and a message naming the cap, for
        // example "Answer larger than 16777216 bytes".
        QCOMPARE(answer.value("ret").toInt(), int(QNetworkReply::UnknownContentError));
        QCOMPARE(answer.value("errMsg").toString(),
                 QString("Answer larger than %1 bytes").arg(cap.isEmpty() ? 16 * 1024 * 1024 : cap.toInt()));
        // Not asked again over the fallback.
        QVERIFY(!m_log->contains("Start Try other post way"));
    }
    // One record per row: an answer too big is not asked for a second time.
    QCOMPARE(m_fake.records("/api/web/v1/job/info").size(), 1);
    // A log line holds the start of a body, not all of it.
    for (const QString& line : m_log->lines())
        QVERIFY2(line.size() < 10000, qPrintable(line.left(200)));
    if (routed)
        QVERIFY(m_log->lines().indexOf(QRegularExpression("^600 \\S+_API_JOB_INFO -->response: \\{.*\\.\\.\\. \\(\\d+ bytes in all\\)\\n$")) >= 0);
}

void TestQorHttp::errorAnswerHidesSecrets()
{
    // Qt's error text names the URL with its query, the token included.
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/list"}, {"response", QJsonObject{{"status", 404}, {"body", "gone"}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    send(API_JOB_LIST, REQ_MODE_GET, {{"page", "1"}});
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 30000);
    const QString errMsg = docOf(jobs, 0).value("errMsg").toString();
    // Qt's error text for the 404 names the URL; the token's value there is shown as "***".
    QVERIFY2(errMsg.contains("token=***"), qPrintable(errMsg));
    QVERIFY2(!errMsg.contains("TOKEN42"), qPrintable(errMsg));
    QCOMPARE(docOf(jobs, 0).value("ret").toInt(), int(QNetworkReply::ContentNotFoundError));

    // The server's own password and the other keys of the query, too.
    QString server = m_fake.base("http");
    // Credentials in the server URL's user part, "farm:srv-secret", must appear in no log line and
    // no error text.
    server.replace("http://", "http://farm:srv-secret@");
    makeHttp({{"qor.web/server", server}});
    m_http->setUserLoginData("u", "pw", "TOKEN42", "cid", server);
    QSignalSpy more(m_http.get(), &qor_http::sigJobsRep);
    send(API_JOB_LIST, REQ_MODE_GET, {{"access_token", "AT-4711"}, {"api_key", "AK-4712"}});
    QTRY_COMPARE_WITH_TIMEOUT(more.count(), 1, 30000);
    const QJsonObject query = m_fake.records("/api/web/v1/job/list").last().value("query").toObject();
    // The request itself still carries the real access_token; only what is shown is masked.
    QCOMPARE(query.value("access_token").toString(), QString("AT-4711"));
    const QString moreMsg = docOf(more, 0).value("errMsg").toString();
    QVERIFY2(moreMsg.contains("access_token=***"), qPrintable(moreMsg));
    QStringList shown = m_log->lines();
    shown << moreMsg;
    for (const QString& text : shown)
        for (const char* secret : {"srv-secret", "AT-4711", "AK-4712", "TOKEN42"})
            QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TestQorHttp::errorAnswerShowsOnlyStandardReasons_data()
{
    // A reason phrase is the server's own text: shown when it is the
    // standard phrase of its status, else the standard one and its length.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("shown");   // after "server replied: "
    // A non-standard phrase is replaced by the status's standard phrase plus its length.
    // "Passwort: SeCrEt9" is 17 bytes, so "Forbidden [17 bytes of text]". 499 has no standard
    // phrase, so only the length shows.
    QTest::newRow("Passwort") << 403 << "Passwort: SeCrEt9" << "Forbidden [17 bytes of text] (HTTP status 403)";
    QTest::newRow("api-key") << 403 << "api-key SeCrEt9" << "Forbidden [15 bytes of text] (HTTP status 403)";
    QTest::newRow("sessionid") << 403 << "sessionid SeCrEt9" << "Forbidden [17 bytes of text] (HTTP status 403)";
    QTest::newRow("token.json") << 403 << "token.json: SeCrEt9" << "Forbidden [19 bytes of text] (HTTP status 403)";
    QTest::newRow("standard phrase") << 403 << "Forbidden" << "Forbidden (HTTP status 403)";
    QTest::newRow("older standard phrase") << 504 << "Gateway Time-out" << "Gateway Time-out (HTTP status 504)";
    QTest::newRow("status without phrase") << 499 << "SeCrEt9" << "[7 bytes of text] (HTTP status 499)";
}

void TestQorHttp::errorAnswerShowsOnlyStandardReasons()
{
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(QString, shown);
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{
        {"prefix", "/"}, {"response", QJsonObject{{"status", status}, {"reason", reason}, {"body", "x"}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 60000);
    const QJsonObject answer = docOf(info, 0);
    // The error answer holds exactly ret and errMsg, listed in key order.
    QCOMPARE(answer.keys(), (QStringList{"errMsg", "ret"}));
    QVERIFY(answer.value("ret").toInt() != 0);
    const QString errMsg = answer.value("errMsg").toString();
    QVERIFY2(errMsg.endsWith(" - server replied: " + shown), qPrintable(errMsg));
    QStringList texts = m_log->lines();
    texts << errMsg;
    for (const QString& text : qAsConst(texts))
        QVERIFY2(!text.contains("SeCrEt9"), qPrintable(text));
}

void TestQorHttp::codedAnswersAreRefused_data()
{
    QTest::addColumn<QString>("coding");
    QTest::addColumn<bool>("download");
    QTest::newRow("gzip answer") << "gzip" << false;
    QTest::newRow("deflate answer") << "deflate" << false;
    QTest::newRow("gzip download") << "gzip" << true;
}

void TestQorHttp::codedAnswersAreRefused()
{
    // About 10 MB on the wire that inflate to 10 GiB: what is kept of an
    // answer is what its cap counts.
    QFETCH(QString, coding);
    QFETCH(bool, download);
    // 10 GiB is 10737418240 bytes inflated. Peak memory may grow by less than 200 MiB, so the
    // answer can never have been inflated whole.
    const qint64 inflated = 10LL * 1024 * 1024 * 1024;
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"prefix", "/"}, {"response", QJsonObject{{"inflating", QJsonObject{{"coding", coding}, {"bytes", double(inflated)}}}}}}}}});
    makeHttp();
    loginDirect();
    const qint64 before = peakMemoryKiB();
    QVERIFY(before > 0);
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    if (download) {
        qor_httpparam p;
        p.downloadFile(m_fake.base("http") + "/files/zeros.bin", "", QVariant());
        m_http->downloadRequest(p);
    } else {
        send(API_JOB_INFO, REQ_MODE_POST);
    }
    // Only one of the two signals fires, whichever the row's request uses.
    QTRY_COMPARE_WITH_TIMEOUT(done.count() + info.count(), 1, 100000);
    const qint64 growth = peakMemoryKiB() - before;
    QVERIFY2(growth < 200 * 1024, qPrintable(QString("peak memory grew by %1 KiB").arg(growth)));
    if (download) {
        // The download ends with empty data and an empty third argument.
        QVERIFY(done.at(0).at(1).toByteArray().isEmpty());
        QVERIFY(done.at(0).at(2).toString().isEmpty());
    } else {
        const QJsonObject answer = docOf(info, 0);
        QCOMPARE(answer.value("ret").toInt(), int(QNetworkReply::UnknownContentError));
        QVERIFY2(answer.value("errMsg").toString().contains(coding), qPrintable(answer.value("errMsg").toString()));
    }
    // Asked for as it is; not asked again over the fallback.
    for (const QJsonObject& r : m_fake.records()) {
        // Every request asked for identity encoding, and none went over the Chrome agent.
        QCOMPARE(r.value("headers").toObject().value("accept-encoding").toString(), QString("identity"));
        QVERIFY(!r.value("headers").toObject().value("user-agent").toString().contains("Chrome"));
    }
}

void TestQorHttp::answersOutside2xxAreErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("routed");
    QTest::newRow("301") << 301 << false;
    QTest::newRow("302") << 302 << false;
    QTest::newRow("307") << 307 << false;
    QTest::newRow("308") << 308 << false;
    // 203 is still within 2xx and is routed; the redirects are not followed and become errors.
    QTest::newRow("203") << 203 << true;
}

void TestQorHttp::answersOutside2xxAreErrors()
{
    // A redirect to an answer that would pass for a success: neither it nor
    // the redirect's own body is routed as the answer.
    QFETCH(int, status);
    QFETCH(bool, routed);
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"},
                    {"response", QJsonObject{{"status", status},
                                             {"headers", QJsonObject{{"Location", m_fake.base("http") + "/moved"}}},
                                             {"json", QJsonObject{{"ret", 0}, {"data", "from the redirect"}}}}}},
        jsonRoute("/moved", {{"ret", 0}, {"data", "moved"}})}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 30000);
    const QJsonObject answer = docOf(info, 0);
    if (routed) {
        QVERIFY(!answer.contains("errMsg"));
    } else {
        QCOMPARE(answer.value("ret").toInt(), int(QNetworkReply::UnknownContentError));
        // The message names the status, for example "Answer with HTTP status 302".
        QCOMPARE(answer.value("errMsg").toString(), QString("Answer with HTTP status %1").arg(status));
        QCOMPARE(info.at(0).at(0).value<qor_httpparam>().getHttpReply(), int(QNetworkReply::UnknownContentError));
    }
    // The redirect target never got a request, and job/info was asked only once.
    QVERIFY(m_fake.records("/moved").isEmpty());
    QCOMPARE(m_fake.records("/api/web/v1/job/info").size(), 1);
}

void TestQorHttp::repeatedNamesAreRefused_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("fallback");   // the answer of the retry
    const QString info = "/api/web/v1/job/info";
    QTest::newRow("top level") << int(API_JOB_INFO) << info << R"({"ret":1,"ret":0})" << false;
    QTest::newRow("top level, one name escaped") << int(API_JOB_INFO) << info << R"({"ret":1,"r\u0065t":0})" << false;
    QTest::newRow("nested") << int(API_JOB_INFO) << info << R"({"ret":0,"data":{"name":"a","name":"b"}})" << false;
    QTest::newRow("nested in an array") << int(API_JOB_INFO) << info
                                        << R"({"ret":0,"data":[{"x":{"token":"T1","token":"T2"}}]})" << false;
    QTest::newRow("job list") << int(API_JOB_LIST) << "/api/web/v1/job/list"
                              << R"({"ret":0,"data":{"jobs":[],"jobs":[{"id":1}]}})" << false;
    QTest::newRow("file job, exact id") << int(API_FILE_ASYNC_EXTRACT) << "/api/web/v1/file/async_extract"
                                        << R"({"ret":0,"data":{"id":12345678901234567,"id":2}})" << false;
    QTest::newRow("file job, data twice") << int(API_FILE_ASYNC_EXTRACT) << "/api/web/v1/file/async_extract"
                                          << R"({"ret":0,"data":{"id":1},"data":{"id":2}})" << false;
    // The fallback rows close the first try and give the repeated names to the retry.
    QTest::newRow("fallback, top level") << int(API_JOB_INFO) << info << R"({"ret":1,"ret":0})" << true;
    QTest::newRow("fallback, nested") << int(API_JOB_INFO) << info << R"({"ret":0,"data":{"a":{"b":1,"b":2}}})" << true;
}

void TestQorHttp::repeatedNamesAreRefused()
{
    // Qt keeps one value of a repeated name: such an answer is refused as a
    // whole, and not asked for again.
    QFETCH(int, req);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(bool, fallback);
    QJsonArray routes;
    if (fallback) {
        routes << QJsonObject{{"path", path}, {"agent", "Chrome"}, {"response", QJsonObject{{"body", body}}}}
               << QJsonObject{{"path", path}, {"response", QJsonObject{{"close", true}}}};
    } else {
        routes << QJsonObject{{"path", path}, {"response", QJsonObject{{"body", body}}}};
    }
    m_fake.setScript({{"routes", routes}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    QSignalSpy extract(m_http.get(), &qor_http::sigFileAsyncExtractRep);
    QSignalSpy& answers = req == API_JOB_INFO ? info : req == API_JOB_LIST ? jobs : extract;
    send(HTTP_REQ(req), req == API_JOB_LIST ? REQ_MODE_GET : REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 1, 30000);
    const QJsonObject answer = docOf(answers, 0);
    // The whole answer is replaced by the error with repeatedNameText's message; nothing of the
    // body comes through.
    QCOMPARE(answer, (QJsonObject{{"ret", int(QNetworkReply::UnknownContentError)},
                                  {"errMsg", "Answer names a member twice"}}));
    QVERIFY(m_log->contains("Answer names a member twice"));
    // No retry follows a refused answer; in the fallback rows there is exactly the one retry that
    // delivered it.
    QCOMPARE(retriesOf(path), fallback ? 1 : 0);
}

void TestQorHttp::whatIsNoAnswerIsAnError_data()
{
    // What the server (or whatever stands between: a portal, a filtering
    // proxy) sends; whether it comes to the retry over the second stack
    // (the first try's connection closes); the answer's "ret" and "errMsg",
    // or a routed answer (errMsg empty).
    QTest::addColumn<int>("req");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<QString>("errMsg");
    const QString none = "Answer is not a JSON object";
    const QJsonObject portal{{"status", 200}, {"body", "<html><body><form>Log in to the hotel's network</form></body></html>"}};
    QTest::newRow("portal page, GET 1001") << int(API_JOB_LIST) << int(REQ_MODE_GET) << portal << false << none;
    QTest::newRow("portal page, POST 1013") << int(API_JOB_SUBMIT) << int(REQ_MODE_POST) << portal << false << none;
    QTest::newRow("portal page, fallback") << int(API_JOB_SUBMIT) << int(REQ_MODE_POST) << portal << true << none;
    QTest::newRow("empty body") << int(API_JOB_INFO) << int(REQ_MODE_POST) << QJsonObject{{"body", ""}} << false << none;
    QTest::newRow("a list") << int(API_JOB_INFO) << int(REQ_MODE_POST) << QJsonObject{{"body", "[{\"ret\":0}]"}}
                            << false << none;
    QTest::newRow("a string") << int(API_JOB_LIST) << int(REQ_MODE_GET) << QJsonObject{{"body", "\"ok\""}} << false
                              << none;
    QTest::newRow("a raw tab in a string") << int(API_JOB_INFO) << int(REQ_MODE_POST)
                                           << QJsonObject{{"body", "{\"ret\":0,\"msg\":\"a\tb\"}"}} << false << none;
    QTest::newRow("1.") << int(API_JOB_INFO) << int(REQ_MODE_POST) << QJsonObject{{"body", "{\"ret\":1.}"}} << false
                        << none;
    QTest::newRow("a comment, fallback") << int(API_JOB_INFO) << int(REQ_MODE_POST)
                                         << QJsonObject{{"body", "{\"ret\":0 /* ok */}"}} << true << none;
    // Numbers no double holds, either way: one rule on both stacks.
    const QString range = "Answer holds a number no double holds";
    // 1e-400 is below the smallest double and 1e400 above the largest, so both are refused with
    // the range message.
    QTest::newRow("1e-400") << int(API_JOB_INFO) << int(REQ_MODE_POST)
                            << QJsonObject{{"body", "{\"ret\":0,\"data\":{\"progress\":1e-400}}"}} << false << range;
    QTest::newRow("1e400, fallback") << int(API_JOB_INFO) << int(REQ_MODE_POST)
                                     << QJsonObject{{"body", "{\"ret\":0,\"data\":{\"size\":1e400}}"}} << true << range;
    // One name to Qt, two to jsoncpp: no answer.
    QTest::newRow("a name behind a byte-order mark")
        << int(API_JOB_INFO) << int(REQ_MODE_POST)
        << QJsonObject{{"body", QString("{\"ret\":0,\"data\":{\"jobId\":5,\"%1jobId\":7}}").arg(QChar(0xFEFF))}}
        << false << none;
    // A byte-order mark before an object is skipped: an answer.
    QTest::newRow("after a byte-order mark") << int(API_JOB_INFO) << int(REQ_MODE_POST)
                                             << QJsonObject{{"json", QJsonObject{{"ret", 0}, {"data", "x"}}}, {"bom", true}}
                                             << false << "";
    QTest::newRow("after a byte-order mark, fallback")
        << int(API_JOB_INFO) << int(REQ_MODE_POST)
        << QJsonObject{{"json", QJsonObject{{"ret", 0}, {"data", "x"}}}, {"bom", true}} << true << "";
}

void TestQorHttp::whatIsNoAnswerIsAnError()
{
    // An answer that is not one JSON object is the error answer, on both
    // stacks, and is not asked for again: no host ever reads a success
    // ("ret" missing, taken as 0) from a page that is no answer.
    QFETCH(int, req);
    QFETCH(int, mode);
    QFETCH(QJsonObject, answer);
    QFETCH(bool, fallback);
    QFETCH(QString, errMsg);
    const QString path = req == API_JOB_LIST ? "/api/web/v1/job/list"
                       : req == API_JOB_SUBMIT ? "/api/web/v1/job/submit" : "/api/web/v1/job/info";
    QJsonArray routes;
    if (fallback)
        routes << QJsonObject{{"path", path}, {"agent", "Chrome"}, {"response", answer}}
               << QJsonObject{{"path", path}, {"response", QJsonObject{{"close", true}}}};
    else
        routes << QJsonObject{{"path", path}, {"response", answer}};
    m_fake.setScript({{"routes", routes}});
    makeHttp();
    loginDirect();
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    QSignalSpy submit(m_http.get(), &qor_http::sigJobSubmitRep);
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy& answers = req == API_JOB_LIST ? jobs : req == API_JOB_SUBMIT ? submit : info;
    send(HTTP_REQ(req), REQ_MODE(mode));
    QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 1, 30000);
    const QJsonObject routed = docOf(answers, 0);
    if (errMsg.isEmpty()) {
        // A byte-order mark before the object leaves the answer exactly as sent.
        QCOMPARE(routed, (QJsonObject{{"ret", 0}, {"data", "x"}}));
    } else {
        QCOMPARE(routed, (QJsonObject{{"ret", int(QNetworkReply::UnknownContentError)}, {"errMsg", errMsg}}));
        // The parameter's reply code shows which try failed: RemoteHostClosedError when the first
        // try closed and the retry was refused, UnknownContentError when the only try was refused.
        QCOMPARE(answers.at(0).at(0).value<qor_httpparam>().getHttpReply(),
                 fallback ? int(QNetworkReply::RemoteHostClosedError) : int(QNetworkReply::UnknownContentError));
        QVERIFY(m_log->contains(errMsg));
    }
    // One retry in the fallback rows, none otherwise: a refused answer is not asked for again.
    QCOMPARE(retriesOf(path), fallback ? 1 : 0);
}

void TestQorHttp::answersLogOnlyHarmlessValues_data()
{
    // An answer; the values no log line may hold; those it must (harmless).
    QTest::addColumn<int>("req");
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("shown");
    // A signed download link: its signature and credential values must stay out of the log.
    const QString link = "https://out.s3.test/j/1/f0001.exr?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F1"
                         "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-Signature=5a5a5a5a5a5a";
    QTest::newRow("2005 frame output")
        << int(API_TASK_OUTPUT_FILES)
        << QJsonObject{{"ret", 0},
                       {"data", QJsonArray{QJsonObject{{"frame_id", 4711}, {"status", 3}, {"url", link},
                                                       {"thumb", "https://cdn.test/t.jpg?sig=7b7b7b&Signature=8c8c8c"}}}}}
        << QStringList{"5a5a5a5a5a5a", "7b7b7b", "8c8c8c", "AKIA"} << QStringList{"4711"};
    QTest::newRow("1005 job output")
        << int(API_JOB_OUTPUT)
        << QJsonObject{{"ret", 0},
                       {"data", QJsonArray{QJsonObject{
                                    {"job_id", 815},
                                    {"files", QJsonArray{QJsonObject{{"files", QJsonArray{QJsonObject{{"url", link}}}},
                                                                     {"sig", "9d9d9d"}}}}}}}}
        << QStringList{"5a5a5a5a5a5a", "9d9d9d", "AKIA"} << QStringList{"815", "\"fileCount\":1"};
    QTest::newRow("4003 FTP log-in")
        << int(API_FTP_LOGIN)
        << QJsonObject{{"ret", 0},
                       {"data", QJsonObject{{"ftphost", "10.0.0.9"}, {"ftpuser", "render7"}, {"ftppass", "Fp-1e1e1e"},
                                            {"userpass", "Up-2f2f2f"}, {"port", 21}}}}
        << QStringList{"Fp-1e1e1e", "Up-2f2f2f"} << QStringList{"\"ftppass\":\"***\""};
    QTest::newRow("line breaks forge no line")
        << int(API_JOB_INFO)
        << QJsonObject{{"ret", 0}, {"msg", "ok\n2020-01-01 00:00:00 [INFO] forged"}, {"status", "a\r\nforged"}}
        << QStringList{"forged"} << QStringList{"\"ret\":0"};
}

void TestQorHttp::answersLogOnlyHarmlessValues()
{
    QFETCH(int, req);
    QFETCH(QJsonObject, answer);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, shown);
    const QString path = req == API_TASK_OUTPUT_FILES ? "/api/web/v1/task/output_files"
                       : req == API_JOB_OUTPUT       ? "/api/web/v1/job/output"
                       : req == API_FTP_LOGIN        ? "/api/web/v1/ftp/login" : "/api/web/v1/job/info";
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"path", path}, {"response", QJsonObject{{"json", answer}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy frames(m_http.get(), &qor_http::sigFrameOutputRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobOutputRep);
    QSignalSpy ftp(m_http.get(), &qor_http::sigFtpLoginRep);
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    send(HTTP_REQ(req), REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(frames.count() + jobs.count() + ftp.count() + info.count(), 1, 30000);
    // The host gets the answer whole; the log only what is known safe.
    const QSignalSpy& got = frames.count() ? frames : jobs.count() ? jobs : ftp.count() ? ftp : info;
    // The host gets the answer unchanged; only what the log holds is trimmed.
    QCOMPARE(docOf(got, 0), answer);
    const QStringList response = m_log->lines().filter("-->response:");
    QCOMPARE(response.size(), 1);
    for (const QString& line : m_log->lines())
        for (const QString& secret : hidden)
            QVERIFY2(!line.contains(secret), qPrintable(secret + " in " + line));
    for (const QString& value : shown)
        QVERIFY2(response.first().contains(value), qPrintable(value + " missing in " + response.first()));
    // Exactly one newline, at the line's own end, so no newline from a value survives in the line.
    QCOMPARE(response.first().count('\n'), 1);   // the line's own end
}

void TestQorHttp::errorLineKeepsPercentEscapes()
{
    // Qt's error text names the URL, whose "%3A" is no place for the code.
    makeHttp({{"qor.web/server", m_fake.base("http") + "/a%3Ab"}});
    m_http->setUserLoginData("u", "pw", "T", "cid", m_fake.base("http") + "/a%3Ab");
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/"}, {"response", QJsonObject{{"status", 404}}}}}}});
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    send(API_JOB_LIST, REQ_MODE_GET);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 30000);
    const QString code = QString::number(int(QNetworkReply::ContentNotFoundError));
    QCOMPARE(docOf(jobs, 0).value("ret").toInt(), int(QNetworkReply::ContentNotFoundError));
    QVERIFY2(docOf(jobs, 0).value("errMsg").toString().contains("/a%3Ab/"), qPrintable(docOf(jobs, 0).value("errMsg").toString()));
    const QStringList lines = m_log->lines().filter("-->response:");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains("/a%3Ab/"), qPrintable(lines.first()));
    // The line ends with "," and the number of QNetworkReply::ContentNotFoundError (203), then the
    // status.
    QVERIFY2(lines.first().trimmed().endsWith("," + code + " (HTTP status 404)"), qPrintable(lines.first()));
    // Catches "%3" in the URL being replaced by the code: "a%3Ab" would then read "a203Ab".
    QVERIFY2(!lines.first().contains("a" + code + "Ab"), qPrintable(lines.first()));
}

void TestQorHttp::cookiesOfAnAnswerAreBounded()
{
    QJsonArray flood;
    // 301 cookies: 300 short ones, c0 to c299, and one with a 5000-character value.
    for (int i = 0; i < 300; ++i)
        flood << QString("c%1=v%1; Path=/").arg(i);
    flood << QString("long=%1; Path=/").arg(QString(5000, 'x'));
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/output"},
                    {"response", QJsonObject{{"json", QJsonObject{{"ret", 0}}}, {"cookies", flood}}}},
        QJsonObject{{"prefix", "/"}, {"response", QJsonObject{{"echo", true}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy output(m_http.get(), &qor_http::sigJobOutputRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    send(API_JOB_OUTPUT, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(output.count(), 1, 30000);
    const QString kept = output.at(0).at(0).value<qor_httpparam>().getCookieData();
    // Fifty are kept, the first ones in order, and the long one is not among them; 301 minus 50
    // gives the 251 reported dropped.
    QCOMPARE(kept.split("; Path=/; ").size(), 50);
    QVERIFY(kept.startsWith("c0=v0; Path=/; c1=v1;"));
    QVERIFY(!kept.contains("long="));
    QVERIFY(m_log->contains("251 cookies of the answer dropped"));
    // What a later request carries from the manager's jar is bounded too.
    send(API_JOB_LIST, REQ_MODE_GET);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 30000);
    const QString sent = m_fake.records("/api/web/v1/job/list").value(0).value("headers").toObject().value("cookie").toString();
    // The next request sends at most fifty cookie pairs.
    QCOMPARE(sent.split("; ").size(), 50);
}

void TestQorHttp::cookiesReachTheDownload()
{
    QTemporaryDir served;
    QFile file(served.filePath("out.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("frame") == 5);
    file.close();
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/output"},
                    {"response", QJsonObject{{"json", QJsonObject{{"ret", 0}}},
                                             {"cookies", QJsonArray{"sid=42; Path=/", "lang=zh"}}}}},
        QJsonObject{{"prefix", "/files/"},
                    {"response", QJsonObject{{"file", QJsonObject{{"root", served.path()},
                                                                  {"cookie", "sid=42; lang=zh"}}}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy output(m_http.get(), &qor_http::sigJobOutputRep);
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    send(API_JOB_OUTPUT, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(output.count(), 1, 30000);
    // The answer's cookies, both of them, go with the download it leads to,
    // without their attributes.
    qor_httpparam download;
    download.downloadFile(m_fake.base("http") + "/files/out.bin", "", QVariant());
    // The cookie data kept from the job-output answer is handed to the download by hand.
    download.SetCookieData(output.at(0).at(0).value<qor_httpparam>().getCookieData());
    m_http->downloadRequest(download);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray("frame"));
    QCOMPARE(m_fake.records("/files/out.bin").value(0).value("headers").toObject().value("cookie").toString(),
             QString("sid=42; lang=zh"));
}

void TestQorHttp::postReachesServerAtMostTwice_data()
{
    QTest::addColumn<QJsonObject>("retryAnswer");
    QTest::addColumn<int>("ret");
    QTest::newRow("retry answers") << QJsonObject{{"json", QJsonObject{{"ret", 0}}}} << 0;
    QTest::newRow("retry closed too") << QJsonObject{{"close", true}} << int(QNetworkReply::RemoteHostClosedError);
}

void TestQorHttp::postReachesServerAtMostTwice()
{
    QFETCH(QJsonObject, retryAnswer);
    QFETCH(int, ret);
    // Closed before any answer: the submission goes out once, then once
    // over the fallback, never a third time.
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/submit"}, {"agent", "Chrome"}, {"response", retryAnswer}},
        QJsonObject{{"path", "/api/web/v1/job/submit"}, {"response", QJsonObject{{"close", true}}}},
        jsonRoute("/api/web/v1/job/list", {{"ret", 0}})}}});
    makeHttp();
    loginDirect();
    QSignalSpy submit(m_http.get(), &qor_http::sigJobSubmitRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    send(API_JOB_SUBMIT, REQ_MODE_POST, {{"scene", "a.max"}});
    QTRY_COMPARE_WITH_TIMEOUT(submit.count(), 1, 30000);
    QCOMPARE(docOf(submit, 0).value("ret").toInt(), ret);
    // A later request on the same manager: anything still on its way has
    // arrived by its answer.
    send(API_JOB_LIST, REQ_MODE_GET);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 30000);
    const QList<QJsonObject> posts = m_fake.records("/api/web/v1/job/submit");
    // Two POSTs with the same body, one per stack, however the retry ended.
    QCOMPARE(posts.size(), 2);
    for (const QJsonObject& p : posts)
        QVERIFY(p.value("body").toString().contains("scene=a.max"));
    if (ret != 0)
        QCOMPARE(docOf(submit, 0).value("errMsg").toString(), QString("Connection closed"));
}

void TestQorHttp::httpErrorAfterEleventhClosedFailure()
{
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"response", QJsonObject{{"close", true}}}}}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy httpError(m_http.get(), &qor_http::sigHttpError);
    // Ten closed failures do not yet raise sigHttpError; the eleventh raises it, once.
    for (int i = 0; i < 10; ++i)
        send(API_JOB_INFO, REQ_MODE_POST, {{"i", QString::number(i)}});
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 10, 60000);
    QCOMPARE(httpError.count(), 0);
    send(API_JOB_INFO, REQ_MODE_POST, {{"i", "10"}});
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 11, 30000);
    QCOMPARE(httpError.count(), 1);
    for (int i = 0; i < 11; ++i) {
        // Each answer is ret 2, RemoteHostClosedError, with a "closed" message, since the route
        // closes retries too.
        QCOMPARE(docOf(info, i).value("ret").toInt(), 2);
        QVERIFY(docOf(info, i).value("errMsg").toString().contains("closed", Qt::CaseInsensitive));
    }
}

void TestQorHttp::captchaFailureIsNotRetried()
{
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"prefix", "/verify/"}, {"response", QJsonObject{{"close", true}}}}}}});
    makeHttp();
    QSignalSpy check(m_http.get(), &qor_http::sigCheckVerifyImage);
    QSignalSpy login(m_http.get(), &qor_http::sigLoginRep);
    // The verification routes close every request; the captcha try gets ret 2 and an error
    // message, and no Chrome-agent retry is made.
    send(API_CAPTCHA_TRY, REQ_MODE_POST, {{"x", "1"}});
    QTRY_COMPARE_WITH_TIMEOUT(check.count(), 1, 20000);
    QCOMPARE(docOf(check, 0).value("ret").toInt(), 2);
    QVERIFY(docOf(check, 0).contains("errMsg"));
    for (const QJsonObject& r : m_fake.records())
        QVERIFY(!r.value("headers").toObject().value("user-agent").toString().contains("Chrome"));
    QVERIFY(!m_log->contains("Start Try other post way"));
}

void TestQorHttp::tlsVerifiesPeers()
{
    m_fake.setScript({{"routes", QJsonArray{jsonRoute("/api/web/v1/job/info", {{"ret", 0}, {"tls", true}})}}});
    // Signed by the test CA named in QOR_TLS_CA_FILE: accepted.
    makeHttp({{"qor.web/server", m_fake.base("https")}});
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
    QSignalSpy ok(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(ok.count(), 1, 20000);
    QCOMPARE(docOf(ok, 0).value("tls"), QJsonValue(true));

    // A certificate nobody vouches for: refused by both stacks.
    makeHttp({{"qor.web/server", m_fake.base("untrusted")}});
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
    QSignalSpy refused(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 30000);
    // SslHandshakeFailedError is the expected code when the certificate is not trusted.
    QCOMPARE(docOf(refused, 0).value("ret").toInt(), int(QNetworkReply::SslHandshakeFailedError));

    // Without the test CA the signed certificate is refused as well.
    const QByteArray ca = qgetenv("QOR_TLS_CA_FILE");
    // Removing the variable drops the test CA, so even the signed listener is refused; the
    // variable is restored before the check.
    qunsetenv("QOR_TLS_CA_FILE");
    makeHttp({{"qor.web/server", m_fake.base("https")}});
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
    QSignalSpy noCa(m_http.get(), &qor_http::sigJobInfoRep);
    send(API_JOB_INFO, REQ_MODE_POST);
    QTRY_COMPARE_WITH_TIMEOUT(noCa.count(), 1, 30000);
    qputenv("QOR_TLS_CA_FILE", ca);
    QCOMPARE(docOf(noCa, 0).value("ret").toInt(), int(QNetworkReply::SslHandshakeFailedError));
}

void TestQorHttp::resetAnswersEveryPendingRequest()
{
    // job/info holds its answers for 8 s, so all three are still pending when the manager is
    // reset.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/job/info", {{"ret", 0}}, 8.0),
        jsonRoute("/api/web/v1/job/list", {{"ret", 0}, {"after", "reset"}})}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    QSignalSpy jobs(m_http.get(), &qor_http::sigJobsRep);
    for (int i = 0; i < 3; ++i)
        send(API_JOB_INFO, REQ_MODE_POST, {{"i", QString::number(i)}}, REQ_TYPE_THROTTLED);
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.records("/api/web/v1/job/info").size(), 3, 20000);
    // The reset answers each pending request before it returns: the three info answers are there
    // without waiting, each {"msg":"reset QNetworkAccessManager","ret":1}.
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    QCOMPARE(info.count(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(docOf(info, i), (QJsonObject{{"msg", "reset QNetworkAccessManager"}, {"ret", 1}}));
    send(API_JOB_LIST, REQ_MODE_GET);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 1, 20000);
    QCOMPARE(docOf(jobs, 0).value("after").toString(), QString("reset"));
    // The throttle is free again: five more go out at once.
    for (int i = 0; i < 5; ++i)
        send(API_JOB_LIST, REQ_MODE_GET, {{"t", QString::number(i)}}, REQ_TYPE_THROTTLED);
    QTRY_COMPARE_WITH_TIMEOUT(jobs.count(), 6, 20000);
    QCOMPARE(info.count(), 3);
}

void TestQorHttp::abortedRequestIsAnswered()
{
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"agent", "Chrome"}, {"response", QJsonObject{{"json", QJsonObject{{"ret", 0}, {"retried", true}}}}}},
        jsonRoute("/api/web/v1/job/info", {{"ret", 0}}, 10.0)}}});
    makeHttp();
    loginDirect();
    QSignalSpy info(m_http.get(), &qor_http::sigJobInfoRep);
    const QString uid = send(API_JOB_INFO, REQ_MODE_POST);
    // An abort for a uid that is not pending is only logged.
    emit m_http->sigAbortReq("no-such-uid");
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.records("/api/web/v1/job/info").size(), 1, 20000);
    emit m_http->sigAbortReq(uid);
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 20000);
    QCOMPARE(docOf(info, 0).value("retried"), QJsonValue(true));
    // The parameter reports OperationCanceledError from the aborted first try.
    QCOMPARE(info.at(0).at(0).value<qor_httpparam>().getHttpReply(), int(QNetworkReply::OperationCanceledError));
    QVERIFY(m_log->contains("abort req: " + uid));
    QVERIFY(m_log->contains("abort req: no-such-uid"));
}

void TestQorHttp::destructionWaitsForBlockedWorker()
{
    makeHttp();
    QStringList lines;
    connect(m_http.get(), &qor_http::sigWriteLog, this,
            [&lines](int, int, QString text, const wchar_t*, int) { lines << text; }, Qt::DirectConnection);
    QSemaphore gate;
    QSemaphore entered;
    QObject blocker;
    // A QObject moved into the manager's thread runs a lambda that blocks on gate, keeping that
    // thread busy.
    blocker.moveToThread(m_http->managerThreadForTest());
    QMetaObject::invokeMethod(&blocker, [&gate, &entered] {
        entered.release();
        gate.acquire();
    }, Qt::QueuedConnection);
    // Waits up to 10 s until the blocking lambda runs.
    QVERIFY(entered.tryAcquire(1, 10000));
    // The destructor must not return before the worker it waits for was let go.
    std::atomic<bool> released{false};
    // After 4 s another thread sets released and opens the gate.
    std::thread releaser([&gate, &released] {
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        released = true;
        gate.release();
    });
    m_log.reset();
    m_http.reset();
    // Read right after reset returns: true only if the destructor waited for the release.
    const bool waited = released;
    releaser.join();
    QVERIFY(waited);
    QVERIFY(qor_http::getInstance() == nullptr);
    bool logged = false;
    for (const QString& l : lines)
        logged = logged || l.contains("still running");
    // While it waits, the destructor logs a line containing "still running".
    QVERIFY(logged);
}

QTEST_MAIN(TestQorHttp)
#include "tst_qor_http.moc"
