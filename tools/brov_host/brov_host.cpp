#include "brov_host.h"

#include <brov_base.h>

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

QString Describe(const BrovTransTask& t)
{
    return QStringLiteral("id=%1 type=%2 name=\"%3\" source=\"%4\" target=\"%5\"")
        .arg(t.nId)
        .arg(int(t.eType))
        .arg(t.strFileName, t.strSourcePath, t.strTargetPath);
}

QString DescribeList(const QList<BrovTransTask>& tasks)
{
    QStringList parts;
    for (const BrovTransTask& t : tasks)
        parts << QStringLiteral("[%1]").arg(Describe(t));
    return parts.join(QLatin1Char(' '));
}

} // namespace

BrovTransTask MakeHostTask(
    const HostOptions& options, BROVCMDTYPE type, const QString& name, const QString& source, const QString& target)
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = source;
    task.strTargetPath = target;
    task.stConfig = options.config;
    return task;
}

Host::Host(const HostOptions& options)
    : m_options(options)
{
    connect(&m_client, &BrovClient::SigCreate, this, &Host::OnCreate);
    connect(&m_client, &BrovClient::SigExistTasks, this, &Host::OnExist);
    // The final progress record follows SigFinish and tells whether the file
    // moved or was there already; the line waits for it.
    connect(
        &m_client, &BrovClient::SigFinish, this, [this](BrovTransTask task) { m_finishing.insert(task.nId, task); });
    connect(&m_client, &BrovClient::SigFailure, this, [this](BrovTransTask task) {
        Print(QStringLiteral("SigFailure %1 error=\"%2\"").arg(Describe(task), task.strError));
        OnEnd(task, false);
    });
    connect(&m_client, &BrovClient::SigRetrans, this, [this](BrovTransTask task) {
        Print(QStringLiteral("SigRetrans %1 retryNum=%2 error=\"%3\"")
                  .arg(Describe(task))
                  .arg(task.stConfig.retryNum)
                  .arg(task.strError));
    });
    connect(&m_client, &BrovClient::SigTaskProgress, this, [this](BrovTransTask task, BrovProgress p) {
        if (p.nStatus == 0x1000 && m_finishing.contains(task.nId)) {
            const BrovTransTask done = m_finishing.take(task.nId);
            const bool skipped = !p.strNote.isEmpty();
            Print(QStringLiteral("SigFinish %1 bytes=%2%3")
                      .arg(Describe(done))
                      .arg(skipped ? 0 : done.nTotalSize)
                      .arg(skipped ? QStringLiteral(" (%1)").arg(p.strNote) : QString()));
            if (!skipped)
                m_bytes += done.nTotalSize;
            OnEnd(done, true, skipped);
            return;
        }
        OnProgress(task, p);
        if (m_options.printProgress || !p.strError.isEmpty() || !task.strError.isEmpty())
            Print(
                QStringLiteral("SigTaskProgress id=%1 name=\"%2\" offset=%3 total=%4 rate=%5 status=0x%6 error=\"%7\"")
                    .arg(task.nId)
                    .arg(task.strFileName)
                    .arg(p.nOffset)
                    .arg(p.nTotal)
                    .arg(p.dRate, 0, 'f', 2)
                    .arg(p.nStatus, 0, 16)
                    .arg(p.strError.isEmpty() ? task.strError : p.strError));
    });
    connect(&m_client, &BrovClient::SigTotalRate, this, [this](double rate, BROVCMDTYPE type) {
        if (m_options.printProgress)
            Print(QStringLiteral("SigTotalRate type=%1 rate=%2").arg(int(type)).arg(rate, 0, 'f', 2));
    });
    connect(&m_client, &BrovClient::SigCancelEnd, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok) {
        Print(QStringLiteral("SigCancelEnd type=%1 ok=%2 %3").arg(int(type)).arg(ok).arg(DescribeList(tasks)));
        OnCancelEnd(tasks, ok);
    });
    connect(&m_client, &BrovClient::SigPauseEnd, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok) {
        Print(QStringLiteral("SigPauseEnd type=%1 ok=%2 %3").arg(int(type)).arg(ok).arg(DescribeList(tasks)));
        OnPauseEnd(tasks, ok);
    });
    connect(&m_client, &BrovClient::SigPriorityFinish, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
        Print(QStringLiteral("SigPriorityFinish type=%1 %2").arg(int(type)).arg(DescribeList(tasks)));
    });
    connect(&m_client, &BrovClient::SigRefreshAllMemory, this,
        [this](BROVCMDTYPE type) { Print(QStringLiteral("SigRefreshAllMemory type=%1").arg(int(type))); });
}

int Host::Run(const QList<BrovTransTask>& tasks)
{
    m_clock.start();
    m_client.SetMaxConcurrence(CT_UPLOAD, m_options.concurrency);
    m_client.SetMaxConcurrence(CT_DOWNLOAD, m_options.concurrency);
    m_client.SetBrovParams(m_options.config);
    m_client.BuildTransferTasks(tasks);
    m_batchesLeft = 1;
    Print(QStringLiteral("BuildTransferTasks count=%1 (announced at the next 5 s pass)").arg(tasks.size()));

    QTimer::singleShot(m_options.timeoutSeconds * 1000, this, [this] {
        Print(QStringLiteral("timeout: %1 task(s) unfinished").arg(m_pending.size()));
        m_exitCode = 3;
        QCoreApplication::exit(3);
    });
    const int code = QCoreApplication::exec();
    Print(QStringLiteral("summary finished=%1 skipped, exists=%2 failed=%3 cancelled=%4 unfinished=%5 bytes=%6 "
                         "seconds=%7")
              .arg(m_finished)
              .arg(m_skipped)
              .arg(m_failed)
              .arg(m_cancelled)
              .arg(m_pending.size())
              .arg(m_bytes)
              .arg(m_clock.elapsed() / 1000.0, 0, 'f', 1));
    return code;
}

void Host::OnCreate(const QList<BrovTransTask>& tasks, BROVCMDTYPE type)
{
    Print(QStringLiteral("SigCreate type=%1 %2").arg(int(type)).arg(DescribeList(tasks)));
    if (m_options.intakeOnly)
        return;
    QList<BrovTransTask> first;
    QList<BrovTransTask> cancel;
    for (const BrovTransTask& task : tasks) {
        m_pending.insert(task.nId);
        m_announced.insert(task.nId, task);
        if (m_options.priorityNames.contains(task.strFileName))
            first << task;
        if (m_options.cancelNames.contains(task.strFileName))
            cancel << task;
    }
    // One by one: these reach the queue at once (the list form is queued),
    // so a priority given right after finds them waiting.
    for (const BrovTransTask& task : tasks)
        m_client.DispatchTransTask(task);
    if (!first.isEmpty()) {
        Print(QStringLiteral("PriorityTransfer %1").arg(DescribeList(first)));
        m_client.PriorityTransfer(first, type);
    }
    for (const BrovTransTask& task : cancel) {
        Print(QStringLiteral("Cancel id=%1").arg(task.nId));
        m_client.Cancel(task.nId, type);
    }
}

// Pauses the first file whose bytes move, once, after the configured delay.
void Host::OnProgress(const BrovTransTask& task, const BrovProgress& progress)
{
    if (m_options.pauseAfterMs < 0 || m_pauseScheduled || progress.nOffset <= 0 || progress.nStatus == 0x1000
        || (task.eType != CT_UPLOAD && task.eType != CT_DOWNLOAD))
        return;
    m_pauseScheduled = true;
    const qint64 id = task.nId;
    const BROVCMDTYPE type = task.eType;
    QTimer::singleShot(m_options.pauseAfterMs, this, [this, id, type] {
        Print(QStringLiteral("Pause id=%1").arg(id));
        m_client.Pause(id, type);
    });
}

void Host::OnPauseEnd(const QList<BrovTransTask>& tasks, bool ok)
{
    if (!ok)
        return;
    for (const BrovTransTask& paused : tasks) {
        if (!m_announced.contains(paused.nId))
            continue;
        const BrovTransTask task = m_announced.value(paused.nId);
        QTimer::singleShot(m_options.resumeAfterMs, this, [this, task] {
            Print(QStringLiteral("Resume id=%1 (dispatched again)").arg(task.nId));
            m_client.DispatchTransTask(task);
        });
    }
}

void Host::OnCancelEnd(const QList<BrovTransTask>& tasks, bool ok)
{
    if (!ok)
        return;
    for (const BrovTransTask& task : tasks) {
        if (m_pending.remove(task.nId))
            ++m_cancelled;
    }
    MaybeQuit();
}

void Host::OnExist(const QList<BrovTransTask>& tasks)
{
    Print(QStringLiteral("SigExistTasks %1").arg(DescribeList(tasks)));
    if (m_batchesLeft > 0)
        --m_batchesLeft;
    MaybeQuit();
}

void Host::OnEnd(const BrovTransTask& task, bool ok, bool skipped)
{
    if (!m_pending.remove(task.nId))
        return;
    if (skipped)
        ++m_skipped;
    else if (ok)
        ++m_finished;
    else
        ++m_failed;
    MaybeQuit();
}

void Host::MaybeQuit()
{
    if (m_batchesLeft > 0 || !m_pending.isEmpty() || m_exitCode != -1)
        return;
    m_exitCode = m_failed == 0 ? 0 : 1;
    QCoreApplication::exit(m_exitCode);
}

void Host::Print(const QString& line)
{
    static QTextStream out(stdout);
    // Names come from disks and servers: no control character reaches the console.
    out << QStringLiteral("[%1] ").arg(m_clock.elapsed() / 1000.0, 7, 'f', 2) << BROV::BrovBase::printable(line)
        << '\n';
    out.flush();
}
