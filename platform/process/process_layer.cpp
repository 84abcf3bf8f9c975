#include "process_layer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <cstring>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace process_layer {
namespace {

// The kernel keeps 15 bytes of a program's name in "comm".
constexpr int kCommLength = 15;

QByteArray readProcFile(qint64 pid, const char *what)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(what)));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Small pseudo files: one read of a bounded size is enough.
    return file.read(64 * 1024);
}

QString readLink(const QString &link)
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return QString();
    return QFile::decodeName(QByteArray(buffer.data(), int(n)));
}

QString userName(uint uid)
{
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

bool realUid(qint64 pid, uint *uid)
{
    const QByteArray status = readProcFile(pid, "status");
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
            bool ok = false;
            *uid = fields.value(0).toUInt(&ok);
            return ok;
        }
    }
    return false;
}

bool sameComm(const QString &fileName, const QString &comm)
{
    return !comm.isEmpty() && fileName.left(kCommLength) == comm;
}

// Whether the file's "#!" line names the interpreter `comm` (as its path's
// last part or, through env, as a word of its own). Only a regular file is
// read: a FIFO would hold the list.
bool hashBangNames(const QFileInfo &file, const QString &comm)
{
    if (!file.isFile())
        return false;
    QFile script(file.filePath());
    if (!script.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = script.readLine(256);
    if (!line.startsWith("#!"))
        return false;
    for (const QByteArray &word : line.mid(2).simplified().split(' '))
        if (sameComm(QFileInfo(QFile::decodeName(word)).fileName(), comm))
            return true;
    return false;
}

// A script started through its "#!" line runs as its interpreter, and the
// script is the program that counts. The kernel names the process after the
// script ("#!/bin/sh"); an interpreter that env found ("#!/usr/bin/env sh")
// goes by its own name, argv[0], with the script as its first operand.
QString scriptPath(qint64 pid, const QString &comm)
{
    const QList<QByteArray> argv = readProcFile(pid, "cmdline").split('\0');
    const bool byOwnName = sameComm(QFileInfo(QFile::decodeName(argv.value(0))).fileName(), comm);
    for (int i = 1; i < argv.size(); ++i) {
        const QString arg = QFile::decodeName(argv.at(i));
        if (arg.isEmpty() || (byOwnName && arg.startsWith(QLatin1Char('-'))))
            continue;   // an interpreter's options come before its script
        if (!byOwnName && !sameComm(QFileInfo(arg).fileName(), comm))
            continue;
        const QFileInfo info(QFileInfo(arg).isRelative()
                                 ? readLink(QStringLiteral("/proc/%1/cwd").arg(pid)) + QLatin1Char('/') + arg
                                 : arg);
        if (byOwnName)
            return hashBangNames(info, comm) ? info.canonicalFilePath() : QString();
        if (info.isFile())
            return info.canonicalFilePath();
    }
    return QString();
}

} // namespace

QList<ProcessInfo> processList()
{
    std::vector<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && pid > 0)
            pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());

    QList<ProcessInfo> list;
    for (qint64 pid : pids) {
        ProcessInfo info;
        info.pid = pid;
        if (!realUid(pid, &info.uid))
            continue; // ended meanwhile
        const QString comm = QString::fromLocal8Bit(readProcFile(pid, "comm")).trimmed();
        QString exe = readLink(QStringLiteral("/proc/%1/exe").arg(pid));
        if (exe.endsWith(QLatin1String(" (deleted)")))
            exe.chop(10);
        if (exe.isEmpty() && readProcFile(pid, "cmdline").isEmpty())
            continue; // kernel thread
        const QString exeName = QFileInfo(exe).fileName();
        if (const QString script = scriptPath(pid, comm); !script.isEmpty()) {
            info.path = script;
            info.name = QFileInfo(script).fileName();
        } else if (!exe.isEmpty() && sameComm(exeName, comm)) {
            info.path = exe;
            info.name = exeName;
        } else {
            // Unreadable program file (another user's process), or a process
            // that renamed itself.
            info.path = exe;
            info.name = exe.isEmpty() ? comm : exeName;
        }
        info.user = userName(info.uid);
        list.append(info);
    }
    return list;
}

uint currentUid()
{
    return uint(::getuid());
}

bool terminate(qint64 pid)
{
    if (pid <= 0)
        return false;
    return ::kill(pid_t(pid), SIGKILL) == 0;
}

bool waitForExit(qint64 pid, int msecs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QByteArray stat = readProcFile(pid, "stat");
        if (stat.isEmpty())
            return true;
        // The state follows the name in parentheses, which may hold blanks.
        const int close = stat.lastIndexOf(')');
        const char state = close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
        if (state == 'Z' || state == 'X')
            return true;
        if (clock.elapsed() >= msecs)
            return false;
        QThread::msleep(20);
    }
}

bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDir,
                   qint64 *pid)
{
    if (program.isEmpty())
        return false;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    // Like a program started without a console: it holds none of our streams.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Qt forks twice, starts a new session and reports a failed exec.
    return process.startDetached(pid);
}

bool programRunsFrom(const QString &folder)
{
    const QList<ProcessInfo> processes = processList();
    return std::any_of(processes.cbegin(), processes.cend(),
                       [&folder](const ProcessInfo &p) { return p.path.startsWith(folder + QLatin1Char('/')); });
}

bool makeRunnable(int fd, QString *why)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

ExitWatch::ExitWatch(QObject *parent)
    : QObject(parent)
{
}

ExitWatch::~ExitWatch()
{
    for (QSocketNotifier *notifier : qAsConst(m_watched)) {
        const int fd = int(notifier->socket());
        delete notifier;
        ::close(fd);
    }
}

bool ExitWatch::watch(qint64 pid)
{
    if (m_watched.contains(pid))
        return true;
    // The descriptor (close-on-exec) names this process, not whatever later
    // takes its id; it becomes readable when the process ends.
    const int fd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
    if (fd < 0)
        return false;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_watched.insert(pid, notifier);
    connect(notifier, &QSocketNotifier::activated, this, [this, pid, notifier, fd] {
        notifier->setEnabled(false);
        m_watched.remove(pid);
        notifier->deleteLater();
        ::close(fd);
        emit exited(pid);
    });
    return true;
}

} // namespace process_layer
