// LD_PRELOAD shim for ThreadSanitizer runs. Debian's Qt is not instrumented
// and binds its own calls inside the library, so the orderings Qt makes with
// its internal locks are invisible to TSan. Our code calls into Qt through
// the dynamic linker, so these definitions interpose those entry points,
// forward to Qt's own code (dlsym(RTLD_NEXT)) and tell TSan what Qt
// guarantees:
//   - QMutex lock/unlock, including the unlock and relock inside
//     QWaitCondition::wait;
//   - QThread::wait: the thread's last wake-up goes through a pthread mutex
//     inside a QWaitCondition that TSan does see; a successful wait takes
//     that mutex once;
//   - QThreadPool: a task runs wrapped between an acquire of what start()
//     released and a release of the pool, which waitForDone acquires;
//   - signals and queued calls: an object's key stands for the locks Qt
//     takes for it (its connection list, its thread's posted-event queue).
//     Emitting, connecting, posting and invoking release the key; delivering
//     an event to the object (QObject::event) acquires it, and the sender's
//     key for a queued call. Qt makes the event and copies the arguments
//     after the caller released, so the caller releases again when it
//     leaves Qt, and the receiver waits for that (bounded) before it
//     acquires. A blocking queued call releases the keys after the slot ran.
//     Events still queued when their receiver is destroyed are ordered the
//     same way before the destructor frees them.
// Used by scripts/tsan.sh only; every hook does nothing more than annotate.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaType>
#include <QMutex>
#include <QThread>
#include <QVariant>
#include <QRunnable>
#include <QThreadPool>
#include <QVarLengthArray>
#include <QWaitCondition>
#include <private/qobject_p.h>
#include <private/qthread_p.h>
#include <private/qthreadpool_p.h>

#include <array>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <optional>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <chrono>
#include <sched.h>
#include <time.h>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address, size_t size,
    const char* description);

namespace {

template <typename F>
F real(const char* symbol)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

void acquire(const void* key)
{
    if (key)
        __tsan_acquire(const_cast<void*>(key));
}

void release(const void* key)
{
    if (key)
        __tsan_release(const_cast<void*>(key));
}

// A QWaitCondition holds one pointer to its private part, whose first member
// is the pthread mutex Qt takes in wakeAll and wait; TSan intercepts it.
void syncWithLastWake(QWaitCondition& condition)
{
    pthread_mutex_t* mutex = *reinterpret_cast<pthread_mutex_t**>(&condition);
    pthread_mutex_lock(mutex);
    pthread_mutex_unlock(mutex);
}

// Layout of QMetaCallEvent (qobject_p.h, Qt 5.15): the semaphore of a
// blocking call and the argument count are private.
struct MetaCallEventLayout : QEvent {
    int signalId;
    const QObject* sender;
    void* semaphore;
    struct {
        void* slotObj;
        void** args;
        void* callFunction;
        int nargs;
        ushort methodOffset;
        ushort methodRelative;
    } d;
    char prealloc[3 * (sizeof(void*) + sizeof(int))];
};
static_assert(sizeof(MetaCallEventLayout) == sizeof(QMetaCallEvent), "QMetaCallEvent layout changed");

// Queued calls: the event and the copies of the arguments are made inside
// Qt after the caller released its key, so the receiver waits until the
// caller has left the Qt call and released again. Counters live in a table
// of atomics (a lock here would order every thread with every other).
constexpr int kPosterSlots = 4096;
constexpr int kPostingDepth = 16;
std::atomic<int> g_posting[kPosterSlots];
thread_local const void* t_posting[kPostingDepth];
thread_local bool t_postingCounted[kPostingDepth];
thread_local int t_postingDepth = 0;
// Set while a thread of Qt's own (see QThread::start below) runs: what it
// queues is made by Qt's code, whose accesses are not followed there.
thread_local bool t_qtOwnThread = false;

std::atomic<int>& postingCount(const void* key)
{
    return g_posting[(reinterpret_cast<quintptr>(key) >> 4) % kPosterSlots];
}

// Marks the caller as inside a Qt call that may queue an event for key.
class Posting
{
public:
    explicit Posting(const void* key)
        : m_key(key)
        , m_index(t_postingDepth)
    {
        if (!m_key)
            return;
        if (t_qtOwnThread) {
            m_index = -1;
            return;
        }
        postingCount(m_key).fetch_add(1);
        if (m_index < kPostingDepth) {
            t_posting[m_index] = m_key;
            t_postingCounted[m_index] = true;
        }
        ++t_postingDepth;
    }
    ~Posting()
    {
        if (!m_key)
            return;
        release(m_key);
        if (m_index < 0)
            return;
        --t_postingDepth;
        if (m_index >= kPostingDepth || t_postingCounted[m_index])
            postingCount(m_key).fetch_sub(1);
    }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;

private:
    const void* m_key;
    int m_index;
};

// A thread that waits (a wait condition, a semaphore, another thread, a
// sleep, a blocking call) or runs a nested event loop inside a Qt call has
// made every event and copy that call had begun: from a direct slot Qt
// queues nothing more until the slot returns. Its keys are released and
// no longer counted meanwhile, so a receiver that this thread waits for
// does not wait for it in turn.
class PausedPostings
{
public:
    PausedPostings()
    {
        const int depth = t_postingDepth < kPostingDepth ? t_postingDepth : kPostingDepth;
        for (int i = 0; i < depth; ++i) {
            if (!t_postingCounted[i])
                continue;
            release(t_posting[i]);
            t_postingCounted[i] = false;
            postingCount(t_posting[i]).fetch_sub(1);
            m_paused[m_count++] = i;
        }
    }
    ~PausedPostings()
    {
        for (int n = 0; n < m_count; ++n) {
            const int i = m_paused[n];
            postingCount(t_posting[i]).fetch_add(1);
            t_postingCounted[i] = true;
        }
    }
    PausedPostings(const PausedPostings&) = delete;
    PausedPostings& operator=(const PausedPostings&) = delete;

private:
    int m_paused[kPostingDepth];
    int m_count = 0;
};

// Waits until no other thread is inside a Qt call for key, then acquires
// it. The other thread is only copying arguments, so the wait ends as soon
// as it runs again; the bound (generous: a loaded machine may not run it
// for seconds) only keeps a call TSan cannot see from hanging the test. A
// thread that delivers an event while it is itself inside such a call (a
// nested event loop) does not wait for itself.
constexpr auto kPosterWait = std::chrono::seconds(60);

bool waitsForThisThread(const void* sender);

void acquirePosted(const void* key)
{
    if (!key)
        return;
    for (int i = 0; i < t_postingDepth && i < kPostingDepth; ++i) {
        if (t_posting[i] == key) {
            acquire(key);
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kPosterWait;
    for (int spins = 0; postingCount(key).load() > 0 && std::chrono::steady_clock::now() < deadline; ++spins) {
        if (spins < 1000) {
            sched_yield();
            continue;
        }
        if (spins % 50 == 0 && waitsForThisThread(key))
            break;
        const timespec pause{0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
    acquire(key);
}

void releaseAfterBlockingCall(QObject* receiver, QEvent* event)
{
    if (event->type() != QEvent::MetaCall)
        return;
    const auto* call = static_cast<const MetaCallEventLayout*>(event);
    if (!call->semaphore)
        return;
    release(receiver);
    release(call->sender);
}

} // namespace

// --- Shared data freed inside Qt ---------------------------------------------

// Qt's implicitly shared data starts with its atomic reference count. Our
// code's increments and decrements are instrumented atomics on that address;
// the last decrement often runs inside Qt, where TSan does not see it, and
// frees the block. Acquiring the block's address before the free gives the
// ordering the count gives. (A block never counted has nothing to acquire.)
// Built with -O2, free ends in a tail call, so TSan still names the caller.
namespace {

using FreeFn = void (*)(void*);
// Plain atomics only: free runs while TSan itself starts (no thread-locals
// yet) and the lookups below free too.
std::atomic<FreeFn> g_nextFree{nullptr};
std::atomic<bool> g_inFreeLookup{false};
std::atomic<bool> g_acquireOnFree{false}; // set once TSan runs (see below)

} // namespace

extern "C" void free(void* block)
{
    FreeFn next = g_nextFree.load();
    if (!next) {
        if (g_inFreeLookup.exchange(true))
            return; // the lookup's own buffer is left alone
        next = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
        g_nextFree.store(next);
    }
    if (block && g_acquireOnFree.load())
        __tsan_acquire(block);
    next(block);
}

// Qt's X11 reader thread takes each event libxcb allocated and hands it to
// the GUI thread through a queue of Qt's own (atomics TSan does not see);
// the GUI thread frees it. Releasing the event's address where the reader
// gets it lets the free above acquire it.
namespace {

using XcbEventFn = void* (*)(void*);

void* handedOverEvent(void* event)
{
    release(event);
    return event;
}

} // namespace

extern "C" void* xcb_wait_for_event(void* connection)
{
    static const auto next = real<XcbEventFn>("xcb_wait_for_event");
    return handedOverEvent(next(connection));
}

extern "C" void* xcb_poll_for_event(void* connection)
{
    static const auto next = real<XcbEventFn>("xcb_poll_for_event");
    return handedOverEvent(next(connection));
}

extern "C" void* xcb_poll_for_queued_event(void* connection)
{
    static const auto next = real<XcbEventFn>("xcb_poll_for_queued_event");
    return handedOverEvent(next(connection));
}

// --- The meta-type registry ---------------------------------------------

// Qt keeps registered type names in a process-wide table under a read-write
// lock of its own. Qt's D-Bus thread registers its types while our threads
// look names up (a QNetworkAccessManager or a dialog being made), and the
// lookup compares against a name the other thread allocated. Lookups and
// registrations made through these entry points are ordered as that lock
// orders them: a lookup acquires what registrations released, a
// registration also what lookups released. Defined by symbol: several
// overloads take pointer types Qt marks deprecated.
namespace {

char g_registryWrites;
char g_registryReads;
thread_local int t_registryDepth = 0;

template <typename Result, typename Call>
Result registryCall(bool write, Call call)
{
    const bool outer = t_registryDepth++ == 0;
    if (outer) {
        acquire(&g_registryWrites);
        if (write)
            acquire(&g_registryReads);
    }
    Result result = call();
    if (outer)
        release(write ? &g_registryWrites : &g_registryReads);
    --t_registryDepth;
    return result;
}

} // namespace

#define QOR_REGISTRY_HOOK(write, symbol, params, args)                                   \
    extern "C" int symbol params                                                          \
    {                                                                                     \
        static const auto next = real<int(*) params>(#symbol);                            \
        return registryCall<int>(write, [&] { return next args; });                       \
    }

// QMetaType::type(const char*), type(const QByteArray&)
QOR_REGISTRY_HOOK(false, _ZN9QMetaType4typeEPKc, (const char* name), (name))
QOR_REGISTRY_HOOK(false, _ZN9QMetaType4typeERK10QByteArray, (const void* name), (name))
// registerNormalizedType: the three overloads (qRegisterMetaType's, and the
// older typed and untyped ones)
QOR_REGISTRY_HOOK(true, _ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_S3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject,
    (const void* name, void* destruct, void* construct, int size, int flags, const void* meta),
    (name, destruct, construct, size, flags, meta))
QOR_REGISTRY_HOOK(true, _ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_PKvES5_PFS3_S3_S7_Ei6QFlagsINS_8TypeFlagEEPK11QMetaObject,
    (const void* name, void* deleter, void* creator, void* destruct, void* construct, int size, int flags, const void* meta),
    (name, deleter, creator, destruct, construct, size, flags, meta))
QOR_REGISTRY_HOOK(true, _ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFviPvEPFS3_iS3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject,
    (const void* name, void* destruct, void* construct, int size, int flags, const void* meta),
    (name, destruct, construct, size, flags, meta))
// registerType (by a name to normalise), typedefs, unregisterType
QOR_REGISTRY_HOOK(true, _ZN9QMetaType12registerTypeEPKcPFvPvEPFS2_PKvES4_PFS2_S2_S6_Ei6QFlagsINS_8TypeFlagEEPK11QMetaObject,
    (const char* name, void* deleter, void* creator, void* destruct, void* construct, int size, int flags, const void* meta),
    (name, deleter, creator, destruct, construct, size, flags, meta))
QOR_REGISTRY_HOOK(true, _ZN9QMetaType12registerTypeEPKcPFvPvEPFS2_PKvE,
    (const char* name, void* deleter, void* creator), (name, deleter, creator))
QOR_REGISTRY_HOOK(true, _ZN9QMetaType12registerTypeEPKcPFviPvEPFS2_iS2_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject,
    (const char* name, void* destruct, void* construct, int size, int flags, const void* meta),
    (name, destruct, construct, size, flags, meta))
QOR_REGISTRY_HOOK(true, _ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayi, (const void* name, int type), (name, type))
QOR_REGISTRY_HOOK(true, _ZN9QMetaType15registerTypedefEPKci, (const char* name, int type), (name, type))

#undef QOR_REGISTRY_HOOK

extern "C" bool _ZN9QMetaType12isRegisteredEi(int type)
{
    static const auto next = real<bool (*)(int)>("_ZN9QMetaType12isRegisteredEi");
    return registryCall<bool>(false, [&] { return next(type); });
}

extern "C" bool _ZN9QMetaType14unregisterTypeEi(int type)
{
    static const auto next = real<bool (*)(int)>("_ZN9QMetaType14unregisterTypeEi");
    return registryCall<bool>(true, [&] { return next(type); });
}

// --- Waits and nested event loops --------------------------------------

// Each pauses the caller's postings (see PausedPostings) while it waits.
// Defined by symbol: the event loop's flags travel as an int.
#define QOR_WAIT_HOOK(Result, symbol, params, args)                                       \
    extern "C" Result symbol params                                                       \
    {                                                                                     \
        static const auto next = real<Result(*) params>(#symbol);                         \
        PausedPostings paused;                                                            \
        return next args;                                                                 \
    }

QOR_WAIT_HOOK(int, _ZN10QEventLoop4execE6QFlagsINS_17ProcessEventsFlagEE, (void* loop, int flags), (loop, flags))
QOR_WAIT_HOOK(bool, _ZN10QEventLoop13processEventsE6QFlagsINS_17ProcessEventsFlagEE, (void* loop, int flags),
    (loop, flags))
QOR_WAIT_HOOK(void, _ZN10QEventLoop13processEventsE6QFlagsINS_17ProcessEventsFlagEEi,
    (void* loop, int flags, int maxTime), (loop, flags, maxTime))
QOR_WAIT_HOOK(void, _ZN16QCoreApplication13processEventsE6QFlagsIN10QEventLoop17ProcessEventsFlagEE, (int flags),
    (flags))
QOR_WAIT_HOOK(void, _ZN16QCoreApplication13processEventsE6QFlagsIN10QEventLoop17ProcessEventsFlagEEi,
    (int flags, int maxTime), (flags, maxTime))
QOR_WAIT_HOOK(void, _ZN10QSemaphore7acquireEi, (void* semaphore, int n), (semaphore, n))
QOR_WAIT_HOOK(bool, _ZN10QSemaphore10tryAcquireEii, (void* semaphore, int n, int timeout), (semaphore, n, timeout))
QOR_WAIT_HOOK(void, _ZN7QThread5sleepEm, (unsigned long secs), (secs))
QOR_WAIT_HOOK(void, _ZN7QThread6msleepEm, (unsigned long msecs), (msecs))
QOR_WAIT_HOOK(void, _ZN7QThread6usleepEm, (unsigned long usecs), (usecs))
QOR_WAIT_HOOK(void, _ZN12QTestPrivate6qSleepEi, (int ms), (ms))

#undef QOR_WAIT_HOOK

// --- QMutex and QWaitCondition ------------------------------------------

namespace {

void endQtOwnThread()
{
    if (!t_qtOwnThread)
        return;
    t_qtOwnThread = false;
    __tsan_ignore_thread_end();
}

// Ends the ignoring as the thread exits: after finished(), Qt still runs
// the thread's deferred deletes and frees its data there.
struct QtOwnThreadExit {
    bool armed = false;
    ~QtOwnThreadExit()
    {
        if (armed)
            endQtOwnThread();
    }
};
thread_local QtOwnThreadExit t_qtOwnThreadExit;

void beginQtOwnThread()
{
    if (t_qtOwnThread)
        return;
    t_qtOwnThreadExit.armed = true;
    t_qtOwnThread = true;
    __tsan_ignore_thread_begin();
}

// The code of every loaded object, and whether it is Qt's (its libraries
// and plug-ins). Read without a lock; a caller outside every known object
// (a library loaded since) has the map made again, the old one is kept.
struct CodeRange {
    uintptr_t start;
    uintptr_t end;
    bool qt;
};
struct CodeMap {
    int count = 0;
    CodeRange ranges[1024];
};
std::atomic<CodeMap*> g_codeMap{nullptr};
std::atomic_flag g_codeMapBusy = ATOMIC_FLAG_INIT;

int addObjectCode(dl_phdr_info* info, size_t, void* data)
{
    auto* map = static_cast<CodeMap*>(data);
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    const bool qt = std::strstr(name, "/libQt5") || std::strstr(name, "/qt5/plugins/");
    for (int i = 0; i < info->dlpi_phnum && map->count < 1024; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
            continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        map->ranges[map->count++] = CodeRange{start, start + segment.p_memsz, qt};
    }
    return 0;
}

const CodeRange* findCode(const CodeMap* map, uintptr_t pc)
{
    for (int i = 0; map && i < map->count; ++i)
        if (pc >= map->ranges[i].start && pc < map->ranges[i].end)
            return &map->ranges[i];
    return nullptr;
}

bool calledFromQt(const void* returnAddress)
{
    const auto pc = reinterpret_cast<uintptr_t>(returnAddress);
    if (const CodeRange* range = findCode(g_codeMap.load(std::memory_order_acquire), pc))
        return range->qt;
    if (g_codeMapBusy.test_and_set(std::memory_order_acquire))
        return false;
    auto* map = new CodeMap;
    dl_iterate_phdr(addObjectCode, map);
    g_codeMap.store(map, std::memory_order_release);
    g_codeMapBusy.clear(std::memory_order_release);
    const CodeRange* range = findCode(map, pc);
    return range && range->qt;
}

} // namespace

// The locks Qt's own code takes (Qt Network's, Qt GUI's: their calls reach
// this shim) still order memory, but are told as try-locks: TSan then draws
// no lock-order edge into them. Qt takes its internal locks in an order of
// its own (making a QNetworkAccessManager, starting a request), which our
// code neither sees nor changes.
void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto next = real<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    const unsigned flags = calledFromQt(__builtin_return_address(0)) ? __tsan_mutex_try_lock : 0;
    __tsan_mutex_pre_lock(this, flags);
    next(this);
    __tsan_mutex_post_lock(this, flags, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto next = real<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = next(this, timeout);
    __tsan_mutex_post_lock(this, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto next = real<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    next(this);
    __tsan_mutex_post_unlock(this, 0);
}

QMutex::~QMutex()
{
    static const auto next = real<void (*)(QMutex*)>("_ZN6QMutexD2Ev");
    __tsan_mutex_destroy(this, 0);
    next(this);
}

namespace {

template <typename Wait>
bool waitUnlocked(QMutex* mutex, Wait wait)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    bool woken = false;
    {
        PausedPostings paused;
        woken = wait();
    }
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    return woken;
}

} // namespace

bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline)
{
    static const auto next =
        real<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    return waitUnlocked(lockedMutex, [&] { return next(this, lockedMutex, deadline); });
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time)
{
    static const auto next = real<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    return waitUnlocked(lockedMutex, [&] { return next(this, lockedMutex, time); });
}

// --- Threads and pools ----------------------------------------------------

namespace {

// A thread's posted-event queue is a vector: posting threads grow it and the
// thread compacts it, under Qt's internal lock. Reserved before the thread
// runs, it does not move while posting threads append (plain stores Qt does
// not show TSan), so the compaction's copies meet no allocation of another
// thread.
constexpr int kPostedEventsReserve = 4096;

// Takes a thread's post-list lock through Qt's own code, unannotated: Qt
// frees the lock with its thread's data without telling TSan, which would
// then take our annotated use of it for a race.
class PostListLock
{
public:
    explicit PostListLock(QThreadData* data)
        : m_mutex(&data->postEventList.mutex)
    {
        static const auto lock = real<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
        lock(m_mutex);
    }
    ~PostListLock()
    {
        static const auto unlock = real<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
        unlock(m_mutex);
    }
    PostListLock(const PostListLock&) = delete;
    PostListLock& operator=(const PostListLock&) = delete;

private:
    QMutex* m_mutex;
};

// A sender whose blocking call (a signal connected with
// BlockingQueuedConnection, sent inside Qt) waits in this thread's queue
// has made all it queued before and waits for this thread: not waited for.
bool waitsForThisThread(const void* sender)
{
    QThreadData* data = QThreadData::get2(QThread::currentThread());
    if (!data)
        return false;
    PostListLock locker(data);
    for (int i = data->postEventList.startOffset; i < data->postEventList.size(); ++i) {
        const QPostEvent& posted = data->postEventList.at(i);
        if (!posted.event || posted.event->type() != QEvent::MetaCall)
            continue;
        const auto* call = static_cast<const MetaCallEventLayout*>(posted.event);
        if (call->semaphore && call->sender == sender)
            return true;
    }
    return false;
}

void reservePostedEvents(QThreadData* data)
{
    if (!data)
        return;
    PostListLock locker(data);
    if (data->postEventList.capacity() < kPostedEventsReserve)
        data->postEventList.reserve(kPostedEventsReserve);
}

// Only in processes built with ThreadSanitizer (the preload reaches every
// child of the test run).
// The main thread's queue also takes events from every worker (a progress
// signal while a window waits for its paint, posted at low priority): a
// posting thread then inserts before the waiting events, moving them
// inside Qt, while the main thread compacts the queue, both under Qt's
// lock. Those moves are Qt's own; the queue lives as long as the process.
__attribute__((constructor)) void reserveMainThreadEvents()
{
    if (!dlsym(RTLD_DEFAULT, "__tsan_init"))
        return;
    QThreadData* data = QThreadData::get2(QThread::currentThread());
    reservePostedEvents(data);
    {
        PostListLock locker(data);
        AnnotateBenignRaceSized(__FILE__, __LINE__, data->postEventList.constData(),
            sizeof(QPostEvent) * size_t(data->postEventList.capacity()), "Qt's posted-event queue of the main thread");
    }
    g_acquireOnFree.store(true);
}

} // namespace

// Threads Qt's own code starts (Qt Network's: the one every
// QNetworkAccessManager hands its HTTP connections to, the bearer engines';
// the X11 platform's event reader; Qt D-Bus's) run only Qt's code and hand
// their work to our threads through queued events or queues of Qt's own
// whose ordering TSan does not see (Qt makes and frees the copies, the
// reader's queue nodes are freed by the GUI thread). Their memory accesses
// are ignored from started(), emitted in the thread itself, until the
// thread exits. (Qt names some of them only once they run.)
void QThread::start(Priority priority)
{
    static const auto next = real<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    reservePostedEvents(QThreadData::get2(this));
    const bool qtOwn = calledFromQt(__builtin_return_address(0));
    if (qtOwn && !property("qorTsanQtOwn").toBool()) {
        setProperty("qorTsanQtOwn", true);
        connect(this, &QThread::started, this, [] { beginQtOwnThread(); }, Qt::DirectConnection);
    }
    next(this, priority);
}

// Qt's D-Bus connection thread (started by Qt's network classes for the
// network bearer, and by the platform's theme) runs only Qt's code: it
// makes its connections and answers blocking calls from other threads
// through Qt's own semaphores and event delivery, none of which TSan sees.
// Its memory accesses are not ours to check (as a pool thread's between
// tasks); synchronisation is still followed. Its run() is an event loop:
// ignoring ends when the loop does, before the thread.
int QThread::exec()
{
    static const auto next = real<int (*)(QThread*)>("_ZN7QThread4execEv");
    const bool qtOwn = objectName() == QLatin1String("QDBusConnection")
        || qstrcmp(metaObject()->className(), "QDBusConnectionManager") == 0;
    if (qtOwn)
        beginQtOwnThread();
    const int code = next(this);
    if (qtOwn)
        endQtOwnThread();
    return code;
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto next = real<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    bool done = false;
    {
        PausedPostings paused;
        done = next(this, deadline);
    }
    if (done)
        syncWithLastWake(static_cast<QThreadPrivate*>(QObjectPrivate::get(this))->thread_done);
    return done;
}

bool QThread::wait(unsigned long time)
{
    static const auto next = real<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    bool done = false;
    {
        PausedPostings paused;
        done = next(this, time);
    }
    if (done)
        syncWithLastWake(static_cast<QThreadPrivate*>(QObjectPrivate::get(this))->thread_done);
    return done;
}

namespace {

// A pool thread idle for its expiry time ends on its own; the pool deletes
// it later without waiting (so without an ordering TSan sees). The pool
// thread class derives from QThread alone.
void syncWithExpiredThreads(QThreadPool* pool)
{
    auto* d = static_cast<QThreadPoolPrivate*>(QObjectPrivate::get(pool));
    QMutexLocker locker(&d->mutex);
    for (QThreadPoolThread* expired : qAsConst(d->expiredThreads)) {
        auto* thread = reinterpret_cast<QThread*>(expired);
        if (thread->isFinished())
            syncWithLastWake(static_cast<QThreadPrivate*>(QObjectPrivate::get(thread))->thread_done);
    }
}

} // namespace

namespace {

// Between its tasks a pool thread runs only Qt's pool code, which keeps its
// queues under the pool's internal lock; its memory accesses there (the
// allocations TSan intercepts) are not ours to check. Synchronisation is
// still followed. Ignoring ends before the thread does.
class PoolThreadAccesses
{
public:
    void track(bool ignore)
    {
        if (ignore == m_ignoring)
            return;
        m_ignoring = ignore;
        if (ignore)
            __tsan_ignore_thread_begin();
        else
            __tsan_ignore_thread_end();
    }
    ~PoolThreadAccesses() { track(false); }

private:
    bool m_ignoring = false;
};
thread_local PoolThreadAccesses t_poolThread;

// Runs a pool task between an acquire of what start() released and a
// release of the pool, which waitForDone acquires: the pool's own queue and
// counters are guarded by its internal lock.
class AnnotatedRunnable : public QRunnable
{
public:
    AnnotatedRunnable(QRunnable* task, QThreadPool* pool)
        : m_task(task)
        , m_pool(pool)
    {
        setAutoDelete(true);
        release(this);
    }

    void run() override
    {
        t_poolThread.track(false);
        acquire(this);
        m_task->run();
        if (m_task->autoDelete())
            delete m_task;
        release(m_pool);
        t_poolThread.track(true);
    }

private:
    QRunnable* m_task;
    QThreadPool* m_pool;
};

} // namespace

void QThreadPool::start(QRunnable* runnable, int priority)
{
    static const auto next = real<void (*)(QThreadPool*, QRunnable*, int)>("_ZN11QThreadPool5startEP9QRunnablei");
    if (!runnable)
        return;
    next(this, new AnnotatedRunnable(runnable, this), priority);
}

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    if (!functionToRun)
        return;
    start(QRunnable::create(std::move(functionToRun)), priority);
}

namespace {

// Once its tasks are done, waitForDone wakes the idle threads and deletes
// them after an internal wait, or without one when a thread has already
// ended. Waking and waiting for them here first makes each thread's end
// visible. A pool thread holds its wake-up condition right after QThread.
void endIdleThreads(QThreadPool* pool, int msecs)
{
    QElapsedTimer clock;
    clock.start();
    while (pool->activeThreadCount() > 0) {
        if (msecs >= 0 && clock.elapsed() > msecs)
            return;
        QThread::msleep(1);
    }
    auto* d = static_cast<QThreadPoolPrivate*>(QObjectPrivate::get(pool));
    QList<QThread*> threads;
    {
        QMutexLocker locker(&d->mutex);
        for (QThreadPoolThread* thread : qAsConst(d->allThreads))
            threads << reinterpret_cast<QThread*>(thread);
    }
    for (QThread* thread : qAsConst(threads)) {
        {
            QMutexLocker locker(&d->mutex);
            reinterpret_cast<QWaitCondition*>(reinterpret_cast<char*>(thread) + sizeof(QThread))->wakeAll();
        }
        thread->wait();
    }
}

} // namespace

bool QThreadPool::waitForDone(int msecs)
{
    static const auto next = real<bool (*)(QThreadPool*, int)>("_ZN11QThreadPool11waitForDoneEi");
    syncWithExpiredThreads(this);
    PausedPostings paused;
    endIdleThreads(this, msecs);
    const bool done = next(this, msecs);
    if (done) {
        syncWithLastWake(static_cast<QThreadPoolPrivate*>(QObjectPrivate::get(this))->noActiveThreads);
        acquire(this);
    }
    return done;
}

// The destructor waits for the pool first; defined by symbol so that the
// real one destroys the bases once.
extern "C" void _ZN11QThreadPoolD2Ev(QThreadPool* pool)
{
    static const auto next = real<void (*)(QThreadPool*)>("_ZN11QThreadPoolD2Ev");
    pool->waitForDone(-1);
    next(pool);
}

extern "C" void _ZN11QThreadPoolD1Ev(QThreadPool* pool)
{
    _ZN11QThreadPoolD2Ev(pool);
}

// --- Signals, queued calls and events -------------------------------------

void QMetaObject::activate(QObject* sender, const QMetaObject* m, int localSignalIndex, void** argv)
{
    static const auto next =
        real<void (*)(QObject*, const QMetaObject*, int, void**)>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    acquire(sender);
    release(sender);
    {
        Posting posting(sender);
        next(sender, m, localSignalIndex, argv);
    }
    acquire(sender); // a blocking queued slot has run
}

void QMetaObject::activate(QObject* sender, int signalOffset, int localSignalIndex, void** argv)
{
    static const auto next = real<void (*)(QObject*, int, int, void**)>("_ZN11QMetaObject8activateEP7QObjectiiPPv");
    acquire(sender);
    release(sender);
    {
        Posting posting(sender);
        next(sender, signalOffset, localSignalIndex, argv);
    }
    acquire(sender);
}

void QMetaObject::activate(QObject* sender, int signalIndex, void** argv)
{
    static const auto next = real<void (*)(QObject*, int, void**)>("_ZN11QMetaObject8activateEP7QObjectiPPv");
    acquire(sender);
    release(sender);
    {
        Posting posting(sender);
        next(sender, signalIndex, argv);
    }
    acquire(sender);
}

QMetaObject::Connection QObject::connectImpl(const QObject* sender, void** signal, const QObject* receiver, void** slot,
    QtPrivate::QSlotObjectBase* slotObj, Qt::ConnectionType type, const int* types, const QMetaObject* senderMetaObject)
{
    static const auto next = real<QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**,
        QtPrivate::QSlotObjectBase*, Qt::ConnectionType, const int*, const QMetaObject*)>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    acquire(sender);
    QMetaObject::Connection connection = next(sender, signal, receiver, slot, slotObj, type, types, senderMetaObject);
    release(sender);
    return connection;
}

bool QMetaObject::invokeMethod(QObject* obj, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
    QGenericArgument val0, QGenericArgument val1, QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
    QGenericArgument val5, QGenericArgument val6, QGenericArgument val7, QGenericArgument val8, QGenericArgument val9)
{
    static const auto next = real<bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument,
        QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
        QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument)>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_"
        "S7_S7_S7_S7_S7_S7_S7_S7_");
    release(obj);
    bool ok = false;
    {
        Posting posting(obj);
        std::optional<PausedPostings> paused;
        if (type == Qt::BlockingQueuedConnection)
            paused.emplace();
        ok = next(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    }
    if (type == Qt::BlockingQueuedConnection)
        acquire(obj);
    return ok;
}

bool QMetaObject::invokeMethodImpl(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    static const auto next = real<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    release(object);
    // Qt destroys the slot object right after a blocking call returns; keep
    // it until the slot's release has been acquired.
    const bool blocking = type == Qt::BlockingQueuedConnection;
    if (blocking)
        slot->ref();
    bool ok = false;
    {
        Posting posting(object);
        std::optional<PausedPostings> paused;
        if (blocking)
            paused.emplace();
        ok = next(object, slot, type, ret);
    }
    if (blocking) {
        acquire(object);
        slot->destroyIfLastRef();
    }
    return ok;
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    static const auto next = real<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    release(receiver);
    next(receiver, event, priority);
}

void QObject::deleteLater()
{
    static const auto next = real<void (*)(QObject*)>("_ZN7QObject11deleteLaterEv");
    release(this);
    next(this);
}

// Events still queued for an object are deleted with it, inside Qt, under
// the same post-list lock that ordered their posting: the deletion (and the
// freeing of a queued call's arguments) comes after each post, as a
// delivery would. Defined by symbol, like QThreadPool's destructor.
extern "C" void _ZN7QObjectD2Ev(QObject* object)
{
    static const auto next = real<void (*)(QObject*)>("_ZN7QObjectD2Ev");
    QVarLengthArray<const void*, 16> senders;
    bool queued = false;
    if (QThreadData* data = QObjectPrivate::get(object)->threadData.loadRelaxed()) {
        PostListLock locker(data);
        queued = QObjectPrivate::get(object)->postedEvents > 0;
        for (int i = 0; queued && i < data->postEventList.size(); ++i) {
            const QPostEvent& posted = data->postEventList.at(i);
            if (posted.receiver == object && posted.event && posted.event->type() == QEvent::MetaCall)
                senders.append(static_cast<const MetaCallEventLayout*>(posted.event)->sender);
        }
    }
    if (queued) {
        acquirePosted(object);
        for (const void* sender : senders)
            acquirePosted(sender);
    }
    next(object);
}

extern "C" void _ZN7QObjectD1Ev(QObject* object)
{
    _ZN7QObjectD2Ev(object);
}

void QObject::moveToThread(QThread* targetThread)
{
    static const auto next = real<void (*)(QObject*, QThread*)>("_ZN7QObject12moveToThreadEP7QThread");
    release(this);
    next(this, targetThread);
}

bool QObject::event(QEvent* e)
{
    static const auto next = real<bool (*)(QObject*, QEvent*)>("_ZN7QObject5eventEP6QEvent");
    if (e->type() == QEvent::MetaCall) {
        const auto* call = static_cast<const MetaCallEventLayout*>(e);
        if (call->semaphore) {
            acquire(this); // the caller waits inside Qt until the slot ran
            acquire(call->sender);
        } else {
            acquirePosted(this);
            acquirePosted(call->sender);
        }
    } else {
        acquire(this);
    }
    if (e->type() == QEvent::DeferredDelete)
        return next(this, e); // deletes this
    const bool handled = next(this, e);
    releaseAfterBlockingCall(this, e);
    return handled;
}
