#pragma once

// A disk slower than the network (slow_disk.py, a FUSE file system over a
// backing folder) mounted for as long as the object lives: writes go at a
// set rate, or wait while a gate file exists (a disk that has stopped). The
// files on it are regular files with one link, as on any disk. Needs
// /dev/fuse and Debian's python3-fusepy; the script sits beside the test.

#include "peer_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>

class SlowDisk
{
public:
    SlowDisk() = default;
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;
    ~SlowDisk() { unmount(); }

    // Mounts `backing` on `folder` (both made when missing); rate in bytes
    // per second (0: no limit), gate a file whose presence stops every
    // write (empty: none). What went wrong; empty once mounted.
    QString mount(const QString& backing, const QString& folder, double rate, const QString& gate = QString())
    {
        if (!QFile::exists(QStringLiteral("/dev/fuse")))
            return QStringLiteral("no /dev/fuse here");
        if (!QDir().mkpath(backing) || !QDir().mkpath(folder))
            return QStringLiteral("cannot make ") + folder;
        m_process.reset(new PeerProcess);
        m_process->setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList arguments{QCoreApplication::applicationDirPath() + QStringLiteral("/slow_disk.py"), backing, folder,
                              QStringLiteral("--rate"), QString::number(rate, 'f', 0)};
        if (!gate.isEmpty())
            arguments << QStringLiteral("--gate") << gate;
        m_process->start(QStringLiteral("/usr/bin/python3"), arguments);
        m_folder = QDir(folder).canonicalPath();
        // Mounted once the kernel lists it (the daemon says nothing).
        const QDeadlineTimer deadline(60000);
        while (!mounted()) {
            if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
                unmount();
                return QStringLiteral("slow_disk.py did not mount (is python3-fusepy installed?)");
            }
            QThread::msleep(20);
        }
        return QString();
    }

    void unmount()
    {
        if (!m_process)
            return;
        QProcess::execute(QStringLiteral("/bin/fusermount"), {QStringLiteral("-u"), QStringLiteral("-z"), m_folder});
        if (!m_process->waitForFinished(30000))
            m_process->kill();
        m_process->waitForFinished(30000);
        m_process.reset();
    }

private:
    bool mounted() const
    {
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        if (!mounts.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : mounts.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() > 2 && fields.at(1) == QFile::encodeName(m_folder) && fields.at(2).startsWith("fuse"))
                return true;
        }
        return false;
    }

    std::unique_ptr<PeerProcess> m_process;
    QString m_folder;
};
