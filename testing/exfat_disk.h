#pragma once

// An exFAT file system in an image file, mounted through exfat-fuse on a
// loop device as Debian mounts a USB stick (exfat-fuse refuses an image
// file itself: "Block device required"), for as long as the object lives:
// at its end, a failed test's too, it is unmounted and its loop device
// detached. Making and mounting it needs root (a test skips without); the
// tools by their paths: a test may have emptied PATH.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

class ExfatDisk
{
public:
    ExfatDisk() = default;
    ExfatDisk(const ExfatDisk&) = delete;
    ExfatDisk& operator=(const ExfatDisk&) = delete;
    ~ExfatDisk() { unplug(); }

    // Why no disk can be made here; empty when one can.
    static QString unavailable()
    {
        if (::geteuid() != 0)
            return QStringLiteral("mounting a loop device needs root");
        for (const char* tool : {kMkfs, kLosetup, kMount}) {
            if (!QFile::exists(QString::fromLatin1(tool)))
                return QStringLiteral("%1 is missing (packages exfatprogs, exfat-fuse)").arg(QLatin1String(tool));
        }
        return QString();
    }

    // Makes an image of sizeMiB at image and mounts it on folder (made when
    // missing) with exfat-fuse's options (such as "umask=0", its files then
    // root's and open to all). What went wrong; empty once mounted.
    QString make(const QString& image, const QString& folder, int sizeMiB = 16, const QString& options = QString())
    {
        unplug();
        m_image = image;
        m_folder = folder;
        m_options = options;
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(qint64(sizeMiB) * 1024 * 1024))
            return QStringLiteral("cannot make the image ") + image;
        file.close();
        QString why = run(QString::fromLatin1(kMkfs), {image});
        if (!why.isEmpty())
            return why;
        if (!QDir().mkpath(folder))
            return QStringLiteral("cannot make ") + folder;
        return plug();
    }

    // The stick unplugged and plugged in again: unmounted, then mounted
    // from another loop device (another device number), as a stick that
    // comes back as another /dev/sdX does.
    QString replug()
    {
        if (m_loop.isEmpty())
            return QStringLiteral("no disk is plugged in");
        QString why = unmount();
        if (!why.isEmpty())
            return why;
        const QString old = m_loop;
        m_loop.clear();
        why = plug(); // attached while the old one still is: another number
        run(QString::fromLatin1(kLosetup), {QStringLiteral("-d"), old});
        return why;
    }

    // Unmounts it and detaches its loop device (nothing when it is not plugged in).
    void unplug()
    {
        if (m_loop.isEmpty())
            return;
        if (!unmount().isEmpty())
            QProcess::execute(QString::fromLatin1(kUmount), {QStringLiteral("-l"), m_folder});
        run(QString::fromLatin1(kLosetup), {QStringLiteral("-d"), m_loop});
        m_loop.clear();
    }

    QString folder() const { return m_folder; }

private:
    static constexpr const char* kMkfs = "/usr/sbin/mkfs.exfat";
    static constexpr const char* kLosetup = "/usr/sbin/losetup";
    static constexpr const char* kMount = "/usr/sbin/mount.exfat-fuse";
    static constexpr const char* kUmount = "/usr/bin/umount";

    // Attaches a free loop device to the image and mounts it.
    QString plug()
    {
        QString loop;
        QString why = run(QString::fromLatin1(kLosetup), {QStringLiteral("-f"), QStringLiteral("--show"), m_image}, &loop);
        if (!why.isEmpty())
            return why;
        m_loop = loop.trimmed();
        QStringList arguments;
        if (!m_options.isEmpty())
            arguments << QStringLiteral("-o") << m_options;
        arguments << m_loop << m_folder;
        why = run(QString::fromLatin1(kMount), arguments);
        if (!why.isEmpty()) {
            run(QString::fromLatin1(kLosetup), {QStringLiteral("-d"), m_loop});
            m_loop.clear();
            return why;
        }
        m_mounted = true;
        return QString();
    }

    QString unmount()
    {
        if (!m_mounted)
            return QString();
        const QString why = run(QString::fromLatin1(kUmount), {m_folder});
        if (why.isEmpty())
            m_mounted = false;
        return why;
    }

    // The tool's failure in its own words; empty when it succeeded.
    static QString run(const QString& program, const QStringList& arguments, QString* output = nullptr)
    {
        QProcess tool;
        tool.start(program, arguments);
        if (!tool.waitForFinished(60000)) {
            tool.kill();
            tool.waitForFinished();
            return program + QStringLiteral(" did not end");
        }
        if (output)
            *output = QString::fromLocal8Bit(tool.readAllStandardOutput());
        if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return QStringLiteral("%1 %2: %3")
                .arg(program, arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(tool.readAllStandardError()));
        return QString();
    }

    QString m_image;
    QString m_folder;
    QString m_options;
    QString m_loop;
    bool m_mounted = false;
};
