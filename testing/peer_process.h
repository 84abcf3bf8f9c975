#pragma once

// A peer that a test or a benchmark starts (a server, an FTP client, a busy
// loop): it ends with its starter, however the starter ends. Killed with
// SIGTERM, SIGINT or SIGKILL, a benchmark leaves no server behind.
//
// The kernel sends the peer SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG): start it from a thread that lives as long as the peer
// should, the main thread as a rule. The setting survives exec, also of a
// wrapper such as setsid, but not of a set-user-id program.

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

class PeerProcess : public QProcess
{
public:
    explicit PeerProcess(QObject* parent = nullptr);

protected:
    // In the child, between fork and exec.
    void setupChildProcess() override;

private:
    const pid_t m_starter;
};

// How a peer that reports on its standard output came up.
enum class PeerStart { Ready, NotStarted, NotReady };

// Starts the peer (its standard error forwarded) and reads its standard
// output line by line, each trimmed to onLine, until the line "ready".
// NotStarted when it has not started within startMs; NotReady when it ends
// first, or has not said "ready" within readyMs of its start.
PeerStart StartUntilReady(QProcess& process, const QString& program, const QStringList& arguments,
                          const std::function<void(const QByteArray& line)>& onLine, int startMs, int readyMs);

// Closes the peer's standard input, which ends a peer of ours, and waits up
// to waitMs for it to end; kills it after that (and waits as long again).
void StopPeer(QProcess& process, int waitMs);

// Processes other than this one whose command line names `folder`, or whose
// working folder lies below it, by their program's file name: what a test
// gave its own folder to and finds still running. Zombies are left out.
QMap<qint64, QString> ProcessesBelow(const QString& folder);
