/*
 * Runs WinHTTP requests and downloads: each operation tears down the previous handles and builds a
 * fresh session, connection and request in open(), then reads the status and the body framing
 * before the body. Requests collect the body into a string under requestBodyCap(), DownloadFile
 * streams pieces into a PartFile, and DownloadToMemory fills a MemoryBody capped at
 * kMemoryDownloadCap. Failures are thrown as WebClientFailure and become the object's error number
 * in guarded().
 */
#include "WinHttp.h"

#include "PartFile.h"

#include "codepage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

using namespace winhttp;

namespace {

const size_t kPieceSize = 4096;

} // namespace

// A failed session here only sets error 1; each operation opens its own session again.
CWinHttp::CWinHttp() : m_piece(kPieceSize)
{
    if (!openSession())
        m_error = HIE_OPEN;
}

CWinHttp::~CWinHttp()
{
    closeHandles();
}

void CWinHttp::Release()
{
    delete this;
}

void CWinHttp::SetTimeOut(int connectMs, int sendMs, int receiveMs)
{
    m_connectTimeout = connectMs;
    m_sendTimeout = sendMs;
    m_receiveTimeout = receiveMs;
}

void CWinHttp::closeHandles()
{
    // The request is closed before its connection and the connection before the session; each
    // handle is nulled, so a second call does nothing.
    for (HINTERNET *handle : {&m_request, &m_connection, &m_session}) {
        if (*handle)
            WinHttpCloseHandle(*handle);
        *handle = nullptr;
    }
}

bool CWinHttp::openSession()
{
    m_session = WinHttpOpen(L"Microsoft Internet Explorer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            nullptr, nullptr, 0);
    if (!m_session)
        return false;
    // Resolution gets 0; the other three come from SetTimeOut (5000 ms each by default), which is
    // why new values apply from the next operation, when the session is reopened.
    WinHttpSetTimeouts(m_session, 0, m_connectTimeout, m_sendTimeout, m_receiveTimeout);
    return true;
}

// The steps every operation starts with; the response head is in after it.
void CWinHttp::open(const std::wstring &url, const wchar_t *verb, const wchar_t *extraHeaders,
                    const char *body)
{
    closeHandles();
    if (!openSession())
        failWith(HIE_OPEN);
    const UrlParts<wchar_t> parts = splitUrl(url);
    m_secure = parts.secure;
    m_connection = WinHttpConnect(m_session, parts.host.c_str(), INTERNET_PORT(parts.port), 0);
    if (!m_connection)
        failWith(HIE_CONNECT);
    // Certificates are checked in full: no security flag switches a check off.
    m_request = WinHttpOpenRequest(m_connection, verb, parts.path.c_str(), nullptr, nullptr,
                                   nullptr, m_secure ? WINHTTP_FLAG_SECURE : 0);
    if (!m_request)
        failWith(HIE_OPEN);
    const std::wstring lines = codepage::toWide(m_header.headerLines());
    // DWORD(-1) lets WinHTTP take the lines' length from their terminating zero; each field is
    // added, replacing one of the same name.
    WinHttpAddRequestHeaders(m_request, lines.c_str(), DWORD(-1),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    // The body is sent up to its first zero byte, its length given as both the optional data and
    // the total.
    const DWORD bodyLength = body ? DWORD(std::strlen(body)) : 0;
    if (!WinHttpSendRequest(m_request, extraHeaders, extraHeaders ? DWORD(-1) : 0, body,
                            bodyLength, bodyLength, 0))
        failWith(HIE_SEND);
    // A failed response receive counts as error 1, not as a send failure.
    if (!WinHttpReceiveResponse(m_request, nullptr))
        failWith(HIE_OPEN);
}

long long CWinHttp::queryNumber(DWORD level, bool *found)
{
    wchar_t text[12] = {}; // 48 bytes
    // WinHTTP takes and returns the length in bytes; a missing field gives 0 with *found false.
    DWORD length = sizeof text;
    *found = WinHttpQueryHeaders(m_request, level, nullptr, text, &length, nullptr);
    return *found ? std::wcstoll(text, nullptr, 10) : 0;
}

bool CWinHttp::queryText(DWORD level, std::string *value)
{
    wchar_t text[512] = {};
    DWORD length = sizeof text;
    // The returned byte length, turned into characters, bounds the text; a value too long for the
    // 512-character buffer makes the query fail.
    if (!WinHttpQueryHeaders(m_request, level, nullptr, text, &length, nullptr))
        return false;
    *value = codepage::toNarrow(std::wstring(text, length / sizeof(wchar_t)).c_str());
    return true;
}

BodyFraming CWinHttp::framing()
{
    std::string length;
    std::string coding;
    const bool hasLength = queryText(WINHTTP_QUERY_CONTENT_LENGTH, &length);
    // A missing Content-Length is allowed; any other failed query is error 4, while a failed
    // Transfer-Encoding query counts as absent.
    if (!hasLength && GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND)
        failWith(HIE_QUERY);
    const bool coded = queryText(WINHTTP_QUERY_TRANSFER_ENCODING, &coding);
    return BodyFraming(hasLength ? &length : nullptr, coded ? &coding : nullptr);
}

bool CWinHttp::readSome(char *buffer, unsigned room, unsigned *count)
{
    DWORD read = 0;
    const bool ok = WinHttpReadData(m_request, buffer, room, &read);
    *count = read;
    // Only successful reads feed the pace; success with a count of 0 is the end of the body.
    if (ok)
        paced(read);
    return ok;
}

void CWinHttp::readStatus()
{
    bool found = false;
    // A status that cannot be read is kept as 0; pacing is timed from here, and any status but 404
    // goes on to the body.
    m_httpCode = int(queryNumber(WINHTTP_QUERY_STATUS_CODE, &found));
    startPace();
    if (m_httpCode == 404)
        failWith(HIE_NOT_FOUND);
}

bool CWinHttp::readPiece(DWORD *count)
{
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(m_request, &available))
        failWith(HIE_BODY_LENGTH);
    if (available == 0)
        return false;
    // The buffer grows to what the server has ready and never shrinks, so a piece may exceed 4096
    // bytes.
    if (available > m_piece.size())
        m_piece.resize(available);
    if (!WinHttpReadData(m_request, m_piece.data(), available, count))
        failWith(HIE_BODY_LENGTH);
    paced(*count);
    return *count > 0;
}

std::string CWinHttp::requestBody(const std::wstring &url, int isPost, const char *body,
                                  const wchar_t *extraHeaders)
{
    std::string result;
    const bool ok = guarded([&] {
        if (url.empty())
            failWith(HIE_EMPTY_REQUEST_URL);
        open(url, isPost ? L"POST" : L"GET", extraHeaders, body);
        readStatus();
        // A body that breaks off, or runs to the close under a length that
        // cannot be read, is a failure, never a short answer.
        const BodyFraming framed = framing();
        // A Content-Length of "abc" without chunked coding is refused here with 8 before any body
        // is read.
        if (framed.byLength() && !framed.lengthValid)
            failWith(HIE_BODY_LENGTH);
        readWholeBody([this](char *b, unsigned room, unsigned *n) { return readSome(b, room, n); },
                      framed, requestBodyCap(), &result);
    });
    // A failed request returns empty, never a partial body.
    if (!ok)
        result.clear();
    return result;
}

std::string CWinHttp::Request(const wchar_t *url, int isPost, const char *body,
                              const wchar_t *extraHeaders)
{
    return requestBody(url ? std::wstring(url) : std::wstring(), isPost, body, extraHeaders);
}

std::string CWinHttp::Request(const char *url, int isPost, const char *body,
                              const char *extraHeaders)
{
    const std::wstring headers = codepage::toWide(extraHeaders);
    // Null extra headers stay null rather than becoming an empty wide string.
    return requestBody(codepage::toWide(url), isPost, body, extraHeaders ? headers.c_str() : nullptr);
}

bool CWinHttp::DownloadFile(const wchar_t *url, const wchar_t *filePath)
{
    return guarded([&] {
        open(url ? std::wstring(url) : std::wstring(), L"GET", nullptr, nullptr);
        // A file is taken only with a Content-Length; a coded body ends
        // where its coding says, whatever the length.
        const BodyFraming framed = framing();
        // Without a Content-Length the download fails with 4 before the status is read; an
        // unreadable length fails with 12.
        if (!framed.hasLength)
            failWith(HIE_QUERY);
        readStatus();
        if (framed.byLength() && !framed.lengthValid)
            failWith(HIE_TOO_LARGE);
        const bool chunked = framed.chunked;
        const long long length = (long long)framed.length;
        PartFile file(codepage::toNarrow(filePath));
        if (!file.open())
            failWith(HIE_OPEN_FILE);
        // A body of known length sizes the part file up front; a chunked body grows it as pieces
        // arrive.
        if (!chunked && !file.resize(uint64_t(length)))
            failWith(HIE_WRITE_FILE);
        double done = 0;
        DWORD count = 0;
        while (readPiece(&count)) {
            if (!file.write(m_piece.data(), count))
                failWith(HIE_WRITE_FILE);
            done += count;
            // A chunked body reports a total of 0, since its length field does not bound it.
            report(DOWNLOAD_PROGRESS, chunked ? 0 : length, done);
        }
        // Comparing the written bytes with the announced length catches a body cut short.
        if (!chunked && done != length)
            failWith(HIE_BODY_LENGTH);
        if (!file.commit())
            failWith(HIE_WRITE_FILE);
    });
}

bool CWinHttp::DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size)
{
    MemoryBody bytes(kMemoryDownloadCap);
    const bool ok = guarded([&] {
        try {
            open(url ? std::wstring(url) : std::wstring(), L"GET", nullptr, nullptr);
        } catch (const WebClientFailure &) {
            // Any failure while opening, connect or send included, is reported here as 1.
            failWith(HIE_OPEN);
        }
        // Only a body of announced length is taken into memory; a chunked
        // body runs to its last chunk, whatever the length.
        const BodyFraming framed = framing();
        if (!framed.hasLength)
            failWith(HIE_QUERY);
        readStatus();
        // A body announced past the cap, or by a length that cannot be
        // read, is refused before a byte of it is read.
        if (framed.byLength() && (!framed.lengthValid || framed.length > kMemoryDownloadCap))
            failWith(HIE_TOO_LARGE);
        DWORD available = 0;
        // A failed availability query before the body is error 4.
        if (!WinHttpQueryDataAvailable(m_request, &available))
            failWith(HIE_QUERY);
        readWholeBody([this](char *b, unsigned room, unsigned *n) { return readSome(b, room, n); },
                      framed, kMemoryDownloadCap, &bytes);
    });
    // On failure *buffer and *size are left untouched and the MemoryBody frees what it holds.
    if (!ok)
        return false;
    *buffer = bytes.take(size);
    return true;
}
