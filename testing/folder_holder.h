#pragma once

// A folder held as a living run of the launcher or the update library
// holds its own (an exclusive flock on the folder), by a process of its own
// (util-linux flock), until the object goes: a sweep must leave it alone.

#include <QFile>
#include <QProcess>
#include <QString>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class FolderHolder
{
public:
    explicit FolderHolder(const QString &folder)
    {
        m_process.start(QStringLiteral("flock"), {QStringLiteral("-x"), folder, QStringLiteral("sleep"),
                                                  QStringLiteral("600")});
        if (!m_process.waitForStarted(30000))
            return;
        // Held once a lock of our own is refused, at most 30 s from now.
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < 3000 && !m_held; ++i) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::flock(fd, LOCK_UN);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                m_held = true;
            }
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~FolderHolder()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    FolderHolder(const FolderHolder &) = delete;
    FolderHolder &operator=(const FolderHolder &) = delete;

    bool held() const { return m_held; }

private:
    QProcess m_process;
    bool m_held = false;
};
