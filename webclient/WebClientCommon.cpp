#include "WebClientCommon.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace {

const size_t kDefaultRequestBodyCap = 32 * 1024 * 1024;

std::string trimBlanks(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool parseDecimal(const std::string &text, unsigned long long *value)
{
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
    lengthValid = true;
    bool first = true;
    size_t from = 0;
    while (from <= contentLength->size()) {
        size_t comma = contentLength->find(',', from);
        if (comma == std::string::npos)
            comma = contentLength->size();
        unsigned long long item = 0;
        if (!parseDecimal(trimBlanks(contentLength->substr(from, comma - from)), &item)
            || (!first && item != length))
            lengthValid = false;
        length = item;
        first = false;
        from = comma + 1;
    }
}

bool chunkedLast(const std::string &codings)
{
    const size_t comma = codings.rfind(',');
    const std::string last = trimBlanks(codings.substr(comma == std::string::npos ? 0 : comma + 1));
    return strcasecmp(last.c_str(), "chunked") == 0;
}

size_t requestBodyCap()
{
    if (const char *text = std::getenv("QOR_WEBCLIENT_MAX_BODY")) {
        unsigned long long value = 0;
        if (parseDecimal(text, &value) && value > 0)
            return size_t(value);
    }
    return kDefaultRequestBodyCap;
}
