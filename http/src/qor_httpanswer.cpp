#include "qor_httpanswer.h"

#include "qor_httplog.h"
#include "answer_bounds.h"
#include "reply_bounds.h"

#include <QByteArrayList>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QAtomicInt>
#include <QRegularExpression>
#include <QTimer>

namespace qor_httpanswer {

void setIdleLimitForTest(int ms)
{
    answer_bounds::Limits limits = answer_bounds::limits();
    limits.windowMs = ms > 0 ? ms : answer_bounds::Limits().windowMs;
    answer_bounds::setLimitsForTest(limits);
}

int idleLimitMs()
{
    return int(answer_bounds::limits().windowMs);
}

void watchProgress(QNetworkReply* reply, const std::function<void(const QString&)>& breached)
{
    answer_bounds::boundReply(reply, breached);
}

bool isChunked(const QNetworkReply* reply)
{
    return reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
}

QNetworkRequest makeRequest(const QUrl& url, const QSslConfiguration& tls)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    // Qt inflates a compressed answer by itself, past any cap on what it
    // holds: ask for the bytes as they are.
    request.setRawHeader("Accept-Encoding", "identity");
    // Qt's jar would take every cookie of an answer; keepCookies takes a few.
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return request;
}

QString namedCoding(const QNetworkReply* reply)
{
    return QString::fromLatin1(reply->rawHeader("Content-Encoding").trimmed().toLower().left(64));
}

QString refusedEncoding(const QNetworkReply* reply)
{
    const QString coding = namedCoding(reply);
    if (coding.isEmpty() || coding == QLatin1String("identity"))
        return QString();
    return QStringLiteral("Answer in a coding that was not asked for: %1").arg(coding);
}

QString keepCookies(const QNetworkReply* reply, QNetworkAccessManager* nam, const QString& logPrefix)
{
    if (!reply->hasRawHeader("Set-Cookie"))
        return QString();
    // Qt joins the answer's Set-Cookie headers with line feeds.
    return keepCookies(reply->rawHeader("Set-Cookie").split('\n'), reply->url(), nam, logPrefix);
}

QString keepCookies(const QByteArrayList& lines, const QUrl& url, QNetworkAccessManager* nam,
                    const QString& logPrefix)
{
    QByteArrayList kept;
    int dropped = 0;
    for (const QByteArray& line : lines) {
        const QByteArray cookie = line.trimmed();
        if (cookie.isEmpty())
            continue;
        if (kept.size() >= kMaxCookies || cookie.size() > kMaxCookieBytes)
            ++dropped;
        else
            kept << cookie;
    }
    if (dropped > 0)
        qor_httplog::write(qor_httplog::Error,
                           QStringLiteral("%1 -->%2 cookies of the answer dropped (more than %3, or longer "
                                          "than %4 bytes)\n")
                               .arg(logPrefix, QString::number(dropped), QString::number(kMaxCookies),
                                    QString::number(kMaxCookieBytes)),
                           L"", __LINE__);
    if (nam && !kept.isEmpty()) {
        QList<QNetworkCookie> cookies;
        for (const QByteArray& cookie : qAsConst(kept))
            cookies += QNetworkCookie::parseCookies(cookie);
        // A line may hold several, separated by commas.
        cookies = cookies.mid(0, kMaxCookies);
        nam->cookieJar()->setCookiesFromUrl(cookies, url);
    }
    return QString::fromUtf8(kept.join('\n'));
}

QByteArray cookieHeader(const QString& cookieData)
{
    static const QStringList attributes{
        QStringLiteral("path"),     QStringLiteral("domain"),   QStringLiteral("expires"),
        QStringLiteral("max-age"),  QStringLiteral("secure"),   QStringLiteral("httponly"),
        QStringLiteral("samesite"), QStringLiteral("version"),  QStringLiteral("comment"),
        QStringLiteral("priority"), QStringLiteral("partitioned")};
    QByteArrayList pairs;
    for (const QString& piece : cookieData.split(QRegularExpression(QStringLiteral("[;\\r\\n]")))) {
        const int eq = piece.indexOf(QLatin1Char('='));
        const QString name = piece.left(eq).trimmed();
        if (eq <= 0 || name.isEmpty() || attributes.contains(name.toLower()))
            continue;
        pairs << (name + QLatin1Char('=') + piece.mid(eq + 1).trimmed()).toUtf8();
    }
    return pairs.join("; ");
}

}  // namespace qor_httpanswer
