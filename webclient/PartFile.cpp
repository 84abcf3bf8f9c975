#include "PartFile.h"

#include <safe_file.h>

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Few large writes instead of one per received piece.
const size_t kWriteBufferSize = 1 << 20;

} // namespace

PartFile::PartFile(std::string target) : m_target(std::move(target)) {}

// An uncommitted file goes with its Replacement.
PartFile::~PartFile() = default;

bool PartFile::open()
{
    if (m_target.empty())
        return false;
    // A name of its own beside the target: two downloads of one file never
    // remove each other's.
    const QString target = QFile::decodeName(m_target.c_str());
    m_part = std::make_unique<SafeFile::Replacement>(target, SafeFile::Replacement::uniqueTempName(target));
    if (!m_part->open()) {
        m_part.reset();
        return false;
    }
    m_buffer.clear();
    m_buffer.reserve(kWriteBufferSize);
    return true;
}

bool PartFile::flush()
{
    if (!m_part)
        return false;
    const bool written = m_buffer.empty() || m_part->write(m_buffer.data(), qint64(m_buffer.size()));
    m_buffer.clear();
    return written;
}

bool PartFile::resize(uint64_t size)
{
    return flush() && ::ftruncate(m_part->handle(), off_t(size)) == 0
        && ::lseek(m_part->handle(), 0, SEEK_SET) == 0;
}

bool PartFile::write(const char *data, size_t size)
{
    if (!m_part || (m_buffer.size() + size > kWriteBufferSize && !flush()))
        return false;
    if (size >= kWriteBufferSize)
        return m_part->write(data, qint64(size));
    m_buffer.insert(m_buffer.end(), data, data + size);
    return true;
}

bool PartFile::commit()
{
    const bool done = flush() && m_part->commit();
    m_part.reset();
    return done;
}

void PartFile::makeParentFolders(const std::string &target)
{
    for (size_t slash = target.find('/', 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        ::mkdir(target.substr(0, slash).c_str(), 0777);
    }
}
