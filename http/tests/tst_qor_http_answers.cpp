// Every request gets one answer or one error answer, whatever the server's
// timing and order: answers slow and quick, bursts of requests, connections
// cut unanswered, error pages, and the guard of six stale requests tripping
// on the way. The cases come from a seed, printed when a round fails.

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
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const QByteArray seedText = "seed " + QByteArray::number(seed);
    for (int round = 0; round < kRounds; ++round) {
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
        m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"path", "/api/web/v1/job/info"}, {"responses", responses}}}}});
        g_clockOffset.storeRelease(0);
        m_http.reset(new qor_http);
        m_http->setUserLoginData("u", "pw", "T", "cid", "");
        QMap<QString, int> answers;
        QObject scope;
        connect(m_http.get(), &qor_http::sigJobInfoRep, &scope,
                [&answers](qor_httpparam p, QJsonDocument) { ++answers[p.getParamUid()]; });
        QStringList sent;
        const int count = 6 + random.bounded(12);
        for (int i = 0; i < count; ++i) {
            if (random.bounded(3) == 0)
                QTest::qWait(random.bounded(1500));   // else a burst
            if (random.bounded(4) == 0)
                g_clockOffset.fetchAndAddOrdered(11);   // what was sent is stale now
            qor_httpparam p(API_JOB_INFO, REQ_MODE_POST);
            p.setParam("n", QString::number(i));
            bool added = false;
            m_http->httpRequest(p, added);
            QVERIFY2(added, seedText);
            sent << p.getParamUid();
        }
        QTRY_VERIFY2_WITH_TIMEOUT(answers.size() == sent.size(), seedText + " round " + QByteArray::number(round), 90000);
        QTest::qWait(500);   // a second answer would come now
        for (const QString& uid : qAsConst(sent))
            QVERIFY2(answers.value(uid) == 1, seedText + " round " + QByteArray::number(round));
        m_http.reset();
        NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    }
}

QTEST_GUILESS_MAIN(TestQorHttpAnswers)
#include "tst_qor_http_answers.moc"
