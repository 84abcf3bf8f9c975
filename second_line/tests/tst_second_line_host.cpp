// second_line_host (UpgradeAgent loaded as the second line's program loads
// it) against the loopback update server; the shell layer writes its calls
// to a log file.

#include "folder_holder.h"
#include "nbs_test_server.h"
#include "no_proxy.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

class SecondLineHostTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void blockingWithoutDialog_data();
    void blockingWithoutDialog();
    void detachedOfferDownloadsNumberedInstaller();
    void wrongMd5StartsNothing();
    void cancelledDownloadStartsNothing();
    void screenshotsOfEveryState();

private:
    struct Run
    {
        int exitCode = -1;
        QStringList lines;
    };
    // Runs the host; onLine sees each output line as it comes.
    Run runHost(const QStringList& args, std::function<void(const QString&)> onLine = {});
    void writeFile(const QString& name, const QByteArray& content);
    void writeOffer(const QString& path, const QString& md5);
    QStringList shellCalls() const;
    QString updateFolder() const { return m_config.path() + QStringLiteral("/Update/3.1.0"); }

    QTemporaryDir m_root;
    QTemporaryDir m_config;
    NbsTestServer m_server;
    QByteArray m_installer;
    QString m_md5;
};

void SecondLineHostTest::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(m_root.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

void SecondLineHostTest::writeOffer(const QString& path, const QString& md5)
{
    const QJsonObject data{{QStringLiteral("url"), m_server.url(path)},
                           {QStringLiteral("md5"), md5},
                           {QStringLiteral("info"), QStringLiteral("Faster uploads and a new render queue.")}};
    writeFile(QStringLiteral("offer.json"),
              QJsonDocument(QJsonObject{{QStringLiteral("ret"), 200},
                                        {QStringLiteral("ver"), QStringLiteral("3.1.0")},
                                        {QStringLiteral("data"), data}})
                  .toJson());
}

QStringList SecondLineHostTest::shellCalls() const
{
    QFile log(m_root.filePath(QStringLiteral("shell.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

SecondLineHostTest::Run SecondLineHostTest::runHost(const QStringList& args,
                                                    std::function<void(const QString&)> onLine)
{
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    env.insert(QStringLiteral("NBSSHELL_RECORD_FOR_TEST"), m_root.filePath(QStringLiteral("shell.log")));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QStringLiteral(QOR_BINARY_DIR "/bin/second_line_host"), args + QStringList{"--timeout-ms", "60000"});
    Run run;
    if (!host.waitForStarted(20000))
        return run;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 90000) {
        while (host.canReadLine()) {
            const QString line = QString::fromUtf8(host.readLine()).trimmed();
            run.lines.append(line);
            if (onLine)
                onLine(line);
        }
        if (host.state() == QProcess::NotRunning && !host.canReadLine())
            break;
        host.waitForReadyRead(100);
    }
    if (host.state() != QProcess::NotRunning) {
        host.kill();
        host.waitForFinished(10000);
        return run;
    }
    run.exitCode = host.exitCode();
    return run;
}

void SecondLineHostTest::initTestCase()
{
    clearProxyEnvironment();
    QVERIFY(m_root.isValid());
    QVERIFY(m_config.isValid());
    m_installer = QByteArray(300000, 's');
    m_md5 = QString::fromLatin1(QCryptographicHash::hash(m_installer, QCryptographicHash::Md5).toHex());
    writeFile(QStringLiteral("setup.exe"), m_installer);
    writeFile(QStringLiteral("latest.json"), R"({"ret":201,"ver":"3.0.0"})");
    QVERIFY(m_server.start(m_root.path()));
}

void SecondLineHostTest::init()
{
    QFile::remove(m_root.filePath(QStringLiteral("shell.log")));
    QDir(m_config.path() + QStringLiteral("/Update")).removeRecursively();
}

void SecondLineHostTest::blockingWithoutDialog_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("latest") << "/answer/200/latest.json";
    QTest::newRow("server error") << "/answer/500/latest.json";
}

void SecondLineHostTest::blockingWithoutDialog()
{
    QFETCH(QString, path);
    const Run run = runHost({"--base", m_server.url(path), "--update", "--show", "0"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.lines.contains(QStringLiteral("result 0")), qPrintable(run.lines.join('|')));
    QVERIFY(!run.lines.contains(QStringLiteral("shown")));
    QVERIFY(!run.lines.contains(QStringLiteral("Started")));
}

void SecondLineHostTest::detachedOfferDownloadsNumberedInstaller()
{
    writeOffer(QStringLiteral("/files/setup.exe?token=abc"), m_md5);
    QVERIFY(QDir().mkpath(updateFolder()));
    for (const char* name : {"setup.exe", "setup(1).exe"}) {
        QFile taken(updateFolder() + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(taken.open(QIODevice::WriteOnly));
    }
    // Another download's folder, held: the host's start leaves it alone.
    FolderHolder holder(updateFolder());
    QVERIFY(holder.held());
    const Run run = runHost({"--base", m_server.url(QStringLiteral("/answer/200/offer.json")), "--detached",
                             "--show", "0", "--click", "offer=btn_update"});
    QCOMPARE(run.exitCode, 0);
    // The call returns before the answer; the offer then runs modally.
    const int result = run.lines.indexOf(QStringLiteral("result 0"));
    const int started = run.lines.indexOf(QStringLiteral("Started"));
    QVERIFY2(result >= 0 && started > result, qPrintable(run.lines.join('|')));
    QVERIFY(run.lines.contains(QStringLiteral("Finished 1")));
    const QString installer = updateFolder() + QStringLiteral("/setup(2).exe");
    QFile file(installer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), m_installer);
    QCOMPARE(shellCalls(), QStringList{QStringLiteral("open\t") + installer});
}

void SecondLineHostTest::wrongMd5StartsNothing()
{
    writeOffer(QStringLiteral("/files/setup.exe"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    const Run run = runHost({"--base", m_server.url(QStringLiteral("/answer/200/offer.json")), "--update",
                             "--show", "1", "--click", "offer=btn_update", "--click", "ended=btn_ok"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.lines.contains(QStringLiteral("Finished 0")), qPrintable(run.lines.join('|')));
    QVERIFY(run.lines.contains(QStringLiteral("result 0")));
    QVERIFY(shellCalls().isEmpty());
    QVERIFY(QDir(updateFolder()).entryList(QDir::Files).isEmpty());
}

void SecondLineHostTest::cancelledDownloadStartsNothing()
{
    writeOffer(QStringLiteral("/gate/host-gate/setup.exe"), m_md5);
    QFile::remove(m_root.filePath(QStringLiteral("host-gate")));
    const Run run = runHost({"--base", m_server.url(QStringLiteral("/answer/200/offer.json")), "--update",
                             "--show", "1", "--click", "offer=btn_update", "--click", "downloading=btn_ok"},
                            [this](const QString& line) {
                                // The host has pressed "Cancel" once it names the state.
                                if (line == QLatin1String("state downloading"))
                                    writeFile(QStringLiteral("host-gate"), "open");
                            });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.lines.contains(QStringLiteral("Finished 1")), qPrintable(run.lines.join('|')));
    QVERIFY(shellCalls().isEmpty());
    // Never started: it goes, with its folder.
    QVERIFY(!QFileInfo::exists(updateFolder()));
}

void SecondLineHostTest::screenshotsOfEveryState()
{
    const QString shots = m_root.filePath(QStringLiteral("shots"));
    for (const char* gate : {"check-gate", "download-gate"})
        QFile::remove(m_root.filePath(QLatin1String(gate)));
    writeOffer(QStringLiteral("/gate/download-gate/setup.exe"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    auto openGates = [this](const QString& line) {
        if (line == QLatin1String("state checking"))
            writeFile(QStringLiteral("check-gate"), "open");
        if (line == QLatin1String("state downloading"))
            writeFile(QStringLiteral("download-gate"), "open");
    };
    Run run = runHost({"--base", m_server.url(QStringLiteral("/gate/check-gate/offer.json")), "--update",
                       "--show", "1", "--screenshots", shots, "--click", "offer=btn_update", "--click",
                       "ended=btn_ok"},
                      openGates);
    QCOMPARE(run.exitCode, 0);
    run = runHost({"--base", m_server.url(QStringLiteral("/answer/200/latest.json")), "--update", "--show", "1",
                   "--screenshots", shots, "--click", "latest=btn_ok"});
    QCOMPARE(run.exitCode, 0);
    run = runHost({"--base", m_server.url(QStringLiteral("/answer/500/latest.json")), "--update", "--show", "1",
                   "--screenshots", shots, "--click", "failure=btn_ok"});
    QCOMPARE(run.exitCode, 0);
    for (const char* state : {"checking", "offer", "downloading", "ended", "latest", "failure"}) {
        const QImage picture(shots + QStringLiteral("/%1.png").arg(QLatin1String(state)));
        QVERIFY2(!picture.isNull(), state);
        QCOMPARE(picture.size(), QSize(596, 366));
    }
}

QTEST_GUILESS_MAIN(SecondLineHostTest)
#include "tst_second_line_host.moc"
