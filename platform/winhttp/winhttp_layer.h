#pragma once

#include <cstdint>

namespace httpstack {
class Handle;
}

// The WinHTTP calls of the WinHTTP transport, on Linux (see README.md).
namespace winhttp {

using DWORD = uint32_t;
using BOOL = int;
using INTERNET_PORT = uint16_t;
using HINTERNET = httpstack::Handle *;

// Flag and info-level values have the same numbers as their counterparts in the wininet layer.
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;
// Info levels for WinHttpQueryHeaders; the answer comes back as wide text, sized as described
// above that call.
constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_TRANSFER_ENCODING = 63;

// Error codes for GetLastError; each value equals the matching wininet one, e.g. both timeouts are
// 12002.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

// Returns a session handle, the only handle WinHttpConnect accepts.
HINTERNET WinHttpOpen(const wchar_t *agent, DWORD accessType, const wchar_t *proxyName,
                      const wchar_t *proxyBypass, DWORD flags);
// Limits in milliseconds; 0 means none. Applies to requests opened afterwards.
BOOL WinHttpSetTimeouts(HINTERNET session, int resolveTimeout, int connectTimeout,
                        int sendTimeout, int receiveTimeout);
// Takes a session and returns a connection, which WinHttpOpenRequest needs.
HINTERNET WinHttpConnect(HINTERNET session, const wchar_t *serverName, INTERNET_PORT port,
                         DWORD reserved);
// The request handle is what the header, send, receive, query and read calls below take.
HINTERNET WinHttpOpenRequest(HINTERNET connection, const wchar_t *verb, const wchar_t *objectName,
                             const wchar_t *version, const wchar_t *referrer,
                             const wchar_t *const *acceptTypes, DWORD flags);
// length DWORD(-1): up to the first zero character.
BOOL WinHttpAddRequestHeaders(HINTERNET request, const wchar_t *headers, DWORD length,
                              DWORD modifiers);
// headersLength follows the same DWORD(-1) rule as WinHttpAddRequestHeaders.
BOOL WinHttpSendRequest(HINTERNET request, const wchar_t *headers, DWORD headersLength,
                        const void *optional, DWORD optionalLength, DWORD totalLength,
                        uintptr_t context);
// Comes after WinHttpSendRequest on the same request; headers and body are read only after it.
BOOL WinHttpReceiveResponse(HINTERNET request, void *reserved);
// The value as wide text, zero-terminated; *bufferLength in bytes (in: room,
// out: bytes written without the terminator, or the room needed).
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const wchar_t *name, void *buffer,
                         DWORD *bufferLength, DWORD *index);
// Reports how many body bytes can be read, to size the next WinHttpReadData.
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD *available);
// *read receives the count actually copied, which can be below toRead.
BOOL WinHttpReadData(HINTERNET request, void *buffer, DWORD toRead, DWORD *read);
// Takes any of the three handle kinds.
BOOL WinHttpCloseHandle(HINTERNET handle);
// Holds the code of the last failed call; read it right after the call that returned false or
// null.
DWORD GetLastError();

} // namespace winhttp
