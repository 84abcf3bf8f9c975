// Downloads to a file and to memory through all three transports against a
// local HTTP and HTTPS peer: bytes, progress states, redirects, cancelling,
// caps, and what a failure leaves on disk.

#include "TestPeer.h"
#include "WebClientTestSupport.h"
#include "answer_bounds.h"
#include "hostile_http.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

// Written into a target before a file download and compared afterwards, to show that a failed
// download leaves the file untouched.
const QByteArray kOldContents = "contents that were there before";

// Used in row names; any value other than the socket and WinINet constants is named winhttp.
const char *transportName(int transport)
{
    switch (transport) {
    case TRANSPORT_SOCKET:
        return "socket";
    case TRANSPORT_WININET:
        return "wininet";
    default:
        return "winhttp";
    }
}

} // namespace

class TestWebClientDownloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void downloads_data();
    void downloads();
    void socketCancel();
    void memoryCaps_data();
    void memoryCaps();
    void socketSpecifics();
    void socketRedirectsAndInterims();
    void fileFolders();
    void boundedAnswers_data();
    void boundedAnswers();

private:
    // One row per transport and target (file, memory); expectations by
    // transport: {socket, wininet, winhttp} for file, then for memory; -1
    // means success with the bytes of `file`.
    void addRows(const char *name, const QString &path, const QString &file,
                 std::array<int, 3> fileErrors, std::array<int, 3> memoryErrors);
    void checkProgress(int transport, bool ok, qint64 size, const RecordingCallback &callback);

    // The temporary folder holds files/ (served by the peer), tls/ (the certificates) and out/
    // (download targets).
    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    TestPeer m_peer;
    // The plain hostile peer starts in initTestCase; the TLS one starts only when a boundedAnswers
    // row first needs it.
    HostileHttpPeer m_hostile;
    HostileHttpPeer m_hostileTls;
};

void TestWebClientDownloads::initTestCase()
{
    // Proxy variables are cleared before any transport is made, and the socket start-up must
    // succeed before any row runs.
    clearProxyEnvironment();
    QCOMPARE(InitWSASocket(), 0);
    QVERIFY(m_dir.isValid());
    QDir root(m_dir.path());
    QVERIFY(root.mkpath("files") && root.mkpath("tls") && root.mkpath("out"));
    // 3145745 bytes is 768 blocks of 4096 plus 17, so the last block is short.
    QVERIFY(writeFile(m_dir.filePath("files/data.bin"), randomBytes(3 * 1024 * 1024 + 17)));
    QVERIFY(writeFile(m_dir.filePath("files/empty.bin"), QByteArray()));
    QVERIFY(writeFile(m_dir.filePath("files/status400.txt"), "{\"status\": 400}"));
    // One byte more than the 8388608 that memoryCaps shows to be accepted.
    QVERIFY(writeFile(m_dir.filePath("files/overcap.bin"), QByteArray(8388609, 'c')));
    QVERIFY(writeFile(m_dir.filePath("files/hello.txt"), "hello"));
    // Whole answers, heads included, for peers that bend HTTP/1.1.
    const QList<QPair<QString, QByteArray>> raw = {
        {"short-tight", "HTTP/1.1 200 OK\r\nContent-Length:2048\r\n\r\n" + QByteArray(100, 's')},
        {"chunked-tight", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"location-tight", "HTTP/1.1 302 Found\r\nLocation:/file/hello.txt\r\nContent-Length: 0\r\n\r\n"},
        {"bare-lf", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"},
        {"trailing-blanks", "HTTP/1.1 200 OK\r\nContent-Length: 5  \r\nX-A: b\t\r\n\r\nhello"},
        {"no-status", "HTTP/1.1 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunk-sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n"},
        {"chunk-0x", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"},
        {"two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello"},
        {"same-length-twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked-and-length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"overflowing-length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello"},
        // Lengths that are no decimal number; libcurl reads the first four
        // as 0, 5, 1 and 5, and the list as 5.
        {"hex-length", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello"},
        {"exponent-length", "HTTP/1.1 200 OK\r\nContent-Length: 5e0\r\n\r\nhello"},
        {"exponent-length-1e1", "HTTP/1.1 200 OK\r\nContent-Length: 1e1\r\n\r\nhelloworld"},
        {"signed-length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"},
        {"listed-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 10\r\n\r\nhello"},
        {"listed-same-length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"},
        // A length folded onto a second line is refused with the head
        // (libcurl would read "5" alone); another field's folded value is
        // joined.
        {"folded-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 10\r\n\r\nhelloworld"},
        {"folded-field", "HTTP/1.1 200 OK\r\nX-Note: a\r\n\tb\r\nContent-Length: 5\r\n\r\nhello"},
        // A folded line right after the status line: no field to join.
        {"folded-first", "HTTP/1.1 200 OK\r\n Content-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld"},
    };
    // Served as a whole raw answer at /raw/spaced-location: a redirect whose Location holds a
    // blank.
    QVERIFY(writeFile(m_dir.filePath("files/spaced-location"),
                      "HTTP/1.1 302 Found\r\nLocation: /echo/a b\r\nContent-Length: 0\r\n\r\n"));
    // Each raw answer goes under its own name, which the peer serves at /raw/NAME.
    for (const auto &answer : raw)
        QVERIFY(writeFile(m_dir.filePath("files/" + answer.first), answer.second));
    // The certificates are made before the peer starts, since the good listener needs their
    // certificate and key files.
    QVERIFY2(m_certificates.make(m_dir.filePath("tls")), qPrintable(m_certificates.error()));
    // The test CA's path is exported before any transport is created.
    qputenv("QOR_TLS_CA_FILE", m_certificates.caFile().toLocal8Bit());
    // The peer gets the plain listeners and one TLS listener named good.
    QVERIFY2(m_peer.start(m_dir.filePath("files"), {m_certificates.listener("good")}),
             qPrintable(m_peer.error()));
    // Chunked answers whose framing lines are long, each beside the length
    // that WinINet and WinHTTP ask for.
    using P = HostileHttpPeer;
    // Every script answer carries both Content-Length 5 and chunked, so a transport that trusted
    // the length alone would stop after five bytes.
    const QString chunked = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The peer must be running before its script is set; the script maps each path to its steps.
    QVERIFY2(m_hostile.start(), qPrintable(m_hostile.error()));
    m_hostile.setScript({
        {"/sizeline5000", QJsonArray{P::send(chunked + "5;" + QString(4998, 'e') + "\r\nhello\r\n0\r\n\r\n")}},
        {"/sizeline1M", QJsonArray{P::send(chunked + "5;"), P::fill("e", 1 << 20), P::send("\r\nhello\r\n0\r\n\r\n")}},
        {"/endlesstrailer",
         QJsonArray{P::send(chunked + "5\r\nhello\r\n0\r\n"), P::fill("X-Trailer: 1\r\n", 100000), P::send("\r\n")}},
        {"/chunkclosed", QJsonArray{P::send(chunked + "5\r\nhello\r\n"), P::close()}},
        {"/gzipchunked", QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, "
                                            "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}},
        {"/twocodings", QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}},
        {"/chunkreset", QJsonArray{P::send(chunked + "5\r\nhello\r\n"), P::sleep(0.2), P::reset()}},
        {"/extensions",
         QJsonArray{P::send(chunked + "2;" + QString(4000, 'e') + "\r\nhe\r\n3 ; a=b;c\r\nllo\r\n0;z\r\nX-T: 1\r\n\r\n")}},
    });
}

// The TLS hostile peer is stopped even when no row ever started it.
void TestWebClientDownloads::cleanupTestCase()
{
    m_hostileTls.stop();
    m_hostile.stop();
    m_peer.stop();
    // Pairs with InitWSASocket in initTestCase and must also return 0.
    QCOMPARE(UninitWSASocket(), 0);
}

void TestWebClientDownloads::addRows(const char *name, const QString &path, const QString &file,
                                     std::array<int, 3> fileErrors, std::array<int, 3> memoryErrors)
{
    // The transport constants index the three-entry arrays, in the order socket, wininet, winhttp
    // given in the comment on addRows.
    for (int transport : {TRANSPORT_SOCKET, TRANSPORT_WININET, TRANSPORT_WINHTTP}) {
        // Each call adds six rows: a file and a memory row for each of the three transports.
        QTest::addRow("%s file %s", transportName(transport), name)
            << transport << true << path << file << fileErrors[transport];
        QTest::addRow("%s memory %s", transportName(transport), name)
            << transport << false << path << file << memoryErrors[transport];
    }
}

void TestWebClientDownloads::downloads_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("error"); // -1: success

    const int ok = -1;
    // The plain2 listener gives a second port on the same address, so a redirect can cross ports.
    const QString other = m_peer.url("/file/data.bin", "plain2");
    const QString refused = QString("http://127.0.0.1:%1/x").arg(closedPort());
    //                                                            socket wininet winhttp
    addRows("with length", m_peer.url("/file/data.bin"), "data.bin", {ok, ok, ok}, {ok, ok, ok});
    addRows("empty body", m_peer.url("/file/empty.bin"), "empty.bin", {ok, ok, ok}, {ok, ok, ok});
    addRows("relative redirect", m_peer.url("/redirect?to=/file/data.bin"), "data.bin",
            {ok, ok, ok}, {ok, ok, ok});
    addRows("redirect relative to the folder", m_peer.url("/redirect?to=file/data.bin"), "data.bin",
            {ok, ok, ok}, {ok, ok, ok});
    addRows("absolute redirect", m_peer.url("/redirect?to=" + other), "data.bin", {ok, ok, ok},
            {ok, ok, ok});
    addRows("head in pieces", m_peer.url("/splithead/data.bin"), "data.bin", {ok, ok, ok},
            {ok, ok, ok});
    addRows("lower-case header names", m_peer.url("/lowercase/data.bin"), "data.bin",
            {ok, ok, ok}, {ok, ok, ok});
    // WinINet's file download refuses a body without Content-Length, while its memory download
    // reads chunks to their end; WinHTTP fails both.
    addRows("chunked", m_peer.url("/chunked/data.bin"), "data.bin", {ok, 4, 4}, {ok, ok, 4});
    // The same split holds for a body that runs to the close, which also has no length.
    addRows("to the close", m_peer.url("/nolength/data.bin"), "data.bin", {ok, 4, 4}, {ok, ok, 4});
    addRows("interim answer first", m_peer.url("/interim/data.bin"), "data.bin", {ok, ok, ok},
            {ok, ok, ok});
    addRows("400 is an answer", m_peer.url("/status/400"), "status400.txt", {ok, ok, ok},
            {ok, ok, ok});
    // A 404 fails with the same code on every transport and target, and no bytes are compared.
    addRows("404", m_peer.url("/status/404"), "", {5, 5, 5}, {5, 5, 5});
    addRows("truncated", m_peer.url("/truncated"), "", {8, 8, 8}, {8, 8, 8});
    addRows("endless redirects", m_peer.url("/loop"), "", {10, 3, 1}, {10, 3, 1});
    // Only the socket transport's code differs between file and memory here.
    addRows("refused", refused, "", {2, 3, 3}, {1, 3, 1});
    // Peers that bend HTTP/1.1.
    const auto rawUrl = [this](const char *name) { return m_peer.url(QString("/raw/") + name); };
    addRows("length without a blank, body short", rawUrl("short-tight"), "", {8, 8, 8}, {8, 8, 8});
    // The same per-transport split as the plain chunked row, now with no blank after the colon.
    addRows("chunked without a blank", rawUrl("chunked-tight"), "hello.txt", {ok, 4, 4}, {ok, ok, 4});
    addRows("location without a blank", rawUrl("location-tight"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    addRows("bare LF", rawUrl("bare-lf"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    addRows("blanks after values", rawUrl("trailing-blanks"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    addRows("status without a number", rawUrl("no-status"), "", {4, 3, 1}, {4, 3, 1});
    addRows("chunk size with a sign", rawUrl("chunk-sign"), "", {8, 4, 4}, {8, 8, 4});
    addRows("chunk size with 0x", rawUrl("chunk-0x"), "", {8, 4, 4}, {8, 8, 4});
    // Two different lengths are refused by every transport with the same code, while the same
    // length twice is accepted.
    addRows("two different lengths", rawUrl("two-lengths"), "", {12, 12, 12}, {12, 12, 12});
    addRows("the same length twice", rawUrl("same-length-twice"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    // The chunks decide the body, so hello arrives whole even though the length says 3.
    addRows("chunked beside a length", rawUrl("chunked-and-length"), "hello.txt", {ok, ok, ok},
            {ok, ok, ok});
    // A trailer without end is refused, with codes that differ by transport and target.
    addRows("endless trailer", m_peer.url("/trailerflood"), "", {13, 4, 4}, {13, 8, 4});
    addRows("overflowing length", rawUrl("overflowing-length"), "", {12, 12, 12}, {12, 12, 12});
    addRows("length in hex", rawUrl("hex-length"), "", {12, 12, 12}, {12, 12, 12});
    addRows("length with an exponent", rawUrl("exponent-length"), "", {12, 12, 12}, {12, 12, 12});
    addRows("length 1e1", rawUrl("exponent-length-1e1"), "", {12, 12, 12}, {12, 12, 12});
    addRows("length with a sign", rawUrl("signed-length"), "", {12, 12, 12}, {12, 12, 12});
    addRows("a list of two lengths", rawUrl("listed-lengths"), "", {12, 12, 12}, {12, 12, 12});
    addRows("a list of one length twice", rawUrl("listed-same-length"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    addRows("a length folded onto two lines", rawUrl("folded-length"), "", {4, 3, 1}, {4, 3, 1});
    addRows("another field folded", rawUrl("folded-field"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    addRows("a folded line with no field before it", rawUrl("folded-first"), "", {4, 3, 1}, {4, 3, 1});
    // Chunk size lines past 4096 bytes, in one write or 1 MB of them, and a
    // trailer without end; extensions under the cap are taken. (WinHTTP's
    // memory download fails its first query when the first size line does: 4.)
    addRows("5000-byte chunk size line", m_hostile.url("/sizeline5000"), "", {8, 8, 8}, {8, 8, 4});
    addRows("1 MB chunk size line", m_hostile.url("/sizeline1M"), "", {8, 8, 8}, {8, 8, 4});
    addRows("endless trailer beside a length", m_hostile.url("/endlesstrailer"), "", {13, 8, 8}, {13, 8, 8});
    addRows("chunks closed before the last", m_hostile.url("/chunkclosed"), "", {8, 8, 8}, {8, 8, 8});
    // A coding beside chunks would be stored still coded.
    addRows("gzip then chunks", m_hostile.url("/gzipchunked"), "", {8, 8, 8}, {8, 8, 4});
    addRows("gzip and chunks on two lines", m_hostile.url("/twocodings"), "", {8, 8, 8}, {8, 8, 4});
    addRows("chunks reset before the last", m_hostile.url("/chunkreset"), "", {10, 8, 8}, {10, 8, 8});
    // Chunk extensions under the cap, including a 4000-byte one, are skipped and hello arrives
    // whole.
    addRows("chunk extensions", m_hostile.url("/extensions"), "hello.txt", {ok, ok, ok}, {ok, ok, ok});
    // The socket transport speaks no TLS: refused at once, without a number.
    addRows("https", m_peer.url("/file/data.bin", "good"), "data.bin", {0, ok, ok}, {0, ok, ok});
}

void TestWebClientDownloads::checkProgress(int transport, bool ok, qint64 size,
                                           const RecordingCallback &callback)
{
    // Total is the announced length (0 when none was announced), the same
    // in every call; done grows with each block.
    const auto &calls = callback.calls;
    // The first call's total is the reference value; with no calls it is 0.
    const double total = calls.isEmpty() ? 0 : calls.first().total;
    // On success, an announced total must equal the expected size.
    QVERIFY(total == 0 || !ok || total == double(size));
    double done = 0;
    for (int i = 0; i < calls.size(); ++i) {
        const auto &call = calls.at(i);
        QCOMPARE(call.user, 42);
        const bool last = i == calls.size() - 1;
        if (call.state == DOWNLOAD_PROGRESS) {
            // Each progress call must raise done. Only an empty body may report done 0.
            QVERIFY(call.done > done || (size == 0 && call.done == 0));
            QCOMPARE(call.total, total);
            done = call.done;
        } else {
            // A call of any other state may only come last.
            QVERIFY(last);
        }
    }
    // On success the last progress call must reach the full size; on failure any done is accepted.
    QCOMPARE(done, ok ? double(size) : done);
    // WinHTTP is held only to state 0, and may make no calls at all.
    if (transport == TRANSPORT_WINHTTP) {
        // WinHTTP reports state 0 only.
        QVERIFY(calls.isEmpty() || calls.last().state == DOWNLOAD_PROGRESS);
        return;
    }
    // The other transports always end with a finished or failed call.
    QVERIFY(!calls.isEmpty());
    if (ok) {
        QCOMPARE(calls.last().state, int(DOWNLOAD_FINISHED));
        QCOMPARE(calls.last().done, double(size));
    } else {
        QCOMPARE(calls.last().state, int(DOWNLOAD_FAILED));
        // Failure is reported with total and done both 0.
        QCOMPARE(calls.last().done, 0.0);
        QCOMPARE(calls.last().total, 0.0);
    }
}

void TestWebClientDownloads::downloads()
{
    QFETCH(int, transport);
    QFETCH(bool, toFile);
    QFETCH(QString, url);
    QFETCH(QString, file);
    QFETCH(int, error);
    const bool expectOk = error < 0;
    // The expected bytes are read from the served copy, so a failing row expects nothing.
    const QByteArray expected = expectOk ? readFile(m_dir.filePath("files/" + file)) : QByteArray();

    ClientHolder client(transport);
    RecordingCallback callback;
    // User value 42 must come back in every call; checkProgress checks it.
    client->SetDownloadCallback(&callback, 42);
    bool ok;
    QByteArray got;
    // A fresh folder per row, so the listing below sees only this row's files.
    QTemporaryDir out(m_dir.filePath("out/XXXXXX"));
    const QString target = out.filePath("target.bin");
    if (toFile) {
        // A file already there stays untouched unless the download succeeds.
        QVERIFY(writeFile(target, kOldContents));
        ok = client->DownloadFile(wide(url).c_str(), wide(target).c_str());
        got = readFile(target);
        // Only target.bin may remain, whether the download succeeded or not: no part or temporary
        // file is left behind.
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"target.bin"});
    } else {
        // Non-null, non-zero starting values show whether a failing transport resets them.
        void *buffer = reinterpret_cast<void *>(1);
        unsigned size = 1;
        ok = client->DownloadToMemory(wide(url).c_str(), &buffer, &size);
        if (ok) {
            QVERIFY(buffer);
            got = QByteArray(static_cast<const char *>(buffer), int(size));
            std::free(buffer);
        } else if (error != 0) {
            // Only the socket transport must reset buffer and size to null and 0 on failure; error
            // 0 rows are skipped.
            QVERIFY(transport != TRANSPORT_SOCKET || (buffer == nullptr && size == 0));
        }
    }

    QCOMPARE(ok, expectOk);
    // GetErrorCode must be 0 after success and the row's code after failure.
    QCOMPARE(client->GetErrorCode(), expectOk ? 0 : error);
    if (toFile)
        QVERIFY(got == (expectOk ? expected : kOldContents));
    else
        QVERIFY(got == expected);
    if (expectOk)
        QCOMPARE(client->GetHttpCode(), url.endsWith("/400") ? 400 : 200);
    // Memory downloads and the socket https refusal (error 0) make no progress calls.
    if (!toFile || (!expectOk && error == 0))
        QVERIFY(callback.calls.isEmpty());
    else
        checkProgress(transport, ok, expected.size(), callback);
}

void TestWebClientDownloads::socketCancel()
{
    ClientHolder client(TRANSPORT_SOCKET);
    // IsCancelled turns true once two calls are recorded, so the third call is the failure report.
    RecordingCallback callback(2); // stop once two blocks are written
    client->SetDownloadCallback(&callback, 7);
    QTemporaryDir out(m_dir.filePath("out/XXXXXX"));
    const QString target = out.filePath("target.bin");
    QVERIFY(writeFile(target, kOldContents));
    QVERIFY(!client->DownloadFile(wide(m_peer.url("/slow/data.bin")).c_str(), wide(target).c_str()));
    QCOMPARE(client->GetErrorCode(), 11);
    QCOMPARE(readFile(target), kOldContents);
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"target.bin"});
    // Two progress calls, then the failed state.
    QCOMPARE(callback.calls.size(), 3);
    QCOMPARE(callback.calls.last().state, int(DOWNLOAD_FAILED));
    // The transport asks about cancelling at least three times before it stops.
    QVERIFY(callback.asked >= 3);

    // Without a file there, a cancelled download leaves none.
    ClientHolder fresh(TRANSPORT_SOCKET);
    // Cancels from the very first question, before any byte is written.
    struct : RecordingCallback {
        bool IsCancelled() override { return true; }
    } always;
    fresh->SetDownloadCallback(&always, 0);
    const QString none = out.filePath("none.bin");
    QVERIFY(!fresh->DownloadFile(wide(m_peer.url("/file/data.bin")).c_str(), wide(none).c_str()));
    QCOMPARE(fresh->GetErrorCode(), 11);
    // No target file may appear when none was there before.
    QVERIFY(!QFile::exists(none));
}

void TestWebClientDownloads::memoryCaps_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("size");
    const QString overCap = m_peer.url("/file/overcap.bin");
    // /bytes sends n bytes without a length; the check on the last byte expects byte i to be i %
    // 256.
    const QString unannouncedOver = m_peer.url("/bytes?n=8388609");
    const QString unannouncedAt = m_peer.url("/bytes?n=8388608");
    for (int transport : {TRANSPORT_SOCKET, TRANSPORT_WININET, TRANSPORT_WINHTTP}) {
        // WinHTTP takes no unannounced body into memory, so it fails with 4 at and over the cap.
        const bool needsLength = transport == TRANSPORT_WINHTTP;
        // A length announced past the cap is refused with 12 on every transport.
        QTest::addRow("%s announced over the cap", transportName(transport)) << transport << overCap << 12 << 0;
        QTest::addRow("%s unannounced over the cap", transportName(transport))
            << transport << unannouncedOver << (needsLength ? 4 : 12) << 0;
        // The cap is inclusive: 8388608 bytes are taken and 8388609 are refused, except by
        // WinHTTP.
        QTest::addRow("%s unannounced at the cap", transportName(transport))
            << transport << unannouncedAt << (needsLength ? 4 : 0) << (needsLength ? 0 : 8388608);
    }
}

void TestWebClientDownloads::memoryCaps()
{
    QFETCH(int, transport);
    QFETCH(QString, url);
    QFETCH(int, error);
    QFETCH(int, size);
    ClientHolder client(transport);
    void *buffer = nullptr;
    unsigned got = 0;
    const bool ok = client->DownloadToMemory(wide(url).c_str(), &buffer, &got);
    QCOMPARE(ok, error == 0);
    QCOMPARE(client->GetErrorCode(), error);
    if (ok) {
        QCOMPARE(int(got), size);
        const auto *bytes = static_cast<const unsigned char *>(buffer);
        // For size 8388608 the last byte must be 8388607 % 256 = 255.
        QCOMPARE(int(bytes[size - 1]), (size - 1) % 256);
        std::free(buffer);
    }
}

void TestWebClientDownloads::socketSpecifics()
{
    ClientHolder client(TRANSPORT_SOCKET);
    auto *socketClient = static_cast<ISocketHttp *>(client.get());
    // Before any request the socket transport reports an empty address.
    QCOMPARE(QString::fromWCharArray(socketClient->GetIpAddress()), QString());

    // Each request names its own host, also after a redirect to another port.
    const QString echo = m_peer.url("/echo/here", "plain2");
    void *buffer = nullptr;
    unsigned size = 0;
    QVERIFY(client->DownloadToMemory(wide(m_peer.url("/redirect?to=" + echo)).c_str(), &buffer, &size));
    const QJsonObject seen =
        QJsonDocument::fromJson(QByteArray(static_cast<const char *>(buffer), int(size))).object();
    std::free(buffer);
    QCOMPARE(seen.value("path").toString(), QString("/echo/here"));
    QStringList hosts;
    for (const QJsonValue &pair : seen.value("headers").toArray()) {
        if (pair.toArray().at(0).toString() == "Host")
            hosts << pair.toArray().at(1).toString();
    }
    // Exactly one Host header is sent, naming the plain2 port the redirect led to.
    QCOMPARE(hosts, QStringList{QString("127.0.0.1:%1").arg(m_peer.port("plain2"))});
    // After the request the address of the last connected peer is reported.
    QCOMPARE(QString::fromWCharArray(socketClient->GetIpAddress()), QString("127.0.0.1"));

    // A name that cannot resolve (a label too long for DNS, so nothing is
    // asked of a name server) keeps the file that was there.
    QTemporaryDir out(m_dir.filePath("out/XXXXXX"));
    const QString target = out.filePath("kept.bin");
    QVERIFY(writeFile(target, kOldContents));
    // A 70-character label exceeds DNS's 63-byte label limit, so resolution fails without asking a
    // server.
    const QString unresolvable = "http://" + QString(70, 'a') + ".invalid/x";
    ClientHolder lookup(TRANSPORT_SOCKET);
    QVERIFY(!lookup->DownloadFile(wide(unresolvable).c_str(), wide(target).c_str()));
    QCOMPARE(lookup->GetErrorCode(), 9);
    QCOMPARE(readFile(target), kOldContents);

    // Sockets need the start-up, as on Windows.
    QCOMPARE(UninitWSASocket(), 0);
    // With the socket start-up undone, a download fails with 9, the same code as the unresolvable
    // name.
    ClientHolder early(TRANSPORT_SOCKET);
    QVERIFY(!early->DownloadFile(wide(m_peer.url("/file/empty.bin")).c_str(), wide(target).c_str()));
    QCOMPARE(early->GetErrorCode(), 9);
    // Start-up is restored so the rows after this slot can use sockets.
    QCOMPARE(InitWSASocket(), 0);
}

namespace {

// The request an /echo route saw, as its JSON.
QJsonObject echoed(IWebClientBase *client, const QString &url)
{
    void *buffer = nullptr;
    unsigned size = 0;
    // A failed download gives an empty object, so the comparisons that follow fail instead of
    // reading a null buffer.
    if (!client->DownloadToMemory(wide(url).c_str(), &buffer, &size))
        return QJsonObject();
    const QJsonObject seen =
        QJsonDocument::fromJson(QByteArray(static_cast<const char *>(buffer), int(size))).object();
    std::free(buffer);
    return seen;
}

QStringList headerNames(const QJsonObject &seen)
{
    QStringList names;
    // The echo route reports each header as a [name, value] pair.
    for (const QJsonValue &pair : seen.value("headers").toArray())
        names << pair.toArray().at(0).toString();
    return names;
}

} // namespace

void TestWebClientDownloads::socketRedirectsAndInterims()
{
    ClientHolder client(TRANSPORT_SOCKET);
    // Headers added once go with every request this client makes.
    client->AddHeader("Authorization", "Bearer secret");
    client->AddHeader("Cookie", "session=1");

    // Credentials go with a redirect on the same host, never to another.
    const QJsonObject same = echoed(client.get(), m_peer.url("/redirect?to=/echo/same"));
    QCOMPARE(same.value("path").toString(), QString("/echo/same"));
    QVERIFY(headerNames(same).contains("Authorization") && headerNames(same).contains("Cookie"));
    const QString there = m_peer.url("/echo/there", "plain2");
    const QJsonObject other = echoed(client.get(), m_peer.url("/redirect?to=" + there));
    QCOMPARE(other.value("path").toString(), QString("/echo/there"));
    // A redirect to another port on the same address counts as another host, so both headers are
    // dropped.
    QVERIFY2(!headerNames(other).contains("Authorization") && !headerNames(other).contains("Cookie"),
             qPrintable(headerNames(other).join(',')));

    // A Location with blanks goes out percent-encoded.
    const QJsonObject spaced = echoed(client.get(), m_peer.url("/raw/spaced-location"));
    // The blank in the Location arrives at the peer as %20.
    QCOMPARE(spaced.value("path").toString(), QString("/echo/a%20b"));

    // Interim answers without end do not hold the call for ever.
    void *buffer = nullptr;
    unsigned size = 0;
    ClientHolder interims(TRANSPORT_SOCKET);
    // An endless run of interim answers ends with 13 instead of blocking.
    QVERIFY(!interims->DownloadToMemory(wide(m_peer.url("/interims")).c_str(), &buffer, &size));
    QCOMPARE(interims->GetErrorCode(), 13);
}

void TestWebClientDownloads::fileFolders()
{
    QTemporaryDir out(m_dir.filePath("out/XXXXXX"));
    const QString nested = out.filePath("a/b/c.bin");
    // WinINet makes the missing folders of the target, the others do not.
    ClientHolder wininet(TRANSPORT_WININET);
    // WinINet creates both missing folders a and b before writing.
    QVERIFY(wininet->DownloadFile(wide(m_peer.url("/file/empty.bin")).c_str(), wide(nested).c_str()));
    QVERIFY(QFile::exists(nested));
    for (int transport : {TRANSPORT_WINHTTP, TRANSPORT_SOCKET}) {
        ClientHolder client(transport);
        // The missing folder is named after the transport, so the two runs do not share it.
        const QString missing = out.filePath(QString("%1/x.bin").arg(transportName(transport)));
        QVERIFY(!client->DownloadFile(wide(m_peer.url("/file/empty.bin")).c_str(), wide(missing).c_str()));
        // WinHTTP and the socket transport both fail with 7 when the folder is missing.
        QCOMPARE(client->GetErrorCode(), 7);
    }
}


void TestWebClientDownloads::boundedAnswers_data()
{
    // What the peer sends, the bounds the test lowers (0: as shipped), the
    // call (a download to memory, or a request, which WinINet and WinHTTP
    // only have) and the error of each transport {socket, wininet, winhttp}
    // (-1: "hello" arrives; kNoRow: the transport has no such call).
    using P = HostileHttpPeer;
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("headMs");
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("request");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("error");
    // -2 stays apart from -1 (success) and from every error code.
    constexpr int kNoRow = -2;
    const auto rows = [](const char *name, const QJsonArray &steps, int windowMs, int headMs, bool request,
                         std::array<int, 3> errors, bool tls = false) {
        // Rows for a call a transport lacks are never added.
        for (int transport : {TRANSPORT_SOCKET, TRANSPORT_WININET, TRANSPORT_WINHTTP})
            if (errors[transport] != kNoRow)
                QTest::addRow("%s %s %s", transportName(transport), request ? "request" : "memory", name)
                    << steps << windowMs << headMs << transport << request << tls << errors[transport];
    };
    const QString hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // An interim 102 head with no body, repeated by the rows below.
    const QString processing = "HTTP/1.1 102 Processing\r\n\r\n";
    // 100 bytes in 10 s, where at least 1 KiB a second is due. (WinHTTP
    // takes no body without a length into memory: 4.)
    rows("a dripping body",
         {P::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), P::repeat(100, {P::send("x"), P::sleep(0.1)})},
         1000, 0, false, {10, 8, 8});
    // windowMs 1000 lowers the rate window so 100 bytes over 10 s fall short; WinHTTP refuses the
    // unannounced body first.
    rows("a chunked body that drips",
         {P::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
          P::repeat(100, {P::send("1\r\nx\r\n"), P::sleep(0.1)}), P::send("0\r\n\r\n")},
         1000, 0, false, {10, 8, 4});
    // A reset during a body that runs to the close is an error for every transport.
    rows("to the close, reset", {P::send("HTTP/1.1 200 OK\r\n\r\nhel"), P::sleep(0.2), P::reset()}, 0, 0, false,
         {10, 8, 4});
    // A body ended by an orderly close counts as whole for the socket transport and WinINet memory
    // downloads.
    rows("to the close, closed in order", {P::send("HTTP/1.1 200 OK\r\n\r\nhel"), P::sleep(0.2), P::send("lo"), P::close()},
         0, 0, false, {-1, -1, 4});
    // The request call fails on the reset with 8 on both transports that have it.
    rows("to the close, reset", {P::send("HTTP/1.1 200 OK\r\n\r\nhel"), P::sleep(0.2), P::reset()}, 0, 0, true,
         {kNoRow, 8, 8});
    // WinHTTP's Request accepts a body ended by the close, although its memory download does not.
    rows("to the close, closed in order", {P::send("HTTP/1.1 200 OK\r\n\r\nhel"), P::sleep(0.2), P::send("lo"), P::close()},
         0, 0, true, {kNoRow, -1, -1});
    // The heads: WinINet fails the send (3), WinHTTP the receipt of the
    // answer (1, also for a request: 3 is its send alone).
    rows("5000 interim answers", {P::fill(processing, 5000), P::send(hello)}, 0, 0, false, {13, 3, 1});
    // A request meets the same head limits as a download.
    rows("5000 interim answers", {P::fill(processing, 5000), P::send(hello)}, 0, 0, true, {kNoRow, 3, 1});
    // Ten interim answers are taken.
    rows("10 interim answers", {P::fill(processing, 10), P::send(hello)}, 0, 0, false, {-1, -1, -1});
    // Six 102s 0.4 s apart, each one within any idle limit, where the final
    // head is due within 1 s.
    rows("a 102 now and then past the head's time", {P::repeat(6, {P::send(processing), P::sleep(0.4)}), P::send(hello)},
         0, 1000, false, {13, 3, 1});
    // headMs 1000: six interims 0.4 s apart take 2.4 s, past the head's time, though no gap
    // exceeds an idle limit.
    rows("a 102 now and then past the head's time", {P::repeat(6, {P::send(processing), P::sleep(0.4)}), P::send(hello)},
         0, 1000, true, {kNoRow, 3, 1});
    // An 85 KB head that comes in one write.
    rows("an 85 KB head in one write",
         {P::send("HTTP/1.1 200 OK\r\n" + QString("X-Pad: " + QString(1000, 'p') + "\r\n").repeated(85) + hello.mid(17)),
          P::close()},
         0, 0, false, {13, 3, 1});
    // The peer closes in the middle of the head.
    rows("closed within the head", {P::send("HTTP/1.1 200 OK\r\nContent-Le"), P::close()}, 0, 0, false, {13, 3, 1});
    // 61440 bytes, then the rest of a 65636-byte head: its end comes in the
    // receive that crosses 64 KiB.
    const QString line = "X-Pad: " + QString(1015, 'p') + "\r\n";
    // The first write is exactly 61440 bytes: 17 for the status line, 59 lines of 1024, then 7 +
    // 998 + 2. The rest brings the head past 65536 bytes.
    const QString first = "HTTP/1.1 200 OK\r\n" + line.repeated(59) + "X-Pad: " + QString(61440 - 17 - 59 * 1024 - 9, 'p') + "\r\n";
    // A socket-only row, expecting 13 once the head grows past 64 KiB.
    QTest::addRow("socket a 65636-byte head, its end after 64 KiB")
        << QJsonArray{P::send(first), P::sleep(0.3), P::send(QString("X: ") + QString(4169, 'q') + "\r\nContent-Length: 5\r\n\r\nhello")}
        << 0 << 0 << int(TRANSPORT_SOCKET) << false << false << 13;
    // A memory body announced past the cap is refused before it is read:
    // the peer would send a little and then hold.
    rows("4 GiB announced",
         {P::send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n" + QString(100, 'x')), P::sleep(3), P::close()},
         0, 0, false, {12, 12, 12});
    // Over TLS a body up to the close is whole only after the peer's
    // close_notify. (The socket transport speaks no TLS; WinHTTP takes no
    // body without a length into memory: 4.)
    const QString toClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // Each TLS case runs both as a memory download and as a request.
    for (const bool request : {false, true}) {
        // WinHTTP's request sees a cut body (8), while its memory download refuses a body without
        // a length (4).
        const int winhttpCut = request ? 8 : 4;
        const int winhttpWhole = request ? -1 : 4;
        // Half a megabyte followed by a plain close, with no close_notify, is a cut body and not a
        // whole one.
        rows("TLS, to the close, half, then a plain close",
             {P::send(toClose), P::fill("h", 512 * 1024), P::sleep(0.2), P::close()}, 0, 0, request,
             {kNoRow, 8, winhttpCut}, true);
        // After close_notify the peer waits for the client's close; the body counts as whole.
        rows("TLS, to the close, close_notify, the peer waits for our close", {P::send(toClose + "hello"), P::tlsClose()},
             0, 0, request, {kNoRow, -1, winhttpWhole}, true);
        rows("TLS, to the close, close_notify and the close", QJsonArray{QJsonValue(P::send(toClose + "hello"))}, 0, 0,
             request, {kNoRow, -1, winhttpWhole}, true);
        // A reset in the middle of a TLS body fails like a plain close without close_notify.
        rows("TLS, to the close, reset", {P::send(toClose + "hel"), P::sleep(0.2), P::reset()}, 0, 0, request,
             {kNoRow, 8, winhttpCut}, true);
    }
}

void TestWebClientDownloads::boundedAnswers()
{
    QFETCH(QJsonArray, steps);
    QFETCH(int, windowMs);
    QFETCH(int, headMs);
    QFETCH(int, transport);
    QFETCH(bool, request);
    QFETCH(bool, tls);
    QFETCH(int, error);
    // Rows choose the plain or the TLS hostile peer by their tls column.
    HostileHttpPeer &peer = tls ? m_hostileTls : m_hostile;
    // The TLS peer's certificate is signed by the test CA.
    if (!peer.port())
        QVERIFY2(peer.start(tls ? m_dir.filePath("tls") : QString()), qPrintable(peer.error()));
    // Lowered limits (0 keeps the shipped ones) are reset before any comparison, so a failing
    // check cannot carry them into later rows.
    answer_bounds::setTimesForTest(headMs, windowMs);
    // Each row replaces the script, always under the path /case.
    peer.setScript({{"/case", steps}});
    ClientHolder client(transport);
    bool ok = false;
    QByteArray got;
    if (request) {
        // http() is used only by request rows, which no socket row has.
        const std::string answer = client.http()->Request(wide(peer.url("/case")).c_str(), 0, nullptr,
                                                          static_cast<const wchar_t *>(nullptr));
        got = QByteArray::fromStdString(answer);
        // Request returns only a string, so success is judged by the error code.
        ok = client->GetErrorCode() == 0;
    } else {
        void *buffer = nullptr;
        unsigned size = 0;
        ok = client->DownloadToMemory(wide(peer.url("/case")).c_str(), &buffer, &size);
        if (ok)
            got = QByteArray(static_cast<const char *>(buffer), int(size));
        // buffer stays null on failure, so freeing it is a no-op.
        std::free(buffer);
    }
    answer_bounds::resetLimitsForTest();
    QCOMPARE(client->GetErrorCode(), error < 0 ? 0 : error);
    QCOMPARE(ok, error < 0);
    if (ok)
        QCOMPARE(got, QByteArray("hello"));
}

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(TestWebClientDownloads)
#include "tst_webclient_downloads.moc"
