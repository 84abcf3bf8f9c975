#include "httpget.h"

#include "proxy_env.h"

#include "answer_bounds.h"
#include "httpstack.h"

#include <safe_file.h>

#include <QCryptographicHash>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::chrono::milliseconds kProgressInterval(100);
// The file's write-out to the disk starts in steps of this size.
constexpr qint64 kWriteOutBytes = 8 * 1024 * 1024;
// Pieces are gathered up to this size before they are written: libcurl hands
// the body over 16 KiB at a time, and a write of each cost more than a copy.
constexpr size_t kWriteBytes = 512 * 1024;
// The writer tells its follower of each piece of this size, which is read
// back at once for the md5.
constexpr size_t kFollowPieceBytes = 1024 * 1024;

httpstack::Target targetOf(const QUrl& url, bool followRedirects)
{
    const bool secure = url.scheme() == QLatin1String("https");
    QString path = url.path(QUrl::FullyEncoded);
    if (url.hasQuery())
        path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    return httpstack::Target{secure, url.host(QUrl::FullyEncoded).toStdString(),
                             unsigned(url.port(secure ? 443 : 80)), path.toStdString(), followRedirects};
}

// Why the engine gave up, from the calling thread's last error; received:
// the body's bytes so far (-1: its head had not come), total those announced.
QString engineFailure(const httpstack::Exchange& exchange, qint64 received = -1, qint64 total = -1)
{
    const uint32_t error = httpstack::lastError();
    const std::string body = exchange.bodyFault();
    if (!body.empty())
        return QString::fromStdString(body);
    switch (error) {
    case httpstack::kConnectionAborted:
        if (received >= 0 && total >= 0)
            return QStringLiteral("the connection ended after %1 of the %2 bytes announced (%3)")
                .arg(received)
                .arg(total)
                .arg(error);
        if (received >= 0)
            return QStringLiteral("the connection ended after %1 bytes, before the answer was whole (%2)")
                .arg(received)
                .arg(error);
        return QStringLiteral("the connection ended before the answer was whole (%1)").arg(error);
    case httpstack::kTimeout:
        return QStringLiteral("no answer in time (%1)").arg(error);
    case httpstack::kInvalidServerResponse:
        return QStringLiteral("the answer's head broke its bounds (%1)").arg(error);
    default:
        return QStringLiteral("the request failed (%1)").arg(error);
    }
}

// Follows a file as it is written, in a thread of its own, so that the
// receiving thread only receives and writes: it starts the disk's write-out
// of each step while the body still comes (the sync before the rename then
// finds little left; a hint only, that sync is the check) and, when asked,
// takes the md5 by reading back what was written (from the page cache): the
// very bytes that go into place. The descriptor stays the caller's and must
// stay open until the object is gone.
class FileFollower
{
public:
    // Throws std::system_error when no thread can be made.
    FileFollower(int fd, bool md5)
        : m_fd(fd)
        , m_md5(md5)
        , m_thread([this] { run(); })
    {
    }
    ~FileFollower()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }
    FileFollower(const FileFollower&) = delete;
    FileFollower& operator=(const FileFollower&) = delete;

    // The file's first `total` bytes are written. Told a piece at a time.
    void written(qint64 total)
    {
        if (total - m_told < qint64(kFollowPieceBytes))
            return;
        m_told = total;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written = total;
        }
        m_wake.notify_one();
    }

    // Waits until the whole file of `total` bytes is followed. False when it
    // could not be read back; *md5 is its digest in lower-case hex.
    bool finish(qint64 total, QByteArray* md5)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written = total;
            m_last = true;
        }
        m_wake.notify_one();
        m_thread.join();
        if (m_md5)
            *md5 = m_hash.result().toHex();
        return !m_failed;
    }

private:
    void run()
    {
        std::vector<char> piece(m_md5 ? kFollowPieceBytes : 0);
        qint64 done = 0;
        qint64 writtenOut = 0;
        for (;;) {
            qint64 upTo = 0;
            bool last = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_last || m_written > done; });
                if (m_stop)
                    return;
                upTo = m_written;
                last = m_last;
            }
            while (m_md5 && done < upTo) {
                const size_t want = size_t(std::min<qint64>(upTo - done, qint64(piece.size())));
                const ssize_t n = ::pread(m_fd, piece.data(), want, off_t(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    m_failed = true; // read once the thread has ended
                    return;
                }
                m_hash.addData(piece.data(), int(n));
                done += n;
            }
            done = upTo;
            if (last)
                return;
            if (done - writtenOut >= kWriteOutBytes) {
                ::sync_file_range(m_fd, writtenOut, done - writtenOut, SYNC_FILE_RANGE_WRITE);
                writtenOut = done;
            }
        }
    }

    const int m_fd;
    const bool m_md5;
    qint64 m_told = 0; // the writer's own
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    bool m_failed = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    qint64 m_written = 0;
    bool m_last = false;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace

bool HttpGet::isHttpUrl(const QUrl& url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

HttpGet::HttpGet(const QUrl& url, std::unique_ptr<SafeFile::Replacement> file, const Options& options,
                 QObject* parent)
    : QObject(parent)
    , m_url(url)
    , m_file(std::move(file))
    , m_options(options)
{
    const long limit = options.timeoutMs > 0 ? options.timeoutMs : 0;
    m_exchange.reset(new httpstack::Exchange("Mozilla/5.0", httpstack::Timeouts{limit, limit, limit}, "GET",
                                             targetOf(url, options.followRedirects)));
    // libcurl reads the environment's proxy by the rule proxy_env keeps:
    // a value it refuses is said as such, and a failure names the proxy.
    const proxy_env::Proxy proxy
        = proxy_env::proxyFor(url.scheme().toLower().toStdString(), url.host().toStdString());
    m_proxyFault = QString::fromStdString(proxy.fault);
    if (proxy.valid())
        m_through = QStringLiteral(", through the proxy %1 names").arg(QString::fromStdString(proxy.variable));
}

HttpGet::~HttpGet()
{
    cancel();
    if (m_thread.joinable())
        m_thread.join();
    // An uncommitted file goes with its object.
}

void HttpGet::cancel()
{
    m_cancelled = true;
    m_exchange->cancel();
}

void HttpGet::start()
{
    if (!isHttpUrl(m_url)) {
        fail(QStringLiteral("not an http or https address"));
    } else {
        try {
            m_thread = std::thread([this] {
                run();
                QMetaObject::invokeMethod(this, [this] { ended(); }, Qt::QueuedConnection);
            });
            return;
        } catch (const std::system_error&) {
            fail(QStringLiteral("no thread for the request"));
        }
    }
    QMetaObject::invokeMethod(this, [this] { ended(); }, Qt::QueuedConnection);
}

void HttpGet::ended()
{
    if (m_thread.joinable())
        m_thread.join();
    emit finished();
}

bool HttpGet::fail(const QString& why)
{
    m_failure = why;
    m_body.clear();
    if (m_file)
        m_file->discard();
    return false;
}

// In the request's thread.
void HttpGet::run()
{
    if (!m_proxyFault.isEmpty()) {
        fail(m_proxyFault);
        return;
    }
    if (!m_exchange->send(nullptr, 0) || !m_exchange->receiveHead()) {
        fail(m_cancelled ? QStringLiteral("canceled") : engineFailure(*m_exchange) + m_through);
        return;
    }
    m_status = m_exchange->statusCode();
    // An error page is not the file.
    if (m_file && m_status != 200) {
        fail(QStringLiteral("answer with HTTP status %1").arg(m_status));
        return;
    }
    // -1 for a body in chunks or up to the close.
    const qint64 total = m_exchange->announcedLength();
    if (!m_file) {
        // A body announced past the cap is refused before a byte of it is read.
        if (total > m_options.memoryCap) {
            fail(QString::fromStdString(answer_bounds::answerTooLarge(m_options.memoryCap)));
            return;
        }
        if (total > 0 && total < INT_MAX)
            m_body.reserve(int(total));
    }
    const auto report = [this](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(this, [this, received, total] { emit progress(received, total); },
                                  Qt::QueuedConnection);
    };
    std::unique_ptr<FileFollower> follower;
    if (m_file) {
        try {
            follower.reset(new FileFollower(m_file->handle(), !m_options.md5.isEmpty()));
        } catch (const std::system_error&) {
            fail(QStringLiteral("no thread to follow the file"));
            return;
        }
    }
    // Every failure ends the following before the file goes.
    const auto abandon = [this, &follower](const QString& why) {
        follower.reset();
        fail(why);
    };

    answer_bounds::Pace pace;
    auto reported = std::chrono::steady_clock::now();
    qint64 received = 0;
    QString refused;
    std::string gathered; // received, not written yet
    if (m_file)
        gathered.reserve(kWriteBytes);
    const auto writeGathered = [&] {
        if (!m_file->write(gathered.data(), qint64(gathered.size()))) {
            refused = m_fileFailure = m_file->errorString();
            return false;
        }
        gathered.clear();
        follower->written(received);
        return true;
    };
    // Each piece as libcurl received it, in this thread; false ends the
    // exchange.
    const auto take = [&](const char* data, size_t count) {
        if (m_cancelled) {
            refused = QStringLiteral("canceled");
            return false;
        }
        pace.arrived(count);
        const std::string slow = pace.check();
        if (!slow.empty()) {
            refused = QString::fromStdString(slow);
            return false;
        }
        received += qint64(count);
        if (!m_file) {
            if (m_body.size() + qint64(count) > m_options.memoryCap) {
                refused = QString::fromStdString(answer_bounds::answerTooLarge(m_options.memoryCap));
                return false;
            }
            m_body.append(data, int(count));
            return true;
        }
        gathered.append(data, count);
        if (gathered.size() >= kWriteBytes && !writeGathered())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - reported >= kProgressInterval) {
            reported = now;
            report(received, total);
        }
        return true;
    };
    // True only where the framing says the body is whole.
    if (!m_exchange->receiveBody(take)) {
        abandon(!refused.isEmpty() ? refused
                : m_cancelled      ? QStringLiteral("canceled")
                                   : engineFailure(*m_exchange, received, total) + m_through);
        return;
    }
    if (m_file) {
        if (!gathered.empty() && !writeGathered()) {
            abandon(refused);
            return;
        }
        report(received, total);
        QByteArray digest;
        const bool followed = follower->finish(received, &digest);
        follower.reset();
        if (!followed) {
            fail(QStringLiteral("the file could not be read back for its md5"));
            return;
        }
        if (!m_options.md5.isEmpty() && digest != m_options.md5.trimmed().toLower()) {
            fail(QStringLiteral("the file's md5 differs from the one offered"));
            return;
        }
        if (!m_file->commit()) {
            m_fileFailure = m_file->errorString();
            fail(m_fileFailure);
            return;
        }
    }
    m_ok = true;
}
