// The engine against a scripted control peer in this process: exact command
// lines, reply assembly and the replies no real server sends on purpose.

#include <QBuffer>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "ftppeers.h"
#include "ftptestutil.h"
#include "log_mask_qt.h"
#include "qftp.h"
#include "qftplog.h"

namespace {

// Answers like a small FTP server. A command word in `scripted` is answered
// with those pieces instead, sent with a short pause between them, so that
// one reply may arrive in several reads.
class AutoResponder : public QObject
{
public:
    // Assigning onLine makes this responder the handler for every control line the server reads,
    // and the lambda keeps a pointer to this object; cleanup() therefore deletes the responder
    // before the server.
    explicit AutoResponder(ScriptedFtpServer& s)
        : server(s)
    {
        server.onLine = [this](const QString& line) { answer(line); };
    }

    // Keyed by the upper-cased command word that answer() extracts. An empty list sends nothing at
    // all, which leaves the reply to a test's own lineReceived handler, as the RETR, LIST and PASV
    // cases below do.
    QHash<QString, QByteArrayList> scripted;
    QByteArray download; // what RETR and LIST send on the data connection
    QByteArray uploaded; // what STOR and APPE received
    // The answer to SIZE; -1: after a REST the offset plus the download's
    // size (what a download needs), else 0 (a new file for an upload).
    qint64 remoteSize = -1;
    // Offset taken from the last REST line, or -1 when none is pending; the next SIZE uses it once
    // and resets it.
    qint64 restAt = -1;

    // Sends the first piece now and schedules the rest 30 ms apart. Each timer captures its own
    // copy of the remaining list. For example, the four pieces of "multi-line in pieces" reach the
    // client over roughly 90 ms, so the engine must assemble the reply across several reads. An
    // empty list returns at once and sends nothing.
    void sendPieces(QByteArrayList pieces)
    {
        if (pieces.isEmpty())
            return;
        // takeFirst() removes the piece just sent, so the recursive call continues with the next
        // one and stops when the list is empty.
        server.send(pieces.takeFirst());
        if (!pieces.isEmpty())
            QTimer::singleShot(30, this, [this, pieces] { sendPieces(pieces); });
    }

private:
    // Runs `then` once the client's data connection has come in.
    void withData(std::function<void(QTcpSocket*)> then)
    {
        // Polls every 2 ms until the client's data connection has been accepted. There is no time
        // limit, so the callback runs only if the client really connects.
        if (QTcpSocket* data = server.takeDataConnection()) {
            then(data);
            return;
        }
        // The lambda copies `then`, so each retry still holds the callback after this call has
        // returned.
        QTimer::singleShot(2, this, [this, then] { withData(then); });
    }

    // A scripted entry for the word always wins over the built-in answers below. A word with no
    // built-in answer gets a plain 200, so commands such as CWD, TYPE, NOOP and DELE succeed
    // unless a test scripts them.
    void answer(const QString& line)
    {
        // Only the first blank-separated field, upper-cased, is the key. For example, "LIST a b"
        // gives "LIST" and "rest 1000" gives "REST".
        const QString word = line.section(QLatin1Char(' '), 0, 0).toUpper();
        if (scripted.contains(word)) {
            sendPieces(scripted.value(word));
            return;
        }
        if (word == QLatin1String("USER"))
            server.send("331 Password please.\r\n");
        else if (word == QLatin1String("PASS"))
            server.send("230 Logged in.\r\n");
        else if (word == QLatin1String("REST") || word == QLatin1String("RNFR")) {
            // REST stores its argument for the next SIZE. For example, "REST 1000" stores 1000.
            // RNFR shares the 350 reply but stores nothing.
            if (word == QLatin1String("REST"))
                restAt = line.section(QLatin1Char(' '), 1).toLongLong();
            server.send("350 Go on.\r\n");
        } else if (word == QLatin1String("SIZE")) {
            // With remoteSize left at -1, the sequence "REST 1000" and then SIZE, with download
            // "data", answers 1004: the resumed offset plus the 4 bytes still to come. A SIZE with
            // no REST before it answers 0, which an upload reads as a new file.
            const qint64 size = remoteSize >= 0 ? remoteSize : restAt >= 0 ? restAt + download.size() : 0;
            // The reset keeps one REST from affecting the SIZE of a later, unrelated command.
            restAt = -1;
            server.send("213 " + QByteArray::number(size) + "\r\n");
        } else if (word == QLatin1String("ALLO"))
            server.send("202 Not needed.\r\n");
        else if (word == QLatin1String("MKD") || word == QLatin1String("PWD"))
            server.send("257 \"/x\"\r\n");
        else if (word == QLatin1String("QUIT")) {
            // 221 is written before the control connection is closed, so the client can read the
            // reply before it sees the close.
            server.send("221 Bye.\r\n");
            server.closeControl();
        } else if (word == QLatin1String("PASV")) {
            // The listener is opened before the reply is sent, so the client can connect back as
            // soon as it parses the passive reply.
            server.openDataListener();
            server.send(server.pasvReply());
        } else if (word == QLatin1String("RETR") || word == QLatin1String("LIST")) {
            // 150 goes first. The data is then written on the accepted connection, and 226 is sent
            // only from the disconnected signal, so the final reply always follows the end of the
            // data.
            server.send("150 Here it comes.\r\n");
            withData([this](QTcpSocket* data) {
                data->write(download);
                connect(data, &QTcpSocket::disconnected, this, [this] { server.send("226 Done.\r\n"); });
                data->disconnectFromHost();
            });
        } else if (word == QLatin1String("STOR") || word == QLatin1String("APPE")) {
            server.send("150 Send it.\r\n");
            // Cleared for each STOR or APPE, so `uploaded` holds only the latest upload and an
            // upload that never connects leaves it empty.
            uploaded.clear();
            withData([this](QTcpSocket* data) {
                // Bytes are collected on every readyRead and once more at disconnect, so data
                // still buffered when the peer closes is not lost before the 226 goes out.
                connect(data, &QTcpSocket::readyRead, this, [this, data] { uploaded += data->readAll(); });
                connect(data, &QTcpSocket::disconnected, this, [this, data] {
                    uploaded += data->readAll();
                    server.send("226 Stored.\r\n");
                });
            });
        } else
            server.send("200 Fine.\r\n");
    }

    // A reference, so the responder must not outlive the server it answers for.
    ScriptedFtpServer& server;
};

// The scripted server's next data connection, once the client has made it.
QTcpSocket* awaitDataConnection(ScriptedFtpServer* server)
{
    // The assignment inside the predicate keeps the socket that ended the wait. If the 30000 limit
    // of waitUntil passes first, nullptr is returned and callers must check for it.
    QTcpSocket* data = nullptr;
    waitUntil([&] { return (data = server->takeDataConnection()) != nullptr; }, 30000);
    return data;
}

// Tries to listen on the IPv6 loopback at any free port (port 0). The probe is closed when it goes
// out of scope, so only the success of listen() matters.
bool ipv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

} // namespace

// Each test function, and each data row, gets a fresh scripted server and responder from init(),
// removed again by cleanup().
class tst_QFtpScripted : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void idsAcrossEnginesAndThreads(); // first: ids start at 1 in a fresh process
    void init();
    void cleanup();

    void commandLines_data();
    void commandLines();
    void userAloneLogsIn();
    void proxyLogin();
    void refusedControlConnection();
    void replyAssembly_data();
    void replyAssembly();
    void refusedMkdirAndSize_data();
    void refusedMkdirAndSize();
    void failureDropsQueuedCommands();
    void memoryPutProgressBeforeAnyLine();
    void transferModeSendsNothing();
    void closeStates();
    void closeWhenUnconnected();
    void abortWhenIdleSendsNothing();
    void unreadablePutSendsNothing_data();
    void unreadablePutSendsNothing();
    void extendedPassiveReplies_data();
    void extendedPassiveReplies();
    void dataConnectionRefused();
    void finalReplyWaitsForDataClose();
    void refusedUserKeepsPasswordOutOfLog();
    void serverRepliesStayOutOfLog();
    void activeModeFallbacksOnIpv6();
    void serverClosesControl_data();
    void serverClosesControl();
    void abortAgainstOddServers_data();
    void abortAgainstOddServers();
    void typeSentOnlyWhenItChanges();
    void pairsWrittenTogether_data();
    void pairsWrittenTogether();
    void retrieveWrittenBehindPassive_data();
    void retrieveWrittenBehindPassive();
    void downloadSizeChecked_data();
    void downloadSizeChecked();
    void unboundedReplies_data();
    void unboundedReplies();
    void activeReplyBeforeDataConnection();
    void logMessagesBuiltOnlyWhenDebugIsOn();

private:
    // Connects and logs in.
    bool open(QFtp& ftp, SignalLog& log);

    TestAppFolder appFolder;
    // Created in init() and deleted in cleanup(). Tests that add lineReceived handlers connect to
    // this server, so those handlers go away with it.
    ScriptedFtpServer* server = nullptr;
    AutoResponder* responder = nullptr;
};

void tst_QFtpScripted::initTestCase()
{
    // Registers QUrlInfo with the meta-type system, so signals carrying it can be queued or stored
    // as variants.
    qRegisterMetaType<QUrlInfo>();
}

// Ids come from one counter shared by every engine in the process, across threads. The first cd
// gets 1, the other thread's engine gets 2, and the next cd here gets 3. Because this test is
// declared first, its ids start at 1.
void tst_QFtpScripted::idsAcrossEnginesAndThreads()
{
    QFtp first;
    QCOMPARE(first.cd(QStringLiteral("a")), 1);
    int other = 0;
    // The lambda writes `other` by reference. The thread is waited for (up to 5000 ms) before
    // `other` is read, so the read sees the thread's write.
    QThread* thread = QThread::create([&other] {
        QFtp second;
        other = second.cd(QStringLiteral("b"));
    });
    thread->start();
    QVERIFY(thread->wait(5000));
    delete thread;
    QCOMPARE(other, 2);
    QCOMPARE(first.cd(QStringLiteral("c")), 3);
    // Neither cd can run without a connection, so commands 1 and 3 are still queued here.
    QVERIFY(first.hasPendingCommands());
    first.clearPendingCommands();
    QVERIFY(!first.hasPendingCommands());
    // clearPendingCommands() drops only the queued command 3. Command 1 remains current, so
    // currentId() still reports it.
    QCOMPARE(first.currentId(), 1);
}

void tst_QFtpScripted::init()
{
    server = new ScriptedFtpServer;
    // A failed listen ends the test function here, before any responder is attached.
    QVERIFY(server->listen());
    responder = new AutoResponder(*server);
}

void tst_QFtpScripted::cleanup()
{
    delete responder;
    delete server;
}

// The connect command is not waited for on its own, because login is queued behind it. The result
// is true only when login finishes without a failure, so tests can QVERIFY(open(...)) before going
// on.
bool tst_QFtpScripted::open(QFtp& ftp, SignalLog& log)
{
    ftp.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    const int id = ftp.login();
    // A timeout in waitFinished returns false, which also makes open() report failure.
    return waitFinished(log, id) && !log.failed(id);
}

void tst_QFtpScripted::commandLines_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("list") << "list" << QStringList{"TYPE A", "PASV", "LIST"};
    QTest::newRow("list with blank") << "list a b" << QStringList{"TYPE A", "PASV", "LIST a b"};
    // The held device already has 1000 bytes, so a binary get resumes with REST 1000. The
    // responder then answers SIZE with 1004, because 1000 plus the 4 bytes of "data" equals 1004.
    QTest::newRow("get resumes") << "get" << QStringList{"TYPE I", "REST 1000", "SIZE f.bin", "PASV", "RETR f.bin"};
    // With an empty device and ASCII type, the get still sends REST 0 and SIZE ahead of PASV.
    QTest::newRow("get ascii") << "get ascii" << QStringList{"TYPE A", "REST 0", "SIZE f.bin", "PASV", "RETR f.bin"};
    // put without overwrite asks SIZE first. The responder answers 0 (no REST came), and the
    // engine then appends with APPE. ALLO carries the 5000 bytes of `source`.
    QTest::newRow("put resumes") << "put" << QStringList{"TYPE I", "SIZE f.bin", "PASV", "ALLO 5000", "APPE f.bin"};
    // With overwrite, no SIZE is sent and STOR replaces the file.
    QTest::newRow("put replaces") << "put over" << QStringList{"TYPE I", "PASV", "ALLO 5000", "STOR f.bin"};
    // A name's trailing blank is the name's.
    QTest::newRow("raw command as given") << "raw" << QStringList{"SIZE notes "};
    QTest::newRow("cd") << "cd" << QStringList{"CWD a b"};
    QTest::newRow("mkdir") << "mkdir" << QStringList{"MKD d"};
    QTest::newRow("rmdir") << "rmdir" << QStringList{"RMD d"};
    QTest::newRow("remove") << "remove" << QStringList{"DELE f"};
    QTest::newRow("rename") << "rename" << QStringList{"RNFR a", "RNTO b"};
    // Default login credentials are followed by OPTS UTF8 ON. The empty-user row shows that "USER
    // " and "PASS " keep their trailing blank when the names are empty.
    QTest::newRow("login anonymous") << "login" << QStringList{"USER anonymous", "PASS guestuser@", "OPTS UTF8 ON"};
    QTest::newRow("login empty user") << "login empty" << QStringList{"USER ", "PASS ", "OPTS UTF8 ON"};
}

void tst_QFtpScripted::commandLines()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, lines);

    QFtp ftp;
    SignalLog log(&ftp);
    int id;
    // 1000 bytes already held, opened in append mode, so the download continues after them. This
    // is where the REST 1000 of the "get" row comes from.
    QBuffer held;
    held.setData(QByteArray(1000, 'x'));
    held.open(QIODevice::ReadWrite | QIODevice::Append);
    QBuffer empty;
    empty.open(QIODevice::WriteOnly);
    QBuffer source;
    // 5000 bytes, which is the size that ALLO announces in both put rows.
    source.setData(QByteArray(5000, 'y'));
    responder->download = "data";

    // Login rows compare every line from the very start, so they issue connect and login without
    // calling open(), which would itself send USER and PASS.
    if (operation.startsWith(QLatin1String("login"))) {
        ftp.connectToHost(QStringLiteral("127.0.0.1"), server->port());
        id = operation == QLatin1String("login") ? ftp.login() : ftp.login(QLatin1String(""), QLatin1String(""));
    } else {
        QVERIFY(open(ftp, log));
        const int before = server->received().size();
        if (operation == QLatin1String("list"))
            id = ftp.list();
        else if (operation == QLatin1String("list a b"))
            id = ftp.list(QStringLiteral("a b"));
        else if (operation == QLatin1String("get"))
            id = ftp.get(QStringLiteral("f.bin"), &held);
        else if (operation == QLatin1String("get ascii"))
            id = ftp.get(QStringLiteral("f.bin"), &empty, QFtp::Ascii);
        else if (operation == QLatin1String("put"))
            id = ftp.put(&source, QStringLiteral("f.bin"), false);
        else if (operation == QLatin1String("put over"))
            id = ftp.put(&source, QStringLiteral("f.bin"), true);
        else if (operation == QLatin1String("raw"))
            id = ftp.rawCommand(QStringLiteral("SIZE notes "));
        else if (operation == QLatin1String("cd"))
            id = ftp.cd(QStringLiteral("a b"));
        else if (operation == QLatin1String("mkdir"))
            id = ftp.mkdir(QStringLiteral("d"));
        else if (operation == QLatin1String("rmdir"))
            id = ftp.rmdir(QStringLiteral("d"));
        else if (operation == QLatin1String("remove"))
            id = ftp.remove(QStringLiteral("f"));
        else
            id = ftp.rename(QStringLiteral("a"), QStringLiteral("b"));
        FTP_OK(ftp, log, id);
        QCOMPARE(server->received().mid(before), lines);
        return;
    }
    FTP_OK(ftp, log, id);
    QCOMPARE(server->received(), lines);
}

// A 230 answer to USER completes the login at once. The test then checks that PASS is never sent
// and that OPTS UTF8 ON still follows.
void tst_QFtpScripted::userAloneLogsIn()
{
    responder->scripted.insert(QStringLiteral("USER"), {"230 No password needed.\r\n"});
    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    const int l = ftp.login(QStringLiteral("u"), QStringLiteral("p"));
    FTP_OK(ftp, log, l);
    QCOMPARE(server->received(), (QStringList{"USER u", "OPTS UTF8 ON"}));
    // The event log must record state 4, which the engine reports once the login has succeeded.
    QVERIFY(log.events.contains(QStringLiteral("state 4")));
}

// The scripted server acts as the proxy. The host named to connectToHost is only passed inside the
// USER line, as user@host:port.
void tst_QFtpScripted::proxyLogin()
{
    LogCapture capture;
    QFtp ftp;
    SignalLog log(&ftp);
    ftp.setProxy(QStringLiteral("127.0.0.1"), server->port());
    // The real server is only named to the proxy: no lookup happens here.
    ftp.connectToHost(QStringLiteral("files01.invalid"), 2121);
    const int l = ftp.login();
    FTP_OK(ftp, log, l);
    QCOMPARE(server->received().first(), QStringLiteral("USER anonymous@files01.invalid:2121"));
    // The engine logs which proxy address and port it used, and that log line must be present.
    QVERIFY(!capture.lines()
                 .filter(QStringLiteral("_q_piFinished Proxy set to 127.0.0.1:%1").arg(server->port()))
                 .isEmpty());
}

// freeTcpPort gives a loopback port for a connection attempt that is expected to be refused.
void tst_QFtpScripted::refusedControlConnection()
{
    const quint16 closed = freeTcpPort(QHostAddress::LocalHost);
    QFtp ftp;
    SignalLog log(&ftp);
    const int c = ftp.connectToHost(QStringLiteral("127.0.0.1"), closed);
    const int l = ftp.login();
    FTP_FAILS(log, c);
    QCOMPARE(ftp.error(), QFtp::ConnectionRefused);
    QCOMPARE(ftp.errorString(), QStringLiteral("Connecting to host failed:\nConnection refused to host 127.0.0.1"));
    // From the switch back to state 0 on, the events must be exactly the failed finish of the
    // connect (flag 1) and then done with error.
    QCOMPARE(log.events.mid(log.events.indexOf(QStringLiteral("state 0"))),
        (QStringList{"state 0", QStringLiteral("finished %1 1").arg(c), "done 1"}));
    QVERIFY(!log.hasFinished(l));
    QCOMPARE(ftp.state(), QFtp::Unconnected);
}

// Each expected value is "raw", the code, and the text as rawCommandReply delivers it. Lines of a
// multi-line reply are joined with their own line ends, and the final line loses its code. For
// example, "211-First / second / 211 Last" gives "First\r\n  second\r\nLast".
void tst_QFtpScripted::replyAssembly_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("failed");

    QTest::newRow("single line") << QByteArrayList{"200 Command okay\r\n"} << "raw 200 Command okay" << false;
    QTest::newRow("multi-line") << QByteArrayList{"211-First\r\n  second\r\n211 Last\r\n"}
                                << "raw 211 First\r\n  second\r\nLast" << false;
    QTest::newRow("multi-line in pieces") << QByteArrayList{"211-Fir", "st\r\n  sec", "ond\r\n211 La", "st\r\n"}
                                          << "raw 211 First\r\n  second\r\nLast" << false;
    // "220" with no blank after the code does not end the reply, so the reply goes on and its text
    // is "220\r\ndone".
    QTest::newRow("code without blank does not end it")
        << QByteArrayList{"220\r\n", "220 done\r\n"} << "raw 220 220\r\ndone" << false;
    // Lines ending in LF alone are accepted, and their LF is kept in the text, including after the
    // last line.
    QTest::newRow("lines ending in LF") << QByteArrayList{"200-a\n200 b\n"} << "raw 200 a\nb\n" << false;
    // Lines without three leading digits in the 1 to 5 range are skipped, and reading continues.
    // Here only "200 fine" is left.
    QTest::newRow("bad lines dropped, reading goes on")
        << QByteArrayList{"xyz\r\n099 low\r\n6 high\r\n1a0 letter\r\n20\r\n200 fine\r\n"} << "raw 200 fine" << false;
    QTest::newRow("negative") << QByteArrayList{"500 no\r\n"} << "raw 500 no" << true;
    // 202 (not implemented) counts as a refusal, just like a 5xx reply.
    QTest::newRow("202 is a refusal") << QByteArrayList{"202 not done\r\n"} << "raw 202 not done" << true;
}

void tst_QFtpScripted::replyAssembly()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QString, expected);
    QFETCH(bool, failed);

    // The reply pieces are scripted for NOOP and sent 30 ms apart, so assembly is tested across
    // reads.
    responder->scripted.insert(QStringLiteral("NOOP"), pieces);
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int id = ftp.rawCommand(QStringLiteral("NOOP"));
    QVERIFY(waitFinished(log, id));
    // Exactly one raw reply must be reported, no matter how many pieces or dropped lines the reply
    // was made of.
    QCOMPARE(log.events.filter(QRegularExpression(QStringLiteral("^raw "))), QStringList{expected});
    QCOMPARE(log.failed(id), failed);
    if (failed) {
        // Marked as the server's reply, so that a log line of the failure
        // holds its words by length only.
        const QString words = expected.section(QLatin1Char(' '), 2);
        QCOMPARE(ftp.errorString(), QStringLiteral("Command failed:\n") + words);
        const QString logged = log_mask::errorText(ftp.errorString());
        QVERIFY2(!logged.contains(words), qPrintable(logged));
    }
}

// One row per case shows which refusals end a command and which are only tolerated. A failed flag
// with an error text means the command must fail with exactly that text. An empty text means the
// command goes on.
void tst_QFtpScripted::refusedMkdirAndSize_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArrayList>("reply");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("mkdir refused: done") << "MKD" << QByteArrayList{"550 Exists.\r\n"} << false << QString();
    QTest::newRow("multi-line refusal ends") << "MKD" << QByteArrayList{"550-Cannot\r\n", "550 create it\r\n"} << true
                                             << "Creating directory failed:\nCannot\r\ncreate it";
    QTest::newRow("delete refused: failed")
        << "DELE" << QByteArrayList{"550 No such file.\r\n"} << true << "Removing file failed:\nNo such file.";
    // A 550 to the SIZE sent before APPE means there is no remote file, so the upload starts from
    // byte 0.
    QTest::newRow("size refused: from 0") << "SIZE" << QByteArrayList{"550 No such file.\r\n"} << false << QString();
    // A "550" line with no blank does not end the reply, so the text joins both lines and the
    // upload fails.
    QTest::newRow("size refusal without blank: failed")
        << "SIZE" << QByteArrayList{"550\r\n", "550 x\r\n"} << true << "Uploading file failed:\n550\r\nx";
    // ALLO is a courtesy, but for a refusal for space: nothing is sent.
    QTest::newRow("allo not needed") << "ALLO" << QByteArrayList{"202 No storage allocation necessary.\r\n"} << false
                                     << QString();
    QTest::newRow("allo not understood") << "ALLO" << QByteArrayList{"500 Unknown command.\r\n"} << false << QString();
    QTest::newRow("allo refused for space, 552")
        << "ALLO" << QByteArrayList{"552 Disk full - please upload later\r\n"} << true
        << "Uploading file failed:\nDisk full - please upload later";
    QTest::newRow("allo refused for space, 452")
        << "ALLO" << QByteArrayList{"452 Insufficient storage.\r\n"} << true << "Uploading file failed:\nInsufficient storage.";
}

// The put's overwrite flag is true only for ALLO rows. The SIZE rows therefore resume, which makes
// the engine send SIZE, while the ALLO rows overwrite and skip SIZE.
void tst_QFtpScripted::refusedMkdirAndSize()
{
    QFETCH(QString, operation);
    QFETCH(QByteArrayList, reply);
    QFETCH(bool, failed);
    QFETCH(QString, errorText);

    responder->scripted.insert(operation, reply);
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QList<QPair<qint64, qint64>> progress;
    // Records every progress report, so the SIZE rows can check that the upload counted from 0
    // toward the 700 bytes of `source`.
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 d, qint64 t) { progress << qMakePair(d, t); });
    QBuffer source;
    source.setData(QByteArray(700, 'z'));
    int id;
    if (operation == QLatin1String("MKD"))
        id = ftp.mkdir(QStringLiteral("d"));
    else if (operation == QLatin1String("DELE"))
        id = ftp.remove(QStringLiteral("f"));
    else
        id = ftp.put(&source, QStringLiteral("f"), operation == QLatin1String("ALLO"));
    QVERIFY(waitFinished(log, id));
    QCOMPARE(log.failed(id), failed);
    if (operation == QLatin1String("ALLO")) {
        // A refused ALLO must leave no STOR line and no uploaded bytes. A tolerated ALLO is
        // followed by exactly one STOR with the whole source.
        QCOMPARE(server->received().filter(QRegularExpression(QStringLiteral("^STOR "))).size(), failed ? 0 : 1);
        QCOMPARE(responder->uploaded, failed ? QByteArray() : source.data());
    }
    if (failed) {
        QCOMPARE(ftp.errorString(), errorText);
    } else if (operation == QLatin1String("SIZE")) {
        QVERIFY(progress.contains(qMakePair(qint64(0), qint64(700))));
        QCOMPARE(responder->uploaded, source.data());
    }
}

// Only CWD is refused. Mkdir "a" runs and succeeds, cd "b" fails, and mkdir "c" is dropped from
// the queue without being sent.
void tst_QFtpScripted::failureDropsQueuedCommands()
{
    responder->scripted.insert(QStringLiteral("CWD"), {"550 No.\r\n"});
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    log.events.clear();
    const int a = ftp.mkdir(QStringLiteral("a"));
    const int b = ftp.cd(QStringLiteral("b"));
    const int c = ftp.mkdir(QStringLiteral("c"));
    // Waits for "done 1", the end of the queue with an error. The 50 ms after it lets any wrongly
    // started command still show up in the event log.
    QVERIFY(waitUntil([&] { return log.events.contains(QStringLiteral("done 1")); }, 30000));
    QTest::qWait(50);
    QCOMPARE(log.events,
        (QStringList{QStringLiteral("started %1").arg(a), QStringLiteral("finished %1 0").arg(a),
            QStringLiteral("started %1").arg(b), QStringLiteral("finished %1 1").arg(b), QStringLiteral("done 1")}));
    Q_UNUSED(c)
    QVERIFY(!ftp.hasPendingCommands());
    // After the failure drops the queue, no command is current, so currentId() falls back to 0.
    QCOMPARE(ftp.currentId(), 0);
    QVERIFY(!server->received().contains(QStringLiteral("MKD c")));

    // The next command starts normally, with the error state reset.
    QCOMPARE(ftp.errorString(), QStringLiteral("Changing directory failed:\nNo."));
    bool resetAtStart = false;
    // The check runs inside commandStarted, so it sees the error state as the next command begins
    // and not after that command has finished.
    connect(&ftp, &QFtp::commandStarted, this,
        [&] { resetAtStart = ftp.errorString() == QLatin1String("Unknown error") && ftp.error() == QFtp::NoError; });
    const int d = ftp.mkdir(QStringLiteral("d"));
    QVERIFY(waitFinished(log, d));
    QVERIFY(resetAtStart);
}

void tst_QFtpScripted::memoryPutProgressBeforeAnyLine()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int before = server->received().size();
    QList<int> linesAtProgress;
    QList<QPair<qint64, qint64>> progress;
    // Each report also records how many command lines had arrived by then.
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 d, qint64 t) {
        progress << qMakePair(d, t);
        linesAtProgress << server->received().size() - before;
    });
    const QByteArray data(300, 'm');
    const int p = ftp.put(data, QStringLiteral("m.bin"));
    FTP_OK(ftp, log, p);
    QCOMPARE(progress.first(), qMakePair(qint64(0), qint64(300)));
    QCOMPARE(linesAtProgress.first(), 0);
    QCOMPARE(progress.last(), qMakePair(qint64(300), qint64(300)));
    QCOMPARE(responder->uploaded, data);

    // An empty upload reports (0, 0) and still ends.
    progress.clear();
    const int e = ftp.put(QByteArray(), QStringLiteral("e.bin"));
    FTP_OK(ftp, log, e);
    // An empty upload still reports progress, at least twice as (0, 0), and finishes with nothing
    // stored.
    QVERIFY(progress.count(qMakePair(qint64(0), qint64(0))) >= 2);
    QVERIFY(responder->uploaded.isEmpty());
}

void tst_QFtpScripted::transferModeSendsNothing()
{
    LogCapture capture;
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int before = server->received().size();
    // Switching to active mode is handled inside the engine. The 20 ms wait gives a stray line
    // time to arrive before the count is checked.
    const int t = ftp.setTransferMode(QFtp::Active);
    FTP_OK(ftp, log, t);
    QTest::qWait(20);
    QCOMPARE(server->received().size(), before);
    // The engine must log, with its usual bracketed prefix, that the transfer mode was set.
    QVERIFY(!capture.lines()
                 .filter(QRegularExpression(
                     QStringLiteral("^\\[\\d+,qftp:\\d+\\]QFtpPrivate::_q_piFinished Transfer mode set$")))
                 .isEmpty());
}

void tst_QFtpScripted::closeStates()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    log.events.clear();
    // close() on a logged-in connection goes through state 5 and then state 0, succeeds, and ends
    // with QUIT as the last received line.
    const int c = ftp.close();
    QVERIFY(waitFinished(log, c));
    QCOMPARE(log.events,
        (QStringList{QStringLiteral("started %1").arg(c), "state 5", "state 0", QStringLiteral("finished %1 0").arg(c),
            "done 0"}));
    QCOMPARE(server->received().last(), QStringLiteral("QUIT"));
}

// close() on an engine that never connected fails with NotConnected. The engine stays in state
// Closing, the state it entered when the close started.
void tst_QFtpScripted::closeWhenUnconnected()
{
    QFtp ftp;
    SignalLog log(&ftp);
    // Before any command, the error string is the generic default.
    QCOMPARE(ftp.errorString(), QStringLiteral("Unknown error"));
    const int c = ftp.close();
    QVERIFY(waitFinished(log, c));
    QCOMPARE(log.events,
        (QStringList{
            QStringLiteral("started %1").arg(c), "state 5", QStringLiteral("finished %1 1").arg(c), "done 1"}));
    QCOMPARE(ftp.errorString(), QStringLiteral("Not connected"));
    QCOMPARE(ftp.error(), QFtp::NotConnected);
    QCOMPARE(ftp.state(), QFtp::Closing);
}

// abort() with no transfer in progress must not write ABOR or any other line. The 50 ms wait gives
// such a line time to arrive.
void tst_QFtpScripted::abortWhenIdleSendsNothing()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int before = server->received().size();
    ftp.abort();
    QTest::qWait(50);
    QCOMPARE(server->received().size(), before);
}

void tst_QFtpScripted::unreadablePutSendsNothing_data()
{
    QTest::addColumn<bool>("withDevice");
    QTest::newRow("no device") << false;
    QTest::newRow("missing file") << true;
}

void tst_QFtpScripted::unreadablePutSendsNothing()
{
    QFETCH(bool, withDevice);
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int before = server->received().size();
    QFile missing(QStringLiteral("/nonexistent/none.bin"));
    // A null device and a file that cannot be opened both fail at once with the same error prefix,
    // before any command reaches the server.
    const int p = ftp.put(withDevice ? &missing : nullptr, QStringLiteral("none.bin"), false);
    FTP_FAILS(log, p);
    QVERIFY2(ftp.errorString().startsWith(QLatin1String("Uploading file failed:\nCannot read the local file: ")),
        qPrintable(ftp.errorString()));
    QTest::qWait(50);
    QCOMPARE(server->received().size(), before);
}

// Each row is a 229 reply to PASV. Only the row with a non-zero port between the bars gives the
// engine a usable data port.
void tst_QFtpScripted::extendedPassiveReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("works");
    QTest::newRow("port given") << QByteArray("229 Entering Extended Passive Mode (|||%1|).\r\n") << true;
    QTest::newRow("no port") << QByteArray("229 Entering Extended Passive Mode (|||).\r\n") << false;
    QTest::newRow("port 0") << QByteArray("229 Entering Extended Passive Mode (|||0|).\r\n") << false;
    QTest::newRow("no parenthesis") << QByteArray("229 Entering Extended Passive Mode\r\n") << false;
}

void tst_QFtpScripted::extendedPassiveReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, works);

    // Answered to PASV, the 229 reply is handled all the same.
    const quint16 dataPort = server->openDataListener();
    // The %1 placeholder is replaced with the real listener port. Rows without a placeholder are
    // sent unchanged.
    responder->scripted.insert(QStringLiteral("PASV"), {reply.replace("%1", QByteArray::number(dataPort))});
    responder->download = "payload";
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    const int g = ftp.get(QStringLiteral("f"), &sink);
    QVERIFY(waitFinished(log, g));
    // Without a port the download fails before RETR is sent, and the connection must still carry a
    // following cd.
    QCOMPARE(log.failed(g), !works);
    if (works) {
        QCOMPARE(sink.data(), QByteArray("payload"));
    } else {
        QVERIFY2(ftp.errorString().startsWith(
                     QLatin1String("Downloading file failed:\nNo data port in the server's reply: ")),
            qPrintable(ftp.errorString()));
        QVERIFY(!server->received().contains(QStringLiteral("RETR f")));
        const int cd = ftp.cd(QStringLiteral("x"));
        FTP_OK(ftp, log, cd);
    }
}

void tst_QFtpScripted::dataConnectionRefused()
{
    const quint16 closed = freeTcpPort(QHostAddress::LocalHost);
    // The port is split into its two bytes as the 227 format requires. For example, port 40000
    // gives 156 (40000 >> 8) and 64 (40000 & 0xff), because 156 * 256 + 64 = 40000.
    responder->scripted.insert(QStringLiteral("PASV"),
        {QStringLiteral("227 Entering Passive Mode (127,0,0,1,%1,%2).\r\n")
                .arg(closed >> 8)
                .arg(closed & 0xff)
                .toLatin1()});
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    const int g = ftp.get(QStringLiteral("f"), &sink);
    // The failed data connection fails only this get, with ConnectionRefused. The cd that follows
    // must still succeed on the same control connection.
    FTP_FAILS(log, g);
    QCOMPARE(ftp.error(), QFtp::ConnectionRefused);
    QCOMPARE(ftp.errorString(), QStringLiteral("Downloading file failed:\nConnection refused for data connection"));
    const int cd = ftp.cd(QStringLiteral("x"));
    FTP_OK(ftp, log, cd);
}

void tst_QFtpScripted::finalReplyWaitsForDataClose()
{
    // 226 comes while half of the file is still on its way.
    const QByteArray data = randomBytes(200000);
    // The fixed SIZE answer matches the full 200000 bytes. A download that ended at the 226 would
    // therefore also fail the size check.
    responder->remoteSize = data.size();
    // An empty script keeps the responder silent on RETR, so the handler below controls the order
    // of the data and the final reply.
    responder->scripted.insert(QStringLiteral("RETR"), {});
    QPointer<QTcpSocket> dataSocket;
    connect(server, &ScriptedFtpServer::lineReceived, this, [&](const QString& line) {
        if (!line.startsWith(QLatin1String("RETR")))
            return;
        server->send("150 Here.\r\n");
        // The handler waits here for the client's data connection and gives up if none arrives.
        if (!(dataSocket = awaitDataConnection(server)))
            return;
        dataSocket->write(data.left(100000));
        dataSocket->flush();
        // 226 goes out after only the first 100000 bytes. The remaining half follows 100 ms later,
        // and only then is the data connection closed.
        server->send("226 Transfer complete.\r\n");
        QTimer::singleShot(100, this, [&] {
            dataSocket->write(data.mid(100000));
            dataSocket->disconnectFromHost();
        });
    });
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    const int g = ftp.get(QStringLiteral("f"), &sink);
    FTP_OK(ftp, log, g);
    // The get must wait for the data connection to close, not for 226, before finishing. Otherwise
    // the sink would hold only about half of the data.
    QCOMPARE(sink.data().size(), data.size());
    QCOMPARE(sink.data(), data);
    const int cd = ftp.cd(QStringLiteral("x"));
    FTP_OK(ftp, log, cd);
}

void tst_QFtpScripted::refusedUserKeepsPasswordOutOfLog()
{
    // A 530 to USER ends the login, so PASS must never be sent and the password must never be
    // logged.
    responder->scripted.insert(QStringLiteral("USER"), {"530 Not you.\r\n"});
    LogCapture capture;
    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    const int l = ftp.login(QStringLiteral("bob"), QStringLiteral("Hunter2-secret"));
    FTP_FAILS(log, l);
    QCOMPARE(ftp.errorString(), QStringLiteral("Login failed:\nNot you."));
    QCOMPARE(server->received(), QStringList{QStringLiteral("USER bob")});
    const QStringList lines = capture.lines();
    // The USER line is logged while the password passed to login() appears in no captured log
    // line.
    QVERIFY(!lines.filter(QStringLiteral("write pendingCommands USER bob")).isEmpty());
    QVERIFY(lines.filter(QStringLiteral("Hunter2")).isEmpty());
}

void tst_QFtpScripted::serverRepliesStayOutOfLog()
{
    responder->scripted.insert(QStringLiteral("USER"), {"230 Welcome, token=TK-reply password:PW-reply\r\n"});
    LogCapture capture;
    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    const int l = ftp.login(QStringLiteral("bob"), QStringLiteral("p"));
    FTP_OK(ftp, log, l);
    const QStringList lines = capture.lines();
    QVERIFY(!lines.filter(QStringLiteral("_q_piFinished [")).isEmpty());
    QVERIFY2(lines.filter(QStringLiteral("-reply")).isEmpty(), qPrintable(lines.join('\n')));
}

void tst_QFtpScripted::activeModeFallbacksOnIpv6()
{
    if (!ipv6Loopback())
        QSKIP("no IPv6 loopback");
    // A separate server on the IPv6 loopback. The fixture's server listens only for the IPv4
    // tests.
    ScriptedFtpServer six;
    QVERIFY(six.listen(QHostAddress::LocalHostIPv6));
    AutoResponder answers(six);
    answers.scripted.insert(QStringLiteral("EPRT"), {"500 What?\r\n"});

    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(QStringLiteral("::1"), six.port());
    // The login is not waited for on its own. The raw command below is queued behind it.
    ftp.login();
    // "PORT" alone asks the engine for an active data connection: on IPv6
    // it offers EPRT, and once that is refused it has no form left.
    const int p = ftp.rawCommand(QStringLiteral("PORT"));
    FTP_FAILS(log, p);
    QCOMPARE(ftp.errorString(), QStringLiteral("Command failed:\nCannot open a data connection in active mode"));
    const QStringList eprt = six.received().filter(QStringLiteral("EPRT"));
    QCOMPARE(eprt.size(), 1);
    // On IPv6 the active request uses the extended form |2|address|port|. After its single refusal
    // the engine has no other form to try and fails the command.
    QVERIFY2(QRegularExpression(QStringLiteral("^EPRT \\|2\\|::1\\|\\d+\\|$")).match(eprt.first()).hasMatch(),
        qPrintable(eprt.first()));
    const int cd = ftp.cd(QStringLiteral("x"));
    FTP_OK(ftp, log, cd);
}

// Each row lets the server close the control connection when a given command arrives. `before` is
// a partial or preliminary reply sent first, and the QUIT row expects close() to succeed without a
// reply.
void tst_QFtpScripted::serverClosesControl_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QByteArray>("before"); // sent before the close
    QTest::addColumn<bool>("failed");
    QTest::newRow("cwd unanswered") << "CWD" << QByteArray() << true;
    QTest::newRow("half a reply") << "CWD" << QByteArray("250-Changing\r\n") << true;
    QTest::newRow("during a download") << "RETR" << QByteArray("150 Here.\r\n") << true;
    QTest::newRow("quit unanswered") << "QUIT" << QByteArray() << false;
}

void tst_QFtpScripted::serverClosesControl()
{
    QFETCH(QString, word);
    QFETCH(QByteArray, before);
    QFETCH(bool, failed);

    // An empty script silences the responder, so the handler below decides what happens before the
    // close.
    responder->scripted.insert(word, {});
    connect(server, &ScriptedFtpServer::lineReceived, this, [&](const QString& line) {
        if (!line.startsWith(word))
            return;
        if (!before.isEmpty())
            server->send(before);
        server->closeControl();
    });
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    int id;
    if (word == QLatin1String("QUIT"))
        id = ftp.close();
    else if (word == QLatin1String("RETR"))
        id = ftp.get(QStringLiteral("f"), &sink);
    else
        id = ftp.cd(QStringLiteral("d"));
    // Queued behind the command under test. When the connection drops it must never start; after a
    // successful close it must fail with NotConnected.
    const int queued = ftp.mkdir(QStringLiteral("m"));
    QVERIFY(waitFinished(log, id));
    QCOMPARE(log.failed(id), failed);
    QCOMPARE(ftp.state(), QFtp::Unconnected);
    if (failed) {
        QVERIFY2(ftp.errorString().endsWith(QLatin1String("Connection closed by the server")),
            qPrintable(ftp.errorString()));
        // In the failure rows the whole queue ends with an error, and the queued mkdir never
        // reports started.
        QVERIFY(waitUntil([&] { return log.events.contains(QStringLiteral("done 1")); }, 30000));
        QVERIFY(!log.events.contains(QStringLiteral("started %1").arg(queued)));
    } else {
        // The command behind a done Close finds no connection.
        FTP_FAILS(log, queued);
        QCOMPARE(ftp.error(), QFtp::NotConnected);
    }
}

// Each row gives the ABOR answers of a server that behaves unusually. The transfer is aborted at
// its first progress, and the commands after it must still get their own replies.
void tst_QFtpScripted::abortAgainstOddServers_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QByteArrayList>("aborReplies");
    // Ends the aborted transfer with a preliminary line, then answers ABOR.
    QTest::newRow("download: 150 then 226") << false << QByteArrayList{"150 Aborting.\r\n", "226 ABOR successful.\r\n"};
    QTest::newRow("download: one 226 only") << false << QByteArrayList{"226 ABOR successful.\r\n"};
    // Answers the cut data connection with 226 and keeps a short file.
    QTest::newRow("upload: 226 to the cut transfer") << true << QByteArrayList{"226 ABOR successful.\r\n"};
}

void tst_QFtpScripted::abortAgainstOddServers()
{
    QFETCH(bool, upload);
    QFETCH(QByteArrayList, aborReplies);

    // Scripted ABOR answers replace the responder's default 200, sent 30 ms apart.
    responder->scripted.insert(QStringLiteral("ABOR"), aborReplies);
    QPointer<QTcpSocket> dataSocket;
    if (!upload) {
        // A download that keeps its data connection open.
        responder->scripted.insert(QStringLiteral("RETR"), {});
        connect(server, &ScriptedFtpServer::lineReceived, this, [&](const QString& line) {
            if (!line.startsWith(QLatin1String("RETR")))
                return;
            server->send("150 Here.\r\n");
            // The download writes 300000 random bytes and does not close the data connection, so
            // only the abort can end the transfer.
            if ((dataSocket = awaitDataConnection(server)))
                dataSocket->write(randomBytes(300000));
        });
    }
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    bool aborted = false;
    // Aborts once, at the first report with bytes moved, so the transfer is cut in the middle.
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 done, qint64) {
        if (done > 0 && !aborted) {
            aborted = true;
            ftp.abort();
        }
    });
    QBuffer source;
    // 8 MiB (8 << 20 = 8388608 bytes), far more than an upload could finish before the first
    // progress triggers the abort.
    source.setData(randomBytes(8 << 20));
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    const int id
        = upload ? ftp.put(&source, QStringLiteral("big.bin"), true) : ftp.get(QStringLiteral("big.bin"), &sink);
    FTP_FAILS(log, id);
    QVERIFY(aborted);
    QVERIFY(waitUntil([&] { return log.events.contains(QStringLiteral("done 1")); }, 30000));

    // The abort's replies are all consumed: the next commands get their own.
    const int cd = ftp.cd(QStringLiteral("x"));
    // If an ABOR reply were left unread, the cd or the PWD would take it as its own. The PWD check
    // requires the responder's 257 text.
    FTP_OK(ftp, log, cd);
    const int pwd = ftp.rawCommand(QStringLiteral("PWD"));
    QVERIFY(waitFinished(log, pwd));
    QVERIFY(log.events.contains(QStringLiteral("raw 257 \"/x\"")));
    QVERIFY(server->received().contains(QStringLiteral("ABOR")));
}

// The type holds for the connection: a command sends it only to change it
// (or on a new connection, or after a refusal left it unknown).
void tst_QFtpScripted::typeSentOnlyWhenItChanges()
{
    // The TYPE lines seen by the server are counted after a series of downloads, a raw TYPE and a
    // listing.
    responder->download = "data";
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const auto types = [&] { return server->received().filter(QRegularExpression(QStringLiteral("^TYPE "))); };
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    int id = ftp.get(QStringLiteral("a"), &sink);
    FTP_OK(ftp, log, id);
    id = ftp.get(QStringLiteral("b"), &sink);
    FTP_OK(ftp, log, id);
    id = ftp.rawCommand(QStringLiteral("TYPE I"));
    FTP_OK(ftp, log, id);
    id = ftp.list();
    FTP_OK(ftp, log, id);
    id = ftp.get(QStringLiteral("c"), &sink);
    FTP_OK(ftp, log, id);
    QCOMPARE(types(), (QStringList{"TYPE I", "TYPE A", "TYPE I"}));
    // Refused: not known, so set again.
    responder->scripted.insert(QStringLiteral("TYPE"), {"500 Not now.\r\n"});
    id = ftp.list();
    FTP_FAILS(log, id);
    responder->scripted.remove(QStringLiteral("TYPE"));
    id = ftp.get(QStringLiteral("d"), &sink);
    FTP_OK(ftp, log, id);
    QCOMPARE(types(), (QStringList{"TYPE I", "TYPE A", "TYPE I", "TYPE A", "TYPE I"}));
}

// RNFR and RNTO, SIZE and MDTM go in one write; when the first is refused
// the second's reply is not taken for the next command's.
void tst_QFtpScripted::pairsWrittenTogether_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("firstReply");
    QTest::addColumn<QByteArray>("secondReply");
    QTest::addColumn<int>("replies"); // rawCommandReply signals
    QTest::addColumn<QString>("refusal"); // empty: the command succeeds

    QTest::newRow("rename, RNFR refused") << "rename" << QByteArray("550 No such file.\r\n")
                                          << QByteArray("503 RNFR first.\r\n") << 0 << "No such file.";
    QTest::newRow("rename") << "rename" << QByteArray("350 Go on.\r\n") << QByteArray("250 Renamed.\r\n") << 0
                            << QString();
    QTest::newRow("SIZE refused") << "size" << QByteArray("550 No such file.\r\n")
                                  << QByteArray("550 Not a plain file.\r\n") << 1 << "No such file.";
    QTest::newRow("MDTM refused") << "size" << QByteArray("213 7\r\n") << QByteArray("502 Not here.\r\n") << 2
                                  << "Not here.";
    QTest::newRow("SIZE and MDTM") << "size" << QByteArray("213 7\r\n") << QByteArray("213 20260101120000\r\n")
                                   << 2 << QString();
}

// Each row sends a pair of commands and checks three things: that both lines are written before
// the first reply, the result, and that a command given as the pair ends gets its own reply.
void tst_QFtpScripted::pairsWrittenTogether()
{
    QFETCH(QString, operation);
    QFETCH(QByteArray, firstReply);
    QFETCH(QByteArray, secondReply);
    QFETCH(int, replies);
    QFETCH(QString, refusal);

    const bool rename = operation == QLatin1String("rename");
    const QStringList lines = rename ? QStringList{QStringLiteral("RNFR a "), QStringLiteral("RNTO b ")}
                                     : QStringList{QStringLiteral("SIZE a "), QStringLiteral("MDTM a ")};
    // Both replies only once the second line came (so it was written before
    // the first was answered), in one piece (so both arrive in one read).
    responder->scripted.insert(lines.at(0).left(4), {});
    // The first word is scripted silent, and the second word answers with both replies in one
    // piece. The client can only get a reply if it wrote both lines before hearing back.
    responder->scripted.insert(lines.at(1).left(4), {firstReply + secondReply});
    responder->scripted.insert(QStringLiteral("NOOP"), {"200 Still here.\r\n"});
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QStringList texts;
    connect(&ftp, &QFtp::rawCommandReply, this, [&](int, const QString& text) { texts << text; });
    const int before = server->received().size();
    const int id = rename ? ftp.rename(QStringLiteral("a "), QStringLiteral("b ")) : ftp.rawCommands(lines);
    // The next command, given as the pair ends (as the job does), hears its
    // own reply, not a late one of the pair.
    int next = -1;
    QStringList nextTexts;
    QString pairError;
    // The NOOP is issued from inside commandFinished for the pair, so it is queued while any reply
    // to the pair's second line may still be unread.
    connect(&ftp, &QFtp::commandFinished, this, [&](int finished) {
        if (finished != id)
            return;
        pairError = ftp.errorString();
        next = ftp.rawCommand(QStringLiteral("NOOP"));
        connect(&ftp, &QFtp::rawCommandReply, this, [&](int, const QString& text) { nextTexts << text; });
    });
    if (refusal.isEmpty()) {
        FTP_OK(ftp, log, id);
    } else {
        FTP_FAILS(log, id);
        QVERIFY2(pairError.endsWith(refusal), qPrintable(pairError));
    }
    QCOMPARE(texts.mid(0, replies).size(), replies);
    QVERIFY(next > 0);
    FTP_OK(ftp, log, next);
    QCOMPARE(nextTexts, QStringList{QStringLiteral("Still here.")});
    // Exactly the two lines of the pair and then NOOP: a refused first line does not stop the
    // second from being sent.
    QCOMPARE(server->received().mid(before), lines + QStringList{QStringLiteral("NOOP")});
}

// Once a passive line has brought a data connection, RETR goes in one write
// with the next one: the server answers PASV here only after RETR came. A
// refused PASV, or a data connection that fails, leaves RETR's late reply
// to no later command.
void tst_QFtpScripted::retrieveWrittenBehindPassive_data()
{
    QTest::addColumn<QString>("passive"); // "answered", "refused", "no connection"
    QTest::addColumn<QByteArray>("retrieveReply"); // to the RETR written ahead, when it fails
    QTest::addColumn<QString>("refusal"); // empty: the download succeeds

    QTest::newRow("answered") << "answered" << QByteArray() << QString();
    QTest::newRow("PASV refused") << "refused" << QByteArray("425 Use PORT or PASV first.\r\n")
                                  << "Downloading file failed:\nNot now.";
    QTest::newRow("data connection refused")
        << "no connection" << QByteArray("425 Failed to establish connection.\r\n")
        << "Downloading file failed:\nConnection refused for data connection";
}

void tst_QFtpScripted::retrieveWrittenBehindPassive()
{
    QFETCH(QString, passive);
    QFETCH(QByteArray, retrieveReply);
    QFETCH(QString, refusal);

    const QByteArray data = randomBytes(3000);
    responder->download = data;
    responder->scripted.insert(QStringLiteral("NOOP"), {"200 Still here.\r\n"});
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    // The first download of the connection waits for PASV's reply.
    QBuffer first;
    first.open(QIODevice::WriteOnly);
    // The known size is passed, so no SIZE is sent. This first get of the connection still waits
    // for PASV's reply before sending RETR.
    const int g1 = ftp.get(QStringLiteral("a"), &first, QFtp::Binary, data.size());
    FTP_OK(ftp, log, g1);
    QCOMPARE(first.data(), data);

    // The next one: PASV is answered only once RETR is there too.
    const quint16 closed = freeTcpPort(QHostAddress::LocalHost);
    // From here on PASV and RETR are silent in the responder, and the handler answers both once
    // RETR has arrived.
    responder->scripted.insert(QStringLiteral("PASV"), {});
    responder->scripted.insert(QStringLiteral("RETR"), {});
    bool retrieveAhead = false;
    connect(server, &ScriptedFtpServer::lineReceived, this, [&](const QString& line) {
        if (!line.startsWith(QLatin1String("RETR")))
            return;
        // Checks that the line just before RETR was PASV, which shows that RETR was written
        // without waiting for the passive reply.
        retrieveAhead = server->received().mid(server->received().size() - 2, 1) == QStringList{QStringLiteral("PASV")};
        if (passive == QLatin1String("refused")) {
            // The refusal of PASV and the 425 for the RETR already written go out in one write, so
            // the engine must account for a reply to RETR that it will not use.
            server->send("500 Not now.\r\n" + retrieveReply);
        } else if (passive == QLatin1String("no connection")) {
            // A passive reply that points at a port where nothing is listening. The 425 for RETR
            // follows 200 ms later.
            server->send(QStringLiteral("227 Entering Passive Mode (127,0,0,1,%1,%2).\r\n")
                             .arg(closed >> 8)
                             .arg(closed & 0xff)
                             .toLatin1());
            // The server gives up waiting for the connection a moment later.
            QTimer::singleShot(200, server, [this, retrieveReply] { server->send(retrieveReply); });
        } else {
            server->openDataListener();
            // The passive reply and 150 come in one write. 226 follows only after the data
            // connection has closed.
            server->send(server->pasvReply() + "150 Here it comes.\r\n");
            QTcpSocket* dataSocket = awaitDataConnection(server);
            QVERIFY(dataSocket);
            dataSocket->write(data);
            connect(dataSocket, &QTcpSocket::disconnected, this, [this] { server->send("226 Done.\r\n"); });
            dataSocket->disconnectFromHost();
        }
    });
    QBuffer second;
    second.open(QIODevice::WriteOnly);
    const int g2 = ftp.get(QStringLiteral("b"), &second, QFtp::Binary, data.size());
    if (refusal.isEmpty()) {
        FTP_OK(ftp, log, g2);
        QCOMPARE(second.data(), data);
    } else {
        FTP_FAILS(log, g2);
        QCOMPARE(ftp.errorString(), refusal);
    }
    QVERIFY(retrieveAhead);
    // The next command hears its own reply, not RETR's.
    QTest::qWait(300);
    QStringList texts;
    connect(&ftp, &QFtp::rawCommandReply, this, [&](int, const QString& text) { texts << text; });
    const int next = ftp.rawCommand(QStringLiteral("NOOP"));
    FTP_OK(ftp, log, next);
    // NOOP must receive only its own text. A left-over RETR reply would appear here first.
    QCOMPARE(texts, QStringList{QStringLiteral("Still here.")});
}

// `sent` is the number of bytes the server delivers. The error text appears only when the bytes
// held plus the bytes received differ from the size the server reported.
void tst_QFtpScripted::downloadSizeChecked_data()
{
    QTest::addColumn<QByteArray>("held"); // already in the device
    QTest::addColumn<QByteArray>("sizeReply");
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QString>("errorText"); // empty: done
    QTest::addColumn<qint64>("known"); // the size the caller gives; -1: SIZE asks

    const QString mismatch
        = QStringLiteral("Downloading file failed:\nReceived %1 bytes of a file whose size is %2 bytes");
    QTest::newRow("exact") << QByteArray() << QByteArray("213 100\r\n") << 100 << false << QString() << qint64(-1);
    // No resume, 50 bytes received against a reported 100, so the get fails with "Received 50 ...
    // 100".
    QTest::newRow("short") << QByteArray() << QByteArray("213 100\r\n") << 50 << false << mismatch.arg(50).arg(100) << qint64(-1);
    QTest::newRow("long") << QByteArray() << QByteArray("213 100\r\n") << 150 << false << mismatch.arg(150).arg(100) << qint64(-1);
    QTest::newRow("resume exact") << QByteArray(40, 'h') << QByteArray("213 100\r\n") << 60 << false << QString() << qint64(-1);
    // 40 held plus 50 received is 90, which does not match the reported 100, so the error names
    // 90.
    QTest::newRow("resume short") << QByteArray(40, 'h') << QByteArray("213 100\r\n") << 50 << false
                                  << mismatch.arg(90).arg(100) << qint64(-1);
    // When SIZE is refused or fails, the size stays unknown and no count is checked, so 50 bytes
    // are accepted.
    QTest::newRow("size refused: not known")
        << QByteArray() << QByteArray("550 No size.\r\n") << 50 << false << QString() << qint64(-1);
    QTest::newRow("size failed: not known")
        << QByteArray() << QByteArray("502 No SIZE.\r\n") << 50 << false << QString() << qint64(-1);
    // In ASCII mode line-end conversion can change the count, so 104 bytes against 100 are not an
    // error.
    QTest::newRow("ascii differs") << QByteArray() << QByteArray("213 100\r\n") << 104 << true << QString() << qint64(-1);
    // A size the caller has just read is not asked again, and holds as well.
    QTest::newRow("known, exact") << QByteArray() << QByteArray() << 100 << false << QString() << qint64(100);
    QTest::newRow("known, short") << QByteArray() << QByteArray() << 50 << false << mismatch.arg(50).arg(100)
                                  << qint64(100);
    // 40 held plus 60 received matches the given 100. REST 40 is sent while SIZE is not.
    QTest::newRow("known, resume exact") << QByteArray(40, 'h') << QByteArray() << 60 << false << QString()
                                         << qint64(100);
}

void tst_QFtpScripted::downloadSizeChecked()
{
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, sizeReply);
    QFETCH(int, sent);
    QFETCH(bool, ascii);
    QFETCH(QString, errorText);
    QFETCH(qint64, known);

    if (known < 0)
        responder->scripted.insert(QStringLiteral("SIZE"), {sizeReply});
    responder->download = randomBytes(sent);
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QBuffer sink;
    sink.setData(held);
    // The sink already holds `held` and appends, so a resumed download's REST comes from the 40
    // held bytes.
    sink.open(QIODevice::WriteOnly | QIODevice::Append);
    const int before = server->received().size();
    const int g = known < 0 ? ftp.get(QStringLiteral("f"), &sink, ascii ? QFtp::Ascii : QFtp::Binary)
                            : ftp.get(QStringLiteral("f"), &sink, QFtp::Binary, known);
    QVERIFY(waitFinished(log, g));
    // With a known size no SIZE is sent, and REST appears only when bytes are already held, as
    // "REST 40" for the resume row.
    if (known >= 0) {
        const QStringList lines = server->received().mid(before);
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^SIZE "))).size(), 0);
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^REST "))),
            held.isEmpty() ? QStringList() : QStringList{QStringLiteral("REST %1").arg(held.size())});
    }
    QVERIFY2(log.failed(g) == !errorText.isEmpty(), qPrintable(ftp.errorString()));
    if (!errorText.isEmpty())
        QCOMPARE(ftp.errorString(), errorText);
    // What came stays, as after other failures.
    QCOMPARE(sink.data(), held + responder->download);
}

void tst_QFtpScripted::unboundedReplies_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("errorText");

    // Grows by 11 bytes at a time until it reaches at least 200000 bytes. No line begins with "211
    // ", so the reply never ends.
    QByteArray endless = "211-Start\r\n";
    while (endless.size() < 200000)
        endless += " and more\r\n";
    // 200000 bytes with no line end at all, which is more than the 65536-byte limit on a control
    // reply.
    QTest::newRow("line without an end") << "NOOP" << QByteArray(200000, 'x')
                                         << "Command failed:\nThe server's reply is longer than 65536 bytes";
    QTest::newRow("multi-line reply without an end")
        << "NOOP" << endless << "Command failed:\nThe server's reply is longer than 65536 bytes";
    // The same bytes sent over the data connection of a listing hit the 32768-byte limit on one
    // listing line.
    QTest::newRow("listing line without an end")
        << "LIST" << QByteArray(200000, 'x')
        << "Listing directory failed:\nA listing line from the server is longer than 32768 bytes";
}

void tst_QFtpScripted::unboundedReplies()
{
    QFETCH(QString, word);
    QFETCH(QByteArray, reply);
    QFETCH(QString, errorText);

    QPointer<QTcpSocket> dataSocket;
    // For LIST the data connection is never closed by the server, so only the engine's limit can
    // end the listing.
    if (word == QLatin1String("LIST")) {
        // The data connection stays open while it sends.
        responder->scripted.insert(word, {});
        connect(server, &ScriptedFtpServer::lineReceived, this, [&](const QString& line) {
            if (!line.startsWith(word))
                return;
            server->send("150 Here.\r\n");
            if (!(dataSocket = awaitDataConnection(server)))
                return;
            // 226 goes out only if the client drops the data connection, which it does when it
            // gives up on the listing.
            connect(dataSocket, &QTcpSocket::disconnected, this, [this] { server->send("226 Done.\r\n"); });
            dataSocket->write(reply);
        });
    } else {
        responder->scripted.insert(word, {reply});
    }
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int id = word == QLatin1String("LIST") ? ftp.list() : ftp.rawCommand(word);
    FTP_FAILS(log, id);
    QCOMPARE(ftp.errorString(), errorText);
    // A control reply that is too long leaves the connection unusable. A listing that is too long
    // fails only its own command, and a cd afterward still succeeds.
    if (word != QLatin1String("LIST")) {
        // The conversation cannot go on after such a reply.
        QCOMPARE(ftp.state(), QFtp::Unconnected);
    } else {
        const int cd = ftp.cd(QStringLiteral("x"));
        FTP_OK(ftp, log, cd);
    }
}

void tst_QFtpScripted::activeReplyBeforeDataConnection()
{
    // The final reply comes before the server has even connected back.
    const QByteArray data = randomBytes(100000);
    QHostAddress clientAddress;
    quint16 clientPort = 0;
    // Active mode: the raw PORT is accepted, and RETR is silent in the responder so the handler
    // below can answer it.
    responder->scripted.insert(QStringLiteral("PORT"), {"200 PORT ok.\r\n"});
    responder->scripted.insert(QStringLiteral("RETR"), {});
    QTcpSocket back;
    connect(server, &ScriptedFtpServer::lineReceived, this, [&](const QString& line) {
        if (line.startsWith(QLatin1String("PORT "))) {
            const QStringList n = line.mid(5).split(QLatin1Char(','));
            clientAddress = QHostAddress(QStringList(n.mid(0, 4)).join(QLatin1Char('.')));
            clientPort = quint16(n.value(4).toUInt() * 256 + n.value(5).toUInt());
        } else if (line.startsWith(QLatin1String("RETR"))) {
            // 150 and 226 in one write, both sent before the server connects back. The data
            // follows 200 ms later on a connection to the client's PORT address.
            server->send("150 Here.\r\n226 Transfer complete.\r\n");
            QTimer::singleShot(200, this, [&] {
                back.connectToHost(clientAddress, clientPort);
                if (back.waitForConnected(5000)) {
                    back.write(data);
                    back.disconnectFromHost();
                }
            });
        }
    });
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QByteArray received;
    // Raw transfers hand their bytes to the caller through readyRead. The readAll() after the
    // finish picks up bytes that no signal delivered.
    connect(&ftp, &QFtp::readyRead, this, [&] { received += ftp.readAll(); });
    ftp.rawCommand(QStringLiteral("PORT"));
    const int g = ftp.rawCommand(QStringLiteral("RETR f"));
    // The raw RETR must not finish on the early 226. It must wait until the data connection has
    // delivered all 100000 bytes and closed.
    FTP_OK(ftp, log, g);
    received += ftp.readAll();
    QCOMPARE(received.size(), data.size());
    QCOMPARE(received, data);
}

// QFTP_LOG must not evaluate its argument unless the root category allows DEBUG. The counter in
// the lambda shows whether the message was built.
void tst_QFtpScripted::logMessagesBuiltOnlyWhenDebugIsOn()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    const log4cpp::Priority::Value before = root.getPriority();
    int built = 0;
    const auto message = [&built] {
        ++built;
        return QStringLiteral("costly");
    };
    root.setPriority(log4cpp::Priority::INFO);
    // At INFO the argument is never evaluated, so the count stays 0.
    QFTP_LOG(message());
    QCOMPARE(built, 0);
    root.setPriority(log4cpp::Priority::DEBUG);
    QFTP_LOG(message());
    QCOMPARE(built, 1);
    // Restores the previous root priority so later tests log as before.
    root.setPriority(before);
}

// Runs the test class with a non-GUI application object, which is enough for sockets, timers and
// threads.
QTEST_GUILESS_MAIN(tst_QFtpScripted)
#include "tst_qftp_scripted.moc"
