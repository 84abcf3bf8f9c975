#include "NbsClient.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <safe_file.h>

#include <atomic>
#include <memory>

namespace {

std::atomic<int> g_timeoutForTest{0};

int transferTimeout()
{
    const int forTest = g_timeoutForTest.load();
    return forTest > 0 ? forTest : NbsClient::kTransferTimeoutMs;
}

bool isHttpUrl(const QUrl& url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

// HTTP status of a finished reply, or -1 when the server gave none or the
// exchange broke off (time-out, closed connection, abort).
int statusOf(QNetworkReply* reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError)
        return -1;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : -1;
}

} // namespace

NbsClient::NbsClient(const QString& baseUrl, const QString&, const QString&, const QString&,
                     const QString&, QObject* parent)
    : QObject(parent)
    , m_baseUrl(baseUrl)
{
    m_manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

NbsClient::~NbsClient() = default;

void NbsClient::SetTransferTimeoutForTest(int ms)
{
    g_timeoutForTest.store(ms);
}

QNetworkReply* NbsClient::get(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeout());
    return m_manager.get(request);
}

void NbsClient::failLater(qint64 key, void (NbsClient::*signal)(qint64, int, QByteArray))
{
    QTimer::singleShot(0, this, [this, key, signal] { emit(this->*signal)(key, -1, QByteArray()); });
}

qint64 NbsClient::checkVersion(const QString& version, const QString& product, const QString& extra)
{
    const qint64 key = m_nextKey++;
    QUrl url(m_baseUrl);
    if (!isHttpUrl(url)) {
        failLater(key, &NbsClient::checkVersionFinished);
        return key;
    }
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("version"), version);
    query.addQueryItem(QStringLiteral("product"), product);
    query.addQueryItem(QStringLiteral("extra"), extra);
    url.setQuery(query);

    QNetworkReply* reply = get(url);
    auto body = std::make_shared<QByteArray>();
    auto overflow = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, this, [reply, body, overflow] {
        if (*overflow)
            return;
        body->append(reply->readAll());
        if (body->size() > kMaxAnswerBytes) {
            *overflow = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, key, reply, body, overflow] {
        if (!*overflow && reply->isOpen())
            body->append(reply->readAll());
        finishCheck(key, reply, *body, *overflow || body->size() > kMaxAnswerBytes);
    });
    return key;
}

void NbsClient::finishCheck(qint64 key, QNetworkReply* reply, const QByteArray& body, bool overflow)
{
    reply->deleteLater();
    const int status = statusOf(reply);
    if (overflow || status < 0) {
        emit checkVersionFinished(key, -1, QByteArray());
        return;
    }
    emit checkVersionFinished(key, status, body);
}

qint64 NbsClient::downloadNewVersion(const QString& urlText, const QString& filePath)
{
    const qint64 key = m_nextKey++;
    const QUrl url(urlText);
    if (!isHttpUrl(url) || filePath.isEmpty()) {
        failLater(key, &NbsClient::downloadNewVersionFinished);
        return key;
    }
    // Written beside the target and put in its place only when whole; what
    // stands at the name is replaced, never written through.
    auto download = std::make_shared<Download>(filePath);
    if (!download->file.open()) {
        failLater(key, &NbsClient::downloadNewVersionFinished);
        return key;
    }

    QNetworkReply* reply = get(url);
    connect(reply, &QNetworkReply::downloadProgress, this, &NbsClient::downloadNewVersionProgress);
    connect(reply, &QNetworkReply::readyRead, this, [reply, download] {
        if (download->writeFailed)
            return;
        // An error page is not the installer: keep only a 200 body.
        if (statusOf(reply) != 200) {
            reply->readAll();
            return;
        }
        if (!download->write(reply->readAll()))
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, key, reply, download] {
        if (!download->writeFailed && statusOf(reply) == 200 && reply->isOpen())
            download->write(reply->readAll());
        finishDownload(key, reply, *download);
    });
    return key;
}

bool NbsClient::Download::write(const QByteArray& chunk)
{
    writeFailed = writeFailed || !file.write(chunk);
    written += chunk.size();
    return !writeFailed;
}

void NbsClient::finishDownload(qint64 key, QNetworkReply* reply, Download& download)
{
    reply->deleteLater();
    const int status = statusOf(reply);
    bool complete = status == 200 && !download.writeFailed && reply->error() == QNetworkReply::NoError;
    if (complete) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() != download.written)
            complete = false;
    }
    if (!complete) {
        download.file.discard();
        emit downloadNewVersionFinished(key, status == 200 || status < 0 ? -1 : status, QByteArray());
        return;
    }
    if (!download.file.commit()) {
        emit downloadNewVersionFinished(key, -1, QByteArray());
        return;
    }
    emit downloadNewVersionFinished(key, 200, QByteArray());
}
