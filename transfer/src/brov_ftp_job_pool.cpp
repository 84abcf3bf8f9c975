/*
 * Keeps logged-in FTP jobs for reuse, keyed by host, port, user and password. FindJob removes a
 * matching job from the list under the lock, then checks it; a missing or logged-out job is set up
 * and logged in outside the lock. ReturnJob stamps the job's last use and puts it back. A timer
 * drops jobs idle past the limit. The destructor stops both calls and releases every pooled job.
 */
#include "brov_ftp_job_pool.h"

#include "brov_ftp_job.h"
#include "brov_log.h"

#include <QDateTime>

#define PLOG(text) BROV_LOG(Debug, "brov_c_ftpjobpool", text)

namespace {

// Jobs are shared only by the same server and the same account.
bool SameKey(const BrovFtpSettings& a, const BrovFtpSettings& b)
{
    return a.strHost == b.strHost && a.strPort == b.strPort && a.strUser == b.strUser && a.strPassword == b.strPassword;
}

} // namespace

BrovFtpJobPool::BrovFtpJobPool()
    : m_idleLimitMs(IdleIntervalMs())
{
    connect(&m_timer, &QTimer::timeout, this, &BrovFtpJobPool::_checkConnectorBroken);
    m_timer.start();
}

BrovFtpJobPool::~BrovFtpJobPool()
{
    m_running = false;
    m_timer.stop();
    QVector<FtpJob*> jobs;
    {
        QMutexLocker lock(&m_mutex);
        // Empties the list under the lock but releases the jobs after unlocking, so Release never
        // runs with the lock held.
        jobs.swap(m_jobs);
    }
    for (FtpJob* job : jobs)
        job->Release();
}

bool BrovFtpJobPool::FindJob(FtpJob*& job, const BrovTransConfig& config)
{
    if (!m_running)
        return false;
    PLOG(QStringLiteral("start find job"));
    {
        QMutexLocker lock(&m_mutex);
        for (int i = 0; i < m_jobs.size(); ++i) {
            if (SameKey(m_jobs[i]->Config().stFtpSettings, config.stFtpSettings)) {
                // Taking the job out of the list stops any other caller from getting it. The first
                // match wins.
                job = m_jobs.takeAt(i);
                break;
            }
        }
    }
    bool valid = false;
    if (job) {
        valid = job->isValid();
        PLOG(QStringLiteral("find job. isValid:%1").arg(int(valid)));
    }
    // A found job that is no longer logged in is reused: it is closed, given the new configuration
    // and logged in again.
    if (!valid) {
        if (!job) {
            job = new FtpJob();
            PLOG(QStringLiteral("new job."));
        }
        PLOG(QStringLiteral("start LaunchClose()"));
        job->LaunchClose(false);
        PLOG(QStringLiteral("start SetBrovConfig()"));
        job->SetBrovConfig(config);
        PLOG(QStringLiteral("start LaunchLogin()"));
        job->LaunchLogin();
        PLOG(QStringLiteral("start WaitLoginResult()"));
        job->WaitLoginResult();
        PLOG(QStringLiteral("end WaitLoginResult()"));
    }
    // The caller owns the job even on false.
    return job && job->isValid();
}

bool BrovFtpJobPool::ReturnJob(FtpJob* job)
{
    if (!m_running)
        return false;
    QMutexLocker lock(&m_mutex);
    if (!job || !job->isValid() || m_jobs.contains(job))
        return false;
    // The idle check measures from this stamp.
    job->m_last_used = QDateTime::currentDateTime();
    m_jobs.append(job);
    return true;
}

int BrovFtpJobPool::JobCount()
{
    QMutexLocker lock(&m_mutex);
    return m_jobs.size();
}

void BrovFtpJobPool::_checkConnectorBroken()
{
    QVector<FtpJob*> expired;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The index moves on only for a kept job, since takeAt shifts the next job down.
        for (int i = 0; i < m_jobs.size();) {
            if (now - m_jobs[i]->m_last_used.toMSecsSinceEpoch() > m_idleLimitMs)
                expired.append(m_jobs.takeAt(i));
            else
                ++i;
        }
    }
    for (FtpJob* job : expired) {
        PLOG(QStringLiteral("Ftp job timeout! %1").arg(job->ToString()));
        job->Release();
    }
}
