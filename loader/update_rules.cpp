/*
 * Keeps downloads in a per-user folder below the temporary location and gives each run its own
 * locked subfolder there. privateDownloadFolder creates or checks that folder. RunFolder makes a
 * mkdtemp child, holds it with an exclusive flock on an open descriptor and, unless kept, removes
 * it through that descriptor when destroyed. The sweeps open each candidate folder and try the
 * same non-blocking flock, removing only folders no living holder keeps and that inUse does not
 * claim, always with *at calls that never follow links. The other helpers derive a plain file name
 * from a URL, open a replacement file for a GET and compare dotted versions.
 */
#include "update_rules.h"

#include <safe_file.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_loader {

QString privateDownloadFolder(QString *error)
{
    // The user id in the name keeps users apart in a shared temporary location; cleanPath drops a
    // doubled or trailing slash.
    const QString path = QDir::cleanPath(QStringLiteral("%1/fernwick-%2")
                                             .arg(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                                             .arg(::getuid()));
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted because an existing entry is checked below; the umask can narrow mode
    // 0700 but never widen it.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    struct stat st;
    // lstat reports a link at this path as a link, so S_ISDIR fails for it. Any group or other bit
    // rejects the folder: mode 0755 gives 0755 & 077 = 055, not 0.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0) {
        if (error)
            *error = QStringLiteral("%1 is not a private folder of this user").arg(path);
        return QString();
    }
    return path;
}

QString downloadPath(const QString &folder, const QString &url)
{
    // An empty name means the URL's last segment was not plain, so no path is formed.
    const QString name = plainFileName(url);
    if (name.isEmpty() || folder.isEmpty())
        return QString();
    return folder + QLatin1Char('/') + name;
}

namespace {

// Deeper than any package; a deeper tree is left rather than walked.
constexpr int kRemoveDepth = 256;
// Makings of a run folder that a sweep took before it was held.
constexpr int kRunFolderAttempts = 8;

QRegularExpression runFolderForm(const QString &prefix)
{
    // Escaping makes the prefix match literally: prefix "a.b" matches "a.b-Q3x9Zk" but not
    // "aXb-Q3x9Zk". The six letters or digits are what mkdtemp puts in place of XXXXXX.
    return QRegularExpression(QStringLiteral("^%1-[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(prefix)));
}

// Removes everything below the open folder `folder`, never through a link
// (a link is removed itself); false when anything stays.
bool removeContents(int folder, int depth)
{
    // A duplicate is handed to fdopendir because closedir closes the descriptor it took; the
    // caller's `folder` stays open for the fstatat and unlinkat calls below.
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return false;
    }
    // Names are collected and the stream closed before anything is removed, so unlinking never
    // disturbs the readdir walk.
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(dir);
    bool whole = true;
    for (const QByteArray &name : qAsConst(names)) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a link as itself, so it goes to the unlink branch and its
        // target is untouched. An entry already gone (ENOENT) counts as removed.
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            whole = whole && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // At depth kRemoveDepth no descriptor is opened, so that subtree and every folder
            // above it report false. O_NOFOLLOW makes the open fail if a link replaced the entry
            // after fstatat.
            const int below = depth < kRemoveDepth
                ? ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : -1;
            const bool emptied = below >= 0 && removeContents(below, depth + 1);
            if (below >= 0)
                ::close(below);
            // A folder is unlinked only once emptied; `whole &&` keeps an earlier failure, yet the
            // remaining entries are still tried.
            whole = whole && emptied && ::unlinkat(folder, name.constData(), AT_REMOVEDIR) == 0;
        } else {
            whole = whole && (::unlinkat(folder, name.constData(), 0) == 0 || errno == ENOENT);
        }
    }
    return whole;
}

// Removes the folder `name` of `parent` (open as `held`) with everything in it.
bool removeFolder(int parent, const QByteArray &name, int held)
{
    // Contents go first, through the held descriptor, then the empty name is unlinked from
    // `parent`; a name already gone counts as removed.
    return removeContents(held, 0) && (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace

RunFolder::RunFolder(const QString &prefix)
{
    // A failure leaves m_fd at -1, so isValid() is false, and the parent's reason stays as this
    // object's error.
    const QString parent = privateDownloadFolder(&m_error);
    if (parent.isEmpty())
        return;
    // A sweep in another process can lock and remove a fresh folder before this run locks it; then
    // another is made, up to kRunFolderAttempts times.
    for (int attempt = 0; attempt < kRunFolderAttempts; ++attempt) {
        // mkdtemp rewrites the trailing XXXXXX in place and creates the folder with mode 0700, so
        // the name must be a writable copy.
        QByteArray name = QFile::encodeName(parent + QLatin1Char('/') + prefix + QStringLiteral("-XXXXXX"));
        // A failed mkdtemp ends at once; only a lost race is retried.
        if (!::mkdtemp(name.data())) {
            m_error = QStringLiteral("cannot create a folder in %1: %2")
                          .arg(parent, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        // O_NOFOLLOW refuses a link put at this name; in the check below, a link count of 0 shows
        // the folder was unlinked after this open.
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // Held, and still there: a sweep that took it first removes it.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            // The descriptor stays open for the object's life, since closing it would release the
            // flock.
            m_fd = fd;
            m_path = QFile::decodeName(name);
            m_error.clear();
            return;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // Reached only when every attempt lost its folder to a sweep or could not open or lock it.
    m_error = QStringLiteral("no folder of %1 could be held").arg(parent);
}

RunFolder::~RunFolder()
{
    // An object that never held a folder has nothing to remove or release.
    if (m_fd < 0)
        return;
    if (!m_keep) {
        // The parent is opened by path only to unlink the folder's name from it; the contents are
        // removed through m_fd, the folder this object made.
        const int parent = ::open(QFile::encodeName(QFileInfo(m_path).path()).constData(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 || !removeFolder(parent, QFile::encodeName(QFileInfo(m_path).fileName()), m_fd))
            qDebug().noquote() << "cannot remove" << m_path << QString::fromLocal8Bit(std::strerror(errno));
        if (parent >= 0)
            ::close(parent);
    }
    ::close(m_fd); // releases the hold
}

namespace {

// Removes each folder below `folder` whose name `form` takes (any, when it
// is empty) that its user left: see removeUnheldFolders.
void sweepFolders(const QString &folder, const QRegularExpression &form,
                  const std::function<bool(const QString &)> &inUse)
{
    // O_NOFOLLOW refuses a link in place of the folder; a missing folder (ENOENT) means nothing to
    // sweep and is not logged.
    const int parent = folder.isEmpty() ? -1 : ::open(QFile::encodeName(folder).constData(),
                                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        if (errno != ENOENT)
            qDebug().noquote() << "no leftovers looked for in" << folder;
        return;
    }
    // Each listed name is reopened relative to `parent` with O_NOFOLLOW, so a name that is a link
    // fails to open and stays.
    const QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        // An empty pattern, as from removeUnheldFolders, accepts every name.
        if (!form.pattern().isEmpty() && !form.match(name).hasMatch())
            continue;
        const QByteArray native = QFile::encodeName(name);
        const int held = ::openat(parent, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // A living run holds its folder; a run that ended or was killed does not.
        const bool left = held >= 0 && ::fstat(held, &st) == 0 && st.st_uid == ::getuid()
            && ::flock(held, LOCK_EX | LOCK_NB) == 0;
        // `left` needs this user's folder and a successful exclusive flock, which any other
        // holder, shared or exclusive, makes fail. A run that made this folder but lost it here
        // fails its own flock and makes another.
        const QString path = folder + QLatin1Char('/') + name;
        // An empty inUse counts every folder as unused.
        if (left && !(inUse && inUse(QFileInfo(path).canonicalFilePath()))) {
            if (removeFolder(parent, native, held))
                qDebug().noquote() << "removed" << path << "left by an earlier run";
            else
                qDebug().noquote() << "cannot remove" << path << QString::fromLocal8Bit(std::strerror(errno));
        }
        // Closing drops the sweep's own lock.
        if (held >= 0)
            ::close(held);
    }
    ::close(parent);
}

} // namespace

void RunFolder::removeLeftovers(const QString &prefix, const std::function<bool(const QString &)> &inUse)
{
    QString error;
    // The same checked folder RunFolder uses, so only its `<prefix>-XXXXXX` children are
    // candidates.
    const QString folder = privateDownloadFolder(&error);
    if (folder.isEmpty()) {
        qDebug().noquote() << "no leftovers looked for:" << error;
        return;
    }
    sweepFolders(folder, runFolderForm(prefix), inUse);
}

void removeUnheldFolders(const QString &parent, const std::function<bool(const QString &)> &inUse)
{
    // A default QRegularExpression has an empty pattern, which sweepFolders takes as matching
    // every name.
    sweepFolders(parent, QRegularExpression(), inUse);
}

HttpGet *prepareDownload(const QString &url, const QString &path, const HttpGet::Options &options,
                         QObject *parent, QString *error)
{
    // A name of its own beside the file: another download never removes it.
    std::unique_ptr<SafeFile::Replacement> file(
        new SafeFile::Replacement(path, SafeFile::Replacement::uniqueTempName(path)));
    // On failure the unique_ptr frees the replacement; on success it is moved into the HttpGet.
    if (!file->open()) {
        *error = file->errorString();
        return nullptr;
    }
    return new HttpGet(QUrl(url), std::move(file), options, parent);
}

QString plainFileName(const QString &url)
{
    // The last segment as sent, then decoded: an encoded "/" stays inside it.
    const QString segment = QUrl(url).path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    // For example ".../a%2Fb" decodes to "a/b" and is refused, while ".../setup%20x.zip" gives
    // "setup x.zip".
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('"')) || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QString();
    return name;
}

bool isNewerVersion(const QString &current, const QString &offered)
{
    // SkipEmptyParts drops empty parts, so "1..2" reads as "1.2".
    QStringList have = current.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    QStringList offer = offered.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const int length = qMax(have.size(), offer.size());
    // "1.2" against "1.2.1": the third parts are 0 and 1, so true. "1.10" against "1.9": 10 > 9,
    // so false.
    for (int i = 0; i < length; ++i) {
        const qlonglong l = have.value(i).toLongLong(); // missing or not a number: 0
        const qlonglong r = offer.value(i).toLongLong();
        if (l != r)
            return l < r;
    }
    // Equal in every part, as "1.0" and "1" are, is not newer.
    return false;
}

} // namespace qor_loader
