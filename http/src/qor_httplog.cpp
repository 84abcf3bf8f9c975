#include "qor_httplog.h"

#include "qor_http.h"

#include <QRegularExpression>

namespace qor_httplog {

namespace {

// Every name whose value is a secret, compared without case once escapes
// are undone ("\u0074oken" is "token", "%74oken" too).
const char* const kSecretNames[] = {"password", "ftp_password", "token", "access_token", "api_key", "apikey"};

bool isSecretName(QString name)
{
    name = name.toLower();
    for (const char* secret : kSecretNames)
        if (name == QLatin1String(secret))
            return true;
    return false;
}

// A JSON member name as written, however deep in strings: \uXXXX decoded,
// other backslashes dropped.
QString jsonName(const QString& raw)
{
    static const QRegularExpression unicode(QStringLiteral("\\\\+u([0-9a-fA-F]{4})"));
    QString out;
    int at = 0;
    auto it = unicode.globalMatch(raw);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += raw.mid(at, m.capturedStart() - at);
        out += QChar(m.captured(1).toUShort(nullptr, 16));
        at = m.capturedEnd();
    }
    out += raw.mid(at);
    out.remove(QLatin1Char('\\'));
    return out;
}

QString formName(const QString& raw)
{
    QByteArray bytes = raw.toUtf8();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

// Replaces the captured group "value" of each match whose group "name"
// names a secret.
template <typename NameOf, typename Mask>
QString maskValues(const QString& text, const QRegularExpression& re, NameOf nameOf, Mask mask)
{
    QString out;
    int at = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (!isSecretName(nameOf(m.captured(QStringLiteral("name")))))
            continue;
        const int start = m.capturedStart(QStringLiteral("value"));
        out += text.mid(at, start - at);
        out += mask(m.captured(QStringLiteral("value")));
        at = m.capturedEnd(QStringLiteral("value"));
    }
    if (at == 0)
        return text;
    return out + text.mid(at);
}

}  // namespace

QString maskSecrets(const QString& text)
{
    // "name": value, where the value is a string (or one cut at the end of
    // the text) or a number or other literal.
    static const QRegularExpression json(QStringLiteral(
        "(?<![\\\\\\w])\"(?<name>(?:[^\"\\\\]|\\\\[^\"])*)\"\\s*:\\s*"
        "(?<value>\"(?:[^\"\\\\]|\\\\.)*(?:\"|$)|[^\\s\",}\\]{\\[]+)"));
    // The same inside a JSON text that was put in a JSON string: \"name\":.
    static const QRegularExpression escaped(QStringLiteral(
        "\\\\\"(?<name>(?:[^\"\\\\]|\\\\[^\"])*)\\\\\"\\s*:\\s*"
        "(?<value>\\\\\"(?:[^\"\\\\]|\\\\[^\"])*(?:\\\\\"|$)|[^\\s\\\\\",}\\]{\\[]+)"));
    // name=value in a form or a query, pairs split by "&" or ";".
    static const QRegularExpression form(QStringLiteral("(?:^|[?&;\\s])(?<name>[^=&;?\\s]+)=(?<value>[^&;\\s]*)"));
    // The password of a URL's user part, up to the last "@" of the
    // authority: "scheme://user:password@host".
    static const QRegularExpression userInfo(QStringLiteral("([a-z][a-z0-9+.-]*://[^/?#@\\s:]*):[^/?#\\s]*@"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString out = maskValues(text, json, jsonName, [](const QString& value) {
        if (!value.startsWith(QLatin1Char('"')))
            return QStringLiteral("\"***\"");
        return value.size() > 1 && value.endsWith(QLatin1Char('"')) && !value.endsWith(QLatin1String("\\\""))
            ? QStringLiteral("\"***\"")
            : QStringLiteral("\"***");
    });
    out = maskValues(out, escaped, jsonName, [](const QString& value) {
        if (!value.startsWith(QLatin1String("\\\"")))
            return QStringLiteral("\\\"***\\\"");
        return value.size() > 3 && value.endsWith(QLatin1String("\\\"")) ? QStringLiteral("\\\"***\\\"")
                                                                         : QStringLiteral("\\\"***");
    });
    out = maskValues(out, form, formName, [](const QString&) { return QStringLiteral("***"); });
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
