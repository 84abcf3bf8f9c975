/*
 * Unit tests, run under Qt Test, for the loader's update path: version comparison, request
 * parameter encoding with the token masked in logs, download file names, the private download
 * folder and per-run folders, archive listing checks, journalled installation copies and their
 * recovery after failures or kills, settings writes, the single-instance lock and a stalled
 * download. Every scenario builds its files under one temporary folder held by the test object,
 * and initTestCase points TMPDIR into it, so that what the code under test puts in the temporary
 * location lands there too. Several tests fork a child that runs a copy and is killed or stopped
 * at a numbered point, then compare the installation tree from folderTree before and after
 * recovery. The helpers at the top write and read files, wait for children, wait for the file
 * system's change-time clock to tick and list archives with 7z.
 */
#include "update_rules.h"
#include "data_files.h"
#include "folder_holder.h"
#include "folder_tree.h"
#include "install.h"
#include "loader_http.h"
#include "no_proxy.h"
#include "planted_entry.h"
#include "singleapplication.h"
#include "update.h"
#include "updateinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <tuple>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qor_loader;

// Each private slot is one test case, run in declaration order; a slot ending in _data supplies
// the rows for the slot of the same name without that suffix.
class TstLoaderUnits : public QObject {
    Q_OBJECT

private:
    // Root of every scenario folder, removed with the object; each test uses its own subfolder
    // name (several add a per-row counter), so runs do not see each other's files.
    QTemporaryDir m_dir;

    // Creates any missing parent folders first, so callers can name deep paths directly; an
    // existing file is truncated, and true comes back only when every byte was written.
    static bool writeFile(const QString &path, const QByteArray &data)
    {
        // The result is ignored; a folder that cannot be made shows up as the open below failing.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
    }

    // An unreadable or missing file gives an empty array, which the tests never expect, so such a
    // file fails the comparison.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits until a file made now gets a later status change time than
    // `path` had (the file system's clock moves in ticks); false after 10 s.
    static bool clockPassed(const QString &path)
    {
        // lstat takes the entry itself, so for a link the baseline is the link's own change time,
        // not its target's.
        struct stat old {};
        if (::lstat(QFile::encodeName(path).constData(), &old) != 0)
            return false;
        const QString probe = path + ".clock";
        // Up to 10000 tries with a 1 ms sleep each, which gives the 10 s bound of the comment
        // above.
        for (int tries = 0; tries < 10000; ++tries) {
            struct stat now {};
            if (!writeFile(probe, "") || ::lstat(QFile::encodeName(probe).constData(), &now) != 0)
                return false;
            // std::tie compares seconds first, then nanoseconds: (10, 999) against (11, 0) is
            // smaller, so only a strictly later tick ends the loop.
            if (std::tie(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) > std::tie(old.st_ctim.tv_sec, old.st_ctim.tv_nsec))
                return QFile::remove(probe);
            QTest::qSleep(1);
        }
        return false;
    }

    // A settings file with more than the launcher writes.
    static constexpr const char *kSettings
        = "[qor.appversion]\nappversion=1.0_3\nguid=g-1\nguid1=g-2\n\n[qor.general]\napptoken=T0ken\n"
          "loaderWizard=0\nlist=a, b, c\nname=\"quoted, text\"\nwide=\xe4\xb8\xad\xe6\x96\x87\n\n"
          "[BROV]\nMSS=1400\n";

    // A copy of `from` over `to` that stores version 2.0, in a child process
    // that raises `signal` at kill point `point`.
    static pid_t copyInChild(const QString &from, const QString &to, int point, int signal)
    {
        // The child runs the copy on its own; the parent only sees its pid and later its exit
        // status.
        const pid_t child = ::fork();
        if (child == 0) {
            // The kill point is set before the Install object is built, so every step of this copy
            // counts towards it.
            Install::SetKillAtPointForTest(point, signal);
            Install install;
            // The version written once the files are in place; tests read it back as "2.0" through
            // versionKey.
            install.setNewVersion("2.0");
            ::_exit(install.copyDirectoryFiles(from, to, true) ? 0 : 1);
        }
        // In the parent, the child's pid; the child itself never returns from this function.
        return child;
    }

    // Waits at most 60 s for the child to end (or, with WUNTRACED, to stop);
    // false, with the child killed, when it does not.
    static bool waitChild(pid_t child, int *status, int options = 0)
    {
        // Polls every 10 ms with WNOHANG so a hung child cannot block the test; with WUNTRACED
        // among the options a stopped child is reported too.
        for (int waited = 0; waited <= 60000; waited += 10) {
            const pid_t got = ::waitpid(child, status, WNOHANG | options);
            // Only then has status been filled in for this child.
            if (got == child)
                return true;
            // An error such as no such child; a zero result means it is still running and the loop
            // sleeps.
            if (got < 0)
                return false;
            QTest::qSleep(10);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, status, 0);
        // Reached only after the child was killed and reaped, so no zombie stays behind.
        return false;
    }

    // Runs "7z l -slt -ba", whose output has one "Path = " line per entry and no header; only
    // standard output comes back, and it is empty when 7z cannot start or gives no answer within
    // 30 s.
    static QByteArray listing(const QString &archive)
    {
        QProcess zip;
        zip.start("/usr/bin/7z", {"l", "-slt", "-ba", archive});
        zip.waitForFinished(30000);
        return zip.readAllStandardOutput();
    }

private slots:
    // Runs once, before any test slot.
    void initTestCase()
    {
        clearProxyEnvironment();
        QVERIFY(m_dir.isValid());
        // Set before anything is made under the temporary location, so privateDownloadFolder
        // resolves inside m_dir (downloadFolderIsPrivate checks exactly that path).
        qputenv("TMPDIR", QFile::encodeName(m_dir.filePath("tmp")));
        // The folder itself must exist for the download folder to be created inside it.
        QVERIFY(QDir().mkpath(m_dir.filePath("tmp")));
    }

    void versionComparison_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("newer");
        QTest::newRow("next patch") << "2.5.10" << "2.5.11" << true;
        QTest::newRow("shorter offer") << "2.5.10" << "2.5" << false;
        QTest::newRow("longer offer") << "2.5.10" << "2.5.10.1" << true;
        QTest::newRow("longer current") << "2.5.10.1" << "2.5.10" << false;
        QTest::newRow("first differing part decides") << "2.5.0" << "2.4.50" << false;
        QTest::newRow("numbers, not text") << "1.9" << "1.10" << true;
        QTest::newRow("equal") << "2.5.10" << "2.5.10" << false;
        QTest::newRow("empty offer") << "2.5.10" << "" << false;
        QTest::newRow("both empty") << "" << "" << false;
        // "2..5" drops its empty part and becomes 2.5, so 2.6 wins at the second part; in the next
        // row "2.x" reads as 2.0, so 2.1 is newer.
        QTest::newRow("empty parts dropped") << "2..5" << "2.6" << true;
        QTest::newRow("not a number counts as 0") << "2.x" << "2.1" << true;
        QTest::newRow("major step") << "2.9.99" << "3.0.0" << true;
    }

    void versionComparison()
    {
        QFETCH(QString, current);
        QFETCH(QString, offered);
        QFETCH(bool, newer);
        QCOMPARE(isNewerVersion(current, offered), newer);
    }

    // Reserved characters in values are percent-encoded: & = / give %26 %3D %2F, a space gives %20
    // and not +, a plus gives %2B, non-ASCII text gives its UTF-8 bytes, and ~ . _ - stay as they
    // are.
    void formsParametersAndHidesToken()
    {
        qor_paramcore core;
        core.setParam("apptoken", "s3cr&t=/x");
        core.setParam("b", QStringLiteral("中 文+a b~._-"));
        // A list parameter is expanded into indexed keys, sid[0] and sid[1], in list order, with
        // each value encoded like any other.
        core.setListParam("sid", {"g1", "g 2"});
        QCOMPARE(core.formatParams(),
                 QByteArray("apptoken=s3cr%26t%3D%2Fx&b=%E4%B8%AD%20%E6%96%87%2Ba%20b~._-&sid[0]=g1&sid[1]=g%202"));
        // The log form keeps every parameter but shows the apptoken value as ***, so the secret
        // never reaches a log.
        const QByteArray log = core.formatParamsForLog();
        QVERIFY(!log.contains("s3cr"));
        QVERIFY(log.startsWith("apptoken=***&b="));
    }

    // plainFileName must give the decoded last path segment without its query, or an empty name
    // whenever the decoded segment is empty, a dot entry, or holds a quote, a slash or a
    // backslash; such an empty result is what GetSavePath in downloadFolderIsPrivate relies on.
    void plainFileNames_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "http://127.0.0.1/a/pkg.7z" << "pkg.7z";
        QTest::newRow("query dropped") << "http://127.0.0.1/a/pkg.7z?x=1" << "pkg.7z";
        QTest::newRow("decoded") << "http://127.0.0.1/a/my%20pkg.7z" << "my pkg.7z";
        QTest::newRow("empty") << "http://127.0.0.1/a/" << "";
        QTest::newRow("dot") << "http://127.0.0.1/a/." << "";
        QTest::newRow("dot dot encoded") << "http://127.0.0.1/a/%2E%2E" << "";
        QTest::newRow("quote") << "http://127.0.0.1/a/p%22k.7z" << "";
        QTest::newRow("encoded slash") << "http://127.0.0.1/a/x%2F..%2Fpkg.7z" << "";
        QTest::newRow("backslash") << "http://127.0.0.1/a/..%5Cpkg.7z" << "";
    }

    void plainFileNames()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(plainFileName(url), name);
    }

    void downloadFolderIsPrivate()
    {
        // The folder is the cleaned path TMPDIR/fernwick-<uid>, one per user.
        const QString expected = QDir::cleanPath(m_dir.filePath("tmp") + QStringLiteral("/fernwick-%1").arg(getuid()));
        // Removed first so the call below has to create it.
        QDir(expected).removeRecursively();
        QCOMPARE(privateDownloadFolder(), expected);
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(expected).constData(), &st), 0);
        // Only the owner may read, write or enter the folder.
        QCOMPARE(int(st.st_mode & 0777), 0700);

        // Opened up to others: refused, not repaired silently.
        QVERIFY(::chmod(QFile::encodeName(expected).constData(), 0777) == 0);
        // Receives the reason for a refusal.
        QString why;
        // A folder others may write to is refused with an empty path; the test then checks only
        // that a reason is given.
        QCOMPARE(privateDownloadFolder(&why), QString());
        QVERIFY(!why.isEmpty());
        {
            // A RunFolder built on the refused download folder is invalid and reports why; the
            // Update given its empty path must yield an empty save path.
            const RunFolder refused(QStringLiteral("qor_loader"));
            QVERIFY(!refused.isValid());
            QVERIFY(!refused.error().isEmpty());
            const Update update("http://127.0.0.1/pkg.7z", "", refused.path());
            QCOMPARE(update.GetSavePath(Update_Task{false, "http://127.0.0.1/pkg.7z", "", ""}), QString());
        }

        // A link in its place: refused.
        QVERIFY(QDir(expected).removeRecursively());
        // A symbolic link at the folder's name, pointing to a folder that exists, is refused as
        // well.
        QVERIFY(QDir().mkpath(m_dir.filePath("elsewhere")));
        QVERIFY(QFile::link(m_dir.filePath("elsewhere"), expected));
        QCOMPARE(privateDownloadFolder(), QString());
        QVERIFY(QFile::remove(expected));
        // Once the link is gone the folder is created again at the same name.
        QCOMPARE(privateDownloadFolder(), expected);
        const RunFolder run(QStringLiteral("qor_loader"));
        // A run's folder is <download folder>/qor_loader-<suffix> and again owner-only.
        QVERIFY2(run.path().startsWith(expected + "/qor_loader-"), qPrintable(run.path()));
        QCOMPARE(::lstat(QFile::encodeName(run.path()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
        const Update update("http://127.0.0.1/d/pkg%201.7z", "", run.path());
        // The save path is the run folder plus the decoded file name: "pkg%201.7z" becomes "pkg
        // 1.7z".
        QCOMPARE(update.GetSavePath(Update_Task{false, "http://127.0.0.1/d/pkg%201.7z", "", ""}),
                 run.path() + "/pkg 1.7z");
    }

    // Only an archive of plain files and folders passes; a stored link and any entry that climbs
    // out or is absolute must be refused.
    void packageListingCheck_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain folder") << "plain" << true;
        QTest::newRow("symbolic link") << "link" << false;
        QTest::newRow("dot dot entry") << "dotdot" << false;
        QTest::newRow("absolute entry") << "absolute" << false;
        QTest::newRow("windows dot dot") << "backslash" << false;
    }

    void packageListingCheck()
    {
        QFETCH(QString, kind);
        QFETCH(bool, safe);
        const QString work = m_dir.filePath("listing-" + kind);
        QVERIFY(writeFile(work + "/pkg/bin/a.txt", "a"));
        QString archive = work + "/pkg.7z";
        // With -snl 7z stores the link itself rather than the file it points to, so the listing
        // shows a link entry.
        if (kind == "plain" || kind == "link") {
            if (kind == "link")
                QVERIFY(QFile::link("/etc/hostname", work + "/pkg/bin/link"));
            QProcess zip;
            zip.setWorkingDirectory(work);
            zip.start("/usr/bin/7z", {"a", "-snl", archive, "pkg"});
            QVERIFY(zip.waitForFinished(30000) && zip.exitCode() == 0);
        } else {
            // For the backslash row the C++ literal holds ..\\x, and the single-quoted Python
            // literal turns that into the entry name ..\x.
            const QString name = kind == "dotdot" ? "../x" : kind == "absolute" ? "/tmp/x" : "..\\\\x";
            // These entries are written as a zip through Python's zipfile, which keeps the entry
            // name exactly as passed.
            archive = work + "/pkg.zip";
            QProcess py;
            // The archive path comes in as sys.argv[1]; the entry name is placed inside the
            // script's quotes by arg().
            py.start("/usr/bin/python3", {"-c", QString("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                                                        "z.writestr('pkg/a.txt','a')\nz.writestr('%1','x')\nz.close()")
                                                    .arg(name),
                                          archive});
            QVERIFY(py.waitForFinished(30000) && py.exitCode() == 0);
        }
        const QByteArray list = listing(archive);
        // Makes sure the listing really came from 7z before the check below is trusted.
        QVERIFY(list.contains("Path = pkg"));
        QString why;
        QCOMPARE(Install::packageEntriesSafe(list, &why), safe);
        // A reason is given exactly when the listing is refused.
        QCOMPARE(why.isEmpty(), safe);
    }

    // The third argument allows existing files to be replaced; with false the copy must fail, as
    // the last check shows.
    void copyReplacesFilesOnlyWhenComplete()
    {
        const QString from = m_dir.filePath("copy/from");
        const QString to = m_dir.filePath("copy/to");
        QVERIFY(writeFile(from + "/a.txt", "new a"));
        QVERIFY(writeFile(from + "/sub/b.txt", "new b"));
        QVERIFY(writeFile(from + "/run.sh", "#!/bin/sh\n"));
        // Owner-only execute permission on the source, which must survive the copy.
        QVERIFY(QFile::setPermissions(from + "/run.sh", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeFile(to + "/a.txt", "old a"));
        QVERIFY(writeFile(m_dir.filePath("copy/outside.txt"), "outside"));
        // A link at a file's place is replaced, not followed.
        QVERIFY(QFile::link(m_dir.filePath("copy/outside.txt"), to + "/run.sh"));

        Install install;
        QVERIFY2(install.copyDirectoryFiles(from, to, true), qPrintable(install.lastError()));
        QCOMPARE(readFile(to + "/a.txt"), QByteArray("new a"));
        QCOMPARE(readFile(to + "/sub/b.txt"), QByteArray("new b"));
        // The link in the target is replaced by a regular file of its own, and the outside file it
        // pointed to keeps its content.
        QVERIFY(!QFileInfo(to + "/run.sh").isSymLink());
        QVERIFY(QFileInfo(to + "/run.sh").isExecutable());
        QCOMPARE(readFile(m_dir.filePath("copy/outside.txt")), QByteArray("outside"));

        // A non-empty folder where a file must go: the copy fails, nothing is lost.
        QVERIFY(writeFile(from + "/a.txt", "newer a"));
        QVERIFY(writeFile(from + "/sub/b.txt", "newer b"));
        // b.txt in the target turns into a folder that holds a file, so nothing can be put at that
        // name.
        QVERIFY(QFile::remove(to + "/sub/b.txt"));
        QVERIFY(writeFile(to + "/sub/b.txt/keep", "kept"));
        QVERIFY(!install.copyDirectoryFiles(from, to, true));
        // The error names the entry that blocked the copy.
        QVERIFY(install.lastError().contains("b.txt"));
        QCOMPARE(readFile(to + "/sub/b.txt/keep"), QByteArray("kept"));
        // sub holds only the blocking folder: whatever the copy wrote while trying was removed
        // again.
        QCOMPARE(QDir(to + "/sub").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"b.txt"}); // no temporary file left
        QVERIFY(!install.copyDirectoryFiles(from, to, false)); // a.txt exists
    }

    // Hidden entries are copied like any other; a special file is no
    // package content and fails the copy instead of being passed over.
    void copyTakesHiddenEntriesAndRefusesSpecialOnes()
    {
        const QString from = m_dir.filePath("hidden/from");
        const QString to = m_dir.filePath("hidden/to");
        QVERIFY(writeFile(from + "/.profile", "hidden file"));
        QVERIFY(writeFile(from + "/.plugins/.index", "hidden in hidden"));
        Install install;
        QVERIFY2(install.copyDirectoryFiles(from, to, true), qPrintable(install.lastError()));
        QCOMPARE(readFile(to + "/.profile"), QByteArray("hidden file"));
        QCOMPARE(readFile(to + "/.plugins/.index"), QByteArray("hidden in hidden"));

        // A named pipe in the source; the copy must fail rather than open it or skip it.
        QCOMPARE(::mkfifo(QFile::encodeName(from + "/pipe").constData(), 0600), 0);
        QVERIFY(!install.copyDirectoryFiles(from, to, true));
        QVERIFY2(install.lastError().contains("pipe"), qPrintable(install.lastError()));
        // The pipe's name is in the error and nothing was made for it in the target.
        QVERIFY(!QFileInfo::exists(to + "/pipe"));
    }

    // A copy that fails part-way (here a write beyond the file size limit,
    // as on a full disk) puts back every file it had replaced and removes
    // what it had added: the installation is the old one, byte for byte.
    void failedCopyRestoresTheInstallation()
    {
        const QString from = m_dir.filePath("partway/from");
        const QString to = m_dir.filePath("partway/to");
        QVERIFY(writeFile(from + "/a.txt", "new a"));
        QVERIFY(writeFile(from + "/added/x.txt", "new folder"));
        QVERIFY(writeFile(from + "/sub/b.txt", "new b"));
        QVERIFY(writeFile(from + "/sub/c.txt", "new c, added"));
        // 64 KiB, far above the 4096-byte limit set below, while every other source file fits
        // under it, so this is the write that fails.
        QVERIFY(writeFile(from + "/z-big.bin", QByteArray(64 * 1024, 'z')));
        QVERIFY(writeFile(to + "/a.txt", "old a"));
        QVERIFY(writeFile(to + "/sub/b.txt", "old b"));
        QVERIFY(writeFile(to + "/sub/keep.txt", "kept"));
        QVERIFY(writeFile(to + "/z-big.bin", "old big"));
        // The link points to a path that does not exist; the source holds a regular file at the
        // same name.
        QVERIFY(QFile::link(m_dir.filePath("partway/outside"), to + "/sub/b.lnk"));
        QVERIFY(writeFile(from + "/sub/b.lnk", "replaces the link"));
        // A snapshot of names and contents that the target must match again after the failed copy.
        const QMap<QString, QByteArray> before = folderTree(to);

        struct rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process, so the copy sees the failure.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit is lowered; the hard limit stays as it was, so raising the soft
        // limit back later is allowed.
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        Install install;
        const bool copied = install.copyDirectoryFiles(from, to, true);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);

        QVERIFY(!copied);
        QVERIFY2(install.lastError().contains("z-big.bin"), qPrintable(install.lastError()));
        const QMap<QString, QByteArray> after = folderTree(to);
        // Comparing the keys first gives a readable difference when an entry is left over or
        // missing.
        QCOMPARE(after.keys(), before.keys());
        QCOMPARE(after, before);

        // Without the limit the same copy goes through.
        QVERIFY2(install.copyDirectoryFiles(from, to, true), qPrintable(install.lastError()));
        QCOMPARE(readFile(to + "/z-big.bin"), QByteArray(64 * 1024, 'z'));
        QCOMPARE(readFile(to + "/sub/b.lnk"), QByteArray("replaces the link"));
        QCOMPARE(readFile(to + "/sub/keep.txt"), QByteArray("kept"));
        // Folders are entries of their own in the tree, and the names come back sorted as QMap
        // keys.
        QStringList names = folderTree(to).keys();
        QCOMPARE(names, (QStringList{"a.txt", "added", "added/x.txt", "sub", "sub/b.lnk", "sub/b.txt", "sub/c.txt",
                                     "sub/keep.txt", "z-big.bin"}));
    }

    // The launcher killed at any point of a copy: until the new version is
    // stored, the next start puts the installation back as it was, byte for
    // byte, its settings too; from then on it finds the new installation
    // whole with its version, and nothing of the copy left behind. What
    // cannot be undone is said, and the journal stays for the next try.
    void interruptedCopyIsEndedAtNextStart()
    {
        const QString from = m_dir.filePath("killed/from");
        const QString to = m_dir.filePath("killed/to");
        QVERIFY(writeFile(from + "/a.txt", "new a"));
        QVERIFY(writeFile(from + "/added/deeper/x.txt", "new folder"));
        QVERIFY(writeFile(from + "/sub/b.txt", "new b"));
        QVERIFY(writeFile(from + "/sub/c.txt", "new c, added"));
        QVERIFY(writeFile(from + "/sub/b.lnk", "replaces the link"));
        // Rebuilds the old installation from nothing on every call, its link pointing nowhere and
        // its settings file included, so each kill starts from the same tree.
        const auto installOld = [&] {
            return QDir(to).removeRecursively() && writeFile(to + "/a.txt", "old a")
                && writeFile(to + "/sub/b.txt", "old b") && writeFile(to + "/sub/keep.txt", "kept")
                && QFile::link(m_dir.filePath("killed/outside"), to + "/sub/b.lnk")
                && writeFile(to + "/data/qor_default.ini", kSettings);
        };
        // Runs the copy in a child killed at `point`; false when it neither
        // was killed nor went through.
        const auto copyKilledAt = [&](int point, bool *killed) {
            int status = 0;
            // The child is killed with SIGKILL, which it cannot catch, so nothing of the copy's
            // own cleanup runs.
            if (!waitChild(copyInChild(from, to, point, SIGKILL), &status))
                return false;
            *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            return *killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
        };

        QVERIFY(installOld());
        const QMap<QString, QByteArray> before = folderTree(to);
        bool killed = true;
        // A kill point beyond every step, so the copy runs to its end and gives the finished tree.
        QVERIFY(copyKilledAt(1000, &killed) && !killed);
        const QMap<QString, QByteArray> after = folderTree(to);
        QCOMPARE(after.keys(), (QStringList{"a.txt", "added", "added/deeper", "added/deeper/x.txt", "data",
                                            "data/qor_default.ini", "sub", "sub/b.lnk", "sub/b.txt", "sub/c.txt",
                                            "sub/keep.txt"}));
        QVariant version;
        QString why;
        // The stored version lives in the installation's settings under versionKey.
        QVERIFY2(readSetting(to, Install::versionKey(), &version, &why), qPrintable(why));
        QCOMPARE(version.toString(), QString("2.0"));

        // One entry per kill point, "old" or "new", for the order check below.
        QStringList ends; // what each kill left, once the next start has ended it
        // Point 0 onwards; the first point the copy finishes before reaching ends the loop, so
        // every step is tried.
        for (int point = 0; point < 100; ++point) {
            QVERIFY(installOld());
            QVERIFY2(copyKilledAt(point, &killed), qPrintable(QString("point %1").arg(point)));
            if (!killed)
                break; // the copy ran to its end
            QVERIFY2(Install::recoverInterrupted(to, &why), qPrintable(why));
            const QMap<QString, QByteArray> tree = folderTree(to);
            // Each kill, once recovered, leaves exactly the old tree or exactly the finished one,
            // never a mix.
            QVERIFY2(tree == before || tree == after, qPrintable(QString("killed at point %1").arg(point)));
            ends << (tree == before ? "old" : "new");
        }
        // The last three points come after the version is stored.
        QVERIFY(ends.size() > 10);
        QCOMPARE(ends.indexOf("new"), ends.size() - 3);
        QCOMPARE(ends.lastIndexOf("old"), ends.size() - 4);
        // The same points counted from the end.
        QVERIFY(installOld());
        // A negative point counts from the end: -3 is the first of the three points after the
        // version write, so recovery completes the new tree.
        QVERIFY(copyKilledAt(-3, &killed) && killed);
        QVERIFY2(Install::recoverInterrupted(to, &why), qPrintable(why));
        QCOMPARE(folderTree(to), after);

        // Killed just before the version is stored; a file put into a folder
        // the copy made keeps that folder, so the undoing fails and says
        // where.
        QVERIFY(installOld());
        // -4 is the last point before the version write, so recovery has to undo the whole copy.
        QVERIFY(copyKilledAt(-4, &killed) && killed);
        QVERIFY(writeFile(to + "/added/deeper/stray.txt", "not the package's"));
        QVERIFY(!Install::recoverInterrupted(to, &why));
        // The error names the folder that could not be removed, followed by its reason in
        // brackets.
        QVERIFY2(why.contains("added/deeper ("), qPrintable(why));
        Install install;
        // While the journal remains, a new copy refuses to start over the cut-short one.
        QVERIFY(!install.copyDirectoryFiles(from, to, true)); // nothing is copied over it
        QVERIFY2(install.lastError().contains("cut short"), qPrintable(install.lastError()));
        QVERIFY(QFile::remove(to + "/added/deeper/stray.txt"));
        // With the stray file gone, the same journal can be undone and the old tree comes back.
        QVERIFY2(Install::recoverInterrupted(to, &why), qPrintable(why));
        QCOMPARE(folderTree(to), before);

        // A journal that is not one of ours is refused, not followed.
        QVERIFY(writeFile(m_dir.filePath("killed/a.txt"), "outside the installation"));
        // The journal's token has the expected form, but its step names ".." as its folder, which
        // would lead outside the installation.
        QVERIFY(writeFile(to + "/.qor-install-journal",
                          R"({"token":".qor-install-abcd1234","steps":[{"in":"..","name":"a.txt","index":0,"old":false}]})"));
        QVERIFY(!Install::recoverInterrupted(to, &why));
        QVERIFY2(why.contains("cannot be read"), qPrintable(why));
        // The file outside was not touched.
        QVERIFY(QFile::exists(m_dir.filePath("killed/a.txt")));
    }

    // A copy held still after its first steps (its journal written) is no
    // copy cut short: while its process lives, its journal is not undone and
    // no other copy goes into the installation. Let go, it goes through.
    void liveCopyIsLeftAlone()
    {
        const QString from = m_dir.filePath("live/from");
        const QString to = m_dir.filePath("live/to");
        QVERIFY(writeFile(from + "/a.txt", "new a"));
        QVERIFY(writeFile(from + "/sub/b.txt", "new b"));
        QVERIFY(writeFile(from + "/sub/c.txt", "new c"));
        QVERIFY(writeFile(to + "/a.txt", "old a"));
        QVERIFY(writeFile(to + "/sub/b.txt", "old b"));
        QVERIFY(writeFile(to + "/data/qor_default.ini", kSettings));

        // The child stops itself at point 3, after its journal exists and a.txt is replaced.
        const pid_t child = copyInChild(from, to, 3, SIGSTOP);
        int status = 0;
        // WUNTRACED makes waitpid report the stop, not only an exit.
        QVERIFY(waitChild(child, &status, WUNTRACED));
        QVERIFY(WIFSTOPPED(status));
        // Kills and reaps the stopped child if a check below fails and leaves the slot early.
        auto killChild = qScopeGuard([child] {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        });
        QVERIFY(QFile::exists(to + "/.qor-install-journal"));
        QCOMPARE(readFile(to + "/a.txt"), QByteArray("new a")); // under way
        const QMap<QString, QByteArray> held = folderTree(to);

        QString why;
        QVERIFY(!Install::recoverInterrupted(to, &why));
        QVERIFY2(why.contains("in use"), qPrintable(why));
        Install other;
        // The source is the folder interruptedCopyIsEndedAtNextStart filled; the copy must be
        // refused because the installation is in use.
        QVERIFY(!other.copyDirectoryFiles(m_dir.filePath("killed/from"), to, true));
        QVERIFY2(other.lastError().contains("in use"), qPrintable(other.lastError()));
        // Neither refusal changed anything the held copy had done.
        QCOMPARE(folderTree(to), held);

        // The stopped child continues from where it stopped.
        QCOMPARE(::kill(child, SIGCONT), 0);
        QVERIFY(waitChild(child, &status));
        // The child has been reaped, so the guard must not kill it.
        killChild.dismiss();
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The settings file, not part of the source, is kept beside the copied files.
        QCOMPARE(folderTree(to).keys(),
                 (QStringList{"a.txt", "data", "data/qor_default.ini", "sub", "sub/b.txt", "sub/c.txt"}));
        QCOMPARE(readFile(to + "/sub/b.txt"), QByteArray("new b"));
        QVariant version;
        QVERIFY2(readSetting(to, Install::versionKey(), &version, &why), qPrintable(why));
        QCOMPARE(version.toString(), QString("2.0"));
    }

    // What a finished copy left behind (kept and temporary files under its
    // own names, its journal gone) is removed at the next start, in every
    // folder below the installation. Whatever else bears such a name (a
    // folder, a near name) stays, and nothing is reached through a link. A
    // package holding such a name is refused.
    void leftoversOfAFinishedCopyAreRemoved()
    {
        // Leftover names have the form .qor-install-<eight characters>-old-<n> or -new-<n>.
        const QString to = m_dir.filePath("left/to");
        const QString outside = m_dir.filePath("left/outside");
        QVERIFY(writeFile(outside + "/precious.txt", "precious"));
        QVERIFY(writeFile(outside + "/.qor-install-abcd1234-old-5", "outside"));
        QVERIFY(writeFile(to + "/a.txt", "a"));
        QVERIFY(writeFile(to + "/.qor-install-abcd1234-old-1", "old a"));
        QVERIFY(writeFile(to + "/sub/deeper/.qor-install-abcd1234-new-7", "half a new file"));
        // A link with a leftover name is itself removed; the file it points to stays.
        QVERIFY(QFile::link(outside + "/precious.txt", to + "/sub/.qor-install-zz99zz99-old-3"));
        // A folder under a leftover name is not removed, nor is what it holds.
        QVERIFY(writeFile(to + "/.qor-install-abcd1234-old-2/inner.txt", "a folder"));
        // A seven-character token and, on the next line, a trailing ".txt" make near names that
        // must stay.
        QVERIFY(writeFile(to + "/.qor-install-abcd123-old-4", "a near name"));
        QVERIFY(writeFile(to + "/sub/.qor-install-abcd1234-old-6.txt", "a near name"));
        // The leftover-named file behind this link, outside the installation, must stay.
        QVERIFY(QFile::link(outside, to + "/linked"));
        const QMap<QString, QByteArray> outsideBefore = folderTree(outside);
        QMap<QString, QByteArray> expected = folderTree(to);
        for (const char *gone :
             {".qor-install-abcd1234-old-1", "sub/deeper/.qor-install-abcd1234-new-7", "sub/.qor-install-zz99zz99-old-3"})
            QVERIFY(expected.remove(gone) == 1);

        QString why;
        QVERIFY2(Install::recoverInterrupted(to, &why), qPrintable(why));
        QCOMPARE(folderTree(to), expected);
        QCOMPARE(folderTree(outside), outsideBefore);

        const QString from = m_dir.filePath("left/from");
        QVERIFY(writeFile(from + "/b.txt", "b"));
        // A package file with a leftover name would be swept away at a later start, so the copy is
        // refused and the target stays as it was.
        QVERIFY(writeFile(from + "/sub/.qor-install-abcd1234-old-9", "a package file"));
        Install install;
        QVERIFY(!install.copyDirectoryFiles(from, to, true));
        QVERIFY2(install.lastError().contains("in the way"), qPrintable(install.lastError()));
        QCOMPARE(folderTree(to), expected);
    }

    // The launcher's settings writes: only the members it sets change, the
    // rest is kept; the file is replaced, never written through a second
    // link; the data folder and the file are never reached through a link.
    void settingsStoreChangesOnlyItsMembers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stored");
        QTest::newRow("settings file") << "file" << true;
        QTest::newRow("no settings file") << "no file" << true;
        QTest::newRow("no data folder") << "no folder" << true;
        QTest::newRow("a second link to the file") << "hard link" << true;
        QTest::newRow("data folder is a link") << "folder link" << false;
        QTest::newRow("settings file is a link") << "file link" << false;
    }

    void settingsStoreChangesOnlyItsMembers()
    {
        QFETCH(QString, kind);
        QFETCH(bool, stored);
        // Counts rows so each gets its own base folder inside the shared m_dir.
        static int n = 0;
        const QString base = m_dir.filePath(QStringLiteral("store-%1").arg(++n));
        const QString app = base + "/app";
        const QString outside = base + "/outside";
        QVERIFY(QDir().mkpath(app));
        // Serves as the target of the link rows and as the reference for the keys the store must
        // leave alone.
        QVERIFY(writeFile(outside + "/qor_default.ini", kSettings));
        if (kind == "file" || kind == "hard link")
            QVERIFY(writeFile(app + "/data/qor_default.ini", kSettings));
        if (kind == "no file")
            QVERIFY(QDir().mkpath(app + "/data"));
        if (kind == "hard link")
            QCOMPARE(::link(QFile::encodeName(app + "/data/qor_default.ini").constData(),
                            QFile::encodeName(outside + "/second.ini").constData()),
                     0);
        if (kind == "folder link")
            QVERIFY(QFile::link(outside, app + "/data"));
        if (kind == "file link") {
            QVERIFY(QDir().mkpath(app + "/data"));
            QVERIFY(QFile::link(outside + "/qor_default.ini", app + "/data/qor_default.ini"));
        }
        const QMap<QString, QByteArray> outsideBefore = folderTree(outside);
        const QMap<QString, QByteArray> appBefore = folderTree(app);

        QString why;
        // Keys are "section/key", as QSettings writes them in an INI file.
        const QVariantMap values{{"qor.appversion/appversion", "2.5.11_2"}, {"qor.general/loaderWizard", 1}};
        QCOMPARE(storeSettings(app, values, &why), stored);
        QCOMPARE(folderTree(outside), outsideBefore);
        if (!stored) {
            QVERIFY(!why.isEmpty());
            QCOMPARE(folderTree(app), appBefore);
            QVariant value;
            // A refused folder or file is refused on reading too.
            QVERIFY(!readSetting(app, "qor.appversion/appversion", &value, &why));
            return;
        }
        // Only the settings file remains in the data folder, no temporary file beside it.
        QCOMPARE(QDir(app + "/data").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"qor_default.ini"});
        QSettings written(app + "/data/qor_default.ini", QSettings::IniFormat);
        // Reads back with the UTF-8 codec, the encoding the non-ASCII value in kSettings is
        // written in.
        written.setIniCodec("UTF-8");
        QCOMPARE(written.value("qor.appversion/appversion").toString(), QString("2.5.11_2"));
        QCOMPARE(written.value("qor.general/loaderWizard").toInt(), 1);
        QVariant value;
        QVERIFY2(readSetting(app, "qor.appversion/appversion", &value, &why), qPrintable(why));
        QCOMPARE(value.toString(), QString("2.5.11_2"));
        // Without an earlier file there are no other members to compare.
        if (kind == "no file" || kind == "no folder")
            return;
        QSettings original(outside + "/qor_default.ini", QSettings::IniFormat);
        original.setIniCodec("UTF-8");
        QStringList keys = original.allKeys();
        for (const QString &set : values.keys())
            keys.removeAll(set);
        // kSettings holds 9 keys; minus the 2 that were set, 7 remain, so the check below compares
        // a real set of members.
        QVERIFY(keys.size() > 5);
        for (const QString &key : qAsConst(keys))
            QCOMPARE(written.value(key), original.value(key));
    }

    // A journal that names what no copy into this installation wrote: a
    // folder that is a link (to a folder outside), or a file that stood there
    // before the journal (the launcher, the client) as one the copy added.
    // It is refused before anything changes, inside the installation or out.
    void journalNamingWhatNoCopyWroteIsRefused_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::newRow("added file through a link")
            << R"({"in":"sub","name":"precious.txt","index":0,"old":false})";
        QTest::newRow("kept file put back through a link")
            << R"({"in":"sub","name":"precious.txt","index":0,"old":true})";
        QTest::newRow("below a link")
            << R"({"in":"sub/inner","name":"deep.txt","index":0,"old":false})";
        QTest::newRow("made folder through a link") << R"({"make":"sub/made"})";
        QTest::newRow("the launcher as added") << R"({"in":"","name":"qor_loader","index":0,"old":false})";
        QTest::newRow("the client as added, after a good step")
            << R"({"in":"","name":"new.txt","index":0,"old":false},)"
               R"({"in":"","name":"qor_render_farm","index":1,"old":false})";
        QTest::newRow("an old folder as made") << R"({"make":"empty"})";
        QTest::newRow("the journal itself") << R"({"in":"","name":".qor-install-journal","index":0,"old":false})";
    }

    void journalNamingWhatNoCopyWroteIsRefused()
    {
        QFETCH(QString, steps);
        static int n = 0;
        // A base folder per row, so one row's planted entries never meet another's.
        const QString base = m_dir.filePath(QStringLiteral("hostile-%1").arg(++n));
        const QString to = base + "/app";
        const QString outside = base + "/outside";
        QVERIFY(writeFile(to + "/qor_loader", "launcher"));
        QVERIFY(writeFile(to + "/qor_render_farm", "client"));
        QVERIFY(QDir().mkpath(to + "/empty"));
        QVERIFY(writeFile(outside + "/precious.txt", "precious"));
        QVERIFY(writeFile(outside + "/.qor-install-abcd1234-old-0", "planted"));
        QVERIFY(writeFile(outside + "/inner/deep.txt", "deep"));
        QVERIFY(QDir().mkpath(outside + "/made"));
        // sub is a link to the outside folder, so any step naming sub leads there.
        QVERIFY(QFile::link(outside, to + "/sub"));
        // Makes the journal written next get a strictly later change time than every entry made
        // before it, the link included; without the wait they could share one clock tick.
        QVERIFY(clockPassed(to + "/sub")); // made last
        // Made after the journal, as a copy makes what it adds.
        const QByteArray journal = R"({"token":".qor-install-abcd1234","steps":[)" + steps.toUtf8() + "]}";
        QVERIFY(writeFile(to + "/.qor-install-journal", journal));
        // Written after the journal, so a step naming new.txt is a file a copy could have added;
        // that is the good step of the client row.
        QVERIFY(writeFile(to + "/new.txt", "added by the copy"));
        const QMap<QString, QByteArray> inside = folderTree(to);
        const QMap<QString, QByteArray> outsideBefore = folderTree(outside);

        QString why;
        QVERIFY(!Install::recoverInterrupted(to, &why));
        QVERIFY2(why.contains("not one a copy wrote"), qPrintable(why));
        QCOMPARE(folderTree(outside), outsideBefore);
        // Neither tree changed and the journal is still in place.
        QCOMPARE(folderTree(to), inside); // the journal stays too
    }

    // The launcher's lock file: what stands under its name is replaced, never
    // locked in its stead nor waited on; the lock holds against a second copy.
    void instanceLockReplacesWhatStandsAtItsName_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"none", "symlink", "hardlink", "fifo"})
            QTest::newRow(kind) << kind;
    }

    void instanceLockReplacesWhatStandsAtItsName()
    {
        QFETCH(QString, kind);
        const QString folder = m_dir.filePath("lock-" + kind);
        QVERIFY(QDir().mkpath(folder));
        const QString outside = m_dir.filePath("outside-" + kind);
        QVERIFY(writeFile(outside, "outside content"));
        const QString key = QStringLiteral("lock key");
        // The name the lock file gets, as a first copy leaves it.
        bool locked = false;
        // A first lock, only to learn the file name the key gives.
        int fd = openInstanceLock(folder, key, &locked);
        QVERIFY(fd >= 0 && locked);
        ::close(fd);
        // Exactly one file, the lock, is expected in the folder, and its name is read from there.
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(names.size(), 1);
        const QString lockPath = folder + "/" + names[0];
        QVERIFY(QFile::remove(lockPath));
        // Puts the entry of this row's kind at the lock's name, pointing or linked to the outside
        // file.
        QVERIFY(plantEntry(kind, outside, lockPath));

        // Watches the name so the test can tell whether anything opened it as a fifo.
        const FifoWatch watch(lockPath);
        fd = openInstanceLock(folder, key, &locked);
        // Closes the descriptor when the slot ends, on failure too.
        const auto closeLock = qScopeGuard([fd] { if (fd >= 0) ::close(fd); });
        QVERIFY2(!watch.hadToOpen(), "the lock waited on the fifo");
        QVERIFY(fd >= 0);
        QVERIFY(locked);
        QVERIFY(isLoneRegularFile(lockPath));
        // The outside file kept its content, so the lock went through no link to it.
        QCOMPARE(readFile(outside), QByteArray("outside content"));
        struct stat held {}, named {};
        QCOMPARE(::fstat(fd, &held), 0);
        QCOMPARE(::lstat(QFile::encodeName(lockPath).constData(), &named), 0);
        // Same inode and device: the descriptor held is the file now standing at the name.
        QVERIFY(held.st_ino == named.st_ino && held.st_dev == named.st_dev);
        // A second copy finds the lock taken.
        bool second = true;
        // A second attempt in this process gets a descriptor but not the lock.
        const int other = openInstanceLock(folder, key, &second);
        QVERIFY(other >= 0);
        ::close(other);
        QVERIFY(!second);
    }

    // What a start's sweep removes of the download folder: the folders of
    // the launcher's runs that ended without removing theirs (killed), and
    // nothing else: not a living run's, not one a program runs from, not
    // another program's, nor anything through a link.
    void runFolderLeftovers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a run cut short") << "cut" << false;
        QTest::newRow("a run cut short, a link inside") << "link inside" << false;
        QTest::newRow("a living run of another process") << "held" << true;
        QTest::newRow("a run a program runs from") << "in use" << true;
        QTest::newRow("the update library's run") << "other prefix" << true;
        QTest::newRow("a file under a run's name") << "file" << true;
        QTest::newRow("a link under a run's name") << "link" << true;
        QTest::newRow("a folder of another name") << "other form" << true;
        QTest::newRow("another user's folder") << "other user" << true;
    }

    void runFolderLeftovers()
    {
        QFETCH(QString, kind);
        QFETCH(bool, kept);
        // Only root can hand a folder to another user.
        if (kind == "other user" && ::getuid() != 0)
            QSKIP("needs root to give a folder to another user");
        const QString download = privateDownloadFolder();
        QVERIFY(!download.isEmpty());
        const QString outside = m_dir.filePath("outside-of-runs");
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + "/keep.txt", "kept\n"));
        // Names a run of the update library and a run name with one character more than the form
        // the sweep looks for.
        const QString name = kind == "other prefix" ? "qor_update-Ab3dE9"
                             : kind == "other form" ? "qor_loader-Ab3dE9x"
                                                    : "qor_loader-Ab3dE9";
        const QString path = download + "/" + name;
        // Removes the entry whatever kind it became, whether file, link or folder.
        const auto cleanUp = qScopeGuard([path] {
            QFile::remove(path);
            QDir(path).removeRecursively();
        });
        if (kind == "file") {
            QVERIFY(writeFile(path, "not a folder\n"));
        } else if (kind == "link") {
            QVERIFY(QFile::link(outside, path));
        } else {
            QVERIFY(QDir().mkpath(path + "/unpack-x/pkg/bin"));
            QVERIFY(writeFile(path + "/pkg.7z", "package"));
            QVERIFY(writeFile(path + "/unpack-x/pkg/bin/new.txt", "new"));
            if (kind == "link inside")
                QVERIFY(QFile::link(outside, path + "/unpack-x/pkg/elsewhere"));
            if (kind == "other user")
                QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }
        // A living run: another process holds the folder as RunFolder does.
        std::unique_ptr<FolderHolder> holder;
        if (kind == "held") {
            // Another holder, made as RunFolder makes one, marks the folder as belonging to a
            // living run.
            holder = std::make_unique<FolderHolder>(path);
            QVERIFY(holder->held());
        }
        // The callback tells the sweep which folders a program runs from; it receives a canonical
        // path, so it is compared with the canonical form.
        RunFolder::removeLeftovers(QStringLiteral("qor_loader"), [&](const QString &folder) {
            return kind == "in use" && folder == QFileInfo(path).canonicalFilePath();
        });
        // isSymLink counts a link that was kept, whether or not its target exists.
        QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), kept);
        if (kept && kind != "file" && kind != "link")
            QCOMPARE(readFile(path + "/unpack-x/pkg/bin/new.txt"), QByteArray("new"));
        QCOMPARE(readFile(outside + "/keep.txt"), QByteArray("kept\n"));
    }

    // A run's folder goes with the run; a sweep meanwhile leaves it alone.
    // One kept for a program that runs from it goes at the first sweep
    // after it is no longer used.
    void runFolderGoesWithItsRun()
    {
        QString path, kept;
        {
            const RunFolder run(QStringLiteral("qor_loader"));
            QVERIFY2(run.isValid(), qPrintable(run.error()));
            path = run.path();
            QVERIFY(QDir().mkpath(path + "/unpack-x/pkg"));
            QVERIFY(writeFile(path + "/unpack-x/pkg/a.txt", "a"));
            QVERIFY(writeFile(path + "/pkg.7z", "package"));
            // A sweep while the run is alive must leave its folder and package in place.
            RunFolder::removeLeftovers(QStringLiteral("qor_loader"));
            QCOMPARE(readFile(path + "/pkg.7z"), QByteArray("package"));

            RunFolder installer(QStringLiteral("qor_loader"));
            QVERIFY(installer.isValid());
            kept = installer.path();
            QVERIFY(writeFile(kept + "/setup.exe", "installer"));
            // keep() lets the folder outlive the object, for a program that runs from it.
            installer.keep();
        }
        // The other run's folder went with its object at the end of the scope.
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(readFile(kept + "/setup.exe"), QByteArray("installer"));
        // Still reported in use, so the sweep keeps it; the next sweep without a callback removes
        // it.
        RunFolder::removeLeftovers(QStringLiteral("qor_loader"), [&kept](const QString &folder) { return folder == kept; });
        QVERIFY(QFileInfo::exists(kept));
        RunFolder::removeLeftovers(QStringLiteral("qor_loader"));
        QVERIFY(!QFileInfo::exists(kept));
    }

    void stalledDownloadFails()
    {
        // A server that accepts and then sends nothing.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        // The accepted sockets stay open, so the client keeps waiting instead of seeing the
        // connection close.
        QList<QTcpSocket *> held;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *s = server.nextPendingConnection();
            held.append(s);
            connect(s, &QTcpSocket::readyRead, s, [s] {
                s->readAll();
                // Promises 100000 bytes but sends only the 7 of "partial" and then nothing more.
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
            });
        });
        const RunFolder run(QStringLiteral("qor_loader"));
        Update update(QStringLiteral("http://127.0.0.1:%1/stall.7z").arg(server.serverPort()), QString(), run.path());
        // Any 300 ms without data counts as a stall, so the failure comes long before the 20 s
        // wait below.
        update.SetStallIntervalForTest(300);
        QSignalSpy over(&update, &Update::SigDownloadOver);
        update.OnStartUpdate();
        QVERIFY(over.wait(20000));
        QCOMPARE(over.at(0).at(0).toBool(), false);
        // The message gives the interval as 0.3 s, from the 300 ms set above.
        QCOMPARE(over.at(0).at(1).toString(), QString("file download failed, please try again! error code:2\n"
                                                      "nothing arrived for 0.3 s"));
        // The partial download was removed, leaving the run's folder empty.
        QCOMPARE(QDir(run.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
};

// Builds a QCoreApplication without a GUI, whose event loop the signal spy and the local server
// rely on, and runs every slot.
QTEST_GUILESS_MAIN(TstLoaderUnits)
#include "tst_loader_units.moc"
