#include "PartFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace {

// Few large writes instead of one per received piece.
const size_t kWriteBufferSize = 1 << 20;

} // namespace

PartFile::PartFile(std::string target) : m_target(std::move(target)) {}

PartFile::~PartFile()
{
    discard();
}

bool PartFile::open()
{
    if (m_target.empty())
        return false;
    std::random_device seed;
    std::mt19937 random(seed());
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = m_target + ".";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        name += ".part";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        m_file = ::fdopen(fd, "wb");
        if (!m_file) {
            ::close(fd);
            ::unlink(name.c_str());
            return false;
        }
        m_partName = name;
        m_buffer.resize(kWriteBufferSize);
        std::setvbuf(m_file, m_buffer.data(), _IOFBF, m_buffer.size());
        return true;
    }
    return false;
}

bool PartFile::resize(uint64_t size)
{
    return m_file && std::fflush(m_file) == 0 && ::ftruncate(::fileno(m_file), off_t(size)) == 0
        && std::fseek(m_file, 0, SEEK_SET) == 0;
}

bool PartFile::write(const char *data, size_t size)
{
    return m_file && std::fwrite(data, 1, size, m_file) == size;
}

bool PartFile::commit()
{
    if (!m_file)
        return false;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!closed || ::rename(m_partName.c_str(), m_target.c_str()) != 0) {
        discard();
        return false;
    }
    m_partName.clear();
    return true;
}

void PartFile::discard()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_partName.empty()) {
        ::unlink(m_partName.c_str());
        m_partName.clear();
    }
}

void PartFile::makeParentFolders(const std::string &target)
{
    for (size_t slash = target.find('/', 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        ::mkdir(target.substr(0, slash).c_str(), 0777);
    }
}
