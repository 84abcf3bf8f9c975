// Upload chunk sizes from data/com.qor.users.ini, and the pace of the data
// side (chunks read ahead of the socket, progress at a bounded rate), against
// pyftpdlib.

#include "planted_entry.h"
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>
#include <QThread>

#include <functional>

#include "ftppeers.h"
#include "ftptestutil.h"
#include "qftp.h"
#include "qftpdtp_p.h"

namespace {

// A file-like source that records how much the engine asks for per read.
class RecordingSource : public QIODevice
{
public:
    explicit RecordingSource(const QByteArray& data)
        : m_data(data)
    { }
    qint64 size() const override { return m_data.size(); }

    QList<qint64> requests;
    std::function<void()> afterRead;

protected:
    qint64 readData(char* out, qint64 max) override
    {
        requests << max;
        const qint64 n = qMin(max, m_data.size() - pos());
        memcpy(out, m_data.constData() + pos(), size_t(n));
        if (afterRead)
            afterRead();
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
};

} // namespace

class tst_QFtpChunks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void settingsFile();
    void chunkSize_data();
    void chunkSize();
    void changeDuringUpload();
    void correctionKeepsTheOtherSettings();
    void settingsFileTakesNoLinkNorFifo_data();
    void settingsFileTakesNoLinkNorFifo();
    void emptyUpload();
    void readsAheadOfTheSocket();
    void progressAtBoundedRate_data();
    void progressAtBoundedRate();

private:
    // Uploads `source` (opened unbuffered) and checks the server's copy.
    void upload(RecordingSource& source, const QByteArray& data, const QString& name);
    QString iniValue() const;

    PyFtpPeer peer;
    TestAppFolder appFolder;
};

void tst_QFtpChunks::initTestCase()
{
    QVERIFY2(peer.start(), qPrintable(peer.errorString()));
}

void tst_QFtpChunks::cleanupTestCase()
{
    peer.stop();
}

void tst_QFtpChunks::init()
{
    QFile::remove(appFolder.iniPath());
}

QString tst_QFtpChunks::iniValue() const
{
    QSettings ini(appFolder.iniPath(), QSettings::IniFormat);
    return ini.value(QStringLiteral("qor.ftp/buffersize")).toString();
}

void tst_QFtpChunks::upload(RecordingSource& source, const QByteArray& data, const QString& name)
{
    QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(peer.address(), peer.port());
    ftp.login();
    const int p = ftp.put(&source, name, true);
    FTP_OK(ftp, log, p);
    QCOMPARE(readFile(peer.root() + QLatin1Char('/') + name), data);
}

void tst_QFtpChunks::settingsFile()
{
    // Below the application folder, unless a test moves it.
    QFtp::setAppFolderForTesting(QString());
    QCOMPARE(
        QFtpDTP::settingsPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/data/com.qor.users.ini"));
    QFtp::setAppFolderForTesting(appFolder.dir.path());
    QCOMPARE(QFtpDTP::settingsPath(), appFolder.iniPath());
}

void tst_QFtpChunks::chunkSize_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<qint64>("kib");
    QTest::addColumn<QString>("afterwards");

    QTest::newRow("no key") << QString() << qint64(100) << "100";
    QTest::newRow("zero") << "0" << qint64(100) << "100";
    QTest::newRow("negative") << "-5" << qint64(100) << "100";
    QTest::newRow("not a number") << "lots" << qint64(100) << "100";
    QTest::newRow("fraction") << "12.5" << qint64(100) << "100";
    QTest::newRow("smallest") << "1" << qint64(1) << "1";
    QTest::newRow("largest") << "1024" << qint64(1024) << "1024";
    QTest::newRow("too large") << "1025" << qint64(1024) << "1024";
}

void tst_QFtpChunks::chunkSize()
{
    QFETCH(QString, stored);
    QFETCH(qint64, kib);
    QFETCH(QString, afterwards);

    if (!stored.isNull()) {
        QVERIFY(QDir().mkpath(appFolder.dir.path() + QStringLiteral("/data")));
        QVERIFY(writeFile(appFolder.iniPath(), "[qor.ftp]\nbuffersize=" + stored.toLatin1() + "\n"));
    }
    const QByteArray data = randomBytes(int(kib * 1024 * 2 + 333));
    RecordingSource source(data);
    upload(source, data, QStringLiteral("chunks.bin"));

    QVERIFY(source.requests.size() >= 3);
    for (qint64 request : qAsConst(source.requests))
        QCOMPARE(request, kib * 1024);
    QCOMPARE(iniValue(), afterwards);
}

// Another program changes the value while an upload runs: the engine reads
// the file again once its re-read interval has passed, and the following
// chunks take the new size.
void tst_QFtpChunks::changeDuringUpload()
{
    const QByteArray data = randomBytes(1 << 20);
    RecordingSource source(data);
    source.afterRead = [&] {
        if (source.requests.size() == 2) {
            QSettings other(appFolder.iniPath(), QSettings::IniFormat);
            other.setValue(QStringLiteral("qor.ftp/buffersize"), 8);
            other.sync();
            QThread::msleep(QFtpDTP::SettingsRereadMs + 50);
        }
    };
    upload(source, data, QStringLiteral("changed.bin"));

    QCOMPARE(source.requests.first(), qint64(100 * 1024));
    QCOMPARE(source.requests.at(1), qint64(100 * 1024));
    QCOMPARE(source.requests.last(), qint64(8 * 1024));
    QCOMPARE(iniValue(), QStringLiteral("8"));
}

// The file is the desktop client's too: a corrected value leaves every other
// group and key as it was (the engine edits the file itself now).
void tst_QFtpChunks::correctionKeepsTheOtherSettings()
{
    QVERIFY(QDir().mkpath(appFolder.dir.path() + QStringLiteral("/data")));
    QVERIFY(writeFile(appFolder.iniPath(),
        "[General]\nlanguage=en\n\n[qor.ftp]\nhost=ftp.example.com\nbuffersize=5000\nmode=1\n\n"
        "[other]\nbuffersize=7\n"));
    const QByteArray data = randomBytes(300000);
    RecordingSource source(data);
    upload(source, data, QStringLiteral("kept.bin"));
    QCOMPARE(source.requests.first(), qint64(1024 * 1024));
    QSettings ini(appFolder.iniPath(), QSettings::IniFormat);
    QCOMPARE(ini.allKeys().size(), 5);
    QCOMPARE(ini.value(QStringLiteral("language")).toString(), QStringLiteral("en"));
    QCOMPARE(ini.value(QStringLiteral("qor.ftp/host")).toString(), QStringLiteral("ftp.example.com"));
    QCOMPARE(ini.value(QStringLiteral("qor.ftp/mode")).toString(), QStringLiteral("1"));
    QCOMPARE(ini.value(QStringLiteral("other/buffersize")).toString(), QStringLiteral("7"));
    QCOMPARE(iniValue(), QStringLiteral("1024"));
}

void tst_QFtpChunks::settingsFileTakesNoLinkNorFifo_data()
{
    QTest::addColumn<QString>("planted"); // under the settings file's name
    QTest::newRow("symbolic link to a file elsewhere") << "symlink";
    QTest::newRow("hard link to a file elsewhere") << "hardlink";
    QTest::newRow("fifo") << "fifo";
}

// What someone planted under the settings file's name neither holds the
// upload nor takes the engine's write elsewhere: the default applies and the
// file is written anew as a file of its own.
void tst_QFtpChunks::settingsFileTakesNoLinkNorFifo()
{
    QFETCH(QString, planted);
    QVERIFY(QDir().mkpath(appFolder.dir.path() + QStringLiteral("/data")));
    const QString outside = appFolder.dir.path() + QStringLiteral("/outside-") + planted;
    QVERIFY(writeFile(outside, "[qor.ftp]\nbuffersize=0\n"));
    QVERIFY(plantEntry(planted, outside, appFolder.iniPath()));
    const QByteArray ini = QFile::encodeName(appFolder.iniPath());

    const QByteArray data = randomBytes(250000);
    RecordingSource source(data);
    upload(source, data, QStringLiteral("planted-") + planted);
    QCOMPARE(source.requests.first(), qint64(100 * 1024));
    QCOMPARE(readFile(outside), QByteArray("[qor.ftp]\nbuffersize=0\n"));
    struct stat st
    { };
    QCOMPARE(::lstat(ini.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(iniValue(), QStringLiteral("100"));
}

void tst_QFtpChunks::emptyUpload()
{
    RecordingSource source{QByteArray()};
    QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QFtp ftp;
    SignalLog log(&ftp);
    QList<QPair<qint64, qint64>> progress;
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 d, qint64 t) { progress << qMakePair(d, t); });
    ftp.connectToHost(peer.address(), peer.port());
    ftp.login();
    const int p = ftp.put(&source, QStringLiteral("empty.bin"), true);
    FTP_OK(ftp, log, p);
    QVERIFY(QFile::exists(peer.root() + QStringLiteral("/empty.bin")));
    QCOMPARE(QFileInfo(peer.root() + QStringLiteral("/empty.bin")).size(), qint64(0));
    QCOMPARE(progress, (QList<QPair<qint64, qint64>>{{0, 0}, {0, 0}}));
}

// The socket never waits for the device: several chunks are read before the
// first of them has been written.
void tst_QFtpChunks::readsAheadOfTheSocket()
{
    const QByteArray data = randomBytes(1 << 20);
    RecordingSource source(data);
    QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QFtp ftp;
    SignalLog log(&ftp);
    int readsAtFirstWrite = -1;
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 done, qint64) {
        if (done > 0 && readsAtFirstWrite < 0)
            readsAtFirstWrite = source.requests.size();
    });
    ftp.connectToHost(peer.address(), peer.port());
    ftp.login();
    const int p = ftp.put(&source, QStringLiteral("ahead.bin"), true);
    FTP_OK(ftp, log, p);
    QCOMPARE(readFile(peer.root() + QStringLiteral("/ahead.bin")), data);
    QVERIFY2(readsAtFirstWrite >= QFtpDTP::ChunksQueued, qPrintable(QString::number(readsAtFirstWrite)));
}

void tst_QFtpChunks::progressAtBoundedRate_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload in 1 KiB chunks") << true;
    QTest::newRow("download") << false;
}

// However many chunks or reads a transfer takes, the progress of its moving
// bytes comes at once for the first ones, then at most once per period, and
// the last report says all of them.
void tst_QFtpChunks::progressAtBoundedRate()
{
    QFETCH(bool, upload);
    QVERIFY(QDir().mkpath(appFolder.dir.path() + QStringLiteral("/data")));
    QVERIFY(writeFile(appFolder.iniPath(), "[qor.ftp]\nbuffersize=1\n"));
    const QByteArray data = randomBytes(8 << 20);
    const QString name = QStringLiteral("pace.bin");
    if (!upload)
        QVERIFY(writeFile(peer.root() + QLatin1Char('/') + name, data));
    QBuffer buffer;
    if (upload)
        buffer.setData(data);
    QVERIFY(buffer.open(upload ? QIODevice::ReadOnly : QIODevice::WriteOnly));

    QFtp ftp;
    SignalLog log(&ftp);
    ftp.connectToHost(peer.address(), peer.port());
    const int l = ftp.login();
    FTP_OK(ftp, log, l);
    int between = 0; // reports with 0 < done < total
    QPair<qint64, qint64> last;
    connect(&ftp, &QFtp::dataTransferProgress, this, [&](qint64 done, qint64 total) {
        if (done > 0 && done < total)
            ++between;
        last = qMakePair(done, total);
    });
    QElapsedTimer clock;
    clock.start();
    const int id = upload ? ftp.put(&buffer, name, true) : ftp.get(name, &buffer);
    FTP_OK(ftp, log, id);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(last, qMakePair(qint64(data.size()), qint64(data.size())));
    QVERIFY2(between <= 1 + elapsed / QFtpDTP::ProgressPeriodMs,
        qPrintable(QStringLiteral("%1 reports in %2 ms").arg(between).arg(elapsed)));
    if (upload)
        QCOMPARE(readFile(peer.root() + QLatin1Char('/') + name), data);
    else
        QCOMPARE(buffer.data(), data);
}

QTEST_GUILESS_MAIN(tst_QFtpChunks)
#include "tst_qftp_chunks.moc"
