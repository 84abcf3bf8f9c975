#include "proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace proxy_env {
namespace {

// libcurl's port for a proxy whose value names none.
constexpr int kDefaultPort = 1080;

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

// The first of the names that is set and not empty.
std::string firstSet(std::initializer_list<std::string> names)
{
    for (const std::string &name : names) {
        const char *value = std::getenv(name.c_str());
        if (value && *value)
            return value;
    }
    return std::string();
}

std::string percentDecoded(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1])
            && std::isxdigit((unsigned char)text[i + 2])) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An address of either family in network order; false for a name.
bool address(const std::string &text, unsigned char *bytes, int *bits)
{
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        *bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        *bits = 128;
        return true;
    }
    return false;
}

bool sameNetwork(const unsigned char *a, const unsigned char *b, int bits)
{
    const int whole = bits / 8;
    if (std::memcmp(a, b, size_t(whole)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const unsigned char mask = (unsigned char)(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool tokenCovers(std::string token, const std::string &host)
{
    if (token == "*")
        return true;
    unsigned char hostBytes[16];
    int hostBits = 0;
    if (address(host, hostBytes, &hostBits)) {
        if (token.size() > 2 && token.front() == '[' && token.back() == ']')
            token = token.substr(1, token.size() - 2);
        int bits = -1;
        const size_t slash = token.find('/');
        if (slash != std::string::npos) {
            const std::string count = token.substr(slash + 1);
            if (count.empty() || count.size() > 3 || !std::all_of(count.begin(), count.end(), ::isdigit))
                return false;
            bits = std::atoi(count.c_str());
            token.resize(slash);
        }
        unsigned char tokenBytes[16];
        int tokenBits = 0;
        if (!address(token, tokenBytes, &tokenBits) || tokenBits != hostBits)
            return false;
        if (bits < 0 || bits > tokenBits)
            bits = tokenBits;
        return sameNetwork(hostBytes, tokenBytes, bits);
    }
    if (!token.empty() && token.front() == '.')
        token.erase(0, 1);
    if (token.empty())
        return false;
    const std::string name = lower(host);
    token = lower(token);
    if (name == token)
        return true;
    return name.size() > token.size() && name.compare(name.size() - token.size(), token.size(), token) == 0
        && name[name.size() - token.size() - 1] == '.';
}

} // namespace

bool covers(const std::string &noProxy, const std::string &host)
{
    std::string token;
    for (size_t i = 0; i <= noProxy.size(); ++i) {
        const char c = i < noProxy.size() ? noProxy[i] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (!token.empty() && tokenCovers(token, host))
                return true;
            token.clear();
        } else {
            token += c;
        }
    }
    return false;
}

Proxy parse(const std::string &value)
{
    Proxy proxy;
    std::string rest = value;
    const size_t schemeEnd = rest.find("://");
    proxy.scheme = schemeEnd == std::string::npos ? "http" : lower(rest.substr(0, schemeEnd));
    if (schemeEnd != std::string::npos)
        rest.erase(0, schemeEnd + 3);
    rest = rest.substr(0, rest.find('/'));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        const size_t colon = userInfo.find(':');
        proxy.user = percentDecoded(userInfo.substr(0, colon));
        if (colon != std::string::npos)
            proxy.password = percentDecoded(userInfo.substr(colon + 1));
        rest.erase(0, at + 1);
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return Proxy();
        proxy.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.find(':');
        proxy.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    proxy.port = kDefaultPort;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::atoi(port.c_str()) > 65535)
            return Proxy();
        proxy.port = std::atoi(port.c_str());
    }
    if (proxy.host.empty())
        return Proxy();
    return proxy;
}

Proxy proxyFor(const std::string &scheme, const std::string &host)
{
    if (covers(firstSet({"no_proxy", "NO_PROXY"}), host))
        return Proxy();
    const std::string name = lower(scheme) + "_proxy";
    std::string value = name == "http_proxy" ? firstSet({name}) : firstSet({name, upper(name)});
    if (value.empty())
        value = firstSet({"all_proxy", "ALL_PROXY"});
    return value.empty() ? Proxy() : parse(value);
}

} // namespace proxy_env
