// Dispatcher: the 2-second progress monitor and its stall watch.

#include "brov_c_p.h"

#include "brov_c_request.h"
#include "brov_cnew_aspera.h"
#include "brov_ftp_request.h"
#include "brov_log.h"

#include <udt/udt.h>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

struct Snapshot
{
    BrovTransTask task;
    BrovProgress progress; // as reported: capped and substituted for UDT
    qint64 rawOffset = 0; // the session's own counter, for the stall watch
    int socket = -1;
    TransferMethod method = TM_BROV;
};

const char* MethodName(TransferMethod method)
{
    switch (method) {
    case TM_BROV: return "TM_BROV";
    case TM_FTP: return "TM_FTP";
    default: return "TM_ASPERA";
    }
}

// The sessions of `table` with a task in flight, as they last reported.
template <typename Session>
void TakeSnapshots(const QHash<QString, Session*>& table, const QHash<QString, BrovSessionReport>& reports,
    BROVCMDTYPE direction, TransferMethod method, QMap<QString, Snapshot>& snapshots)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (!it.value())
            continue;
        const BrovSessionReport report = reports.value(it.key());
        if (!report.busy)
            continue;
        Snapshot snap;
        snap.method = method;
        if (method == TM_BROV)
            snap.socket = report.socket;
        snap.task = report.task;
        snap.progress = report.progress;
        snap.rawOffset = snap.progress.nOffset;
        if (method == TM_BROV)
            BrovCapUdtProgress(snap.progress);
        snap.progress.eType = direction;
        snapshots[it.key()] = snap;
    }
}

} // namespace

int BrovClientPrivate::ProgressMonitorProcessor()
{
    if (!m_bActive)
        return 0;

    QMap<QString, Snapshot> snapshots;
    {
        QMutexLocker lock(&m_sessionMutex);
        QHash<QString, BrovSessionReport> reports;
        {
            QMutexLocker reportLock(&m_reportMutex);
            reports = m_reports;
            // A copy of our own, made under the lock: a shared copy would be
            // read below while a session writes its report into the same
            // entries (the hash's shared-or-not check orders nothing).
            reports.detach();
        }
        TakeSnapshots(m_BrovUploadSessionH, reports, CT_UPLOAD, TM_BROV, snapshots);
        TakeSnapshots(m_BrovDownloadSessionH, reports, CT_DOWNLOAD, TM_BROV, snapshots);
        TakeSnapshots(m_FtpUploadSessionH, reports, CT_UPLOAD, TM_FTP, snapshots);
        TakeSnapshots(m_FtpDownloadSessionH, reports, CT_DOWNLOAD, TM_FTP, snapshots);
        TakeSnapshots(m_AsperaUploadSessionH, reports, CT_UPLOAD, TM_ASPERA, snapshots);
        TakeSnapshots(m_AsperaDownloadSessionH, reports, CT_DOWNLOAD, TM_ASPERA, snapshots);
    }

    QMap<QString, BrovStallWatch::Sample> samples;
    for (auto it = snapshots.cbegin(); it != snapshots.cend(); ++it)
        samples.insert(it.key(), {it->progress.nId, it->progress.eType, it->rawOffset, it->progress.nStatus});
    const BrovStallWatch::Result watch = m_stallWatch.Pass(samples);
    for (const QString& id : watch.removed)
        LOG_DEBUG(QStringLiteral("progressmonitor delete from control:%1").arg(id));
    for (const QString& id : watch.stalled) {
        LOG_DEBUG(QStringLiteral("progressmonitor cancel thread with control:%1 nStatus:%2 eType:%3")
                      .arg(id)
                      .arg(uint(m_stallWatch.Status(id)))
                      .arg(int(m_stallWatch.Direction(id))));
        CancelStalledSession(id, snapshots.value(id).method, m_stallWatch.Direction(id));
    }
    for (const QString& id : watch.adopted)
        LOG_DEBUG(QStringLiteral("progressmonitor add to control:%1").arg(id));

    double downloadSum = 0.0;
    double uploadSum = 0.0;
    bool downloads = false;
    bool uploads = false;
    for (const Snapshot& snap : qAsConst(snapshots)) {
        if (snap.method == TM_ASPERA) {
            // Its progress rows reach the host from the session's own events;
            // its rate belongs in the total of its direction all the same.
            if (snap.progress.eType == CT_DOWNLOAD) {
                downloads = true;
                downloadSum += snap.progress.dRate;
            } else {
                uploads = true;
                uploadSum += snap.progress.dRate;
            }
            continue;
        }
        BrovTransTask task = snap.task;
        BrovProgress progress = snap.progress;
        if (snap.socket != -1) {
            // A socket closed a moment ago fails the query: report 0.0 then.
            UDT::TRACEINFO perf{};
            const bool ok = UDT::perfmon(snap.socket, &perf, true) != UDT::ERROR;
            if (task.eType == CT_DOWNLOAD)
                progress.dRate = ok ? perf.mbpsRecvRate : 0.0;
            else if (task.eType == CT_UPLOAD)
                // A peer that acknowledged nothing since the last pass took
                // nothing: what UDT sent meanwhile were resends into silence.
                progress.dRate = ok && perf.pktRecvACK > 0 ? perf.mbpsSendRate : 0.0;
        }
        if (task.eType == CT_DOWNLOAD) {
            downloads = true;
            downloadSum += progress.dRate;
        } else if (task.eType == CT_UPLOAD) {
            uploads = true;
            uploadSum += progress.dRate;
        }
        emit SigTaskProgress(task, progress);
    }
    if (downloads)
        emit SigTotalRate(downloadSum, CT_DOWNLOAD);
    if (uploads)
        emit SigTotalRate(uploadSum, CT_UPLOAD);
    return 0;
}

void BrovClientPrivate::CancelStalledSession(const QString& id, TransferMethod method, BROVCMDTYPE eType)
{
    const QString direction = eType == CT_UPLOAD ? QStringLiteral("CT_UPLOAD") : QStringLiteral("CT_DOWNLOAD");
    const QString prefix = QStringLiteral("progressmonitor cancel %1 %2 thread with control:%3 failed! not exists")
                               .arg(QLatin1String(MethodName(method)), direction, id);
    QMutexLocker lock(&m_sessionMutex);
    auto tell = [&](const auto& table) {
        if (!table.contains(id))
            LOG_WARN(prefix);
        else if (!table.value(id))
            LOG_WARN(prefix + QStringLiteral(" thread"));
        else
            PostStalledLocked(id); // the stop is a spent try of its task
    };
    if (method == TM_BROV)
        tell(eType == CT_UPLOAD ? m_BrovUploadSessionH : m_BrovDownloadSessionH);
    else if (method == TM_FTP)
        tell(eType == CT_UPLOAD ? m_FtpUploadSessionH : m_FtpDownloadSessionH);
    else
        tell(eType == CT_UPLOAD ? m_AsperaUploadSessionH : m_AsperaDownloadSessionH);
}
