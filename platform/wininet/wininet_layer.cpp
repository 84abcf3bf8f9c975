/*
 * Maps WinINet-style entry points onto httpstack handles, each created with new and checked on use
 * by handleAs for the expected kind. Wide arguments are narrowed through codepage::toNarrow and
 * narrow ones taken as they are, with null made empty. The W and A forms then meet in the same
 * helpers: connect, openRequest, sendRequest and queryInfo. Reading, closing and the last error go
 * straight to httpstack's readBody, closeHandle and lastError. Calls must come in the order
 * session, connection, request, headers, send, query or read, close; each step needs the handle
 * kind the one before returned.
 */
#include "wininet_layer.h"

#include "codepage.h"
#include "httpstack.h"

#include <cstring>

namespace wininet {

using namespace httpstack;

namespace {

// WinINet's own limits are not changed by the transport; these stand for them.
const Timeouts kDefaultTimeouts{60000, 60000, 60000};

// Used for zero-terminated wide text; counted text goes to the two-argument toNarrow instead.
std::string narrow(const wchar_t *text)
{
    return codepage::toNarrow(text);
}

// A null pointer becomes empty text, so null and "" behave alike: openRequest puts in its
// defaults, and connect refuses an empty server.
std::string textOrEmpty(const char *text)
{
    return text ? std::string(text) : std::string();
}

// Only HTTP service with a non-empty server gives a ConnectHandle; the port goes through as given.
HINTERNET connect(HINTERNET session, const std::string &server, INTERNET_PORT port, DWORD service)
{
    auto *s = handleAs<SessionHandle>(session);
    if (!s)
        return nullptr;
    // An empty name and a wrong service both give ERROR_INVALID_PARAMETER, so the caller cannot
    // tell them apart.
    if (server.empty() || service != INTERNET_SERVICE_HTTP) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new ConnectHandle(*s, server, port);
}

// An empty verb becomes "GET" and an empty object "/"; of the flags only two are read, e.g.
// INTERNET_FLAG_SECURE alone gives a secure request that follows redirects.
HINTERNET openRequest(HINTERNET connection, const std::string &verb, const std::string &object,
                      DWORD flags)
{
    auto *c = handleAs<ConnectHandle>(connection);
    if (!c)
        return nullptr;
    return new RequestHandle(*c, verb.empty() ? "GET" : verb, object.empty() ? "/" : object,
                             (flags & INTERNET_FLAG_SECURE) != 0,
                             (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0);
}

// HttpSendRequest sends and waits for the final response's head.
BOOL sendRequest(HINTERNET request, const std::string &headers, const void *optional,
                 DWORD optionalLength)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r)
        return false;
    // Lines from HttpSendRequest join any added earlier by HttpAddRequestHeadersA, before the
    // request goes out.
    r->exchange.addHeaderLines(headers);
    // A null optional sends no body whatever optionalLength says; receiveHead runs only when send
    // succeeded.
    return r->exchange.send(static_cast<const char *>(optional), optional ? optionalLength : 0)
        && r->exchange.receiveHead();
}

// queryValue finds the value on the exchange; the copy is wide or narrow depending on which public
// call came in.
BOOL queryInfo(HINTERNET request, DWORD infoLevel, void *buffer, DWORD *bufferLength, bool wide)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r)
        return false;
    std::string value;
    if (!queryValue(r->exchange, infoLevel, &value))
        return false;
    return wide ? copyWide(value, buffer, bufferLength) : copyNarrow(value, buffer, bufferLength);
}

} // namespace

// Access type, proxy, bypass list and flags are ignored; every session gets kDefaultTimeouts.
HINTERNET InternetOpenW(const wchar_t *agent, DWORD, const wchar_t *, const wchar_t *, DWORD)
{
    return new SessionHandle(narrow(agent), kDefaultTimeouts);
}

// User name, password, flags and context are ignored.
HINTERNET InternetConnectW(HINTERNET session, const wchar_t *serverName, INTERNET_PORT port,
                           const wchar_t *, const wchar_t *, DWORD service, DWORD, uintptr_t)
{
    return connect(session, narrow(serverName), port, service);
}

HINTERNET InternetConnectA(HINTERNET session, const char *serverName, INTERNET_PORT port,
                           const char *, const char *, DWORD service, DWORD, uintptr_t)
{
    return connect(session, textOrEmpty(serverName), port, service);
}

// Version, referrer, accept types and context are ignored; only the verb, the object and the flags
// matter.
HINTERNET HttpOpenRequestW(HINTERNET connection, const wchar_t *verb, const wchar_t *objectName,
                           const wchar_t *, const wchar_t *, const wchar_t *const *, DWORD flags,
                           uintptr_t)
{
    return openRequest(connection, narrow(verb), narrow(objectName), flags);
}

HINTERNET HttpOpenRequestA(HINTERNET connection, const char *verb, const char *objectName,
                           const char *, const char *, const char *const *, DWORD flags, uintptr_t)
{
    return openRequest(connection, textOrEmpty(verb), textOrEmpty(objectName), flags);
}

// Modifiers are ignored, so ADD and REPLACE both just add lines.
BOOL HttpAddRequestHeadersA(HINTERNET request, const char *headers, DWORD length, DWORD)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r)
        return false;
    if (!headers) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Any length other than DWORD(-1) is taken as a byte count, e.g. "A: 1\r\nB" with length 6
    // keeps only "A: 1\r\n".
    const size_t size = length == DWORD(-1) ? std::strlen(headers) : length;
    r->exchange.addHeaderLines(std::string(headers, size));
    return true;
}

// headersLength counts wide characters for toNarrow; DWORD(-1) means zero-terminated.
BOOL HttpSendRequestW(HINTERNET request, const wchar_t *headers, DWORD headersLength,
                      const void *optional, DWORD optionalLength)
{
    std::string block;
    if (headers)
        block = headersLength == DWORD(-1) ? narrow(headers)
                                           : codepage::toNarrow(headers, headersLength);
    return sendRequest(request, block, optional, optionalLength);
}

BOOL HttpSendRequestA(HINTERNET request, const char *headers, DWORD headersLength,
                      const void *optional, DWORD optionalLength)
{
    std::string block;
    if (headers)
        block = headersLength == DWORD(-1) ? std::string(headers) : std::string(headers, headersLength);
    return sendRequest(request, block, optional, optionalLength);
}

// The index argument is ignored, so one value per info level.
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, void *buffer, DWORD *bufferLength, DWORD *)
{
    return queryInfo(request, infoLevel, buffer, bufferLength, true);
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void *buffer, DWORD *bufferLength, DWORD *)
{
    return queryInfo(request, infoLevel, buffer, bufferLength, false);
}

// Body bytes are there to read once HttpSendRequest has returned true, since it already waited for
// the head.
BOOL InternetReadFile(HINTERNET request, void *buffer, DWORD toRead, DWORD *read)
{
    return readBody(request, buffer, toRead, read);
}

// Closes a handle of any kind.
BOOL InternetCloseHandle(HINTERNET handle)
{
    return closeHandle(handle);
}

DWORD GetLastError()
{
    return lastError();
}

} // namespace wininet
