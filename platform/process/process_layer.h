#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

// The process calls of the system, on Linux (see README.md): the process
// snapshot walk, ending a process, and starting a program detached.
namespace process_layer {

struct ProcessInfo {
    qint64 pid = 0;
    QString name; // program file name, e.g. "qor_render_farm" or "7z"
    QString path; // absolute, canonical path of the program file; empty when unreadable
    uint uid = 0; // real user id
    QString user; // user name, or the id as text when it has no name
};

// Every process of the machine that can be read, in ascending pid order.
// Kernel threads (no program file) are left out.
QList<ProcessInfo> processList();

// True when a process's program file lies below `folder` (a canonical
// path): a folder something runs from is still in use.
bool programRunsFrom(const QString &folder);

// The real user id of this process.
uint currentUid();

// Ends the process at once (SIGKILL: like TerminateProcess it cannot be
// caught). False when it does not exist or may not be signalled.
bool terminate(qint64 pid);

// Waits until the process has ended (gone, or a zombie its parent has not
// reaped yet); polls every 20 ms for at most `msecs`. True when it ended.
bool waitForExit(qint64 pid, int msecs);

// Starts the program with its own session, unrelated to this process; the
// working folder is `workingDir` (this process's one when empty). True once
// the program has been executed; `pid` receives its id. Its standard
// streams are the null device.
bool startDetached(const QString &program, const QStringList &arguments = QStringList(),
                   const QString &workingDir = QString(), qint64 *pid = nullptr);

// Lets the file open at `fd` be started as a program: Windows starts a
// program file by its name, here it needs its owner's execute bit. Only that
// bit is added (the others stay). False, with the reason in `why`, when the
// mode cannot be changed.
bool makeRunnable(int fd, QString *why = nullptr);

// Tells when watched processes end, as they end (a wait on each process's
// handle on Windows; a pidfd per process here). Lives in the thread that
// makes it, which must run an event loop; exited() comes from there.
class ExitWatch : public QObject
{
    Q_OBJECT
public:
    explicit ExitWatch(QObject *parent = nullptr);
    ~ExitWatch() override;

    // Watches the process until it ends (a process watched already stays
    // so). False when it cannot be watched: it has ended already (errno
    // ESRCH), or the system cannot tell.
    bool watch(qint64 pid);

signals:
    // Once per watch; the process is not watched any more.
    void exited(qint64 pid);

private:
    QHash<qint64, QSocketNotifier *> m_watched; // each owns its descriptor
};

} // namespace process_layer
