// Two brov_host runs on one machine move two different files under one name
// at once, by every method and in both directions: the first holds the
// file's cache (the partial file, the FTP cache file or the record of the
// remote one) until it is done; the second waits for it, without a try,
// naming the cache as held by another transfer, and goes on once the first
// is done; no run reports done for bytes that are not its own. The first is
// stopped (SIGSTOP) while it holds the cache, so the two overlap however
// busy the machine is.
#include <brov_test_support.h>
#include <ftppeers.h>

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

private:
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
    if (method == QLatin1String("brov")) {
        storage = m_mount + QStringLiteral("/render");
        // 0.25 MB/s: the first is caught while it moves.
        options << "--server" << QStringLiteral("127.0.0.1:%1").arg(m_server.port()) << "--max-rate"
                << "2";
    } else if (method == QLatin1String("ftp")) {
        // brov_host always connects to port 21; another test may take the
        // address found free before this one binds it.
        PyFtpPeer::Options peer;
        peer.port = 21;
        peer.rate = 256 * 1024;
        for (int attempt = 0; attempt < 5 && ftp.port() == 0; ++attempt) {
            peer.address = freeLoopbackAddress(21);
            if (peer.address.isEmpty())
                QSKIP("no loopback address with port 21 free (binding it needs root)");
            ftp.start(peer);
        }
        QVERIFY2(ftp.port() != 0, qPrintable(ftp.errorString()));
        const QString address = peer.address;
        storage = ftp.root();
        options << "--method"
                << "ftp"
                << "--ftp-host" << address;
    } else {
        storage = work + QStringLiteral("/storage");
        QVERIFY(QDir().mkpath(storage));
        environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), storage);
        options << "--method"
                << "aspera"
                << "--aspera-rate"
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

QTEST_GUILESS_MAIN(TstBrovHostClaims)
#include "tst_brov_host_claims.moc"
