#include "named_mutex.h"

#include <safe_file.h>

#include <QFile>

#include <cerrno>
#include <chrono>
#include <thread>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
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

// Besides the lock (flock), the holder holds a record lock on the file's
// first byte while it serves; letting that go says it is ending. A record
// lock needs no write to the file, and goes with the process as the lock does.
bool setServing(int fd, bool serving)
{
    struct flock range {};
    range.l_type = serving ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return fcntl(fd, F_SETLK, &range) == 0;
}

bool holderServes(int fd)
{
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    // Unknown counts as serving: never wait on a guess.
    return fcntl(fd, F_GETLK, &range) != 0 || range.l_type != F_UNLCK;
}

// A holder that is ending, for at most ms: true once its lock is taken.
// *stillEnding: the time ran out while it was ending.
bool takeFromEndingHolder(int fd, int ms, bool* stillEnding)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!holderServes(fd)) {
        if (std::chrono::steady_clock::now() >= until) {
            *stillEnding = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
    }
    return false;
}

std::mutex heldMutex;
std::map<std::string, int>& held()
{
    static auto* names = new std::map<std::string, int>();
    return *names;
}

}  // namespace

void ending(const std::string& name)
{
    std::lock_guard<std::mutex> lock(heldMutex);
    const auto found = held().find(name);
    if (found != held().end())
        setServing(found->second, false);
}

void serving(const std::string& name)
{
    std::lock_guard<std::mutex> lock(heldMutex);
    const auto found = held().find(name);
    if (found != held().end())
        setServing(found->second, true);
}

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

bool acquire(const std::string& name, std::string* why, int waitForEndingMs, bool* stillEnding)
{
    bool ending = false;
    if (!stillEnding)
        stillEnding = &ending;
    *stillEnding = false;
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    if (name.empty() || name.find('/') != std::string::npos)
        return fail("not a plain lock name: " + name);
    {
        // Never a second descriptor of a held lock file: its close would let
        // go of the holder's record lock.
        std::lock_guard<std::mutex> lock(heldMutex);
        if (held().count(name)) {
            if (why)
                why->clear();
            return false;
        }
    }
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
    if (flock(fd, LOCK_EX | LOCK_NB) != 0
        && !(waitForEndingMs > 0 && takeFromEndingHolder(fd, waitForEndingMs, stillEnding))) {
        close(fd);
        if (why)
            why->clear(); // held: no error
        return false;
    }
    // Without the record lock a later taker would only wait in vain for this
    // holder: not a reason to refuse the lock.
    setServing(fd, true);
    std::lock_guard<std::mutex> lock(heldMutex);
    held()[name] = fd;
    // fd stays open on purpose: the lock lives as long as the process.
    return true;
}

}  // namespace named_mutex
