#pragma once

// Log lines of the transfer library go to log4cpp's root category as
// "[source:line]text". The text is handed over as a message, never as a
// format string, so a '%' in a file name cannot corrupt the log call.

#include <QString>

namespace brovlog {

enum class Level { Debug, Info, Warn, Error };

void write(Level level, const char* source, int line, const QString& text);

// Sets up logging from a log4cpp property file; when the file is missing or
// cannot be parsed, falls back to a plain stderr appender on the root.
// Returns false when the fallback was taken.
bool configure(const QString& propertyFile);

// Drops every appender (log4cpp's process-wide shutdown).
void shutdown();

} // namespace brovlog

#define BROV_LOG(level, source, text) ::brovlog::write(::brovlog::Level::level, source, __LINE__, text)
