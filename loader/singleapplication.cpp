#include "singleapplication.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qor_loader {

namespace {

// -1 when no lock file can be used; otherwise the open descriptor, locked or
// not as `*locked` says.
int openLock(const QString &key, bool *locked)
{
    *locked = false;
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    const QString path = QDir::tempPath() + QStringLiteral("/qor_loader-%1-%2.lock").arg(::getuid()).arg(QString::fromLatin1(hash));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    *locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    return fd;
}

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv, const QString &key,
                                     const std::function<bool(const QStringList &)> &takeArguments)
    : QApplication(argc, argv)
{
    if (takeArguments && !takeArguments(arguments()))
        return;
    m_sharedMemory.setKey(key);
    bool locked = false;
    m_lockFd = openLock(key, &locked);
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
