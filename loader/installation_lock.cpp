/*
 * Takes the exclusive flock on an installation folder, keyed by the folder's device and inode so
 * that any path to the same folder finds the same entry. A process-wide table under a mutex counts
 * the holders inside this process: only the first opens and locks a descriptor, later ones share
 * it, and the destructor that brings the count to zero closes the descriptor, which drops the
 * lock.
 */
#include "installation_lock.h"

#include "safe_file.h"

#include <QHash>
#include <QMutex>
#include <QPair>

#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_loader {

namespace {

struct Holding {
    int fd = -1;
    int count = 0;
};

// Folders this process holds, by device and inode.
QMutex g_mutex;
QHash<QPair<quint64, quint64>, Holding> g_held;

} // namespace

InstallationLock::InstallationLock(const QString &folder)
{
    QString why;
    // Close-on-exec: neither the client nor the archiver inherits the lock.
    const int fd = SafeFile::openFolder(folder, &why);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        m_error = QStringLiteral("cannot lock %1: %2").arg(folder, fd < 0 ? why : SafeFile::errorText(errno));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_device = quint64(st.st_dev);
    m_inode = quint64(st.st_ino);
    const QPair<quint64, quint64> key(m_device, m_inode);
    QMutexLocker locker(&g_mutex);
    // operator[] adds an empty entry (count 0) when this folder is not yet held; a failed lock
    // removes it again below.
    Holding &holding = g_held[key];
    // Already held here: the new descriptor is closed instead of locked, since flock on a second
    // open descriptor would conflict with the first.
    if (holding.count > 0) {
        ::close(fd);
        ++holding.count;
        m_state = Held;
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        g_held.remove(key);
        // EWOULDBLOCK means another holder has the folder (Busy); any other errno is Failed.
        m_state = code == EWOULDBLOCK ? Busy : Failed;
        m_error = code == EWOULDBLOCK ? QStringLiteral("%1 is in use by another launcher or install").arg(folder)
                                      : QStringLiteral("cannot lock %1: %2").arg(folder, SafeFile::errorText(code));
        return;
    }
    holding.fd = fd;
    holding.count = 1;
    m_state = Held;
}

InstallationLock::~InstallationLock()
{
    // Busy or Failed instances never counted themselves in the table.
    if (m_state != Held)
        return;
    QMutexLocker locker(&g_mutex);
    const QPair<quint64, quint64> key(m_device, m_inode);
    Holding &holding = g_held[key];
    if (--holding.count > 0)
        return;
    ::close(holding.fd); // drops the lock
    g_held.remove(key);
}

} // namespace qor_loader
