#include "httpget.h"

#include "answer_bounds.h"
#include "httpstack.h"

#include <safe_file.h>

#include <QCryptographicHash>
#include <QMetaObject>

#include <chrono>
#include <climits>
#include <system_error>
#include <vector>

namespace {

constexpr std::chrono::milliseconds kProgressInterval(100);
constexpr size_t kPieceBytes = 64 * 1024;

httpstack::Target targetOf(const QUrl& url, bool followRedirects)
{
    const bool secure = url.scheme() == QLatin1String("https");
    QString path = url.path(QUrl::FullyEncoded);
    if (url.hasQuery())
        path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    return httpstack::Target{secure, url.host(QUrl::FullyEncoded).toStdString(),
                             unsigned(url.port(secure ? 443 : 80)), path.toStdString(), followRedirects};
}

// Why the engine gave up, from the calling thread's last error.
QString engineFailure(const httpstack::Exchange& exchange)
{
    const uint32_t error = httpstack::lastError();
    const std::string body = exchange.bodyFault();
    if (!body.empty())
        return QString::fromStdString(body);
    switch (error) {
    case httpstack::kConnectionAborted:
        return QStringLiteral("the connection ended before the answer was whole (%1)").arg(error);
    case httpstack::kTimeout:
        return QStringLiteral("no answer in time (%1)").arg(error);
    case httpstack::kInvalidServerResponse:
        return QStringLiteral("the answer's head broke its bounds (%1)").arg(error);
    default:
        return QStringLiteral("the request failed (%1)").arg(error);
    }
}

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
    if (!m_exchange->send(nullptr, 0) || !m_exchange->receiveHead()) {
        fail(m_cancelled ? QStringLiteral("canceled") : engineFailure(*m_exchange));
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
    answer_bounds::Pace pace;
    QCryptographicHash md5(QCryptographicHash::Md5);
    auto reported = std::chrono::steady_clock::now();
    qint64 received = 0;
    std::vector<char> piece(kPieceBytes);
    for (;;) {
        size_t count = 0;
        if (m_cancelled) {
            fail(QStringLiteral("canceled"));
            return;
        }
        // Ends with count 0 only where the framing says the body is whole.
        if (!m_exchange->read(piece.data(), piece.size(), &count)) {
            fail(m_cancelled ? QStringLiteral("canceled") : engineFailure(*m_exchange));
            return;
        }
        if (count == 0)
            break;
        pace.arrived(count);
        const std::string slow = pace.check();
        if (!slow.empty()) {
            fail(QString::fromStdString(slow));
            return;
        }
        received += qint64(count);
        if (!m_file) {
            if (m_body.size() + qint64(count) > m_options.memoryCap) {
                fail(QString::fromStdString(answer_bounds::answerTooLarge(m_options.memoryCap)));
                return;
            }
            m_body.append(piece.data(), int(count));
            continue;
        }
        md5.addData(piece.data(), int(count));
        if (!m_file->write(piece.data(), qint64(count))) {
            fail(m_file->errorString());
            return;
        }
        if (std::chrono::steady_clock::now() - reported >= kProgressInterval) {
            reported = std::chrono::steady_clock::now();
            report(received, total);
        }
    }
    if (m_file) {
        report(received, total);
        if (!m_options.md5.isEmpty() && md5.result().toHex() != m_options.md5.trimmed().toLower()) {
            fail(QStringLiteral("the file's md5 differs from the one offered"));
            return;
        }
        if (!m_file->commit()) {
            fail(m_file->errorString());
            return;
        }
    }
    m_ok = true;
}
