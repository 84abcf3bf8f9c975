/*
 * Converts text between UTF-16, UTF-8 and code page 936 through the codepage helpers, edits
 * strings for paths and log lines, and reads a whole file as UTF-8. Both UTF-16 sources are cut at
 * their first zero unit before conversion. Utf8ToWide stops at the first zero byte through strlen.
 * ReadUtf8File converts the bytes with their explicit length instead, so zero bytes in a file
 * survive.
 */
#include "text_helpers.h"

#include "codepage.h"
#include "minwin.h"

#include <cstdio>
#include <cstring>

namespace {

// Cuts at the first U+0000, as a fixed wide buffer carries its terminator; text without one comes
// back whole, e.g. u"ab\0cd" gives u"ab".
std::u16string upToZero(const std::u16string &text)
{
    const size_t zero = text.find(char16_t(0));
    return zero == std::u16string::npos ? text : text.substr(0, zero);
}

} // namespace

std::string WideToUtf8(const std::u16string &text)
{
    return codepage::utf16ToUtf8(upToZero(text));
}

std::u16string Utf8ToWide(const std::string &text)
{
    // strlen on c_str stops at the first zero byte, so a std::string holding "ab\0cd" (five bytes)
    // converts as "ab".
    return codepage::utf8ToUtf16(text.c_str(), std::strlen(text.c_str()));
}

std::string WideToCp936(const std::u16string &text)
{
    return codepage::utf16ToCp936(upToZero(text));
}

bool HasInvalidPathChar(const std::u16string &text)
{
    // Any one of these ten characters makes the text invalid; an empty string holds none and
    // passes.
    return text.find_first_of(u"\\/:*?\"<>|%") != std::u16string::npos;
}

std::u16string RemoveChars(const std::u16string &text, const std::u16string &set)
{
    std::u16string out = text;
    // Each character of `set` is erased everywhere before the next one is looked at, e.g. u"a:b:c"
    // with u":" gives u"abc"; an empty set returns the text unchanged.
    for (char16_t c : set) {
        size_t at;
        while ((at = out.find(c)) != std::u16string::npos)
            out.erase(at, 1);
    }
    return out;
}

std::u16string TrimBlanks(const std::u16string &text)
{
    // Only U+0020 counts as blank, so tabs and other spaces stay; empty or all-blank text gives
    // "".
    const size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string::npos)
        return std::u16string();
    const size_t last = text.find_last_not_of(u' ');
    // A non-blank exists here, so last >= first; e.g. "  ab " gives first 2, last 3 and substr(2,
    // 2) = "ab".
    return text.substr(first, last - first + 1);
}

std::string EscapeControlChars(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    char hex[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The following byte, or 0 at the end, lets the two-byte UTF-8 form of a C1 control be
        // recognised; a lone 0xC2 at the end is copied unchanged.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) { // U+0080 to U+009F in UTF-8
            std::snprintf(hex, sizeof hex, "\\u%04X", next);
            out += hex;
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::u16string ReadUtf8File(const std::string &path)
{
    // _SH_DENYNO denies other processes neither reading nor writing, so a file another program
    // holds open can still be read.
    FILE *f = _fsopen(path.c_str(), "rb", _SH_DENYNO);
    if (!f)
        return std::u16string();
    std::string bytes;
    char buffer[1 << 14];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    // A read error gives "" rather than part of the text; reaching end of file alone is not an
    // error.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return std::u16string();
    // The whole text: a zero byte inside is kept, as the file has it.
    return codepage::utf8ToUtf16(bytes.data(), bytes.size());
}
