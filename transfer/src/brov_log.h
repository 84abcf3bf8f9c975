#pragma once

// Log lines of the transfer library go to log4cpp's root category as
// "[source:line]text" (built with BROV_LOG_PLAIN, as the 64-bit build is:
// the text alone, in UTF-8). The text is handed over as a message, never as a
// format string, so a '%' in a file name cannot corrupt the log call.

#include <QString>

namespace brovlog {

enum class Level { Debug, Info, Warn, Error };

void write(Level level, const char* source, int line, const QString& text);
// Whether a line of that level would be written: tested before the text is
// built, so a line that goes nowhere costs no formatting.
bool enabled(Level level);

// Sets up logging from a log4cpp property file (its log files opened as in
// brov_log_files.h); when the file is missing or cannot be parsed, falls back
// to a plain stderr appender on the root. Returns false when the fallback was
// taken.
bool configure(const QString& propertyFile);
// Ends logging: flushes and removes every appender, and closes the log files.
void shutdown();

} // namespace brovlog

#define BROV_LOG(level, source, text)                                                                                  \
    do {                                                                                                               \
        if (::brovlog::enabled(::brovlog::Level::level))                                                               \
            ::brovlog::write(::brovlog::Level::level, source, __LINE__, text);                                         \
    } while (false)
