#include "codepage.h"

#include <cwchar>

namespace codepage {

namespace {

const char32_t kReplacement = 0xFFFD;

bool isValidCodePoint(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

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

} // namespace

std::wstring toWide(const char *text, size_t length)
{
    std::wstring out;
    out.reserve(length);
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            out += wchar_t(lead);
            ++i;
            continue;
        }
        int more;
        char32_t c;
        char32_t minimum;
        if ((lead & 0xE0) == 0xC0) {
            more = 1; c = lead & 0x1F; minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2; c = lead & 0x0F; minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3; c = lead & 0x07; minimum = 0x10000;
        } else {
            out += wchar_t(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        for (; j < length && j <= i + more; ++j) {
            if ((s[j] & 0xC0) != 0x80)
                break;
            c = (c << 6) | (s[j] & 0x3F);
        }
        if (j != i + 1 + more || c < minimum || !isValidCodePoint(c)) {
            // Resynchronise on the first byte that is not part of the sequence.
            out += wchar_t(kReplacement);
            i = j;
            continue;
        }
        out += wchar_t(c);
        i = j;
    }
    return out;
}

std::wstring toWide(const std::string &text)
{
    return toWide(text.data(), text.size());
}

std::wstring toWide(const char *text)
{
    return text ? toWide(text, std::char_traits<char>::length(text)) : std::wstring();
}

std::string toNarrow(const wchar_t *text, size_t length)
{
    std::string out;
    out.reserve(length);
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

} // namespace codepage
