#pragma once

// The proxy the environment names for a request, read as libcurl reads it,
// so that a request on Qt goes where the same request on libcurl goes:
//
//   no_proxy / NO_PROXY covers the host -> direct
//   "<scheme>_proxy", then "<SCHEME>_PROXY" (not for http: HTTP_PROXY is
//   what a CGI program's peer can set through a "Proxy:" header)
//   -> all_proxy / ALL_PROXY -> direct
//
// no_proxy: "*", or names and addresses separated by commas or blanks; a
// name covers itself and every name below it (a leading dot is the same),
// an address covers itself, or its network when given as address/bits.
// Plain functions of the environment; safe from any thread.

#include <string>

namespace proxy_env {

struct Proxy {
    std::string scheme;   // "http", "socks5", ... (lower case; "http" when none is written)
    std::string host;     // without brackets for an IPv6 address
    int port = 0;
    std::string user;     // percent-decoded
    std::string password;
    bool valid() const { return !host.empty(); }
};

// The proxy for scheme://host (scheme in lower case); !valid(): direct.
Proxy proxyFor(const std::string &scheme, const std::string &host);

// Whether `noProxy` (a no_proxy value) covers host.
bool covers(const std::string &noProxy, const std::string &host);

// A proxy variable's value as libcurl reads it: "[scheme://][user[:pw]@]host[:port]",
// port 1080 when none is written.
Proxy parse(const std::string &value);

} // namespace proxy_env
