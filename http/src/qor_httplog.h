#pragma once

// Log lines of the library: through qor_http::sigWriteLog. What a line may
// hold of a peer's text, an error text or a text with secrets is decided by
// log_mask (log_mask_qt.h): each caller passes those parts through it.

#include "log_mask_qt.h"

#include <QString>

namespace qor_httplog {

enum Level { Error = 300, Info = 600 };

// Emits sigWriteLog of the instance, when there is one.
void write(int level, const QString& text, const wchar_t* fileName, int line);

}  // namespace qor_httplog

#define QOR_HTTP_LOG(level, text, file) qor_httplog::write((level), (text), (file), __LINE__)
