#include "NbsClient.h"

#include "httpget.h"

#include <safe_file.h>

#include <QMetaObject>
#include <QUrlQuery>

#include <atomic>

namespace {

std::atomic<int> g_timeoutForTest{0};

int transferTimeout()
{
    const int forTest = g_timeoutForTest.load();
    return forTest > 0 ? forTest : NbsClient::kTransferTimeoutMs;
}

} // namespace

NbsClient::NbsClient(const QString& baseUrl, const QString&, const QString&, const QString&,
                     const QString&, QObject* parent)
    : QObject(parent)
    , m_baseUrl(baseUrl)
{
}

NbsClient::~NbsClient()
{
    // Every request ends at once; then each waits for its thread.
    for (auto& running : m_running)
        running.second->cancel();
    for (auto& running : m_running)
        delete running.second;
}

void NbsClient::SetTransferTimeoutForTest(int ms)
{
    g_timeoutForTest.store(ms);
}

void NbsClient::failLater(qint64 key, void (NbsClient::*signal)(qint64, int, QByteArray))
{
    QMetaObject::invokeMethod(this, [this, key, signal] { emit(this->*signal)(key, -1, QByteArray()); },
                              Qt::QueuedConnection);
}

// Each request is a GET on the engine of the WinINet and WinHTTP stand-ins,
// in a thread of its own (HttpGet): a download writes the body of a 200
// answer beside its file, which it replaces once whole; a check keeps any
// answer's body in memory.
qint64 NbsClient::start(const QUrl& url, const QString& filePath)
{
    const qint64 key = m_nextKey++;
    const bool download = !filePath.isEmpty();
    std::unique_ptr<SafeFile::Replacement> file;
    if (download) {
        // A name of its own: two downloads of one file never remove each
        // other's.
        file.reset(new SafeFile::Replacement(filePath, SafeFile::Replacement::uniqueTempName(filePath)));
        if (!file->open()) {
            failLater(key, &NbsClient::downloadNewVersionFinished);
            return key;
        }
    }
    HttpGet::Options options;
    options.timeoutMs = transferTimeout();
    options.memoryCap = kMaxAnswerBytes;
    auto* get = new HttpGet(url, std::move(file), options);
    if (download)
        connect(get, &HttpGet::progress, this, &NbsClient::downloadNewVersionProgress);
    connect(get, &HttpGet::finished, this, [this, key, get, download] {
        m_running.erase(key);
        get->deleteLater();
        if (download) {
            const int status = get->status();
            // A failure of the file itself (a full disk) goes with it, for the user.
            emit downloadNewVersionFinished(key, get->ok() ? 200 : status > 0 && status != 200 ? status : -1,
                                            get->ok() ? QByteArray() : get->fileFailure().toUtf8());
        } else {
            emit checkVersionFinished(key, get->ok() ? get->status() : -1, get->body());
        }
    });
    m_running.emplace(key, get);
    get->start();
    return key;
}

qint64 NbsClient::checkVersion(const QString& version, const QString& product, const QString& extra)
{
    QUrl url(m_baseUrl);
    if (!HttpGet::isHttpUrl(url)) {
        const qint64 key = m_nextKey++;
        failLater(key, &NbsClient::checkVersionFinished);
        return key;
    }
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("version"), version);
    query.addQueryItem(QStringLiteral("product"), product);
    query.addQueryItem(QStringLiteral("extra"), extra);
    url.setQuery(query);
    return start(url, QString());
}

qint64 NbsClient::downloadNewVersion(const QString& urlText, const QString& filePath)
{
    const QUrl url(urlText);
    if (!HttpGet::isHttpUrl(url) || filePath.isEmpty()) {
        const qint64 key = m_nextKey++;
        failLater(key, &NbsClient::downloadNewVersionFinished);
        return key;
    }
    return start(url, filePath);
}
