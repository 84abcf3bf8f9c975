// Dispatcher: the 2-second progress monitor and its stall watch.

#include "brov_c_p.h"

#include "brov_c_request.h"
#include "brov_ftp_request.h"
#include "brov_log.h"

#include <udt/udt.h>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

// Consecutive monitor passes with an unchanged raw offset before a session is cancelled; at one
// pass every two seconds, 90 passes make three minutes.
constexpr int kStallPasses = 90;

// A copy taken while the session mutex is held, so the rate query, the signals and any cancel
// later run on it without the lock.
struct Snapshot {
    BrovTransTask task;
    BrovProgress progress;   // as reported: capped and substituted for UDT
    // Taken before CapUdtProgress, so a transfer held at 99% on screen still shows its real
    // movement to the stall watch.
    qint64 rawOffset = 0;    // the session's own counter, for the stall watch
    // Stays -1 for FTP sessions: only BrovRequest is asked for a socket.
    int socket = -1;
    TransferMethod method = TM_BROV;
};

// A UDT task is shown at 99% at most until its session says it finished,
// and a task without a known total as 0 of 100.
void CapUdtProgress(BrovProgress& progress)
{
    if (progress.nStatus == 0x1000)
        return;
    if (progress.nTotal != 0) {
        // Integer percent: with nTotal 1000, an offset of 995 gives 99 and is kept, while 1000
        // gives 100 and becomes 1000 * 99 / 100 = 990.
        if (progress.nOffset * 100 / progress.nTotal > 99)
            progress.nOffset = progress.nTotal * 99 / 100;
    } else {
        progress.nOffset = 0;
        progress.nTotal = 100;
    }
}

// Any method other than TM_BROV and TM_FTP is named TM_ASPERA; the name only goes into log lines.
const char* MethodName(TransferMethod method)
{
    switch (method) {
    case TM_BROV: return "TM_BROV";
    case TM_FTP: return "TM_FTP";
    default: return "TM_ASPERA";
    }
}

// One template serves all four session tables; the if constexpr keeps the GetSocket call out of
// instantiations for session types other than BrovRequest.
template <typename Session>
void TakeSnapshots(const QHash<QString, Session*>& table, BROVCMDTYPE direction, TransferMethod method,
                   QMap<QString, Snapshot>& snapshots)
{
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        Session* session = it.value();
        if (!session)
            continue;
        Snapshot snap;
        snap.method = method;
        if constexpr (std::is_same_v<Session, BrovRequest>)
            snap.socket = session->GetSocket();
        // A session with no current task gets no snapshot, so the stall watch below drops its
        // record.
        if (!session->GetCurrentTask(snap.task))
            continue;
        snap.progress = session->GetProgress();
        snap.rawOffset = snap.progress.nOffset;
        if (method == TM_BROV)
            CapUdtProgress(snap.progress);
        // The direction comes from the table the session sits in, not from what the session
        // reported.
        snap.progress.eType = direction;
        // All four tables share one map, filled in the order BROV upload, BROV download, FTP
        // upload, FTP download, so an id found in two tables keeps the later table's snapshot.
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
        // The lock covers only the copying; TakeSnapshots calls each session's accessors under it.
        QMutexLocker lock(&m_sessionMutex);
        TakeSnapshots(m_BrovUploadSessionH, CT_UPLOAD, TM_BROV, snapshots);
        TakeSnapshots(m_BrovDownloadSessionH, CT_DOWNLOAD, TM_BROV, snapshots);
        TakeSnapshots(m_FtpUploadSessionH, CT_UPLOAD, TM_FTP, snapshots);
        TakeSnapshots(m_FtpDownloadSessionH, CT_DOWNLOAD, TM_FTP, snapshots);
    }

    // Stall watch. A record is the adopted progress with its nTotal used as
    // the count of unchanged passes; it follows the session's raw offset, so
    // a healthy transfer held at 99% on screen is never taken for a stall.
    for (auto it = m_ProgressControlMap.begin(); it != m_ProgressControlMap.end();) {
        const QString& id = it.key();
        BrovProgress& record = it.value();
        const auto snapIt = snapshots.constFind(id);
        // The session is gone or idle, so its record goes; if the id comes back it starts again
        // from a zero count.
        if (snapIt == snapshots.cend()) {
            LOG_DEBUG(QStringLiteral("progressmonitor delete from control:%1").arg(id));
            it = m_ProgressControlMap.erase(it);
            continue;
        }
        const Snapshot& snap = snapIt.value();
        // A new task in the same session restarts the count, so time spent on the previous task
        // never counts against it.
        if (record.nId != snap.progress.nId) {
            record.nId = snap.progress.nId;
            record.eType = snap.progress.eType;
            record.nOffset = snap.rawOffset;
            record.nTotal = 0;
        } else if (record.nOffset != snap.rawOffset) {
            record.nOffset = snap.rawOffset;
            record.nTotal = 0;
        } else if (++record.nTotal >= kStallPasses) {
            LOG_DEBUG(QStringLiteral("progressmonitor cancel thread with control:%1 nStatus:%2 eType:%3")
                          .arg(id).arg(uint(record.nStatus)).arg(int(record.eType)));
            // The session mutex is not held here; CancelStalledSession takes it itself.
            CancelStalledSession(id, snap.method, record.eType);
        }
        ++it;
    }

    // Records are added only after the stall watch, so a session seen for the first time starts at
    // a count of 0 and is not counted on this pass.
    for (auto it = snapshots.cbegin(); it != snapshots.cend(); ++it) {
        if (m_ProgressControlMap.contains(it.key()))
            continue;
        LOG_DEBUG(QStringLiteral("progressmonitor add to control:%1").arg(it.key()));
        BrovProgress record = it.value().progress;
        record.nOffset = it.value().rawOffset;
        record.nTotal = 0;
        m_ProgressControlMap.insert(it.key(), record);
    }

    double downloadSum = 0.0;
    double uploadSum = 0.0;
    bool downloads = false;
    bool uploads = false;
    for (const Snapshot& snap : qAsConst(snapshots)) {
        if (snap.method == TM_ASPERA)
            continue;
        BrovTransTask task = snap.task;
        BrovProgress progress = snap.progress;
        if (snap.socket != -1) {
            // A socket closed a moment ago fails the query: report 0.0 then.
            UDT::TRACEINFO perf{};
            // The third argument clears UDT's counters, so each rate covers only the time since
            // the previous pass; when the query fails the rate is 0.0, not the session's own
            // figure.
            const bool ok = UDT::perfmon(snap.socket, &perf, true) != UDT::ERROR;
            if (task.eType == CT_DOWNLOAD)
                progress.dRate = ok ? perf.mbpsRecvRate : 0.0;
            else if (task.eType == CT_UPLOAD)
                progress.dRate = ok ? perf.mbpsSendRate : 0.0;
        }
        // The direction comes from the task, and tasks of any other type are still reported but
        // are left out of both totals.
        if (task.eType == CT_DOWNLOAD) {
            downloads = true;
            downloadSum += progress.dRate;
        } else if (task.eType == CT_UPLOAD) {
            uploads = true;
            uploadSum += progress.dRate;
        }
        emit SigTaskProgress(task, progress);
    }
    // A total is emitted only for a direction with at least one reported task, so an idle
    // direction gets no zero rate.
    if (downloads)
        emit SigTotalRate(downloadSum, CT_DOWNLOAD);
    if (uploads)
        emit SigTotalRate(uploadSum, CT_UPLOAD);
    return 0;
}

void BrovClientPrivate::CancelStalledSession(const QString& id, TransferMethod method, BROVCMDTYPE eType)
{
    // Any type other than CT_UPLOAD is named CT_DOWNLOAD in the warning.
    const QString direction = eType == CT_UPLOAD ? QStringLiteral("CT_UPLOAD") : QStringLiteral("CT_DOWNLOAD");
    const QString prefix = QStringLiteral("progressmonitor cancel %1 %2 thread with control:%3 failed! not exists")
                               .arg(QLatin1String(MethodName(method)), direction, id);
    // The table is searched again under the lock, because the session may have been removed after
    // the snapshot was taken.
    QMutexLocker lock(&m_sessionMutex);
    if (method == TM_BROV) {
        // A BROV session is told directly, still under the mutex; an FTP session is asked to stop
        // only through SigCancelThread.
        const auto& table = eType == CT_UPLOAD ? m_BrovUploadSessionH : m_BrovDownloadSessionH;
        if (!table.contains(id))
            LOG_WARN(prefix);
        else if (!table.value(id))
            LOG_WARN(prefix + QStringLiteral(" thread"));
        else
            table.value(id)->OnCancelThread(id);
        return;
    }
    if (method == TM_FTP) {
        const auto& table = eType == CT_UPLOAD ? m_FtpUploadSessionH : m_FtpDownloadSessionH;
        if (!table.contains(id))
            LOG_WARN(prefix);
        else if (!table.value(id))
            LOG_WARN(prefix + QStringLiteral(" thread"));
        else
            emit SigCancelThread(id);
    }
}
