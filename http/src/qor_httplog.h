#pragma once

// Log lines of the library: through qor_http::sigWriteLog, with "password"
// and "token" values masked whatever the line holds (form pairs, JSON
// members, query strings).

#include <QString>

namespace qor_httplog {

enum Level { Error = 300, Info = 600 };

QString maskSecrets(const QString& text);

// Emits sigWriteLog of the instance, when there is one.
void write(int level, const QString& text, const wchar_t* fileName, int line);

}  // namespace qor_httplog

#define QOR_HTTP_LOG(level, text, file) qor_httplog::write((level), (text), (file), __LINE__)
