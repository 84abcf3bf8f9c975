/*
 * Installs a downloaded package archive into an installation folder, with a journal so that a copy
 * cut short can be undone on the next run. slotStartInstall lists the archive with the archiver
 * program, refuses link entries and paths leaving the folder, extracts it into a fresh temporary
 * folder and checks what was written. copyDirectoryFiles then takes the installation lock, ends or
 * undoes any earlier copy whose journal remains (recoverInterrupted), plans every step (planCopy,
 * planEntries), writes the journal and applies the steps; each file goes in under a temporary name
 * and a replaced file is kept under a per-step name until the version is stored. On failure
 * restore undoes the done steps newest first, and a failed undo emits SigInstallBroken. Kill
 * points let a test raise a signal at a chosen step.
 */
#include "install.h"

#include "data_files.h"
#include "installation_lock.h"
#include "loader_names.h"
#include "update_rules.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "safe_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace qor_loader {

namespace {

// The archiver gets 30 s to start and 30 min to finish; past the latter it is killed and given
// another 30 s to end.
constexpr int kArchiverStartMs = 30000;
constexpr int kArchiverRunMs = 30 * 60 * 1000;
// Files are copied in 1 MiB reads through one buffer reused for the whole file.
constexpr qint64 kCopyChunk = 1024 * 1024;
// Hidden and special entries are listed too: none is passed over in silence.
constexpr QDir::Filters kEveryEntry = QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

// In the target folder while a copy is under way.
const QString kJournalName = QStringLiteral(".qor-install-journal");
// The most readAt is allowed to read for a journal.
constexpr qint64 kJournalCap = 64 * 1024 * 1024;
// The token copyDirectoryFiles makes: the prefix and eight of [a-z0-9]; a journal whose token
// fails this form is not used.
const QRegularExpression kTokenForm(QStringLiteral("^\\.qor-install-[a-z0-9]{8}$"));
// A copy's temporary and kept files: "<token>-new-<step>", "<token>-old-<step>".
const QRegularExpression kOwnFileForm(QStringLiteral("^\\.qor-install-[a-z0-9]{8}-(new|old)-[0-9]+$"));
// How deep the search for left files goes below the installation.
constexpr int kLeftoverDepth = 64;

// Test hook state set by SetKillAtPointForTest: when g_killSet, the pass of passKillPoint numbered
// g_killAtPoint, counted from zero, raises g_killSignal. The pass count is reset only there.
bool g_killSet = false;
int g_killAtPoint = 0;
int g_killSignal = SIGKILL;
int g_pointsPassed = 0;

void passKillPoint()
{
    // The compare comes before the increment, so point 0 fires at the first pass; with no hook set
    // nothing is counted.
    if (g_killSet && g_pointsPassed++ == g_killAtPoint)
        ::raise(g_killSignal);
}

// Once a copy of `points` points is planned, a point counted from the end
// becomes one counted from the start.
void planKillPoints(int points)
{
    // Points are one per planned step, one more per copied file once written, and four after a
    // successful apply. Example: 3 steps with 2 files give 9 points; point -1 becomes 8, the ninth
    // and last pass, after dropKeptFiles.
    if (g_killSet && g_killAtPoint < 0)
        g_killAtPoint += points;
}

bool isInside(const QString &path, const QString &folder)
{
    // The trailing '/' keeps "/a/bc" from counting as inside "/a/b"; a folder is not inside
    // itself.
    return path.startsWith(folder + QLatin1Char('/'));
}

QString relativeTo(const QString &base, const QString &path)
{
    // Assumes `path` is `base` or below it. Example: base "/opt/q" and path "/opt/q/data/x" give
    // "data/x"; the base itself gives an empty text.
    return path == base ? QString() : path.mid(base.size() + 1);
}

// A path below the target as a journal holds it: plain names only.
bool isPlainRelative(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    // Each '/'-separated part must pass SafeFile::isPlainName; one failing part makes the whole
    // path unusable.
    return std::all_of(parts.cbegin(), parts.cend(), SafeFile::isPlainName);
}

bool earlier(const timespec &a, const timespec &b)
{
    // Seconds first, then nanoseconds, as a tuple compare; equal times are not earlier.
    return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec);
}

// The folder `relative` below `root`, as SafeFile::openFolderBelow opens it;
// when `root` could not be opened, -1 with its errno value.
int openBelow(int root, int rootError, const QString &rootWhy, const QString &relative, QString *why)
{
    // Failing on the root's behalf restores its errno, so a caller's ENOENT test sees why the root
    // itself could not be opened.
    if (root >= 0)
        return SafeFile::openFolderBelow(root, relative, why);
    *why = rootWhy;
    errno = rootError;
    return -1;
}

// Removes what finished copies left below `folder` (open; `shown` names it):
// their kept and temporary files, never a folder, never through a link.
void removeLeftovers(int folder, const QString &shown, int depth)
{
    // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is listed
    // and the caller's `folder` stays open for the fstatat and unlinkat calls below.
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        qDebug().noquote() << "cannot list" << shown << SafeFile::errorText(errno);
        return;
    }
    // Names are gathered and the listing closed before anything is removed or descended into, so
    // no removal runs while the same stream is being read.
    QStringList names;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    }
    ::closedir(dir);
    for (const QString &name : qAsConst(names)) {
        const QString path = shown.isEmpty() ? name : shown + QLatin1Char('/') + name;
        struct stat st {};
        // Links are not followed: an entry that vanished or cannot be examined is skipped, and a
        // link is never a folder here, so it is never descended.
        if (::fstatat(folder, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            // Only names of kOwnFileForm are removed; the journal and every other file stay.
            if (!kOwnFileForm.match(name).hasMatch())
                continue;
            if (::unlinkat(folder, QFile::encodeName(name).constData(), 0) == 0)
                qDebug().noquote() << "removed" << path << "left by an earlier install";
            else
                qDebug().noquote() << "cannot remove" << path << SafeFile::errorText(errno);
            continue;
        }
        // Below 64 levels nothing more is searched, which bounds the recursion.
        if (depth >= kLeftoverDepth)
            continue;
        QString why;
        // A folder that cannot be opened below this one is skipped without a message.
        const int below = SafeFile::openFolderBelow(folder, name, &why);
        if (below < 0)
            continue;
        removeLeftovers(below, path, depth + 1);
        ::close(below);
    }
}

} // namespace

QString Install::versionKey()
{
    // The settings key of the installed version, in the "group/name" form readSetting and
    // addSettings use.
    return QStringLiteral("qor.appversion/appversion");
}

Install::Install(QObject *parent)
    : QObject(parent)
{
}

bool Install::failWith(FailureCode code, const QString &why, const QString &shown)
{
    // Always returns false; `why` goes to m_lastError and the log, while the user sees the code's
    // text with `shown`, when given, on a second line.
    m_lastError = why;
    qDebug().noquote() << "install failed:" << why;
    emit SigInstallFailed(shown.isEmpty() ? installFailedText(code) : installFailedText(code) + QLatin1Char('\n') + shown);
    return false;
}

bool Install::runArchiver(const QStringList &arguments, QByteArray *output)
{
    const QString program = QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + QLatin1String(loader_names::kArchiverProgram);
    // Cleared first so a system error from an earlier run is not reported for this one.
    m_archiverSystemError.clear();
    QProcess archiver;
    archiver.setProgram(program);
    archiver.setArguments(arguments);
    // Standard input is the null device, so a prompt reads end of input instead of waiting.
    archiver.setStandardInputFile(QProcess::nullDevice());
    archiver.start();
    if (!archiver.waitForStarted(kArchiverStartMs)) {
        m_lastError = QStringLiteral("cannot start %1: %2").arg(program, archiver.errorString());
        return false;
    }
    if (!archiver.waitForFinished(kArchiverRunMs)) {
        // After the run limit the process is killed and waited for up to 30 s more before
        // `archiver` goes out of scope.
        archiver.kill();
        archiver.waitForFinished(kArchiverStartMs);
        m_lastError = QStringLiteral("%1 did not end").arg(program);
        return false;
    }
    // Standard output is taken even when the run then counts as failed; only the listing call
    // passes `output`.
    if (output)
        *output = archiver.readAllStandardOutput();
    if (archiver.exitStatus() != QProcess::NormalExit || archiver.exitCode() != 0) {
        // At most 2000 bytes of the archiver's error output go into the message.
        const QByteArray said = archiver.readAllStandardError().left(2000);
        m_lastError = QStringLiteral("%1 %2 ended with code %3: %4")
                          .arg(program, arguments.value(0))
                          .arg(archiver.exitCode())
                          .arg(QString::fromLocal8Bit(said));
        // 7z names a failed system call by its number ("errno=28 : ..."):
        // the user can mend a full disk, so it is said in the system's words.
        static const QRegularExpression systemError(QStringLiteral("errno=(\\d{1,4})\\b"));
        // Example: error output holding "errno=28 : ..." sets m_archiverSystemError to the
        // system's text for code 28; only 1 to 4 digits are taken.
        const QRegularExpressionMatch match = systemError.match(QString::fromLatin1(said));
        if (match.hasMatch())
            m_archiverSystemError = SafeFile::errorText(match.captured(1).toInt());
        return false;
    }
    return true;
}

bool Install::packageEntriesSafe(const QByteArray &listing, QString *why)
{
    // Reads the technical listing, one "Key = value" line per field, line by line; lines of any
    // other key are ignored.
    static const QRegularExpression link(QStringLiteral("(^|\\s)l[rwxsStT-]{9}(\\s|$)"));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    const QStringList lines = QString::fromUtf8(listing).split(QLatin1Char('\n'));
    for (QString line : lines) {
        // Carriage returns are removed so a listing with CRLF line ends is read the same way.
        line.remove(QLatin1Char('\r'));
        if (line.startsWith(QLatin1String("Path = "))) {
            const QString path = line.mid(7);
            // 7 is the length of "Path = "; parts are split on both '/' and '\' so a ".." between
            // backslashes is caught as well.
            const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
            // Refused: an empty path, one starting with either slash, one starting with a drive
            // letter such as "C:", and any ".." part. Example: "top/../../x" fails on its "..".
            if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
                || drive.match(path).hasMatch() || parts.contains(QStringLiteral(".."))) {
                *why = QStringLiteral("entry outside the folder: %1").arg(path);
                return false;
            }
        } else if (line.startsWith(QLatin1String("Attributes = ")) && link.match(line.mid(13)).hasMatch()) {
            *why = QStringLiteral("link entry: %1").arg(line);
            return false;
        }
    }
    return true;
}

void Install::slotStartInstall(const QString &url)
{
    // Runs the whole install of the package named by the last segment of `url`, already in
    // m_runFolder: list and check, extract, check the extracted tree, then copy. Each failure
    // emits one signal and returns; only a full copy emits SigInstallProgress(100, true).
    m_lastError.clear();
    QString error;
    const QString folder = m_runFolder;
    // A name that is not plain is refused before it is joined to the folder, so `archive` stays
    // inside m_runFolder.
    const QString name = plainFileName(url);
    if (folder.isEmpty() || name.isEmpty()) {
        failWith(kUnpackFailed, folder.isEmpty() ? QStringLiteral("no folder holds the package")
                                                 : QStringLiteral("not a plain file name: %1").arg(url));
        return;
    }
    const QString archive = folder + QLatin1Char('/') + name;

    QByteArray listing;
    // The listing is checked before anything is extracted, so a refused package writes nothing.
    if (!runArchiver({QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-ba"), archive}, &listing)) {
        failWith(kUnpackFailed, m_lastError);
        return;
    }
    if (!packageEntriesSafe(listing, &error)) {
        failWith(kPackageRefused, error);
        return;
    }

    // A fresh folder per install: nothing left from an earlier package mixes in.
    QTemporaryDir unpacked(folder + QStringLiteral("/unpack-XXXXXX"));
    // The folder and everything extracted into it is removed when `unpacked` goes out of scope, on
    // success too, so the copy must finish within this call.
    if (!unpacked.isValid()) {
        failWith(kUnpackFailed, unpacked.errorString());
        return;
    }
    // The canonical path, so the canonical entry paths below can be compared with it by isInside
    // even when the temporary location is reached through a link.
    const QString out = QFileInfo(unpacked.path()).canonicalFilePath();
    if (!runArchiver({QStringLiteral("x"), archive, QStringLiteral("-o") + out, QStringLiteral("-aoa"),
                      QStringLiteral("-y"), QStringLiteral("-bd")},
                     nullptr)) {
        // A system error parsed from the archiver's output is shown to the user after the
        // extraction folder it concerns.
        failWith(kUnpackFailed, m_lastError,
                 m_archiverSystemError.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(out, m_archiverSystemError));
        return;
    }
    QDirIterator walk(out, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo entry = walk.fileInfo();
        // The listing checks are repeated on what was actually written: a link, or an entry whose
        // resolved path leaves `out`, refuses the package.
        if (entry.isSymLink() || !isInside(entry.canonicalFilePath(), out)) {
            failWith(kPackageRefused, QStringLiteral("link or outside entry: %1").arg(entry.filePath()));
            return;
        }
    }

    // The package holds one top folder named after the archive without its last suffix. Example:
    // "game-1.2.7z" gives "game-1.2".
    m_source = out + QLatin1Char('/') + QFileInfo(name).completeBaseName();
    const QFileInfo source(m_source);
    if (!source.isDir() || source.isSymLink()) {
        failWith(kUnpackFailed, QStringLiteral("no top folder %1").arg(QFileInfo(name).completeBaseName()));
        return;
    }
    // Top-level folders of the source, hidden ones too; the progress steps divide by this count.
    m_folders = QDir(m_source).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size();
    m_entered = 0;
    // An empty m_targetDir installs beside the running program.
    const QString target = m_targetDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_targetDir;
    if (!copyDirectoryFiles(m_source, target, true)) {
        // A copy that could not be undone leaves the installation damaged, so SigInstallBroken is
        // emitted instead of SigInstallFailed.
        if (m_restoreFailed) {
            m_lastError = QStringLiteral("the installation is damaged: %1").arg(m_lastError);
            qDebug().noquote() << "install failed:" << m_lastError;
            emit SigInstallBroken(installFailedText(kRestoreFailed));
            return;
        }
        failWith(kCopyFailed, m_lastError);
        return;
    }
    emit SigInstallProgress(100, true);
}

void Install::SetKillAtPointForTest(int point, int signal)
{
    // `point` counts passKillPoint calls from zero; a negative one is counted from the end once
    // the next copy plans its steps. The pass count restarts here.
    g_killSet = true;
    g_killAtPoint = point;
    g_killSignal = signal;
    g_pointsPassed = 0;
}

bool Install::copyDirectoryFiles(const QString &fromDir, const QString &toDir, bool coverFileIfExist)
{
    qDebug() << "正在安装";
    // Resetting these first keeps a previous copy's error, journal target or package settings out
    // of this one.
    m_lastError.clear();
    m_restoreFailed = false;
    m_journalTarget.clear();
    m_packageDefaults.clear();
    m_copyTop = fromDir;
    const QString target = QFileInfo(toDir).absoluteFilePath();
    // One copy into an installation at a time, and none beside a launcher
    // of it. A target this copy makes has no one else's files to guard.
    struct stat there {};
    std::unique_ptr<InstallationLock> lock;
    // The lock is taken only when the target already exists; the lock object lives until return,
    // across recovery, planning, copying and undoing.
    if (::lstat(QFile::encodeName(target).constData(), &there) == 0) {
        lock = std::make_unique<InstallationLock>(target);
        if (lock->state() != InstallationLock::Held) {
            m_lastError = lock->error();
            return false;
        }
    }
    // An earlier copy cut short is ended first: its journal is the only
    // record of what it changed.
    QString why;
    // If an earlier journal cannot be ended, nothing is planned and the failure is reported as a
    // damaged installation.
    if (!recoverInterrupted(target, &why)) {
        m_restoreFailed = true;
        m_lastError = QStringLiteral("an earlier install was cut short: %1").arg(why);
        return false;
    }
    // Names of this copy's temporary and kept files: hidden, and found in no
    // folder the copy touches (checked while planning).
    m_token = QStringLiteral(".qor-install-");
    // Eight characters drawn from 36 by the system generator, matching kTokenForm, so recovery
    // accepts the token it later reads back.
    for (int i = 0; i < 8; ++i)
        m_token += QLatin1Char("abcdefghijklmnopqrstuvwxyz0123456789"[QRandomGenerator::system()->bounded(36)]);
    QVector<CopyStep> steps;
    bool targetThere = false;
    // Planning changes nothing on disk, so a failure here leaves the target as it was and needs no
    // undo.
    if (!planCopy(fromDir, toDir, coverFileIfExist, steps, &targetThere))
        return false;
    // The point total is the planned steps, plus the copied files, each of which passes a second
    // point once written, plus the four points after the apply.
    planKillPoints(steps.size() + int(std::count_if(steps.cbegin(), steps.cend(), [](const CopyStep &step) {
                                          return step.kind == CopyStep::CopyFile;
                                      })) + 4);
    // A target made by this copy has nothing old to put back.
    if (targetThere && !writeJournal(target, steps))
        return false;
    // `done` grows by each completed step, in order, and is all restore undoes; steps not reached
    // are left alone.
    QVector<CopyStep> done;
    if (applyCopy(steps, done)) {
        passKillPoint();
        // The version goes into the store before the journal goes: a start
        // after a kill finds the journal beside the old version (the copy is
        // undone) or beside its own (only the journal is left to remove).
        if (storeVersion(target)) {
            passKillPoint();
            if (!m_journalTarget.isEmpty() && !removeJournal(m_journalTarget, &why))
                qDebug().noquote() << "installed; the journal stays for the next start:" << why;
            passKillPoint();
            // Kept old files are dropped only after the version is stored and the journal handled;
            // until then they are what an undo would put back.
            dropKeptFiles(done);
            passKillPoint();
            return true;
        }
    }
    // The cause is saved because restore's outcome then decides which message m_lastError carries.
    const QString cause = m_lastError;
    QString unrestored;
    // Undoes exactly the steps in `done`, newest first.
    if (!restore(target, done, Undo::DoneSteps, &unrestored)) {
        m_restoreFailed = true;
        m_lastError = QStringLiteral("%1; not restored: %2").arg(cause, unrestored);
        return false;
    }
    // After a full undo the journal has nothing left to undo; if it cannot be removed it stays for
    // the next start's recovery.
    if (!m_journalTarget.isEmpty() && !removeJournal(m_journalTarget, &why))
        qDebug().noquote() << "install undone; the journal stays:" << why;
    return false;
}

bool Install::writeJournal(const QString &target, const QVector<CopyStep> &steps)
{
    // Steps are saved relative to the target with their `index`, which names each file's temporary
    // and kept files; EnterTopFolder steps only report progress and are left out. The journal is
    // written whole through SafeFile::Replacement with mode 0600.
    QJsonArray list;
    for (const CopyStep &step : steps) {
        if (step.kind == CopyStep::MakeFolder)
            list.append(QJsonObject{{QStringLiteral("make"), relativeTo(target, step.folder)}});
        else if (step.kind == CopyStep::CopyFile)
            list.append(QJsonObject{{QStringLiteral("in"), relativeTo(target, step.folder)},
                                    {QStringLiteral("name"), step.name},
                                    {QStringLiteral("index"), step.index},
                                    {QStringLiteral("old"), step.existed}});
    }
    QJsonObject journal{{QStringLiteral("token"), m_token}, {QStringLiteral("steps"), list}};
    // The version lets recovery tell a copy that went through from one cut short; a journal
    // without one is always undone.
    if (!m_newVersion.isEmpty())
        journal.insert(QStringLiteral("version"), m_newVersion);
    QString why;
    if (!SafeFile::Replacement::replace(target + QLatin1Char('/') + kJournalName,
                                        QJsonDocument(journal).toJson(QJsonDocument::Compact), &why, 0600)) {
        m_lastError = QStringLiteral("cannot write the install journal: %1").arg(why);
        return false;
    }
    // Set only once the journal is written, so a copy that wrote none never tries to remove one.
    m_journalTarget = target;
    return true;
}

bool Install::removeJournal(const QString &target, QString *why)
{
    // A journal already missing counts as removed. The folder is synced after the unlink so the
    // removal lasts; a failed sync reports failure though the journal is gone.
    const int folder = SafeFile::openFolder(target, why);
    if (folder < 0)
        return false;
    bool removed = ::unlinkat(folder, QFile::encodeName(kJournalName).constData(), 0) == 0 || errno == ENOENT;
    if (!removed)
        *why = QStringLiteral("cannot remove %1/%2: %3").arg(target, kJournalName, SafeFile::errorText(errno));
    else if (!SafeFile::syncFolder(folder)) {
        removed = false;
        *why = QStringLiteral("cannot sync %1: %2").arg(target, SafeFile::errorText(errno));
    }
    ::close(folder);
    return removed;
}

bool Install::recoverInterrupted(const QString &target, QString *why)
{
    // Called before each copy. With no journal it returns true, first clearing this scheme's
    // leftover files when the lock is held; with a journal whose version is already stored the
    // copy went through and only the journal and leftovers go; otherwise the journal's planned
    // steps are undone by a separate Install holding the journal's token.
    const QString path = target + QLatin1Char('/') + kJournalName;
    // The installation is the caller's own folder; everything below it is
    // reached from its descriptor, never through a link.
    QString error;
    const int root = SafeFile::openFolder(target, &error);
    if (root < 0) {
        // A target that does not exist or is not a folder holds no journal.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        *why = error;
        return false;
    }
    // A journal is ended only once its writer is gone: a copy holds the
    // installation as long as its journal lives.
    const InstallationLock lock(target);
    struct stat written {};
    if (::fstatat(root, QFile::encodeName(kJournalName).constData(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
        // errno is saved before removeLeftovers and close can change it.
        const int code = errno;
        // A copy under way elsewhere owns whatever it has left so far.
        if (code == ENOENT && lock.state() == InstallationLock::Held)
            removeLeftovers(root, QString(), 0);
        ::close(root);
        if (code == ENOENT)
            return true;
        *why = QStringLiteral("%1: %2").arg(path, SafeFile::errorText(code));
        return false;
    }
    // A journal with the lock held elsewhere belongs to a copy that may still be running, so it is
    // neither undone nor removed.
    if (lock.state() != InstallationLock::Held) {
        ::close(root);
        *why = lock.error();
        return false;
    }
    QByteArray text;
    if (!SafeFile::readAt(root, kJournalName, kJournalCap, text, &error)) {
        ::close(root);
        *why = QStringLiteral("cannot read the install journal: %1").arg(error);
        return false;
    }
    QJsonParseError parse {};
    // A parse error gives an empty object; `readable` below then turns false and the journal stays
    // in place with an error.
    const QJsonObject journal = QJsonDocument::fromJson(text, &parse).object();
    // This Install carries the journal's token, so its tempName and keptName give the names the
    // interrupted copy used.
    Install undo;
    undo.m_token = journal.value(QStringLiteral("token")).toString();
    const QJsonArray list = journal.value(QStringLiteral("steps")).toArray();
    const QJsonValue version = journal.value(QStringLiteral("version"));
    // Every field is checked before use: the parse, the token form, a steps array, and a version
    // that is absent or text.
    bool readable = parse.error == QJsonParseError::NoError && kTokenForm.match(undo.m_token).hasMatch()
        && journal.value(QStringLiteral("steps")).isArray() && (version.isUndefined() || version.isString());
    // The copy stores its version only once it has gone through.
    const bool installs = readable && !version.toString().isEmpty();
    QVariant stored;
    // The stored version is read only when the journal names one; a journal without a version goes
    // straight to undoing.
    const bool known = !installs || readSetting(target, versionKey(), &stored, &error);
    // Example: journal version "2.1" and stored "2.1": the store is written only after all steps,
    // so the copy went through and only the journal is left to remove.
    if (!known || (installs && stored.toString() == version.toString())) {
        // When the store cannot be read, whether to undo cannot be decided, so the journal stays
        // and the call fails.
        const bool ended = known && removeJournal(target, why);
        if (!known)
            *why = QStringLiteral("cannot tell whether the install went through: %1").arg(error);
        if (ended) {
            removeLeftovers(root, QString(), 0);
            qDebug().noquote() << "an install of" << version.toString() << "that went through was ended in" << target;
        }
        ::close(root);
        return ended;
    }
    QVector<CopyStep> steps;
    // The loop stops at the first bad entry, and the steps read so far are then not used.
    for (int i = 0; readable && i < list.size(); ++i) {
        const QJsonObject item = list.at(i).toObject();
        if (item.contains(QStringLiteral("make"))) {
            const QString folder = item.value(QStringLiteral("make")).toString();
            readable = isPlainRelative(folder);
            // No source is recorded for a step here, and undoing needs none.
            steps.append({CopyStep::MakeFolder, QString(), target + QLatin1Char('/') + folder, QString(), 0});
            continue;
        }
        const QString in = item.value(QStringLiteral("in")).toString();
        const QString name = item.value(QStringLiteral("name")).toString();
        // A missing or non-integer index reads as -1 and is refused.
        const int index = item.value(QStringLiteral("index")).toInt(-1);
        readable = (in.isEmpty() || isPlainRelative(in)) && SafeFile::isPlainName(name) && index >= 0
            && item.value(QStringLiteral("old")).isBool();
        CopyStep step {CopyStep::CopyFile, QString(), in.isEmpty() ? target : target + QLatin1Char('/') + in, name,
                       index};
        step.existed = item.value(QStringLiteral("old")).toBool();
        steps.append(step);
    }
    // journalFits compares against the journal's change time, taken by the fstatat above.
    const bool fits = readable && undo.journalFits(root, target, steps, written.st_ctim, &error);
    if (!readable)
        *why = QStringLiteral("the install journal %1 cannot be read").arg(path);
    else if (!fits)
        *why = QStringLiteral("the install journal %1 is not one a copy wrote: %2").arg(path, error);
    QString unrestored;
    bool undone = readable && fits && undo.restore(target, steps, Undo::PlannedSteps, &unrestored);
    if (readable && fits && !undone)
        *why = QStringLiteral("not restored: %1").arg(unrestored);
    // The journal is removed only after a full undo; otherwise it stays for a later attempt and
    // the call fails.
    undone = undone && removeJournal(target, why);
    if (undone) {
        removeLeftovers(root, QString(), 0);
        qDebug().noquote() << "an install cut short was undone in" << target;
    }
    ::close(root);
    return undone;
}

bool Install::journalFits(int root, const QString &target, const QVector<CopyStep> &steps, const timespec &written,
                          QString *why) const
{
    // What stands at `name` of `folder`, if anything, must be what the copy
    // makes (a file, or a folder) and no older than the journal, which the
    // copy writes before it makes anything.
    const auto madeSince = [&written, why](int folder, const QString &shown, const QString &name, bool dir) {
        // Example: journal changed at 100 s and an entry's change time at 90 s: the entry predates
        // the journal, so the journal is refused and nothing is undone.
        struct stat there {};
        if (::fstatat(folder, QFile::encodeName(name).constData(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return true;
            *why = QStringLiteral("%1: %2").arg(shown, SafeFile::errorText(errno));
            return false;
        }
        if (S_ISLNK(there.st_mode) || S_ISDIR(there.st_mode) != dir) {
            *why = QStringLiteral("%1 is no %2").arg(shown, dir ? QStringLiteral("folder") : QStringLiteral("file"));
            return false;
        }
        if (earlier(there.st_ctim, written)) {
            *why = QStringLiteral("%1 was there before the journal").arg(shown);
            return false;
        }
        return true;
    };
    for (const CopyStep &step : steps) {
        QString folder = relativeTo(target, step.folder);
        QString name = step.name;
        if (step.kind == CopyStep::MakeFolder) {
            // For a made folder the check runs in its parent. Example: "data/maps" opens "data"
            // and checks that "maps" there is a folder.
            name = folder.section(QLatin1Char('/'), -1);
            folder = folder.section(QLatin1Char('/'), 0, -2);
        } else if (name == kJournalName) {
            *why = QStringLiteral("a step names the journal");
            return false;
        }
        // A folder that is missing was never made: nothing of the step was done.
        QString error;
        // Only ENOENT counts as never made; any other failure to open the folder refuses the
        // journal.
        const int fd = SafeFile::openFolderBelow(root, folder, &error);
        if (fd < 0 && errno == ENOENT)
            continue;
        if (fd < 0) {
            *why = error;
            return false;
        }
        const QString shown = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        // A replaced file's old content comes back from its kept name; an
        // added file or a made folder is removed.
        const bool fits = (step.kind == CopyStep::CopyFile && step.existed)
            || madeSince(fd, shown, name, step.kind == CopyStep::MakeFolder);
        ::close(fd);
        if (!fits)
            return false;
    }
    return true;
}

bool Install::planCopy(const QString &fromDir, const QString &toDir, bool coverFileIfExist, QVector<CopyStep> &steps,
                       bool *targetThere)
{
    struct stat target {};
    // lstat, so a link at the target is not a folder and is refused.
    const bool there = ::lstat(QFile::encodeName(toDir).constData(), &target) == 0;
    if (there && !S_ISDIR(target.st_mode)) {
        m_lastError = QStringLiteral("%1 is not a folder").arg(toDir);
        return false;
    }
    if (!there) {
        if (errno != ENOENT) {
            m_lastError = QStringLiteral("%1: %2").arg(toDir, SafeFile::errorText(errno));
            return false;
        }
        // A missing target gets a MakeFolder step of its absolute path first, which restore undoes
        // last with rmdir.
        steps.append({CopyStep::MakeFolder, QString(), QFileInfo(toDir).absoluteFilePath(), QString(), 0});
    }
    *targetThere = there;
    return planEntries(fromDir, QFileInfo(toDir).absoluteFilePath(), there, coverFileIfExist, steps);
}

bool Install::planEntries(const QString &fromDir, const QString &toDir, bool targetThere, bool coverFileIfExist,
                          QVector<CopyStep> &steps)
{
    // Every entry, hidden ones too; one that cannot be copied fails the install.
    const QFileInfoList entries = QDir(fromDir).entryInfoList(kEveryEntry);
    for (const QFileInfo &entry : entries) {
        const QString to = toDir + QLatin1Char('/') + entry.fileName();
        // Source entries whose names collide with the journal or with this scheme's temporary and
        // kept files refuse the package.
        if (entry.fileName() == kJournalName || kOwnFileForm.match(entry.fileName()).hasMatch()) {
            m_lastError = QStringLiteral("%1 is in the way").arg(to);
            return false;
        }
        if (entry.isSymLink()) {
            m_lastError = QStringLiteral("link %1").arg(entry.filePath());
            return false;
        }
        if (!entry.isDir() && !entry.isFile()) {
            m_lastError = QStringLiteral("neither a file nor a folder: %1").arg(entry.filePath());
            return false;
        }
        struct stat old {};
        bool exists = false;
        // Below a folder the plan makes, nothing exists yet, so no lookup is done.
        if (targetThere) {
            exists = ::lstat(QFile::encodeName(to).constData(), &old) == 0;
            if (!exists && errno != ENOENT) {
                m_lastError = QStringLiteral("%1: %2").arg(to, SafeFile::errorText(errno));
                return false;
            }
        }
        if (entry.isDir()) {
            // Only folders directly in the package's top folder count for progress, and only when
            // it has any.
            if (fromDir == m_source && m_folders > 0)
                steps.append({CopyStep::EnterTopFolder, QString(), QString(), QString(), 0});
            // A link to a folder is no folder of the installation: never followed.
            if (exists && !S_ISDIR(old.st_mode)) {
                m_lastError = QStringLiteral("%1 is not a folder").arg(to);
                return false;
            }
            if (!exists)
                steps.append({CopyStep::MakeFolder, QString(), to, QString(), 0});
            if (!planEntries(entry.filePath(), to, exists, coverFileIfExist, steps))
                return false;
            continue;
        }
        if (exists && S_ISDIR(old.st_mode)) {
            m_lastError = QStringLiteral("%1 is a folder").arg(to);
            return false;
        }
        if (exists && !coverFileIfExist) {
            m_lastError = QStringLiteral("%1 exists").arg(to);
            return false;
        }
        // Matches only <top>/data/qor_default.ini of the package; a settings file anywhere else is
        // copied like any other file.
        if (fromDir == m_copyTop + QLatin1Char('/') + kDataFolder && entry.fileName() == kSettingsName) {
            // Read at the end, when the version is stored: copied as a file
            // it would put the package's version (and settings) in place
            // before the copy is whole.
            m_packageDefaults = entry.filePath();
            continue;
        }
        // The index is the step's position in `steps`, unique in the plan. Example: index 7 uses
        // "<token>-new-7" and "<token>-old-7".
        const int index = steps.size();
        if (targetThere) {
            // In an existing folder, either name already present refuses the plan, so commit and
            // undo never touch a file the copy did not make.
            for (const QString &name : {tempName(index), keptName(index)}) {
                struct stat taken {};
                if (::lstat(QFile::encodeName(toDir + QLatin1Char('/') + name).constData(), &taken) == 0) {
                    m_lastError = QStringLiteral("%1/%2 is in the way").arg(toDir, name);
                    return false;
                }
            }
        }
        CopyStep step {CopyStep::CopyFile, entry.filePath(), toDir, entry.fileName(), index};
        step.existed = exists;
        steps.append(step);
    }
    return true;
}

QString Install::tempName(int step) const
{
    return m_token + QStringLiteral("-new-%1").arg(step);
}

QString Install::keptName(int step) const
{
    return m_token + QStringLiteral("-old-%1").arg(step);
}

bool Install::applyCopy(const QVector<CopyStep> &steps, QVector<CopyStep> &done)
{
    for (int i = 0; i < steps.size(); ++i) {
        // A kill point comes before every step, EnterTopFolder included.
        passKillPoint();
        const CopyStep &step = steps.at(i);
        switch (step.kind) {
        case CopyStep::EnterTopFolder:
            ++m_entered;
            // Example: 4 top folders; entering the first reports 25 and the fourth 100, still with
            // false, since completion is reported only by slotStartInstall.
            emit SigInstallProgress(int(double(m_entered) / m_folders * 100), false);
            break;
        case CopyStep::MakeFolder:
            // Planned only for missing folders, so one that now exists (EEXIST) fails the copy; a
            // made folder is recorded in `done` only after mkdir succeeds.
            if (::mkdir(QFile::encodeName(step.folder).constData(), 0777) != 0) {
                m_lastError = QStringLiteral("cannot create %1: %2").arg(step.folder, SafeFile::errorText(errno));
                return false;
            }
            done.append(step);
            break;
        case CopyStep::CopyFile:
            if (!copyFile(step, done))
                return false;
            break;
        }
    }
    return true;
}

bool Install::copyFile(const CopyStep &step, QVector<CopyStep> &done)
{
    const QString to = step.folder + QLatin1Char('/') + step.name;
    QString why;
    const int in = SafeFile::openPath(step.source, O_RDONLY, &why);
    struct stat source {};
    if (in < 0 || ::fstat(in, &source) != 0) {
        m_lastError = QStringLiteral("cannot read %1: %2").arg(step.source, in < 0 ? why : SafeFile::errorText(errno));
        if (in >= 0)
            ::close(in);
        return false;
    }
    // The old file stays until its complete replacement is in place, and
    // then is kept aside until the whole copy has gone through.
    SafeFile::Replacement out(to, tempName(step.index));
    // The new file is created 0600 and then given the source's mode bits, setuid, setgid and
    // sticky included, before any content is written.
    bool ok = out.open(0600) && ::fchmod(out.handle(), source.st_mode & 07777) == 0;
    QByteArray buffer(int(kCopyChunk), Qt::Uninitialized);
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        // A read cut by a signal is retried; 0 marks the end of the source.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = SafeFile::errorText(errno);
            ok = false;
            break;
        }
        if (got == 0)
            break;
        // A failed write ends the loop; its reason then comes from out.errorString().
        ok = out.write(buffer.constData(), got);
    }
    ::close(in);
    // This kill point falls between the full write and the commit, leaving the new content only
    // under the temporary name.
    if (ok)
        passKillPoint();
    bool kept = false;
    // commitKeeping puts the new file at the name and reports in `kept` whether an old one was
    // moved to the kept name.
    ok = ok && out.commitKeeping(keptName(step.index), &kept);
    if (!ok) {
        m_lastError = QStringLiteral("cannot replace %1: %2")
                          .arg(to, out.errorString().isEmpty() ? why : out.errorString());
        return false; // the temporary file goes with `out`
    }
    CopyStep record = step;
    // keptOld tells the undo whether an old file must come back.
    record.keptOld = kept;
    done.append(record);
    return true;
}

bool Install::restore(const QString &target, const QVector<CopyStep> &steps, Undo undo,
                      QString *unrestored) const
{
    QStringList failed;
    // Each step's folder is walked from the target's descriptor, never
    // through a link. A copy that made the target itself has that as its
    // first step, undone last.
    QString rootWhy;
    // Steps are undone newest first, so a folder's files come out before the folder is removed
    // with AT_REMOVEDIR, which removes only an empty folder. A failing step does not stop the
    // rest; every failure is listed in `unrestored`.
    const int root = SafeFile::openFolder(target, &rootWhy);
    // The root's errno is saved once and handed to openBelow for every step, since later calls
    // overwrite errno.
    const int rootError = root < 0 ? errno : 0;
    for (int i = steps.size() - 1; i >= 0; --i) {
        const CopyStep &step = steps.at(i);
        const QString relative = relativeTo(target, step.folder);
        QString why;
        bool back = true;
        // A made folder already gone is as good as removed: it was new.
        if (step.kind == CopyStep::MakeFolder && relative.isEmpty()) {
            // The target itself is removed by path; ENOENT counts as done.
            back = ::rmdir(QFile::encodeName(target).constData()) == 0 || errno == ENOENT;
            if (!back)
                why = SafeFile::errorText(errno);
        } else if (step.kind == CopyStep::MakeFolder) {
            const int parent = openBelow(root, rootError, rootWhy, relative.section(QLatin1Char('/'), 0, -2), &why);
            if (parent < 0) {
                // With the parent missing the folder cannot exist either, so the step counts as
                // undone; any other error fails it.
                back = errno == ENOENT;
            } else {
                const QByteArray name = QFile::encodeName(relative.section(QLatin1Char('/'), -1));
                back = ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
                if (!back)
                    why = SafeFile::errorText(errno);
                ::close(parent);
            }
        } else if (step.kind == CopyStep::CopyFile) {
            const int folder = openBelow(root, rootError, rootWhy, relative, &why);
            // A planned file whose folder was never made was never copied.
            back = folder < 0 ? errno == ENOENT && undo == Undo::PlannedSteps && !step.existed
                              : undoFile(folder, step, undo, &why);
            if (folder >= 0)
                ::close(folder);
        }
        if (!back)
            failed << QStringLiteral("%1 (%2)").arg(
                step.kind == CopyStep::MakeFolder ? step.folder : step.folder + QLatin1Char('/') + step.name, why);
    }
    if (root >= 0)
        ::close(root);
    *unrestored = failed.join(QStringLiteral(", "));
    return failed.isEmpty();
}

bool Install::undoFile(int folder, const CopyStep &step, Undo undo, QString *why) const
{
    // A kept old file is renamed back over the name. Without one, for planned steps an old file
    // was never replaced and stays, while a new file is removed if present; for done steps a
    // recorded kept file that is gone fails, and a new file is removed and must exist.
    const bool planned = undo == Undo::PlannedSteps;
    const auto removeEntry = [folder, why](const QString &name, bool mayBeMissing) {
        if (::unlinkat(folder, QFile::encodeName(name).constData(), 0) == 0 || (mayBeMissing && errno == ENOENT))
            return true;
        *why = SafeFile::errorText(errno);
        return false;
    };
    struct stat kept {};
    const bool keptThere
        = ::fstatat(folder, QFile::encodeName(keptName(step.index)).constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0;
    // A copy cut short may have left its new content under the temporary name.
    bool back = !planned || removeEntry(tempName(step.index), true);
    if (back && keptThere) {
        back = SafeFile::renameAt(folder, keptName(step.index), step.name, true, why);
    } else if (back && planned) {
        // Nothing kept: an old file was not replaced yet; a new one may stand.
        back = step.existed || removeEntry(step.name, true);
    } else if (back && step.keptOld) {
        back = false;
        *why = QStringLiteral("the old file kept as %1 is gone").arg(keptName(step.index));
    } else if (back) {
        back = removeEntry(step.name, false);
    }
    // Planned undo runs during recovery; the folder is synced so its changes last before
    // recoverInterrupted removes the journal.
    if (back && planned && !SafeFile::syncFolder(folder)) {
        back = false;
        *why = SafeFile::errorText(errno);
    }
    return back;
}

bool Install::storeVersion(const QString &target)
{
    // What a package's settings may bring is what the user's lack (a new
    // member's default); the user's own values stay, and the version is
    // only ever the one this install was asked to store.
    QVariantMap defaults;
    QString why;
    // A failure here fails the copy, which is then undone, so the version is stored only with all
    // files in place.
    if (!m_packageDefaults.isEmpty()) {
        const int folder = SafeFile::openFolder(QFileInfo(m_packageDefaults).path(), &why);
        const bool read = folder >= 0 && SafeFile::readAllSettingsAt(folder, kSettingsName, defaults, &why);
        if (folder >= 0)
            ::close(folder);
        if (!read) {
            m_lastError = QStringLiteral("cannot read the package's settings: %1").arg(why);
            return false;
        }
        // The package's own version is dropped, so only m_newVersion can set it.
        defaults.remove(versionKey());
    }
    QVariantMap values;
    if (!m_newVersion.isEmpty())
        values.insert(versionKey(), m_newVersion);
    // Nothing to write counts as success; otherwise addSettings merges values and defaults in one
    // replacement under its mutex.
    if ((values.isEmpty() && defaults.isEmpty()) || addSettings(target, values, defaults, &why))
        return true;
    m_lastError = QStringLiteral("cannot store the version %1: %2").arg(m_newVersion, why);
    return false;
}

void Install::dropKeptFiles(const QVector<CopyStep> &done)
{
    // Removes by full path; a failure is only logged and the install still counts as done. A file
    // left this way matches kOwnFileForm, so the leftover search of a later copy's recovery clears
    // it.
    for (const CopyStep &step : done) {
        if (step.kind != CopyStep::CopyFile || !step.keptOld)
            continue;
        const QByteArray kept = QFile::encodeName(step.folder + QLatin1Char('/') + keptName(step.index));
        // The installation is complete: an old file left behind is only clutter.
        if (::unlink(kept.constData()) != 0)
            qDebug().noquote() << "cannot remove" << QFile::decodeName(kept) << SafeFile::errorText(errno);
    }
}

} // namespace qor_loader
