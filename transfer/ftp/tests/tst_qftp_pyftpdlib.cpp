// The engine against Debian's pyftpdlib, which records every command line
// it receives and plays the faults a test asks for.

#include <QBuffer>
#include <QDir>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "ftppeers.h"
#include "ftptestutil.h"
#include "qftp.h"

namespace {

// A source that cannot seek: its bytes come out in pieces over time, and
// its end is announced with readChannelFinished.
class TrickleSource : public QIODevice
{
public:
    explicit TrickleSource(const QByteArray& data)
        : m_data(data)
    { }
    // Reports the device as sequential, so Qt treats it as a stream that cannot seek and has no
    // fixed size; readiness comes only from readyRead and bytesAvailable.
    bool isSequential() const override { return true; }
    // End comes only once offerNext has run out of data and every offered byte has been read; an
    // empty buffer before that means "wait for more", not end.
    bool atEnd() const override { return m_finished && m_sent == m_offered; }
    // Bytes offered but not yet read, plus whatever the QIODevice base class has already buffered,
    // since sequentialPut opens the device without Unbuffered.
    qint64 bytesAvailable() const override { return m_offered - m_sent + QIODevice::bytesAvailable(); }

    // Each call releases up to 50000 more bytes, emits readyRead and schedules itself 5 ms later,
    // so one call starts a self-sustaining chain. For 300000 bytes the first six calls offer 50000
    // each, and the seventh marks the end and emits readChannelFinished.
    void offerNext()
    {
        if (m_offered < m_data.size()) {
            // Clamps the last step, so a size that is not a multiple of 50000 ends exactly at the
            // data's end.
            m_offered = qMin<qint64>(m_data.size(), m_offered + 50000);
            emit readyRead();
            QTimer::singleShot(5, this, [this] { offerNext(); });
        } else {
            m_finished = true;
            emit readChannelFinished();
        }
    }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        // Nothing unread: returns 0 while more may still come, and -1, the QIODevice signal for
        // end, only after offerNext has finished.
        if (m_sent == m_offered)
            return m_finished ? -1 : 0;
        // Copies no more than has been offered, even when the caller asks for more, so reads
        // follow the trickle's pace.
        const qint64 n = qMin(max, m_offered - m_sent);
        memcpy(out, m_data.constData() + m_sent, size_t(n));
        m_sent += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_offered = 0;
    qint64 m_sent = 0;
    bool m_finished = false;
};

// Returns the lines from the first exact match of `first` onward, or an empty list if no line
// matches; callers use it to skip the login lines ahead of the transfer.
QByteArrayList fromFirst(const QByteArrayList& lines, const QByteArray& first)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i) == first)
            return lines.mid(i);
    }
    return {};
}

// Binding the IPv6 loopback on port 0 (any free port) shows whether this host has ::1 at all; the
// probe stops listening when it goes out of scope.
bool ipv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

} // namespace

class tst_QFtpPyftpdlib : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void getSequence_data();
    void getSequence();
    void putSequences_data();
    void putSequences();
    void sequentialPut();
    void listing();
    void listMissingPathFails();
    void wrongPassword();
    void refusedUtf8FailsLogin();
    void announcedPassiveHostIgnored();
    void ipv6UsesEpsv();
    void ipv6EpsvRefusedFallsBack();
    void rawSizeKeepsTheServersReply_data();
    void rawSizeKeepsTheServersReply();
    void quietByDefault();
    void cutDataConnectionIsToldFromThisEnd_data();
    void cutDataConnectionIsToldFromThisEnd();
    void argumentNeverSplitsACommand_data();
    void argumentNeverSplitsACommand();

private:
    // Connects and logs in, waiting only on the login id; true only if the login finished without
    // failing.
    bool open(QFtp& ftp, SignalLog& log, const PyFtpPeer& server);
    // Puts `data` on `server` as `name`, then downloads it `times` times in
    // one session and checks every copy.
    void roundTrip(const PyFtpPeer& server, const QString& name, int times = 1);

    // Shared by the tests that need no special server options; it is started once in initTestCase
    // and stopped in cleanupTestCase.
    PyFtpPeer peer;
    TestAppFolder appFolder;
    // Holds the client-side files that uploads read from and downloads write into.
    QTemporaryDir local;
};

void tst_QFtpPyftpdlib::initTestCase()
{
    // Registers QUrlInfo with Qt's meta-type system, so the listInfo signal's argument can pass
    // through it.
    qRegisterMetaType<QUrlInfo>();
    QVERIFY2(peer.start(), qPrintable(peer.errorString()));
}

void tst_QFtpPyftpdlib::cleanupTestCase()
{
    peer.stop();
}

bool tst_QFtpPyftpdlib::open(QFtp& ftp, SignalLog& log, const PyFtpPeer& server)
{
    ftp.connectToHost(server.address(), server.port());
    const int id = ftp.login();
    return waitFinished(log, id) && !log.failed(id);
}

void tst_QFtpPyftpdlib::roundTrip(const PyFtpPeer& server, const QString& name, int times)
{
    // Each round trip uses fresh random data of a size that depends on `times`; the server copy is
    // written directly into its root before the session begins.
    const QByteArray data = randomBytes(40000 + times);
    QVERIFY(writeFile(server.root() + QLatin1Char('/') + name, data));
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, server));
    // The buffers are children of ftp, so they are destroyed with it after the comparisons below.
    QList<QBuffer*> sinks;
    int last = 0;
    // Every get is queued before any waiting, so all downloads run in one session; waiting on the
    // last id covers the earlier ones, which run before it.
    for (int i = 0; i < times; ++i) {
        sinks << new QBuffer(&ftp);
        sinks.last()->open(QIODevice::WriteOnly);
        last = ftp.get(name, sinks.last());
    }
    QVERIFY(waitFinished(log, last));
    // A "done 1" entry in the log would mean the session ended in error; if it appears, the
    // message shows ftp's errorString.
    QVERIFY2(!log.events.contains(QStringLiteral("done 1")), qPrintable(ftp.errorString()));
    for (QBuffer* sink : qAsConst(sinks))
        QCOMPARE(sink->data(), data);
}

void tst_QFtpPyftpdlib::getSequence_data()
{
    // Number of leading bytes already present in the local file before the download starts.
    QTest::addColumn<int>("partial");
    QTest::newRow("fresh") << 0;
    QTest::newRow("resumed") << 4321;
}

void tst_QFtpPyftpdlib::getSequence()
{
    QFETCH(int, partial);
    const QByteArray data = randomBytes(100000);
    const QString name = QStringLiteral("get-%1.bin").arg(partial);
    QVERIFY(writeFile(peer.root() + QLatin1Char('/') + name, data));
    const QString path = local.filePath(name);
    // The local file starts with the first `partial` bytes and is opened for Append below, so the
    // download must resume at that offset. For "resumed", REST 4321 is expected and the remaining
    // 95679 bytes complete the file.
    QVERIFY(writeFile(path, data.left(partial)));

    peer.clearReceived();
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, peer));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    const int g = ftp.get(name, &file);
    FTP_OK(ftp, log, g);
    file.close();
    QCOMPARE(readFile(path), data);

    const QByteArray n = name.toLatin1();
    // REST is sent even for a fresh download, as "REST 0". The login lines are part of the list
    // because clearReceived runs before open.
    const QByteArrayList expected{"USER anonymous", "PASS guestuser@", "OPTS UTF8 ON", "TYPE I",
        "REST " + QByteArray::number(partial), "SIZE " + n, "PASV", "RETR " + n};
    QCOMPARE(peer.receivedLines(), expected);
}

void tst_QFtpPyftpdlib::putSequences_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("onServer");
    QTest::addColumn<QByteArrayList>("expected");

    // ALLO asks for the room of what is still to come.
    QTest::newRow("resume") << "resume" << 3000
                            << QByteArrayList{"TYPE I", "SIZE put.bin", "PASV", "ALLO 47000", "APPE put.bin"};
    // onServer -1 means no remote file exists, so the ALLO covers the whole 50000 bytes.
    QTest::newRow("resume, nothing on the server")
        << "resume" << -1 << QByteArrayList{"TYPE I", "SIZE put.bin", "PASV", "ALLO 50000", "APPE put.bin"};
    // Overwriting skips SIZE and reserves the full size, whatever the 80000-byte file on the
    // server holds.
    QTest::newRow("overwrite") << "overwrite" << 80000
                               << QByteArrayList{"TYPE I", "PASV", "ALLO 50000", "STOR put.bin"};
    QTest::newRow("memory") << "memory" << 80000 << QByteArrayList{"TYPE I", "PASV", "ALLO 50000", "STOR put.bin"};
    // The caller knows the size (a server without SIZE lists it).
    QTest::newRow("append at a known size")
        << "append" << 3000 << QByteArrayList{"TYPE I", "PASV", "ALLO 47000", "APPE put.bin"};
}

void tst_QFtpPyftpdlib::putSequences()
{
    QFETCH(QString, kind);
    QFETCH(int, onServer);
    QFETCH(QByteArrayList, expected);

    const QByteArray data = randomBytes(50000);
    const QString remotePath = peer.root() + QStringLiteral("/put.bin");
    QFile::remove(remotePath);
    // For resume and append the server copy is a true prefix of the data, so appending the rest
    // rebuilds it. For overwrite and memory, unrelated bytes are placed there, which the transfer
    // must replace.
    const bool resumes = kind == QLatin1String("resume") || kind == QLatin1String("append");
    if (onServer >= 0)
        QVERIFY(writeFile(remotePath, resumes ? data.left(onServer) : randomBytes(onServer)));
    const QString path = local.filePath(QStringLiteral("put.bin"));
    QVERIFY(writeFile(path, data));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, peer));
    // Cleared after login, so the expected lists start at the transfer's own commands.
    peer.clearReceived();
    QFile file(path);
    // Chooses the call under test: put from a QByteArray, append from a file at the caller's
    // offset, or put from a file where the flag picks overwrite (true) or resume (false). For
    // "append at a known size", 3000 yields ALLO 47000.
    const int p = kind == QLatin1String("memory") ? ftp.put(data, QStringLiteral("put.bin"))
        : kind == QLatin1String("append")
        ? ftp.append(&file, QStringLiteral("put.bin"), onServer)
        : ftp.put(&file, QStringLiteral("put.bin"), kind == QLatin1String("overwrite"));
    FTP_OK(ftp, log, p);
    QCOMPARE(readFile(remotePath), data);
    QCOMPARE(peer.receivedLines(), expected);
}

void tst_QFtpPyftpdlib::sequentialPut()
{
    const QByteArray data = randomBytes(300000);
    TrickleSource source(data);
    // Opened buffered, unlike RecordingSource uploads, so the base class's buffer takes part in
    // bytesAvailable.
    QVERIFY(source.open(QIODevice::ReadOnly));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, peer));
    peer.clearReceived();
    // When the put command starts, offerNext is first called 20 ms later; it then reschedules
    // itself until the source ends. Only one command is started after login, so only one chain
    // runs.
    connect(
        &ftp, &QFtp::commandStarted, &source, [&] { QTimer::singleShot(20, &source, [&] { source.offerNext(); }); });
    const int p = ftp.put(&source, QStringLiteral("stream.bin"), true);
    FTP_OK(ftp, log, p);
    QCOMPARE(readFile(peer.root() + QStringLiteral("/stream.bin")), data);
    // Unlike the sized uploads in putSequences, the expected lines hold no ALLO, and no SIZE
    // because this put overwrites.
    QCOMPARE(peer.receivedLines(), (QByteArrayList{"TYPE I", "PASV", "STOR stream.bin"}));
}

void tst_QFtpPyftpdlib::listing()
{
    // Creates both "listed" and its subdirectory, giving the listing one directory entry next to
    // the file written below.
    QDir(peer.root()).mkpath(QStringLiteral("listed/sub"));
    QVERIFY(writeFile(peer.root() + QStringLiteral("/listed/f.txt"), randomBytes(1234)));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, peer));
    QList<QUrlInfo> entries;
    connect(&ftp, &QFtp::listInfo, this, [&](const QUrlInfo& i) { entries << i; });
    peer.clearReceived();
    const int ls = ftp.list(QStringLiteral("listed"));
    FTP_OK(ftp, log, ls);
    // A listing is fetched in ASCII mode, unlike the binary transfers elsewhere.
    QCOMPARE(peer.receivedLines(), (QByteArrayList{"TYPE A", "PASV", "LIST listed"}));

    // Sorted by name so the checks do not depend on the order the server lists entries in.
    std::sort(entries.begin(), entries.end(), [](const QUrlInfo& a, const QUrlInfo& b) { return a.name() < b.name(); });
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).name(), QStringLiteral("f.txt"));
    QCOMPARE(entries.at(0).size(), qint64(1234));
    QVERIFY(entries.at(0).isFile());
    QCOMPARE(entries.at(1).name(), QStringLiteral("sub"));
    QVERIFY(entries.at(1).isDir());
}

void tst_QFtpPyftpdlib::listMissingPathFails()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, peer));
    const int ls = ftp.list(QStringLiteral("missing"));
    FTP_FAILS(log, ls);
    // The error text starts with the engine's own heading for a failed listing, followed by the
    // server's reason.
    QVERIFY2(ftp.errorString().startsWith(QLatin1String("Listing directory failed:\n")), qPrintable(ftp.errorString()));
}

void tst_QFtpPyftpdlib::wrongPassword()
{
    // A server of its own with one named account, so a wrong password can be refused.
    PyFtpPeer guarded;
    PyFtpPeer::Options options;
    options.user = QStringLiteral("alice");
    options.password = QStringLiteral("right-Secret-7");
    QVERIFY2(guarded.start(options), qPrintable(guarded.errorString()));

    // Collects the engine's log lines from both logins below, for the format and masking checks.
    LogCapture capture;
    {
        QFtp ftp;
        SignalLog log(&ftp);
        ftp.connectToHost(guarded.address(), guarded.port());
        const int l = ftp.login(QStringLiteral("alice"), QStringLiteral("wrong-Secret-9"));
        FTP_FAILS(log, l);
        QCOMPARE(ftp.errorString(), QStringLiteral("Login failed:\nAuthentication failed."));
        QVERIFY(ftp.state() != QFtp::LoggedIn);
    }
    {
        QFtp ftp;
        SignalLog log(&ftp);
        ftp.connectToHost(guarded.address(), guarded.port());
        const int l = ftp.login(QStringLiteral("alice"), QStringLiteral("right-Secret-7"));
        FTP_OK(ftp, log, l);
        QCOMPARE(ftp.state(), QFtp::LoggedIn);
    }

    const QStringList lines = capture.lines();
    QVERIFY(!lines.isEmpty());
    // Every log line must begin with a bracketed prefix: a number, then "qftp:" and a number.
    static const QRegularExpression format(QStringLiteral("^\\[\\d+,qftp:\\d+\\]"));
    for (const QString& line : lines) {
        QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        // Both passwords contain "Secret", so this check covers the failed attempt and the
        // successful one.
        QVERIFY2(!line.contains(QLatin1String("Secret")), qPrintable(line));
    }
    // The command's own CR is escaped in the log; its LF ends the line.
    QCOMPARE(lines.filter(QStringLiteral("write pendingCommands PASS ****\\x0d")).size(), 2);
    // The user name is logged unmasked, unlike the password.
    QVERIFY(!lines.filter(QStringLiteral("write pendingCommands USER alice")).isEmpty());
}

void tst_QFtpPyftpdlib::refusedUtf8FailsLogin()
{
    PyFtpPeer stock;
    PyFtpPeer::Options options;
    // This server runs with stockOpts set; against it the login command fails, even though the log
    // records a change to state 4 (QFtp::LoggedIn).
    options.stockOpts = true;
    QVERIFY2(stock.start(options), qPrintable(stock.errorString()));

    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(stock.address(), stock.port());
    const int l = ftp.login();
    FTP_FAILS(log, l);
    QVERIFY(log.events.contains(QStringLiteral("state 4")));
    QVERIFY2(ftp.errorString().startsWith(QLatin1String("Login failed:\n")), qPrintable(ftp.errorString()));
}

void tst_QFtpPyftpdlib::announcedPassiveHostIgnored()
{
    PyFtpPeer natted;
    PyFtpPeer::Options options;
    options.masquerade = QStringLiteral("192.0.2.1"); // a documentation address: unreachable
    QVERIFY2(natted.start(options), qPrintable(natted.errorString()));

    LogCapture capture;
    roundTrip(natted, QStringLiteral("n.bin"));
    // The round trip succeeding shows the data connection did not go to the unreachable announced
    // host; the log records that the host differed.
    QVERIFY(!capture.lines().filter(QStringLiteral("passive host 192.0.2.1 differs")).isEmpty());
}

void tst_QFtpPyftpdlib::ipv6UsesEpsv()
{
    // Skips rather than fails on hosts where ::1 cannot be bound.
    if (!ipv6Loopback())
        QSKIP("no IPv6 loopback");
    PyFtpPeer six;
    PyFtpPeer::Options options;
    options.address = QStringLiteral("::1");
    QVERIFY2(six.start(options), qPrintable(six.errorString()));
    roundTrip(six, QStringLiteral("six.bin"));
    // fromFirst drops the login lines; over IPv6 the engine asks for EPSV where IPv4 uses PASV.
    QCOMPARE(fromFirst(six.receivedLines(), "TYPE I"),
        (QByteArrayList{"TYPE I", "REST 0", "SIZE six.bin", "EPSV", "RETR six.bin"}));
}

void tst_QFtpPyftpdlib::ipv6EpsvRefusedFallsBack()
{
    if (!ipv6Loopback())
        QSKIP("no IPv6 loopback");
    PyFtpPeer old;
    PyFtpPeer::Options options;
    options.address = QStringLiteral("::1");
    options.refuseEpsv = true;
    options.masquerade = QStringLiteral("127.0.0.1"); // 227 needs an IPv4 form
    QVERIFY2(old.start(options), qPrintable(old.errorString()));
    // Two downloads in one session, so the expected lines show whether the EPSV refusal is
    // remembered for the second.
    roundTrip(old, QStringLiteral("old.bin"), 2);
    // The refusal costs one round, once: the next transfer asks for PASV
    // (and the type holds).
    QCOMPARE(fromFirst(old.receivedLines(), "TYPE I"),
        (QByteArrayList{"TYPE I", "REST 0", "SIZE old.bin", "EPSV", "PASV", "RETR old.bin", "REST 0", "SIZE old.bin",
            "PASV", "RETR old.bin"}));
}

void tst_QFtpPyftpdlib::rawSizeKeepsTheServersReply_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The code and text are what the SIZE reply carries; for 550 the text is not compared.
    QTest::newRow("present") << "sized.bin" << 213 << "1234";
    QTest::newRow("empty") << "empty.bin" << 213 << "0";
    QTest::newRow("missing") << "missing.bin" << 550 << "";
}

void tst_QFtpPyftpdlib::rawSizeKeepsTheServersReply()
{
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, text);
    // Both files are written for every row, so each row finds the same server contents.
    QVERIFY(writeFile(peer.root() + QStringLiteral("/sized.bin"), randomBytes(1234)));
    QVERIFY(writeFile(peer.root() + QStringLiteral("/empty.bin"), QByteArray()));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, peer));
    QList<QPair<int, QString>> replies;
    connect(&ftp, &QFtp::rawCommandReply, this, [&](int c, const QString& t) { replies << qMakePair(c, t); });
    ftp.rawCommand(QStringLiteral("TYPE I"));
    const int size = ftp.rawCommand(QStringLiteral("SIZE ") + name);
    QVERIFY(waitFinished(log, size));
    // A missing file is no empty one.
    QCOMPARE(log.failed(size), code != 213);
    QCOMPARE(ftp.lastReplyCode(), code);
    QCOMPARE(replies.last().first, code);
    // Only a 213 reply's text is compared: "0" for the empty file, which distinguishes it from the
    // missing one.
    if (code == 213)
        QCOMPARE(replies.last().second, text);
}

void tst_QFtpPyftpdlib::quietByDefault()
{
    // Static because the message handler must be a captureless lambda, convertible to the function
    // pointer qInstallMessageHandler takes, so it cannot capture a local list.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; });
    // Restores the previous handler and the default filter rules on every exit, including an early
    // return from a failed QVERIFY inside the loop.
    const auto restore = qScopeGuard([&] {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    });
    QVERIFY(writeFile(local.filePath(QStringLiteral("quiet-up.bin")), randomBytes(5000)));

    // The same session runs twice: first with the debug category off, then with it on.
    for (const bool enabled : {false, true}) {
        QLoggingCategory::setFilterRules(enabled ? QStringLiteral("qor.ftp.debug=true") : QString());
        messages.clear();
        QFtp ftp;
        SignalLog log(&ftp);
        QVERIFY(open(ftp, log, peer));
        QFile up(local.filePath(QStringLiteral("quiet-up.bin")));
        QVERIFY(up.open(QIODevice::ReadOnly));
        // Resume mode (false); the get below is queued before either finishes.
        const int p = ftp.put(&up, QStringLiteral("quiet.bin"), false);
        QBuffer down;
        down.open(QIODevice::WriteOnly);
        const int g = ftp.get(QStringLiteral("quiet.bin"), &down);
        FTP_OK(ftp, log, p);
        FTP_OK(ftp, log, g);
        // The command lists name the files; only asked for do they show.
        QCOMPARE(messages.filter(QStringLiteral("quiet.bin")).size(), enabled ? 2 : 0);
    }
}

void tst_QFtpPyftpdlib::cutDataConnectionIsToldFromThisEnd_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("text"); // a pattern of the whole errorString
    // The pattern is a regular expression: \d+ accepts whatever byte count the cut left, and \n
    // matches the line break after the heading.
    QTest::newRow("download") << false
                              << "Downloading file failed:\\nThe data connection was cut after \\d+ of 400000 bytes "
                                 "of the file had arrived";
    QTest::newRow("upload") << true
                            << "Uploading file failed:\\nThe data connection was cut after \\d+ of 400000 bytes of "
                               "the file had been sent";
}

// The server resets the data connection half way and answers 426 with the
// words vsftpd uses, which tell the server's side ("failure writing" the
// stream a download reads): the engine says what became of the file instead.
void tst_QFtpPyftpdlib::cutDataConnectionIsToldFromThisEnd()
{
    QFETCH(bool, upload);
    QFETCH(QString, text);
    PyFtpPeer cutting;
    PyFtpPeer::Options options;
    // Asks the server to reset the data connection after 100000 of the 400000 bytes.
    options.cutAfter = 100000;
    QVERIFY2(cutting.start(options), qPrintable(cutting.errorString()));
    const QByteArray data = randomBytes(400000);
    const QString path = local.filePath(QStringLiteral("cut-%1.bin").arg(upload));
    // For an upload the data starts in the local file; for a download it starts on the server as
    // cut.bin.
    QVERIFY(writeFile(upload ? path : cutting.root() + QStringLiteral("/cut.bin"), data));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log, cutting));
    QFile file(path);
    QVERIFY(file.open(upload ? QIODevice::ReadOnly : QIODevice::WriteOnly));
    const int id = upload ? ftp.put(&file, QStringLiteral("cut.bin"), true) : ftp.get(QStringLiteral("cut.bin"), &file);
    FTP_FAILS(log, id);
    const QString error = ftp.errorString();
    // Anchored at both ends, so the whole errorString must match the row's pattern, not just part
    // of it.
    QVERIFY2(QRegularExpression(QStringLiteral("^%1$").arg(text)).match(error).hasMatch(), qPrintable(error));
    // The transfer command itself reached the server, so the failure comes from the cut and not
    // from an earlier step.
    QVERIFY2(cutting.receivedLines().contains(upload ? "STOR cut.bin" : "RETR cut.bin"),
        cutting.receivedLines().join('\n').constData());
}

void tst_QFtpPyftpdlib::argumentNeverSplitsACommand_data()
{
    // The rows, each with a command kind and a line break or NUL, come from SplittingArgument.
    SplittingArgument::addRows();
}

// Whatever command carries it, a name with a line break or NUL never reaches
// the server: the command fails as not sent, and the conversation goes on.
void tst_QFtpPyftpdlib::argumentNeverSplitsACommand()
{
    QFETCH(QString, kind);
    QFETCH(QString, lineBreak);
    const QString victim = QStringLiteral("victim.bin");
    QVERIFY(writeFile(peer.root() + QLatin1Char('/') + victim, "keep"));

    QFtp ftp;
    SignalLog log(&ftp);
    // For kinds that carry the bad name in the login itself, only the connection is made first, so
    // the refused command is the login.
    if (SplittingArgument::logIn(kind)) {
        const int c = ftp.connectToHost(peer.address(), peer.port());
        FTP_OK(ftp, log, c);
    } else {
        QVERIFY(open(ftp, log, peer));
    }
    // Cleared after setup, so the received lines start with what follows the refused command.
    peer.clearReceived();
    refusedAndInStep(ftp, log, kind, lineBreak, victim);
    // A failed check inside the helper does not stop this function, so it returns here before
    // reading lines that may not exist.
    if (QTest::currentTestFailed())
        return;
    const QByteArrayList received = peer.receivedLines();
    // The first line the server gets after the refusal must be the expected next command, showing
    // the conversation went on in step.
    QCOMPARE(received.first(), SplittingArgument::logIn(kind) ? QByteArray("USER anonymous") : QByteArray("NOOP"));
    // No fragment of the refused argument reached the server under any command.
    QVERIFY2(!received.join('\n').contains("victim"), received.join('\n').constData());
    // The server's file is unchanged, so no split-off command touched it.
    QCOMPARE(readFile(peer.root() + QLatin1Char('/') + victim), QByteArray("keep"));
}

QTEST_GUILESS_MAIN(tst_QFtpPyftpdlib)
#include "tst_qftp_pyftpdlib.moc"
