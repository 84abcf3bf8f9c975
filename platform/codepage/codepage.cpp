/*
 * Converts text among UTF-8, wide text that holds one code point per wchar_t, UTF-16 and code page
 * 936. Every UTF-8 decode goes through decodeUtf8, which hands each code point to a callback:
 * toWide stores it as one wchar_t, and utf8ToUtf16 splits values above U+FFFF into surrogate
 * pairs. Every UTF-8 encode goes through appendUtf8, which writes U+FFFD for any value that is not
 * a valid code point. The code page 936 routines open their own iconv converter on each call and
 * close it before returning, so calls share no state.
 */
#include "codepage.h"

#include <cerrno>
#include <cwchar>

#include <iconv.h>

namespace codepage {

namespace {

// Emitted once for each malformed UTF-8 sequence, and written in place of each invalid code point.
const char32_t kReplacement = 0xFFFD;

// Rejects values above U+10FFFF and the surrogate range 0xD800 to 0xDFFF, neither of which is a
// character that UTF-8 may carry.
bool isValidCodePoint(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Writes 1 to 4 bytes chosen by the value's range; e.g. 0xE9 is below 0x800, so it gives 0xC0|3 =
// 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string &out, char32_t c)
{
    if (!isValidCodePoint(c))
        c = kReplacement;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Calls emit(code point) for each character of the UTF-8 text; malformed
// sequences give one U+FFFD each.
template <typename Emit>
void decodeUtf8(const char *text, size_t length, Emit emit)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            emit(char32_t(lead));
            ++i;
            continue;
        }
        int more;
        char32_t c;
        char32_t minimum;
        // The lead's high bits give the number of continuation bytes, and its low bits start the
        // value; minimum is the smallest value that needs this length, so overlong forms can be
        // caught below.
        if ((lead & 0xE0) == 0xC0) {
            more = 1; c = lead & 0x1F; minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2; c = lead & 0x0F; minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3; c = lead & 0x07; minimum = 0x10000;
        } else {
            // A continuation byte, or a byte of 0xF8 and above, cannot start a sequence: it gives
            // one U+FFFD and consumes one byte.
            emit(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        // Stops early at the end of the text, or at the first byte that is not of the form
        // 10xxxxxx.
        for (; j < length && j <= i + more; ++j) {
            if ((s[j] & 0xC0) != 0x80)
                break;
            c = (c << 6) | (s[j] & 0x3F);
        }
        // Rejects a short sequence, an overlong form (0xC0 0xAF builds 0x2F, which is below the
        // minimum of 0x80), a surrogate, and a value above U+10FFFF from a lead of 0xF5 to 0xF7.
        if (j != i + 1 + more || c < minimum || !isValidCodePoint(c)) {
            // Resynchronise on the first byte that is not part of the sequence.
            emit(kReplacement);
            i = j;
            continue;
        }
        emit(c);
        i = j;
    }
}

} // namespace

std::wstring toWide(const char *text, size_t length)
{
    std::wstring out;
    // Each input byte yields at most one code point, so length is an upper bound on the result.
    out.reserve(length);
    decodeUtf8(text, length, [&out](char32_t c) { out += wchar_t(c); });
    return out;
}

std::wstring toWide(const std::string &text)
{
    return toWide(text.data(), text.size());
}

std::wstring toWide(const char *text)
{
    // A null pointer gives an empty text; otherwise the text ends at its first NUL, so an embedded
    // NUL needs the overload that takes a length.
    return text ? toWide(text, std::char_traits<char>::length(text)) : std::wstring();
}

std::string toNarrow(const wchar_t *text, size_t length)
{
    std::string out;
    out.reserve(length);
    // Each wchar_t is taken as a code point; appendUtf8 turns a surrogate or an out-of-range value
    // into U+FFFD.
    for (size_t i = 0; i < length; ++i)
        appendUtf8(out, char32_t(text[i]));
    return out;
}

std::string toNarrow(const std::wstring &text)
{
    return toNarrow(text.data(), text.size());
}

std::string toNarrow(const wchar_t *text)
{
    return text ? toNarrow(text, std::wcslen(text)) : std::string();
}

std::string utf16ToUtf8(const char16_t *text, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            // A high surrogate joins the next unit only if that unit is a low surrogate; e.g.
            // 0xD801 0xDC37 gives 0x10000 + (0x1 << 10) + 0x37 = 0x10437.
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        appendUtf8(out, c); // a lone surrogate becomes U+FFFD
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string &text)
{
    return utf16ToUtf8(text.data(), text.size());
}

std::u16string utf8ToUtf16(const char *text, size_t length)
{
    std::u16string out;
    // Never more units than input bytes: a four-byte sequence gives two units.
    out.reserve(length);
    decodeUtf8(text, length, [&out](char32_t c) {
        // e.g. 0x10437 minus 0x10000 is 0x437, which gives 0xD800 + 0x1 = 0xD801 and 0xDC00 + 0x37
        // = 0xDC37.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    });
    return out;
}

std::u16string utf8ToUtf16(const std::string &text)
{
    return utf8ToUtf16(text.data(), text.size());
}

std::string utf16ToCp936(const char16_t *text, size_t length)
{
    // Empty input returns before iconv_open, so it gives an empty result even where no converter
    // can be opened.
    std::string out;
    if (length == 0)
        return out;
    // A converter of our own per call: no process-wide locale is touched.
    iconv_t cd = iconv_open("CP936", "UTF-16LE");
    // With no converter on this system the result is empty, not an error.
    if (cd == iconv_t(-1))
        return out;
    std::string in;
    in.reserve(length * 2);
    // Lays out each unit low byte first by hand, to match the "UTF-16LE" source encoding whatever
    // the host's byte order.
    for (size_t i = 0; i < length; ++i) {
        in += char(text[i] & 0xFF);
        in += char(text[i] >> 8);
    }
    char *inPtr = &in[0];
    size_t inLeft = in.size();
    // Two bytes per unit covers any CP936 character; if iconv still runs out of room it reports
    // E2BIG, and the loop appends the buffer and calls again from where the input stopped.
    std::string buffer(length * 2 + 8, '\0');
    for (;;) {
        char *outPtr = &buffer[0];
        size_t outLeft = buffer.size();
        const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Keeps what was converted before any stop, so the result is the prefix before the first
        // failure.
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc != size_t(-1) || errno != E2BIG)
            break; // done, or stopped before a character without a GBK form
    }
    iconv_close(cd);
    return out;
}

std::string utf16ToCp936(const std::u16string &text)
{
    return utf16ToCp936(text.data(), text.size());
}

std::string cp936ToUtf8(const std::string &text)
{
    std::string out;
    if (text.empty())
        return out;
    iconv_t cd = iconv_open("UTF-8", "CP936");
    if (cd == iconv_t(-1))
        return out;
    // iconv takes a non-const input pointer, so the text is copied first.
    std::string in = text;
    char *inPtr = &in[0];
    size_t inLeft = in.size();
    // Three UTF-8 bytes per input byte leaves room for any character; if E2BIG still comes, it
    // only costs another round.
    std::string buffer(in.size() * 3 + 8, '\0');
    while (inLeft > 0) {
        char *outPtr = &buffer[0];
        size_t outLeft = buffer.size();
        const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc != size_t(-1))
            break;
        // The output buffer filled up: append it and carry on from the same input position.
        if (errno == E2BIG)
            continue;
        out += "\xEF\xBF\xBD"; // EILSEQ or a cut sequence at the end
        // Skips the one offending byte and resumes; a text ending in a lone lead byte gives the
        // text before it, then EINVAL, then U+FFFD, and inLeft reaches 0.
        ++inPtr;
        --inLeft;
    }
    iconv_close(cd);
    return out;
}

} // namespace codepage
