// Path, file and verification helpers of BrovBase.
#include "brov_base.h"
#include "brov_names_p.h"

#include <log_mask_qt.h>
#include <safe_file.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BROV {

namespace {

// Both slash kinds count as separators, so a path written with backslashes is trimmed and split
// the same way as one written with slashes.
bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

using names::hasControl;
using names::isControl;
using names::kBackslashInName;
using names::kControlInName;
using names::kNameTooLong;
using names::kNoFileName;
using names::kNotWritten;

// Turns an errno value into its system message, decoded from the local 8-bit encoding.
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// One MiB. It is both the size of the read buffer used for hashing and the length of each sample
// in the quick check.
constexpr qint64 kSampleSize = 1024 * 1024;
// The limit is on encoded bytes, not characters: a name of 100 characters that each encode to
// three bytes is 300 bytes and is refused.
constexpr int kMaxNameBytes = 255;

} // namespace

// Trailing separators of a and leading separators of b are dropped, and exactly one slash is put
// between them. For example, "dir//" and "/sub" give "dir/sub", and "/" and "sub" give "/sub"
// because end falls to 0. If either side is empty, the other is returned unchanged.
QString BrovBase::pathJoin(const QString& a, const QString& b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    int end = a.size();
    while (end > 0 && isSeparator(a.at(end - 1)))
        --end;
    int start = 0;
    while (start < b.size() && isSeparator(b.at(start)))
        ++start;
    return a.left(end) + QLatin1Char('/') + b.mid(start);
}

namespace {

// splitBelow's work; a ".." anywhere is refused unless it may go up.
bool split(const QString& relative, QStringList& parts, bool mayGoUp)
{
    // After a refusal, parts may still hold the pieces kept before the failing one, so callers go
    // by the result and not by parts.
    parts.clear();
    // A NUL anywhere refuses the whole path.
    if (relative.contains(QChar(0)))
        return false;
    if (relative.size() >= 2 && isSeparator(relative.at(0)) && isSeparator(relative.at(1)))
        return false; // "//host/share": a network path, absolute whatever the base
    // Backslashes become slashes before splitting, so "a\b" yields "a" and "b". Empty pieces from
    // doubled separators, and "." pieces, are skipped below.
    const QStringList pieces = QString(relative).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    for (const QString& part : pieces) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (hasControl(part))
            return false;
        // A drive prefix is refused only while nothing is kept yet. "C:x" and "a/../C:x" are
        // refused, but "x/C:y" keeps "C:y" as an ordinary name.
        if (parts.isEmpty() && drive.match(part).hasMatch())
            return false;
        // ".." removes the last kept piece, so "a/b/../c" gives ["a", "c"]. "../a" and "a/../.."
        // are refused because there is nothing left to remove, and when mayGoUp is false any ".."
        // is refused.
        if (part == QLatin1String("..")) {
            if (parts.isEmpty() || !mayGoUp)
                return false;
            parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return true;
}

} // namespace

// Lets ".." cancel an earlier piece, but never climb above the start.
bool BrovBase::splitBelow(const QString& relative, QStringList& parts)
{
    return split(relative, parts, true);
}

// Refuses every "..", even one that would stay below the start.
bool BrovBase::splitDown(const QString& relative, QStringList& parts)
{
    return split(relative, parts, false);
}

// On refusal, out is left as it was. For example, base "/srv/x" with "a/./b/../c" gives
// "/srv/x/a/c", and a relative path that reduces to nothing gives the cleaned base itself.
bool BrovBase::joinBelow(const QString& base, const QString& relative, QString& out)
{
    QStringList kept;
    if (!splitBelow(relative, kept))
        return false;
    out = QDir::cleanPath(kept.isEmpty() ? base : base + QLatin1Char('/') + kept.join(QLatin1Char('/')));
    return true;
}

// True only for one component: not empty, not "." or "..", with no separator of either kind, no
// control character, and at most kMaxNameBytes once encoded.
bool BrovBase::isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !hasControl(name)
        && QFile::encodeName(name).size() <= kMaxNameBytes;
}

// Gives an empty string for an acceptable key, otherwise a message naming the key. The checks run
// in order on each part, so a part holding both a control character and a backslash is reported
// for the control character.
QString BrovBase::listingKeyRefusal(const QString& key)
{
    auto refused = [&](const QString& why) { return QStringLiteral("%1 is not fetched: %2").arg(printable(key), why); };
    // Only '/' splits here, and empty parts are skipped, so leading, trailing or doubled slashes
    // are tolerated. A backslash stays inside its part and is refused below.
    const QStringList parts = key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    // A key made only of slashes, or an empty key, leaves no parts. A drive prefix is checked only
    // on the first part.
    if (parts.isEmpty() || drive.match(parts.first()).hasMatch())
        return refused(QStringLiteral("it names no entry below the listed folder"));
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return refused(QStringLiteral("it leaves the listed folder"));
        if (hasControl(part))
            return refused(QLatin1String(kControlInName) + QLatin1String(kNotWritten));
        if (part.contains(QLatin1Char('\\')))
            return refused(QLatin1String(kBackslashInName));
        if (QFile::encodeName(part).size() > kMaxNameBytes)
            return refused(QLatin1String(kNameTooLong));
    }
    return QString();
}

// Empty names, plain names, "." and ".." get no refusal here. Every other name, such as one
// holding a slash, goes through the listing-key rules.
QString BrovBase::nameRefusal(const QString& name)
{
    if (name.isEmpty() || isPlainName(name) || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return listingKeyRefusal(name);
}

// Returns the bare reason without the name, tested in a fixed order: control character, backslash,
// a slash or "."/"..", then length.
QString BrovBase::uploadNameProblem(const QString& name)
{
    if (hasControl(name))
        return QLatin1String(kControlInName);
    if (name.contains(QLatin1Char('\\')))
        return QLatin1String(kBackslashInName);
    if (name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return QLatin1String(kNoFileName);
    if (QFile::encodeName(name).size() > kMaxNameBytes)
        return QLatin1String(kNameTooLong);
    return QString();
}

// An empty name is never refused here.
QString BrovBase::uploadNameRefusal(const QString& name)
{
    const QString problem = name.isEmpty() ? QString() : uploadNameProblem(name);
    if (problem.isEmpty())
        return QString();
    return QStringLiteral("%1 is not sent: %2").arg(printable(name), problem);
}

// The file name is checked by the rule of its direction. Then each folder is scanned for its first
// control character, and the reported entry runs from the folder's start to the end of the
// component holding that character. For "top/ba<control>d/sub" the text shows "top/ba<control>d"
// in printable form.
QString BrovBase::transferRefusal(bool upload, const QString& fileName, const QStringList& folders)
{
    const QString refusal = upload ? uploadNameRefusal(fileName) : nameRefusal(fileName);
    if (!refusal.isEmpty())
        return refusal;
    for (const QString& folder : folders) {
        // Named up to the component that breaks the rule.
        for (int end = 0; end < folder.size(); ++end) {
            if (!isControl(folder.at(end).unicode()))
                continue;
            // The index moves on to the next separator, so the whole offending component is shown
            // but nothing below it.
            while (end < folder.size() && !isSeparator(folder.at(end)))
                ++end;
            const QString entry = printable(folder.left(end));
            return upload ? QStringLiteral("%1 is not sent: %2").arg(entry, QLatin1String(kControlInName))
                          : QStringLiteral("%1 is not fetched: %2%3")
                                .arg(entry, QLatin1String(kControlInName), QLatin1String(kNotWritten));
        }
    }
    return QString();
}

// Acts only on a name that is neither plain nor refused, which in practice means one with slashes.
// Its leading components are moved onto remoteFolder. For example, folder "/in" with name
// "x/y/f.txt" becomes "/in/x/y" and "f.txt", while "/f.txt" only loses its slash and leaves the
// folder unchanged.
void BrovBase::splitRemoteName(QString& remoteFolder, QString& fileName)
{
    if (isPlainName(fileName) || !nameRefusal(fileName).isEmpty())
        return;
    QStringList parts = fileName.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return;
    fileName = parts.takeLast();
    if (!parts.isEmpty())
        remoteFolder = pathJoin(remoteFolder, parts.join(QLatin1Char('/')));
}

// True when path is base itself, or lies below it with no existing component under base being a
// symbolic link. base itself is not tested. The textual prefix includes the trailing slash, so
// "/a/bc" is not taken to be below "/a/b".
bool BrovBase::linkFreeBelow(const QString& base, const QString& path)
{
    const QString cleanBase = QDir::cleanPath(base);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanBase)
        return true;
    const QString prefix = cleanBase.endsWith(QLatin1Char('/')) ? cleanBase : cleanBase + QLatin1Char('/');
    if (!cleanPath.startsWith(prefix))
        return false;
    QString current = cleanBase;
    const QStringList parts = cleanPath.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        current = pathJoin(current, part);
        struct stat st
        { };
        // lstat reports a link itself instead of following it. A missing component ends the walk
        // with true, and any other lstat failure gives false.
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0)
            return errno == ENOENT; // nothing further exists yet
        if (S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

// Accepts exactly four method names. fileVerifyValue produces a value for "fileattr", "md5" and
// "true", and an empty one for "false".
bool BrovBase::isVerifyMethod(const QString& method)
{
    return method == QLatin1String("false") || method == QLatin1String("fileattr") || method == QLatin1String("true")
        || method == QLatin1String("md5");
}

QString BrovBase::printable(const QString& text)
{
    // The logs' own rule, so a name reads alike on a console and in a log.
    return log_mask::printable(text);
}

// An empty path is answered false without asking the file system.
bool BrovBase::exist(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Creates any missing parent folders; as with QDir::mkpath, a folder that already exists counts as
// success.
bool BrovBase::mkdir(const QString& path)
{
    return !path.isEmpty() && QDir().mkpath(path);
}

namespace {

// Gives the entry name of folder the mode without following a link at it:
// a folder through its own descriptor, a regular file through one opened
// as SafeFile opens it (a fifo is never waited on).
bool chmodEntry(const FolderFd& folder, const QString& name, int mode)
{
    // First tries the entry as a folder. Only when walk reports ENOTDIR is it opened as a file;
    // any other walk failure is final.
    int error = 0;
    if (folder.walk({name}, false, mode, &error).isOpen())
        return true;
    if (error != ENOTDIR)
        return false;
    const int fd = SafeFile::openAt(folder.fd(), name, O_RDONLY);
    if (fd < 0)
        return false;
    // The mode is set through the open descriptor, so it applies to the entry that was opened and
    // not to whatever the name points at later.
    const bool changed = ::fchmod(fd, mode_t(mode)) == 0;
    ::close(fd);
    return changed;
}

} // namespace

// The path is cleaned before it is split, so "/tmp/x/" changes "x" through folder "/tmp". A
// cleaned path with no file name is the root, and it is changed through its own folder descriptor.
bool BrovBase::chmod(const QString& path, int mode)
{
    const QFileInfo info(QDir::cleanPath(path));
    if (path.isEmpty())
        return false;
    if (info.fileName().isEmpty()) // the root
        return FolderFd::openPath(info.filePath(), false).walk({}, false, mode).isOpen();
    return chmodEntry(FolderFd::openPath(info.path(), false), info.fileName(), mode);
}

// A path equal to root goes to chmod. Any other path must lie textually below root, and the
// folders between them are opened by descriptor from root, with mode passed on to walk.
bool BrovBase::chmodRecursively(const QString& root, const QString& path, int mode)
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanRoot)
        return chmod(cleanPath, mode);
    const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    if (!cleanPath.startsWith(prefix))
        return false;
    // Walked from the root without following a link: a link below it is
    // never a way out.
    QStringList parts = cleanPath.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    const QString last = parts.takeLast();
    const FolderFd top = FolderFd::openPath(cleanRoot, false);
    // When the entry sits directly in root, folder gets its own duplicate of top's descriptor
    // instead of sharing it. A failed duplicate gives -1 and ends in false.
    const FolderFd folder = parts.isEmpty() ? FolderFd(top.isOpen() ? ::fcntl(top.fd(), F_DUPFD_CLOEXEC, 0) : -1)
                                            : top.walk(parts, false, mode);
    return folder.isOpen() && chmodEntry(folder, last, mode);
}

// Opens with plain open, which follows a symbolic link at path. A failed open gives an empty
// value, as does any failure in the descriptor overload.
QString BrovBase::fileVerifyValue(const QString& path, const QString& method)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QString();
    const QString value = fileVerifyValue(fd, method);
    ::close(fd);
    return value;
}

// Results are: for "fileattr", the size in decimal; for "md5", the hex MD5 of the whole file; for
// "true", "size-" followed by the hex MD5 of three samples. Anything else, a failed fstat or a
// file that is not regular gives an empty string.
QString BrovBase::fileVerifyValue(int fd, const QString& method)
{
    struct stat st
    { };
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QString();
    // The size is read once. Bytes added later are not hashed, and a file that shrinks makes pread
    // come up short, which gives an empty result.
    const qint64 size = st.st_size;
    if (method == QLatin1String("fileattr"))
        return QString::number(size); // both ends know the size alike; times and names differ
    if (method != QLatin1String("md5") && method != QLatin1String("true"))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(int(kSampleSize), Qt::Uninitialized);
    // Hashes count bytes from start; false when they cannot all be read.
    auto addRange = [&](qint64 start, qint64 count) {
        while (count > 0) {
            const ssize_t got = ::pread(fd, buffer.data(), size_t(qMin<qint64>(count, buffer.size())), off_t(start));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            hash.addData(buffer.constData(), int(got));
            start += got;
            count -= got;
        }
        return true;
    };
    if (method == QLatin1String("md5")) {
        if (!addRange(0, size))
            return QString();
        return QString::fromLatin1(hash.result().toHex());
    }
    // Quick check: samples at the start, the middle and the end.
    const qint64 starts[] = {0, qMax<qint64>(0, size / 2 - kSampleSize / 2), qMax<qint64>(0, size - kSampleSize)};
    for (const qint64 start : starts) {
        if (!addRange(start, qMin(kSampleSize, size - start)))
            return QString();
    }
    return QString::number(size) + QLatin1Char('-') + QString::fromLatin1(hash.result().toHex());
}

namespace {

// A hidden name beside a file: "." + name + suffix, or "." + a digest of name
// + suffix when that would be too long for the file system.
QString hiddenBeside(const QString& name, const QString& suffix)
{
    // A dot is added only when the name has none in front. "notes.txt" with ".origin" gives
    // ".notes.txt.origin", and ".cfg" gives ".cfg.origin". When the result is too long, a dot, 32
    // hex digits and the suffix are used instead.
    const QString plain = (name.startsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + name + suffix;
    if (QFile::encodeName(plain).size() <= kMaxNameBytes)
        return plain;
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
    return QLatin1Char('.') + QString::fromLatin1(digest.toHex()) + suffix;
}

// The origin record "size mtime[ token]\n" of the partial file `name` in a
// folder; a record of an older build has no token.
constexpr qint64 kMaxOriginRecord = 128;
// SourceStamp::token produces 32 hex characters, which is within this limit.
constexpr int kMaxTokenChars = 64;

// A non-empty token that fails isToken is refused before anything is created. An empty token
// writes a two-field record such as "5000 42\n", and a valid one a three-field record such as
// "5000 42 ab12\n".
bool writeOriginAt(int folder, const QString& name, qint64 size, qint64 mtime, const QString& token)
{
    if (!token.isEmpty() && !PartialFile::isToken(token))
        return false;
    // Not synced: a record lost in a crash only makes the next try start
    // over. A new file each time: whatever stood under the name (the old
    // record, a link, a fifo) is removed first, so a crash never pairs an old
    // record with new bytes and nothing is written through.
    const int fd = SafeFile::createAt(folder, PartialFile::originName(name), O_WRONLY, 0600);
    if (fd < 0)
        return false;
    QByteArray line = QByteArray::number(size) + ' ' + QByteArray::number(mtime);
    if (!token.isEmpty())
        line += ' ' + token.toLatin1();
    line += '\n';
    // errno keeps the cause of the first failure (a full disk's ENOSPC).
    const bool written = SafeFile::writeAll(fd, line.constData(), line.size());
    // The errno from writeAll is saved before close can overwrite it, and it is put back only when
    // the write failed. After a successful write that is followed by a failed close, errno is
    // close's.
    const int cause = errno;
    const bool closed = ::close(fd) == 0;
    if (!written)
        errno = cause;
    return closed && written;
}

// On false, size, mtime and token may already have been overwritten; callers use them only after a
// true result.
bool readOriginAt(int folder, const QString& name, qint64& size, qint64& mtime, QString* token)
{
    // Only a regular file is read: a fifo in its place must not hold the
    // transfer (and the partial file's claim) for ever.
    QByteArray text;
    if (!SafeFile::readAt(folder, PartialFile::originName(name), kMaxOriginRecord, text))
        return false;
    // The record is trimmed and split on single spaces. It must have exactly two or three fields,
    // and a third field must pass isToken or the whole record is rejected.
    const QList<QByteArray> parts = text.trimmed().split(' ');
    if (parts.size() != 2 && parts.size() != 3)
        return false;
    bool sizeOk = false;
    bool mtimeOk = false;
    size = parts.at(0).toLongLong(&sizeOk);
    mtime = parts.at(1).toLongLong(&mtimeOk);
    const QString recorded = parts.size() == 3 ? QString::fromLatin1(parts.at(2)) : QString();
    if (parts.size() == 3 && !PartialFile::isToken(recorded))
        return false;
    if (token)
        *token = recorded;
    return sizeOk && mtimeOk;
}

// The process's umask, read without changing it (umask(2) would, for every
// thread at once).
int currentUmask()
{
    // /proc files report no size: read them with read(2), not through QFile.
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    // One read of up to 4096 bytes. The text after "\nUmask:" (7 characters), up to the next
    // newline, is parsed as octal, so "Umask:\t0022" gives 022.
    if (fd >= 0) {
        char text[4096];
        const ssize_t got = ::read(fd, text, sizeof text);
        ::close(fd);
        const QByteArray status(text, got > 0 ? int(got) : 0);
        const int at = status.indexOf("\nUmask:");
        if (at >= 0) {
            bool ok = false;
            const int mask = status.mid(at + 7, status.indexOf('\n', at + 1) - at - 7).trimmed().toInt(&ok, 8);
            if (ok)
                return mask & 0777;
        }
    }
    // Without /proc: umask(2) is the only way to read it, and sets it for a
    // moment for every thread.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return int(mask);
}

} // namespace

// The temporary file sits beside path: "/d/a.txt" gives "/d/.a.txt.brovtmp".
QString BrovBase::tmpFilePathFor(const QString& path)
{
    const QFileInfo info(path);
    return pathJoin(info.path(), tmpFileNameFor(info.fileName()));
}

// The dot is always added, even to a name that already starts with one, so ".cfg" gives
// "..cfg.brovtmp".
QString BrovBase::tmpFileNameFor(const QString& fileName)
{
    return partialNameFor(fileName, QStringLiteral("."), QStringLiteral(".brovtmp"));
}

// Only the last component of path is checked against the folder. The result is empty when the
// folder is not open or SafeFile gives no text.
QString BrovBase::diskNameRefusal(const FolderFd& folder, const QString& path, int error)
{
    if (!folder.isOpen())
        return QString();
    const QString refused = SafeFile::refusedNameText(folder.fd(), QFileInfo(path).fileName(), error);
    return refused.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(printable(path), refused);
}

// For example, a 250-byte name with a 1-byte prefix and an 8-byte suffix totals 259 bytes, which
// is over the limit. It becomes the prefix, 32 hex digits of the name's MD5, and the suffix, which
// is 41 characters.
QString BrovBase::partialNameFor(const QString& fileName, const QString& prefix, const QString& suffix)
{
    const QString name = prefix + fileName + suffix;
    if (QFile::encodeName(name).size() <= kMaxNameBytes)
        return name;
    const QByteArray digest = QCryptographicHash::hash(fileName.toUtf8(), QCryptographicHash::Md5);
    return prefix + QString::fromLatin1(digest.toHex()) + suffix;
}

// With umask 022 this gives 0644, and with 077 it gives 0600.
int BrovBase::newFileMode()
{
    return 0666 & ~currentUmask();
}

// ---------------------------------------------------------------------------
// FileTime

namespace {

constexpr qint64 kNsPerSecond = 1000000000LL;
// What FAT and exFAT hold, 1980 to 2107, kept in local time: a day's
// margin at each end.
constexpr qint64 kFatFirstSecond = 315532800LL + 86400;
constexpr qint64 kFatEndSecond = 4354819200LL - 86400;
// FAT keeps even seconds.
constexpr qint64 kCoarsestStep = 2;

// The nanosecond count can be negative for times before the epoch; tv_nsec is added as it stands.
qint64 nsOf(const struct timespec& time)
{
    return qint64(time.tv_sec) * kNsPerSecond + qint64(time.tv_nsec);
}

QString shownSecond(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

} // namespace

// Floor division, so negative times round down: -1 ns gives second -1, and -1000000001 ns gives
// -2. Working on -(ns + 1) means the lowest qint64 is never negated.
qint64 FileTime::seconds(qint64 ns)
{
    return ns >= 0 ? ns / kNsPerSecond : -((-(ns + 1)) / kNsPerSecond) - 1;
}

// The access time is kept as it was and only the modification time is set. The file is then read
// back to see what the file system actually stored.
bool FileTime::set(int fd, qint64 ns, QString& why)
{
    // errno is saved around building the message, so callers still see the system's cause.
    const auto failed = [&why] {
        const int cause = errno;
        why = errnoText(cause);
        errno = cause;
        return false;
    };
    struct stat st
    { };
    if (::fstat(fd, &st) != 0)
        return failed();
    const qint64 second = seconds(ns);
    // The nanosecond field is taken from the floored second, so it always falls in 0 to 999999999:
    // ns = -1 gives second -1 with 999999999 ns.
    const struct timespec times[2] = {st.st_atim, {time_t(second), long(ns - second * kNsPerSecond)}};
    if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0)
        return failed();
    const qint64 kept = seconds(nsOf(st.st_mtim));
    // An exact second is accepted, and so is one rounded down by less than kCoarsestStep: asking
    // for second 3 and getting 2 passes, while getting 4 does not. Times outside the FAT range
    // margins are accepted without comparing.
    if (kept == second || (kept < second && second - kept < kCoarsestStep) || second < kFatFirstSecond
        || second >= kFatEndSecond)
        return true;
    // errno is set to 0 here, unlike the failures above, which keep the system's cause.
    why = QStringLiteral("the disk kept %1").arg(shownSecond(kept));
    errno = 0;
    return false;
}

QString FileTime::notKept(const QString& path, qint64 ns, const QString& why)
{
    return QStringLiteral("cannot give %1 its time (%2): %3").arg(path, shownSecond(seconds(ns)), why);
}

// Uses stat, so a link is followed. ns is left untouched whenever false is returned.
bool FileTime::of(const QString& path, qint64& ns)
{
    struct stat st
    { };
    if (path.isEmpty() || path.contains(QChar(0)) || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    ns = nsOf(st.st_mtim);
    return true;
}

// ---------------------------------------------------------------------------
// SourceStamp

namespace {

// Stores size, modification time, device, inode and change time; together they let token and
// changeTo notice a file rewritten or replaced under the same name.
SourceStamp stampOf(const struct stat& st)
{
    SourceStamp stamp;
    stamp.size = qint64(st.st_size);
    stamp.mtimeNs = nsOf(st.st_mtim);
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.ctimeNs = nsOf(st.st_ctim);
    return stamp;
}

} // namespace

// Follows a link at path. A NUL or a failed stat gives a default-constructed stamp.
SourceStamp SourceStamp::of(const QString& path)
{
    struct stat st
    { };
    if (path.contains(QChar(0)) || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return SourceStamp();
    return stampOf(st);
}

// AT_SYMLINK_NOFOLLOW makes a link give the stamp of the link itself.
SourceStamp SourceStamp::at(int folderFd, const QString& name)
{
    struct stat st
    { };
    if (name.contains(QChar(0))
        || ::fstatat(folderFd, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return SourceStamp();
    return stampOf(st);
}

SourceStamp SourceStamp::ofOpen(int fd)
{
    struct stat st
    { };
    return ::fstat(fd, &st) == 0 ? stampOf(st) : SourceStamp();
}

namespace {
// Null means no hook. It is set only through setOpenHookForTest and is read atomically at each
// open.
std::atomic<void (*)(const QString&, bool)> s_openHook{nullptr};
} // namespace

// The stamp is reset first, so on any failure it is a default stamp. The hook, when set, is called
// before the open with false and after a successful one with true.
int SourceStamp::openToRead(const QString& path, SourceStamp& stamp)
{
    stamp = SourceStamp();
    if (path.contains(QChar(0))) {
        errno = ENOENT;
        return -1;
    }
    if (const auto hook = s_openHook.load())
        hook(path, false);
    // O_NONBLOCK keeps the open of a fifo from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st
    { };
    int code = 0;
    // A file that is not regular is refused with EINVAL. For one that is, blocking mode is
    // restored so later reads wait normally. errno is set again after close, so the caller sees
    // the first cause.
    if (::fstat(fd, &st) != 0)
        code = errno;
    else if (!S_ISREG(st.st_mode))
        code = EINVAL;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        code = errno;
    if (code != 0) {
        ::close(fd);
        errno = code;
        return -1;
    }
    stamp = stampOf(st);
    if (const auto hook = s_openHook.load())
        hook(path, true);
    return fd;
}

void SourceStamp::setOpenHookForTest(void (*hook)(const QString& path, bool opened))
{
    s_openHook.store(hook);
}

// Only size and time are known for a remote file. Milliseconds become nanoseconds, and -1 stays -1
// to mean no time.
SourceStamp SourceStamp::remote(qint64 size, qint64 mtimeMs)
{
    SourceStamp stamp;
    stamp.size = size;
    stamp.mtimeNs = mtimeMs == -1 ? -1 : mtimeMs * 1000000LL;
    return stamp;
}

// 16 bytes of the SHA-256 of "size mtime ctime device inode", shown as 32 hex characters, so the
// result passes isToken. A negative size gives an empty token.
QString SourceStamp::token() const
{
    if (size < 0)
        return QString();
    const QByteArray parts = QByteArray::number(size) + ' ' + QByteArray::number(mtimeNs) + ' '
        + QByteArray::number(ctimeNs) + ' ' + QByteArray::number(device) + ' ' + QByteArray::number(inode);
    return QString::fromLatin1(QCryptographicHash::hash(parts, QCryptographicHash::Sha256).left(16).toHex());
}

QString SourceStamp::changeTo(const SourceStamp& now, const QString& path, const char* transfer) const
{
    if (now == *this)
        return QString();
    // To the nanosecond where the milliseconds alone show no change (an
    // editor that saves twice in one second).
    const bool fine = size == now.size && mtimeNs / 1000000 == now.mtimeNs / 1000000;
    // A different device or inode means the name now refers to another file.
    const bool replaced = device != now.device || inode != now.inode;
    const auto shown = [&](const SourceStamp& stamp) {
        if (stamp.size < 0)
            return QStringLiteral("not there");
        QString text = QStringLiteral("%1 bytes").arg(stamp.size);
        if (stamp.mtimeNs != -1) {
            const QDateTime time = QDateTime::fromMSecsSinceEpoch(stamp.mtimeNs / 1000000, Qt::UTC);
            text += QStringLiteral(" modified ")
                + (fine ? time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."))
                            + QStringLiteral("%1Z").arg(stamp.mtimeNs % 1000000000, 9, 10, QLatin1Char('0'))
                        : time.toString(Qt::ISODateWithMs));
        }
        return text;
    };
    // Only the change time moved: rewritten in place with its old time.
    const bool rewritten = !replaced && size == now.size && mtimeNs == now.mtimeNs;
    // The note about another file is given only when both stamps exist, and it takes precedence
    // over the note about a rewrite.
    return QStringLiteral("%1 changed during the %2: %3 at its start, %4 at its end%5")
        .arg(path, QLatin1String(transfer), shown(*this), shown(now),
            replaced && now.size >= 0 && size >= 0 ? QStringLiteral(" (another file in its place)")
                : rewritten                        ? QStringLiteral(" (rewritten, its time kept)")
                                                   : QString());
}

// ---------------------------------------------------------------------------
// PartialFile
// ---------------------------------------------------------------------------

PartialFile::~PartialFile()
{
    // Closing the descriptor also drops the lock, so a destroyed object never keeps the partial
    // file claimed.
    release();
}

// The source ends with descriptor -1 and an empty name, so its destructor closes nothing.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_folder(std::move(other.m_folder))
    , m_name(std::move(other.m_name))
{
    other.m_name.clear();
}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept
{
    if (this != &other) {
        // The held file is released before taking over the other's, so its lock is not kept.
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_folder = std::move(other.m_folder);
        m_name = std::move(other.m_name);
        other.m_name.clear();
    }
    return *this;
}

// Opens the parent folder by path, then claims the entry with creation allowed. A failure to open
// the folder gives Failed, with the system message in why.
PartialFile::Claim PartialFile::claim(const QString& path, QString* why)
{
    release();
    const QFileInfo info(path);
    int error = 0;
    const FolderFd folder = FolderFd::openPath(info.path(), false, &error);
    if (!folder.isOpen()) {
        if (why)
            *why = errnoText(error);
        return Failed;
    }
    return claim(folder, info.fileName(), true, why);
}

// Returns Claimed, Busy or Failed, and Missing only when create is false. The folder descriptor is
// duplicated, so the object keeps its folder after the caller's FolderFd is gone.
PartialFile::Claim PartialFile::claim(
    const FolderFd& folder, const QString& name, bool create, QString* why, int* error)
{
    release();
    auto failed = [&](int code) {
        if (why)
            *why = errnoText(code);
        if (error)
            *error = code;
        return Failed;
    };
    if (!BrovBase::isPlainName(name))
        return failed(EINVAL);
    FolderFd own(folder.isOpen() ? ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!own.isOpen())
        return failed(folder.isOpen() ? errno : EBADF);
    const QByteArray encoded = QFile::encodeName(name);
    // Only a regular file with one link is written: what else stands under
    // the name (a hard link to a file elsewhere, a fifo) is removed and a new
    // file made in its place. A symbolic link is refused (ELOOP). The name
    // may also be swapped between open and lock (the holder renames it onto
    // its target, or removes it): the lock counts only while the name still
    // names the locked file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = SafeFile::openAt(own.fd(), name, O_RDWR);
        if (fd < 0) {
            const int code = errno;
            // EMLINK, EINVAL and ENXIO from openAt mean an entry that is present but not usable as
            // the partial file. It is replaced when create is true and unlinked otherwise.
            const bool unusable = code == EMLINK || code == EINVAL || code == ENXIO;
            if (code != ENOENT && !unusable)
                return failed(code);
            if (!create) {
                // With create false, an unusable entry is removed and Missing is returned. An
                // entry already gone (ENOENT) counts as removed.
                if (unusable && ::unlinkat(own.fd(), encoded.constData(), 0) != 0 && errno != ENOENT)
                    return failed(errno);
                return Missing;
            }
            if (unusable) {
                fd = SafeFile::createAt(own.fd(), name, O_RDWR, 0600);
            } else {
                // Exclusive: a file another transfer made meanwhile is
                // opened (and found locked) on the next round.
                fd = SafeFile::createNewAt(own.fd(), name, O_RDWR, 0600);
                if (fd < 0 && errno == EEXIST)
                    continue;
            }
            if (fd < 0) {
                // A name the disk does not take is told as such.
                const int code = errno;
                const QString refused = SafeFile::refusedNameText(own.fd(), name, code);
                if (refused.isEmpty())
                    return failed(code);
                if (why)
                    *why = refused;
                if (error)
                    *error = code;
                return Failed;
            }
        }
        // A non-blocking exclusive lock: EWOULDBLOCK means another holder has it, which gives Busy
        // instead of an error.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK)
                return Busy;
            return failed(code);
        }
        struct stat held
        { };
        struct stat named
        { };
        // After locking, the name must still name this inode, be a regular file and have one link.
        // Otherwise the descriptor is closed and the next attempt starts again.
        if (::fstat(fd, &held) == 0 && ::fstatat(own.fd(), encoded.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)
            && held.st_nlink == 1) {
            // On success, the descriptor, the folder duplicate and the name all pass to this
            // object, and release gives them up together.
            m_fd = fd;
            m_folder = std::move(own);
            m_name = name;
            return Claimed;
        }
        ::close(fd);
    }
    // Five attempts that each found a changed entry end as Busy.
    if (why)
        *why = QStringLiteral("the file keeps changing");
    return Busy;
}

// offset starts as the partial file's current size. The bytes are kept only if startOver is false,
// the token is valid, they do not exceed the source size, and, when they exist, the origin record
// matches. Whatever happens, a fresh origin record is written afterwards.
bool PartialFile::prepare(qint64 sourceSize, qint64 sourceMtime, const QString& sourceToken, bool startOver,
    qint64& offset, bool* discarded, QString& why, int* error)
{
    if (discarded)
        *discarded = false;
    if (error)
        *error = 0;
    struct stat st
    { };
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        why = QStringLiteral("partial file not held");
        return false;
    }
    offset = st.st_size;
    // A token that is no token names no source this record could hold.
    const bool tokenOk = sourceToken.isEmpty() || isToken(sourceToken);
    bool keep = !startOver && tokenOk && offset <= sourceSize;
    // The record is consulted only when there are bytes and the source has a time or a token. A
    // source with mtime -1 and no token keeps its bytes on the size check alone. For example, 4000
    // bytes against a 10000-byte source with a matching record resume at 4000.
    if (keep && offset > 0 && (sourceMtime != -1 || !sourceToken.isEmpty())) {
        qint64 recordedSize = -1;
        qint64 recordedMtime = -1;
        QString recordedToken;
        keep = readOrigin(recordedSize, recordedMtime, &recordedToken) && recordedSize == sourceSize
            && recordedMtime == sourceMtime && recordedToken == sourceToken;
    }
    if (!keep) {
        if (discarded)
            *discarded = offset > 0;
        // Discarded bytes are truncated away. If truncation fails, error gets errno from ftruncate
        // and prepare fails.
        if (!empty(why)) {
            if (error)
                *error = errno;
            return false;
        }
        offset = 0;
    }
    // errno is cleared first, so a failure with no system cause leaves cause at 0 and the message
    // without a reason.
    errno = 0;
    // An invalid token is written as no token, giving a two-field record.
    if (!writeOrigin(sourceSize, sourceMtime, tokenOk ? sourceToken : QString())) {
        const int cause = errno;
        why = QStringLiteral("cannot write the origin record of %1").arg(m_name);
        if (cause != 0)
            why += QStringLiteral(": ") + errnoText(cause);
        if (error)
            *error = cause;
        return false;
    }
    return true;
}

// Gives -1 when nothing is held or fstat fails.
qint64 PartialFile::size() const
{
    struct stat st
    { };
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

bool PartialFile::empty(QString& why)
{
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0)
        return true;
    why = QStringLiteral("cannot empty %1: %2").arg(m_name, m_fd >= 0 ? errnoText(errno) : QStringLiteral("not held"));
    return false;
}

// Starts writing back all dirty pages (a length of 0 means through the end) without waiting, and
// ignores the result.
void PartialFile::startWriteBack() const
{
    if (m_fd >= 0)
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Pass synced as true when the data is already on disk; only the size is then checked. A failed
// fstat leaves st zeroed, so the message reports 0 bytes.
bool PartialFile::sync(qint64 expectedSize, QString& why, bool synced)
{
    struct stat st
    { };
    if (m_fd < 0) {
        why = QStringLiteral("partial file not held");
        return false;
    }
    if (!synced && ::fsync(m_fd) != 0) {
        why = QStringLiteral("write failed: %1").arg(errnoText(errno));
        return false;
    }
    if (::fstat(m_fd, &st) != 0 || st.st_size != expectedSize) {
        why = QStringLiteral("incomplete file: %1 of %2 bytes").arg(qint64(st.st_size)).arg(expectedSize);
        return false;
    }
    return true;
}

bool PartialFile::readOrigin(qint64& size, qint64& mtime, QString* token) const
{
    // Reads through the held folder descriptor, not by path, and gives false when nothing is held.
    return m_fd >= 0 && readOriginAt(m_folder.fd(), m_name, size, mtime, token);
}

bool PartialFile::writeOrigin(qint64 size, qint64 mtime, const QString& token) const
{
    return m_fd >= 0 && writeOriginAt(m_folder.fd(), m_name, size, mtime, token);
}

// True for 1 to 64 ASCII letters or digits: "ab12" passes, while "ab-12" and a 65-character string
// fail.
bool PartialFile::isToken(const QString& token)
{
    if (token.isEmpty() || token.size() > kMaxTokenChars)
        return false;
    for (const QChar c : token) {
        if (c.unicode() > 0x7F || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

bool PartialFile::setMode(int mode, QString& why) const
{
    // A negative mode means the process's default mode for new files.
    if (m_fd >= 0 && ::fchmod(m_fd, mode_t(mode < 0 ? BrovBase::newFileMode() : mode)) == 0)
        return true;
    why = QStringLiteral("chmod failed: %1").arg(m_fd >= 0 ? errnoText(errno) : QStringLiteral("not held"));
    return false;
}

// Without a held file, the failure is reported as EBADF both in why and in errno.
bool PartialFile::setTime(qint64 ns, QString& why) const
{
    if (m_fd < 0) {
        why = errnoText(EBADF);
        errno = EBADF;
        return false;
    }
    return FileTime::set(m_fd, ns, why);
}

bool PartialFile::finish(
    const QString& targetName, QString& why, bool* durable, FolderSyncs* syncs, const QString& shown)
{
    // The target must be a plain name, so the rename stays inside the held folder.
    if (m_fd < 0 || !BrovBase::isPlainName(targetName)) {
        why = QStringLiteral("rename failed: %1").arg(m_fd < 0 ? QStringLiteral("not held") : errnoText(EINVAL));
        return false;
    }
    // Another name in its place (put there by someone who found a planted
    // entry under it) is not this transfer's to rename.
    if (!namesHeld()) {
        why = QStringLiteral("rename failed: the partial file was replaced meanwhile");
        return false;
    }
    // renameat(2) replaces the old target in one step: it is never lost.
    if (!m_folder.rename(m_name, targetName)) {
        why = QStringLiteral("rename failed: %1").arg(errnoText(errno));
        return false;
    }
    // The origin record is removed after the rename, and that result is ignored. The folder is
    // then synced now, or handed to syncs to be synced later, and durable tells whether it was
    // synced now.
    m_folder.remove(originName(m_name));
    bool synced = true;
    if (syncs)
        syncs->add(m_folder, shown);
    else
        synced = m_folder.sync();
    if (durable)
        *durable = synced;
    // Release closes the descriptor and drops the lock. true is returned even when the folder sync
    // failed, so callers read durable for that.
    release();
    return true;
}

// false only when nothing is held or removing the held name fails. A name that no longer names the
// held file is left alone, and true is returned. The file is released in every case.
bool PartialFile::remove()
{
    if (m_fd < 0)
        return false;
    // Only while the name still names the held file: otherwise it is gone
    // already, and what stands there now is another transfer's.
    if (namesHeld()) {
        m_folder.remove(originName(m_name));
        if (!m_folder.remove(m_name)) {
            release();
            return false;
        }
    }
    release();
    return true;
}

// Compares only device and inode; unlike claim, it does not check the type or the link count.
bool PartialFile::namesHeld() const
{
    struct stat held
    { };
    struct stat named
    { };
    return m_fd >= 0 && ::fstat(m_fd, &held) == 0
        && ::fstatat(m_folder.fd(), QFile::encodeName(m_name).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void PartialFile::release()
{
    if (m_fd >= 0)
        ::close(m_fd); // also drops the lock
    m_fd = -1;
    // The folder and name are reset as well, so the path-free origin helpers see nothing held.
    m_folder = FolderFd();
    m_name.clear();
}

QString PartialFile::originName(const QString& name)
{
    return hiddenBeside(name, QStringLiteral(".origin"));
}

// For example, "/d/a.txt" gives "/d/.a.txt.origin".
QString PartialFile::originPath(const QString& path)
{
    const QFileInfo info(path);
    return BrovBase::pathJoin(info.path(), originName(info.fileName()));
}

// Opens the parent folder on each call and writes the record through it, the same way the
// held-file overload does.
bool PartialFile::writeOrigin(const QString& path, qint64 size, qint64 mtime, const QString& token)
{
    const QFileInfo info(path);
    const FolderFd folder = FolderFd::openPath(info.path(), false);
    return folder.isOpen() && writeOriginAt(folder.fd(), info.fileName(), size, mtime, token);
}

bool PartialFile::readOrigin(const QString& path, qint64& size, qint64& mtime, QString* token)
{
    const QFileInfo info(path);
    const FolderFd folder = FolderFd::openPath(info.path(), false);
    return folder.isOpen() && readOriginAt(folder.fd(), info.fileName(), size, mtime, token);
}

// The origin record is removed whatever the result. A partial file that does not exist counts as
// removed.
bool PartialFile::remove(const QString& path)
{
    QFile::remove(originPath(path));
    return !QFileInfo::exists(path) || QFile::remove(path);
}

// An fsync on the folder descriptor makes its entries durable, such as a name just created or
// renamed.
bool PartialFile::syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace BROV
