// Upload chunk sizes from data/com.qor.users.ini, against pyftpdlib.

#include <QDir>
#include <QSettings>
#include <QTest>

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
    void emptyUpload();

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

void tst_QFtpChunks::changeDuringUpload()
{
    const QByteArray data = randomBytes(1 << 20);
    RecordingSource source(data);
    source.afterRead = [&] {
        if (source.requests.size() == 2) {
            QSettings other(appFolder.iniPath(), QSettings::IniFormat);
            other.setValue(QStringLiteral("qor.ftp/buffersize"), 8);
        }
    };
    upload(source, data, QStringLiteral("changed.bin"));

    QCOMPARE(source.requests.first(), qint64(100 * 1024));
    QCOMPARE(source.requests.at(1), qint64(100 * 1024));
    QCOMPARE(source.requests.last(), qint64(8 * 1024));
    QCOMPARE(iniValue(), QStringLiteral("8"));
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

QTEST_GUILESS_MAIN(tst_QFtpChunks)
#include "tst_qftp_chunks.moc"
