#pragma once

#include "answer_bounds.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

// One synchronous HTTP/1.1 exchange over libcurl, and the handle objects the
// WinINet and WinHTTP stand-ins hand out. Everything here is used by one
// thread at a time; the engine starts no threads of its own.
namespace httpstack {

// Windows-style error numbers, as the stand-ins report them.
enum ErrorNumber : uint32_t {
    kNoError = 0,
    kInvalidHandle = 6,
    kInvalidParameter = 87,
    kInsufficientBuffer = 122,
    kTimeout = 12002,
    kInternalError = 12004,
    kInvalidUrl = 12005,
    kNameNotResolved = 12007,
    kIncorrectHandleState = 12019,
    kCannotConnect = 12029,
    kConnectionAborted = 12030,
    kHeaderNotFound = 12150,
    kInvalidServerResponse = 12152,
    kRedirectFailed = 12156,
    kSecureFailure = 12175,
};

// Last failure of the calling thread (the stand-ins' GetLastError).
uint32_t lastError();
void setLastError(uint32_t error);

// The header sections of a response (each head, interim and redirect heads
// included, and the trailer section of a chunked body) keep the answer
// bounds of answer_bounds.h: a section's size, the number of interim heads,
// the final head within its time of the request going out, the trailer
// within the same time of its start; each section has at most 5000 lines.
// Chunks are undone by answer_bounds' decoder, so a chunk's size line keeps
// its bound too. A peer past a bound fails the call with
// kInvalidServerResponse, as does a body framed by a Content-Length that is
// no decimal number (answer_bounds::contentLength) once it is read. A body
// that runs to the close fails with kConnectionAborted at a reset, and over
// TLS at any close without the peer's close_notify.

// Limits in milliseconds; 0 means no limit.
struct Timeouts {
    long connectMs = 0;
    long sendMs = 0;
    long receiveMs = 0;
};

struct Target {
    bool secure = false;
    std::string host; // UTF-8
    unsigned port = 0;
    std::string path; // request target; unsafe bytes are escaped when sent
    bool followRedirects = true; // false: a redirect is the final response
};

// One request and its response, driven from the calling thread:
//
//   Created --send()--> Sent --receiveHead()--> HeadReceived --read()/available()--> end of body
//             resolve, connect,     interim heads and             0 bytes: complete
//             TLS, request out      followed redirects skipped
//
// Any failure returns false with lastError() set; the exchange is then over.
class Exchange
{
public:
    Exchange(const std::string &agent, const Timeouts &timeouts, const std::string &verb,
             Target target);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Adds or replaces request headers from a block of "Name: value" lines
    // (CR LF or LF separated); a line with an empty value removes the header.
    void addHeaderLines(const std::string &block);

    // Resolves, connects, shakes hands and sends the request with its body.
    bool send(const char *body, size_t length);
    // Waits for the head of the final response (interim answers and followed
    // redirects are skipped).
    bool receiveHead();

    bool headReceived() const { return m_phase == Phase::HeadReceived; }
    int statusCode() const { return m_status; }
    // Header of the final response, name compared without case; a field
    // given more than once yields its values joined with ", ", as HTTP
    // combines them.
    bool header(const std::string &name, std::string *value) const;

    // Waits until body bytes are buffered or the body has ended. *count is
    // what can be read at once (0 at the end). False when the exchange failed.
    bool available(size_t *count);
    // Copies up to max body bytes, waiting for some when none are buffered.
    // *count 0 with true: the body is complete.
    bool read(char *out, size_t max, size_t *count);
    // The rest of the body handed to `sink` in the pieces libcurl receives,
    // from this thread, without a copy or a buffer of its own; true once the
    // body is whole by its framing. A sink that answers false ends the
    // exchange (kConnectionAborted). Used instead of read(), never beside it.
    using Sink = std::function<bool(const char *data, size_t length)>;
    bool receiveBody(const Sink &sink);
    // Bytes the exchange holds for the reader (tests watch it stay small).
    size_t bufferedBytes() const { return m_buffer.capacity(); }
    // The length the final head announces for a body framed by it; -1 for
    // a body in chunks, up to the close, or none.
    long long announcedLength() const { return m_announced; }
    // Why the body broke its framing or bounds (empty: it did not).
    std::string bodyFault() const { return m_bodyFault.empty() ? m_chunks.failure() : m_bodyFault; }

    // From any thread: the call under way, and every later one, fails
    // (kConnectionAborted) at once.
    void cancel();
private:
    enum class Phase { Created, Sent, HeadReceived };
    enum class Wait { Connect, Send, Receive };

    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static size_t onBody(char *data, size_t size, size_t count, void *self);
    static int onTlsContext(CURL *easy, void *context, void *self);

    bool start();
    bool connected();
    bool requestSent();
    bool bodyReady() const { return m_bufferPos < m_buffer.size() || m_done; }
    template <typename Ready> bool pump(Ready ready, Wait wait);
    void finish(int curlCode);
    bool fail(uint32_t error);
    uint32_t failure() const;
    // Notes how libcurl frames the body by a line of the head.
    void curlReads(const std::string &line);
    // Counts a header line of the current section; false past the bounds.
    bool withinSection(size_t length);
    // False when an interim head is one too many, or the final head frames
    // its body in a way this reader refuses.
    bool endOfHeaderBlock();
    // How the final head frames its body (answer_bounds::framing): chunks, a
    // length, or the close; false when it is refused at the head, or when
    // libcurl would read it by another framing than that one.
    bool frameBody();
    // Raw chunked bytes -> body bytes; false on a fault.
    bool decodeChunks(const char *data, size_t length);
    // Body bytes to the sink, or into the buffer for read(); false when the
    // sink refused them.
    bool deliver(const char *data, size_t length);

    using Clock = std::chrono::steady_clock;

    CURLM *m_multi = nullptr;
    std::mutex m_multiLock; // m_multi's making and end, against cancel()
    std::atomic<bool> m_cancelled{false};
    CURL *m_easy = nullptr;
    curl_slist *m_headerList = nullptr;
    std::string m_agent;
    Timeouts m_timeouts;
    std::string m_verb;
    Target m_target;
    std::string m_url;
    std::vector<std::pair<std::string, std::string>> m_requestHeaders;
    std::string m_body;
    char m_errorText[256] = {};

    Phase m_phase = Phase::Created;
    bool m_done = false;
    int m_result = 0; // CURLcode once m_done
    int64_t m_uploaded = 0;
    Clock::time_point m_lastActivity;

    answer_bounds::Limits m_limits; // as they were when the exchange was made
    size_t m_sectionBytes = 0;
    size_t m_sectionLines = 0;
    // The current section must end by then (none: Clock::time_point()): the
    // heads of a request from its going out, a trailer from its start.
    Clock::time_point m_sectionDeadline;
    int m_interim = 0; // interim heads of the current request
    bool m_sectionOverflow = false;

    int m_blockStatus = 0;
    std::vector<std::pair<std::string, std::string>> m_blockHeaders;
    answer_bounds::HeadFields m_blockFields; // the one rule's reading of the lines
    // How libcurl frames the body of this head, from the lines as it reads
    // them (each on its own, by its prefix): chunks, and the last length.
    bool m_curlChunked = false;
    long long m_curlLength = -1;
    bool m_headDone = false;
    int m_status = 0;
    std::vector<std::pair<std::string, std::string>> m_headers;

    // libcurl hands over the body as it came: chunks are undone here, where
    // their size lines and trailer keep the answer bounds.
    bool m_chunked = false;
    answer_bounds::ChunkDecoder m_chunks;
    long long m_announced = -1;
    // A body that runs to the close is whole at an orderly close; over TLS
    // only once the peer's close_notify came (a plain close may be anyone's
    // cut). Set from OpenSSL's callback, in this thread.
    bool m_toClose = false;
    bool m_overTls = false;
    bool m_closeNotified = false;
    std::string m_bodyFault;

    std::string m_buffer; // body bytes not read yet start at m_bufferPos
    size_t m_bufferPos = 0;
    bool m_paused = false; // libcurl holds a piece until the reader catches up
    const Sink *m_sink = nullptr; // set while receiveBody runs
    bool m_sinkRefused = false;
};

// Handles of the stand-ins. A request copies what it needs from its
// connection, which copied it from its session, so each may be closed in any
// order.
class Handle
{
public:
    virtual ~Handle();
};

class SessionHandle : public Handle
{
public:
    explicit SessionHandle(std::string agentText, Timeouts limits)
        : agent(std::move(agentText)), timeouts(limits) {}
    std::string agent;
    Timeouts timeouts;
};

class ConnectHandle : public Handle
{
public:
    ConnectHandle(const SessionHandle &session, std::string hostName, unsigned portNumber)
        : agent(session.agent), timeouts(session.timeouts), host(std::move(hostName)),
          port(portNumber) {}
    std::string agent;
    Timeouts timeouts;
    std::string host;
    unsigned port;
};

class RequestHandle : public Handle
{
public:
    RequestHandle(const ConnectHandle &connection, const std::string &verb, const std::string &path,
                  bool secure, bool followRedirects = true);
    Exchange exchange;
};

// The handle as its derived type, or null (and kInvalidHandle) when it is not one.
template <typename T> T *handleAs(Handle *handle)
{
    T *typed = dynamic_cast<T *>(handle);
    if (!typed)
        setLastError(kInvalidHandle);
    return typed;
}

// "Name: value" lines -> pairs; blank lines and lines without a colon are skipped.
std::vector<std::pair<std::string, std::string>> parseHeaderLines(const std::string &block);

} // namespace httpstack

namespace httpstack {

// Query levels shared by both stand-ins (HTTP_QUERY_* and WINHTTP_QUERY_*).
enum QueryLevel : uint32_t {
    kQueryContentLength = 5,
    kQueryStatusCode = 19,
    kQueryTransferEncoding = 63
};

// The response value of a query level as text; false and kHeaderNotFound when
// the response has none, kIncorrectHandleState before the head has arrived.
bool queryValue(const Exchange &exchange, uint32_t level, std::string *value);
// Copies text zero-terminated into a caller buffer of *length bytes, narrow
// or wide. On success *length is the bytes written without the terminator;
// when the room is short, false, kInsufficientBuffer and the bytes needed.
bool copyNarrow(const std::string &text, void *buffer, uint32_t *length);
bool copyWide(const std::string &text, void *buffer, uint32_t *length);

// The stand-ins' body read and handle close.
bool readBody(Handle *request, void *buffer, uint32_t toRead, uint32_t *read);
bool closeHandle(Handle *handle);

} // namespace httpstack
