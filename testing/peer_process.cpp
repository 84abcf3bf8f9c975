/*
 * Starts, stops and hunts down test peers. PeerProcess takes the starter's pid when it is
 * constructed, and its child, between fork and exec, asks for SIGKILL on parent death and checks
 * that this starter is still its parent. StartUntilReady and StopPeer work on any QProcess: the
 * first reads its output lines until "ready", the second closes its input and then kills it.
 * ProcessesBelow scans /proc on its own.
 */
#include "peer_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

PeerProcess::PeerProcess(QObject* parent)
    : QProcess(parent)
    , m_starter(::getpid())
{ }

void PeerProcess::setupChildProcess()
{
    // Only async-signal-safe calls here. A starter that ended before the
    // setting took hold would never send the signal: end at once instead.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != m_starter)
        ::_exit(127);
}

PeerStart StartUntilReady(QProcess& process, const QString& program, const QStringList& arguments,
                          const std::function<void(const QByteArray& line)>& onLine, int startMs, int readyMs)
{
    // Only standard output is read as lines; standard error goes to the test's own.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted(startMs))
        return PeerStart::NotStarted;
    QElapsedTimer clock;
    clock.start();
    // readyMs counts from the start. Whole lines are drained before the state check, so lines
    // written just before the peer ended are still seen; a partial line waits for its newline.
    while (clock.elapsed() < readyMs) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line == "ready")
                return PeerStart::Ready;
            // The "ready" line itself never reaches onLine.
            onLine(line);
        }
        if (process.state() != QProcess::Running)
            break;
        process.waitForReadyRead(200);
    }
    return PeerStart::NotReady;
}

void StopPeer(QProcess& process, int waitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    // Up to waitMs for a clean end, then as long again after the kill.
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
    }
}

QMap<qint64, QString> ProcessesBelow(const QString& folder)
{
    QMap<qint64, QString> found;
    // An empty or relative name would match every process on the machine.
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || QDir::cleanPath(folder) == QLatin1String("/"))
        return found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Non-numeric entries such as "self" are skipped, and so is this process.
        if (!number || pid == QCoreApplication::applicationPid())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process that ended after the listing is skipped.
        if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = cmdline.readAll();
        const QByteArray state = stat.readAll();
        // The state follows the name in parentheses, which may hold blanks.
        const int close = state.lastIndexOf(')');
        // For "123 (my prog) Z ...", the state sits two characters past the last ')'.
        if (close < 0 || state.mid(close + 2, 1) == "Z")
            continue;
        const QString cwd = QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid));
        // The trailing slash keeps "/tmp/ab" from matching folder "/tmp/a".
        const QString below = QDir::cleanPath(folder) + QLatin1Char('/');
        if (line.contains(QFile::encodeName(below)) || cwd == QDir::cleanPath(folder) || cwd.startsWith(below))
            found.insert(pid, QFileInfo(QString::fromLocal8Bit(line.left(line.indexOf('\0')))).fileName());
    }
    return found;
}
