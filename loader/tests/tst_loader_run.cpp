#include "folder_holder.h"
#include "folder_tree.h"
#include "no_proxy.h"
#include "peer_process.h"
#include "small_disk.h"
#include "process_layer.h"
#include "start_fake_webapi.h"
#include "window_manager_close.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kToken = QStringLiteral("TOKEN-5ecret-zz9");
const QString kGuid = QStringLiteral("guid-other-line");
const QString kGuid1 = QStringLiteral("guid-this-line");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner);
    return true;
}

QString md5Of(const QString &path)
{
    return QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex());
}

// The state letter of a process ('T' when stopped), or 0 when it is gone.
char processState(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    return end < 0 || end + 2 >= stat.size() ? 0 : stat.at(end + 2);
}

// Names an install keeps for its own files, anywhere in `tree`.
QStringList installerNames(const QMap<QString, QByteArray> &tree)
{
    QStringList names;
    for (const QString &path : tree.keys())
        if (path.section('/', -1).startsWith(".qor-install-"))
            names << path;
    return names;
}

// A launcher the test holds still; killed when it goes out of scope
// unless it has ended by then.
class HeldLauncher : public QProcess {
public:
    ~HeldLauncher() override
    {
        if (state() != QProcess::NotRunning) {
            ::kill(pid_t(processId()), SIGKILL);
            waitForFinished(10000);
        }
    }
};

} // namespace

class TstLoaderRun : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QProcess m_peer;
    int m_port = 0;
    QString m_app;   // the application folder of the current case
    QString m_tmp;   // the launcher's temporary folder (TMPDIR)
    QString m_packages;

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString ini() const { return m_app + "/data/qor_default.ini"; }
    QString downloadFolder() const { return m_tmp + QStringLiteral("/fernwick-%1").arg(process_layer::currentUid()); }
    // What stands in the download folder: the package and what was unpacked
    // of it go at the end of each run.
    QStringList downloadFolderEntries() const
    {
        return QDir(downloadFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QByteArray clientScript(const QByteArray &label) const
    {
        return readFile(QOR_SOURCE_DIR "/loader/tests/client_standin.sh").replace("@LABEL@", label);
    }

    bool setupApp(const QString &version = QStringLiteral("2.5.10_1"), const QString &updateUrl = QString())
    {
        static int counter = 0;
        m_app = m_root.filePath(QStringLiteral("app%1").arg(++counter));
        m_tmp = m_root.filePath(QStringLiteral("tmp%1").arg(counter));
        if (!QDir().mkpath(m_app + "/data") || !QDir().mkpath(m_tmp))
            return false;
        if (!QFile::copy(QOR_BINARY_DIR "/bin/qor_loader", m_app + "/qor_loader"))
            return false;
        // The archiver: the real 7z, which can also stand still for the
        // process tests.
        const QByteArray archiver = "#!/bin/sh\nif [ \"$1\" = stay ]; then sleep 60 & wait; exit 0; fi\n"
                                    "exec /usr/bin/7z \"$@\"\n";
        QSettings settings(ini(), QSettings::IniFormat);
        settings.setValue("qor.appversion/appversion", version);
        settings.setValue("qor.appversion/guid", kGuid);
        settings.setValue("qor.appversion/guid1", kGuid1);
        settings.setValue("qor.general/appid", "app-id-7");
        settings.setValue("qor.general/apptoken", kToken);
        settings.setValue("qor.web/update", updateUrl.isEmpty() ? baseUrl() + "/update" : updateUrl);
        settings.sync();
        return settings.status() == QSettings::NoError && writeFile(m_app + "/qor_render_farm", clientScript("old"), true)
            && writeFile(m_app + "/7z/7z", archiver, true) && writeFile(m_app + "/bin/old.txt", "old file\n")
            && writeFile(m_root.filePath("requests.jsonl"), QByteArray());
    }

    bool setRoutes(const QJsonObject &routes)
    {
        const QJsonObject script = fakeWebApiScript(routes, m_root.path());
        return !script.isEmpty() && writeFile(m_root.filePath("script.json"), QJsonDocument(script).toJson());
    }

    QJsonObject answer(const QJsonArray &entries, int ret = 200)
    {
        return QJsonObject{{"json", QJsonObject{{"ret", ret}, {"data", entries}}}};
    }

    static QJsonObject entry(const QString &sid, const QString &ver, const QString &url = QString(),
                             const QString &md5 = QString(), const QString &info = QStringLiteral("notes"))
    {
        return QJsonObject{{"sid", sid}, {"ver", ver}, {"url", url}, {"md5", md5}, {"info", info}};
    }

    QList<QJsonObject> requests()
    {
        QList<QJsonObject> list;
        for (const QByteArray &line : readFile(m_root.filePath("requests.jsonl")).split('\n'))
            if (!line.trimmed().isEmpty())
                list.append(QJsonDocument::fromJson(line).object());
        return list;
    }

    // `display`: the X server to show the window on, else the test's own
    // (offscreen without one).
    void startLauncher(QProcess &launcher, const QStringList &extra = QStringList(),
                       const QString &display = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", m_tmp);
        if (!display.isEmpty()) {
            // The window goes to that server whatever platform the caller set.
            env.insert("DISPLAY", display);
            env.remove("QT_QPA_PLATFORM");
        }
        if (env.value("DISPLAY").isEmpty())
            env.insert("QT_QPA_PLATFORM", "offscreen");
        launcher.setProcessEnvironment(env);
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(m_app + "/qor_loader", QStringList{"--close-boxes"} + extra);
    }

    // Starts the launcher of the offered update and waits until it stops
    // itself just after writing its copy's journal.
    bool holdLauncherAtCopy(HeldLauncher &launcher)
    {
        startLauncher(launcher, {"--stop-at-install-point", "2"});
        return QTest::qWaitFor([&launcher] { return processState(launcher.processId()) == 'T'; }, 60000);
    }

    // Runs the launcher to its end; returns its output.
    QByteArray run(int *exitCode = nullptr)
    {
        QProcess launcher;
        startLauncher(launcher);
        const bool ended = launcher.waitForFinished(30000);
        if (!ended)
            launcher.kill();
        const QByteArray output = launcher.readAll();
        if (exitCode)
            *exitCode = ended && launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
        return output;
    }

    QMap<QString, QString> marker()
    {
        QMap<QString, QString> values;
        for (const QByteArray &line : readFile(m_app + "/client.marker").split('\n'))
            if (line.contains('='))
                values.insert(QString::fromUtf8(line.left(line.indexOf('='))),
                              QString::fromUtf8(line.mid(line.indexOf('=') + 1)));
        return values;
    }

    QString setting(const QString &key) { return QSettings(ini(), QSettings::IniFormat).value(key).toString(); }

    // Hidden entries of every package, with their contents.
    static QMap<QString, QByteArray> hiddenEntries()
    {
        return {{".hidden.ini", "[hidden]\n"}, {".config/settings.txt", "hidden folder\n"}, {"bin/.keep", "kept\n"}};
    }

    // Package "<name>.7z" holding <top>/bin/new.txt, a new client and the
    // hidden entries.
    QString makePackage(const QString &fileName, const QString &top, const QStringList &extra = QStringList(),
                        const QMap<QString, QByteArray> &files = QMap<QString, QByteArray>())
    {
        const QString work = m_root.filePath("pkgwork-" + fileName);
        QDir(work).removeRecursively();
        if (!writeFile(work + "/" + top + "/bin/new.txt", "new file " + fileName.toUtf8() + "\n")
            || !writeFile(work + "/" + top + "/qor_render_farm", clientScript("new"), true))
            return QString();
        QMap<QString, QByteArray> hidden = hiddenEntries();
        hidden.insert(files);
        for (auto it = hidden.cbegin(); it != hidden.cend(); ++it)
            if (!writeFile(work + "/" + top + "/" + it.key(), it.value()))
                return QString();
        const QString archive = m_packages + "/" + fileName;
        QFile::remove(archive);
        QProcess zip;
        zip.setWorkingDirectory(work);
        zip.start("/usr/bin/7z", QStringList{"a", archive, top} + extra);
        if (!zip.waitForFinished(60000) || zip.exitCode() != 0)
            return QString();
        return archive;
    }

    // Offers version 2.5.11 as pkg.7z, made by makePackage with `files`.
    bool offerPackage(const QMap<QString, QByteArray> &files)
    {
        const QString archive = makePackage("pkg.7z", "pkg", QStringList(), files);
        return !archive.isEmpty()
            && setRoutes({{"/update", answer({entry(kGuid1, "2.5.11", baseUrl() + "/files/pkg.7z", md5Of(archive))})},
                          {"/files/pkg.7z", QJsonObject{{"file", archive}}}});
    }

private slots:
    void initTestCase()
    {
        clearProxyEnvironment();
        QVERIFY(m_root.isValid());
        QVERIFY(QFileInfo::exists("/usr/bin/7z"));
        m_packages = m_root.filePath("packages");
        QVERIFY(QDir().mkpath(m_packages));
        QVERIFY(setRoutes(QJsonObject()));
        m_peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_port = startFakeWebApi(m_peer, m_root.filePath("script.json"), m_root.filePath("requests.jsonl"));
        QVERIFY(m_port > 0);
    }

    void cleanupTestCase()
    {
        m_peer.closeWriteChannel(); // the peer ends with its standard input
        if (!m_peer.waitForFinished(10000))
            m_peer.kill();
    }

    void noUpdateAnswer201StartsClient()
    {
        QVERIFY(setupApp());
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        QElapsedTimer clock;
        clock.start();
        int code = -1;
        const QByteArray output = run(&code); // a launcher stuck on its road fails here
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        qInfo("client started after %lld ms", qlonglong(clock.elapsed()));
        QCOMPARE(marker().value("client"), QString("old"));
        QCOMPARE(marker().value("loaderWizard"), QString("0"));

        const QList<QJsonObject> sent = requests();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0]["method"].toString(), QString("POST"));
        QCOMPARE(sent[0]["path"].toString(), QString("/update"));
        QCOMPARE(sent[0]["headers"].toObject()["content-type"].toString(), QString("application/x-www-form-urlencoded"));
        QCOMPARE(sent[0]["body"].toString(),
                 QString("appguid=%1&appid=app-id-7&apptoken=%2&appversion=2.5.10_1&sid[0]=%3&sid[1]=%1"
                         "&sys=win32&ver=2.5.10")
                     .arg(kGuid1, kToken, kGuid));
        QVERIFY2(!output.contains(kToken.toUtf8()), output);
    }

    void missingClientShowsWarningOnce()
    {
        QVERIFY(setupApp());
        QVERIFY(QFile::remove(m_app + "/qor_render_farm"));
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        int code = -1;
        const QByteArray output = run(&code);
        QCOMPARE(code, 0);
        QCOMPARE(output.count("box: 警告信息: 启动主程序错误!\n可能主程序不存在或者被破坏!\n解决办法：重新安装程序!"), 1);
        QCOMPARE(setting("qor.general/loaderWizard"), QString("0"));
    }

    void noUpdateRoads_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QJsonArray>("entries");
        QTest::addColumn<bool>("closedPort");
        QTest::addColumn<QString>("notes"); // expected info.txt, or null when none is written

        QTest::newRow("guid1 entry with the current version")
            << "2.5.10_1" << QJsonArray{entry(kGuid1, "2.5.10", "", "", "same version notes")} << false
            << "same version notes\n";
        QTest::newRow("guid entry after the guid1 entry")
            << "2.5.10_1" << QJsonArray{entry(kGuid1, "2.5.11"), entry(kGuid, "2.5.11")} << false << QString();
        QTest::newRow("older offer by the first differing part")
            << "2.5.0" << QJsonArray{entry(kGuid1, "2.4.50", "", "", "old notes")} << false << "old notes\n";
        QTest::newRow("entry without ver after the guid1 entry")
            << "2.5.10_1" << QJsonArray{entry(kGuid1, "2.5.11"), QJsonObject{{"sid", kGuid1}}} << false << QString();
        QTest::newRow("refused connection") << "2.5.10_1" << QJsonArray() << true << QString();
        QTest::newRow("secret in the answer")
            << "2.5.10_1" << QJsonArray{entry(kGuid1, "2.5.10", "ftp://u:PW-loader@h.test/p.7z", "", "notes")} << false
            << "notes\n";
    }

    void noUpdateRoads()
    {
        QFETCH(QString, version);
        QFETCH(QJsonArray, entries);
        QFETCH(bool, closedPort);
        QFETCH(QString, notes);
        QString url;
        if (closedPort) {
            QTcpServer probe; // a port that was free a moment ago and is closed now
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            url = QStringLiteral("http://127.0.0.1:%1/update").arg(probe.serverPort());
        }
        QVERIFY(setupApp(version, url));
        QVERIFY(writeFile(m_app + "/data/info.txt", "earlier notes that were longer than the new ones\n"));
        QVERIFY(setRoutes({{"/update", answer(entries)}}));
        int code = -1;
        const QByteArray output = run(&code); // a launcher stuck on its road fails here
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("old"));
        QCOMPARE(marker().value("loaderWizard"), QString("0"));
        QCOMPARE(setting("qor.appversion/appversion"), version);
        if (!notes.isNull())
            QCOMPARE(QString::fromUtf8(readFile(m_app + "/data/info.txt")), notes);
        QVERIFY(!QFileInfo::exists(m_app + "/bin/new.txt"));
        QVERIFY2(!output.contains(kToken.toUtf8()), output);
        QVERIFY2(!output.contains("PW-loader"), output);
    }

    void installsNewerPackage_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("urlName");
        QTest::addColumn<QString>("top");
        QTest::addColumn<bool>("upperMd5");
        QTest::newRow("pkg.7z") << "pkg.7z" << "pkg.7z" << "pkg" << false;
        QTest::newRow("encoded blank, md5 in capitals") << "my pkg.7z" << "my%20pkg.7z" << "my pkg" << true;
    }

    void installsNewerPackage()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, urlName);
        QFETCH(QString, top);
        QFETCH(bool, upperMd5);
        QVERIFY(setupApp());
        const QString archive = makePackage(fileName, top);
        QVERIFY(!archive.isEmpty());
        const QString md5 = upperMd5 ? md5Of(archive).toUpper() : md5Of(archive);
        QVERIFY(setRoutes({{"/update", answer({entry(kGuid1, "2.5.11", baseUrl() + "/files/" + urlName, md5,
                                                     "what is new")})},
                           {"/files/" + fileName, QJsonObject{{"file", archive}}}}));
        int code = -1;
        const QByteArray output = run(&code);
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("new"));
        QCOMPARE(marker().value("loaderWizard"), QString("1"));
        QCOMPARE(marker().value("appversion"), QString("2.5.11"));
        QCOMPARE(setting("qor.appversion/appversion"), QString("2.5.11"));
        QCOMPARE(readFile(m_app + "/bin/new.txt"), readFile(m_root.filePath("pkgwork-" + fileName) + "/" + top + "/bin/new.txt"));
        QCOMPARE(readFile(m_app + "/bin/old.txt"), QByteArray("old file\n"));
        QCOMPARE(readFile(m_app + "/data/info.txt"), QByteArray("what is new\n"));
        const QMap<QString, QByteArray> hidden = hiddenEntries();
        for (auto it = hidden.cbegin(); it != hidden.cend(); ++it)
            QCOMPARE(readFile(m_app + "/" + it.key()), it.value());
        QVERIFY(QFileInfo(m_app + "/qor_render_farm").isExecutable());
        // The download folder is private to the user.
        QCOMPARE(QFileInfo(downloadFolder()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                 QFileDevice::Permissions());
        QCOMPARE(downloadFolderEntries(), QStringList());
        QVERIFY2(!output.contains(kToken.toUtf8()), output);
    }

    void failuresStartOldClient_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("box");
        QTest::newRow("404") << "404" << "file download failed, please try again! error code:2";
        QTest::newRow("wrong md5") << "md5" << "file download failed, please try again! error code:2";
        QTest::newRow("entry ../x") << "dotdot" << "file install failed, please try again! error code:4";
        QTest::newRow("symbolic link") << "link" << "file install failed, please try again! error code:4";
        QTest::newRow("quote in the name") << "quote" << "Local File Not Exist, please create! error code: 1";
        QTest::newRow("7z fails") << "7z" << "file install failed, please try again! error code:3";
        QTest::newRow("no top folder") << "top" << "file install failed, please try again! error code:3";
        // The package fits the download folder's disk, its unpacked files do
        // not: the box names why, in the system's words.
        QTest::newRow("unpacking into a full disk") << "full"
                                                    << "file install failed, please try again! error code:3\n";
        QTest::newRow("folder where a file goes") << "folder" << "file install failed, please try again! error code:5";
        QTest::newRow("folder where a hidden file goes") << "hidden"
                                                         << "file install failed, please try again! error code:5";
    }

    void failuresStartOldClient()
    {
        QFETCH(QString, kind);
        QFETCH(QString, box);
        QVERIFY(setupApp());
        QString urlName = "pkg.7z";
        QString archive = makePackage("pkg.7z", "pkg");
        QVERIFY(!archive.isEmpty());
        QString md5 = md5Of(archive);
        SmallDisk disk;
        if (kind == "404") {
            urlName = "missing.7z";
        } else if (kind == "md5") {
            md5 = QString(32, '0');
        } else if (kind == "dotdot") {
            // A zip archive under a .7z name: 7z opens it by its content.
            archive = m_packages + "/dotdot.7z";
            QProcess py;
            py.start("/usr/bin/python3", {"-c", "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                                                "z.writestr('pkg/bin/new.txt','x')\nz.writestr('../x','evil')\nz.close()",
                                          archive});
            QVERIFY(py.waitForFinished(20000) && py.exitCode() == 0);
            md5 = md5Of(archive);
        } else if (kind == "link") {
            QVERIFY(QFile::link("/etc/hostname", m_root.filePath("pkgwork-pkg.7z/pkg/bin/link")));
            archive = m_packages + "/link.7z";
            QProcess zip;
            zip.setWorkingDirectory(m_root.filePath("pkgwork-pkg.7z"));
            zip.start("/usr/bin/7z", {"a", "-snl", archive, "pkg"});
            QVERIFY(zip.waitForFinished(60000) && zip.exitCode() == 0);
            md5 = md5Of(archive);
        } else if (kind == "quote") {
            urlName = "pk%22g.7z";
        } else if (kind == "7z") {
            QVERIFY(writeFile(m_app + "/7z/7z", "#!/bin/sh\nexit 2\n", true));
        } else if (kind == "top") {
            archive = makePackage("other.7z", "other"); // served as pkg.7z
            md5 = md5Of(archive);
        } else if (kind == "full") {
            archive = makePackage("full.7z", "pkg", QStringList(), {{"bin/zeros.bin", QByteArray(2 * 1024 * 1024, '\0')}});
            md5 = md5Of(archive);
            const QString mounted = disk.mountWith(downloadFolder(), "size=512k,mode=0700");
            if (!mounted.isEmpty())
                QSKIP(qPrintable(mounted));
        } else if (kind == "folder") {
            QVERIFY(writeFile(m_app + "/bin/new.txt/keep.txt", "kept\n"));
        } else if (kind == "hidden") {
            QVERIFY(writeFile(m_app + "/.hidden.ini/keep.txt", "kept\n"));
        }
        QVERIFY(setRoutes({{"/update", answer({entry(kGuid1, "2.5.11", baseUrl() + "/files/" + urlName, md5)})},
                           {"/files/pkg.7z", QJsonObject{{"file", archive}}},
                           {"/files/pk\"g.7z", QJsonObject{{"file", archive}}}}));
        const QDir before(m_app);
        const QStringList filesBefore = before.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        int code = -1;
        const QByteArray output = run(&code);
        QCOMPARE(code, 0);
        QVERIFY2(output.contains("box: ERROR: " + box.toUtf8()), output);
        if (kind == "full") {
            const QRegularExpression why(QRegularExpression::escape("box: ERROR: " + box + downloadFolder() + "/")
                                         + "[^\n]*: No space left on device\n");
            QVERIFY2(why.match(QString::fromUtf8(output)).hasMatch(), output);
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("old"));
        QCOMPARE(marker().value("loaderWizard"), QString("0"));
        QCOMPARE(setting("qor.appversion/appversion"), QString("2.5.10_1"));
        QCOMPARE(readFile(m_app + "/bin/old.txt"), QByteArray("old file\n"));
        QVERIFY(!QFileInfo::exists(m_root.filePath("x")) && !QFileInfo::exists(m_tmp + "/x"));
        QVERIFY(!QFileInfo(m_app + "/bin/link").exists());
        if (kind == "folder")
            QCOMPARE(readFile(m_app + "/bin/new.txt/keep.txt"), QByteArray("kept\n"));
        else
            QVERIFY(!QFileInfo::exists(m_app + "/bin/new.txt"));
        if (kind == "hidden")
            QCOMPARE(readFile(m_app + "/.hidden.ini/keep.txt"), QByteArray("kept\n"));
        QStringList filesAfter = QDir(m_app).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        filesAfter.removeAll("client.marker");
        QCOMPARE(filesAfter, filesBefore);
        // No partial file, package or unpacked package is left.
        QCOMPARE(downloadFolderEntries(), QStringList());
    }

    void commandLineOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("-h") << QStringList{"-h"} << 0;
        QTest::newRow("--help") << QStringList{"--help"} << 0;
        QTest::newRow("--help after a test option") << QStringList{"--close-boxes", "--help"} << 0;
        QTest::newRow("unknown long option") << QStringList{"--update-now"} << 2;
        QTest::newRow("unknown short option") << QStringList{"-x"} << 2;
        QTest::newRow("unknown option after a test option") << QStringList{"--close-boxes", "-v"} << 2;
        QTest::newRow("screenshot without its file") << QStringList{"--screenshot"} << 2;
    }

    // Asked for its usage, or given an option it does not take, the launcher
    // prints its usage and does nothing: no request, no settings, no client,
    // nothing in its folder or its temporary folder.
    void commandLineOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QVERIFY(setupApp());
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        const QMap<QString, QByteArray> app = folderTree(m_app);
        const QMap<QString, QByteArray> tmp = folderTree(m_tmp);
        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", m_tmp);
        if (env.value("DISPLAY").isEmpty())
            env.insert("QT_QPA_PLATFORM", "offscreen");
        // Qt makes a runtime folder in the temporary folder when none is set.
        const QString runtime = m_root.filePath("runtime");
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        env.insert("XDG_RUNTIME_DIR", runtime);
        launcher.setProcessEnvironment(env);
        launcher.start(m_app + "/qor_loader", args);
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), code);
        const QByteArray out = launcher.readAllStandardOutput();
        const QByteArray err = launcher.readAllStandardError();
        if (code == 0)
            QVERIFY2(out.startsWith("usage: qor_loader"), out + err);
        else
            QVERIFY2(err.startsWith("qor_loader: ") || err.contains("\nqor_loader: "), out + err);
        QVERIFY2((code == 0 ? out : err).contains("--screenshot FILE"), out + err);
        QVERIFY(requests().isEmpty());
        QCOMPARE(folderTree(m_app), app);
        QCOMPARE(folderTree(m_tmp), tmp);
    }

    // A conflict that sorts after files the copy has already replaced (the
    // client among them): the installation afterwards is exactly the old one,
    // and the old client is what starts.
    void failedCopyLeavesTheInstallAsItWas_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file where a folder is") << "file";
        QTest::newRow("folder where a file is") << "folder";
        QTest::newRow("folder where a link to a folder is") << "link";
        QTest::newRow("settings folder is a link") << "settings";
    }

    void failedCopyLeavesTheInstallAsItWas()
    {
        QFETCH(QString, kind);
        QVERIFY(setupApp());
        const QString elsewhere = m_root.filePath("elsewhere-" + QFileInfo(m_app).fileName());
        QVERIFY(writeFile(m_app + "/bin/new.txt", "installed new.txt\n"));
        QVERIFY(writeFile(m_app + "/.hidden.ini", "[installed]\n"));
        QMap<QString, QByteArray> files;
        if (kind == "file") {
            QVERIFY(writeFile(m_app + "/zz/keep.txt", "kept\n"));
            files.insert("zz", "a file now\n");
        } else if (kind == "folder") {
            QVERIFY(writeFile(m_app + "/zz", "installed file\n"));
            files.insert("zz/inner.txt", "a folder now\n");
        } else if (kind == "link") {
            QVERIFY(writeFile(elsewhere + "/keep.txt", "outside\n"));
            QVERIFY(QFile::link(elsewhere, m_app + "/zz"));
            files.insert("zz/inner.txt", "through the link\n");
        } else {
            // The version cannot be stored without writing through the link.
            QVERIFY(QDir().mkpath(elsewhere));
            QVERIFY(QDir().rename(m_app + "/data", elsewhere + "/data"));
            QVERIFY(QFile::link(elsewhere + "/data", m_app + "/data"));
        }
        QVERIFY(offerPackage(files));
        const QStringList changing{"client.marker", "data/qor_default.ini", "data/info.txt"};
        const QMap<QString, QByteArray> before = folderTree(m_app, changing);
        const QMap<QString, QByteArray> outside = folderTree(elsewhere);

        int code = -1;
        const QByteArray output = run(&code);
        QCOMPARE(code, 0);
        QVERIFY2(output.contains("box: ERROR: file install failed, please try again! error code:5"), output);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("old"));
        QCOMPARE(marker().value("appversion"), QString("2.5.10_1"));
        QCOMPARE(setting("qor.appversion/appversion"), QString("2.5.10_1"));
        const QMap<QString, QByteArray> after = folderTree(m_app, changing);
        QCOMPARE(after.keys(), before.keys());
        QCOMPARE(after, before);
        QCOMPARE(folderTree(elsewhere), outside);
    }

    // An update cut short (the launcher killed mid-copy) left a new client
    // beside an added folder: the next start puts the old installation back
    // before it asks for updates, and starts the old client. When that
    // cannot be done, or the journal names what no copy wrote (a folder that
    // is a link to one outside), nothing outside changes and no client
    // starts.
    void interruptedInstallIsUndoneFirst_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("undone") << "undone";
        QTest::newRow("cannot be undone") << "stray";
        QTest::newRow("a folder that is a link") << "link";
    }

    void interruptedInstallIsUndoneFirst()
    {
        QFETCH(QString, kind);
        QVERIFY(setupApp());
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        const QString elsewhere = m_root.filePath("elsewhere-" + QFileInfo(m_app).fileName());
        QVERIFY(writeFile(elsewhere + "/precious.txt", "precious\n"));
        if (kind == "link")
            QVERIFY(QFile::link(elsewhere, m_app + "/sub"));
        const QStringList changing{"client.marker", "data/qor_default.ini"};
        const QMap<QString, QByteArray> before = folderTree(m_app, changing);
        const QMap<QString, QByteArray> outside = folderTree(elsewhere);

        // The journal first, then what the copy did before it was cut short.
        QVERIFY(writeFile(m_app + "/.qor-install-journal",
                          R"({"token":".qor-install-abcd1234","steps":[)"
                          R"({"in":"","name":"qor_render_farm","index":1,"old":true},{"make":"added"},)"
                          R"({"in":"added","name":"x.txt","index":3,"old":false})"
                          + QByteArray(kind == "link" ? R"(,{"in":"sub","name":"precious.txt","index":4,"old":false})"
                                                      : "")
                          + "]}"));
        const QString kept = m_app + "/.qor-install-abcd1234-old-1";
        QVERIFY(QFile::rename(m_app + "/qor_render_farm", kept));
        QVERIFY(writeFile(m_app + "/qor_render_farm", clientScript("new"), true));
        QVERIFY(writeFile(m_app + "/added/x.txt", "new file\n"));
        if (kind == "stray")
            QVERIFY(writeFile(m_app + "/added/stray.txt", "not the package's\n"));

        int code = -1;
        const QByteArray output = run(&code);
        QCOMPARE(code, 0);
        QCOMPARE(folderTree(elsewhere), outside);
        if (kind == "undone") {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
            QCOMPARE(marker().value("client"), QString("old"));
            QCOMPARE(folderTree(m_app, changing), before);
            QCOMPARE(requests().size(), 1); // the update check comes after
            return;
        }
        QVERIFY2(output.contains("box: ERROR: file install failed, please try again! error code:6"), output);
        QVERIFY(requests().isEmpty());
        // The journal stays for the next start. What could be undone is; a
        // journal that is not one a copy wrote is not followed at all.
        QVERIFY(QFile::exists(m_app + "/.qor-install-journal"));
        QCOMPARE(readFile(m_app + "/qor_render_farm"), clientScript(kind == "link" ? "new" : "old"));
        QTest::qWait(1000); // a client started anyway would have written its marker by now
        QVERIFY(!QFile::exists(m_app + "/client.marker"));
    }

    // The window closed while the package is being unpacked and copied: by
    // its close button (a real click), by the window manager (the
    // WM_DELETE_WINDOW message it sends for Alt+F4 or its own close
    // button), or by TERM or INT. Each takes the close button's way: the
    // window goes, and the client starts only once the copy has gone
    // through (the new version stored) or has been undone, never beside it.
    void closeDuringInstallWaitsForIt_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<QString>("client");
        QTest::newRow("close button, copy goes through") << "button" << false << "new";
        QTest::newRow("close button, copy undone") << "button" << true << "old";
        QTest::newRow("window manager's close") << "window manager" << false << "new";
        QTest::newRow("TERM") << "TERM" << false << "new";
        QTest::newRow("HUP") << "HUP" << false << "new";
        QTest::newRow("INT, copy undone") << "INT" << true << "old";
    }

    void closeDuringInstallWaitsForIt()
    {
        QFETCH(QString, way);
        QFETCH(bool, conflict);
        QFETCH(QString, client);
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool to click the window");
        QVERIFY(setupApp());
        // The archiver holds the unpacking until the test lets it go.
        const QString hold = m_root.filePath("hold-" + QFileInfo(m_app).fileName());
        QVERIFY(writeFile(m_app + "/7z/7z",
                          QStringLiteral("#!/bin/sh\nif [ \"$1\" = x ]; then\n  : > '%1.waiting'\n  i=0\n"
                                         "  while [ ! -e '%1.go' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                         "fi\nexec /usr/bin/7z \"$@\"\n")
                              .arg(hold)
                              .toUtf8(),
                          true));
        QMap<QString, QByteArray> files;
        if (conflict) {
            QVERIFY(writeFile(m_app + "/zz/keep.txt", "kept\n"));
            files.insert("zz", "a file now\n"); // sorts after the client
        }
        QVERIFY(offerPackage(files));
        const QStringList changing{"client.marker", "data/qor_default.ini", "data/info.txt"};
        const QMap<QString, QByteArray> before = folderTree(m_app, changing);

        // An X server of its own: no other test's window lies over the
        // button, and the click lands nowhere else.
        QProcess server;
        server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 30000);
        const QString display = ":" + QString::fromLatin1(server.readLine()).trimmed();
        const auto stopServer = qScopeGuard([&server] {
            server.terminate();
            if (!server.waitForFinished(10000))
                server.kill();
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.remove("QT_QPA_PLATFORM");
        const auto xdotool = [&env](const QStringList &args) {
            QProcess tool;
            tool.setProcessEnvironment(env);
            tool.start("xdotool", args);
            tool.waitForFinished(10000);
            return QString::fromLatin1(tool.readAllStandardOutput()).trimmed().section('\n', 0, 0);
        };

        QProcess launcher;
        startLauncher(launcher, QStringList(), display);
        const auto release = qScopeGuard([&hold] { writeFile(hold + ".go", QByteArray()); });
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(hold + ".waiting"), 60000);
        const QStringList search{"search", "--onlyvisible", "--name", "^Loading$"};
        QString window;
        QTRY_VERIFY_WITH_TIMEOUT(!(window = xdotool(search)).isEmpty(), 30000);
        if (way == "button") // it sits at 410, 10 and is 16 x 16
            xdotool({"mousemove", "--window", window, "418", "18", "click", "1"});
        else if (way == "window manager")
            QVERIFY(sendWindowManagerClose(display, window.toULongLong()));
        else
            QCOMPARE(::kill(pid_t(launcher.processId()), way == "TERM" ? SIGTERM : way == "HUP" ? SIGHUP : SIGINT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(xdotool(search).isEmpty(), 30000); // the close was taken
        QVERIFY(writeFile(hold + ".go", QByteArray()));

        QVERIFY(launcher.waitForFinished(60000));
        const QByteArray output = launcher.readAll();
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), client);
        // Written by a client started after the unpacking was let go.
        QVERIFY(QFileInfo(m_app + "/client.marker").lastModified() >= QFileInfo(hold + ".go").lastModified());
        QCOMPARE(downloadFolderEntries(), QStringList());
        if (!conflict) {
            QCOMPARE(marker().value("appversion"), QString("2.5.11"));
            QCOMPARE(readFile(m_app + "/bin/new.txt"), QByteArray("new file pkg.7z\n"));
            QCOMPARE(installerNames(folderTree(m_app)), QStringList());
            return;
        }
        QVERIFY2(output.contains("box: ERROR: file install failed, please try again! error code:5"), output);
        QCOMPARE(marker().value("appversion"), QString("2.5.10_1"));
        QCOMPARE(folderTree(m_app, changing), before);
    }

    // A second launcher of the installation, started while the first one
    // copies (held still just after its journal is written), with another
    // temporary folder or as another user: it ends at once, asks nothing,
    // ends nothing, starts nothing and changes nothing, the first one's
    // journal included. The first one, let go, goes through.
    void secondLauncherLeavesALiveInstallAlone_data()
    {
        QTest::addColumn<bool>("sameTemporaryFolder");
        QTest::addColumn<bool>("otherUser");
        QTest::newRow("the same temporary folder") << true << false;
        QTest::newRow("another temporary folder") << false << false;
        QTest::newRow("another user") << false << true;
    }

    void secondLauncherLeavesALiveInstallAlone()
    {
        QFETCH(bool, sameTemporaryFolder);
        QFETCH(bool, otherUser);
        const uint nobody = 65534;
        if (otherUser && (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()))
            QSKIP("needs root and setpriv to start a launcher as another user");
        QVERIFY(setupApp());
        QVERIFY(offerPackage(QMap<QString, QByteArray>()));
        HeldLauncher first;
        QVERIFY(holdLauncherAtCopy(first));
        QVERIFY(QFile::exists(m_app + "/.qor-install-journal"));
        const QMap<QString, QByteArray> held = folderTree(m_app);
        const int asked = requests().size();
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));

        // Its own temporary and runtime folders, of its user.
        const QString own = m_root.filePath("second-" + QFileInfo(m_app).fileName());
        QVERIFY(QDir().mkpath(own + "/tmp") && QDir().mkpath(own + "/runtime"));
        QVERIFY(QFile::setPermissions(own + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", sameTemporaryFolder ? m_tmp : own + "/tmp");
        env.insert("XDG_RUNTIME_DIR", own + "/runtime");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QString program = m_app + "/qor_loader";
        QStringList args{"--close-boxes"};
        const QByteArray rootPath = QFile::encodeName(m_root.path());
        struct stat rootMode {};
        QCOMPARE(::stat(rootPath.constData(), &rootMode), 0);
        const auto restoreRoot = qScopeGuard([&] { ::chmod(rootPath.constData(), rootMode.st_mode & 07777); });
        if (otherUser) {
            for (const QString &folder : {own + "/tmp", own + "/runtime"})
                QCOMPARE(::chown(QFile::encodeName(folder).constData(), nobody, nobody), 0);
            QCOMPARE(::chmod(rootPath.constData(), 0711), 0); // the installation is reachable
            args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--", program} + args;
            program = QStandardPaths::findExecutable("setpriv");
            env.insert("HOME", own + "/tmp");
        }
        QProcess second;
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(program, args);
        QVERIFY(second.waitForFinished(30000));
        const QByteArray output = second.readAll();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.exitCode() == 0, output);
        QVERIFY2(!output.contains("box:"), output);
        QCOMPARE(folderTree(m_app), held);
        QCOMPARE(requests().size(), asked);
        QVERIFY(!QFile::exists(m_app + "/client.marker"));
        QCOMPARE(processState(first.processId()), 'T');

        QCOMPARE(::kill(pid_t(first.processId()), SIGCONT), 0);
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("new"));
        QCOMPARE(marker().value("appversion"), QString("2.5.11"));
        QCOMPARE(readFile(m_app + "/bin/new.txt"), QByteArray("new file pkg.7z\n"));
        QCOMPARE(installerNames(folderTree(m_app)), QStringList());
        QCOMPARE(downloadFolderEntries(), QStringList());
    }

    // The launcher of another installation, of the same user and temporary
    // folder, started while the first one installs: it goes its own way and
    // starts its own client; the first install goes on to its end.
    void anotherInstallationsLauncherRuns()
    {
        QVERIFY(setupApp());
        QVERIFY(offerPackage(QMap<QString, QByteArray>()));
        HeldLauncher first;
        QVERIFY(holdLauncherAtCopy(first));
        const QString firstApp = m_app;
        const QString sharedTmp = m_tmp;

        QVERIFY(setupApp());
        m_tmp = sharedTmp;
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        int code = -1;
        const QByteArray output = run(&code);
        QCOMPARE(code, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), output, 60000);
        QCOMPARE(marker().value("client"), QString("old"));
        QCOMPARE(processState(first.processId()), 'T');

        m_app = firstApp;
        QCOMPARE(::kill(pid_t(first.processId()), SIGCONT), 0);
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("new"));
        QCOMPARE(marker().value("appversion"), QString("2.5.11"));
    }

    // The launcher killed at the end of an install, a point counted from the
    // copy's last one: before the new version is stored, the next start puts
    // the old installation back; from then on it finds the new one whole,
    // its version stored and nothing of the copy left behind. The client it
    // starts is the one installed.
    void killedAtTheEndOfAnInstall_data()
    {
        QTest::addColumn<int>("point");
        QTest::addColumn<QString>("client");
        QTest::newRow("copied, version not stored") << -4 << "old";
        QTest::newRow("version stored") << -3 << "new";
        QTest::newRow("journal gone") << -2 << "new";
    }

    void killedAtTheEndOfAnInstall()
    {
        QFETCH(int, point);
        QFETCH(QString, client);
        QVERIFY(setupApp());
        QVERIFY(offerPackage(QMap<QString, QByteArray>()));
        const QStringList changing{"client.marker", "data/qor_default.ini", "data/info.txt"};
        const QMap<QString, QByteArray> before = folderTree(m_app, changing);
        QProcess launcher;
        startLauncher(launcher, {"--kill-at-install-point", QString::number(point)});
        QVERIFY(launcher.waitForFinished(60000));
        QCOMPARE(launcher.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFile::exists(m_app + "/client.marker"));

        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        int code = -1;
        run(&code);
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), client);
        const QMap<QString, QByteArray> after = folderTree(m_app, changing);
        if (client == "old") {
            QCOMPARE(marker().value("appversion"), QString("2.5.10_1"));
            QCOMPARE(after, before);
            return;
        }
        QCOMPARE(marker().value("appversion"), QString("2.5.11"));
        QCOMPARE(readFile(m_app + "/bin/new.txt"), QByteArray("new file pkg.7z\n"));
        QCOMPARE(readFile(m_app + "/bin/old.txt"), QByteArray("old file\n"));
        QCOMPARE(installerNames(after), QStringList());
    }

    // The launcher killed at any moment of an update whose package carries
    // its own data/qor_default.ini (the version among its members): while
    // 7-Zip unpacks, or at any point of the copy. The next start finds the
    // old installation whole or the new one whole, never a mix; the version
    // stored is the one of the installation that stands, stored once the
    // copy was whole; the user's settings keep their values (a member only
    // the package has is added with the new installation); and nothing the
    // killed launcher downloaded or unpacked stays in the temporary folder.
    void killedAtAnyMoment_data()
    {
        QTest::addColumn<int>("point"); // of the copy; -1: while 7-Zip unpacks, -2: while downloading
        QTest::newRow("while downloading") << -2;
        QTest::newRow("while unpacking") << -1;
        // Past the copy's last point the launcher is not killed: it goes through.
        for (int point = 0; point <= 22; ++point)
            QTest::newRow(qPrintable(QString("copy point %1").arg(point))) << point;
    }

    void killedAtAnyMoment()
    {
        QFETCH(int, point);
        QVERIFY(setupApp());
        const QString userUpdate = setting("qor.web/update");
        QVERIFY(offerPackage({{"data/qor_default.ini", "[qor.appversion]\nappversion=2.5.11\n"
                                                       "[qor.web]\nupdate=http://package.example/update\n"
                                                       "[qor.package]\nnew-member=from the package\n"}}));
        const QStringList changing{"client.marker", "data/qor_default.ini", "data/info.txt", "7z/7z"};
        const QMap<QString, QByteArray> before = folderTree(m_app, changing);
        const QString hold = m_root.filePath("hold-" + QFileInfo(m_app).fileName());
        const auto release = qScopeGuard([&hold] { writeFile(hold + ".go", QByteArray()); });
        QProcess launcher;
        if (point == -2) {
            // The server holds the package back: the download has begun.
            const QString archive = m_packages + "/pkg.7z";
            QVERIFY(setRoutes({{"/update", answer({entry(kGuid1, "2.5.11", baseUrl() + "/files/pkg.7z", md5Of(archive))})},
                               {"/files/pkg.7z", QJsonObject{{"file", archive}, {"delay", 30}}}}));
            startLauncher(launcher);
            QTRY_VERIFY_WITH_TIMEOUT(downloadFolderEntries().size() == 1
                                         && !QDir(downloadFolder() + "/" + downloadFolderEntries().first())
                                                 .entryList(QDir::Files | QDir::Hidden)
                                                 .isEmpty(),
                                     60000);
            QCOMPARE(::kill(pid_t(launcher.processId()), SIGKILL), 0);
        } else if (point == -1) {
            // The archiver has unpacked the package and holds before it ends.
            QVERIFY(writeFile(m_app + "/7z/7z",
                              QStringLiteral("#!/bin/sh\nif [ \"$1\" = x ]; then\n  /usr/bin/7z \"$@\" > /dev/null\n"
                                             "  : > '%1.waiting'\n  i=0\n"
                                             "  while [ ! -e '%1.go' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                             "  exit 0\nfi\nexec /usr/bin/7z \"$@\"\n")
                                  .arg(hold)
                                  .toUtf8(),
                              true));
            startLauncher(launcher);
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(hold + ".waiting"), 60000);
            QCOMPARE(::kill(pid_t(launcher.processId()), SIGKILL), 0);
        } else {
            startLauncher(launcher, {"--kill-at-install-point", QString::number(point)});
        }
        QVERIFY(launcher.waitForFinished(60000));
        if (launcher.exitStatus() == QProcess::CrashExit) {
            QVERIFY(!downloadFolderEntries().isEmpty()); // what the killed one left
            QVERIFY(!QFile::exists(m_app + "/client.marker"));
            QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
            int code = -1;
            run(&code);
            QCOMPARE(code, 0);
        } else {
            QCOMPARE(launcher.exitCode(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(downloadFolderEntries(), QStringList());
        QCOMPARE(installerNames(folderTree(m_app)), QStringList());
        if (setting("qor.appversion/appversion") != "2.5.11") {
            QCOMPARE(setting("qor.appversion/appversion"), QString("2.5.10_1"));
            QCOMPARE(marker().value("client"), QString("old"));
            QCOMPARE(setting("qor.package/new-member"), QString());
            QCOMPARE(folderTree(m_app, changing), before);
        } else {
            QCOMPARE(marker().value("client"), QString("new"));
            QCOMPARE(marker().value("appversion"), QString("2.5.11"));
            QCOMPARE(readFile(m_app + "/bin/new.txt"), QByteArray("new file pkg.7z\n"));
            QCOMPARE(readFile(m_app + "/bin/old.txt"), QByteArray("old file\n"));
            const QMap<QString, QByteArray> hidden = hiddenEntries();
            for (auto it = hidden.cbegin(); it != hidden.cend(); ++it)
                QCOMPARE(readFile(m_app + "/" + it.key()), it.value());
            QCOMPARE(setting("qor.package/new-member"), QString("from the package"));
        }
        // The user's own settings, whatever the package's say.
        QCOMPARE(setting("qor.web/update"), userUpdate);
        QCOMPARE(setting("qor.appversion/guid1"), kGuid1);
        QCOMPARE(setting("qor.general/apptoken"), kToken);
    }

    // A start removes what launchers cut short left in the temporary
    // folder, and nothing else: another program's files, the update
    // library's folders and a folder a living run holds stay. The run's own
    // package and unpacked package go at its end.
    void startRemovesOnlyItsOwnLeftovers()
    {
        QVERIFY(setupApp());
        QVERIFY(offerPackage(QMap<QString, QByteArray>()));
        // A launcher killed, a living run, the update library's installer,
        // another program's files.
        QCOMPARE(::mkdir(QFile::encodeName(downloadFolder()).constData(), 0700), 0);
        QVERIFY(writeFile(downloadFolder() + "/qor_loader-Ab3dE9/unpack-Zz9yY8/pkg/bin/new.txt", "new"));
        QVERIFY(writeFile(downloadFolder() + "/qor_loader-Ab3dE9/pkg.7z", "package"));
        QVERIFY(writeFile(downloadFolder() + "/qor_loader-Cd5fG7/pkg.7z", "a living run's"));
        QVERIFY(writeFile(downloadFolder() + "/qor_update-Ab3dE9/setup.exe", "installer"));
        QVERIFY(writeFile(downloadFolder() + "/setup.exe", "another program's"));
        QVERIFY(writeFile(m_tmp + "/other.txt", "another program's"));
        const FolderHolder living(downloadFolder() + "/qor_loader-Cd5fG7");
        QVERIFY(living.held());

        int code = -1;
        run(&code);
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QCOMPARE(marker().value("client"), QString("new"));
        QCOMPARE(downloadFolderEntries(), (QStringList{"qor_loader-Cd5fG7", "qor_update-Ab3dE9", "setup.exe"}));
        QCOMPARE(readFile(downloadFolder() + "/qor_loader-Cd5fG7/pkg.7z"), QByteArray("a living run's"));
        QCOMPARE(readFile(downloadFolder() + "/qor_update-Ab3dE9/setup.exe"), QByteArray("installer"));
        QCOMPARE(readFile(downloadFolder() + "/setup.exe"), QByteArray("another program's"));
        QCOMPARE(readFile(m_tmp + "/other.txt"), QByteArray("another program's"));
    }

    void stopsOnlyOwnClientAndArchiver()
    {
        QVERIFY(setupApp());
        QVERIFY(setRoutes({{"/update", QJsonObject{{"delay", 20}}}}));
        qint64 client = 0, archiver = 0, outsider = 0;
        QVERIFY(process_layer::startDetached(m_app + "/qor_render_farm", {"stay"}, m_app, &client));
        QVERIFY(process_layer::startDetached(m_app + "/7z/7z", {"stay"}, m_app, &archiver));
        // A 7z outside the application folder, and gzip.
        const QString other = m_root.filePath("elsewhere/7z/7z");
        QVERIFY(writeFile(other, "#!/bin/sh\nsleep 60 & wait\n", true));
        QVERIFY(process_layer::startDetached(other, {}, QFileInfo(other).path(), &outsider));
        QProcess gzip;
        gzip.start("gzip", {"-c"});
        QVERIFY(gzip.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QFile::remove(m_app + "/client.marker");
        auto running = [](qint64 pid) { return !process_layer::waitForExit(pid, 0); };
        QTRY_VERIFY(running(archiver) && running(client) && running(outsider));

        const QString shot = m_root.filePath("window.png");
        QProcess launcher;
        startLauncher(launcher, {"--screenshot", shot});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(shot).size() > 0, 20000);
        // Stopped before the window was shown.
        QVERIFY(!running(client));
        QVERIFY(!running(archiver));
        QVERIFY(running(outsider));
        QCOMPARE(gzip.state(), QProcess::Running);

        const QImage image(shot);
        QCOMPARE(image.size(), QSize(438, 372));
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 20, QByteArray::number(colours.size()));

        // A second copy leaves the first and the running client alone and
        // ends at once.
        qint64 laterClient = 0;
        QVERIFY(process_layer::startDetached(m_app + "/qor_render_farm", {"stay"}, m_app, &laterClient));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);
        QFile::remove(m_app + "/client.marker");
        QProcess second;
        startLauncher(second);
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(launcher.state(), QProcess::Running);
        QVERIFY(running(laterClient));
        QVERIFY(!QFile::exists(m_app + "/client.marker"));
        ::kill(pid_t(-laterClient), SIGKILL);

        // A killed copy does not block the next one.
        ::kill(pid_t(launcher.processId()), SIGKILL);
        QVERIFY(launcher.waitForFinished(10000));
        QVERIFY(setRoutes({{"/update", answer({}, 201)}}));
        int code = -1;
        run(&code);
        QCOMPARE(code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_app + "/client.marker"), 60000);

        // Only what still runs in this row's folders: a process that has
        // ended (the outsider's sleep is over on a loaded machine, the
        // launcher ended the first client) leaves its id to any process
        // of another test.
        for (const QString &folder : {m_app, m_root.filePath("elsewhere")}) {
            const QMap<qint64, QString> left = ProcessesBelow(folder);
            for (auto it = left.cbegin(); it != left.cend(); ++it)
                ::kill(pid_t(it.key()), SIGKILL);
        }
        gzip.kill();
        gzip.waitForFinished(5000);
    }
};

QTEST_MAIN(TstLoaderRun)
#include "tst_loader_run.moc"
