#pragma once

// IWebClient: plain HTTP requests and downloads over three transports behind
// one interface. Objects come from CreateInstance and are freed by Release;
// the virtual operations keep the order below, which callers rely on across
// the library boundary. An object is used by one thread at a time.

#include <string>

#if defined(IWEBCLIENT_BUILD)
#define IWEBCLIENT_EXPORT __attribute__((visibility("default")))
#else
#define IWEBCLIENT_EXPORT
#endif

// Second argument of CreateInstance.
enum HttpTransport {
    TRANSPORT_SOCKET = 0,  // CHttpSocket, ISocketHttp
    TRANSPORT_WININET = 1, // CWininetHttp, IWininetHttp
    TRANSPORT_WINHTTP = 2, // CWinHttp, IWinHttp
};

// The numbers GetErrorCode reports.
enum HttpInterfaceError {
    HIE_NONE = 0,
    HIE_OPEN = 1,
    HIE_CONNECT = 2,
    HIE_SEND = 3,
    HIE_QUERY = 4,
    HIE_NOT_FOUND = 5,
    HIE_EMPTY_DOWNLOAD_URL = 6,
    HIE_OPEN_FILE = 7,
    HIE_BODY_LENGTH = 8,
    HIE_RESOLVE = 9,
    HIE_SOCKET = 10,
    HIE_CANCELLED = 11,
    HIE_TOO_LARGE = 12,
    HIE_HEAD_END = 13,
    HIE_EMPTY_REQUEST_URL = 14,
    HIE_WRITE_FILE = 15,
};

// Text of an error number, for logs and tools.
inline const char *HttpInterfaceErrorText(int error)
{
    static const char *const texts[] = {
        "no error",
        "opening the HTTP session or the request failed, or receiving the response failed",
        "connecting to the server failed",
        "sending the request failed",
        "reading a response header failed, or no body data was available",
        "the server answered 404",
        "empty URL for a download",
        "opening the target file failed",
        "the body was shorter or longer than announced, or reading it failed",
        "resolving the host name failed",
        "creating the socket failed, or receiving failed",
        "the progress callback asked to stop",
        "the body is too large for a memory download, or its length is invalid",
        "the end of the response head was not found",
        "empty URL for a request",
        "writing the file failed",
    };
    return error >= 0 && error < int(sizeof texts / sizeof *texts) ? texts[error] : "unknown error";
}

// States passed to OnDownloadProgress.
enum DownloadState {
    DOWNLOAD_PROGRESS = 0, // after each block written
    DOWNLOAD_FAILED = 1,   // both byte counts are 0
    DOWNLOAD_FINISHED = 2, // the whole body has arrived
};

// Implemented by the caller; called in the downloading thread. Which
// transport reports which state is told in each transport's header.
class DownloadProgressCallback
{
public:
    virtual void OnDownloadProgress(int userValue, int state, double totalBytes, double doneBytes) = 0;
    // Asked before every receive of the socket transport's file download.
    virtual bool IsCancelled() = 0;

protected:
    ~DownloadProgressCallback() = default;
};

class IWebClientBase
{
public:
    virtual void SetDownloadCallback(DownloadProgressCallback *callback, int userValue) = 0;
    // True when the whole body is in the file. The body goes to a temporary
    // file beside the target, renamed over it only on success.
    virtual bool DownloadFile(const wchar_t *url, const wchar_t *filePath) = 0;
    // On true *buffer was allocated with malloc (also for an empty body); the
    // caller releases it with free.
    virtual bool DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size) = 0;
    virtual void Release() = 0;
    // The last HttpInterfaceError of this object, 0 when none occurred; a later
    // success does not clear it.
    virtual int GetErrorCode() = 0;
    // Ignored unless both are non-empty; a name already present keeps its
    // first value (names compare case-sensitively).
    virtual void AddHeader(const char *name, const char *value) = 0;
    // Status code of the last response, 0 before any.
    virtual int GetHttpCode() = 0;

protected:
    ~IWebClientBase() = default;
};

class IWininetHttp : public IWebClientBase
{
public:
    // The response body, empty on failure. body may be null; it is sent up to
    // its first zero byte. extraHeaders: "Name: value" lines, each ended by
    // CR LF, or null. A body that misses its Content-Length, or runs to the
    // close under one that cannot be read, fails with 8; a body larger than
    // QOR_WEBCLIENT_MAX_BODY bytes (default 32 MiB) with 12.
    virtual std::string Request(const wchar_t *url, int isPost, const char *body,
                                const wchar_t *extraHeaders) = 0;
    virtual std::string Request(const char *url, int isPost, const char *body,
                                const char *extraHeaders) = 0;

protected:
    ~IWininetHttp() = default;
};

class ISocketHttp : public IWebClientBase
{
public:
    // Dotted IPv4 text of the last host looked up, empty before any; valid
    // while the object lives.
    virtual const wchar_t *GetIpAddress() = 0;

protected:
    ~ISocketHttp() = default;
};

class IWinHttp : public IWininetHttp
{
public:
    // Milliseconds; used from the next request or download on.
    virtual void SetTimeOut(int connectMs, int sendMs, int receiveMs) = 0;

protected:
    ~IWinHttp() = default;
};

extern "C" {
// Makes the object of the transport (see HttpTransport) into *out and returns
// true; any other transport stores null and returns false.
IWEBCLIENT_EXPORT bool CreateInstance(IWebClientBase **out, int transport);
// Socket start-up (version 2.2) before the socket transport is used; returns
// 0 on success. The WinINet and WinHTTP transports do not need it.
IWEBCLIENT_EXPORT int InitWSASocket();
IWEBCLIENT_EXPORT int UninitWSASocket();
// Whether the object's later requests follow redirects (they do from
// CreateInstance on). Off, a redirect is the response: its status and body.
// Only the WinINet transport has the switch; false for the others.
IWEBCLIENT_EXPORT bool SetAutoRedirect(IWebClientBase *client, bool follow);
}
