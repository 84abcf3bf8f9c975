#include "singleapplication.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <safe_file.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qor_loader {

int openInstanceLock(const QString &folder, const QString &key, bool *locked)
{
    *locked = false;
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    const QString name = QStringLiteral("qor_loader-%1-%2.lock").arg(::getuid()).arg(QString::fromLatin1(hash));
    QString why;
    const int dir = SafeFile::openFolder(folder, &why);
    if (dir < 0) {
        qDebug().noquote() << "no lock file:" << why;
        return -1;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = SafeFile::openAt(dir, name, O_RDWR, &why);
        if (fd >= 0 || errno != ENOENT)
            break;
        // Made exclusively: a lock file another copy has just made is
        // opened on the next turn, never removed.
        fd = SafeFile::createNewAt(dir, name, O_RDWR, 0600, &why);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // A link, a file of several links or a fifo under the name is replaced,
    // never locked in the lock file's stead.
    if (fd < 0 && (errno == ELOOP || errno == EMLINK || errno == EINVAL || errno == ENXIO))
        fd = SafeFile::openOrCreateAt(dir, name, O_RDWR, 0600, nullptr, &why);
    ::close(dir);
    if (fd < 0) {
        qDebug().noquote() << "no lock file:" << why;
        return -1;
    }
    *locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    return fd;
}

SingleApplication::SingleApplication(int &argc, char **argv, const QString &key,
                                     const std::function<bool(const QStringList &)> &takeArguments)
    : QApplication(argc, argv)
{
    if (takeArguments && !takeArguments(arguments()))
        return;
    // One copy per installation, as the installation's lock holds it: a
    // launcher of another installation goes its own way.
    const QString folder = applicationDirPath();
    const QString canonical = QDir(folder).canonicalPath();
    const QString installationKey = key + QLatin1Char('\n') + (canonical.isEmpty() ? folder : canonical);
    m_sharedMemory.setKey(installationKey);
    bool locked = false;
    m_lockFd = openInstanceLock(QDir::tempPath(), installationKey, &locked);
    if (m_lockFd >= 0 && !locked) {
        // Another copy holds the lock; its segment carries our message.
        m_running = true;
        m_sharedMemory.attach(QSharedMemory::ReadWrite);
        return;
    }
    if (m_lockFd >= 0) {
        // We are the only copy: a segment that exists was left by a copy that
        // was killed. Attaching and detaching as its last user removes it.
        if (m_sharedMemory.attach(QSharedMemory::ReadWrite))
            m_sharedMemory.detach();
    } else if (m_sharedMemory.attach(QSharedMemory::ReadWrite)) {
        // No lock file could be used: the segment alone decides.
        m_running = true;
        return;
    }
    m_running = false;
    if (!m_sharedMemory.create(1, QSharedMemory::ReadWrite)) {
        qDebug() << "Unable to create single instance.";
        return;
    }
    m_sharedMemory.lock();
    std::memcpy(m_sharedMemory.data(), "0", qMin<size_t>(1, size_t(m_sharedMemory.size())));
    m_sharedMemory.unlock();
}

SingleApplication::~SingleApplication()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

bool SingleApplication::sendMessage(const QString &text)
{
    if (!m_running || !m_sharedMemory.isAttached())
        return m_running;
    const QByteArray bytes = QByteArray("1") + text.toUtf8() + QByteArray("0");
    m_sharedMemory.lock();
    std::memcpy(m_sharedMemory.data(), bytes.constData(), qMin<size_t>(size_t(bytes.size()), size_t(m_sharedMemory.size())));
    m_sharedMemory.unlock();
    return true;
}

} // namespace qor_loader
