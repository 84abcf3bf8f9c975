#include "NbsClient.h"

#include "answer_bounds.h"
#include "httpstack.h"

#include <safe_file.h>

#include <QMetaObject>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <system_error>

namespace {

std::atomic<int> g_timeoutForTest{0};

// Progress goes out at most this often, and once at the end.
constexpr std::chrono::milliseconds kProgressInterval(100);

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

httpstack::Target targetOf(const QUrl& url)
{
    const bool secure = url.scheme() == QLatin1String("https");
    QString path = url.path(QUrl::FullyEncoded);
    if (url.hasQuery())
        path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    return httpstack::Target{secure, url.host(QUrl::FullyEncoded).toStdString(),
                             unsigned(url.port(secure ? 443 : 80)), path.toStdString(), true};
}

} // namespace

// One GET on the engine of the WinINet and WinHTTP stand-ins, which tells a
// body cut by a reset from one ended in order and keeps the answer bounds of
// the head; the body keeps their lowest pace here. A download writes the body
// of a 200 answer to its file; a check keeps any answer's body in memory.
struct NbsClient::Job {
    Job(const QUrl& url, const QString& filePath)
        : filePath(filePath), exchange("Mozilla/5.0", httpstack::Timeouts{transferTimeout(), transferTimeout(),
                                                                        transferTimeout()},
                                       "GET", targetOf(url))
    {
    }

    bool download() const { return !filePath.isEmpty(); }

    // In the request's thread; progress(received, total) now and then.
    template <typename Progress> void run(Progress progress)
    {
        // Written beside the target under a name of its own: the target
        // keeps its old content until the whole body has arrived.
        std::unique_ptr<SafeFile::Replacement> file;
        if (download()) {
            file.reset(new SafeFile::Replacement(filePath, SafeFile::Replacement::uniqueTempName(filePath)));
            if (!file->open())
                return;
        }
        if (!exchange.send(nullptr, 0) || !exchange.receiveHead())
            return;
        const int status = exchange.statusCode();
        // An error page is not the installer.
        if (download() && status != 200) {
            state = status;
            return;
        }
        std::string length;
        bool counted = exchange.header("Content-Length", &length) && !length.empty();
        const qint64 total = counted ? QByteArray::fromStdString(length).toLongLong(&counted) : -1;
        answer_bounds::Pace pace;
        auto reported = std::chrono::steady_clock::now();
        qint64 received = 0;
        char piece[64 * 1024];
        for (;;) {
            size_t count = 0;
            if (cancelled || !exchange.read(piece, sizeof piece, &count))
                return;
            if (count == 0)
                break;
            pace.arrived(count);
            if (!pace.check().empty())
                return;
            received += qint64(count);
            if (!file) {
                if (body.size() + qint64(count) > kMaxAnswerBytes)
                    return;
                body.append(piece, int(count));
                continue;
            }
            if (!file->write(piece, qint64(count)))
                return;
            if (std::chrono::steady_clock::now() - reported >= kProgressInterval) {
                reported = std::chrono::steady_clock::now();
                progress(received, counted ? total : -1);
            }
        }
        if (file) {
            progress(received, counted ? total : -1);
            if (!file->commit())
                return;
        }
        state = status;
    }

    const QString filePath; // empty: a check
    httpstack::Exchange exchange;
    std::atomic<bool> cancelled{false};
    // The outcome, read by the owner once the thread has ended.
    int state = -1;
    QByteArray body;
};

NbsClient::NbsClient(const QString& baseUrl, const QString&, const QString&, const QString&,
                     const QString&, QObject* parent)
    : QObject(parent)
    , m_baseUrl(baseUrl)
{
}

NbsClient::~NbsClient()
{
    for (auto& running : m_running) {
        running.second.job->cancelled = true;
        running.second.job->exchange.cancel();
    }
    for (auto& running : m_running)
        running.second.thread.join();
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

qint64 NbsClient::start(const QUrl& url, const QString& filePath)
{
    const qint64 key = m_nextKey++;
    auto job = std::make_shared<Job>(url, filePath);
    // What the thread posts is dropped once this object has gone; it goes
    // only after the thread has ended.
    auto progress = [this](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(this, [this, received, total] { emit downloadNewVersionProgress(received, total); },
                                  Qt::QueuedConnection);
    };
    std::thread thread;
    try {
        thread = std::thread([this, job, key, progress] {
            job->run(progress);
            QMetaObject::invokeMethod(this, [this, key] { finish(key); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        failLater(key, job->download() ? &NbsClient::downloadNewVersionFinished : &NbsClient::checkVersionFinished);
        return key;
    }
    m_running.emplace(key, Running{job, std::move(thread)});
    return key;
}

void NbsClient::finish(qint64 key)
{
    const auto found = m_running.find(key);
    if (found == m_running.end())
        return;
    found->second.thread.join();
    const std::shared_ptr<Job> job = found->second.job;
    m_running.erase(found);
    const int state = job->state;
    if (job->download())
        emit downloadNewVersionFinished(key, state, QByteArray());
    else
        emit checkVersionFinished(key, state, state < 0 ? QByteArray() : job->body);
}

qint64 NbsClient::checkVersion(const QString& version, const QString& product, const QString& extra)
{
    QUrl url(m_baseUrl);
    if (!isHttpUrl(url)) {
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
    if (!isHttpUrl(url) || filePath.isEmpty()) {
        const qint64 key = m_nextKey++;
        failLater(key, &NbsClient::downloadNewVersionFinished);
        return key;
    }
    return start(url, filePath);
}
