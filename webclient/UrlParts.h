#pragma once

#include <string>

// A URL split into what a transport connects to. TLS is used exactly for the
// "https" scheme; the scheme is matched as a prefix without regard to case.
template <typename Char> struct UrlParts {
    bool secure = false;
    std::basic_string<Char> host;
    unsigned port = 80;
    std::basic_string<Char> path; // from the first "/" after the host, query included, fragment not
};

// Scheme "http://" (port 80), "https://" (port 443) or none (port 80); the
// host ends at the first "/"; a ":" in the host gives the port (decimal,
// unreadable or out of range: 0); the path is "/" when the URL has none.
UrlParts<char> splitUrl(const std::string &url);
UrlParts<wchar_t> splitUrl(const std::wstring &url);

// True when the text starts with "http://" or "https://" (any case).
bool isAbsoluteHttpUrl(const std::string &url);
