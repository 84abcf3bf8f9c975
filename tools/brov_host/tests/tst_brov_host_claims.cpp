// Two brov_host runs on one machine move two different files under one name
// at once, by every method and in both directions: the first holds the
// file's cache (the partial file, the FTP cache file or the record of the
// remote one) until it is done; the second waits for it, without a try,
// naming the cache as held by another transfer, and goes on once the first
// is done; no run reports done for bytes that are not its own. The first is
// stopped (SIGSTOP) while it holds the cache, so the two overlap however
// busy the machine is.
// Within one run, a second file bound for the place of another of the same
// command fails at once: nothing is overwritten unasked. The remote names of
// both downloads, a file's and a folder's, are taken below --remote.
#include <brov_test_support.h>
#include <ftppeers.h>
#include "method_peer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

class TstBrovHostClaims : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneTransferPerCache_data();
    void oneTransferPerCache();
    void oneCommandWritesEachPlaceOnce_data();
    void oneCommandWritesEachPlaceOnce();
    void remoteNamesAreBelowRemote_data();
    void remoteNamesAreBelowRemote();

private:
    // The server of the method (brov, ftp or aspera) for a run in work: the
    // options that reach it, its folder of the remote path "/" in storage.
    // False (after a QSKIP or a failed check) when it cannot be had.
    bool usePeer(const QString& method, const QString& work, PyFtpPeer& ftp, QProcessEnvironment& environment,
        QStringList& options, QString& storage);
    // A run of one row: its folder, its remote folder ("/PREFIX-TAG"), the
    // method's server and storage (usePeer), brov_host's options.
    using Run = HostRun;
    bool prepare(const QString& method, const QString& prefix, PyFtpPeer& ftp, Run& run);
    // brov_host with the run's arguments, in its folder, until it ends: its
    // output, and its exit code (-1: it did not end normally in time).
    QString runHost(const Run& run, int& code);

    // The tests' build: scheduling passes every 200 ms (--pass-ms).
    QString program() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host_fast"); }

    QTemporaryDir m_dir;
    QString m_mount;
    BrovTest::ServerProcess m_server;
};

namespace {

// The first cache file in folder whose name matches pattern; empty when none.
QString findCache(const QString& folder, const QString& pattern)
{
    const QStringList found = QDir(folder).entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    return found.isEmpty() ? QString() : folder + QLatin1Char('/') + found.first();
}

} // namespace

void TstBrovHostClaims::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_mount = m_dir.filePath(QStringLiteral("mount"));
    QVERIFY(QDir().mkpath(m_mount));
    QVERIFY(m_server.start({"--mount", m_mount, "--app", "render:render"}));
}

void TstBrovHostClaims::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

void TstBrovHostClaims::oneTransferPerCache_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("cache"); // the held file's name, a wildcard pattern
    QTest::addColumn<QString>("busy"); // why the second run waits, a pattern

    QTest::newRow("brov download") << "brov"
                                   << "download"
                                   << ".x.bin.brovtmp"
                                   << "another transfer is writing \\S+/x\\.bin";
    QTest::newRow("brov upload") << "brov"
                                 << "upload"
                                 << ".y.bin.brovtmp"
                                 << "/\\S+/y\\.bin is being written by another transfer \\(FileBusy\\)";
    QTest::newRow("ftp download") << "ftp"
                                  << "download"
                                  << "x.bin.*FTP.CACHE"
                                  << "\\S+/x\\.bin\\.\\w*\\.?FTP\\.CACHE is being written by another transfer\\.";
    QTest::newRow("ftp upload") << "ftp"
                                << "upload"
                                << "y.bin.*FTP.CACHE"
                                << "/\\S+/y\\.bin\\.\\w*\\.?FTP\\.CACHE on \\S+ is being sent by another transfer\\.";
    QTest::newRow("aspera download") << "aspera"
                                     << "download"
                                     << "x.bin.aspx"
                                     << "\\S+/x\\.bin(\\.aspx)? is being written by another transfer";
    QTest::newRow("aspera upload") << "aspera"
                                   << "upload"
                                   << "y.bin.aspx"
                                   << "\\S+/y\\.bin\\.aspx is being written by another transfer";
}

void TstBrovHostClaims::oneTransferPerCache()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(QString, cache);
    QFETCH(QString, busy);
    const bool download = command == QLatin1String("download");
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString work = m_dir.filePath(tag);
    const QString remote = QStringLiteral("/claims-") + tag;
    const qint64 size = 1024 * 1024;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both runs are this user's: one data folder for the upload records.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), work + QStringLiteral("/data"));
    QStringList options{"--retries", "0", "--timeout", "120", "--quiet-progress", "--pass-ms", "200"};
    QString storage; // the server's folder of the remote path "/"
    PyFtpPeer ftp;
    if (!usePeer(method, work, ftp, environment, options, storage))
        return;
    if (method == QLatin1String("brov")) {
        // 0.25 MB/s: the first is caught while it moves.
        options << "--max-rate"
                << "2";
    } else if (method == QLatin1String("aspera")) {
        options << "--aspera-rate"
                << "250";
    }

    // Two versions of one name: x.bin in two remote folders to one local
    // folder, or y.bin from two local folders to one remote folder.
    const QString local = work + QStringLiteral("/local");
    QStringList first;
    QStringList second;
    QString firstSource;
    QString secondSource;
    QString target;
    QString cacheFolder;
    if (download) {
        firstSource = storage + remote + QStringLiteral("/a/x.bin");
        secondSource = storage + remote + QStringLiteral("/b/x.bin");
        first << "--remote" << remote + QStringLiteral("/a") << "--local" << local << "download"
              << "x.bin";
        second << "--remote" << remote + QStringLiteral("/b") << "--local" << local << "download"
               << "x.bin";
        target = local + QStringLiteral("/x.bin");
        cacheFolder = local;
    } else {
        firstSource = work + QStringLiteral("/one/y.bin");
        secondSource = work + QStringLiteral("/two/y.bin");
        first << "--remote" << remote << "upload" << firstSource;
        second << "--remote" << remote << "upload" << secondSource;
        target = storage + remote + QStringLiteral("/y.bin");
        cacheFolder = storage + remote;
    }
    QVERIFY(QDir().mkpath(QFileInfo(firstSource).path()));
    QVERIFY(QDir().mkpath(QFileInfo(secondSource).path()));
    QVERIFY(BrovTest::writeRandomFile(firstSource, size, 1));
    QVERIFY(BrovTest::writeRandomFile(secondSource, size, 2));
    // Newer by a day than the first, whose file the second finds in place
    // once the first is done: its size and time tell it from that one.
    QVERIFY(BrovTest::setMtimeNs(secondSource, (QDateTime::currentSecsSinceEpoch() + 86400) * qint64(1000000000)));
    QVERIFY(QDir().mkpath(work + QStringLiteral("/run1")));
    QVERIFY(QDir().mkpath(work + QStringLiteral("/run2")));

    // The first may try again once its stop has broken its connection.
    QProcess one;
    one.setWorkingDirectory(work + QStringLiteral("/run1"));
    one.setProcessEnvironment(environment);
    one.setProcessChannelMode(QProcess::MergedChannels);
    QStringList firstOptions = options;
    firstOptions[1] = QStringLiteral("3");
    one.start(program(), firstOptions + first);
    QVERIFY(one.waitForStarted());
    const auto end = qScopeGuard([&] {
        ::kill(pid_t(one.processId()), SIGCONT);
        if (one.state() != QProcess::NotRunning) {
            one.kill();
            one.waitForFinished();
        }
    });
    QTRY_VERIFY2_WITH_TIMEOUT(
        !findCache(cacheFolder, cache).isEmpty() && QFileInfo(findCache(cacheFolder, cache)).size() > 0,
        one.state() == QProcess::NotRunning ? one.readAll().constData() : "the first run holds no cache", 60000);
    QCOMPARE(::kill(pid_t(one.processId()), SIGSTOP), 0);
    const QString held = findCache(cacheFolder, cache);
    QVERIFY2(QFileInfo(held).size() < size, "the first run ended before it could be held");

    // Another user of the transfer server: its server does not take the
    // first's connection over for it (it would, for the same client).
    QProcess two;
    two.setWorkingDirectory(work + QStringLiteral("/run2"));
    two.setProcessEnvironment(environment);
    two.start(program(), options + QStringList{"--user", "second"} + second);
    const auto endSecond = qScopeGuard([&] {
        if (two.state() != QProcess::NotRunning) {
            two.kill();
            two.waitForFinished();
        }
    });
    QString out;
    const QRegularExpression waits(
        QStringLiteral("^\\[ *[0-9.]+\\] retry: \\S+ \\(0 left\\): %1").arg(busy), QRegularExpression::MultilineOption);
    QTRY_VERIFY2_WITH_TIMEOUT((out += QString::fromUtf8(two.readAllStandardOutput()), waits.match(out).hasMatch()),
        qPrintable(out), 120000);
    QVERIFY2(!QFile::exists(target), qPrintable(out));

    QCOMPARE(::kill(pid_t(one.processId()), SIGCONT), 0);
    QVERIFY(one.waitForFinished(120000));
    const QString firstOut = QString::fromUtf8(one.readAll());
    QVERIFY2(one.exitStatus() == QProcess::NormalExit && one.exitCode() == 0, qPrintable(firstOut));
    // The second goes on once the first let the cache go: the file is the
    // second's, whole.
    QVERIFY(two.waitForFinished(120000));
    out += QString::fromUtf8(two.readAllStandardOutput());
    QVERIFY2(two.exitStatus() == QProcess::NormalExit && two.exitCode() == 0, qPrintable(out));
    QVERIFY2(BrovTest::sameContent(target, secondSource), qPrintable(out));
    QVERIFY(findCache(cacheFolder, cache).isEmpty());
}

bool TstBrovHostClaims::usePeer(const QString& method, const QString& work, PyFtpPeer& ftp,
    QProcessEnvironment& environment, QStringList& options, QString& storage)
{
    const MethodPeer peer{m_mount + QStringLiteral("/render"), m_server.port(), 256 * 1024};
    return peer.use(method, work, ftp, environment, options, storage);
}

bool TstBrovHostClaims::prepare(const QString& method, const QString& prefix, PyFtpPeer& ftp, Run& run)
{
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[ ,]+"), "-");
    run.work = m_dir.filePath(tag);
    run.remote = QLatin1Char('/') + prefix + QLatin1Char('-') + tag;
    if (!QDir().mkpath(run.work)) {
        QTest::qFail("cannot make the row's folder", __FILE__, __LINE__);
        return false;
    }
    run.environment = QProcessEnvironment::systemEnvironment();
    run.environment.insert(QStringLiteral("XDG_DATA_HOME"), run.work + QStringLiteral("/data"));
    run.arguments = QStringList{"--retries", "0", "--timeout", "120", "--quiet-progress", "--pass-ms", "200"};
    return usePeer(method, run.work, ftp, run.environment, run.arguments, run.storage);
}

QString TstBrovHostClaims::runHost(const Run& run, int& code)
{
    return RunToEnd(program(), run.arguments, run.work, run.environment, code);
}

void TstBrovHostClaims::oneCommandWritesEachPlaceOnce_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("second"); // the second source's name, "same.txt" unless case tells it apart
    QTest::addColumn<bool>("clash");

    for (const char* method : {"brov", "ftp", "aspera"}) {
        for (const char* command : {"download", "upload"})
            QTest::addRow("%s %s", method, command) << method << command << "same.txt" << true;
    }
    // Two local folders of one name into one remote folder.
    QTest::newRow("brov folder upload") << "brov"
                                        << "upload folders"
                                        << "same.txt" << true;
    // Names apart by case are two files here.
    QTest::newRow("brov upload, names apart by case") << "brov"
                                                      << "upload"
                                                      << "SAME.txt" << false;
}

// Two files of one command bound for one place: the first is moved, the
// second fails at once naming it and the place, and the run does not end
// as a success.
void TstBrovHostClaims::oneCommandWritesEachPlaceOnce()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(QString, second);
    QFETCH(bool, clash);
    PyFtpPeer ftp;
    Run run;
    if (!prepare(method, QStringLiteral("same"), ftp, run))
        return;
    const QString& work = run.work;
    const QString& remote = run.remote;
    const QString& storage = run.storage;
    QStringList& arguments = run.arguments;

    const bool download = command == QLatin1String("download");
    const bool folders = command == QLatin1String("upload folders");
    // a/same.txt and b/same.txt (or b/SAME.txt) on the side read.
    const QString from = download ? storage + remote : work + QStringLiteral("/cl");
    const QString lower = folders ? QStringLiteral("a/shot/same.txt") : QStringLiteral("a/same.txt");
    const QString upper = folders ? QStringLiteral("b/shot/same.txt") : QStringLiteral("b/") + second;
    QVERIFY(BrovTest::writeFile(from + QLatin1Char('/') + lower, "AAA"));
    QVERIFY(BrovTest::writeFile(from + QLatin1Char('/') + upper, "BBBBBB"));
    const QString local = work + QStringLiteral("/local");
    QVERIFY(QDir().mkpath(local));
    QString place; // where the first lands
    QString refused; // the second, as its failure names it
    if (download) {
        arguments << "--remote" << remote << "--local" << local << "download" << lower << upper;
        place = local + QStringLiteral("/same.txt");
        refused = remote + QLatin1Char('/') + upper;
    } else if (folders) {
        arguments << "--remote" << remote << "upload" << from + QStringLiteral("/a/shot")
                  << from + QStringLiteral("/b/shot");
        place = remote + QStringLiteral("/shot");
        refused = from + QStringLiteral("/b/shot");
    } else {
        arguments << "--remote" << remote << "upload" << from + QLatin1Char('/') + lower
                  << from + QLatin1Char('/') + upper;
        place = remote + QStringLiteral("/same.txt");
        refused = from + QLatin1Char('/') + upper;
    }

    int code = -1;
    const QString out = runHost(run, code);
    const QString onDisk = download ? local : storage + remote;
    if (!clash) {
        QVERIFY2(code == 0, qPrintable(out));
        QVERIFY2(BrovTest::sameContent(onDisk + QStringLiteral("/same.txt"), from + QLatin1Char('/') + lower),
            qPrintable(out));
        QVERIFY2(BrovTest::sameContent(onDisk + QLatin1Char('/') + second, from + QLatin1Char('/') + upper),
            qPrintable(out));
        return;
    }
    QVERIFY2(code == 1, qPrintable(out));
    const QRegularExpression summary(
        QStringLiteral("^done: 1 file, %1 folders?, 3 B in [^,]*, [^,]*, 0 skipped, 0 cancelled, 1 failed$")
            .arg(folders ? 1 : 0),
        QRegularExpression::MultilineOption);
    QVERIFY2(summary.match(out).hasMatch(), qPrintable(out));
    const QString failed = QStringLiteral("failed: %1: another %2 of this command goes to the same place: %3\n")
                               .arg(refused, QLatin1String(folders ? "folder" : "file"), place);
    QVERIFY2(out.contains(failed), qPrintable(failed + QLatin1Char('\n') + out));
    // The first file, whole, and nothing of the second.
    const QString first = download
        ? place
        : storage + remote + (folders ? QStringLiteral("/shot/same.txt") : QStringLiteral("/same.txt"));
    QVERIFY2(BrovTest::sameContent(first, from + QLatin1Char('/') + lower), qPrintable(out));
}

void TstBrovHostClaims::remoteNamesAreBelowRemote_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("name"); // as given, below --remote
    QTest::addColumn<QString>("landed"); // below --local

    for (const char* method : {"brov", "ftp", "aspera"})
        QTest::addRow("%s download-dir", method) << method << "download-dir"
                                                 << "scene"
                                                 << "scene/maps/x.txt";
    QTest::newRow("brov download-dir, a leading slash") << "brov"
                                                        << "download-dir"
                                                        << "/scene/maps"
                                                        << "maps/x.txt";
    QTest::newRow("brov download, a leading slash") << "brov"
                                                    << "download"
                                                    << "/scene/maps/x.txt"
                                                    << "x.txt";
}

// A folder download names its folder below --remote as a file download
// names its file, whatever the method of the files.
void TstBrovHostClaims::remoteNamesAreBelowRemote()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(QString, name);
    QFETCH(QString, landed);
    PyFtpPeer ftp;
    Run run;
    if (!prepare(method, QStringLiteral("below"), ftp, run))
        return;
    const QString local = run.work + QStringLiteral("/local");
    QVERIFY(QDir().mkpath(local));
    // Listed on the transfer server, its files fetched by the method.
    if (method != QLatin1String("brov"))
        run.arguments << "--server" << QStringLiteral("127.0.0.1:%1").arg(m_server.port());
    const QString file = run.remote + QStringLiteral("/scene/maps/x.txt");
    for (const QString& folder : {m_mount + QStringLiteral("/render"), run.storage})
        QVERIFY(BrovTest::writeFile(folder + file, "x"));

    run.arguments << "--remote" << run.remote << "--local" << local << command << name;
    int code = -1;
    const QString out = runHost(run, code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(BrovTest::sameContent(local + QLatin1Char('/') + landed, run.storage + file), qPrintable(out));
}

QTEST_GUILESS_MAIN(TstBrovHostClaims)
#include "tst_brov_host_claims.moc"
