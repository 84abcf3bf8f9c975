// Every request gets one answer or one error answer, whatever the server's
// timing and order: answers slow and quick, bursts of requests, connections
// cut unanswered, error pages. Each round starts with the guard of six stale
// requests tripping (six requests the server holds, the clock 11 s on, one
// more request), and the clock may jump again on the way. The answers are
// counted once nothing can answer any more: no request on the wire, no
// retry running or waiting for its time limit. The cases come from a seed,
// printed when a round fails; QOR_HTTP_ANSWERS_SEED=N runs seed N again.

#include "FakeWebApi.h"
#include "HttpTestSupport.h"
#include "no_proxy.h"
#include "qor_http.h"
#include "qor_types.h"

#include <QAtomicInteger>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

namespace {
QAtomicInteger<qint64> g_clockOffset{0};
const int kRounds = 3;
const char kGuardLine[] = "deceted count above 5";
}  // namespace

class TestQorHttpAnswers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void oneAnswerEach();

private:
    FakeWebApi m_fake;
    QTemporaryDir m_app;
    std::unique_ptr<qor_http> m_http;
};

void TestQorHttpAnswers::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    QVERIFY2(m_fake.start({"http:127.0.0.1:0"}), qPrintable(m_fake.error()));
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")}, {"qor.web/api-domain", "127.0.0.1"}}));
    qor_http::setAppDir(m_app.path());
    qor_http::SetClockForTest([] { return QDateTime::currentDateTime().addSecs(g_clockOffset.loadAcquire()); });
    // A retry that the server leaves hanging ends sooner than in use.
    qor_http::SetFallbackLimitForTest(5000);
}

void TestQorHttpAnswers::cleanup()
{
    m_http.reset();
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    g_clockOffset.storeRelease(0);
    const QStringList warnings = takeThreadWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestQorHttpAnswers::oneAnswerEach()
{
    bool given = false;
    const quint32 fromEnvironment = qEnvironmentVariable("QOR_HTTP_ANSWERS_SEED").toUInt(&given);
    const quint32 used = given ? fromEnvironment : QRandomGenerator::global()->generate();
    QRandomGenerator random(used);
    const QByteArray seedText = "seed " + QByteArray::number(used) + " (QOR_HTTP_ANSWERS_SEED=" + QByteArray::number(used)
        + " runs it again)";
    for (int round = 0; round < kRounds; ++round) {
        const QByteArray where = seedText + " round " + QByteArray::number(round);
        // The server's answers, taken in turn by the requests and their
        // retries as they arrive (the last one repeats).
        QJsonArray responses;
        for (int i = 0; i < 16; ++i) {
            switch (random.bounded(5)) {
            case 0: responses.append(QJsonObject{{"json", QJsonObject{{"ret", 0}}}, {"delay", random.bounded(40) / 10.0}}); break;
            case 1: responses.append(QJsonObject{{"close", true}}); break;
            case 2: responses.append(QJsonObject{{"close", true}, {"delay", random.bounded(20) / 10.0}}); break;
            case 3: responses.append(QJsonObject{{"status", 500 + random.bounded(5)}, {"body", "<html>down</html>"}}); break;
            default: responses.append(QJsonObject{{"json", QJsonObject{{"ret", 0}}}}); break;
            }
        }
        QVERIFY2(m_fake.waitUntilIdle(), "a connection to the fake web API is still open");
        m_fake.clearRecords();
        m_fake.setScript({{"routes", QJsonArray{
            QJsonObject{{"path", "/api/web/v1/job/info"}, {"responses", responses}},
            // Held while the clock jumps: six stale requests.
            QJsonObject{{"path", "/api/web/v1/job/tags"},
                        {"response", QJsonObject{{"json", QJsonObject{{"ret", 0}}}, {"delay", 5}}}}}}});
        g_clockOffset.storeRelease(0);
        m_http.reset(new qor_http);
        m_http->setUserLoginData("u", "pw", "T", "cid", "");
        LogCollector log(m_http.get());
        QMap<QString, int> answers;
        QObject scope;
        const auto count = [&answers](qor_httpparam p, QJsonDocument) { ++answers[p.getParamUid()]; };
        connect(m_http.get(), &qor_http::sigJobInfoRep, &scope, count);
        connect(m_http.get(), &qor_http::sigTagsRep, &scope, count);
        QStringList sent;
        const auto send = [&](HTTP_REQ id, int n) {
            qor_httpparam p(id, REQ_MODE_POST);
            p.setParam("n", QString::number(n));
            bool added = false;
            m_http->httpRequest(p, added);
            sent << p.getParamUid();
            return added;
        };

        for (int i = 0; i < 6; ++i)
            QVERIFY2(send(API_JOB_TAGS, i), where);
        QTRY_VERIFY2_WITH_TIMEOUT(m_fake.records("/api/web/v1/job/tags").size() == 6, where, 60000);
        g_clockOffset.fetchAndAddOrdered(11);
        QCOMPARE(log.count(kGuardLine), 0);
        QVERIFY2(send(API_JOB_INFO, 0), where);
        QTRY_VERIFY2_WITH_TIMEOUT(log.count(kGuardLine) == 1, "the guard did not trip: " + where, 60000);

        const int requests = 6 + random.bounded(12);
        for (int i = 1; i <= requests; ++i) {
            if (random.bounded(3) == 0)
                QTest::qWait(random.bounded(1500));   // else a burst
            if (random.bounded(4) == 0)
                g_clockOffset.fetchAndAddOrdered(11);   // what was sent is stale now
            QVERIFY2(send(API_JOB_INFO, i), where);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(answers.size() == sent.size(), where, 90000);
        // A second answer could still come from a reply or a retry: counted
        // once none is left, and what they posted has been delivered.
        QTRY_VERIFY2_WITH_TIMEOUT(m_http->quietForTest(), where, 90000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        for (const QString& uid : qAsConst(sent))
            QVERIFY2(answers.value(uid) == 1,
                     where + ": " + uid.toUtf8() + " answered " + QByteArray::number(answers.value(uid)) + " times");
        m_http.reset();
        NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    }
}

QTEST_GUILESS_MAIN(TestQorHttpAnswers)
#include "tst_qor_http_answers.moc"
