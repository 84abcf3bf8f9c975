/*
 * Maps the WinHTTP client calls onto the httpstack layer. A session handle keeps the agent and
 * timeouts, a connect handle ties a host and port to a session, and a request handle carries one
 * exchange that is sent, received, queried and read. The calls run in that order, each taking the
 * handle the previous one made; most check the handle's type through handleAs before use. Wide
 * text becomes narrow through codepage, and failures found here set the error that GetLastError
 * returns.
 */
#include "winhttp_layer.h"

#include "codepage.h"
#include "httpstack.h"

#include <algorithm>
#include <climits>

namespace winhttp {

using namespace httpstack;

namespace {

// Five seconds each for connect, send and receive until WinHttpSetTimeouts replaces them.
const long kDefaultTimeoutMs = 5000;

std::string narrow(const wchar_t *text, DWORD length)
{
    // A length of DWORD(-1) means the text runs to its terminating null; any other length converts
    // exactly that many characters, and a null pointer gives empty text.
    if (!text)
        return std::string();
    return length == DWORD(-1) ? codepage::toNarrow(text) : codepage::toNarrow(text, length);
}

} // namespace

// Proxy arguments and flags are ignored; only the agent is kept, with the default timeouts.
HINTERNET WinHttpOpen(const wchar_t *agent, DWORD, const wchar_t *, const wchar_t *, DWORD)
{
    return new SessionHandle(codepage::toNarrow(agent),
                             Timeouts{kDefaultTimeoutMs, kDefaultTimeoutMs, kDefaultTimeoutMs});
}

BOOL WinHttpSetTimeouts(HINTERNET session, int, int connectTimeout, int sendTimeout,
                        int receiveTimeout)
{
    auto *s = handleAs<SessionHandle>(session);
    if (!s)
        return false;
    // A value below -1 fails with ERROR_INVALID_PARAMETER and keeps the old timeouts; the first
    // timeout argument is ignored, so connect -1 with receive 30000 gives connect 0 and receive
    // 30000.
    if (connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // -1 is WinHTTP's "infinite", as is 0 here.
    s->timeouts = Timeouts{std::max(connectTimeout, 0), std::max(sendTimeout, 0),
                           std::max(receiveTimeout, 0)};
    return true;
}

HINTERNET WinHttpConnect(HINTERNET session, const wchar_t *serverName, INTERNET_PORT port, DWORD)
{
    auto *s = handleAs<SessionHandle>(session);
    if (!s)
        return nullptr;
    // A server name that converts to empty text is refused; the port is passed on as given.
    const std::string host = codepage::toNarrow(serverName);
    if (host.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new ConnectHandle(*s, host, port);
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const wchar_t *verb, const wchar_t *objectName,
                             const wchar_t *, const wchar_t *, const wchar_t *const *, DWORD flags)
{
    auto *c = handleAs<ConnectHandle>(connection);
    if (!c)
        return nullptr;
    const std::string method = codepage::toNarrow(verb);
    const std::string object = codepage::toNarrow(objectName);
    // An empty verb becomes GET and an empty object name "/"; of the flags only
    // WINHTTP_FLAG_SECURE is used.
    return new RequestHandle(*c, method.empty() ? "GET" : method, object.empty() ? "/" : object,
                             (flags & WINHTTP_FLAG_SECURE) != 0);
}

BOOL WinHttpAddRequestHeaders(HINTERNET request, const wchar_t *headers, DWORD length, DWORD)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r)
        return false;
    if (!headers) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Header lines reach the exchange as narrow text; length -1 reads up to the terminating null.
    r->exchange.addHeaderLines(narrow(headers, length));
    return true;
}

BOOL WinHttpSendRequest(HINTERNET request, const wchar_t *headers, DWORD headersLength,
                        const void *optional, DWORD optionalLength, DWORD, uintptr_t)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r)
        return false;
    // Null headers become empty text to add; the body length counts as zero whenever optional is
    // null.
    r->exchange.addHeaderLines(narrow(headers, headersLength));
    return r->exchange.send(static_cast<const char *>(optional), optional ? optionalLength : 0);
}

BOOL WinHttpReceiveResponse(HINTERNET request, void *)
{
    auto *r = handleAs<RequestHandle>(request);
    // False for a handle that is no request, else what receiveHead reports.
    return r && r->exchange.receiveHead();
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const wchar_t *, void *buffer,
                         DWORD *bufferLength, DWORD *)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r)
        return false;
    std::string value;
    // queryValue picks the value by infoLevel and copyWide writes it into the caller's buffer; the
    // header name argument is ignored.
    return queryValue(r->exchange, infoLevel, &value) && copyWide(value, buffer, bufferLength);
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD *available)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r || !available)
        return false;
    size_t count = 0;
    // The count is clamped to UINT32_MAX to fit a DWORD, and it is written even when available()
    // fails.
    const bool ok = r->exchange.available(&count);
    *available = DWORD(std::min<size_t>(count, UINT32_MAX));
    return ok;
}

BOOL WinHttpReadData(HINTERNET request, void *buffer, DWORD toRead, DWORD *read)
{
    return readBody(request, buffer, toRead, read);
}

BOOL WinHttpCloseHandle(HINTERNET handle)
{
    return closeHandle(handle);
}

DWORD GetLastError()
{
    return lastError();
}

} // namespace winhttp
