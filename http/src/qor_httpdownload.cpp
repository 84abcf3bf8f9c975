#include "qor_httpdownload.h"

#include "qor_http.h"
#include "qor_httpanswer.h"
#include "qor_httplog.h"
#include "qor_httptls.h"
#include "answer_bounds.h"
#include "qor_types.h"
#include "proxy_env_qt.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cctype>
#include <climits>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>


namespace {
const int kFirstTickMs = 500;
const int kBusyTickMs = 5;
const int kIdleTickMs = 1000;
// The body travels to the download thread in pieces of this size: buffers of
// one size are reused by the allocator instead of being mapped afresh.
const qint64 kChunkBytes = 256 * 1024;
// What the socket may hold before it stops reading.
const qint64 kReadBufferBytes = 2 * 1024 * 1024;
// Resumes reading once the writer has taken this share of the queue.
const qint64 kQueueResumeBytes = qor_httpdownloadwire::kQueueCapBytes / 2;

std::atomic<qint64> g_queueHighWater{0};
std::atomic<int> g_holdBacks{0};
// Redirects followed for one download (each from https to https).
const int kMaxRedirects = 10;

QString tooLargeForMemory(qint64 cap)
{
    return QStringLiteral("more than %1 bytes for memory").arg(cap);
}

// The answers that carry the whole file: no range was asked for, and an
// answer without content (204) is no file.
bool isWholeFile(int status)
{
    return status == 200 || status == 203;
}

// Qt reads a reset as an orderly end (ECONNRESET gives 0 bytes) and closes
// its descriptor at once. A second descriptor of the socket, taken when it
// connects, keeps it open for a look afterwards: the peer's FIN leaves it in
// CLOSE_WAIT, a reset in CLOSE.
class PeerEnd {
public:
    ~PeerEnd() { forget(); }
    void watch(qintptr fd)
    {
        forget();
        if (fd >= 0)
            m_fd = fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
    }
    void forget()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool closedInOrder() const
    {
        tcp_info info{};
        socklen_t size = sizeof info;
        return m_fd >= 0 && getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
            && info.tcpi_state == TCP_CLOSE_WAIT;
    }

private:
    int m_fd = -1;
};
}  // namespace

// --- network side (thread of the shared manager) ----------------------------

// One GET on a connection of its own. Reads the head and the body by its
// framing (length, chunks or the close); a connection that closes before
// the framing says the body is whole fails it. A file's body waits for the
// download thread's writes in a queue of at most kQueueCapBytes: when it is
// full the fetch stops reading (the socket's buffer fills, then TCP holds
// the server back) and the pace is not judged, as the peer is not the slow
// one; it reads on once the writer has taken half of it. A close seen
// meanwhile is judged once what came before it has been read. The environment's proxy
// carries it: an http URL is asked of an http proxy by its whole URI, an
// https one goes through the proxy's CONNECT tunnel (Qt's), so the proxy
// never sees what travels inside it.
//
//   connect (proxy, TLS for https) -> request -> head [1xx skipped] -> 3xx: redirect
//   | not 200/203, coded, unknown framing: fail | body -> whole: done
//   body: reading --queue full--> held back --half written--> reading
class qor_httpdownloadwire::Fetch : public QObject {
public:
    Fetch(qor_httpdownloadwire* wire, quint64 id, const QUrl& url, const QByteArray& cookie,
          const QString& cookieHost, int redirects, qint64 memoryCap)
        : id(id), url(url), cookie(cookie), cookieHost(cookieHost), redirects(redirects), memoryCap(memoryCap),
          m_wire(wire), m_limits(answer_bounds::limits()), m_pace(m_limits)
    {
        m_paceTimer.setSingleShot(true);
        m_paceTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_paceTimer, &QTimer::timeout, this, &Fetch::checkPace);
        m_headTimer.setSingleShot(true);
        m_headTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_headTimer, &QTimer::timeout, this, [this] {
            fail(QNetworkReply::TimeoutError, QString::fromStdString(answer_bounds::headTooLate(m_limits)));
        });
    }

    void start(const QSslConfiguration& tls)
    {
        const bool secure = url.scheme() == QLatin1String("https");
        if (!secure && url.scheme() != QLatin1String("http")) {
            fail(QNetworkReply::ProtocolUnknownError, QStringLiteral("not an http or https URL"));
            return;
        }
        const QString refused = proxy_env::refusalFor(url);
        if (!refused.isEmpty()) {
            fail(QNetworkReply::ProxyNotFoundError, refused);
            return;
        }
        QNetworkProxy proxy = proxy_env::qtProxyFor(url);
        // An http proxy is asked by the whole URI on a plain connection to it.
        if (!secure && proxy.type() == QNetworkProxy::HttpProxy) {
            m_viaProxy = proxy;
            proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        }
        m_pace = answer_bounds::Pace(m_limits);
        checkPace();
        m_headTimer.start(int(qMin<long long>(m_limits.headMs, INT_MAX)));
        if (secure) {
            auto* ssl = new QSslSocket(this);
            ssl->setSslConfiguration(tls);
            ssl->setPeerVerifyName(url.host());
            m_socket = ssl;
            connect(ssl, &QSslSocket::encrypted, this, &Fetch::sendRequest);
        } else {
            m_socket = new QTcpSocket(this);
            connect(m_socket, &QAbstractSocket::connected, this, &Fetch::sendRequest);
        }
        m_socket->setProxy(proxy);
        m_socket->setReadBufferSize(kReadBufferBytes);
        connect(m_socket, &QAbstractSocket::connected, this, [this] { m_peerEnd.watch(m_socket->socketDescriptor()); });
        connect(m_socket, &QIODevice::readyRead, this, &Fetch::readMore);
        connect(m_socket, &QAbstractSocket::disconnected, this, &Fetch::closed);
        connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            // Qt 5.15 tells the peer's TLS close_notify from a plain close
            // only by this text (translated as Qt translates it).
            m_closeNotified = m_closeNotified
                || (e == QAbstractSocket::RemoteHostClosedError
                    && m_socket->errorString() == QSslSocket::tr("The TLS/SSL connection has been closed"));
            if (e == QAbstractSocket::RemoteHostClosedError)
                closed();
            else
                fail(e == QAbstractSocket::SslHandshakeFailedError ? QNetworkReply::SslHandshakeFailedError
                                                                   : QNetworkReply::UnknownNetworkError,
                     m_socket->errorString());
        });
        const quint16 port = quint16(url.port(secure ? 443 : 80));
        if (secure)
            static_cast<QSslSocket*>(m_socket)->connectToHostEncrypted(url.host(), port);
        else if (m_viaProxy.type() == QNetworkProxy::HttpProxy)
            m_socket->connectToHost(m_viaProxy.hostName(), m_viaProxy.port());
        else
            m_socket->connectToHost(url.host(), port);
    }

    void abort(int error, const QString& text) { fail(error, text); }

    // The download thread has written bytes of the queue.
    void written(qint64 bytes)
    {
        m_queued -= bytes;
        if (!m_heldBack || m_queued > kQueueResumeBytes || m_phase == Phase::Over)
            return;
        m_heldBack = false;
        m_pace = answer_bounds::Pace(m_limits);
        checkPace();
        readMore();
    }

    const quint64 id;
    const QUrl url;
    const QByteArray cookie;
    const QString cookieHost;
    const int redirects;
    const qint64 memoryCap;   // -1: the body goes to a file

private:
    enum class Phase { Head, Length, Chunks, ToClose, Over };

    void sendRequest()
    {
        QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (url.hasQuery())
            target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        if (url.port() != -1)
            host += ':' + QByteArray::number(url.port());
        QByteArray proxyLines;
        if (m_viaProxy.type() == QNetworkProxy::HttpProxy) {
            target = "http://" + host + target;
            // The proxy's own credentials, to the proxy only.
            if (!m_viaProxy.user().isEmpty())
                proxyLines = "Proxy-Authorization: Basic "
                    + (m_viaProxy.user() + QLatin1Char(':') + m_viaProxy.password()).toUtf8().toBase64() + "\r\n";
        }
        QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host
            + "\r\nUser-Agent: Mozilla/5.0\r\nAccept-Encoding: identity\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
            + proxyLines;
        // Cookies go to the host they were given for only.
        if (!cookie.isEmpty() && url.host().toLower() == cookieHost)
            request += "Cookie: " + cookie + "\r\n";
        m_socket->write(request + "\r\n");
    }

    // Judges the pace at each window's end, and waits for the next.
    void checkPace()
    {
        const std::string slow = m_pace.check();
        if (!slow.empty()) {
            fail(QNetworkReply::TimeoutError, QString::fromStdString(slow));
            return;
        }
        m_paceTimer.start(int(qMin<long long>(m_pace.msLeft() + 1, INT_MAX)));
    }

    void readMore()
    {
        if (m_phase == Phase::Over || m_heldBack)
            return;
        // A file's body: no more than the queue has room for, so that it
        // never holds more than its cap.
        const QByteArray arrived = memoryCap < 0 ? m_socket->read(kQueueCapBytes - m_queued) : m_socket->readAll();
        m_pace.arrived(size_t(arrived.size()));
        m_in += arrived;
        if (m_phase != Phase::Head || readHead())
            readBody();
        if (m_phase != Phase::Over && memoryCap < 0 && m_queued >= kQueueCapBytes) {
            m_heldBack = true;
            ++g_holdBacks;
            m_paceTimer.stop();
            return;
        }
        judgeCloseOnceRead();
    }

    void judgeCloseOnceRead()
    {
        if (m_closeSeen && m_phase != Phase::Over && !m_heldBack && m_socket->bytesAvailable() == 0)
            judgeClose();
    }

    // False while the head is not whole, or once the fetch has ended.
    bool readHead()
    {
        for (;;) {
            // The cap holds however the head arrives, its end in the same
            // read or not.
            const int end = m_in.indexOf("\r\n\r\n");
            if ((end < 0 ? m_in.size() : end + 4) > m_limits.headBytes) {
                fail(QNetworkReply::ProtocolFailure, QString::fromStdString(answer_bounds::headTooLarge(m_limits)));
                return false;
            }
            if (end < 0)
                return false;
            const QByteArrayList lines = m_in.left(end).split('\n');
            m_in.remove(0, end + 4);
            const QByteArray statusLine = lines.first().trimmed();
            const QByteArrayList parts = statusLine.split(' ');
            bool ok = false;
            m_status = parts.value(1).toInt(&ok);
            if (!statusLine.startsWith("HTTP/1.") || !ok) {
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("no HTTP answer"));
                return false;
            }
            m_headers.clear();
            // Fields by the one rule of every reader (answer_bounds::HeadFields).
            answer_bounds::HeadFields fields;
            for (int i = 1; i < lines.size(); ++i) {
                QByteArray line = lines.at(i);
                if (line.endsWith('\r'))
                    line.chop(1);
                std::string name;
                std::string value;
                switch (fields.line(line.constData(), std::size_t(line.size()), &name, &value)) {
                case answer_bounds::HeadFields::Kind::Field:
                    m_headers.append({QByteArray::fromStdString(name).toLower(), QByteArray::fromStdString(value)});
                    break;
                case answer_bounds::HeadFields::Kind::Folded: {
                    std::string joined = m_headers.last().second.toStdString();
                    answer_bounds::joinFolded(joined, value.data(), value.size());
                    m_headers.last().second = QByteArray::fromStdString(joined);
                    break;
                }
                case answer_bounds::HeadFields::Kind::None:
                    break;
                case answer_bounds::HeadFields::Kind::Refused:
                    fail(QNetworkReply::ProtocolFailure, QString::fromStdString(value));
                    return false;
                }
            }
            if (m_status >= 100 && m_status < 200 && m_status != 101) {
                // An interim answer: the real one follows, but not after
                // any number of them.
                if (++m_interim > m_limits.maxInterim) {
                    fail(QNetworkReply::ProtocolFailure, QString::fromStdString(answer_bounds::tooManyInterim(m_limits)));
                    return false;
                }
                continue;
            }
            // The head was in time; the body's pace is judged from here.
            m_headTimer.stop();
            m_pace = answer_bounds::Pace(m_limits);
            checkPace();
            return startBody();
        }
    }

    QByteArrayList values(const QByteArray& name) const
    {
        QByteArrayList out;
        for (const auto& h : m_headers)
            if (h.first == name)
                out << h.second;
        return out;
    }

    bool startBody()
    {
        QByteArrayList cookies = values("set-cookie");
        if (!cookies.isEmpty())
            qor_httpanswer::keepCookies(cookies, url, m_wire->m_nam, QStringLiteral("download %1").arg(id));
        const QByteArray location = values("location").value(0);
        if (m_status >= 300 && m_status <= 399 && !location.isEmpty()) {
            end();
            m_wire->redirect(this, url.resolved(QUrl::fromEncoded(location)));
            return false;
        }
        if (!isWholeFile(m_status)) {
            fail(QNetworkReply::UnknownContentError, QStringLiteral("answer with HTTP status %1").arg(m_status));
            return false;
        }
        const QByteArray coding = values("content-encoding").join(',').trimmed().toLower();
        if (!coding.isEmpty() && coding != "identity") {
            fail(QNetworkReply::UnknownContentError,
                 QStringLiteral("Answer in a coding that was not asked for: %1").arg(log_mask::peerWords(coding)));
            return false;
        }
        // How the body ends, by the one rule of every reader
        // (answer_bounds::framing): a coding decides over a length.
        const QByteArrayList codings = values("transfer-encoding");
        const QByteArrayList lengths = values("content-length");
        const std::string transfer = codings.join(',').toStdString();
        const std::string length = lengths.join(',').toStdString();
        using Framing = answer_bounds::Framing;
        const Framing framing = answer_bounds::framing(codings.isEmpty() ? nullptr : &transfer,
                                                       lengths.isEmpty() ? nullptr : &length, false);
        if (framing.kind == Framing::Kind::Refused) {
            // Only chunks (beside "identity") are read: a body in any other
            // transfer coding has no end this reader could tell.
            fail(QNetworkReply::ProtocolFailure,
                 framing.fault == Framing::Fault::Coding
                     ? QStringLiteral("answer in the transfer coding %1").arg(log_mask::peerWords(codings.join(',')))
                     : QString::fromStdString(framing.why));
            return false;
        }
        if (framing.kind == Framing::Kind::Chunked) {
            m_phase = Phase::Chunks;
        } else if (framing.kind == Framing::Kind::Length) {
            m_left = framing.length;
            // A body in memory past its cap is refused before a byte of it is read.
            if (memoryCap >= 0 && m_left > memoryCap) {
                fail(QNetworkReply::ProtocolFailure, QString::fromStdString(answer_bounds::answerTooLarge(memoryCap)));
                return false;
            }
            m_length = m_left;
            if (memoryCap >= 0)
                m_body.reserve(int(m_length));
            m_phase = Phase::Length;
        } else {
            m_phase = Phase::ToClose;
        }
        return true;
    }

    void emitBody(const char* data, qint64 size)
    {
        if (m_phase == Phase::Over)
            return;
        if (memoryCap >= 0) {
            // A body for memory is gathered here and handed over whole, in
            // one block that never grows past the cap: nothing of it waits
            // in the download thread's queue meanwhile.
            if (m_body.size() + size > memoryCap) {
                fail(QNetworkReply::ProtocolFailure, QString::fromStdString(answer_bounds::answerTooLarge(memoryCap)));
                return;
            }
            m_body.append(data, int(size));
            return;
        }
        for (qint64 at = 0; at < size; at += kChunkBytes) {
            const qint64 n = qMin(kChunkBytes, size - at);
            m_queued += n;
            qint64 seen = g_queueHighWater.load();
            while (m_queued > seen && !g_queueHighWater.compare_exchange_weak(seen, m_queued)) {
            }
            emit m_wire->sigData(id, QByteArray(data + at, int(n)));
        }
    }

    void readBody()
    {
        if (m_phase == Phase::ToClose) {
            emitBody(m_in.constData(), m_in.size());
            m_in.clear();
        } else if (m_phase == Phase::Length) {
            const qint64 n = qMin(m_left, qint64(m_in.size()));
            emitBody(m_in.constData(), n);
            m_left -= n;
            m_in.clear();   // nothing after the body is read
            if (m_left == 0 && m_phase != Phase::Over)
                done();
        } else if (m_phase == Phase::Chunks) {
            readChunks();
        }
    }

    void readChunks()
    {
        // The decoder keeps what it has of a framing line; its bounds hold
        // however the bytes arrive.
        m_chunks.feed(m_in.constData(), size_t(m_in.size()), [this](const char* data, size_t size) {
            if (m_phase == Phase::Chunks)
                emitBody(data, qint64(size));
        });
        m_in.clear();   // nothing after the last chunk is read
        if (m_chunks.failed())
            fail(QNetworkReply::ProtocolFailure, QString::fromStdString(m_chunks.failure()));
        else if (m_chunks.done() && m_phase == Phase::Chunks)
            done();   // the last chunk and its trailer: whole
    }

    // The peer's end (or a reset): what is still buffered is read first,
    // as the queue takes it; then the end is judged.
    void closed()
    {
        if (m_phase == Phase::Over)
            return;
        m_closeSeen = true;
        readMore();   // held back: on resume
    }

    void judgeClose()
    {
        if (m_phase == Phase::Over)
            return;
        // A body that ends with the connection is whole only at the peer's
        // orderly end: a reset may have cut it anywhere. Over TLS that end
        // is its close_notify (a plain close may be anyone's cut), whatever
        // the connection does after it.
        const bool secure = qobject_cast<QSslSocket*>(m_socket) != nullptr;
        if (m_phase == Phase::ToClose && (secure ? m_closeNotified : m_peerEnd.closedInOrder()))
            done();
        else if (m_phase == Phase::ToClose)
            fail(QNetworkReply::RemoteHostClosedError,
                 secure ? QStringLiteral("Connection closed without the peer's TLS close_notify before the answer's end")
                        : QStringLiteral("Connection reset before the answer's end"));
        else if (m_phase == Phase::Length)
            fail(QNetworkReply::RemoteHostClosedError,
                 QStringLiteral("%1 bytes received of the %2 announced").arg(m_length - m_left).arg(m_length));
        else if (m_phase != Phase::Over)
            fail(QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed before the answer was whole"));
    }

    // Stops reading; the fetch is deleted later.
    void end()
    {
        m_phase = Phase::Over;
        m_paceTimer.stop();
        m_headTimer.stop();
        m_peerEnd.forget();
        if (m_socket) {
            disconnect(m_socket, nullptr, this, nullptr);
            m_socket->abort();
        }
        deleteLater();
    }

    void done()
    {
        end();
        if (!m_body.isEmpty())
            emit m_wire->sigData(id, m_body);
        m_wire->ended(this, 0, QString());
    }

    void fail(int error, const QString& text)
    {
        if (m_phase == Phase::Over)
            return;
        end();
        m_wire->ended(this, error, text);
    }

    qor_httpdownloadwire* m_wire;
    QAbstractSocket* m_socket = nullptr;
    QNetworkProxy m_viaProxy{QNetworkProxy::NoProxy};   // an http proxy asked by the whole URI
    const answer_bounds::Limits m_limits;   // as they were when the fetch began
    answer_bounds::ChunkDecoder m_chunks{m_limits};
    answer_bounds::Pace m_pace;
    QTimer m_paceTimer;
    QTimer m_headTimer;   // from the connect to the final head
    PeerEnd m_peerEnd;
    QByteArray m_in;   // arrived and not read yet
    Phase m_phase = Phase::Head;
    int m_status = 0;
    int m_interim = 0;   // interim heads so far
    QList<QPair<QByteArray, QByteArray>> m_headers;   // lower-case names
    qint64 m_left = 0;     // of the body (Length)
    qint64 m_length = 0;   // announced
    QByteArray m_body;     // a body for memory, until it is whole
    bool m_closeNotified = false;   // the TLS peer's close_notify came
    bool m_closeSeen = false;       // the connection has ended; judged once read
    qint64 m_queued = 0;            // of a file's body: handed to the writer, not yet written
    bool m_heldBack = false;        // the queue is full: nothing is read
};

qor_httpdownloadwire::qor_httpdownloadwire() = default;

qor_httpdownloadwire::~qor_httpdownloadwire()
{
    qDeleteAll(m_fetches);
}

void qor_httpdownloadwire::get(quint64 id, QString url, QByteArray cookie, qint64 memoryCap)
{
    const QUrl u(url);
    start(id, u, cookie, u.host().toLower(), 0, memoryCap);
}

void qor_httpdownloadwire::start(quint64 id, const QUrl& url, const QByteArray& cookie,
                                 const QString& cookieHost, int redirects, qint64 memoryCap)
{
    if (!m_nam) {
        m_nam = NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
        connect(m_nam, &QObject::destroyed, this, [this] { onManagerDestroyed(); },
                Qt::DirectConnection);
    }
    if (!m_tlsReady) {
        m_tls = qorTlsConfiguration();
        m_tlsReady = true;
    }
    auto* fetch = new Fetch(this, id, url, cookie, cookieHost, redirects, memoryCap);
    m_fetches.insert(id, fetch);
    fetch->start(m_tls);
}

void qor_httpdownloadwire::written(quint64 id, qint64 bytes)
{
    if (Fetch* fetch = m_fetches.value(id))
        fetch->written(bytes);
}

qint64 qor_httpdownloadwire::queueHighWaterForTest()
{
    return g_queueHighWater.load();
}

int qor_httpdownloadwire::holdBacksForTest()
{
    return g_holdBacks.load();
}

void qor_httpdownloadwire::resetQueueProbeForTest()
{
    g_queueHighWater = 0;
    g_holdBacks = 0;
}

void qor_httpdownloadwire::cancel(quint64 id)
{
    if (Fetch* fetch = m_fetches.value(id))
        fetch->abort(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

void qor_httpdownloadwire::redirect(Fetch* fetch, const QUrl& to)
{
    m_fetches.remove(fetch->id);
    // Only a redirect that keeps TLS is followed: a file asked for over
    // https never comes over plain http, nor one asked for over http.
    const QUrl from = fetch->url;
    QString failure;
    if (from.scheme() != QLatin1String("https") || to.scheme() != QLatin1String("https"))
        failure = QStringLiteral("redirect from %1 to %2 not followed")
                      .arg(from.toString(QUrl::RemoveQuery), to.toString(QUrl::RemoveQuery));
    else if (fetch->redirects >= kMaxRedirects)
        failure = QStringLiteral("more than %1 redirects").arg(kMaxRedirects);
    if (!failure.isEmpty()) {
        emit sigFinished(fetch->id, int(QNetworkReply::OperationCanceledError), failure);
        return;
    }
    start(fetch->id, to, fetch->cookie, fetch->cookieHost, fetch->redirects + 1, fetch->memoryCap);
}

void qor_httpdownloadwire::ended(Fetch* fetch, int error, const QString& errorText)
{
    if (m_fetches.value(fetch->id) != fetch)
        return;
    m_fetches.remove(fetch->id);
    emit sigFinished(fetch->id, error, errorText);
}

void qor_httpdownloadwire::onManagerDestroyed()
{
    // Downloads follow the shared manager's life, as its requests do.
    m_nam.clear();
    const QList<Fetch*> fetches = m_fetches.values();
    for (Fetch* fetch : fetches)
        fetch->abort(QNetworkReply::OperationCanceledError, QStringLiteral("reset QNetworkAccessManager"));
}

// --- download thread --------------------------------------------------------

qor_httpdownload::qor_httpdownload(qor_httpdownloadwire* wire) : m_wire(wire)
{
    connect(this, &qor_httpdownload::sigGet, wire, &qor_httpdownloadwire::get, Qt::QueuedConnection);
    connect(this, &qor_httpdownload::sigCancel, wire, &qor_httpdownloadwire::cancel,
            Qt::QueuedConnection);
    connect(wire, &qor_httpdownloadwire::sigData, this, &qor_httpdownload::onData,
            Qt::QueuedConnection);
    connect(this, &qor_httpdownload::sigWritten, wire, &qor_httpdownloadwire::written, Qt::QueuedConnection);
    connect(wire, &qor_httpdownloadwire::sigFinished, this, &qor_httpdownload::onFinished,
            Qt::QueuedConnection);
}

qor_httpdownload::~qor_httpdownload()
{
    // Downloads still running at shutdown leave no ".part" file behind.
    for (const auto& record : qAsConst(m_active))
        if (record->part)
            record->part->discard();
}

QString qor_httpdownload::fileNameOf(const QString& url)
{
    const QString encodedPath = QUrl(url).path(QUrl::FullyEncoded);
    const QString last = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(last.toUtf8());
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QChar(0)))
        return QString();
    return name;
}

void qor_httpdownload::init()
{
    m_timer = new QTimer(this);
    m_timer->setInterval(kFirstTickMs);
    connect(m_timer, &QTimer::timeout, this, &qor_httpdownload::tick);
}

void qor_httpdownload::slotDownloadRequest(qor_httpparam params)
{
    {
        QWriteLocker lock(&m_queueLock);
        m_queue.append(params);
    }
    if (m_timer && !m_timer->isActive())
        m_timer->start();
}

void qor_httpdownload::slotAbort(QString uid)
{
    const QString canceled = QStringLiteral("Operation canceled");
    QList<qor_httpparam> dropped;
    {
        QWriteLocker lock(&m_queueLock);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (it->getParamUid() == uid) {
                dropped << *it;
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const qor_httpparam& params : qAsConst(dropped))
        fail(params, canceled);
    QList<quint64> running;
    {
        QReadLocker lock(&m_activeLock);
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it) {
            if (it.value()->params.getParamUid() == uid && it.value()->failure.isEmpty()) {
                it.value()->failure = canceled;
                running << it.key();
            }
        }
    }
    // Its end comes back through onFinished: the part file goes, the old
    // file stays, the next download starts.
    for (const quint64 id : qAsConst(running))
        emit sigCancel(id);
}

void qor_httpdownload::tick()
{
    bool idle;
    {
        QReadLocker lock(&m_activeLock);
        idle = m_active.isEmpty();
    }
    if (idle) {
        m_timer->stop();
        qor_httpparam next;
        bool have = false;
        {
            QWriteLocker lock(&m_queueLock);
            if (!m_queue.isEmpty()) {
                next = m_queue.takeFirst();
                have = true;
            }
        }
        if (have)
            start(next);
    }
    bool more;
    {
        QReadLocker lock(&m_queueLock);
        more = !m_queue.isEmpty();
    }
    m_timer->setInterval(more ? kBusyTickMs : kIdleTickMs);
    // A download that ended at once (refused name or folder) must not stall
    // the ones behind it.
    QReadLocker lock(&m_activeLock);
    if (more && m_active.isEmpty() && !m_timer->isActive())
        m_timer->start();
}

void qor_httpdownload::fail(const qor_httpparam& params, const QString& reason)
{
    qor_httplog::write(qor_httplog::Error,
                       QStringLiteral("%0_%1 -->%2 : %3\n")
                           .arg(params.getParamUid(), params.getReqString(), QStringLiteral("get"),
                                log_mask::errorText(reason)),
                       L"", __LINE__);
    if (qor_http* http = qor_http::getInstance())
        emit http->sigDownloadDoneRep(params, QByteArray(), QString());
}

void qor_httpdownload::start(const qor_httpparam& params)
{
    if (params.getReq() != API_DOWNLOAD_FILE)
        return;
    auto record = std::make_shared<Record>();
    record->params = params;
    const QString url = params.getSourceFile();
    const QString folder = params.getDestPath();
    if (!folder.isEmpty()) {
        const QString name = fileNameOf(url);
        if (name.isEmpty()) {
            fail(params, QStringLiteral("not a plain file name: %1").arg(url));
            return;
        }
        if (!QDir().mkpath(folder)) {
            fail(params, QStringLiteral("cannot create folder %1").arg(folder));
            return;
        }
        const QString target = QDir(folder).filePath(name);
        record->part.reset(new SafeFile::Replacement(target, SafeFile::Replacement::uniqueTempName(target)));
        if (!record->part->openNew()) {
            fail(params, QStringLiteral("cannot create %1: %2")
                             .arg(record->part->tempPath(), record->part->errorString()));
            return;
        }
    }
    QOR_HTTP_LOG(qor_httplog::Info,
                 QStringLiteral("%0_%1 -->%2 : %3\n")
                     .arg(params.getParamUid(), params.getReqString(), QStringLiteral("get"), log_mask::ownText(url)),
                 L"");
    const quint64 id = ++m_nextId;
    {
        QWriteLocker lock(&m_activeLock);
        m_active.insert(id, record);
    }
    emit sigGet(id, url, qor_httpanswer::cookieHeader(params.getCookieData()), record->part ? -1 : kMaxMemoryBytes);
}

void qor_httpdownload::onData(quint64 id, QByteArray chunk)
{
    std::shared_ptr<Record> record;
    {
        QReadLocker lock(&m_activeLock);
        record = m_active.value(id);
    }
    // Taken off the queue whatever becomes of it: the wire reads on.
    emit sigWritten(id, chunk.size());
    if (!record || !record->failure.isEmpty())
        return;
    if (record->part) {
        if (!record->part->write(chunk))
            record->failure = record->part->errorString();
    } else if (record->buffer.size() + chunk.size() > kMaxMemoryBytes) {
        record->failure = tooLargeForMemory(kMaxMemoryBytes);
        record->buffer.clear();
    } else {
        // The wire hands a memory body over whole: taken, not copied.
        record->buffer.append(chunk);
    }
    if (!record->failure.isEmpty())
        emit sigCancel(id);
}

void qor_httpdownload::succeed(Record& record)
{
    QString path;
    if (record.part) {
        // Synced and renamed over "<name>" in one step.
        if (!record.part->commit()) {
            record.failure = record.part->errorString();
            return;
        }
        path = record.part->target();
        record.part.reset();
    }
    qDebug() << record.buffer.size();
    QOR_HTTP_LOG(qor_httplog::Info,
                 QStringLiteral("%0_%1 -->%2 : download success\n")
                     .arg(record.params.getParamUid(), record.params.getReqString(), QStringLiteral("get")),
                 L"");
    if (qor_http* http = qor_http::getInstance())
        emit http->sigDownloadDoneRep(record.params, record.buffer, path);
}

void qor_httpdownload::onFinished(quint64 id, int error, QString errorText)
{
    qDebug() << "qor_httpdownload::slotReqFinished";
    std::shared_ptr<Record> record;
    {
        QWriteLocker lock(&m_activeLock);
        record = m_active.take(id);
    }
    if (!record)
        return;
    if (error != 0 && record->failure.isEmpty())
        record->failure = errorText;
    if (record->failure.isEmpty())
        succeed(*record);
    if (!record->failure.isEmpty()) {
        if (record->part)
            record->part->discard();
        fail(record->params, record->failure);
    }
    bool more;
    {
        QReadLocker lock(&m_queueLock);
        more = !m_queue.isEmpty();
    }
    if (more && !m_timer->isActive())
        m_timer->start();
}
