#pragma once

// What a test plants under a name the code under test writes: a symbolic or
// hard link to a file elsewhere, or a fifo. FifoWatch bounds a writer that
// blocks on the fifo: after its time it opens the fifo's other end and reads
// whatever comes, so the writer goes on and the test fails instead of hanging.

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// kind: "symlink" or "hardlink" (to `outside`), "fifo"; anything else plants
// nothing.
inline bool plantEntry(const QString &kind, const QString &outside, const QString &at)
{
    const QByteArray target = QFile::encodeName(outside);
    const QByteArray name = QFile::encodeName(at);
    if (kind == QLatin1String("symlink"))
        return ::symlink(target.constData(), name.constData()) == 0;
    if (kind == QLatin1String("hardlink"))
        return ::link(target.constData(), name.constData()) == 0;
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(name.constData(), 0600) == 0;
    return true;
}

// True when `path` is a regular file with one link (not followed).
inline bool isLoneRegularFile(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

class FifoWatch {
public:
    explicit FifoWatch(const QString &path, std::chrono::milliseconds after = std::chrono::seconds(10))
        : m_path(QFile::encodeName(path))
    {
        m_thread = std::thread([this, after] { watch(after); });
    }
    ~FifoWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    FifoWatch(const FifoWatch &) = delete;
    FifoWatch &operator=(const FifoWatch &) = delete;

    // True once a writer (or reader) had to be released from the fifo.
    bool hadToOpen() const { return m_opened; }

private:
    void watch(std::chrono::milliseconds after)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, after, [this] { return m_stop; }))
            return;
        struct stat st {};
        if (::lstat(m_path.constData(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return;
        // Both ends at once: whoever waits on the other one goes on.
        const int fd = ::open(m_path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        m_opened = true;
        char sink[65536];
        while (!m_stop) {
            lock.unlock();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                (void)!::read(fd, sink, sizeof sink);
            lock.lock();
        }
        ::close(fd);
    }

    QByteArray m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};
