#include "named_mutex.h"

#include <safe_file.h>

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace named_mutex {

namespace {

// True when path is a real folder (no link) owned by us and closed to others.
bool isPrivateFolder(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string lockFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        if (isPrivateFolder(runtime))
            return runtime;
    }
    const std::string folder = "/tmp/qor-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return isPrivateFolder(folder) ? folder : std::string();
}

bool acquire(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return false;
    const std::string folder = lockFolder();
    if (folder.empty())
        return false;
    const std::string path = folder + "/" + name + ".lock";
    const int fd = SafeFile::openOrCreatePath(QFile::decodeName(path.c_str()), O_RDWR, 0600);
    if (fd < 0)
        return false;
    // flock locks belong to the open file description, so a second acquire
    // of the same name in this process fails as well.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // fd stays open on purpose: the lock lives as long as the process.
    return true;
}

}  // namespace named_mutex
