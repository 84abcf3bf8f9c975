/*
 * A session that cannot start: the constructor keeps its arguments and sets *created, and starting
 * it logs an error and emits SigCreateFailed. It reports no current task and socket -1, and its
 * pause, cancel and parameter calls do nothing.
 */
#include "brov_c_request.h"

#include "brov_log.h"

BrovRequest::BrovRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config,
                         BrovClientPrivate* dispatcher, bool* created, QString mac)
    : QObject(nullptr)
    , m_sessionId(std::move(sessionId))
    , m_eType(eType)
    , m_config(std::move(config))
    , m_dispatcher(dispatcher)
    , m_mac(std::move(mac))
{
    if (created)
        *created = true;
}

BrovRequest::~BrovRequest() = default;

void BrovRequest::startBrovReqTransfer(QString sessionId)
{
    // The start slot reaches every connected session, so a call carrying another session's id is
    // ignored.
    if (sessionId != m_sessionId)
        return;
    BROV_LOG(Error, "brov_c_request", QStringLiteral("UDT sessions are not available yet"));
    emit SigCreateFailed(m_sessionId);
}

void BrovRequest::OnPause(BrovTransTask) {}
void BrovRequest::OnCancel(BrovTransTask) {}
void BrovRequest::OnCancelThread(QString) {}
void BrovRequest::ApplyBrovParams(BrovTransTask, BrovTransConfig, uint) {}
BrovProgress BrovRequest::GetProgress() { return BrovProgress(); }
bool BrovRequest::GetCurrentTask(BrovTransTask&) { return false; }
int BrovRequest::GetSocket() { return -1; }
