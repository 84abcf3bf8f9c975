#pragma once

#include "HttpHeader.h"
#include "IWebClient.h"

#include "answer_bounds.h"

#include <cstddef>
#include <new>
#include <string>

// A failure inside an operation; caught at the operation's boundary, where its
// number becomes the object's error number. Number 0 fails without a number.
struct WebClientFailure {
    int code;
};

[[noreturn]] inline void failWith(int code)
{
    throw WebClientFailure{code};
}

// How a response marks the end of its body, from its Content-Length and
// Transfer-Encoding fields (null when absent). A coding decides over any
// length beside it; a length is read by answer_bounds::contentLength.
struct BodyFraming {
    bool chunked = false;
    bool hasLength = false;
    bool lengthValid = false;
    unsigned long long length = 0;

    BodyFraming(const std::string *contentLength, const std::string *transferEncoding);
    // The body runs to a known length.
    bool byLength() const { return hasLength && !chunked; }
};

// Whether the last transfer coding of a Transfer-Encoding value is "chunked".
bool chunkedLast(const std::string &codings);

// The largest body a request keeps in memory: QOR_WEBCLIENT_MAX_BODY bytes
// when that is set to a positive number, else 32 MiB.
size_t requestBodyCap();

// The largest body a memory download keeps.
const size_t kMemoryDownloadCap = 8388608;

// A memory download's body: one malloc'ed block, handed to the caller as it
// is. An announced length above the cap is refused before a byte is read
// (12); a body without one grows to the cap at most, so memory stays near
// what the body holds. Lives with its download.
class MemoryBody
{
public:
    explicit MemoryBody(size_t cap) : m_cap(cap) {}
    ~MemoryBody();
    MemoryBody(const MemoryBody &) = delete;
    MemoryBody &operator=(const MemoryBody &) = delete;

    // Room for the announced length (-1: none announced).
    void begin(long long length);
    void reserve(size_t size) { begin((long long)size); }
    void append(const char *data, size_t size); // past the cap: 12
    size_t size() const { return m_size; }
    // Room for size bytes at the end, for a receive to fill without a copy;
    // null when that would need the block to grow.
    char *room(size_t size) { return m_size + size <= m_capacity ? m_data + m_size : nullptr; }
    void filled(size_t size) { m_size += size; }
    // The block (never null) and its size; the caller frees it.
    char *take(unsigned *size);

private:
    void grow(size_t needed);

    const size_t m_cap;
    char *m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Reads a whole body through read(buffer, room, &count) -> bool (false: the
// read failed; count 0: the end) into out (a std::string or a MemoryBody): a
// failed read, or a body that misses its known length, fails with 8; a known
// length above cap with 12 before anything is read, a body that grows past
// it with 12. The caller has refused an unreadable length before.
template <typename Read, typename Out>
void readWholeBody(Read read, const BodyFraming &framing, size_t cap, Out *out)
{
    if (framing.byLength()) {
        if (framing.length > cap)
            failWith(HIE_TOO_LARGE);
        out->reserve(size_t(framing.length));
    }
    char piece[64 * 1024];
    for (;;) {
        unsigned count = 0;
        if (!read(piece, unsigned(sizeof piece), &count))
            failWith(HIE_BODY_LENGTH);
        if (count == 0)
            break;
        if (out->size() + count > cap)
            failWith(HIE_TOO_LARGE);
        out->append(piece, count);
    }
    if (framing.byLength() && out->size() != framing.length)
        failWith(HIE_BODY_LENGTH);
}

// What every transport object holds and the operations they share. Lives
// with its object; used by one thread at a time.
template <typename Interface> class WebClientCommon : public Interface
{
public:
    void SetDownloadCallback(DownloadProgressCallback *callback, int userValue) override
    {
        m_callback = callback;
        m_userValue = userValue;
    }

    int GetErrorCode() override { return m_error; }

    void AddHeader(const char *name, const char *value) override
    {
        if (name && *name && value && *value)
            m_header.addField(name, value);
    }

    int GetHttpCode() override { return m_httpCode; }

protected:
    void report(int state, double total, double done)
    {
        if (m_callback)
            m_callback->OnDownloadProgress(m_userValue, state, total, done);
    }

    // Runs one operation: true when it ran through, false after a failure,
    // whose number (if any) is kept. No exception leaves.
    template <typename Body> bool guarded(Body body)
    {
        try {
            body();
            return true;
        } catch (const WebClientFailure &failure) {
            if (failure.code != HIE_NONE)
                m_error = failure.code;
        } catch (const std::bad_alloc &) {
            m_error = HIE_TOO_LARGE;
        } catch (...) {
            m_error = HIE_OPEN;
        }
        return false;
    }

    // The body's lowest pace (answer_bounds.h), from its head on: a peer that
    // drips fails the read as a broken one does (8).
    void startPace() { m_pace = answer_bounds::Pace(answer_bounds::limits()); }
    void paced(unsigned long long count)
    {
        m_pace.arrived(size_t(count));
        if (!m_pace.check().empty())
            failWith(HIE_BODY_LENGTH);
    }

    int m_httpCode = 0;
    int m_error = HIE_NONE;
    answer_bounds::Pace m_pace;
    CHttpHeader m_header;
    DownloadProgressCallback *m_callback = nullptr;
    int m_userValue = 0;
};
