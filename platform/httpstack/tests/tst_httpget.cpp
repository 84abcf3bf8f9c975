// HttpGet, the engine's reader for the launcher, qor_update and the second
// line's web client, against a scripted peer over HTTP and HTTPS: how a
// body's end is known, and what a memory body may announce.

#include "answer_bounds.h"
#include "hostile_http.h"
#include "httpget.h"
#include "no_proxy.h"

#include <safe_file.h>

#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestHttpGet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void bodyEnds_data();
    void bodyEnds();
    void md5OfTheFileAsWritten_data();
    void md5OfTheFileAsWritten();

private:
    QTemporaryDir m_tls;
    HostileHttpPeer m_plain;
    HostileHttpPeer m_secure;
};

void TestHttpGet::initTestCase()
{
    clearProxyEnvironment();
    QVERIFY2(m_plain.start(), qPrintable(m_plain.error()));
    QVERIFY2(m_secure.start(m_tls.path()), qPrintable(m_secure.error()));
    qputenv("QOR_TLS_CA_FILE", QFile::encodeName(m_secure.caFile()));
}

void TestHttpGet::cleanupTestCase()
{
    m_plain.stop();
    m_secure.stop();
}

void TestHttpGet::bodyEnds_data()
{
    // What the peer sends, over TLS or not, to a file or to memory; the body
    // taken ("" with a failure), and the failure's reason when it matters.
    using P = HostileHttpPeer;
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");
    const QString unreadable = QString::fromStdString(answer_bounds::lengthUnreadable());
    const auto both = [](const char *name, const QJsonArray &steps, bool tls, const QByteArray &body,
                         const QString &reason) {
        for (const bool toFile : {true, false})
            QTest::addRow("%s, %s", toFile ? "file" : "memory", name) << steps << tls << toFile << body << reason;
    };
    // A length that is no decimal number: libcurl reads "5e0" and "+5" as 5,
    // "1e1" as 1, "0x5" as 0, "5, 10" as 5 and two fields as the last.
    const auto lengthRow = [&](const char *name, const QString &lengths, const QString &body) {
        both(name, {P::send("HTTP/1.1 200 OK\r\n" + lengths + "\r\n" + body), P::close()}, false, "", unreadable);
    };
    lengthRow("a length in hex", "Content-Length: 0x5\r\n", "hello");
    lengthRow("a length with an exponent", "Content-Length: 5e0\r\n", "hello");
    lengthRow("a length of 1e1", "Content-Length: 1e1\r\n", "helloworld");
    lengthRow("a length with a sign", "Content-Length: +5\r\n", "hello");
    lengthRow("lengths 10 and 5 in two fields", "Content-Length: 10\r\nContent-Length: 5\r\n", "hello");
    lengthRow("the list 5, 10", "Content-Length: 5, 10\r\n", "hello");
    // Folded: libcurl reads a framing field from its first line alone.
    const QString folded = QString::fromStdString(answer_bounds::foldedFraming());
    both("a length folded onto two lines", {P::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 10\r\n\r\nhelloworld"), P::close()},
         false, "", folded);
    both("a length on a folded line", {P::send("HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello"), P::close()},
         false, "", "");
    both("chunks on a folded line, the peer keeps the connection",
         {P::send("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), P::sleep(20),
          P::close()},
         false, "", folded);
    both("the list 5, 5", {P::send("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"), P::close()}, false,
         "hello", "");
    // Up to the close: over TLS whole only after the peer's close_notify.
    const QString toClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    both("TLS, half the body, then a plain close",
         {P::send(toClose), P::fill("h", 512 * 1024), P::sleep(0.2), P::close()}, true, "", "");
    both("TLS, close_notify, the peer waits for our close", {P::send(toClose + "hello"), P::tlsClose()}, true,
         "hello", "");
    both("TLS, close_notify and the close", QJsonArray{QJsonValue(P::send(toClose + "hello"))}, true, "hello", "");
    both("TLS, reset", {P::send(toClose + "hel"), P::sleep(0.2), P::reset()}, true, "", "");
    both("plain, closed in order", {P::send(toClose + "hel"), P::sleep(0.2), P::send("lo"), P::close()}, false,
         "hello", "");
    // A memory body announced past its cap is refused before it is read:
    // the peer would send its first bytes and then hold.
    QTest::addRow("memory, 4 GiB announced")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n" + QString(100, 'x')),
                      P::sleep(3), P::close()}
        << false << false << QByteArray()
        << QString::fromStdString(answer_bounds::answerTooLarge(HttpGet::Options().memoryCap));
}

void TestHttpGet::bodyEnds()
{
    QFETCH(QJsonArray, steps);
    QFETCH(bool, tls);
    QFETCH(bool, toFile);
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    HostileHttpPeer &peer = tls ? m_secure : m_plain;
    peer.setScript({{"/case", steps}});

    QTemporaryDir dir;
    const QString target = dir.filePath("f.bin");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
    old.close();
    std::unique_ptr<SafeFile::Replacement> file;
    if (toFile) {
        file.reset(new SafeFile::Replacement(target, SafeFile::Replacement::uniqueTempName(target)));
        QVERIFY(file->open());
    }
    HttpGet get(QUrl(peer.url("/case")), std::move(file), HttpGet::Options());
    QSignalSpy finished(&get, &HttpGet::finished);
    get.start();
    QVERIFY(finished.wait(30000));

    QVERIFY2(get.ok() == !body.isEmpty(), qPrintable(get.failure()));
    if (!reason.isEmpty())
        QCOMPARE(get.failure(), reason);
    QFile result(target);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), toFile && get.ok() ? body : QByteArray("old"));
    if (!toFile)
        QCOMPARE(get.body(), body);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"f.bin"});
}

// The md5 is taken from the file as it is written, in a thread of its own:
// bodies longer than its steps and the write-out's, by length and in chunks;
// only a whole body of the md5 asked for replaces the file.
void TestHttpGet::md5OfTheFileAsWritten_data()
{
    using P = HostileHttpPeer;
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<bool>("rightMd5");
    QTest::addColumn<bool>("taken");
    const int mib = 1024 * 1024;
    const QString head = QStringLiteral("HTTP/1.1 200 OK\r\nContent-Length: %1\r\n\r\n").arg(12 * mib);
    const QJsonArray byLength{P::send(head), P::fill("h", 12 * mib), P::close()};
    QTest::newRow("by length") << byLength << true << true;
    QTest::newRow("by length, another md5") << byLength << false << false;
    QTest::newRow("in chunks")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                      P::repeat(12, {P::send("100000\r\n"), P::fill("h", mib), P::send("\r\n")}),
                      P::send("0\r\n\r\n"), P::close()}
        << true << true;
    QTest::newRow("reset after 10 MiB")
        << QJsonArray{P::send(head), P::fill("h", 10 * mib), P::sleep(0.2), P::reset()} << true << false;
}

void TestHttpGet::md5OfTheFileAsWritten()
{
    QFETCH(QJsonArray, steps);
    QFETCH(bool, rightMd5);
    QFETCH(bool, taken);
    m_plain.setScript({{"/case", steps}});
    const QByteArray body(12 * 1024 * 1024, 'h');
    QTemporaryDir dir;
    const QString target = dir.filePath("f.bin");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
    old.close();
    std::unique_ptr<SafeFile::Replacement> file(
        new SafeFile::Replacement(target, SafeFile::Replacement::uniqueTempName(target)));
    QVERIFY(file->open());
    HttpGet::Options options;
    options.md5 = QCryptographicHash::hash(rightMd5 ? body : body + "h", QCryptographicHash::Md5).toHex().toUpper();
    HttpGet get(QUrl(m_plain.url("/case")), std::move(file), options);
    QSignalSpy finished(&get, &HttpGet::finished);
    get.start();
    QVERIFY(finished.wait(60000));
    QVERIFY2(get.ok() == taken, qPrintable(get.failure()));
    if (!rightMd5)
        QCOMPARE(get.failure(), QStringLiteral("the file's md5 differs from the one offered"));
    QFile result(target);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QVERIFY(result.readAll() == (taken ? body : QByteArray("old")));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"f.bin"});
}

QTEST_GUILESS_MAIN(TestHttpGet)
#include "tst_httpget.moc"
