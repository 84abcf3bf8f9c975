#pragma once

#include "brov_c.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

struct HostOptions
{
    BrovTransConfig config;
    QString remote;
    QString local;
    int concurrency = 1;
    int timeoutSeconds = 600;
    bool printProgress = true;
    bool intakeOnly = false;
    int pauseAfterMs = -1; // negative: no pause
    int resumeAfterMs = 2000;
    QStringList cancelNames;
    QStringList priorityNames;
};

BrovTransTask MakeHostTask(
    const HostOptions& options, BROVCMDTYPE type, const QString& name, const QString& source, const QString& target);

// Drives one BrovClient in the main thread; every signal arrives queued here.
class Host : public QObject
{
    Q_OBJECT
public:
    explicit Host(const HostOptions& options);
    int Run(const QList<BrovTransTask>& tasks);

private:
    void OnCreate(const QList<BrovTransTask>& tasks, BROVCMDTYPE type);
    void OnExist(const QList<BrovTransTask>& tasks);
    void OnEnd(const BrovTransTask& task, bool ok, bool skipped = false);
    void OnProgress(const BrovTransTask& task, const BrovProgress& progress);
    void OnPauseEnd(const QList<BrovTransTask>& tasks, bool ok);
    void OnCancelEnd(const QList<BrovTransTask>& tasks, bool ok);
    void MaybeQuit();
    void Print(const QString& line);

    HostOptions m_options;
    BrovClient m_client;
    QElapsedTimer m_clock;
    QSet<qint64> m_pending;
    QHash<qint64, BrovTransTask> m_announced; // the host's own copies
    bool m_pauseScheduled = false;
    int m_cancelled = 0;
    int m_batchesLeft = 0;
    int m_finished = 0;
    int m_skipped = 0;
    QHash<qint64, BrovTransTask> m_finishing; // SigFinish seen, its last progress not yet
    int m_failed = 0;
    qint64 m_bytes = 0;
    int m_exitCode = -1;
};
