// The update dialog in the test's own process, against the loopback update
// server, with the shell layer recording.

#include "UpdateWidget.h"
#include "nbs_test_server.h"
#include "no_proxy.h"
#include "nbsshell.h"
#include "small_disk.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>

namespace {

QString stateOf(QWidget* dialog)
{
    return dialog->property("updateState").toString();
}

// Counts the times a widget is shown.
class ShowCounter : public QObject
{
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++count;
        return false;
    }
};

} // namespace

class UpdateWidgetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void checkWithoutOffer_data();
    void checkWithoutOffer();
    void notesChoice_data();
    void notesChoice();
    void blockingCheckRunsOfferModally();
    void downloadStartsInstaller();
    void startsTheVerifiedInstaller_data();
    void startsTheVerifiedInstaller();
    void downloadRefused_data();
    void downloadRefused();
    void refusedShellStart();
    void cancelThenSuccessStartsNothing();
    void installerGoesAtTheNextStart_data();
    void installerGoesAtTheNextStart();
    void progress_data();
    void progress();
    void eachCallJudgedOnItsOwnAnswer();
    void uniqueFilePath_data();
    void uniqueFilePath();
    void notesLinksOpenOnlyInTheBrowser_data();
    void notesLinksOpenOnlyInTheBrowser();

private:
    void writeFile(const QString& name, const QByteArray& content);
    // Checks in the background, takes the offer and waits for the download's
    // end; false when either does not come.
    bool updateToTheEnd(UpdateWidget& dialog, QSignalSpy& finished);
    QString offer(const QString& url, const QString& md5 = QString(), const QString& ver = QStringLiteral("3.1.0"));
    QString updateFolder() const { return m_config.path() + QStringLiteral("/Update/3.1.0"); }

    QTemporaryDir m_root;
    QTemporaryDir m_config;
    NbsTestServer m_server;
    QByteArray m_installer;
    QString m_installerMd5;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void UpdateWidgetTest::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(m_root.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

bool UpdateWidgetTest::updateToTheEnd(UpdateWidget& dialog, QSignalSpy& finished)
{
    dialog.UpdateDetached(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), true);
    if (!QTest::qWaitFor([&dialog] { return stateOf(&dialog) == QLatin1String("offer"); }, 30000))
        return false;
    dialog.findChild<QPushButton*>(QStringLiteral("btn_update"))->click();
    return finished.wait(30000);
}

// Writes an offer answer; returns the check's base address.
QString UpdateWidgetTest::offer(const QString& url, const QString& md5, const QString& ver)
{
    QJsonObject data{{QStringLiteral("url"), url}, {QStringLiteral("info"), QStringLiteral("notes")}};
    if (!md5.isEmpty())
        data.insert(QStringLiteral("md5"), md5);
    const QJsonObject answer{{QStringLiteral("ret"), 200}, {QStringLiteral("ver"), ver}, {QStringLiteral("data"), data}};
    writeFile(QStringLiteral("offer.json"), QJsonDocument(answer).toJson());
    return m_server.url(QStringLiteral("/answer/200/offer.json"));
}

void UpdateWidgetTest::initTestCase()
{
    clearProxyEnvironment();
    QVERIFY(m_root.isValid());
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
    m_installer = QByteArray(200000, 'i');
    m_installerMd5 = QString::fromLatin1(QCryptographicHash::hash(m_installer, QCryptographicHash::Md5).toHex());
    writeFile(QStringLiteral("setup.exe"), m_installer);
    writeFile(QStringLiteral("empty.exe"), QByteArray());
    QVERIFY(m_server.start(m_root.path()));
}

void UpdateWidgetTest::init()
{
    nbsshell::startRecordingForTest();
    QDir(m_config.path() + QStringLiteral("/Update")).removeRecursively();
}

void UpdateWidgetTest::cleanup()
{
    nbsshell::stopRecordingForTest();
    // A failed row may leave a modal dialog behind.
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->close();
}

void UpdateWidgetTest::checkWithoutOffer_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("text");

    const QByteArray latest = R"({"ret":201,"ver":"3.0.0"})";
    QTest::newRow("latest") << "/answer/200/a.json" << latest << "latest" << "The current version is up-to-date";
    QTest::newRow("empty body") << "/answer/200/-" << QByteArray() << "latest" << "The current version is up-to-date";
    QTest::newRow("server error") << "/answer/500/a.json" << latest << "failure" << "Failed to get the latest ersion";
    QTest::newRow("not JSON") << "/answer/200/a.json" << QByteArray("<html>") << "failure"
                              << "Failed to get the latest ersion";
    QTest::newRow("other code") << "/answer/200/a.json" << QByteArray(R"({"ret":302})") << "failure"
                                << "Failed to get the latest ersion";
    QTest::newRow("version climbing out") << "/answer/200/a.json"
        << QByteArray(R"({"ret":200,"ver":"../../x","data":{"url":"http://127.0.0.1:1/setup.exe"}})")
        << "failure" << "Failed to get the latest ersion";
    QTest::newRow("version with a slash") << "/answer/200/a.json"
        << QByteArray(R"({"ret":200,"ver":"3.1/x","data":{"url":"http://127.0.0.1:1/setup.exe"}})")
        << "failure" << "Failed to get the latest ersion";
    QTest::newRow("url ending in ..") << "/answer/200/a.json"
        << QByteArray(R"({"ret":200,"ver":"3.1.0","data":{"url":"http://127.0.0.1:1/files/.."}})")
        << "failure" << "Failed to get the latest ersion";
    QTest::newRow("no url") << "/answer/200/a.json" << QByteArray(R"({"ret":200,"ver":"3.1.0"})")
                            << "failure" << "Failed to get the latest ersion";
    // Only one strict JSON object is an answer; Qt's reader would take each
    // of these for "latest".
    const QString failed = QStringLiteral("Failed to get the latest ersion");
    QTest::newRow("a member named twice")
        << "/answer/200/a.json" << QByteArray(R"({"ret":200,"ret":201,"ver":"3.0.0"})") << "failure" << failed;
    QTest::newRow("a raw control character")
        << "/answer/200/a.json" << QByteArray("{\"ret\":201,\"ver\":\"3.0.0\x01\"}") << "failure" << failed;
    QTest::newRow("an escaped surrogate half")
        << "/answer/200/a.json" << QByteArray(R"({"ret":201,"ver":"3.0.0\ud800"})") << "failure" << failed;
    QTest::newRow("a number ending in a point")
        << "/answer/200/a.json" << QByteArray(R"({"ret":201.,"ver":"3.0.0"})") << "failure" << failed;
    QTest::newRow("a comment") << "/answer/200/a.json" << QByteArray(R"({"ret":201/* latest */})") << "failure"
                               << failed;
    QTest::newRow("a byte-order mark before the object")
        << "/answer/200/a.json" << "\xEF\xBB\xBF" + latest << "latest" << "The current version is up-to-date";
}

// Update without a dialog returns 0 and never shows it when nothing is offered.
void UpdateWidgetTest::checkWithoutOffer()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, state);
    QFETCH(QString, text);

    writeFile(QStringLiteral("a.json"), body);
    UpdateWidget dialog(QStringLiteral("nimbrel"), m_server.url(path), QStringLiteral("zh_CN"));
    ShowCounter shows;
    dialog.installEventFilter(&shows);
    QSignalSpy started(&dialog, &UpdateWidget::UpdateStarted);
    QCOMPARE(dialog.Update(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), false), 0);
    QCOMPARE(stateOf(&dialog), state);
    QCOMPARE(dialog.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText(), text);
    QCOMPARE(shows.count, 0);
    QCOMPARE(started.count(), 0);
    QVERIFY(!QFileInfo::exists(m_config.path() + QStringLiteral("/Update")));
}

void UpdateWidgetTest::notesChoice_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("zhCn");
    QTest::addColumn<QString>("notes");

    QTest::newRow("zh_CN with Chinese notes") << "zh_CN" << QString::fromUtf8("新版本") << QString::fromUtf8("新版本");
    QTest::newRow("ko_kr takes info") << "ko_kr" << QString::fromUtf8("新版本") << "info notes";
    QTest::newRow("zh_cn with empty Chinese notes") << "zh_cn" << QString() << "info notes";
    QTest::newRow("en_US") << "en_US" << QString::fromUtf8("新版本") << "English notes";
}

void UpdateWidgetTest::notesChoice()
{
    QFETCH(QString, language);
    QFETCH(QString, zhCn);
    QFETCH(QString, notes);

    const QJsonObject data{{QStringLiteral("url"), m_server.url(QStringLiteral("/files/setup.exe"))},
                           {QStringLiteral("info"), QStringLiteral("info notes")},
                           {QStringLiteral("zh-cn"), zhCn},
                           {QStringLiteral("en-us"), QStringLiteral("English notes")}};
    writeFile(QStringLiteral("notes.json"),
              QJsonDocument(QJsonObject{{QStringLiteral("ret"), 200}, {QStringLiteral("data"), data}}).toJson());
    UpdateWidget dialog(QStringLiteral("nimbrel"), m_server.url(QStringLiteral("/answer/200/notes.json")), language);
    QSignalSpy started(&dialog, &UpdateWidget::UpdateStarted);
    QCOMPARE(dialog.UpdateDetached(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), true), 0);
    QVERIFY(dialog.isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(&dialog), QStringLiteral("offer"), 30000);
    QCOMPARE(started.count(), 1);
    QCOMPARE(dialog.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText(), notes);
    // Without "ver" the caller's version stays.
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("label_version"))->text(),
             QStringLiteral("Current version is v3.0.0, Latest version is v3.0.0"));
    QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("btn_update"))->isVisible());
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("btn_ok"))->isVisible());
    dialog.close();
}

// A background check that finds an offer puts the dialog in front, modally.
void UpdateWidgetTest::blockingCheckRunsOfferModally()
{
    UpdateWidget dialog(QStringLiteral("nimbrel"), offer(m_server.url(QStringLiteral("/files/setup.exe"))),
                        QStringLiteral("zh_CN"));
    QSignalSpy started(&dialog, &UpdateWidget::UpdateStarted);
    bool wasModal = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        if (stateOf(&dialog) == QLatin1String("offer") && dialog.isVisible()) {
            wasModal = QApplication::activeModalWidget() == &dialog;
            dialog.findChild<QPushButton*>(QStringLiteral("btn_later"))->click();
        }
    });
    poll.start(20);
    QCOMPARE(dialog.Update(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), false), 0);
    QVERIFY(wasModal);
    QCOMPARE(started.count(), 1);
    QVERIFY(!dialog.isVisible());
}

void UpdateWidgetTest::downloadStartsInstaller()
{
    UpdateWidget dialog(QStringLiteral("nimbrel"),
                        offer(m_server.url(QStringLiteral("/files/setup.exe?token=secret")), m_installerMd5.toUpper()),
                        QStringLiteral("zh_CN"));
    // Taken after the dialog's start, which sweeps what nothing holds.
    QVERIFY(QDir().mkpath(updateFolder()));
    for (const char* name : {"setup.exe", "setup(1).exe"}) {
        QFile taken(updateFolder() + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(taken.open(QIODevice::WriteOnly));
    }
    QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
    int result = -1;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        if (stateOf(&dialog) == QLatin1String("offer") && dialog.isVisible())
            dialog.findChild<QPushButton*>(QStringLiteral("btn_update"))->click();
    });
    poll.start(20);
    result = dialog.Update(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), true);
    QCOMPARE(result, 1);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 1);
    const QString expected = updateFolder() + QStringLiteral("/setup(2).exe");
    QFile installer(expected);
    QVERIFY(installer.open(QIODevice::ReadOnly));
    QCOMPARE(installer.readAll(), m_installer);
    const auto calls = nbsshell::recordedCallsForTest();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.at(0).operation, QStringLiteral("open"));
    QCOMPARE(calls.at(0).path, expected);
    QCOMPARE(calls.at(0).showCommand, 1);
    QVERIFY(!dialog.isVisible());
}

// A downloaded installer of the offered md5 starts through the shell here as
// on Windows, a program or a script, and the dialog closes; what cannot start
// itself leaves the dialog open saying so.
void UpdateWidgetTest::startsTheVerifiedInstaller_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("text"); // when not started
    QFile probe(QStringLiteral(QOR_BINARY_DIR "/bin/installer_probe"));
    QVERIFY(probe.open(QIODevice::ReadOnly));
    const QByteArray program = probe.readAll();
    const QString notStarted = QStringLiteral("The installer could not be started");
    QTest::newRow("a program") << "setup.bin" << program << true << QString();
    QTest::newRow("a script") << "setup.sh" << QByteArray("#!/bin/sh\npwd > \"$0.ran\"\n") << true << QString();
    QTest::newRow("not a program") << "other.exe" << QByteArray("MZ, not a program here\n") << false << notStarted;
    // Refused by the shell itself, not handed to the desktop's opener.
    QTest::newRow("a program on a noexec disk")
        << "setup.bin" << program << false << notStarted + "\nIts folder does not allow programs to run.";
}

void UpdateWidgetTest::startsTheVerifiedInstaller()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    QFETCH(bool, started);
    QFETCH(QString, text);
    nbsshell::stopRecordingForTest(); // the shell itself
    SmallDisk noexec;
    if (QByteArray(QTest::currentDataTag()).contains("noexec")) {
        const QString mounted = noexec.mountWith(updateFolder(), QStringLiteral("size=4m,noexec,mode=0700"));
        if (!mounted.isEmpty())
            QSKIP(qPrintable(mounted));
    }
    writeFile(name, body);
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
    UpdateWidget dialog(QStringLiteral("nimbrel"), offer(m_server.url(QStringLiteral("/files/") + name), md5),
                        QStringLiteral("zh_CN"));
    QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
    QVERIFY(updateToTheEnd(dialog, finished));
    const QString installer = updateFolder() + QLatin1Char('/') + name;
    QCOMPARE(finished.at(0).at(0).toInt(), started ? 1 : 0);
    if (!started) {
        QCOMPARE(dialog.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText(), text);
        QVERIFY(dialog.isVisible());
        dialog.close();
        return;
    }
    QVERIFY(!dialog.isVisible());
    // The shell starts a program in the caller's folder.
    const auto ranIn = [&installer] {
        QFile marker(installer + QStringLiteral(".ran"));
        return marker.open(QIODevice::ReadOnly) ? QString::fromUtf8(marker.readAll()) : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(ranIn(), QDir::currentPath() + QLatin1Char('\n'), 20000);
    const QFile::Permissions mode = QFileInfo(installer).permissions();
    QVERIFY(mode & QFile::ExeOwner);
    QVERIFY(!(mode & (QFile::ExeGroup | QFile::ExeOther)));
}

void UpdateWidgetTest::downloadRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("wrongMd5");
    QTest::addColumn<QString>("reason"); // said below "Download failed"

    QTest::newRow("wrong md5") << "/files/setup.exe" << true << QString();
    QTest::newRow("missing file") << "/files/none.exe" << false << QString();
    QTest::newRow("cut short") << "/short/setup.exe" << false << QString();
    // The user learns that the disk is full.
    QTest::newRow("a full disk") << "/files/setup.exe" << false << "No space left on device";
}

void UpdateWidgetTest::downloadRefused()
{
    QFETCH(QString, path);
    QFETCH(bool, wrongMd5);
    QFETCH(QString, reason);

    SmallDisk disk;
    if (QByteArray(QTest::currentDataTag()) == "a full disk") {
        const QString mounted = disk.mountWith(updateFolder(), QStringLiteral("size=64k,mode=0700"));
        if (!mounted.isEmpty())
            QSKIP(qPrintable(mounted));
    }
    UpdateWidget dialog(QStringLiteral("nimbrel"),
                        offer(m_server.url(path), wrongMd5 ? QStringLiteral("00112233445566778899aabbccddeeff") : QString()),
                        QStringLiteral("zh_CN"));
    QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
    QVERIFY(updateToTheEnd(dialog, finished));
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QCOMPARE(stateOf(&dialog), QStringLiteral("ended"));
    const QString text = dialog.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText();
    if (reason.isEmpty())
        QCOMPARE(text, QStringLiteral("Download failed"));
    else
        QVERIFY2(text.startsWith(QStringLiteral("Download failed\n")) && text.endsWith(reason), qPrintable(text));
    QVERIFY(dialog.isVisible());
    QVERIFY(nbsshell::recordedCallsForTest().isEmpty());
    QCOMPARE(QDir(updateFolder()).entryList(QDir::Files | QDir::Hidden).size(), 0);
    dialog.close();
}

void UpdateWidgetTest::refusedShellStart()
{
    nbsshell::startRecordingForTest(5);
    UpdateWidget dialog(QStringLiteral("nimbrel"), offer(m_server.url(QStringLiteral("/files/setup.exe"))),
                        QStringLiteral("zh_CN"));
    QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
    QVERIFY(updateToTheEnd(dialog, finished));
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QCOMPARE(nbsshell::recordedCallsForTest().size(), 1);
    QCOMPARE(dialog.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText(),
             QStringLiteral("The installer could not be started"));
    QVERIFY(dialog.isVisible());
    dialog.close();
}

void UpdateWidgetTest::cancelThenSuccessStartsNothing()
{
    QFile::remove(m_root.filePath(QStringLiteral("cancel-gate")));
    UpdateWidget dialog(QStringLiteral("nimbrel"),
                        offer(m_server.url(QStringLiteral("/gate/cancel-gate/setup.exe")), m_installerMd5),
                        QStringLiteral("zh_CN"));
    QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
    dialog.UpdateDetached(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), true);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(&dialog), QStringLiteral("offer"), 30000);
    dialog.findChild<QPushButton*>(QStringLiteral("btn_update"))->click();
    QCOMPARE(stateOf(&dialog), QStringLiteral("downloading"));
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("btn_ok"));
    QCOMPARE(ok->text(), QStringLiteral("Cancel"));
    ok->click();
    QVERIFY(!dialog.isVisible());
    writeFile(QStringLiteral("cancel-gate"), "open");
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(0).at(0).toInt(), 1);
    QVERIFY(nbsshell::recordedCallsForTest().isEmpty());
    // Never started: it goes, with its folder.
    QVERIFY(!QFileInfo::exists(updateFolder()));
}

// An installer that started stays while a program runs from its folder; the
// first start after that removes it. One that did not start goes at once,
// and a download still running keeps its folder through another's start.
void UpdateWidgetTest::installerGoesAtTheNextStart_data()
{
    QTest::addColumn<QString>("how");
    for (const char* how : {"started, ended", "started, still running", "not started", "downloading meanwhile"})
        QTest::newRow(how) << how;
}

void UpdateWidgetTest::installerGoesAtTheNextStart()
{
    QFETCH(QString, how);
    const QString installer = updateFolder() + QStringLiteral("/setup.exe");
    if (how == QLatin1String("not started"))
        nbsshell::startRecordingForTest(5);
    const bool gated = how == QLatin1String("downloading meanwhile");
    QFile::remove(m_root.filePath(QStringLiteral("start-gate")));
    {
        UpdateWidget dialog(QStringLiteral("nimbrel"),
                            offer(m_server.url(gated ? QStringLiteral("/gate/start-gate/setup.exe")
                                                     : QStringLiteral("/files/setup.exe")),
                                  m_installerMd5),
                            QStringLiteral("zh_CN"));
        QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
        dialog.UpdateDetached(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), true);
        QTRY_COMPARE_WITH_TIMEOUT(stateOf(&dialog), QStringLiteral("offer"), 30000);
        dialog.findChild<QPushButton*>(QStringLiteral("btn_update"))->click();
        if (gated) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(updateFolder()), 30000);
            UpdateWidget another(QStringLiteral("nimbrel"), m_server.url(QStringLiteral("/")), QStringLiteral("zh_CN"));
            QVERIFY(QFileInfo::exists(updateFolder()));
            writeFile(QStringLiteral("start-gate"), "open");
        }
        QVERIFY(finished.wait(30000));
        QCOMPARE(QFileInfo::exists(installer), how != QLatin1String("not started"));
        if (!QFileInfo::exists(installer)) {
            QVERIFY(!QFileInfo::exists(updateFolder()));
            return;
        }
        QCOMPARE(readAll(installer), m_installer);
    }
    // The installer, as run from its folder.
    QProcess running;
    const auto endRunning = qScopeGuard([&running] {
        running.kill();
        running.waitForFinished();
    });
    if (how == QLatin1String("started, still running")) {
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), updateFolder() + QStringLiteral("/sleeper")));
        running.start(updateFolder() + QStringLiteral("/sleeper"), {QStringLiteral("600")});
        QVERIFY(running.waitForStarted());
    }
    {
        UpdateWidget next(QStringLiteral("nimbrel"), m_server.url(QStringLiteral("/")), QStringLiteral("zh_CN"));
    }
    QCOMPARE(QFileInfo::exists(installer), running.state() == QProcess::Running);
    if (running.state() == QProcess::Running) {
        running.kill();
        running.waitForFinished();
        UpdateWidget later(QStringLiteral("nimbrel"), m_server.url(QStringLiteral("/")), QStringLiteral("zh_CN"));
        QVERIFY(!QFileInfo::exists(updateFolder()));
    }
}

void UpdateWidgetTest::progress_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("value");

    QTest::newRow("half") << qint64(50) << qint64(100) << 50;
    QTest::newRow("large files") << qint64(3) * 1024 * 1024 * 1024 << qint64(4) * 1024 * 1024 * 1024 << 75;
    QTest::newRow("zero total") << qint64(5) << qint64(0) << 30;
    QTest::newRow("unknown total") << qint64(5) << qint64(-1) << 30;
    QTest::newRow("past the end") << qint64(300) << qint64(100) << 30;
}

void UpdateWidgetTest::progress()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(int, value);

    UpdateWidget dialog(QStringLiteral("nimbrel"), m_server.url(QStringLiteral("/")), QStringLiteral("zh_CN"));
    auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    QVERIFY(QMetaObject::invokeMethod(&dialog, "UpdateProgress", Q_ARG(qint64, 30), Q_ARG(qint64, 100)));
    QVERIFY(QMetaObject::invokeMethod(&dialog, "UpdateProgress", Q_ARG(qint64, sent), Q_ARG(qint64, total)));
    QCOMPARE(bar->value(), value);
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("label_progress"))->text(), QStringLiteral("%1%").arg(value));
}

// A second call starts from fresh values: an unreadable answer after an offer
// is a failure, and the earlier download's result does not carry over.
void UpdateWidgetTest::eachCallJudgedOnItsOwnAnswer()
{
    UpdateWidget dialog(QStringLiteral("nimbrel"), offer(m_server.url(QStringLiteral("/files/setup.exe"))),
                        QStringLiteral("zh_CN"));
    QSignalSpy started(&dialog, &UpdateWidget::UpdateStarted);
    QSignalSpy finished(&dialog, &UpdateWidget::UpdateFinished);
    QVERIFY(updateToTheEnd(dialog, finished));
    QCOMPARE(finished.at(0).at(0).toInt(), 1);

    writeFile(QStringLiteral("offer.json"), "garbage");
    QCOMPARE(dialog.Update(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), false), 0);
    QCOMPARE(stateOf(&dialog), QStringLiteral("failure"));
    QCOMPARE(started.count(), 1);
}

void UpdateWidgetTest::uniqueFilePath_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("free") << QStringList() << QString() << "setup.exe" << "setup.exe";
    QTest::newRow("taken once") << QStringList{"setup.exe"} << QString() << "setup.exe" << "setup(1).exe";
    QTest::newRow("taken twice") << QStringList{"setup.exe", "setup(1).exe"} << QString() << "setup.exe"
                                 << "setup(2).exe";
    QTest::newRow("double suffix") << QStringList{"pkg.tar.gz"} << QString() << "pkg.tar.gz" << "pkg(1).tar.gz";
    QTest::newRow("no dot") << QStringList{"name"} << QString() << "name" << "name(1).";
    QTest::newRow("other case is free") << QStringList{"Setup.exe"} << QString() << "setup.exe" << "setup.exe";
    QTest::newRow("link is taken") << QStringList() << "setup.exe" << "setup.exe" << "setup(1).exe";
}

void UpdateWidgetTest::uniqueFilePath()
{
    QFETCH(QStringList, files);
    QFETCH(QString, link);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    for (const QString& file : files) {
        QFile taken(dir.filePath(file));
        QVERIFY(taken.open(QIODevice::WriteOnly));
    }
    if (!link.isEmpty())
        QVERIFY(QFile::link(m_root.filePath(QStringLiteral("setup.exe")), dir.filePath(link)));
    QCOMPARE(UpdateWidget::UniqueFilePath(dir.path(), name), dir.filePath(expected));
}

void UpdateWidgetTest::notesLinksOpenOnlyInTheBrowser_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("opened"); // the address handed to the shell, or null

    const QString local = QUrl::fromLocalFile(m_root.filePath(QStringLiteral("local-secret.txt"))).toString();
    QTest::newRow("file") << local << QString();
    QTest::newRow("relative") << "local-secret.txt" << QString();
    QTest::newRow("qrc") << "qrc:/image/logo.png" << QString();
    QTest::newRow("ftp") << "ftp://127.0.0.1/setup.exe" << QString();
    // A link not opened is logged without its secrets.
    QTest::newRow("ftp with secrets") << "ftp://u:PW-link@127.0.0.1/setup.exe?v=1&token=TK-link" << QString();
    QTest::newRow("javascript") << "javascript:alert(1)" << QString();
    QTest::newRow("javascript with a token") << "javascript:f('access_token=TK-link')" << QString();
    QTest::newRow("http without host") << "http:local-secret.txt" << QString();
    QTest::newRow("http") << "http://127.0.0.1:8080/notes?v=3.1.0" << "http://127.0.0.1:8080/notes?v=3.1.0";
    QTest::newRow("https in capitals") << "HTTPS://127.0.0.1/a%20b" << "https://127.0.0.1/a%20b";
}

// The notes come from the server: a click on a link never loads it into the
// dialog; web addresses go to the browser through the shell's "open".
void UpdateWidgetTest::notesLinksOpenOnlyInTheBrowser()
{
    QFETCH(QString, link);
    QFETCH(QString, opened);
    writeFile(QStringLiteral("local-secret.txt"), "local secret\n");
    QVERIFY(QDir::setCurrent(m_root.path())); // where a relative link would lead
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
    auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    const QJsonObject data{{QStringLiteral("url"), m_server.url(QStringLiteral("/files/setup.exe"))},
                           {QStringLiteral("info"),
                            QStringLiteral("<p>New: <a href=\"%1\">read more here</a></p>").arg(link.toHtmlEscaped())}};
    writeFile(QStringLiteral("links.json"),
              QJsonDocument(QJsonObject{{QStringLiteral("ret"), 200}, {QStringLiteral("ver"), QStringLiteral("3.1.0")},
                                        {QStringLiteral("data"), data}})
                  .toJson());
    UpdateWidget dialog(QStringLiteral("nimbrel"), m_server.url(QStringLiteral("/answer/200/links.json")),
                        QStringLiteral("en_us"));
    dialog.UpdateDetached(QStringLiteral("nimbrel"), QStringLiteral("3.0.0"), QString(), true);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(&dialog), QStringLiteral("offer"), 30000);
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* notes = dialog.findChild<QTextBrowser*>(QStringLiteral("textBrowser"));
    const QString before = notes->toPlainText();

    QTextCursor word = notes->document()->find(QStringLiteral("more"));
    QVERIFY(!word.isNull());
    word.setPosition(word.selectionStart() + 2);
    notes->ensureCursorVisible();
    const QPoint spot = notes->cursorRect(word).center();
    QCOMPARE(notes->anchorAt(spot), link);
    QSignalSpy clicked(notes, &QTextBrowser::anchorClicked);
    QTest::mouseClick(notes->viewport(), Qt::LeftButton, Qt::NoModifier, spot);
    QCOMPARE(clicked.count(), 1);
    QCoreApplication::processEvents();

    QCOMPARE(notes->toPlainText(), before);
    QVERIFY(notes->source().isEmpty());
    const auto calls = nbsshell::recordedCallsForTest();
    if (opened.isNull()) {
        QCOMPARE(calls.size(), 0);
    } else {
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).operation, QStringLiteral("open"));
        QCOMPARE(calls.at(0).path, opened);
        QCOMPARE(calls.at(0).showCommand, 1);
    }
    QVERIFY(dialog.isVisible());
    QVERIFY(opened.isNull() == !logged.filter("notes link not opened").isEmpty());
    QVERIFY2(logged.filter("-link").isEmpty(), qPrintable(logged.join('\n')));
    dialog.close();
}

QTEST_MAIN(UpdateWidgetTest)
#include "tst_update_widget.moc"
