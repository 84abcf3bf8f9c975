// What stands at a name (a link, a second link, a FIFO, a folder) never
// carries a write elsewhere nor blocks the caller.
#include "safe_file.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Reads the file through its path, following links; the "<missing>" marker makes a missing or
// unreadable file fail any comparison with expected content instead of passing as empty.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Truncates so the file holds exactly `content` afterwards. A failed QVERIFY here records the
// failure and returns from this helper only, so the calling test goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// lstat describes the entry itself, never what a link points to, so tests can see a link's type, a
// second link's count and an entry's inode. The result is not checked: for a missing entry the
// zeroed struct comes back (inode 0, and S_ISREG false on mode 0).
struct stat lstatOf(const QString& path)
{
    struct stat st
    { };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// A file size limit of 4 KiB for as long as it lives: writes beyond it fail
// with EFBIG, as a full disk fails them.
class SmallFileLimit
{
public:
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; with the
    // signal ignored, the write fails with EFBIG instead. Only the soft limit is lowered, and the
    // hard limit is kept, so the old limit can be set again.
    SmallFileLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // The handler in force before is kept so the destructor can put it back.
        m_previous = std::signal(SIGXFSZ, SIG_IGN);
        // Starts from the current limits so only rlim_cur changes; rlim_max stays as it was.
        struct rlimit small = m_old;
        small.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Lifts the limit before the handler returns, so no write after this point can raise SIGXFSZ
    // under the default action.
    ~SmallFileLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_previous);
    }
    // Not copyable: a copy would restore the limit and handler a second time when it is destroyed.
    SmallFileLimit(const SmallFileLimit&) = delete;
    SmallFileLimit& operator=(const SmallFileLimit&) = delete;

private:
    // The limits in force before construction, given back by the destructor.
    struct rlimit m_old
    { };
    void (*m_previous)(int) = nullptr;
};

} // namespace

// QtTest calls init() before each test function and, for data-driven tests, before each row, so
// every row starts in a new temporary folder with the outside file holding its first content.
class TestSafeFile : public QObject
{
    Q_OBJECT

private slots:
    // Closes the previous folder descriptor, then makes a new temporary tree and opens its
    // "inside" folder.
    void init();
    void openAtRefusesWhatIsNotOneRegularFile_data();
    void openAtRefusesWhatIsNotOneRegularFile();
    void createAtReplacesWhatStandsThere_data();
    void createAtReplacesWhatStandsThere();
    void openOrCreateKeepsOnlyAPlainFile();
    void createNewLeavesWhatStandsThere_data();
    void createNewLeavesWhatStandsThere();
    void pathFormsTreatTheLastNameAlike();
    void readAtIsCappedAndNeverBlocks();
    void appendPathAddsToOnePlainFile_data();
    void appendPathAddsToOnePlainFile();
    void appenderFollowsItsName_data();
    void appenderFollowsItsName();
    void appenderReportsAFailedWrite();
    void replacementKeepsTheTargetUntilCommit();
    void replacementOverLinksLeavesOutsideFilesAlone();
    void replacementReportsAFullDisk();
    void replacementTouchesOnlyItsOwnFile_data();
    void replacementTouchesOnlyItsOwnFile();
    void replacementInAHeldFolderStaysThere();
    void replacementSweepsOnlyLeftPartFiles_data();
    void replacementSweepsOnlyLeftPartFiles();
    void partFilesOfOneNameStartTogether_data();
    void partFilesOfOneNameStartTogether();
    void replacementFailsWhenItsFolderMoves_data();
    void replacementFailsWhenItsFolderMoves();
    void renameAtNeverReplacesUnlessAsked_data();
    void renameAtNeverReplacesUnlessAsked();
    void renamePathMovesBetweenFolders();
    void writeSettingsKeepsOtherMembers_data();
    void writeSettingsKeepsOtherMembers();
    void commitKeepingMovesTheOldFileAside_data();
    void commitKeepingMovesTheOldFileAside();
    void openFolderBelowFollowsNoLink_data();
    void openFolderBelowFollowsNoLink();
    void pathsWithANulAreRefused_data();
    void pathsWithANulAreRefused();
    void refusedNameIsToldOnlyForItsCause_data();
    void refusedNameIsToldOnlyForItsCause();

private:
    // Makes `kind` at `name` in the folder: "file", "symlink" and "hardlink"
    // (both to the outside file), "dangling", "fifo", "folder", "missing".
    void make(const QString& kind, const QString& name);

    // Resetting it destroys the previous QTemporaryDir, which removes that tree and everything a
    // row left in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The folder where entries are made and the calls under test work; each test names entries
    // below it.
    QString m_folder;
    // A file beside the folder that "symlink" and "hardlink" entries point to; tests check it
    // keeps "outside content" and, where it matters, one link, proving no write went through a
    // link.
    QString m_outside;
    // Opened in init() and closed at the start of the next init(), so each row gets the descriptor
    // of its own folder.
    int m_folderFd = -1;
};

void TestSafeFile::init()
{
    // The descriptor of the previous row's folder is closed before that folder's tree goes away.
    if (m_folderFd >= 0)
        ::close(m_folderFd);
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_folder = m_dir->filePath(QStringLiteral("inside"));
    QVERIFY(QDir().mkpath(m_folder));
    m_outside = m_dir->filePath(QStringLiteral("outside.txt"));
    writeFile(m_outside, "outside content");
    // Opened with the path call, so the folder-descriptor calls of every test work on this folder.
    m_folderFd = SafeFile::openFolder(m_folder);
    QVERIFY(m_folderFd >= 0);
}

// A kind that matches no branch, "missing" among them, makes nothing, which leaves the name free.
// "hardlink" raises the outside file's link count to 2; "dangling" points at "nowhere" in the
// temporary tree, which tests check is never created.
void TestSafeFile::make(const QString& kind, const QString& name)
{
    const QString path = m_folder + QLatin1Char('/') + name;
    const QByteArray encoded = QFile::encodeName(path);
    if (kind == QLatin1String("file"))
        writeFile(path, "own content");
    else if (kind == QLatin1String("symlink"))
        QVERIFY(::symlink(QFile::encodeName(m_outside).constData(), encoded.constData()) == 0);
    else if (kind == QLatin1String("dangling"))
        QVERIFY(::symlink(QFile::encodeName(m_dir->filePath("nowhere")).constData(), encoded.constData()) == 0);
    else if (kind == QLatin1String("hardlink"))
        QVERIFY(::link(QFile::encodeName(m_outside).constData(), encoded.constData()) == 0);
    else if (kind == QLatin1String("fifo"))
        QVERIFY(::mkfifo(encoded.constData(), 0600) == 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));
}

// The error column is the errno the open must fail with, or 0 when it must succeed.
void TestSafeFile::openAtRefusesWhatIsNotOneRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("error"); // 0: opened

    // O_TRUNC makes any write that reached the outside file visible at once, as an emptied file.
    const int write = O_WRONLY | O_TRUNC;
    QTest::newRow("file, write") << "file" << write << 0;
    QTest::newRow("file, read") << "file" << int(O_RDONLY) << 0;
    QTest::newRow("symlink, write") << "symlink" << write << int(ELOOP);
    QTest::newRow("symlink, read") << "symlink" << int(O_RDONLY) << int(ELOOP);
    QTest::newRow("hard link, write") << "hardlink" << write << int(EMLINK);
    QTest::newRow("hard link, append") << "hardlink" << int(O_RDWR | O_APPEND) << int(EMLINK);
    // The one-link rule holds only for writing, so reading through a second link is allowed.
    QTest::newRow("hard link, read") << "hardlink" << int(O_RDONLY) << 0;
    QTest::newRow("fifo, read") << "fifo" << int(O_RDONLY) << int(EINVAL);
    QTest::newRow("fifo, read-write") << "fifo" << int(O_RDWR) << int(EINVAL);
    // A folder is refused with EISDIR, not with the EINVAL a fifo gets.
    QTest::newRow("folder, read") << "folder" << int(O_RDONLY) << int(EISDIR);
    QTest::newRow("missing, write") << "missing" << write << int(ENOENT);
}

// Each row makes one kind of entry named "entry" and checks the errno, the reason text, whether
// the result blocks, and that the outside file is unchanged.
void TestSafeFile::openAtRefusesWhatIsNotOneRegularFile()
{
    QFETCH(QString, kind);
    QFETCH(int, flags);
    QFETCH(int, error);
    make(kind, QStringLiteral("entry"));

    QString why;
    const int fd = SafeFile::openAt(m_folderFd, QStringLiteral("entry"), flags, &why);
    // errno is taken right after the call, before close() can change it.
    const int code = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // The entry is looked at through a nonblocking open, but the descriptor handed back must
        // be blocking.
        QVERIFY(!(::fcntl(fd, F_GETFL) & O_NONBLOCK));
        ::close(fd);
    }
    QCOMPARE(code, error);
    // Every refusal names the entry first, as "entry: <reason>".
    if (error != 0)
        QVERIFY2(why.startsWith(QLatin1String("entry: ")), qPrintable(why));
    // O_TRUNC reached no file but our own.
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
}

// No folder row: createAt removes anything but a folder, and that case is tested in
// openOrCreateKeepsOnlyAPlainFile.
void TestSafeFile::createAtReplacesWhatStandsThere_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"missing", "file", "symlink", "dangling", "hardlink", "fifo"})
        QTest::newRow(kind) << kind;
}

// Whatever stood at the name, it must end up as a new regular file with one link that holds only
// what was written.
void TestSafeFile::createAtReplacesWhatStandsThere()
{
    QFETCH(QString, kind);
    make(kind, QStringLiteral("entry"));

    // For "missing" nothing is removed and the file is simply made.
    const int fd = SafeFile::createAt(m_folderFd, QStringLiteral("entry"), O_WRONLY, 0600);
    QVERIFY(fd >= 0);
    QVERIFY(SafeFile::writeAll(fd, "new", 3));
    QCOMPARE(::close(fd), 0);

    const struct stat st = lstatOf(m_folder + QStringLiteral("/entry"));
    QVERIFY(S_ISREG(st.st_mode));
    // One link proves that in the "hardlink" row the entry was replaced, not written through into
    // the outside file.
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(contentOf(m_folder + QStringLiteral("/entry")), QByteArray("new"));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    // A create that followed the dangling link would have made "nowhere"; it must still not exist.
    QVERIFY(!QFileInfo::exists(m_dir->filePath("nowhere")));
}

// An entry is kept only when it is a regular file with one link; anything else is replaced, except
// a folder, which is refused.
void TestSafeFile::openOrCreateKeepsOnlyAPlainFile()
{
    make(QStringLiteral("file"), QStringLiteral("plain"));
    make(QStringLiteral("hardlink"), QStringLiteral("linked"));
    make(QStringLiteral("folder"), QStringLiteral("folder"));

    // Starts true so the check below proves the call set it to false for a file it kept.
    bool fresh = true;
    int fd = SafeFile::openOrCreateAt(m_folderFd, QStringLiteral("plain"), O_RDWR, 0600, &fresh);
    QVERIFY(fd >= 0);
    // The plain file was opened as it stood, and its content is untouched because no O_TRUNC was
    // asked.
    QVERIFY(!fresh);
    ::close(fd);
    QCOMPARE(contentOf(m_folder + QStringLiteral("/plain")), QByteArray("own content"));

    // "linked" has two links, so it is removed and made again: fresh is true and the append starts
    // from an empty file.
    fd = SafeFile::openOrCreateAt(m_folderFd, QStringLiteral("linked"), O_RDWR | O_APPEND, 0600, &fresh);
    QVERIFY(fd >= 0);
    QVERIFY(fresh);
    QVERIFY(SafeFile::writeAll(fd, "appended", 8));
    ::close(fd);
    QCOMPARE(contentOf(m_folder + QStringLiteral("/linked")), QByteArray("appended"));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    // Back to one link: removing the entry took away the second link to the outside file.
    QCOMPARE(int(lstatOf(m_outside).st_nlink), 1);

    // A folder is never removed to make room.
    QCOMPARE(SafeFile::openOrCreateAt(m_folderFd, QStringLiteral("folder"), O_RDWR, 0600), -1);
    // errno is read straight after the failed call, before anything else can change it.
    QCOMPARE(errno, EISDIR);
    QVERIFY(QFileInfo(m_folder + QStringLiteral("/folder")).isDir());
}

void TestSafeFile::createNewLeavesWhatStandsThere_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"missing", "file", "symlink", "dangling", "hardlink", "fifo", "folder"})
        QTest::newRow(kind) << kind;
}

// Unlike createAt, whatever stands at the name stays as it is; only a missing name gets a new
// file.
void TestSafeFile::createNewLeavesWhatStandsThere()
{
    QFETCH(QString, kind);
    make(kind, QStringLiteral("entry"));
    // For "missing" this is the zeroed result, used only by the other rows.
    const struct stat before = lstatOf(m_folder + QStringLiteral("/entry"));

    QString why;
    const int fd = SafeFile::createNewAt(m_folderFd, QStringLiteral("entry"), O_WRONLY, 0600, &why);
    if (kind == QLatin1String("missing")) {
        QVERIFY2(fd >= 0, qPrintable(why));
        QVERIFY(SafeFile::writeAll(fd, "new", 3));
        QCOMPARE(::close(fd), 0);
        QCOMPARE(contentOf(m_folder + QStringLiteral("/entry")), QByteArray("new"));
        return;
    }
    // Every kind but "missing" fails with EEXIST, the dangling link and the folder among them.
    QCOMPARE(fd, -1);
    QCOMPARE(errno, EEXIST);
    QVERIFY2(why.startsWith(QLatin1String("entry: ")), qPrintable(why));
    // The same inode before and after shows the entry itself was neither replaced nor removed.
    QCOMPARE(lstatOf(m_folder + QStringLiteral("/entry")).st_ino, before.st_ino);
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("nowhere")));
}

// The path calls follow the folders before the name as given and treat only the last name as the
// folder-descriptor calls do.
void TestSafeFile::pathFormsTreatTheLastNameAlike()
{
    make(QStringLiteral("symlink"), QStringLiteral("log"));
    make(QStringLiteral("file"), QStringLiteral("taken"));
    bool fresh = false;
    QString why;
    // The link at "log" is replaced by a new file, so fresh is true and the outside file gets no
    // line.
    int fd = SafeFile::openOrCreatePath(m_folder + QStringLiteral("/log"), O_WRONLY | O_APPEND, 0600, &fresh, &why);
    QVERIFY2(fd >= 0, qPrintable(why));
    QVERIFY(fresh);
    QVERIFY(SafeFile::writeAll(fd, "line", 4));
    ::close(fd);
    QVERIFY(S_ISREG(lstatOf(m_folder + QStringLiteral("/log")).st_mode));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));

    // An existing plain file counts as taken, and its content stays.
    fd = SafeFile::createNewPath(m_folder + QStringLiteral("/taken"), O_WRONLY, 0600, &why);
    QCOMPARE(fd, -1);
    QCOMPARE(errno, EEXIST);
    QCOMPARE(contentOf(m_folder + QStringLiteral("/taken")), QByteArray("own content"));
    // The folder "none" does not exist and is not made, so the call fails with ENOENT.
    QCOMPARE(SafeFile::openOrCreatePath(m_dir->filePath(QStringLiteral("none/x")), O_WRONLY, 0600), -1);
    QCOMPARE(errno, ENOENT);
}

// "own content" is 11 bytes. A cap of 11 reads it whole; a cap of 10 refuses it with EFBIG and
// leaves `out` empty even though the read before filled it.
void TestSafeFile::readAtIsCappedAndNeverBlocks()
{
    make(QStringLiteral("file"), QStringLiteral("small"));
    make(QStringLiteral("fifo"), QStringLiteral("fifo"));
    make(QStringLiteral("symlink"), QStringLiteral("link"));

    QByteArray out;
    QVERIFY(SafeFile::readAt(m_folderFd, QStringLiteral("small"), 11, out));
    QCOMPARE(out, QByteArray("own content"));
    QVERIFY(!SafeFile::readAt(m_folderFd, QStringLiteral("small"), 10, out));
    QCOMPARE(errno, EFBIG);
    QVERIFY(out.isEmpty());
    // No writer holds the fifo, yet the read returns at once with EINVAL instead of waiting.
    QVERIFY(!SafeFile::readAt(m_folderFd, QStringLiteral("fifo"), 100, out));
    QCOMPARE(errno, EINVAL);
    QVERIFY(!SafeFile::readPath(m_folder + QStringLiteral("/link"), 100, out));
    QCOMPARE(errno, ELOOP);
}

// The "after" column is the content at the path when done: the line is appended to a plain file,
// while a second link, a link or a fifo is replaced by a new file that holds only the line.
void TestSafeFile::appendPathAddsToOnePlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("missing") << "missing" << QByteArray("line\n");
    // "own content" has no newline at its end, so the line follows it on the same line.
    QTest::newRow("a file") << "file" << QByteArray("own contentline\n");
    QTest::newRow("a hard link") << "hardlink" << QByteArray("line\n");
    QTest::newRow("a symbolic link") << "symlink" << QByteArray("line\n");
    QTest::newRow("a fifo") << "fifo" << QByteArray("line\n");
}

// After the append, the name must hold a regular file, and the outside file must keep its content
// and its one link.
void TestSafeFile::appendPathAddsToOnePlainFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, after);
    make(kind, QStringLiteral("log"));
    const QString path = m_folder + QStringLiteral("/log");
    QString why;
    QVERIFY2(SafeFile::appendPath(path, "line\n", 0640, &why), qPrintable(why));
    QCOMPARE(contentOf(path), after);
    QVERIFY(S_ISREG(lstatOf(path).st_mode));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    QCOMPARE(int(lstatOf(m_outside).st_nlink), 1);
}

// Each row changes the log's name between two appends while the Appender still holds the first
// file open.
void TestSafeFile::appenderFollowsItsName_data()
{
    // What happens to the name between two lines of a log held open.
    QTest::addColumn<QString>("between");
    QTest::addColumn<QByteArray>("after"); // the file under the name at the end
    QTest::newRow("nothing") << "nothing" << QByteArray("one\ntwo\n");
    QTest::newRow("renamed away (rotated)") << "renamed" << QByteArray("two\n");
    QTest::newRow("removed") << "removed" << QByteArray("two\n");
    QTest::newRow("a second link to it") << "linked" << QByteArray("two\n");
    QTest::newRow("a symbolic link in its place") << "symlink" << QByteArray("two\n");
    QTest::newRow("a hard link in its place") << "hardlink" << QByteArray("two\n");
    QTest::newRow("a fifo in its place") << "fifo" << QByteArray("two\n");
}

// The Appender writes its first line, the name is changed, and the second line must land only in
// the plain file the name then holds.
void TestSafeFile::appenderFollowsItsName()
{
    QFETCH(QString, between);
    QFETCH(QByteArray, after);
    const QString path = m_folder + QStringLiteral("/log");
    // Outside the folder, so the entry list of the folder is not affected by it.
    const QString aside = m_dir->filePath(QStringLiteral("aside"));
    SafeFile::Appender log;
    QString why;
    // The first append opens the file and keeps it open.
    QVERIFY2(log.append(path, "one\n", 0640, &why), qPrintable(why));
    const QByteArray encoded = QFile::encodeName(path);
    if (between == QLatin1String("renamed")) {
        // The held file moves to "aside": the name is now missing, so the next append makes a new
        // file.
        QVERIFY(::rename(encoded.constData(), QFile::encodeName(aside).constData()) == 0);
    } else if (between == QLatin1String("linked")) {
        // The held file now has two links, so it no longer counts as the one file under its name
        // and a new file is made; the old one stays at "aside".
        QVERIFY(::link(encoded.constData(), QFile::encodeName(aside).constData()) == 0);
    } else if (between != QLatin1String("nothing")) {
        // For "removed", make() makes nothing, which leaves the name missing; the other rows put
        // their kind in its place.
        QVERIFY(::unlink(encoded.constData()) == 0);
        make(between, QStringLiteral("log"));
    }
    QVERIFY2(log.append(path, "two\n", 0640, &why), qPrintable(why));
    // The second line is in the one plain file the name holds now, and
    // nowhere else: not in the file that went away or that is shared.
    QCOMPARE(contentOf(path), after);
    QVERIFY(S_ISREG(lstatOf(path).st_mode));
    // Checked because in the "linked" row the old file still has two links until the appender
    // replaces the name.
    QCOMPARE(int(lstatOf(path).st_nlink), 1);
    // The first line stays only in the file that went away, and the second never reaches it.
    if (between == QLatin1String("renamed") || between == QLatin1String("linked"))
        QCOMPARE(contentOf(aside), QByteArray("one\n"));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
}

// A failed write must be reported with the reason, and the held file must still take later lines.
void TestSafeFile::appenderReportsAFailedWrite()
{
    // The file held open between lines: a write that fails (a file size
    // limit fails it as a full disk does) is reported, not taken as written.
    const QString path = m_folder + QStringLiteral("/log");
    SafeFile::Appender log;
    QString why;
    QVERIFY2(log.append(path, "one\n", 0640, &why), qPrintable(why));
    // The lambda ends the limit's lifetime before the next append, so only this one write runs
    // under 4 KiB.
    const bool wrote = [&] {
        const SmallFileLimit limit;
        // The file holds 4 bytes, so an 8192-byte line passes the 4096 limit and the write fails
        // with EFBIG.
        return log.append(path, QByteArray(8192, 'x'), 0640, &why);
    }();
    QVERIFY(!wrote);
    QVERIFY2(why.contains(QLatin1String("too large")), qPrintable(why));
    QVERIFY2(log.append(path, "two\n", 0640, &why), qPrintable(why));
    QVERIFY2(log.close(&why), qPrintable(why));
    // Only the start and the end are checked, so whatever part of the long line got in before the
    // limit is allowed between them.
    QVERIFY(contentOf(path).startsWith("one\n"));
    QVERIFY(contentOf(path).endsWith("two\n"));
}

// The target keeps its old content while the temporary file is written, a Replacement dropped
// without commit leaves nothing behind, and replace() sets the mode less the umask.
void TestSafeFile::replacementKeepsTheTargetUntilCommit()
{
    const QString target = m_folder + QStringLiteral("/list.json");
    writeFile(target, "old");
    {
        SafeFile::Replacement file(target);
        QVERIFY(file.open());
        QVERIFY(file.write("new content"));
        QCOMPARE(contentOf(target), QByteArray("old"));
        QVERIFY(QFileInfo::exists(file.tempPath()));
        // Dropped without commit: the target stays, the temporary file goes.
    }
    QCOMPARE(contentOf(target), QByteArray("old"));
    // Only the target is left: the destructor removed the ".part" file.
    QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList {QStringLiteral("list.json")});

    QString why;
    QVERIFY2(SafeFile::Replacement::replace(target, "new content", &why, 0640), qPrintable(why));
    QCOMPARE(contentOf(target), QByteArray("new content"));
    // umask(umask(0)) reads the current umask and puts it back. With 022 the expected mode is 0640
    // & ~022 = 0640; with 077 it is 0600.
    QCOMPARE(int(lstatOf(target).st_mode & 0777), 0640 & ~int(::umask(::umask(0))));
    QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList {QStringLiteral("list.json")});

    // Writers beside each other take names of their own.
    const QString unique = SafeFile::Replacement::uniqueTempName(target);
    QVERIFY(unique.startsWith(QLatin1String("list.json.")) && unique.endsWith(QLatin1String(".part")));
    // Two calls for one target give different names.
    QVERIFY(unique != SafeFile::Replacement::uniqueTempName(target));

    // A folder at the target is refused before anything is written.
    make(QStringLiteral("folder"), QStringLiteral("taken"));
    // A folder at the target is refused before anything is written, and the reason says "is a
    // folder".
    QVERIFY(!SafeFile::Replacement::replace(m_folder + QStringLiteral("/taken"), "x", &why));
    QVERIFY2(why.contains(QLatin1String("is a folder")), qPrintable(why));
}

// At each temporary name and target stands a link: "a" has a link to the outside file and a second
// link of it, "b" a dangling link and a link.
void TestSafeFile::replacementOverLinksLeavesOutsideFilesAlone()
{
    // Links at the temporary name and at the target.
    make(QStringLiteral("symlink"), QStringLiteral("a.bin.part"));
    make(QStringLiteral("hardlink"), QStringLiteral("a.bin"));
    make(QStringLiteral("dangling"), QStringLiteral("b.bin.part"));
    make(QStringLiteral("symlink"), QStringLiteral("b.bin"));
    // Each replace must remove the link at its temporary name instead of writing through it, then
    // rename the new file over the link at the target.
    for (const char* name : {"a.bin", "b.bin"}) {
        const QString target = m_folder + QLatin1Char('/') + QLatin1String(name);
        QString why;
        QVERIFY2(SafeFile::Replacement::replace(target, "downloaded", &why), qPrintable(why));
        const struct stat st = lstatOf(target);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(int(st.st_nlink), 1);
        QCOMPARE(contentOf(target), QByteArray("downloaded"));
    }
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    // The dangling ".part" link was not followed, so "nowhere" was never created.
    QVERIFY(!QFileInfo::exists(m_dir->filePath("nowhere")));
}

// The folder is the one walked, whatever its path names by the time the
// file is written.
void TestSafeFile::replacementInAHeldFolderStaysThere()
{
    // The folder is renamed to "moved" and a link to "elsewhere" takes its path.
    const QString moved = m_dir->filePath(QStringLiteral("moved"));
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    // Made while the folder is still at its path; it keeps a descriptor of its own to that folder.
    SafeFile::Replacement file(m_folderFd, QStringLiteral("list.json"));
    QVERIFY(QDir().rename(m_folder, moved));
    QVERIFY(QFile::link(elsewhere, m_folder));
    // open, write and commit all work in the folder held by descriptor, now at "moved", not
    // through the link now at its old path.
    QVERIFY2(file.open() && file.write("held") && file.commit(), qPrintable(file.errorString()));
    QCOMPARE(contentOf(moved + QStringLiteral("/list.json")), QByteArray("held"));
    // The link at the old path led here, and nothing was written through it.
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(moved).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList {QStringLiteral("list.json")});

    // No folder: nothing to open.
    SafeFile::Replacement none(-1, QStringLiteral("list.json"));
    QVERIFY(!none.open());
    QVERIFY(!none.errorString().isEmpty());
}

// A write that fails for lack of room leaves the target with its old content and removes the
// temporary file.
void TestSafeFile::replacementReportsAFullDisk()
{
    // A file size limit fails writes beyond it with EFBIG, as a full disk fails them.
    const QString target = m_folder + QStringLiteral("/big.bin");
    writeFile(target, "old");
    SafeFile::Replacement file(target);
    bool opened = false;
    const bool wrote = [&] {
        const SmallFileLimit limit;
        // Opening makes an empty file, which the 4096-byte limit allows.
        opened = file.open();
        // 8192 bytes pass the limit, so the write fails.
        return opened && file.write(QByteArray(8192, 'x'));
    }();

    QVERIFY(opened);
    QVERIFY(!wrote);
    QVERIFY2(file.errorString().contains(QLatin1String("write failed")), qPrintable(file.errorString()));
    // After a failed write, commit() refuses, and the target keeps "old".
    QVERIFY(!file.commit());
    QCOMPARE(contentOf(target), QByteArray("old"));
    // The temporary file is gone by the time commit() returns.
    QVERIFY(!QFileInfo::exists(file.tempPath()));
}

void TestSafeFile::replacementTouchesOnlyItsOwnFile_data()
{
    // Another writer's file under the temporary name: there before openNew,
    // or put there (renamed over ours) before commit or discard.
    QTest::addColumn<QString>("when");
    // The other writer's file stands at the name before openNew(), which removes nothing and must
    // fail.
    QTest::newRow("before openNew") << "open";
    // After our file is written, another file is renamed over its name; commit() or discard() must
    // see it is not ours and leave it.
    QTest::newRow("before commit") << "commit";
    QTest::newRow("before discard") << "discard";
}

// The object checks that the temporary name still holds the file it made, so it never renames or
// removes another writer's file.
void TestSafeFile::replacementTouchesOnlyItsOwnFile()
{
    QFETCH(QString, when);
    const QString target = m_folder + QStringLiteral("/f.bin");
    writeFile(target, "old");
    const QString temp = SafeFile::Replacement::uniqueTempName(target);
    const QString tempPath = m_folder + QLatin1Char('/') + temp;
    SafeFile::Replacement file(target, temp);
    if (when == "open") {
        writeFile(tempPath, "another's");
        // openNew() fails because something stands at the name, and that file is left as it was.
        QVERIFY(!file.openNew());
    } else {
        QVERIFY(file.openNew());
        QVERIFY(file.write(QByteArray("mine")));
        writeFile(m_folder + QStringLiteral("/other"), "another's");
        // rename() replaces our entry with the other file, so the name now holds a file with
        // another inode.
        QCOMPARE(std::rename(qPrintable(m_folder + QStringLiteral("/other")), qPrintable(tempPath)), 0);
        if (when == "commit")
            QVERIFY(!file.commit());
        else
            file.discard();
    }
    // Neither commit nor discard touched the target or the file now at the temporary name.
    QCOMPARE(contentOf(target), QByteArray("old"));
    QCOMPARE(contentOf(tempPath), QByteArray("another's"));
}

// swept is true only where the part file is a plain file of this target's name with no writer
// holding it; held files, links, fifos, folders and other names stay.
void TestSafeFile::replacementSweepsOnlyLeftPartFiles_data()
{
    QTest::addColumn<QString>("kind"); // as make() makes it, or "held": a file a writer holds
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("swept");
    QTest::newRow("left by a killed writer") << "file" << "f.bin.k3x9a0.part" << true;
    QTest::newRow("held by a living writer") << "held" << "f.bin.k3x9a0.part" << false;
    QTest::newRow("a link under such a name") << "symlink" << "f.bin.k3x9a0.part" << false;
    QTest::newRow("a second link of another file") << "hardlink" << "f.bin.k3x9a0.part" << false;
    QTest::newRow("a fifo") << "fifo" << "f.bin.k3x9a0.part" << false;
    QTest::newRow("a folder") << "folder" << "f.bin.k3x9a0.part" << false;
    QTest::newRow("another name's part") << "file" << "g.bin.k3x9a0.part" << false;
    QTest::newRow("a longer name's part") << "file" << "f.bin.x.k3x9a0.part" << false;
    QTest::newRow("the one default part name") << "file" << "f.bin.part" << false;
    QTest::newRow("not a writer's number") << "file" << "f.bin.K3-X.part" << false;
    // Where a writer makes its part file before it locks it and names it.
    QTest::newRow("a staging file left by a killed writer") << "file" << ".f.bin.k3x9a0.part.7z2.new" << true;
    QTest::newRow("a staging file held by a living writer") << "held staging" << ".f.bin.k3x9a0.part.7z2.new" << false;
    QTest::newRow("another name's staging file") << "file" << ".g.bin.k3x9a0.part.7z2.new" << false;
    QTest::newRow("a hidden file of the same shape") << "file" << ".f.bin.part.new" << false;
}

// A writer opening under a unique name sweeps left part files of its target; the test then checks
// which entry is still there.
void TestSafeFile::replacementSweepsOnlyLeftPartFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(bool, swept);
    const QString target = m_folder + QStringLiteral("/f.bin");
    const QString path = m_folder + QLatin1Char('/') + name;
    writeFile(target, "old");
    // A living writer (`other`) holds its part file; a second writer commits meanwhile, and the
    // held file must survive for `other` to commit after it.
    if (kind == QLatin1String("held")) {
        SafeFile::Replacement other(target, name);
        QVERIFY(other.openNew());
        QVERIFY(other.write(QByteArray("another writer's")));
        {
            SafeFile::Replacement file(target, SafeFile::Replacement::uniqueTempName(target));
            QVERIFY(file.openNew());
            QVERIFY(file.write(QByteArray("new")));
            QVERIFY(file.commit());
        }
        QCOMPARE(contentOf(path), QByteArray("another writer's"));
        // The held writer's commit still works after the other writer swept, so its file was left
        // where it was.
        QVERIFY(other.commit());
        QCOMPARE(contentOf(target), QByteArray("another writer's"));
        return;
    }
    int held = -1;
    // The test itself holds an exclusive flock on the staging file, as a living writer would, so
    // it must not be swept.
    if (kind == QLatin1String("held staging")) {
        writeFile(path, "a writer's");
        held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    } else {
        make(kind, name);
    }
    // The sweep runs when this writer opens its file.
    SafeFile::Replacement file(target, SafeFile::Replacement::uniqueTempName(target));
    QVERIFY(file.open());
    // Its own file is held while it writes.
    const int holder = ::open(QFile::encodeName(m_folder + QLatin1Char('/') + file.tempPath().section(QLatin1Char('/'), -1))
                        .constData(),
        O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0);
    QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), -1);
    ::close(holder);
    QVERIFY(file.write(QByteArray("new")));
    QVERIFY(file.commit());
    QCOMPARE(contentOf(target), QByteArray("new"));
    struct stat st
    { };
    // lstat fails exactly when the entry was removed, so its result must match swept.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st) != 0, swept);
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    if (held >= 0)
        ::close(held);
}

void TestSafeFile::partFilesOfOneNameStartTogether_data()
{
    QTest::addColumn<bool>("openNew");
    QTest::newRow("openNew") << true;
    QTest::newRow("open") << false;
}

// Many writers open, write and commit or discard under unique names at the same time; none may
// lose its own file to another's sweep.
void TestSafeFile::partFilesOfOneNameStartTogether()
{
    // Writers of one name start at the same instant, again and again, each
    // sweeping what the others left: a part file is never taken from a
    // writer that has just made it, and nothing is left behind.
    QFETCH(bool, openNew);
    const QString target = m_folder + QStringLiteral("/f.bin");
    // 6 writers, 300 starts each.
    constexpr int kWriters = 6;
    constexpr int kStarts = 300;
    // A spin barrier: every thread waits until all 6 have arrived, so the first starts run
    // together.
    std::atomic<int> ready{0};
    std::vector<QString> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            ++ready;
            while (ready.load() < kWriters) {
            }
            // A writer stops at its first failure, which is kept to be reported after the join.
            for (int i = 0; i < kStarts && failures[size_t(w)].isEmpty(); ++i) {
                SafeFile::Replacement file(target, SafeFile::Replacement::uniqueTempName(target));
                // Odd starts commit and even ones discard; the comma expression makes a discard
                // count as success.
                if (!(openNew ? file.openNew() : file.open()) || !file.write(QByteArray(1, char('a' + w)))
                    || !((i % 2) ? file.commit() : (file.discard(), true)))
                    failures[size_t(w)] = QStringLiteral("start %1: %2").arg(i).arg(file.errorString());
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    for (const QString& failure : failures)
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Only the target remains: every part file was committed, discarded or swept.
    QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"f.bin"});
}

void TestSafeFile::replacementFailsWhenItsFolderMoves_data()
{
    // What happens to the folder while the file is written: it is renamed
    // (the path names nothing), renamed with another folder made at its path,
    // a link to elsewhere put at its path, or removed with the file in it.
    QTest::addColumn<QString>("change");
    // true runs commitKeeping, false commit.
    QTest::addColumn<bool>("keeping");   // commitKeeping, else commit
    for (const char* change : {"renamed", "another folder", "a link", "removed"}) {
        QTest::addRow("%s, commit", change) << change << false;
        QTest::addRow("%s, commitKeeping", change) << change << true;
    }
}

// The folder goes away from its path after the write; both commits must fail with the same reason
// and must not leave a file at a path that no longer holds it.
void TestSafeFile::replacementFailsWhenItsFolderMoves()
{
    QFETCH(QString, change);
    QFETCH(bool, keeping);
    const QString target = m_folder + QStringLiteral("/f.bin");
    const QString moved = m_dir->filePath(QStringLiteral("moved"));
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    writeFile(target, "old");
    SafeFile::Replacement file(target, SafeFile::Replacement::uniqueTempName(target));
    QVERIFY(file.openNew());
    QVERIFY(file.write(QByteArray("new")));
    // Every row starts by moving the folder away; the branches then put something at its old path
    // or remove it.
    QVERIFY(QDir().rename(m_folder, moved));
    if (change == "another folder") {
        QVERIFY(QDir().mkpath(m_folder));
    } else if (change == "a link") {
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, m_folder));
    } else if (change == "removed") {
        // The folder goes away together with the old target and the temporary file in it.
        QVERIFY(QDir(moved).removeRecursively());
    }
    QVERIFY(!(keeping ? file.commitKeeping(QStringLiteral("f.bin.old")) : file.commit()));
    QVERIFY2(file.errorString().contains(QLatin1String("the folder was moved or removed while the file was written")),
             qPrintable(file.errorString()));
    // Nothing remains, neither at the old path nor at "moved".
    if (change == "removed") {
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(!QFileInfo::exists(moved));
        return;
    }
    // Nothing at the path the caller would name, the moved folder as it was.
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(contentOf(moved + QStringLiteral("/f.bin")), QByteArray("old"));
    // The temporary file was removed, and commitKeeping left no "f.bin.old".
    QCOMPARE(QDir(moved).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"f.bin"});
}

void TestSafeFile::renameAtNeverReplacesUnlessAsked_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the new name
    for (const char* kind : {"missing", "file", "symlink", "dangling", "fifo", "folder"})
        QTest::newRow(kind) << kind;
}

// Without replace, any entry at the new name, even a dangling link or a fifo, makes the rename
// fail with EEXIST and stays as it was.
void TestSafeFile::renameAtNeverReplacesUnlessAsked()
{
    QFETCH(QString, kind);
    writeFile(m_folder + QStringLiteral("/list.json"), "list");
    make(kind, QStringLiteral("aside"));
    const struct stat before = lstatOf(m_folder + QStringLiteral("/aside"));

    QString why;
    const bool moved
        = SafeFile::renameAt(m_folderFd, QStringLiteral("list.json"), QStringLiteral("aside"), false, &why);
    if (kind == QLatin1String("missing")) {
        QVERIFY2(moved, qPrintable(why));
        QCOMPARE(contentOf(m_folder + QStringLiteral("/aside")), QByteArray("list"));
        QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral("/list.json")));
        return;
    }
    QVERIFY(!moved);
    QCOMPARE(errno, EEXIST);
    // The reason names the new name, the one that is taken.
    QVERIFY2(why.startsWith(QLatin1String("aside: ")), qPrintable(why));
    QCOMPARE(contentOf(m_folder + QStringLiteral("/list.json")), QByteArray("list"));
    const struct stat after = lstatOf(m_folder + QStringLiteral("/aside"));
    // The same inode shows "aside" is the same entry, untouched.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));

    // Asked to replace, a file takes the place of anything but a folder; a
    // link is renamed, not followed.
    make(QStringLiteral("symlink"), QStringLiteral("link"));
    // With replace set, the link itself is moved over "aside"; only a folder there refuses it.
    const bool replaced = SafeFile::renameAt(m_folderFd, QStringLiteral("link"), QStringLiteral("aside"), true, &why);
    QCOMPARE(replaced, kind != QLatin1String("folder"));
    // "aside" is now the link itself, not a copy of what it points to.
    if (replaced)
        QVERIFY(S_ISLNK(lstatOf(m_folder + QStringLiteral("/aside")).st_mode));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
    // "../x" is not a plain name, so the call fails with EINVAL before anything is renamed.
    QVERIFY(!SafeFile::renameAt(m_folderFd, QStringLiteral("list.json"), QStringLiteral("../x"), false));
    QCOMPARE(errno, EINVAL);
}

void TestSafeFile::renamePathMovesBetweenFolders()
{
    const QString other = m_dir->filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(other));
    writeFile(m_folder + QStringLiteral("/a.log"), "a");
    writeFile(other + QStringLiteral("/b.log"), "b");
    QString why;
    // b.log exists and replace is false: EEXIST, and b.log keeps "b".
    QVERIFY(!SafeFile::renamePath(m_folder + QStringLiteral("/a.log"), other + QStringLiteral("/b.log"), false, &why));
    QCOMPARE(errno, EEXIST);
    // The reason names the destination entry, without its folder.
    QVERIFY2(why.startsWith(QLatin1String("b.log: ")), qPrintable(why));
    QCOMPARE(contentOf(other + QStringLiteral("/b.log")), QByteArray("b"));
    QVERIFY2(SafeFile::renamePath(m_folder + QStringLiteral("/a.log"), other + QStringLiteral("/c.log"), false, &why),
        qPrintable(why));
    QCOMPARE(contentOf(other + QStringLiteral("/c.log")), QByteArray("a"));
    // A link at the new name is replaced, never followed.
    QVERIFY(QFile::link(m_outside, other + QStringLiteral("/d.log")));
    // With replace, the link at d.log is replaced by the file, and the outside file is not
    // written.
    QVERIFY2(SafeFile::renamePath(other + QStringLiteral("/c.log"), other + QStringLiteral("/d.log"), true, &why),
        qPrintable(why));
    QCOMPARE(contentOf(other + QStringLiteral("/d.log")), QByteArray("a"));
    QVERIFY(S_ISREG(lstatOf(other + QStringLiteral("/d.log")).st_mode));
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));
}

void TestSafeFile::writeSettingsKeepsOtherMembers_data()
{
    // The written column says whether the call must succeed for that kind.
    QTest::addColumn<QString>("kind"); // what stands at the settings file's name
    QTest::addColumn<bool>("written");
    QTest::newRow("missing") << "missing" << true;
    QTest::newRow("a file") << "file" << true;
    QTest::newRow("a hard link") << "hardlink" << true;
    QTest::newRow("a symbolic link") << "symlink" << false;
    QTest::newRow("a dangling link") << "dangling" << false;
    QTest::newRow("a fifo") << "fifo" << false;
    QTest::newRow("a folder") << "folder" << false;
}

// Only the given keys change, the others stay, and a link, fifo or folder at the name is refused
// with nothing changed.
void TestSafeFile::writeSettingsKeepsOtherMembers()
{
    QFETCH(QString, kind);
    QFETCH(bool, written);
    const QByteArray members = "[qor.web]\ncurrent-server=a.example\n\n[qor.general]\nloaderWizard=0\nold=1\n";
    // The outside file gets the same members, so in the "hardlink" row the settings file read
    // holds them too, and that row expects "a.example" to stay.
    writeFile(m_outside, members);
    const QString path = m_folder + QStringLiteral("/qor_default.ini");
    if (kind == QLatin1String("file")) {
        writeFile(path, members);
        // An unusual mode, to check that the file put in place keeps it.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0604), 0);
    } else {
        make(kind, QStringLiteral("qor_default.ini"));
    }
    const struct stat before = lstatOf(path);

    QString why;
    // Sets loaderWizard to 1 and removes "old".
    const bool done = SafeFile::writeSettings(path, {{QStringLiteral("qor.general/loaderWizard"), 1}},
        {QStringLiteral("qor.general/old")}, &why);
    QCOMPARE(done, written);
    // Even in the "hardlink" row the outside file is unchanged: a new file replaced the entry
    // instead of writing through it.
    QCOMPARE(contentOf(m_outside), members);
    if (!written) {
        QVERIFY(!why.isEmpty());
        // A refused write leaves the same entry at the name.
        QCOMPARE(lstatOf(path).st_ino, before.st_ino);
        return;
    }
    QVERIFY2(done, qPrintable(why));
    const struct stat after = lstatOf(path);
    QVERIFY(S_ISREG(after.st_mode));
    QCOMPARE(int(after.st_nlink), 1);
    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("qor.general/loaderWizard")).toInt(), 1);
    QVERIFY(!settings.contains(QStringLiteral("qor.general/old")));
    QCOMPARE(settings.value(QStringLiteral("qor.web/current-server")).toString(),
        kind == QLatin1String("missing") ? QString() : QStringLiteral("a.example"));
    if (kind == QLatin1String("file"))
        QCOMPARE(int(after.st_mode & 0777), 0604);
    // No temporary file is left in the folder.
    QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("qor_default.ini")});
}

void TestSafeFile::commitKeepingMovesTheOldFileAside_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the target
    for (const char* kind : {"missing", "file", "symlink", "hardlink", "folder"})
        QTest::newRow(kind) << kind;
}

// commitKeeping moves what stood at the target aside to "app.bin.old" without following it, and
// then puts the new file in place.
void TestSafeFile::commitKeepingMovesTheOldFileAside()
{
    QFETCH(QString, kind);
    const QString target = m_folder + QStringLiteral("/app.bin");
    const QString kept = m_folder + QStringLiteral("/app.bin.old");
    SafeFile::Replacement file(target, QStringLiteral("app.bin.new"));
    QVERIFY(file.open());
    QVERIFY(file.write("new program"));
    // Made after open(): a folder that comes meanwhile is found at the commit.
    make(kind, QStringLiteral("app.bin"));
    const struct stat before = lstatOf(target);
    // Starts true to prove the call sets it to false when nothing stood at the target.
    bool wasThere = true;
    const bool done = file.commitKeeping(QStringLiteral("app.bin.old"), &wasThere);
    if (kind == QLatin1String("folder")) {
        QVERIFY(!done);
        QVERIFY2(file.errorString().contains(QLatin1String("is a folder")), qPrintable(file.errorString()));
        // After the refusal the folder stays, nothing is kept, and the temporary file is gone.
        QVERIFY(QFileInfo(target).isDir());
        QVERIFY(!QFileInfo::exists(kept));
        QVERIFY(!QFileInfo::exists(file.tempPath()));
        return;
    }
    QVERIFY2(done, qPrintable(file.errorString()));
    QCOMPARE(wasThere, kind != QLatin1String("missing"));
    QCOMPARE(contentOf(target), QByteArray("new program"));
    QCOMPARE(int(lstatOf(target).st_nlink), 1);
    QVERIFY(!QFileInfo::exists(file.tempPath()));
    if (wasThere)
        QCOMPARE(lstatOf(kept).st_ino, before.st_ino); // the very entry, untouched
    else
        QVERIFY(!QFileInfo::exists(kept) && !QFileInfo(kept).isSymLink());
    QCOMPARE(contentOf(m_outside), QByteArray("outside content"));

    // Something already at the kept name: nothing is replaced, the target stays.
    SafeFile::Replacement again(target, QStringLiteral("app.bin.new"));
    QVERIFY(again.open());
    QVERIFY(again.write("newer program"));
    if (!wasThere)
        writeFile(kept, "someone's file");
    const QByteArray keptBefore = contentOf(kept);
    // Fails instead of replacing the kept entry; the target keeps the first commit's content.
    QVERIFY(!again.commitKeeping(QStringLiteral("app.bin.old")));
    QCOMPARE(contentOf(target), QByteArray("new program"));
    QCOMPARE(contentOf(kept), keptBefore);
    QVERIFY(!QFileInfo::exists(again.tempPath()));
}

void TestSafeFile::openFolderBelowFollowsNoLink_data()
{
    // The path below the folder; the error column is the expected errno, or 0 when it must open.
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("error"); // 0: opened
    QTest::newRow("a folder") << "a/b" << 0;
    QTest::newRow("the folder itself") << "" << 0;
    QTest::newRow("missing") << "a/none" << ENOENT;
    QTest::newRow("a link to a folder") << "a/out" << ELOOP;
    QTest::newRow("below a link") << "a/out/b" << ELOOP;
    QTest::newRow("a link to a file") << "a/file.lnk" << ELOOP;
    QTest::newRow("a file in the way") << "a/file/b" << ENOTDIR;
    QTest::newRow("a way up") << "a/../a" << EINVAL;
    QTest::newRow("an empty part") << "a//b" << EINVAL;
}

// Every part of the path is opened as a plain name without following links; a folder that opens
// must be the very entry at that path.
void TestSafeFile::openFolderBelowFollowsNoLink()
{
    QFETCH(QString, relative);
    QFETCH(int, error);
    // Builds a/b, a link a/out to "elsewhere" (which has its own b), a file a/file and a link
    // a/file.lnk to the outside file.
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/a/b")));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("elsewhere/b"))));
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("elsewhere")), m_folder + QStringLiteral("/a/out")));
    writeFile(m_folder + QStringLiteral("/a/file"), "a file");
    QVERIFY(QFile::link(m_outside, m_folder + QStringLiteral("/a/file.lnk")));

    QString why;
    const int fd = SafeFile::openFolderBelow(m_folderFd, relative, &why);
    if (error != 0) {
        QCOMPARE(fd, -1);
        QCOMPARE(errno, error);
        QVERIFY2(!why.isEmpty(), qPrintable(why));
        return;
    }
    QVERIFY2(fd >= 0, qPrintable(why));
    struct stat opened
    { };
    QCOMPARE(::fstat(fd, &opened), 0);
    ::close(fd);
    // An empty relative path means the folder itself.
    const struct stat there = lstatOf(relative.isEmpty() ? m_folder : m_folder + QLatin1Char('/') + relative);
    // Same inode: the descriptor is of the folder at that path, not of anything a link led to.
    QCOMPARE(opened.st_ino, there.st_ino);
}

void TestSafeFile::pathsWithANulAreRefused_data()
{
    QTest::addColumn<QString>("call");
    for (const char* call : {"openFolder", "openPath", "readPath", "appendPath", "replace", "openOrCreatePath",
             "createNewPath", "writeSettings"})
        QTest::newRow(call) << call;
}

// The system cuts a path at a NUL byte: "d\0/../../elsewhere/x" would name
// "d/x". Such a path names nothing and is refused.
void TestSafeFile::pathsWithANulAreRefused()
{
    QFETCH(QString, call);
    make(QStringLiteral("folder"), QStringLiteral("d"));
    make(QStringLiteral("file"), QStringLiteral("d/x"));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("elsewhere"))));
    // Cut at the NUL, the system would read this path as ".../d"; whole, it climbs to "elsewhere".
    const QString cut = m_folder + QStringLiteral("/d") + QChar(0) + QStringLiteral("/../../elsewhere");
    const QString path = cut + QStringLiteral("/x");
    QString why;
    QByteArray out;
    // Reset so the EINVAL checked below can only come from the call.
    errno = 0;
    bool done = false;
    if (call == QLatin1String("openFolder") || call == QLatin1String("openPath")) {
        const int fd = call == QLatin1String("openFolder") ? SafeFile::openFolder(cut, &why)
                                                           : SafeFile::openPath(path, O_WRONLY | O_TRUNC, &why);
        done = fd >= 0;
        if (done)
            ::close(fd);
    } else if (call == QLatin1String("readPath")) {
        done = SafeFile::readPath(path, 100, out, &why);
    } else if (call == QLatin1String("appendPath")) {
        done = SafeFile::appendPath(path, "line\n", 0640, &why);
    } else if (call == QLatin1String("openOrCreatePath") || call == QLatin1String("createNewPath")) {
        const int fd = call == QLatin1String("createNewPath")
            ? SafeFile::createNewPath(cut + QStringLiteral("/y"), O_WRONLY, 0600, &why)
            : SafeFile::openOrCreatePath(path, O_WRONLY | O_TRUNC, 0600, nullptr, &why);
        done = fd >= 0;
        if (done)
            ::close(fd);
    } else if (call == QLatin1String("writeSettings")) {
        done = SafeFile::writeSettings(path, {{QStringLiteral("a/b"), 1}}, {}, &why);
    } else {
        done = SafeFile::Replacement::replace(path, "new", &why);
    }
    QVERIFY(!done);
    QCOMPARE(errno, EINVAL);
    QVERIFY(out.isEmpty());
    // The file the cut path would name is unchanged, and d holds nothing new.
    QCOMPARE(contentOf(m_folder + QStringLiteral("/d/x")), QByteArray("own content"));
    QCOMPARE(QDir(m_folder + QStringLiteral("/d")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("x")});
}

void TestSafeFile::refusedNameIsToldOnlyForItsCause_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("folderRemoved");
    // The expected text names the refused character; empty when the call must return nothing.
    QTest::addColumn<QString>("told"); // empty: the system's words stay

    QTest::newRow("colon, exfat-fuse's ENOENT") << "render 12:30.png" << ENOENT << false << "':'";
    QTest::newRow("question mark, the kernel's EINVAL") << "final?.jpg" << EINVAL << false << "'?'";
    QTest::newRow("control character") << QStringLiteral("a") + QChar(1) + QStringLiteral("b") << ENOENT << false << "a control character (\\x01)";
    QTest::newRow("dot at the end") << "scene." << ENOENT << false << "a dot at the end";
    // None of the refused characters in the name, so even ENOENT gives no text.
    QTest::newRow("a name any disk takes") << "scene.max" << ENOENT << false << "";
    // EACCES is neither of the two errors a disk gives for such a name.
    QTest::newRow("another failure") << "a:b" << EACCES << false << "";
    // The folder, not the name, is what is missing.
    QTest::newRow("folder removed meanwhile") << "a:b" << ENOENT << true << "";
}

// A create that failed is told as the disk's refusal of a character only
// when the folder is there and the name holds such a character.
void TestSafeFile::refusedNameIsToldOnlyForItsCause()
{
    // With its folder gone, a failed create is not blamed on a character of the name.
    QFETCH(QString, name);
    QFETCH(int, error);
    QFETCH(bool, folderRemoved);
    QFETCH(QString, told);
    // Removed while m_folderFd stays open, so the call gets a descriptor of a folder that no
    // longer exists.
    if (folderRemoved)
        QVERIFY(QDir(m_folder).removeRecursively());
    const QString text = SafeFile::refusedNameText(m_folderFd, name, error);
    QCOMPARE(text, told.isEmpty() ? QString() : QStringLiteral("the disk there does not take %1 in a file name").arg(told));
    if (folderRemoved) {
        QString why;
        // In the removed folder the create fails, and the reason is the name followed by the
        // system's text for ENOENT, not the sentence about a refused character.
        QCOMPARE(SafeFile::createNewAt(m_folderFd, name, O_RDWR, 0600, &why), -1);
        QCOMPARE(errno, ENOENT);
        QCOMPARE(why, name + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(ENOENT)));
    }
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestSafeFile)
#include "tst_safe_file.moc"
