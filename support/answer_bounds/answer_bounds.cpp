/*
 * Holds the process-wide Limits behind a mutex and turns them into failure texts. It also reads a
 * head's Content-Length and Transfer-Encoding values to decide how a body ends, times an answer's
 * pace in fixed windows, and undoes the chunked coding. HeadFields::line remembers what the
 * previous line was, so it can judge a folded line. framing relies on transferCodingsReadable and
 * contentLength. ChunkDecoder::feed gathers each framing line across pieces and hands the whole
 * line to lineEnded, which moves the state. Pace and ChunkDecoder copy the Limits when they are
 * built, so later setLimitsForTest calls do not reach them.
 */
#include "answer_bounds.h"

#include <vector>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

namespace answer_bounds {

namespace {
std::mutex g_lock;
Limits g_limits;
}  // namespace

Limits limits()
{
    std::lock_guard<std::mutex> lock(g_lock);
    // The copy is taken under the lock, so a reader never sees a Limits that a test is halfway
    // through writing.
    return g_limits;
}

void setLimitsForTest(const Limits& l)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_limits = l;
}

void resetLimitsForTest()
{
    setLimitsForTest(Limits());
}

void setTimesForTest(long long headMs, long long windowMs)
{
    // Starts from the defaults rather than the current limits, so any earlier test setting is
    // dropped; a value of zero or below keeps the default.
    Limits l;
    if (headMs > 0)
        l.headMs = headMs;
    if (windowMs > 0)
        l.windowMs = windowMs;
    setLimitsForTest(l);
}

std::string tooManyInterim(const Limits& l)
{
    return "more than " + std::to_string(l.maxInterim) + " interim answers";
}

std::string headTooLate(const Limits& l)
{
    return "no whole answer head within " + std::to_string(l.headMs) + " ms";
}

std::string headTooLarge(const Limits& l)
{
    return "answer head above " + std::to_string(l.headBytes) + " bytes";
}

std::string sizeLineTooLong(const Limits& l)
{
    return "chunk size line above " + std::to_string(l.sizeLineBytes) + " bytes";
}

long long contentLength(const std::string& values)
{
    long long length = -1;
    // The test is <= rather than <, so an empty item after a final comma is still visited and
    // refused. For example, "5, 5" gives 5, while "5,10", "5," and "" all give -1.
    for (std::size_t from = 0; from <= values.size();) {
        std::size_t comma = values.find(',', from);
        if (comma == std::string::npos)
            comma = values.size();
        std::size_t first = values.find_first_not_of(" \t", from);
        std::size_t end = comma;
        while (end > from && (values[end - 1] == ' ' || values[end - 1] == '\t'))
            --end;
        // Catches an empty or all-blank item, including the case where find_first_not_of ran past
        // the comma into the next item.
        if (first == std::string::npos || first >= end)
            return -1;
        long long item = 0;
        for (; first < end; ++first) {
            const char c = values[first];
            // Refuses before multiplying, so item * 10 + digit can never pass LLONG_MAX.
            if (c < '0' || c > '9' || item > (LLONG_MAX - (c - '0')) / 10)
                return -1;
            item = item * 10 + (c - '0');
        }
        if (length >= 0 && item != length)
            return -1;
        length = item;
        from = comma + 1;
    }
    return length;
}

std::string lengthUnreadable()
{
    return "answer with an unreadable Content-Length";
}

bool continuesField(const char* line, std::size_t size)
{
    return size > 0 && (line[0] == ' ' || line[0] == '\t');
}

void joinFolded(std::string& value, const char* line, std::size_t size)
{
    std::size_t from = 0;
    // Strips leading blanks and trailing blanks, CR and LF, then joins with one blank. For
    // example, value "a" and line "  b\r\n" give "a b".
    while (from < size && (line[from] == ' ' || line[from] == '\t'))
        ++from;
    while (size > from && (line[size - 1] == ' ' || line[size - 1] == '\t' || line[size - 1] == '\r' || line[size - 1] == '\n'))
        --size;
    value.append(" ").append(line + from, size - from);
}

namespace {

bool sameNoCase(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool isFramingField(const std::string& name)
{
    return sameNoCase(name, "Content-Length") || sameNoCase(name, "Transfer-Encoding");
}

std::string foldedWithoutField()
{
    return "a folded line with no field before it";
}

std::string foldedFraming()
{
    return "a Content-Length or Transfer-Encoding folded onto a second line";
}

HeadFields::Kind HeadFields::line(const char* data, std::size_t size, std::string* name, std::string* value)
{
    // Both outputs are emptied first, so a None result leaves them empty.
    name->clear();
    value->clear();
    if (continuesField(data, size)) {
        switch (m_last) {
        case Last::Nothing: *value = foldedWithoutField(); return Kind::Refused;
        case Last::Framing: *value = foldedFraming(); return Kind::Refused;
        // The line before was not a field, so the fold is passed over; m_last stays None, so
        // further folds are passed over too.
        case Last::None: return Kind::None;
        // m_last stays Field, so several folded lines in a row all continue the same field.
        case Last::Field: value->assign(data, size); return Kind::Folded;
        }
    }
    // memchr is not called on an empty line.
    const char* colon = size > 0 ? static_cast<const char*>(std::memchr(data, ':', size)) : nullptr;
    const std::size_t at = colon ? std::size_t(colon - data) : 0;
    // A line with no colon, an empty name, or a blank before the colon is not a field; marking it
    // None makes any folds after it be ignored.
    if (!colon || at == 0 || std::memchr(data, ' ', at) || std::memchr(data, '\t', at)) {
        m_last = Last::None;
        return Kind::None;
    }
    name->assign(data, at);
    std::size_t first = at + 1;
    std::size_t end = size;
    while (first < end && (data[first] == ' ' || data[first] == '\t'))
        ++first;
    while (end > first && (data[end - 1] == ' ' || data[end - 1] == '\t' || data[end - 1] == '\r'))
        --end;
    value->assign(data + first, end - first);
    // Remembering a framing field makes a fold right after it be refused.
    m_last = isFramingField(*name) ? Last::Framing : Last::Field;
    return Kind::Field;
}

Framing framing(const std::string* codings, const std::string* lengths, bool bodyless)
{
    Framing f;
    // The order decides precedence: bodyless wins over everything, and codings win over lengths.
    if (bodyless) {
        f.kind = Framing::Kind::NoBody;
        return f;
    }
    if (codings) {
        if (!transferCodingsReadable(*codings)) {
            f.kind = Framing::Kind::Refused;
            f.fault = Framing::Fault::Coding;
            f.why = "answer in a transfer coding that cannot be read";
            return f;
        }
        // transferCodingsReadable already allows "chunked" only in last place, so only the last
        // item is checked. "identity, chunked" gives Chunked; "identity" with a length is refused.
        const std::size_t comma = codings->rfind(',');
        std::string last = codings->substr(comma == std::string::npos ? 0 : comma + 1);
        // std::min turns an all-blank item's npos into erasing the whole string; on the next line,
        // npos + 1 is 0, which also erases everything.
        last.erase(0, std::min(last.size(), last.find_first_not_of(" \t")));
        last.erase(last.find_last_not_of(" \t") + 1);
        if (sameNoCase(last, "chunked")) {
            f.kind = Framing::Kind::Chunked;
            return f;
        }
        if (lengths) {
            f.kind = Framing::Kind::Refused;
            f.fault = Framing::Fault::CodingBesideLength;
            f.why = "answer with a Content-Length beside a Transfer-Encoding without chunks";
            return f;
        }
        f.kind = Framing::Kind::ToClose;
        return f;
    }
    if (lengths) {
        f.length = contentLength(*lengths);
        if (f.length < 0) {
            f.kind = Framing::Kind::Refused;
            f.fault = Framing::Fault::Length;
            f.why = lengthUnreadable();
            return f;
        }
        f.kind = Framing::Kind::Length;
        return f;
    }
    f.kind = Framing::Kind::ToClose;
    return f;
}

bool transferCodingsReadable(const std::string& codings)
{
    std::vector<std::string> items;
    // Empty items, as in "chunked," or "", are kept as "" and fail below. "chunked, identity"
    // fails because chunked is not last.
    for (std::size_t from = 0; from <= codings.size();) {
        std::size_t comma = codings.find(',', from);
        if (comma == std::string::npos)
            comma = codings.size();
        std::string item = codings.substr(from, comma - from);
        const std::size_t first = item.find_first_not_of(" \t");
        const std::size_t last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        for (char& c : item)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        items.push_back(item);
        from = comma + 1;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == "identity" || (items[i] == "chunked" && i + 1 == items.size()))
            continue;
        return false;
    }
    return true;
}

std::string trailerTooLarge(const Limits& l)
{
    return "chunk trailer above " + std::to_string(l.headBytes) + " bytes";
}

std::string trailerTooLate(const Limits& l)
{
    return "no whole chunk trailer within " + std::to_string(l.headMs) + " ms";
}

std::string answerTooLarge(long long cap)
{
    return "Answer larger than " + std::to_string(cap) + " bytes";
}

Pace::Pace(const Limits& l, Clock::time_point now) : m_limits(l), m_windowStart(now) {}

std::string Pace::check(Clock::time_point now)
{
    const auto window = std::chrono::milliseconds(m_limits.windowMs);
    // Nothing is judged until a full window has passed. No bytes and too few bytes give different
    // texts.
    if (now - m_windowStart < window)
        return std::string();
    if (m_bytes == 0)
        return "no progress of the answer for " + std::to_string(m_limits.windowMs) + " ms";
    if (m_bytes < static_cast<unsigned long long>(m_limits.windowBytes))
        return "answer slower than " + std::to_string(m_limits.windowBytes) + " bytes in "
            + std::to_string(m_limits.windowMs) + " ms";
    // The next window starts at now, not at the end of the old window, and its count starts from
    // zero.
    m_windowStart = now;
    m_bytes = 0;
    return std::string();
}

long long Pace::msLeft(Clock::time_point now) const
{
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_windowStart).count();
    return passed >= m_limits.windowMs ? 0 : m_limits.windowMs - passed;
}

ChunkDecoder::ChunkDecoder(const Limits& l) : m_limits(l) {}

Clock::time_point ChunkDecoder::trailerDeadline() const
{
    // A default time_point means there is no deadline.
    return m_state == State::Trailer ? m_trailerDeadline : Clock::time_point();
}

void ChunkDecoder::fail(Fault fault, std::string why)
{
    m_state = State::Failed;
    m_fault = fault;
    m_failure = std::move(why);
    // The partial line is dropped so nothing is kept after a failure.
    m_line.clear();
}

std::size_t ChunkDecoder::feed(const char* data, std::size_t size, const Sink& sink)
{
    std::size_t pos = 0;
    while (pos < size && m_state != State::Done && m_state != State::Failed) {
        if (m_state == State::Data) {
            // Takes the smaller of the chunk's remaining bytes and the piece's remaining bytes, so
            // a chunk can span many feeds.
            const std::size_t n = std::size_t(std::min<unsigned long long>(m_left, size - pos));
            sink(data + pos, n);
            pos += n;
            m_left -= n;
            if (m_left == 0)
                m_state = State::DataEnd;
            continue;
        }
        const bool trailer = m_state == State::Trailer;
        // The deadline is checked here only when bytes arrive; trailerDeadline lets a waiting
        // reader give up without them.
        if (trailer && Clock::now() > m_trailerDeadline) {
            fail(Fault::Trailer, trailerTooLate(m_limits));
            break;
        }
        // A framing line has its cap whether its end came in this piece or not.
        const void* eol = std::memchr(data + pos, '\n', size - pos);
        const std::size_t take = eol ? std::size_t(static_cast<const char*>(eol) - (data + pos)) + 1 : size - pos;
        // The cap counts bytes before the line ends. For example, with sizeLineBytes 4096, 4000
        // bytes already held and 200 more with no LF give 4200, which fails at once. The trailer's
        // cap covers the whole trailer, not a single line.
        if (trailer ? m_trailerBytes + static_cast<long long>(take) > m_limits.headBytes
                    : static_cast<long long>(m_line.size() + take) > m_limits.sizeLineBytes) {
            if (trailer)
                fail(Fault::Trailer, trailerTooLarge(m_limits));
            else
                fail(Fault::SizeLine, sizeLineTooLong(m_limits));
            break;
        }
        if (trailer)
            m_trailerBytes += static_cast<long long>(take);
        m_line.append(data + pos, take);
        pos += take;
        // With no LF, the partial line stays in m_line for the next feed.
        if (!eol)
            break;
        // Drops the LF and then an optional CR.
        m_line.pop_back();
        if (!m_line.empty() && m_line.back() == '\r')
            m_line.pop_back();
        lineEnded();
        m_line.clear();
    }
    // The result is less than size when the body is done or failed partway through a piece; bytes
    // after the last empty line are not used.
    return pos;
}

void ChunkDecoder::lineEnded()
{
    switch (m_state) {
    case State::Size: {
        // Hex digits only: no sign, no "0x", no blank before them; then
        // blanks and extensions.
        std::size_t pos = 0;
        m_left = 0;
        for (; pos < m_line.size() && std::isxdigit(static_cast<unsigned char>(m_line[pos])); ++pos) {
            // If the top byte is set, one more hex digit would overflow 64 bits. Leading zeros
            // keep m_left at zero and are always allowed.
            if (m_left >> 56)
                return fail(Fault::Framing, "unreadable chunk size");
            const char c = char(std::tolower(static_cast<unsigned char>(m_line[pos])));
            m_left = m_left * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        const std::size_t rest = m_line.find_first_not_of(" \t", pos);
        // There must be at least one digit, and after the digits only blanks, then either nothing
        // or a ';' that starts the extensions.
        if (pos == 0 || (rest != std::string::npos && m_line[rest] != ';'))
            return fail(Fault::Framing, "unreadable chunk size");
        if (m_left == 0) {
            // A zero size ends the data and starts the trailer's clock.
            m_state = State::Trailer;
            m_trailerDeadline = Clock::now() + std::chrono::milliseconds(m_limits.headMs);
        } else {
            m_state = State::Data;
        }
        break;
    }
    case State::DataEnd:
        // The data must be followed by an empty line; any other text means the chunk ran past its
        // size.
        if (!m_line.empty())
            return fail(Fault::Framing, "chunk longer than its size");
        m_state = State::Size;
        break;
    case State::Trailer:
        // Each non-empty trailer line is counted; with headLines 5000, the 5000th such line fails.
        if (m_line.empty())
            m_state = State::Done;
        else if (++m_trailerLines >= m_limits.headLines)
            fail(Fault::Trailer, trailerTooLarge(m_limits));
        break;
    default:
        break;
    }
}

}  // namespace answer_bounds
