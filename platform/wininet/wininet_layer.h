/*
 * Declares the WinINet-style calls and constants built on httpstack handles, in wide (W) and
 * narrow (A) forms that share one implementation. HINTERNET is a pointer to httpstack::Handle, and
 * the parameters set the order: InternetOpenW, InternetConnect, HttpOpenRequest, then headers,
 * send, query and read on the request, and InternetCloseHandle at the end. Failures leave a code
 * readable through GetLastError.
 */
#pragma once

#include <cstdint>

namespace httpstack {
class Handle;
}

// The WinINet calls of the WinINet transport, on Linux (see README.md).
namespace wininet {

using DWORD = uint32_t;
using BOOL = int;
using INTERNET_PORT = uint16_t;
using HINTERNET = httpstack::Handle *;

// InternetOpenW ignores the access type, so this value changes nothing.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
// The only service InternetConnect accepts; any other gives ERROR_INVALID_PARAMETER.
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
// openRequest reads only INTERNET_FLAG_SECURE and INTERNET_FLAG_NO_AUTO_REDIRECT, so this flag has
// no effect.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
// Set, it turns redirect following off for the request.
constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
// HttpAddRequestHeadersA ignores modifiers; both flags just add the lines.
constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;
// Info levels for HttpQueryInfo, looked up on the request's exchange.
constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_TRANSFER_ENCODING = 63;

// Values equal the winhttp layer's codes, e.g. 12030 for an aborted connection in both.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_INTERNET_SECURE_FAILURE = 12175;

// Only agent is used.
HINTERNET InternetOpenW(const wchar_t *agent, DWORD accessType, const wchar_t *proxy,
                        const wchar_t *proxyBypass, DWORD flags);
// serverName must be non-empty and service INTERNET_SERVICE_HTTP.
HINTERNET InternetConnectW(HINTERNET session, const wchar_t *serverName, INTERNET_PORT port,
                           const wchar_t *userName, const wchar_t *password, DWORD service,
                           DWORD flags, uintptr_t context);
HINTERNET InternetConnectA(HINTERNET session, const char *serverName, INTERNET_PORT port,
                           const char *userName, const char *password, DWORD service,
                           DWORD flags, uintptr_t context);
// An empty verb becomes "GET", an empty object "/".
HINTERNET HttpOpenRequestW(HINTERNET connection, const wchar_t *verb, const wchar_t *objectName,
                           const wchar_t *version, const wchar_t *referrer,
                           const wchar_t *const *acceptTypes, DWORD flags, uintptr_t context);
HINTERNET HttpOpenRequestA(HINTERNET connection, const char *verb, const char *objectName,
                           const char *version, const char *referrer,
                           const char *const *acceptTypes, DWORD flags, uintptr_t context);
// length DWORD(-1): up to the first zero byte.
BOOL HttpAddRequestHeadersA(HINTERNET request, const char *headers, DWORD length, DWORD modifiers);
// Sends, then waits for the final response's head before returning.
BOOL HttpSendRequestW(HINTERNET request, const wchar_t *headers, DWORD headersLength,
                      const void *optional, DWORD optionalLength);
BOOL HttpSendRequestA(HINTERNET request, const char *headers, DWORD headersLength,
                      const void *optional, DWORD optionalLength);
// The value as text, zero-terminated; *bufferLength in bytes (in: room, out:
// bytes written without the terminator, or the room needed).
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, void *buffer, DWORD *bufferLength,
                    DWORD *index);
// Like HttpQueryInfoW, with narrow text and a byte-wide terminator.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void *buffer, DWORD *bufferLength,
                    DWORD *index);
// Meant for a request after HttpSendRequest has succeeded.
BOOL InternetReadFile(HINTERNET request, void *buffer, DWORD toRead, DWORD *read);
// Closes a handle of any kind.
BOOL InternetCloseHandle(HINTERNET handle);
DWORD GetLastError();

} // namespace wininet
