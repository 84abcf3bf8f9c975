#include "proxy_env.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace proxy_env {
namespace {

// libcurl's ports for a proxy whose value names none.
constexpr int kDefaultPort = 1080;
constexpr int kDefaultHttpsPort = 443;

// The texts of a proxy that fails its request, in one place.
std::string unreadable(const std::string &variable, const std::string &why)
{
    return "the environment's proxy (" + variable + ") cannot be read: " + why;
}

std::string notAProxyScheme(const std::string &variable, const std::string &scheme)
{
    return "the environment's proxy (" + variable + ") names the scheme '" + scheme
        + "', which is no proxy's";
}

std::string kindNotSupported(const std::string &variable, const std::string &scheme)
{
    return "the environment's proxy (" + variable + ") is of a kind not supported: " + scheme;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// libcurl's getenv: a variable set to "" is one not set.
const char *variable(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    return value && *value ? value : nullptr;
}

bool sameText(const char *a, const char *b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i]))
            return false;
    return true;
}

// An IPv4 host against "address" with its first bits (0 or 32: all of them).
bool ipv4Covers(const std::string &host, const std::string &network, unsigned int bits)
{
    in_addr address{};
    in_addr check{};
    if (bits > 32 || inet_pton(AF_INET, host.c_str(), &address) != 1
        || inet_pton(AF_INET, network.c_str(), &check) != 1)
        return false;
    if (bits != 0 && bits != 32) {
        const uint32_t mask = 0xffffffffu << (32 - bits);
        return ((ntohl(address.s_addr) ^ ntohl(check.s_addr)) & mask) == 0;
    }
    return address.s_addr == check.s_addr;
}

bool tokenCovers(const char *token, size_t tokenLength, const char *name, size_t nameLength, bool ipv4)
{
    if (ipv4) {
        // libcurl's buffer for the token: a longer one cannot cover.
        if (tokenLength >= 128)
            return false;
        std::string network(token, tokenLength);
        unsigned int bits = 0;
        const size_t slash = network.find('/');
        if (slash != std::string::npos) {
            bits = (unsigned int)std::atoi(network.c_str() + slash + 1);
            network.resize(slash);
        }
        return ipv4Covers(std::string(name, nameLength), network, bits);
    }
    if (token[tokenLength - 1] == '.')
        --tokenLength;
    if (tokenLength && *token == '.') {
        ++token;
        --tokenLength;
    }
    if (tokenLength == nameLength)
        return sameText(token, name, nameLength);
    return tokenLength < nameLength && name[nameLength - tokenLength - 1] == '.'
        && sameText(token, name + (nameLength - tokenLength), tokenLength);
}

struct UrlHandle {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

std::string urlPart(CURLU *url, CURLUPart part, unsigned int flags)
{
    char *text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
        return std::string();
    std::string out(text);
    curl_free(text);
    return out;
}

} // namespace

bool covers(const std::string &noProxy, const std::string &host)
{
    if (noProxy.empty() || host.empty())
        return false;
    if (noProxy == "*")
        return true;
    std::string name = host;
    bool ipv4 = false;
    if (name.front() == '[') {
        // libcurl's hosts come without brackets; one with them is read as
        // libcurl would read it, its address as a name.
        const size_t close = name.find(']');
        if (close == std::string::npos)
            return false;
        name = name.substr(1, close - 1);
    } else {
        in_addr address{};
        ipv4 = inet_pton(AF_INET, name.c_str(), &address) == 1;
        if (!ipv4 && name.back() == '.')
            name.pop_back();
    }
    const char *separators = ", \t";
    size_t start = 0;
    while (start < noProxy.size()) {
        start = noProxy.find_first_not_of(separators, start);
        if (start == std::string::npos)
            break;
        size_t end = noProxy.find_first_of(separators, start);
        if (end == std::string::npos)
            end = noProxy.size();
        if (tokenCovers(noProxy.data() + start, end - start, name.data(), name.size(), ipv4))
            return true;
        start = end + 1;
    }
    return false;
}

namespace {

// The value of `name`, read as libcurl's parse_proxy reads it.
Proxy read(const std::string &value, const std::string &name)
{
    Proxy proxy;
    proxy.variable = name;
    std::unique_ptr<CURLU, UrlHandle> url(curl_url());
    if (!url) {
        proxy.fault = unreadable(name, "out of memory");
        return proxy;
    }
    const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, value.c_str(),
                                          CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
    if (parsed != CURLUE_OK) {
        proxy.fault = unreadable(name, curl_url_strerror(parsed));
        return proxy;
    }
    proxy.scheme = lower(urlPart(url.get(), CURLUPART_SCHEME, 0));
    if (proxy.scheme == "socks")
        proxy.scheme = "socks4";
    static const char *const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::none_of(std::begin(kSchemes), std::end(kSchemes), [&](const char *s) { return proxy.scheme == s; })) {
        proxy.fault = notAProxyScheme(name, proxy.scheme);
        return proxy;
    }
    proxy.user = urlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    proxy.password = urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    const std::string port = urlPart(url.get(), CURLUPART_PORT, 0);
    proxy.port = !port.empty() ? int(std::strtol(port.c_str(), nullptr, 10))
        : proxy.scheme == "https" ? kDefaultHttpsPort : kDefaultPort;
    proxy.host = urlPart(url.get(), CURLUPART_HOST, CURLU_URLDECODE);
    if (proxy.host.size() > 2 && proxy.host.front() == '[') {
        // A zone ("%25eth0") stays out, as libcurl keeps it apart.
        const size_t end = proxy.host.find_first_of("]%");
        proxy.host = proxy.host.substr(1, end - 1);
    }
    if (proxy.host.empty())
        proxy.fault = unreadable(name, "no host");
    return proxy;
}

} // namespace

Proxy parse(const std::string &value)
{
    return read(value, "proxy");
}

Proxy proxyFor(const std::string &scheme, const std::string &host)
{
    const char *noProxy = variable("no_proxy");
    if (!noProxy)
        noProxy = variable("NO_PROXY");
    if (noProxy && covers(noProxy, host))
        return Proxy();
    std::string name = lower(scheme) + "_proxy";
    const char *value = variable(name);
    if (!value && name != "http_proxy") {
        name = upper(name);
        value = variable(name);
    }
    for (const char *fallback : {"all_proxy", "ALL_PROXY"}) {
        if (value)
            break;
        name = fallback;
        value = variable(name);
    }
    return value ? read(value, name) : Proxy();
}

std::string refusal(const Proxy &proxy, std::initializer_list<const char *> kinds)
{
    if (!proxy.fault.empty())
        return proxy.fault;
    if (proxy.direct())
        return std::string();
    for (const char *kind : kinds)
        if (proxy.scheme == kind)
            return std::string();
    return kindNotSupported(proxy.variable, proxy.scheme);
}

} // namespace proxy_env
