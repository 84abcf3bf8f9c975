// Names by every method of BrovClient and in both directions, against real
// peers (tools/brov_server over UDT, pyftpdlib, vsftpd, the FASP kit
// stand-in): no component of a task's folders, local or remote, nor its file
// name, may hold a control character; such a task fails naming the entry
// before anything is sent, and a folder upload leaves out (and names) a
// folder of such a name instead of walking into it.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_c_request.h"
#include "brov_cnew_aspera.h"
#include "brov_ftp_job.h"
#include "brov_ftp_request.h"
#include "ftp_server_peer.h"
#include "ftp_testing.h"
#include "ftppeers.h"
#include <brov_client_test_support.h>

#include <fasp_manager.h>

#include <QDirIterator>
#include <QtTest>

#include <unistd.h>

using namespace brovtest;

namespace {

enum Method { Udt, FtpPy, FtpVsftpd, Fasp };
const struct
{
    const char* tag;
    Method method;
} kMethods[] = {{"udt", Udt}, {"ftp pyftpdlib", FtpPy}, {"ftp vsftpd", FtpVsftpd}, {"fasp", Fasp}};

// A name that, written into an FTP command, would delete the victim.
const QString kVictim = QStringLiteral("/pub/victim.bin");
const QString kInjection = QStringLiteral("x\r\nDELE /pub/victim.bin\r\nNOOP ");

const struct
{
    const char* tag;
    QString name;
} kControlNames[] = {{"CR LF command", kInjection}, {"LF command", QStringLiteral("x\nDELE /pub/victim.bin")},
    {"TAB", QStringLiteral("a\tb")}, {"U+0085", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b")}};

const QString kUploadRefusal
    = QStringLiteral(" is not sent: its name holds a control character (a line break, a tab or the like)");
const QString kDownloadRefusal = QStringLiteral(" is not fetched: its name holds a control character (a line break, a "
                                                "tab or the like), which is not written into a local file name");

const QString kBackslashRefusal = QStringLiteral("its name holds a backslash, which reads as a folder separator");

// Every entry below root whose name holds a control character (shown
// escaped), or with backslash one whose name holds a backslash.
QStringList OddNamedBelow(const QString& root, bool backslash = false)
{
    QStringList found;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (backslash ? QFileInfo(path).fileName().contains(QLatin1Char('\\'))
                      : BROV::BrovBase::printable(path) != path)
            found << BROV::BrovBase::printable(path);
    }
    return found;
}

} // namespace

class TestBrovNames : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyComponentKeepsTheRule_data();
    void everyComponentKeepsTheRule();
    void folderUploadLeavesOutAControlNamedFolder_data();
    void folderUploadLeavesOutAControlNamedFolder();
    void remoteNamesAreSentAsTheyAre_data();
    void remoteNamesAreSentAsTheyAre();
    void longNamesMoveBothWays_data();
    void longNamesMoveBothWays();
    void oneWriterPerLocalName_data();
    void oneWriterPerLocalName();

private:
    // A task of that method: its peer's settings, the UDT server for
    // listings and folder creations, no retries.
    BrovTransTask Task(
        Method method, BROVCMDTYPE type, const QString& name, const QString& local, const QString& remote) const;
    // Where the peer of a method keeps the remote path (below /pub).
    QString OnDisk(Method method, const QString& remote) const;
    void PlantVictims();
    void CheckVictims();

    QTemporaryDir m_dir;
    QString m_work;
    QString m_logConfig;
    ServerProcess m_udt;
    PyFtpServer m_py;
    VsftpdPeer m_vsftpd;
};

void TestBrovNames::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP_TEST_DIR"));
    m_logConfig = WriteLogProperties(m_dir, m_dir.filePath("client.log"));
    FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records"));
    QVERIFY2(QFileInfo(fasp_standin::AscpProgramPath()).isFile(), qPrintable(fasp_standin::AscpProgramPath()));
    QVERIFY(QDir().mkpath(m_dir.filePath("udt")));
    QVERIFY(m_udt.Start(m_dir.filePath("udt")));
    QVERIFY(QDir().mkpath(m_dir.filePath("py/pub")));
    QVERIFY2(m_py.Start(m_dir.filePath("py")), qPrintable(m_py.Error()));
    if (::geteuid() == 0)
        QVERIFY2(m_vsftpd.start(), qPrintable(m_vsftpd.errorString()));
    QVERIFY(QDir().mkpath(m_dir.filePath("fasp")));
    fasp_standin::SetRemoteRoot(m_dir.filePath("fasp"));
}

void TestBrovNames::init()
{
    m_work = m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + "-"
        + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').replace(',', '_'));
    QVERIFY(QDir().mkpath(m_work));
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
    BrovClientPrivate::SetSessionRemovalDelayForTest(0);
    BrovRequest::SetIdleTicksForTest(0);
    BrovFtpRequest::SetIdleTicksForTest(0);
    PlantVictims();
}

void TestBrovNames::cleanup()
{
    CheckVictims();
    FtpJob::SetControlPortForTest(0);
    Aspera::FaspManager::Manager::Destroy();
}

void TestBrovNames::PlantVictims()
{
    for (const auto& m : kMethods) {
        if (m.method == FtpVsftpd && ::geteuid() != 0)
            continue;
        const QString victim = OnDisk(m.method, kVictim);
        QVERIFY(QDir().mkpath(QFileInfo(victim).path()));
        QVERIFY(WriteFile(victim, "victim"));
        if (m.method == FtpVsftpd)
            QVERIFY(m_vsftpd.handOver(victim));
    }
}

// No name became a command: every server still has its victim.
void TestBrovNames::CheckVictims()
{
    for (const auto& m : kMethods) {
        if (m.method != FtpVsftpd || ::geteuid() == 0)
            QVERIFY2(ReadAllBytes(OnDisk(m.method, kVictim)) == "victim", m.tag);
    }
}

QString TestBrovNames::OnDisk(Method method, const QString& remote) const
{
    switch (method) {
    case Udt: return m_dir.filePath("udt/farm/user") + remote;
    case FtpPy: return m_dir.filePath("py") + remote;
    case FtpVsftpd: return m_vsftpd.root() + remote;
    case Fasp: return m_dir.filePath("fasp/user") + remote;
    }
    return QString();
}

BrovTransTask TestBrovNames::Task(
    Method method, BROVCMDTYPE type, const QString& name, const QString& local, const QString& remote) const
{
    const bool up = type == CT_UPLOAD || type == CT_UPLOADDIR;
    BrovTransTask task = MakeTask(type, name, up ? local : remote, up ? remote : local);
    task.stConfig.strId = QStringLiteral("names");
    task.stConfig.strAppKey = QStringLiteral("render");
    task.stConfig.retryNum = 0;
    task.stConfig.stBrovConfig.strHost = QStringLiteral("127.0.0.1");
    task.stConfig.stBrovConfig.strPort = QString::number(m_udt.port());
    const TransferMethod kind = method == Udt ? TM_BROV : method == Fasp ? TM_ASPERA : TM_FTP;
    task.stConfig.eUploadMethod = kind;
    task.stConfig.eDownloadMethod = kind;
    if (kind == TM_FTP) {
        task.stConfig.stFtpSettings = ftptest::FtpConfig().stFtpSettings;
        FtpJob::SetControlPortForTest(method == FtpPy ? m_py.Port() : m_vsftpd.port());
    } else if (kind == TM_ASPERA) {
        task.stConfig.stAsperaSettings.strHost = QStringLiteral("127.0.0.1");
        task.stConfig.stAsperaSettings.strUser = QStringLiteral("tester");
    }
    return task;
}

void TestBrovNames::everyComponentKeepsTheRule_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("remoteFolder"); // else the local folder holds the name
    QTest::addColumn<QString>("control");
    for (const auto& m : kMethods) {
        for (const int type : {int(CT_UPLOAD), int(CT_DOWNLOAD)}) {
            for (const bool remoteFolder : {true, false}) {
                for (const auto& c : kControlNames) {
                    QTest::newRow(qPrintable(QStringLiteral("%1 %2, %3 folder, %4")
                                                 .arg(QLatin1String(m.tag))
                                                 .arg(type == CT_UPLOAD ? "upload" : "download")
                                                 .arg(remoteFolder ? "remote" : "local")
                                                 .arg(QLatin1String(c.tag))))
                        << int(m.method) << type << remoteFolder << c.name;
                }
            }
        }
    }
}

// The task fails at once naming the folder; nothing of it reaches either
// side (the FTP victims are checked after every row).
void TestBrovNames::everyComponentKeepsTheRule()
{
    QFETCH(int, method);
    QFETCH(int, type);
    QFETCH(bool, remoteFolder);
    QFETCH(QString, control);
    if (method == FtpVsftpd && ::geteuid() != 0)
        QSKIP("vsftpd needs root");
    const bool upload = type == CT_UPLOAD;
    const QString name = QStringLiteral("scene.bin");
    const QString rowFolder = QStringLiteral("/pub/") + QFileInfo(m_work).fileName();
    const QString remote = rowFolder + (remoteFolder ? "/" + control : "");
    const QString local = m_work + "/local" + (remoteFolder ? QString() : "/" + control);
    const QString source = (upload ? local : OnDisk(Method(method), remote)) + "/" + name;
    QVERIFY(WriteFile(source, "scene"));
    if (method == FtpVsftpd && !upload)
        QVERIFY(m_vsftpd.handOver(source));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Task(Method(method), BROVCMDTYPE(type), name, local, remote));
    QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
    QVERIFY2(host.finished.isEmpty(), "a task with a control character in a folder's name was carried out");
    const QString error = host.failed.first().strError;
    // Named up to the component that holds the control character.
    const QString entry = BROV::BrovBase::printable(control.section(QLatin1Char('/'), 0, 0));
    QVERIFY2(error.contains(entry + (upload ? kUploadRefusal : kDownloadRefusal)), qPrintable(error));
    QVERIFY(host.retried.isEmpty());
    // Nothing arrived, and no folder of that name was made.
    const QString target = (upload ? OnDisk(Method(method), remote) : local) + "/" + name;
    QVERIFY(!QFileInfo::exists(target));
    const QString receiving = upload ? OnDisk(Method(method), rowFolder) : m_work + "/local";
    if (upload == remoteFolder)
        QCOMPARE(OddNamedBelow(receiving), QStringList());
}

void TestBrovNames::folderUploadLeavesOutAControlNamedFolder_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("control");
    for (const auto& m : kMethods) {
        for (const auto& c : kControlNames)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(m.tag), QLatin1String(c.tag))))
                << int(m.method) << c.name;
    }
}

// The folder is named as a failed entry and not walked into; its neighbours
// go up.
void TestBrovNames::folderUploadLeavesOutAControlNamedFolder()
{
    QFETCH(int, method);
    QFETCH(QString, control);
    if (method == FtpVsftpd && ::geteuid() != 0)
        QSKIP("vsftpd needs root");
    const QString top = m_work + "/top";
    QVERIFY(WriteFile(top + "/ok.bin", "ok"));
    QVERIFY(WriteFile(top + "/" + control + "/inner.bin", "inner"));
    const QString remote = QStringLiteral("/pub/") + QFileInfo(m_work).fileName();

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Task(Method(method), CT_UPLOADDIR, QString(), top, remote));
    QTRY_VERIFY_WITH_TIMEOUT(
        host.Finished("ok.bin").nId != -1 && !host.failed.isEmpty() && host.created.size() == host.finished.size() + 1,
        30000);
    QCOMPARE(host.failed.size(), 1);
    const QString error = host.failed.first().strError;
    QCOMPARE(error, BROV::BrovBase::printable(control.section(QLatin1Char('/'), 0, 0)) + kUploadRefusal);
    QCOMPARE(ReadAllBytes(OnDisk(Method(method), remote) + "/top/ok.bin"), QByteArray("ok"));
    QCOMPARE(OddNamedBelow(OnDisk(Method(method), remote)), QStringList());
}

void TestBrovNames::remoteNamesAreSentAsTheyAre_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("kind"); // "folder", "upload" or "download"
    QTest::addColumn<QString>("name"); // the entry whose name is not sent
    QTest::addColumn<QString>("victim"); // another job's file, where the name would climb to (below the row's folder)
    const struct
    {
        const char* tag;
        const char* kind;
        QString name;
        QString victim;
    } cases[] = {
        // The folder /jobs/a/b/proj/..\\..\\..\\x is /jobs/x to a server.
        {"folder entry climbing by backslashes", "folder", QStringLiteral("..\\..\\..\\x"), "x/f.txt"},
        {"file named with a backslash", "upload", QStringLiteral("tex\\wood.png"), "a/tex/wood.png"},
        {"file climbing by a backslash", "upload", QStringLiteral("..\\x"), "x"},
        {"remote file named with a backslash", "download", QStringLiteral("tex\\wood.png"), "x"},
    };
    for (const auto& m : kMethods) {
        for (const auto& c : cases)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(m.tag), QLatin1String(c.tag))))
                << int(m.method) << QString::fromLatin1(c.kind) << c.name << c.victim;
    }
}

// A name that is not sent as it is (a backslash is a plain character here,
// a separator to every peer) fails naming it before anything is asked of
// the server, by every method, in both directions; the rest of its folder
// goes, and no other job's file is touched.
void TestBrovNames::remoteNamesAreSentAsTheyAre()
{
    QFETCH(int, method);
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, victim);
    if (method == FtpVsftpd && ::geteuid() != 0)
        QSKIP("vsftpd needs root");
    const QString row = QStringLiteral("/pub/") + QFileInfo(m_work).fileName();
    const QString storage = OnDisk(Method(method), row);
    const QString victimPath = storage + "/" + victim;
    QVERIFY(WriteFile(victimPath, "another job's"));
    // vsftpd's user writes where the rest goes.
    for (QString path = victimPath; method == FtpVsftpd && path.startsWith(storage); path = QFileInfo(path).path())
        QVERIFY(m_vsftpd.handOver(path));
    const QString local = m_work + "/local";

    TestHost host(m_logConfig);
    QString expected;
    if (kind == QLatin1String("folder")) {
        QVERIFY(WriteFile(local + "/proj/" + name + "/f.txt", "climbed"));
        QVERIFY(WriteFile(local + "/proj/ok.bin", "ok"));
        host.client.BuildTransferTask(Task(Method(method), CT_UPLOADDIR, QString(), local + "/proj", row + "/a/b"));
        expected = BROV::BrovBase::printable(name) + " is not sent: " + kBackslashRefusal;
        QTRY_VERIFY_WITH_TIMEOUT(host.Finished("ok.bin").nId != -1 && !host.failed.isEmpty()
                && host.created.size() == host.finished.size() + host.failed.size(),
            30000);
        QCOMPARE(ReadAllBytes(storage + "/a/b/proj/ok.bin"), QByteArray("ok"));
    } else if (kind == QLatin1String("upload")) {
        QVERIFY(WriteFile(local + "/" + name, "climbed"));
        host.client.BuildTransferTask(Task(Method(method), CT_UPLOAD, name, local, row + "/a"));
        expected = BROV::BrovBase::printable(name) + " is not sent: " + kBackslashRefusal;
        QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
    } else {
        QVERIFY(WriteFile(storage + "/" + name, "listed elsewhere"));
        if (method == FtpVsftpd)
            QVERIFY(m_vsftpd.handOver(storage + "/" + name));
        host.client.BuildTransferTask(Task(Method(method), CT_DOWNLOAD, name, local, row));
        expected = BROV::BrovBase::printable(name) + " is not fetched: " + kBackslashRefusal;
        QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
        QVERIFY(!QFileInfo::exists(local + "/" + name));
        QVERIFY(!QFileInfo::exists(local + "/wood.png"));
    }
    QCOMPARE(host.failed.size(), 1);
    QCOMPARE(host.failed.first().strError, expected);
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(ReadAllBytes(victimPath), QByteArray("another job's"));
    // Nothing of it arrived: no entry of a name with a backslash, no
    // folder made of its parts.
    QVERIFY2(OddNamedBelow(storage, true).size() == (kind == QLatin1String("download") ? 1 : 0),
        qPrintable(OddNamedBelow(storage, true).join(", ")));
    QVERIFY(!QFileInfo::exists(storage + "/a/b/proj/" + name));
}

void TestBrovNames::longNamesMoveBothWays_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    // 240 bytes, and 253 (83 characters of three bytes each and ".bin"):
    // the partial file's own additions would pass the 255 bytes a name has.
    const QString ascii = QString(236, QLatin1Char('a')) + ".bin";
    const QString cjk = QString(83, QChar(0x573A)) + ".bin";
    for (const auto& m : kMethods) {
        for (const int type : {int(CT_UPLOAD), int(CT_DOWNLOAD)}) {
            for (const QString& name : {ascii, cjk}) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2, %3 bytes")
                                             .arg(QLatin1String(m.tag))
                                             .arg(type == CT_UPLOAD ? "upload" : "download")
                                             .arg(name.toUtf8().size())))
                    << int(m.method) << type << name;
            }
        }
    }
}

// A partial file's name fits the file system's limit whatever the final
// name's length: the file arrives whole under its name, and no partial file
// or record is left beside it.
void TestBrovNames::longNamesMoveBothWays()
{
    QFETCH(int, method);
    QFETCH(int, type);
    QFETCH(QString, name);
    if (method == FtpVsftpd && ::geteuid() != 0)
        QSKIP("vsftpd needs root");
    const bool upload = type == CT_UPLOAD;
    const QString remote = QStringLiteral("/pub/") + QFileInfo(m_work).fileName();
    const QString local = m_work + "/local";
    const QString remoteFolder = OnDisk(Method(method), remote);
    QVERIFY(QDir().mkpath(remoteFolder));
    if (method == FtpVsftpd)
        QVERIFY(m_vsftpd.handOver(remoteFolder));
    const QByteArray data = RandomBytes(300 * 1024, 51);
    const QString source = (upload ? local : remoteFolder) + "/" + name;
    QVERIFY(WriteFile(source, data));
    if (method == FtpVsftpd && !upload)
        QVERIFY(m_vsftpd.handOver(source));

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(Task(Method(method), BROVCMDTYPE(type), name, local, remote));
    QTRY_VERIFY_WITH_TIMEOUT(!host.failed.isEmpty() || !host.finished.isEmpty(), 30000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(host.failed.value(0).strError));
    const QString receiving = upload ? remoteFolder : local;
    QCOMPARE(ReadAllBytes(receiving + "/" + name), data);
    QCOMPARE(QDir(receiving).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{name});
}

void TestBrovNames::oneWriterPerLocalName_data()
{
    QTest::addColumn<int>("first"); // slowed down, so that it is under way when the second comes
    QTest::addColumn<int>("second");
    const Method methods[] = {Udt, FtpPy, Fasp};
    for (const Method first : methods) {
        for (const Method second : methods) {
            if (first != second)
                QTest::newRow(qPrintable(
                    QStringLiteral("%1, then %2").arg(QLatin1String(kMethods[first].tag), kMethods[second].tag)))
                    << int(first) << int(second);
        }
    }
}

// Two downloads of one local name by different methods: while the first
// writes it, the second waits without a try, saying the file is being
// written by another transfer; the first ends with the file whole, and the
// second only after it.
void TestBrovNames::oneWriterPerLocalName()
{
    QFETCH(int, first);
    QFETCH(int, second);
    const int rate = 512 * 1024; // bytes per second of the first
    const QString name = QStringLiteral("shared.bin");
    const QString remote = QStringLiteral("/pub/") + QFileInfo(m_work).fileName();
    const QString local = m_work + "/local";
    const QByteArray data = RandomBytes(3 * 1024 * 1024, 61);
    for (const int method : {first, second})
        QVERIFY(WriteFile(OnDisk(Method(method), remote) + "/" + name, data));

    ServerProcess slowUdt;
    PyFtpServer slowFtp;
    BrovTransTask slow = Task(Method(first), CT_DOWNLOAD, name, local, remote);
    if (first == Udt) {
        QVERIFY(slowUdt.Start(m_dir.filePath("udt"), {"--max-bandwidth", QString::number(rate)}));
        slow.stConfig.stBrovConfig.strPort = QString::number(slowUdt.port());
    } else if (first == FtpPy) {
        PyFtpServer::Options options;
        options.root = m_dir.filePath("py");
        options.rate = rate;
        QVERIFY2(slowFtp.Start(options), qPrintable(slowFtp.Error()));
        FtpJob::SetControlPortForTest(slowFtp.Port());
    } else {
        slow.stConfig.stAsperaSettings.nRemoteTargetRate = rate / 1024;
    }
    TestHost one(m_logConfig);
    one.client.BuildTransferTask(slow);
    QTRY_VERIFY_WITH_TIMEOUT(BrovTest::bytesArrived(local, name) >= 64 * 1024 || !one.failed.isEmpty(), 30000);
    QVERIFY2(one.failed.isEmpty(), qPrintable(one.failed.value(0).strError));
    QVERIFY2(one.finished.isEmpty(), "the first download ended before the second came");

    TestHost two(m_logConfig);
    two.client.BuildTransferTask(Task(Method(second), CT_DOWNLOAD, name, local, remote));
    QTRY_VERIFY_WITH_TIMEOUT(!two.retried.isEmpty() || !two.failed.isEmpty() || !two.finished.isEmpty(), 30000);
    QVERIFY2(two.finished.isEmpty(), "two downloads wrote one local name at once");
    QVERIFY2(two.failed.isEmpty(), qPrintable(two.failed.value(0).strError));
    const QString error = two.retried.first().strError;
    // (The transfer protocol's own words: "another transfer is writing".)
    QVERIFY2(error.contains("is being written by another transfer") || error.contains("another transfer is writing"),
        qPrintable(error));
    QVERIFY(one.finished.isEmpty() && one.failed.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(!one.failed.isEmpty() || !one.finished.isEmpty(), 60000);
    QVERIFY2(one.failed.isEmpty(), qPrintable(one.failed.value(0).strError));
    QVERIFY2(two.finished.isEmpty(), "two downloads wrote one local name at once");
    QCOMPARE(ReadAllBytes(local + "/" + name), data);
    QTRY_VERIFY_WITH_TIMEOUT(!two.failed.isEmpty() || !two.finished.isEmpty(), 150000);
    QVERIFY2(two.failed.isEmpty(), qPrintable(two.failed.value(0).strError));
    QCOMPARE(ReadAllBytes(local + "/" + name), data);
}

QTEST_GUILESS_MAIN(TestBrovNames)
#include "tst_brov_names.moc"
