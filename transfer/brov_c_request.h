#pragma once

// BrovRequest: one session of the farm's own protocol over UDT.
//
// Made in the dispatcher's thread, then moved into a thread of its own:
//
//   startBrovReqTransfer(id) -> LoadHandler -> CreateSocket/ConnectServer
//     -> TaskBegin / TaskBeginAck --fail--> SigCreateFailed
//     -> running: 100 ms tick CheckTransFinished
//          GetTask -> ProcessTask (handler process(), blocking)
//            success -> SigNewFinished(ok) -> idle, next tick
//            failure -> SigNewFinished(failed) -> SigCreateFailed (session ends)
//          18000 idle ticks, a stop, or a pause/cancel while idle -> SigCreateFailed
//
// OnPause, OnCancel, OnCancelThread, ApplyBrovParams(task, ...) and the
// progress accessors are called directly from the dispatcher's thread under
// this session's mutex; closing the socket from there is what makes a
// blocked transfer return.

#include "brov_types.h"

#include <QMap>
#include <QMutex>
#include <QObject>

class QLibrary;
class QTimer;
class BrovClientPrivate;

class BrovRequest : public QObject {
    Q_OBJECT
public:
    BrovRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config, BrovClientPrivate* dispatcher,
                bool* created, QString mac);
    ~BrovRequest() override;

    BROVCMDTYPE CommandType() const { return m_eType; }

    // Dispatcher's thread.
    void OnPause(BrovTransTask task);
    void OnCancel(BrovTransTask task);
    void OnCancelThread(QString sessionId);
    void ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount);

    // Progress monitor (dispatcher's thread).
    BrovProgress GetProgress();
    bool GetCurrentTask(BrovTransTask& out);
    int GetSocket();

signals:
    void SigCreateDone(QString sessionId);
    void SigCreateFailed(QString sessionId);
    void SigNewFinished(BrovTransTask task, bool ok, BrovProgress progress, BROVCMDTYPE type);
    // One page of a folder listing, with the listing task it belongs to.
    void SigListPage(QMap<QString, QString> page, BrovTransTask listTask);

public slots:
    void startBrovReqTransfer(QString sessionId);

private:
    QString m_sessionId;
    BROVCMDTYPE m_eType;
    BrovTransConfig m_config;
    BrovClientPrivate* m_dispatcher;
    QString m_mac;
};
