// The user's own disks and the times of files, by every method (UDT to
// brov_server, FTP to pyftpdlib on port 21 of a loopback address, the FASP
// stand-in) and, where the 64-bit build's handler does it too, its probe:
// - a folder downloaded onto exFAT (exfat-fuse on a loop device, as Debian
//   mounts a USB stick) keeps the server's times, and the same command
//   again takes every file as held;
// - a folder uploaded from exFAT, the stick unplugged and plugged in again
//   (another device number, other inode numbers), is held on the server and
//   not sent again;
// - two remote names that differ only in case, fetched onto a disk that
//   takes them for one: the second fails naming the clash;
// - a colleague's file the user cannot read fails in the system's words;
// - files dated 0 and before 1970 keep their times both ways, and time 0
//   is a time that tells a changed file;
// - a server's name exFAT does not take ("render 12:30.png") fails naming
//   the file and the character, at once, and the rest arrives.
// Mounting needs root, the unreadable file a user other than root (nobody,
// through setpriv); rows that cannot have theirs skip.
#include <brov_test_support.h>
#include <exfat_disk.h>
#include <ftppeers.h>
#include "method_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr qint64 kNs = 1000000000LL;

// The summary line's counts: files moved, skipped, failed; empty when none.
QList<int> Counts(const QString& out)
{
    static const QRegularExpression line(
        QStringLiteral("^done: ([0-9]+) files?, [^\\n]* ([0-9]+) skipped, [0-9]+ cancelled, ([0-9]+) failed$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(out);
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()};
}

// A file's modification time in ns (as stat gives it); -1 when it is missing.
qint64 TimeOf(const QString& path)
{
    qint64 ns = -1;
    return BROV::FileTime::of(path, ns) ? ns : -1;
}

QString Shown(qint64 ns)
{
    return QStringLiteral("%1 s (%2)")
        .arg(BROV::FileTime::seconds(ns))
        .arg(QDateTime::fromSecsSinceEpoch(BROV::FileTime::seconds(ns), Qt::UTC).toString(Qt::ISODate));
}

} // namespace

class TstBrovHostDisks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void exfatDownloadKeepsTimes_data();
    void exfatDownloadKeepsTimes();
    void uploadAfterReplug_data();
    void uploadAfterReplug();
    void caseFoldingDisk_data();
    void caseFoldingDisk();
    void unreadableFileSaysWhy_data();
    void unreadableFileSaysWhy();
    void timesAround1970_data();
    void timesAround1970();
    void nameTheStickRefuses_data();
    void nameTheStickRefuses();

private:
    struct Run : HostRun
    {
        bool asNobody = false; // brov_host runs as nobody, through setpriv
    };
    // The row's folders and the method's server (brov, ftp or aspera);
    // false (after a QSKIP or a failed check) when it cannot be had.
    bool prepare(const QString& method, PyFtpPeer& ftp, Run& run);
    // The same with an exFAT stick mounted on the row's folder "stick".
    bool prepareOnStick(const QString& method, PyFtpPeer& ftp, Run& run, ExfatDisk& stick);
    // One row a method.
    static void methodRows();
    // brov_host with the run's arguments and more, in the row's folder, until
    // it ends: its output, and its exit code (-1: it did not end in time).
    QString runHost(const Run& run, const QStringList& more, int& code);
    // The 64-bit build's probe with arguments: its output and exit code.
    QString runProbe(const QStringList& arguments, int& code);
    // A file in the remote folder as the method's server and the transfer
    // server (which lists folders for every method) both hold it.
    bool putRemote(const QString& method, const Run& run, const QString& name, const QByteArray& data, qint64 ns);
    QString remoteFile(const Run& run, const QString& name) const
    {
        return run.storage + run.remote + QLatin1Char('/') + name;
    }

    QTemporaryDir m_dir;
    QString m_mount;
    BrovTest::ServerProcess m_server;
};

void TstBrovHostDisks::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Rows run as nobody reach their own folders below it.
    QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    m_mount = m_dir.filePath(QStringLiteral("mount"));
    QVERIFY(QDir().mkpath(m_mount));
    QVERIFY(m_server.start({"--mount", m_mount, "--app", "render:render"}));
}

void TstBrovHostDisks::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

bool TstBrovHostDisks::prepare(const QString& method, PyFtpPeer& ftp, Run& run)
{
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "-");
    run.work = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-') + tag);
    run.remote = QStringLiteral("/disks-") + QString::number(qHash(run.work), 16);
    if (!QDir().mkpath(run.work)) {
        QTest::qFail("cannot make the row's folder", __FILE__, __LINE__);
        return false;
    }
    run.environment.insert(QStringLiteral("XDG_DATA_HOME"), run.work + QStringLiteral("/data"));
    run.arguments = QStringList{"--pass-ms", "200", "--retries", "0", "--timeout", "120", "--quiet-progress"};
    // The transfer server lists and makes folders for every method.
    if (method != QLatin1String("brov"))
        run.arguments << "--server" << QStringLiteral("127.0.0.1:%1").arg(m_server.port());
    const MethodPeer peer{m_mount + QStringLiteral("/render"), m_server.port()};
    return peer.use(method, run.work, ftp, run.environment, run.arguments, run.storage);
}

bool TstBrovHostDisks::prepareOnStick(const QString& method, PyFtpPeer& ftp, Run& run, ExfatDisk& stick)
{
    const QString unavailable = ExfatDisk::unavailable();
    if (!unavailable.isEmpty()) {
        QTest::qSkip(qPrintable(unavailable), __FILE__, __LINE__);
        return false;
    }
    if (!prepare(method, ftp, run))
        return false;
    const QString why = stick.make(run.work + QStringLiteral("/stick.img"), run.work + QStringLiteral("/stick"));
    if (!why.isEmpty()) {
        QTest::qFail(qPrintable(why), __FILE__, __LINE__);
        return false;
    }
    return true;
}

void TstBrovHostDisks::methodRows()
{
    QTest::addColumn<QString>("method");
    for (const char* method : {"brov", "ftp", "aspera"})
        QTest::newRow(method) << method;
}

QString TstBrovHostDisks::runHost(const Run& run, const QStringList& more, int& code)
{
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host_fast");
    if (!run.asNobody)
        return RunToEnd(program, run.arguments + more, run.work, run.environment, code);
    return RunToEnd(QStringLiteral("setpriv"),
        QStringList{QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
            QStringLiteral("--clear-groups"), program}
            + run.arguments + more,
        run.work, run.environment, code);
}

QString TstBrovHostDisks::runProbe(const QStringList& arguments, int& code)
{
#ifdef LEGACY64_PROBE
    return RunToEnd(QStringLiteral(LEGACY64_PROBE), arguments, QString(), QProcessEnvironment::systemEnvironment(), code);
#else
    code = -1;
    return QStringLiteral("no 64-bit build here: ") + arguments.join(QLatin1Char(' '));
#endif
}

bool TstBrovHostDisks::putRemote(
    const QString& method, const Run& run, const QString& name, const QByteArray& data, qint64 ns)
{
    QStringList places{remoteFile(run, name)};
    if (method != QLatin1String("brov"))
        places << m_mount + QStringLiteral("/render") + run.remote + QLatin1Char('/') + name;
    for (const QString& path : places) {
        if (!BrovTest::writeFile(path, data) || !BrovTest::setMtimeNs(path, ns))
            return false;
    }
    return true;
}

void TstBrovHostDisks::exfatDownloadKeepsTimes_data()
{
    methodRows();
}

// A folder downloaded onto exFAT keeps the server's times, whole seconds
// as every method tells them, and the same command again finds every file
// held: nothing is fetched twice.
void TstBrovHostDisks::exfatDownloadKeepsTimes()
{
    QFETCH(QString, method);
    PyFtpPeer ftp;
    Run run;
    ExfatDisk stick;
    if (!prepareOnStick(method, ftp, run, stick))
        return;
    const QString local = stick.folder();
    const qint64 base = 1600000001LL * kNs; // an odd second: exFAT keeps it
    const QStringList names{"a.png", "b.max", "maps/c.jpg"};
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(putRemote(method, run, QStringLiteral("shot/") + names[i], QByteArray(1000 + i, char('a' + i)),
            base + i * 3600 * kNs));

    const QStringList command{"--local", local, "--remote", run.remote, "download-dir", "shot"};
    int code = -1;
    QString out = runHost(run, command, code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(Counts(out) == (QList<int>{3, 0, 0}), qPrintable(out));
    for (int i = 0; i < names.size(); ++i) {
        const QString path = local + QStringLiteral("/shot/") + names[i];
        QVERIFY2(BrovTest::sameContent(path, remoteFile(run, QStringLiteral("shot/") + names[i])), qPrintable(out));
        QVERIFY2(BROV::FileTime::seconds(TimeOf(path)) == BROV::FileTime::seconds(base) + i * 3600,
            qPrintable(QStringLiteral("%1: %2, not %3\n%4").arg(names[i], Shown(TimeOf(path)), Shown(base), out)));
    }
    // Again: every file is the server's, by its size and time.
    out = runHost(run, command, code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(Counts(out) == (QList<int>{0, 3, 0}), qPrintable(out));
}

void TstBrovHostDisks::uploadAfterReplug_data()
{
    methodRows();
}

// A folder uploaded from a USB stick, the stick unplugged and plugged in
// again (another device number; exfat-fuse numbers its inodes in the order
// they are looked up), then the same upload: the server holds every file
// already, by every method.
void TstBrovHostDisks::uploadAfterReplug()
{
    QFETCH(QString, method);
    PyFtpPeer ftp;
    Run run;
    ExfatDisk stick;
    if (!prepareOnStick(method, ftp, run, stick))
        return;
    const QString project = stick.folder() + QStringLiteral("/proj");
    const QStringList names{"a.max", "b.png", "c.png", "maps/d.jpg"};
    QVERIFY(QDir().mkpath(project + QStringLiteral("/maps")));
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(BrovTest::writeRandomFile(project + QLatin1Char('/') + names[i], 2000 + i, quint64(i + 1)));
    const QStringList command{"--remote", run.remote, "upload", project};
    int code = -1;
    QString out = runHost(run, command, code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(Counts(out) == (QList<int>{4, 0, 0}), qPrintable(out));

    const QString why = stick.replug();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // Looked up in another order than they were made in: other inode numbers.
    for (int i = names.size() - 1; i >= 0; --i)
        QVERIFY(QFileInfo::exists(project + QLatin1Char('/') + names[i]));
    out = runHost(run, command, code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(Counts(out) == (QList<int>{0, 4, 0}), qPrintable(out));
    for (const QString& name : names) {
        QVERIFY2(BrovTest::sameContent(project + QLatin1Char('/') + name, remoteFile(run, QStringLiteral("proj/") + name)),
            qPrintable(out));
    }
}

void TstBrovHostDisks::caseFoldingDisk_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("command"); // download-dir, or download of both names
    QTest::addColumn<bool>("folds"); // onto exFAT, or a folder that tells case apart

    for (const char* method : {"brov", "ftp", "aspera"})
        QTest::addRow("%s download-dir", method) << method << "download-dir" << true;
    QTest::newRow("brov download of both names") << "brov"
                                                 << "download" << true;
    QTest::newRow("brov download-dir, a disk that tells case apart") << "brov"
                                                                     << "download-dir" << false;
}

// A server folder holding Tex.png and tex.png (other bytes), fetched onto a
// disk that takes both names for one: one command writes each place once,
// so the second fails naming the clash, and the first's bytes stay. On a
// disk that tells them apart both arrive.
void TstBrovHostDisks::caseFoldingDisk()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(bool, folds);
    PyFtpPeer ftp;
    Run run;
    ExfatDisk stick;
    if (folds ? !prepareOnStick(method, ftp, run, stick) : !prepare(method, ftp, run))
        return;
    const QString local = run.work + QStringLiteral("/stick");
    QVERIFY(putRemote(method, run, QStringLiteral("shot/Tex.png"), "AAAA", 1600000000 * kNs));
    QVERIFY(putRemote(method, run, QStringLiteral("shot/tex.png"), "BBBBBBBB", 1600000000 * kNs));
    QVERIFY(putRemote(method, run, QStringLiteral("shot/wood.png"), "CC", 1600000000 * kNs));
    QStringList arguments{"--local", local, "--remote", run.remote + QStringLiteral("/shot")};
    QString folder = local;
    if (command == QLatin1String("download-dir")) {
        arguments = QStringList{"--local", local, "--remote", run.remote, command, "shot"};
        folder += QStringLiteral("/shot");
    } else {
        arguments << command << "Tex.png"
                  << "tex.png";
    }

    int code = -1;
    const QString out = runHost(run, arguments, code);
    const QStringList onDisk = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    if (!folds) {
        QVERIFY2(code == 0, qPrintable(out));
        QCOMPARE(onDisk, (QStringList{"Tex.png", "tex.png", "wood.png"}));
        QVERIFY(BrovTest::sameContent(
            folder + QStringLiteral("/tex.png"), remoteFile(run, QStringLiteral("shot/tex.png"))));
        return;
    }
    QVERIFY2(code == 1, qPrintable(out));
    const QRegularExpression failed(QStringLiteral("^failed: %1/shot/tex\\.png: another file of this command goes to "
                                                   "the same place: %2/Tex\\.png( \\(.*\\))?$")
                                        .arg(QRegularExpression::escape(run.remote), QRegularExpression::escape(folder)),
        QRegularExpression::MultilineOption);
    QVERIFY2(failed.match(out).hasMatch(), qPrintable(out));
    QCOMPARE(out.count(QRegularExpression(QStringLiteral("^failed: "), QRegularExpression::MultilineOption)), 1);
    // One name on the disk, the first's bytes, whole.
    QCOMPARE(onDisk.size(), command == QLatin1String("download-dir") ? 2 : 1);
    QVERIFY2(
        BrovTest::sameContent(folder + QStringLiteral("/Tex.png"), remoteFile(run, QStringLiteral("shot/Tex.png"))),
        qPrintable(out));
}

void TstBrovHostDisks::unreadableFileSaysWhy_data()
{
    methodRows();
}

// A project holding a colleague's file of mode 600, uploaded by another
// user: that file fails in the system's words, naming it, by every method;
// the rest arrives.
void TstBrovHostDisks::unreadableFileSaysWhy()
{
    QFETCH(QString, method);
    if (::geteuid() != 0)
        QSKIP("the colleague's file is root's; the upload runs as nobody through setpriv");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("setpriv is needed to run as another user");
    PyFtpPeer ftp;
    Run run;
    if (!prepare(method, ftp, run))
        return;
    run.asNobody = true;
    const QString project = run.work + QStringLiteral("/proj");
    QVERIFY(BrovTest::writeFile(project + QStringLiteral("/scene.max"), "mine"));
    const QString secret = project + QStringLiteral("/colleague.max");
    QVERIFY(BrovTest::writeFile(secret, "theirs"));
    QCOMPARE(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    // The rest is nobody's own (the FASP stand-in's storage, below the
    // row's folder, too).
    QStringList owned{run.work, project, project + QStringLiteral("/scene.max")};
    if (run.storage.startsWith(run.work))
        owned << run.storage;
    for (const QString& path : owned)
        QCOMPARE(::chown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);

    int code = -1;
    const QString out = runHost(run, {"--remote", run.remote, "upload", project}, code);
    QVERIFY2(code == 1, qPrintable(out));
    const QRegularExpression failed(
        QStringLiteral("^failed: %1: .*%1: Permission denied$").arg(QRegularExpression::escape(secret)),
        QRegularExpression::MultilineOption);
    QVERIFY2(failed.match(out).hasMatch(), qPrintable(out));
    QVERIFY2(BrovTest::sameContent(remoteFile(run, QStringLiteral("proj/scene.max")), project + "/scene.max"),
        qPrintable(out));
}

void TstBrovHostDisks::timesAround1970_data()
{
    QTest::addColumn<QString>("method"); // brov, ftp, aspera, or udt64 (the 64-bit build's probe)
    QTest::addColumn<QString>("command");
    QTest::addColumn<qint64>("time"); // ns since 1970

    const QList<QPair<const char*, qint64>> times{{"time 0", 0}, {"1969-12-31", -86400 * kNs},
        {"1969-07-20 20:17:40.5", -14182940 * kNs + kNs / 2}};
    for (const char* method : {"brov", "ftp", "aspera", "udt64"}) {
        for (const char* command : {"upload", "download"}) {
            for (const auto& time : times)
                QTest::addRow("%s %s, %s", method, command, time.first) << method << command << time.second;
        }
    }
}

// A file dated 0 or before 1970 keeps its time both ways (whole seconds,
// rounded down, as the transfer protocol and MDTM carry them), and its time
// tells it as any other time does: an upload's file replaced by other
// bytes of the same size dated so is sent again, and a copy of it is held.
// An FTP server's file has the time of its upload, not the file's.
void TstBrovHostDisks::timesAround1970()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(qint64, time);
    const bool upload = command == QLatin1String("upload");
    const qint64 second = BROV::FileTime::seconds(time);
    const auto timeOf = [&](const QString& path, const QString& out) {
        return BROV::FileTime::seconds(TimeOf(path)) == second
            ? QString()
            : QStringLiteral("%1: %2, not %3\n%4").arg(path, Shown(TimeOf(path)), Shown(time), out);
    };

    if (method == QLatin1String("udt64")) {
#ifndef LEGACY64_PROBE
        QSKIP("no 64-bit build here");
#else
        // The probe verifies nothing (what the target holds is kept): the
        // times alone are looked at.
        const QString tag = QString::number(qHash(QString::fromLatin1(QTest::currentDataTag())), 16);
        const QString remote = QStringLiteral("/udt64-") + tag;
        const QString storage = m_mount + QStringLiteral("/render/user") + remote;
        const QString local = m_dir.filePath(QStringLiteral("udt64-") + tag);
        QVERIFY(QDir().mkpath(local));
        const QString source = (upload ? local : storage) + QStringLiteral("/t.max");
        const QString target = (upload ? storage : local) + QStringLiteral("/t.max");
        QVERIFY(BrovTest::writeFile(source, "dated"));
        QVERIFY(BrovTest::setMtimeNs(source, time));
        const QStringList common{"--port", QString::number(m_server.port()), "--timeout", "120"};
        int code = -1;
        const QString out = runProbe(upload ? QStringList{"upload"} + common + QStringList{source, remote}
                                            : QStringList{"download"} + common + QStringList{remote, "t.max", local},
            code);
        QVERIFY2(code == 0, qPrintable(out));
        const QString wrong = timeOf(target, out);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        return;
#endif
    }

    PyFtpPeer ftp;
    Run run;
    if (!prepare(method, ftp, run))
        return;
    const QString local = run.work + QStringLiteral("/local");
    QVERIFY(QDir().mkpath(local));
    const QString localFile = local + QStringLiteral("/t.max");
    const QString remote = remoteFile(run, QStringLiteral("t.max"));
    QStringList arguments;
    int code = -1;
    QString out;
    if (upload) {
        // Uploaded as it was made today; then replaced by other bytes of
        // the same size, dated so.
        arguments << "--remote" << run.remote << "upload" << localFile;
        QVERIFY(BrovTest::writeFile(localFile, "first"));
        QVERIFY(BrovTest::setMtimeNs(localFile, 1600000000 * kNs));
        out = runHost(run, arguments, code);
        QVERIFY2(code == 0 && Counts(out) == (QList<int>{1, 0, 0}), qPrintable(out));
        QVERIFY(BrovTest::writeFile(localFile, "other"));
        QVERIFY(BrovTest::setMtimeNs(localFile, time));
    } else {
        QVERIFY(putRemote(method, run, QStringLiteral("t.max"), "dated", time));
        arguments << "--remote" << run.remote << "--local" << local << "download"
                  << "t.max";
    }
    out = runHost(run, arguments, code);
    QVERIFY2(code == 0 && Counts(out) == (QList<int>{1, 0, 0}), qPrintable(out));
    QVERIFY2(BrovTest::sameContent(remote, localFile), qPrintable(out));
    if (!(upload && method == QLatin1String("ftp"))) {
        const QString wrong = timeOf(upload ? remote : localFile, out);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    // Again: held, by its size and that time.
    out = runHost(run, arguments, code);
    QVERIFY2(code == 0 && Counts(out) == (QList<int>{0, 1, 0}), qPrintable(out));
}


void TstBrovHostDisks::nameTheStickRefuses_data()
{
    QTest::addColumn<QString>("method"); // brov, ftp, aspera, or udt64 (the 64-bit build's probe)
    QTest::addColumn<QString>("command"); // download of the names, or download-dir

    for (const char* method : {"brov", "ftp", "aspera"}) {
        for (const char* command : {"download", "download-dir"})
            QTest::addRow("%s %s", method, command) << method << command;
    }
    QTest::newRow("udt64 download") << "udt64"
                                    << "download";
}

// Server files named as Linux allows and exFAT does not ("render
// 12:30.png", "final?.jpg"), fetched onto a stick: each fails naming the
// file (not its partial file) and the character the disk does not take, at
// once (no try is spent on it), and the other file arrives.
void TstBrovHostDisks::nameTheStickRefuses()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    const QList<QPair<QString, QChar>> refused{{"render 12:30.png", ':'}, {"final?.jpg", '?'}};
    const auto refusal = [](const QString& folder, const QPair<QString, QChar>& name) {
        return QStringLiteral("%1/%2: the disk there does not take '%3' in a file name")
            .arg(folder, name.first, name.second);
    };

    if (method == QLatin1String("udt64")) {
#ifndef LEGACY64_PROBE
        QSKIP("no 64-bit build here");
#else
        const QString unavailable = ExfatDisk::unavailable();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        const QString remote = QStringLiteral("/udt64-refused");
        const QString storage = m_mount + QStringLiteral("/render/user") + remote;
        ExfatDisk stick;
        const QString local = m_dir.filePath(QStringLiteral("udt64-stick"));
        const QString why = stick.make(m_dir.filePath(QStringLiteral("udt64-stick.img")), local);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // This build tells the reason in its logs only (the handler's
        // brov_client.log in the folder it runs in).
        const QString logs = m_dir.filePath(QStringLiteral("udt64-refused-logs"));
        QVERIFY(QDir().mkpath(logs));
        const QStringList common{"--port", QString::number(m_server.port()), "--timeout", "120"};
        for (const auto& name : refused) {
            QVERIFY(BrovTest::writeFile(storage + QLatin1Char('/') + name.first, "odd"));
            int code = -1;
            const QString out = RunToEnd(QStringLiteral(LEGACY64_PROBE),
                QStringList{"download"} + common + QStringList{remote, name.first, local}, logs,
                QProcessEnvironment::systemEnvironment(), code);
            QVERIFY2(code == 1, qPrintable(out));
            QFile handlerLog(logs + QStringLiteral("/brov_client.log"));
            QVERIFY(handlerLog.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(handlerLog.readAll());
            QVERIFY2(text.contains(QStringLiteral("the disk there does not take '%1' in a file name").arg(name.second)),
                qPrintable(out + text));
            // At once: the library gave it up for good, with no try spent.
            QFile libraryLog(logs + QStringLiteral("/brov_c.log"));
            QVERIFY(libraryLog.open(QIODevice::ReadOnly));
            const QString library = QString::fromUtf8(libraryLog.readAll());
            QVERIFY2(library.contains(QStringLiteral("task failed for good")) && !library.contains(QStringLiteral("retrans")),
                qPrintable(library));
        }
        QCOMPARE(QDir(local).entryList(QDir::Files | QDir::Hidden), QStringList());
        return;
#endif
    }

    PyFtpPeer ftp;
    Run run;
    ExfatDisk stick;
    if (!prepareOnStick(method, ftp, run, stick))
        return;
    // Tries to spare: a name the disk does not take spends none.
    run.arguments.replace(run.arguments.indexOf(QStringLiteral("--retries")) + 1, QStringLiteral("3"));
    for (const QString& name : {refused[0].first, refused[1].first, QStringLiteral("ok.png")})
        QVERIFY(putRemote(method, run, QStringLiteral("shot/") + name, name.toUtf8(), 1600000000 * kNs));
    const QString local = stick.folder();
    QString folder = local;
    QStringList arguments{"--local", local, "--remote", run.remote + QStringLiteral("/shot"), command,
        refused[0].first, refused[1].first, "ok.png"};
    if (command == QLatin1String("download-dir")) {
        arguments = QStringList{"--local", local, "--remote", run.remote, command, "shot"};
        folder += QStringLiteral("/shot");
    }

    int code = -1;
    const QString out = runHost(run, arguments, code);
    QVERIFY2(code == 1, qPrintable(out));
    QVERIFY2(Counts(out) == (QList<int>{1, 0, 2}), qPrintable(out));
    for (const auto& name : refused) {
        const QRegularExpression failed(QStringLiteral("^failed: %1/shot/%2: %3( \\(.*\\))?$")
                                            .arg(QRegularExpression::escape(run.remote),
                                                QRegularExpression::escape(name.first),
                                                QRegularExpression::escape(refusal(folder, name))),
            QRegularExpression::MultilineOption);
        QVERIFY2(failed.match(out).hasMatch(), qPrintable(out));
    }
    QVERIFY2(!out.contains(QRegularExpression(QStringLiteral("^retry: "), QRegularExpression::MultilineOption)),
        qPrintable(out));
    QVERIFY2(BrovTest::sameContent(folder + QStringLiteral("/ok.png"), remoteFile(run, QStringLiteral("shot/ok.png"))),
        qPrintable(out));
    // Nothing else is left on the stick: no partial file, no record.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"ok.png"});
}

QTEST_GUILESS_MAIN(TstBrovHostDisks)
#include "tst_brov_host_disks.moc"
