#include "HttpSocket.h"

#include "PartFile.h"
#include "UrlParts.h"

#include "codepage.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

using winsock::DWORD;
using winsock::INVALID_SOCKET;

namespace {

const size_t kReceiveSize = 16384;
const DWORD kReceiveTimeoutMs = 10000;
const int kMaxRedirects = 10;
// Caller headers that belong to the first host only.
const char *const kCredentialHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization"};

// Bytes that may not stand raw in a request target, percent-encoded.
std::string escapeTarget(const std::string &target)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += char(c);
        }
    }
    return out;
}

// The end of a head: the first empty line, its lines ending in CR LF or LF.
// Returns where the head's last line ends and sets *body behind the empty line.
size_t findHeadEnd(const std::string &bytes, size_t from, size_t *body)
{
    for (size_t i = bytes.find('\n', from); i != std::string::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            *body = i + 2;
            return i;
        }
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            *body = i + 3;
            return i;
        }
    }
    return std::string::npos;
}

// The Location of a redirect as the next URL: absolute as it is, otherwise
// against the current URL.
std::string resolveLocation(const UrlParts<char> &current, const std::string &given)
{
    const std::string location = escapeTarget(given);
    if (isAbsoluteHttpUrl(location))
        return location;
    std::string origin = "http://" + current.host;
    if (current.port != 80)
        origin += ":" + std::to_string(current.port);
    if (location.compare(0, 2, "//") == 0)
        return "http:" + location;
    if (!location.empty() && location.front() == '/')
        return origin + location;
    std::string folder = current.path.substr(0, current.path.find('?'));
    folder.erase(folder.rfind('/') + 1);
    return origin + folder + location;
}

// Chunks' data to the sink; a chunked body past its bounds or out of its
// framing fails the transfer.
void feedChunks(answer_bounds::ChunkDecoder &decoder, const char *data, size_t size,
                CHttpSocket::BodySink &sink, size_t *written)
{
    decoder.feed(data, size, [&](const char *piece, size_t n) {
        sink.write(piece, n);
        *written += n;
    });
    if (decoder.failed())
        failWith(decoder.fault() == answer_bounds::ChunkDecoder::Fault::Trailer ? HIE_HEAD_END
                                                                               : HIE_BODY_LENGTH);
}

class FileSink : public CHttpSocket::BodySink
{
public:
    explicit FileSink(const std::string &target) : m_file(target) {}
    void begin(long long) override
    {
        if (!m_file.open())
            failWith(HIE_OPEN_FILE);
    }
    void write(const char *data, size_t size) override
    {
        if (!m_file.write(data, size))
            failWith(HIE_WRITE_FILE);
    }
    char *room(size_t size) override
    {
        char *into = m_file.room(size);
        if (!into)
            failWith(HIE_WRITE_FILE);
        return into;
    }
    void filled(size_t size) override { m_file.filled(size); }
    void commit()
    {
        if (!m_file.commit())
            failWith(HIE_WRITE_FILE);
    }

private:
    PartFile m_file;
};

class MemorySink : public CHttpSocket::BodySink
{
public:
    void begin(long long length) override { m_body.begin(length); }
    void write(const char *data, size_t size) override { m_body.append(data, size); }
    char *room(size_t size) override { return m_body.room(size); }
    void filled(size_t size) override { m_body.filled(size); }
    char *take(unsigned *size) { return m_body.take(size); }

private:
    MemoryBody m_body{kMemoryDownloadCap};
};

} // namespace

CHttpSocket::CHttpSocket() = default;

CHttpSocket::~CHttpSocket()
{
    closeSocket();
}

void CHttpSocket::Release()
{
    delete this;
}

const wchar_t *CHttpSocket::GetIpAddress()
{
    return m_ipAddress.c_str();
}

void CHttpSocket::closeSocket()
{
    if (m_socket != INVALID_SOCKET)
        winsock::closesocket(m_socket);
    m_socket = INVALID_SOCKET;
}

void CHttpSocket::connectTo(const std::string &host, unsigned port)
{
    const hostent *entry = winsock::gethostbyname(host.c_str());
    if (!entry || !entry->h_addr_list[0])
        failWith(HIE_RESOLVE);
    in_addr address;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    m_ipAddress = codepage::toWide(text);

    closeSocket();
    m_socket = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_socket == INVALID_SOCKET)
        failWith(HIE_SOCKET);
    const DWORD timeout = kReceiveTimeoutMs;
    winsock::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout),
               sizeof timeout);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    peer.sin_addr = address;
    if (winsock::connect(m_socket, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0)
        failWith(HIE_CONNECT);
}

size_t CHttpSocket::receive(char *data, size_t size, bool fileDownload)
{
    if (fileDownload && m_callback && m_callback->IsCancelled())
        failWith(HIE_CANCELLED);
    const int n = winsock::recv(m_socket, data, int(std::min(size, kReceiveSize)), 0);
    if (n < 0)
        failWith(HIE_SOCKET);
    // A peer that drips holds the download no longer than a silent one.
    if (m_bodyPaced) {
        m_pace.arrived(size_t(n));
        if (!m_pace.check().empty())
            failWith(HIE_SOCKET);
    }
    return size_t(n);
}

// Receives until the blank line that ends the head; the bytes behind it go
// to *rest.
std::string CHttpSocket::readHead(std::string *rest, bool fileDownload)
{
    std::string bytes = std::move(*rest);
    rest->clear();
    char block[kReceiveSize];
    size_t searchFrom = 0;
    for (;;) {
        // The cap holds whether the head's end came in this receive or not.
        size_t body = 0;
        const size_t end = findHeadEnd(bytes, searchFrom, &body);
        if ((end == std::string::npos ? bytes.size() : body) > size_t(m_limits.headBytes))
            failWith(HIE_HEAD_END);
        if (end != std::string::npos) {
            *rest = bytes.substr(body);
            bytes.erase(end);
            return bytes;
        }
        if (std::chrono::steady_clock::now() > m_headDeadline)
            failWith(HIE_HEAD_END);
        searchFrom = bytes.size() < 2 ? 0 : bytes.size() - 2;
        const size_t n = receive(block, sizeof block, fileDownload);
        if (n == 0)
            failWith(HIE_HEAD_END); // closed before the head was complete
        bytes.append(block, n);
    }
}

bool CHttpSocket::fetch(const std::wstring &url, BodySink &sink, bool fileDownload)
{
    std::string current = codepage::toNarrow(url);
    std::string firstOrigin;
    for (int redirects = 0;; ++redirects) {
        const UrlParts<char> parts = splitUrl(current);
        if (parts.secure) {
            if (redirects == 0)
                return false;
            failWith(HIE_CONNECT); // redirected to TLS, which this transport cannot speak
        }
        try {
            connectTo(parts.host, parts.port);
        } catch (const WebClientFailure &) {
            if (!fileDownload)
                failWith(HIE_OPEN);
            throw;
        }
        // Every request names its own host; the caller's other headers and
        // the defaults stay in the record.
        m_header.addDefaults();
        m_header.path = parts.path;
        CHttpHeader request = m_header;
        const std::string origin =
            parts.port == 80 ? parts.host : parts.host + ":" + std::to_string(parts.port);
        if (redirects == 0)
            firstOrigin = origin;
        if (!parts.host.empty())
            request.fields["Host"] = origin;
        if (origin != firstOrigin) {
            // The caller's credentials were meant for the first host alone.
            for (auto it = request.fields.begin(); it != request.fields.end();) {
                bool credential = false;
                for (const char *name : kCredentialHeaders)
                    credential = credential || strcasecmp(it->first.c_str(), name) == 0;
                it = credential ? request.fields.erase(it) : std::next(it);
            }
        }
        const std::string text = request.requestText();
        if (winsock::send(m_socket, text.data(), int(text.size()), 0) != int(text.size()))
            failWith(HIE_SEND);

        std::string rest;
        CHttpHeader response;
        m_limits = answer_bounds::limits();
        m_headDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.headMs);
        // The head's pace is its deadline's matter.
        m_bodyPaced = false;
        for (int interim = 0;; ++interim) { // interim answers (1xx) are skipped
            if (interim > m_limits.maxInterim)
                failWith(HIE_HEAD_END);
            response = CHttpHeader();
            if (!response.parseResponseHead(readHead(&rest, fileDownload)))
                failWith(HIE_QUERY);
            if (response.statusCode >= 200 || response.statusCode == 101)
                break;
        }
        m_httpCode = response.statusCode;
        if (m_httpCode == 404)
            failWith(HIE_NOT_FOUND);
        std::string location;
        if (m_httpCode >= 300 && m_httpCode < 400 && response.findField("Location", &location)
            && !location.empty()) {
            if (redirects == kMaxRedirects)
                failWith(HIE_SOCKET);
            current = resolveLocation(parts, location);
            closeSocket();
            continue;
        }

        // The one rule of every reader (answer_bounds::framing): a transfer
        // coding decides over any Content-Length beside it.
        std::string coding;
        std::string lengths;
        const bool coded = response.findField("Transfer-Encoding", &coding);
        const bool measured = response.findField("Content-Length", &lengths);
        const answer_bounds::Framing framing = answer_bounds::framing(
            coded ? &coding : nullptr, measured ? &lengths : nullptr, m_httpCode == 204 || m_httpCode == 304);
        using Kind = answer_bounds::Framing::Kind;
        // A coding other than chunks would be stored still coded; a length
        // that is none leaves the body's end unknown.
        if (framing.kind == Kind::Refused)
            failWith(framing.fault == answer_bounds::Framing::Fault::Coding ? HIE_BODY_LENGTH : HIE_TOO_LARGE);
        const bool chunked = framing.kind == Kind::Chunked;
        const long long length = framing.kind == Kind::NoBody ? 0 : framing.kind == Kind::Length ? framing.length : -1;
        m_total = length > 0 ? double(length) : 0;
        m_done = 0;
        sink.begin(length);

        answer_bounds::ChunkDecoder decoder(m_limits);
        m_pace = answer_bounds::Pace(m_limits);
        m_bodyPaced = true;
        long long left = length;
        auto complete = [&] { return chunked ? decoder.done() : left == 0; };
        // Of size bytes received, those of the body (none past its length).
        auto ofBody = [&](size_t size) { return left < 0 ? size : size_t(std::min<long long>(left, size)); };
        auto counted = [&](size_t written) {
            if (left > 0)
                left -= written;
            m_done += written;
            if (written > 0 && fileDownload)
                report(DOWNLOAD_PROGRESS, m_total, m_done);
        };
        auto take = [&](const char *data, size_t size) {
            size_t written = 0;
            if (chunked) {
                feedChunks(decoder, data, size, sink, &written);
            } else {
                written = ofBody(size);
                sink.write(data, written);
            }
            counted(written);
        };
        take(rest.data(), rest.size());
        char block[kReceiveSize];
        while (!complete()) {
            // A body by its length or up to the close is received straight
            // into the sink where it has room: no copy on the way.
            char *into = chunked ? nullptr : sink.room(sizeof block);
            const size_t n = receive(into ? into : block, sizeof block, fileDownload);
            if (n == 0) {
                if (chunked || left > 0)
                    failWith(HIE_BODY_LENGTH); // closed before the announced end
                break; // no length: the body ends with the connection
            }
            if (into) {
                sink.filled(ofBody(n));
                counted(ofBody(n));
            } else {
                take(block, n);
            }
        }
        return true;
    }
}

bool CHttpSocket::DownloadFile(const wchar_t *url, const wchar_t *filePath)
{
    bool refused = false;
    const bool ok = guarded([&] {
        FileSink sink(codepage::toNarrow(filePath));
        refused = !fetch(url ? std::wstring(url) : std::wstring(), sink, true);
        if (refused)
            failWith(HIE_NONE);
        sink.commit();
    });
    if (ok)
        report(DOWNLOAD_FINISHED, m_total, m_done);
    else if (!refused)
        report(DOWNLOAD_FAILED, 0, 0);
    return ok;
}

bool CHttpSocket::DownloadToMemory(const wchar_t *url, void **buffer, unsigned *size)
{
    bool refused = false;
    MemorySink sink;
    const bool ok = guarded([&] {
        refused = !fetch(url ? std::wstring(url) : std::wstring(), sink, false);
        if (refused)
            failWith(HIE_NONE);
    });
    if (ok) {
        *buffer = sink.take(size);
    } else if (!refused) {
        *buffer = nullptr;
        *size = 0;
    }
    return ok;
}
