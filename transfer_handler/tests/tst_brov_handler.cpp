// The handler plug-in over real UDT on 127.0.0.1: the client end against
// brov_server (which runs the same plug-in in server mode), and the server
// end in this process where a test needs to reach it directly.
#include <brov_base.h>
#include <brov_test_support.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <udt/udt.h>

#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace Key = BROV::Key; // the protocol's parameter and message keys

using BROV::BrovBase;
using StringMap = QMap<QString, QString>;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kOldTime = 1600000000; // 2020-09-13

// Passes a counter to the handler as text: the decimal value of its address, given as the offset
// or total parameter so that the handler can write progress straight into the caller's variable.
// The variable must outlive the task, which is why ClientEnd keeps its counters as members.
QString address(const qint64* counter)
{
    return QString::number(quintptr(counter));
}

// Reads a counter that another thread writes while the test polls it. A relaxed atomic load keeps
// the 64-bit read whole without ordering anything else, which polling for a threshold does not
// need.
qint64 readCounter(const qint64* counter)
{
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

// Sets both the access and the modification time to whole seconds, so a file's time compares
// exactly against kOldTime; tests that need nanoseconds use BrovTest::setMtimeNs instead.
void setMtime(const QString& path, qint64 seconds)
{
    struct utimbuf times
    { };
    times.actime = time_t(seconds);
    times.modtime = time_t(seconds);
    ::utime(QFile::encodeName(path).constData(), &times);
}

// Follows a link, as stat does. If stat fails, the zeroed struct yields 0, which no comparison
// with kOldTime accepts.
qint64 mtimeOf(const QString& path)
{
    struct stat st
    { };
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtime;
}

// Keeps the permission bits together with the set-id and sticky bits (mask 07777) and drops the
// file type, so the value compares directly against an octal such as 0640 or 0750.
int modeOf(const QString& path)
{
    struct stat st
    { };
    ::stat(QFile::encodeName(path).constData(), &st);
    return int(st.st_mode & 07777);
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives a marker text rather than an empty array, so a missing
    // file never equals an expected empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The map with the changes' keys replaced (QMap::unite would keep both).
StringMap with(StringMap map, const StringMap& changes)
{
    // The map is taken by value, so the caller's map is left as it was. For example, {a:1, b:2}
    // with {b:3} gives {a:1, b:3}.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Polls on the calling thread every 2 ms and tests the condition before it looks at the clock, so
// even a timeout of 0 tests it once. It returns false only once more than timeoutMs have passed
// with the condition still false. Nothing here runs the Qt event loop, so the condition must not
// wait on queued signals.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}

// A tmpfs of a few MiB mounted for one test: a disk that fills on demand.
struct SmallDisk
{
    // The mount point. It is set even when the mount fails, so a test can still build paths from
    // it.
    QString path;
    // Only a mount that succeeded is undone by the destructor.
    bool mounted = false;
    // Mounts a tmpfs of `mib` MiB. This needs privileges, so false lets the caller skip the test
    // rather than fail it. The folder is made first because mount needs an existing mount point.
    bool mount(const QString& where, int mib)
    {
        path = where;
        QDir().mkpath(path);
        mounted = QProcess::execute(QStringLiteral("mount"),
                      {"-t", "tmpfs", "-o", QStringLiteral("size=%1m").arg(mib), "tmpfs", path})
            == 0;
        return mounted;
    }
    // Fills the disk until exactly `left` bytes remain free (to a page).
    bool leave(qint64 left)
    {
        QStorageInfo info(path);
        // Refreshes the figures so that files written on the disk since the QStorageInfo was made
        // count.
        info.refresh();
        // The bytes to fill. For example, an 8 MiB tmpfs holding a 64 KiB copy has about 8128 KiB
        // free; leaving 256 KiB means writing about 7872 KiB. The figure must fit an int for the
        // QByteArray below, which a disk of a few MiB ensures.
        const qint64 fill = info.bytesAvailable() - left;
        QFile filler(path + QStringLiteral("/filler"));
        // Gives false when less than `left` is free already (fill <= 0) or the write comes up
        // short. The flush puts the bytes on the tmpfs before the test starts a transfer there.
        return fill > 0 && filler.open(QIODevice::WriteOnly) && filler.write(QByteArray(int(fill), 'f')) == fill
            && filler.flush();
    }
    // umount -l detaches lazily, so a server process or an open file still on the disk does not
    // hold up the end of the test.
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {"-l", path});
    }
};

// One client end: a UDT connection that passed the handshake and its handler.
struct ClientEnd
{
    // Kept so that the handler is destroyed through the same library that created it.
    const BrovTest::HandlerLibrary* library = nullptr;
    // Owned by this end: created in open or attach, destroyed in releaseHandler.
    BROV::BrovBase* handler = nullptr;
    // -1 stands for no socket. closeSocket and the destructor act only on another value.
    BROV::BrovSocket socket = -1;
    // The server's socket id as the handshake reported it, passed on as the serverSocket parameter
    // of each task.
    QString serverSocket;
    qint64 offset = 0; // the caller's counters, written by the handler and UDT
    // Set by the handler to the size of the file being transferred.
    qint64 total = 0;
    // Empty by default. openClient fills it in; tests that connect to a server of their own set it
    // before opening.
    QString logFile;

    // Returns false when either the handler or the connection failed. A handler that was made is
    // kept all the same, so the destructor still releases it. maxBandwidth goes to the handshake;
    // tests pass a nonzero value to slow a transfer down enough to interrupt it.
    bool open(const BrovTest::HandlerLibrary& lib, quint16 port, qint64 maxBandwidth = 0)
    {
        releaseHandler(); // an end opened again gets a new handler
        library = &lib;
        handler = lib.create();
        // connectAndHandshake also fills serverSocket with the id that the server reported.
        socket = BrovTest::connectAndHandshake(port, &serverSocket, maxBandwidth);
        return handler && socket != -1;
    }
    // The socket of an in-process pair, with no handshake.
    bool attach(const BrovTest::HandlerLibrary& lib, BROV::BrovSocket pairSocket)
    {
        releaseHandler();
        library = &lib;
        handler = lib.create();
        socket = pairSocket;
        // No handshake ran, so there is no id from a server; "0" fills the parameter that run
        // passes on.
        serverSocket = QStringLiteral("0");
        return handler != nullptr;
    }
    // Can be called twice: socket becomes -1, so a later call and the destructor do nothing. Tests
    // that let a UdtPair own the socket set socket to -1 themselves, so that only the pair closes
    // it.
    void closeSocket()
    {
        if (socket != -1)
            BrovTest::closeSocket(socket);
        socket = -1;
    }
    void releaseHandler()
    {
        // library is set whenever handler is, since open and attach set both together.
        if (handler)
            library->destroy(handler);
        handler = nullptr;
    }
    // Runs on every exit from a test, including a failed QVERIFY that returns early, so no socket
    // or handler outlives the test that made it.
    ~ClientEnd()
    {
        closeSocket();
        releaseHandler();
    }
    // Builds a full client parameter set with neutral defaults (empty paths, no verification, no
    // replacing) and lets the task's keys override them, so that each test names only what it
    // changes. The offset and total parameters carry the addresses of this end's counters. run
    // blocks until process returns; tests that must act during a transfer call it on a worker
    // thread.
    bool run(const StringMap& task)
    {
        // rootPath "/u" with appKey "render" is what resolves to m_userRoot on the server, given
        // its "--app render:/apps/render".
        StringMap params{{Key::endPoint, "client"}, {Key::logFile, logFile},
            {Key::clientSocket, QString::number(socket)}, {Key::serverSocket, serverSocket}, {Key::rootPath, "/u"},
            {Key::userName, "tester"}, {Key::appKey, "render"}, {Key::appVersion, "1.0"}, {Key::mac, "0011223344AA"},
            {Key::srcPath, ""}, {Key::destPath, ""}, {Key::bReplace, "false"}, {Key::bVerify, "false"},
            {Key::offset, address(&offset)}, {Key::total, address(&total)}};
        // insert replaces an existing key, so a task's value wins. For example, a task with
        // bVerify "md5" replaces the default "false".
        for (auto it = task.cbegin(); it != task.cend(); ++it)
            params.insert(it.key(), it.value());
        // The handler gets the complete set on every run, so one handler can run several tasks in
        // turn over the same connection.
        handler->setParams(params);
        return handler->process();
    }
};

} // namespace

// Test fixture: one brov_server process and one loaded handler library serve the whole run. A
// temporary world folder holds the server's mount with the user's root below it, the client's
// local folder, the logs, and files placed outside the served tree.
class TstBrovHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void largeFileRoundTrip();
    void transfers_data();
    void transfers();
    void uploadResumesAfterCancel();
    void downloadPauseKeepsCancelRemoves();
    void listingInPages();
    void createDirWithMode();
    void verifyMismatchKeepsOldTarget();
    void unsendableSourceIsToldWhy_data();
    void unsendableSourceIsToldWhy();
    void escapesRefused_data();
    void escapesRefused();
    void leftoverParamsDoNotLeak();
    void serverEndPauseAndCancel_data();
    void serverEndPauseAndCancel();
    void serverAnswers_data();
    void serverAnswers();
    void silentPeersTimeOut();
    void processEdgeCases();
    void fullDiskKeepsTheOldCopy_data();
    void fullDiskKeepsTheOldCopy();
    void resumeNeverSplicesAnotherSource_data();
    void resumeNeverSplicesAnotherSource();
    void oneWriterPerPartialFile_data();
    void oneWriterPerPartialFile();
    void fileInPlaceKeptOnlyOnceItsNameIsFree();
    void stalledBodyEndsTheTask();
    void unreadableSourceAsksNothing();
    void linkSwappedDuringTasks_data();
    void linkSwappedDuringTasks();
    void secondPassLeavesAHeldPartialFile();
    void plantedEntriesBesideTheTarget_data();
    void plantedEntriesBesideTheTarget();
    void secondPassStampsNoSecondLink();
    void timeNeverStampedThroughASwappedName_data();
    void timeNeverStampedThroughASwappedName();
    void secondPassStampsNoLinkGivenMeanwhile();
    void namesThatAreNotPlainText();
    void uploadOfAChangingSource_data();
    void uploadOfAChangingSource();
    void downloadOfAChangingSource_data();
    void downloadOfAChangingSource();
    void serverGoneMidBodyIsToldByItsSide_data();
    void serverGoneMidBodyIsToldByItsSide();
    void downloadVerificationAsksTheServersTime_data();
    void downloadVerificationAsksTheServersTime();

private:
    // The path on disk of a path below the user's root, which clients name with rootPath "/u". For
    // example, "big/large.bin" becomes <mount>/apps/render/u/big/large.bin.
    QString serverPath(const QString& relative) const { return m_userRoot + QLatin1Char('/') + relative; }
    // The path on disk below the client's local folder.
    QString localPath(const QString& relative) const { return m_local + QLatin1Char('/') + relative; }
    // A file's place before and after a transfer, both folders made: an
    // upload goes from local "<folder>-up" to the server's "<folder>", a
    // download from there to local "<folder>-down".
    bool sourceAndTarget(bool upload, const QString& folder, const QString& name, QString& source, QString& target)
    {
        // For example, an upload with folder "planted-7" and name "n" gives the source
        // local/planted-7-up/n and the target <userRoot>/planted-7/n.
        const QString local = localPath(folder + (upload ? QStringLiteral("-up") : QStringLiteral("-down")));
        const QString server = serverPath(folder);
        source = (upload ? local : server) + QLatin1Char('/') + name;
        target = (upload ? server : local) + QLatin1Char('/') + name;
        // Both folders are made in either direction, so one call prepares an upload or a download
        // alike.
        return QDir().mkpath(local) && QDir().mkpath(server);
    }
    // Connects to the shared server with the shared client log. Tests that start a server of their
    // own call ClientEnd::open directly, with that server's port.
    bool openClient(ClientEnd& client, qint64 maxBandwidth = 0)
    {
        client.logFile = m_clientLog;
        return client.open(m_library, m_server.port(), maxBandwidth);
    }
    // Runs a server-end handler on pair.server in a thread; returns its thread.
    std::thread serveOnce(
        BROV::BrovBase* handler, const BrovTest::UdtPair& pair, std::atomic<int>& result, const StringMap& extra = {});

    // The root of everything the run makes: the mount, the local folder, the logs, and the files
    // outside the served tree that the tests check stay untouched.
    QTemporaryDir m_world;
    // The server's --mount folder; the application "render" lives at apps/render below it.
    QString m_mount;
    // <mount>/apps/render/u: what rootPath "/u" resolves to for appKey "render".
    QString m_userRoot;
    // The client side's own files: sources of uploads and targets of downloads.
    QString m_local;
    QString m_clientLog;
    // The shared brov_server, started in initTestCase and stopped in cleanupTestCase.
    BrovTest::ServerProcess m_server;
    // The handler plug-in, loaded once; handlers are created and destroyed through it.
    BrovTest::HandlerLibrary m_library;
};

void TstBrovHandler::initTestCase()
{
    QVERIFY(m_world.isValid());
    // UDT must be started before this process makes any socket, the clients' connections and the
    // in-process pairs alike.
    UDT::startup();
    QVERIFY2(m_library.load(), qPrintable(m_library.errorString()));
    m_mount = m_world.filePath(QStringLiteral("mount"));
    // This matches the server's "--app render:/apps/render" together with the clients' rootPath
    // "/u".
    m_userRoot = m_mount + QStringLiteral("/apps/render/u");
    m_local = m_world.filePath(QStringLiteral("local"));
    m_clientLog = m_world.filePath(QStringLiteral("client.log"));
    QVERIFY(QDir().mkpath(m_userRoot));
    QVERIFY(QDir().mkpath(m_local));
    // --file-mode 640 and --dir-mode 750 are the modes that transfers and createDirWithMode expect
    // on stored files and made folders. The 20 s reply time-out gives slow, bandwidth-limited
    // tests room.
    QVERIFY(m_server.start({"--mount", m_mount, "--app", "render:/apps/render", "--file-mode", "640", "--dir-mode",
        "750", "--log", m_world.filePath(QStringLiteral("server.log")), "--reply-timeout-ms", "20000"}));
}

void TstBrovHandler::cleanupTestCase()
{
    // The server must stop cleanly for the run to pass; UDT is cleaned up only after that.
    QVERIFY(m_server.stop());
    UDT::cleanup();
    // Names that are not UTF-8 are beyond QDir's removal.
    QProcess::execute(QStringLiteral("rm"), {"-rf", m_world.path()});
}

// Gives the server end the parameters that brov_server would give it: the mount, the app mapping,
// modes 644 and 755 (unlike the shared server's 640 and 750), 10 s time-outs and a log of its own.
// `extra` overrides any of them, for example a short idleTimeout.
std::thread TstBrovHandler::serveOnce(
    BROV::BrovBase* handler, const BrovTest::UdtPair& pair, std::atomic<int>& result, const StringMap& extra)
{
    StringMap params{{Key::endPoint, "server"}, {Key::serverSocket, QString::number(pair.server)},
        {Key::mountPath, m_mount}, {Key::appPath, "render:/apps/render"}, {Key::fileMod, "644"}, {Key::dirMod, "755"},
        {Key::logFile, m_world.filePath(QStringLiteral("inprocess.log"))}, {Key::replyTimeout, "10000"},
        {Key::idleTimeout, "10000"}};
    // insert replaces, so an extra key such as replyTimeout "500" wins over the default "10000".
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        params.insert(it.key(), it.value());
    handler->setParams(params);
    // Set to -1 before the thread starts, so a poller never sees a value left over from an earlier
    // run: -1 while the thread runs, then 1 or 0.
    result = -1;
    // The thread holds `result` by reference, so the caller must join it before `result` goes out
    // of scope, as every caller does.
    return std::thread([handler, &result] { result = handler->process() ? 1 : 0; });
}

void TstBrovHandler::largeFileRoundTrip()
{
    // 200 MiB plus 12345 bytes: the size is no multiple of any power-of-two block, so the last
    // block of the body is a partial one.
    const qint64 size = 200 * kMiB + 12345;
    const QString source = localPath(QStringLiteral("large.bin"));
    QVERIFY(BrovTest::writeRandomFile(source, size, 1));
    // An old time, so the test can tell that the stored file got the source's time rather than the
    // moment it was written.
    setMtime(source, kOldTime);

    ClientEnd client;
    QVERIFY(openClient(client));
    // md5 verification: the whole file is hashed on both ends after the body.
    QVERIFY2(client.run({{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/big"},
                 {Key::fileName, "large.bin"}, {Key::bVerify, "md5"}}),
        qPrintable(client.handler->getLastError()));
    const QString stored = serverPath(QStringLiteral("big/large.bin"));
    QVERIFY(BrovTest::sameContent(source, stored));
    QCOMPARE(mtimeOf(stored), kOldTime);
    // After a whole upload from byte 0, total is the size and offset has reached it.
    QCOMPARE(client.total, size);
    QCOMPARE(client.offset, size);
    // The server logs one line per task. offset=0 with bytes=size means a fresh transfer of the
    // whole file.
    QVERIFY(m_server.waitForLine(
        QStringLiteral("operator=upload status=success error= offset=0 bytes=%1 path=%2").arg(size).arg(stored), 5000));

    // The same file again: a second pass that moves no bytes.
    client.offset = -7;
    // offset is set to -7 just before this run, a value no run leaves behind, so the comparison
    // below proves that the handler wrote it. With "fileattr" and the same file already stored,
    // this becomes a second pass.
    QVERIFY(client.run({{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/big"},
        {Key::fileName, "large.bin"}, {Key::bVerify, "fileattr"}}));
    // 0 here is the server's starting offset: without a partial file on the server there is
    // nothing to resume from.
    QCOMPARE(client.offset, 0); // the server's offset: no temporary file
    // transferEndSize stays empty when no body was received, which marks a second pass in the
    // tests below.
    QVERIFY(client.handler->getParam(Key::transferEndSize).isEmpty());
    QVERIFY(m_server.waitForLine(
        QStringLiteral("operator=upload status=success error= offset=0 bytes=0 path=%1").arg(stored), 5000));

    // And back.
    const QString fetched = localPath(QStringLiteral("large-down"));
    // The destination is a folder that does not exist yet. The download makes it and gives the
    // file the server's time.
    QVERIFY(client.run({{Key::operator_, "download"}, {Key::srcPath, "/big"}, {Key::destPath, fetched},
        {Key::fileName, "large.bin"}, {Key::bVerify, "md5"}}));
    QVERIFY(BrovTest::sameContent(source, fetched + QStringLiteral("/large.bin")));
    QCOMPARE(mtimeOf(fetched + QStringLiteral("/large.bin")), kOldTime);
    // After a successful download, no partial file is left beside the target.
    QVERIFY(!QFile::exists(BrovBase::tmpFilePathFor(fetched + QStringLiteral("/large.bin"))));
    // The three large copies are removed so that later tests do not share 600 MiB of disk with
    // them.
    QFile::remove(source);
    QFile::remove(stored);
    QFile::remove(fetched + QStringLiteral("/large.bin"));
}

void TstBrovHandler::transfers_data()
{
    QTest::addColumn<QString>("verify");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("name");
    // The rows cover the verify values that the tests use ("false", "fileattr", "true", "md5") and
    // sizes from 0 up, with names that need care on the wire.
    QTest::newRow("empty file, no verification") << "false" << qint64(0) << "empty.bin";
    QTest::newRow("one byte, fileattr") << "fileattr" << qint64(1) << "one.bin";
    QTest::newRow("non-ASCII name, quick check") << "true" << qint64(300000) << QString::fromUtf8("场景 a.max");
    // "&", "=" and "%" separate or escape fields in query strings, so the name must travel without
    // being split.
    QTest::newRow("separators in the name, md5") << "md5" << 3 * kMiB << "b&c=d%.bin";
}

void TstBrovHandler::transfers()
{
    QFETCH(QString, verify);
    QFETCH(qint64, size);
    QFETCH(QString, name);
    // One local folder per verify value, so that rows share no files.
    const QString up = localPath(QStringLiteral("up-") + verify);
    QVERIFY(QDir().mkpath(up));
    // The seed size+3 differs on every row, so each row's content differs too.
    QVERIFY(BrovTest::writeRandomFile(up + QLatin1Char('/') + name, size, quint64(size) + 3));
    setMtime(up + QLatin1Char('/') + name, kOldTime);

    ClientEnd client;
    QVERIFY(openClient(client));
    QVERIFY2(client.run({{Key::operator_, "upload"}, {Key::srcPath, up}, {Key::destPath, "/small/" + verify},
                 {Key::fileName, name}, {Key::bVerify, verify}}),
        qPrintable(client.handler->getLastError()));
    const QString stored = serverPath(QStringLiteral("small/%1/%2").arg(verify, name));
    QVERIFY(BrovTest::sameContent(up + QLatin1Char('/') + name, stored));
    QCOMPARE(mtimeOf(stored), kOldTime);
    // 0640 and 0750 come from the shared server's --file-mode and --dir-mode.
    QCOMPARE(modeOf(stored), 0640);
    QCOMPARE(modeOf(QFileInfo(stored).path()), 0750);

    // A downloaded file has the mode a new file of the user gets, not the
    // private one of the partial file.
    const QString down = localPath(QStringLiteral("down-") + verify);
    // A umask of 002 lets a new file be group-writable. The 0664 expected below shows that the
    // download got the mode of a new file (0666 less the umask) and not the private mode of the
    // partial file. The old umask is put back right after the run.
    const mode_t umaskBefore = ::umask(002);
    const bool downloaded = client.run({{Key::operator_, "download"}, {Key::srcPath, "/small/" + verify},
        {Key::destPath, down}, {Key::fileName, name}, {Key::bVerify, verify}});
    ::umask(umaskBefore);
    QVERIFY2(downloaded, qPrintable(client.handler->getLastError()));
    QVERIFY(BrovTest::sameContent(stored, down + QLatin1Char('/') + name));
    QCOMPARE(mtimeOf(down + QLatin1Char('/') + name), kOldTime);
    // 0666 & ~002 = 0664.
    QCOMPARE(modeOf(down + QLatin1Char('/') + name), 0664);
    QCOMPARE(client.total, size);
}

void TstBrovHandler::uploadResumesAfterCancel()
{
    // 24 MiB at the 8 MiB/s set in the lambda below lasts about three seconds, long enough to
    // cancel it after 3 MiB have arrived.
    const qint64 size = 24 * kMiB;
    const QString name = QStringLiteral("resume.bin");
    QVERIFY(BrovTest::writeRandomFile(localPath(name), size, 11));
    const QString stored = serverPath(QStringLiteral("resume/") + name);
    const StringMap task{
        {Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/resume"}, {Key::fileName, name}};

    // Cancels an upload once a few MiB have left, as the client's caller does:
    // the handler's cancel, then the caller closes its socket.
    auto interruptedUpload = [&](const StringMap& extra) {
        ClientEnd client;
        // Limited to 8 MiB/s, so the cancel lands in the middle of the body.
        if (!openClient(client, 8 * kMiB))
            return false;
        // The task plus the extra keys, such as bReplace "true" for the second round.
        const StringMap params = with(task, extra);
        std::atomic<int> result{-1};
        std::thread worker([&] { result = client.run(params) ? 1 : 0; });
        // The sender's counter runs ahead by what UDT buffers; the server's
        // temporary file tells what has arrived.
        const QString partialFile = BrovBase::tmpFilePathFor(serverPath(QStringLiteral("resume/") + name));
        const bool moving = waitUntil([&] { return QFileInfo(partialFile).size() > 3 * kMiB; }, 20000);
        // The handler's cancel first, then the socket closed: the order in which the caller stops
        // a task.
        client.handler->cancel();
        client.closeSocket();
        // The worker must be joined before the lambda returns, since it uses `client` and `params`
        // by reference.
        worker.join();
        // True only if data was arriving, the task failed, and it failed with the word "cancel"
        // rather than some other error.
        return moving && result == 0 && client.handler->getLastError() == QLatin1String("cancel");
    };

    QVERIFY(interruptedUpload({}));
    // The server logs the task as failed.
    QVERIFY(m_server.waitForLine(QStringLiteral("operator=upload status=failed"), 10000));
    const QString tmp = BrovBase::tmpFilePathFor(stored);
    // Gives the server time to log the end of the connection as well, before the partial file is
    // measured.
    QVERIFY(waitUntil([&] { return m_server.output().contains(QStringLiteral("connection")); }, 1000));
    const qint64 partial = QFileInfo(tmp).size();
    // The client's cancel leaves the server's partial file in place, neither empty nor whole, and
    // makes no target.
    QVERIFY(partial > 3 * kMiB && partial < size);
    QVERIFY(!QFile::exists(stored));

    {
        ClientEnd client;
        QVERIFY(openClient(client));
        QVERIFY(client.run(task));
        // transferBeginSize says where the upload resumed: exactly the partial file's size.
        QCOMPARE(client.handler->getParam(Key::transferBeginSize), QString::number(partial));
    }
    // offset=partial and bytes=size-partial. For example, 5 MiB kept of 24 MiB means the other 19
    // MiB are sent.
    QVERIFY(m_server.waitForLine(QStringLiteral("operator=upload status=success error= offset=%1 bytes=%2 path=%3")
                                     .arg(partial)
                                     .arg(size - partial)
                                     .arg(stored),
        5000));
    QVERIFY(BrovTest::sameContent(localPath(name), stored));
    // A finished upload leaves no partial file.
    QVERIFY(!QFile::exists(tmp));

    // With bReplace "true" a partial file does not count: the upload starts over.
    QVERIFY(interruptedUpload({{Key::bReplace, "true"}}));
    // The replacing upload began its own partial file, which must have bytes before the next try.
    QVERIFY(waitUntil([&] { return QFileInfo(tmp).size() > 0; }, 5000));
    {
        ClientEnd client;
        QVERIFY(openClient(client));
        QVERIFY(client.run(with(task, {{Key::bReplace, "true"}})));
    }
    // offset=0 and bytes=size: the partial file that was there did not count.
    QVERIFY(m_server.waitForLine(
        QStringLiteral("operator=upload status=success error= offset=0 bytes=%1 path=%2").arg(size).arg(stored), 5000));
    QVERIFY(BrovTest::sameContent(localPath(name), stored));
}

void TstBrovHandler::downloadPauseKeepsCancelRemoves()
{
    BrovTest::ServerProcess slow;
    // A server of its own, limited to 8 MiB/s, so a 24 MiB download lasts long enough to be
    // stopped; the shared server is left alone.
    QVERIFY(
        slow.start({"--mount", m_mount, "--app", "render:/apps/render", "--max-bandwidth", QString::number(8 * kMiB)}));
    const qint64 size = 24 * kMiB;
    const QString name = QStringLiteral("paused.bin");
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("dl"))));
    QVERIFY(BrovTest::writeRandomFile(serverPath(QStringLiteral("dl/") + name), size, 5));
    const QString down = localPath(QStringLiteral("paused"));
    const QString target = down + QLatin1Char('/') + name;
    const QString tmp = BrovBase::tmpFilePathFor(target);
    const StringMap task{
        {Key::operator_, "download"}, {Key::srcPath, "/dl"}, {Key::destPath, down}, {Key::fileName, name}};

    // Runs the download and stops it, by pause or by cancel, once more than 1 MiB has arrived. It
    // returns the handler's last error, or "not stopped" if nothing moved or the task did not
    // fail.
    auto stopped = [&](bool cancel) {
        ClientEnd client;
        client.logFile = m_clientLog;
        if (!client.open(m_library, slow.port()))
            return QString();
        std::atomic<int> result{-1};
        std::thread worker([&] { result = client.run(task) ? 1 : 0; });
        // offset is written by the handler on the worker thread; readCounter reads it without
        // tearing.
        const bool moving = waitUntil([&] { return readCounter(&client.offset) > kMiB; }, 20000);
        // pause keeps the partial file for a later resume, cancel gives it up; the socket is
        // closed either way, as the caller does.
        if (cancel)
            client.handler->cancel();
        else
            client.handler->pause();
        client.closeSocket();
        worker.join();
        // Both conditions are needed: a task that never moved, or that ended well, proves nothing
        // about stopping.
        return moving && result == 0 ? client.handler->getLastError() : QStringLiteral("not stopped");
    };

    // A pause keeps the client's partial file and makes no target.
    QCOMPARE(stopped(false), QStringLiteral("pause"));
    const qint64 partial = QFileInfo(tmp).size();
    QVERIFY(partial > 0 && partial < size);
    QVERIFY(!QFile::exists(target));
    {
        ClientEnd client;
        QVERIFY(openClient(client));
        QVERIFY(client.run(task));
        // The next download resumes from exactly the size of the partial file.
        QCOMPARE(client.handler->getParam(Key::transferBeginSize), QString::number(partial));
    }
    QVERIFY(BrovTest::sameContent(serverPath(QStringLiteral("dl/") + name), target));

    // The target is removed so that the cancelled download below has a new file to write and a
    // partial file to remove.
    QVERIFY(QFile::remove(target));
    QCOMPARE(stopped(true), QStringLiteral("cancel"));
    // A cancel removes the partial file as well.
    QVERIFY(!QFile::exists(tmp));
    QVERIFY(!QFile::exists(target));
    // The bandwidth-limited server is stopped; its port is free again for later tests.
    QVERIFY(slow.stop());
}

void TstBrovHandler::listingInPages()
{
    // 10 files and 10 folders of 23 files each: 250 entries; hidden entries
    // and links (to a file, to a folder) are left out.
    const QString tree = serverPath(QStringLiteral("tree"));
    // Paths relative to the listed folder, each starting with "/", in the form the pages use for
    // their keys.
    QSet<QString> expected;
    // An empty file is enough, since a listing needs only names.
    auto touch = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    QVERIFY(QDir().mkpath(tree));
    for (int f = 0; f < 10; ++f) {
        QVERIFY(touch(tree + QStringLiteral("/top%1.txt").arg(f)));
        expected.insert(QStringLiteral("/top%1.txt").arg(f));
    }
    for (int d = 0; d < 10; ++d) {
        const QString folder = QStringLiteral("/dir%1").arg(d);
        QVERIFY(QDir().mkpath(tree + folder));
        expected.insert(folder);
        for (int f = 0; f < 23; ++f) {
            QVERIFY(touch(tree + folder + QStringLiteral("/f%1.png").arg(f)));
            expected.insert(folder + QStringLiteral("/f%1.png").arg(f));
        }
    }
    // A link to a file of the tree; it must not show up as a file.
    QVERIFY(QFile::link(tree + QStringLiteral("/top0.txt"), tree + QStringLiteral("/linked.txt")));
    // A link to a folder outside the served tree; following it would list the test world.
    QVERIFY(QFile::link(m_world.path(), tree + QStringLiteral("/escape"))); // a folder outside
    // A link back up to the tree; following it would never end.
    QVERIFY(QFile::link(tree, tree + QStringLiteral("/dir0/loop"))); // a loop
    QVERIFY(touch(tree + QStringLiteral("/.hidden")));
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/.cache/inner")));
    // An empty folder, for the single empty page checked below.
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("emptytree"))));

    ClientEnd client;
    QVERIFY(openClient(client));
    QList<StringMap> pages;
    // DirectConnection: sigList is emitted on the thread that runs process, here the test's own,
    // and each page must be stored before run returns.
    connect(
        client.handler, &BrovBase::sigList, this, [&](StringMap page) { pages.append(page); }, Qt::DirectConnection);
    QVERIFY(client.run({{Key::operator_, "list"}, {Key::srcPath, "/tree"}}));
    // 250 entries in pages of at most 100: 100, 100 and 50.
    QCOMPARE(pages.size(), 3);
    QCOMPARE(pages.at(0).size(), 100);
    QCOMPARE(pages.at(1).size(), 100);
    QCOMPARE(pages.at(2).size(), 50);
    QSet<QString> seen;
    for (const StringMap& page : pages) {
        // bLast must not appear among a page's entries, where it would be taken for a path.
        QVERIFY(!page.contains(Key::bLast));
        for (auto it = page.cbegin(); it != page.cend(); ++it) {
            // The listing goes down into subfolders, and each key is relative to the listed
            // folder, for example "/dir3/f7.png".
            QVERIFY(it.key().startsWith(QLatin1Char('/')));
            const bool folder = QFileInfo(tree + it.key()).isDir();
            // Each value is "dir" or "file", matching what is on disk.
            QCOMPARE(it.value(), folder ? QStringLiteral("dir") : QStringLiteral("file"));
            seen.insert(it.key());
        }
    }
    // Exactly the expected set: no link, no hidden entry, nothing reached through the loop.
    QCOMPARE(seen, expected);

    pages.clear();
    QVERIFY(client.run({{Key::operator_, "list"}, {Key::srcPath, "/emptytree"}}));
    // An empty folder still gives one page, and that page is empty.
    QCOMPARE(pages.size(), 1);
    QVERIFY(pages.at(0).isEmpty());

    // A folder that is missing fails with DirNotExist rather than giving an empty listing.
    QVERIFY(!client.run({{Key::operator_, "list"}, {Key::srcPath, "/no-such-folder"}}));
    QCOMPARE(client.handler->getLastError(), QString::fromLatin1(BROV::ErrorType::DirNotExist));

    // A file is no folder: the server says what it listed, and the client
    // fails naming it rather than taking it for an empty folder ...
    ClientEnd other;
    QVERIFY(openClient(other));
    pages.clear();
    connect(
        other.handler, &BrovBase::sigList, this, [&](StringMap page) { pages.append(page); }, Qt::DirectConnection);
    QVERIFY(!other.run({{Key::operator_, "list"}, {Key::srcPath, "/tree/top0.txt"}}));
    QCOMPARE(other.handler->getLastError(), QStringLiteral("DirNotExist: /tree/top0.txt is a file, not a folder"));
    QVERIFY(pages.isEmpty());
    // ... having read what the server sent: the connection is in step.
    QVERIFY(other.run({{Key::operator_, "list"}, {Key::srcPath, "/emptytree"}}));
    // The empty folder's one page is the only one this end received.
    QCOMPARE(pages.size(), 1);
}

void TstBrovHandler::createDirWithMode()
{
    ClientEnd client;
    QVERIFY(openClient(client));
    // The parent "made" is made too.
    QVERIFY(client.run({{Key::operator_, "createDir"}, {Key::destPath, "/made/deeper"}}));
    QVERIFY(QFileInfo(serverPath(QStringLiteral("made/deeper"))).isDir());
    // Both levels get the shared server's --dir-mode 750, not the process's umask.
    QCOMPARE(modeOf(serverPath(QStringLiteral("made"))), 0750);
    QCOMPARE(modeOf(serverPath(QStringLiteral("made/deeper"))), 0750);
    QVERIFY(client.run({{Key::operator_, "createDir"}, {Key::destPath, "/made/deeper"}})); // exists: fine
    // A leading separator anchors a client path at the application folder,
    // as clients name their user root ("/u"); it never reaches the real root.
    const QString unique = QStringLiteral("anchored-%1").arg(QCoreApplication::applicationPid());
    // rootPath "/tmp" resolves to <mount>/apps/render/tmp, not to the system's /tmp. The process
    // id in the name keeps runs on one machine apart.
    QVERIFY(client.run({{Key::operator_, "createDir"}, {Key::rootPath, "/tmp"}, {Key::destPath, "/" + unique}}));
    QVERIFY(QFileInfo(m_mount + QStringLiteral("/apps/render/tmp/") + unique).isDir());
    // Nothing appears under the real /tmp.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/") + unique));
}

void TstBrovHandler::verifyMismatchKeepsOldTarget()
{
    const qint64 size = 2 * kMiB;
    // Upload: a partial file recorded as of this very source, whose bytes
    // went bad on the server, spoils the resumed data.
    const QString stored = serverPath(QStringLiteral("verify/v.bin"));
    // The stored old version, seed 21, which must survive the failed upload.
    QVERIFY(QDir().mkpath(QFileInfo(stored).path()));
    QVERIFY(BrovTest::writeRandomFile(stored, size, 21));
    // The source, seed 23, differs from the bytes already in the partial file (seed 22), so the
    // resumed whole cannot match the source's md5.
    QVERIFY(BrovTest::writeRandomFile(localPath(QStringLiteral("v.bin")), size, 23));
    setMtime(localPath(QStringLiteral("v.bin")), kOldTime);
    QVERIFY(BrovTest::writeRandomFile(BrovBase::tmpFilePathFor(stored), 1000, 22));
    // The record gives this very source's size, time and stamp, which makes the server take the
    // partial file as a valid start and resume after its 1000 bytes.
    QVERIFY(BROV::PartialFile::writeOrigin(BrovBase::tmpFilePathFor(stored), size, kOldTime,
        BROV::SourceStamp::of(localPath(QStringLiteral("v.bin"))).token()));
    {
        ClientEnd client;
        QVERIFY(openClient(client));
        QVERIFY(!client.run({{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/verify"},
            {Key::fileName, "v.bin"}, {Key::bVerify, "md5"}}));
    }
    // offset=1000 shows the server resumed after the planted bytes; the md5 of the result then
    // failed.
    QVERIFY(
        m_server.waitForLine(QStringLiteral("status=failed error=verification mismatch offset=1000 bytes=%1 path=%2")
                                 .arg(size - 1000)
                                 .arg(stored),
            5000));
    // The stored file still hashes the same as a fresh file of seed 21: the old copy was not
    // replaced.
    QCOMPARE(BrovBase::fileVerifyValue(stored, QStringLiteral("md5")), [&] {
        const QString fresh = m_world.filePath(QStringLiteral("fresh21"));
        BrovTest::writeRandomFile(fresh, size, 21);
        return BrovBase::fileVerifyValue(fresh, QStringLiteral("md5"));
    }());
    // The spoiled partial file is removed, so the next try starts over.
    QVERIFY(!QFile::exists(BrovBase::tmpFilePathFor(stored)));

    // Download: the same with a stale partial file on the client.
    const QString down = localPath(QStringLiteral("verify-down"));
    // A 10-byte old target, whose md5 is compared before and after the download.
    const QString target = down + QStringLiteral("/v.bin");
    QVERIFY(QDir().mkpath(down));
    QVERIFY(BrovTest::writeRandomFile(target, 10, 24));
    QVERIFY(BrovTest::writeRandomFile(BrovBase::tmpFilePathFor(target), 1000, 25));
    // Recorded as of the server's file, so the client end resumes after the 1000 planted bytes.
    QVERIFY(BROV::PartialFile::writeOrigin(
        BrovBase::tmpFilePathFor(target), size, mtimeOf(stored), BROV::SourceStamp::of(stored).token()));
    const QString before = BrovBase::fileVerifyValue(target, QStringLiteral("md5"));
    ClientEnd client;
    QVERIFY(openClient(client));
    QVERIFY(!client.run({{Key::operator_, "download"}, {Key::srcPath, "/verify"}, {Key::destPath, down},
        {Key::fileName, "v.bin"}, {Key::bVerify, "md5"}}));
    // The failed verification leaves the old target exactly as it was.
    QCOMPARE(BrovBase::fileVerifyValue(target, QStringLiteral("md5")), before);
    // The spoiled partial file on the client is removed too.
    QVERIFY(!QFile::exists(BrovBase::tmpFilePathFor(target)));
}

void TstBrovHandler::unsendableSourceIsToldWhy_data()
{
    // srcPath is the folder on the server; every row downloads the file name "nope.bin".
    QTest::addColumn<QString>("srcPath");
    QTest::addColumn<QString>("error"); // the download's last error
    // A folder that does not exist at all.
    QTest::newRow("missing file") << "/nowhere"
                                  << "FileNotExist";
    // "in-way" is a file, so "/in-way/sub" cannot be a folder; this too reads as a missing file.
    QTest::newRow("a file where a folder of the path should be") << "/in-way/sub"
                                                                 << "FileNotExist";
    // Not "does not exist": it does, and cannot be sent.
    QTest::newRow("a fifo") << "/fifo"
                            << "OpenFailed: cannot open /fifo/nope.bin: it is not a regular file";
}

void TstBrovHandler::unsendableSourceIsToldWhy()
{
    QFETCH(QString, srcPath);
    QFETCH(QString, error);
    // Made on every row; writing "x" again over the file does no harm.
    QVERIFY(BrovTest::writeFile(serverPath(QStringLiteral("in-way")), "x"));
    // The folder that holds the fifo of the third row.
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("fifo"))));
    const QByteArray fifo = QFile::encodeName(serverPath(QStringLiteral("fifo/nope.bin")));
    // EEXIST is accepted: all rows run in one process, and the fifo stays from the first row.
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0 || errno == EEXIST);
    ClientEnd client;
    QVERIFY(openClient(client));
    // The destination "missing" does not exist, and the failure must make nothing there.
    QVERIFY(!client.run({{Key::operator_, "download"}, {Key::srcPath, srcPath}, {Key::destPath, localPath("missing")},
        {Key::fileName, "nope.bin"}, {Key::bVerify, "md5"}}));
    // The client reports the reason that the server gave, word for word.
    QCOMPARE(client.handler->getLastError(), error);
    QVERIFY(!QFile::exists(localPath(QStringLiteral("missing/nope.bin"))));
}

void TstBrovHandler::escapesRefused_data()
{
    QTest::addColumn<StringMap>("task");
    QTest::addColumn<QString>("error"); // empty: the server's InvalidPath
    // A valid upload of evil.bin to the root of the user's folder. Each row changes one key so
    // that the path check alone decides.
    const StringMap up{
        {Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::fileName, "evil.bin"}, {Key::destPath, "/"}};
    // A download base that each row completes with a source and a destination.
    const StringMap down{{Key::operator_, "download"}, {Key::fileName, "evil.bin"}, {Key::srcPath, "/"}};
    // Not even asked for: no file of the folder has that name.
    QTest::newRow("upload ../../escape as the name")
        << with(up, {{Key::fileName, "../../escape"}, {Key::srcPath, localPath("escape-src")}})
        << "../../escape is not sent: it is not the name of a file in its folder";
    // A destPath that climbs above the user's root.
    QTest::newRow("upload to ../../..") << with(up, {{Key::destPath, "../../.."}}) << QString();
    // A rootPath that climbs out of the application folder through "..".
    QTest::newRow("upload below a climbing rootPath") << with(up, {{Key::rootPath, "/u/../../other"}}) << QString();
    // A Windows drive root is refused as a path, not mapped below the mount.
    QTest::newRow("upload with a drive rootPath") << with(up, {{Key::rootPath, "C:/Windows"}}) << QString();
    // A network share root is refused likewise.
    QTest::newRow("upload with a network rootPath") << with(up, {{Key::rootPath, "//host/share"}}) << QString();
    // A source folder above the root, aimed at a file of the test world such as server.log.
    QTest::newRow("download ../ source") << with(
        down, {{Key::srcPath, "/../../../"}, {Key::fileName, "server.log"}, {Key::destPath, localPath("stolen")}}) << QString();
    // ".." given as the file name itself.
    QTest::newRow("download a dot-dot name")
        << with(down, {{Key::fileName, ".."}, {Key::destPath, localPath("stolen")}}) << QString();
    // A listing of a folder above the user's root.
    QTest::newRow("list the mount") << StringMap{{Key::operator_, "list"}, {Key::srcPath, "../../.."}} << QString();
    // A folder made above the root.
    QTest::newRow("createDir outside") << StringMap{{Key::operator_, "createDir"}, {Key::destPath, "../../../../made"}} << QString();
    // Links in the served folder ("out" leads outside, "secret.lnk" to a file
    // there): nothing is read, listed, written, made or stamped through them.
    QTest::newRow("upload into a linked folder") << with(up, {{Key::destPath, "/out"}}) << QString();
    // bReplace is "true", so the refusal cannot come merely from the target being there already.
    QTest::newRow("upload onto a linked file") << with(up,
        {{Key::destPath, "/"}, {Key::fileName, "secret.lnk"}, {Key::srcPath, localPath("escape-src")},
            {Key::bReplace, "true"}}) << QString();
    // A rootPath that passes through the link "out".
    QTest::newRow("upload below a linked rootPath") << with(up, {{Key::rootPath, "/u/out"}}) << QString();
    // Reads a file through the linked folder.
    QTest::newRow("download through a linked folder")
        << with(down, {{Key::srcPath, "/out"}, {Key::fileName, "secret.txt"}, {Key::destPath, localPath("stolen")}}) << QString();
    // Reads through a link that names a file outside.
    QTest::newRow("download a linked file")
        << with(down, {{Key::srcPath, "/"}, {Key::fileName, "secret.lnk"}, {Key::destPath, localPath("stolen")}}) << QString();
    // Lists the folder behind the link.
    QTest::newRow("list a linked folder") << StringMap{{Key::operator_, "list"}, {Key::srcPath, "/out"}} << QString();
    // Makes a folder through the link.
    QTest::newRow("createDir in a linked folder")
        << StringMap{{Key::operator_, "createDir"}, {Key::destPath, "/out/made"}} << QString();
}

void TstBrovHandler::escapesRefused()
{
    QFETCH(StringMap, task);
    QFETCH(QString, error);
    // Fixtures shared by all rows. Some calls are not checked because from the second row on they
    // find their files made already.
    QVERIFY(BrovTest::writeRandomFile(localPath(QStringLiteral("evil.bin")), 1000, 9));
    QDir().mkpath(localPath(QStringLiteral("escape-src")));
    // This path leads to a real file, named "escape", two levels above escape-src, so that the
    // name "../../escape" resolves to something the upload could read.
    BrovTest::writeRandomFile(localPath(QStringLiteral("escape-src/../../escape")), 10, 9);
    // A local file under the name of the server's linked file, as the source of the "onto a linked
    // file" row.
    BrovTest::writeRandomFile(localPath(QStringLiteral("escape-src/secret.lnk")), 10, 9);
    const QString outside = m_world.filePath(QStringLiteral("outside"));
    // The outside folder and the two links are made once, on the first row.
    if (!QFileInfo::exists(outside)) {
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(BrovTest::writeRandomFile(outside + QStringLiteral("/secret.txt"), 100, 8));
        QVERIFY(QFile::link(outside, serverPath(QStringLiteral("out"))));
        QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), serverPath(QStringLiteral("secret.lnk"))));
    }
    // Snapshots of the outside folder, its secret, the world and the mount, compared after the
    // task.
    const QStringList outsideBefore = QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QString secretValue = BrovBase::fileVerifyValue(outside + QStringLiteral("/secret.txt"), "md5");
    const QStringList worldBefore = QDir(m_world.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QStringList mountBefore = QDir(m_mount).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    ClientEnd client;
    QVERIFY(openClient(client));
    QList<StringMap> pages;
    connect(
        client.handler, &BrovBase::sigList, this, [&](StringMap page) { pages.append(page); }, Qt::DirectConnection);
    // Every row must fail.
    QVERIFY(!client.run(task));
    // The client reports the server's refusal word, or the client's own text for the first row, as
    // its last error.
    QCOMPARE(client.handler->getLastError(), error.isEmpty() ? QString::fromLatin1(BROV::ErrorType::InvalidPath) : error);
    // A refused listing delivers no page.
    QVERIFY(pages.isEmpty());
    // Nothing new in the test world or in the mount.
    QCOMPARE(QDir(m_world.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), worldBefore);
    QCOMPARE(QDir(m_mount).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), mountBefore);
    // Nothing was fetched into the local "stolen" folder.
    QVERIFY(!QFile::exists(localPath(QStringLiteral("stolen/server.log"))));
    QVERIFY(!QFile::exists(localPath(QStringLiteral("stolen/secret.txt"))));
    QVERIFY(!QFile::exists(localPath(QStringLiteral("stolen/secret.lnk"))));
    // The outside folder's entries and its secret are unchanged.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), outsideBefore);
    QCOMPARE(BrovBase::fileVerifyValue(outside + QStringLiteral("/secret.txt"), "md5"), secretValue);

    // The server goes on serving.
    ClientEnd next;
    QVERIFY(openClient(next));
    // The refusal ended only that connection; a new client is still served.
    QVERIFY(next.run({{Key::operator_, "createDir"}, {Key::destPath, "/still-serving"}}));
}

void TstBrovHandler::leftoverParamsDoNotLeak()
{
    // One connection: an upload with md5 leaves its verifyValue on the server
    // end; the download that follows carries none (the client has no copy)
    // and must still receive the file.
    QVERIFY(BrovTest::writeRandomFile(localPath(QStringLiteral("leak.bin")), 50000, 31));
    // The download goes to a folder of its own, so it cannot meet the uploaded source.
    const QString down = localPath(QStringLiteral("leak-down"));
    ClientEnd client;
    QVERIFY(openClient(client));
    // md5 on the upload, after which the server end's parameters hold a verification value.
    QVERIFY(client.run({{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/leak"},
        {Key::fileName, "leak.bin"}, {Key::bVerify, "md5"}}));
    // The download also asks for md5 but has no local copy; it must not be checked against the
    // value left over from the upload.
    QVERIFY(client.run({{Key::operator_, "download"}, {Key::srcPath, "/leak"}, {Key::destPath, down},
        {Key::fileName, "leak.bin"}, {Key::bVerify, "md5"}}));
    QVERIFY(BrovTest::sameContent(localPath(QStringLiteral("leak.bin")), down + QStringLiteral("/leak.bin")));
    // A third task shows the connection still in step after both transfers.
    QVERIFY(client.run({{Key::operator_, "createDir"}, {Key::destPath, "/leak/after"}}));
    // The client end forgets the download's temporary file name.
    QVERIFY(client.handler->getParam(Key::tmpFilePath).isEmpty());
}

void TstBrovHandler::serverEndPauseAndCancel_data()
{
    QTest::addColumn<bool>("cancel");
    // Each row starts from a clean partial file, since a pause row leaves one behind.
    QTest::newRow("pause keeps the temporary file") << false;
    QTest::newRow("cancel removes it") << true;
}

void TstBrovHandler::serverEndPauseAndCancel()
{
    QFETCH(bool, cancel);
    const QString name = QStringLiteral("server-stop.bin");
    // 16 MiB is enough for the stop to land in the middle of the body.
    QVERIFY(BrovTest::writeRandomFile(localPath(name), 16 * kMiB, 41));
    const QString tmp = BrovBase::tmpFilePathFor(serverPath(QStringLiteral("srv/") + name));
    // A pause row leaves the partial file behind, and each row must judge only its own.
    QFile::remove(tmp);

    BrovTest::UdtPair pair;
    // An in-process pair: the server end runs in this process, so the test can call pause or
    // cancel on it directly.
    QVERIFY(pair.open(4 * kMiB));
    // Created here and destroyed at the end, after its state has been read.
    BROV::BrovBase* server = m_library.create();
    std::atomic<int> served{-1};
    std::thread serving = serveOnce(server, pair, served);
    ClientEnd client;
    // No handshake: the pair's client socket is used as it is.
    QVERIFY(client.attach(m_library, pair.client));
    std::atomic<int> sent{-1};
    std::thread sending([&] {
        sent = client.run({{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/srv"},
                   {Key::fileName, name}})
            ? 1
            : 0;
    });
    // Waits until more than 1 MiB has left the client, then stops the server end.
    QVERIFY(waitUntil([&] { return readCounter(&client.offset) > kMiB; }, 20000));
    QVERIFY(cancel ? server->cancel() : server->pause()); // closes the server's socket
    serving.join();
    sending.join();
    // Both ends fail: the server with the word as its last error and "failed" as its status, the
    // client because the connection closed.
    QCOMPARE(served.load(), 0);
    QCOMPARE(server->getLastError(), cancel ? QStringLiteral("cancel") : QStringLiteral("pause"));
    QCOMPARE(server->getParam(Key::respondStatus), QStringLiteral("failed"));
    QCOMPARE(sent.load(), 0);
    // A pause keeps the server's partial file; a cancel removes it.
    QCOMPARE(QFile::exists(tmp), !cancel);
    m_library.destroy(server);
    // The pair owns the client socket; -1 keeps ClientEnd from closing it a second time.
    client.socket = -1;
    pair.close();
}

void TstBrovHandler::serverAnswers_data()
{
    QTest::addColumn<StringMap>("taskParam");
    QTest::addColumn<StringMap>("expectedAck");
    // A well-formed upload of 5 bytes named old.bin into /answers, where serverAnswers places a
    // file of that name beforehand. Each row changes one thing.
    const StringMap up{{Key::operator_, "upload"}, {Key::fileName, "old.bin"}, {Key::destPath, "/answers"},
        {Key::rootPath, "/u"}, {Key::appKey, "render"}, {Key::bVerify, "false"}, {Key::bReplace, "false"},
        {Key::fileSize, "5"}};
    // Operator words are matched with their letter case.
    QTest::newRow("operator in other letter case") << with(
        up, {{Key::operator_, "Upload"}}) << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "UnknownOperator"}};
    // A size below zero is refused.
    QTest::newRow("negative fileSize") << with(up, {{Key::fileSize, "-5"}})
                                       << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "InvalidFileSize"}};
    // So is a size that is missing.
    QTest::newRow("missing fileSize") << with(up, {{Key::fileSize, ""}})
                                      << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "InvalidFileSize"}};
    // An application the server does not know.
    QTest::newRow("unknown appKey") << with(up, {{Key::appKey, "other"}})
                                    << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "AppNotFound"}};
    // The file is there and no verification is asked for, so the server answers that nothing needs
    // sending, whatever time the client gives.
    QTest::newRow("unknown mtime on a second pass")
        << with(up, {{Key::mtime, "4294967295"}}) << StringMap{{Key::ackRespond, "true"}, {Key::bTransfer, "false"}};
    // Taken unchecked, the stored file keeps its time: the client's would
    // let an older version pass the next upload's "fileattr" check.
    QTest::newRow("second pass without verification, the client's time newer")
        << with(up, {{Key::mtime, QString::number(kOldTime + 1000)}})
        << StringMap{{Key::ackRespond, "true"}, {Key::bTransfer, "false"}};
    // A refusal for good says why, in the client's paths.
    QTest::newRow("folder at the target")
        << with(up, {{Key::fileName, "sub"}})
        << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "InvalidPath"},
               {Key::errorText, "cannot write /answers/sub: Is a directory"}};
    // old.bin is a file, so no folder can be made below it. The error text names the client's
    // path, not the server's.
    QTest::newRow("file where the target's folder goes")
        << with(up, {{Key::destPath, "/answers/old.bin/deeper"}})
        << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "MkdirFailed"},
               {Key::errorText, "cannot make the folder /answers/old.bin/deeper: Not a directory"}};
    // The same refusal for createDir.
    QTest::newRow("file where a made folder goes")
        << StringMap{{Key::operator_, "createDir"}, {Key::destPath, "/answers/old.bin/made"}, {Key::rootPath, "/u"},
               {Key::appKey, "render"}}
        << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "MkdirFailed"},
               {Key::errorText, "cannot make the folder /answers/old.bin/made: Not a directory"}};
    // A method the server does not know, and no verification value with it.
    QTest::newRow("unknown verification method, empty value") << with(
        up, {{Key::bVerify, "sha1"}}) << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "UnknownVerifyMethod"}};
    // A name with a line break is refused, so a name cannot start a line of its own in the
    // server's log.
    QTest::newRow("name with a line break") << with(up, {{Key::fileName, "a\n2026-01-01 [info] forged"}})
                                            << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "InvalidPath"}};
    // 256 bytes exceed the 255-byte limit on a name that common Linux file systems keep.
    QTest::newRow("name too long for the file system")
        << with(up, {{Key::fileName, QString(256, QLatin1Char('n'))}})
        << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "InvalidPath"}};
    // Downloads check the method as well.
    QTest::newRow("download with an unknown verification method")
        << StringMap{{Key::operator_, "download"}, {Key::fileName, "old.bin"}, {Key::srcPath, "/answers"},
               {Key::rootPath, "/u"}, {Key::appKey, "render"}, {Key::bVerify, "crc"}, {Key::offset, "0"}}
        << StringMap{{Key::ackRespond, "false"}, {Key::errorType, "UnknownVerifyMethod"}};
    // mountPath, appPath and logFile sent by a client must not change the server's settings;
    // serverAnswers checks that neither "evil" nor "evil.log" was made.
    QTest::newRow("client-sent server settings are ignored") << StringMap{{Key::operator_, "createDir"},
        {Key::destPath, "/answers/made"}, {Key::rootPath, "/u"}, {Key::appKey, "render"},
        {Key::mountPath, m_world.filePath("evil")}, {Key::appPath, "render:/evil"},
        {Key::logFile, m_world.filePath("evil.log")}} << StringMap{{Key::ackRespond, "true"}};

    // A folder entry named "..\..\..\x" of a folder sent to /climb/a/b: what
    // a client sends must not reach /climb/x, another job's folder, however
    // it writes the climb (the victim there is checked after every row).
    const QString entry = QStringLiteral("/climb/a/b/proj/..\\..\\..\\x");
    // What every climbing row shares.
    const StringMap base{{Key::rootPath, "/u"}, {Key::appKey, "render"}, {Key::bVerify, "false"}};
    // bReplace "true", so only the path check can refuse it.
    const StringMap climbUp = with(base,
        {{Key::operator_, "upload"}, {Key::fileName, "victim.bin"}, {Key::destPath, entry}, {Key::bReplace, "true"},
            {Key::fileSize, "5"}});
    // A download of the victim, asked for through the climb.
    const StringMap climbDown = with(
        base, {{Key::operator_, "download"}, {Key::fileName, "victim.bin"}, {Key::srcPath, entry}, {Key::offset, "0"}});
    // Every climbing row expects this same answer.
    const StringMap invalidPath{{Key::ackRespond, "false"}, {Key::errorType, "InvalidPath"}};
    // The rows below write the climb in different ways: with backslashes, slashes, both mixed,
    // through rootPath, or inside fileName.
    QTest::newRow("climbing upload, backslashes") << climbUp << invalidPath;
    QTest::newRow("climbing upload, slashes")
        << with(climbUp, {{Key::destPath, "/climb/a/b/proj/../../../x"}}) << invalidPath;
    // No leading separator, and "\" and "/" in one path.
    QTest::newRow("climbing upload, mixed") << with(climbUp, {{Key::destPath, "climb\\a/..\\x"}}) << invalidPath;
    // The climb lives in the root, and the destination looks harmless.
    QTest::newRow("climbing upload, by the root")
        << with(climbUp, {{Key::rootPath, "/u/climb/a/.."}, {Key::destPath, "/x"}}) << invalidPath;
    // The climb lives inside the file name.
    QTest::newRow("climbing upload, by the file's name")
        << with(climbUp, {{Key::destPath, "/climb/a"}, {Key::fileName, "..\\x\\victim.bin"}}) << invalidPath;
    QTest::newRow("climbing upload, by the file's name with slashes")
        << with(climbUp, {{Key::destPath, "/climb/a"}, {Key::fileName, "../x/victim.bin"}}) << invalidPath;
    QTest::newRow("climbing download") << climbDown << invalidPath;
    // A download climbing through the root, with a backslash before "..".
    QTest::newRow("climbing download, by the root")
        << with(climbDown, {{Key::rootPath, "/u/climb/a\\.."}, {Key::srcPath, "/x"}}) << invalidPath;
    // A listing through the climb.
    QTest::newRow("climbing listing") << with(base, {{Key::operator_, "list"}, {Key::srcPath, entry}}) << invalidPath;
    // A folder made through the climb.
    QTest::newRow("climbing folder creation")
        << with(base, {{Key::operator_, "createDir"}, {Key::destPath, entry + QStringLiteral("\\made")}})
        << invalidPath;
}

void TstBrovHandler::serverAnswers()
{
    QFETCH(StringMap, taskParam);
    QFETCH(StringMap, expectedAck);
    // The file that the base upload names. Its time must not change on any row.
    const QString old = serverPath(QStringLiteral("answers/old.bin"));
    // answers/sub is the folder that the "folder at the target" row aims at.
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("answers/sub"))));
    QVERIFY(BrovTest::writeRandomFile(old, 5, 51));
    // The time is fixed so that a row stamping the file would show.
    setMtime(old, kOldTime);
    // Another job's folder, where a climbing path would lead.
    const QString victim = serverPath(QStringLiteral("climb/x/victim.bin"));
    // The folders a climbing path passes through, and the one it would reach.
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("climb/a/b/proj"))));
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("climb/x"))));
    QVERIFY(BrovTest::writeRandomFile(victim, 5, 61));
    // The victim's bytes, compared after the row.
    const QByteArray victimBytes = readBytes(victim);

    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    BROV::BrovBase* server = m_library.create();
    std::atomic<int> served{-1};
    std::thread serving = serveOnce(server, pair, served);
    // The task message is sent directly, as a client would send it, and only its ack is read. No
    // row expects a body to follow, so the server end ends the task with its answer and the join
    // below returns.
    QVERIFY(BrovBase::send(pair.client, BROV::MT_TASK_PARAM, BrovBase::serializeParam(taskParam)));
    QString text;
    // At most 5 s for the answer.
    QVERIFY(BrovBase::recv(pair.client, BROV::MT_TASK_PARAM_ACK, text, 5000));
    serving.join();
    // ackRespond is compared first, so a mismatch there reports before the other keys.
    QCOMPARE(BrovBase::unSerializeParam(text).value(Key::ackRespond), expectedAck.value(Key::ackRespond));
    // Only the expected keys are checked; the ack may carry more.
    for (auto it = expectedAck.cbegin(); it != expectedAck.cend(); ++it)
        QCOMPARE(BrovBase::unSerializeParam(text).value(it.key()), it.value());
    QCOMPARE(mtimeOf(old), kOldTime);
    // The victim is unchanged, and nothing else appeared beside it.
    QCOMPARE(readBytes(victim), victimBytes);
    QCOMPARE(QDir(serverPath(QStringLiteral("climb/x"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"victim.bin"});
    // The settings that the client sent made neither a mount nor a log.
    QVERIFY(!QFile::exists(m_world.filePath(QStringLiteral("evil"))));
    QVERIFY(!QFile::exists(m_world.filePath(QStringLiteral("evil.log"))));
    m_library.destroy(server);
    // The pair is closed only after the server end has been destroyed.
    pair.close();
}

void TstBrovHandler::silentPeersTimeOut()
{
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    QElapsedTimer timer;
    {
        // A server that takes the task and never answers.
        ClientEnd client;
        QVERIFY(client.attach(m_library, pair.client));
        timer.start();
        // A 500 ms reply time-out: nothing ever answers on pair.server, so the client end must
        // give up by itself.
        QVERIFY(!client.run({{Key::operator_, "createDir"}, {Key::destPath, "/x"}, {Key::replyTimeout, "500"}}));
        // Well under 5 s, far from the 10 s default of serveOnce.
        QVERIFY(timer.elapsed() < 5000);
        // The pair owns the socket.
        client.socket = -1;
    }
    pair.close();
    // A fresh pair for the second case, so nothing of the first is left in it.
    QVERIFY(pair.open());
    {
        // A client that connects and sends nothing.
        BROV::BrovBase* server = m_library.create();
        std::atomic<int> served{-1};
        timer.restart();
        // idleTimeout "300": no task ever arrives, so the server end must end by itself.
        std::thread serving = serveOnce(server, pair, served, {{Key::idleTimeout, "300"}});
        serving.join();
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(served.load(), 0);
        // No task was read, so no operator was recorded.
        QVERIFY(server->getParam(Key::operator_).isEmpty());
        m_library.destroy(server);
    }
    pair.close();
}

void TstBrovHandler::processEdgeCases()
{
    BROV::BrovBase* handler = m_library.create();
    // getKey gives the protocol's name and version as fixed text.
    QCOMPARE(handler->getKey(), QStringLiteral("BROV-2.0.0"));
    QVERIFY(handler->getLastError().isEmpty());
    // "Client" with a capital is no end point. process fails before a task begins, so no end time
    // is recorded.
    handler->setParams({{Key::endPoint, "Client"}, {Key::logFile, m_clientLog}});
    QVERIFY(!handler->process());
    QVERIFY(handler->getParam(Key::endTime).isEmpty());
    // "copy" is no operator.
    handler->setParams({{Key::endPoint, "client"}, {Key::operator_, "copy"}});
    QVERIFY(!handler->process());
    // pause without a socket: refused, yet the word stays and every later
    // task ends with it.
    QVERIFY(!handler->pause());
    // The pause refused earlier still ends this task.
    QVERIFY(!handler->process());
    QCOMPARE(handler->getLastError(), QStringLiteral("pause"));
    m_library.destroy(handler);

    // A task without all its parameters logs them as log_mask has them: a
    // secret in a value is masked, and no value starts a line of its own.
    {
        // A real connection, so that the parameter check is what fails.
        ClientEnd client;
        QVERIFY(openClient(client));
        // A log of its own, so the check reads only this task's lines.
        client.logFile = m_world.filePath(QStringLiteral("params.log"));
        // No root path, user or application.
        QVERIFY(client.handler->clearParam());
        // The file name carries a token in its query and appVersion a line break, to see how the
        // parameter dump treats them.
        client.handler->setParams({{Key::endPoint, "client"}, {Key::logFile, client.logFile},
            {Key::clientSocket, QString::number(client.socket)}, {Key::operator_, "download"},
            {Key::fileName, "a.bin?token=Sesame-42"}, {Key::srcPath, "/in"}, {Key::appVersion, "2\nFAKE line"},
            {Key::offset, address(&client.offset)}, {Key::total, address(&client.total)}});
        // It fails for the missing root, user and application.
        QVERIFY(!client.handler->process());
        const QByteArray logged = readBytes(client.logFile);
        // The dump was written: "params ====" marks it.
        QVERIFY2(logged.contains("params ===="), logged.constData());
        // The token did not reach the log.
        QVERIFY2(!logged.contains("Sesame-42"), logged.constData());
        // The line break in a value did not start a new line of the log.
        QVERIFY2(!logged.contains("\nFAKE line"), logged.constData());
    }

    // The client ends the connection: the server end returns false with "return".
    BrovTest::UdtPair pair;
    // A fresh pair for a server end in this process.
    QVERIFY(pair.open());
    BROV::BrovBase* server = m_library.create();
    std::atomic<int> served{-1};
    std::thread serving = serveOnce(server, pair, served);
    // The server end receives "return" as a task, which ends its session.
    QVERIFY(BrovBase::send(pair.client, BROV::MT_TASK_PARAM,
        BrovBase::serializeParam({{Key::endPoint, "client"}, {Key::operator_, "return"}})));
    serving.join();
    QCOMPARE(served.load(), 0);
    QCOMPARE(server->getLastError(), QStringLiteral("return"));
    // No task ran, so no respondStatus was set; the endPoint is still the server's own, not the
    // one the client sent.
    QVERIFY(server->getParam(Key::respondStatus).isEmpty());
    QCOMPARE(server->getParam(Key::endPoint), QStringLiteral("server"));
    m_library.destroy(server);
    pair.close();
}

void TstBrovHandler::fullDiskKeepsTheOldCopy_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<qint64>("size"); // 256 KiB are left free
    // 268 KiB against 256 KiB free: the disk fills near the end of the body.
    QTest::newRow("server end fills up at the end") << true << qint64(256 * 1024 + 12 * 1024);
    // 4 MiB against 256 KiB free: the disk fills early in the body.
    QTest::newRow("server end fills up mid-body") << true << qint64(4 * kMiB);
    // The same near-end case with the client end writing, in a download.
    QTest::newRow("client end fills up") << false << qint64(256 * 1024 + 12 * 1024);
}

void TstBrovHandler::fullDiskKeepsTheOldCopy()
{
    QFETCH(bool, upload);
    QFETCH(qint64, size);
    SmallDisk disk;
    // A mount point per row, named after the row's values; the tmpfs is 8 MiB.
    if (!disk.mount(m_world.filePath(QStringLiteral("disk-%1-%2").arg(upload).arg(size)), 8))
        QSKIP("mounting a tmpfs needs root");
    const QString name = QStringLiteral("full.bin");
    const QString good = m_world.filePath(QStringLiteral("good-copy"));
    // A 64 KiB old copy that must survive the failed transfer.
    QVERIFY(BrovTest::writeRandomFile(good, 64 * 1024, 61));

    if (upload) {
        // The server's storage is the small disk, with a good old copy on it.
        const QString root = disk.path + QStringLiteral("/apps/render/u/full");
        // The user's root in the small disk, as a server mounted there sees it.
        QVERIFY(QDir().mkpath(root));
        QVERIFY(QFile::copy(good, root + QLatin1Char('/') + name));
        BrovTest::ServerProcess server;
        // A server of its own whose mount is the small disk; the shared server's storage is not
        // touched.
        QVERIFY(server.start({"--mount", disk.path, "--app", "render:/apps/render", "--reply-timeout-ms", "20000"}));
        // Filled only now, so the old copy and the server's start are in place, and 256 KiB remain
        // for the partial file.
        QVERIFY(disk.leave(256 * 1024));
        QVERIFY(BrovTest::writeRandomFile(localPath(name), size, 62));
        {
            ClientEnd client;
            client.logFile = m_clientLog;
            QVERIFY(client.open(m_library, server.port()));
            // bReplace "true": the target exists and is to be replaced, so the old copy is at
            // stake.
            QVERIFY(!client.run({{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/full"},
                {Key::fileName, name}, {Key::bReplace, "true"}}));
            // The server's reason, not a broken connection.
            const QString error = client.handler->getLastError();
            // Either a write on the server failed or the body ended short. Both are the server's
            // reasons, handed on to the client.
            QVERIFY2(error.startsWith(QStringLiteral("ReceiveFailed: write failed: No space left on device"))
                    || error.startsWith(QStringLiteral("ReceiveFailed: incomplete file")),
                qPrintable(error));
        }
        // The server logs the failed task with the same reason.
        QVERIFY(server.waitForLine(QStringLiteral("operator=upload status=failed"), 10000));
        QVERIFY(server.output().contains(QStringLiteral("error=write failed"))
            || server.output().contains(QStringLiteral("error=incomplete file")));
        // The old copy is still whole.
        QVERIFY(BrovTest::sameContent(good, root + QLatin1Char('/') + name));
        // The partial file stayed smaller than the body.
        QVERIFY(QFileInfo(BrovBase::tmpFilePathFor(root + QLatin1Char('/') + name)).size() < size);
        QVERIFY(server.stop());
        // The download case below uses the shared server instead.
        return;
    }

    // The client's folder is the small disk, with a good old copy on it.
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("full"))));
    // The source on the shared server, of the row's size.
    QVERIFY(BrovTest::writeRandomFile(serverPath(QStringLiteral("full/") + name), size, 63));
    // The client's old copy, on the small disk.
    QVERIFY(QFile::copy(good, disk.path + QLatin1Char('/') + name));
    // 256 KiB remain for the client's partial file.
    QVERIFY(disk.leave(256 * 1024));
    ClientEnd client;
    QVERIFY(openClient(client));
    QVERIFY(!client.run({{Key::operator_, "download"}, {Key::srcPath, "/full"}, {Key::destPath, disk.path},
        {Key::fileName, name}, {Key::bReplace, "true"}}));
    const QString error = client.handler->getLastError();
    // The file is named, as every method names it.
    QVERIFY2(error.startsWith(QStringLiteral("write failed: %1/%2: No space left on device").arg(disk.path, name))
            || error.startsWith(QStringLiteral("incomplete file")),
        qPrintable(error));
    // The server hears why, too.
    QVERIFY(
        m_server.waitForLine(QStringLiteral("operator=download status=failed error=ReceiveFailed: ") + error, 10000));
    // The client's old copy is still whole.
    QVERIFY(BrovTest::sameContent(good, disk.path + QLatin1Char('/') + name));
    QVERIFY(QFileInfo(BrovBase::tmpFilePathFor(disk.path + QLatin1Char('/') + name)).size() < size);
}

void TstBrovHandler::resumeNeverSplicesAnotherSource_data()
{
    QTest::addColumn<QString>("change");
    // Version B bears a later time.
    QTest::newRow("a later time") << "later";
    // Same size, same time to the ns: cp -p over the file (only its change
    // time moves) ...
    QTest::newRow("rewritten in place, its time kept") << "in place";
    // ... and rsync -t or tar x (another file under the name).
    QTest::newRow("another file in its place, the time kept") << "renamed";
}

// Version B of a file replaces version A between two tries of its transfer.
void TstBrovHandler::resumeNeverSplicesAnotherSource()
{
    // One of "later", "in place" or "renamed".
    QFETCH(QString, change);
    // 24 MiB at 8 MiB/s, so the first try can be cut after 3 MiB.
    const qint64 size = 24 * kMiB;
    // A tag from the row's name keeps each row's files apart.
    const QString tag = QString::number(qHash(change));
    const QString name = QStringLiteral("changed-%1.bin").arg(tag);
    const QString local = localPath(name);
    const QString stored = serverPath(QStringLiteral("changed/") + name);
    const StringMap up{
        {Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/changed"}, {Key::fileName, name}};
    // Writes version B with the seed, as the row says.
    const auto replace = [&](const QString& path, quint64 seed) {
        // "renamed": B is written beside A and renamed over it, so the name leads to a new file
        // that bears A's exact time.
        if (change == QLatin1String("renamed")) {
            const QString fresh = path + QStringLiteral(".new");
            if (!BrovTest::writeRandomFile(fresh, size, seed))
                return false;
            setMtime(fresh, kOldTime);
            return ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) == 0;
        }
        if (!BrovTest::writeRandomFile(path, size, seed))
            return false;
        // "later" gives B a time 100 s after A's; "in place" keeps A's exact time, as both come
        // from setMtime.
        setMtime(path, change == QLatin1String("later") ? kOldTime + 100 : kOldTime);
        return true;
    };

    // Upload: version A is interrupted; version B of the same name and size,
    // changed later, must arrive whole, not A's start glued to B's end.
    QVERIFY(BrovTest::writeRandomFile(local, size, 71));
    // A's time, which the first try records with its partial file.
    setMtime(local, kOldTime);
    {
        ClientEnd client;
        // Limited to 8 MiB/s, so the cancel lands in the middle of the body.
        QVERIFY(openClient(client, 8 * kMiB));
        std::atomic<int> result{-1};
        std::thread worker([&] { result = client.run(up) ? 1 : 0; });
        // Cancelled once the server's partial file holds more than 3 MiB.
        QVERIFY(waitUntil([&] { return QFileInfo(BrovBase::tmpFilePathFor(stored)).size() > 3 * kMiB; }, 20000));
        client.handler->cancel();
        client.closeSocket();
        worker.join();
    }
    // The server has logged the task before the partial file is checked.
    QVERIFY(m_server.waitForLine(QStringLiteral("path=%1").arg(stored), 10000));
    // A's partial file is still there when B arrives.
    QVERIFY(QFileInfo(BrovBase::tmpFilePathFor(stored)).size() > 0);
    // B is written with seed 72.
    QVERIFY(replace(local, 72));
    {
        ClientEnd client;
        QVERIFY(openClient(client));
        // Uploaded whole, without resuming.
        QVERIFY2(client.run(up), qPrintable(client.handler->getLastError()));
        // transferBeginSize "0": A's partial file was not resumed.
        QCOMPARE(client.handler->getParam(Key::transferBeginSize), QStringLiteral("0"));
    }
    // The server holds B exactly, not A's start followed by B's end.
    QVERIFY(BrovTest::sameContent(local, stored));

    // Download: the same with the server's file changing under a paused one.
    BrovTest::ServerProcess slow;
    // A slow server of its own, so the download can be paused mid-body.
    QVERIFY(
        slow.start({"--mount", m_mount, "--app", "render:/apps/render", "--max-bandwidth", QString::number(8 * kMiB)}));
    const QString source = serverPath(QStringLiteral("changed/down-%1.bin").arg(tag));
    QVERIFY(BrovTest::writeRandomFile(source, size, 73));
    setMtime(source, kOldTime);
    const QString down = localPath(QStringLiteral("changed-down"));
    // The local name matches the server's file name.
    const QString downName = QFileInfo(source).fileName();
    const StringMap task{
        {Key::operator_, "download"}, {Key::srcPath, "/changed"}, {Key::destPath, down}, {Key::fileName, downName}};
    {
        ClientEnd client;
        client.logFile = m_clientLog;
        QVERIFY(client.open(m_library, slow.port()));
        std::atomic<int> result{-1};
        std::thread worker([&] { result = client.run(task) ? 1 : 0; });
        // Paused once more than 1 MiB has arrived.
        QVERIFY(waitUntil([&] { return readCounter(&client.offset) > kMiB; }, 20000));
        client.handler->pause();
        client.closeSocket();
        worker.join();
        // The pause is reported as such.
        QCOMPARE(client.handler->getLastError(), QStringLiteral("pause"));
    }
    // The client's partial file of the old version stays for a resume.
    QVERIFY(QFileInfo(BrovBase::tmpFilePathFor(down + QLatin1Char('/') + downName)).size() > 0);
    // The server's file becomes version B (seed 74).
    QVERIFY(replace(source, 74));
    {
        ClientEnd client;
        QVERIFY(openClient(client));
        QVERIFY2(client.run(task), qPrintable(client.handler->getLastError()));
        // A restart from byte 0 is accounted as one, on both ends (the
        // connection stays up until the server has the client's last word).
        QVERIFY(m_server.waitForLine(
            QStringLiteral("operator=download status=success error= offset=0 bytes=%1 path=%2").arg(size).arg(source),
            5000));
        // The client end, too, reports a restart from byte 0.
        QCOMPARE(client.handler->getParam(Key::transferBeginSize), QStringLiteral("0"));
    }
    // The target is B exactly.
    QVERIFY(BrovTest::sameContent(source, down + QLatin1Char('/') + downName));
    // The origin record that went with the partial file is gone too.
    QVERIFY(!QFile::exists(
        BROV::PartialFile::originPath(BrovBase::tmpFilePathFor(down + QLatin1Char('/') + downName))));
    QVERIFY(slow.stop());
}

void TstBrovHandler::oneWriterPerPartialFile_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("two uploads of one remote file") << true;
    QTest::newRow("two downloads to one local file") << false;
}

void TstBrovHandler::oneWriterPerPartialFile()
{
    QFETCH(bool, upload);
    // 16 MiB, which takes four seconds at 4 MiB/s, so the two transfers overlap.
    const qint64 size = 16 * kMiB;
    BrovTest::ServerProcess slow;
    // A slow server of its own, so that the first transfer still holds the name when the second
    // starts.
    QVERIFY(
        slow.start({"--mount", m_mount, "--app", "render:/apps/render", "--max-bandwidth", QString::number(4 * kMiB)}));
    // The server's file for the download rows lives in "twice"; uploads go to "twice-up".
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("twice"))));
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("twice-a"))));
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("twice-b"))));
    const QString sourceA = localPath(QStringLiteral("twice-a/t.bin"));
    const QString sourceB = localPath(QStringLiteral("twice-b/t.bin"));
    // Two different sources, so the target shows which upload wrote it.
    QVERIFY(BrovTest::writeRandomFile(sourceA, size, 81));
    QVERIFY(BrovTest::writeRandomFile(sourceB, size, 82));
    // The server's file for the download rows.
    QVERIFY(BrovTest::writeRandomFile(serverPath(QStringLiteral("twice/t.bin")), size, 83));
    const QString downTarget = localPath(QStringLiteral("twice-down/t.bin"));

    // Two real clients at once, each at 4 MiB/s so that they overlap.
    ClientEnd a;
    ClientEnd b;
    a.logFile = b.logFile = m_clientLog;
    // Each client is limited to 4 MiB/s as well.
    QVERIFY(a.open(m_library, slow.port(), 4 * kMiB));
    QVERIFY(b.open(m_library, slow.port(), 4 * kMiB));
    // Uploads send different local sources to the one file /twice-up/t.bin; downloads bring the
    // one server file to the one local target.
    auto task = [&](const QString& folder) {
        return upload ? StringMap{{Key::operator_, "upload"}, {Key::srcPath, folder}, {Key::destPath, "/twice-up"},
                   {Key::fileName, "t.bin"}}
                      : StringMap{{Key::operator_, "download"}, {Key::srcPath, "/twice"},
                          {Key::destPath, QFileInfo(downTarget).path()}, {Key::fileName, "t.bin"}};
    };
    std::atomic<int> resultA{-1};
    std::atomic<int> resultB{-1};
    std::thread first([&] { resultA = a.run(task(localPath(QStringLiteral("twice-a")))) ? 1 : 0; });
    // The second starts only after the first has moved a byte or ended, so the first is the one
    // holding the name.
    QVERIFY(waitUntil([&] { return readCounter(&a.offset) > 0 || resultA != -1; }, 20000));
    std::thread second([&] { resultB = b.run(task(localPath(QStringLiteral("twice-b")))) ? 1 : 0; });
    first.join();
    second.join();
    // The first succeeds and the second fails.
    QCOMPARE(resultA.load(), 1);
    QCOMPARE(resultB.load(), 0);
    if (upload) {
        // The server refuses the second upload and says why, in the client's path.
        QCOMPARE(b.handler->getLastError(),
            QStringLiteral("/twice-up/t.bin is being written by another transfer (FileBusy)"));
        // failure marks a refusal for FileBusy.
        QCOMPARE(b.handler->getParam(Key::failure), BROV::Failure::refusal(BROV::ErrorType::FileBusy));
        // The stored file is A's source, whole.
        QVERIFY(BrovTest::sameContent(sourceA, serverPath(QStringLiteral("twice-up/t.bin"))));
    } else {
        // The second download finds the local name held by the first and reports "held" rather
        // than a refusal.
        QVERIFY2(b.handler->getLastError().startsWith(QStringLiteral("another transfer is writing")),
            qPrintable(b.handler->getLastError()));
        QCOMPARE(b.handler->getParam(Key::failure), QString::fromLatin1(BROV::Failure::held));
        // The first download's file arrived whole.
        QVERIFY(BrovTest::sameContent(serverPath(QStringLiteral("twice/t.bin")), downTarget));
    }
    // Both sockets are closed before the server stops.
    a.closeSocket();
    b.closeSocket();
    QVERIFY(slow.stop());
}

void TstBrovHandler::fileInPlaceKeptOnlyOnceItsNameIsFree()
{
    // Another transfer (any method) has put its file in place and still
    // holds the name: a download that keeps an existing file waits for it,
    // as one that would write does, rather than being over first.
    QVERIFY(QDir().mkpath(serverPath(QStringLiteral("in-place"))));
    // The server's file, 1000 bytes.
    QVERIFY(BrovTest::writeRandomFile(serverPath(QStringLiteral("in-place/p.bin")), 1000, 111));
    const QString target = localPath(QStringLiteral("in-place-down/p.bin"));
    // The local target already in place, with text of its own.
    QVERIFY(BrovTest::writeFile(target, "put in place by the other transfer"));
    // A NameHold claimed in this process stands for the other transfer that holds the target's
    // name.
    BROV::NameHold other;
    QString why;
    // The claim succeeds, since nothing else holds the name.
    QCOMPARE(other.claim(target, &why), BROV::PartialFile::Claimed);
    const StringMap task{{Key::operator_, "download"}, {Key::srcPath, "/in-place"},
        {Key::destPath, QFileInfo(target).path()}, {Key::fileName, "p.bin"}};
    ClientEnd client;
    QVERIFY(openClient(client));
    // While the name is held, the download fails as held, even though it would only keep the
    // existing file.
    QVERIFY(!client.run(task));
    // "held" marks a task that may be tried again later.
    QCOMPARE(client.handler->getParam(Key::failure), QString::fromLatin1(BROV::Failure::held));
    other.release();
    // Released: the same task succeeds. bReplace is "false" by run's default, so the existing
    // target is kept, not overwritten.
    QVERIFY2(client.run(task), qPrintable(client.handler->getLastError()));
    // The target still has its own text, not the server's bytes.
    QCOMPARE(readBytes(target), QByteArray("put in place by the other transfer"));
    // No partial file was made.
    QVERIFY(!QFileInfo::exists(BrovBase::tmpFilePathFor(target)));
}

void TstBrovHandler::stalledBodyEndsTheTask()
{
    // A client announces 1 MiB, sends 1000 bytes and then nothing while the
    // connection stays up: the server end gives up after the reply time-out.
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    BROV::BrovBase* server = m_library.create();
    std::atomic<int> served{-1};
    // A reply time-out of 500 ms instead of 10 s.
    std::thread serving = serveOnce(server, pair, served, {{Key::replyTimeout, "500"}});
    // fileSize 1048576 announces 1 MiB.
    const StringMap upload{{Key::operator_, "upload"}, {Key::fileName, "stall.bin"}, {Key::destPath, "/stall"},
        {Key::rootPath, "/u"}, {Key::appKey, "render"}, {Key::bVerify, "false"}, {Key::fileSize, "1048576"}};
    QVERIFY(BrovBase::send(pair.client, BROV::MT_TASK_PARAM, BrovBase::serializeParam(upload)));
    QString text;
    QVERIFY(BrovBase::recv(pair.client, BROV::MT_TASK_PARAM_ACK, text, 5000));
    // The server accepts the upload and waits for the body.
    QCOMPARE(BrovBase::unSerializeParam(text).value(Key::ackRespond), QStringLiteral("true"));
    const QByteArray some(1000, 's');
    // 1000 body bytes are put straight on the UDT socket, outside the protocol's messages, and
    // then nothing more.
    QCOMPARE(UDT::send(pair.client, some.constData(), some.size(), 0), some.size());
    QElapsedTimer timer;
    timer.start();
    // Bounded at 20 s, far more than the 500 ms time-out.
    QVERIFY(waitUntil([&] { return served != -1; }, 20000));
    serving.join();
    QCOMPARE(served.load(), 0);
    // The reason begins with "no progress".
    QVERIFY2(server->getLastError().startsWith(QStringLiteral("no progress")), qPrintable(server->getLastError()));
    // The 1000 bytes stay in the partial file for a later resume.
    QCOMPARE(QFileInfo(BrovBase::tmpFilePathFor(serverPath(QStringLiteral("stall/stall.bin")))).size(), qint64(1000));
    m_library.destroy(server);
    pair.close();
}

void TstBrovHandler::unreadableSourceAsksNothing()
{
    // Unreadable even for root; the server must not hear of it.
    const QString folder = QStringLiteral("/proc/sys/vm");
    // A file in the proc file system that exists but cannot be opened for reading.
    const QString name = QStringLiteral("compact_memory");
    // Skipped where the file is missing or readable.
    if (!QFileInfo::exists(folder + QLatin1Char('/') + name)
        || QFile(folder + QLatin1Char('/') + name).open(QIODevice::ReadOnly))
        QSKIP("no unreadable file on this system");
    ClientEnd client;
    QVERIFY(openClient(client));
    // The client fails before it sends the task.
    QVERIFY(!client.run(
        {{Key::operator_, "upload"}, {Key::srcPath, folder}, {Key::destPath, "/unreadable"}, {Key::fileName, name}}));
    QVERIFY2(client.handler->getLastError().startsWith(QStringLiteral("cannot read")),
        qPrintable(client.handler->getLastError()));
    // The server made no folder: it never heard of the task.
    QVERIFY(!QFileInfo::exists(serverPath(QStringLiteral("unreadable"))));
    // The connection is still in step: the next task goes through.
    QVERIFY(client.run({{Key::operator_, "createDir"}, {Key::destPath, "/after-unreadable"}}));
}

void TstBrovHandler::linkSwappedDuringTasks_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("uploads") << "upload";
    QTest::newRow("downloads") << "download";
    QTest::newRow("listings") << "list";
    QTest::newRow("folder creation") << "createDir";
}

void TstBrovHandler::linkSwappedDuringTasks()
{
    // A local user swaps a served folder for a link to a folder outside, back
    // and forth, while real tasks run through brov_server: none of them may
    // write, list, read, make or chmod anything outside.
    QFETCH(QString, operation);
    // Each row gets its own folders, so the rows do not race each other.
    const QString base = serverPath(QStringLiteral("swap-") + operation);
    const QString real = base + QStringLiteral("/d");
    const QString outside = m_world.filePath(QStringLiteral("swap-outside-") + operation);
    QVERIFY(QDir().mkpath(real));
    QVERIFY(QDir().mkpath(outside));
    // The outside folder's mode is made owner-only and recorded, so a chmod through the link would
    // show.
    QVERIFY(QFile::setPermissions(outside, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // d.lnk is a link to the outside folder, beside the real folder d.
    QVERIFY(QFile::link(outside, base + QStringLiteral("/d.lnk")));
    QVERIFY(BrovTest::writeRandomFile(real + QStringLiteral("/secret.bin"), 4096, 91));
    // The outside secret differs from the inside one, so a download through the link is caught by
    // its md5.
    QVERIFY(BrovTest::writeRandomFile(outside + QStringLiteral("/secret.bin"), 4096, 92));
    // A name that exists only outside, so a listing through the link would show it.
    QVERIFY(BrovTest::writeRandomFile(outside + QStringLiteral("/outside-only.txt"), 10, 93));
    // The md5 of the inside secret, which a downloaded file must match.
    const QString inside = BrovBase::fileVerifyValue(real + QStringLiteral("/secret.bin"), "md5");
    const QStringList outsideBefore = QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // The outside folder's mode before the tasks.
    const int outsideMode = modeOf(outside);
    const QString up = localPath(QStringLiteral("swap-up"));
    QVERIFY(QDir().mkpath(up));
    QVERIFY(BrovTest::writeRandomFile(up + QStringLiteral("/f.bin"), 4096, 94));
    const QString down = localPath(QStringLiteral("swap-down"));

    const QByteArray folder = QFile::encodeName(base);
    // A descriptor of the folder, so that renameat2 swaps the two names relative to it.
    const int baseFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(baseFd >= 0);
    // One exchange tests whether the file system supports it; the test is skipped where it does
    // not.
    if (::renameat2(baseFd, "d", baseFd, "d.lnk", RENAME_EXCHANGE) != 0) {
        ::close(baseFd);
        QSKIP("this file system cannot exchange two names in one step");
    }
    // A second exchange puts the folder back under "d" and the link under "d.lnk".
    QCOMPARE(::renameat2(baseFd, "d", baseFd, "d.lnk", RENAME_EXCHANGE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Exchanges the two names as fast as it can until told to stop, at most 50 million times.
    std::thread swapper([&] {
        // "d" is always there, the folder or the link, never missing.
        for (int i = 0; i < 50000000 && !stop; ++i) {
            // Each exchange that succeeds counts, so the test can tell that the race ran.
            if (::renameat2(baseFd, "d", baseFd, "d.lnk", RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });

    // A server of its own: every refused task closes its connection, and
    // each closing one lingers a moment.
    BrovTest::ServerProcess server;
    // A server of its own with --max-connections 1000, since each refused task costs a connection.
    QVERIFY(server.start(
        {"--mount", m_mount, "--app", "render:/apps/render", "--dir-mode", "750", "--max-connections", "1000"}));
    // The client's path to "d", whatever "d" is at the moment.
    const QString remote = QStringLiteral("/swap-%1/d").arg(operation);
    // 200 tasks give the swapper room to land in the middle of several of them.
    constexpr int kTasks = 200;
    // The number of tasks that went through.
    int succeeded = 0;
    QStringList wrong; // what a task got from outside
    // Made anew after each refusal, since the server ends the connection on one.
    std::unique_ptr<ClientEnd> client;
    for (int i = 0; i < kTasks; ++i) {
        // The server's lines go to a pipe that nobody reads during the loop
        // otherwise: a full pipe would stop the server.
        server.process().waitForReadyRead(0);
        // A new connection when there is none, on the first task or after a refusal.
        if (!client) {
            client = std::make_unique<ClientEnd>();
            client->logFile = m_clientLog;
            // A failed connection ends the loop and is reported as wrong.
            if (!client->open(m_library, server.port())) {
                wrong << QStringLiteral("no connection");
                break;
            }
        }
        // Pages of this task only; the lambda holds them by reference.
        QList<StringMap> pages;
        connect(
            client->handler, &BrovBase::sigList, this, [&](StringMap page) { pages.append(page); },
            Qt::DirectConnection);
        bool ok = false;
        if (operation == QLatin1String("upload")) {
            // bReplace "true", so each upload writes again.
            ok = client->run({{Key::operator_, "upload"}, {Key::srcPath, up}, {Key::destPath, remote},
                {Key::fileName, "f.bin"}, {Key::bReplace, "true"}});
        } else if (operation == QLatin1String("download")) {
            // The earlier copy is removed, so a check below sees only this task's file.
            QFile::remove(down + QStringLiteral("/secret.bin"));
            ok = client->run({{Key::operator_, "download"}, {Key::srcPath, remote}, {Key::destPath, down},
                {Key::fileName, "secret.bin"}});
            // A downloaded file must be the inside secret.
            if (ok && BrovBase::fileVerifyValue(down + QStringLiteral("/secret.bin"), "md5") != inside)
                wrong << QStringLiteral("downloaded the outside file");
        } else if (operation == QLatin1String("list")) {
            ok = client->run({{Key::operator_, "list"}, {Key::srcPath, remote}});
            // A listing must never contain the outside-only name.
            for (const StringMap& page : qAsConst(pages)) {
                if (page.contains(QStringLiteral("/outside-only.txt")))
                    wrong << QStringLiteral("listed the outside folder");
            }
        } else {
            // Each task makes a folder of its own name, made0, made1 and so on.
            ok = client->run(
                {{Key::operator_, "createDir"}, {Key::destPath, remote + QStringLiteral("/made%1").arg(i)}});
        }
        // Disconnected before `pages` goes out of scope, so no later signal reaches the lambda's
        // dangling reference.
        disconnect(client->handler, &BrovBase::sigList, this, nullptr);
        // Refusals are allowed; success is counted for the check at the end.
        succeeded += ok ? 1 : 0;
        if (!ok) {
            // A refused task ends the connection on the server.
            const QString error = client->handler->getLastError();
            // InvalidPath is the only refusal expected; any other error counts as wrong.
            if (error != QLatin1String(BROV::ErrorType::InvalidPath))
                wrong << QStringLiteral("failed with ") + error;
            // The server ends the connection after a refusal, so the client end is dropped and the
            // next task connects again.
            client.reset();
        }
    }
    // Stops the swapper, which is joined before the folder is put back.
    stop = true;
    swapper.join();
    // Leave the folder in place, the link beside it.
    if (QFileInfo(real).isSymLink())
        QCOMPARE(::renameat2(baseFd, "d", baseFd, "d.lnk", RENAME_EXCHANGE), 0);
    ::close(baseFd);
    // Closed before the server stops.
    client.reset();
    QVERIFY(server.stop());

    // The race took place at least once.
    QVERIFY2(swaps > 0, "the folder was never swapped");
    // Outside: the same entries and the same mode.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), outsideBefore);
    QCOMPARE(modeOf(outside), outsideMode);
    // The first five wrong results, if any, are shown.
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 5).join(QStringLiteral("; "))));
    // The outside secret still hashes the same as a fresh file of seed 92.
    QCOMPARE(BrovBase::fileVerifyValue(outside + QStringLiteral("/secret.bin"), "md5"), [&] {
        const QString fresh = m_world.filePath(QStringLiteral("fresh92"));
        BrovTest::writeRandomFile(fresh, 4096, 92);
        return BrovBase::fileVerifyValue(fresh, "md5");
    }());
    // The tasks were not all refused: the race was run, not avoided.
    QVERIFY2(succeeded > 0, qPrintable(QStringLiteral("%1 of %2 succeeded").arg(succeeded).arg(kTasks)));
}

void TstBrovHandler::secondPassLeavesAHeldPartialFile()
{
    // One client uploads a new version of a file slowly; another, finding
    // the file there already, asks for a second pass of a smaller one. The
    // second must not remove the first one's partial file under it.
    const qint64 size = 16 * kMiB;
    // The stored file of 1000 bytes, already there.
    const QString stored = serverPath(QStringLiteral("held/h.bin"));
    QVERIFY(QDir().mkpath(QFileInfo(stored).path()));
    QVERIFY(BrovTest::writeRandomFile(stored, 1000, 101));
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("held-a"))));
    QVERIFY(QDir().mkpath(localPath(QStringLiteral("held-b"))));
    // A's source: 16 MiB.
    QVERIFY(BrovTest::writeRandomFile(localPath(QStringLiteral("held-a/h.bin")), size, 102));
    // B's source: 1000 bytes, like the stored file.
    QVERIFY(BrovTest::writeRandomFile(localPath(QStringLiteral("held-b/h.bin")), 1000, 103));
    // The partial file that A writes and B must not remove.
    const QString tmp = BrovBase::tmpFilePathFor(stored);

    ClientEnd a;
    // A at 4 MiB/s, so its 16 MiB take about four seconds.
    QVERIFY(openClient(a, 4 * kMiB));
    std::atomic<int> resultA{-1};
    std::thread first([&] {
        // bReplace "true": A uploads a new version.
        resultA = a.run({{Key::operator_, "upload"}, {Key::srcPath, localPath(QStringLiteral("held-a"))},
                      {Key::destPath, "/held"}, {Key::fileName, "h.bin"}, {Key::bReplace, "true"}})
            ? 1
            : 0;
    });
    // B starts once A's partial file has more than 1 MiB, or A has ended.
    QVERIFY(waitUntil([&] { return QFileInfo(tmp).size() > kMiB || resultA != -1; }, 20000));
    ClientEnd b;
    QVERIFY(openClient(b));
    // B does not replace, and the file is already there.
    QVERIFY2(b.run({{Key::operator_, "upload"}, {Key::srcPath, localPath(QStringLiteral("held-b"))},
                 {Key::destPath, "/held"}, {Key::fileName, "h.bin"}}),
        qPrintable(b.handler->getLastError()));
    // transferEndSize is empty for B.
    QCOMPARE(b.handler->getParam(Key::transferEndSize), QString()); // a second pass
    first.join();
    // A still ends well, its partial file intact.
    QVERIFY2(resultA == 1, qPrintable(a.handler->getLastError()));
    // The stored file is A's version, whole.
    QVERIFY(BrovTest::sameContent(localPath(QStringLiteral("held-a/h.bin")), stored));
    // A's partial file became the stored file.
    QVERIFY(!QFile::exists(tmp));
}

void TstBrovHandler::plantedEntriesBesideTheTarget_data()
{
    QTest::addColumn<bool>("upload"); // false: a download, the client end writes
    QTest::addColumn<QString>("planted"); // "partial" or "origin" (its record)
    QTest::addColumn<QString>("kind"); // "hard link" (to a file outside) or "fifo"
    QTest::addColumn<bool>("replace");
    // The partial file, a hard link to a file outside, with a record that names the source so that
    // it would be resumed.
    QTest::newRow("server: partial file a hard link, resumed") << true << "partial"
                                                               << "hard link" << false;
    // The same partial file, but the upload replaces.
    QTest::newRow("server: partial file a hard link, replaced") << true << "partial"
                                                                << "hard link" << true;
    // A fifo in the partial file's place.
    QTest::newRow("server: partial file a fifo") << true << "partial"
                                                 << "fifo" << false;
    // A fifo in the origin record's place.
    QTest::newRow("server: origin record a fifo") << true << "origin"
                                                  << "fifo" << false;
    // A hard link in the origin record's place.
    QTest::newRow("server: origin record a hard link") << true << "origin"
                                                       << "hard link" << false;
    // The client end's partial file as a hard link, in a download.
    QTest::newRow("client: partial file a hard link, resumed") << false << "partial"
                                                               << "hard link" << false;
    // The client end's origin record as a fifo.
    QTest::newRow("client: origin record a fifo") << false << "origin"
                                                  << "fifo" << false;
}

void TstBrovHandler::plantedEntriesBesideTheTarget()
{
    // Someone with a hand in the receiving folder plants something under the
    // name of the partial file or of its origin record: a hard link to a
    // file elsewhere, or a fifo. The transfer must neither write through the
    // link nor wait on the fifo, and must still deliver the file whole.
    QFETCH(bool, upload);
    // "partial" or "origin".
    QFETCH(QString, planted);
    QFETCH(QString, kind);
    QFETCH(bool, replace);
    // A tag from the row's name: each row gets its own folders and its own outside file.
    const QString tag = QString::number(QTest::currentDataTag() ? qHash(QString(QTest::currentDataTag())) : 0);
    // 3 MiB plus 7 bytes, so the body ends in a partial block.
    const qint64 size = 3 * kMiB + 7;
    const QString name = QStringLiteral("planted.bin");
    QString source;
    QString target;
    // The direction decides which end writes the target and its partial file.
    QVERIFY(sourceAndTarget(upload, QStringLiteral("planted-") + tag, name, source, target));
    QVERIFY(BrovTest::writeRandomFile(source, size, 111));
    setMtime(source, kOldTime);
    const QString partial = BrovBase::tmpFilePathFor(target);
    // The origin record's path, beside the partial file.
    const QString record = BROV::PartialFile::originPath(partial);

    // A file outside the served tree, on the same file system.
    const QString outside = m_world.filePath(QStringLiteral("outside-") + tag);
    // 1000 bytes of "o", which must not change.
    QVERIFY(BrovTest::writeFile(outside, QByteArray(1000, 'o')));
    // ReadOwner, WriteOwner and ReadOther give 0604, a mode unlike the server's 640, so a chmod
    // through a hard link would show.
    QVERIFY(QFile::setPermissions(outside, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    // The outside file's mode, compared at the end.
    const int outsideMode = modeOf(outside);
    // Where the planted entry goes.
    const QString plantedPath = planted == QLatin1String("partial") ? partial : record;
    // A fifo with mode 0600, or a hard link to the outside file.
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(plantedPath).constData(), 0600), 0);
    } else {
        QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(plantedPath).constData()), 0);
    }
    if (planted == QLatin1String("partial") && kind == QLatin1String("hard link") && !replace) {
        // Its record names the source, so that it would be resumed.
        QVERIFY(BROV::PartialFile::writeOrigin(partial, size, kOldTime, BROV::SourceStamp::of(source).token()));
    } else if (planted == QLatin1String("origin")) {
        // A partial file with a start of the source: the record is read.
        QFile head(source);
        // A partial file holding the source's first 1000 bytes, so that the record beside it is
        // read.
        QVERIFY(head.open(QIODevice::ReadOnly));
        QVERIFY(BrovTest::writeFile(partial, head.read(1000)));
    }
    // Whatever a test left blocked on the fifo is let go in the end.
    auto releaseFifo = [&] {
        struct stat st
        { };
        // lstat does not follow links, and only a fifo still under the name is opened.
        if (::lstat(QFile::encodeName(plantedPath).constData(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            // Opening a fifo for writing with O_NONBLOCK fails at once when no reader waits; when
            // one does, opening and closing gives that reader end of file.
            const int fd = ::open(QFile::encodeName(plantedPath).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    };

    // A server of its own: a handler blocked for good must not hold the others.
    BrovTest::ServerProcess server;
    // A server of its own that writes files with mode 640.
    QVERIFY(server.start({"--mount", m_mount, "--app", "render:/apps/render", "--file-mode", "640", "--log",
        m_world.filePath(QStringLiteral("planted.log")), "--reply-timeout-ms", "20000"}));
    // A 20 s reply time-out, so a stuck task ends well within the minute allowed below.
    const StringMap task = upload
        ? StringMap{{Key::operator_, "upload"}, {Key::srcPath, QFileInfo(source).path()},
            {Key::destPath, QStringLiteral("/planted-") + tag}, {Key::fileName, name},
            {Key::bReplace, replace ? "true" : "false"}, {Key::replyTimeout, "20000"}}
        : StringMap{{Key::operator_, "download"}, {Key::srcPath, QStringLiteral("/planted-") + tag},
            {Key::destPath, QFileInfo(target).path()}, {Key::fileName, name},
            {Key::bReplace, replace ? "true" : "false"}, {Key::replyTimeout, "20000"}};
    QString error;
    {
        ClientEnd client;
        client.logFile = m_clientLog;
        QVERIFY(client.open(m_library, server.port()));
        std::atomic<int> result{-1};
        std::thread worker([&] { result = client.run(task) ? 1 : 0; });
        // At most a minute; a handler stuck on a fifo would never end.
        const bool ended = waitUntil([&] { return result != -1; }, 60000);
        // If it is still running, the fifo is let go and the socket closed, so the worker can be
        // joined.
        if (!ended) {
            releaseFifo();
            client.closeSocket();
        }
        worker.join();
        // The error is read before the handler goes, and used in the messages below.
        error = client.handler->getLastError();
        QVERIFY2(ended, "the task was still blocked after a minute");
        // The task must succeed despite the planted entry.
        QVERIFY2(result == 1, qPrintable(error));
    }
    // Lets go of the fifo in case a task left a reader on it.
    releaseFifo();
    // The file arrived whole.
    QVERIFY(BrovTest::sameContent(source, target));
    // The outside file kept its content and its mode.
    QCOMPARE(readBytes(outside), QByteArray(1000, 'o'));
    QCOMPARE(modeOf(outside), outsideMode);
    // No partial file is left.
    QVERIFY(!QFile::exists(partial));
    // The name is free for the next transfer, and the server stops when asked.
    {
        ClientEnd again;
        again.logFile = m_clientLog;
        QVERIFY(again.open(m_library, server.port()));
        // bReplace "true", so this transfer writes again over the name.
        QVERIFY2(again.run(with(task, {{Key::bReplace, "true"}})), qPrintable(again.handler->getLastError()));
    }
    QVERIFY(BrovTest::sameContent(source, target));
    // A 30 s limit for the stop.
    QVERIFY(server.stop(30000));
}

void TstBrovHandler::secondPassStampsNoSecondLink()
{
    // The stored file is planted as a hard link to a file elsewhere: a second
    // pass must not give that file the client's modification time.
    const QString outside = m_world.filePath(QStringLiteral("outside-stamped"));
    QVERIFY(BrovTest::writeFile(outside, "kept"));
    // The outside file's time, 500 s after kOldTime; it must stay.
    setMtime(outside, kOldTime + 500);
    const QString stored = serverPath(QStringLiteral("stamped/s.txt"));
    QVERIFY(QDir().mkpath(QFileInfo(stored).path()));
    // The stored name is a hard link: the same file as the outside one.
    QCOMPARE(::link(QFile::encodeName(outside).constData(), QFile::encodeName(stored).constData()), 0);
    QVERIFY(BrovTest::writeFile(localPath(QStringLiteral("stamped/s.txt")), "client"));
    // The client's file carries kOldTime, the time a second pass would stamp.
    setMtime(localPath(QStringLiteral("stamped/s.txt")), kOldTime);
    ClientEnd client;
    QVERIFY(openClient(client));
    QVERIFY(client.run({{Key::operator_, "upload"}, {Key::srcPath, localPath(QStringLiteral("stamped"))},
        {Key::destPath, "/stamped"}, {Key::fileName, "s.txt"}}));
    // transferEndSize is empty: a second pass.
    QVERIFY(client.handler->getParam(Key::transferEndSize).isEmpty()); // a second pass
    // The outside file kept its time and its content.
    QCOMPARE(mtimeOf(outside), kOldTime + 500);
    QCOMPARE(readBytes(outside), QByteArray("kept"));
}

void TstBrovHandler::timeNeverStampedThroughASwappedName_data()
{
    QTest::addColumn<bool>("upload"); // the receiving end's file: on the server, or here for a download
    QTest::newRow("upload") << true;
    QTest::newRow("download") << false;
}

void TstBrovHandler::timeNeverStampedThroughASwappedName()
{
    // A local user with a hand in the receiving folder keeps renaming a hard
    // link to a file elsewhere onto the received file's name while real
    // transfers finish there: the file elsewhere must never get the
    // transfer's time.
    QFETCH(bool, upload);
    // The data tag, "upload" or "download", names this row's folders.
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QString name = QStringLiteral("stamp.bin");
    QString source;
    QString target;
    QVERIFY(sourceAndTarget(upload, QStringLiteral("stamp-") + tag, name, source, target));
    // 64 KiB, so each transfer ends fast and many renames land near its end.
    QVERIFY(BrovTest::writeRandomFile(source, 64 * 1024, 121));
    setMtime(source, kOldTime);
    const QString outside = m_world.filePath(QStringLiteral("outside-stamp-") + tag);
    QVERIFY(BrovTest::writeFile(outside, "outside"));
    // The outside file's time; it must stay.
    setMtime(outside, kOldTime + 1000);

    const QByteArray outsideName = QFile::encodeName(outside);
    // The link's name beside the target, in the receiving folder.
    const QByteArray linkName = QFile::encodeName(QFileInfo(target).path() + QStringLiteral("/swap.lnk"));
    const QByteArray targetName = QFile::encodeName(target);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Makes a hard link to the outside file and renames it over the target, again and again;
    // rename replaces the target's name in one step.
    std::thread swapper([&] {
        for (int i = 0; i < 50000000 && !stop; ++i) {
            ::link(outsideName.constData(), linkName.constData());
            if (::rename(linkName.constData(), targetName.constData()) == 0)
                ++swaps;
        }
    });

    // 20 transfers, each of which must succeed.
    constexpr int kTasks = 20;
    int succeeded = 0;
    QStringList failures;
    ClientEnd client;
    QVERIFY(openClient(client));
    const StringMap task = upload
        ? StringMap{{Key::operator_, "upload"}, {Key::srcPath, QFileInfo(source).path()},
            {Key::destPath, QStringLiteral("/stamp-") + tag}, {Key::fileName, name}, {Key::bReplace, "true"}}
        : StringMap{{Key::operator_, "download"}, {Key::srcPath, QStringLiteral("/stamp-") + tag},
            {Key::destPath, QFileInfo(target).path()}, {Key::fileName, name}, {Key::bReplace, "true"}};
    // bReplace "true", so each transfer writes the target anew.
    for (int i = 0; i < kTasks; ++i) {
        if (client.run(task))
            ++succeeded;
        else
            failures << client.handler->getLastError();
    }
    stop = true;
    swapper.join();

    // The race took place.
    QVERIFY2(swaps > 0, "the name was never swapped");
    // Every transfer ended well; up to three failures are shown.
    QVERIFY2(succeeded == kTasks, qPrintable(failures.mid(0, 3).join(QStringLiteral("; "))));
    // The outside file never got the transfer's time.
    QCOMPARE(mtimeOf(outside), kOldTime + 1000);
    QCOMPARE(readBytes(outside), QByteArray("outside"));
}

void TstBrovHandler::secondPassStampsNoLinkGivenMeanwhile()
{
    // The stored file is there already (a second pass); during each upload,
    // at a moment of its own, a local user renames a hard link to a file
    // elsewhere onto its name. The time the server stamps must reach the
    // stored file or nothing, never the file elsewhere.
    const QString stored = serverPath(QStringLiteral("stamp-again/s.bin"));
    // The local source.
    const QString local = localPath(QStringLiteral("stamp-again/s.bin"));
    QVERIFY(QDir().mkpath(QFileInfo(stored).path()));
    QVERIFY(QDir().mkpath(QFileInfo(local).path()));
    // Written once here, with kOldTime.
    QVERIFY(BrovTest::writeFile(local, "client"));
    setMtime(local, kOldTime);
    const QString outside = m_world.filePath(QStringLiteral("outside-stamp-again"));
    QVERIFY(BrovTest::writeFile(outside, "outside"));
    setMtime(outside, kOldTime + 1000);
    const QByteArray outsideName = QFile::encodeName(outside);
    // The link's name beside the stored file.
    const QByteArray linkName = QFile::encodeName(QFileInfo(stored).path() + QStringLiteral("/swap.lnk"));
    const QByteArray storedName = QFile::encodeName(stored);

    ClientEnd client;
    QVERIFY(openClient(client));
    const StringMap upload{{Key::operator_, "upload"}, {Key::srcPath, QFileInfo(local).path()},
        {Key::destPath, "/stamp-again"}, {Key::fileName, "s.bin"}};
    // A cheap task sent after each upload on the same connection.
    const StringMap barrier{{Key::operator_, "createDir"}, {Key::destPath, "/stamp-again"}};
    // How long one such upload takes here: the moment of the swap is drawn
    // from that span.
    QVERIFY(BrovTest::writeFile(stored, "stored"));
    // The first upload is timed to size the window in which the swap lands.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(client.run(upload));
    // The span is at least 1000 ns, so the modulo below never divides by zero.
    const qint64 spanNs = qMax<qint64>(timer.nsecsElapsed(), 1000);
    QVERIFY(client.run(barrier));

    // A fixed seed of 7: the same delays on every run.
    std::mt19937_64 random(7);
    // 100 uploads, each with its own moment for the swap.
    constexpr int kTasks = 100;
    int swapped = 0;
    for (int i = 0; i < kTasks; ++i) {
        // A plain stored file, with no task running that could stamp it.
        QVERIFY(BrovTest::writeFile(stored + QStringLiteral(".new"), "stored"));
        // The rename replaces the name with a plain file; if it fails, the name is removed and the
        // rename tried again.
        QVERIFY(QFile::rename(stored + QStringLiteral(".new"), stored)
            || (QFile::remove(stored) && QFile::rename(stored + QStringLiteral(".new"), stored)));
        // A delay somewhere in [0, span). For example, a span of 2 ms puts the swap anywhere
        // within one upload's length.
        const auto delay = std::chrono::nanoseconds(qint64(random() % quint64(spanNs)));
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            const auto at = std::chrono::steady_clock::now() + delay;
            // Busy-waits until that moment, or gives up once the upload has ended.
            while (std::chrono::steady_clock::now() < at && !done) { }
            ::link(outsideName.constData(), linkName.constData());
            if (::rename(linkName.constData(), storedName.constData()) == 0)
                ++swapped;
        });
        const bool ok = client.run(upload);
        done = true;
        swapper.join();
        // Each upload succeeds despite the swap.
        QVERIFY2(ok, qPrintable(client.handler->getLastError()));
        QVERIFY(client.handler->getParam(Key::transferEndSize).isEmpty()); // a second pass
        // The server has ended the upload, its stamp included, before it
        // takes the next task of the connection.
        QVERIFY2(client.run(barrier), qPrintable(client.handler->getLastError()));
        // The outside file's time never changes.
        QCOMPARE(mtimeOf(outside), kOldTime + 1000);
    }
    // At least one swap landed.
    QVERIFY(swapped > 0);
    // The outside file's content never changes.
    QCOMPARE(readBytes(outside), QByteArray("outside"));
}

void TstBrovHandler::namesThatAreNotPlainText()
{
    // Names that begin with U+FEFF travel exactly; names whose bytes are
    // not UTF-8 (Latin-1 from an old archive) cannot travel as text, and are
    // never skipped without a word: listed, their transfer fails naming them.
    const QByteArray bom("\xEF\xBB\xBF");
    // Folders and files are made with raw bytes, since some of these names are not valid UTF-8.
    const QByteArray tree = QFile::encodeName(serverPath(QStringLiteral("names")));
    // Raw POSIX calls, so that names are used as bytes without Qt's decoding.
    auto make = [](const QByteArray& path, const QByteArray& content) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool written = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
        return fd >= 0 && ::close(fd) == 0 && written;
    };
    QVERIFY(QDir().mkpath(QFile::decodeName(tree)));
    QVERIFY(make(tree + "/plain.txt", "plain"));
    // A file whose name starts with U+FEFF.
    QVERIFY(make(tree + '/' + bom + "bom.txt", "with a mark"));
    // A folder whose name starts with the mark, holding a file.
    QCOMPARE(::mkdir((tree + '/' + bom + "dir").constData(), 0755), 0);
    QVERIFY(make(tree + '/' + bom + "dir/x.txt", "below a mark"));
    // A name whose bytes are not valid UTF-8.
    QVERIFY(make(tree + "/caf\xE9.txt", "latin-1"));
    // A folder whose name is not UTF-8; the file inside it must not be listed.
    QCOMPARE(::mkdir((tree + "/d\xE9j\xE0").constData(), 0755), 0);
    QVERIFY(make(tree + "/d\xE9j\xE0/inner.txt", "lost below"));
    // U+FEFF as text, as the keys of the listing carry it.
    const QString mark(QChar(0xFEFF));
    const QString cafe = QFile::decodeName("caf\xE9.txt"); // how the bytes show
    const QString deja = QFile::decodeName("d\xE9j\xE0");
    // decodeName turns the invalid byte into U+FFFD, so the text no longer gives back the bytes on
    // disk.
    QVERIFY(cafe.contains(QChar(QChar::ReplacementCharacter)));

    ClientEnd client;
    QVERIFY(openClient(client));
    StringMap listed;
    // All pages are merged into one map.
    connect(
        client.handler, &BrovBase::sigList, this,
        [&](StringMap page) {
            for (auto it = page.cbegin(); it != page.cend(); ++it)
                listed.insert(it.key(), it.value());
        },
        Qt::DirectConnection);
    // The listing itself succeeds.
    QVERIFY(client.run({{Key::operator_, "list"}, {Key::srcPath, "/names"}}));
    disconnect(client.handler, &BrovBase::sigList, this, nullptr);
    // The mark travels exactly. The folder with the invalid name is listed as a file, and nothing
    // below it is listed.
    const StringMap expected{{"/plain.txt", "file"}, {QLatin1Char('/') + mark + "bom.txt", "file"},
        {QLatin1Char('/') + mark + "dir", "dir"}, {QLatin1Char('/') + mark + "dir/x.txt", "file"},
        {QLatin1Char('/') + cafe, "file"}, {QLatin1Char('/') + deja, "file"}};
    QCOMPARE(listed, expected);

    // Downloads of what was listed: exact names arrive under their bytes...
    const QString down = localPath(QStringLiteral("names-down"));
    // Downloads by the listed names, which carry the mark.
    for (const QString& key : {QLatin1Char('/') + mark + "bom.txt", QLatin1Char('/') + mark + "dir/x.txt"}) {
        const QString folder = QFileInfo(key).path();
        QVERIFY2(client.run({{Key::operator_, "download"}, {Key::srcPath, "/names" + folder},
                     {Key::destPath, down + folder}, {Key::fileName, QFileInfo(key).fileName()}}),
            qPrintable(client.handler->getLastError()));
    }
    struct stat st
    { };
    // stat on the raw bytes: the local names carry the same bytes as the server's.
    QCOMPARE(::stat((QFile::encodeName(down) + '/' + bom + "bom.txt").constData(), &st), 0);
    QCOMPARE(::stat((QFile::encodeName(down) + '/' + bom + "dir/x.txt").constData(), &st), 0);
    // ...the others fail, naming the entry.
    for (const QString& name : {cafe, deja}) {
        // A download of each name that is not text fails.
        QVERIFY(!client.run(
            {{Key::operator_, "download"}, {Key::srcPath, "/names"}, {Key::destPath, down}, {Key::fileName, name}}));
        const QString error = client.handler->getLastError();
        // The error starts with NameNotText and names the entry as shown.
        QVERIFY2(
            error.startsWith(QLatin1String(BROV::ErrorType::NameNotText)) && error.contains(name), qPrintable(error));
        // Nothing arrived under the shown name.
        QVERIFY(!QFile::exists(down + QLatin1Char('/') + name));
        client.closeSocket(); // a refused task ends the connection on the server
        QVERIFY(openClient(client));
    }

    // Uploads: the client's own names, the same way.
    const QByteArray up = QFile::encodeName(localPath(QStringLiteral("names-up")));
    // The upload sources, with raw names as above.
    QVERIFY(QDir().mkpath(QFile::decodeName(up)));
    QVERIFY(make(up + '/' + bom + "up.txt", "marked upload"));
    QVERIFY(make(up + "/caf\xE9-up.txt", "latin-1 upload"));
    // The marked name arrives exactly.
    QVERIFY2(client.run({{Key::operator_, "upload"}, {Key::srcPath, QFile::decodeName(up)},
                 {Key::destPath, "/names-up"}, {Key::fileName, mark + "up.txt"}}),
        qPrintable(client.handler->getLastError()));
    QFile stored;
    // Opened by its raw bytes through a descriptor; QFile then only reads it and closes it.
    const int storedFd = ::open(
        (QFile::encodeName(serverPath(QStringLiteral("names-up"))) + '/' + bom + "up.txt").constData(), O_RDONLY);
    QVERIFY(storedFd >= 0 && stored.open(storedFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QCOMPARE(stored.readAll(), QByteArray("marked upload"));
    const QString cafeUp = QFile::decodeName("caf\xE9-up.txt");
    // The Latin-1 name cannot be sent.
    QVERIFY(!client.run({{Key::operator_, "upload"}, {Key::srcPath, QFile::decodeName(up)},
        {Key::destPath, "/names-up"}, {Key::fileName, cafeUp}}));
    // The error names it as shown and says that it is not valid UTF-8 text.
    QVERIFY2(client.handler->getLastError().contains(cafeUp)
            && client.handler->getLastError().contains(QStringLiteral("not valid UTF-8 text")),
        qPrintable(client.handler->getLastError()));
}

void TstBrovHandler::uploadOfAChangingSource_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("bandwidth"); // bytes per second the client sends
    QTest::addColumn<bool>("allRead"); // rewritten once every byte was read
    QTest::addColumn<QString>("change"); // "rewrite", "same second" (the time one ns on) or "cut short"
    // Larger than UDT buffers ahead of a frozen server: the last bytes are
    // read after the change, and the server never has the whole body.
    QTest::newRow("rewritten while it is read") << 32 * kMiB << 8 * kMiB << false << "rewrite";
    // An editor that saves twice in one second: the server's partial file is
    // known by whole seconds, and must not be resumed all the same.
    QTest::newRow("rewritten within its second while it is read") << 32 * kMiB << 8 * kMiB << false << "same second";
    // The file is cut to 1 MiB while it is read.
    QTest::newRow("cut short while it is read") << 32 * kMiB << 8 * kMiB << false << "cut short";
    // UDT has read it all at once: the server gets the first version whole.
    QTest::newRow("rewritten after its last byte was read") << 4 * kMiB << kMiB << true << "rewrite";
}

void TstBrovHandler::uploadOfAChangingSource()
{
    QFETCH(qint64, size);
    QFETCH(qint64, bandwidth);
    QFETCH(bool, allRead);
    QFETCH(QString, change);
    // A server of its own, stopped (SIGSTOP) while the source changes: the
    // upload cannot end meanwhile.
    BrovTest::ServerProcess server;
    // A server of its own, which the test stops with SIGSTOP.
    QVERIFY(server.start({"--mount", m_mount, "--app", "render:/apps/render"}));
    // Its process id, for SIGSTOP and SIGCONT.
    const pid_t pid = pid_t(server.process().processId());
    // The file name is the row's name with dashes for spaces.
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + QStringLiteral(".bin");
    const QString local = localPath(name);
    QVERIFY(BrovTest::writeRandomFile(local, size, 81));
    // Half a second past a whole second, so a time one ns later stays in the same second: oldNs+1
    // still falls within kOldTime.
    const qint64 oldNs = kOldTime * 1000000000LL + 500000000;
    QVERIFY(BrovTest::setMtimeNs(local, oldNs));
    // The first version's bytes.
    const QByteArray first = readBytes(local);
    const QString stored = serverPath(QStringLiteral("changing/") + name);
    // fileattr, so the server's check of the upload takes size and time into account.
    const StringMap up{{Key::operator_, "upload"}, {Key::srcPath, m_local}, {Key::destPath, "/changing"},
        {Key::fileName, name}, {Key::bVerify, "fileattr"}};

    ClientEnd client;
    client.logFile = m_clientLog;
    // The row's bandwidth limits the client.
    QVERIFY(client.open(m_library, server.port(), bandwidth));
    std::atomic<int> result{-1};
    std::thread worker([&] { result = client.run(up) ? 1 : 0; });
    // UDT's counter is where its reading stands.
    const qint64 readBefore = allRead ? size : 2 * kMiB;
    // Reading has reached 2 MiB for a row that is not all read, or the whole file for one that is;
    // so has the task, or it has ended.
    const bool reading = waitUntil([&] { return readCounter(&client.offset) >= readBefore || result != -1; }, 20000);
    ::kill(pid, SIGSTOP);
    // Checked while the server is stopped: the upload must not have ended yet.
    const bool storedBefore = QFile::exists(stored);
    bool changed = false;
    if (change == QLatin1String("cut short")) {
        // The file is cut to 1 MiB.
        changed = ::truncate(QFile::encodeName(local).constData(), kMiB) == 0;
    } else {
        // Same size: its second MiB, which has been read.
        QByteArray other(int(kMiB), Qt::Uninitialized);
        // 1 MiB from seed 82, a different content.
        QRandomGenerator(82).fillRange(reinterpret_cast<quint32*>(other.data()), other.size() / 4);
        QFile file(local);
        // Writes 1 MiB at offset 1 MiB, leaving the size unchanged.
        changed = file.open(QIODevice::ReadWrite) && file.seek(kMiB) && file.write(other) == kMiB && file.flush();
        file.close();
        // "same second" moves the time by one ns only.
        if (change == QLatin1String("same second"))
            changed = changed && BrovTest::setMtimeNs(local, oldNs + 1);
    }
    // Where reading stands after the change, read while the server is still stopped.
    const qint64 readAfter = readCounter(&client.offset);
    ::kill(pid, SIGCONT);
    // The server resumes, and the task ends on its own.
    worker.join();
    QVERIFY(reading && changed);
    QVERIFY2(!storedBefore, "the upload ended before the source changed");
    QCOMPARE(result.load(), 0);
    const QString error = client.handler->getLastError();
    // The error names the local source and the change.
    QVERIFY2(error.startsWith(local + QStringLiteral(" changed during the upload: ")), qPrintable(error));
    // The session hears of it: the task's next try starts over.
    QCOMPARE(client.handler->getParam(Key::sourceChanged), QStringLiteral("true"));
    // The server received the first version whole.
    if (allRead) {
        QCOMPARE(readBytes(stored), first);
    } else {
        // Still far from the end, so the last bytes are read after the change. For example, a 32
        // MiB file read at 8 MiB/s shows a position under 31 MiB.
        QVERIFY2(readAfter < size - kMiB, qPrintable(QString::number(readAfter)));
        // No stored file.
        QVERIFY(!QFile::exists(stored));
    }
    client.closeSocket(); // as the session does after a failed task
    // (the server lets the partial file go with that task)
    QVERIFY(server.waitForLine(QStringLiteral("operator=upload status="), 20000));

    // The next try, which the session makes a replacing one, sends the file
    // as it is now, whole.
    ClientEnd again;
    // A new connection, as the session makes one after a failed task.
    again.logFile = m_clientLog;
    QVERIFY(again.open(m_library, server.port()));
    // The replacing next try.
    QVERIFY2(again.run(with(up, {{Key::bReplace, "true"}})), qPrintable(again.handler->getLastError()));
    // It starts at byte 0.
    QCOMPARE(again.handler->getParam(Key::transferBeginSize), QStringLiteral("0"));
    // The stored file is the source as it is now, whole.
    QCOMPARE(readBytes(stored), readBytes(local));
    // That is not the first version.
    QVERIFY(readBytes(stored) != first);
    QVERIFY(server.stop());
}

void TstBrovHandler::downloadOfAChangingSource_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("size");
    // The server checks its file once the client has the body: what it read
    // ahead into UDT's buffers is checked too.
    QTest::newRow("rewritten within its second") << "same second" << 4 * kMiB;
    // The file is replaced by another one under the same name.
    QTest::newRow("renamed over") << "renamed over" << 4 * kMiB;
    // Larger than what it reads ahead: the file ends before the body does.
    QTest::newRow("cut short while it is read") << "cut short" << 16 * kMiB;
}

void TstBrovHandler::downloadOfAChangingSource()
{
    QFETCH(QString, change);
    QFETCH(qint64, size);
    // A server of its own that sends slowly, stopped (SIGSTOP) while its file
    // changes: the download cannot end meanwhile.
    BrovTest::ServerProcess server;
    // A server of its own that sends at 4 MiB/s.
    QVERIFY(server.start(
        {"--mount", m_mount, "--app", "render:/apps/render", "--max-bandwidth", QString::number(4 * kMiB)}));
    // Its process id, for SIGSTOP and SIGCONT.
    const pid_t pid = pid_t(server.process().processId());
    // The file name is the row's name with dashes for spaces.
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') + QStringLiteral(".bin");
    const QString source = serverPath(QStringLiteral("changing-down/") + name);
    QVERIFY(QDir().mkpath(QFileInfo(source).path()));
    QVERIFY(BrovTest::writeRandomFile(source, size, 83));
    // Half a second past a whole second, as in the upload test.
    const qint64 oldNs = kOldTime * 1000000000LL + 500000000;
    QVERIFY(BrovTest::setMtimeNs(source, oldNs));
    const QString down = localPath(QStringLiteral("changing-down"));
    const QString target = down + QLatin1Char('/') + name;
    const StringMap task{
        {Key::operator_, "download"}, {Key::srcPath, "/changing-down"}, {Key::destPath, down}, {Key::fileName, name}};

    ClientEnd client;
    client.logFile = m_clientLog;
    QVERIFY(client.open(m_library, server.port()));
    std::atomic<int> result{-1};
    std::thread worker([&] { result = client.run(task) ? 1 : 0; });
    // 1 MiB has arrived, or the task has ended.
    const bool moving = waitUntil([&] { return readCounter(&client.offset) >= kMiB || result != -1; }, 20000);
    ::kill(pid, SIGSTOP);
    // The download is still running while the server is stopped.
    const bool during = result == -1;
    bool changed = false;
    if (change == QLatin1String("cut short")) {
        // The file is cut to half a MiB.
        changed = ::truncate(QFile::encodeName(source).constData(), kMiB / 2) == 0;
    } else if (change == QLatin1String("renamed over")) {
        // Another file, seed 84, is renamed over the name.
        changed = BrovTest::writeRandomFile(source + QStringLiteral(".new"), size, 84)
            && ::rename(QFile::encodeName(source + QStringLiteral(".new")).constData(),
                   QFile::encodeName(source).constData())
                == 0;
    } else {
        // 1 MiB from seed 85, written over the first MiB.
        QByteArray other(int(kMiB), Qt::Uninitialized);
        QRandomGenerator(85).fillRange(reinterpret_cast<quint32*>(other.data()), other.size() / 4);
        QFile file(source);
        changed = file.open(QIODevice::ReadWrite) && file.write(other) == kMiB && file.flush();
        file.close();
        // The time moves by one ns, within the same second.
        changed = changed && BrovTest::setMtimeNs(source, oldNs + 1);
    }
    ::kill(pid, SIGCONT);
    worker.join();
    QVERIFY(moving && changed);
    QVERIFY2(during, "the download ended before its file changed");
    QCOMPARE(result.load(), 0);
    const QString error = client.handler->getLastError();
    // The error names the server's path as the client asked for it.
    QVERIFY2(error.startsWith(QStringLiteral("/changing-down/%1 changed during the download: ").arg(name)),
        qPrintable(error));
    // sourceChanged "true" tells the session to start over.
    QCOMPARE(client.handler->getParam(Key::sourceChanged), QStringLiteral("true"));
    // Neither the file nor bytes of two versions to resume stay behind.
    QVERIFY(!QFile::exists(target));
    // No partial file to resume from either.
    QVERIFY(!QFile::exists(BrovBase::tmpFilePathFor(target)));
    // The server logs the same error.
    QVERIFY(server.waitForLine(QStringLiteral("operator=download status=failed error=") + error, 20000));

    // The next try brings the file as it is now, whole.
    ClientEnd again;
    again.logFile = m_clientLog;
    QVERIFY(again.open(m_library, server.port()));
    // The replacing next try.
    QVERIFY2(again.run(with(task, {{Key::bReplace, "true"}})), qPrintable(again.handler->getLastError()));
    // It brings the file as it is now.
    QCOMPARE(readBytes(target), readBytes(source));
    QVERIFY(server.stop());
}

void TstBrovHandler::serverGoneMidBodyIsToldByItsSide_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("reason");
    // A 32 MiB upload killed after 1 MiB.
    QTest::newRow("upload") << "upload" << 32 * kMiB << "no answer from the server: it took nothing for 10 s";
    // Small enough for UDT's send buffer: all of it handed over at once,
    // the server killed while it is still taking it in.
    QTest::newRow("upload, its body all handed to UDT")
        << "upload" << 4 * kMiB << "no answer from the server: it took nothing for 10 s";
    // A 32 MiB download killed after 1 MiB.
    QTest::newRow("download") << "download" << 32 * kMiB << "no answer from the server: it sent nothing for 10 s";
}

// A server killed mid-body (it says nothing more) is told by what it stopped
// doing: taking an upload, sending a download.
void TstBrovHandler::serverGoneMidBodyIsToldByItsSide()
{
    QFETCH(QString, operation);
    QFETCH(qint64, size);
    QFETCH(QString, reason);
    // Decides the direction and which file is made.
    const bool upload = operation == QLatin1String("upload");
    BrovTest::ServerProcess server;
    // A server of its own, limited to 1 MiB/s, which the test kills.
    QVERIFY(server.start({"--mount", m_mount, "--app", "render:/apps/render", "--max-bandwidth", QString::number(kMiB)}));
    const QString name = operation + QStringLiteral("-gone.bin");
    const QString local = localPath(name);
    const QString remote = serverPath(QStringLiteral("gone/") + name);
    QVERIFY(QDir().mkpath(QFileInfo(remote).path()));
    QVERIFY(BrovTest::writeRandomFile(upload ? local : remote, size, 87));
    const StringMap task{{Key::operator_, operation}, {Key::srcPath, upload ? m_local : QStringLiteral("/gone")},
        {Key::destPath, upload ? QStringLiteral("/gone") : m_local}, {Key::fileName, name}};
    ClientEnd client;
    client.logFile = m_clientLog;
    // An upload is limited to 1 MiB/s on the client too; a download is paced by the server's
    // limit.
    QVERIFY(client.open(m_library, server.port(), upload ? kMiB : 0));
    std::atomic<int> result{-1};
    std::thread worker([&] { result = client.run(task) ? 1 : 0; });
    // The 32 MiB rows wait for 1 MiB; the 4 MiB row waits for the whole body handed over.
    const qint64 handed = size < 32 * kMiB ? size : kMiB;
    const bool moving = waitUntil([&] { return readCounter(&client.offset) >= handed || result != -1; }, 20000);
    // The transfer must still be running when the server is killed.
    const bool during = result == -1;
    // Killed mid-body, so the server sends nothing more.
    server.kill();
    worker.join();
    QVERIFY(moving && during);
    QCOMPARE(result.load(), 0);
    // The reason says what the server stopped doing: taking the upload or sending the download.
    QCOMPARE(client.handler->getLastError(), reason);
}

void TstBrovHandler::downloadVerificationAsksTheServersTime_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("fetched"); // the second download moves the file again
    // A second download that moves nothing.
    QTest::newRow("nothing changed") << "nothing" << false;
    // The server's file is rewritten with the same size and a later time.
    QTest::newRow("server's file rewritten, same size") << "server" << true;
    // The local copy is rewritten, with the time of its writing.
    QTest::newRow("local copy written later") << "local" << true;
}

void TstBrovHandler::downloadVerificationAsksTheServersTime()
{
    QFETCH(QString, then);
    QFETCH(bool, fetched);
    // The file name is the row's name, with dashes for spaces and no apostrophe.
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-').remove('\'') + ".bin";
    QString source;
    QString target;
    // The download direction.
    QVERIFY(sourceAndTarget(false, QStringLiteral("verified"), name, source, target));
    // 300000 bytes, seed 86.
    QVERIFY(BrovTest::writeRandomFile(source, 300000, 86));
    setMtime(source, kOldTime);
    // fileattr compares size and time.
    const StringMap task{{Key::operator_, "download"}, {Key::srcPath, "/verified"},
        {Key::destPath, QFileInfo(target).path()}, {Key::fileName, name}, {Key::bVerify, "fileattr"}};
    ClientEnd client;
    QVERIFY(openClient(client));
    QVERIFY2(client.run(task), qPrintable(client.handler->getLastError()));
    // The downloaded file carries the server's time.
    QCOMPARE(mtimeOf(target), kOldTime);

    if (then == QLatin1String("server")) {
        // The same size with seed 87, and a time 100 s later.
        QVERIFY(BrovTest::writeRandomFile(source, 300000, 87));
        setMtime(source, kOldTime + 100);
    } else if (then == QLatin1String("local")) {
        // The local copy is rewritten and gets the time of its writing.
        QVERIFY(BrovTest::writeRandomFile(target, 300000, 88));
    }
    QVERIFY2(client.run(task), qPrintable(client.handler->getLastError()));
    // transferEndSize is set only when the file moved.
    QCOMPARE(client.handler->getParam(Key::transferEndSize).isEmpty(), !fetched);
    // Either way, the local copy now equals the server's file.
    QCOMPARE(readBytes(target), readBytes(source));
}

// A QCoreApplication with no GUI: QProcess, QTemporaryDir and signals need only the core.
QTEST_GUILESS_MAIN(TstBrovHandler)
#include "tst_brov_handler.moc"
