// NbsClient against the loopback update server.

#include "NbsClient.h"
#include "nbs_test_server.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpServer>

#include <sys/stat.h>
#include <unistd.h>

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

private:
    void writeFile(const QString& name, const QByteArray& content);

    QTemporaryDir m_dir;
    NbsTestServer m_server;
    QByteArray m_installer;
};

void NbsClientTest::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(m_dir.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

void NbsClientTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (int i = 0; i < 50000; ++i)
        m_installer.append(char('a' + i % 26));
    writeFile(QStringLiteral("setup.exe"), m_installer);
    writeFile(QStringLiteral("offer.json"), R"({"ret":200,"ver":"3.1.0"})");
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
    QTest::newRow("answer over the cap") << "/big" << -1 << QByteArray();
    QTest::newRow("not an address") << "::nonsense" << -1 << QByteArray();
    QTest::newRow("refused connection") << "refused" << -1 << QByteArray();
}

void NbsClientTest::checkVersion()
{
    QFETCH(QString, base);
    QFETCH(int, state);
    QFETCH(QByteArray, body);

    QString address = base.startsWith(QLatin1Char('/')) ? m_server.url(base) : base;
    if (base == QLatin1String("refused")) {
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
    QVERIFY(finished.wait(30000));
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toLongLong(), key);
    QCOMPARE(finished.at(0).at(1).toInt(), state);
    QCOMPARE(finished.at(0).at(2).toByteArray(), body);
}

void NbsClientTest::checkSendsItsTexts()
{
    QFile::remove(m_dir.filePath(QStringLiteral("requests.log")));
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

    QTemporaryDir target;
    const QString file = target.filePath(QStringLiteral("setup.exe"));
    // Whatever was there stays unless a whole new file arrived.
    {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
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
    QCOMPARE(QDir(target.path()).entryList(QDir::Files).size(), 1);
    if (written) {
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(m_installer.size()));
    }
}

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
    const QByteArray planted = QFile::encodeName(target.filePath(QStringLiteral("setup.exe")));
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
    QCOMPARE(finished.at(0).at(1).toInt(), 200);
    QFile result(outside);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), QByteArray("outside"));
    struct stat st
    { };
    QCOMPARE(::lstat(planted.constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2);
}

void NbsClientTest::silentServerTimesOut()
{
    NbsClient::SetTransferTimeoutForTest(500);
    QTemporaryDir target;
    NbsClient client(m_server.url(QStringLiteral("/silent/x")), QString(), QString(), QString(), QString());
    QSignalSpy checked(&client, &NbsClient::checkVersionFinished);
    QSignalSpy downloaded(&client, &NbsClient::downloadNewVersionFinished);
    client.checkVersion(QString(), QString(), QString());
    client.downloadNewVersion(m_server.url(QStringLiteral("/silent/x")), target.filePath(QStringLiteral("x")));
    QVERIFY(checked.count() == 1 || checked.wait(30000));
    QVERIFY(downloaded.count() == 1 || downloaded.wait(30000));
    NbsClient::SetTransferTimeoutForTest(0);
    QCOMPARE(checked.at(0).at(1).toInt(), -1);
    QCOMPARE(downloaded.at(0).at(1).toInt(), -1);
    QVERIFY(!QFile::exists(target.filePath(QStringLiteral("x"))));
}

QTEST_GUILESS_MAIN(NbsClientTest)
#include "tst_nbsclient.moc"
