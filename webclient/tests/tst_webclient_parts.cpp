// The pieces the transports share: factory, URL splitting, the header record
// and the download file that only replaces its target on success.

#include <IWebClient.h>

#include "HttpHeader.h"
#include "PartFile.h"
#include "UrlParts.h"

#include "httpstack.h"
#include "no_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs each private slot as one test; a slot ending in _data supplies the rows for the
// slot of the same name without the suffix, and initTestCase runs once before all of them.
class TestWebClientParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void createInstance_data();
    void createInstance();
    void splitUrl_data();
    void splitUrl();
    void addHeaderKeepsFirstValue();
    void headerLinesAndRequestText();
    void parseResponseHead_data();
    void parseResponseHead();
    void partFileReplacesOnlyOnCommit_data();
    void partFileReplacesOnlyOnCommit();
    void partFileLeavesNothingOnFailure();
    void httpStackHoldsLittle();
};

// Runs before every test, so proxy settings from the environment are already gone when the
// Exchange in httpStackHoldsLittle connects.
void TestWebClientParts::initTestCase()
{
    clearProxyEnvironment(); // the engine's requests go to the loopback peer
}

// Transports 0, 1 and 2 must each produce a client, while 3 and -1 must be refused.
void TestWebClientParts::createInstance_data()
{
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("made");
    QTest::newRow("socket") << 0 << true;
    QTest::newRow("wininet") << 1 << true;
    QTest::newRow("winhttp") << 2 << true;
    QTest::newRow("three") << 3 << false;
    QTest::newRow("negative") << -1 << false;
}

void TestWebClientParts::createInstance()
{
    QFETCH(int, transport);
    QFETCH(bool, made);
    // Starting from a non-null pointer proves that a refused transport writes nullptr into client
    // rather than leaving it untouched; otherwise the check below would fail for the rows
    // expecting no client.
    IWebClientBase *client = reinterpret_cast<IWebClientBase *>(this); // must be overwritten
    QCOMPARE(CreateInstance(&client, transport), made);
    QCOMPARE(client != nullptr, made);
    // A new client must report error code 0 and HTTP code 0, and it is released so each row frees
    // what it created.
    if (client) {
        QCOMPARE(client->GetErrorCode(), 0);
        QCOMPARE(client->GetHttpCode(), 0);
        client->Release();
    }
}

void TestWebClientParts::splitUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::newRow("https with query") << "https://h/a?b=1" << true << "h" << 443 << "/a?b=1";
    QTest::newRow("no scheme, port") << "h:8080" << false << "h" << 8080 << "/";
    QTest::newRow("http default") << "http://example.test/x/y" << false << "example.test" << 80 << "/x/y";
    QTest::newRow("scheme any case") << "HTTPS://h/p" << true << "h" << 443 << "/p";
    QTest::newRow("https other port stays TLS") << "https://h:8443/p" << true << "h" << 8443 << "/p";
    QTest::newRow("http on 443 stays plain") << "http://h:443/p" << false << "h" << 443 << "/p";
    QTest::newRow("scheme only as prefix") << "h/redirect?u=https://x" << false << "h" << 80
                                           << "/redirect?u=https://x";
    // A port that is not a number, or is above 65535 as in the next row, gives 0 while the host is
    // still split off.
    QTest::newRow("unreadable port") << "http://h:abc/" << false << "h" << 0 << "/";
    QTest::newRow("port out of range") << "http://h:70000/" << false << "h" << 0 << "/";
    // A fragment never reaches the server.
    QTest::newRow("fragment") << "http://h/ok#frag" << false << "h" << 80 << "/ok";
    // "#c/d" is cut before the path is read, so the slash inside the fragment does not change the
    // path "/a?b=1".
    QTest::newRow("fragment after a query") << "https://h/a?b=1#c/d" << true << "h" << 443 << "/a?b=1";
    // The only slash is inside the fragment, so cutting it first leaves "h:81" with port 81 and
    // the path "/".
    QTest::newRow("fragment right after the host") << "http://h:81#x/y" << false << "h" << 81 << "/";
}

void TestWebClientParts::splitUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, secure);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, path);
    // The char and wchar_t versions of splitUrl must give the same parts for every row.
    const UrlParts<char> narrow = ::splitUrl(url.toStdString());
    QCOMPARE(narrow.secure, secure);
    QCOMPARE(QString::fromStdString(narrow.host), host);
    QCOMPARE(int(narrow.port), port);
    QCOMPARE(QString::fromStdString(narrow.path), path);
    const UrlParts<wchar_t> wide = ::splitUrl(url.toStdWString());
    QCOMPARE(wide.secure, secure);
    QCOMPARE(QString::fromStdWString(wide.host), host);
    QCOMPARE(int(wide.port), port);
    QCOMPARE(QString::fromStdWString(wide.path), path);
}

// addField keeps the first value given for a name. Names are compared with case, so "accept" is a
// separate entry from "Accept".
void TestWebClientParts::addHeaderKeepsFirstValue()
{
    CHttpHeader header;
    header.addField("Accept", "text/plain");
    header.addField("Accept", "text/html");
    header.addField("accept", "lower");
    // addDefaults supplies the Connection, Accept-Language and User-Agent values checked below.
    header.addDefaults();
    QCOMPARE(QString::fromStdString(header.fields.at("Accept")), QString("text/plain"));
    QCOMPARE(QString::fromStdString(header.fields.at("accept")), QString("lower"));
    QCOMPARE(QString::fromStdString(header.fields.at("Connection")), QString("Keep-Alive"));
    QCOMPARE(QString::fromStdString(header.fields.at("Accept-Language")), QString("zh-CN,zh;q=0.9"));
    QVERIFY(header.fields.at("User-Agent").find("Chrome/80.0.4044.92") != std::string::npos);
    // The record keeps the default: a later value does not replace it.
    header.addField("Connection", "close");
    QCOMPARE(QString::fromStdString(header.fields.at("Connection")), QString("Keep-Alive"));
}

// requestText adds the default fields without an explicit addDefaults call. It writes the request
// line, then the fields in ascending name order, each ending in CRLF, then an empty line.
// headerLines gives only the field lines.
void TestWebClientParts::headerLinesAndRequestText()
{
    CHttpHeader header;
    header.addField("X-B", "2");
    header.addField("Accept", "a/b");
    header.path = "/p?q=1";
    const QString text = QString::fromStdString(header.requestText());
    QVERIFY(text.startsWith("GET /p?q=1 HTTP/1.1\r\nAccept: a/b\r\nAccept-Language: zh-CN,zh;q=0.9\r\n"
                            "Connection: Keep-Alive\r\nUser-Agent: Mozilla/5.0 "));
    QVERIFY(text.endsWith("\r\nX-B: 2\r\n\r\n"));
    const QString lines = QString::fromStdString(header.headerLines());
    QVERIFY(lines.startsWith("Accept: a/b\r\n"));
    QVERIFY(lines.endsWith("X-B: 2\r\n"));
}

// Rows: with two Location fields the first one wins, a reason may contain blanks, a missing reason
// leaves it empty, and findField matches "location" when asked for "Location".
void TestWebClientParts::parseResponseHead_data()
{
    QTest::addColumn<QString>("head");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("location");
    QTest::newRow("302 Found") << "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b" << 302
                               << "Found" << "/a";
    QTest::newRow("reason with blanks") << "HTTP/1.0 404 Not Found" << 404 << "Not Found" << "";
    QTest::newRow("no reason") << "HTTP/1.1 200" << 200 << "" << "";
    QTest::newRow("lower-case name found") << "HTTP/1.1 301 Moved\r\nlocation: /c" << 301 << "Moved"
                                           << "/c";
}

void TestWebClientParts::parseResponseHead()
{
    QFETCH(QString, head);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(QString, location);
    CHttpHeader header;
    header.parseResponseHead(head.toStdString());
    QCOMPARE(header.statusCode, status);
    QCOMPARE(QString::fromStdString(header.reason), reason);
    // The version is the first eight characters of the status line, for example "HTTP/1.1".
    QCOMPARE(QString::fromStdString(header.version), head.left(8));
    std::string value;
    // findField returns whether the name was found. When Location is absent, value stays empty.
    QCOMPARE(header.findField("Location", &value), !location.isEmpty());
    QCOMPARE(QString::fromStdString(value), location);
}

void TestWebClientParts::partFileReplacesOnlyOnCommit_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the target's name
    for (const char *kind : {"file", "symlink", "hardlink", "fifo"})
        QTest::newRow(kind) << kind;
}

// The target keeps what it holds until the commit, which puts a new file in
// its place: a link or fifo there is replaced, never written through.
void TestWebClientParts::partFileReplacesOnlyOnCommit()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString target = dir.filePath("target.bin");
    const QString outside = dir.filePath("outside.bin");
    // For "file" the old bytes go to the target itself. For the other kinds they go to
    // outside.bin, and the target name then becomes a link to it or a fifo.
    QFile old(kind == "file" ? target : outside);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    const QByteArray planted = QFile::encodeName(target);
    if (kind == "symlink")
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), planted.constData()), 0);
    else if (kind == "hardlink")
        QCOMPARE(::link(QFile::encodeName(outside).constData(), planted.constData()), 0);
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(planted.constData(), 0600), 0);
    // QDir::System makes the fifo count as an entry along with the regular files.
    const int before = QDir(dir.path()).entryList(QDir::Files | QDir::System).size();
    {
        PartFile file(target.toStdString());
        QVERIFY(file.open());
        QVERIFY(file.write("new body", 8));
        // While writing, there is exactly one extra entry: the part file beside the target. The
        // target itself is not opened.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), before + 1);
        QVERIFY(file.commit());
    }
    // Back to the original count: the part file has taken the target's name instead of remaining
    // as an extra entry.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), before);
    QFile check(target);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("new body"));
    struct stat st;
    // lstat looks at the name itself rather than following a link. A regular file with one link
    // means the target is a new inode, not the symlink or the file shared with outside.bin.
    QCOMPARE(::lstat(planted.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_nlink), 1);
    // outside.bin still holding "old" shows that no write went through the link or fifo.
    if (kind != "file") {
        QFile outsideFile(outside);
        QVERIFY(outsideFile.open(QIODevice::ReadOnly));
        QCOMPARE(outsideFile.readAll(), QByteArray("old"));
    }
}

// A PartFile destroyed without commit removes its part file and creates no target. open fails when
// the parent folder is missing, and makeParentFolders creates the whole chain.
void TestWebClientParts::partFileLeavesNothingOnFailure()
{
    QTemporaryDir dir;
    {
        PartFile file(dir.filePath("never.bin").toStdString());
        QVERIFY(file.open());
        QVERIFY(file.write("partial", 7));
    }
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    PartFile missingFolder(dir.filePath("no/such/folder/f.bin").toStdString());
    QVERIFY(!missingFolder.open());
    PartFile::makeParentFolders(dir.filePath("made/here/f.bin").toStdString());
    QVERIFY(QDir(dir.filePath("made/here")).exists());
}

void TestWebClientParts::httpStackHoldsLittle()
{
    // A peer that sends a large body as fast as it can, to a reader that
    // takes small pieces.
    const size_t total = 64u << 20;
    // The address is zero-initialised, so the socket binds to port 0 on loopback and the kernel
    // picks a free port. getsockname writes that port back into address for the Target.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    // The peer accepts one connection and reads the request once. It then sends a head announcing
    // 64 MiB followed by 1 MiB blocks. MSG_NOSIGNAL makes a send to a closed reader return an
    // error instead of raising SIGPIPE, and a short send ends the loop.
    std::thread peer([&] {
        const int client = ::accept(listener, nullptr, nullptr);
        char request[4096];
        if (client < 0 || ::recv(client, request, sizeof request, 0) <= 0)
            return;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
        ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
        const std::vector<char> block(1 << 20, 'b');
        for (size_t sent = 0; sent < total; sent += block.size()) {
            if (::send(client, block.data(), block.size(), MSG_NOSIGNAL) != ssize_t(block.size()))
                break;
        }
        ::close(client);
    });

    size_t received = 0;
    size_t largest = 0;
    {
        // The exchange lives in its own block, so its connection is closed before peer.join. This
        // lets a peer still sending get a failed send and finish.
        httpstack::Exchange exchange("test", httpstack::Timeouts{10000, 10000, 30000}, "GET",
                                     httpstack::Target{false, "127.0.0.1", ntohs(address.sin_port), "/big"});
        QVERIFY(exchange.send(nullptr, 0));
        QVERIFY(exchange.receiveHead());
        char piece[4096];
        size_t count = 0;
        // Reading stops when read fails or yields zero bytes. After each 4 KiB piece the stack's
        // buffered size is sampled, and its peak is kept.
        while (exchange.read(piece, sizeof piece, &count) && count > 0) {
            received += count;
            largest = std::max(largest, exchange.bufferedBytes());
        }
    }
    peer.join();
    ::close(listener);
    QCOMPARE(received, total);
    // All 64 MiB must arrive while the peak buffered amount stays at or below 3 MiB. The failure
    // message prints that peak.
    QVERIFY2(largest <= 3u << 20, qPrintable(QString::number(largest)));
}

QTEST_GUILESS_MAIN(TestWebClientParts)
#include "tst_webclient_parts.moc"
