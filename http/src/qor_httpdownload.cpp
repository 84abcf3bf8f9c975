#include "qor_httpdownload.h"

#include "qor_http.h"
#include "qor_httpanswer.h"
#include "qor_httplog.h"
#include "qor_httptls.h"
#include "qor_types.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>


namespace {
const int kFirstTickMs = 500;
const int kBusyTickMs = 5;
const int kIdleTickMs = 1000;
// The body travels to the download thread in pieces of this size: buffers of
// one size are reused by the allocator instead of being mapped afresh.
const qint64 kChunkBytes = 256 * 1024;
// What Qt may hold for a reply before it stops reading from the socket.
const qint64 kReadBufferBytes = 8 * 1024 * 1024;
// Redirects followed for one download (each from https to https).
const int kMaxRedirects = 10;

// The answers that carry the whole file: no range was asked for, and an
// answer without content (204) is no file.
bool isWholeFile(int status)
{
    return status == 200 || status == 203;
}
}  // namespace

// --- network side (thread of the shared manager) ----------------------------

qor_httpdownloadwire::qor_httpdownloadwire() = default;

void qor_httpdownloadwire::get(quint64 id, QString url, QByteArray cookie)
{
    Wire wire;
    wire.id = id;
    wire.url = QUrl(url);
    wire.cookie = cookie;
    wire.cookieHost = wire.url.host().toLower();
    send(wire);
}

void qor_httpdownloadwire::send(const Wire& wire)
{
    if (!m_nam) {
        m_nam = NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
        connect(m_nam, &QNetworkAccessManager::finished, this, &qor_httpdownloadwire::slotReqFinished);
        connect(m_nam, &QObject::destroyed, this, [this] { onManagerDestroyed(); },
                Qt::DirectConnection);
    }
    if (!m_tlsReady) {
        m_tls = qorTlsConfiguration();
        m_tlsReady = true;
    }
    QNetworkRequest request = qor_httpanswer::makeRequest(wire.url, m_tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    // Each redirect is looked at (onRedirected) before it is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(qMax(0, kMaxRedirects - wire.redirects));
    if (!wire.cookie.isEmpty()) {
        // The description's cookies as given: the manager's jar would put
        // its own in their place.
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setRawHeader("Cookie", wire.cookie);
    }
    QNetworkReply* reply = m_nam->get(request);
    reply->setReadBufferSize(kReadBufferBytes);
    reply->setProperty("reqTime", QDateTime::currentSecsSinceEpoch());
    m_replies.insert(reply, wire);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onMetaData(reply); });
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& to) { onRedirected(reply, to); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
    qor_httpanswer::watchProgress(reply, [this, reply] {
        auto it = m_replies.find(reply);
        if (it != m_replies.end() && it->failure.isEmpty())
            it->failure = QStringLiteral("no progress of the answer for %1 ms").arg(qor_httpanswer::idleLimitMs());
        reply->abort();
    });
}

void qor_httpdownloadwire::cancel(quint64 id)
{
    for (auto it = m_replies.cbegin(); it != m_replies.cend(); ++it) {
        if (it.value().id == id) {
            it.key()->abort();
            return;
        }
    }
}

void qor_httpdownloadwire::onRedirected(QNetworkReply* reply, const QUrl& to)
{
    auto it = m_replies.find(reply);
    if (it == m_replies.end())
        return;
    // Only a redirect that keeps TLS is followed: a file asked for over
    // https never comes over plain http, nor one asked for over http.
    const QUrl from = it->url;
    if (from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("https")) {
        ++it->redirects;
        it->url = to;
        it->received = 0;
        if (it->cookie.isEmpty() || to.host().toLower() == it->cookieHost) {
            emit reply->redirectAllowed();
            return;
        }
        // Qt would send the cookies along to the other host: this reply
        // ends here, and the download goes on there without them.
        Wire next = it.value();
        next.cookie.clear();
        m_replies.erase(it);
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
        send(next);
        return;
    }
    it->failure = QStringLiteral("redirect from %1 to %2 not followed")
                      .arg(from.toString(QUrl::RemoveQuery), to.toString(QUrl::RemoveQuery));
    reply->abort();
}

void qor_httpdownloadwire::onMetaData(QNetworkReply* reply)
{
    auto it = m_replies.find(reply);
    if (it == m_replies.end() || !it->failure.isEmpty())
        return;
    // A redirect's own head comes first and is followed (or not) above.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status <= 399)
        return;
    it->failure = qor_httpanswer::refusedEncoding(reply);
    if (it->failure.isEmpty() && !isWholeFile(status))
        it->failure = QStringLiteral("answer with HTTP status %1").arg(status);
    // Qt ends an answer of 400 and above with its own error.
    if (!it->failure.isEmpty() && status < 400)
        reply->abort();
}

void qor_httpdownloadwire::onReadyRead(QNetworkReply* reply)
{
    auto it = m_replies.find(reply);
    if (it == m_replies.end() || !reply->isOpen())
        return;
    // The body of a redirect or of a refused answer is not the file.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool drop = !it->failure.isEmpty() || (status >= 300 && status <= 399);
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(kChunkBytes);
        if (chunk.isEmpty())
            break;
        if (drop)
            continue;
        it->received += chunk.size();
        emit sigData(it->id, chunk);
    }
}

void qor_httpdownloadwire::slotReqFinished(QNetworkReply* reply)
{
    auto it = m_replies.find(reply);
    if (it == m_replies.end()) {
        qDebug() << "Other Thread reply";
        return;
    }
    onMetaData(reply);
    onReadyRead(reply);
    const Wire wire = it.value();
    m_replies.erase(it);
    qor_httpanswer::keepCookies(reply, m_nam, QStringLiteral("download %1").arg(wire.id));
    int error = int(reply->error());
    QString errorText = reply->errorString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!wire.failure.isEmpty()) {
        error = int(QNetworkReply::OperationCanceledError);
        errorText = wire.failure;
    } else if (error == 0 && !isWholeFile(status)) {
        // A redirect that was not followed ends here too.
        error = int(QNetworkReply::UnknownContentError);
        errorText = QStringLiteral("answer with HTTP status %1").arg(status);
    } else if (error == 0 && length.isValid() && length.toLongLong() != wire.received) {
        error = int(QNetworkReply::UnknownContentError);
        errorText = QStringLiteral("%1 bytes received of the %2 announced").arg(wire.received).arg(length.toLongLong());
    }
    emit sigFinished(wire.id, error, errorText);
    reply->deleteLater();
}

void qor_httpdownloadwire::onManagerDestroyed()
{
    // Its replies went with it, without a finished signal.
    const QList<Wire> wires = m_replies.values();
    m_replies.clear();
    m_nam.clear();
    for (const Wire& wire : wires)
        emit sigFinished(wire.id, int(QNetworkReply::OperationCanceledError),
                         QStringLiteral("reset QNetworkAccessManager"));
}

// --- download thread --------------------------------------------------------

qor_httpdownload::qor_httpdownload(qor_httpdownloadwire* wire) : m_wire(wire)
{
    connect(this, &qor_httpdownload::sigGet, wire, &qor_httpdownloadwire::get, Qt::QueuedConnection);
    connect(this, &qor_httpdownload::sigCancel, wire, &qor_httpdownloadwire::cancel,
            Qt::QueuedConnection);
    connect(wire, &qor_httpdownloadwire::sigData, this, &qor_httpdownload::onData,
            Qt::QueuedConnection);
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
                           .arg(params.getParamUid(), params.getReqString(), QStringLiteral("get"), reason),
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
        record->part.reset(new SafeFile::Replacement(QDir(folder).filePath(name)));
        if (!record->part->open()) {
            fail(params, QStringLiteral("cannot create %1: %2")
                             .arg(record->part->tempPath(), record->part->errorString()));
            return;
        }
    }
    QOR_HTTP_LOG(qor_httplog::Info,
                 QStringLiteral("%0_%1 -->%2 : %3\n")
                     .arg(params.getParamUid(), params.getReqString(), QStringLiteral("get"), url),
                 L"");
    const quint64 id = ++m_nextId;
    {
        QWriteLocker lock(&m_activeLock);
        m_active.insert(id, record);
    }
    emit sigGet(id, url, qor_httpanswer::cookieHeader(params.getCookieData()));
}

void qor_httpdownload::onData(quint64 id, QByteArray chunk)
{
    std::shared_ptr<Record> record;
    {
        QReadLocker lock(&m_activeLock);
        record = m_active.value(id);
    }
    if (!record || !record->failure.isEmpty())
        return;
    if (record->part) {
        if (!record->part->write(chunk))
            record->failure = record->part->errorString();
    } else if (record->buffer.size() + chunk.size() > kMaxMemoryBytes) {
        record->failure = QStringLiteral("more than %1 bytes for memory").arg(kMaxMemoryBytes);
        record->buffer.clear();
    } else {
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
