// An office whose web traffic must go through the proxy in the environment:
// qor_http's requests and downloads go where the launcher's do, by the same
// rules (libcurl's), through a proxy the test starts that records what it is
// asked and answers itself.

#include "FakeWebApi.h"
#include "HttpTestSupport.h"
#include "no_proxy.h"
#include "qor_http.h"
#include "qor_types.h"
#include "recording_proxy.h"

#include <QScopeGuard>
#include <QtTest>
#include <queued_signal_spy.h>

#include <memory>

namespace {
const QByteArray kProxyAnswer = "{\"ret\":0,\"from\":\"the proxy\"}";
}  // namespace

class TestQorHttpProxy : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void throughTheEnvironmentsProxy_data();
    void throughTheEnvironmentsProxy();

private:
    FakeWebApi m_fake;
    QTemporaryDir m_app;
    QTemporaryDir m_served;
    std::unique_ptr<qor_http> m_http;
};

void TestQorHttpProxy::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    QVERIFY2(m_fake.start({"http:127.0.0.1:0", "https:127.0.0.1:0"}), qPrintable(m_fake.error()));
    qputenv("QOR_TLS_CA_FILE", m_fake.caFile().toUtf8());
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")}, {"qor.web/api-domain", "127.0.0.1"}}));
    qor_http::setAppDir(m_app.path());
    QFile file(m_served.filePath("f.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("the server's file\n") == 18 && file.flush());
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", "/api/web/v1/job/info"}, {"response", QJsonObject{{"json", QJsonObject{{"ret", 0}}}}}},
        QJsonObject{{"prefix", "/files/"}, {"response", QJsonObject{{"file", QJsonObject{{"root", m_served.path()}}}}}}}}});
}

void TestQorHttpProxy::init()
{
    // The last row's client has ended; what it sent is in before this
    // row's record starts.
    QVERIFY2(m_fake.waitUntilIdle(), "a connection to the fake web API is still open");
    m_fake.clearRecords();
    m_http.reset(new qor_http);
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
}

void TestQorHttpProxy::cleanup()
{
    clearProxyEnvironment();
    m_http.reset();
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    const QStringList warnings = takeThreadWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestQorHttpProxy::throughTheEnvironmentsProxy_data()
{
    QTest::addColumn<QStringList>("environment");   // NAME=value, %1 the proxy's port
    QTest::addColumn<QString>("scheme");            // the server's
    QTest::addColumn<QString>("route");             // "proxy", "direct", or "none": the request fails
    const QString proxy = QStringLiteral("http://127.0.0.1:%1");
    QTest::newRow("http_proxy") << QStringList{"http_proxy=" + proxy} << "http" << "proxy";
    QTest::newRow("all_proxy") << QStringList{"all_proxy=" + proxy} << "http" << "proxy";
    QTest::newRow("ALL_PROXY, its own credentials")
        << QStringList{"ALL_PROXY=http://office:pr%3Axy@127.0.0.1:%1"} << "http" << "proxy";
    QTest::newRow("no_proxy names the server") << QStringList{"http_proxy=" + proxy, "no_proxy=127.0.0.1"} << "http"
                                               << "direct";
    QTest::newRow("NO_PROXY names its network") << QStringList{"all_proxy=" + proxy, "NO_PROXY=127.0.0.0/8"} << "http"
                                                << "direct";
    // A CGI program's peer can set it: not read, as libcurl does not.
    QTest::newRow("HTTP_PROXY") << QStringList{"HTTP_PROXY=" + proxy} << "http" << "direct";
    QTest::newRow("https_proxy, an https server") << QStringList{"https_proxy=" + proxy} << "https" << "proxy";
    QTest::newRow("http_proxy, an https server") << QStringList{"http_proxy=" + proxy} << "https" << "direct";
    // A proxy Qt cannot speak to: the download fails, never going around it.
    QTest::newRow("an https proxy") << QStringList{"https_proxy=https://127.0.0.1:%1"} << "https" << "none";
    // Values libcurl refuses: the request and the download fail and say why.
    QTest::newRow("a typo in the port") << QStringList{"http_proxy=" + proxy + "x"} << "http" << "none";
    QTest::newRow("a port over 65535") << QStringList{"http_proxy=http://127.0.0.1:99999"} << "http" << "none";
    QTest::newRow("a blank after the port") << QStringList{"http_proxy=" + proxy + " "} << "http" << "none";
    QTest::newRow("all_proxy with a typo") << QStringList{"all_proxy=" + proxy + "x"} << "https" << "none";
}

// A request (http servers) and a download with a cookie. Through the proxy:
// an http URL asked by its whole URI, an https one only as a CONNECT that
// the proxy refuses, so nothing meant for the server reaches it.
void TestQorHttpProxy::throughTheEnvironmentsProxy()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, scheme);
    QFETCH(QString, route);
    RecordingProxy proxy(kProxyAnswer);
    QVERIFY(proxy.listen());
    for (const QString& pair : environment)
        qputenv(qPrintable(pair.section('=', 0, 0)), pair.section('=', 1).arg(proxy.serverPort()).toUtf8());
    const QString base = m_fake.base(scheme);
    const bool secure = scheme == "https";

    LogCollector log(m_http.get());
    QueuedSignalSpy answered(m_http.get(), &qor_http::sigJobInfoRep);
    if (!secure) {
        qor_httpparam request(API_JOB_INFO, REQ_MODE_POST);
        bool added = false;
        m_http->httpRequest(request, added);
        QVERIFY(added);
        QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 60000);
    }
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    qor_httpparam download;
    download.downloadFile(base + "/files/f.bin", "", QVariant());
    download.SetCookieData("sid=secret-cookie-42");
    m_http->downloadRequest(download);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
    const QByteArray body = done.at(0).at(1).toByteArray();

    for (const QByteArray& head : qAsConst(proxy.heads))
        QVERIFY2(!secure || !head.contains("secret-cookie"), head.constData());
    if (route == "none") {
        QCOMPARE(body, QByteArray());
        QCOMPARE(m_fake.records().size(), 0);
        QCOMPARE(proxy.requestLines, QStringList());
        // Why, without the value (it may hold a password).
        const QString variable = environment.first().section('=', 0, 0);
        const QString why = QStringLiteral("the environment's proxy (%1) ").arg(variable);
        if (!secure) {
            const QJsonObject answer = answered.at(0).at(1).value<QJsonDocument>().object();
            QVERIFY2(answer.value("errMsg").toString().startsWith(why), qPrintable(QJsonDocument(answer).toJson()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains(why), qPrintable(log.lines().join("")), 20000);
        return;
    }
    if (route == "direct") {
        QCOMPARE(proxy.requestLines, QStringList());
        QCOMPARE(body, QByteArray("the server's file\n"));
        QCOMPARE(m_fake.records("/files/f.bin").size(), 1);
        return;
    }
    QCOMPARE(m_fake.records().size(), 0);
    if (secure) {
        QCOMPARE(body, QByteArray());
        QVERIFY(!proxy.requestLines.isEmpty());
        const QString hostPort = QUrl(base).host() + ':' + QString::number(QUrl(base).port());
        for (const QString& line : qAsConst(proxy.requestLines))
            QCOMPARE(line, "CONNECT " + hostPort + " HTTP/1.1");
        return;
    }
    QCOMPARE(body, kProxyAnswer);
    QCOMPARE(proxy.requestLines.size(), 2);
    QVERIFY2(proxy.requestLines.at(0).startsWith("POST " + base + "/api/web/v1/job/info"),
             qPrintable(proxy.requestLines.at(0)));
    QCOMPARE(proxy.requestLines.at(1), "GET " + base + "/files/f.bin HTTP/1.1");
    if (environment.first().contains("office:"))
        QVERIFY2(proxy.heads.at(1).contains("\r\nProxy-Authorization: Basic " + QByteArray("office:pr:xy").toBase64()
                                            + "\r\n"),
                 proxy.heads.at(1).constData());
}

QTEST_GUILESS_MAIN(TestQorHttpProxy)
#include "tst_qor_http_proxy.moc"
