#pragma once

// BrovClient: the transfer library's whole interface towards a host.
//
// A host makes one BrovClient, hands it tasks (BuildTransferTask(s)), answers
// SigCreate by dispatching the announced tasks (DispatchTransTask), steers
// them (pause, cancel, priority, limits, parameters) and learns what becomes
// of them through the signals below.
//
// Threads: construct, call and destroy the client from one thread, and let
// that thread run a Qt event loop. The dispatcher's 5-second scheduling pass
// and 2-second progress monitor are driven by timers that belong to the
// constructing thread: a host whose thread runs no event loop gets no
// scheduling and no progress at all. SigCreate and SigExistTasks from intake
// are emitted in the dispatcher's thread while its intake lock is held: a
// receiver connected directly must not call BuildTransferTask(s), CancelAll or
// PauseAll from inside them. With automatic connections from an object in the
// host's thread every signal arrives queued in the host's thread.

#include "brov_c_global.h"
#include "brov_types.h"

#include <QObject>

#include <memory>

class BrovClientPrivate;

class BROV_C_EXPORT BrovClient : public QObject
{
    Q_OBJECT
public:
    // logConfigPath: the log4cpp property file; empty means
    // "brov_c.log4cpp.properties" in the application's folder.
    explicit BrovClient(const QString& logConfigPath = QString());
    ~BrovClient() override;

    void BuildTransferTask(BrovTransTask task);
    void BuildTransferTasks(QList<BrovTransTask> tasks);
    void DispatchTransTask(const BrovTransTask& task);
    void DispatchTransTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE eType);
    void StartPausedTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE eType);
    void Cancel(qint64 nId, BROVCMDTYPE eType);
    void Pause(qint64 nId, BROVCMDTYPE eType);
    void CancelList(QList<qint64> ids, BROVCMDTYPE eType);
    void PauseList(QList<qint64> ids, BROVCMDTYPE eType);
    void CancelAll(BROVCMDTYPE eType);
    void PauseAll(BROVCMDTYPE eType);
    void PriorityTransfer(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SetMaxConcurrence(BROVCMDTYPE eType, int n);
    void SetBrovParams(BrovTransConfig config);
    void ActivateUnreadyTasks(const QMap<QString, QString>& paths);

    // The server that runs a task (its method's host and port), as
    // SigServerAway and SigServerBack name it: "brov://HOST:PORT",
    // "ftp://HOST:PORT" or "fasp://HOST:PORT".
    static QString ServerName(const BrovTransTask& task);

signals:
    void SigCreate(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SigStart(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SigFinish(BrovTransTask task);
    void SigFailure(BrovTransTask task);
    void SigRetrans(BrovTransTask task);
    void SigCancelEnd(QList<BrovTransTask> tasks, BROVCMDTYPE eType, bool bOk);
    void SigPauseEnd(QList<BrovTransTask> tasks, BROVCMDTYPE eType, bool bOk);
    void SigTotalRate(double rate, BROVCMDTYPE eType);
    void SigTaskProgress(BrovTransTask task, BrovProgress progress);
    void SigSysStatus(BrovClientSysStatus status);
    void SigConnectionInfo(QList<BrovConnectionInfo> infos);
    void SigExistTasks(QList<BrovTransTask> tasks);
    void SigPriorityFinish(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SigAppendTransTask(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SigRefreshAllMemory(BROVCMDTYPE eType);
    // An outage: a server cannot be reached (told once, with the first
    // failed start's reason), and it is back (a session of it came up).
    // Meanwhile its tasks wait, each spending one try of the outage
    // (SigRetrans, or SigFailure with none left).
    void SigServerAway(QString server, QString reason);
    void SigServerBack(QString server, qint64 awayMs);

public slots:
    // Builds one intake batch; runs in the dispatcher's thread under its
    // intake lock (direct connection from the dispatcher). Only reads status.
    void SlotBuildTransferTasks(QList<BrovTransTask> tasks, int& status);

private:
    void BuildFolderGroup(const QList<BrovTransTask>& folders, int status, QList<BrovTransTask>& existing);
    // An upload of a folder's entry into created (existing: one already
    // held); one that cannot be reached or sent (unreachable: why) fails at
    // once, naming it.
    void AddEntry(const BrovTransTask& folder, const QString& name, const QString& sourcePath,
        const QString& targetPath, const QString& unreachable, int status, QList<BrovTransTask>& created,
        QList<BrovTransTask>& existing);
    void AnnounceFolderCreation(
        const QString& remotePath, const BrovTransTask& folderTask, QList<BrovTransTask>& existing);

    std::unique_ptr<BrovClientPrivate> d;
};
