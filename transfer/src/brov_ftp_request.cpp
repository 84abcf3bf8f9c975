#include "brov_ftp_request.h"

#include "brov_log.h"

BrovFtpRequest::BrovFtpRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config,
                               BrovClientPrivate* dispatcher, QString mac)
    : QObject(nullptr)
    , m_sessionId(std::move(sessionId))
    , m_eType(eType)
    , m_config(std::move(config))
    , m_dispatcher(dispatcher)
    , m_mac(std::move(mac))
{
}

BrovFtpRequest::~BrovFtpRequest() = default;

// The FTP job that logs in and moves files is not part of this build yet:
// every start reports a creation failure, so the gate reopens.
void BrovFtpRequest::startFtpReqTransfer(QString sessionId)
{
    if (sessionId != m_sessionId)
        return;
    BROV_LOG(Debug, "brov_c_ftprequest",
             QStringLiteral("startFtpReqTransfer FTP applyJob failed... sessionId:%1").arg(m_sessionId));
    emit SigCreateFailed(m_sessionId);
}

bool BrovFtpRequest::GetCurrentTask(BrovTransTask&) { return false; }
BrovProgress BrovFtpRequest::GetProgress() { return BrovProgress(); }
void BrovFtpRequest::OnPause(BrovTransTask) {}
void BrovFtpRequest::OnCancel(BrovTransTask) {}
void BrovFtpRequest::OnCancelThread(QString) {}
void BrovFtpRequest::ApplyBrovParams(BrovTransTask, BrovTransConfig, uint) {}
