#include "named_mutex.h"

#include <safe_file.h>

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace named_mutex {

namespace {

// The lock file `name` of the folder `dir`: made exclusively, so that a file
// another taker has just made is opened on the next turn, never replaced.
int openLockFile(int dir, const QString& name)
{
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = SafeFile::openAt(dir, name, O_RDWR);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = SafeFile::createNewAt(dir, name, O_RDWR, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // A link, a file of several links or a fifo under the name is replaced,
    // never locked in the lock file's stead.
    if (fd < 0 && (errno == ELOOP || errno == EMLINK || errno == EINVAL || errno == ENXIO))
        fd = SafeFile::openOrCreateAt(dir, name, O_RDWR, 0600);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != getuid())) {
        close(fd);
        errno = 0; // another user's file
        return -1;
    }
    return fd;
}

}  // namespace

std::string lockFolder()
{
    // As the kernel sees it: no environment, no working folder.
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path);
    if (size <= 0 || size >= ssize_t(sizeof path))
        return {};
    const std::string exe(path, size_t(size));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

bool acquire(const std::string& name, std::string* why)
{
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    if (name.empty() || name.find('/') != std::string::npos)
        return fail("not a plain lock name: " + name);
    const std::string folder = lockFolder();
    if (folder.empty())
        return fail("the program's folder is unknown");
    const int dir = SafeFile::openFolder(QFile::decodeName(folder.c_str()));
    if (dir < 0)
        return fail("cannot open " + folder + ": " + std::strerror(errno));
    // One file per user: a user never waits on another's lock.
    const QString file = QStringLiteral(".%1-%2.lock").arg(QFile::decodeName(name.c_str())).arg(getuid());
    const int fd = openLockFile(dir, file);
    const int error = errno;
    close(dir);
    if (fd < 0)
        return fail("cannot make the lock file " + folder + "/" + file.toStdString() + ": "
            + (error ? std::strerror(error) : "it belongs to another user"));
    // flock locks belong to the open file description, so a second acquire
    // of the same name in this process fails as well.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        if (why)
            why->clear(); // held: no error
        return false;
    }
    // fd stays open on purpose: the lock lives as long as the process.
    return true;
}

}  // namespace named_mutex
