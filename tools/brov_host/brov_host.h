#pragma once

#include "brov_c.h"
#include "progress_view.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QTimer>

#include <functional>

struct HostOptions
{
    BrovTransConfig config;
    QString remote;
    QString local;
    int concurrency = 1;
    int timeoutSeconds = 600;
    bool printProgress = true;
    // Every signal as a raw line (id, offset, status bits) instead of the view.
    bool verbose = false;
    bool intakeOnly = false;
    // EventsOnly with verbose, intakeOnly or without printProgress.
    ProgressView::Mode viewMode = ProgressView::Mode::Plain;
    // The terminal's size for the in-place view; called on every redraw.
    std::function<QPair<int, int>()> terminalSize;
    // Warnings held back while the in-place view owns the terminal.
    std::function<QStringList()> takeWarnings;
    int pauseAfterMs = -1; // negative: no pause
    int resumeAfterMs = 2000;
    QStringList cancelNames;
    QStringList priorityNames;
};

BrovTransTask MakeHostTask(
    const HostOptions& options, BROVCMDTYPE type, const QString& name, const QString& source, const QString& target);

// Drives one BrovClient in the main thread; every signal arrives queued here.
// One Run is one job: its end is one summary line ("done: ..." or
// "timeout: ...") and a "failed: PATH: REASON" line per failed task.
class Host : public QObject
{
    Q_OBJECT
public:
    explicit Host(const HostOptions& options);
    int Run(const QList<BrovTransTask>& tasks);

    // Redraw period of the in-place view and tick of the plain one.
    static constexpr int kInPlaceRedrawMs = 250;
    static constexpr int kPlainTickMs = 1000;

private:
    void OnCreate(const QList<BrovTransTask>& tasks, BROVCMDTYPE type);
    void OnExist(const QList<BrovTransTask>& tasks);
    void OnEnd(const BrovTransTask& task, bool ok, bool skipped = false);
    void OnProgress(const BrovTransTask& task, const BrovProgress& progress);
    void OnPauseEnd(const QList<BrovTransTask>& tasks, bool ok);
    void OnCancelEnd(const QList<BrovTransTask>& tasks, bool ok);
    void MaybeQuit();
    void FlushQueued();
    void ShowWarnings();
    void Tick();
    QString Footer() const;
    QString Summary() const;
    QString SessionPlace(BROVCMDTYPE type) const;
    qint64 Now() const;
    // A raw signal line: printed only in the verbose form.
    void Raw(const QString& line);
    // An event line of the default form.
    void Note(const QString& line);

    HostOptions m_options;
    BrovClient m_client;
    ProgressView m_view;
    QTimer m_viewTimer;
    QElapsedTimer m_clock;
    QSet<qint64> m_pending;
    QHash<qint64, BrovTransTask> m_announced; // the host's own copies
    QHash<qint64, qint64> m_runningDone; // bytes of files still moving
    bool m_pauseScheduled = false;
    int m_batchesLeft = 0;
    int m_fileTasks = 0; // files announced
    int m_queuedFiles = 0; // announced, not yet told
    int m_queuedFolders = 0;
    int m_files = 0; // files moved
    int m_folders = 0; // folders made or listed
    int m_skipped = 0;
    int m_cancelled = 0;
    int m_failed = 0;
    QList<QPair<QString, QString>> m_failures; // path, reason
    QHash<qint64, BrovTransTask> m_finishing; // SigFinish seen, its last progress not yet
    qint64 m_bytes = 0;
    bool m_timedOut = false;
    int m_exitCode = -1;
};
