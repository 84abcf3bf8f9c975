#pragma once

// Log lines of this build go to log4cpp's root category as plain text,
// without a source prefix. The text is a message, never a format string.

#include <QString>

namespace brovlog {

enum class Level { Debug, Info, Warn, Error };

void write(Level level, const char* source, int line, const QString& text);
bool enabled(Level level);
bool configure(const QString& propertyFile);
void shutdown();

} // namespace brovlog

#define BROV_LOG(level, source, text) ::brovlog::write(::brovlog::Level::level, source, __LINE__, text)
#define L64_LOG(level, text)                                                                                           \
    do {                                                                                                               \
        if (::brovlog::enabled(::brovlog::Level::level))                                                               \
            ::brovlog::write(::brovlog::Level::level, nullptr, 0, text);                                               \
    } while (0)
