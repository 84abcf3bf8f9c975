#pragma once

// Log lines of the library: through qor_http::sigWriteLog, with secrets
// masked whatever the line holds: the values of "password", "ftp_password",
// "token", "access_token", "api_key" and "apiKey" (any case; JSON members,
// also inside JSON strings, with escaped names and any scalar value; form
// pairs and queries split by "&" or ";", also with percent-encoded names)
// and the password of a URL ("scheme://user:password@host", up to the last
// "@" of the host part).

#include <QString>

namespace qor_httplog {

enum Level { Error = 300, Info = 600 };

QString maskSecrets(const QString& text);

// The most of an answer's body that goes into a log line.
constexpr int kMaxLoggedBytes = 8192;
// The body (UTF-8) for a log line: whole up to kMaxLoggedBytes, else its
// start and its size. A secret cut at the end is still masked by write().
QString bodyPrefix(const QByteArray& body);
// The same for a text: whole up to kMaxLoggedBytes (UTF-8), else its start
// and its size in characters.
QString textPrefix(const QString& text);

// Emits sigWriteLog of the instance, when there is one.
void write(int level, const QString& text, const wchar_t* fileName, int line);

}  // namespace qor_httplog

#define QOR_HTTP_LOG(level, text, file) qor_httplog::write((level), (text), (file), __LINE__)
