#include "PartFile.h"

#include <safe_file.h>

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Few large writes instead of one per received piece; small enough to stay
// in the processor's cache between the receive and the write.
const size_t kWriteBufferSize = 1024 * 1024;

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
    if (!m_buffer)
        m_buffer.reset(new char[kWriteBufferSize]);
    m_fill = 0;
    m_offset = 0;
    return true;
}

bool PartFile::writeOut(const char *data, size_t size)
{
    if (!m_part->write(data, qint64(size)))
        return false;
    // The disk takes this piece while the next arrives.
    ::sync_file_range(m_part->handle(), m_offset, off_t(size), SYNC_FILE_RANGE_WRITE);
    m_offset += off_t(size);
    return true;
}

bool PartFile::flush()
{
    if (!m_part)
        return false;
    const size_t fill = m_fill;
    m_fill = 0;
    return fill == 0 || writeOut(m_buffer.get(), fill);
}

bool PartFile::resize(uint64_t size)
{
    if (!flush() || ::ftruncate(m_part->handle(), off_t(size)) != 0
        || ::lseek(m_part->handle(), 0, SEEK_SET) != 0)
        return false;
    m_offset = 0;
    return true;
}

size_t PartFile::roomLimit()
{
    return kWriteBufferSize;
}

char *PartFile::room(size_t size)
{
    if (!m_part || size > kWriteBufferSize || (m_fill + size > kWriteBufferSize && !flush()))
        return nullptr;
    return m_buffer.get() + m_fill;
}

bool PartFile::write(const char *data, size_t size)
{
    if (size >= kWriteBufferSize)
        return flush() && writeOut(data, size);
    char *into = room(size);
    if (!into)
        return false;
    std::memcpy(into, data, size);
    filled(size);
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
