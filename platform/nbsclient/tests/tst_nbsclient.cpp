// NbsClient against the loopback update server.

#include "NbsClient.h"
#include "answer_bounds.h"
#include "hostile_http.h"
#include "nbs_test_server.h"
#include "no_proxy.h"

#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpServer>

#include <sys/stat.h>
#include <unistd.h>

// All cases share one loopback update server, started once in initTestCase, and two hostile peers
// (plain and TLS), each started on its first use and both stopped in cleanupTestCase.
class NbsClientTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkVersion_data();
    void checkVersion();
    void checkSendsItsTexts();
    void download_data();
    void download();
    void downloadIntoMissingFolder();
    void downloadReplacesWhatStandsAtTheName_data();
    void downloadReplacesWhatStandsAtTheName();
    void silentServerTimesOut();
    void boundedAnswers_data();
    void boundedAnswers();
    void droppedWhileDownloading();
    void cleanupTestCase();

private:
    // A failed check returns from this helper only; the calling test still counts as failed.
    void writeFile(const QString& name, const QByteArray& content);
    // "setup.exe" holding "old" in folder; empty when it cannot be written.
    static QString oldInstaller(const QTemporaryDir& folder);

    // Folder the update server serves: setup.exe, offer.json, and the requests.log that
    // checkSendsItsTexts reads back.
    QTemporaryDir m_dir;
    // Folder given to the TLS peer when it starts; the CA file it yields is exported for the
    // client.
    QTemporaryDir m_tls;
    NbsTestServer m_server;
    // A port of 0 means this peer has not been started yet; boundedAnswers and
    // droppedWhileDownloading start it then.
    HostileHttpPeer m_hostile;
    HostileHttpPeer m_hostileTls;
    // 50000 bytes built in initTestCase; every successful download must leave exactly these bytes.
    QByteArray m_installer;
};

void NbsClientTest::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(m_dir.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The 3 bytes "old" let a test tell an untouched file from a replaced one; callers QVERIFY the
// empty result of a failed open or short write.
QString NbsClientTest::oldInstaller(const QTemporaryDir& folder)
{
    const QString path = folder.filePath(QStringLiteral("setup.exe"));
    QFile old(path);
    return old.open(QIODevice::WriteOnly) && old.write("old") == 3 ? path : QString();
}

void NbsClientTest::initTestCase()
{
    clearProxyEnvironment();
    QVERIFY(m_dir.isValid());
    // Byte i is 'a' + i % 26, so bytes 0, 25 and 26 are 'a', 'z' and 'a' again.
    for (int i = 0; i < 50000; ++i)
        m_installer.append(char('a' + i % 26));
    writeFile(QStringLiteral("setup.exe"), m_installer);
    writeFile(QStringLiteral("offer.json"), R"({"ret":200,"ver":"3.1.0"})");
    // Started after both files exist; false when the server prints no port within its wait.
    QVERIFY(m_server.start(m_dir.path()));
}

void NbsClientTest::checkVersion_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("offer") << "/answer/200/offer.json" << 200 << QByteArray(R"({"ret":200,"ver":"3.1.0"})");
    QTest::newRow("empty body") << "/answer/200/-" << 200 << QByteArray();
    QTest::newRow("server error keeps its body") << "/answer/500/offer.json" << 500
                                                 << QByteArray(R"({"ret":200,"ver":"3.1.0"})");
    // Over kMaxAnswerBytes (1 MiB), so the check fails with -1 and no body.
    QTest::newRow("answer over the cap") << "/big" << -1 << QByteArray();
    // Not an http address: checkVersion fails through failLater and starts no request.
    QTest::newRow("not an address") << "::nonsense" << -1 << QByteArray();
    // Replaced below by a loopback port that was just freed.
    QTest::newRow("refused connection") << "refused" << -1 << QByteArray();
}

void NbsClientTest::checkVersion()
{
    QFETCH(QString, base);
    QFETCH(int, state);
    QFETCH(QByteArray, body);

    // Rows starting with '/' are paths on the loopback server; the others are used as they stand.
    QString address = base.startsWith(QLatin1Char('/')) ? m_server.url(base) : base;
    if (base == QLatin1String("refused")) {
        // Listening picks a free port; closing it right away leaves nobody there, so the
        // connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        address = QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort());
        probe.close();
    }
    NbsClient client(address, QString(), QString(), QString(), QString());
    QSignalSpy finished(&client, &NbsClient::checkVersionFinished);
    const qint64 key = client.checkVersion(QStringLiteral("3.0.0"), QStringLiteral("p"), QStringLiteral("x"));
    // Never from inside the call.
    QCOMPARE(finished.count(), 0);
    // After the first signal, 50 ms more let a second emission arrive, so a count of exactly 1
    // rules out duplicates.
    QVERIFY(finished.wait(30000));
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    // The key in the signal must be the one checkVersion returned.
    QCOMPARE(finished.at(0).at(0).toLongLong(), key);
    QCOMPARE(finished.at(0).at(1).toInt(), state);
    QCOMPARE(finished.at(0).at(2).toByteArray(), body);
}

void NbsClientTest::checkSendsItsTexts()
{
    // Removed first so the log holds only this request's line.
    QFile::remove(m_dir.filePath(QStringLiteral("requests.log")));
    // The base already carries a query item; the three texts are appended after it, and the space
    // in "a b" arrives as %20.
    NbsClient client(m_server.url(QStringLiteral("/answer/200/-?channel=1")), QString(), QString(),
                     QString(), QString());
    QSignalSpy finished(&client, &NbsClient::checkVersionFinished);
    client.checkVersion(QStringLiteral("3.0.0"), QStringLiteral("nimbrel"), QStringLiteral("a b"));
    QVERIFY(finished.wait(30000));
    QFile log(m_dir.filePath(QStringLiteral("requests.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().trimmed(),
             QByteArray("/answer/200/-?channel=1&version=3.0.0&product=nimbrel&extra=a%20b"));
}

void NbsClientTest::download_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("written");

    // Without Content-Length the body up to the close still counts as whole; 404 and 500 report
    // their status but write nothing.
    QTest::newRow("whole file") << "/files/setup.exe" << 200 << true;
    QTest::newRow("without a length") << "/nolength/setup.exe" << 200 << true;
    QTest::newRow("missing file") << "/files/none.exe" << 404 << false;
    QTest::newRow("cut short") << "/short/setup.exe" << -1 << false;
    QTest::newRow("error page") << "/answer/500/offer.json" << 500 << false;
}

void NbsClientTest::download()
{
    QFETCH(QString, path);
    QFETCH(int, state);
    QFETCH(bool, written);

    // A folder of its own per row, so the file count below sees only this download.
    QTemporaryDir target;
    // Whatever was there stays unless a whole new file arrived.
    const QString file = oldInstaller(target);
    QVERIFY(!file.isEmpty());
    NbsClient client(m_server.url(QStringLiteral("/")), QString(), QString(), QString(), QString());
    QSignalSpy progress(&client, &NbsClient::downloadNewVersionProgress);
    QSignalSpy finished(&client, &NbsClient::downloadNewVersionFinished);
    client.downloadNewVersion(m_server.url(path), file);
    QVERIFY(finished.wait(30000));
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(1).toInt(), state);

    QFile result(file);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), written ? m_installer : QByteArray("old"));
    // Exactly one file, win or lose: no temporary is left beside setup.exe.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files).size(), 1);
    if (written) {
        QVERIFY(!progress.isEmpty());
        // The last progress signal's bytesSent must equal the whole 50000 bytes.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(m_installer.size()));
    }
}

// The file in a missing folder cannot be opened, so start reports -1 through failLater.
void NbsClientTest::downloadIntoMissingFolder()
{
    NbsClient client(m_server.url(QStringLiteral("/")), QString(), QString(), QString(), QString());
    QSignalSpy finished(&client, &NbsClient::downloadNewVersionFinished);
    client.downloadNewVersion(m_server.url(QStringLiteral("/files/setup.exe")),
                              m_dir.filePath(QStringLiteral("no/such/folder/setup.exe")));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(0).at(1).toInt(), -1);
}

void NbsClientTest::downloadReplacesWhatStandsAtTheName_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"symlink", "hardlink", "fifo"})
        QTest::newRow(kind) << kind;
}

// A link or a fifo under the installer's name is replaced, never written
// through nor waited on.
void NbsClientTest::downloadReplacesWhatStandsAtTheName()
{
    QFETCH(QString, kind);
    QTemporaryDir target;
    const QString outside = target.filePath(QStringLiteral("outside.exe"));
    {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("outside");
    }
    // setup.exe's path in the local file encoding, for the POSIX calls below.
    const QByteArray planted = QFile::encodeName(target.filePath(QStringLiteral("setup.exe")));
    // The symlink points at outside.exe, the hard link shares its inode, and a fifo would block a
    // writer that has no reader.
    if (kind == QLatin1String("symlink"))
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), planted.constData()), 0);
    else if (kind == QLatin1String("hardlink"))
        QCOMPARE(::link(QFile::encodeName(outside).constData(), planted.constData()), 0);
    else
        QCOMPARE(::mkfifo(planted.constData(), 0600), 0);

    NbsClient client(m_server.url(QStringLiteral("/")), QString(), QString(), QString(), QString());
    QSignalSpy finished(&client, &NbsClient::downloadNewVersionFinished);
    client.downloadNewVersion(m_server.url(QStringLiteral("/files/setup.exe")), QFile::decodeName(planted));
    QVERIFY(finished.wait(30000));
    // The download succeeds and outside.exe keeps its content through any of the three.
    QCOMPARE(finished.at(0).at(1).toInt(), 200);
    QFile result(outside);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), QByteArray("outside"));
    struct stat st
    { };
    // lstat does not follow links: setup.exe must now be a regular file with a single link.
    QCOMPARE(::lstat(planted.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_nlink), 1);
    // System and Hidden make a leftover fifo, link or dot-named temporary count; only outside.exe
    // and setup.exe may remain.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2);
}

void NbsClientTest::silentServerTimesOut()
{
    // Read when each request starts, so it must be set before the client's calls.
    NbsClient::SetTransferTimeoutForTest(500);
    QTemporaryDir target;
    NbsClient client(m_server.url(QStringLiteral("/silent/x")), QString(), QString(), QString(), QString());
    QSignalSpy checked(&client, &NbsClient::checkVersionFinished);
    QSignalSpy downloaded(&client, &NbsClient::downloadNewVersionFinished);
    client.checkVersion(QString(), QString(), QString());
    client.downloadNewVersion(m_server.url(QStringLiteral("/silent/x")), target.filePath(QStringLiteral("x")));
    // Both requests run at once; the other may already have finished during the first wait.
    QVERIFY(checked.count() == 1 || checked.wait(30000));
    QVERIFY(downloaded.count() == 1 || downloaded.wait(30000));
    // Reset before the comparisons, so a failing one cannot leave 500 ms for later tests.
    NbsClient::SetTransferTimeoutForTest(0);
    QCOMPARE(checked.at(0).at(1).toInt(), -1);
    QCOMPARE(downloaded.at(0).at(1).toInt(), -1);
    // Neither a temporary nor a file at the target name may remain.
    QVERIFY(!QFile::exists(target.filePath(QStringLiteral("x"))));
}

void NbsClientTest::boundedAnswers_data()
{
    // What the peer answers, the bounds the test lowers (0: as shipped),
    // the call, and its state and data: a check's body, or what the
    // download leaves in the file ("old" was there before).
    using P = HostileHttpPeer;
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<int>("headMs");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("data");
    const QString hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const QString processing = "HTTP/1.1 102 Processing\r\n\r\n";
    const QString closeFramed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhel";
    // Every case runs as a check and as a download; cut is the failure's data: an empty body for a
    // check, "old" still in the file for a download.
    for (const bool download : {false, true}) {
        const char* call = download ? "download" : "check";
        const QByteArray cut = download ? QByteArray("old") : QByteArray();
        // A body framed by the close: "hel", then "lo" after 0.2 s and an orderly close, gives
        // "hello"; a reset in its place fails.
        QTest::addRow("%s, to the close, closed in order", call)
            << QJsonArray{P::send(closeFramed), P::sleep(0.2), P::send("lo"), P::close()} << 0 << 0 << download << false << 200
            << QByteArray("hello");
        QTest::addRow("%s, to the close, reset", call)
            << QJsonArray{P::send(closeFramed), P::sleep(0.2), P::reset()} << 0 << 0 << download << false << -1 << cut;
        // Ten 102 interim answers are skipped before the real one; 5000 of them fail.
        QTest::addRow("%s, 10 interim answers first", call)
            << QJsonArray{P::fill(processing, 10), P::send(hello), P::close()} << 0 << 0 << download << false << 200
            << QByteArray("hello");
        QTest::addRow("%s, 5000 interim answers", call)
            << QJsonArray{P::fill(processing, 5000), P::send(hello), P::close()} << 0 << 0 << download << false << -1 << cut;
        // Each header line within any idle limit, the head as a whole not
        // within its time.
        QTest::addRow("%s, a head past its time", call)
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\n"), P::repeat(8, {P::send("X-Wait: 1\r\n"), P::sleep(0.4)}),
                          P::send(hello.mid(17)), P::close()}
            << 1000 << 0 << download << false << -1 << cut;
        // 85 lines of 7 + 1000 + 2 = 1009 bytes, about 85 KB; hello.mid(17) drops "HTTP/1.1 200
        // OK\r\n" (17 characters), leaving "Content-Length: 5\r\n\r\nhello".
        QTest::addRow("%s, an 85 KB head in one write", call)
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\n" + QString("X-Pad: " + QString(1000, 'p') + "\r\n").repeated(85)
                                  + hello.mid(17)),
                          P::close()}
            << 0 << 0 << download << false << -1 << cut;
        // A chunk's size line past 4096 bytes (its extension) in one write,
        // or 1 MB of it; a trailer without end. Extensions under the cap are
        // taken.
        const QString chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // "5;" plus 4998 'e' makes a 5000-byte size line before its CRLF.
        QTest::addRow("%s, a 5000-byte size line in one write", call)
            << QJsonArray{P::send(chunked + "5;" + QString(4998, 'e') + "\r\nhello\r\n0\r\n\r\n"), P::close()} << 0 << 0
            << download << false << -1 << cut;
        // 1 << 20 = 1048576 bytes of extension.
        QTest::addRow("%s, a 1 MB size line", call)
            << QJsonArray{P::send(chunked + "5;"), P::fill("e", 1 << 20), P::send("\r\nhello\r\n0\r\n\r\n"), P::close()}
            << 0 << 0 << download << false << -1 << cut;
        // 100000 trailer lines of 14 bytes, about 1.4 MB, before the final empty line.
        QTest::addRow("%s, an endless trailer", call)
            << QJsonArray{P::send(chunked + "5\r\nhello\r\n0\r\n"), P::fill("X-Trailer: 1\r\n", 100000), P::send("\r\n"),
                          P::close()}
            << 0 << 0 << download << false << -1 << cut;
        // The first size line is "2;" plus 4000 'e', 4002 bytes; "he" and "llo" join to "hello",
        // and the last chunk's extension and trailer are accepted.
        QTest::addRow("%s, chunk extensions under the cap", call)
            << QJsonArray{P::send(chunked + "2;" + QString(4000, 'e') + "\r\nhe\r\n3 ; a=b;c\r\nllo\r\n0;z\r\nX-T: 1\r\n\r\n"),
                          P::close()}
            << 0 << 0 << download << false << 200 << QByteArray("hello");
        // No zero-size chunk arrives, so the body stays unfinished whether closed or reset.
        QTest::addRow("%s, chunks closed before the last", call)
            << QJsonArray{P::send(chunked + "5\r\nhello\r\n"), P::close()} << 0 << 0 << download << false << -1 << cut;
        QTest::addRow("%s, chunks reset before the last", call)
            << QJsonArray{P::send(chunked + "5\r\nhello\r\n"), P::sleep(0.2), P::reset()} << 0 << 0 << download << false << -1
            << cut;
        // A length that is no decimal number leaves the body's end unknown
        // (libcurl would read "5e0" as 5 and "5, 10" as 5).
        for (const QString lengths : {"0x5", "5e0", "+5", "5, 10", "10\r\nContent-Length: 5"})
            QTest::addRow("%s, Content-Length: %s", call, qPrintable(QString(lengths).replace("\r\n", " | ")))
                << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: " + lengths + "\r\n\r\nhello"), P::close()}
                << 0 << 0 << download << false << -1 << cut;
        // Over TLS a body up to the close is whole only after the peer's
        // close_notify.
        QTest::addRow("%s, TLS, to the close, half, then a plain close", call)
            << QJsonArray{P::send(closeFramed), P::fill("h", 512 * 1024), P::sleep(0.2), P::close()} << 0 << 0
            << download << true << -1 << cut;
        // close_notify comes before the close, so the body counts as whole.
        QTest::addRow("%s, TLS, to the close, close_notify, the peer waits", call)
            << QJsonArray{P::send(closeFramed + "lo"), P::tlsClose()} << 0 << 0 << download << true << 200
            << QByteArray("hello");
        // 10 bytes a second where 1 KiB is due.
        QTest::addRow("%s, a body that drips", call)
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n"),
                          P::repeat(60, {P::send("x"), P::sleep(0.1)})}
            << 0 << 1000 << download << false << -1 << cut;
    }
}

void NbsClientTest::boundedAnswers()
{
    QFETCH(QJsonArray, steps);
    QFETCH(int, headMs);
    QFETCH(int, windowMs);
    QFETCH(bool, download);
    QFETCH(bool, tls);
    QFETCH(int, state);
    QFETCH(QByteArray, data);
    // Started once per fixture; the TLS peer's CA file is exported in QOR_TLS_CA_FILE at that
    // moment.
    HostileHttpPeer& peer = tls ? m_hostileTls : m_hostile;
    if (!peer.port()) {
        QVERIFY2(peer.start(tls ? m_tls.path() : QString()), qPrintable(peer.error()));
        if (tls)
            qputenv("QOR_TLS_CA_FILE", QFile::encodeName(peer.caFile()));
    }
    // Both the check and the download address "/case", which runs this row's steps.
    peer.setScript({{"/case", steps}});
    // Bounds are lowered before the client starts any request.
    answer_bounds::setTimesForTest(headMs, windowMs);
    QTemporaryDir target;
    const QString file = oldInstaller(target);
    QVERIFY(!file.isEmpty());
    NbsClient client(peer.url(QStringLiteral("/case")), QString(), QString(), QString(), QString());
    QSignalSpy finished(&client, download ? &NbsClient::downloadNewVersionFinished : &NbsClient::checkVersionFinished);
    if (download)
        client.downloadNewVersion(peer.url(QStringLiteral("/case")), file);
    else
        client.checkVersion(QString(), QString(), QString());
    const bool ended = finished.wait(30000);
    // Reset right after the wait and before QVERIFY, so a timed-out row does not leave lowered
    // bounds for the next.
    answer_bounds::resetLimitsForTest();
    QVERIFY(ended);
    QCOMPARE(finished.at(0).at(1).toInt(), state);
    QFile result(file);
    QVERIFY(result.open(QIODevice::ReadOnly));
    // A check is judged by its signal's body, a download by what the file holds.
    QCOMPARE(download ? result.readAll() : finished.at(0).at(2).toByteArray(), data);
    // One file only: no temporary remains after any outcome.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files).size(), 1);
}

void NbsClientTest::droppedWhileDownloading()
{
    // The client goes while its download waits on a peer that has sent a
    // part: the file in place stays, nothing else is left.
    using P = HostileHttpPeer;
    if (!m_hostile.port())
        QVERIFY2(m_hostile.start(), qPrintable(m_hostile.error()));
    // The head promises 100 bytes, then 5 arrive 0.15 s apart before 20 s of silence, so the
    // client is dropped mid-body.
    m_hostile.setScript({{"/case", QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                                              P::repeat(5, {P::send("x"), P::sleep(0.15)}), P::sleep(20)}}});
    QTemporaryDir target;
    const QString file = oldInstaller(target);
    QVERIFY(!file.isEmpty());
    // An empty base address; only the download is used.
    auto* client = new NbsClient(QString(), QString(), QString(), QString(), QString());
    QSignalSpy progress(client, &NbsClient::downloadNewVersionProgress);
    QSignalSpy finished(client, &NbsClient::downloadNewVersionFinished);
    client->downloadNewVersion(m_hostile.url(QStringLiteral("/case")), file);
    // The first progress signal shows bytes have arrived.
    QVERIFY(progress.wait(30000));
    QCOMPARE(finished.count(), 0);
    // The destructor cancels each running request and then deletes it.
    delete client;
    QFile result(file);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), QByteArray("old"));
    // Hidden is included so a dot-named temporary would also show up.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("setup.exe")});
}

void NbsClientTest::cleanupTestCase()
{
    // The update server is stopped by its own destructor with the fixture.
    m_hostileTls.stop();
    m_hostile.stop();
}

// A QCoreApplication event loop with no GUI; NbsClient's finished signals arrive through it.
QTEST_GUILESS_MAIN(NbsClientTest)
#include "tst_nbsclient.moc"
