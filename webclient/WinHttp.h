#pragma once

#include "UrlParts.h"
#include "WebClientCommon.h"

#include "winhttp_layer.h"

#include <vector>

// Transport 2 over WinHTTP, with connect, send and receive time-outs.
//
// Every operation: close the previous handles -> open session (with the
// time-outs) -> split URL -> connect -> open request -> add header lines ->
// send (name resolution, connect and TLS happen here) -> receive the response
// head -> status -> body. The handles stay open until the next operation or
// Release.
//
// Progress: DownloadFile reports state 0 after each piece written and
// nothing else; DownloadToMemory reports nothing.
class CWinHttp : public WebClientCommon<IWinHttp>
{
public:
    CWinHttp(); // opens the session at once (error 1 when that fails)
    virtual ~CWinHttp();

    bool DownloadFile(const wchar_t *url, const wchar_t *filePath) override;
    bool DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size) override;
    void Release() override;
    std::string Request(const wchar_t *url, int isPost, const char *body,
                        const wchar_t *extraHeaders) override;
    std::string Request(const char *url, int isPost, const char *body,
                        const char *extraHeaders) override;
    void SetTimeOut(int connectMs, int sendMs, int receiveMs) override;

private:
    bool openSession();
    void open(const std::wstring &url, const wchar_t *verb, const wchar_t *extraHeaders,
              const char *body);
    // Reads the next piece of the body into m_piece; false when the body is
    // complete. A failed query or read is error 8.
    bool readPiece(winhttp::DWORD *count);
    std::string requestBody(const std::wstring &url, int isPost, const char *body,
                            const wchar_t *extraHeaders);
    long long queryNumber(winhttp::DWORD level, bool *found);
    // A response field as text; false when the query failed.
    bool queryText(winhttp::DWORD level, std::string *value);
    BodyFraming framing();
    bool readSome(char *buffer, unsigned room, unsigned *count);
    void readStatus(); // 404 fails with 5
    void closeHandles();

    bool m_secure = false;
    winhttp::HINTERNET m_session = nullptr;
    winhttp::HINTERNET m_connection = nullptr;
    winhttp::HINTERNET m_request = nullptr;
    int m_connectTimeout = 5000;
    int m_sendTimeout = 5000;
    int m_receiveTimeout = 5000;
    std::vector<char> m_piece;
};
