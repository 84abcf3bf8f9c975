#include "fasp_manager.h"

#include <brov_base.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Aspera {
namespace FaspManager {

namespace {

std::mutex s_settingsMutex;
std::string s_ascpPath;
QString s_ascpOverride;
QString s_remoteRoot;
fasp_standin::Faults s_faults;
std::atomic<quint64> s_bytesWritten{0};
// Set while the process exits: jobs end without calling into objects that
// may already be gone.
std::atomic<bool> s_quiet{false};

constexpr size_t kAscpPathLimit = 520;
constexpr qint64 kChunkBytes = 8 << 20;
constexpr qint64 kMinChunkBytes = 16 << 10;
constexpr qint64 kProgressEveryMs = 200;

uint64_t NowMs()
{
    return uint64_t(QDateTime::currentMSecsSinceEpoch());
}

fasp_standin::Faults Faults()
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    return s_faults;
}

QString FromKit(const std::string& text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

// A remote path as a user knows it: "///pub/x" is "/pub/x".
std::string ShownRemote(const std::string& path)
{
    QString shown = QDir::cleanPath(FromKit(path).replace(QLatin1Char('\\'), QLatin1Char('/')));
    if (!shown.startsWith(QLatin1Char('/')))
        shown.prepend(QLatin1Char('/'));
    return shown.toStdString();
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// A write the disk had no room for: what the receiver kept of the file only
// takes the room of the next, and goes with its record.
bool NoRoom(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// A remote path taken below the storage root: no "..", no drive, no NUL, and
// no link on the way that leads out of the root.
bool ResolveRemote(const QString& root, const QString& remote, QString& out, std::string& error)
{
    if (root.isEmpty() || !QFileInfo(root).isDir()) {
        error = "remote storage root is not available";
        return false;
    }
    if (remote.contains(QChar(0))) {
        error = "remote path holds a NUL character";
        return false;
    }
    QStringList kept;
    const QStringList parts = QString(remote).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..") || (kept.isEmpty() && part.size() == 2 && part.at(1) == QLatin1Char(':'))) {
            error = "remote path leaves the storage root: " + remote.toStdString();
            return false;
        }
        kept.append(part);
    }
    if (kept.isEmpty()) {
        error = "remote path names no file";
        return false;
    }
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    out = QDir::cleanPath(canonicalRoot + QLatin1Char('/') + kept.join(QLatin1Char('/')));
    QString probe = out;
    while (!QFileInfo::exists(probe) && probe.size() > canonicalRoot.size())
        probe = QFileInfo(probe).absolutePath();
    QFileInfo info(probe);
    const QString real = info.isSymLink() || info.exists() ? info.canonicalFilePath() : QString();
    if (real != canonicalRoot && !real.startsWith(canonicalRoot + QLatin1Char('/'))) {
        error = "remote path leaves the storage root through a link: " + remote.toStdString();
        return false;
    }
    if (QFileInfo(out).isSymLink()) {
        error = "remote path is a link: " + remote.toStdString();
        return false;
    }
    return true;
}

// Resume check levels (ascp's -k0 .. -k3).
enum ResumeCheck {
    kNoResume = 0,
    kResumeOnAttributes = 1,     // the source's size and modification time as recorded
    kResumeOnSparseChecksum = 2, // sampled blocks of the partial against the source
    kResumeOnFullChecksum = 3,   // the whole partial against the source's start
};

constexpr int kSparseSamples = 16;
constexpr qint64 kSampleBytes = 4 << 10;
constexpr qint64 kChecksumPieceBytes = 1 << 20;

// The source a partial file's bytes came from, recorded beside it as
// "<size> <modification time in ms> <stamp token>" (the token: the file's
// identity, times in ns and change time; a record of an older build has
// none and names no source).
struct Origin {
    qint64 size = -1;
    qint64 mtimeMs = -1;
    QString token;
    bool operator==(const Origin& other) const
    {
        return size == other.size && mtimeMs == other.mtimeMs && token == other.token && !token.isEmpty();
    }
};

// Checksum of the first `length` bytes of a file: all of them, or only
// kSparseSamples blocks spread evenly over them (the first and the last
// included). Empty when the file cannot be read that far.
QByteArray PrefixChecksum(int fd, qint64 length, bool sparse)
{
    QList<QPair<qint64, qint64>> ranges; // offset, bytes
    if (!sparse || length <= kSparseSamples * kSampleBytes) {
        for (qint64 at = 0; at < length; at += kChecksumPieceBytes)
            ranges.append({at, std::min(kChecksumPieceBytes, length - at)});
    } else {
        const qint64 step = (length - kSampleBytes) / (kSparseSamples - 1);
        for (int i = 0; i < kSparseSamples; ++i)
            ranges.append({i == kSparseSamples - 1 ? length - kSampleBytes : i * step, kSampleBytes});
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer;
    for (const auto& range : ranges) {
        buffer.resize(int(range.second));
        for (qint64 got = 0; got < range.second;) {
            const ssize_t n = ::pread(fd, buffer.data() + got, size_t(range.second - got), off_t(range.first + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return QByteArray();
            got += n;
        }
        hash.addData(buffer);
    }
    return hash.result();
}

// Where a transfer of the source (open as sourceFd, described by origin)
// into the held partial file goes on: its size when the check of the resume
// level finds its bytes came from this source, else 0 (start over).
qint64 ResumeOffset(int level, int sourceFd, const Origin& origin, const BROV::PartialFile& partial)
{
    const qint64 length = partial.size();
    if (length <= 0 || length > origin.size)
        return 0;
    switch (level) {
    case kResumeOnAttributes: {
        Origin recorded;
        return partial.readOrigin(recorded.size, recorded.mtimeMs, &recorded.token) && recorded == origin ? length
                                                                                                         : 0;
    }
    case kResumeOnSparseChecksum: {
        // Sampled blocks alone do not tell a file put in its place with the
        // same size and time whose changes lie between them: unless the
        // record names this very file, the whole partial is compared.
        const QByteArray own = PrefixChecksum(partial.fd(), length, true);
        if (own.isEmpty() || own != PrefixChecksum(sourceFd, length, true))
            return 0;
        Origin recorded;
        if (partial.readOrigin(recorded.size, recorded.mtimeMs, &recorded.token) && recorded == origin)
            return length;
        const QByteArray whole = PrefixChecksum(partial.fd(), length, false);
        return !whole.isEmpty() && whole == PrefixChecksum(sourceFd, length, false) ? length : 0;
    }
    case kResumeOnFullChecksum: {
        const QByteArray own = PrefixChecksum(partial.fd(), length, false);
        return !own.isEmpty() && own == PrefixChecksum(sourceFd, length, false) ? length : 0;
    }
    default:
        return 0;
    }
}

// What the source of a file is when its first byte is read: size, time
// and identity. Compared by its path once the last byte was read (and when
// reading breaks off): a source written or replaced meanwhile may have
// given bytes of two versions.
struct SourceState {
    bool found = false;
    struct stat st {};
    static SourceState Of(int fd)
    {
        SourceState state;
        state.found = ::fstat(fd, &state.st) == 0;
        return state;
    }
    static SourceState At(const QString& path)
    {
        SourceState state;
        state.found = ::stat(QFile::encodeName(path).constData(), &state.st) == 0;
        return state;
    }
    bool operator==(const SourceState& other) const
    {
        return found == other.found
            && (!found
                || (st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino && st.st_size == other.st.st_size
                    && st.st_mtim.tv_sec == other.st.st_mtim.tv_sec
                    && st.st_mtim.tv_nsec == other.st.st_mtim.tv_nsec
                    // a rewrite that puts the old time back moves this one
                    && st.st_ctim.tv_sec == other.st.st_ctim.tv_sec
                    && st.st_ctim.tv_nsec == other.st.st_ctim.tv_nsec));
    }
    std::string Shown() const
    {
        if (!found)
            return "not there";
        const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        return std::to_string(qint64(st.st_size)) + " bytes modified "
            + QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
    }
};

struct FileOrder {
    std::string source;
    std::string destination;
};

struct Job {
    std::string id;
    XferParams params;
    bool upload = true;  // local source, remote destination
    std::string user;
    std::unique_ptr<Functor> functor;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<FileOrder> files;
    bool stop = false;
    bool cancelFile = false;
    bool rateChanged = false;
    job_state_e state = JOB_IDLE;
    uint64_t bytesTransferred = 0;
    int filesAdded = 0;
    std::thread thread;
    // The syncs of the folders finished files were renamed in, made while
    // the next file moves; the job's thread only.
    BROV::FolderSyncs folderSyncs;

    JobStats Stats()
    {
        std::lock_guard<std::mutex> lock(mutex);
        JobStats stats;
        stats.jobId = id;
        stats.state = state;
        stats.timestampMs = NowMs();
        stats.bytesTransferred = bytesTransferred;
        stats.rateKbps = uint64_t(std::max<int64_t>(0, params.targetRateKbps));
        return stats;
    }
    void SetState(job_state_e s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
    }
    void Emit(callback_event_e event, const FileStats* file, const std::string& error = std::string())
    {
        if (!functor || s_quiet)
            return;
        JobStats stats = Stats();
        stats.errorText = error;
        (*functor)(event, &stats, file);
    }

    void Run();
    void RunFile(const FileOrder& order, int number);
    // False when the file must stop: cancelled or the job stopping.
    bool Pace(qint64 bytesSinceStart, qint64 startMs, qint64& paceBytes, qint64& paceStartMs);
};

void Job::Run()
{
    Emit(CONNECTING_EVENT, nullptr);
    const fasp_standin::Faults faults = Faults();
    if (faults.neverReady) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stop; });
        state = JOB_FINISHED;
        return;
    }
    SetState(JOB_AUTHENTICATING);
    const QString root = fasp_standin::RemoteRoot();
    if (root.isEmpty() || !QFileInfo(root).isDir()) {
        SetState(JOB_FAILED);
        Emit(SESSION_ERROR_EVENT, nullptr, "remote storage root is not available");
        return;
    }
    if (!faults.refuseUser.isEmpty() && FromKit(user) == faults.refuseUser) {
        SetState(JOB_FAILED);
        Emit(SESSION_ERROR_EVENT, nullptr, "authentication failed for user " + user);
        return;
    }
    SetState(JOB_STARTING);
    Emit(MEASURING_BANDWIDTH_EVENT, nullptr);
    // Up before anyone hears of it: a listener may ask for the state at once.
    SetState(JOB_TRANSFERRING);
    Emit(SESSION_START_EVENT, nullptr);

    for (;;) {
        FileOrder order;
        int number = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stop || !files.empty(); });
            if (stop)
                break;
            order = files.front();
            files.pop_front();
            cancelFile = false;
            number = ++filesAdded;
        }
        RunFile(order, number);
    }
    // The last files' names are durable before the job is over.
    folderSyncs.wait();
    SetState(JOB_FINISHED);
    Emit(SESSION_STOP_EVENT, nullptr);
}

bool Job::Pace(qint64 bytesSinceStart, qint64 startMs, qint64& paceBytes, qint64& paceStartMs)
{
    for (;;) {
        int64_t rate = 0;
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop || cancelFile)
                return false;
            if (rateChanged) {
                changed = true;
                rateChanged = false;
                paceBytes = bytesSinceStart;
                paceStartMs = QDateTime::currentMSecsSinceEpoch();
            }
            rate = params.targetRateKbps;
        }
        Q_UNUSED(startMs);
        if (changed)
            Emit(RATE_MODIFICATION_EVENT, nullptr);
        if (rate <= 0)
            return true;
        const double bytesPerMs = double(rate) * 1000.0 / 8.0 / 1000.0;
        const qint64 dueMs = qint64(double(bytesSinceStart - paceBytes) / bytesPerMs);
        const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - paceStartMs;
        if (elapsed >= dueMs)
            return true;
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(dueMs - elapsed, 50)),
                      [this] { return stop || cancelFile || rateChanged; });
    }
}

void Job::RunFile(const FileOrder& order, int number)
{
    FileStats file;
    file.name = order.source;
    file.startTimeMs = NowMs();
    auto fail = [&](const std::string& text) {
        file.errorText = text;
        Emit(FILE_ERROR_EVENT, &file, text);
    };
    Emit(FILE_START_EVENT, &file);

    XferParams params;
    {
        std::lock_guard<std::mutex> lock(mutex);
        params = this->params;
    }
    const fasp_standin::Faults faults = Faults();
    if (faults.failNthFile > 0 && faults.failNthFile == number)
        return fail("injected failure on file " + std::to_string(number));

    std::string error;
    QString source = FromKit(order.source);
    QString destination = FromKit(order.destination);
    // What a failure names: the remote side as its user knows it.
    const std::string shownSource = upload ? order.source : ShownRemote(order.source);
    const std::string shownDestination = upload ? ShownRemote(order.destination) : order.destination;
    const QString root = fasp_standin::RemoteRoot();
    if (upload ? !ResolveRemote(root, destination, destination, error) : !ResolveRemote(root, source, source, error))
        return fail(error);

    // Opened once, and everything known of the source (its size, time and
    // identity, the record of a partial file) is of that descriptor's file,
    // whatever a link on its path leads to meanwhile.
    BROV::SourceStamp stamp;
    errno = 0;
    const int sourceFd = BROV::SourceStamp::openToRead(source, stamp);
    if (sourceFd < 0) {
        const int code = errno != 0 ? errno : EIO;
        return fail("cannot open source file: " + shownSource + ": "
            + (code == EINVAL ? std::string("it is not a regular file") : ErrnoText(code)));
    }
    QFile in;
    if (!in.open(sourceFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(sourceFd);
        return fail("cannot open source file: " + shownSource + ": " + in.errorString().toStdString());
    }
    const SourceState sourceAtStart = SourceState::Of(in.handle());
    const qint64 size = stamp.size;
    // Its time in ms, rounded down (a time before 1970 too; 0 is a time).
    const qint64 sourceMs = BROV::FileTime::seconds(stamp.mtimeNs) * 1000
        + (stamp.mtimeNs - BROV::FileTime::seconds(stamp.mtimeNs) * 1000000000LL) / 1000000;
    file.size = uint64_t(size);

    const QFileInfo target(destination);
    if (target.exists() && !target.isFile())
        return fail("destination is not a file: " + shownDestination);
    if (target.exists()) {
        // Whole seconds, as the UDT server and MDTM tell them: a copy made
        // with its time (cp -p, another method's download) is of that second.
        qint64 targetNs = 0;
        BROV::FileTime::of(destination, targetNs);
        const qint64 targetSecond = BROV::FileTime::seconds(targetNs);
        const qint64 sourceSecond = BROV::FileTime::seconds(stamp.mtimeNs);
        const bool same = target.size() == size && (!params.preserveTimes || targetSecond == sourceSecond);
        const bool older = targetSecond < sourceSecond;
        bool skip = false;
        switch (params.overwrite) {
        case 1: skip = true; break;
        case 2: skip = false; break;
        case 4: skip = !older; break;
        case 5: skip = same || !older; break;
        default: skip = same; break;
        }
        if (skip) {
            // Nothing moves: the run begins and ends at the target's end.
            file.bytesWritten = uint64_t(target.size());
            file.startByte = file.bytesWritten;
            file.skipped = true;
            Emit(FILE_STOP_EVENT, &file);
            return;
        }
    }
    const QString folder = target.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        if (!params.createDir)
            return fail("destination folder does not exist: " + folder.toStdString());
        errno = 0;
        if (!QDir().mkpath(folder))
            return fail("cannot create destination folder: " + folder.toStdString()
                        + (errno != 0 ? ": " + ErrnoText(errno) : std::string()));
    }

    // The file arrives under a partial name and replaces the target only
    // once complete; a stopped transfer leaves the partial file for resume.
    // One job at a time holds the partial file (as the receiving end of every
    // method does): it is locked before its size is read and kept until it
    // has the target's name, never reached through a link, and written only
    // while it is a regular file with one link.
    // A partial name of any target's fits the file system's limit.
    const QString partial = QFileInfo(destination).path() + QLatin1Char('/')
        + BROV::BrovBase::partialNameFor(QFileInfo(destination).fileName(), QString(), QStringLiteral(".aspx"));
    BROV::PartialFile held;
    QString why;
    switch (held.claim(partial, &why)) {
    case BROV::PartialFile::Claimed: break;
    case BROV::PartialFile::Busy: return fail(partial.toStdString() + " is being written by another transfer");
    default: return fail("cannot write destination file: " + shownDestination + ": " + why.toStdString());
    }
    const Origin origin{size, sourceMs, stamp.token()};
    const qint64 offset = ResumeOffset(params.resumeCheck, in.handle(), origin, held);
    if (offset == 0 && !held.empty(why))
        return fail("cannot write destination file: " + shownDestination + ": " + why.toStdString());
    // Written once the partial holds only bytes of this source. Without it
    // the next try starts over where it checks attributes, so a failed
    // write costs a resume; a stale record that cannot go would pair
    // another source with these bytes.
    errno = 0;
    if (!held.writeOrigin(origin.size, origin.mtimeMs, origin.token)) {
        const int code = errno;
        if (QFileInfo::exists(BROV::PartialFile::originPath(partial))) {
            if (NoRoom(code))
                held.remove();
            return fail("cannot replace the resume record of: " + shownDestination
                        + (code != 0 ? ": " + ErrnoText(code) : std::string()));
        }
    }
    file.startByte = uint64_t(offset);
    file.bytesWritten = uint64_t(offset);
    // A source that changed while it was read fails the file, and the
    // partial file goes with its record: no later job resumes bytes of two
    // versions.
    auto changed = [&] {
        const SourceState now = SourceState::At(source);
        if (now == sourceAtStart)
            return false;
        held.remove();
        fail(shownSource + " changed during the transfer: " + sourceAtStart.Shown() + " at its start, " + now.Shown()
             + " at its end");
        return true;
    };

    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    qint64 paceBytes = 0;
    qint64 paceStartMs = startMs;
    qint64 lastProgress = 0;
    qint64 done = offset;
    QByteArray buffer;
    // In-kernel copies where the file system has them, as cp does; plain
    // reads and writes elsewhere. Both at explicit offsets.
    const int inFd = in.handle();
    const int outFd = held.fd();
    bool kernelCopy = true;
    auto noSpace = [&](int code) {
        if (!NoRoom(code))
            return false;
        held.remove();
        fail("cannot write destination file: " + shownDestination + ": " + ErrnoText(code));
        return true;
    };
    while (done < size) {
        if (!Pace(done - offset, startMs, paceBytes, paceStartMs))
            return fail("transfer cancelled");
        const int64_t rate = params.targetRateKbps;
        qint64 chunk = kChunkBytes;
        if (rate > 0)
            chunk = std::clamp<qint64>(rate * 1000 / 8 / 20, kMinChunkBytes, kChunkBytes);
        chunk = std::min(chunk, size - done);
        qint64 got = -1;
        if (kernelCopy) {
            loff_t inOff = done;
            loff_t outOff = done;
            got = ::copy_file_range(inFd, &inOff, outFd, &outOff, size_t(chunk), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP
                            || errno == EBADF)) {
                kernelCopy = false;
                continue;
            }
        } else {
            buffer.resize(int(chunk));
            got = ::pread(inFd, buffer.data(), size_t(chunk), off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            for (qint64 written = 0; got > 0 && written < got;) {
                const ssize_t n = ::pwrite(outFd, buffer.constData() + written, size_t(got - written),
                                           off_t(done + written));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && noSpace(errno))
                    return;
                if (n <= 0)
                    return fail("cannot write destination file: " + shownDestination + ": "
                                + (n < 0 ? ErrnoText(errno) : std::string("nothing written")));
                written += n;
            }
        }
        if (got < 0 && noSpace(errno))
            return;
        const int cause = errno;
        if (got <= 0 && changed())
            return;
        if (got <= 0)
            return fail(got == 0 ? "source file ended early: " + shownSource
                                 : "cannot copy into destination file: " + shownDestination + ": " + ErrnoText(cause));
        done += got;
        s_bytesWritten += quint64(got);
        file.bytesWritten = uint64_t(done);
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytesTransferred += uint64_t(got);
            params.targetRateKbps = this->params.targetRateKbps;
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now - lastProgress >= kProgressEveryMs || done == size) {
            lastProgress = now;
            Emit(PROGRESS_EVENT, &file);
        }
    }
    if (changed())
        return;
    if (!held.sync(size, why))
        return fail("cannot write destination file: " + shownDestination + ": " + why.toStdString());
    // The source's time, which a later run compares; a disk that does not
    // keep it fails the file once it is in place (as cp -p does).
    QString timeLost;
    if (params.preserveTimes && !held.setTime(sourceMs * 1000000LL, timeLost))
        timeLost = "cannot keep the time of destination file: " + QString::fromStdString(shownDestination) + ": "
            + timeLost;
    else
        timeLost.clear();
    // The partial file is private; the target gets the mode a new file of
    // this user gets.
    if (!held.setMode(-1, why)
        || !held.finish(QFileInfo(destination).fileName(), why, nullptr, &folderSyncs, QFileInfo(destination).path()))
        return fail("cannot replace destination file: " + shownDestination + ": " + why.toStdString());
    if (!timeLost.isEmpty())
        return fail(timeLost.toStdString());
    Emit(FILE_STOP_EVENT, &file);
    if (faults.strayFileError)
        fail("stray error after the file");
}

} // namespace

const char* JobStateName(job_state_e state)
{
    static const char* const names[] = {"Idle", "Connecting", "Authenticating", "Starting",
                                        "Transferring", "Failed", "Finished"};
    return state >= JOB_IDLE && state <= JOB_FINISHED ? names[state] : "Unknown";
}

std::string XferParams::AscpOptions() const
{
    std::ostringstream out;
    out << " -P " << tcpPort << " -l " << targetRateKbps << " -m " << minRateKbps;
    if (encryption == 0)
        out << " -T";
    static const char* const policies[] = {"fixed", "high", "fair", "low"};
    if (policy >= 0 && policy <= 3)
        out << " --policy=" << policies[policy];
    if (createDir)
        out << " -d";
    if (resumeCheck >= 0 && resumeCheck <= 3)
        out << " -k" << resumeCheck;
    if (precalculateJobSize)
        out << " --precalculate-job-size";
    if (preserveTimes)
        out << " -p";
    if (keepAlive)
        out << " --keepalive";
    static const char* const overwrites[] = {"", "never", "always", "diff", "older", "diff+older"};
    if (overwrite >= 1 && overwrite <= 5)
        out << " --overwrite=" << overwrites[overwrite];
    if (retryTimeout > 0)
        out << " --retry-timeout " << retryTimeout;
    if (manifestSuffix)
        out << " -M s";
    if (optionW)
        out << " -w f";
    return out.str();
}

class ManagerPrivate {
public:
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Job>> jobs;
    int debugLevel = 0;

    std::shared_ptr<Job> Find(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = jobs.find(id);
        if (it == jobs.end())
            throw JobNotFoundException("job not found: " + id);
        return it->second;
    }

    void StopAll()
    {
        std::map<std::string, std::shared_ptr<Job>> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(jobs);
        }
        for (auto& entry : all) {
            {
                std::lock_guard<std::mutex> lock(entry.second->mutex);
                entry.second->stop = true;
            }
            entry.second->wake.notify_all();
        }
        for (auto& entry : all) {
            if (entry.second->thread.joinable())
                entry.second->thread.join();
        }
    }
};

namespace {

std::mutex s_instanceMutex;
Manager* s_instance = nullptr;

// Ends the jobs still running when the process exits.
struct ExitGuard {
    ~ExitGuard()
    {
        s_quiet = true;
        Manager::Destroy();
    }
} s_exitGuard;

} // namespace

Manager::Manager()
    : d(new ManagerPrivate)
{
}

Manager::~Manager()
{
    d->StopAll();
    delete d;
}

Manager* Manager::GetInstance(bool create)
{
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (!s_instance && create)
        s_instance = new Manager();
    return s_instance;
}

void Manager::Destroy()
{
    Manager* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        std::swap(instance, s_instance);
    }
    delete instance;
}

void Manager::SetDebugLevel(int level)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->debugLevel = level;
}

int Manager::DebugLevel() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->debugLevel;
}

std::string Manager::LaunchJob(JobOrder* order, Functor* functor)
{
    if (!order || !order->Source() || !order->Destination() || !order->Params())
        throw ValidationException("job order needs a source, a destination and transfer parameters");
    if (order->Source()->IsRemote() == order->Destination()->IsRemote())
        throw ValidationException("one end of a job must be remote");
    const std::string ascp = AscpPath();
    if (ascp.empty() || !QFileInfo(QString::fromUtf8(ascp.c_str())).isFile())
        throw XferException("ascp not found: " + ascp);

    auto job = std::make_shared<Job>();
    job->id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    job->params = *order->Params();
    job->upload = order->Destination()->IsRemote();
    job->user = (job->upload ? order->Destination() : order->Source())->User();
    if (functor)
        job->functor.reset(functor->Clone());
    job->state = JOB_CONNECTING;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->jobs[job->id] = job;
    }
    job->thread = std::thread([job] { job->Run(); });
    return job->id;
}

JobStats Manager::GetJobStats(const std::string& jobId)
{
    return d->Find(jobId)->Stats();
}

void Manager::AddSourcePath(const std::string& jobId, const std::string& source, const std::string& destination,
                            int64_t, int64_t)
{
    std::shared_ptr<Job> job = d->Find(jobId);
    if (Faults().refuseAddSource)
        throw SendException("injected: the job refuses new files");
    if (source.empty() || destination.empty())
        throw ValidationException("source and destination are required");
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->stop || job->state == JOB_FAILED || job->state == JOB_FINISHED)
            throw StateException(std::string("job is ") + JobStateName(job->state) + ": " + jobId);
        job->files.push_back({source, destination});
    }
    job->wake.notify_all();
}

void Manager::CancelJob(const std::string& jobId)
{
    std::shared_ptr<Job> job = d->Find(jobId);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->files.clear();
        job->cancelFile = true;
    }
    job->wake.notify_all();
}

void Manager::StopJob(const std::string& jobId)
{
    std::shared_ptr<Job> job = d->Find(jobId);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->stop = true;
    }
    job->wake.notify_all();
}

void Manager::ControlJob(int command, const RateUpdate& update, const std::string& jobId)
{
    if (command != CONTROL_RATE_AND_POLICY)
        throw ValidationException("unknown control command " + std::to_string(command));
    std::shared_ptr<Job> job = d->Find(jobId);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->state == JOB_FAILED || job->state == JOB_FINISHED)
            throw StateException(std::string("job is ") + JobStateName(job->state) + ": " + jobId);
        job->params.targetRateKbps = update.targetRateKbps;
        job->params.minRateKbps = update.minRateKbps;
        job->params.policy = update.policy;
        job->rateChanged = true;
    }
    job->wake.notify_all();
}

void SetAscpPath(const char* path)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_ascpPath = path ? std::string(path).substr(0, kAscpPathLimit) : std::string();
}

std::string AscpPath()
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    return s_ascpPath;
}

} // namespace FaspManager
} // namespace Aspera

namespace fasp_standin {

using namespace Aspera::FaspManager;

QString AscpProgramPath()
{
    {
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        if (!s_ascpOverride.isEmpty())
            return s_ascpOverride;
    }
    // The kit's program; on Windows this is "aspera\ascp.exe".
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("aspera/ascp"));
}

void SetAscpProgramForTest(const QString& path)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_ascpOverride = path;
}

void SetRemoteRoot(const QString& root)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_remoteRoot = root;
}

QString RemoteRoot()
{
    {
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        if (!s_remoteRoot.isEmpty())
            return s_remoteRoot;
    }
    return qEnvironmentVariable("QOR_FASP_REMOTE_ROOT");
}

void SetFaultsForTest(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_faults = faults;
}

quint64 BytesWrittenForTest()
{
    return s_bytesWritten;
}

} // namespace fasp_standin
