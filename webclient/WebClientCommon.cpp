/*
 * Decides how a response body ends, reads the request body cap from the environment, and keeps a
 * memory download in one growing malloc block.
 */
#include "WebClientCommon.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const size_t kDefaultRequestBodyCap = 32 * 1024 * 1024;

std::string trimBlanks(const std::string &text)
{
    // Only spaces and tabs count as blanks; an all-blank text gives an empty string.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool parseDecimal(const std::string &text, unsigned long long *value)
{
    // Digits only, so a sign, a blank or an empty text is refused; strtoull reports a value too
    // large for unsigned long long through errno, which is reset first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

} // namespace

BodyFraming::BodyFraming(const std::string *contentLength, const std::string *transferEncoding)
{
    chunked = transferEncoding && chunkedLast(*transferEncoding);
    hasLength = contentLength != nullptr;
    if (!hasLength)
        return;
    // A negative result marks a length that cannot be read: hasLength stays true with lengthValid
    // false and length 0.
    const long long announced = answer_bounds::contentLength(*contentLength);
    lengthValid = announced >= 0;
    length = lengthValid ? (unsigned long long)announced : 0;
}

bool chunkedLast(const std::string &codings)
{
    // Only the coding after the last comma counts: "gzip, chunked" is chunked, "chunked, gzip" is
    // not.
    const size_t comma = codings.rfind(',');
    const std::string last = trimBlanks(codings.substr(comma == std::string::npos ? 0 : comma + 1));
    return strcasecmp(last.c_str(), "chunked") == 0;
}

size_t requestBodyCap()
{
    if (const char *text = std::getenv("QOR_WEBCLIENT_MAX_BODY")) {
        unsigned long long value = 0;
        // Zero, non-digits or an overflowing value fall back to the default.
        if (parseDecimal(text, &value) && value > 0)
            return size_t(value);
    }
    return kDefaultRequestBodyCap;
}

MemoryBody::~MemoryBody()
{
    std::free(m_data);
}

void MemoryBody::begin(long long length)
{
    if (length > (long long)m_cap)
        failWith(HIE_TOO_LARGE);
    // An unknown length (-1) still allocates: grow(0) with no block makes a one-byte block.
    grow(length > 0 ? size_t(length) : 0);
}

void MemoryBody::grow(size_t needed)
{
    if (needed <= m_capacity && m_data)
        return;
    if (needed > m_cap)
        failWith(HIE_TOO_LARGE);
    // Doubling, never past the cap: a body of unknown length costs at most
    // twice what it holds, and never more than the cap.
    const size_t capacity = std::max<size_t>(std::min(std::max(m_capacity * 2, needed), m_cap), 1);
    // From capacity 100, needing 150 gives 200; from 0, needing 100 gives exactly 100. A failure
    // leaves the old block in place for the destructor to free.
    char *grown = static_cast<char *>(std::realloc(m_data, capacity));
    if (!grown)
        failWith(HIE_TOO_LARGE);
    m_data = grown;
    m_capacity = capacity;
}

void MemoryBody::append(const char *data, size_t size)
{
    grow(m_size + size);
    std::memcpy(m_data + m_size, data, size);
    m_size += size;
}

char *MemoryBody::take(unsigned *size)
{
    // Ensures even an empty body hands over a non-null block; afterwards the object holds nothing,
    // so its destructor frees nothing.
    grow(0);
    *size = unsigned(m_size);
    char *data = m_data;
    m_data = nullptr;
    m_size = m_capacity = 0;
    return data;
}
