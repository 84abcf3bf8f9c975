// FtpJob against real FTP servers on 127.0.0.1 (pyftpdlib, vsftpd, and the
// unpacked pure-ftpd and proftpd): log-in outcomes and their bounds, the
// order's course (folder creation, cache names, verification by file
// attributes, the final rename), names with blanks, resume after a broken
// transfer only from the same source, and the texts of failed orders.

#include "planted_entry.h"
#include "small_disk.h"
#include "brov_client_test_support.h"
#include "brov_ftp_job.h"
#include "brov_failure.h"
#include "brov_base.h"
#include "ftp_server_peer.h"
#include "ftp_testing.h"
#include "ftppeers.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brovtest;
using namespace ftptest;

namespace {

// Writes bytes over the source at path: with its time kept (as cp -p,
// rsync -t and tar x leave it), else with a time of its own, whatever second
// the write fell in.
bool ReplaceSource(const QString& path, const QByteArray& bytes, bool keepTime)
{
    struct stat before
    { };
    if (::stat(QFile::encodeName(path).constData(), &before) != 0 || !WriteFile(path, bytes))
        return false;
    if (!keepTime)
        return SetMtime(path, 120);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

class TestBrovFtpJob : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void normalizePathAndCacheName_data();
    void normalizePathAndCacheName();
    void loginOutcomes_data();
    void loginOutcomes();
    void silentServerBoundsTheLogin();
    void orderWhileNotLoggedInFailsAtOnce();
    void uploadCreatesFoldersThenVerifies_data();
    void uploadCreatesFoldersThenVerifies();
    void failedOrdersCarryTheirText_data();
    void failedOrdersCarryTheirText();
    void brokenTransferResumesOnlyFromItsSource_data();
    void brokenTransferResumesOnlyFromItsSource();
    void namesWithBlanks_data();
    void namesWithBlanks();
    void fullLocalDiskNamesTheCause_data();
    void fullLocalDiskNamesTheCause();
    void partialRefusedForSpaceGoes_data();
    void partialRefusedForSpaceGoes();
    void downloadCacheTakesNoTrap_data();
    void downloadCacheTakesNoTrap();
    void uploadIsCheckedBeforeItsRename_data();
    void uploadIsCheckedBeforeItsRename();
    void uploadRecordTakesNoTrap_data();
    void uploadRecordTakesNoTrap();
    void changedSourceIsNotRenamedIntoPlace_data();
    void changedSourceIsNotRenamedIntoPlace();
    void receivedFileStampedBeforeItsRecheck();
    void changedRemoteIsNotRenamedIntoPlace_data();
    void changedRemoteIsNotRenamedIntoPlace();
    void downloadVerificationUsesTheRemotesTime_data();
    void downloadVerificationUsesTheRemotesTime();
    void uploadVerificationTakesWholeSeconds_data();
    void uploadVerificationTakesWholeSeconds();
    void orderWithoutLevelsGoesToTheRoot();
    void sessionRepeatsNothingItKnows();
    void interruptedOrderEndsOnce_data();
    void interruptedOrderEndsOnce();
    void fileInPlaceKeptOnlyOnceItsNameIsFree_data();
    void fileInPlaceKeptOnlyOnceItsNameIsFree();
    void replyBeforeTheCloseIsTheCloses_data();
    void replyBeforeTheCloseIsTheCloses();
    void removedFolderIsMadeAgain_data();
    void removedFolderIsMadeAgain();
    void ordersInFlightEndApart_data();
    void ordersInFlightEndApart();
    void cutWithOrdersInFlightResumesOnlyFromItsSource_data();
    void cutWithOrdersInFlightResumesOnlyFromItsSource();

private:
    QTemporaryDir m_dir;
    VsftpdPeer m_vsftpd;
    PyFtpServer m_py;
    QString m_pyRoot;
};

void TestBrovFtpJob::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_pyRoot = m_dir.filePath("py-root");
    QVERIFY(QDir().mkpath(m_pyRoot));
    PyFtpServer::Options options;
    options.root = m_pyRoot;
    QVERIFY2(m_py.Start(options), qPrintable(m_py.Error()));
    QVERIFY2(m_vsftpd.start(), qPrintable(m_vsftpd.errorString()));
    FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records"));
}

void TestBrovFtpJob::cleanup()
{
    FtpJob::SetTimeoutsForTest(0, 0);
    FtpJob::SetControlPortForTest(0);
}

void TestBrovFtpJob::normalizePathAndCacheName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("normal");
    QTest::newRow("doubled and trailing") << "/a//b/"
                                          << "/a/b";
    QTest::newRow("drive letter") << "C:\\data\\"
                                  << "C:/data";
    QTest::newRow("share") << "\\\\host\\share\\x"
                           << "//host/share/x";
    QTest::newRow("single backslash") << "\\a\\b"
                                      << "a/b";
    QTest::newRow("root") << "/"
                          << "/";
    QTest::newRow("double root") << "//"
                                 << "//";
    QTest::newRow("empty") << ""
                           << "";
}

void TestBrovFtpJob::normalizePathAndCacheName()
{
    QFETCH(QString, path);
    QFETCH(QString, normal);
    QCOMPARE(FtpJob::NormalizePath(path), normal);
    QCOMPARE(FtpJob::CacheName("scene.max", QString()), QString("scene.max.FTP.CACHE"));
    QCOMPARE(FtpJob::CacheName("a.txt", "001122AABBCC"), QString("a.txt.001122AABBCC.FTP.CACHE"));
    // A name that leaves no room for the tags: a digest stands in for it.
    const QString longName = QString(83, QChar(0x573A)) + ".bin";
    QCOMPARE(FtpJob::CacheName(longName, "001122AABBCC"),
        QString::fromLatin1(QCryptographicHash::hash(longName.toUtf8(), QCryptographicHash::Md5).toHex())
            + ".001122AABBCC.FTP.CACHE");
}

void TestBrovFtpJob::loginOutcomes_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("reason"); // the start of the error text the owner reads
    QTest::newRow("anonymous") << ""
                               << "" << true << "Login success." << QString();
    QTest::newRow("right password") << "render"
                                    << "s3cret" << true << "Login success." << QString();
    QTest::newRow("wrong password") << "render"
                                    << "wrong" << false << "Login failed."
                                    << "Login failed:\nAuthentication failed.";
    QTest::newRow("refused port") << "render"
                                  << "s3cret" << false << "Connect falied."
                                  << "Connecting to host failed:\nConnection refused to host ";
}

void TestBrovFtpJob::loginOutcomes()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, valid);
    QFETCH(QString, logged);
    QFETCH(QString, reason);

    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = m_pyRoot;
    options.user = "render";
    options.password = "s3cret";
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    quint16 port = server.Port();
    if (user.isEmpty())
        port = m_py.Port(); // the anonymous server
    if (QByteArray(QTest::currentDataTag()) == "refused port")
        port = freeTcpPort(QHostAddress::LocalHost);
    FtpJob::SetControlPortForTest(port);

    LogCapture log;
    JobOwner owner;
    QCOMPARE(owner.Login(FtpConfig(user, password)), valid);
    // The reason is there when the owner learns of the failure.
    const QString error = owner.job->ErrorText();
    QCOMPARE(owner.job->isValid(), valid);
    QTRY_VERIFY2_WITH_TIMEOUT(CountLines(log, logged) >= 1, qPrintable(log.lines().join(QLatin1Char(10))), 5000);
    if (!valid)
        QVERIFY2(error.startsWith(reason), qPrintable(error));
    // The password never reaches the log.
    QCOMPARE(CountLines(log, "s3cret"), 0);
    if (!user.isEmpty() && logged != "Connect falied.")
        QVERIFY(CountLines(log, "Ftp login render/****.") == 1);
}

void TestBrovFtpJob::silentServerBoundsTheLogin()
{
    // Accepts, never greets.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    FtpJob::SetControlPortForTest(silent.serverPort());
    FtpJob::SetTimeoutsForTest(1500, 0);

    LogCapture log;
    JobOwner owner;
    QElapsedTimer clock;
    clock.start();
    // The wait blocks this thread; the kernel completes the connection.
    QVERIFY(!owner.Login(FtpConfig()));
    QVERIFY(clock.elapsed() < 15000);
    QCOMPARE(CountLines(log, "FTP connectToHost timeout!"), 1);
    QVERIFY(!owner.job->isValid());

    // A greeting that never gets to the log-in answer is bounded as well.
    ScriptedFtpServer mute;
    QVERIFY(mute.listen());
    FtpJob::SetControlPortForTest(mute.port());
    JobOwner second;
    second.job->LaunchClose(false);
    second.job->SetBrovConfig(FtpConfig("render", "x"));
    second.job->LaunchLogin();
    // The scripted peer lives in this thread: keep its events flowing.
    QTRY_VERIFY_WITH_TIMEOUT(mute.received().size() >= 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(CountLines(log, "FTP connectToHost timeout!") == 2, 15000);
    QVERIFY(!second.job->WaitLoginResult());
    QVERIFY(!second.job->isValid());
}

void TestBrovFtpJob::orderWhileNotLoggedInFailsAtOnce()
{
    LogCapture log;
    JobOwner owner;
    owner.job->LaunchTransfer(Order(CT_UPLOAD, m_dir.path(), "x", "a.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 10000);
    QCOMPARE(owner.results.first(), qMakePair(QString("a.txt"), false));
    QCOMPARE(owner.job->ErrorText(), QString("FTP is not valid now"));
    QCOMPARE(CountLines(log, "FTP is not valid now"), 1);

    // A close with abort while no order runs reports nothing.
    owner.job->LaunchClose(true);
    QTest::qWait(200);
    QCOMPARE(owner.results.size(), 1);
}

void TestBrovFtpJob::uploadCreatesFoldersThenVerifies_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("pyftpdlib") << "py";
    QTest::newRow("vsftpd") << "vs";
}

void TestBrovFtpJob::uploadCreatesFoldersThenVerifies()
{
    QFETCH(QString, server);
    const bool py = server == "py";
    FtpJob::SetControlPortForTest(py ? m_py.Port() : m_vsftpd.port());
    const QString remoteRoot = py ? m_pyRoot : m_vsftpd.pubDir();
    const QString remoteDir = py ? "up/x/y" : "pub/up/x/y";
    const QString served = remoteRoot + "/up/x/y/";

    const QString local = m_dir.filePath("upload-" + server);
    const QByteArray data = RandomBytes(3 * 1000 * 1000 + 17, 5);
    QVERIFY(WriteFile(local + "/scene.max", data));
    // Listings give minutes: a local time well before the upload compares
    // as not newer than the stored file.
    QVERIFY(SetMtime(local + "/scene.max", -3600));

    LogCapture log;
    JobOwner owner;
    owner.job->SetMacAddress("001122AABBCC");
    QVERIFY(owner.Login(FtpConfig()));
    if (py)
        m_py.Received();

    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "scene.max", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(served + "scene.max"), data);
    QVERIFY(!QFile::exists(served + "scene.max.001122AABBCC.FTP.CACHE"));
    QCOMPARE(owner.total.load(), qint64(data.size()));
    if (py) {
        const QByteArrayList lines = m_py.Received();
        // The folder is tried whole, then made level by level.
        const QByteArrayList expected{"TYPE I", "SIZE /up/x/y/scene.max", "MDTM /up/x/y/scene.max", "CWD /up/x/y",
            "CWD /", "MKD up", "CWD up", "MKD x", "CWD x", "MKD y", "CWD y", "PASV", "ALLO 3000017", "STOR scene.max.001122AABBCC.FTP.CACHE",
            "SIZE scene.max.001122AABBCC.FTP.CACHE", "RNFR scene.max.001122AABBCC.FTP.CACHE", "RNTO scene.max"};
        QCOMPARE(lines.mid(lines.indexOf("TYPE I")), expected);
    }

    // The version this machine sent, the same size there: nothing moves.
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "scene.max", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
    QVERIFY(owner.results.last().second);
    QCOMPARE(CountLines(log, "is this machine's last upload of it"), 1);
    if (py)
        QCOMPARE(CountStarting(m_py.Received(), "APPE ") + CountStarting(m_py.Received(), "STOR "), 1);

    // A newer local file moves again, replacing the stored one.
    const QByteArray changed = RandomBytes(data.size(), 6);
    QVERIFY(WriteFile(local + "/scene.max", changed));
    QVERIFY(SetMtime(local + "/scene.max", 3600));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "scene.max", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 3, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(served + "scene.max"), changed);
    QCOMPARE(CountLines(log, "is this machine's last upload of it"), 1);
    const auto puts = [&] { return CountStarting(m_py.Received(), "APPE ") + CountStarting(m_py.Received(), "STOR "); };
    const int putsBefore = py ? puts() : 0;

    // Unchanged since this machine sent it: nothing moves, though its time
    // is later than the server's (as it is when an upload falls in the
    // second the file was written: the server gives whole seconds).
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "scene.max", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 4, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QVERIFY(owner.job->Skipped());
    QCOMPARE(CountLines(log, "is this machine's last upload of it"), 2);
    if (py)
        QCOMPARE(puts(), putsBefore);

    // And back down: a download into a new local folder, then one that the
    // local copy already satisfies.
    const QString down = m_dir.filePath("download-" + server);
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, down, remoteDir, "scene.max", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 5, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(down + "/scene.max"), changed);
    QVERIFY(!QFile::exists(down + "/scene.max.001122AABBCC.FTP.CACHE"));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, down, remoteDir, "scene.max", "fileattr", true));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 6, 30000);
    QVERIFY(owner.results.last().second);
    QCOMPARE(CountLines(log, "[DownLoad] remote file"), 1);
}

void TestBrovFtpJob::failedOrdersCarryTheirText_data()
{
    QTest::addColumn<int>("listMissing");
    QTest::addColumn<int>("cmdType");
    QTest::addColumn<QString>("remoteDir");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text");
    QTest::newRow("download of a folder") << 550 << int(CT_DOWNLOAD) << ""
                                          << "folder" << false << "Remote file is dir.";
    // Told by the refused rename (its cache file goes).
    QTest::newRow("upload onto a folder") << 550 << int(CT_UPLOAD) << ""
                                          << "folder" << false << "Remote file is dir.";
    QTest::newRow("download, missing, 550") << 550 << int(CT_DOWNLOAD) << "in"
                                            << "none.bin" << false << "Remote file not exist.";
    QTest::newRow("download, missing, 450") << 450 << int(CT_DOWNLOAD) << "in"
                                            << "none.bin" << false << "Remote file not exist.";
    QTest::newRow("upload, new file, 450") << 450 << int(CT_UPLOAD) << "in/new"
                                           << "local.bin" << true << "";
    // A refused MKD counts as made: the CWD into it tells, by the folder's path.
    QTest::newRow("upload where a file stands in a folder's place")
        << 550 << int(CT_UPLOAD) << "in/stand.bin/new" << "local.bin" << false
        << "cannot enter the remote folder /in/stand.bin: Not a directory.";
    QTest::newRow("upload of a missing file") << 550 << int(CT_UPLOAD) << "in"
                                              << "none.bin" << false << "Local file not exist.";
    QTest::newRow("local path is a folder") << 550 << int(CT_DOWNLOAD) << "in"
                                            << "" << false << "Local file is dir.";
    for (const ushort control : {0x0a, 0x85, 0x9b}) {
        const QString name = QStringLiteral("odd%1name.bin").arg(QChar(control));
        QTest::newRow(qPrintable(QStringLiteral("download, a name holding U+%1").arg(control, 4, 16, QChar('0'))))
            << 550 << int(CT_DOWNLOAD) << "in" << name << false
            << QStringLiteral("odd\\x%1name.bin is not fetched: its name holds a control character (a line break, a "
                              "tab or the like), which is not written into a local file name")
                   .arg(control, 2, 16, QChar('0'));
        QTest::newRow(qPrintable(QStringLiteral("upload, a name holding U+%1").arg(control, 4, 16, QChar('0'))))
            << 550 << int(CT_UPLOAD) << "in/new" << name << false
            << QStringLiteral("odd\\x%1name.bin is not sent: its name holds a control character (a line break, a "
                              "tab or the like)")
                   .arg(control, 2, 16, QChar('0'));
    }
}

void TestBrovFtpJob::failedOrdersCarryTheirText()
{
    QFETCH(int, listMissing);
    QFETCH(int, cmdType);
    QFETCH(QString, remoteDir);
    QFETCH(QString, name);
    QFETCH(bool, ok);
    QFETCH(QString, text);

    // Folders of this row's own.
    static int row = 0;
    ++row;
    const QString root = m_dir.filePath(QStringLiteral("texts-%1").arg(row));
    QVERIFY(QDir().mkpath(root + "/folder"));
    QVERIFY(QDir().mkpath(root + "/in"));
    const QString local = m_dir.filePath(QStringLiteral("texts-local-%1").arg(row));
    QVERIFY(WriteFile(local + "/local.bin", "data"));
    if (cmdType == CT_UPLOAD && (name.startsWith("odd") || name == "folder"))
        QVERIFY(WriteFile(local + "/" + name, "local"));
    QVERIFY(WriteFile(root + "/in/stand.bin", "x"));
    // The server has the file a refused name names.
    if (name.startsWith("odd"))
        QVERIFY(WriteFile(root + "/in/" + name, "served"));

    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.listMissing = listMissing;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(cmdType, local, remoteDir, name));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QCOMPARE(owner.results.first().second, ok);
    if (!ok)
        QCOMPARE(owner.job->ErrorText(), text);
    else
        QCOMPARE(ReadAllBytes(root + "/in/new/local.bin"), QByteArray("data"));
    // The download cache is made only when a transfer starts.
    QVERIFY(!QFile::exists(local + "/none.bin.FTP.CACHE"));
    if (cmdType == CT_DOWNLOAD && !name.isEmpty())
        QCOMPARE(QDir(local).entryList(QDir::Files | QDir::Hidden), QStringList{"local.bin"});
    if (cmdType == CT_UPLOAD && name.startsWith("odd"))
        QVERIFY(!QFileInfo::exists(root + "/in/new"));
    if (cmdType == CT_UPLOAD && name == "folder")
        QCOMPARE(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestBrovFtpJob::brokenTransferResumesOnlyFromItsSource_data()
{
    QTest::addColumn<int>("cmdType");
    QTest::addColumn<QString>("change"); // what happens to the source during the outage
    QTest::addColumn<bool>("noMdtm");
    QTest::addColumn<bool>("resumes");
    QTest::addColumn<bool>("noSize");
    QTest::newRow("download, unchanged") << int(CT_DOWNLOAD) << "none" << false << true << false;
    QTest::newRow("download, swapped for one of the same size")
        << int(CT_DOWNLOAD) << "swapped" << false << false << false;
    // Rewritten in place with the same size and time to the ns (cp -p): the
    // server tells nothing, the bytes before the resume point do.
    QTest::newRow("download, rewritten, its time kept") << int(CT_DOWNLOAD) << "time kept" << false << false << false;
    QTest::newRow("download without MDTM, unchanged") << int(CT_DOWNLOAD) << "none" << true << true << false;
    QTest::newRow("download without MDTM, size changed") << int(CT_DOWNLOAD) << "grown" << true << false << false;
    QTest::newRow("upload, unchanged") << int(CT_UPLOAD) << "none" << false << true << false;
    QTest::newRow("upload, swapped for one of the same size") << int(CT_UPLOAD) << "swapped" << false << false << false;
    // A server killed before it wrote what it was sent keeps none of it:
    // that tells nothing of its room, the upload goes on from 0.
    QTest::newRow("upload, the server went away keeping none") << int(CT_UPLOAD) << "kept none" << false << true << false;
    QTest::newRow("upload, rewritten, its time kept") << int(CT_UPLOAD) << "time kept" << false << false << false;
    // The retry's data connection is cut before the server stored a byte of
    // it: a cut, not a full disk; what the server kept stays.
    QTest::newRow("upload, the retry cut before a byte was stored") << int(CT_UPLOAD) << "cut unstored" << false << true
                                                                    << false;
    // The server's listing tells the size.
    QTest::newRow("download without SIZE, unchanged") << int(CT_DOWNLOAD) << "none" << false << true << true;
    QTest::newRow("upload without SIZE, unchanged") << int(CT_UPLOAD) << "none" << false << true << true;
    QTest::newRow("upload without SIZE, swapped for one of the same size")
        << int(CT_UPLOAD) << "swapped" << false << false << true;
}

void TestBrovFtpJob::brokenTransferResumesOnlyFromItsSource()
{
    QFETCH(int, cmdType);
    QFETCH(QString, change);
    QFETCH(bool, noMdtm);
    QFETCH(bool, resumes);
    QFETCH(bool, noSize);
    const bool download = cmdType == CT_DOWNLOAD;
    const QString work = m_dir.filePath(QString("resume-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString root = work + "/served";
    const QString local = work + "/local";
    const QByteArray first = RandomBytes(3 * 1024 * 1024, 7);
    // The source as it is at the retry.
    QByteArray source = first;
    if (change == "swapped" || change == "time kept")
        source = RandomBytes(first.size(), 8);
    else if (change == "grown")
        source = RandomBytes(first.size() + 1000, 8);
    const QString sourcePath = download ? root + "/r/big.bin" : local + "/big.bin";
    QVERIFY(WriteFile(sourcePath, first));
    QVERIFY(QDir().mkpath(root + "/r"));

    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.rate = 512 * 1024;
    options.noMdtm = noMdtm;
    options.noSize = noSize;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    options.port = server.Port();

    const QString cache = (download ? local : root + "/r") + "/big.bin.FTP.CACHE";
    {
        JobOwner owner;
        QVERIFY(owner.Login(FtpConfig()));
        owner.job->LaunchTransfer(Order(cmdType, local, "r", "big.bin"));
        // What counts is what the receiving side holds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache).size() > 600 * 1024, 30000);
        server.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
        QVERIFY(!owner.results.first().second);
        QVERIFY(!owner.job->ErrorText().isEmpty());
    }
    const qint64 kept = QFileInfo(cache).size();
    QVERIFY2(kept > 0 && kept < first.size(), qPrintable(QString::number(kept)));
    if (change == "kept none")
        QVERIFY(QFile::resize(cache, 0));
    if (source != first)
        QVERIFY(ReplaceSource(sourcePath, source, change == "time kept"));

    // A new job: what it knows of the broken transfer is on disk.
    options.rate = 0;
    if (change == "cut unstored")
        options.cutUnstored = 64 * 1024;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(cmdType, local, "r", "big.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY2(owner.results.first().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(download ? local + "/big.bin" : root + "/r/big.bin"), source);
    QVERIFY(!QFile::exists(cache));
    const QByteArrayList lines = server.Received();
    // A download fetches the last bytes it holds once more, to compare.
    const QByteArray resumed = download
        ? "REST " + QByteArray::number(kept - std::min(kept, FtpJob::kResumeOverlapBytes))
        : "APPE big.bin.FTP.CACHE";
    const QByteArray shown = lines.join("\n");
    if (download) {
        // A download from the start sends no REST. Only the comparison tells
        // one rewritten with its time kept: fetched anew after its start was
        // compared.
        const bool compared = change == "time kept";
        QVERIFY2(lines.contains(resumed) == (resumes || compared), shown.constData());
        QVERIFY2(CountStarting(lines, "REST ") == ((resumes || compared) ? 1 : 0), shown.constData());
        QVERIFY2(CountStarting(lines, "RETR ") == (compared ? 2 : 1), shown.constData());
        return;
    }
    const QByteArray anew = "STOR big.bin.FTP.CACHE";
    QVERIFY2(lines.contains(resumes ? resumed : anew), shown.constData());
    QVERIFY2(!lines.contains(resumes ? anew : resumed), shown.constData());
}

void TestBrovFtpJob::namesWithBlanks_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("pyftpdlib") << "pyftpdlib";
    QTest::newRow("vsftpd") << "vsftpd";
    QTest::newRow("pure-ftpd") << "pure-ftpd";
    QTest::newRow("proftpd") << "proftpd";
}

void TestBrovFtpJob::namesWithBlanks()
{
    QFETCH(QString, server);
    const int rateKiB = 512;
    PyFtpServer py;
    VsftpdPeer vs;
    UnpackedFtpdPeer unpacked(server == "pure-ftpd" ? UnpackedFtpdPeer::PureFtpd : UnpackedFtpdPeer::Proftpd);
    QString root; // the folder the server's "/" (or "/pub") names
    QString base; // the remote folder the test writes below
    BrovTransConfig config = FtpConfig();
    if (server == "pyftpdlib") {
        root = m_dir.filePath("blanks-py");
        QVERIFY(QDir().mkpath(root));
        PyFtpServer::Options options;
        options.root = root;
        options.rate = rateKiB * 1024;
        QVERIFY2(py.Start(options), qPrintable(py.Error()));
        FtpJob::SetControlPortForTest(py.Port());
    } else if (server == "vsftpd") {
        QVERIFY2(vs.start("127.0.0.1", rateKiB * 1024), qPrintable(vs.errorString()));
        FtpJob::SetControlPortForTest(vs.port());
        root = vs.pubDir();
        base = "pub/";
    } else {
        if (UnpackedFtpdPeer::program(unpacked.kind()).isEmpty())
            QSKIP(qPrintable(QString("%1 is not unpacked below .cache/ftp-peers: scripts/setup.sh does it").arg(server)));
        QVERIFY2(unpacked.start(rateKiB), qPrintable(unpacked.errorString()));
        FtpJob::SetControlPortForTest(unpacked.port());
        root = unpacked.root();
        config = FtpConfig(unpacked.user(), unpacked.password());
    }
    const QString remoteDir = base + "in dir/sub one";
    const QString stored = root + "/in dir/sub one/";
    const QString local = m_dir.filePath("blanks-local-" + server);
    const QByteArray small = RandomBytes(70000, 21);
    const QByteArray big = RandomBytes(3 * 1024 * 1024, 22);
    QVERIFY(WriteFile(local + "/a b.txt", small));
    QVERIFY(WriteFile(local + "/big b.bin", big));
    QVERIFY(WriteFile(local + "/notes ", "notes"));
    // Put there by the test, the server's user's own.
    QVERIFY(WriteFile(stored + "served ", "served with a blank"));
    for (const QString& made : {root + "/in dir", stored, stored + "served "})
        QVERIFY(server == "pyftpdlib" || (server == "vsftpd" ? vs.handOver(made) : unpacked.handOver(made)));

    LogCapture log;
    {
        JobOwner owner;
        QVERIFY(owner.Login(config));
        // Up, again (the file is there: nothing moves), and back down.
        owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "a b.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
        QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
        QCOMPARE(ReadAllBytes(stored + "a b.txt"), small);
        owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "a b.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
        QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
        QCOMPARE(CountLines(log, "exist, not verify, finish immediately."), 1);
        owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local + "/down", remoteDir, "a b.txt", "fileattr"));
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 3, 30000);
        QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
        QCOMPARE(ReadAllBytes(local + "/down/a b.txt"), small);

        // A trailing blank is part of the name, both ways.
        owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local + "/down", remoteDir, "served ", "fileattr"));
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 4, 30000);
        QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
        QCOMPARE(ReadAllBytes(local + "/down/served "), QByteArray("served with a blank"));
        for (int i = 0; i < 2; ++i) {
            owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "notes "));
            QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 5 + i, 30000);
            if (server == "pure-ftpd") {
                // It makes "notes_" of it: told, not taken for done.
                QVERIFY(!owner.results.last().second);
                QVERIFY2(owner.job->ErrorText().contains("changes a blank"), qPrintable(owner.job->ErrorText()));
                QCOMPARE(owner.job->FailureCode(), QString(BROV::Failure::name));
                continue;
            }
            QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
            QCOMPARE(ReadAllBytes(stored + "notes "), QByteArray("notes"));
            // The second one finds it there.
            QCOMPARE(owner.job->Skipped(), i == 1);
        }

        // An upload broken half way...
        owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "big b.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(owner.done.load() > 600 * 1024, 30000);
        owner.job->LaunchClose(true);
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 7, 30000);
        QVERIFY(!owner.results.last().second);
    }
    // (once the server has stored what it received)
    const QString cache = stored + "big b.bin.FTP.CACHE";
    qint64 kept = -1;
    QTRY_VERIFY_WITH_TIMEOUT(kept > 0 && kept == QFileInfo(cache).size() ? true : (kept = QFileInfo(cache).size(), QTest::qWait(300), false), 30000);
    // ... goes on where it stopped.
    JobOwner owner;
    QVERIFY(owner.Login(config));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, remoteDir, "big b.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 60000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(stored + "big b.bin"), big);
    QCOMPARE(CountLines(log, "write pendingCommands APPE big b.bin.FTP.CACHE"), 1);
}

void TestBrovFtpJob::fullLocalDiskNamesTheCause_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("pyftpdlib") << "pyftpdlib";
    // It answers no break of a download: the try fails for the full disk
    // all the same, without waiting out the command bound.
    QTest::newRow("pure-ftpd") << "pure-ftpd";
}

// A download onto a full local disk fails for good, naming the file and
// the disk's reason, and leaves nothing of itself on the disk.
void TestBrovFtpJob::fullLocalDiskNamesTheCause()
{
    QFETCH(QString, server);
    const QString disk = m_dir.filePath(QStringLiteral("small-disk-%1").arg(server));
    SmallDisk small_disk;
    if (const QString why = small_disk.mount(disk, "1m"); !why.isEmpty())
        QSKIP(qPrintable(why));

    PyFtpServer py;
    UnpackedFtpdPeer unpacked(UnpackedFtpdPeer::PureFtpd);
    BrovTransConfig config = FtpConfig();
    QString root = m_dir.filePath("full-root");
    if (server == "pyftpdlib") {
        QVERIFY(QDir().mkpath(root));
        QVERIFY2(py.Start(root), qPrintable(py.Error()));
        FtpJob::SetControlPortForTest(py.Port());
    } else {
        if (UnpackedFtpdPeer::program(unpacked.kind()).isEmpty())
            QSKIP("pure-ftpd is not unpacked below .cache/ftp-peers: scripts/setup.sh does it");
        QVERIFY2(unpacked.start(), qPrintable(unpacked.errorString()));
        FtpJob::SetControlPortForTest(unpacked.port());
        root = unpacked.root();
        config = FtpConfig(unpacked.user(), unpacked.password());
    }
    // A command bound no row reaches: the failed write ends the file.
    FtpJob::SetTimeoutsForTest(0, 600000);
    const auto shipped = qScopeGuard([] { FtpJob::SetTimeoutsForTest(0, 0); });
    // Far more than the sockets' buffers hold: the server is still sending
    // when this end breaks off.
    QVERIFY(WriteFile(root + "/f/big.bin", RandomBytes(24 * 1024 * 1024, 23)));

    JobOwner owner;
    QVERIFY(owner.Login(config));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, disk, "f", "big.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY(!owner.results.first().second);
    const QString error = owner.job->ErrorText();
    QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(ENOSPC))), qPrintable(error));
    QVERIFY2(error.contains(disk + "/big.bin"), qPrintable(error));
    QCOMPARE(owner.job->FailureCode(), BROV::Failure::local(ENOSPC));
    QVERIFY(!QFile::exists(disk + "/big.bin"));
    QCOMPARE(QDir(disk).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestBrovFtpJob::partialRefusedForSpaceGoes_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("reply"); // pyftpdlib's answer to a store it has no room for; empty: its own
    QTest::addColumn<QString>("failure"); // in the order's failure
    // Each says it in its own words, or not at all.
    // A server's "local file" is its own disk: said as the server's.
    QTest::newRow("vsftpd") << "vsftpd" << QString()
                            << "the FTP server could not write the file: Failure writing to local file";
    // "452 Transfer aborted. No space left on device", or now and then
    // "451 Transfer aborted. Input/output error".
    QTest::newRow("proftpd") << "proftpd" << QString() << "No space left on";
    // "552 Disk full - please upload later" to ALLO; to what it cannot
    // write, "451 Error during write to file".
    QTest::newRow("pure-ftpd") << "pure-ftpd" << QString() << "the FTP server could not write the file: Disk full";
    // Its "426 None" says nothing: that it kept none of what it was sent
    // does. (Stock pyftpdlib may also say nothing at all and then spin on the
    // file it closed: its words come from the test's handler.)
    QTest::newRow("pyftpdlib") << "pyftpdlib" << "426 None; transfer aborted."
                               << "No space left on the server: it stored none of the";
    // A server silent after the last byte: each try ends at the command
    // bound. The first stores what fits, the second none, which the third
    // finds.
    QTest::newRow("pyftpdlib, silent") << "pyftpdlib" << "silent" << "No space left on the server: it stored none of the";
    // Words a later pyftpdlib, or another server, uses; a 426 is told from
    // this end.
    QTest::newRow("pyftpdlib, 426 quoting the disk")
        << "pyftpdlib" << "426 No space left on device; transfer aborted." << "The data connection was cut after";
    QTest::newRow("pyftpdlib, 452") << "pyftpdlib" << "452 Insufficient storage space."
                                    << "the FTP server could not write the file: Insufficient storage space.";
    QTest::newRow("pyftpdlib, 552") << "pyftpdlib" << "552 Exceeded storage allocation."
                                    << "the FTP server could not write the file: Exceeded storage allocation.";
}

// A server disk that holds some already: the upload it has no room for fails
// for good (whatever tries its task has left) naming the full disk, and what
// the server kept of it goes: the next, smaller file fits.
void TestBrovFtpJob::partialRefusedForSpaceGoes()
{
    QFETCH(QString, server);
    QFETCH(QString, reply);
    QFETCH(QString, failure);
    PyFtpServer py;
    VsftpdPeer vs;
    UnpackedFtpdPeer unpacked(server == "pure-ftpd" ? UnpackedFtpdPeer::PureFtpd : UnpackedFtpdPeer::Proftpd);
    QString root; // the folder the server's "/" (or "/pub") names
    QString base; // the remote folder the test writes below
    BrovTransConfig config = FtpConfig();
    if (server == "vsftpd") {
        QVERIFY2(vs.start(), qPrintable(vs.errorString()));
        FtpJob::SetControlPortForTest(vs.port());
        root = vs.pubDir();
        base = "pub/";
    } else if (server == "pyftpdlib") {
        root = m_dir.filePath(QStringLiteral("space-root-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(root));
        PyFtpServer::Options options;
        options.root = root;
        options.spaceReply = reply;
        QVERIFY2(py.Start(options), qPrintable(py.Error()));
        FtpJob::SetControlPortForTest(py.Port());
    } else {
        if (UnpackedFtpdPeer::program(unpacked.kind()).isEmpty())
            QSKIP(qPrintable(QString("%1 is not unpacked below .cache/ftp-peers: scripts/setup.sh does it").arg(server)));
        QVERIFY2(unpacked.start(), qPrintable(unpacked.errorString()));
        FtpJob::SetControlPortForTest(unpacked.port());
        root = unpacked.root();
        config = FtpConfig(unpacked.user(), unpacked.password());
    }
    // 3 MB of which 1 MB is taken: 3 MB do not fit, 700 KiB do.
    const QString disk = root + "/q";
    SmallDisk small_disk;
    if (const QString why = small_disk.mount(disk, "3m"); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(WriteFile(disk + "/taken.bin", RandomBytes(1024 * 1024, 28)));
    QVERIFY(server == "pyftpdlib" || (server == "vsftpd" ? vs.handOver(disk) : unpacked.handOver(disk)));
    const QString local = m_dir.filePath(QStringLiteral("space-local-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QByteArray small = RandomBytes(700 * 1024, 29);
    QVERIFY(WriteFile(local + "/big.bin", RandomBytes(3 * 1024 * 1024, 27)));
    QVERIFY(WriteFile(local + "/small.bin", small));

    // A silent server's try ends at the command bound.
    FtpJob::SetTimeoutsForTest(0, 5000);
    int tries = 0;
    std::unique_ptr<JobOwner> owner;
    while (tries < 3) {
        ++tries;
        owner = std::make_unique<JobOwner>();
        QVERIFY(owner->Login(config));
        owner->job->LaunchTransfer(Order(CT_UPLOAD, local, base + "q", "big.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(owner->results.size(), 1, 30000);
        QVERIFY(!owner->results.last().second);
        if (owner->job->FailureCode() != BROV::Failure::timedOut)
            break;
    }
    QVERIFY2(owner->job->ErrorText().contains(failure), qPrintable(owner->job->ErrorText()));
    // Final: no try of its task would fare better.
    QCOMPARE(BrovFailure::ClassOf(owner->job->FailureCode()), BrovFailureClass::Final);
    QCOMPARE(tries, reply == "silent" ? 3 : 1);
    QCOMPARE(QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList{"taken.bin"});
    owner->job->LaunchTransfer(Order(CT_UPLOAD, local, base + "q", "small.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner->results.size(), 2, 30000);
    QVERIFY2(owner->results.last().second, qPrintable(owner->job->ErrorText()));
    QCOMPARE(ReadAllBytes(disk + "/small.bin"), small);
}

void TestBrovFtpJob::downloadCacheTakesNoTrap_data()
{
    QTest::addColumn<QString>("planted"); // under the cache file's name
    QTest::addColumn<bool>("ok");
    QTest::newRow("symbolic link to a file elsewhere") << "symlink" << false;
    QTest::newRow("hard link to a file elsewhere") << "hardlink" << true;
    QTest::newRow("fifo") << "fifo" << true;
}

// What someone planted under the download's cache name is never written
// through, never waited on and never becomes the downloaded file: a hard
// link or a fifo is replaced by a file of the download's own, a symbolic
// link fails the order naming the cache file.
void TestBrovFtpJob::downloadCacheTakesNoTrap()
{
    QFETCH(QString, planted);
    QFETCH(bool, ok);
    const QString root = m_dir.filePath("trap-root-" + planted);
    const QByteArray served = RandomBytes(300 * 1024, 41);
    QVERIFY(WriteFile(root + "/t/x.bin", served));
    const QString local = m_dir.filePath("trap-local-" + planted);
    const QString outside = m_dir.filePath("trap-outside-" + planted + ".txt");
    QVERIFY(WriteFile(outside, "outside"));
    QVERIFY(QDir().mkpath(local));
    const QByteArray cache = QFile::encodeName(local + "/x.bin.FTP.CACHE");
    QVERIFY(plantEntry(planted, outside, QString::fromLocal8Bit(cache)));

    PyFtpServer server;
    QVERIFY2(server.Start(root), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "t", "x.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QCOMPARE(ReadAllBytes(outside), QByteArray("outside"));
    QCOMPARE(owner.results.first().second, ok);
    struct stat st
    { };
    if (!ok) {
        QVERIFY2(owner.job->ErrorText().contains(QString::fromLocal8Bit(cache)), qPrintable(owner.job->ErrorText()));
        QVERIFY(!QFileInfo::exists(local + "/x.bin"));
        return;
    }
    QCOMPARE(::lstat(QFile::encodeName(local + "/x.bin").constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(ReadAllBytes(local + "/x.bin"), served);
    QVERIFY(!QFileInfo::exists(QString::fromLocal8Bit(cache)));
}

void TestBrovFtpJob::uploadRecordTakesNoTrap_data()
{
    QTest::addColumn<QString>("planted"); // under the record's name
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("symbolic link to a record elsewhere") << "symlink";
}

// This machine's record of its last upload to a name is read as every file
// is: a fifo under its name is never waited on, a link never followed.
void TestBrovFtpJob::uploadRecordTakesNoTrap()
{
    QFETCH(QString, planted);
    const QString work = m_dir.filePath("record-trap-" + planted);
    const QString records = work + "/records";
    QVERIFY(QDir().mkpath(records));
    FtpJob::SetUploadRecordFolderForTest(records);
    const auto restore = qScopeGuard([&] { FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records")); });
    // The server holds the file as uploaded: by size and time it is current.
    const QByteArray data = RandomBytes(100000, 43);
    QVERIFY(WriteFile(work + "/local/a.bin", data));
    QVERIFY(SetMtime(work + "/local/a.bin", -3600));
    QVERIFY(WriteFile(work + "/served/in/a.bin", data));
    PyFtpServer server;
    QVERIFY2(server.Start(work + "/served"), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    const QString key = QString("ftp://@127.0.0.1:%1/in/a.bin.FTP.CACHE").arg(server.Port());
    const QString record
        = records + "/" + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    QVERIFY(WriteFile(work + "/forged", "{}"));
    QVERIFY(plantEntry(planted, work + "/forged", record));

    JobOwner owner;
    // Goes first, releasing a job that would wait on the fifo.
    FifoWatch watch(record);
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, work + "/local", "in", "a.bin", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY2(!watch.hadToOpen(), "the upload waited on a fifo under its record's name");
    QVERIFY2(owner.results.first().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(work + "/served/in/a.bin"), data);
    QCOMPARE(ReadAllBytes(work + "/forged"), QByteArray("{}"));
}

void TestBrovFtpJob::uploadIsCheckedBeforeItsRename_data()
{
    QTest::addColumn<bool>("noSize");
    QTest::newRow("SIZE") << false;
    // Its listing after the last byte tells.
    QTest::newRow("server without SIZE") << true;
}

void TestBrovFtpJob::uploadIsCheckedBeforeItsRename()
{
    QFETCH(bool, noSize);
    // The server holds more than was sent, as when a writer of an earlier
    // broken try added to the cache file after the size this try resumed at.
    const QString root = m_dir.filePath(QStringLiteral("checked-root-%1").arg(int(noSize)));
    QVERIFY(QDir().mkpath(root));
    const QString local = m_dir.filePath(QStringLiteral("checked-local-%1").arg(int(noSize)));
    QVERIFY(WriteFile(local + "/a.bin", RandomBytes(200000, 24)));
    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.growAfterStore = true;
    options.noSize = noSize;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        owner.job->LaunchTransfer(Order(CT_UPLOAD, local, "in", "a.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), attempt, 30000);
        QVERIFY(!owner.results.last().second);
        QCOMPARE(owner.job->ErrorText(),
            QString("The server holds 200004 bytes of a.bin.FTP.CACHE after the upload of 200000 bytes."));
        QVERIFY(!QFile::exists(root + "/in/a.bin"));
    }
    // The second try did not resume from what the server held.
    const QByteArrayList lines = server.Received();
    QCOMPARE(CountStarting(lines, "STOR a.bin.FTP.CACHE"), 2);
    QCOMPARE(CountStarting(lines, "APPE "), 0);
    QCOMPARE(CountStarting(lines, "RNFR "), 0);
}

void TestBrovFtpJob::changedSourceIsNotRenamedIntoPlace_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("pyftpdlib") << "pyftpdlib";
    QTest::newRow("vsftpd") << "vsftpd";
}

void TestBrovFtpJob::changedSourceIsNotRenamedIntoPlace()
{
    QFETCH(QString, server);
    // Throttled, so that the upload is under way for seconds.
    const int rate = 512 * 1024;
    PyFtpServer py;
    VsftpdPeer vs;
    QString root;
    QString base;
    if (server == "pyftpdlib") {
        root = m_dir.filePath("changing-py");
        QVERIFY(QDir().mkpath(root));
        PyFtpServer::Options options;
        options.root = root;
        options.rate = rate;
        QVERIFY2(py.Start(options), qPrintable(py.Error()));
        FtpJob::SetControlPortForTest(py.Port());
    } else {
        QVERIFY2(vs.start("127.0.0.1", rate), qPrintable(vs.errorString()));
        FtpJob::SetControlPortForTest(vs.port());
        root = vs.pubDir();
        base = "pub/";
    }
    const QString records = m_dir.filePath("changing-records-" + server);
    FtpJob::SetUploadRecordFolderForTest(records);
    const auto restore = qScopeGuard([&] { FtpJob::SetUploadRecordFolderForTest(m_dir.filePath("upload-records")); });
    const QString local = m_dir.filePath("changing-local-" + server);
    const QByteArray first = RandomBytes(2 * 1024 * 1024, 31);
    QVERIFY(WriteFile(local + "/a.bin", first));
    QVERIFY(SetMtime(local + "/a.bin", -3600));
    const QString stored = root + "/changing/a.bin";
    const QString cache = stored + ".FTP.CACHE";

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, base + "changing", "a.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache).size() > 128 * 1024, 30000);
    // Same size, a new time: its first 64 KiB, which the server holds.
    QFile file(local + "/a.bin");
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(RandomBytes(64 * 1024, 32)), qint64(64 * 1024));
    file.close();
    QVERIFY2(QFileInfo(cache).size() < first.size(), "the upload ended before the source changed");
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY(!owner.results.last().second);
    const QString error = owner.job->ErrorText();
    QVERIFY2(error.startsWith(local + "/a.bin changed during the upload: "), qPrintable(error));
    QVERIFY(!QFile::exists(stored));
    // Nothing lets a later try continue the cache file.
    QVERIFY(QDir(records).isEmpty());

    // The next try stores the file as it is now.
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, base + "changing", "a.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(stored), ReadAllBytes(local + "/a.bin"));
    QVERIFY(!QFile::exists(cache));
}

// A download's body has arrived: the cache file has the remote's time (and
// its sync is under way) before the server is asked about the file again,
// so that the sync runs during that round trip. The scripted server holds
// its answer to the second SIZE and MDTM until the cache file is looked at.
void TestBrovFtpJob::receivedFileStampedBeforeItsRecheck()
{
    const QByteArray body = RandomBytes(5000, 52);
    const qint64 remoteTime = (QDateTime::currentSecsSinceEpoch() - 7200) / 60 * 60 + 17;
    const QByteArray sizeAndTime = "213 " + QByteArray::number(body.size()) + "\r\n213 "
        + QDateTime::fromSecsSinceEpoch(remoteTime, Qt::UTC).toString("yyyyMMddHHmmss").toLatin1() + "\r\n";
    ScriptedFtpServer server;
    QVERIFY(server.listen());
    int sizes = 0;
    server.onLine = [&](const QString& line) {
        const QString word = line.section(' ', 0, 0);
        if (word == "USER")
            server.send("331 Password please.\r\n");
        else if (word == "PASS")
            server.send("230 Logged in.\r\n");
        else if (word == "MDTM" && ++sizes == 1)
            server.send(sizeAndTime); // the first look; the second is held
        else if (word == "PASV") {
            server.openDataListener();
            server.send(server.pasvReply());
        } else if (word == "RETR") {
            server.send("150 Here it comes.\r\n");
            QTcpSocket* data = nullptr;
            QVERIFY(QTest::qWaitFor([&] { return (data = server.takeDataConnection()) != nullptr; }, 10000));
            data->write(body);
            connect(data, &QTcpSocket::disconnected, &server, [&] { server.send("226 Done.\r\n"); });
            data->disconnectFromHost();
        } else if (word != "SIZE" && word != "MDTM")
            server.send("200 Fine.\r\n");
    };
    FtpJob::SetControlPortForTest(server.port());
    const QString local = m_dir.filePath("stamped-local");
    const QString cache = local + "/a.bin.FTP.CACHE";

    JobOwner owner;
    owner.job->LaunchClose(false);
    owner.job->SetBrovConfig(FtpConfig());
    owner.job->LaunchLogin();
    // The scripted peer lives in this thread: its answers go before the wait.
    QTRY_VERIFY_WITH_TIMEOUT(server.received().contains("OPTS UTF8 ON"), 10000);
    QVERIFY(owner.job->WaitLoginResult());
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "v", "a.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(sizes == 2, 10000);
    QCOMPARE(ReadAllBytes(cache), body);
    QCOMPARE(QFileInfo(cache).lastModified().toSecsSinceEpoch(), remoteTime);
    QVERIFY(owner.results.isEmpty());
    server.send(sizeAndTime);
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 10000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(local + "/a.bin"), body);
    QCOMPARE(QFileInfo(local + "/a.bin").lastModified().toSecsSinceEpoch(), remoteTime);
    QVERIFY(!QFile::exists(cache));
}

void TestBrovFtpJob::changedRemoteIsNotRenamedIntoPlace_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("change");
    QTest::newRow("pyftpdlib, rewritten in place") << "pyftpdlib"
                                                   << "rewritten";
    QTest::newRow("pyftpdlib, renamed over") << "pyftpdlib"
                                             << "renamed";
    QTest::newRow("pyftpdlib, cut short") << "pyftpdlib"
                                          << "cut";
    QTest::newRow("vsftpd, rewritten in place") << "vsftpd"
                                                << "rewritten";
}

void TestBrovFtpJob::changedRemoteIsNotRenamedIntoPlace()
{
    QFETCH(QString, server);
    QFETCH(QString, change);
    // Throttled, so that the download is under way for seconds; pyftpdlib is
    // also stopped (SIGSTOP) while its file changes.
    PyFtpServer py;
    VsftpdPeer vs;
    QString root;
    QString base;
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QByteArray first = RandomBytes(server == "vsftpd" ? 2 * 1024 * 1024 : 4 * 1024 * 1024, 33);
    if (server == "pyftpdlib") {
        root = m_dir.filePath("remote-changing-" + tag);
        QVERIFY(QDir().mkpath(root));
        QVERIFY2(py.Start(root, 1024 * 1024), qPrintable(py.Error()));
        FtpJob::SetControlPortForTest(py.Port());
    } else {
        QVERIFY2(vs.start("127.0.0.1", 512 * 1024), qPrintable(vs.errorString()));
        FtpJob::SetControlPortForTest(vs.port());
        root = vs.pubDir();
        base = "pub/";
    }
    const QString remote = root + "/from/a.bin";
    QVERIFY(WriteFile(remote, first));
    QVERIFY(SetMtime(remote, -3600));
    const QString local = m_dir.filePath("remote-changing-local-" + tag);
    const QString cache = local + "/a.bin.FTP.CACHE";

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, base + "from", "a.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache).size() > 64 * 1024, 30000);
    if (py.Pid())
        ::kill(pid_t(py.Pid()), SIGSTOP);
    const bool during = owner.results.isEmpty();
    QByteArray now = first;
    if (change == "rewritten") {
        now.replace(0, 64 * 1024, RandomBytes(64 * 1024, 34));
        QFile file(remote);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(now.left(64 * 1024)), qint64(64 * 1024));
    } else if (change == "renamed") {
        now = RandomBytes(first.size(), 35);
        QVERIFY(WriteFile(remote + ".new", now));
        QCOMPARE(::rename(QFile::encodeName(remote + ".new").constData(), QFile::encodeName(remote).constData()), 0);
    } else {
        now.truncate(100000);
        QCOMPARE(::truncate(QFile::encodeName(remote).constData(), now.size()), 0);
    }
    if (py.Pid())
        ::kill(pid_t(py.Pid()), SIGCONT);
    QVERIFY2(during, "the download ended before the remote file changed");
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY(!owner.results.last().second);
    const QString error = owner.job->ErrorText();
    QVERIFY2(error.startsWith("/" + base + "from/a.bin changed during the download: "), qPrintable(error));
    QVERIFY(owner.job->SourceChanged());
    // Neither the file nor bytes of two versions to resume stay behind.
    QVERIFY(!QFile::exists(local + "/a.bin"));
    QVERIFY(!QFile::exists(cache));
    QVERIFY(!QFile::exists(BROV::PartialFile::originPath(cache)));

    // The next try, which the session makes a replacing one, brings the file
    // as it is now.
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, base + "from", "a.bin", "false", true));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 60000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QVERIFY(!owner.job->SourceChanged());
    QVERIFY(ReadAllBytes(local + "/a.bin") == now);
}

void TestBrovFtpJob::downloadVerificationUsesTheRemotesTime_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("noSize");
    QTest::addColumn<bool>("noMdtm");
    QTest::addColumn<bool>("fetched"); // the second download sends RETR again
    QTest::newRow("nothing changed") << "nothing" << false << false << false;
    // As a download that ended after its file changed left it: written here
    // later than the remote's time.
    QTest::newRow("local copy written later") << "local" << false << false << true;
    QTest::newRow("remote rewritten, same size") << "remote" << false << false << true;
    // Copied with its time (cp -p, or by another method that keeps the
    // milliseconds): the remote's second is all MDTM tells.
    QTest::newRow("local copy of that second with its milliseconds") << "subsecond" << false << false << false;
    // MDTM tells the seconds a listing leaves out.
    QTest::newRow("server without SIZE, nothing changed") << "nothing" << true << false << false;
    QTest::newRow("server without SIZE, local copy written later") << "local" << true << false << true;
    QTest::newRow("server without SIZE, remote rewritten within its minute") << "minute" << true << false << true;
    // The listing's time (minutes) is then the one the file keeps.
    QTest::newRow("server without SIZE or MDTM, nothing changed") << "nothing" << true << true << false;
}

void TestBrovFtpJob::downloadVerificationUsesTheRemotesTime()
{
    QFETCH(QString, then);
    QFETCH(bool, noSize);
    QFETCH(bool, noMdtm);
    QFETCH(bool, fetched);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QString root = m_dir.filePath("verified-" + tag);
    const QString local = m_dir.filePath("verified-local-" + tag);
    QVERIFY(WriteFile(root + "/v/a.bin", RandomBytes(300000, 36)));
    // Ten seconds into a minute an hour ago.
    const qint64 minute = (QDateTime::currentSecsSinceEpoch() - 3600) / 60 * 60;
    const auto stamp = [](const QString& path, qint64 seconds) {
        struct utimbuf times;
        times.actime = time_t(seconds);
        times.modtime = time_t(seconds);
        return ::utime(QFile::encodeName(path).constData(), &times) == 0;
    };
    QVERIFY(stamp(root + "/v/a.bin", minute + 10));
    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.noSize = noSize;
    options.noMdtm = noMdtm;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "v", "a.bin", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    // The downloaded file carries the remote's own time (to the minute
    // where only a listing tells it).
    const int precision = noMdtm ? 60 : 1;
    QCOMPARE(QFileInfo(local + "/a.bin").lastModified().toSecsSinceEpoch() / precision, (minute + 10) / precision);

    if (then == "local") {
        QVERIFY(WriteFile(local + "/a.bin", RandomBytes(300000, 37)));
    } else if (then == "remote") {
        QVERIFY(WriteFile(root + "/v/a.bin", RandomBytes(300000, 38)));
        QVERIFY(SetMtime(root + "/v/a.bin", -1800));
    } else if (then == "minute") {
        QVERIFY(WriteFile(root + "/v/a.bin", RandomBytes(300000, 38)));
        QVERIFY(stamp(root + "/v/a.bin", minute + 30));
    } else if (then == "subsecond") {
        const struct timespec times[2] = {{time_t(minute + 10), 781000000L}, {time_t(minute + 10), 781000000L}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(local + "/a.bin").constData(), times, 0), 0);
    }
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "v", "a.bin", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(CountStarting(server.Received(), "RETR "), fetched ? 2 : 1);
    QCOMPARE(ReadAllBytes(local + "/a.bin"), ReadAllBytes(root + "/v/a.bin"));
}

void TestBrovFtpJob::uploadVerificationTakesWholeSeconds_data()
{
    QTest::addColumn<int>("localLaterMs"); // than the remote's whole second
    QTest::addColumn<bool>("sent");
    // A copy made with its time (cp -p) keeps the milliseconds MDTM drops.
    QTest::newRow("same second, local with milliseconds") << 781 << false;
    QTest::newRow("a second later") << 1000 << true;
}

// Not this machine's upload: only the remote's size and second tell.
void TestBrovFtpJob::uploadVerificationTakesWholeSeconds()
{
    QFETCH(int, localLaterMs);
    QFETCH(bool, sent);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove(',');
    const QString root = m_dir.filePath("whole-seconds-" + tag);
    const QString local = m_dir.filePath("whole-seconds-local-" + tag);
    const QByteArray bytes = RandomBytes(3000, 62);
    QVERIFY(WriteFile(root + "/w/a.bin", bytes));
    QVERIFY(WriteFile(local + "/a.bin", bytes));
    const qint64 second = QDateTime::currentSecsSinceEpoch() - 600;
    const auto stamp = [](const QString& path, qint64 ms) {
        const struct timespec times[2] = {{time_t(ms / 1000), long(ms % 1000) * 1000000L},
                                          {time_t(ms / 1000), long(ms % 1000) * 1000000L}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
    };
    QVERIFY(stamp(root + "/w/a.bin", second * 1000));
    QVERIFY(stamp(local + "/a.bin", second * 1000 + localLaterMs));
    PyFtpServer server;
    QVERIFY2(server.Start(root), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, "w", "a.bin", "fileattr"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(owner.job->Skipped(), !sent);
    QCOMPARE(CountStarting(server.Received(), "APPE ") + CountStarting(server.Received(), "STOR "), sent ? 1 : 0);
}

void TestBrovFtpJob::orderWithoutLevelsGoesToTheRoot()
{
    const QString root = m_dir.filePath("levels-root");
    QVERIFY(QDir().mkpath(root));
    const QString local = m_dir.filePath("levels-local");
    QVERIFY(WriteFile(local + "/a.txt", "first"));
    QVERIFY(WriteFile(local + "/b.txt", "second"));

    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, "deep/er", "a.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, "/", "b.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
    QVERIFY(owner.results.at(1).second);
    QCOMPARE(ReadAllBytes(root + "/deep/er/a.txt"), QByteArray("first"));
    QCOMPARE(ReadAllBytes(root + "/b.txt"), QByteArray("second"));
}

// Files after the first on one connection cost only their own exchanges:
// the folder entered, the type set and the remote size just read are not
// asked again, and a download names its file by its whole path.
void TestBrovFtpJob::sessionRepeatsNothingItKnows()
{
    const QString root = m_dir.filePath("known-root");
    QVERIFY(QDir().mkpath(root + "/other"));
    const QString local = m_dir.filePath("known-local");
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        QVERIFY(WriteFile(local + "/" + name, RandomBytes(5000, 51)));
    PyFtpServer server;
    QVERIFY2(server.Start(root), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    const auto order = [&](int cmdType, const QString& folder, const QString& name) {
        const int before = server.Received().size();
        owner.job->LaunchTransfer(Order(cmdType, cmdType == CT_UPLOAD ? local : local + "/down", folder, name));
        const int results = owner.results.size() + 1;
        if (!QTest::qWaitFor([&] { return owner.results.size() == results; }, 30000) || !owner.results.last().second)
            return QByteArrayList{"failed: " + owner.job->ErrorText().toUtf8()};
        return server.Received().mid(before);
    };
    const QByteArrayList first = order(CT_UPLOAD, "in/sub", "a.bin");
    QVERIFY2(first.contains("MKD sub"), first.join("\n").constData());
    // (SIZE with MDTM, and RNFR with RNTO, go in one write each.)
    const QByteArrayList upload{"SIZE /in/sub/b.bin", "MDTM /in/sub/b.bin", "PASV", "ALLO 5000",
        "STOR b.bin.FTP.CACHE", "SIZE b.bin.FTP.CACHE", "RNFR b.bin.FTP.CACHE", "RNTO b.bin"};
    QCOMPARE(order(CT_UPLOAD, "in/sub", "b.bin"), upload);
    const QByteArrayList download{"SIZE /in/sub/a.bin", "MDTM /in/sub/a.bin", "PASV", "RETR /in/sub/a.bin",
        "SIZE /in/sub/a.bin", "MDTM /in/sub/a.bin"};
    QCOMPARE(order(CT_DOWNLOAD, "in/sub", "a.bin"), download);
    QCOMPARE(ReadAllBytes(local + "/down/a.bin"), ReadAllBytes(local + "/a.bin"));
    // Elsewhere and back: each folder is entered again, in one step.
    const QByteArrayList other = order(CT_UPLOAD, "other", "c.bin");
    QVERIFY2(other.contains("CWD /other") && !other.contains("CWD /"), other.join("\n").constData());
    const QByteArrayList back = order(CT_UPLOAD, "in/sub", "c.bin");
    QCOMPARE(back.mid(0, 3), (QByteArrayList{"SIZE /in/sub/c.bin", "MDTM /in/sub/c.bin", "CWD /in/sub"}));
    QCOMPARE(ReadAllBytes(root + "/in/sub/c.bin"), ReadAllBytes(local + "/c.bin"));
}

void TestBrovFtpJob::interruptedOrderEndsOnce_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("close with abort") << false;
    QTest::newRow("server falls silent") << true;
}

void TestBrovFtpJob::interruptedOrderEndsOnce()
{
    QFETCH(bool, silent);
    const QString root = m_dir.filePath("interrupt-root");
    QVERIFY(WriteFile(root + "/s/big.bin", RandomBytes(2 * 1024 * 1024, 9)));
    PyFtpServer server;
    QVERIFY2(server.Start(root, 256 * 1024), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    FtpJob::SetTimeoutsForTest(0, 1500);

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    const QString local = m_dir.filePath(QString("interrupt-local-%1").arg(int(silent)));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "s", "big.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(owner.done.load() > 0, 30000);
    const qint64 pid = server.Pid();
    if (silent)
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0); // no byte, no answer
    else
        owner.job->LaunchClose(true);
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 20000);
    if (silent)
        ::kill(pid_t(pid), SIGCONT);
    QVERIFY(!owner.results.first().second);
    if (silent)
        QCOMPARE(owner.job->ErrorText(), QString("FTP server did not answer in time."));
    QTest::qWait(300);
    QCOMPARE(owner.results.size(), 1);
    QVERIFY(QFile::exists(local + "/big.bin.FTP.CACHE"));
    QVERIFY(!owner.job->isValid());
}

void TestBrovFtpJob::fileInPlaceKeptOnlyOnceItsNameIsFree_data()
{
    QTest::addColumn<QString>("verify");
    QTest::newRow("kept as it is") << QStringLiteral("false");
    QTest::newRow("kept by size and time") << QStringLiteral("fileattr");
}

// Another transfer (any method) has put its file in place and still holds
// the name: a download that would keep the file waits for it, as one that
// would write does, rather than being over first.
void TestBrovFtpJob::fileInPlaceKeptOnlyOnceItsNameIsFree()
{
    QFETCH(QString, verify);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString root = m_dir.filePath("in-place-" + tag);
    const QString local = m_dir.filePath("in-place-local-" + tag);
    const QByteArray bytes = RandomBytes(3000, 61);
    QVERIFY(WriteFile(root + "/h/a.bin", bytes));
    QVERIFY(WriteFile(local + "/a.bin", bytes));
    // The same whole second on both sides: the local file is current.
    struct utimbuf times;
    times.actime = times.modtime = time_t(QDateTime::currentSecsSinceEpoch() - 600);
    for (const QString& path : {root + "/h/a.bin", local + "/a.bin"})
        QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
    PyFtpServer server;
    QVERIFY2(server.Start(root), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    BROV::NameHold other;
    QString why;
    QCOMPARE(other.claim(local + "/a.bin", &why), BROV::PartialFile::Claimed);
    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "h", "a.bin", verify));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY(!owner.results.last().second);
    QCOMPARE(owner.job->FailureCode(), QString::fromLatin1(BROV::Failure::held));

    other.release();
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "h", "a.bin", verify));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QVERIFY(owner.job->Skipped());
    QCOMPARE(CountStarting(server.Received(), "RETR "), 0);
    QCOMPARE(ReadAllBytes(local + "/a.bin"), bytes);
    QCOMPARE(QDir(local).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"a.bin"});
}

void TestBrovFtpJob::replyBeforeTheCloseIsTheCloses_data()
{
    QTest::addColumn<int>("cmdType");
    QTest::addColumn<QStringList>("answers"); // scripted once: "CMD=REPLY"
    QTest::addColumn<QStringList>("closeAt"); // the server closes when this command ("CMD@N": its Nth) comes
    QTest::addColumn<bool>("second"); // the job moved another file of the folder first
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("failureClass");
    const QString lost = QLatin1String(BROV::Failure::lost);
    const int unreachable = int(BrovFailureClass::Unreachable);
    // A new file's SIZE and MDTM are answered 550; the server dies before
    // the next command: the 550 is no part of the failure.
    QTest::newRow("upload, 550 to SIZE, then the close")
        << int(CT_UPLOAD) << QStringList() << QStringList{"CWD"} << false << lost << unreachable;
    // The session is in the folder already: the put follows the 550s.
    QTest::newRow("upload of a second file, 550 to SIZE, then the close")
        << int(CT_UPLOAD) << QStringList() << QStringList{"PASV@2"} << true << lost << unreachable;
    QTest::newRow("download, 550 to MDTM, then the close")
        << int(CT_DOWNLOAD) << QStringList{"MDTM=550 Could not get file modification time."}
        << QStringList{"PASV"} << false << lost << unreachable;
    // What the replies told of the remote file stands only if the server does.
    QTest::newRow("download, 550 to SIZE and to CWD, then the close")
        << int(CT_DOWNLOAD) << QStringList{"SIZE=550 No such file.", "CWD=550 No such directory."}
        << QStringList{"CWD"} << false << lost << unreachable;
    // A vsftpd session whose parent died answers the command in hand so,
    // and closes.
    QTest::newRow("upload, 500 OOPS to STOR, then the close")
        << int(CT_UPLOAD) << QStringList{"STOR=500 OOPS: priv_sock_get_result"} << QStringList{"STOR"} << false << lost
        << unreachable;
    QTest::newRow("download, 500 OOPS to RETR, then the close")
        << int(CT_DOWNLOAD) << QStringList{"RETR=500 OOPS: priv_sock_send_cmd"} << QStringList{"RETR"} << false << lost
        << unreachable;
    // A server that stays: its reply stands.
    QTest::newRow("upload, 553 to STOR, the server stays")
        << int(CT_UPLOAD) << QStringList{"STOR=553 Could not create file."} << QStringList() << false << BROV::Failure::ftpReply(553)
        << int(BrovFailureClass::Final);
    // A file busy now may be free later.
    QTest::newRow("download, 450 to SIZE")
        << int(CT_DOWNLOAD) << QStringList{"SIZE=450 File busy."} << QStringList() << false << BROV::Failure::ftpReply(450)
        << int(BrovFailureClass::Transient);
    QTest::newRow("upload, 450 to SIZE")
        << int(CT_UPLOAD) << QStringList{"SIZE=450 File busy."} << QStringList() << false << BROV::Failure::ftpReply(450)
        << int(BrovFailureClass::Transient);
}

// A reply the connection's close follows at once is read with the close:
// the server went away (an outage), whatever it said before.
void TestBrovFtpJob::replyBeforeTheCloseIsTheCloses()
{
    QFETCH(int, cmdType);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, closeAt);
    QFETCH(bool, second);
    QFETCH(QString, failure);
    QFETCH(int, failureClass);
    const QString work = m_dir.filePath(QString("close-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString root = work + "/served";
    const QString local = work + "/local";
    const QByteArray bytes = RandomBytes(200 * 1024, 61);
    QVERIFY(WriteFile((cmdType == CT_UPLOAD ? local : root + "/d") + "/f.bin", bytes));
    QVERIFY(QDir().mkpath(root + "/d"));
    QVERIFY(QDir().mkpath(local));

    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.answers = answers;
    options.closeAt = closeAt;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    if (second) {
        QVERIFY(WriteFile(local + "/e.bin", "first"));
        owner.job->LaunchTransfer(Order(CT_UPLOAD, local, "d", "e.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
        QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    }
    owner.job->LaunchTransfer(Order(cmdType, local, "d", "f.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), second ? 2 : 1, 30000);
    QVERIFY(!owner.results.last().second);
    QCOMPARE(owner.job->FailureCode(), failure);
    QCOMPARE(int(BrovFailure::ClassOf(owner.job->FailureCode())), failureClass);

    // Served as scripted once: the next try moves the file.
    JobOwner again;
    QVERIFY(again.Login(FtpConfig()));
    again.job->LaunchTransfer(Order(cmdType, local, "d", "f.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(again.results.size(), 1, 30000);
    QVERIFY2(again.results.first().second, qPrintable(again.job->ErrorText()));
    QCOMPARE(ReadAllBytes((cmdType == CT_UPLOAD ? root + "/d" : local) + "/f.bin"), bytes);
}

void TestBrovFtpJob::removedFolderIsMadeAgain_data()
{
    QTest::addColumn<QString>("server");
    // STOR into a missing folder: pyftpdlib 550, vsftpd 553.
    QTest::newRow("pyftpdlib") << "pyftpdlib";
    QTest::newRow("vsftpd") << "vsftpd";
}

// The folder a session entered is removed on the server between two files
// of one command: the next file's folder is made again, not taken as there.
void TestBrovFtpJob::removedFolderIsMadeAgain()
{
    QFETCH(QString, server);
    const bool vsftpd = server == "vsftpd";
    const QString local = m_dir.filePath("refolder-local-" + server);
    QVERIFY(WriteFile(local + "/a.bin", RandomBytes(3000, 71)));
    QVERIFY(WriteFile(local + "/b.bin", RandomBytes(4000, 72)));
    const QString root = vsftpd ? m_vsftpd.pubDir() : m_pyRoot;
    const QString base = vsftpd ? "pub/refolder" : "refolder";
    FtpJob::SetControlPortForTest(vsftpd ? m_vsftpd.port() : m_py.Port());

    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, base + "/sub", "a.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 1, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QVERIFY(QDir(root + "/refolder").removeRecursively());
    owner.job->LaunchTransfer(Order(CT_UPLOAD, local, base + "/sub", "b.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.results.size(), 2, 30000);
    QVERIFY2(owner.results.last().second, qPrintable(owner.job->ErrorText()));
    QCOMPARE(ReadAllBytes(root + "/refolder/sub/b.bin"), ReadAllBytes(local + "/b.bin"));
}

// Three downloads handed over at once: each next one waits in the job, its
// check rides on the recheck of the one before, and it runs while that one
// lands. Whatever befalls one of them, each ends once, in turn, with its own
// outcome.
void TestBrovFtpJob::ordersInFlightEndApart_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("closeAt");
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("folderInTheWay"); // a folder takes a.bin's name while its bytes move
    QTest::addColumn<bool>("ridden"); // b.bin's check rode on a.bin's recheck
    // For a, b and c: "ok", "unbegun" (ended before anything of it was
    // asked), "code:CODE", or the start of its failure's text.
    QTest::addColumn<QStringList>("outcomes");
    QTest::newRow("all land") << QStringList() << QStringList() << 0 << false << true
                              << QStringList{"ok", "ok", "ok"};
    // The second SIZE is a.bin's recheck: the file looks changed.
    QTest::newRow("first changed at its recheck")
        << QStringList{"SIZE@2=213 7"} << QStringList() << 0 << false << true
        << QStringList{"/r/a.bin changed during the download: ", "ok", "ok"};
    // The third is b.bin's, asked with a.bin's recheck: b.bin asks again.
    QTest::newRow("next one's check refused for now")
        << QStringList{"SIZE@3=450 Busy now."} << QStringList() << 0 << false << false
        << QStringList{"ok", "ok", "ok"};
    QTest::newRow("connection gone at the next one's transfer")
        << QStringList() << QStringList{"RETR@2"} << 0 << false << true
        << QStringList{"ok", QString("code:") + BROV::Failure::lost, "unbegun"};
    QTest::newRow("first one's rename refused") << QStringList() << QStringList() << 16 * 1024 << true << true
                                                << QStringList{"Rename local file ", "ok", "ok"};
}

void TestBrovFtpJob::ordersInFlightEndApart()
{
    QFETCH(QStringList, answers);
    QFETCH(QStringList, closeAt);
    QFETCH(int, rate);
    QFETCH(bool, folderInTheWay);
    QFETCH(bool, ridden);
    QFETCH(QStringList, outcomes);
    const QString work = m_dir.filePath(QString("in-flight-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString root = work + "/served";
    const QString local = work + "/local";
    const QStringList names{"a.bin", "b.bin", "c.bin"};
    QList<QByteArray> bytes;
    for (int i = 0; i < names.size(); ++i) {
        bytes << RandomBytes(32 * 1024, 90 + i);
        QVERIFY(WriteFile(root + "/r/" + names.at(i), bytes.last()));
    }
    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.rate = rate;
    options.answers = answers;
    options.closeAt = closeAt;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());

    LogCapture log;
    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    for (int i = 0; i < names.size(); ++i) {
        FtpTransInfo order = Order(CT_DOWNLOAD, local, "r", names.at(i));
        order.order = 100 + i;
        owner.job->LaunchTransfer(order);
    }
    if (folderInTheWay) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + "/a.bin.FTP.CACHE"), 30000);
        QVERIFY(QDir().mkpath(local + "/a.bin/kept"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(owner.reports.size(), names.size(), 60000);
    const QByteArray shown = server.Received().join("\n");
    for (int i = 0; i < names.size(); ++i) {
        const FtpOrderResult& result = owner.reports.at(i);
        const QString& outcome = outcomes.at(i);
        const QString what = QString("%1: %2 (%3) %4").arg(names.at(i), result.error, result.failure, shown);
        // In turn, each once.
        QCOMPARE(result.order, qint64(100 + i));
        QCOMPARE(result.fileName, names.at(i));
        QVERIFY2(result.ok == (outcome == "ok"), qPrintable(what));
        QVERIFY2(result.begun == (outcome != "unbegun"), qPrintable(what));
        if (outcome.startsWith("code:"))
            QVERIFY2(result.failure == outcome.mid(5), qPrintable(what));
        else if (outcome != "ok" && outcome != "unbegun")
            QVERIFY2(result.error.startsWith(outcome), qPrintable(what));
        // A file is in place exactly when it was reported landed.
        const QString final = local + "/" + names.at(i);
        if (result.ok)
            QVERIFY2(ReadAllBytes(final) == bytes.at(i), qPrintable(what));
        else if (!(folderInTheWay && i == 0))
            QVERIFY2(!QFile::exists(final), qPrintable(what));
    }
    QCOMPARE(owner.reports.at(1).sourceChanged, false);
    QVERIFY(owner.reports.at(0).sourceChanged == outcomes.at(0).contains("changed"));
    if (folderInTheWay)
        QVERIFY(QFileInfo(local + "/a.bin/kept").isDir());
    QVERIFY2((CountLines(log, "/r/b.bin was checked with the file before it") == 1) == ridden, shown.constData());
}

// A connection lost with three downloads in flight: the one that landed
// stays, the one cut keeps its cache file for a resume from the same source
// only, the one behind it ends unbegun.
void TestBrovFtpJob::cutWithOrdersInFlightResumesOnlyFromItsSource_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("resumes");
    QTest::newRow("unchanged") << "none" << true;
    QTest::newRow("grown") << "grown" << false;
    QTest::newRow("other bytes, size and time kept") << "time kept" << false;
}

void TestBrovFtpJob::cutWithOrdersInFlightResumesOnlyFromItsSource()
{
    QFETCH(QString, change);
    QFETCH(bool, resumes);
    const QString work = m_dir.filePath(QString("in-flight-cut-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    const QString root = work + "/served";
    const QString local = work + "/local";
    const QByteArray small = RandomBytes(4096, 95);
    const QByteArray first = RandomBytes(3 * 1024 * 1024, 96);
    QVERIFY(WriteFile(root + "/r/a.bin", small));
    QVERIFY(WriteFile(root + "/r/big.bin", first));
    QVERIFY(WriteFile(root + "/r/c.bin", small));
    PyFtpServer server;
    PyFtpServer::Options options;
    options.root = root;
    options.rate = 512 * 1024;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    FtpJob::SetControlPortForTest(server.Port());
    options.port = server.Port();

    const QString cache = local + "/big.bin.FTP.CACHE";
    {
        JobOwner owner;
        QVERIFY(owner.Login(FtpConfig()));
        for (const char* name : {"a.bin", "big.bin", "c.bin"})
            owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "r", name));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cache).size() > 600 * 1024, 30000);
        server.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(owner.reports.size(), 3, 30000);
        QVERIFY2(owner.reports.at(0).ok, qPrintable(owner.reports.at(0).error));
        QVERIFY(!owner.reports.at(1).ok && owner.reports.at(1).begun);
        QVERIFY(!owner.reports.at(2).ok && !owner.reports.at(2).begun);
    }
    QCOMPARE(ReadAllBytes(local + "/a.bin"), small);
    QVERIFY(!QFile::exists(local + "/c.bin"));
    const qint64 kept = QFileInfo(cache).size();
    QVERIFY2(kept > 0 && kept < first.size(), qPrintable(QString::number(kept)));
    QByteArray source = first;
    const QString sourcePath = root + "/r/big.bin";
    if (change != "none") {
        source = RandomBytes(first.size() + (change == "grown" ? 1000 : 0), 97);
        QVERIFY(ReplaceSource(sourcePath, source, change == "time kept"));
    }

    options.rate = 0;
    QVERIFY2(server.Start(options), qPrintable(server.Error()));
    JobOwner owner;
    QVERIFY(owner.Login(FtpConfig()));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "r", "big.bin"));
    owner.job->LaunchTransfer(Order(CT_DOWNLOAD, local, "r", "c.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(owner.reports.size(), 2, 30000);
    QVERIFY2(owner.reports.at(0).ok, qPrintable(owner.reports.at(0).error));
    QVERIFY2(owner.reports.at(1).ok, qPrintable(owner.reports.at(1).error));
    QCOMPARE(ReadAllBytes(local + "/big.bin"), source);
    QCOMPARE(ReadAllBytes(local + "/c.bin"), small);
    QVERIFY(!QFile::exists(cache));
    const QByteArrayList lines = server.Received();
    const QByteArray shown = lines.join("\n");
    const QByteArray resumed = "REST " + QByteArray::number(kept - std::min(kept, FtpJob::kResumeOverlapBytes));
    // Only the comparison tells one rewritten with its time kept: fetched
    // anew after its start was compared.
    const bool compared = change == "time kept";
    QVERIFY2(lines.contains(resumed) == (resumes || compared), shown.constData());
    QVERIFY2(CountStarting(lines, "RETR /r/big.bin") == (compared ? 2 : 1), shown.constData());
    QVERIFY2((owner.reports.at(0).resumedAt > 0) == resumes, shown.constData());
}

QTEST_GUILESS_MAIN(TestBrovFtpJob)
#include "tst_brov_ftp_job.moc"
