// Dispatcher: starting sessions, the creation gate, and ending sessions.

#include "brov_c_p.h"

#include "brov_c_request.h"
#include "brov_cnew_aspera.h"
#include "brov_ftp_request.h"
#include "brov_log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QUuid>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

QString NewSessionId()
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5).toHex());
}

QString DirectionName(BROVCMDTYPE eType)
{
    return eType == CT_UPLOAD ? QStringLiteral("Upload") : QStringLiteral("Download");
}

// How long shutdown waits for all session threads together once their
// transfers were stopped.
constexpr int kShutdownWaitMs = 10000;

} // namespace

void BrovClientPrivate::startBrovTransfer(BROVCMDTYPE eType, const BrovTransConfig& config, BrovClientPrivate* owner)
{
    const QString id = NewSessionId();
    auto* thread = new QThread();
    bool created = false;
    auto* session = new BrovRequest(id, eType, config, owner, &created, m_mac);

    connect(this, &BrovClientPrivate::SigstartBrovTransfer, session, &BrovRequest::startBrovReqTransfer);
    connect(session, &BrovRequest::SigNewFinished, this, &BrovClientPrivate::SlotNewFinished);
    connect(session, &BrovRequest::SigCreateDone, this, &BrovClientPrivate::OnCreateDone);
    connect(session, &BrovRequest::SigCreateFailed, this, &BrovClientPrivate::OnCreateFailed);
    connect(session, &BrovRequest::SigListPage, this, &BrovClientPrivate::SlotListDirEnd);

    session->moveToThread(thread);
    thread->start();

    {
        QMutexLocker lock(&m_sessionMutex);
        m_SessionThreadH[id] = thread;
        (eType == CT_UPLOAD ? m_BrovUploadSessionH : m_BrovDownloadSessionH)[id] = session;
        m_bCreateDone = false;
    }
    LOG_DEBUG(QStringLiteral("Starting to create brov session(%2): %1").arg(DirectionName(eType), id));
    emit SigstartBrovTransfer(id);
}

void BrovClientPrivate::startFtpTransfer(BROVCMDTYPE eType, const BrovTransConfig& config, BrovClientPrivate* owner)
{
    const QString id = NewSessionId();
    auto* thread = new QThread();
    auto* session = new BrovFtpRequest(id, eType, config, owner, m_mac);

    connect(this, &BrovClientPrivate::SigstartFtpTransfer, session, &BrovFtpRequest::startFtpReqTransfer);
    connect(this, &BrovClientPrivate::SigApplyParams, session, &BrovFtpRequest::ApplyBrovParams);
    connect(this, &BrovClientPrivate::SigPause, session, &BrovFtpRequest::OnPause);
    connect(this, &BrovClientPrivate::SigCancel, session, &BrovFtpRequest::OnCancel);
    connect(this, &BrovClientPrivate::SigCancelThread, session, &BrovFtpRequest::OnCancelThread);
    connect(session, &BrovFtpRequest::SigNewFinished, this, &BrovClientPrivate::SlotNewFinishedFtp);
    connect(session, &BrovFtpRequest::SigCreateDone, this, &BrovClientPrivate::OnCreateDone);
    connect(session, &BrovFtpRequest::SigCreateFailed, this, &BrovClientPrivate::OnCreateFailed);

    session->moveToThread(thread);
    thread->start();

    {
        QMutexLocker lock(&m_sessionMutex);
        m_SessionThreadH[id] = thread;
        (eType == CT_UPLOAD ? m_FtpUploadSessionH : m_FtpDownloadSessionH)[id] = session;
        m_bCreateDone = false;
    }
    LOG_DEBUG(QStringLiteral("Starting to create FTP session(%2): %1").arg(DirectionName(eType), id));
    emit SigstartFtpTransfer(id);
}

void BrovClientPrivate::OnCreateDone(QString)
{
    QMutexLocker lock(&m_sessionMutex);
    m_bCreateDone = true;
}

void BrovClientPrivate::OnCreateFailed(QString sessionId)
{
    LOG_DEBUG(QStringLiteral("Starting to delete session:%1").arg(sessionId));
    // The thread is waited for after m_sessionMutex is released: a session
    // thread may want that lock on its way out.
    QThread* thread = nullptr;
    {
        QMutexLocker lock(&m_sessionMutex);

        if (m_BrovUploadSessionH.contains(sessionId)) {
            qDebug() << "create failed: " << sessionId;
            if (BrovRequest* s = m_BrovUploadSessionH.take(sessionId))
                s->deleteLater();
            LOG_DEBUG(QStringLiteral("deleted m_BrovUploadSessionH.count:%1").arg(m_BrovUploadSessionH.size()));
        } else if (m_BrovDownloadSessionH.contains(sessionId)) {
            if (BrovRequest* s = m_BrovDownloadSessionH.take(sessionId))
                s->deleteLater();
            LOG_DEBUG(QStringLiteral("deleted m_BrovDownloadSessionH.count:%1").arg(m_BrovDownloadSessionH.size()));
        } else if (m_FtpUploadSessionH.contains(sessionId)) {
            if (BrovFtpRequest* s = m_FtpUploadSessionH.take(sessionId))
                s->deleteLater();
            LOG_DEBUG(QStringLiteral("deleted m_FtpUploadSessionH.count:%1").arg(m_FtpUploadSessionH.size()));
        } else if (m_FtpDownloadSessionH.contains(sessionId)) {
            if (BrovFtpRequest* s = m_FtpDownloadSessionH.take(sessionId))
                s->deleteLater();
            LOG_DEBUG(QStringLiteral("deleted m_FtpDownloadSessionH.count:%1").arg(m_FtpDownloadSessionH.size()));
        }

        if (m_SessionThreadH.contains(sessionId)) {
            thread = m_SessionThreadH.take(sessionId);
            LOG_DEBUG(QStringLiteral("deleted m_SessionThreadH.count:%1").arg(m_SessionThreadH.size()));
        }
    }
    if (thread) {
        // The session's deferred deletion runs as its thread finishes.
        thread->quit();
        thread->wait();
        thread->deleteLater();
    }
    QMutexLocker lock(&m_sessionMutex);
    m_bCreateDone = true;
}

// Shutdown of every session thread. Running transfers are stopped first
// (UDT sockets close, so blocked transfers return); each session is scheduled
// for deletion in its own thread, which happens as the thread finishes. The
// threads are waited for with one overall bound: a thread that does not end
// is logged and left running rather than blocking the host forever.
void BrovClientPrivate::closeAsperaSession()
{
    QMutexLocker lock(&m_sessionMutex); // released before the threads are waited for
    for (const auto* table : {&m_AsperaUploadSessionH, &m_AsperaDownloadSessionH}) {
        for (qor_asperaNew* session : *table) {
            if (session) {
                session->closeJob(true);
                session->deleteLater();
            }
        }
    }
    for (const auto* table : {&m_BrovUploadSessionH, &m_BrovDownloadSessionH}) {
        for (auto it = table->cbegin(); it != table->cend(); ++it) {
            if (it.value()) {
                it.value()->OnCancelThread(it.key());
                it.value()->deleteLater();
            }
        }
    }
    for (const auto* table : {&m_FtpUploadSessionH, &m_FtpDownloadSessionH}) {
        for (auto it = table->cbegin(); it != table->cend(); ++it) {
            if (it.value()) {
                emit SigCancelThread(it.key());
                it.value()->deleteLater();
            }
        }
    }
    m_BrovUploadSessionH.clear();
    m_BrovDownloadSessionH.clear();
    m_FtpUploadSessionH.clear();
    m_FtpDownloadSessionH.clear();
    m_AsperaUploadSessionH.clear();
    m_AsperaDownloadSessionH.clear();

    const QHash<QString, QThread*> threads = m_SessionThreadH;
    m_SessionThreadH.clear();
    lock.unlock();
    for (QThread* thread : threads) {
        if (thread) {
            // An FTP session blocked in its log-in wait gives up on this.
            thread->requestInterruption();
            thread->quit();
        }
    }
    QDeadlineTimer deadline(kShutdownWaitMs);
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        QThread* thread = it.value();
        if (!thread)
            continue;
        if (thread->wait(deadline)) {
            delete thread;
        } else {
            LOG_WARN(QStringLiteral("session thread %1 did not end within %2 ms; left running")
                         .arg(it.key())
                         .arg(kShutdownWaitMs));
        }
    }
}
