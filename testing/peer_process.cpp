#include "peer_process.h"

#include <QCoreApplication>
#include <QDir>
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

QMap<qint64, QString> ProcessesBelow(const QString& folder)
{
    QMap<qint64, QString> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = cmdline.readAll();
        const QByteArray state = stat.readAll();
        // The state follows the name in parentheses, which may hold blanks.
        const int close = state.lastIndexOf(')');
        if (close < 0 || state.mid(close + 2, 1) == "Z")
            continue;
        const QString cwd = QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid));
        if (line.contains(QFile::encodeName(folder)) || cwd == folder || cwd.startsWith(folder + QLatin1Char('/')))
            found.insert(pid, QFileInfo(QString::fromLocal8Bit(line.left(line.indexOf('\0')))).fileName());
    }
    return found;
}
