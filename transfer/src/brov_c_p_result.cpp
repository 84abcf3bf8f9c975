// Dispatcher: task results, retries and folder listing pages.

#include "brov_c_p.h"

#include "brov_log.h"

#include <brov_protocol.h>

#include <QDir>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

void BrovClientPrivate::RemoveRunningTask(BROVCMDTYPE eType, qint64 nId)
{
    if (eType != CT_UPLOAD && eType != CT_DOWNLOAD && eType != CT_LISTDIR && eType != CT_MKDIR)
        return;
    BrovTaskQueue& queue = *Queue(eType);
    QMutexLocker lock(&queue._runningMutex);
    // By id only: tasks that share a host key are different tasks here.
    for (int i = 0; i < queue._runningTask.size(); ++i) {
        if (queue._runningTask.at(i).nId == nId) {
            queue._runningTask.removeAt(i);
            queue._runningOwner.remove(nId);
            return;
        }
    }
}

void BrovClientPrivate::SlotNewFinished(BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType)
{
    LOG_DEBUG(QStringLiteral("%1 to %2 %3")
                  .arg(bSuccess ? QStringLiteral("Success") : QStringLiteral("Failed"),
                      eType == CT_UPLOAD ? QStringLiteral("upload") : QStringLiteral("download"), task.strFileName));
    RemoveRunningTask(eType, task.nId);

    if (bSuccess) {
        emit SigFinish(task);
        emit SigTaskProgress(task, progress);
        return;
    }

    // A session that could not start (connect, log in, handshake) reports
    // the empty task, with its own configuration and why: it carries that
    // reason to the host under the key of the first task waiting in its
    // queue. No other task ever takes over another one's key.
    const bool emptyTask = task.nId == -1;
    const QString reason = task.strError.isEmpty() ? progress.strError : task.strError;
    if (emptyTask && task.strTag.isEmpty() && !reason.isEmpty() && (eType == CT_UPLOAD || eType == CT_DOWNLOAD)) {
        BrovTaskQueue& queue = *Queue(eType);
        QMutexLocker lock(&queue._waitingMutex);
        if (!queue._waitingTask.isEmpty()) {
            task.strTag = queue._waitingTask.first().strTag;
            task.strKey = queue._waitingTask.first().strKey;
        }
    }
    emit SigTaskProgress(task, progress);
    if (!emptyTask) {
        SlotRetrans(task, QStringLiteral("failure"));
        return;
    }
    // The failed session was a failed try of every task that waited for it.
    ChargeWaitingTasks(eType, task.stConfig, reason.isEmpty() ? QStringLiteral("session failed") : reason);
}

void BrovClientPrivate::SlotNewFinishedFtp(
    BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, QString reason)
{
    // A session that could not log in reports the empty task, as a UDT
    // session that could not connect does.
    if (task.nId == -1) {
        task.strError = reason;
        SlotNewFinished(task, bSuccess, progress, eType);
        return;
    }
    LOG_DEBUG(QStringLiteral("%1 to %2 %3")
                  .arg(bSuccess ? QStringLiteral("Success") : QStringLiteral("Failed"),
                      eType == CT_UPLOAD ? QStringLiteral("upload") : QStringLiteral("download"), task.strFileName));
    RemoveRunningTask(eType, task.nId);
    task.strError = reason;
    if (bSuccess) {
        emit SigFinish(task);
        emit SigTaskProgress(task, progress);
        return;
    }
    emit SigTaskProgress(task, progress);
    SlotRetrans(task, QStringLiteral("failure"));
}

void BrovClientPrivate::OnAspProgress(BrovTransTask task, BrovProgress progress)
{
    emit SigTaskProgress(task, progress);
}

void BrovClientPrivate::SlotRetrans(BrovTransTask task, QString reason)
{
    if (!task.stConfig.bRetrans || !m_bActive)
        return;
    const BrovTransConfig& config = task.stConfig;
    const QString description = (task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD)
        ? QStringLiteral("Type=%1 Name=%2 SourcePath=%3 TargetPath=%4 UserPath=%5 Id=%6")
              .arg(int(task.eType))
              .arg(task.strFileName, task.strSourcePath, task.strTargetPath, config.strUserPath, config.strId)
        : QStringLiteral("Type=%1 TargetPath=%2 UserPath=%3 Id=%4")
              .arg(int(task.eType))
              .arg(task.strTargetPath, config.strUserPath, config.strId);
    LOG_WARN(
        QStringLiteral("task retrans from %1 retryNum:%2 by %3").arg(reason).arg(config.retryNum).arg(description));

    if (task.stConfig.retryNum <= 0) {
        emit SigFailure(task);
        return;
    }
    --task.stConfig.retryNum;
    DispatchTransTask(task);
    emit SigRetrans(task);
}

namespace {

// A listing key comes from the server: it must name a path strictly below
// the listed folder.
bool IsSafeListingKey(const QString& key)
{
    if (key.contains(QChar(0)) || key.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.first().contains(QLatin1Char(':')))
        return false;
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool StaysBelow(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(root);
    const QString clean = QDir::cleanPath(path);
    return clean.startsWith(base == QLatin1String("/") ? base : base + QLatin1Char('/'));
}

} // namespace

void BrovClientPrivate::SlotListDirEnd(QMap<QString, QString> page, BrovTransTask listTask)
{
    QList<BrovTransTask> created;
    QList<BrovTransTask> known;
    for (auto it = page.cbegin(); it != page.cend(); ++it) {
        const QString& key = it.key();
        if (!IsSafeListingKey(key) || !StaysBelow(listTask.strTargetPath, listTask.strTargetPath + key)) {
            LOG_WARN(QStringLiteral("listing entry refused: %1").arg(QString(key).replace(QChar(0), QLatin1Char('?'))));
        } else if (it.value() == BROV::Value::file) {
            const int slash = key.lastIndexOf(QLatin1Char('/'));
            const QString fileName = key.mid(slash + 1);
            const QString dirPart = slash > 0 ? key.left(slash) : QStringLiteral("/");

            BrovTransTask task = listTask;
            task.nId = NewTaskId();
            task.eType = CT_DOWNLOAD;
            task.strFileName = fileName;
            task.strSourcePath = listTask.strSourcePath + QLatin1Char('/') + dirPart;
            task.strTargetPath = listTask.strTargetPath + QLatin1Char('/') + dirPart;
            if (FindTask(task).nId != -1)
                known.append(task);
            else
                created.append(task);
        } else {
            QDir().mkpath(listTask.strTargetPath + key);
        }
        if (!m_bActive)
            return;
    }
    if (!known.isEmpty() && m_bActive)
        emit SigExistTasks(known);
    if (!created.isEmpty() && m_bActive)
        emit SigCreate(created, CT_DOWNLOAD);
}
