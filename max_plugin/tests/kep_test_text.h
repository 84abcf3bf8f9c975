#pragma once

// Text helpers shared by the plug-in's tests.

#include "plugin.h"

#include <QString>

#include <string>

inline QString qs(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), int(s.size()));
}

inline std::u16string u16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

// String `id` of the plug-in's string table.
inline QString str(int id)
{
    return qs(ResText(id));
}
