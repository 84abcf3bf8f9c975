#include "safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SafeFile {

namespace {

// Whether `entry` is a writer's own temporary name for `name`, as
// uniqueTempName makes it: "<name>.<base-36 number>.part".
bool isUniquePartOf(const QString& name, const QString& entry)
{
    static const QString kSuffix = QStringLiteral(".part");
    if (!entry.startsWith(name + QLatin1Char('.')) || !entry.endsWith(kSuffix))
        return false;
    const int from = name.size() + 1;
    const int length = entry.size() - from - kSuffix.size();
    if (length < 1 || length > 13)
        return false;
    for (int i = from; i < from + length; ++i) {
        const QChar c = entry.at(i);
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))))
            return false;
    }
    return true;
}

// Where a writer makes its part file `part` before it is locked and given
// its name: ".<part>.<base-36 number>.new", which no reader of part files
// takes for one; a new number each time.
QString stagingName(const QString& part)
{
    return QStringLiteral(".%1.%2.new").arg(part, QString::number(QRandomGenerator::global()->generate64(), 36));
}

// Whether `entry` is a writer's staging name of a part file of `name`.
bool isStagingOf(const QString& name, const QString& entry)
{
    static const QString kSuffix = QStringLiteral(".new");
    if (!entry.startsWith(QLatin1Char('.')) || !entry.endsWith(kSuffix))
        return false;
    const QString part = entry.mid(1, entry.size() - 1 - kSuffix.size());
    const int dot = part.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || !isUniquePartOf(name, part.left(dot)))
        return false;
    const QString number = part.mid(dot + 1);
    if (number.isEmpty() || number.size() > 13)
        return false;
    for (const QChar c : number)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))))
            return false;
    return true;
}

// Removes the part files of `name` in the folder `dirfd` (but `own`) that no
// living writer holds: a writer holds its part file locked until it is in
// place or gone, so one that can be locked was left by a writer that ended
// (killed, crashed). A part file is locked before it has its name; the
// staging files of a writer killed before it locked one are removed too (one
// taken from a living writer is made again). Only regular files of one link,
// never through a link.
void sweepLeftParts(int dirfd, const QString& name, const QString& own)
{
    const int listed = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    ::rewinddir(dir);
    QList<QByteArray> candidates;
    while (const dirent* entry = ::readdir(dir)) {
        const QString entryName = QFile::decodeName(entry->d_name);
        if (entryName != own && (isUniquePartOf(name, entryName) || isStagingOf(name, entryName)))
            candidates.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    for (const QByteArray& candidate : candidates) {
        const int fd = ::openat(dirfd, candidate.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened
        { };
        struct stat standing
        { };
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::fstatat(dirfd, candidate.constData(), &standing, AT_SYMLINK_NOFOLLOW) == 0
            && standing.st_dev == opened.st_dev && standing.st_ino == opened.st_ino)
            ::unlinkat(dirfd, candidate.constData(), 0);
        ::close(fd);
    }
}

// Attempts at an exclusive create when another program keeps putting
// something under the name in between.
constexpr int kCreateAttempts = 8;

// A settings file larger than this is no settings file.
constexpr qint64 kSettingsCap = 16 * 1024 * 1024;
// How long a settings write waits for another writer of the same file.
constexpr int kSettingsLockWaitMs = 10000;

int setError(int code, const QString& name, QString* why)
{
    if (why)
        *why = name.isEmpty() ? errorText(code) : QStringLiteral("%1: %2").arg(name, errorText(code));
    errno = code;
    return -1;
}

bool failed(int code, const QString& name, QString* why)
{
    setError(code, name, why);
    return false;
}

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// The checks every descriptor passes before it is handed out: a regular file,
// and, when it will be written, one link. Clears O_NONBLOCK.
int checked(int fd, bool writing, const QString& name, QString* why)
{
    struct stat st
    { };
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        closeKeepingErrno(fd);
        return setError(code, name, why);
    }
    int code = 0;
    if (S_ISDIR(st.st_mode))
        code = EISDIR;
    else if (!S_ISREG(st.st_mode))
        code = EINVAL;
    else if (writing && st.st_nlink != 1)
        code = EMLINK;
    if (code == 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            code = errno;
    }
    if (code != 0) {
        ::close(fd);
        return setError(code, name, why);
    }
    return fd;
}

// A failed create: the disk's refusal of the name when that is the cause.
int createFailed(int dirfd, int code, const QString& name, QString* why)
{
    const QString refused = refusedNameText(dirfd, name, code);
    if (refused.isEmpty())
        return setError(code, name, why);
    if (why)
        *why = QStringLiteral("%1: %2").arg(name, refused);
    errno = code;
    return -1;
}

bool isWriting(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY;
}

// The folder of `path` (opened as openFolder opens it) and, in `name`, the
// entry's name in it.
int folderOf(const QString& path, QString* name, QString* why)
{
    const QFileInfo info(path);
    *name = info.fileName();
    return openFolder(info.path(), why);
}

} // namespace

bool isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString errorText(int error)
{
    switch (error) {
    case ELOOP:
        return QStringLiteral("is a symbolic link");
    case EMLINK:
        return QStringLiteral("has more than one link");
    case EINVAL:
        return QStringLiteral("not a regular file");
    case EISDIR:
        return QStringLiteral("is a folder");
    case EFBIG:
        return QStringLiteral("file too large");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString refusedNameText(int dirfd, const QString& name, int error)
{
    if ((error != ENOENT && error != EINVAL) || !isPlainName(name))
        return QString();
    // The folder is there and open: the name, not the way to it, is refused.
    struct stat folder
    { };
    if (::fstat(dirfd, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_nlink == 0)
        return QString();
    QString shown;
    for (const QChar c : name) {
        if (c.unicode() < 0x20) {
            shown = QStringLiteral("a control character (\\x%1)").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            break;
        }
        if (QStringLiteral("\"*:<>?|\\").contains(c)) {
            shown = QStringLiteral("'%1'").arg(c);
            break;
        }
    }
    if (shown.isEmpty() && name.endsWith(QLatin1Char('.')))
        shown = QStringLiteral("a dot at the end");
    if (shown.isEmpty() && name.endsWith(QLatin1Char(' ')))
        shown = QStringLiteral("a blank at the end");
    if (shown.isEmpty())
        return QString();
    return QStringLiteral("the disk there does not take %1 in a file name").arg(shown);
}

int openAt(int dirfd, const QString& name, int flags, QString* why)
{
    if (!isPlainName(name))
        return setError(EINVAL, name, why);
    const bool truncate = flags & O_TRUNC;
    const int fd = ::openat(dirfd, QFile::encodeName(name).constData(),
        (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return setError(errno, name, why);
    if (checked(fd, isWriting(flags), name, why) < 0)
        return -1;
    if (truncate && ::ftruncate(fd, 0) != 0) {
        const int code = errno;
        ::close(fd);
        return setError(code, name, why);
    }
    return fd;
}

int createAt(int dirfd, const QString& name, int flags, int mode, QString* why)
{
    if (!isPlainName(name))
        return setError(EINVAL, name, why);
    const QByteArray encoded = QFile::encodeName(name);
    int code = EEXIST;
    for (int attempt = 0; attempt < kCreateAttempts && code == EEXIST; ++attempt) {
        if (::unlinkat(dirfd, encoded.constData(), 0) != 0 && errno != ENOENT)
            return createFailed(dirfd, errno, name, why);
        const int fd = ::openat(dirfd, encoded.constData(),
            (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode_t(mode));
        if (fd >= 0)
            return fd;
        code = errno;
    }
    return createFailed(dirfd, code, name, why);
}

int createNewAt(int dirfd, const QString& name, int flags, int mode, QString* why)
{
    if (!isPlainName(name))
        return setError(EINVAL, name, why);
    const int fd = ::openat(dirfd, QFile::encodeName(name).constData(),
        (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode_t(mode));
    return fd < 0 ? createFailed(dirfd, errno, name, why) : fd;
}

int openOrCreateAt(int dirfd, const QString& name, int flags, int mode, bool* fresh, QString* why)
{
    if (fresh)
        *fresh = false;
    const int fd = openAt(dirfd, name, flags & ~(O_CREAT | O_EXCL), why);
    if (fd >= 0)
        return fd;
    // A folder is never removed to make room; anything else is.
    if (errno == EISDIR || (errno != ENOENT && errno != ELOOP && errno != EMLINK && errno != EINVAL && errno != ENXIO))
        return -1;
    if (fresh)
        *fresh = true;
    return createAt(dirfd, name, flags, mode, why);
}

bool readAt(int dirfd, const QString& name, qint64 cap, QByteArray& out, QString* why)
{
    out.clear();
    const int fd = openAt(dirfd, name, O_RDONLY, why);
    if (fd < 0)
        return false;
    struct stat st
    { };
    if (::fstat(fd, &st) != 0 || st.st_size > cap) {
        const int code = st.st_size > cap ? EFBIG : errno;
        ::close(fd);
        return failed(code, name, why);
    }
    // The size is only a hint: the file may grow while it is read.
    out.reserve(int(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || out.size() + got > cap) {
            const int code = got < 0 ? errno : EFBIG;
            ::close(fd);
            out.clear();
            return failed(code, name, why);
        }
        if (got == 0)
            break;
        out.append(buffer, int(got));
    }
    ::close(fd);
    return true;
}

int openFolder(const QString& path, QString* why)
{
    // The system would cut the path at the NUL and open another folder.
    if (path.contains(QChar(0)))
        return setError(EINVAL, QString(path).replace(QChar(0), QStringLiteral("\\0")), why);
    const int fd = ::open(QFile::encodeName(path.isEmpty() ? QStringLiteral(".") : path).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return setError(errno, path, why);
    return fd;
}

int openFolderBelow(int dirfd, const QString& relative, QString* why)
{
    if (relative.isEmpty()) {
        const int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? setError(errno, relative, why) : fd;
    }
    const QStringList parts = relative.split(QLatin1Char('/'));
    int at = dirfd;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        const QString walked = QStringList(parts.mid(0, i + 1)).join(QLatin1Char('/'));
        int code = EINVAL;
        int fd = -1;
        if (isPlainName(part)) {
            const QByteArray name = QFile::encodeName(part);
            fd = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            code = errno;
            // With O_DIRECTORY a link answers ENOTDIR: a look tells it from a file.
            struct stat st
            { };
            if (fd < 0 && (code == ENOTDIR || code == ELOOP)
                && ::fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                code = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        }
        if (at != dirfd)
            ::close(at);
        if (fd < 0)
            return setError(code, walked, why);
        at = fd;
    }
    return at;
}

int openPath(const QString& path, int flags, QString* why)
{
    QString name;
    const int folder = folderOf(path, &name, why);
    if (folder < 0)
        return -1;
    const int fd = openAt(folder, name, flags, why);
    closeKeepingErrno(folder);
    return fd;
}

int openOrCreatePath(const QString& path, int flags, int mode, bool* fresh, QString* why)
{
    QString name;
    const int folder = folderOf(path, &name, why);
    if (folder < 0)
        return -1;
    const int fd = openOrCreateAt(folder, name, flags, mode, fresh, why);
    closeKeepingErrno(folder);
    return fd;
}

int createNewPath(const QString& path, int flags, int mode, QString* why)
{
    QString name;
    const int folder = folderOf(path, &name, why);
    if (folder < 0)
        return -1;
    const int fd = createNewAt(folder, name, flags, mode, why);
    closeKeepingErrno(folder);
    return fd;
}

bool readPath(const QString& path, qint64 cap, QByteArray& out, QString* why)
{
    QString name;
    const int folder = folderOf(path, &name, why);
    if (folder < 0)
        return false;
    const bool done = readAt(folder, name, cap, out, why);
    closeKeepingErrno(folder);
    return done;
}

// The file at path opened for appending, as openOrCreateAt opens it.
static int openAppending(const QString& path, int mode, QString* why)
{
    QString name;
    const int folder = folderOf(path, &name, why);
    if (folder < 0)
        return -1;
    const int fd = openOrCreateAt(folder, name, O_WRONLY | O_APPEND, mode, nullptr, why);
    closeKeepingErrno(folder);
    return fd;
}

bool appendPath(const QString& path, const QByteArray& data, int mode, QString* why)
{
    const int fd = openAppending(path, mode, why);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data.constData(), data.size(), why);
    if (::close(fd) != 0 && written)
        return failed(errno, path, why);
    return written;
}

Appender::~Appender()
{
    close();
}

bool Appender::close(QString* why)
{
    const int fd = m_fd;
    const QString path = m_path;
    m_fd = -1;
    m_path.clear();
    // A write the file system kept back may fail only here.
    if (fd >= 0 && ::close(fd) != 0)
        return failed(errno, path, why);
    return true;
}

bool Appender::append(const QString& path, const QByteArray& data, int mode, QString* why)
{
    if (m_fd >= 0 && path == m_path) {
        struct stat named
        { };
        if (::fstatat(AT_FDCWD, QFile::encodeName(path).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(named.st_mode) && named.st_nlink == 1 && named.st_dev == m_device && named.st_ino == m_inode)
            return writeAll(m_fd, data.constData(), data.size(), why);
    }
    QString closeWhy;
    const bool closed = close(&closeWhy);
    const int fd = openAppending(path, mode, why);
    if (fd < 0)
        return false;
    // A file whose identity cannot be read is opened again for the next line.
    struct stat held
    { };
    ::fstat(fd, &held);
    m_fd = fd;
    m_path = path;
    m_device = held.st_dev;
    m_inode = held.st_ino;
    if (!writeAll(fd, data.constData(), data.size(), why))
        return false;
    // The line is written; the file held before it was not closed cleanly.
    if (!closed && why)
        *why = closeWhy;
    return closed;
}

bool writeAll(int fd, const char* data, qint64 size, QString* why)
{
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size_t(size));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno, QString(), why);
        }
        data += wrote;
        size -= wrote;
    }
    return true;
}

bool syncFolder(int dirfd)
{
    return ::fsync(dirfd) == 0;
}

bool renameAt(int dirfd, const QString& from, const QString& to, bool replace, QString* why)
{
    return renameAt(dirfd, from, dirfd, to, replace, why);
}

bool renameAt(int fromDir, const QString& from, int toDir, const QString& to, bool replace, QString* why)
{
    if (!isPlainName(from))
        return failed(EINVAL, from, why);
    if (!isPlainName(to))
        return failed(EINVAL, to, why);
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (replace) {
        if (::renameat(fromDir, source.constData(), toDir, target.constData()) != 0)
            return failed(errno, from, why);
        return true;
    }
    if (::renameat2(fromDir, source.constData(), toDir, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return failed(errno, errno == EEXIST ? to : from, why);
    // A file system without that flag: a second name made exclusively, then
    // the first one removed (folders cannot take this way).
    if (::linkat(fromDir, source.constData(), toDir, target.constData(), 0) != 0)
        return failed(errno, errno == EEXIST ? to : from, why);
    if (::unlinkat(fromDir, source.constData(), 0) != 0) {
        const int code = errno;
        ::unlinkat(toDir, target.constData(), 0);
        return failed(code, from, why);
    }
    return true;
}

bool renamePath(const QString& from, const QString& to, bool replace, QString* why)
{
    QString fromName;
    QString toName;
    const int fromDir = folderOf(from, &fromName, why);
    if (fromDir < 0)
        return false;
    const int toDir = folderOf(to, &toName, why);
    if (toDir < 0) {
        closeKeepingErrno(fromDir);
        return false;
    }
    const bool done = renameAt(fromDir, fromName, toDir, toName, replace, why);
    closeKeepingErrno(fromDir);
    closeKeepingErrno(toDir);
    return done;
}

namespace {

// The INI text of `content` through a private QSettings copy: `use` reads
// or changes it; `out`, when given, receives the text QSettings wrote back.
// Every program here reads its INI files as UTF-8.
bool throughSettings(const QByteArray& content, const std::function<void(QSettings&)>& use, QByteArray* out,
    const QString& shownName, QString* why)
{
    QTemporaryDir scratch; // owner-only: settings may hold an account's token
    if (!scratch.isValid())
        return failed(EIO, scratch.errorString(), why);
    const QString copy = scratch.filePath(QStringLiteral("settings.ini"));
    if (!Replacement::replace(copy, content, why, 0600))
        return false;
    {
        QSettings settings(copy, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        use(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            const bool format = settings.status() == QSettings::FormatError;
            if (why)
                *why = QStringLiteral("%1: %2").arg(shownName,
                    format ? QStringLiteral("not a settings file") : QStringLiteral("cannot be changed"));
            errno = format ? EINVAL : EIO;
            return false;
        }
    }
    return !out || readPath(copy, kSettingsCap, *out, why);
}

// The settings file's bytes; a missing file reads as empty.
bool readSettingsText(int dirfd, const QString& name, QByteArray& content, bool* existed, QString* why)
{
    struct stat st
    { };
    *existed = ::fstatat(dirfd, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (readAt(dirfd, name, kSettingsCap, content, why))
        return true;
    return !*existed && errno == ENOENT;
}

// The settings file read, and `use` given a private copy of it.
bool readThroughSettings(int dirfd, const QString& name, const std::function<void(QSettings&)>& use, QString* why)
{
    QByteArray content;
    bool existed = false;
    if (!readSettingsText(dirfd, name, content, &existed, why))
        return false;
    return content.isEmpty() || throughSettings(content, use, nullptr, name, why);
}

// The settings file changed by `change` on a private copy, and replaced.
bool changeSettingsAt(int dirfd, const QString& name, const std::function<void(QSettings&)>& change, QString* why)
{
    if (!isPlainName(name))
        return failed(EINVAL, name, why);
    // QSettings takes this lock while it writes the file: writers of both
    // kinds take turns. It is made in the folder the descriptor holds.
    const QString lockPath = QStringLiteral("/proc/self/fd/%1/%2.lock").arg(dirfd).arg(name);
    QLockFile lock(lockPath);
    if (!lock.tryLock(kSettingsLockWaitMs))
        return failed(EBUSY, name + QStringLiteral(".lock"), why);
    QByteArray content;
    bool existed = false;
    if (!readSettingsText(dirfd, name, content, &existed, why))
        return false;
    // QSettings keeps every member it was not asked to change.
    QByteArray updated;
    if (!throughSettings(content, change, &updated, name, why))
        return false;
    return replaceAt(dirfd, name, updated, why);
}

} // namespace

bool readSettingsAt(int dirfd, const QString& name, const QStringList& keys, QVariantMap& out, QString* why)
{
    out.clear();
    return readThroughSettings(dirfd, name,
        [&keys, &out](QSettings& settings) {
            for (const QString& key : keys) {
                if (settings.contains(key))
                    out.insert(key, settings.value(key));
            }
        },
        why);
}

bool readAllSettingsAt(int dirfd, const QString& name, QVariantMap& out, QString* why)
{
    out.clear();
    return readThroughSettings(dirfd, name,
        [&out](QSettings& settings) {
            for (const QString& key : settings.allKeys())
                out.insert(key, settings.value(key));
        },
        why);
}

bool writeSettingsAt(
    int dirfd, const QString& name, const QVariantMap& values, const QStringList& removed, QString* why)
{
    return changeSettingsAt(dirfd, name,
        [&values, &removed](QSettings& settings) {
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                settings.setValue(it.key(), it.value());
            for (const QString& key : removed)
                settings.remove(key);
        },
        why);
}

bool addSettingsAt(
    int dirfd, const QString& name, const QVariantMap& values, const QVariantMap& defaults, QString* why)
{
    return changeSettingsAt(dirfd, name,
        [&values, &defaults](QSettings& settings) {
            for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
                if (!settings.contains(it.key()))
                    settings.setValue(it.key(), it.value());
            }
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                settings.setValue(it.key(), it.value());
        },
        why);
}

bool writeSettings(const QString& path, const QVariantMap& values, const QStringList& removed, QString* why)
{
    QString name;
    const int folder = folderOf(path, &name, why);
    if (folder < 0)
        return false;
    const bool done = writeSettingsAt(folder, name, values, removed, why);
    closeKeepingErrno(folder);
    return done;
}

bool replaceAt(int dirfd, const QString& name, const QByteArray& content, QString* why)
{
    if (!isPlainName(name))
        return failed(EINVAL, name, why);
    struct stat old
    { };
    const bool had = ::fstatat(dirfd, QFile::encodeName(name).constData(), &old, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(old.st_mode);
    const QString temp = name + QStringLiteral(".part");
    const int fd = createAt(dirfd, temp, O_WRONLY, 0666, why);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, content.constData(), content.size(), why);
    if (ok && ((had && ::fchmod(fd, old.st_mode & 07777) != 0) || ::fsync(fd) != 0))
        ok = failed(errno, temp, why);
    if (::close(fd) != 0 && ok)
        ok = failed(errno, temp, why);
    ok = ok && renameAt(dirfd, temp, name, true, why);
    if (!ok) {
        const int code = errno;
        ::unlinkat(dirfd, QFile::encodeName(temp).constData(), 0);
        errno = code;
        return false;
    }
    syncFolder(dirfd);
    return true;
}

namespace {

// A new regular file under `name` of `dirfd`, holding an exclusive flock
// before any other program can see it under that name: another writer's
// sweep (sweepLeftParts) takes a part file it can lock for a killed
// writer's, so one made first and locked after could be taken in between.
// The file is made under a staging name (stagingName), locked there, and
// renamed to its name without replacing anything (EEXIST; with
// `removeFirst` what stands there is removed first, as createAt does). A
// sweep may take the staging file before it is locked (it takes a killed
// writer's too): then it is made again under another.
int createLockedAt(int dirfd, const QString& name, bool removeFirst, int mode, QString* why)
{
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const QString staging = stagingName(name);
        const QByteArray encodedStaging = QFile::encodeName(staging);
        const int fd = createNewAt(dirfd, staging, O_RDWR, mode, why);
        if (fd < 0 && errno == ENAMETOOLONG) {
            // No room for a staging name beside a name this long: made under
            // its own name and locked at once.
            return removeFirst ? createAt(dirfd, name, O_RDWR, mode, why) : createNewAt(dirfd, name, O_RDWR, mode, why);
        }
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK)
                continue;   // a sweep holds it, and removes it
            ::unlinkat(dirfd, encodedStaging.constData(), 0);
            return setError(code, staging, why);
        }
        struct stat made
        { };
        struct stat standing
        { };
        if (::fstat(fd, &made) != 0 || ::fstatat(dirfd, encodedStaging.constData(), &standing, AT_SYMLINK_NOFOLLOW) != 0
            || standing.st_dev != made.st_dev || standing.st_ino != made.st_ino) {
            ::close(fd);
            continue;   // removed by a sweep before it was locked
        }
        QString failure;
        bool placed = false;
        for (int tries = 0; tries < kCreateAttempts && !placed; ++tries) {
            if (removeFirst && ::unlinkat(dirfd, QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT) {
                failed(errno, name, &failure);
                break;
            }
            placed = renameAt(dirfd, staging, name, false, &failure);
            if (!placed && (!removeFirst || errno != EEXIST))
                break;
        }
        if (placed)
            return fd;
        const int code = errno;
        ::unlinkat(dirfd, encodedStaging.constData(), 0);
        ::close(fd);
        if (why)
            *why = failure;
        errno = code;
        return -1;
    }
    return setError(EAGAIN, name, why);
}

}  // namespace

// ---------------------------------------------------------------------------
// Replacement
// ---------------------------------------------------------------------------

Replacement::Replacement(const QString& target, const QString& tempName)
    : m_target(target)
    , m_name(QFileInfo(target).fileName())
    , m_tempName(tempName.isEmpty() ? m_name + QStringLiteral(".part") : tempName)
{
}

Replacement::Replacement(int dirfd, const QString& name, const QString& tempName)
    : m_target(name)
    , m_name(name)
    , m_tempName(tempName.isEmpty() ? m_name + QStringLiteral(".part") : tempName)
    , m_held(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0))
    , m_byDescriptor(true)
{
}

Replacement::~Replacement()
{
    discard();
    if (m_held >= 0)
        ::close(m_held);
}

QString Replacement::tempPath() const
{
    return m_byDescriptor ? m_tempName : QFileInfo(m_target).dir().filePath(m_tempName);
}

bool Replacement::fail(const QString& why)
{
    m_error = why;
    discard();
    return false;
}

bool Replacement::open(int mode)
{
    return openWith(true, mode);
}

bool Replacement::openNew(int mode)
{
    return openWith(false, mode);
}

bool Replacement::holdsOwnFile() const
{
    struct stat st
    { };
    return m_made && m_folder >= 0
        && ::fstatat(m_folder, QFile::encodeName(m_tempName).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && st.st_dev == m_madeDevice && st.st_ino == m_madeInode;
}

bool Replacement::openWith(bool removeFirst, int mode)
{
    discard();
    m_error.clear();
    QString why;
    if (!isPlainName(m_name) || !isPlainName(m_tempName) || m_name == m_tempName)
        return fail(QStringLiteral("%1: %2").arg(m_target, errorText(EINVAL)));
    if (m_byDescriptor)
        m_folder = m_held < 0 ? setError(EBADF, m_target, &why) : openFolderBelow(m_held, QString(), &why);
    else
        m_folder = openFolder(QFileInfo(m_target).path(), &why);
    if (m_folder < 0)
        return fail(why);
    // What stands at the target must be something a rename may replace.
    struct stat st
    { };
    if (::fstatat(m_folder, QFile::encodeName(m_name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISDIR(st.st_mode))
        return fail(QStringLiteral("%1: %2").arg(m_target, errorText(EISDIR)));
    const QByteArray temp = QFile::encodeName(m_tempName);
    // The file is held locked from its making until it is in place or gone,
    // so a writer that starts meanwhile knows it is alive. A sweep of another
    // writer may take it in the instant between the two; then it is made again.
    // A part file other writers of the name sweep is made locked.
    const bool swept = isUniquePartOf(m_name, m_tempName);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // Read and write: its writer may read back what it wrote.
        m_fd = swept         ? createLockedAt(m_folder, m_tempName, removeFirst, mode, &why)
             : removeFirst ? createAt(m_folder, m_tempName, O_RDWR, mode, &why)
                           : createNewAt(m_folder, m_tempName, O_RDWR, mode, &why);
        if (m_fd < 0)
            return fail(why);
        struct stat made
        { };
        struct stat standing
        { };
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(m_fd, &made) != 0) {
            const int code = errno;
            ::close(m_fd);
            m_fd = -1;
            ::unlinkat(m_folder, temp.constData(), 0);
            return fail(QStringLiteral("%1: %2").arg(tempPath(), errorText(code)));
        }
        if (::fstatat(m_folder, temp.constData(), &standing, AT_SYMLINK_NOFOLLOW) != 0
            || standing.st_dev != made.st_dev || standing.st_ino != made.st_ino) {
            ::close(m_fd);
            m_fd = -1;
            continue;
        }
        // The lock outlives the close that settles the file, up to the rename.
        m_lock = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        if (m_lock < 0) {
            const int code = errno;
            ::close(m_fd);
            m_fd = -1;
            ::unlinkat(m_folder, temp.constData(), 0);
            return fail(QStringLiteral("%1: %2").arg(tempPath(), errorText(code)));
        }
        m_made = true;
        m_madeDevice = made.st_dev;
        m_madeInode = made.st_ino;
        // What writers of this name that ended before their rename left.
        if (isUniquePartOf(m_name, m_tempName))
            sweepLeftParts(m_folder, m_name, m_tempName);
        return true;
    }
    return fail(QStringLiteral("%1: %2").arg(tempPath(), errorText(EAGAIN)));
}

void Replacement::releaseLock()
{
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

bool Replacement::write(const char* data, qint64 size)
{
    QString why;
    if (m_fd < 0)
        return fail(m_error.isEmpty() ? QStringLiteral("%1: not open").arg(tempPath()) : m_error);
    if (!writeAll(m_fd, data, size, &why))
        return fail(QStringLiteral("%1: write failed: %2").arg(tempPath(), why));
    return true;
}

bool Replacement::settle()
{
    if (m_fd < 0)
        return fail(m_error.isEmpty() ? QStringLiteral("%1: not open").arg(tempPath()) : m_error);
    if (::fsync(m_fd) != 0)
        return fail(QStringLiteral("%1: write failed: %2").arg(tempPath(), errorText(errno)));
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return fail(QStringLiteral("%1: write failed: %2").arg(tempPath(), errorText(errno)));
    return true;
}

bool Replacement::folderStillAtPath() const
{
    if (m_byDescriptor)
        return true;   // the caller's folder, wherever it stands
    struct stat held
    { };
    struct stat standing
    { };
    return ::fstat(m_folder, &held) == 0
        && ::stat(QFile::encodeName(QFileInfo(m_target).path()).constData(), &standing) == 0
        && S_ISDIR(standing.st_mode) && held.st_dev == standing.st_dev && held.st_ino == standing.st_ino;
}

QString Replacement::folderMovedText() const
{
    return QStringLiteral("%1: the folder was moved or removed while the file was written")
        .arg(QFileInfo(m_target).path());
}

bool Replacement::putInPlace(const QString& restoreFrom)
{
    // The file goes where its path says, or nowhere: a folder renamed
    // meanwhile would take it to a path no caller names. Looked at first: a
    // folder removed took this writer's file with it, and is what to name.
    const bool folderThere = folderStillAtPath();
    // Only the file this object made goes into place.
    if (!folderThere || !holdsOwnFile()) {
        if (!restoreFrom.isEmpty())
            renameAt(m_folder, restoreFrom, m_name, false);
        return fail(folderThere ? QStringLiteral("%1: no longer the file this writer made").arg(tempPath())
                                : folderMovedText());
    }
    if (::renameat(m_folder, QFile::encodeName(m_tempName).constData(), m_folder, QFile::encodeName(m_name).constData())
        != 0) {
        const int code = errno;
        // What was moved aside goes back where it was.
        if (!restoreFrom.isEmpty())
            renameAt(m_folder, restoreFrom, m_name, false);
        return fail(QStringLiteral("%1: cannot replace: %2").arg(m_target, errorText(code)));
    }
    // The new name is in place; a failed folder sync only risks it after a crash.
    releaseLock();
    syncFolder(m_folder);
    // Moved in the instant of the rename: the file is whole, but not at the
    // path the caller would name.
    const bool stillThere = folderStillAtPath();
    ::close(m_folder);
    m_folder = -1;
    m_made = false;
    if (!stillThere) {
        m_error = folderMovedText();
        return false;
    }
    return true;
}

bool Replacement::commit()
{
    return settle() && putInPlace(QString());
}

bool Replacement::commitKeeping(const QString& keptName, bool* kept)
{
    if (kept)
        *kept = false;
    if (!isPlainName(keptName) || keptName == m_name || keptName == m_tempName)
        return fail(QStringLiteral("%1: %2").arg(keptName, errorText(EINVAL)));
    if (!settle())
        return false;
    struct stat st
    { };
    const bool there = ::fstatat(m_folder, QFile::encodeName(m_name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT)
        return fail(QStringLiteral("%1: %2").arg(m_target, errorText(errno)));
    if (there && S_ISDIR(st.st_mode))
        return fail(QStringLiteral("%1: %2").arg(m_target, errorText(EISDIR)));
    QString why;
    if (there && !renameAt(m_folder, m_name, keptName, false, &why))
        return fail(QStringLiteral("%1: cannot keep the old file: %2").arg(m_target, why));
    if (!putInPlace(there ? keptName : QString()))
        return false;
    if (kept)
        *kept = there;
    return true;
}

void Replacement::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_folder >= 0) {
        // Only the file this object made, if it still stands there.
        if (holdsOwnFile())
            ::unlinkat(m_folder, QFile::encodeName(m_tempName).constData(), 0);
        ::close(m_folder);
        m_folder = -1;
    }
    releaseLock();
    m_made = false;
}

QString Replacement::uniqueTempName(const QString& target)
{
    return QStringLiteral("%1.%2.part")
        .arg(QFileInfo(target).fileName(), QString::number(QRandomGenerator::global()->generate64(), 36));
}

bool Replacement::replace(const QString& target, const QByteArray& content, QString* why, int mode)
{
    Replacement file(target);
    const bool done = file.open(mode) && file.write(content) && file.commit();
    if (!done && why)
        *why = file.errorString();
    return done;
}

} // namespace SafeFile
