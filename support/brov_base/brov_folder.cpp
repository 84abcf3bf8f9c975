// FolderFd: a folder held by its descriptor, and the walk below it that
// follows no link.
#include "brov_base.h"
#include "brov_names_p.h"

#include <safe_file.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace BROV {

namespace {

// Set once a kernel answered openat2 with ENOSYS: the walk goes by
// components from then on.
std::atomic<bool> s_noOpenat2{false};

// Gives an open folder a mode; one that has it already is left alone (a
// folder upload walks the same folders for every file, and a change of mode
// is a change of the folder to be written to the disk).
bool giveMode(int fd, int mode)
{
    struct stat st
    { };
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode_t(mode))
        return true;
    return ::fchmod(fd, mode_t(mode)) == 0;
}

bool isComponent(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Opens a relative path below dirfd in one call, refusing any link and any
// way out; -1 with errno (ENOSYS where the kernel lacks openat2).
int openBeneath(int dirfd, const QByteArray& path, int flags)
{
    if (s_noOpenat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how
    { };
    how.flags = quint64(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, path.constData(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        s_noOpenat2.store(true, std::memory_order_relaxed);
    return int(fd);
}

// One component as a folder. O_NOFOLLOW with O_DIRECTORY answers ENOTDIR
// for a link: a look at the name tells a link (ELOOP) from a file. A name
// that is a folder by then was swapped meanwhile, by a link as far as we
// can know.
int openFolderComponent(int dirfd, const QByteArray& name, int& error)
{
    const int fd = ::openat(dirfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    error = errno;
    struct stat st
    { };
    if ((error == ENOTDIR || error == ELOOP) && ::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        error = S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ? ELOOP : ENOTDIR;
    return -1;
}

} // namespace

FolderFd::~FolderFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderFd::FolderFd(FolderFd&& other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FolderFd& FolderFd::operator=(FolderFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FolderFd FolderFd::openPath(const QString& path, bool create, int* error)
{
    const QByteArray encoded = QFile::encodeName(path);
    int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Made only when missing: a folder of many files asks for it per file.
    if (fd < 0 && errno == ENOENT && create) {
        QDir().mkpath(path);
        fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0 && error)
        *error = errno;
    return FolderFd(fd);
}

FolderFd FolderFd::walk(const QStringList& parts, bool create, int chmodMode, int* error) const
{
    auto fail = [error](int code) {
        if (error)
            *error = code;
        return FolderFd();
    };
    if (m_fd < 0)
        return fail(EBADF);
    for (const QString& part : parts) {
        if (!isComponent(part))
            return fail(EINVAL);
    }
    if (parts.isEmpty()) {
        FolderFd self(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
        if (!self.isOpen())
            return fail(errno);
        if (chmodMode >= 0 && !giveMode(self.fd(), chmodMode))
            return fail(errno);
        return self;
    }
    if (!create && chmodMode < 0) {
        const int fd = openBeneath(m_fd, QFile::encodeName(parts.join(QLatin1Char('/'))), O_RDONLY | O_DIRECTORY);
        if (fd >= 0)
            return FolderFd(fd);
        // ENOTDIR and ELOOP do not say which component: the walk below
        // tells. A path too long for one call is walked a component at a
        // time: the server may hold a tree deeper than that.
        if (errno != ENOSYS && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG)
            return fail(errno);
    }
    FolderFd current;
    int at = m_fd;
    for (const QString& part : parts) {
        const QByteArray name = QFile::encodeName(part);
        int code = 0;
        int fd = openFolderComponent(at, name, code);
        if (fd < 0 && code == ENOENT && create) {
            if (::mkdirat(at, name.constData(), 0777) != 0 && errno != EEXIST)
                return fail(errno);
            // Made or found: it is opened like any other, so a link put in
            // its place meanwhile is refused.
            fd = openFolderComponent(at, name, code);
        }
        if (fd < 0)
            return fail(code);
        current = FolderFd(fd);
        at = fd;
        if (chmodMode >= 0 && !giveMode(fd, chmodMode))
            return fail(errno);
    }
    return current;
}

int FolderFd::openFile(const QString& name, int flags) const
{
    if (m_fd < 0 || !isComponent(name)) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    return SafeFile::openAt(m_fd, name, flags);
}

FolderFd::Entry FolderFd::entry(const QString& name) const
{
    return isComponent(name) ? entry(QFile::encodeName(name)) : Entry();
}

FolderFd::Entry FolderFd::entry(const QByteArray& name, bool follow) const
{
    Entry result;
    struct stat st
    { };
    if (m_fd < 0 || name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\0')
        || ::fstatat(m_fd, name.constData(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return result;
    result.exists = true;
    result.isLink = S_ISLNK(st.st_mode);
    result.isFile = S_ISREG(st.st_mode);
    result.isDir = S_ISDIR(st.st_mode);
    result.size = st.st_size;
    result.mtime = st.st_mtime;
    result.links = qint64(st.st_nlink);
    return result;
}

bool FolderFd::entryNames(QStringList& names, QList<QByteArray>& notText, int* error) const
{
    names.clear();
    notText.clear();
    // A description of its own: the reading position is not shared.
    const int fd = m_fd < 0 ? -1 : ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (error)
            *error = m_fd < 0 ? EBADF : errno;
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            const QByteArray bytes(name);
            QString text;
            if (nameText(bytes, text))
                names.append(text);
            else
                notText.append(bytes);
        }
        errno = 0;
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0 && error)
        *error = code;
    return code == 0;
}

bool FolderFd::holdsNameNotText(const QString& shown) const
{
    QStringList names;
    QList<QByteArray> notText;
    if (!entryNames(names, notText))
        return false;
    for (const QByteArray& bytes : qAsConst(notText)) {
        QString text;
        nameText(bytes, text);
        if (text == shown)
            return true;
    }
    return false;
}

QList<FolderFd::UploadEntry> FolderFd::uploadEntries(const QString& path, int* error, QList<FolderKey>* chain)
{
    QList<UploadEntry> entries;
    QStringList names;
    QList<QByteArray> notText;
    int code = 0;
    const FolderFd folder = openPath(path, false, &code);
    if (!folder.isOpen()) {
        if (error)
            *error = code;
        return entries;
    }
    if (chain) {
        struct stat own
        { };
        if (::fstat(folder.fd(), &own) == 0)
            chain->append({quint64(own.st_dev), quint64(own.st_ino)});
    }
    // What was read before a failure is still taken.
    if (!folder.entryNames(names, notText, &code) && error)
        *error = code;
    const QByteArray prefix = QFile::encodeName(path) + '/';
    // A name as it is to be uploaded; a name that is no text is given as it
    // shows, as a file.
    auto add = [&](const QByteArray& bytes, const QString& name, bool isText) {
        struct stat st
        { };
        if (::fstatat(folder.fd(), bytes.constData(), &st, 0) != 0) {
            const int code = errno;
            struct stat link
            { };
            const bool isLink
                = ::fstatat(folder.fd(), bytes.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            // Gone since the folder was read: nothing is left out.
            if (code == ENOENT && !isLink)
                return;
            const QString why = QString::fromLocal8Bit(std::strerror(code));
            entries.append({name, false,
                code == ENOENT   ? QStringLiteral("it is a link to nothing (%1)").arg(why)
                    : code == ELOOP ? QStringLiteral("it is a link that leads round in a circle (%1)").arg(why)
                                    : QStringLiteral("it cannot be read (%1)").arg(why),
                {}});
            return;
        }
        const bool isDir = S_ISDIR(st.st_mode);
        if (!isDir && !S_ISREG(st.st_mode)) {
            // Nothing a file's bytes can be read from once and sent.
            const char* kind = S_ISFIFO(st.st_mode) ? "a FIFO"
                : S_ISSOCK(st.st_mode)              ? "a socket"
                : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                             : "neither a file nor a folder";
            entries.append({name, false, QStringLiteral("it is %1, not a file or a folder").arg(QLatin1String(kind)),
                {}});
            return;
        }
        UploadEntry entry{name, isDir && isText, QString(), {quint64(st.st_dev), quint64(st.st_ino)}};
        // A folder that holds the walk's way here: walked into, it would
        // hold itself without end.
        if (isDir && chain && chain->contains(entry.key))
            entry.unreachable = QStringLiteral("it links back to a folder that holds it (a loop)");
        // The name rule: an entry whose name is not sent as it is (a
        // control character, a backslash) is neither sent nor walked into
        // (its name would become a folder's).
        if (const QString problem = BrovBase::uploadNameProblem(name); !problem.isEmpty())
            entry.unreachable = problem;
        // Reached by its path later (the upload opens it by name): a path
        // the system cannot open is reported, not walked into or sent.
        if (prefix.size() + bytes.size() >= PATH_MAX)
            entry.unreachable
                = QStringLiteral("its path is longer than the %1 bytes a local path may have").arg(PATH_MAX - 1);
        entries.append(entry);
    };
    for (const QString& name : qAsConst(names))
        add(QFile::encodeName(name), name, true);
    for (const QByteArray& bytes : qAsConst(notText)) {
        QString shown;
        nameText(bytes, shown);
        add(bytes, shown, false);
    }
    return entries;
}

bool FolderFd::nothingToSend(const QList<UploadEntry>& entries)
{
    for (const UploadEntry& entry : entries) {
        if (entry.unreachable.isEmpty())
            return false;
    }
    return true;
}

bool FolderFd::nameText(const QByteArray& bytes, QString& text)
{
    text = QFile::decodeName(bytes);
    if (QFile::encodeName(text) == bytes)
        return true;
    // The decoder drops a byte order mark at the start; the name keeps it.
    static const QByteArray mark("\xEF\xBB\xBF");
    if (bytes.startsWith(mark)) {
        QString rest;
        nameText(bytes.mid(mark.size()), rest);
        text = QChar(0xFEFF) + rest;
        return QFile::encodeName(text) == bytes;
    }
    return false;
}

bool FolderFd::rename(const QString& from, const QString& to) const
{
    if (m_fd < 0 || !isComponent(from) || !isComponent(to)) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        return false;
    }
    return SafeFile::renameAt(m_fd, from, to, true);
}

bool FolderFd::remove(const QString& name) const
{
    if (m_fd < 0 || !isComponent(name))
        return false;
    return ::unlinkat(m_fd, QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT;
}

bool FolderFd::sync() const
{
    return m_fd >= 0 && ::fsync(m_fd) == 0;
}

namespace {

// The name with the case of its ASCII letters swapped; empty when it has none.
QByteArray caseSwapped(const QByteArray& name)
{
    QByteArray swapped = name;
    bool any = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
            any = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
            any = true;
        }
    }
    return any ? swapped : QByteArray();
}

bool named(int fd, const QByteArray& name)
{
    struct stat st
    { };
    return ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

bool FolderFd::foldsCase(const QString& path)
{
    QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    int fd = -1;
    for (;;) {
        fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || folder == QLatin1String("/"))
            break;
        folder = QFileInfo(folder).path();
    }
    if (fd < 0)
        return false;
    const FolderFd held(fd);
    // A name found under its case swapped, where the folder lists no such
    // entry, is the same entry: the disk folds case. (Through FUSE the two
    // names come with inode numbers of their own: they cannot be compared.)
    // A few hundred entries are read, at most.
    QSet<QByteArray> entries;
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed)) {
        while (const dirent* item = ::readdir(dir)) {
            if (entries.size() >= 256)
                break;
            entries.insert(QByteArray(item->d_name));
        }
        ::closedir(dir);
    } else if (listed >= 0) {
        ::close(listed);
    }
    for (const QByteArray& name : qAsConst(entries)) {
        const QByteArray swapped = caseSwapped(name);
        if (swapped.isEmpty())
            continue;
        // Both names held: only a disk that tells case apart can.
        if (entries.contains(swapped))
            return false;
        if (named(fd, name))
            return named(fd, swapped);
    }
    // A probe of its own, gone at once.
    const QByteArray probe = QByteArrayLiteral(".brov-case-probe-") + QByteArray::number(qint64(::getpid())) + '-'
        + QByteArray::number(quint64(reinterpret_cast<quintptr>(&held)), 36).toLower();
    if (named(fd, caseSwapped(probe)))
        return false;
    const int made = SafeFile::createNewAt(fd, QString::fromLatin1(probe), O_WRONLY, 0600);
    if (made < 0)
        return false;
    ::close(made);
    const bool folds = named(fd, caseSwapped(probe));
    ::unlinkat(fd, probe.constData(), 0);
    return folds;
}

QString ListedPlaces::folded(const QString& path)
{
    QVector<uint> points = path.toUcs4();
    for (uint& point : points)
        point = QChar::toUpper(point);
    return QString::fromUcs4(points.constData(), points.size());
}

QString ListedPlaces::take(qint64 listing, const QString& root, const QString& path)
{
    QMutexLocker lock(&m_mutex);
    Listing& places = m_listings[listing];
    if (places.folds < 0)
        places.folds = FolderFd::foldsCase(root) ? 1 : 0;
    if (places.folds == 0)
        return QString();
    const QString clean = QDir::cleanPath(path);
    const QString key = folded(clean);
    const auto taken = places.taken.constFind(key);
    if (taken == places.taken.cend()) {
        places.taken.insert(key, clean);
        return QString();
    }
    if (*taken == clean)
        return QString();
    const QDir below(root);
    return QStringLiteral("another file of this command goes to the same place: %1 (the disk there takes %2 for %3)")
        .arg(BrovBase::printable(*taken), BrovBase::printable(below.relativeFilePath(clean)),
            BrovBase::printable(below.relativeFilePath(*taken)));
}

void ListedPlaces::forget(qint64 listing)
{
    QMutexLocker lock(&m_mutex);
    m_listings.remove(listing);
}

void FolderFd::setOpenat2ForTest(bool use)
{
    s_noOpenat2.store(!use, std::memory_order_relaxed);
}

} // namespace BROV
