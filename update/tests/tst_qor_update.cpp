#include "answer_bounds.h"
#include "folder_holder.h"
#include "hostile_http.h"
#include "no_proxy.h"
#include "planted_entry.h"
#include "start_fake_webapi.h"
#include "qor_types.h"
#include "qor_update.h"
#include "qor_updatewidget.h"
#include "shell_layer.h"
#include "small_disk.h"
#include "update_rules.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QMouseEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Reaches the widget's protected slots as a host does, through a connection.
class Host : public QObject {
    Q_OBJECT
signals:
    void check(QJsonDocument doc);
    void checkIntranet(QJsonDocument doc);
};

} // namespace

class TstQorUpdate : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcess m_peer;
    HostileHttpPeer m_hostile;
    int m_port = 0;
    QStringList m_boxTexts; // texts of the message boxes answered
    QTimer m_boxAnswerer;

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString log() const { return m_dir.filePath("requests.jsonl"); }

    void setRoutes(const QJsonObject &routes)
    {
        const QJsonObject script = fakeWebApiScript(routes, m_dir.path());
        QVERIFY(!script.isEmpty());
        QVERIFY(writeFile(m_dir.filePath("script.json"), QJsonDocument(script).toJson()));
    }

    void setLanguage(const QString &language)
    {
        QVERIFY(writeFile(m_dir.filePath("qor_default.ini"), "[qor.general]\nlanguage=" + language.toUtf8() + "\n"));
    }

    int gets() const
    {
        int count = 0;
        for (const QByteArray &line : readFile(log()).split('\n'))
            count += line.contains("\"GET\"");
        return count;
    }

    static QJsonDocument offer(const QString &ver, const QString &url = QString(), const QString &md5 = QString(),
                               bool force = false)
    {
        return QJsonDocument(QJsonObject{
            {"ret", 200},
            {"ver", ver},
            {"data", QJsonObject{{"url", url}, {"md5", md5}, {"force", force}, {"zh-cn", "中文说明"},
                                 {"en-us", "English notes"}, {"ko-kr", "한국어 설명"}}}});
    }

    template <typename T> static T *child(QWidget *w, const char *name) { return w->findChild<T *>(name); }

    // Runs the event loop until the application quits or `msecs` pass; true
    // when it quit. Makes later loops usable again afterwards.
    static bool quitsWithin(int msecs)
    {
        QEventLoop loop;
        QTimer::singleShot(msecs, &loop, [&loop] { loop.exit(1); });
        const bool quit = loop.exec() == 0;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec(); // clears the application's quit state
        return quit;
    }

    static void clickUpdateNow(QWidget *widget)
    {
        child<QPushButton>(widget, "btnUpdate")->click();
    }

    // The folder of the living qor_update object (one at a time here).
    static QString runFolder()
    {
        const QString download = qor_loader::privateDownloadFolder();
        const QStringList runs = QDir(download).entryList({"qor_update-*"}, QDir::Dirs | QDir::Hidden);
        return runs.size() == 1 ? download + "/" + runs.first() : QString();
    }
    static QString savePath(const QString &name) { return runFolder() + "/" + name; }
    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

private slots:
    void initTestCase()
    {
        clearProxyEnvironment();
        QVERIFY(m_dir.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_dir.filePath("tmp")));
        QVERIFY(QDir().mkpath(m_dir.filePath("tmp")));
        qor_updateWidget::SetSettingsPathForTest(m_dir.filePath("qor_default.ini"));
        setRoutes({});
        m_peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_port = startFakeWebApi(m_peer, m_dir.filePath("script.json"), log());
        QVERIFY(m_port > 0);
        // Answers every message box the library shows, keeping its texts.
        connect(&m_boxAnswerer, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            QStringList texts;
            for (QLabel *label : dialog->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    texts << label->text();
            m_boxTexts << texts.join(" | ");
            dialog->done(1);
        });
        m_boxAnswerer.start(50);
    }

    void cleanupTestCase()
    {
        m_peer.closeWriteChannel();
        if (!m_peer.waitForFinished(10000))
            m_peer.kill();
    }

    void init()
    {
        m_boxTexts.clear();
        setLanguage("zh_CN");
        shell_layer::startRecordingForTest({}, 42);
        QDir(qor_loader::privateDownloadFolder()).removeRecursively();
    }

    void cleanup()
    {
        shell_layer::stopRecordingForTest();
        answer_bounds::resetLimitsForTest();
    }

    void offersOnlyNewerVersions_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("newer");
        QTest::newRow("longer offer") << "2.5.10" << "2.5.10.1" << true;
        QTest::newRow("longer installed") << "2.5.10.1" << "2.5.10" << false;
        QTest::newRow("first differing part decides") << "2.5.0" << "2.4.50" << false;
        QTest::newRow("empty offer") << "2.5.0" << "" << false;
    }

    void offersOnlyNewerVersions()
    {
        QFETCH(QString, installed);
        QFETCH(QString, offered);
        QFETCH(bool, newer);
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion(installed);
        QSignalSpy need(&widget, &qor_updateWidget::SigNeedUpdate);
        QSignalSpy noNeed(&widget, &qor_updateWidget::SigNoNeedUpdate);
        emit host.check(offer(offered, baseUrl() + "/setup.exe"));
        QCOMPARE(need.count(), newer ? 1 : 0);
        QCOMPARE(noNeed.count(), newer ? 0 : 1);
        QCOMPARE(widget.isVisible(), newer);
        if (newer) {
            QCOMPARE(child<QLabel>(&widget, "lblNewVer")->text(), "v" + offered);
            QCOMPARE(child<QLabel>(&widget, "lblOldVer")->text(), "v" + installed);
        }
    }

    void notesInTheUsersLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("notes");
        QTest::newRow("en_us in lower case") << "en_us" << "English notes";
        QTest::newRow("zh_CN") << "zh_CN" << "中文说明";
        QTest::newRow("ja_JP") << "ja_JP" << "한국어 설명";
    }

    void notesInTheUsersLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, notes);
        setLanguage(language);
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        emit host.check(offer("2.5.11"));
        QCOMPARE(child<QTextBrowser>(&widget, "textBrowser")->toPlainText(), notes);
    }

    void intranetOfferNeedsAReceiver()
    {
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(checkIntranet(QJsonDocument)), &widget, SLOT(OnCheckUpdate_Intranet(QJsonDocument)));
        widget.setVersion("2.5.10");
        QSignalSpy need(&widget, &qor_updateWidget::SigNeedUpdate);
        emit host.checkIntranet(offer("2.5.11"));
        QVERIFY(!widget.isVisible());
        connect(&widget, &qor_updateWidget::SigNeedUpdate_Intranet, this, [] { return true; });
        emit host.checkIntranet(offer("2.5.11"));
        QVERIFY(widget.isVisible());
        QCOMPARE(need.count(), 0);
    }

    void downloadsOnceAndStartsInstallerThroughShell()
    {
        const QByteArray installer = "installer body\n";
        const QString name = QStringLiteral("安装 程序.exe");
        QVERIFY(writeFile(m_dir.filePath("installer.bin"), installer));
        setRoutes({{"/files/" + name, QJsonObject{{"file", m_dir.filePath("installer.bin")}}}});
        const int before = gets();
        const QString md5 = QCryptographicHash::hash(installer, QCryptographicHash::Md5).toHex().toUpper();
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        emit host.check(offer("2.5.11", baseUrl() + "/files/" + QUrl::toPercentEncoding(name), md5));
        clickUpdateNow(&widget);
        clickUpdateNow(&widget); // a second click starts nothing more
        QVERIFY(quitsWithin(20000));
        QCOMPARE(gets() - before, 1);
        QCOMPARE(readFile(savePath(name)), installer);
        // The body is no program, so the detached start fails and the shell
        // opens it; the path arrives intact as wide text.
        const auto calls = shell_layer::recordedCallsForTest();
        QCOMPARE(int(calls.size()), 1);
        QVERIFY(calls[0].verb == L"open");
        QCOMPARE(QString::fromStdWString(calls[0].file), savePath(name));
        QVERIFY(!widget.isVisible());
        QVERIFY(m_boxTexts.isEmpty());
    }

    // The installer stays while its object lives and while it runs; the
    // first start after both removes it. Every other end of a download
    // removes its file with the object.
    void installerGoesAtTheNextStart_data()
    {
        QTest::addColumn<bool>("started"); // else the shell refuses to start it
        QTest::addColumn<bool>("running"); // a process still runs from its folder at the next start
        QTest::newRow("started, ended") << true << false;
        QTest::newRow("started, still running") << true << true;
        QTest::newRow("not started") << false << false;
    }

    void installerGoesAtTheNextStart()
    {
        QFETCH(bool, started);
        QFETCH(bool, running);
        QVERIFY(writeFile(m_dir.filePath("installer.bin"), "installer"));
        setRoutes({{"/files/setup.exe", QJsonObject{{"file", m_dir.filePath("installer.bin")}}}});
        if (!started)
            shell_layer::startRecordingForTest({shell_layer::SE_ERR_ACCESSDENIED, shell_layer::SE_ERR_ACCESSDENIED});
        QString folder;
        {
            qor_updateWidget widget;
            Host host;
            connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
            widget.setVersion("2.5.10");
            emit host.check(offer("2.5.11", baseUrl() + "/files/setup.exe"));
            folder = runFolder();
            QVERIFY(!folder.isEmpty());
            clickUpdateNow(&widget);
            if (started)
                QVERIFY(quitsWithin(20000));
            else
                QTRY_COMPARE_WITH_TIMEOUT(m_boxTexts.size(), 1, 20000);
            QCOMPARE(readFile(folder + "/setup.exe"), QByteArray("installer"));
            qor_updateWidget meanwhile; // its object lives: not a leftover
            QCOMPARE(entries(folder), QStringList{"setup.exe"});
        }
        QCOMPARE(QFileInfo::exists(folder), started);
        if (!started)
            return;
        // The installer, as run from its folder.
        QProcess installer;
        const auto endInstaller = qScopeGuard([&installer] {
            installer.kill();
            installer.waitForFinished();
        });
        if (running) {
            QVERIFY(QFile::remove(folder + "/setup.exe"));
            QVERIFY(QFile::copy("/bin/sleep", folder + "/setup.exe"));
            installer.start(folder + "/setup.exe", {"600"});
            QVERIFY(installer.waitForStarted());
        }
        {
            qor_updateWidget next;
        }
        QCOMPARE(QFileInfo::exists(folder), running);
        if (running) {
            installer.kill();
            installer.waitForFinished();
            qor_updateWidget later;
            QVERIFY(!QFileInfo::exists(folder));
        }
    }

    // A start removes the update library's own leftovers only: a download
    // cut short (the application killed), not a living object's folder, not
    // the launcher's, not another program's files.
    void startRemovesOnlyItsOwnLeftovers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a download cut short") << "qor_update-Ab3dE9" << "part" << false;
        QTest::newRow("a living object's folder") << "qor_update-Ab3dE9" << "held" << true;
        QTest::newRow("the launcher's run") << "qor_loader-Ab3dE9" << "part" << true;
        QTest::newRow("another program's file") << "setup.exe" << "file" << true;
        QTest::newRow("a link under the form's name") << "qor_update-Ab3dE9" << "link" << true;
    }

    void startRemovesOnlyItsOwnLeftovers()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, kept);
        const QString download = qor_loader::privateDownloadFolder();
        QVERIFY(!download.isEmpty());
        const QString path = download + "/" + name;
        const QString outside = m_dir.filePath("outside-leftovers");
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + "/keep.txt", "kept"));
        if (kind == "file") {
            QVERIFY(writeFile(path, "another program's"));
        } else if (kind == "link") {
            QVERIFY(QFile::link(outside, path));
        } else {
            QVERIFY(QDir().mkpath(path));
            QVERIFY(writeFile(path + "/.setup.exe.Zz9yY8.part", "half an installer"));
        }
        std::unique_ptr<FolderHolder> holder; // a living object's, in another process
        if (kind == "held") {
            holder = std::make_unique<FolderHolder>(path);
            QVERIFY(holder->held());
        }
        {
            qor_updateWidget start;
        }
        QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), kept);
        QCOMPARE(readFile(outside + "/keep.txt"), QByteArray("kept"));
    }

    // What stands under the installer's name is replaced, never written
    // through nor waited on.
    void theInstallerReplacesWhatStandsAtItsName_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"symlink", "hardlink", "fifo"})
            QTest::newRow(kind) << kind;
    }

    void theInstallerReplacesWhatStandsAtItsName()
    {
        QFETCH(QString, kind);
        const QByteArray installer = "installer body\n";
        QVERIFY(writeFile(m_dir.filePath("installer.bin"), installer));
        const QString outside = m_dir.filePath("outside.exe");
        QVERIFY(writeFile(outside, "outside content"));
        setRoutes({{"/files/setup.exe", QJsonObject{{"file", m_dir.filePath("installer.bin")}}}});
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        emit host.check(offer("2.5.11", baseUrl() + "/files/setup.exe"));
        QVERIFY(plantEntry(kind, outside, savePath("setup.exe")));
        const FifoWatch watch(savePath("setup.exe"));
        clickUpdateNow(&widget);
        QVERIFY(quitsWithin(20000));
        QVERIFY2(!watch.hadToOpen(), "the download waited on the fifo");
        QCOMPARE(readFile(outside), QByteArray("outside content"));
        QVERIFY(isLoneRegularFile(savePath("setup.exe")));
        QCOMPARE(readFile(savePath("setup.exe")), installer);
        QCOMPARE(entries(runFolder()), QStringList{"setup.exe"});
    }

    // A downloaded installer of the offered md5 starts here as it does on
    // Windows: a program or a script, from its folder, and the application
    // quits. The shell has no handler for any file (as a machine without a
    // desktop): what cannot start itself shows the box, and the application
    // goes on.
    void startsTheVerifiedInstaller_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("box"); // part of the box's text when not started
        const QByteArray probe = readFile(QOR_BINARY_DIR "/bin/installer_probe");
        QTest::newRow("a program") << "setup.bin" << probe << true << QString();
        QTest::newRow("a script") << "setup.sh" << QByteArray("#!/bin/sh\npwd > \"$0.ran\"\n") << true << QString();
        QTest::newRow("not a program") << "other.exe" << QByteArray("MZ, not a program here\n") << false
                                       << "(error 31)";
        // Refused by the shell itself (not handed to the desktop's opener).
        QTest::newRow("a program on a noexec disk") << "setup.bin" << probe << false
                                                    << "(error 5):\n%1\nIts folder does not allow programs to run.";
    }

    void startsTheVerifiedInstaller()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, body);
        QFETCH(bool, started);
        QFETCH(QString, box);
        QVERIFY(body.size() > 10);
        QVERIFY(writeFile(m_dir.filePath("installer.bin"), body));
        setRoutes({{"/files/" + name, QJsonObject{{"file", m_dir.filePath("installer.bin")}}}});
        SmallDisk noexec;
        const bool realShell = QByteArray(QTest::currentDataTag()).contains("noexec");
        if (realShell) {
            const QString mounted
                = noexec.mountWith(qor_loader::privateDownloadFolder(), "size=4m,noexec,mode=0700");
            if (!mounted.isEmpty())
                QSKIP(qPrintable(mounted));
            shell_layer::stopRecordingForTest(); // the shell itself
        } else {
            shell_layer::startRecordingForTest({}, shell_layer::SE_ERR_NOASSOC);
        }
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        const QString md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
        emit host.check(offer("2.5.11", baseUrl() + "/files/" + name, md5));
        const QString folder = runFolder();
        clickUpdateNow(&widget);
        const auto calls = [] { return shell_layer::recordedCallsForTest(); };
        if (!started) {
            QTRY_COMPARE_WITH_TIMEOUT(m_boxTexts.size(), 1, 20000);
            QVERIFY2(m_boxTexts[0].contains(box.contains("%1") ? box.arg(folder + "/" + name) : box), qPrintable(m_boxTexts[0]));
            QVERIFY(!quitsWithin(300));
            QVERIFY(widget.isVisible());
            QCOMPARE(int(calls().size()), realShell ? 0 : 1);
            return;
        }
        QVERIFY2(quitsWithin(20000), qPrintable(m_boxTexts.join(" / ")));
        QVERIFY(m_boxTexts.isEmpty());
        QVERIFY(calls().empty());
        // It ran in its own folder, and only its owner may run it.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + "/" + name + ".ran"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(folder + "/" + name + ".ran"), QFile::encodeName(folder) + "\n", 20000);
        const QFile::Permissions mode = QFileInfo(folder + "/" + name).permissions();
        QVERIFY(mode & QFile::ExeOwner);
        QVERIFY(!(mode & (QFile::ExeGroup | QFile::ExeOther)));
    }

    void refusedShellKeepsApplicationRunning()
    {
        QVERIFY(writeFile(m_dir.filePath("installer.bin"), "x"));
        setRoutes({{"/files/setup.exe", QJsonObject{{"file", m_dir.filePath("installer.bin")}}}});
        shell_layer::startRecordingForTest({shell_layer::SE_ERR_ACCESSDENIED, shell_layer::SE_ERR_ACCESSDENIED});
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        emit host.check(offer("2.5.11", baseUrl() + "/files/setup.exe"));
        clickUpdateNow(&widget);
        QTRY_COMPARE_WITH_TIMEOUT(m_boxTexts.size(), 1, 20000);
        QVERIFY2(m_boxTexts[0].contains(savePath("setup.exe")), qPrintable(m_boxTexts[0]));
        QVERIFY(!quitsWithin(300));
        const auto calls = shell_layer::recordedCallsForTest();
        QCOMPARE(int(calls.size()), 2);
        QVERIFY(calls[0].verb == L"open");
        QVERIFY(calls[1].verb == L"runas");
        QVERIFY(widget.isVisible());
    }

    void failedDownloadsShowTheBox_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<QString>("text");
        QTest::newRow("wrong md5") << "/files/setup.exe" << QString(32, 'a')
                                   << "file download failed, please try again! error code:2";
        QTest::newRow("404") << "/files/none.exe" << QString() << "file download failed, please try again! error code:2";
        QTest::newRow("quote in the name") << "/files/se%22tup.exe" << QString()
                                           << "file download failed, please try again! error code: 1";
        // 100 bytes in 10 s, where at least 1 KiB a second is due.
        QTest::newRow("a dripping server") << "hostile:/drip/setup.exe" << QString()
                                           << "file download failed, please try again! error code:2";
        QTest::newRow("404 with a secret in its reason")
            << "/files/reason.exe" << QString() << "file download failed, please try again! error code:2";
        // The user learns that the disk is full.
        QTest::newRow("a full disk") << "/files/big.exe" << QString()
                                     << "file download failed, please try again! error code:2\n";
    }

    void failedDownloadsShowTheBox()
    {
        QFETCH(QString, route);
        QFETCH(QString, md5);
        QFETCH(QString, text);
        QString url = baseUrl() + route;
        if (route.startsWith("hostile:")) {
            if (!m_hostile.port())
                QVERIFY2(m_hostile.start(), qPrintable(m_hostile.error()));
            m_hostile.setScript({{"/drip/", QJsonArray{HostileHttpPeer::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                                                       HostileHttpPeer::repeat(100, {HostileHttpPeer::send("x"),
                                                                                     HostileHttpPeer::sleep(0.1)})}}});
            url = m_hostile.url(route.mid(8));
            answer_bounds::setTimesForTest(0, 1000);
        }
        QVERIFY(writeFile(m_dir.filePath("installer.bin"), "installer"));
        QVERIFY(writeFile(m_dir.filePath("big.bin"), QByteArray(1024 * 1024, 'b')));
        setRoutes({{"/files/setup.exe", QJsonObject{{"file", m_dir.filePath("installer.bin")}}},
                   {"/files/big.exe", QJsonObject{{"file", m_dir.filePath("big.bin")}}},
                   {"/files/reason.exe", QJsonObject{{"status", 404}, {"reason", "password:PW-update"}}}});
        SmallDisk disk;
        if (route == "/files/big.exe") {
            const QString mounted = disk.mountWith(qor_loader::privateDownloadFolder(), "size=256k,mode=0700");
            if (!mounted.isEmpty())
                QSKIP(qPrintable(mounted));
        }
        // What the library logs (Qt's messages).
        static QStringList logged;
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
        auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        emit host.check(offer("2.5.11", url, md5));
        clickUpdateNow(&widget);
        QTRY_COMPARE_WITH_TIMEOUT(m_boxTexts.size(), 1, 20000);
        answer_bounds::resetLimitsForTest();
        QVERIFY2(logged.filter("PW-update").isEmpty(), qPrintable(logged.join('\n')));
        QVERIFY(route != "/files/reason.exe" || !logged.filter("download failed").isEmpty());
        QVERIFY2(m_boxTexts[0].contains(text), qPrintable(m_boxTexts[0]));
        QVERIFY(route != "/files/big.exe" || m_boxTexts[0].contains(": No space left on device"));
        QVERIFY(shell_layer::recordedCallsForTest().empty());
        QCOMPARE(entries(runFolder()), QStringList());
        // Back at the offer, ready for another try.
        QVERIFY(child<QPushButton>(&widget, "btnUpdate")->isVisible());
    }

    // The installer is whole only at its framing's end, and a body that runs
    // to the close only at an orderly close; its head keeps its bounds
    // however it arrives. Otherwise the installer of an earlier try stays
    // and none is started.
    void installerEndsOnlyInOrder_data()
    {
        using P = HostileHttpPeer;
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<bool>("ok");
        const QString toClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ninstaller ";
        QTest::newRow("to the close, closed in order")
            << QJsonArray{P::send(toClose), P::sleep(0.2), P::send("body"), P::close()} << true;
        QTest::newRow("to the close, reset") << QJsonArray{P::send(toClose), P::sleep(0.2), P::reset()} << false;
        QTest::newRow("by length, reset")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\ninstaller "), P::sleep(0.2), P::reset()}
            << false;
        QTest::newRow("by chunks, reset")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\ninstaller \r\n"),
                          P::sleep(0.2), P::reset()}
            << false;
        const QString interim = "HTTP/1.1 102 Processing\r\n\r\n";
        const QString whole = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\ninstaller body";
        QTest::newRow("interim answers within the cap")
            << QJsonArray{P::repeat(10, {P::send(interim)}), P::send(whole), P::close()} << true;
        QTest::newRow("interim answers past the cap")
            << QJsonArray{P::repeat(11, {P::send(interim)}), P::send(whole), P::close()} << false;
        QTest::newRow("a head above its cap in one read")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nX-Pad: " + QString(85000, 'x') + "\r\n" + whole.mid(17)),
                          P::close()}
            << false;
    }

    void installerEndsOnlyInOrder()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(bool, ok);
        if (!m_hostile.port())
            QVERIFY2(m_hostile.start(), qPrintable(m_hostile.error()));
        m_hostile.setScript({{"/ends/", steps}});
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        emit host.check(offer("2.5.11", m_hostile.url("/ends/setup.exe")));
        QVERIFY(writeFile(savePath("setup.exe"), "earlier installer"));
        clickUpdateNow(&widget);
        if (ok) {
            QVERIFY(quitsWithin(20000));
            QCOMPARE(int(shell_layer::recordedCallsForTest().size()), 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_boxTexts.size(), 1, 20000);
            QVERIFY2(m_boxTexts[0].contains("file download failed, please try again! error code:2"),
                     qPrintable(m_boxTexts[0]));
            QVERIFY(shell_layer::recordedCallsForTest().empty());
        }
        QCOMPARE(readFile(savePath("setup.exe")), ok ? QByteArray("installer body") : QByteArray("earlier installer"));
        QCOMPARE(entries(runFolder()), QStringList{"setup.exe"});
    }

    void cancelDropsTheFileAndQuits()
    {
        setRoutes({{"/files/setup.exe", QJsonObject{{"delay", 5}}}});
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        QSignalSpy noNeed(&widget, &qor_updateWidget::SigNoNeedUpdate);
        emit host.check(offer("2.5.11", baseUrl() + "/files/setup.exe"));
        const int before = gets();
        clickUpdateNow(&widget);
        QTRY_COMPARE_WITH_TIMEOUT(gets() - before, 1, 10000);
        QTimer::singleShot(0, child<QPushButton>(&widget, "btnCancel"), &QPushButton::click);
        QVERIFY(quitsWithin(10000));
        QCOMPARE(entries(runFolder()), QStringList());
        QCOMPARE(noNeed.count(), 0);
        QVERIFY(shell_layer::recordedCallsForTest().empty());
    }

    void dragsTheBoxAndShieldsTheCloseButton()
    {
        qor_updateWidget widget;
        widget.move(100, 100);
        widget.setVersion("2.5.10");
        widget.Initial(baseUrl() + "/files/setup.exe", "notes", "2.5.11", QString());
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        const QPoint start = widget.pos();
        auto *bar = widget.findChild<QGroupBox *>("gbxMoveable");
        QVERIFY(bar);
        const QPoint grip = bar->mapToGlobal(QPoint(20, 20));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), QPointF(grip), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(bar, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(50, 60), QPointF(grip + QPoint(30, 40)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
        QCOMPARE(widget.pos(), start + QPoint(30, 40));

        // Mouse moves over the close button are swallowed.
        auto *close = child<QPushButton>(&widget, "btnClose");
        QMouseEvent hover(QEvent::MouseMove, QPointF(5, 5), QPointF(close->mapToGlobal(QPoint(5, 5))), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        struct Watch : QObject {
            int moves = 0;
            bool eventFilter(QObject *, QEvent *e) override
            {
                moves += e->type() == QEvent::MouseMove;
                return false;
            }
        } watch;
        // The filter installed last runs first: the widget's, installed again,
        // comes before the watch.
        close->installEventFilter(&watch);
        close->removeEventFilter(&widget);
        close->installEventFilter(&widget);
        QApplication::sendEvent(close, &hover);
        QCOMPARE(watch.moves, 0);
    }

    // The notes come from the server: a click on a link never loads it into
    // the box; web addresses go to the browser through the shell.
    void notesLinksOpenOnlyInTheBrowser_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("opened"); // the address handed to the shell, or null

        const QString local = QUrl::fromLocalFile(m_dir.filePath("local-secret.txt")).toString();
        QTest::newRow("file") << local << QString();
        QTest::newRow("relative") << "local-secret.txt" << QString();
        QTest::newRow("qrc") << "qrc:/images/delete.png" << QString();
        QTest::newRow("ftp") << "ftp://127.0.0.1/setup.exe" << QString();
        // A link not opened is logged without its secrets.
        QTest::newRow("ftp with secrets") << "ftp://u:PW-link@127.0.0.1/setup.exe?v=1&token=TK-link" << QString();
        QTest::newRow("javascript") << "javascript:alert(1)" << QString();
        QTest::newRow("javascript with a token") << "javascript:f('access_token=TK-link')" << QString();
        QTest::newRow("http without host") << "http:local-secret.txt" << QString();
        QTest::newRow("http") << "http://127.0.0.1:8080/notes?v=2.5.11"
                              << "http://127.0.0.1:8080/notes?v=2.5.11";
        QTest::newRow("https in capitals") << "HTTPS://127.0.0.1/a%20b"
                                           << "https://127.0.0.1/a%20b";
    }

    void notesLinksOpenOnlyInTheBrowser()
    {
        QFETCH(QString, link);
        QFETCH(QString, opened);
        QVERIFY(writeFile(m_dir.filePath("local-secret.txt"), "local secret\n"));
        QVERIFY(QDir::setCurrent(m_dir.path())); // where a relative link would lead
        static QStringList logged;
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
        auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        qor_updateWidget widget;
        widget.setVersion("2.5.10");
        widget.Initial(baseUrl() + "/files/setup.exe",
            "<p>What is new: <a href=\"" + link.toHtmlEscaped() + "\">read more here</a></p>", "2.5.11", QString());
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        auto* notes = child<QTextBrowser>(&widget, "textBrowser");
        const QString before = notes->toPlainText();

        QTextCursor word = notes->document()->find("more");
        QVERIFY(!word.isNull());
        word.setPosition(word.selectionStart() + 2);
        const QPoint spot = notes->cursorRect(word).center();
        QCOMPARE(notes->anchorAt(spot), link);
        QSignalSpy clicked(notes, &QTextBrowser::anchorClicked);
        QTest::mouseClick(notes->viewport(), Qt::LeftButton, Qt::NoModifier, spot);
        QCOMPARE(clicked.count(), 1);
        QCoreApplication::processEvents();

        QCOMPARE(notes->toPlainText(), before);
        QVERIFY(notes->source().isEmpty());
        const auto calls = shell_layer::recordedCallsForTest();
        if (opened.isNull()) {
            QCOMPARE(int(calls.size()), 0);
        } else {
            QCOMPARE(int(calls.size()), 1);
            QVERIFY(calls[0].verb == L"open");
            QCOMPARE(QString::fromStdWString(calls[0].file), opened);
        }
        QVERIFY(widget.isVisible());
        QVERIFY(opened.isNull() == !logged.filter("notes link not opened").isEmpty());
        QVERIFY2(logged.filter("-link").isEmpty(), qPrintable(logged.join('\n')));
    }

    void closingTheBox_data()
    {
        QTest::addColumn<bool>("force");
        QTest::newRow("forced offer quits") << true;
        QTest::newRow("plain offer is declined") << false;
    }

    void closingTheBox()
    {
        QFETCH(bool, force);
        qor_updateWidget widget;
        Host host;
        connect(&host, SIGNAL(check(QJsonDocument)), &widget, SLOT(OnCheckUpdate(QJsonDocument)));
        widget.setVersion("2.5.10");
        QSignalSpy noNeed(&widget, &qor_updateWidget::SigNoNeedUpdate);
        QSignalSpy closed(&widget, &qor_updateWidget::SigUpdateWidgetClosed);
        emit host.check(offer("2.5.11", baseUrl() + "/files/setup.exe", QString(), force));
        QVERIFY(widget.isVisible());
        QTimer::singleShot(0, child<QPushButton>(&widget, "btnClose"), &QPushButton::click);
        QCOMPARE(quitsWithin(1000), force);
        QCOMPARE(noNeed.count(), force ? 0 : 1);
        QCOMPARE(closed.count(), force ? 0 : 1);
        QVERIFY(!widget.isVisible());
    }
};

QTEST_MAIN(TstQorUpdate)
#include "tst_qor_update.moc"
