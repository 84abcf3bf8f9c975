// The engine against Debian's vsftpd on loopback.

#include <QBuffer>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

#include "ftppeers.h"
#include "ftptestutil.h"
#include "qftp.h"

namespace {

// A file-like source whose reads fail after `failAt` bytes.
class FailingReader : public QIODevice
{
public:
    // Keeps its own copy of the bytes; `failAt` may lie past the end of `data`, in which case the
    // reader simply hits end of file at `data.size()` and never fails.
    FailingReader(const QByteArray& data, qint64 failAt)
        : m_data(data)
        , m_failAt(failAt)
    { }
    // Reports the full length even though reads stop at `failAt`, so a consumer that plans by size
    // expects more data than it will ever get.
    qint64 size() const override { return m_data.size(); }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        // Once the position has reached the failure point, every further read returns -1 with an
        // error string, which the engine is expected to pass on in its own error message.
        if (pos() >= m_failAt) {
            setErrorString(QStringLiteral("simulated read failure"));
            return -1;
        }
        // Clamps each read so it ends exactly at `failAt` (or at the data end if that comes
        // first): with `failAt` 1048576, position 1040000 and `max` 16384 it returns 8576 bytes,
        // and the next call fails.
        const qint64 n = qMin(max, qMin(m_failAt, qint64(m_data.size())) - pos());
        memcpy(out, m_data.constData() + pos(), size_t(n));
        return n;
    }
    // The device is read-only; any write is refused.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_failAt;
};

} // namespace

// Each slot drives a fresh QFtp engine against the one vsftpd peer started in `initTestCase`, then
// checks the effects both through signals and directly on the server's files on local disk.
class tst_QFtpVsftpd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void session();
    void utf8Name();
    void resumedGet_data();
    void resumedGet();
    void resumedPutAppends_data();
    void resumedPutAppends();
    void overwritePutReplacesLongerFile();
    void downloadToBuffer();
    void serverRefusals();
    void abortDuringDownload();
    void abortBeforeCommandStarts();
    void activeModeByRawCommands();
    void commandAfterClose();
    void downloadToFullDisk();
    void uploadReadError();
    void argumentNeverSplitsACommand_data();
    void argumentNeverSplitsACommand();

private:
    // Connects, logs in anonymously and enters pub.
    bool open(QFtp& ftp, SignalLog& log);
    // Maps a server-side name to its path on local disk, so tests can seed and inspect what the
    // server stores without going through FTP.
    QString remote(const QString& name) const { return peer.pubDir() + QLatin1Char('/') + name; }
    // A file below pub that the anonymous user may change.
    void putRemoteFile(const QString& name, const QByteArray& data);

    // Shared by every test, so files left by one test stay visible to later ones unless removed.
    VsftpdPeer peer;
    TestAppFolder appFolder;
    // Holds the local sources and copies; QTemporaryDir deletes it when the test object is
    // destroyed.
    QTemporaryDir local;
};

void tst_QFtpVsftpd::initTestCase()
{
    // Registers QUrlInfo as a metatype so it can be carried in the engine's signal arguments.
    qRegisterMetaType<QUrlInfo>();
    // The peer is only started when running as root; otherwise the whole suite is skipped, not
    // failed.
    if (::geteuid() != 0)
        QSKIP("vsftpd needs root");
    QVERIFY2(peer.start(), qPrintable(peer.errorString()));
    QVERIFY(local.isValid());
}

void tst_QFtpVsftpd::cleanupTestCase()
{
    peer.stop();
}

// The three commands are queued at once and run in order, so waiting for the `cd` id also covers
// connect and login; any logged "done 1" makes the result false.
bool tst_QFtpVsftpd::open(QFtp& ftp, SignalLog& log)
{
    ftp.connectToHost(peer.address(), peer.port());
    ftp.login();
    const int id = ftp.cd(QStringLiteral("pub"));
    return waitFinished(log, id) && !log.events.contains(QStringLiteral("done 1"));
}

// QVERIFY here returns from this helper only; QTest still records the failure, but the calling
// test keeps running.
void tst_QFtpVsftpd::putRemoteFile(const QString& name, const QByteArray& data)
{
    QVERIFY(writeFile(remote(name), data));
    QVERIFY(peer.handOver(remote(name)));
}

// Queues a complete session before the event loop runs, then checks the exact order of every
// signal, the final state and the files on both sides.
void tst_QFtpVsftpd::session()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QList<QUrlInfo> entries;
    connect(&ftp, &QFtp::listInfo, this, [&](const QUrlInfo& i) { entries << i; });
    qint64 lastDone = -1, lastTotal = -1;
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 d, qint64 t) {
        lastDone = d;
        lastTotal = t;
    });

    const QByteArray small = randomBytes(1000);
    // 3 MiB, large enough that the upload and download span many progress signals.
    const QByteArray big = randomBytes(3 << 20);
    const QString source = local.filePath(QStringLiteral("big.src"));
    QVERIFY(writeFile(source, big));
    QFile src(source);
    QFile copy(local.filePath(QStringLiteral("big.copy")));
    QVERIFY(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));

    const int c = ftp.connectToHost(peer.address(), peer.port());
    const int l = ftp.login();
    const int cd = ftp.cd(QStringLiteral("pub"));
    const int mk = ftp.mkdir(QStringLiteral("walk"));
    const int cd2 = ftp.cd(QStringLiteral("walk"));
    const int p1 = ftp.put(small, QStringLiteral("small.bin"));
    // Passing true overwrites on the server, unlike `resumedPutAppends`, which passes false to
    // append.
    const int p2 = ftp.put(&src, QStringLiteral("big.bin"), true);
    const int ls = ftp.list();
    const int g = ftp.get(QStringLiteral("big.bin"), &copy);
    const int rn = ftp.rename(QStringLiteral("small.bin"), QStringLiteral("renamed.bin"));
    const int rm = ftp.remove(QStringLiteral("renamed.bin"));
    const int cl = ftp.close();
    // Nothing has run yet: the first queued command is already current and the rest wait behind
    // it.
    QCOMPARE(ftp.currentId(), c);
    QVERIFY(ftp.hasPendingCommands());

    // Twenty seconds covers the 3 MiB up and down over loopback; the log is only compared once the
    // last "done 0" arrives.
    QVERIFY(waitUntil([&] { return log.events.contains(QStringLiteral("done 0")); }, 20000));

    auto ok = [](int id) {
        return QStringList{QStringLiteral("started %1").arg(id), QStringLiteral("finished %1 0").arg(id)};
    };
    QStringList expected;
    expected << QStringLiteral("started %1").arg(c) << "state 1"
             << "state 2"
             << "state 3" << QStringLiteral("finished %1 0").arg(c) << QStringLiteral("started %1").arg(l) << "state 4"
             << QStringLiteral("finished %1 0").arg(l);
    // Every command between login and close must start and finish without error, in queue order,
    // with no other events between them.
    for (int id : {cd, mk, cd2, p1, p2, ls, g, rn, rm})
        expected << ok(id);
    expected << QStringLiteral("started %1").arg(cl) << "state 5"
             << "state 0" << QStringLiteral("finished %1 0").arg(cl) << "done 0";
    QCOMPARE(log.events, expected);
    QCOMPARE(ftp.state(), QFtp::Unconnected);
    QCOMPARE(ftp.currentId(), 0);
    QCOMPARE(ftp.currentCommand(), QFtp::NoCommand);

    copy.close();
    QCOMPARE(readFile(copy.fileName()), big);
    QCOMPARE(readFile(remote(QStringLiteral("walk/big.bin"))), big);
    QVERIFY(!QFile::exists(remote(QStringLiteral("walk/renamed.bin"))));
    QVERIFY(!QFile::exists(remote(QStringLiteral("walk/small.bin"))));
    // The get is the last command that moves data, so the final progress signal must report all 3
    // MiB of the download, with done equal to total.
    QCOMPARE(lastDone, qint64(big.size()));
    QCOMPARE(lastTotal, qint64(big.size()));

    // Only the two uploaded files exist in the new folder; they are sorted by name because the
    // server's listing order is not relied on.
    QCOMPARE(entries.size(), 2);
    std::sort(entries.begin(), entries.end(), [](const QUrlInfo& a, const QUrlInfo& b) { return a.name() < b.name(); });
    QCOMPARE(entries.at(0).name(), QStringLiteral("big.bin"));
    QCOMPARE(entries.at(0).size(), qint64(big.size()));
    QVERIFY(entries.at(0).isFile());
    QVERIFY(entries.at(0).lastModified().isValid());
    QCOMPARE(entries.at(1).name(), QStringLiteral("small.bin"));
    QCOMPARE(entries.at(1).size(), qint64(small.size()));
}

// Checks that non-ASCII names reach the server as UTF-8 and come back unchanged, through mkdir,
// put, list and get.
void tst_QFtpVsftpd::utf8Name()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QList<QUrlInfo> entries;
    connect(&ftp, &QFtp::listInfo, this, [&](const QUrlInfo& i) { entries << i; });

    const QString name = QStringLiteral("Übung.txt");
    const QByteArray data = randomBytes(777);
    ftp.mkdir(wire(QStringLiteral("Ordner-ä")));
    ftp.put(data, wire(QStringLiteral("Ordner-ä/") + name));
    ftp.list(wire(QStringLiteral("Ordner-ä")));
    QBuffer back;
    back.open(QIODevice::WriteOnly);
    const int g = ftp.get(wire(QStringLiteral("Ordner-ä/") + name), &back);
    QVERIFY(waitFinished(log, g));
    QVERIFY2(!log.events.contains(QStringLiteral("done 1")), qPrintable(ftp.errorString()));

    // Stored under the UTF-8 bytes of the name.
    const QByteArray path = QFile::encodeName(peer.pubDir())
        + "/Ordner-\xC3\xA4/\xC3\x9C"
          "bung.txt";
    // The hex escape is split off from "bung" because a hex escape would otherwise swallow the
    // following b; access() with R_OK returning 0 shows the file exists under exactly those bytes.
    QCOMPARE(::access(path.constData(), R_OK), 0);
    QCOMPARE(back.data(), data);
    QCOMPARE(entries.size(), 1);
    // The listed name holds one character per received byte, so converting to Latin-1 and decoding
    // as UTF-8 must give back the original name.
    QCOMPARE(QString::fromUtf8(entries.first().name().toLatin1()), name);
}

void tst_QFtpVsftpd::resumedGet_data()
{
    QTest::addColumn<int>("partial");
    QTest::newRow("nothing yet") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("most of it") << 200000;
    // The rows cover no local data, a single byte, a partial file and an already complete file.
    QTest::newRow("all of it") << 300000;
}

void tst_QFtpVsftpd::resumedGet()
{
    QFETCH(int, partial);
    const QByteArray data = randomBytes(300000);
    const QString name = QStringLiteral("resume-%1.bin").arg(partial);
    putRemoteFile(name, data);
    const QString path = local.filePath(name);
    // The local file starts with the first `partial` bytes; opening it for append below is what
    // tells the engine where to resume.
    QVERIFY(writeFile(path, data.left(partial)));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QList<QPair<qint64, qint64>> progress;
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 d, qint64 t) { progress << qMakePair(d, t); });

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    const int g = ftp.get(name, &file);
    FTP_OK(ftp, log, g);
    file.close();
    QCOMPARE(readFile(path), data);
    // Progress starts at the resumed offset, not at zero: with partial 200000 a signal of (200000,
    // 300000) must appear.
    QVERIFY(progress.contains(qMakePair(qint64(partial), qint64(data.size()))));
    QCOMPARE(progress.last(), qMakePair(qint64(data.size()), qint64(data.size())));
}

void tst_QFtpVsftpd::resumedPutAppends_data()
{
    QTest::addColumn<int>("onServer");
    // -1 stands for no remote file at all, in contrast to the empty file of the next row.
    QTest::newRow("no remote file") << -1;
    QTest::newRow("empty remote file") << 0;
    QTest::newRow("part on the server") << 123457;
    QTest::newRow("all on the server") << 400000;
}

void tst_QFtpVsftpd::resumedPutAppends()
{
    QFETCH(int, onServer);
    const QByteArray data = randomBytes(400000);
    const QString name = QStringLiteral("append-%1.bin").arg(onServer);
    // Removes any copy left by an earlier run, since the server directory is shared.
    QFile::remove(remote(name));
    if (onServer >= 0)
        putRemoteFile(name, data.left(onServer));
    const QString path = local.filePath(name);
    QVERIFY(writeFile(path, data));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Passing false appends: with 123457 bytes already on the server, only the remaining 276543
    // should be sent, and the result must equal the whole local file.
    const int p = ftp.put(&file, name, false);
    FTP_OK(ftp, log, p);
    QCOMPARE(readFile(remote(name)), data);
}

void tst_QFtpVsftpd::overwritePutReplacesLongerFile()
{
    const QString name = QStringLiteral("replace.bin");
    // The remote file is 5016 bytes, longer than the 2000-byte upload, so an upload that did not
    // truncate would leave extra bytes behind.
    putRemoteFile(name, randomBytes(5000) + "older and longer");
    const QByteArray data = randomBytes(2000);
    const QString path = local.filePath(name);
    QVERIFY(writeFile(path, data));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    file.seek(1500); // wherever the caller left it, all of it is sent
    const int p = ftp.put(&file, name, true);
    FTP_OK(ftp, log, p);
    QCOMPARE(readFile(remote(name)), data);
}

void tst_QFtpVsftpd::downloadToBuffer()
{
    // 2 MiB with no device passed to get, so the engine buffers the data and the caller must drain
    // it.
    const QByteArray data = randomBytes(2 << 20);
    putRemoteFile(QStringLiteral("buffered.bin"), data);

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QByteArray received;
    // Draining on each readyRead keeps the buffer small.
    connect(&ftp, &QFtp::readyRead, this, [&] { received += ftp.readAll(); });
    const int g = ftp.get(QStringLiteral("buffered.bin"));
    FTP_OK(ftp, log, g);
    // Picks up whatever arrived after the last readyRead but before the command finished.
    received += ftp.readAll();
    QCOMPARE(received.size(), data.size());
    QCOMPARE(received, data);
    QCOMPARE(ftp.bytesAvailable(), qint64(0));
}

void tst_QFtpVsftpd::serverRefusals()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QList<QUrlInfo> entries;
    connect(&ftp, &QFtp::listInfo, this, [&](const QUrlInfo& i) { entries << i; });

    int id = ftp.cd(QStringLiteral("nowhere"));
    FTP_FAILS(log, id);
    // A refused cd reports the generic UnknownError code; the reason is carried only in the error
    // string prefix.
    QCOMPARE(ftp.error(), QFtp::UnknownError);
    QVERIFY2(
        ftp.errorString().startsWith(QLatin1String("Changing directory failed:\n")), qPrintable(ftp.errorString()));

    // vsftpd refuses an existing folder with 550: that counts as done.
    QDir().mkpath(remote(QStringLiteral("exists")));
    id = ftp.mkdir(QStringLiteral("exists"));
    FTP_OK(ftp, log, id);
    // The accepted 550 leaves no error behind: the string is still the default.
    QCOMPARE(ftp.errorString(), QStringLiteral("Unknown error"));

    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    id = ftp.get(QStringLiteral("missing.bin"), &sink);
    FTP_FAILS(log, id);
    QVERIFY2(ftp.errorString().startsWith(QLatin1String("Downloading file failed:\n")), qPrintable(ftp.errorString()));

    id = ftp.remove(QStringLiteral("missing.bin"));
    // Only the message is checked here, not whether the command counts as failed.
    QVERIFY(waitFinished(log, id));
    QVERIFY(ftp.errorString().startsWith(QLatin1String("Removing file failed:\n")));

    // vsftpd lists a missing path as empty.
    id = ftp.list(QStringLiteral("missing"));
    FTP_OK(ftp, log, id);
    QVERIFY(entries.isEmpty());
}

void tst_QFtpVsftpd::abortDuringDownload()
{
    // 64 MiB so the transfer is surely still running when the first progress signal arrives.
    const QByteArray data = randomBytes(64 << 20);
    putRemoteFile(QStringLiteral("large.bin"), data);

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QFile file(local.filePath(QStringLiteral("large.part")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    bool aborted = false;
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 done, qint64) {
        // `aborted` guards against calling abort again on later progress signals.
        if (done > 0 && done < data.size() && !aborted) {
            aborted = true;
            ftp.abort();
        }
    });
    const int g = ftp.get(QStringLiteral("large.bin"), &file);
    QVERIFY(waitFinished(log, g));
    QVERIFY(aborted);
    file.close();
    const QByteArray part = readFile(file.fileName());
    QVERIFY(part.size() < data.size());
    // Whatever did reach the disk must be an exact prefix of the remote file.
    QCOMPARE(part, data.left(part.size()));

    // The handshake took both replies: the next command gets its own.
    const int cd = ftp.cd(QStringLiteral("."));
    FTP_OK(ftp, log, cd);
    const int pwd = ftp.rawCommand(QStringLiteral("PWD"));
    QVERIFY(waitFinished(log, pwd));
    // PWD must get its own reply, which shows no leftover reply from the abort was taken for it.
    QVERIFY(log.events.contains(QStringLiteral("raw 257 \"/pub\" is the current directory")));
}

void tst_QFtpVsftpd::abortBeforeCommandStarts()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));

    // Nothing runs yet: the server answers ABOR alone, and that answer must
    // not be taken for the next command's.
    const int pwd = ftp.rawCommand(QStringLiteral("PWD"));
    ftp.abort();
    FTP_OK(ftp, log, pwd);
    const QStringList replies = log.events.filter(QRegularExpression(QStringLiteral("^raw ")));
    // Exactly one raw reply is logged, and it is PWD's own.
    QCOMPARE(replies, QStringList{QStringLiteral("raw 257 \"/pub\" is the current directory")});
    const int cd = ftp.cd(QStringLiteral("."));
    FTP_OK(ftp, log, cd);
}

void tst_QFtpVsftpd::activeModeByRawCommands()
{
    const QByteArray data = randomBytes(100000);
    putRemoteFile(QStringLiteral("active.bin"), data);

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    QList<QUrlInfo> entries;
    connect(&ftp, &QFtp::listInfo, this, [&](const QUrlInfo& i) { entries << i; });
    QByteArray received;
    connect(&ftp, &QFtp::readyRead, this, [&] { received += ftp.readAll(); });

    // "PORT" alone makes the engine listen and send its address.
    ftp.rawCommand(QStringLiteral("TYPE A"));
    ftp.rawCommand(QStringLiteral("PORT"));
    const int ls = ftp.rawCommand(QStringLiteral("LIST"));
    ftp.rawCommand(QStringLiteral("TYPE I"));
    ftp.rawCommand(QStringLiteral("PORT"));
    const int g = ftp.rawCommand(QStringLiteral("RETR active.bin"));
    QVERIFY(waitFinished(log, g));
    QVERIFY2(!log.events.contains(QStringLiteral("done 1")), qPrintable(ftp.errorString()));
    // The listing was queued earlier than the last command, so its result is checked separately.
    QVERIFY(!log.failed(ls));
    received += ftp.readAll();
    QCOMPARE(received, data);
    QVERIFY(std::any_of(
        entries.cbegin(), entries.cend(), [](const QUrlInfo& i) { return i.name() == QLatin1String("active.bin"); }));
}

void tst_QFtpVsftpd::commandAfterClose()
{
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int cl = ftp.close();
    QVERIFY(waitFinished(log, cl));
    // Queued after the close has finished, with no reconnect in between.
    const int ls = ftp.list();
    FTP_FAILS(log, ls);
    QCOMPARE(ftp.error(), QFtp::NotConnected);
    QCOMPARE(ftp.errorString(), QStringLiteral("Listing directory failed:\nNot connected"));
}

void tst_QFtpVsftpd::downloadToFullDisk()
{
    putRemoteFile(QStringLiteral("tofull.bin"), randomBytes(1 << 20));
    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    // Writes to /dev/full fail for lack of space, so the first chunk written locally triggers the
    // error.
    QFile full(QStringLiteral("/dev/full"));
    QVERIFY(full.open(QIODevice::WriteOnly));
    const int g = ftp.get(QStringLiteral("tofull.bin"), &full);
    FTP_FAILS(log, g);
    QVERIFY2(ftp.errorString().startsWith(QLatin1String("Downloading file failed:\nWriting the local file failed:")),
        qPrintable(ftp.errorString()));
    // After a local write failure the control connection must still accept commands.
    const int cd = ftp.cd(QStringLiteral("."));
    FTP_OK(ftp, log, cd);
}

void tst_QFtpVsftpd::uploadReadError()
{
    const QByteArray data = randomBytes(3 << 20);
    // Reading fails after 1 MiB of the 3 MiB source.
    FailingReader source(data, 1 << 20);
    QVERIFY(source.open(QIODevice::ReadOnly));

    QFtp ftp;
    SignalLog log(&ftp);
    QVERIFY(open(ftp, log));
    const int p = ftp.put(&source, QStringLiteral("broken.bin"), true);
    FTP_FAILS(log, p);
    QVERIFY2(ftp.errorString().startsWith(
                 QLatin1String("Uploading file failed:\nReading the local file failed: simulated read failure")),
        qPrintable(ftp.errorString()));
    // A failed local read must not leave the connection out of step with the server.
    const int cd = ftp.cd(QStringLiteral("."));
    FTP_OK(ftp, log, cd);
}

void tst_QFtpVsftpd::argumentNeverSplitsACommand_data()
{
    // The rows, with their `kind` and `lineBreak` columns, come from the shared helper.
    SplittingArgument::addRows();
}

// vsftpd ends a command at a bare LF as well: a name holding one would
// delete another file of the server if it were written out.
void tst_QFtpVsftpd::argumentNeverSplitsACommand()
{
    QFETCH(QString, kind);
    QFETCH(QString, lineBreak);
    const QString victim = QStringLiteral("victim.bin");
    putRemoteFile(victim, "keep");

    QFtp ftp;
    SignalLog log(&ftp);
    // For the kinds `SplittingArgument::logIn` selects, the test only connects and does not log
    // in; every other kind starts from a logged-in session inside pub.
    if (SplittingArgument::logIn(kind)) {
        const int c = ftp.connectToHost(peer.address(), peer.port());
        FTP_OK(ftp, log, c);
    } else {
        QVERIFY(open(ftp, log));
    }
    refusedAndInStep(ftp, log, kind, lineBreak, victim);
    // The victim file must still hold "keep", so no part of the argument ran as a separate
    // command.
    QCOMPARE(readFile(remote(victim)), QByteArray("keep"));
}

QTEST_GUILESS_MAIN(tst_QFtpVsftpd)
#include "tst_qftp_vsftpd.moc"
