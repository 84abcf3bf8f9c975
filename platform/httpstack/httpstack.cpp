#include "httpstack.h"

#include "codepage.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace httpstack {

namespace {

thread_local uint32_t t_lastError = 0;

// Large enough that a fast peer is read with few system calls.
const long kReceiveBufferSize = 512 * 1024;
const long kMaxRedirects = 10;
const long kPollSliceMs = 1000;
// Body bytes held for the reader: beyond this libcurl is paused until the
// reader has taken half of them, so memory stays flat whatever the size.
const size_t kMaxBuffered = 1024 * 1024;

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a TLS context keeps the exchange it serves.
int exchangeIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool equalsNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                   == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Bytes that may not stand raw in a request target are sent percent-encoded;
// "%" itself stays, so an already encoded target is sent as it is.
std::string escapeTarget(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += char(c);
        }
    }
    return out;
}

uint32_t errorFor(int code)
{
    switch (code) {
    case CURLE_OK:
        return kNoError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return kTimeout;
    case CURLE_URL_MALFORMAT:
        return kInvalidUrl;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kRedirectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
        return kSecureFailure;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
        return kInternalError;
    default: // broken off, reset, nothing received, send or receive errors
        return kConnectionAborted;
    }
}

} // namespace

uint32_t lastError()
{
    return t_lastError;
}

void setLastError(uint32_t error)
{
    t_lastError = error;
}

std::vector<std::pair<std::string, std::string>> parseHeaderLines(const std::string &block)
{
    std::vector<std::pair<std::string, std::string>> headers;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        if (end == std::string::npos)
            end = block.size();
        const std::string line = block.substr(pos, end - pos);
        pos = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = trim(line.substr(0, colon));
        if (!name.empty())
            headers.emplace_back(name, trim(line.substr(colon + 1)));
    }
    return headers;
}

Handle::~Handle() = default;

RequestHandle::RequestHandle(const ConnectHandle &connection, const std::string &verb,
                             const std::string &path, bool secure, bool followRedirects)
    : exchange(connection.agent, connection.timeouts, verb,
               Target{secure, connection.host, connection.port, path, followRedirects})
{
}

Exchange::Exchange(const std::string &agent, const Timeouts &timeouts, const std::string &verb,
                   Target target)
    : m_agent(agent), m_timeouts(timeouts), m_verb(verb), m_target(std::move(target)),
      m_limits(answer_bounds::limits()), m_chunks(m_limits)
{
    std::string host = m_target.host;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]"; // an IPv6 literal
    std::string path = m_target.path;
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    m_url = (m_target.secure ? "https://" : "http://") + host + ":"
        + std::to_string(m_target.port) + escapeTarget(path);
}

Exchange::~Exchange()
{
    std::lock_guard<std::mutex> lock(m_multiLock);
    if (m_multi && m_easy)
        curl_multi_remove_handle(m_multi, m_easy);
    if (m_easy)
        curl_easy_cleanup(m_easy);
    if (m_multi)
        curl_multi_cleanup(m_multi);
    curl_slist_free_all(m_headerList);
}

void Exchange::cancel()
{
    m_cancelled = true;
    std::lock_guard<std::mutex> lock(m_multiLock);
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

void Exchange::addHeaderLines(const std::string &block)
{
    for (auto &header : parseHeaderLines(block)) {
        m_requestHeaders.erase(std::remove_if(m_requestHeaders.begin(), m_requestHeaders.end(),
                                              [&](const auto &h) {
                                                  return equalsNoCase(h.first, header.first);
                                              }),
                               m_requestHeaders.end());
        if (!header.second.empty())
            m_requestHeaders.push_back(std::move(header));
    }
}

bool Exchange::header(const std::string &name, std::string *value) const
{
    bool found = false;
    for (const auto &h : m_headers) {
        if (equalsNoCase(h.first, name)) {
            *value = found ? *value + ", " + h.second : h.second;
            found = true;
        }
    }
    return found;
}

bool Exchange::fail(uint32_t error)
{
    setLastError(error);
    return false;
}

// The error number of a transfer that has ended without success.
uint32_t Exchange::failure() const
{
    return m_sectionOverflow ? kInvalidServerResponse : errorFor(m_result);
}

bool Exchange::start()
{
    initCurlOnce();
    {
        std::lock_guard<std::mutex> lock(m_multiLock);
        m_multi = curl_multi_init();
    }
    m_easy = curl_easy_init();
    if (!m_multi || !m_easy)
        return false;
    CURL *e = m_easy;

    bool hasContentType = false;
    for (const auto &h : m_requestHeaders) {
        hasContentType = hasContentType || equalsNoCase(h.first, "Content-Type");
        m_headerList = curl_slist_append(m_headerList, (h.first + ": " + h.second).c_str());
    }
    // Neither original adds a form content type of its own or waits for
    // "100 Continue".
    if (!hasContentType)
        m_headerList = curl_slist_append(m_headerList, "Content-Type:");
    m_headerList = curl_slist_append(m_headerList, "Expect:");

    curl_easy_setopt(e, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, m_target.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, m_target.secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, m_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // libcurl skips chunk extensions and trailers of any length: it hands
    // the chunks over as they came, and onBody undoes them.
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    // libcurl takes a TLS connection that ends without close_notify for an
    // orderly end: the alert is watched here instead (a libcurl without
    // OpenSSL has no watch, and a body up to the close over TLS is then
    // never whole).
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onTlsContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (m_timeouts.connectMs > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, m_timeouts.connectMs);
    if (const char *caFile = std::getenv("QOR_TLS_CA_FILE"); caFile && *caFile) {
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile);
    }
    if (m_verb == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body.c_str());
    } else if (m_verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m_verb != "GET" || !m_body.empty()) {
        // Other verbs, and a GET that carries a body, as the originals send it.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_verb.c_str());
        if (!m_body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body.c_str());
        }
    }
    return curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
}

bool Exchange::connected()
{
    curl_off_t connectTime = 0;
    curl_easy_getinfo(m_easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    if (connectTime <= 0)
        return false;
    curl_off_t handshakeTime = 0;
    curl_easy_getinfo(m_easy, CURLINFO_APPCONNECT_TIME_T, &handshakeTime);
    return !m_target.secure || handshakeTime > 0;
}

bool Exchange::requestSent()
{
    curl_off_t uploaded = 0;
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return connected() && uploaded >= curl_off_t(m_body.size());
}

void Exchange::finish(int curlCode)
{
    // A chunked body is whole only at its last chunk and trailer.
    if (curlCode == CURLE_OK && m_chunked && !m_chunks.done())
        curlCode = CURLE_PARTIAL_FILE;
    if (curlCode == CURLE_OK && !m_bodyFault.empty()) {
        m_sectionOverflow = true;
        curlCode = CURLE_WEIRD_SERVER_REPLY;
    }
    if (curlCode == CURLE_OK && m_headDone && m_toClose && m_overTls && !m_closeNotified) {
        m_bodyFault = "the TLS connection ended without the peer's close_notify: the body may be cut";
        curlCode = CURLE_PARTIAL_FILE;
    }
    m_done = true;
    m_result = curlCode;
}

// In this thread, while libcurl sets up a TLS connection: OpenSSL tells of
// every alert the peer sends on it.
int Exchange::onTlsContext(CURL *, void *context, void *self)
{
    auto *tls = static_cast<SSL_CTX *>(context);
    SSL_CTX_set_ex_data(tls, exchangeIndex(), self);
    SSL_CTX_set_info_callback(tls, [](const SSL *ssl, int where, int value) {
        if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY)
            return;
        if (auto *x = static_cast<Exchange *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex())))
            x->m_closeNotified = true;
    });
    return CURLE_OK;
}

// Drives libcurl from this thread until ready() holds or the transfer ends.
// The wait's own limit ends it with a time-out: receive limits count from the
// last byte that arrived, the send limit from the last byte that went out.
template <typename Ready> bool Exchange::pump(Ready ready, Wait wait)
{
    long limitMs = 0;
    if (wait == Wait::Send)
        limitMs = m_timeouts.sendMs;
    else if (wait == Wait::Receive)
        limitMs = m_timeouts.receiveMs;
    m_lastActivity = Clock::now();
    for (;;) {
        if (m_cancelled && !m_done) {
            curl_multi_remove_handle(m_multi, m_easy);
            finish(CURLE_ABORTED_BY_CALLBACK);
        }
        if (ready())
            return true;
        if (m_done)
            return false;
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            finish(CURLE_FAILED_INIT);
            return false;
        }
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE)
                finish(message->data.result);
        }
        if (ready())
            return true;
        if (m_done)
            return false;

        curl_off_t uploaded = 0;
        curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (uploaded != m_uploaded) {
            m_uploaded = uploaded;
            if (wait == Wait::Send)
                m_lastActivity = Clock::now();
        }
        long sliceMs = kPollSliceMs;
        if (m_sectionDeadline != Clock::time_point()) {
            // A header section that is not whole in time ends the exchange,
            // whatever arrives meanwhile.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  m_sectionDeadline - Clock::now()).count();
            if (left <= 0) {
                curl_multi_remove_handle(m_multi, m_easy);
                m_sectionOverflow = true;
                finish(CURLE_OPERATION_TIMEDOUT);
                return false;
            }
            sliceMs = std::min(sliceMs, long(left));
        }
        if (limitMs > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  Clock::now() - m_lastActivity).count();
            if (idle >= limitMs) {
                curl_multi_remove_handle(m_multi, m_easy);
                std::snprintf(m_errorText, sizeof m_errorText, "no progress within %ld ms", limitMs);
                finish(CURLE_OPERATION_TIMEDOUT);
                return false;
            }
            sliceMs = std::min(sliceMs, long(limitMs - idle));
        }
        curl_multi_poll(m_multi, nullptr, 0, int(sliceMs), nullptr);
    }
}

bool Exchange::send(const char *body, size_t length)
{
    if (m_phase != Phase::Created)
        return fail(kIncorrectHandleState);
    if (body)
        m_body.assign(body, length);
    m_phase = Phase::Sent;
    if (!start()) {
        finish(CURLE_FAILED_INIT);
        return fail(kInternalError);
    }
    // Connecting and the TLS hand-shake are bounded by libcurl's connect
    // time-out; writing the request by the send limit.
    if (!pump([this] { return m_headDone || connected(); }, Wait::Connect)
        || !pump([this] { return m_headDone || requestSent(); }, Wait::Send))
        return fail(failure());
    // The heads' time runs from here, unless they began to come before.
    if (!m_headDone && m_sectionDeadline == Clock::time_point())
        m_sectionDeadline = Clock::now() + std::chrono::milliseconds(m_limits.headMs);
    return true;
}

bool Exchange::receiveHead()
{
    if (m_phase == Phase::HeadReceived)
        return true;
    if (m_phase != Phase::Sent)
        return fail(kIncorrectHandleState);
    if (!pump([this] { return m_headDone; }, Wait::Receive))
        return fail(m_result == CURLE_OK ? kConnectionAborted : failure());
    m_phase = Phase::HeadReceived;
    return true;
}

bool Exchange::available(size_t *count)
{
    *count = 0;
    if (m_phase != Phase::HeadReceived)
        return fail(kIncorrectHandleState);
    pump([this] { return bodyReady(); }, Wait::Receive);
    *count = m_buffer.size() - m_bufferPos;
    if (*count == 0 && m_result != CURLE_OK)
        return fail(failure());
    return true;
}

bool Exchange::read(char *out, size_t max, size_t *count)
{
    *count = 0;
    size_t ready = 0;
    if (!available(&ready))
        return false;
    const size_t n = std::min(ready, max);
    std::memcpy(out, m_buffer.data() + m_bufferPos, n);
    m_bufferPos += n;
    *count = n;
    if (m_paused && m_buffer.size() - m_bufferPos <= kMaxBuffered / 2) {
        m_paused = false;
        // May hand over the held piece at once, through onBody.
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }
    return true;
}

bool Exchange::receiveBody(const Sink &sink)
{
    if (m_phase != Phase::HeadReceived)
        return fail(kIncorrectHandleState);
    // Bytes that came with the head go first.
    if (m_bufferPos < m_buffer.size() && !sink(m_buffer.data() + m_bufferPos, m_buffer.size() - m_bufferPos)) {
        m_sinkRefused = true;
        if (!m_done) {
            curl_multi_remove_handle(m_multi, m_easy);
            finish(CURLE_WRITE_ERROR);
        }
        return fail(kConnectionAborted);
    }
    m_buffer.clear();
    m_bufferPos = 0;
    m_sink = &sink;
    if (m_paused) {
        m_paused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }
    // Runs until the transfer has ended, one way or the other.
    pump([] { return false; }, Wait::Receive);
    m_sink = nullptr;
    if (m_sinkRefused)
        return fail(kConnectionAborted);
    if (m_result != CURLE_OK)
        return fail(failure());
    return true;
}

size_t Exchange::onHeader(char *data, size_t size, size_t count, void *self)
{
    auto *x = static_cast<Exchange *>(self);
    const size_t length = size * count;
    x->m_lastActivity = Clock::now();
    // A chunked body's trailer comes with the body's bytes (to the decoder).
    if (x->m_headDone)
        return length;
    const bool statusLine = length >= 5 && std::memcmp(data, "HTTP/", 5) == 0;
    if (statusLine) {
        x->m_sectionBytes = 0;
        x->m_sectionLines = 0;
        if (x->m_sectionDeadline == Clock::time_point())
            x->m_sectionDeadline = x->m_lastActivity + std::chrono::milliseconds(x->m_limits.headMs);
    }
    if (!x->withinSection(length))
        return 0; // libcurl ends the transfer
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (statusLine) {
        x->m_blockHeaders.clear();
        x->m_blockFields = answer_bounds::HeadFields();
        x->m_curlChunked = false;
        x->m_curlLength = -1;
        x->m_blockStatus = 0;
        const auto blank = line.find(' ');
        if (blank != std::string::npos)
            x->m_blockStatus = std::atoi(line.c_str() + blank + 1);
        return length;
    }
    if (line.empty())
        return x->endOfHeaderBlock() ? length : 0;
    x->curlReads(line);
    std::string name;
    std::string value;
    switch (x->m_blockFields.line(line.data(), line.size(), &name, &value)) {
    case answer_bounds::HeadFields::Kind::Field:
        x->m_blockHeaders.emplace_back(std::move(name), std::move(value));
        break;
    case answer_bounds::HeadFields::Kind::Folded:
        answer_bounds::joinFolded(x->m_blockHeaders.back().second, value.data(), value.size());
        break;
    case answer_bounds::HeadFields::Kind::None:
        break;
    case answer_bounds::HeadFields::Kind::Refused:
        x->m_bodyFault = value;
        x->m_sectionOverflow = true;
        return 0; // libcurl ends the transfer
    }
    return length;
}

// What libcurl makes of a head line for the body's framing: a line that
// begins with "Transfer-Encoding:" and lists "chunked", and the number at
// the start of a line that begins with "Content-Length:" (the last one
// counts). Folded lines are lines of their own to it.
void Exchange::curlReads(const std::string &line)
{
    const auto prefixed = [&line](const char *prefix) {
        const size_t n = std::strlen(prefix);
        return line.size() >= n && equalsNoCase(line.substr(0, n), prefix);
    };
    if (prefixed("Transfer-Encoding:")) {
        const std::string codings = line.substr(std::strlen("Transfer-Encoding:"));
        for (size_t pos = 0; pos <= codings.size();) {
            size_t end = codings.find(',', pos);
            if (end == std::string::npos)
                end = codings.size();
            if (equalsNoCase(trim(codings.substr(pos, end - pos)), "chunked"))
                m_curlChunked = true;
            pos = end + 1;
        }
    } else if (prefixed("Content-Length:")) {
        const char *text = line.c_str() + std::strlen("Content-Length:");
        while (*text == ' ' || *text == '\t')
            ++text;
        char *end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text, &end, 10);
        m_curlLength = end != text && errno == 0 && value >= 0 ? value : -1;
    }
}

bool Exchange::withinSection(size_t length)
{
    m_sectionBytes += length;
    ++m_sectionLines;
    if (m_sectionBytes <= size_t(m_limits.headBytes) && m_sectionLines <= size_t(m_limits.headLines)
        && (m_sectionDeadline == Clock::time_point() || m_lastActivity <= m_sectionDeadline))
        return true;
    m_sectionOverflow = true;
    return false;
}

// libcurl skips interim answers and follows a 3xx that names a Location; the
// first other head is the final one.
bool Exchange::endOfHeaderBlock()
{
    m_sectionLines = 0;
    if (m_blockStatus >= 100 && m_blockStatus < 200) {
        if (++m_interim <= m_limits.maxInterim)
            return true;
        m_sectionOverflow = true;
        return false;
    }
    if (m_blockStatus >= 300 && m_blockStatus < 400 && m_target.followRedirects) {
        for (const auto &h : m_blockHeaders) {
            if (equalsNoCase(h.first, "Location") && !h.second.empty()) {
                // The next request goes out: its heads have their own bounds.
                m_interim = 0;
                m_sectionDeadline = Clock::now() + std::chrono::milliseconds(m_limits.headMs);
                return true;
            }
        }
    }
    m_headDone = true;
    m_sectionDeadline = Clock::time_point();
    m_status = m_blockStatus;
    m_headers = std::move(m_blockHeaders);
    m_blockHeaders.clear();
    return frameBody();
}

bool Exchange::frameBody()
{
    using answer_bounds::Framing;
    const bool bodyless = m_verb == "HEAD" || m_status == 204 || m_status == 304;
    std::string codings;
    std::string lengths;
    const bool coded = header("Transfer-Encoding", &codings);
    const bool counted = header("Content-Length", &lengths);
    const Framing framing = answer_bounds::framing(coded ? &codings : nullptr, counted ? &lengths : nullptr, bodyless);
    m_chunked = framing.kind == Framing::Kind::Chunked;
    m_announced = framing.kind == Framing::Kind::Length ? framing.length : -1;
    m_toClose = framing.kind == Framing::Kind::ToClose;
    // The final head's connection; a close_notify of an earlier one does not count.
    char *scheme = nullptr;
    m_overTls = curl_easy_getinfo(m_easy, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme
        && equalsNoCase(scheme, "https");
    m_closeNotified = false;
    if (framing.kind == Framing::Kind::Refused) {
        m_bodyFault = framing.why;
        m_sectionOverflow = true;
        // A coding other than chunks would be handed on still coded: the
        // head fails. A length libcurl would read by a guess ("1e1" as 1)
        // fails the body's first read.
        return framing.fault != Framing::Fault::Coding;
    }
    // libcurl reads the body by its own reading of the head: where that
    // differs from ours, the body's end would be libcurl's, not ours.
    const bool curlToClose = !m_curlChunked && m_curlLength < 0;
    const bool same = bodyless
        || (m_chunked ? m_curlChunked
                      : !m_curlChunked && (m_toClose ? curlToClose : m_curlLength == m_announced));
    if (!same) {
        m_bodyFault = "a head libcurl would frame another way";
        m_sectionOverflow = true;
        return false;
    }
    return true;
}

bool Exchange::decodeChunks(const char *data, size_t length)
{
    m_chunks.feed(data, length, [this](const char *piece, size_t n) { deliver(piece, n); });
    if (m_sinkRefused)
        return false;
    if (m_chunks.failed()) {
        m_sectionOverflow = true;
        return false;
    }
    // A trailer that does not end in time ends the exchange, bytes or none.
    if (m_chunks.trailerDeadline() != Clock::time_point() || m_chunks.done())
        m_sectionDeadline = m_chunks.trailerDeadline();
    return true;
}

size_t Exchange::onBody(char *data, size_t size, size_t count, void *self)
{
    auto *x = static_cast<Exchange *>(self);
    const size_t length = size * count;
    x->m_lastActivity = Clock::now();
    if (!x->m_bodyFault.empty() || x->m_sinkRefused)
        return 0; // libcurl ends the transfer
    if (x->m_sink)
        return (x->m_chunked ? x->decodeChunks(data, length) : x->deliver(data, length)) ? length : 0;
    if (x->m_buffer.size() - x->m_bufferPos >= kMaxBuffered) {
        x->m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // What the reader has taken goes before the buffer grows.
    if (x->m_bufferPos > 0 && x->m_bufferPos >= x->m_buffer.size() / 2) {
        x->m_buffer.erase(0, x->m_bufferPos);
        x->m_bufferPos = 0;
    }
    if (!x->m_chunked)
        x->deliver(data, length);
    else if (!x->decodeChunks(data, length))
        return 0; // libcurl ends the transfer
    return length;
}

bool Exchange::deliver(const char *data, size_t length)
{
    if (!m_sink) {
        m_buffer.append(data, length);
        return true;
    }
    if (m_sinkRefused || (*m_sink)(data, length))
        return !m_sinkRefused;
    m_sinkRefused = true;
    return false;
}

bool queryValue(const Exchange &exchange, uint32_t level, std::string *value)
{
    if (!exchange.headReceived()) {
        setLastError(kIncorrectHandleState);
        return false;
    }
    if (level == kQueryStatusCode) {
        *value = std::to_string(exchange.statusCode());
        return true;
    }
    if (level == kQueryContentLength && exchange.header("Content-Length", value))
        return true;
    if (level == kQueryTransferEncoding && exchange.header("Transfer-Encoding", value))
        return true;
    setLastError(kHeaderNotFound);
    return false;
}

namespace {

template <typename Char> bool copyText(const std::basic_string<Char> &text, void *buffer,
                                       uint32_t *length)
{
    const size_t needed = (text.size() + 1) * sizeof(Char);
    if (!length || !buffer || *length < needed) {
        if (length)
            *length = uint32_t(needed);
        setLastError(kInsufficientBuffer);
        return false;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = uint32_t(needed - sizeof(Char));
    return true;
}

} // namespace

bool copyNarrow(const std::string &text, void *buffer, uint32_t *length)
{
    return copyText(text, buffer, length);
}

bool copyWide(const std::string &text, void *buffer, uint32_t *length)
{
    return copyText(codepage::toWide(text), buffer, length);
}

bool readBody(Handle *request, void *buffer, uint32_t toRead, uint32_t *read)
{
    auto *r = handleAs<RequestHandle>(request);
    if (!r || !read)
        return false;
    size_t count = 0;
    const bool ok = r->exchange.read(static_cast<char *>(buffer), toRead, &count);
    *read = uint32_t(count);
    return ok;
}

bool closeHandle(Handle *handle)
{
    if (!handle) {
        setLastError(kInvalidHandle);
        return false;
    }
    delete handle;
    return true;
}

} // namespace httpstack
