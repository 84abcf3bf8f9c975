#pragma once

// The proxy the environment names for a request, read as libcurl (7.88)
// reads it, so that a request on Qt goes where the same request on libcurl
// goes, and fails where libcurl refuses:
//
//   no_proxy, else NO_PROXY, covers the host -> direct
//   "<scheme>_proxy", then "<SCHEME>_PROXY" (not for http: HTTP_PROXY is
//   what a CGI program's peer can set through a "Proxy:" header)
//   -> all_proxy -> ALL_PROXY -> direct
//   (a variable set to "" counts as unset, as libcurl's getenv reads it)
//
// no_proxy: "*" alone covers every host; otherwise names and addresses
// separated by commas, blanks or tabs (a line break is none):
// - a host name (IPv6 addresses included: libcurl compares them as names)
//   is covered by a name equal to it or to one of its parents, without
//   case, a leading and a trailing dot of either aside;
// - an IPv4 host by an address equal to it, or by "address/bits" whose
//   first bits (1 to 31) are its own; "/0", "/32" and "/" compare the whole
//   address, more than 32 bits covers nothing.
// The proxy's value is read by libcurl's own URL parser, its scheme guessed
// when none is written ("ftp.x" reads as an ftp URL); a value it refuses,
// or a scheme that is no proxy's, fails the request: never direct.
// Plain functions of the environment; safe from any thread.

#include <string>

namespace proxy_env {

struct Proxy {
    std::string scheme;   // "http", "https", "socks4", "socks4a", "socks5" or "socks5h"
    std::string host;     // without brackets for an IPv6 address
    int port = 0;
    std::string user;     // percent-decoded
    std::string password;
    std::string variable; // the environment variable the value came from
    std::string fault;    // why the value cannot be used (the value itself is never in it)
    bool valid() const { return !host.empty() && fault.empty(); }
    // Neither a proxy nor a refusal: the request goes straight to its host.
    bool direct() const { return host.empty() && fault.empty(); }
};

// The proxy for scheme://host (scheme in lower case, host as a URL parser
// gives it: an IPv6 address without brackets).
Proxy proxyFor(const std::string &scheme, const std::string &host);

// Whether `noProxy` (a no_proxy value) covers host.
bool covers(const std::string &noProxy, const std::string &host);

// A proxy variable's value as libcurl reads it: "[scheme://][user[:pw]@]host[:port][/...]",
// port 443 for an https proxy and 1080 for any other when none is written.
// A refused value gives a Proxy with its fault set.
Proxy parse(const std::string &value);

// Why the proxy cannot carry a request over a transport that speaks only
// `kinds` (proxy schemes): its fault, or its kind; empty when it can, or
// when the request goes direct.
std::string refusal(const Proxy &proxy, std::initializer_list<const char *> kinds);

} // namespace proxy_env
