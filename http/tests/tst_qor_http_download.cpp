// Downloads through qor_http against the file routes of tools/fake_webapi.

#include "FakeWebApi.h"
#include "HttpTestSupport.h"
#include "answer_bounds.h"
#include "hostile_http.h"
#include "qor_http.h"
#include "qor_httpdownload.h"
#include "qor_types.h"
#include "slow_disk.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <queued_signal_spy.h>
#include <QtTest>

#include <memory>

namespace {
// Produces deterministic bytes for a size and a seed. With seed 3, i = 0 gives 3 and i = 1 gives
// 10; i = 251 gives 3 + 1757 + 1 = 1761, which wraps to 225. The i / 251 term shifts the sequence,
// so the bytes do not repeat every 256. Different seeds give f0, f1 and f2 different contents.
QByteArray pattern(int size, char seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char(seed + i * 7 + i / 251);
    return b;
}

// True only if the file opened, every byte was written and the flush succeeded; an existing file
// is truncated first.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.flush();
}

// An unreadable or missing file reads as an empty array, so a dangling link compares equal to
// QByteArray().
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below dir, hidden ones included, with no folders, sorted, so the result can be
// compared with lists written in alphabetical order.
QStringList filesBelow(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}
}  // namespace

// Downloads through a fresh qor_http for each row, into a fresh target folder. The sources are the
// fake web API, with one plain and two TLS listeners, and raw scripted peers with and without TLS
// that send byte sequences no ordinary server would.
class TestQorHttpDownload : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void oneAfterAnotherToMemoryAndFolder();
    void decodedNameInFolder();
    void badNames_data();
    void badNames();
    void failuresKeepTheGoodFile_data();
    void failuresKeepTheGoodFile();
    void otherIdsAreDroppedAndResetIsSurvived();
    void linkAtThePartFile_data();
    void linkAtThePartFile();
    void twoProgramsDownloadOneFile_data();
    void twoProgramsDownloadOneFile();
    void abortReachesDownloads_data();
    void abortReachesDownloads();
    void signaturesStayOutOfTheLog();
    void redirectsAndStatuses_data();
    void redirectsAndStatuses();
    void wholeChunkedFile();
    void silentAnswerIsGivenUp();
    void chunkedAnswersWithoutEnd_data();
    void chunkedAnswersWithoutEnd();
    void cookiesStayWithTheirHost_data();
    void cookiesStayWithTheirHost();
    void boundedAnswers_data();
    void boundedAnswers();
    void bodyEnds_data();
    void bodyEnds();
    void folderMovedMeanwhile();
    void slowDiskHoldsTheServerBack_data();
    void slowDiskHoldsTheServerBack();

private:
    // A download from the peer that fails with reason (succeeds with
    // "hello" when it is empty), then one that succeeds behind it.
    void failsWith(HostileHttpPeer& peer, const QJsonArray& steps, bool memory, const QString& reason);
    // Scripts two file routes: /secret/ sets the cookie sid=42, and /files/ takes delay and extra
    // file options for this case.
    void setScript(double delay = 0, const QJsonObject& extra = {});
    // Queues a download of url into dir, where an empty dir means into memory; the returned param
    // lets a caller match its uid in the done signal.
    qor_httpparam download(const QString& url, const QString& dir);
    FakeWebApi m_fake;
    // A raw peer that plays a script of sends, pauses, closes and resets for each path prefix.
    HostileHttpPeer m_hostile;
    // The same kind of peer over TLS.
    HostileHttpPeer m_hostileTls;
    QTemporaryDir m_app;
    // The folder the fake's file routes serve from, filled once in initTestCase.
    QTemporaryDir m_served;
    // Recreated in init, so each row's file counts start from an empty folder.
    std::unique_ptr<QTemporaryDir> m_target;
    std::unique_ptr<qor_http> m_http;
    // The 3 MiB + 17 byte file; the 17 keeps its size off a round number.
    QByteArray m_big;
};

void TestQorHttpDownload::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    QVERIFY2(m_fake.start({"http:127.0.0.1:0", "https:127.0.0.1:0", "https:127.0.0.2:0"}), qPrintable(m_fake.error()));
    QVERIFY2(m_hostile.start(), qPrintable(m_hostile.error()));
    // Its server certificate is the fake's, signed by the fake's CA.
    QVERIFY2(m_hostileTls.start(QFileInfo(m_fake.caFile()).path()), qPrintable(m_hostileTls.error()));
    // Set in the environment before init() creates any qor_http.
    qputenv("QOR_TLS_CA_FILE", m_fake.caFile().toUtf8());
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")}}));
    qor_http::setAppDir(m_app.path());
    m_big = pattern(3 * 1024 * 1024 + 17, 3);
    QVERIFY(writeFile(m_served.filePath("big.bin"), m_big));
    QVERIFY(writeFile(m_served.filePath("a b.txt"), "hello a b\n"));
    // f0, f1 and f2 are pattern(100000 + i, i), the values the tests compare against.
    for (int i = 0; i < 3; ++i)
        QVERIFY(writeFile(m_served.filePath(QString("f%1.bin").arg(i)), pattern(100000 + i, char(i))));
}

// Entries of extra are added to, or replace those of, the file object, so a row can add options
// such as truncate; a delay is added only when it is positive.
void TestQorHttpDownload::setScript(double delay, const QJsonObject& extra)
{
    QJsonObject file{{"root", m_served.path()}};
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        file.insert(it.key(), it.value());
    QJsonObject answer{{"file", file}};
    if (delay > 0)
        answer.insert("delay", delay);
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"prefix", "/secret/"}, {"response", QJsonObject{{"file", QJsonObject{{"root", m_served.path()}, {"cookie", "sid=42"}}}}}},
        QJsonObject{{"prefix", "/files/"}, {"response", answer}}}}});
}

void TestQorHttpDownload::init()
{
    // The last row's client has ended; what it sent is in before this
    // row's record starts.
    QVERIFY2(m_fake.waitUntilIdle(), "a connection to the fake web API is still open");
    m_fake.clearRecords();
    setScript();
    // A new folder for each row, so a file left by an earlier row cannot be counted.
    m_target.reset(new QTemporaryDir);
    m_http.reset(new qor_http);
}

// Puts the test limits back to their defaults, so a lowered limit cannot spill into the next row.
// The client is destroyed before the network manager is reset, and any thread warning collected
// during the row fails it.
void TestQorHttpDownload::cleanup()
{
    qor_http::SetIdleLimitForTest(0);
    answer_bounds::resetLimitsForTest();
    m_http.reset();
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    const QStringList warnings = takeThreadWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

// The QVariant user data is left empty; the test that needs user data builds its param by hand.
qor_httpparam TestQorHttpDownload::download(const QString& url, const QString& dir)
{
    qor_httpparam p;
    p.downloadFile(url, dir, QVariant());
    m_http->downloadRequest(p);
    return p;
}

// Three downloads queued at once: f0 to a folder, f1 to memory, and f2 to a folder with user data
// 7 and a cookie. They must run one after another.
void TestQorHttpDownload::oneAfterAnotherToMemoryAndFolder()
{
    // Each answer is delayed by 0.7 s, so queued downloads that overlapped would arrive less than
    // 0.65 s apart; the 0.05 s is slack.
    setScript(0.7);
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    const QString dir = m_target->path();
    download(m_fake.base("http") + "/files/f0.bin", dir);
    download(m_fake.base("http") + "/files/f1.bin", "");
    qor_httpparam withCookie;
    withCookie.downloadFile(m_fake.base("http") + "/secret/f2.bin", dir, 7);
    withCookie.SetCookieData("sid=42");
    m_http->downloadRequest(withCookie);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 3, 30000);

    QList<QJsonObject> arrivals = m_fake.records();
    QCOMPARE(arrivals.size(), 3);
    // Each one starts only after the one before was reported (0.7 s each).
    QVERIFY(arrivals.at(1).value("time").toDouble() >= arrivals.at(0).value("time").toDouble() + 0.65);
    QVERIFY(arrivals.at(2).value("time").toDouble() >= arrivals.at(1).value("time").toDouble() + 0.65);

    // A folder download reports its path and empty bytes; a memory download reports its bytes and
    // an empty path.
    QCOMPARE(done.at(0).at(2).toString(), QDir(dir).filePath("f0.bin"));
    QVERIFY(done.at(0).at(1).toByteArray().isEmpty());
    QCOMPARE(readFile(QDir(dir).filePath("f0.bin")), pattern(100000, 0));
    QCOMPARE(done.at(1).at(1).toByteArray(), pattern(100001, 1));
    QVERIFY(done.at(1).at(2).toString().isEmpty());
    // The cookie set on the third download reaches only its own request; the first carried none.
    QCOMPARE(arrivals.at(2).value("headers").toObject().value("cookie").toString(), QString("sid=42"));
    // The user data set in downloadFile comes back in the signal's param.
    QCOMPARE(done.at(2).at(0).value<qor_httpparam>().getUserData().toInt(), 7);
    QCOMPARE(readFile(QDir(dir).filePath("f2.bin")), pattern(100002, 2));
    // Only f0 and f2 are on disk: the memory download writes nothing and no part file is left.
    QCOMPARE(filesBelow(dir).size(), 2);
    QVERIFY(arrivals.at(0).value("headers").toObject().value("cookie").toString().isEmpty());
}

// %20 in the URL becomes a space in the file name, the missing folders new/sub are created, and
// the 3 MiB file arrives whole.
void TestQorHttpDownload::decodedNameInFolder()
{
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    const QString dir = m_target->filePath("new/sub");
    download(m_fake.base("http") + "/files/a%20b.txt", dir);
    download(m_fake.base("http") + "/files/big.bin", dir);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 30000);
    QCOMPARE(done.at(0).at(2).toString(), dir + "/a b.txt");
    QCOMPARE(readFile(dir + "/a b.txt"), QByteArray("hello a b\n"));
    QCOMPARE(readFile(dir + "/big.bin"), m_big);
    // Exactly the two files, with no part files or folders holding anything else.
    QCOMPARE(filesBelow(m_target->path()).size(), 2);
}

void TestQorHttpDownload::badNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("encoded slash") << "/files/..%2Fevil";
    QTest::newRow("encoded dots") << "/files/%2E%2E";
    QTest::newRow("dot") << "/files/%2E";
    QTest::newRow("backslash") << "/files/a%5Cb";
    QTest::newRow("empty last segment") << "/files/";
}

// A bad name fails the download before any request is sent and leaves nothing on disk; sigWriteLog
// carries an entry whose second argument is 300.
void TestQorHttpDownload::badNames()
{
    QFETCH(QString, path);
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    QueuedSignalSpy log(m_http.get(), &qor_http::sigWriteLog);
    // The folder exists beforehand, so an empty listing shows that nothing was written into it.
    QVERIFY(QDir().mkpath(m_target->filePath("in")));
    const QString dir = m_target->filePath("in");
    download(m_fake.base("http") + path, dir);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QVERIFY(done.at(0).at(2).toString().isEmpty());
    QVERIFY(done.at(0).at(1).toByteArray().isEmpty());
    QVERIFY(filesBelow(m_target->path()).isEmpty());
    QVERIFY(m_fake.records().isEmpty());
    bool error = false;
    for (const QList<QVariant>& l : log)
        error = error || l.at(1).toInt() == 300;
    QVERIFY(error);
}

void TestQorHttpDownload::failuresKeepTheGoodFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("fileOptions");
    QTest::addColumn<bool>("dirIsFile");
    // 404: nothing to fetch. Closed mid-body: truncate stops big.bin after 1,000,000 of its bytes.
    // Folder is a file: the destination path names the existing file.
    QTest::newRow("404") << "missing.bin" << QJsonObject{} << false;
    QTest::newRow("closed mid-body") << "big.bin" << QJsonObject{{"truncate", 1000000}} << false;
    QTest::newRow("folder is a file") << "big.bin" << QJsonObject{} << true;
}

// Each failure leaves the existing file of the same name byte for byte, and no other file appears.
void TestQorHttpDownload::failuresKeepTheGoodFile()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, fileOptions);
    QFETCH(bool, dirIsFile);
    setScript(0, fileOptions);
    QString dir = m_target->filePath("dl");
    QVERIFY(QDir().mkpath(dir));
    const QByteArray good("the good file");
    QVERIFY(writeFile(dir + "/" + name, good));
    if (dirIsFile)
        dir = dir + "/" + name;   // a file where the folder should be
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    download(m_fake.base("http") + "/files/" + name, dir);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QVERIFY(done.at(0).at(2).toString().isEmpty());
    QVERIFY(done.at(0).at(1).toByteArray().isEmpty());
    QCOMPARE(readFile(m_target->filePath("dl/" + name)), good);
    // The whole target tree holds only the good file, so a failed download leaves no part file
    // behind.
    QCOMPARE(filesBelow(m_target->path()), QStringList{m_target->filePath("dl/" + name)});
}

// A param with the id API_JOB_LIST given to downloadRequest produces neither a request nor a done
// signal, while the download behind it still runs.
void TestQorHttpDownload::otherIdsAreDroppedAndResetIsSurvived()
{
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    qor_httpparam wrong(API_JOB_LIST, REQ_MODE_GET);
    wrong.setSourceFile(m_fake.base("http") + "/files/f0.bin");
    wrong.setDestPath(m_target->path());
    m_http->downloadRequest(wrong);
    const qor_httpparam next = download(m_fake.base("http") + "/files/f1.bin", "");
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    // The single done signal belongs to the second download, not the dropped one.
    QCOMPARE(done.at(0).at(0).value<qor_httpparam>().getParamUid(), next.getParamUid());
    QCOMPARE(m_fake.records().size(), 1);

    // A reset in the middle of a download fails it; the next one works on
    // the new manager.
    setScript(3.0);
    download(m_fake.base("http") + "/files/f2.bin", m_target->path());
    QTRY_COMPARE_WITH_TIMEOUT(m_fake.records().size(), 2, 30000);
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 30000);
    QVERIFY(done.at(1).at(2).toString().isEmpty());
    // The failed download leaves no file and no part file.
    QVERIFY(filesBelow(m_target->path()).isEmpty());
    setScript();
    // Made after the reset, this download must go through the new manager and succeed.
    download(m_fake.base("http") + "/files/f2.bin", m_target->path());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 3, 30000);
    QCOMPARE(done.at(2).at(2).toString(), m_target->filePath("f2.bin"));
    QCOMPARE(readFile(m_target->filePath("f2.bin")), pattern(100002, 2));
}

void TestQorHttpDownload::linkAtThePartFile_data()
{
    // planted selects what sits at the part path: a link to an existing file, a link to nothing,
    // or a plain file.
    QTest::addColumn<QString>("planted");   // at "<name>.part"
    QTest::newRow("link to a file outside") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("another download's part file") << "file";
}

void TestQorHttpDownload::linkAtThePartFile()
{
    // Someone put "<name>.part" in the download folder: a link to a file
    // elsewhere, or another program's part file of the same name. The
    // download neither writes there, nor follows, removes or renames it: its
    // part file is its own.
    QFETCH(QString, planted);
    // elsewhere holds the link target outside the download folder; in the dangling case the file
    // is never written.
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath("victim.txt");
    if (planted == "link")
        QVERIFY(writeFile(outside, "keep me"));
    const QString dir = m_target->filePath("dl");
    QVERIFY(QDir().mkpath(dir));
    // The planted name is "<name>.part"; the download's own part file is named differently, as
    // f.bin.*.part in folderMovedMeanwhile shows.
    const QString part = dir + "/f0.bin.part";
    if (planted == "file")
        QVERIFY(writeFile(part, "another download's"));
    else
        QVERIFY(QFile::link(outside, part));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    download(m_fake.base("http") + "/files/f0.bin", dir);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(done.at(0).at(2).toString(), dir + "/f0.bin");
    const QFileInfo written(dir + "/f0.bin");
    // The result is a real file, not the planted link renamed into place.
    QVERIFY(!written.isSymLink());
    QVERIFY(written.isFile());
    QCOMPARE(readFile(dir + "/f0.bin"), pattern(100000, 0));
    if (planted == "file") {
        QCOMPARE(readFile(part), QByteArray("another download's"));
    } else {
        // The link is still there and still points outside.
        QCOMPARE(QFileInfo(part).symLinkTarget(), outside);
        // Reading through the link gives "keep me" when it leads to the untouched file, and empty
        // when it dangles.
        QCOMPARE(readFile(outside), planted == "link" ? QByteArray("keep me") : QByteArray());
        // In the dangling case no file was created through the link.
        QCOMPARE(QFileInfo::exists(outside), planted == "link");
    }
    // QDir::System lists a dangling link too, so the planted entry is counted in every row;
    // nothing else is in the folder.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"f0.bin", "f0.bin.part"}));
}

void TestQorHttpDownload::twoProgramsDownloadOneFile_data()
{
    // Two clients of one office download one file into one shared folder:
    // this test's qor_http (A) and qor_http_cli (B), started while A's body
    // is on its way. B either ends first, whole, or is cut.
    QTest::addColumn<bool>("secondIsCut");
    // B is reset after the first 4096 bytes of its body.
    QTest::newRow("the second is cut") << true;
    // B's whole body arrives while A is still paused halfway.
    QTest::newRow("the second ends first") << false;
}

// A second program downloads the same file into the same folder while A's body is halfway; both
// must end with the whole file in place and no part file left.
void TestQorHttpDownload::twoProgramsDownloadOneFile()
{
    QFETCH(bool, secondIsCut);
    using P = HostileHttpPeer;
    // 512 KiB of lowercase letters, so fromLatin1 and the peer's sending give back the same bytes.
    QByteArray body(512 * 1024, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + (i * 7 + i / 997) % 26);
    const QString head = QString("HTTP/1.1 200 OK\r\nContent-Length: %1\r\n\r\n").arg(body.size());
    // A's body is split at 256 KiB; B's at 4096 bytes.
    const QString half = QString::fromLatin1(body.left(body.size() / 2));
    const QString rest = QString::fromLatin1(body.mid(body.size() / 2));
    const QString start = QString::fromLatin1(body.left(4096));
    const QString after = QString::fromLatin1(body.mid(4096));
    // /a/ sends the head and half the body, pauses 3 s, then sends the rest. /b/ either pauses 6 s
    // and resets, or pauses 0.5 s and finishes.
    m_hostile.setScript({{"/a/", QJsonArray{P::send(head + half), P::sleep(3.0), P::send(rest), P::close()}},
                         {"/b/", secondIsCut ? QJsonArray{P::send(head + start), P::sleep(6.0), P::reset()}
                                             : QJsonArray{P::send(head + start), P::sleep(0.5), P::send(after), P::close()}}});
    const QString dir = m_target->filePath("shared");
    QVERIFY(QDir().mkpath(dir));
    // An older f.bin already stands in the shared folder and must be replaced whole.
    QVERIFY(writeFile(dir + "/f.bin", "the old file"));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    // The peer's requests of this case only.
    const int earlier = m_hostile.requests().size();
    // asked looks only at the requests made after earlier.
    const auto asked = [&](const QString& path) { return !m_hostile.requests().mid(earlier).filter(path).isEmpty(); };
    download(m_hostile.url("/a/f.bin"), dir);
    // B starts only after A's request has reached the peer, so B's run overlaps A's transfer.
    QTRY_VERIFY_WITH_TIMEOUT(asked("/a/f.bin"), 30000);

    QTemporaryDir otherApp;
    // B gets its own app dir with the same server settings.
    QVERIFY(writeAppIni(otherApp.path(), {{"qor.web/server", m_fake.base("http")}}));
    QProcess other;
    other.start(QCoreApplication::applicationDirPath() + "/qor_http_cli", {"--app", otherApp.path()});
    QVERIFY(other.waitForStarted(30000));
    // B downloads to the same folder and quits after its one answer.
    other.write(QString("download %1 %2\nanswers 1\nquit\n").arg(m_hostile.url("/b/f.bin"), dir).toUtf8());
    other.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(asked("/b/f.bin"), 30000);

    // 60 s covers A's 3 s pause and B's 6 s hold.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished(60000));
    const QString printed = QString::fromUtf8(other.readAllStandardOutput());
    // The program's output, exit code and status, and the last 4000 characters of its stderr make
    // up the failure message.
    const QString told = QStringLiteral("%1\nexit %2 (%3)\n%4")
                             .arg(printed)
                             .arg(other.exitCode())
                             .arg(other.exitStatus() == QProcess::NormalExit ? "normal" : "crashed")
                             .arg(QString::fromUtf8(other.readAllStandardError().right(4000)));
    // A's file is whole, and so is whatever B put in place.
    QCOMPARE(done.at(0).at(2).toString(), dir + "/f.bin");
    // A cut B prints an empty body and an empty path; a whole B prints the same path as A.
    QVERIFY2(printed.contains(secondIsCut ? "\"\" \"\"" : QString("\"%1/f.bin\"").arg(dir)), qPrintable(told));
    // Both bodies are the same bytes, so whichever program moved its file into place last, the
    // content must equal body.
    QCOMPARE(readFile(dir + "/f.bin"), body);
    // Neither left a part file behind.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"f.bin"});
}

void TestQorHttpDownload::abortReachesDownloads_data()
{
    // running picks the abort target: the running download, or the one queued behind it.
    QTest::addColumn<bool>("running");   // the aborted download: running, or queued behind it
    QTest::newRow("a running download") << true;
    QTest::newRow("a queued download") << false;
}

// Three downloads queued in order; the abort ends either the running one or a queued one, the old
// files stay, and the last download still succeeds.
void TestQorHttpDownload::abortReachesDownloads()
{
    // A download kept just above the lowest pace holds the one-at-a-time
    // queue; the request manager's abort ends it (or takes a queued one
    // out), the old file stays, and the queue goes on.
    QFETCH(bool, running);
    using P = HostileHttpPeer;
    // /slow/ announces 100,000,000 bytes but sends 2000 bytes every 0.2 s, about 10,000 bytes a
    // second and 1,200,000 bytes over its 600 rounds, so only an abort ends it. /good/ sends 4
    // bytes.
    m_hostile.setScript({{"/slow/", QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n"),
                                               P::repeat(600, {P::send(QString(2000, 'x')), P::sleep(0.2)})}},
                         {"/good/", QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")}}});
    const QString dir = m_target->filePath("dl");
    QVERIFY(QDir().mkpath(dir));
    // Old files under both slow names must outlive the aborts.
    QVERIFY(writeFile(dir + "/f.bin", "the old file"));
    QVERIFY(writeFile(dir + "/q.bin", "the old queued file"));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    // The peer's requests of this case only.
    const int earlier = m_hostile.requests().size();
    const auto asked = [&](const QString& path) { return m_hostile.requests().mid(earlier).filter(path).size(); };
    // The queue order is f.bin, then q.bin, then g.bin.
    const qor_httpparam slow = download(m_hostile.url("/slow/f.bin"), dir);
    const qor_httpparam queued = download(m_hostile.url("/slow/q.bin"), dir);
    const qor_httpparam good = download(m_hostile.url("/good/g.bin"), dir);
    // The first download is on the wire before the abort is sent.
    QTRY_VERIFY_WITH_TIMEOUT(asked("/slow/f.bin") == 1, 30000);
    const qor_httpparam& aborted = running ? slow : queued;
    // The abort is given by uid on the client's own sigAbortReq signal.
    emit m_http->sigAbortReq(aborted.getParamUid());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    // The first report is the aborted download's, failed with no path and no bytes.
    QCOMPARE(done.at(0).at(0).value<qor_httpparam>().getParamUid(), aborted.getParamUid());
    QVERIFY(done.at(0).at(2).toString().isEmpty());
    QVERIFY(done.at(0).at(1).toByteArray().isEmpty());
    if (!running) {
        // The one before it runs on; aborted too, the queue goes on.
        QCOMPARE(asked("/slow/q.bin"), 0);
        emit m_http->sigAbortReq(slow.getParamUid());
        QTRY_VERIFY_WITH_TIMEOUT(done.count() >= 2, 30000);
        QCOMPARE(done.at(1).at(0).value<qor_httpparam>().getParamUid(), slow.getParamUid());
    } else {
        // The next one starts at once and is aborted in turn.
        QTRY_VERIFY_WITH_TIMEOUT(asked("/slow/q.bin") == 1, 30000);
        emit m_http->sigAbortReq(queued.getParamUid());
        QTRY_VERIFY_WITH_TIMEOUT(done.count() >= 2, 30000);
        QCOMPARE(done.at(1).at(0).value<qor_httpparam>().getParamUid(), queued.getParamUid());
    }
    // The third download runs once both slow ones have ended.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 3, 30000);
    QCOMPARE(done.at(2).at(0).value<qor_httpparam>().getParamUid(), good.getParamUid());
    QCOMPARE(done.at(2).at(2).toString(), dir + "/g.bin");
    QCOMPARE(readFile(dir + "/f.bin"), QByteArray("the old file"));
    QCOMPARE(readFile(dir + "/q.bin"), QByteArray("the old queued file"));
    // Both old files are intact, g.bin is new, and no part file remains.
    QCOMPARE(filesBelow(dir), (QStringList{dir + "/f.bin", dir + "/g.bin", dir + "/q.bin"}));
}

// The signed query rides on both a successful and a failing download, so lines from both paths are
// checked.
void TestQorHttpDownload::signaturesStayOutOfTheLog()
{
    // A pre-signed link's signature and credential stay out of every line,
    // the download's and its failure's.
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    LogCollector log(m_http.get());
    // The query mixes fields that must stay out of the log with X-Amz-Date, which must stay in.
    const QString query = "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA-4d4d%2F1&X-Amz-Date=20240101T000000Z"
                          "&X-Amz-Expires=3600&X-Amz-Signature=5e5e5e5e&sig=6f6f6f&Signature=7a7a7a";
    download(m_fake.base("http") + "/files/f0.bin" + query, m_target->path());
    download(m_fake.base("http") + "/files/missing.bin" + query, m_target->path());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 30000);
    QCOMPARE(done.at(0).at(2).toString(), m_target->filePath("f0.bin"));
    QVERIFY(done.at(1).at(2).toString().isEmpty());
    // The server received the signature unchanged; only the log leaves it out.
    QCOMPARE(m_fake.records("/files/f0.bin").value(0).value("query").toObject().value("X-Amz-Signature").toString(),
             QString("5e5e5e5e"));
    // The path and the date field are still logged, so the URL is still useful in the log.
    QVERIFY(log.contains("/files/f0.bin?"));
    QVERIFY(log.contains("X-Amz-Date=20240101T000000Z"));
    for (const QString& line : log.lines())
        for (const char* secret : {"AKIA-4d4d", "5e5e5e5e", "6f6f6f", "7a7a7a"})
            QVERIFY2(!line.contains(secret), qPrintable(line));
}

void TestQorHttpDownload::redirectsAndStatuses_data()
{
    // from and to are the scheme names passed to base(), each naming a listener.
    QTest::addColumn<QString>("from");   // listener the download asks
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("to");     // listener of the Location, "" none
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("302 from http to http") << "http" << QJsonObject{{"status", 302}} << "http" << false;
    QTest::newRow("302 from https to http") << "https" << QJsonObject{{"status", 302}} << "http" << false;
    QTest::newRow("301 from http to https") << "http" << QJsonObject{{"status", 301}} << "https" << false;
    QTest::newRow("302 from https to https") << "https" << QJsonObject{{"status", 302}} << "https" << true;
    QTest::newRow("303 from https to https") << "https" << QJsonObject{{"status", 303}} << "https" << true;
    QTest::newRow("304 without Location") << "http" << QJsonObject{{"status", 304}} << "" << false;
    QTest::newRow("204 no content") << "http" << QJsonObject{{"status", 204}} << "" << false;
    QTest::newRow("206 with a body") << "http" << QJsonObject{{"status", 206}, {"body", "part of it"}} << "" << false;
}

// Only 302 and 303 from https to https succeed; every other row fails without touching the file
// already in place.
void TestQorHttpDownload::redirectsAndStatuses()
{
    // A download succeeds only with the body of a 2xx answer that is the
    // file (200); the file it would replace stays until one arrives.
    QFETCH(QString, from);
    QFETCH(QJsonObject, answer);
    QFETCH(QString, to);
    QFETCH(bool, succeeds);
    // The Location points at /files/f1.bin on the to listener; rows with no to send no Location.
    if (!to.isEmpty())
        answer.insert("headers", QJsonObject{{"Location", m_fake.base(to) + "/files/f1.bin"}});
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"prefix", "/moved/"}, {"response", answer}},
        QJsonObject{{"prefix", "/files/"}, {"response", QJsonObject{{"file", QJsonObject{{"root", m_served.path()}}}}}}}}});
    const QString dir = m_target->filePath("dl");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(dir + "/f1.bin", "the good file"));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    QueuedSignalSpy log(m_http.get(), &qor_http::sigWriteLog);
    download(m_fake.base(from) + "/moved/f1.bin", dir);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    if (succeeds) {
        QCOMPARE(done.at(0).at(2).toString(), dir + "/f1.bin");
        QCOMPARE(readFile(dir + "/f1.bin"), pattern(100001, 1));
        // A followed redirect reaches the file route exactly once.
        QCOMPARE(m_fake.records("/files/f1.bin").size(), 1);
    } else {
        QVERIFY(done.at(0).at(2).toString().isEmpty());
        QCOMPARE(readFile(dir + "/f1.bin"), QByteArray("the good file"));
        // A refused redirect is never followed to the file route.
        QVERIFY(m_fake.records("/files/f1.bin").isEmpty());
        bool error = false;
        for (const QList<QVariant>& l : log)
            error = error || l.at(1).toInt() == 300;
        QVERIFY(error);
    }
    // In every row the folder holds only f1.bin: the old file or the new one, with no part file.
    QCOMPARE(filesBelow(m_target->path()), QStringList{dir + "/f1.bin"});
}

void TestQorHttpDownload::wholeChunkedFile()
{
    // Chunks, the last one, a trailer: the file as the chunks give it.
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{
        {"prefix", "/chunks/"},
        {"response", QJsonObject{{"chunked", QJsonObject{{"chunks", 3}, {"size", 1000}, {"tail", "0;x=1\r\nX-Sum: 1\r\n\r\n"}}}}}}}}});
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    download(m_fake.base("http") + "/chunks/c.bin", "");
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    // The chunks carry a, b and c in turn, 3000 bytes in all, with no chunk framing left in the
    // data.
    QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray(1000, 'a') + QByteArray(1000, 'b') + QByteArray(1000, 'c'));
}

// With a 1000 ms idle limit, the fake's 5 s delay fails the download; with the limit back at 0,
// the same download succeeds.
void TestQorHttpDownload::silentAnswerIsGivenUp()
{
    // A peer that accepts and says nothing holds no download for ever.
    qor_http::SetIdleLimitForTest(1000);
    setScript(5.0);
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    QueuedSignalSpy log(m_http.get(), &qor_http::sigWriteLog);
    download(m_fake.base("http") + "/files/f0.bin", m_target->path());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QVERIFY(done.at(0).at(2).toString().isEmpty());
    bool logged = false;
    for (const QList<QVariant>& l : log)
        logged = logged || l.at(2).toString().contains("no progress of the answer for 1000 ms");
    QVERIFY(logged);
    qor_http::SetIdleLimitForTest(0);
    setScript();
    download(m_fake.base("http") + "/files/f0.bin", m_target->path());
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 30000);
    QCOMPARE(done.at(1).at(2).toString(), m_target->filePath("f0.bin"));
    // The failed try leaves nothing but the successful f0.bin.
    QVERIFY(filesBelow(m_target->path()) == QStringList{m_target->filePath("f0.bin")});
}

void TestQorHttpDownload::chunkedAnswersWithoutEnd_data()
{
    QTest::addColumn<QJsonObject>("chunked");
    // Each tail stops the body at a different point before the end: inside a size line, inside a
    // chunk, in the trailer, or with 10,000 bytes of a size line that never ends, once with gzip
    // named among the codings.
    QTest::newRow("closed in a size line") << QJsonObject{{"chunks", 5}, {"size", 1000}, {"tail", "3e8\r"}};
    QTest::newRow("closed in a chunk") << QJsonObject{{"chunks", 5}, {"size", 1000}, {"tail", "3e8\r\nabc"}};
    QTest::newRow("closed before the trailer's end") << QJsonObject{{"chunks", 5}, {"size", 1000}, {"tail", "0\r\n"}};
    QTest::newRow("a size line without end") << QJsonObject{{"tail", QString(10000, 'x')}};
    QTest::newRow("a size line without end, chunked, gzip")
        << QJsonObject{{"coding", "chunked, gzip"}, {"tail", QString(10000, 'x')}};
}

// Four tries of the same cut download, each failing on its own, then one good download queued
// behind them.
void TestQorHttpDownload::chunkedAnswersWithoutEnd()
{
    // The body ends before its last chunk: each try fails, the file in
    // place stays, and the download queued behind goes on.
    QFETCH(QJsonObject, chunked);
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"prefix", "/cut/"}, {"response", QJsonObject{{"chunked", chunked}}}},
        QJsonObject{{"prefix", "/files/"}, {"response", QJsonObject{{"file", QJsonObject{{"root", m_served.path()}}}}}}}}});
    const QString dir = m_target->filePath("dl");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(dir + "/f1.bin", "the good file"));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    const int tries = 4;
    for (int i = 0; i < tries; ++i)
        download(m_fake.base("http") + "/cut/f1.bin", dir);
    download(m_fake.base("http") + "/files/f0.bin", dir);
    // 90 s covers four failed tries and the good one run one after another.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), tries + 1, 90000);
    for (int i = 0; i < tries; ++i) {
        QVERIFY(done.at(i).at(2).toString().isEmpty());
        QVERIFY(done.at(i).at(1).toByteArray().isEmpty());
    }
    QCOMPARE(readFile(dir + "/f1.bin"), QByteArray("the good file"));
    QCOMPARE(done.at(tries).at(2).toString(), dir + "/f0.bin");
    QCOMPARE(filesBelow(m_target->path()), (QStringList{dir + "/f0.bin", dir + "/f1.bin"}));
}

void TestQorHttpDownload::cookiesStayWithTheirHost_data()
{
    // target indexes the https listener: 0 is the same host as the start, 1 is 127.0.0.2.
    QTest::addColumn<int>("target");   // https listener the redirect names; -1: none
    QTest::addColumn<QString>("sentThere");
    QTest::newRow("no redirect") << -1 << "";
    QTest::newRow("redirect on the same host") << 0 << "sid=42; lang=zh";
    QTest::newRow("redirect to another host") << 1 << "";
}

// The cookie data is two Set-Cookie style lines with attributes; only sid=42 and lang=zh are sent,
// and to another host nothing is sent.
void TestQorHttpDownload::cookiesStayWithTheirHost()
{
    // Cookie data as an answer's Set-Cookie headers give it: only the
    // name=value pairs are sent, and only to the host of the download.
    QFETCH(int, target);
    QFETCH(QString, sentThere);
    QJsonArray routes;
    if (target >= 0)
        routes << QJsonObject{{"prefix", "/moved/"},
                              {"response", QJsonObject{{"status", 302},
                                                       {"headers", QJsonObject{{"Location", m_fake.base("https", target) + "/files/f1.bin"}}}}}};
    routes << QJsonObject{{"prefix", "/files/"}, {"response", QJsonObject{{"file", QJsonObject{{"root", m_served.path()}}}}}};
    m_fake.setScript({{"routes", routes}});
    qor_httpparam p;
    // The download always starts on https listener 0.
    p.downloadFile(m_fake.base("https") + (target >= 0 ? "/moved/f1.bin" : "/files/f1.bin"), "", QVariant());
    // Path, HttpOnly, Secure, Expires, Max-Age, Domain and SameSite must all be dropped, leaving
    // "sid=42; lang=zh".
    p.SetCookieData("sid=42; Path=/; HttpOnly; Secure\nlang=zh; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=9; Domain=127.0.0.1; SameSite=Lax");
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    m_http->downloadRequest(p);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(done.at(0).at(1).toByteArray(), pattern(100001, 1));
    const QList<QJsonObject> asked = m_fake.records();
    // A redirect adds a second request.
    QCOMPARE(asked.size(), target >= 0 ? 2 : 1);
    QCOMPARE(asked.first().value("headers").toObject().value("cookie").toString(), QString("sid=42; lang=zh"));
    if (target >= 0) {
        QCOMPARE(asked.last().value("path").toString(), QString("/files/f1.bin"));
        // On the same host the same cookie follows; on another host the header is empty.
        QCOMPARE(asked.last().value("headers").toObject().value("cookie").toString(), sentThere);
    }
}

void TestQorHttpDownload::boundedAnswers_data()
{
    // What the peer sends; the bounds the test lowers (0: as shipped); the
    // reason the download fails with ("" when it succeeds with "hello").
    using P = HostileHttpPeer;
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<int>("headMs");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<QString>("reason");
    // A 5-byte body, hello, with its length given.
    const QString ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const QString processing = "HTTP/1.1 102 Processing\r\n\r\n";
    // A 102 arrives every 0.2 s, but interim answers never complete the head, so the 1500 ms head
    // bound fails it.
    QTest::newRow("an interim answer now and then")
        << QJsonArray{P::repeat(1000, {P::send(processing), P::sleep(0.2)})} << 1500 << 0
        << "no whole answer head within 1500 ms";
    // 5000 interim answers fail at the limit; exactly 10 pass, so the limit is more than 10.
    QTest::newRow("5000 interim answers at once")
        << QJsonArray{P::fill(processing, 5000), P::send(ok)} << 0 << 0 << "more than 10 interim answers";
    QTest::newRow("10 interim answers") << QJsonArray{P::fill(processing, 10), P::send(ok)} << 0 << 0 << "";
    // One byte every 0.1 s is about 10 bytes a second, far under 1024 bytes in a 1000 ms window.
    QTest::newRow("a dripping body")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                      P::repeat(1000, {P::send("x"), P::sleep(0.1)})}
        << 0 << 1000 << "answer slower than 1024 bytes in 1000 ms";
    // Header lines keep coming every 0.1 s, so the head never ends within 1500 ms.
    QTest::newRow("a dripping head")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\n"), P::repeat(1000, {P::send("X: 1\r\n"), P::sleep(0.1)})}
        << 1500 << 0 << "no whole answer head within 1500 ms";
    // 60 KB first, then 25 KB and the head's end in one read.
    const QString pad = "X-Pad: " + QString(93, 'p') + "\r\n";
    // Each pad line is 7 + 93 + 2 = 102 bytes. 600 of them make 61,200 bytes, under 65,536; the
    // last read adds 25,500 more and the head's end together, so the bound is crossed in the same
    // read that completes the head.
    QTest::newRow("an 85 KB head, its end in the last read")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\n"), P::fill(pad, 600), P::sleep(0.3),
                      P::send(pad.repeated(250) + "Content-Length: 5\r\n\r\nhello")}
        << 0 << 0 << "answer head above 65536 bytes";
    const QString chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The size line is 5002 bytes and arrives whole in one write, yet it is still longer than
    // 4096.
    QTest::newRow("a 5000-byte size line in one write")
        << QJsonArray{P::send(chunkedHead + "5;" + QString(5000, 'x') + "\r\nhello\r\n0\r\n\r\n")} << 0 << 0
        << "chunk size line above 4096 bytes";
    // Each trailer line is 11 + 1000 + 2 = 1013 bytes, so the 65th line passes 65,536; the peer
    // would send 200.
    QTest::newRow("endless trailers")
        << QJsonArray{P::send(chunkedHead + "5\r\nhello\r\n0\r\n"),
                      P::repeat(200, {P::send("X-Trailer: " + QString(1000, 't') + "\r\n")})}
        << 0 << 0 << "chunk trailer above 65536 bytes";
    // A chunk extension and a trailer within their bounds are accepted.
    QTest::newRow("chunks and a trailer")
        << QJsonArray{P::send(chunkedHead + "5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n")} << 0 << 0 << "";
    // With no length, the body ends at the close: a reset fails it, while an orderly close after
    // "hel" and "lo" gives hello.
    const QString toClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    QTest::newRow("to the close, reset")
        << QJsonArray{P::send(toClose + "hel"), P::sleep(0.2), P::reset()} << 0 << 0
        << "Connection reset before the answer's end";
    QTest::newRow("to the close, reset at once")
        << QJsonArray{P::send(toClose + "hel"), P::reset()} << 0 << 0 << "Connection reset before the answer's end";
    QTest::newRow("to the close, closed in order")
        << QJsonArray{P::send(toClose + "hel"), P::sleep(0.2), P::send("lo"), P::close()} << 0 << 0 << "";
}

void TestQorHttpDownload::boundedAnswers()
{
    // A peer that holds a download past a bound fails it with the bound's
    // reason, the file in place stays, and the download queued behind it
    // starts.
    QFETCH(QJsonArray, steps);
    QFETCH(int, headMs);
    QFETCH(int, windowMs);
    QFETCH(QString, reason);
    // 0 keeps a bound at its shipped value.
    answer_bounds::setTimesForTest(headMs, windowMs);
    failsWith(m_hostile, steps, false, reason);
}

// /case/ plays the row's steps and /good/ sends 4 bytes. The case goes to memory or to the folder
// with an old f.bin; the good one always goes to the folder and must succeed afterwards.
void TestQorHttpDownload::failsWith(HostileHttpPeer& peer, const QJsonArray& steps, bool memory, const QString& reason)
{
    peer.setScript({{"/case/", steps},
                    {"/good/", QJsonArray{HostileHttpPeer::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")}}});
    const QString dir = m_target->filePath("dl");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(dir + "/f.bin", "the old file"));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    LogCollector log(m_http.get());
    download(peer.url("/case/f.bin"), memory ? QString() : dir);
    download(peer.url("/good/g.bin"), dir);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 60000);
    // Only a successful memory download reports bytes, and they are "hello".
    QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray(memory && reason.isEmpty() ? "hello" : ""));
    // A successful folder download replaces the old file with hello.
    if (reason.isEmpty() && !memory) {
        QCOMPARE(done.at(0).at(2).toString(), dir + "/f.bin");
        QCOMPARE(readFile(dir + "/f.bin"), QByteArray("hello"));
    } else {
        QVERIFY(done.at(0).at(2).toString().isEmpty());
        QCOMPARE(readFile(dir + "/f.bin"), QByteArray("the old file"));
    }
    if (!reason.isEmpty())
        QVERIFY2(log.contains(reason), qPrintable(log.lines().join("")));
    QCOMPARE(done.at(1).at(2).toString(), dir + "/g.bin");
    QCOMPARE(readFile(dir + "/g.bin"), QByteArray("good"));
    // Exactly f.bin and g.bin, so neither outcome leaves a part file.
    QCOMPARE(filesBelow(m_target->path()), (QStringList{dir + "/f.bin", dir + "/g.bin"}));
}

void TestQorHttpDownload::bodyEnds_data()
{
    // What the peer sends, over TLS or not, for a file or for memory; the
    // reason the download fails with ("" when it takes "hello").
    using P = HostileHttpPeer;
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("memory");
    QTest::addColumn<QString>("reason");
    // The failure text for a length that cannot be read, as answer_bounds gives it.
    const QString unreadable = QString::fromStdString(answer_bounds::lengthUnreadable());
    // Hex, an exponent, a sign, a list of two different values, and two header lines that disagree
    // all fail as unreadable.
    for (const QString lengths : {"0x5", "5e0", "+5", "5, 10", "10\r\nContent-Length: 5"})
        QTest::addRow("Content-Length: %s", qPrintable(QString(lengths).replace("\r\n", " | ")))
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: " + lengths + "\r\n\r\nhello"), P::close()}
            << false << false << unreadable;
    // Folded, a framing field is refused with its head: libcurl's readers
    // read it from its first line alone.
    QTest::newRow("Content-Length: 5 |  10")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 10\r\n\r\nhello"), P::close()} << false << false
        << QString::fromStdString(answer_bounds::foldedFraming());
    // A folded line with nothing before it fails even though a plain Content-Length follows.
    QTest::newRow("a folded line with no field before it")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\n Content-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld"), P::close()}
        << false << false << "a folded line with no field before it";
    // A list of equal values is read as 5 and succeeds.
    QTest::newRow("Content-Length: 5, 5")
        << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"), P::close()} << false << false
        << "";
    // Over TLS a body up to the close is whole only after the peer's
    // close_notify, whatever the connection does after it.
    const QString toClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    // The same three TLS endings, once to a file and once to memory.
    for (const bool memory : {false, true}) {
        const char* to = memory ? "memory" : "file";
        // 512 KiB and then a plain close with no close_notify fails even though no length was
        // promised.
        QTest::addRow("%s, TLS, to the close, half, then a plain close", to)
            << QJsonArray{P::send(toClose), P::fill("h", 512 * 1024), P::sleep(0.2), P::close()} << true << memory
            << "Connection closed without the peer's TLS close_notify before the answer's end";
        // close_notify with the connection left open is a whole body.
        QTest::addRow("%s, TLS, to the close, close_notify, the peer waits for our close", to)
            << QJsonArray{P::send(toClose + "hello"), P::tlsClose()} << true << memory << "";
        // The script has only the send; per the row's name, the peer's close_notify and close
        // follow it.
        QTest::addRow("%s, TLS, to the close, close_notify and the close", to)
            << QJsonArray{QJsonValue(P::send(toClose + "hello"))} << true << memory << "";
    }
    // A memory body announced past its cap is refused before it is read:
    // the peer would send a little and then hold.
    for (const qint64 announced : {qint64(4) << 30, (qint64(512) << 20) + 1})
        QTest::addRow("memory, %lld bytes announced", announced)
            << QJsonArray{P::send(QStringLiteral("HTTP/1.1 200 OK\r\nContent-Length: %1\r\n\r\n").arg(announced)
                                  + QString(100, 'x')),
                          P::sleep(3), P::close()}
            << false << true << QString::fromStdString(answer_bounds::answerTooLarge(512LL * 1024 * 1024));
}

void TestQorHttpDownload::bodyEnds()
{
    QFETCH(QJsonArray, steps);
    QFETCH(bool, tls);
    QFETCH(bool, memory);
    QFETCH(QString, reason);
    // TLS rows use the peer that shares the fake's certificate.
    failsWith(tls ? m_hostileTls : m_hostile, steps, memory, reason);
}

// The folder is renamed while the body is half written; the download fails, and the moved folder
// holds only its old file.
void TestQorHttpDownload::folderMovedMeanwhile()
{
    // The download folder is renamed while the body comes: no success names
    // a path where nothing stands; the moved folder keeps its old file.
    using P = HostileHttpPeer;
    const QString go = m_target->filePath("go");
    // The peer sends "hello" of a 10-byte body, then waits for the go file before it sends
    // "world".
    m_hostile.setScript({{"/moving/", QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"),
                                                 P::awaitFile(go, 60), P::send("world"), P::close()}}});
    const QString dir = m_target->filePath("dl");
    const QString moved = m_target->filePath("moved");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(writeFile(dir + "/f.bin", "the old file"));
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    LogCollector log(m_http.get());
    download(m_hostile.url("/moving/f.bin"), dir);
    // Its part file has "hello" in it.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // Exactly one part file, holding the 5 bytes of "hello", shows that the body is being
            // written to disk before the rename.
            const QStringList parts = QDir(dir).entryList({"f.bin.*.part"}, QDir::Files | QDir::Hidden);
            return parts.size() == 1 && QFileInfo(dir + "/" + parts.first()).size() == 5;
        }(),
        60000);
    // Renamed while the part file is open; then go lets the peer finish.
    QVERIFY(QDir().rename(dir, moved));
    QVERIFY(writeFile(go, ""));
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 60000);
    QVERIFY(done.at(0).at(2).toString().isEmpty());
    QVERIFY2(log.contains("the folder was moved or removed while the file was written"), qPrintable(log.lines().join("")));
    // The old folder path is not created again.
    QVERIFY(!QFileInfo::exists(dir));
    // The moved folder keeps only the old file, with no part file and no new f.bin.
    QCOMPARE(filesBelow(moved), QStringList{moved + "/f.bin"});
    QCOMPARE(readFile(moved + "/f.bin"), QByteArray("the old file"));
}

void TestQorHttpDownload::slowDiskHoldsTheServerBack_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("chunked");   // closed by the server right behind its last chunk
    // Each row sends more than twice the queue's cap to a stopped disk: with a length, over TLS,
    // or in chunks.
    QTest::newRow("a length") << "http" << false;
    QTest::newRow("a length, TLS") << "https" << false;
    QTest::newRow("chunks") << "http" << true;
}

// A disk that has stopped (its writes wait at a gate) while the body comes
// at loopback speed: what waits for the disk stays within the queue's cap,
// the server is held back meanwhile, and the file is whole once the disk
// goes on.
void TestQorHttpDownload::slowDiskHoldsTheServerBack()
{
    QFETCH(QString, scheme);
    QFETCH(bool, chunked);
    // The cap on bytes waiting for the disk, in the download code.
    const qint64 cap = qor_httpdownloadwire::kQueueCapBytes;
    const int chunkSize = 256 * 1024;
    // Enough chunks to exceed twice the cap; for a cap of 8 MiB this is 64 + 3 = 67 chunks of 256
    // KiB.
    const int chunks = int(2 * cap / chunkSize) + 3;
    QByteArray body;
    if (chunked) {
        // Chunk i is filled with the letter a + i % 26, so out-of-order chunks would not compare
        // equal.
        for (int i = 0; i < chunks; ++i)
            body += QByteArray(chunkSize, char(0x61 + i % 26));
        m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/files/"}, {"response", QJsonObject{
            {"chunked", QJsonObject{{"chunks", chunks}, {"size", chunkSize}, {"tail", "0\r\n\r\n"}}}}}}}}});
    } else {
        // Twice the cap plus 4321 bytes, with the length given in the head.
        body = pattern(int(2 * cap) + 4321, 9);
        QVERIFY(writeFile(m_served.filePath("large.bin"), body));
    }
    // While the gate file exists, writes to the mounted folder wait.
    const QString gate = m_target->filePath("stopped");
    QVERIFY(writeFile(gate, ""));
    SlowDisk disk;
    // An empty return means the mount worked; otherwise it is the error text.
    const QString mounted = disk.mount(m_target->filePath("backing"), m_target->filePath("disk"), 0, gate);
    QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
    // The gate is removed on any exit, so a failed check does not leave the disk stopped.
    const auto openGate = qScopeGuard([&] { QFile::remove(gate); });

    // Clears the hold-back count and the high-water mark left by earlier rows.
    qor_httpdownloadwire::resetQueueProbeForTest();
    QueuedSignalSpy done(m_http.get(), &qor_http::sigDownloadDoneRep);
    LogCollector log(m_http.get());
    download(m_fake.base(scheme) + "/files/large.bin", m_target->filePath("disk"));
    // Waits until the reading is held back, the queue passes the cap, or the download ends,
    // whichever comes first; the checks below then tell which.
    QTRY_VERIFY_WITH_TIMEOUT(qor_httpdownloadwire::holdBacksForTest() > 0
                                 || qor_httpdownloadwire::queueHighWaterForTest() > cap || done.count() > 0,
                             60000);
    QVERIFY2(done.count() == 0, qPrintable("it ended before the disk went on: " + log.lines().join("")));
    // The queue filled to exactly its cap and no further.
    QCOMPARE(qor_httpdownloadwire::queueHighWaterForTest(), cap);
    QVERIFY2(qor_httpdownloadwire::holdBacksForTest() > 0, "the download never stopped reading for its stopped disk");
    // Opening the gate lets the writes go on.
    QVERIFY(QFile::remove(gate));
    // 120 s covers writing more than twice the cap once the disk runs again.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 120000);
    const QString path = done.at(0).at(2).toString();
    QCOMPARE(path, m_target->filePath("disk/large.bin"));
    QVERIFY2(readFile(path) == body, "the file is not the server's");
    // The cap also held while the queue drained.
    QVERIFY(qor_httpdownloadwire::queueHighWaterForTest() <= cap);
}

QTEST_GUILESS_MAIN(TestQorHttpDownload)
#include "tst_qor_http_download.moc"
