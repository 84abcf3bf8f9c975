#pragma once

// BrovFtpRequest: one FTP session of the dispatcher. Lives in a thread of its
// own; the dispatcher reaches it only through queued signals.

#include "brov_types.h"

#include <QObject>

class BrovClientPrivate;

class BrovFtpRequest : public QObject {
    Q_OBJECT
public:
    BrovFtpRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config, BrovClientPrivate* dispatcher,
                   QString mac);
    ~BrovFtpRequest() override;

    BROVCMDTYPE CommandType() const { return m_eType; }
    bool GetCurrentTask(BrovTransTask& out);
    BrovProgress GetProgress();

signals:
    void SigCreateDone(QString sessionId);
    void SigCreateFailed(QString sessionId);
    void SigNewFinished(BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType,
                        QString reason);

public slots:
    void startFtpReqTransfer(QString sessionId);
    void OnPause(BrovTransTask task);
    void OnCancel(BrovTransTask task);
    void OnCancelThread(QString sessionId);
    void ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount);

private:
    QString m_sessionId;
    BROVCMDTYPE m_eType;
    BrovTransConfig m_config;
    BrovClientPrivate* m_dispatcher;
    QString m_mac;
};
