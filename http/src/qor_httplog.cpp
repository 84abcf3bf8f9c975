#include "qor_httplog.h"

#include "qor_http.h"

#include <QRegularExpression>

namespace qor_httplog {

QString maskSecrets(const QString& text)
{
    static const QRegularExpression json(
        QStringLiteral("(\"(?:password|token)\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    // The same inside a JSON text that was itself put in a JSON string.
    static const QRegularExpression escaped(
        QStringLiteral("(\\\\\"(?:password|token)\\\\\"\\s*:\\s*\\\\\")(?:[^\\\\\"]|\\\\[^\"])*(\\\\\")"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression form(QStringLiteral("(^|[?&\\s])(password|token)=[^&\\s]*"),
                                         QRegularExpression::CaseInsensitiveOption);
    // A value that a cut text ends in, unterminated.
    static const QRegularExpression cut(
        QStringLiteral("(\\\\?\"(?:password|token)\\\\?\"\\s*:\\s*\\\\?\")[^\"]*$"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(json, QStringLiteral("\\1\"***\""));
    out.replace(escaped, QStringLiteral("\\1***\\2"));
    out.replace(form, QStringLiteral("\\1\\2=***"));
    out.replace(cut, QStringLiteral("\\1***"));
    return out;
}

QString bodyPrefix(const QByteArray& body)
{
    if (body.size() <= kMaxLoggedBytes)
        return QString::fromUtf8(body);
    return QString::fromUtf8(body.left(kMaxLoggedBytes))
        + QStringLiteral("... (%1 bytes)").arg(body.size());
}

void write(int level, const QString& text, const wchar_t* fileName, int line)
{
    if (qor_http* http = qor_http::getInstance())
        emit http->sigWriteLog(http->getLoggerId(), level, maskSecrets(text), fileName, line);
}

}  // namespace qor_httplog
