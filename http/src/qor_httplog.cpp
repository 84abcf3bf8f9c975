#include "qor_httplog.h"

#include "qor_http.h"

#include <QRegularExpression>

namespace qor_httplog {

QString maskSecrets(const QString& text)
{
#define QOR_SECRET_NAMES "(?:password|token|access_token|api_key)"
    static const QRegularExpression json(
        QStringLiteral("(\"" QOR_SECRET_NAMES "\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    // The same inside a JSON text that was itself put in a JSON string.
    static const QRegularExpression escaped(
        QStringLiteral("(\\\\\"" QOR_SECRET_NAMES "\\\\\"\\s*:\\s*\\\\\")(?:[^\\\\\"]|\\\\[^\"])*(\\\\\")"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression form(QStringLiteral("(^|[?&\\s])(" QOR_SECRET_NAMES ")=[^&\\s]*"),
                                         QRegularExpression::CaseInsensitiveOption);
    // A value that a cut text ends in, unterminated.
    static const QRegularExpression cut(
        QStringLiteral("(\\\\?\"" QOR_SECRET_NAMES "\\\\?\"\\s*:\\s*\\\\?\")[^\"]*$"),
        QRegularExpression::CaseInsensitiveOption);
    // The password of a URL's user part: "scheme://user:password@host".
    static const QRegularExpression userInfo(QStringLiteral("([a-z][a-z0-9+.-]*://[^/?#@\\s:]*):[^/?#@\\s]*@"),
                                             QRegularExpression::CaseInsensitiveOption);
#undef QOR_SECRET_NAMES
    QString out = text;
    out.replace(json, QStringLiteral("\\1\"***\""));
    out.replace(escaped, QStringLiteral("\\1***\\2"));
    out.replace(form, QStringLiteral("\\1\\2=***"));
    out.replace(cut, QStringLiteral("\\1***"));
    out.replace(userInfo, QStringLiteral("\\1:***@"));
    return out;
}

QString bodyPrefix(const QByteArray& body)
{
    if (body.size() <= kMaxLoggedBytes)
        return QString::fromUtf8(body);
    return QString::fromUtf8(body.left(kMaxLoggedBytes))
        + QStringLiteral("... (%1 bytes)").arg(body.size());
}

QString textPrefix(const QString& text)
{
    // A character takes at most three bytes of UTF-8 (four for a pair).
    if (text.size() <= kMaxLoggedBytes / 3)
        return text;
    const QByteArray head = text.left(kMaxLoggedBytes).toUtf8();
    if (text.size() <= kMaxLoggedBytes && head.size() <= kMaxLoggedBytes)
        return text;
    return QString::fromUtf8(head.left(kMaxLoggedBytes))
        + QStringLiteral("... (%1 characters)").arg(text.size());
}

void write(int level, const QString& text, const wchar_t* fileName, int line)
{
    if (qor_http* http = qor_http::getInstance())
        emit http->sigWriteLog(http->getLoggerId(), level, maskSecrets(text), fileName, line);
}

}  // namespace qor_httplog
