// Path, file and verification helpers of BrovBase.
#include "brov_base.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BROV {

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

bool hasControl(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20)
            return true;
    }
    return false;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

constexpr qint64 kSampleSize = 1024 * 1024;
constexpr int kMaxNameBytes = 255;

} // namespace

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

bool BrovBase::joinBelow(const QString& base, const QString& relative, QString& out)
{
    if (relative.contains(QChar(0)))
        return false;
    if (relative.size() >= 2 && isSeparator(relative.at(0)) && isSeparator(relative.at(1)))
        return false; // "//host/share": a network path, absolute whatever the base
    QStringList kept;
    const QStringList parts = QString(relative).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (hasControl(part))
            return false;
        if (kept.isEmpty() && drive.match(part).hasMatch())
            return false;
        if (part == QLatin1String("..")) {
            if (kept.isEmpty())
                return false;
            kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    out = QDir::cleanPath(kept.isEmpty() ? base : base + QLatin1Char('/') + kept.join(QLatin1Char('/')));
    return true;
}

bool BrovBase::isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !hasControl(name)
        && QFile::encodeName(name).size() <= kMaxNameBytes;
}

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
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0)
            return errno == ENOENT; // nothing further exists yet
        if (S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

bool BrovBase::isVerifyMethod(const QString& method)
{
    return method == QLatin1String("false") || method == QLatin1String("fileattr") || method == QLatin1String("true")
        || method == QLatin1String("md5");
}

QString BrovBase::printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7F)
            out.append(QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0')));
        else
            out.append(c);
    }
    return out;
}

bool BrovBase::exist(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool BrovBase::mkdir(const QString& path)
{
    return !path.isEmpty() && QDir().mkpath(path);
}

bool BrovBase::chmod(const QString& path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool BrovBase::chmodRecursively(const QString& root, const QString& path, int mode)
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanRoot)
        return chmod(cleanPath, mode);
    const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    if (!cleanPath.startsWith(prefix))
        return false;
    QString current = cleanRoot;
    const QStringList parts = cleanPath.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        current = pathJoin(current, part);
        if (!chmod(current, mode))
            return false;
    }
    return true;
}

QString BrovBase::fileVerifyValue(const QString& path, const QString& method)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return QString();
    const qint64 size = info.size();
    if (method == QLatin1String("fileattr"))
        return QString::number(size); // both ends know the size alike; times and names differ
    if (method != QLatin1String("md5") && method != QLatin1String("true"))
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (method == QLatin1String("md5")) {
        if (!hash.addData(&file))
            return QString();
        return QString::fromLatin1(hash.result().toHex());
    }
    // Quick check: samples at the start, the middle and the end.
    const qint64 starts[] = {0, qMax<qint64>(0, size / 2 - kSampleSize / 2), qMax<qint64>(0, size - kSampleSize)};
    for (const qint64 start : starts) {
        if (!file.seek(start))
            return QString();
        const QByteArray sample = file.read(qMin(kSampleSize, size - start));
        if (sample.size() != qMin(kSampleSize, size - start))
            return QString();
        hash.addData(sample);
    }
    return QString::number(size) + QLatin1Char('-') + QString::fromLatin1(hash.result().toHex());
}

namespace {

// A hidden name beside a file: "." + name + suffix, or "." + a digest of name
// + suffix when that would be too long for the file system.
QString hiddenBeside(const QString& name, const QString& suffix)
{
    const QString plain = (name.startsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + name + suffix;
    if (QFile::encodeName(plain).size() <= kMaxNameBytes)
        return plain;
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
    return QLatin1Char('.') + QString::fromLatin1(digest.toHex()) + suffix;
}

} // namespace

QString BrovBase::tmpFilePathFor(const QString& path)
{
    const QFileInfo info(path);
    QString name = QLatin1Char('.') + info.fileName() + QStringLiteral(".brovtmp");
    if (QFile::encodeName(name).size() > kMaxNameBytes) {
        const QByteArray digest = QCryptographicHash::hash(info.fileName().toUtf8(), QCryptographicHash::Md5);
        name = QLatin1Char('.') + QString::fromLatin1(digest.toHex()) + QStringLiteral(".brovtmp");
    }
    return pathJoin(info.path(), name);
}

// ---------------------------------------------------------------------------
// PartialFile
// ---------------------------------------------------------------------------

PartialFile::~PartialFile()
{
    release();
}

PartialFile::Claim PartialFile::claim(const QString& path, QString* why)
{
    release();
    const QByteArray name = QFile::encodeName(path);
    // The path may be swapped between open and lock (the holder renames it
    // onto its target): the lock counts only while the path still names the
    // locked file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (why)
                *why = errnoText(errno);
            return Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return Busy;
            if (why)
                *why = errnoText(error);
            return Failed;
        }
        struct stat held
        { };
        struct stat named
        { };
        if (::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
            m_fd = fd;
            m_path = path;
            return Claimed;
        }
        ::close(fd);
    }
    if (why)
        *why = QStringLiteral("the file keeps changing");
    return Busy;
}

bool PartialFile::prepare(
    qint64 sourceSize, qint64 sourceMtime, bool startOver, qint64& offset, bool* discarded, QString& why)
{
    if (discarded)
        *discarded = false;
    struct stat st
    { };
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        why = QStringLiteral("partial file not held");
        return false;
    }
    offset = st.st_size;
    bool keep = !startOver && offset <= sourceSize;
    if (keep && offset > 0 && sourceMtime != -1) {
        qint64 recordedSize = -1;
        qint64 recordedMtime = -1;
        keep = readOrigin(m_path, recordedSize, recordedMtime) && recordedSize == sourceSize
            && recordedMtime == sourceMtime;
    }
    if (!keep) {
        if (discarded)
            *discarded = offset > 0;
        if (!empty(why))
            return false;
        offset = 0;
    }
    if (!writeOrigin(m_path, sourceSize, sourceMtime)) {
        why = QStringLiteral("cannot write %1").arg(originPath(m_path));
        return false;
    }
    return true;
}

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
    why = QStringLiteral("cannot empty %1: %2").arg(m_path, m_fd >= 0 ? errnoText(errno) : QStringLiteral("not held"));
    return false;
}

void PartialFile::startWriteBack() const
{
    if (m_fd >= 0)
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool PartialFile::sync(qint64 expectedSize, QString& why)
{
    struct stat st
    { };
    if (m_fd < 0) {
        why = QStringLiteral("partial file not held");
        return false;
    }
    if (::fsync(m_fd) != 0) {
        why = QStringLiteral("write failed: %1: %2").arg(m_path, errnoText(errno));
        return false;
    }
    if (::fstat(m_fd, &st) != 0 || st.st_size != expectedSize) {
        why = QStringLiteral("incomplete file: %1 of %2 bytes").arg(qint64(st.st_size)).arg(expectedSize);
        return false;
    }
    return true;
}

void PartialFile::release()
{
    if (m_fd >= 0)
        ::close(m_fd); // also drops the lock
    m_fd = -1;
    m_path.clear();
}

QString PartialFile::originPath(const QString& path)
{
    const QFileInfo info(path);
    return BrovBase::pathJoin(info.path(), hiddenBeside(info.fileName(), QStringLiteral(".origin")));
}

bool PartialFile::writeOrigin(const QString& path, qint64 size, qint64 mtime)
{
    // Not synced: a record lost in a crash only makes the next try start
    // over. The old record goes first, so a crash never pairs it with new bytes.
    const QString origin = originPath(path);
    if (QFileInfo::exists(origin) && !QFile::remove(origin))
        return false;
    QFile file(origin);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray line = QByteArray::number(size) + ' ' + QByteArray::number(mtime) + '\n';
    return file.write(line) == line.size() && file.flush();
}

bool PartialFile::readOrigin(const QString& path, qint64& size, qint64& mtime)
{
    QFile file(originPath(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> parts = file.read(64).trimmed().split(' ');
    if (parts.size() != 2)
        return false;
    bool sizeOk = false;
    bool mtimeOk = false;
    size = parts.at(0).toLongLong(&sizeOk);
    mtime = parts.at(1).toLongLong(&mtimeOk);
    return sizeOk && mtimeOk;
}

bool PartialFile::remove(const QString& path)
{
    QFile::remove(originPath(path));
    return !QFileInfo::exists(path) || QFile::remove(path);
}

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
