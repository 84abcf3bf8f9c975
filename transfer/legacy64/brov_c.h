#pragma once

// BrovClient of the 64-bit earlier build: a front that forwards to its
// dispatcher BrovClientPrivate, which runs its loops and requests on a
// thread pool of its own.

#include "brov_c_global.h"
#include "brov_types.h"

#include <QObject>
#include <QStringList>

#include <atomic>

class BrovClientPrivate;

class BROV_C_EXPORT BrovClient : public QObject
{
    Q_OBJECT
public:
    BrovClient(bool authentication, const QString& logConfigPath);
    ~BrovClient() override;

    void BuildTransferTask(BrovTransTask task);
    void BuildTransferTasks(QList<BrovTransTask> tasks);
    void DispatchTransTask(const BrovTransTask& task);
    void DispatchTransTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE type);
    void StartPausedTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE type);
    void Cancel(qint64 nId, BROVCMDTYPE eType);
    void Pause(qint64 nId, BROVCMDTYPE eType);
    void CancelAll(BROVCMDTYPE eType);
    void PauseAll(BROVCMDTYPE eType);
    void SetMaxConcurrence(BROVCMDTYPE eType, int n);
    void SetBrovParams(BrovTransConfig config);
    void ActivateUnreadyTasks(const QMap<QString, QString>& idToUserPath);

    BrovClientPrivate* d() const { return m_d; }

    static bool authentication;
    static QStringList videoSuffix;

public slots:
    // Builds one batch; runs in the dispatcher's intake loop. status is the
    // batch's own word, which CancelAll / PauseAll may change meanwhile.
    void SlotBuildTransferTasks(QList<BrovTransTask> tasks, std::atomic<int>* status);

signals:
    void SigCreate(QList<BrovTransTask> tasks, BROVCMDTYPE type);
    void SigStart(QList<BrovTransTask> tasks, BROVCMDTYPE type);
    void SigFinish(BrovTransTask task);
    void SigFailure(BrovTransTask task);
    void SigRetrans(BrovTransTask task);
    void SigCancelEnd(QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok);
    void SigPauseEnd(QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok);
    void SigTotalRate(double rate, BROVCMDTYPE type);
    void SigTaskProgress(BrovTransTask task, BrovProgress progress);
    void SigSysStatus(BrovClientSysStatus status);
    void SigConnectionInfo(QList<BrovConnectionInfo> infos);
    void SigExistTasks(QList<BrovTransTask> tasks);

private:
    BrovClientPrivate* m_d = nullptr;
};
