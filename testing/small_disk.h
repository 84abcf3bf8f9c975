#pragma once

// A tmpfs of a set size mounted on a folder for as long as the object
// lives: a full disk on demand (mounting needs root; a test skips without).
// The tools by their paths: a test may have emptied PATH.

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

class SmallDisk
{
public:
    SmallDisk() = default;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk()
    {
        if (!m_folder.isEmpty())
            QProcess::execute(QStringLiteral("/bin/umount"), {QStringLiteral("-l"), m_folder});
    }
    // Mounts `size` (as tmpfs reads it: "1m") on folder, made when missing;
    // what went wrong, empty once mounted.
    QString mount(const QString& folder, const QString& size)
    {
        return mountWith(folder, QStringLiteral("size=") + size);
    }
    // The same with tmpfs's own options ("size=1m,nr_inodes=4,uid=107").
    QString mountWith(const QString& folder, const QString& options)
    {
        if (!QDir().mkpath(folder))
            return QStringLiteral("cannot make ") + folder;
        QProcess mount;
        mount.start(QStringLiteral("/bin/mount"),
            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), options, QStringLiteral("tmpfs"), folder});
        if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
            return QStringLiteral("no small tmpfs can be mounted here: ")
                + QString::fromLocal8Bit(mount.readAllStandardError());
        m_folder = folder;
        return QString();
    }

private:
    QString m_folder;
};
