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

// One command writes each place once: a file or folder task that goes where
// an earlier task of the command, from another source, goes already (the
// same remote path on the same server and root, or the same local path) is
// given the reason it is refused in strError; the earlier one is left as it
// is. The same source named twice is no clash. Names that differ only in
// case are one local place where the disk takes them for one (exFAT, FAT).
void RefuseSamePlace(QList<BrovTransTask>& tasks);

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
    // What one announced task did; the summary, the footer and the exit
    // code are read from these records alone, whatever the method.
    enum class Outcome { Unfinished, Moved, Skipped, Failed, Cancelled };
    struct TaskRecord
    {
        bool file = false; // a file, not a folder creation or listing
        QString place; // a folder task's: "made on brov://HOST:PORT", "listed on ..."
        Outcome outcome = Outcome::Unfinished;
        qint64 bytes = 0; // moved
        QString path; // as a failure names it
        QString reason;
    };
    struct Tally
    {
        int files = 0; // moved
        int folders = 0; // made or listed
        QStringList places; // where, each once (TaskRecord::place)
        int fileTasks = 0;
        int skipped = 0;
        int cancelled = 0;
        int failed = 0;
        int unfinished = 0;
        qint64 bytes = 0;
    };
    Tally Count() const;
    bool IsPending(qint64 id) const;
    // Tasks the host was given whose intake has not announced them yet:
    // unfinished too when the job ends first.
    int NotYetAnnounced() const;
    // Tells once that an own log of this run is not uploaded.
    void NoteLeftOut(const QString& log);
    // The library's and this program's log files in the folder it runs in
    // (written while it runs): never sent by a folder upload.
    bool IsOwnLog(const BrovTransTask& task) const;

    void OnCreate(const QList<BrovTransTask>& tasks, BROVCMDTYPE type);
    // A task that failed before it was given to the library (or by its
    // intake) under that id: counted and named as every failure is.
    void RecordFailed(qint64 id, const BrovTransTask& task);
    void OnExist(const QList<BrovTransTask>& tasks);
    // moved: the bytes a finished file moved in this run.
    void OnEnd(const BrovTransTask& task, bool ok, bool skipped = false, qint64 moved = 0);
    void OnProgress(const BrovTransTask& task, const BrovProgress& progress);
    void OnPauseEnd(const QList<BrovTransTask>& tasks, bool ok);
    void OnCancelEnd(const QList<BrovTransTask>& tasks, bool ok);
    void MaybeQuit();
    void FlushQueued();
    void ShowWarnings();
    void Tick();
    QString Footer() const;
    QString Summary() const;
    // "2 folders", or "2 folders made on brov://HOST:PORT" where the job's
    // files go by another method and server.
    QString FoldersPart(const Tally& tally) const;
    QStringList UnfinishedLines() const;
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
    QHash<qint64, TaskRecord> m_records; // every announced task of the job
    QList<qint64> m_failedOrder; // failures in the order they came
    QList<qint64> m_recordOrder; // every announced task, in the order it came
    QList<BrovTransTask> m_given; // the job as given, for what was never announced
    QHash<qint64, BrovTransTask> m_announced; // the host's own copies
    QHash<qint64, qint64> m_runningDone; // bytes of files still moving (the most each reported, over its tries)
    // Given tasks not announced yet: files by type, name and folder; folder
    // tasks counted until their intake batch ends.
    QHash<QString, int> m_unseenFiles; // how many of each
    int m_unseenFolders = 0;
    QStringList m_ownLogs; // absolute paths
    QStringList m_uploadedFolders; // absolute paths of the folder uploads given
    QSet<QString> m_leftOut; // own logs told as left out
    QSet<QString> m_away; // servers told away, not back yet (BrovClient::ServerName)
    bool m_pauseScheduled = false;
    bool m_pauseCame = false; // its time came (a pause asked, or none left to ask)
    int m_batchesLeft = 0;
    int m_queuedFiles = 0; // announced, not yet told
    int m_queuedFolders = 0;
    QHash<qint64, BrovTransTask> m_finishing; // SigFinish seen, its last progress not yet
    bool m_timedOut = false;
    int m_exitCode = -1;
};
