#include "loopback_block.h"

#include <QByteArray>
#include <QMutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kBlocks = 16 * 256; // 127.64.0.x to 127.79.255.x
const char kLockFolder[] = "/tmp/qor-loopback-blocks";

// The claimed block's "127.B.C", empty when none could be claimed. The
// lock's descriptor stays open for the process's life.
QString claimBlock()
{
    // Shared by every user's tests: anyone may add a lock file.
    if (::mkdir(kLockFolder, 01777) == 0)
        ::chmod(kLockFolder, 01777);
    const int first = int(::getpid() % kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        const int block = (first + i) % kBlocks;
        const QByteArray path = QByteArray(kLockFolder) + '/' + QByteArray::number(block);
        const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return QStringLiteral("127.%1.%2").arg(64 + block / 256).arg(block % 256);
        ::close(fd);
    }
    return QString();
}

QString block()
{
    static QMutex lock;
    static QString claimed;
    static bool tried = false;
    QMutexLocker locker(&lock);
    if (!tried) {
        claimed = claimBlock();
        tried = true;
    }
    return claimed;
}

bool tcpPortFree(const QString& address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // As the servers bind: a connection of an earlier peer that waits out
    // its end does not keep the port.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const bool free = ::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr) == 1
        && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}

} // namespace

namespace LoopbackBlock {

QString address(int n)
{
    const QString prefix = block();
    if (prefix.isEmpty() || n < 1 || n > 254)
        return QString();
    return prefix + QLatin1Char('.') + QString::number(n);
}

QString addressWithFreePort(quint16 port)
{
    for (int n = 1; n <= 254; ++n) {
        const QString candidate = address(n);
        if (candidate.isEmpty())
            return QString();
        if (tcpPortFree(candidate, port))
            return candidate;
    }
    return QString();
}

} // namespace LoopbackBlock
