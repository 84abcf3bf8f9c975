#pragma once

#include <string>

// Narrow <-> wide text for the platform layers. The narrow form is UTF-8 on
// Linux; wchar_t holds one code point. Invalid input maps to U+FFFD.
namespace codepage {

std::wstring toWide(const char *text, size_t length);
std::wstring toWide(const std::string &text);
std::wstring toWide(const char *text); // null gives an empty text

std::string toNarrow(const wchar_t *text, size_t length);
std::string toNarrow(const std::wstring &text);
std::string toNarrow(const wchar_t *text); // null gives an empty text

// UTF-16 text (the plug-in's wide form, counted in UTF-16 units). A lone
// surrogate becomes U+FFFD in UTF-8.
std::string utf16ToUtf8(const char16_t *text, size_t length);
std::string utf16ToUtf8(const std::u16string &text);
std::u16string utf8ToUtf16(const char *text, size_t length);
std::u16string utf8ToUtf16(const std::string &text);

// Code page 936 (GBK). The result ends before the first character that has no
// form in it; no process-wide locale is used.
std::string utf16ToCp936(const char16_t *text, size_t length);
std::string utf16ToCp936(const std::u16string &text);
// Code page 936 back to UTF-8; a byte sequence without a meaning there gives
// U+FFFD.
std::string cp936ToUtf8(const std::string &text);

} // namespace codepage
