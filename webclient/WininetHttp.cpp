/*
 * Runs HTTP requests and downloads over WinINet, keeping one session, connection and request
 * handle per object from one operation to the next. Each public call runs its steps inside guarded
 * and stops at the first failWith code. open builds the handles. startDownload or request then
 * sends the request and reads the status. framing turns the Content-Length and Transfer-Encoding
 * headers into a BodyFraming. The body is read either by readWholeBody through readSome, or block
 * by block into a PartFile. Every InternetReadFile result is passed to paced, whose clock
 * readStatus starts with startPace.
 */
#include "WininetHttp.h"

#include "PartFile.h"

#include "codepage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

using namespace wininet;

namespace {

// Block size for file downloads. A smaller announced body gets a block of exactly its length: a
// 5-byte body uses a 5-byte block, a 3 MiB body uses 4096.
const DWORD kPieceSize = 4096;

// The wide and narrow forms of the calls, picked by the text type.
HINTERNET connectTo(HINTERNET session, const std::wstring &host, unsigned port)
{
    // No user name or password is given, and the port comes straight from the split URL.
    return InternetConnectW(session, host.c_str(), INTERNET_PORT(port), nullptr, nullptr,
                            INTERNET_SERVICE_HTTP, 0, 0);
}

HINTERNET connectTo(HINTERNET session, const std::string &host, unsigned port)
{
    return InternetConnectA(session, host.c_str(), INTERNET_PORT(port), nullptr, nullptr,
                            INTERNET_SERVICE_HTTP, 0, 0);
}

HINTERNET openRequest(HINTERNET connection, const wchar_t *verb, const std::wstring &path, DWORD flags)
{
    // The request names HTTP/1.1 and passes no referrer or accept types; the flags come from open.
    return HttpOpenRequestW(connection, verb, path.c_str(), L"HTTP/1.1", nullptr, nullptr, flags, 0);
}

HINTERNET openRequest(HINTERNET connection, const char *verb, const std::string &path, DWORD flags)
{
    return HttpOpenRequestA(connection, verb, path.c_str(), "HTTP/1.1", nullptr, nullptr, flags, 0);
}

BOOL sendRequest(HINTERNET request, const wchar_t *headers, const char *body)
{
    // Both lengths are measured up to the terminating zero, so the body is sent only up to its
    // first zero byte. A null headers or body pointer sends length 0.
    return HttpSendRequestW(request, headers, headers ? DWORD(std::wcslen(headers)) : 0, body,
                            body ? DWORD(std::strlen(body)) : 0);
}

BOOL sendRequest(HINTERNET request, const char *headers, const char *body)
{
    return HttpSendRequestA(request, headers, headers ? DWORD(std::strlen(headers)) : 0, body,
                            body ? DWORD(std::strlen(body)) : 0);
}



} // namespace

CWininetHttp::CWininetHttp() = default;

CWininetHttp::~CWininetHttp()
{
    closeHandles();
}

void CWininetHttp::Release()
{
    delete this;
}

void CWininetHttp::closeHandles()
{
    // Closes the request, then the connection, then the session, children before parents. Each
    // pointer is set to null, so the destructor's call after an operation closes nothing twice.
    for (HINTERNET *handle : {&m_request, &m_connection, &m_session}) {
        if (*handle)
            InternetCloseHandle(*handle);
        *handle = nullptr;
    }
}

// The steps every operation starts with; the request is open (not sent) after it.
template <typename Char> void CWininetHttp::open(const std::basic_string<Char> &url, const Char *verb)
{
    closeHandles();
    // A fresh session is made for every operation and uses the system's preconfigured proxy
    // setting; the agent text is the same for both text types.
    m_session = InternetOpenW(L"Http-connect", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!m_session)
        failWith(HIE_OPEN);
    // splitUrl yields host, port, path and whether the scheme asks for TLS.
    const UrlParts<Char> parts = splitUrl(url);
    m_secure = parts.secure;
    m_connection = connectTo(m_session, parts.host, parts.port);
    if (!m_connection)
        failWith(HIE_CONNECT);
    // Certificates are checked in full, dates included.
    const DWORD flags = INTERNET_FLAG_RELOAD | (m_secure ? INTERNET_FLAG_SECURE : 0)
        | (m_followRedirects ? 0 : INTERNET_FLAG_NO_AUTO_REDIRECT);
    // RELOAD bypasses cached copies, SECURE follows the URL's scheme, and NO_AUTO_REDIRECT is set
    // only after setAutoRedirect(false).
    m_request = openRequest(m_connection, verb, parts.path, flags);
    if (!m_request)
        failWith(HIE_OPEN);
    // The stored header lines go on with ADD|REPLACE, so a name the request already carries is
    // replaced rather than sent twice.
    const std::string lines = m_header.headerLines();
    HttpAddRequestHeadersA(m_request, lines.c_str(), DWORD(lines.size()),
                           HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
}

void CWininetHttp::readStatus()
{
    // 24 wide characters hold any status number. The length is in bytes, as the query expects. A
    // failed query or text that is not a number leaves the code at 0.
    wchar_t text[24] = {};
    DWORD length = sizeof text;
    m_httpCode = HttpQueryInfoW(m_request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr)
        ? int(std::wcstol(text, nullptr, 10))
        : 0;
    // Pacing starts once the head is in, so the time spent on connect and TLS does not count
    // against the body.
    startPace();
    // Only 404 ends the operation; a 400 or any other status is returned as an answer with its
    // body.
    if (m_httpCode == 404)
        failWith(HIE_NOT_FOUND);
}

bool CWininetHttp::queryText(DWORD level, std::string *value)
{
    // A value longer than 1023 characters makes the query fail, which the caller sees as false.
    char text[1024] = {};
    DWORD length = sizeof text;
    if (!HttpQueryInfoA(m_request, level, text, &length, nullptr))
        return false;
    // After a successful query, length holds the characters written without the terminator, so the
    // terminating zero is not copied.
    value->assign(text, length);
    return true;
}

BodyFraming CWininetHttp::framing()
{
    std::string length;
    std::string coding;
    const bool hasLength = queryText(HTTP_QUERY_CONTENT_LENGTH, &length);
    // A missing Content-Length is allowed. Any other failure of the query stops the operation.
    if (!hasLength && GetLastError() != ERROR_HTTP_HEADER_NOT_FOUND)
        failWith(HIE_QUERY);
    const bool coded = queryText(HTTP_QUERY_TRANSFER_ENCODING, &coding);
    // A null pointer tells BodyFraming that the header was absent; from the two texts it derives
    // byLength, chunked, hasLength, lengthValid and length.
    return BodyFraming(hasLength ? &length : nullptr, coded ? &coding : nullptr);
}

bool CWininetHttp::readSome(char *buffer, unsigned room, unsigned *count)
{
    DWORD read = 0;
    // Success with a count of 0 means the body has ended. The pace is fed only for successful
    // reads.
    const bool ok = InternetReadFile(m_request, buffer, room, &read);
    *count = read;
    if (ok)
        paced(read);
    return ok;
}

// A download's GET, sent, with its status read.
void CWininetHttp::startDownload(const wchar_t *url)
{
    // An empty URL is refused before any handle is closed, so the previous operation's handles
    // stay open.
    if (!url || !*url)
        failWith(HIE_EMPTY_DOWNLOAD_URL);
    open(std::wstring(url), L"GET");
    // The cast selects the wide overload; a download sends no extra headers and no body.
    if (!sendRequest(m_request, static_cast<const wchar_t *>(nullptr), nullptr))
        failWith(HIE_SEND);
    readStatus();
}

template <typename Char>
std::string CWininetHttp::request(const Char *url, int isPost, const char *body,
                                  const Char *extraHeaders)
{
    std::string result;
    // On any failure the result is cleared, so a partly read body is never returned as an answer.
    const bool ok = guarded([&] {
        if (!url || !*url)
            failWith(HIE_EMPTY_REQUEST_URL);
        // The verbs are spelled as arrays of Char so that both the wide and the narrow
        // instantiation share this code.
        static const Char post[] = {'P', 'O', 'S', 'T', 0};
        static const Char get[] = {'G', 'E', 'T', 0};
        open(std::basic_string<Char>(url), isPost ? post : get);
        if (!sendRequest(m_request, extraHeaders, body))
            failWith(HIE_SEND);
        readStatus();
        // A body that breaks off, or runs to the close under a length that
        // cannot be read, is a failure, never a short answer.
        const BodyFraming body = framing();
        if (body.byLength() && !body.lengthValid)
            failWith(HIE_BODY_LENGTH);
        // The body is read through readSome, which feeds the pace, and stops at requestBodyCap.
        readWholeBody([this](char *b, unsigned room, unsigned *n) { return readSome(b, room, n); },
                      body, requestBodyCap(), &result);
    });
    if (!ok)
        result.clear();
    return result;
}

std::string CWininetHttp::Request(const wchar_t *url, int isPost, const char *body,
                                  const wchar_t *extraHeaders)
{
    return request(url, isPost, body, extraHeaders);
}

std::string CWininetHttp::Request(const char *url, int isPost, const char *body,
                                  const char *extraHeaders)
{
    return request(url, isPost, body, extraHeaders);
}

bool CWininetHttp::DownloadFile(const wchar_t *url, const wchar_t *filePath)
{
    const bool ok = guarded([&] {
        startDownload(url);
        // A file is taken only with a Content-Length; a coded body ends
        // where its coding says, whatever the length.
        const BodyFraming body = framing();
        // A file download needs Content-Length even when the body is chunked; a chunked answer
        // without one fails here.
        if (!body.hasLength)
            failWith(HIE_QUERY);
        if (body.byLength() && !body.lengthValid)
            failWith(HIE_TOO_LARGE);
        const bool chunked = body.chunked;
        // A chunked body reports total 0 in every progress call, because its length header is not
        // used.
        const double total = chunked ? 0 : double(body.length);
        // Block sizes traced: total 5 gives a 5-byte block, total 3145745 gives 4096, and total 0
        // (empty or chunked) gives 4096.
        const DWORD blockSize = total > 0 && total < kPieceSize ? DWORD(total) : kPieceSize;
        std::vector<char> block(blockSize);

        // Writing goes through PartFile, and the result becomes final only with commit after every
        // check below has passed. The folders above the target are made first.
        const std::string target = codepage::toNarrow(filePath);
        PartFile::makeParentFolders(target);
        PartFile file(target);
        if (!file.open())
            failWith(HIE_OPEN_FILE);
        double done = 0;
        for (;;) {
            DWORD read = 0;
            // A read that fails in the middle of the body ends the download before commit.
            if (!InternetReadFile(m_request, block.data(), blockSize, &read))
                failWith(HIE_BODY_LENGTH);
            paced(read);
            // A successful read of 0 bytes marks the end of the body.
            if (read == 0)
                break;
            if (!file.write(block.data(), read))
                failWith(HIE_WRITE_FILE);
            done += read;
            // One progress call per written block, with done growing. A 3145745-byte body gives
            // 769 calls, the last adding 17 bytes.
            report(DOWNLOAD_PROGRESS, total, done);
        }
        // A body framed by length must arrive exactly. A chunked body is taken as ended by its
        // final chunk.
        if (!chunked && done != total)
            failWith(HIE_BODY_LENGTH);
        if (!file.commit())
            failWith(HIE_WRITE_FILE);
        // Finished is reported only after commit succeeds.
        report(DOWNLOAD_FINISHED, total, done);
    });
    if (!ok)
        report(DOWNLOAD_FAILED, 0, 0);
    return ok;
}

bool CWininetHttp::DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size)
{
    // The memory body is bounded by kMemoryDownloadCap. Going past it is an error rather than a
    // cut body.
    MemoryBody bytes(kMemoryDownloadCap);
    const bool ok = guarded([&] {
        startDownload(url);
        // A chunked body runs to its last chunk, whatever length stands
        // beside it; more than the cap is an error, not a silently cut body.
        const BodyFraming body = framing();
        if (body.byLength() && !body.lengthValid)
            failWith(HIE_TOO_LARGE);
        readWholeBody([this](char *b, unsigned room, unsigned *n) { return readSome(b, room, n); },
                      body, kMemoryDownloadCap, &bytes);
    });
    if (!ok)
        return false;
    *buffer = bytes.take(size);
    return true;
}
