#pragma once

// What requests and downloads share on the wire: how a request is made and
// what of an answer is refused or kept before its body is used.
//
// - Answers are asked for without content coding ("Accept-Encoding:
//   identity"), so the caps count the bytes that are kept; an answer in
//   another coding is refused (refusedEncoding).
// - An answer's cookies are not stored by Qt: keepCookies takes at most
//   kMaxCookies of at most kMaxCookieBytes each, stores those in the
//   manager's jar and logs how many were dropped.

#include <QByteArrayList>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace qor_httpanswer {

constexpr int kMaxCookies = 50;
constexpr int kMaxCookieBytes = 4096;

QNetworkRequest makeRequest(const QUrl& url, const QSslConfiguration& tls);

// Empty, or why the answer's coding is refused.
QString refusedEncoding(const QNetworkReply* reply);
// The coding the answer names, as refusedEncoding quotes it: the peer's words.
QString namedCoding(const QNetworkReply* reply);

// The cookies of the answer that are kept, one "Set-Cookie" value a line;
// they are stored in the jar of nam (when given) for the reply's URL.
QString keepCookies(const QNetworkReply* reply, QNetworkAccessManager* nam, const QString& logPrefix);
// The same for the Set-Cookie values of an answer from url.
QString keepCookies(const QByteArrayList& setCookies, const QUrl& url, QNetworkAccessManager* nam,
                    const QString& logPrefix);

// The answer bounds of answer_bounds.h hold for requests and downloads: a
// final head within their time, then their lowest pace. Qt 5.15 waits for
// ever on a chunked answer whose connection closed in a chunk's size line,
// or whose size line never ends; the pace ends that too.
// Tests only: the window of the lowest pace; 0 restores its default. Read
// when a reply or a download starts.
void setIdleLimitForTest(int ms);
int idleLimitMs();
// Calls breached once, with the reason, when reply crosses a bound. The
// watch is a child of reply and lives in its thread.
void watchProgress(QNetworkReply* reply, const std::function<void(const QString& reason)>& breached);

// An error text for the host (an error answer's errMsg): each of the peer's
// words in it (a reason phrase, a coding) shown only when known safe: the
// standard reason phrase of status, or a registered coding name; any other
// phrase becomes the standard one and its own by length and kind. The
// status is named unless the text names it. The rest as a text of ours
// (log_mask::ownText).
QString shownError(const QString& text, const QStringList& peerWords, int status);
// The standard reason phrase of an HTTP status (RFC 9110), empty for a
// status without one.
QString standardReason(int status);

// Whether the answer's body comes in chunks. Qt 5.15 may report such an
// answer whole when its connection closed in the middle of a size line.
bool isChunked(const QNetworkReply* reply);

// The value of a Cookie header for cookie data in the form Set-Cookie gives
// it ("sid=42; Path=/; lang=zh", lines or "; " between cookies): only its
// name=value pairs, without the attributes (Path, Domain, Expires...).
QByteArray cookieHeader(const QString& cookieData);

}  // namespace qor_httpanswer
