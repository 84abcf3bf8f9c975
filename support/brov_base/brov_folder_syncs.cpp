// FolderSyncs: folder syncs on a thread of their own (see brov_base.h).
#include "brov_base.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace BROV {

namespace {
// Renames within this time of the first one waiting share one sync: a
// folder of small files takes a name every few milliseconds, and a sync per
// name would be a commit of the file system's journal each time, which the
// next file's own sync then waits behind.
constexpr std::chrono::milliseconds kGather(100);
} // namespace

// What the owner and the sync thread share; the thread holds it too, so it
// outlives neither.
struct FolderSyncs::Shared
{
    using Key = std::pair<dev_t, ino_t>;
    struct Request
    {
        int fd = -1;
        QString shown;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::map<Key, Request> queued; // not taken by the thread yet
    std::chrono::steady_clock::time_point firstQueued; // when queued last became non-empty
    int waiters = 0; // callers in wait(): nothing is gathered for them
    quint64 asked = 0; // requests made
    quint64 served = 0; // requests whose sync is done (a queued one serves all its folder's)
    QStringList failures;
    bool quit = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || !queued.empty(); });
            if (queued.empty())
                return; // quit, and nothing left
            if (!quit && waiters == 0)
                changed.wait_until(lock, firstQueued + kGather, [this] { return quit || waiters > 0; });
            std::map<Key, Request> batch;
            batch.swap(queued);
            const quint64 covered = asked;
            lock.unlock();
            const QStringList failed = sync(batch);
            lock.lock();
            failures << failed;
            served = covered;
            changed.notify_all();
        }
    }

    // Syncs and closes the folders of batch; the names of those that failed.
    static QStringList sync(const std::map<Key, Request>& batch)
    {
        QStringList failed;
        for (const auto& entry : batch) {
            if (::fsync(entry.second.fd) != 0)
                failed << entry.second.shown;
            ::close(entry.second.fd);
        }
        return failed;
    }
};

FolderSyncs::FolderSyncs()
    : d(std::make_shared<Shared>())
{ }

FolderSyncs::~FolderSyncs()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->quit = true;
    }
    d->changed.notify_all();
    if (d->thread.joinable())
        d->thread.join();
}

void FolderSyncs::add(const FolderFd& folder, const QString& shown)
{
    struct stat st
    { };
    if (!folder.isOpen() || ::fstat(folder.fd(), &st) != 0)
        return;
    const Shared::Key key{st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> lock(d->mutex);
    // One queued sync of a folder serves every request made before it runs.
    const bool wasEmpty = d->queued.empty();
    if (wasEmpty)
        d->firstQueued = std::chrono::steady_clock::now();
    if (d->queued.count(key) == 0) {
        const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            d->failures << shown;
            return;
        }
        d->queued[key] = Shared::Request{fd, shown};
    }
    ++d->asked;
    if (!d->thread.joinable()) {
        try {
            d->thread = std::thread([shared = d] { shared->run(); });
        } catch (...) {
            // No thread to be had: the sync is made here and now.
            std::map<Shared::Key, Shared::Request> batch;
            batch.swap(d->queued);
            d->failures << Shared::sync(batch);
            d->served = d->asked;
            return;
        }
    }
    if (wasEmpty)
        d->changed.notify_all();
}

bool FolderSyncs::wait()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    const quint64 target = d->asked;
    ++d->waiters;
    d->changed.notify_all();
    d->changed.wait(lock, [&] { return d->served >= target || !d->thread.joinable(); });
    --d->waiters;
    return d->failures.isEmpty();
}

QStringList FolderSyncs::takeFailures()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QStringList taken;
    taken.swap(d->failures);
    return taken;
}

} // namespace BROV
