// Dispatcher: the FASP objects and the Aspera sessions' start and end.

#include "brov_c_p.h"
#include "log_mask_qt.h"

#include "brov_cnew_aspera.h"
#include "brov_log.h"

#include <brov_asp_ins.h>
#include <fasp_manager.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QUuid>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_ERROR(text) BROV_LOG(Error, "brov_c_p", text)

using namespace Aspera::FaspManager;

// Builds one Aspera session and hands it to LaunchSession. PrepareAspera runs first because it
// fills config's callback and parameter pointers, and the session constructor receives that
// config. The session's signals are connected before launch, so none of its reports can be missed.
void BrovClientPrivate::startPersistentAsperaTransfer(
    BROVCMDTYPE eType, BrovTransConfig& config, BrovClientPrivate* owner)
{
    // Session id is the MD5 of a fresh random UUID's text in lowercase hex, so it is always 32
    // characters.
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5).toHex());
    PrepareAspera(config, id);

    // Deletes itself in its own thread (TakeSessionLocked, PostShutdownLocked).
    auto* session = new qor_asperaNew(id, eType, config, owner);
    // Before the first SetBrovParams the dispatcher holds no rate (0): the
    // session then keeps the rate of its parameter template.
    session->SetRate(eType == CT_UPLOAD ? m_targetRate : m_remoteTargetRate);

    connect(session, &qor_asperaNew::SigAspSessionReady, this, &BrovClientPrivate::OnAspSessionReady);
    connect(session, &qor_asperaNew::SigAspProgress, this, &BrovClientPrivate::OnAspProgress);
    connect(session, &qor_asperaNew::SigAspSessionComplete, this, &BrovClientPrivate::OnAspSessionComplete);
    connect(session, &qor_asperaNew::SigAspSessionError, this, &BrovClientPrivate::OnAspSessionError);
    connect(session, &qor_asperaNew::SigNewFinished, this, &BrovClientPrivate::SlotNewFinished);

    // The lambda captures locals such as id and session by reference, so LaunchSession may use it
    // only before this method returns.
    const bool launched = LaunchSession(id, session, SessionInfo{eType, TM_ASPERA, config}, [&] {
        (eType == CT_UPLOAD ? m_AsperaUploadSessionH : m_AsperaDownloadSessionH)[id] = session;
        // The queued call makes startPersistentTransfer run later from the session's event loop,
        // after the session has been filed in its map. The inner lambda copies session and id, so
        // it does not depend on this stack frame.
        QMetaObject::invokeMethod(
            session, [session, id]() { session->startPersistentTransfer(id); }, Qt::QueuedConnection);
    });
    if (!launched)
        return;
    LOG_DEBUG(QStringLiteral("Starting to create aspera session(%2): %1")
                  .arg(eType == CT_UPLOAD ? QStringLiteral("Upload") : QStringLiteral("Download"), id));
}

// Three cases, tried in order. If the dispatcher already built its own objects, it reuses them. If
// config brings both a manager and a callback, those are adopted as shared. Otherwise the
// dispatcher builds its own objects, but only when the ascp program file exists. If it does not,
// config is left untouched.
void BrovClientPrivate::PrepareAspera(BrovTransConfig& config, const QString& sessionId)
{
    BrovAsperaSettings& settings = config.stAsperaSettings;
    // Because own objects are checked first, every later session gets the same callback and
    // parameter template once they exist.
    if (!m_bAspShared && m_aspCallback) {
        settings.pCallback = m_aspCallback;
        settings.pXferParams = m_aspXferParams;
        return;
    }
    // The shared flag tells ReleaseAspera that these objects belong to the caller and must not be
    // cleared.
    if (settings.pManager && settings.pCallback) {
        m_aspCallback = settings.pCallback;
        m_aspXferParams = settings.pXferParams;
        m_bAspShared = true;
        return;
    }
    const QString ascp = fasp_standin::AscpProgramPath();
    if (!QFileInfo(ascp).isFile())
        return;
    SetAscpPath(ascp.toUtf8().constData());
    m_ownXferParams = std::make_unique<XferParams>();
    m_aspXferParams = m_ownXferParams.get();
    // The template is filled with the id of the session that caused it to be built. Later sessions
    // then reuse it unchanged through the first case.
    brov_asp_ins::FillTemplate(*m_aspXferParams, sessionId);
    m_ownCallback = std::make_unique<AsperaCallbackClass>();
    m_aspCallback = m_ownCallback.get();
    // The functor holds a raw pointer to the callback built just above it, so it must not outlive
    // m_ownCallback.
    m_aspFunctor
        = std::make_unique<CallbackFunctor<AsperaCallbackClass>>(m_aspCallback, &AsperaCallbackClass::ReceiveCallback);
    Manager::GetInstance(true)->SetDebugLevel(2);
    m_bAspShared = false;
}

// Does nothing for caller-owned objects. For own objects, each raw pointer is cleared before its
// owner is reset, so no member is left pointing at freed memory.
void BrovClientPrivate::ReleaseAspera()
{
    if (m_bAspShared)
        return;
    m_aspCallback = nullptr;
    m_ownCallback.reset();
    m_aspFunctor.reset();
    m_aspXferParams = nullptr;
    m_ownXferParams.reset();
}

void BrovClientPrivate::OnAspSessionReady(QString sessionId)
{
    SessionUp(sessionId);
}

void BrovClientPrivate::OnAspSessionError(QString sessionId, QString desc)
{
    // The description is passed through log_mask::errorText before it reaches the log.
    LOG_DEBUG(QStringLiteral("Starting to delete %1 session(error) with desc: %2!").arg(sessionId, log_mask::errorText(desc)));
    RemoveSession(sessionId);
}

void BrovClientPrivate::OnAspSessionComplete(QString sessionId)
{
    // A completed session goes down the error path: it is logged with a fixed text and removed
    // like a failed one.
    OnAspSessionError(sessionId, QStringLiteral("session complete!"));
}
