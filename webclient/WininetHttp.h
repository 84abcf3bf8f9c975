#pragma once

#include "UrlParts.h"
#include "WebClientCommon.h"

#include "wininet_layer.h"

// Transport 1 over WinINet; the one the web API client falls back to.
//
// Every operation: close the previous handles -> open session -> split URL
// -> connect -> open request -> add header lines -> send (name resolution,
// connect and TLS happen here) -> status -> body. The handles stay open until
// the next operation or Release.
//
// Progress: DownloadFile reports state 0 after each piece written, 2 when
// the body is complete, 1 on failure; DownloadToMemory reports nothing.
class CWininetHttp : public WebClientCommon<IWininetHttp>
{
public:
    CWininetHttp();
    virtual ~CWininetHttp();

    bool DownloadFile(const wchar_t *url, const wchar_t *filePath) override;
    bool DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size) override;
    void Release() override;
    std::string Request(const wchar_t *url, int isPost, const char *body,
                        const wchar_t *extraHeaders) override;
    std::string Request(const char *url, int isPost, const char *body,
                        const char *extraHeaders) override;
    // SetAutoRedirect
    void setAutoRedirect(bool follow) { m_followRedirects = follow; }

private:
    template <typename Char>
    std::string request(const Char *url, int isPost, const char *body, const Char *extraHeaders);
    template <typename Char> void open(const std::basic_string<Char> &url, const Char *verb);
    void readStatus();
    // A response field as text; false when the query failed (GetLastError).
    bool queryText(wininet::DWORD level, std::string *value);
    BodyFraming framing();
    bool readSome(char *buffer, unsigned room, unsigned *count);
    void startDownload(const wchar_t *url);
    void closeHandles();

    bool m_secure = false;
    bool m_followRedirects = true;
    wininet::HINTERNET m_session = nullptr;
    wininet::HINTERNET m_connection = nullptr;
    wininet::HINTERNET m_request = nullptr;
};
