// The WinINet and WinHTTP stand-ins against a local peer whose answers have
// long, flooding or slow header sections: the head, a chunk's size line and
// the trailer section of a chunked body end within their bounds, and a peer
// past one fails the call with ERROR_HTTP_INVALID_SERVER_RESPONSE instead of
// growing memory.

#include "answer_bounds.h"
#include "httpstack.h"
#include "no_proxy.h"
#include "winhttp_layer.h"
#include "wininet_layer.h"

#include <QProcess>
#include <QtTest>

namespace {

enum Layer { WinInet, WinHttp };

// Result of one fetch: headOk is the send (and, for WinHTTP, the receive) result, bodyOk is set
// only when a read reports zero bytes, error is GetLastError taken after reading, and body holds
// every byte read.
struct Outcome {
    bool headOk = false;
    bool bodyOk = false;
    uint32_t error = 0;
    QByteArray body;
};

// Reads the body to its end through read(buffer, room, &count).
template <typename Read> void readBody(Outcome& out, Read read)
{
    char piece[4096];
    // The loop runs only while the head succeeded, so a failed head leaves bodyOk false and reads
    // nothing; each call overwrites count.
    for (uint32_t count = 0; out.headOk;) {
        // A failed read returns with bodyOk still false, leaving the layer's error code for fetch
        // to collect.
        if (!read(piece, uint32_t(sizeof piece), &count))
            return;
        // A successful read of zero bytes is the end of the body; only this path sets bodyOk.
        if (count == 0) {
            out.bodyOk = true;
            return;
        }
        out.body.append(piece, int(count));
    }
}

// One GET through a stand-in: send and receive the head, then read the body
// to its end.
Outcome fetch(Layer layer, quint16 port, const QString& path)
{
    Outcome out;
    const std::wstring object = path.toStdWString();
    if (layer == WinInet) {
        using namespace wininet;
        HINTERNET session = InternetOpenW(L"sections", 0, nullptr, nullptr, 0);
        HINTERNET connection = InternetConnectW(session, L"127.0.0.1", INTERNET_PORT(port), nullptr, nullptr,
                                                INTERNET_SERVICE_HTTP, 0, 0);
        HINTERNET request = HttpOpenRequestW(connection, L"GET", object.c_str(), L"HTTP/1.1", nullptr, nullptr,
                                             INTERNET_FLAG_RELOAD, 0);
        // In WinINet this one call both sends the request and receives the head; WinHTTP needs
        // WinHttpReceiveResponse as well, below.
        out.headOk = HttpSendRequestW(request, nullptr, 0, nullptr, 0);
        readBody(out, [&](char* buffer, DWORD room, DWORD* count) {
            return InternetReadFile(request, buffer, room, count);
        });
        // Read before the handles are closed, so it holds the code left by the last read or send
        // call.
        out.error = GetLastError();
        // Closes the request first, then the connection, then the session.
        for (HINTERNET handle : {request, connection, session})
            InternetCloseHandle(handle);
    } else {
        using namespace winhttp;
        HINTERNET session = WinHttpOpen(L"sections", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
        HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", INTERNET_PORT(port), 0);
        HINTERNET request = WinHttpOpenRequest(connection, L"GET", object.c_str(), nullptr, nullptr, nullptr, 0);
        out.headOk
            = WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(request, nullptr);
        readBody(out, [&](char* buffer, DWORD room, DWORD* count) {
            return WinHttpReadData(request, buffer, room, count);
        });
        out.error = GetLastError();
        for (HINTERNET handle : {request, connection, session})
            WinHttpCloseHandle(handle);
    }
    return out;
}

} // namespace

// Fixture that starts the Python peer once for all rows and learns its port from the first line
// the peer prints.
class TestHttpstackSections : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void sections_data();
    void sections();

private:
    QProcess m_peer;
    quint16 m_port = 0;
};

void TestHttpstackSections::initTestCase()
{
    clearProxyEnvironment();
    m_peer.setProgram("/usr/bin/python3");
    m_peer.setArguments({QOR_SOURCE_DIR "/platform/httpstack/tests/section_peer.py"});
    m_peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_peer.start();
    QVERIFY(m_peer.waitForStarted(20000));
    // Waits at most 200 × 100 ms = 20 s for a full line from the peer.
    for (int i = 0; i < 200 && !m_peer.canReadLine(); ++i)
        m_peer.waitForReadyRead(100);
    m_port = quint16(m_peer.readLine().trimmed().toUInt());
    // toUInt gives 0 for empty or non-numeric text, so a peer that printed no port fails the setup
    // here.
    QVERIFY(m_port > 0);
}

void TestHttpstackSections::cleanupTestCase()
{
    // Closing stdin comes first; a peer still running after 10 s is killed and waited for again.
    m_peer.closeWriteChannel();
    if (!m_peer.waitForFinished(10000)) {
        m_peer.kill();
        m_peer.waitForFinished(10000);
    }
}

void TestHttpstackSections::cleanup()
{
    // Runs after every row, so a time limit one row sets does not carry into the next.
    answer_bounds::resetLimitsForTest();
}

void TestHttpstackSections::sections_data()
{
    QTest::addColumn<int>("layer");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("timeLimitMs"); // 0: the shipped limit
    QTest::addColumn<bool>("headOk");
    QTest::addColumn<bool>("bodyOk");
    struct Case {
        const char* name;
        const char* path;
        int timeLimitMs;
        bool headOk;
        bool bodyOk;
    };
    // Only the head flood is expected to fail at the head; every other failure is expected while
    // the body is read.
    const Case cases[] = {
        {"short trailer section", "/trailers?bytes=16", 0, true, true},
        {"trailers near the byte bound", "/trailers?bytes=60000&width=1000", 0, true, true},
        {"trailer flood", "/trailers?bytes=20000000", 0, true, false},
        {"trailer lines past the bound", "/trailers?bytes=48000", 0, true, false},
        {"trailer bytes past the bound", "/trailers?bytes=80000&width=1000", 0, true, false},
        {"trailers past the time bound", "/trickle?lines=200&ms=50", 500, true, false},
        {"head near the byte bound", "/head?bytes=32000", 0, true, true},
        {"head flood", "/head?bytes=20000000", 0, false, false},
        {"size line near the bound", "/sizeline?bytes=4000", 0, true, true},
        {"size line past the bound", "/sizeline?bytes=5000", 0, true, false},
        {"1 MB size line", "/sizeline?bytes=1048576", 0, true, false},
    };
    for (const Case& c : cases) {
        QTest::addRow("wininet, %s", c.name) << int(WinInet) << c.path << c.timeLimitMs << c.headOk << c.bodyOk;
        QTest::addRow("winhttp, %s", c.name) << int(WinHttp) << c.path << c.timeLimitMs << c.headOk << c.bodyOk;
    }
}

void TestHttpstackSections::sections()
{
    QFETCH(int, layer);
    QFETCH(QString, path);
    QFETCH(int, timeLimitMs);
    QFETCH(bool, headOk);
    QFETCH(bool, bodyOk);
    // Applied before the fetch so the layer reads the row's limit during that request.
    answer_bounds::setTimesForTest(timeLimitMs, 0);
    const Outcome out = fetch(Layer(layer), m_port, path);
    QCOMPARE(out.headOk, headOk);
    QCOMPARE(out.bodyOk, bodyOk);
    // Rows that succeed expect the peer's body to arrive as exactly "hello".
    if (bodyOk) {
        QCOMPARE(out.body, QByteArray("hello"));
    } else {
        // A failed row must end with the httpstack code, and that code must equal WinINet's
        // ERROR_HTTP_INVALID_SERVER_RESPONSE, so both layers report the same number.
        QCOMPARE(out.error, uint32_t(httpstack::kInvalidServerResponse));
        QCOMPARE(out.error, uint32_t(wininet::ERROR_HTTP_INVALID_SERVER_RESPONSE));
    }
}

QTEST_GUILESS_MAIN(TestHttpstackSections)
#include "tst_httpstack_sections.moc"
