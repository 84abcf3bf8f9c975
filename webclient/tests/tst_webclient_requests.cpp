// Requests through the WinINet and WinHTTP transports against a local HTTP
// and HTTPS peer, including the exact call sequence of the web API client's
// fallback.

#include "TestPeer.h"
#include "WebClientTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Parses the peer's echo as JSON and returns its top-level object; an answer that is not a JSON
// object gives an empty object, so later lookups yield empty strings and the comparisons fail
// instead of crashing.
QJsonObject parseEcho(const std::string &body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// All values of a request header as the peer saw it (names without case).
QStringList headerValues(const QJsonObject &echo, const QString &name)
{
    // The echo lists headers as two-element arrays of name and value, so a header sent twice shows
    // up here as two values.
    QStringList values;
    for (const QJsonValue &pair : echo.value("headers").toArray()) {
        // Header names match without regard to case, so "content-length" from the peer matches a
        // lookup of "Content-Length".
        if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            values << pair.toArray().at(1).toString();
    }
    return values;
}

QString headerValue(const QJsonObject &echo, const QString &name)
{
    // value(0) returns an empty QString when the header is absent, so a missing header compares
    // unequal to any non-empty expectation instead of reading past the list.
    return headerValues(echo, name).value(0);
}

} // namespace

// The data-driven tests get one row per transport through addTransportRows; the peer, the
// certificates and the random file are made once in initTestCase and shared by every row.
class TestWebClientRequests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once before all tests and cleanupTestCase once after them, calls
    // init before each test, and feeds each test the rows built by its _data slot.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void getAndPost_data();
    void getAndPost();
    void responseBodies_data();
    void responseBodies();
    void failures_data();
    void failures();
    void errorNumberOutlivesSuccess();
    void bodyCap_data();
    void bodyCap();
    void addedAndExtraHeaders_data();
    void addedAndExtraHeaders();
    void winHttpTimeouts();
    void https_data();
    void https();
    void fallbackCallSequence_data();
    void fallbackCallSequence();
    void proxyFromEnvironment();
    void redirectSwitch();

private:
    void addTransportRows(const char *name, const std::function<void(QTestData &)> &row);

    // Declared before m_peer, so the peer is destroyed before the directory that holds its files
    // and TLS material.
    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    TestPeer m_peer;
    // The random bytes written to files/data.bin; every full download of that file is compared
    // with them byte for byte.
    QByteArray m_data;
};

void TestWebClientRequests::initTestCase()
{
    // Proxy variables inherited from the shell would send requests away from the local peer, so
    // they are cleared before any row runs; only proxyFromEnvironment sets one again.
    clearProxyEnvironment();
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath("files") && QDir(m_dir.path()).mkpath("tls"));
    // 300000 bytes is above the 100000-byte cap that bodyCap sets, so the same file also serves as
    // that test's "announced" over-cap case.
    m_data = randomBytes(300000);
    QVERIFY(writeFile(m_dir.filePath("files/data.bin"), m_data));
    // Whole answers, heads included, ended by the close.
    QVERIFY(writeFile(m_dir.filePath("files/overflowing-length"),
                      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello"));
    // Two different values in one Content-Length list; the failures rows expect error 8, status
    // 200 and no body for it.
    QVERIFY(writeFile(m_dir.filePath("files/listed-lengths"),
                      "HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nhello"));
    // The same disagreement spread over two separate headers, expected to fail the same way as the
    // listed form.
    QVERIFY(writeFile(m_dir.filePath("files/two-lengths"),
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello"));
    // Equal values in the list are accepted: the row expects error 0 and the body "hello".
    QVERIFY(writeFile(m_dir.filePath("files/same-lengths"),
                      "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"));
    // The certificates must exist before the peer starts, because each TLS listener is built from
    // them; https_data later addresses these four listeners by name.
    QVERIFY2(m_certificates.make(m_dir.filePath("tls")), qPrintable(m_certificates.error()));
    QVERIFY2(m_peer.start(m_dir.filePath("files"),
                          {m_certificates.listener("good"), m_certificates.listener("wrongname"),
                           m_certificates.listener("expired"), m_certificates.listener("selfsigned")}),
             qPrintable(m_peer.error()));
}

void TestWebClientRequests::cleanupTestCase()
{
    // Stops the peer's listeners while the temporary files it serves still exist.
    m_peer.stop();
}

void TestWebClientRequests::init()
{
    // Runs before each test, so a row of https that unsets the CA variable cannot leave later rows
    // without trust in the test CA.
    qputenv("QOR_TLS_CA_FILE", m_certificates.caFile().toLocal8Bit());
}

// Adds one row per transport, named after it, e.g. "GET" becomes "wininet GET" and "winhttp GET";
// the first column is the transport, and row appends the rest, so one lambda describes the case
// for both transports.
void TestWebClientRequests::addTransportRows(const char *name,
                                             const std::function<void(QTestData &)> &row)
{
    row(QTest::addRow("wininet %s", name) << int(TRANSPORT_WININET));
    row(QTest::addRow("winhttp %s", name) << int(TRANSPORT_WINHTTP));
}

void TestWebClientRequests::getAndPost_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("isPost");
    QTest::addColumn<QByteArray>("body"); // null: no body
    QTest::addColumn<bool>("narrow");
    addTransportRows("GET", [](QTestData &d) { d << false << QByteArray() << false; });
    addTransportRows("POST", [](QTestData &d) { d << true << QByteArray("a=1&b=two") << false; });
    // The null body reaches the transport as a null pointer; because the row is a POST, the peer
    // must still see Content-Length 0.
    addTransportRows("POST null body", [](QTestData &d) { d << true << QByteArray() << false; });
    addTransportRows("POST narrow", [](QTestData &d) { d << true << QByteArray("n=1") << true; });
    addTransportRows("GET narrow", [](QTestData &d) { d << false << QByteArray() << true; });
    // A GET that carries a body: the peer must see the body and a Content-Length of 3.
    addTransportRows("GET with a body", [](QTestData &d) { d << false << QByteArray("q=1") << false; });
}

void TestWebClientRequests::getAndPost()
{
    QFETCH(int, transport);
    QFETCH(bool, isPost);
    QFETCH(QByteArray, body);
    QFETCH(bool, narrow);
    ClientHolder client(transport);
    const QString url = m_peer.url("/echo?x=1");
    // Only a null QByteArray becomes a null pointer; the non-null bodies are passed as their
    // bytes.
    const char *bodyBytes = body.isNull() ? nullptr : body.constData();
    // narrow selects the char overload and wide the wchar_t one; the cast gives the null
    // extra-header argument the same wide type as the URL.
    const std::string answer =
        narrow ? client.http()->Request(url.toUtf8().constData(), isPost, bodyBytes, nullptr)
               : client.http()->Request(wide(url).c_str(), isPost, bodyBytes,
                                        static_cast<const wchar_t *>(nullptr));
    QCOMPARE(client->GetErrorCode(), 0);
    QCOMPARE(client->GetHttpCode(), 200);
    const QJsonObject echo = parseEcho(answer);
    QCOMPARE(echo.value("method").toString(), QString(isPost ? "POST" : "GET"));
    QCOMPARE(echo.value("path").toString(), QString("/echo?x=1"));
    QCOMPARE(echo.value("body").toString(), QString::fromUtf8(body));
    // Content-Length is required for every POST and for any non-empty body ("0" for the null POST,
    // "3" for the GET with a body); a plain GET must send none.
    if (isPost || !body.isEmpty())
        QCOMPARE(headerValue(echo, "Content-Length"), QString::number(body.size()));
    else
        QVERIFY(headerValues(echo, "Content-Length").isEmpty());
    // The Host value must carry the port of the "plain" listener, the one m_peer.url used for this
    // URL.
    QCOMPARE(headerValue(echo, "Host"), QString("127.0.0.1:%1").arg(m_peer.port("plain")));
    QVERIFY(headerValue(echo, "User-Agent").contains("Chrome/80.0.4044.92"));
    QCOMPARE(headerValue(echo, "Accept"), QString("*/*"));
    QCOMPARE(headerValue(echo, "Accept-Language"), QString("zh-CN,zh;q=0.9"));
    QCOMPARE(headerValue(echo, "Connection"), QString("Keep-Alive"));
    // Neither transport adds a Content-Type or Expect header on its own, even for a POST;
    // fallbackCallSequence adds Content-Type explicitly.
    QVERIFY(headerValues(echo, "Content-Type").isEmpty());
    QVERIFY(headerValues(echo, "Expect").isEmpty());
}

void TestWebClientRequests::responseBodies_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<QString>("path");
    // Every row must deliver the same 300000 bytes, whether the peer frames them by length, by
    // chunks, by closing the connection, with lower-case header names or with a head sent in
    // pieces.
    addTransportRows("with length", [](QTestData &d) { d << "/file/data.bin"; });
    addTransportRows("chunked", [](QTestData &d) { d << "/chunked/data.bin"; });
    addTransportRows("to the close", [](QTestData &d) { d << "/nolength/data.bin"; });
    addTransportRows("lower-case header names", [](QTestData &d) { d << "/lowercase/data.bin"; });
    addTransportRows("head in pieces", [](QTestData &d) { d << "/splithead/data.bin"; });
    // A relative redirect target is followed by default and ends in the same file.
    addTransportRows("relative redirect", [](QTestData &d) { d << "/redirect?to=/file/data.bin"; });
}

void TestWebClientRequests::responseBodies()
{
    QFETCH(int, transport);
    QFETCH(QString, path);
    ClientHolder client(transport);
    const std::string answer = client.http()->Request(wide(m_peer.url(path)).c_str(), 0, nullptr,
                                                      static_cast<const wchar_t *>(nullptr));
    QCOMPARE(client->GetErrorCode(), 0);
    QCOMPARE(client->GetHttpCode(), 200);
    QVERIFY(QByteArray::fromStdString(answer) == m_data);
}

void TestWebClientRequests::failures_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("httpCode");
    QTest::addColumn<QByteArray>("answer");
    // closedPort gives a port with nothing listening, so the connection attempt is refused before
    // any HTTP exchange.
    const QString refused = QString("http://127.0.0.1:%1/").arg(closedPort());
    // A 404 returns error 5 and an empty body, whereas a 500 returns error 0 and keeps its body,
    // so the two statuses are handled differently.
    addTransportRows("404", [&](QTestData &d) { d << m_peer.url("/status/404") << 5 << 404 << QByteArray(); });
    addTransportRows("500 keeps its body", [&](QTestData &d) {
        d << m_peer.url("/status/500") << 0 << 500 << QByteArray("{\"status\": 500}");
    });
    // The status line arrives but the body ends early, so the status 200 is kept while the body is
    // dropped and error 8 is set.
    addTransportRows("truncated body", [&](QTestData &d) { d << m_peer.url("/truncated") << 8 << 200 << QByteArray(); });
    addTransportRows("refused", [&](QTestData &d) { d << refused << 3 << 0 << QByteArray(); });
    addTransportRows("overflowing length", [&](QTestData &d) {
        d << m_peer.url("/raw/overflowing-length") << 8 << 200 << QByteArray();
    });
    addTransportRows("listed different lengths", [&](QTestData &d) {
        d << m_peer.url("/raw/listed-lengths") << 8 << 200 << QByteArray();
    });
    addTransportRows("two different lengths", [&](QTestData &d) {
        d << m_peer.url("/raw/two-lengths") << 8 << 200 << QByteArray();
    });
    addTransportRows("listed equal lengths", [&](QTestData &d) {
        d << m_peer.url("/raw/same-lengths") << 0 << 200 << QByteArray("hello");
    });
    // A null QString becomes an empty wide URL; the expected status 0 shows that no exchange takes
    // place.
    addTransportRows("empty URL", [&](QTestData &d) { d << QString() << 14 << 0 << QByteArray(); });
    // The redirect loop gives a different error number per transport, so these two rows are added
    // one by one instead of through addTransportRows.
    QTest::newRow("wininet endless redirects") << int(TRANSPORT_WININET) << m_peer.url("/loop") << 3 << 0 << QByteArray();
    QTest::newRow("winhttp endless redirects") << int(TRANSPORT_WINHTTP) << m_peer.url("/loop") << 1 << 0 << QByteArray();
}

void TestWebClientRequests::failures()
{
    QFETCH(int, transport);
    QFETCH(QString, url);
    QFETCH(int, error);
    QFETCH(int, httpCode);
    QFETCH(QByteArray, answer);
    ClientHolder client(transport);
    const std::string body = client.http()->Request(wide(url).c_str(), 0, nullptr,
                                                    static_cast<const wchar_t *>(nullptr));
    QCOMPARE(client->GetErrorCode(), error);
    QCOMPARE(client->GetHttpCode(), httpCode);
    // Every failing row expects an empty body; only the 500 and equal-lengths rows expect one.
    QCOMPARE(QByteArray::fromStdString(body), answer);
}

void TestWebClientRequests::bodyCap_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("error");
    // 50000 bytes with no announced length stay under the 100000-byte cap and come back whole.
    addTransportRows("under the cap, no length", [](QTestData &d) { d << "/bytes?n=50000" << 0; });
    // 200000 bytes with no length can only exceed the cap while being read; the row expects error
    // 12.
    addTransportRows("over the cap, no length", [](QTestData &d) { d << "/bytes?n=200000" << 12; });
    // data.bin is served with a 300000-byte Content-Length, so the announced length alone already
    // exceeds the cap.
    addTransportRows("over the cap, announced", [](QTestData &d) { d << "/file/data.bin" << 12; });
}

void TestWebClientRequests::bodyCap()
{
    QFETCH(int, transport);
    QFETCH(QString, path);
    QFETCH(int, error);
    // Unset again before the comparisons, so a failing QCOMPARE, which returns from the test,
    // cannot leave the cap set for the tests that follow.
    qputenv("QOR_WEBCLIENT_MAX_BODY", "100000");
    ClientHolder client(transport);
    const std::string answer = client.http()->Request(wide(m_peer.url(path)).c_str(), 0, nullptr,
                                                      static_cast<const wchar_t *>(nullptr));
    qunsetenv("QOR_WEBCLIENT_MAX_BODY");
    QCOMPARE(client->GetErrorCode(), error);
    // Over the cap nothing is returned; under it the answer is exactly the 50000 bytes asked for.
    QCOMPARE(answer.size(), size_t(error ? 0 : 50000));
}

void TestWebClientRequests::errorNumberOutlivesSuccess()
{
    // Checks, for the WinINet transport, that a successful request does not reset the error number
    // left by an earlier failure.
    ClientHolder client(TRANSPORT_WININET);
    client.http()->Request(wide(m_peer.url("/status/404")).c_str(), 0, nullptr,
                           static_cast<const wchar_t *>(nullptr));
    QCOMPARE(client->GetErrorCode(), 5);
    const std::string body = client.http()->Request(wide(m_peer.url("/echo")).c_str(), 0, nullptr,
                                                    static_cast<const wchar_t *>(nullptr));
    QVERIFY(!body.empty());
    QCOMPARE(client->GetHttpCode(), 200);
    // The second request succeeded with status 200, yet the error from the 404 is still reported.
    QCOMPARE(client->GetErrorCode(), 5);
}

void TestWebClientRequests::addedAndExtraHeaders_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("narrow");
    addTransportRows("wide", [](QTestData &d) { d << false; });
    addTransportRows("narrow", [](QTestData &d) { d << true; });
}

void TestWebClientRequests::addedAndExtraHeaders()
{
    QFETCH(int, transport);
    QFETCH(bool, narrow);
    ClientHolder client(transport);
    // Only the first of two Accept values reaches the peer, as checked below.
    client->AddHeader("Accept", "text/x-first");
    client->AddHeader("Accept", "text/x-second");
    // A header with an empty value is not sent, and a null name is ignored without failing the
    // request, which still ends with error 0.
    client->AddHeader("X-Empty", "");
    client->AddHeader(nullptr, "v");
    const QString url = m_peer.url("/echo");
    // Extra headers are given as lines each ending in CRLF, and are sent only with the request
    // they are passed to.
    const char *extra = "X-Extra: 1\r\nX-Other: two words\r\n";
    const std::string answer =
        narrow ? client.http()->Request(url.toUtf8().constData(), 0, nullptr, extra)
               : client.http()->Request(wide(url).c_str(), 0, nullptr, wide(extra).c_str());
    QCOMPARE(client->GetErrorCode(), 0);
    const QJsonObject echo = parseEcho(answer);
    QCOMPARE(headerValues(echo, "Accept"), QStringList{"text/x-first"});
    QVERIFY(headerValues(echo, "X-Empty").isEmpty());
    QCOMPARE(headerValue(echo, "X-Extra"), QString("1"));
    QCOMPARE(headerValue(echo, "X-Other"), QString("two words"));
    // The default is in the record after the first request: a later Accept
    // changes nothing.
    client->AddHeader("Connection", "close");
    const QJsonObject again = parseEcho(client.http()->Request(
        wide(url).c_str(), 0, nullptr, static_cast<const wchar_t *>(nullptr)));
    QCOMPARE(headerValue(again, "Connection"), QString("Keep-Alive"));
    QVERIFY(headerValues(again, "X-Extra").isEmpty());
}

void TestWebClientRequests::winHttpTimeouts()
{
    // A short limit ends a wait on a silent peer as a time-out.
    ClientHolder client(TRANSPORT_WINHTTP);
    // SetTimeOut is reached through the IWinHttp interface; the limits are in milliseconds.
    static_cast<IWinHttp *>(client.get())->SetTimeOut(300, 300, 300);
    const std::string body = client.http()->Request(wide(m_peer.url("/silent")).c_str(), 0,
                                                    nullptr, static_cast<const wchar_t *>(nullptr));
    QVERIFY(body.empty());
    // A time-out gives error 1 and status 0 with no body.
    QCOMPARE(client->GetErrorCode(), 1);
    QCOMPARE(client->GetHttpCode(), 0);

    // A long limit replaces the 5-second default: an answer that comes after
    // 6 s still arrives (the peer's delay only grows on a busy machine, the
    // 30-second limit leaves room for that).
    ClientHolder patient(TRANSPORT_WINHTTP);
    // 30000 ms for each limit leaves ample room above the peer's 6000 ms delay.
    static_cast<IWinHttp *>(patient.get())->SetTimeOut(30000, 30000, 30000);
    const std::string late = patient.http()->Request(
        wide(m_peer.url("/late?ms=6000")).c_str(), 0, nullptr,
        static_cast<const wchar_t *>(nullptr));
    QCOMPARE(patient->GetErrorCode(), 0);
    QCOMPARE(patient->GetHttpCode(), 200);
    QCOMPARE(QByteArray::fromStdString(late), QByteArray("late"));
}

void TestWebClientRequests::https_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("trustTestCa");
    QTest::addColumn<int>("error");
    // Pairs the https scheme with the plain listener's port, so the TLS handshake meets plain
    // HTTP; the row expects error 3, meaning no answer is taken from the unencrypted exchange.
    const QString plainAsTls = QString("https://127.0.0.1:%1/echo").arg(m_peer.port("plain"));
    addTransportRows("test CA", [&](QTestData &d) { d << m_peer.url("/echo", "good") << true << 0; });
    // Run without the CA variable, the test CA is not trusted, so even the good listener must fail
    // with error 3.
    addTransportRows("CA not trusted", [&](QTestData &d) { d << m_peer.url("/echo", "good") << false << 3; });
    addTransportRows("self-signed", [&](QTestData &d) { d << m_peer.url("/echo", "selfsigned") << true << 3; });
    addTransportRows("wrong name", [&](QTestData &d) { d << m_peer.url("/echo", "wrongname") << true << 3; });
    addTransportRows("expired", [&](QTestData &d) { d << m_peer.url("/echo", "expired") << true << 3; });
    addTransportRows("https never in clear", [&](QTestData &d) { d << plainAsTls << true << 3; });
}

void TestWebClientRequests::https()
{
    QFETCH(int, transport);
    QFETCH(QString, url);
    QFETCH(bool, trustTestCa);
    QFETCH(int, error);
    // Removed only for this row; init sets it again before the next row.
    if (!trustTestCa)
        qunsetenv("QOR_TLS_CA_FILE");
    ClientHolder client(transport);
    // A POST body is sent so that a successful row can prove the body arrived over TLS; failing
    // rows must return nothing.
    const std::string body = client.http()->Request(wide(url).c_str(), 1, "secret=1",
                                                    static_cast<const wchar_t *>(nullptr));
    QCOMPARE(client->GetErrorCode(), error);
    if (error == 0) {
        QCOMPARE(client->GetHttpCode(), 200);
        QCOMPARE(parseEcho(body).value("body").toString(), QString("secret=1"));
    } else {
        QVERIFY(body.empty());
    }
}

void TestWebClientRequests::fallbackCallSequence_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("isPost");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("sentPath"); // empty: the answer is not an echo
    // The two Content-Type values used by the rows; the peer must receive exactly the one that was
    // added.
    const QByteArray form = "application/x-www-form-urlencoded; charset=utf-8";
    const QByteArray json = "application/json; charset=utf-8";
    QTest::newRow("form POST") << m_peer.url("/echo/api") << true << form
                               << QByteArray("user=a b&pwd=x+y") << 0 << "/echo/api";
    QTest::newRow("JSON POST") << m_peer.url("/echo/3005") << true << json
                               << QByteArray("{\"k\":\"中文\"}") << 0 << "/echo/3005";
    // Spaces and the non-ASCII character are percent-encoded as UTF-8 before sending: a space
    // becomes %20 and 中 becomes %E4%B8%AD.
    QTest::newRow("decoded GET query") << m_peer.url("/echo?q=abc def ghi&n=中") << false << form
                                       << QByteArray() << 0
                                       << "/echo?q=abc%20def%20ghi&n=%E4%B8%AD";
    // sentPath is empty because the answer is the status body rather than an echo; error 0 shows
    // that a 500 still counts as an answer.
    QTest::newRow("500 is an answer") << m_peer.url("/status/500") << true << form << QByteArray("a=1")
                                      << 0 << "";
    QTest::newRow("404 fails") << m_peer.url("/status/404") << true << form << QByteArray("a=1") << 5
                               << "";
    QTest::newRow("refused") << QString("http://127.0.0.1:%1/api").arg(closedPort()) << true << form
                             << QByteArray("a=1") << 3 << "";
}

// The fallback's own steps: CreateInstance(1), AddHeader(Content-Type), wide
// Request without extra headers, GetHttpCode, GetErrorCode, Release.
void TestWebClientRequests::fallbackCallSequence()
{
    QFETCH(QString, url);
    QFETCH(bool, isPost);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, errorCode);
    QFETCH(QString, sentPath);

    IWebClientBase *client = nullptr;
    // The instance is then used as IWininetHttp, and must be released through Release.
    QVERIFY(CreateInstance(&client, 1));
    // Added before the request so that the header goes out with it.
    client->AddHeader("Content-Type", contentType.constData());
    const std::wstring wideUrl = url.toStdWString();
    // An empty body becomes a null pointer, so the GET row sends no body; the extra-header
    // argument is null, as in the fallback.
    const std::string answer = static_cast<IWininetHttp *>(client)->Request(
        wideUrl.c_str(), isPost ? 1 : 0, body.isEmpty() ? nullptr : body.constData(), nullptr);
    // Status and error are read before Release, after which the client pointer must not be used.
    const int httpCode = client->GetHttpCode();
    const int error = client->GetErrorCode();
    client->Release();

    QCOMPARE(error, errorCode);
    if (errorCode != 0) {
        QVERIFY(answer.empty());
        return;
    }
    // Both 200 and 500 pass, since the 500 row also ends with error 0.
    QVERIFY(httpCode == 200 || httpCode == 500);
    if (sentPath.isEmpty()) {
        QCOMPARE(QString::fromStdString(answer), QString("{\"status\": 500}"));
        return;
    }
    const QJsonObject echo = parseEcho(answer);
    QCOMPARE(echo.value("method").toString(), QString(isPost ? "POST" : "GET"));
    QCOMPARE(echo.value("path").toString(), sentPath);
    QCOMPARE(headerValue(echo, "Content-Type"), QString::fromUtf8(contentType));
    QCOMPARE(echo.value("body").toString(), QString::fromUtf8(body));
    QVERIFY(headerValue(echo, "User-Agent").contains("Chrome/80.0.4044.92"));
}

void TestWebClientRequests::proxyFromEnvironment()
{
    // The second listener stands in for a proxy: it answers the request it is
    // given, which names the whole target URL.
    qputenv("http_proxy", QString("http://127.0.0.1:%1").arg(m_peer.port("plain2")).toLatin1());
    for (int transport : {TRANSPORT_WININET, TRANSPORT_WINHTTP}) {
        ClientHolder client(transport);
        const QString target = m_peer.url("/echo/proxied");
        const std::string answer = client.http()->Request(wide(target).c_str(), 0, nullptr,
                                                          static_cast<const wchar_t *>(nullptr));
        QCOMPARE(client->GetErrorCode(), 0);
        // The echoed path equals the whole target URL, showing that the request went to the proxy
        // in absolute form rather than straight to the target.
        QCOMPARE(parseEcho(answer).value("path").toString(), target);
    }
    clearProxyEnvironment();
}

void TestWebClientRequests::redirectSwitch()
{
    // Off, the WinINet transport hands back the redirect itself; the
    // others have no switch and keep following.
    const std::wstring url = wide(m_peer.url("/redirect?to=/file/data.bin"));
    ClientHolder wininet(TRANSPORT_WININET);
    // SetAutoRedirect returns true for WinINet; with following turned off, the 302 and its body
    // "moved" come back with error 0.
    QVERIFY(SetAutoRedirect(wininet.get(), false));
    const std::string answer = wininet.http()->Request(url.c_str(), 1, "a=1", static_cast<const wchar_t *>(nullptr));
    QCOMPARE(wininet->GetErrorCode(), 0);
    QCOMPARE(wininet->GetHttpCode(), 302);
    QCOMPARE(QByteArray::fromStdString(answer), QByteArray("moved"));
    // Turned back on, the same URL is followed to the file.
    QVERIFY(SetAutoRedirect(wininet.get(), true));
    QVERIFY(QByteArray::fromStdString(wininet.http()->Request(url.c_str(), 0, nullptr,
                                                              static_cast<const wchar_t *>(nullptr))) == m_data);
    ClientHolder winhttp(TRANSPORT_WINHTTP);
    // SetAutoRedirect returns false for the WinHTTP transport and for a null client, and WinHTTP
    // still follows the redirect.
    QVERIFY(!SetAutoRedirect(winhttp.get(), false));
    QVERIFY(!SetAutoRedirect(nullptr, false));
    QVERIFY(QByteArray::fromStdString(winhttp.http()->Request(url.c_str(), 0, nullptr,
                                                              static_cast<const wchar_t *>(nullptr))) == m_data);
}

// Generates a main with a QCoreApplication and no GUI; the .moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestWebClientRequests)
#include "tst_webclient_requests.moc"
