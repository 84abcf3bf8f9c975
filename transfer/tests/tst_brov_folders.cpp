// Steering running transfers and moving whole folders, through BrovClient
// over real UDT against tools/brov_server.

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_session_state.h"
#include <brov_client_test_support.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brovtest;

namespace {

// Relative path -> content of every file below root, and the set of folders.
QMap<QString, QByteArray> Tree(const QString& root, QStringList* folders = nullptr)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            if (folders)
                *folders << rel;
        } else {
            files.insert(rel, ReadAllBytes(path));
        }
    }
    if (folders)
        folders->sort();
    return files;
}

// Starts a folder download of remote into local, the host's earlier
// results forgotten.
void DownloadFolder(TestHost& host, const QString& remote, const QString& local, const BrovTransConfig& config)
{
    BrovTransTask down;
    down.eType = CT_LIST;
    down.strSourcePath = remote;
    down.strTargetPath = local;
    down.stConfig = config;
    host.created.clear();
    host.finished.clear();
    host.failed.clear();
    host.client.BuildTransferTask(down);
}

} // namespace

class TestBrovFolders : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void pausedUploadEndsAsPauseAndResumes();
    void newConfigurationReachesRunningSession();
    void folderUploadAndDownloadRecreateTheTree();
    void filesFollowTheirFolderWithoutAPass_data();
    void filesFollowTheirFolderWithoutAPass();
    void namesThatAreNotPlainTextAreNeverMissed();
    void entriesLeftOutFailNamingThem();
    void deepRemotePathIsFetched();

private:
    BrovTransConfig Config() const;

    QTemporaryDir m_dir;
    QString m_mount;
    QString m_local;
    QString m_logConfig;
    ServerProcess* m_server = nullptr;
};

void TestBrovFolders::initTestCase()
{
    QVERIFY(m_dir.isValid());
    BrovClientPrivate::SetTimerIntervalsForTest(200, 300);
    m_logConfig = WriteLogProperties(m_dir, m_dir.filePath("client.log"));
}

void TestBrovFolders::init()
{
    const QString name = QString::fromLatin1(QTest::currentTestFunction());
    m_mount = m_dir.filePath(name + "/mount");
    m_local = m_dir.filePath(name + "/local");
    QVERIFY(QDir().mkpath(m_mount));
    QVERIFY(QDir().mkpath(m_local));
}

BrovTransConfig TestBrovFolders::Config() const
{
    BrovTransConfig config;
    config.strId = "test";
    config.strUserPath = "/user";
    config.strAppKey = "render";
    config.stBrovConfig.strHost = "127.0.0.1";
    config.stBrovConfig.nMss = 1500;
    return config;
}

void TestBrovFolders::pausedUploadEndsAsPauseAndResumes()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    const QByteArray data = RandomBytes(8 * 1000 * 1000, 11);
    QVERIFY(WriteFile(m_local + "/p.bin", data));
    BrovTransTask task;
    task.eType = CT_UPLOAD;
    task.strFileName = "p.bin";
    task.strSourcePath = m_local;
    task.strTargetPath = "/paused";
    task.stConfig = Config();
    task.stConfig.stBrovConfig.strPort = QString::number(server.port());
    task.stConfig.stBrovConfig.dMaxSendRate = 16.0; // about 4 s for the file

    TestHost host(m_logConfig);
    QSignalSpy pauseEnd(&host.client, &BrovClient::SigPauseEnd);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!host.created.isEmpty(), 10000);
    const BrovTransTask mine = host.created.first();
    QTRY_VERIFY_WITH_TIMEOUT(host.MaxOffset(mine.nId) > 1000 * 1000, 20000);

    host.client.Pause(mine.nId, CT_UPLOAD);
    QTRY_COMPARE_WITH_TIMEOUT(pauseEnd.count(), 1, 10000);
    QCOMPARE(pauseEnd[0][2].toBool(), true);
    QCOMPARE(pauseEnd[0][0].value<QList<BrovTransTask>>().first().nId, mine.nId);

    // The end of the paused task: a failure reading "pause", not retried.
    auto pausedEnd = [&] {
        for (const auto& entry : host.progress) {
            if (entry.first.nId == mine.nId && entry.second.nStatus == SS_FAILED_CODE)
                return entry;
        }
        return qMakePair(BrovTransTask(), BrovProgress());
    };
    QTRY_COMPARE_WITH_TIMEOUT(pausedEnd().first.nId, mine.nId, 10000);
    QCOMPARE(pausedEnd().first.strError, QStringLiteral("pause"));
    QVERIFY(pausedEnd().first.nStatus & SS_PAUSE);
    QTest::qWait(1000);
    QVERIFY(host.retried.isEmpty());
    QVERIFY(host.failed.isEmpty());
    QVERIFY(host.finished.isEmpty());

    // Dispatched again, it resumes from the server's partial file.
    host.client.DispatchTransTask(mine);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
    QCOMPARE(ReadAllBytes(m_mount + "/farm/user/paused/p.bin"), data);
    server.Stop();
    bool resumed = false;
    for (const QString& line : server.Lines())
        resumed = resumed
            || (line.startsWith("task ") && line.contains("p.bin") && line.contains("status=success")
                && !line.contains(" offset=0 "));
    QVERIFY2(resumed, qPrintable(server.Lines().join('\n')));
}

void TestBrovFolders::newConfigurationReachesRunningSession()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    QVERIFY(WriteFile(m_local + "/r.bin", RandomBytes(12 * 1000 * 1000, 12)));
    BrovTransTask task;
    task.eType = CT_UPLOAD;
    task.strFileName = "r.bin";
    task.strSourcePath = m_local;
    task.strTargetPath = "/rate";
    task.stConfig = Config();
    task.stConfig.stBrovConfig.strPort = QString::number(server.port());
    task.stConfig.stBrovConfig.dMaxSendRate = 8.0;

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(task);
    QTRY_VERIFY_WITH_TIMEOUT(!host.created.isEmpty(), 10000);
    const qint64 id = host.created.first().nId;
    auto lastRate = [&] {
        for (int i = host.progress.size() - 1; i >= 0; --i) {
            if (host.progress[i].first.nId == id && host.progress[i].second.dRate > 0)
                return host.progress[i].second.dRate;
        }
        return 0.0;
    };
    auto lastOffset = [&] {
        for (int i = host.progress.size() - 1; i >= 0; --i) {
            if (host.progress[i].first.nId == id && host.progress[i].second.nOffset > 0)
                return host.progress[i].second.nOffset;
        }
        return qint64(0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(lastRate() > 0.0, 20000);
    QTest::qWait(1000);
    // The cap, as bytes moved over seconds: one reading of the rate can
    // overshoot on a busy machine (a burst after a stalled pass).
    QElapsedTimer window;
    window.start();
    const qint64 from = lastOffset();
    QTest::qWait(4000);
    const double slow = double(lastOffset() - from) * 8.0 / 1e6 / (double(window.elapsed()) / 1000.0);
    QVERIFY2(slow < 12.0, qPrintable(QString::number(slow)));

    BrovTransConfig faster = task.stConfig;
    faster.stBrovConfig.dMaxSendRate = 200.0;
    host.client.SetBrovParams(faster);
    QTRY_VERIFY_WITH_TIMEOUT(lastRate() > 30.0 || !host.finished.isEmpty(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 1, 30000);
}

void TestBrovFolders::folderUploadAndDownloadRecreateTheTree()
{
    ServerProcess server;
    QVERIFY(server.Start(m_mount, {"--dir-mode", "750"}));
    const QString d = m_local + "/up/D";
    QVERIFY(WriteFile(d + "/f1.txt", "one"));
    QVERIFY(WriteFile(d + "/f2.bin", RandomBytes(300 * 1000, 21)));
    QVERIFY(WriteFile(d + "/s/f3.txt", "three"));
    QVERIFY(WriteFile(d + "/s/t/f4.bin", RandomBytes(1000 * 1000, 22)));
    QVERIFY(QDir().mkpath(d + "/e"));
    QVERIFY(QDir().mkpath(d + "/s/empty"));

    BrovTransConfig config = Config();
    config.stBrovConfig.strPort = QString::number(server.port());
    BrovTransTask up;
    up.eType = CT_UPLOADDIR;
    up.strSourcePath = d;
    up.strTargetPath = "/proj";
    up.stConfig = config;

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(up);
    // 4 files and the folder creations for D, e and s/empty.
    QTRY_COMPARE_WITH_TIMEOUT(host.created.size(), 7, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 7, 60000);
    QVERIFY(host.failed.isEmpty());

    const QString stored = m_mount + "/farm/user/proj/D";
    QStringList localFolders;
    QStringList storedFolders;
    QCOMPARE(Tree(stored, &storedFolders), Tree(d, &localFolders));
    QCOMPARE(storedFolders, localFolders);
    QCOMPARE(QFile::permissions(stored + "/e") & 0x7777,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser
            | QFile::ReadGroup | QFile::ExeGroup);

    // And back down as a folder download.
    DownloadFolder(host, "/proj/D", m_local + "/down", config);
    QTRY_COMPARE_WITH_TIMEOUT(host.created.size(), 5, 30000); // the listing and 4 files
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 5, 60000);
    QVERIFY(host.failed.isEmpty());
    QStringList downFolders;
    QCOMPARE(Tree(m_local + "/down/D", &downFolders), Tree(d));
    QCOMPARE(downFolders, localFolders);
}

void TestBrovFolders::filesFollowTheirFolderWithoutAPass_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("tasks"); // of the job, folder creations and listings included
    // The file and the creations of D and of its empty folder: the files'
    // session and the folders' take turns in the one upload slot.
    QTest::newRow("upload with an empty folder") << true << 3;
    QTest::newRow("download after the listing") << false << 2;
}

// A folder job taken in at a pass runs on without waiting for another:
// its tasks start once they are queued, and the files' session once the
// folder's (a listing) has given its slot up, not at the next scheduling
// pass (5 s, here long so that a wait for it shows).
void TestBrovFolders::filesFollowTheirFolderWithoutAPass()
{
    QFETCH(bool, upload);
    QFETCH(int, tasks);
    constexpr int kPassMs = 12000;
    BrovClientPrivate::SetTimerIntervalsForTest(kPassMs, 300);
    const auto restore = qScopeGuard([] { BrovClientPrivate::SetTimerIntervalsForTest(200, 300); });
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    const QString name = upload ? QStringLiteral("up") : QStringLiteral("down");
    const QString d = m_local + "/" + name + "/D";
    const QString stored = m_mount + "/farm/user/" + name + "/D";
    QVERIFY(WriteFile((upload ? d : stored) + "/f1.txt", "one"));
    if (upload)
        QVERIFY(QDir().mkpath(d + "/e"));
    BrovTransConfig config = Config();
    config.stBrovConfig.strPort = QString::number(server.port());

    TestHost host(m_logConfig);
    QElapsedTimer clock;
    clock.start();
    // When the job was taken in (its first pass), and when it was done.
    qint64 takenIn = -1;
    qint64 jobDone = -1;
    connect(&host.client, &BrovClient::SigCreate, this, [&](QList<BrovTransTask>, BROVCMDTYPE) {
        if (takenIn < 0)
            takenIn = clock.elapsed();
    });
    connect(&host.client, &BrovClient::SigFinish, this, [&](BrovTransTask) {
        if (host.finished.size() == tasks && jobDone < 0) // the host recorded it first
            jobDone = clock.elapsed();
    });
    if (upload) {
        BrovTransTask up;
        up.eType = CT_UPLOADDIR;
        up.strSourcePath = d;
        up.strTargetPath = "/" + name;
        up.stConfig = config;
        host.client.BuildTransferTask(up);
    } else {
        DownloadFolder(host, "/" + name + "/D", m_local + "/" + name, config);
    }
    // The job's first pass, a second one at most, and the files.
    QTRY_VERIFY_WITH_TIMEOUT(jobDone >= 0, 4 * kPassMs + 30000);
    QVERIFY(host.failed.isEmpty());
    QVERIFY2(takenIn >= 0 && jobDone - takenIn < kPassMs / 2,
        qPrintable(QStringLiteral("taken in at %1 ms, done at %2 ms").arg(takenIn).arg(jobDone)));
    QCOMPARE(host.finished.size(), tasks);
    QCOMPARE(ReadAllBytes((upload ? stored : d) + "/f1.txt"), QByteArray("one"));
    if (upload)
        QVERIFY(QFileInfo(stored + "/e").isDir());
}

void TestBrovFolders::namesThatAreNotPlainTextAreNeverMissed()
{
    // A folder with a name that begins with U+FEFF (kept exactly) and with
    // names whose bytes are not UTF-8, a Latin-1 file and a Latin-1 folder
    // with a file inside (no text can carry them): each of them is either
    // moved whole or reported failed, naming it; none is silently missed.
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    const QByteArray bom("\xEF\xBB\xBF");
    auto make = [](const QByteArray& path, const QByteArray& content) {
        QFile file;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)
            && file.write(content) == content.size() && file.flush();
    };
    auto exists = [](const QByteArray& path) { return ::access(path.constData(), F_OK) == 0; };
    const QByteArray d = QFile::encodeName(m_local + "/up/N");
    const QByteArray stored = QFile::encodeName(m_mount + "/farm/user/names/N");
    // Names that are not UTF-8 are beyond QTemporaryDir's removal.
    struct Remove
    {
        QStringList paths;
        ~Remove() { QProcess::execute("rm", QStringList{"-rf"} + paths); }
    } remove{{QFile::decodeName(d), QFile::decodeName(stored), m_local + "/down"}};
    QVERIFY(QDir().mkpath(QFile::decodeName(d)));
    QVERIFY(make(d + "/plain.txt", "plain"));
    QVERIFY(make(d + '/' + bom + "mark.txt", "marked"));
    QVERIFY(make(d + "/caf\xE9.txt", "latin-1"));
    QCOMPARE(::mkdir((d + "/d\xE9j\xE0").constData(), 0755), 0);
    QVERIFY(make(d + "/d\xE9j\xE0/inner.txt", "below latin-1"));
    const QString cafe = QFile::decodeName("caf\xE9.txt");
    const QString deja = QFile::decodeName("d\xE9j\xE0");

    BrovTransConfig config = Config();
    config.stBrovConfig.strPort = QString::number(server.port());
    config.retryNum = 0; // a failure is reported at once
    BrovTransTask up;
    up.eType = CT_UPLOADDIR;
    up.strSourcePath = QFile::decodeName(d);
    up.strTargetPath = "/names";
    up.stConfig = config;

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(up);
    // The folder creation, two files that arrive, two names that fail.
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 5, 60000);
    QCOMPARE(host.finished.size(), 3);
    QVERIFY(exists(stored + "/plain.txt"));
    QVERIFY(exists(stored + '/' + bom + "mark.txt"));
    QStringList failed;
    for (const BrovTransTask& task : qAsConst(host.failed)) {
        failed << task.strFileName;
        QVERIFY2(task.strError.contains(task.strFileName) && task.strError.contains("not valid UTF-8 text"),
            qPrintable(task.strError));
    }
    failed.sort();
    QCOMPARE(failed, (QStringList{cafe, deja}));

    // The server holds names of both kinds too: a folder download brings
    // the marked one and reports the others.
    QVERIFY(make(stored + "/caf\xE9.txt", "latin-1"));
    QCOMPARE(::mkdir((stored + "/d\xE9j\xE0").constData(), 0755), 0);
    QVERIFY(make(stored + "/d\xE9j\xE0/inner.txt", "below latin-1"));
    DownloadFolder(host, "/names/N", m_local + "/down", config);
    // The listing, two files that arrive, two names that fail.
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 5, 60000);
    QCOMPARE(host.finished.size(), 3);
    const QByteArray fetched = QFile::encodeName(m_local + "/down/N");
    QVERIFY(exists(fetched + "/plain.txt"));
    QVERIFY(exists(fetched + '/' + bom + "mark.txt"));
    failed.clear();
    for (const BrovTransTask& task : qAsConst(host.failed)) {
        failed << task.strFileName;
        QVERIFY2(task.strError.contains("NameNotText") && task.strError.contains(task.strFileName),
            qPrintable(task.strError));
    }
    failed.sort();
    QCOMPARE(failed, (QStringList{cafe, deja}));
    server.Stop();
}

void TestBrovFolders::entriesLeftOutFailNamingThem()
{
    // Tries are unlimited: every entry must still end, as a file or a
    // failure naming it, and the job with it.
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    BrovTransConfig config = Config();
    config.stBrovConfig.strPort = QString::number(server.port());
    TestHost host(m_logConfig);

    // Up: a folder whose path is too long to open cannot be walked; it is
    // reported, and no empty folder stands for it on the server. The folder
    // that holds it, having nothing else, is made empty, as cp -rL makes it.
    const QString d = m_local + "/up/L";
    const BrovTest::RemoveTrees remove{{m_local + "/up", m_mount + "/farm/user/left"}};
    QVERIFY(WriteFile(d + "/keep.txt", "keep"));
    const QStringList levels = BrovTest::makeDeepFolders(d, 4200);
    QVERIFY(!levels.isEmpty());
    BrovTransTask up;
    up.eType = CT_UPLOADDIR;
    up.strSourcePath = d;
    up.strTargetPath = "/left";
    up.stConfig = config;
    host.client.BuildTransferTask(up);
    // The folder creations for L and the deepest folder walked, keep.txt,
    // f.txt, and the folder too deep.
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 5, 60000);
    QCOMPARE(host.failed.size(), 1);
    const BrovTransTask deep = host.failed.first();
    QVERIFY(QFile::encodeName(deep.strSourcePath + '/' + deep.strFileName).size() >= 4096);
    QVERIFY(levels.contains(deep.strFileName));
    QVERIFY2(deep.strError.startsWith(deep.strFileName + " is not sent: its path is longer than"),
        qPrintable(deep.strError));
    QStringList folders;
    for (const BrovTransTask& task : qAsConst(host.created)) {
        if (task.eType == CT_MKDIR)
            folders << task.strTargetPath;
    }
    QCOMPARE(folders.size(), 2);
    QVERIFY(folders.contains("/left/L"));
    QVERIFY(!folders.contains(deep.strTargetPath + '/' + deep.strFileName));
    QCOMPARE(ReadAllBytes(m_mount + "/farm/user/left/L/" + levels.first() + "/f.txt"), QByteArray("f.txt"));
    QVERIFY(host.retried.isEmpty());

    // Down: names the client does not write, planted in the server's
    // storage, are each reported; the plain one arrives.
    const QString stored = m_mount + "/farm/user/odd/O";
    const QStringList odd{"back\\slash.txt", "line\nbreak.txt", "tab\there.txt", "sub\\dir/inner.txt"};
    QVERIFY(WriteFile(stored + "/plain.txt", "plain"));
    for (const QString& name : odd)
        QVERIFY(WriteFile(stored + '/' + name, "odd"));
    DownloadFolder(host, "/odd/O", m_local + "/down", config);
    // The listing and plain.txt; four files and the folder sub\dir fail.
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 7, 60000);
    QCOMPARE(host.finished.size(), 2);
    QMap<QString, QString> reasons;
    for (const BrovTransTask& task : qAsConst(host.failed))
        reasons.insert(task.strFileName, task.strError);
    QCOMPARE(
        reasons.keys(), (QStringList{"back\\slash.txt", "inner.txt", "line\nbreak.txt", "sub\\dir", "tab\there.txt"}));
    QCOMPARE(reasons.value("back\\slash.txt"),
        QStringLiteral(
            "/back\\slash.txt is not fetched: its name holds a backslash, which reads as a folder separator"));
    QVERIFY2(
        reasons.value("line\nbreak.txt").startsWith("/line\\x0abreak.txt is not fetched: its name holds a control"),
        qPrintable(reasons.value("line\nbreak.txt")));
    QVERIFY(reasons.value("tab\there.txt").startsWith("/tab\\x09here.txt is not fetched: its name holds a control"));
    QVERIFY(reasons.value("inner.txt").startsWith("/sub\\dir/inner.txt is not fetched: its name holds a backslash"));
    QVERIFY(host.retried.isEmpty());
    QCOMPARE(QDir(m_local + "/down/O").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"plain.txt"});
    server.Stop();
}

void TestBrovFolders::deepRemotePathIsFetched()
{
    // A path longer than one call can open, that the server itself stored:
    // it is walked a part at a time both ways.
    ServerProcess server;
    QVERIFY(server.Start(m_mount));
    const BrovTest::RemoveTrees remove{{m_mount + "/farm/user/deep"}};
    QString remote = "/deep";
    while (remote.size() < 4300)
        remote += '/' + QString(200, QLatin1Char('d'));
    const QByteArray data = RandomBytes(100 * 1000, 31);
    QVERIFY(WriteFile(m_local + "/x.bin", data));
    BrovTransConfig config = Config();
    config.stBrovConfig.strPort = QString::number(server.port());
    config.retryNum = 0;
    BrovTransTask up;
    up.eType = CT_UPLOAD;
    up.strFileName = "x.bin";
    up.strSourcePath = m_local;
    up.strTargetPath = remote;
    up.stConfig = config;
    BrovTransTask down = up;
    down.eType = CT_DOWNLOAD;
    down.strSourcePath = remote;
    down.strTargetPath = m_local + "/back";

    TestHost host(m_logConfig);
    host.client.BuildTransferTask(up);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 1, 30000);
    QCOMPARE(host.finished.size(), 1);
    host.client.BuildTransferTask(down);
    QTRY_COMPARE_WITH_TIMEOUT(host.finished.size() + host.failed.size(), 2, 30000);
    QVERIFY2(host.failed.isEmpty(), qPrintable(host.failed.value(0).strError));
    QCOMPARE(ReadAllBytes(m_local + "/back/x.bin"), data);
    server.Stop();
}

QTEST_GUILESS_MAIN(TestBrovFolders)
#include "tst_brov_folders.moc"
