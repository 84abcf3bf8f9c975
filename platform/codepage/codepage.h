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

} // namespace codepage
