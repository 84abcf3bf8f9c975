/*
 * Builds the request that requests and downloads send, and decides what of an answer is kept or
 * shown. The reason-phrase table feeds standardReason and shownError. shownError keeps a peer's
 * phrase or coding as sent only when it matches that table or the registered codings, and replaces
 * it otherwise. refusedEncoding judges the coding namedCoding reads. keepCookies caps the
 * Set-Cookie lines before storing them in a manager's jar, and cookieHeader turns such cookie data
 * back into a Cookie header value. The test hooks and watchProgress only read, set or hand over to
 * answer_bounds' limits.
 */
#include "qor_httpanswer.h"

#include "qor_httplog.h"
#include "answer_bounds.h"
#include "log_mask_qt.h"
#include "reply_bounds.h"

#include <QByteArrayList>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QAtomicInt>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace qor_httpanswer {

void setIdleLimitForTest(int ms)
{
    answer_bounds::Limits limits = answer_bounds::limits();
    // Zero or a negative ms takes the window of a default-constructed Limits; every other limit is
    // written back as it was read.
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

namespace {

// Each status's phrases; the first is the one shown. The others are the
// older wordings servers still send (Python's, nginx's).
struct Reason {
    int status;
    // Slots left out in the table are null pointers, so readers skip null entries; phrases[0] is
    // set in every entry.
    const char* phrases[3];
};
// Searched linearly by reasonOf, so order does not matter; each status appears once.
const Reason kReasons[] = {
    {100, {"Continue"}},
    {101, {"Switching Protocols"}},
    {200, {"OK"}},
    {201, {"Created"}},
    {202, {"Accepted"}},
    {203, {"Non-Authoritative Information"}},
    {204, {"No Content"}},
    {205, {"Reset Content"}},
    {206, {"Partial Content"}},
    {300, {"Multiple Choices"}},
    {301, {"Moved Permanently"}},
    {302, {"Found", "Moved Temporarily"}},
    {303, {"See Other"}},
    {304, {"Not Modified"}},
    {305, {"Use Proxy"}},
    {307, {"Temporary Redirect"}},
    {308, {"Permanent Redirect"}},
    {400, {"Bad Request"}},
    {401, {"Unauthorized"}},
    {402, {"Payment Required"}},
    {403, {"Forbidden"}},
    {404, {"Not Found"}},
    {405, {"Method Not Allowed"}},
    {406, {"Not Acceptable"}},
    {407, {"Proxy Authentication Required"}},
    {408, {"Request Timeout", "Request Time-out"}},
    {409, {"Conflict"}},
    {410, {"Gone"}},
    {411, {"Length Required"}},
    {412, {"Precondition Failed"}},
    {413, {"Content Too Large", "Payload Too Large", "Request Entity Too Large"}},
    {414, {"URI Too Long", "Request-URI Too Long", "Request-URI Too Large"}},
    {415, {"Unsupported Media Type"}},
    {416, {"Range Not Satisfiable", "Requested Range Not Satisfiable"}},
    {417, {"Expectation Failed"}},
    {421, {"Misdirected Request"}},
    {422, {"Unprocessable Content", "Unprocessable Entity"}},
    {423, {"Locked"}},
    {424, {"Failed Dependency"}},
    {425, {"Too Early"}},
    {426, {"Upgrade Required"}},
    {428, {"Precondition Required"}},
    {429, {"Too Many Requests"}},
    {431, {"Request Header Fields Too Large"}},
    {451, {"Unavailable For Legal Reasons"}},
    {500, {"Internal Server Error"}},
    {501, {"Not Implemented"}},
    {502, {"Bad Gateway"}},
    {503, {"Service Unavailable", "Service Temporarily Unavailable"}},
    {504, {"Gateway Timeout", "Gateway Time-out"}},
    {505, {"HTTP Version Not Supported", "HTTP Version not supported"}},
    {506, {"Variant Also Negotiates"}},
    {507, {"Insufficient Storage"}},
    {508, {"Loop Detected"}},
    {510, {"Not Extended"}},
    {511, {"Network Authentication Required"}},
};

const Reason* reasonOf(int status)
{
    // Returns nullptr for a status the table lacks, e.g. 418 or 309.
    for (const Reason& r : kReasons)
        if (r.status == status)
            return &r;
    return nullptr;
}

bool isStandardReason(int status, const QString& phrase)
{
    // Case-insensitive match against any wording of this status: "request time-out" with 408
    // matches, while a status outside the table never matches.
    if (const Reason* r = reasonOf(status))
        for (const char* p : r->phrases)
            if (p && phrase.compare(QLatin1String(p), Qt::CaseInsensitive) == 0)
                return true;
    return false;
}

// Content codings of the IANA registry: a coding refusedEncoding names.
bool isRegisteredCoding(const QString& coding)
{
    static const QStringList codings{
        QStringLiteral("gzip"),     QStringLiteral("x-gzip"), QStringLiteral("deflate"),
        QStringLiteral("compress"), QStringLiteral("x-compress"), QStringLiteral("br"),
        QStringLiteral("zstd"),     QStringLiteral("exi"),    QStringLiteral("pack200-gzip"),
        QStringLiteral("aes128gcm"), QStringLiteral("dcb"),   QStringLiteral("dcz")};
    // Exact, case-sensitive match; namedCoding lower-cases the header first, so "GZIP" from a peer
    // still matches.
    return codings.contains(coding);
}

}  // namespace

QString standardReason(int status)
{
    const Reason* r = reasonOf(status);
    return r ? QString::fromLatin1(r->phrases[0]) : QString();
}

QString shownError(const QString& text, const QStringList& peerWords, int status)
{
    // Each of the peer's words becomes a mark (a line feed, which neither a
    // URL nor a head's field holds, around its number) while the rest is
    // masked, then its shown form; longer words first, in one pass.
    QStringList words;
    // Empty words are skipped because they would match at every position; duplicates are dropped
    // so that each word has one index.
    for (const QString& word : peerWords)
        if (!word.isEmpty() && !words.contains(word))
            words << word;
    // Longest first, so a word that contains another, e.g. "Moved Temporarily" and "Moved", is
    // marked whole rather than in part.
    std::sort(words.begin(), words.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QString marked;
    QList<int> used;   // index into words of each mark
    // Scans left to right; at each position the first and longest word found there is taken, and
    // the text it covers is not scanned again.
    for (int i = 0; i < text.size();) {
        int found = -1;
        for (int w = 0; w < words.size() && found < 0; ++w)
            if (text.midRef(i, words.at(w).size()) == words.at(w))
                found = w;
        if (found < 0) {
            marked += text.at(i++);
            continue;
        }
        // The mark holds the count of marks so far, not the word's index, so a word that appears
        // twice gets two marks that both point to it through used.
        marked += QStringLiteral("\n%1\n").arg(used.size());
        used << found;
        i += words.at(found).size();
    }
    // The marks are looked up in the masked result, so the peer's words never pass through ownText
    // themselves.
    QString result = log_mask::ownText(marked);
    for (int m = 0; m < used.size(); ++m) {
        const QString& word = words.at(used.at(m));
        QString shown;
        // Kept as sent only when it is a wording of this very status or a registered coding, e.g.
        // "Moved Temporarily" with 302.
        if (isStandardReason(status, word) || isRegisteredCoding(word)) {
            shown = word;
        } else {
            const QString standard = standardReason(status);
            const QString own = log_mask::peerWords(word);
            // Otherwise "Nope" with 404 becomes "Not Found" followed by peerWords("Nope"); with
            // 418, which has no standard phrase, only the masked form is shown.
            shown = standard.isEmpty() ? own : QStringLiteral("%1 %2").arg(standard, own);
        }
        // Replaces every copy of mark m.
        result.replace(QStringLiteral("\n%1\n").arg(m), shown);
    }
    const QString named = QStringLiteral("HTTP status %1").arg(status);
    // Only 3xx and above are named, and only when the text does not already say it, e.g. "Not
    // Found" at 404 gains " (HTTP status 404)".
    if (status >= 300 && !result.contains(named))
        result += QStringLiteral(" (%1)").arg(named);
    return result;
}

bool isChunked(const QNetworkReply* reply)
{
    // Substring match on the lower-cased value, so "gzip, Chunked" counts too; a missing header
    // gives an empty value and false.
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
    // Trimmed, lower-cased and cut to 64 characters, so a long peer value cannot grow the error
    // text; " GZIP " gives "gzip".
    return QString::fromLatin1(reply->rawHeader("Content-Encoding").trimmed().toLower().left(64));
}

QString refusedEncoding(const QNetworkReply* reply)
{
    const QString coding = namedCoding(reply);
    // No header, or identity itself, is accepted; any other coding is refused, even "gzip", since
    // only identity was asked for.
    if (coding.isEmpty() || coding == QLatin1String("identity"))
        return QString();
    return QStringLiteral("Answer in a coding that was not asked for: %1").arg(coding);
}

QString keepCookies(const QNetworkReply* reply, QNetworkAccessManager* nam, const QString& logPrefix)
{
    // No Set-Cookie header means nothing is kept and the jar is not touched.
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
    // One log line for all dropped cookies, with their count.
    if (dropped > 0)
        qor_httplog::write(qor_httplog::Error,
                           QStringLiteral("%1 -->%2 cookies of the answer dropped (more than %3, or longer "
                                          "than %4 bytes)\n")
                               .arg(logPrefix, QString::number(dropped), QString::number(kMaxCookies),
                                    QString::number(kMaxCookieBytes)),
                           L"", __LINE__);
    // Without a manager the kept lines are only returned.
    if (nam && !kept.isEmpty()) {
        // parseCookies may yield several cookies from one line, so the parsed list is capped at
        // kMaxCookies again before it reaches the jar.
        QList<QNetworkCookie> cookies;
        for (const QByteArray& cookie : qAsConst(kept))
            cookies += QNetworkCookie::parseCookies(cookie);
        // A line may hold several, separated by commas.
        cookies = cookies.mid(0, kMaxCookies);
        nam->cookieJar()->setCookiesFromUrl(cookies, url);
    }
    // Returns the kept raw lines, not the parsed cookies, one per line; empty when none was kept.
    return QString::fromUtf8(kept.join('\n'));
}

QByteArray cookieHeader(const QString& cookieData)
{
    // Compared against the lower-cased name, so "Path" and "PATH" are both attributes.
    static const QStringList attributes{
        QStringLiteral("path"),     QStringLiteral("domain"),   QStringLiteral("expires"),
        QStringLiteral("max-age"),  QStringLiteral("secure"),   QStringLiteral("httponly"),
        QStringLiteral("samesite"), QStringLiteral("version"),  QStringLiteral("comment"),
        QStringLiteral("priority"), QStringLiteral("partitioned")};
    QByteArrayList pairs;
    // Splits on ';', CR and LF, so "a=1; Path=/" and several lines both break into single pieces.
    for (const QString& piece : cookieData.split(QRegularExpression(QStringLiteral("[;\\r\\n]")))) {
        const int eq = piece.indexOf(QLatin1Char('='));
        const QString name = piece.left(eq).trimmed();
        // A piece without '=' (eq -1), or with nothing before it, is dropped, as is an attribute:
        // "sid=42; Path=/; Secure; lang=zh" gives "sid=42; lang=zh".
        if (eq <= 0 || name.isEmpty() || attributes.contains(name.toLower()))
            continue;
        pairs << (name + QLatin1Char('=') + piece.mid(eq + 1).trimmed()).toUtf8();
    }
    // Empty when no name=value pair remains.
    return pairs.join("; ");
}

}  // namespace qor_httpanswer
