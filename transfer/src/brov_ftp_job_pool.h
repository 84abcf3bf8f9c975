#pragma once

// BrovFtpJobPool: logged-in FtpJobs kept for reuse, by FTP server and
// account. A caller takes a job with FindJob (a pooled one, or a new one it
// logs in) and owns it until ReturnJob; a job left in the pool for more than
// 15 s is closed and deleted by the idle check.
//
// The pool belongs to the thread that makes it, which must run an event
// loop for the idle check. FindJob, ReturnJob and JobCount may be called
// from any thread but a job's own; FindJob blocks while a job logs in
// (bounded by the job's log-in bound). The pool's lock is never held while
// a job logs in or closes.

#include "brov_pool_base.h"
#include "brov_types.h"

#include <QElapsedTimer>
#include <QVector>

class FtpJob;

class BrovFtpJobPool : public BrovPoolBase
{
    Q_OBJECT
public:
    BrovFtpJobPool();
    // Closes and frees the pooled jobs.
    ~BrovFtpJobPool() override;

    // In-out job: true when it holds a logged-in job on return. The caller
    // owns the job it gets either way.
    bool FindJob(FtpJob*& job, const BrovTransConfig& config);
    // True when the job was taken into the pool; a job that is null, not
    // logged in or already pooled stays with the caller.
    bool ReturnJob(FtpJob* job);
    int JobCount();

public slots:
    // The idle check: closes and deletes jobs idle for more than the limit.
    void _checkConnectorBroken();

private:
    QVector<FtpJob*> m_jobs;
    const qint64 m_idleLimitMs; // as the base's interval when made
};
