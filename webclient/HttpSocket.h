#pragma once

#include "WebClientCommon.h"

#include "winsock_layer.h"

#include "answer_bounds.h"

#include <chrono>
#include <string>

// Transport 0: downloads over plain TCP sockets with its own HTTP/1.1 GET.
// No TLS: an "https" URL fails at once without an error number. The process
// calls InitWSASocket first.
//
// One download:
//   split URL --https--> false (no number, no callback)
//      |
//   connect (resolve 9, socket 10, connect 2) -> send GET with its own Host (3)
//      -> read the head (assembled across receives, lines end in CR LF or LF;
//         no status code: 4; a Content-Length that is not one decimal
//         number (answer_bounds::contentLength): 12; the bounds of
//         answer_bounds.h on interim heads, the heads' time and a head's
//         size: 13)
//      -> 404: 5 | 3xx with Location: close, next URL (at most 10 redirects;
//         credentials stay with the first host; blanks percent-encoded)
//      -> body by Content-Length, chunked coding, or up to the close
//      -> success (file: state 2, renamed into place) | failure (file: state 1)
//
// Each receive asks for at most 16 KiB (libcurl's own piece: at 4 KiB the
// system calls alone kept a download below curl's speed) and waits at most
// 10 s; a body by its length or up to the close is received straight into
// the file's buffer or the memory block. After the head the body keeps the
// lowest pace of answer_bounds.h (10). The file download reports state 0
// after each block written and asks IsCancelled before every receive (11);
// the memory download reports nothing, and refuses an announced length
// above 8 MiB before reading the body (12).
class CHttpSocket : public WebClientCommon<ISocketHttp>
{
public:
    CHttpSocket();
    virtual ~CHttpSocket();

    bool DownloadFile(const wchar_t *url, const wchar_t *filePath) override;
    bool DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size) override;
    void Release() override;
    const wchar_t *GetIpAddress() override;

    // Where a download's body goes.
    class BodySink
    {
    public:
        virtual ~BodySink() = default;
        // length -1: not announced (chunked, or up to the close).
        virtual void begin(long long length) = 0;
        virtual void write(const char *data, size_t size) = 0;
        // Room for a receive of size bytes straight into the sink, taken by
        // filled(); null when it has none at hand (write() is used then).
        virtual char *room(size_t) { return nullptr; }
        virtual void filled(size_t) {}
    };

private:
    // Runs the GET of url and its redirects into the sink; false for an
    // "https" URL (nothing is done then). Failures throw their number.
    bool fetch(const std::wstring &url, BodySink &sink, bool fileDownload);
    void connectTo(const std::string &host, unsigned port);
    std::string readHead(std::string *rest, bool fileDownload);
    size_t receive(char *data, size_t size, bool fileDownload);
    void closeSocket();

    winsock::SOCKET m_socket = winsock::INVALID_SOCKET;
    // The heads of one response (interim ones included) must be in by then.
    std::chrono::steady_clock::time_point m_headDeadline;
    answer_bounds::Limits m_limits;     // taken as each request goes out
    answer_bounds::Pace m_pace;
    bool m_bodyPaced = false;           // the pace is judged from the body on
    std::wstring m_ipAddress;
    double m_total = 0;
    double m_done = 0;
};
