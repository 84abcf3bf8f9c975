/*
 * Splits a URL into the TLS flag, host, port and path a transport connects to, with one template
 * serving both narrow and wide text.
 */
#include "UrlParts.h"

namespace {

// Only ASCII capitals of the text are lowered, so the prefix must be given in lower case; a text
// shorter than the prefix gives false.
template <typename Char> bool startsWithNoCase(const std::basic_string<Char> &text, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size())
            return false;
        Char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = Char(c - 'A' + 'a');
        if (c != Char(prefix[i]))
            return false;
    }
    return true;
}

// Reads the leading digits and stops at the first other character: "8080/x" gives 8080, "" or
// "abc" gives 0, and "70000" returns 0 as soon as the value passes 65535.
template <typename Char> unsigned readPort(const std::basic_string<Char> &text)
{
    unsigned long port = 0;
    for (Char c : text) {
        if (c < '0' || c > '9')
            break;
        port = port * 10 + unsigned(c - '0');
        if (port > 65535)
            return 0;
    }
    return unsigned(port);
}

template <typename Char> UrlParts<Char> split(const std::basic_string<Char> &url)
{
    UrlParts<Char> parts;
    // A fragment is the reader's own: it never goes to the server.
    std::basic_string<Char> rest = url.substr(0, url.find(Char('#')));
    if (startsWithNoCase(rest, "http://")) {
        rest = rest.substr(7);
    } else if (startsWithNoCase(rest, "https://")) {
        parts.secure = true;
        parts.port = 443;
        rest = rest.substr(8);
    }
    const size_t slash = rest.find(Char('/'));
    parts.host = rest.substr(0, slash);
    parts.path = slash == std::basic_string<Char>::npos ? std::basic_string<Char>(1, Char('/'))
                                                        : rest.substr(slash);
    const size_t colon = parts.host.find(Char(':'));
    if (colon != std::basic_string<Char>::npos) {
        parts.port = readPort(parts.host.substr(colon + 1));
        parts.host.erase(colon);
    }
    return parts;
}

} // namespace

UrlParts<char> splitUrl(const std::string &url)
{
    return split(url);
}

UrlParts<wchar_t> splitUrl(const std::wstring &url)
{
    return split(url);
}

bool isAbsoluteHttpUrl(const std::string &url)
{
    return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}
