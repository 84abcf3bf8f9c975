#pragma once

// The bounds every reader of an HTTP answer holds a peer to, in one place:
// how many interim (1xx) heads, how long until the final head, how large a
// head or a chunk's size line, and the lowest pace of everything after.
// Defaults are far beyond real traffic; a reader that crosses one fails the
// answer with the text given here. Thread-safe; no Qt, so every transport
// can use it.
//
// The pace: at least windowBytes arrive in every window of windowMs while
// the answer is open (curl's low-speed limit). A silent peer and one that
// drips a byte now and then both end within two windows; an idle limit that
// restarts on every byte would wait for ever.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#if defined(ANSWER_BOUNDS_BUILD)
#define ANSWER_BOUNDS_EXPORT __attribute__((visibility("default")))
#else
#define ANSWER_BOUNDS_EXPORT
#endif

namespace answer_bounds {

using Clock = std::chrono::steady_clock;

struct Limits {
    int maxInterim = 10;               // interim heads before the final one
    long long headMs = 60000;          // from the request sent to the final head's end
    long long headBytes = 64 * 1024;   // one head; also a chunked body's trailer
    long long headLines = 5000;        // lines of a head or a trailer
    long long sizeLineBytes = 4096;    // a chunk's size line, extensions included
    long long windowMs = 60000;        // the pace is judged over windows this long
    long long windowBytes = 1024;      // at least this much arrives in each
    long long answerBytes = 16LL * 1024 * 1024;   // a body kept in memory
};

ANSWER_BOUNDS_EXPORT Limits limits();
// Tests only: every reader started afterwards holds these.
ANSWER_BOUNDS_EXPORT void setLimitsForTest(const Limits& limits);
ANSWER_BOUNDS_EXPORT void resetLimitsForTest();
// Tests only: the shipped bounds, with the head's time and the pace's window
// lowered where given (> 0).
ANSWER_BOUNDS_EXPORT void setTimesForTest(long long headMs, long long windowMs);

// Why an answer was given up.
ANSWER_BOUNDS_EXPORT std::string tooManyInterim(const Limits& l);
ANSWER_BOUNDS_EXPORT std::string headTooLate(const Limits& l);
ANSWER_BOUNDS_EXPORT std::string headTooLarge(const Limits& l);
ANSWER_BOUNDS_EXPORT std::string sizeLineTooLong(const Limits& l);
ANSWER_BOUNDS_EXPORT std::string trailerTooLarge(const Limits& l);
ANSWER_BOUNDS_EXPORT std::string trailerTooLate(const Limits& l);
ANSWER_BOUNDS_EXPORT std::string answerTooLarge(long long cap);

// The body length that an answer's Content-Length fields announce (every
// value, joined by commas): one decimal number, digits only, or a list of
// equal ones, as repeated fields read. -1 for anything else ("0x5", "1e1",
// "+5", "", "5, 10", a number past 2^63 - 1): the body's end is then unknown
// and the answer is refused, never read by a guess.
ANSWER_BOUNDS_EXPORT long long contentLength(const std::string& values);
ANSWER_BOUNDS_EXPORT std::string lengthUnreadable();

// Obsolete line folding: a head's line that starts with a blank or a tab
// continues the field before it, and its value is joined to that field's
// value with one blank (what a recipient must do with it). A length folded
// onto a second line ("5", then " 10") so reads "5 10": no length.
ANSWER_BOUNDS_EXPORT bool continuesField(const char* line, std::size_t size);
// `value` with the folded `line` (its line end removed) joined to it.
ANSWER_BOUNDS_EXPORT void joinFolded(std::string& value, const char* line, std::size_t size);

// The fields of one head, line by line, by the one rule of every reader
// (the socket transport, the web API's downloads, and the readers on
// libcurl, which sees the same lines):
// - "name: value": a field; its value without the blanks around it. A line
//   without a ':', or whose name is empty or holds a blank or a tab
//   ("Content-Length : 5"), is no field and is passed over, as libcurl
//   passes it over;
// - a folded line (see continuesField) continues the field before it, and
//   is passed over after a line that was none; with no line before it, or
//   when it continues a Content-Length or a Transfer-Encoding, the head is
//   refused: libcurl reads a framing field from its first line alone
//   ("Content-Length:" then " 5" is no length to it, "Transfer-Encoding:"
//   then " chunked" no chunks), so such a head would be framed one way by
//   one reader and another way by another.
// Not thread-safe: one reader owns it, and starts a new one at each head.
class ANSWER_BOUNDS_EXPORT HeadFields {
public:
    enum class Kind { Field, Folded, None, Refused };
    // One line after the status line, its line end (LF, and a CR before
    // it) removed. Field: *name and *value are set; Folded: *value is the
    // text to join to the last field (joinFolded); Refused: *value is why.
    Kind line(const char* data, std::size_t size, std::string* name, std::string* value);

private:
    enum class Last { Nothing, Field, Framing, None };
    Last m_last = Last::Nothing;
};

// Whether a field name (any case) frames an answer's body: Content-Length
// or Transfer-Encoding.
ANSWER_BOUNDS_EXPORT bool isFramingField(const std::string& name);
ANSWER_BOUNDS_EXPORT std::string foldedWithoutField();
ANSWER_BOUNDS_EXPORT std::string foldedFraming();

// How an answer's body ends, from every Transfer-Encoding value and every
// Content-Length value of its head (each joined by commas; null when the
// head has none), by the one rule of every reader:
// - no body (bodyless: an answer to HEAD, a 204 or a 304);
// - codings given: each readable (transferCodingsReadable), "chunked" last:
//   by its chunks, any length beside it aside; codings of "identity" alone:
//   up to the close, and refused beside a Content-Length (which a reader on
//   libcurl would read the body by instead);
// - else a length: one decimal number (contentLength), else refused;
// - else up to the close.
struct ANSWER_BOUNDS_EXPORT Framing {
    enum class Kind { NoBody, Length, Chunked, ToClose, Refused };
    enum class Fault { None, Coding, Length, CodingBesideLength };
    Kind kind = Kind::ToClose;
    Fault fault = Fault::None;
    long long length = -1;   // of a Length body
    std::string why;         // of a refusal
};
ANSWER_BOUNDS_EXPORT Framing framing(const std::string* codings, const std::string* lengths, bool bodyless);

// The transfer codings of an answer (every Transfer-Encoding value, joined
// by commas) that a reader can take: each is "identity", or "chunked" as
// the last. A body in any other coding would be stored still coded, or has
// no end a reader could tell.
ANSWER_BOUNDS_EXPORT bool transferCodingsReadable(const std::string& codings);

// The pace of one answer. Not thread-safe: one reader owns it.
class ANSWER_BOUNDS_EXPORT Pace {
public:
    explicit Pace(const Limits& l = limits(), Clock::time_point now = Clock::now());
    void arrived(std::size_t bytes) { m_bytes += bytes; }
    // Empty while the pace holds, else why not; each full window that
    // passed is judged and a new one begins.
    std::string check(Clock::time_point now = Clock::now());
    // Time left in the current window, for a reader that waits.
    long long msLeft(Clock::time_point now = Clock::now()) const;

private:
    Limits m_limits;
    Clock::time_point m_windowStart;
    unsigned long long m_bytes = 0;
};

// Undoes the chunked transfer coding of a body, the one decoder of every
// reader. A size line (extensions and line end included) and the trailer
// hold their bounds however the bytes arrive; the trailer must also be whole
// within the head's time of its start. Lines end in LF, a CR before it is
// dropped. Not thread-safe: one reader owns it.
//
//   Size --n>0--> Data --n bytes--> DataEnd (empty line) --> Size
//     \--n=0--> Trailer --empty line--> Done        any fault --> Failed
class ANSWER_BOUNDS_EXPORT ChunkDecoder {
public:
    enum class Fault { None, SizeLine, Framing, Trailer };
    using Sink = std::function<void(const char* data, std::size_t size)>;

    explicit ChunkDecoder(const Limits& l = limits());
    // Takes coded bytes and hands their data bytes to sink. Returns how many
    // were used: all, unless the body ended or failed within them.
    std::size_t feed(const char* data, std::size_t size, const Sink& sink);
    bool done() const { return m_state == State::Done; }
    bool failed() const { return m_state == State::Failed; }
    Fault fault() const { return m_fault; }
    // Why it failed (empty while it has not).
    const std::string& failure() const { return m_failure; }
    // While the trailer is under way, when it must be whole; else none.
    Clock::time_point trailerDeadline() const;

private:
    enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
    void lineEnded();
    void fail(Fault fault, std::string why);

    Limits m_limits;
    State m_state = State::Size;
    Fault m_fault = Fault::None;
    std::string m_failure;
    unsigned long long m_left = 0;   // of the current chunk's data
    std::string m_line;              // the framing line so far
    long long m_trailerBytes = 0;
    long long m_trailerLines = 0;
    Clock::time_point m_trailerDeadline;
};

}  // namespace answer_bounds
