// One head, every reader: the socket transport, WinINet and WinHTTP (on
// libcurl), HttpGet (on libcurl) and the web API's downloads each read a
// head's fields and the body's framing by the one rule of answer_bounds,
// so each takes the same answers and refuses the same ones. The readers on
// libcurl read a framing field from its first line alone: a framing field
// folded onto a second line is refused by all.

#include "HttpTestSupport.h"
#include "IWebClient.h"
#include "hostile_http.h"
#include "httpget.h"
#include "qor_http.h"
#include "qor_types.h"
#include "safe_file.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

enum Reader { Socket, Wininet, Winhttp, Get, WebApi };
const char* const kReaderNames[] = {"socket", "WinINet", "WinHTTP", "HttpGet", "web API download"};

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

}  // namespace

class TestAnswerFraming : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyReaderAlike_data();
    void everyReaderAlike();

private:
    // The body the reader took; false when it refused the answer.
    bool download(Reader reader, const QString& url, QByteArray* body);

    HostileHttpPeer m_peer;
    QTemporaryDir m_app;
    std::unique_ptr<qor_http> m_http;
};

void TestAnswerFraming::initTestCase()
{
    clearProxyEnvironment();
    QCOMPARE(InitWSASocket(), 0);
    QVERIFY2(m_peer.start(), qPrintable(m_peer.error()));
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", "http://127.0.0.1:9"}}));
    qor_http::setAppDir(m_app.path());
    m_http.reset(new qor_http);
}

void TestAnswerFraming::cleanupTestCase()
{
    m_http.reset();
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    m_peer.stop();
    QCOMPARE(UninitWSASocket(), 0);
}

bool TestAnswerFraming::download(Reader reader, const QString& url, QByteArray* body)
{
    body->clear();
    switch (reader) {
    case Socket:
    case Wininet:
    case Winhttp: {
        IWebClientBase* client = nullptr;
        if (!CreateInstance(&client, reader == Socket ? TRANSPORT_SOCKET : reader == Wininet ? TRANSPORT_WININET
                                                                                               : TRANSPORT_WINHTTP)
            || !client)
            return false;
        void* buffer = nullptr;
        unsigned size = 0;
        const bool ok = client->DownloadToMemory(wide(url).c_str(), &buffer, &size);
        if (ok)
            *body = QByteArray(static_cast<const char*>(buffer), int(size));
        std::free(buffer);
        client->Release();
        return ok;
    }
    case Get: {
        HttpGet get{QUrl(url), nullptr, HttpGet::Options()};
        QSignalSpy finished(&get, &HttpGet::finished);
        get.start();
        if (!finished.wait(30000))
            return false;
        *body = get.body();
        return get.ok();
    }
    case WebApi: {
        // The end is emitted in the download thread: taken here through a
        // queued call.
        QEventLoop loop;
        bool ended = false;
        const QMetaObject::Connection connection = connect(
            m_http.get(), &qor_http::sigDownloadDoneRep, &loop,
            [&](qor_httpparam, QByteArray bytes, QString) {
                *body = bytes;
                ended = true;
                loop.quit();
            },
            Qt::QueuedConnection);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        qor_httpparam p;
        p.downloadFile(url, QString(), QVariant());
        m_http->downloadRequest(p);
        loop.exec();
        disconnect(connection);
        return ended && !body->isEmpty();
    }
    }
    return false;
}

void TestAnswerFraming::everyReaderAlike_data()
{
    using P = HostileHttpPeer;
    QTest::addColumn<int>("reader");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("taken");   // "hello" taken, else refused
    const QString chunks = "5\r\nhello\r\n0\r\n\r\n";
    // The head after the status line; the body; whether it is taken.
    const struct {
        const char* name;
        QString head;
        QString body;
        bool taken;
    } cases[] = {
        {"a length", "Content-Length: 5", "hello", true},
        {"chunks", "Transfer-Encoding: chunked", chunks, true},
        {"another field folded", "X-Note: a\r\n b\r\nContent-Length: 5", "hello", true},
        // libcurl reads "Content-Length:" alone (no length) and
        // "Transfer-Encoding:" alone (no chunks: the body to the close).
        {"a length on a folded line", "Content-Length:\r\n 5", "hello", false},
        {"chunks on a folded line", "Transfer-Encoding:\r\n chunked", chunks, false},
        {"chunks on a folded line beside a length", "Content-Length: 5\r\nTransfer-Encoding:\r\n\tchunked", chunks,
         false},
        {"a length folded onto two lines", "Content-Length: 5\r\n 10", "hello", false},
        {"a folded line with no field before it", " Content-Length: 5\r\nContent-Length: 10", "hello", false},
        // libcurl reads the body by the length, the others to the close.
        {"identity beside a length", "Transfer-Encoding: identity\r\nContent-Length: 5", "hello", false},
    };
    int index = 0;
    QJsonObject routes;
    for (const auto& c : cases) {
        const QString path = QStringLiteral("/case%1/").arg(index++);
        routes.insert(path, QJsonArray{P::send("HTTP/1.1 200 OK\r\n" + c.head + "\r\n\r\n" + c.body), P::close()});
        for (const Reader reader : {Socket, Wininet, Winhttp, Get, WebApi}) {
            // WinHTTP keeps a memory body only of an announced length.
            const bool taken = c.taken && (reader != Winhttp || c.body == "hello");
            QTest::addRow("%s, %s", c.name, kReaderNames[reader]) << int(reader) << path << taken;
        }
    }
    m_peer.setScript(routes);
}

void TestAnswerFraming::everyReaderAlike()
{
    QFETCH(int, reader);
    QFETCH(QString, path);
    QFETCH(bool, taken);
    QByteArray body;
    const bool ok = download(Reader(reader), m_peer.url(path + "f.bin"), &body);
    QCOMPARE(ok, taken);
    QCOMPARE(body, taken ? QByteArray("hello") : QByteArray());
}

QTEST_GUILESS_MAIN(TestAnswerFraming)
#include "tst_answer_framing.moc"
