#pragma once

// Text forms of the plug-in: UTF-16 for Windows and the host, UTF-8 for JSON
// and the panel state's names and paths, code page 936 for log folders and
// the paths handed to the C runtime.

#include <string>

std::string WideToUtf8(const std::u16string &text);      // up to the first zero character
std::u16string Utf8ToWide(const std::string &text);      // up to the first zero byte
std::string WideToCp936(const std::u16string &text);     // ends before the first character without a GBK form
bool HasInvalidPathChar(const std::u16string &text);     // one of \ / : * ? " < > | %
std::u16string RemoveChars(const std::u16string &text, const std::u16string &set);
std::u16string TrimBlanks(const std::u16string &text);   // U+0020 only
// A peer's text made fit for one log line: C0 and C1 control characters and
// DEL as \n, \r, \t, \xHH or \uHHHH, a backslash doubled; all else unchanged.
std::string EscapeControlChars(const std::string &text);
// Whole file as UTF-8 (a byte-order mark comes back as U+FEFF); a missing or
// unreadable file gives "". The path is code-page-936 text.
std::u16string ReadUtf8File(const std::string &path);
