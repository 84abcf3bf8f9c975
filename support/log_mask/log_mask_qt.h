#pragma once

// log_mask.h for Qt's strings (UTF-8 in between). Needs Qt Core; the
// library itself does not.

#include "log_mask.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace log_mask {

inline std::string_view utf8View(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), std::size_t(bytes.size()));
}

inline QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

inline QString peerText(const QByteArray& text, std::size_t maxBytes = kMaxLoggedBytes)
{
    return fromUtf8(peerText(utf8View(text), maxBytes));
}

inline QString peerText(const QString& text, std::size_t maxBytes = kMaxLoggedBytes)
{
    return peerText(text.toUtf8(), maxBytes);
}

inline QString peerWords(const QByteArray& words)
{
    return fromUtf8(peerWords(utf8View(words)));
}

inline QString peerWords(const QString& words)
{
    return peerWords(words.toUtf8());
}

inline QString peerValue(const QString& name, const QString& value)
{
    const QByteArray n = name.toUtf8();
    const QByteArray v = value.toUtf8();
    return fromUtf8(peerValue(utf8View(n), utf8View(v)));
}

inline QString ownText(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return fromUtf8(ownText(utf8View(bytes)));
}

inline QString errorText(const QString& text, const QStringList& words = {})
{
    std::vector<std::string> peer;
    for (const QString& word : words)
        peer.push_back(word.toStdString());
    const QByteArray bytes = text.toUtf8();
    return fromUtf8(errorText(utf8View(bytes), peer));
}

inline QString nameText(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return fromUtf8(nameText(utf8View(bytes)));
}

inline QString printable(const QString& text, bool keepLineFeeds = false)
{
    const QByteArray bytes = text.toUtf8();
    return fromUtf8(printable(utf8View(bytes), keepLineFeeds));
}

inline QString nameLines(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return fromUtf8(nameLines(utf8View(bytes)));
}

inline bool isSecretName(const QString& name)
{
    const QByteArray bytes = name.toUtf8();
    return isSecretName(utf8View(bytes));
}

inline bool isHarmlessName(const QString& name)
{
    const QByteArray bytes = name.toUtf8();
    return isHarmlessName(utf8View(bytes));
}

}  // namespace log_mask
