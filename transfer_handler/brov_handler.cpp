// The handler's frame: construction, the C entry points, process with its
// early exits, pause and cancel, and the stream and file helpers.
#include "brov_handler_2_0_0.h"
#include "log_mask_qt.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QRegularExpression>

#include <udt/udt.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace BROV {

namespace {

constexpr int kSendBlock = 364000;
constexpr int kRecvBlock = 7280000;
// A received body's disk write is started every this many bytes.
constexpr int64_t kWriteBackSlice = 16 * 1024 * 1024;
// An upload's last bytes wait until the source is found unchanged.
constexpr qint64 kHeldBackBytes = 64 * 1024;

// Sends all of bytes, advancing position by what UDT took. Other threads
// read position (the caller's progress, the body watch) as UDT advances it:
// indivisibly.
int64_t sendBytes(int socket, const QByteArray& bytes, int64_t& position)
{
    for (int sent = 0; sent < bytes.size();) {
        const int n = UDT::send(socket, bytes.constData() + sent, bytes.size() - sent, 0);
        if (n == UDT::ERROR)
            return UDT::ERROR;
        sent += n;
        __atomic_store_n(&position, position + n, __ATOMIC_RELAXED);
    }
    return bytes.size();
}

// Sends count bytes of stream from position, read here rather than by UDT's
// own file send: that one counts the blocks of a read cut short (a source
// truncated meanwhile) as queued for good, so the queue never drains and a
// body's delivery can no longer be told. Stops early at the file's end or a
// read error (its errno in readError); UDT::ERROR when the send fails.
int64_t sendFromStream(int socket, std::fstream& stream, int64_t& position, qint64 count, int& readError)
{
    readError = 0;
    stream.clear();
    stream.seekg(std::streamoff(position));
    QByteArray buffer(int(std::min<qint64>(count, kSendBlock)), Qt::Uninitialized);
    qint64 sent = 0;
    while (sent < count && stream.good()) {
        const std::streamsize wanted = std::streamsize(std::min<qint64>(count - sent, buffer.size()));
        errno = 0;
        stream.read(buffer.data(), wanted);
        const std::streamsize got = stream.gcount();
        if (got < wanted && stream.bad())
            readError = errno ? errno : EIO;
        if (got <= 0)
            break;
        if (sendBytes(socket, QByteArray::fromRawData(buffer.constData(), int(got)), position) == UDT::ERROR)
            return UDT::ERROR;
        sent += got;
    }
    return sent;
}

} // namespace

// Watches the file bodies of one handler from one thread, started with the
// first body and ended with the handler (not a thread per file: a folder of
// small files would pay a thread's start and join for each). While a body
// is armed, a position that UDT advances and that stays put for the time-out
// makes the watch close the socket, which ends the blocked sendfile or
// recvfile. Between bodies the thread keeps its pace for a little while and
// then sleeps until the next one, so a busy connection does not wake it per
// file and an idle one does not wake it at all.
//
// Armed with a peer bound as well (the client's end), it also closes the
// socket when the peer has shown no sign of life for that long while the
// position stood still: a sending end that has packets in flight and no
// acknowledgement for them, a receiving end with nothing received and
// nothing waiting to be read. A killed or unplugged server is then a broken
// connection within the bound, not when UDT gives it up (some 40 s). A
// peer that is there but slow acknowledges what it took (or leaves nothing
// in flight), and our own slow disk leaves received data waiting: neither
// is cut.
class BodyWatch
{
public:
    enum class Fired {
        No,
        Stalled, // the position stood still for the time-out
        PeerSilent, // the peer showed no sign of life for the peer bound
    };

    ~BodyWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Called by the thread that moves the body, before it starts.
    // peerMs: the peer bound (0: none); sending: this end sends the body.
    void arm(int socket, const int64_t* position, int timeoutMs, int peerMs = 0, bool sending = false)
    {
        bool sleeping = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_socket = socket;
            m_sending = sending;
            m_position = position;
            m_timeoutMs = timeoutMs;
            m_peerMs = peerMs;
            m_armed = true;
            m_fired = Fired::No;
            ++m_generation;
            sleeping = m_sleeping;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
        }
        if (sleeping)
            m_wake.notify_all();
    }

    // Called by the same thread once the body has moved or failed: whether
    // and why the watch closed the socket.
    Fired disarm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        return m_fired;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kIdleStepsBeforeSleep = 2;

    // A sign of life of the peer since the last look, or none needed: a
    // sending end's acknowledgements (none needed with nothing in flight), a
    // receiving end's packets (none needed with data waiting to be read).
    // Totals, so that the caller's own queries of the interval's figures are
    // not disturbed. m_mutex held.
    bool peerAlive(int64_t& seen) const
    {
        UDT::TRACEINFO perf{};
        if (UDT::perfmon(m_socket, &perf, false) == UDT::ERROR)
            return true; // closed: the transfer itself fails now
        const int64_t signs = m_sending ? perf.pktRecvACKTotal : perf.pktRecvTotal;
        bool alive = signs != seen;
        seen = signs;
        if (m_sending)
            return alive || perf.pktFlightSize == 0;
        int pending = 0;
        int length = sizeof pending;
        return alive || (UDT::getsockopt(m_socket, 0, UDT_RCVDATA, &pending, &length) != UDT::ERROR && pending > 0);
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::uint64_t seen = 0;
        int64_t last = 0;
        Clock::time_point lastMove;
        Clock::time_point lastSign;
        int64_t signs = -1;
        int idleSteps = 0;
        while (!m_quit) {
            const int bound = m_peerMs > 0 ? std::min(m_timeoutMs, m_peerMs) : m_timeoutMs;
            const auto step = std::chrono::milliseconds(qBound(10, bound / 4, 1000));
            if (!m_armed) {
                if (++idleSteps > kIdleStepsBeforeSleep) {
                    m_sleeping = true;
                    m_wake.wait(lock, [this] { return m_quit || m_armed; });
                    m_sleeping = false;
                    idleSteps = 0;
                } else {
                    m_wake.wait_for(lock, step);
                }
                continue;
            }
            idleSteps = 0;
            const int64_t now = __atomic_load_n(m_position, __ATOMIC_RELAXED);
            const bool fresh = m_generation != seen;
            if (fresh || now != last) {
                // A new body, or progress: the time-out counts from here.
                seen = m_generation;
                last = now;
                lastMove = Clock::now();
                lastSign = lastMove;
                if (fresh)
                    signs = -1;
            } else if (Clock::now() - lastMove >= std::chrono::milliseconds(m_timeoutMs)) {
                fire(Fired::Stalled);
                continue;
            }
            if (m_peerMs > 0) {
                if (peerAlive(signs))
                    lastSign = Clock::now();
                else if (Clock::now() - lastSign >= std::chrono::milliseconds(m_peerMs)) {
                    fire(Fired::PeerSilent);
                    continue;
                }
            }
            m_wake.wait_for(lock, step);
        }
    }

    // m_mutex held.
    void fire(Fired why)
    {
        m_fired = why;
        m_armed = false;
        UDT::close(m_socket);
    }

    std::mutex m_mutex; // guards everything below but the thread
    std::condition_variable m_wake;
    bool m_quit = false;
    bool m_armed = false;
    Fired m_fired = Fired::No;
    bool m_sleeping = false;
    std::uint64_t m_generation = 0;
    int m_socket = -1;
    const int64_t* m_position = nullptr;
    int m_timeoutMs = 0;
    int m_peerMs = 0;
    bool m_sending = false;
    std::thread m_thread;
};

BrovHandler2_0_0::BrovHandler2_0_0()
{
    // The derived class fills both maps directly (nothing is locked yet).
    m_inner.insert(Inner::protocol, QString::fromLatin1(kProtocolName));
    m_inner.insert(Inner::version, QString::fromLatin1(kProtocolVersion));
    for (const QLatin1String key : Keys::kRegistered)
        m_params.insert(key, QString());
}

BrovHandler2_0_0::~BrovHandler2_0_0()
{
    destroyStream();
    m_watch.reset();
    // The last files' names are made durable before the connection is let go.
    m_folderSyncs.wait();
    logFolderSyncFailures(QStringLiteral("process"));
}

void BrovHandler2_0_0::logFolderSyncFailures(const QString& op)
{
    for (const QString& folder : m_folderSyncs.takeFailures())
        logAt("warning", op, QStringLiteral("sync folder of %1 failed.").arg(folder));
}

QString BrovHandler2_0_0::getKey()
{
    return BrovBase::getKey();
}

QString BrovHandler2_0_0::getLastError()
{
    return getParamInner(Inner::errorStr);
}

bool BrovHandler2_0_0::process()
{
    const QString op = QStringLiteral("process");
    const QString endPoint = getParam(Key::endPoint);
    const bool server = endPoint == Value::server;
    if (!server && endPoint != Value::client) {
        logAt("error", op, QStringLiteral("not found endPoint [%1].").arg(endPoint));
        return false;
    }
    // A received file that the task did not finish is let go whichever way
    // process() leaves: it stays for a later resume unless cancelled.
    struct ReleasePartial
    {
        PartialFile& partial;
        ~ReleasePartial() { partial.release(); }
    } releasePartial{m_partial};
    bool result = false;
    try {
        if (server) {
            result = respond();
            setParam(Key::respondStatus, result ? QStringLiteral("success") : QStringLiteral("failed"));
        } else {
            result = request();
        }
    } catch (EarlyExit exit) {
        destroyStream();
        if (exit == EarlyExit::Return)
            return getParam(Key::return_) == Value::yes;
        result = false;
        if (server)
            setParam(Key::respondStatus, QStringLiteral("failed"));
    } catch (...) {
        destroyStream();
        return false;
    }
    destroyStream();
    transfer();
    const QString status = getStatus();
    if (status.isEmpty())
        return result;
    setParamInner(Inner::errorStr, status);
    // Only a file this task still holds is removed: one it never claimed may
    // be another connection's.
    const QString tmp = getParam(Key::tmpFilePath);
    if (status == QLatin1String("cancel") && m_partial.isClaimed() && !m_partial.remove())
        logAt("error", op, QStringLiteral("removeFile %1 failed.").arg(tmp));
    return false;
}

bool BrovHandler2_0_0::request()
{
    // Outputs of the previous task must not speak for this one (a cancel would
    // otherwise remove another task's temporary file).
    for (const QLatin1String key : Keys::kTaskOutputs)
        setParam(key, QString());
    setParamInner(Inner::errorStr, QString());
    const QString op = getParam(Key::operator_);
    // The name rule, before anything is asked of the server: no folder of
    // the task, on either side, and no file name holds a control character.
    const bool file = op == Value::upload || op == Value::download;
    const QString refusal
        = transferRefusal(op == Value::upload || op == Value::createDir, file ? getParam(Key::fileName) : QString(),
            {getParam(Key::srcPath), getParam(Key::destPath), getParam(Key::rootPath)});
    if (!refusal.isEmpty())
        return failWith(op + QStringLiteral("Request"), refusal, refusal, Failure::name);
    if (op == Value::upload)
        return uploadRequest();
    if (op == Value::download)
        return downloadRequest();
    if (op == Value::list)
        return listRequest();
    if (op == Value::createDir)
        return createDirRequest();
    logAt("error", QStringLiteral("request"), QStringLiteral("not found operator [%1].").arg(op));
    return false;
}

bool BrovHandler2_0_0::pause()
{
    return markStatus(QStringLiteral("pause"), QStringLiteral("pause"));
}

bool BrovHandler2_0_0::cancel()
{
    return markStatus(QStringLiteral("cancel"), QStringLiteral("cancel"));
}

bool BrovHandler2_0_0::markStatus(const QString& op, const QString& word)
{
    QMutexLocker lock(&m_mutex);
    m_status = word;
    const QString endPoint = getParam(Key::endPoint);
    const int socket = localSocket();
    if (socket == -1) {
        logAt("error", op, QStringLiteral("localSocket get failed."));
        return false;
    }
    // The client's caller closes its own socket; the server end closes its
    // socket here so that a blocked transfer or wait returns.
    if (endPoint == Value::server)
        UDT::close(socket);
    return true;
}

bool BrovHandler2_0_0::failWith(const QString& op, const QString& logText, const QString& reason, const QString& failure)
{
    logAt("error", op, logText);
    setParamInner(Inner::errorStr, reason);
    if (!failure.isEmpty())
        setParam(Key::failure, failure);
    return false;
}

void BrovHandler2_0_0::checkStatus()
{
    const QString status = getStatus();
    if (status.isEmpty())
        return;
    setParamInner(Inner::errorStr, status);
    throw EarlyExit::Status;
}

bool BrovHandler2_0_0::createStream(int fd, int mode, const QString& shownPath)
{
    const QString op = QStringLiteral("createStream");
    QMutexLocker lock(&m_mutex);
    m_stream.reset();
    // The read bit decides first (SM_READ); without it the file is written
    // at its end (SM_APPEND), emptied first with the truncate bit (SM_START_OVER).
    std::ios::openmode openMode = std::ios::binary;
    if (mode & 1) {
        openMode |= std::ios::in;
    } else {
        openMode |= std::ios::out | std::ios::app;
        if ((mode & 16) && ::ftruncate(fd, 0) != 0) {
            logAt("error", op, QStringLiteral("open file %1 failed.error %2").arg(shownPath).arg(errno));
            ::close(fd);
            return false;
        }
    }
    // The stream takes the descriptor as it was opened (through a folder's
    // descriptor, never by name again): a stdio buffer over it is moved
    // into the stream's own file buffer.
    auto stream = std::make_unique<std::fstream>();
    {
        __gnu_cxx::stdio_filebuf<char> buffer(fd, openMode);
        if (!buffer.is_open()) {
            logAt("error", op, QStringLiteral("Fd open file %1 failed.error %2").arg(shownPath).arg(errno));
            ::close(fd);
            return false;
        }
        static_cast<std::filebuf&>(*stream->rdbuf()) = std::move(buffer);
    }
    if (!stream->is_open()) {
        logAt("error", op, QStringLiteral("open file %1 failed.error %2").arg(shownPath).arg(errno));
        return false;
    }
    m_stream = std::move(stream);
    setParam(Key::beginTime, QString::number(QDateTime::currentMSecsSinceEpoch()));
    return true;
}

bool BrovHandler2_0_0::destroyStream()
{
    QMutexLocker lock(&m_mutex);
    if (m_stream) {
        m_stream->close();
        m_stream.reset();
    }
    return true;
}

QString BrovHandler2_0_0::getStatus()
{
    QMutexLocker lock(&m_mutex);
    return m_status;
}

void BrovHandler2_0_0::setStatus(const QString& status)
{
    QMutexLocker lock(&m_mutex);
    m_status = status;
}

std::fstream* BrovHandler2_0_0::getStream()
{
    QMutexLocker lock(&m_mutex);
    return m_stream.get();
}

QString BrovHandler2_0_0::getAppPath(const QString& appKey)
{
    QMap<QString, QString> folders;
    const QStringList entries = getParam(Key::appPath).split(QLatin1Char('%'), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() == 2)
            folders.insert(parts.at(0), parts.at(1));
    }
    return folders.value(appKey);
}

void BrovHandler2_0_0::transfer()
{
    setParam(Key::endTime, QString::number(QDateTime::currentMSecsSinceEpoch()));
}

bool BrovHandler2_0_0::UpdateMtime(int fd, const QString& path, const QString& caller, qint64 mtime, QString* why)
{
    if (mtime == -1)
        return true;
    QString reason = QString::fromLocal8Bit(std::strerror(EBADF));
    errno = EBADF;
    const bool kept = fd >= 0 && FileTime::set(fd, mtime * kNsPerSecond, reason);
    if (!kept) {
        const int cause = errno;
        logAt("error", caller, QStringLiteral("set new mtime of %1 failed.").arg(path));
        logAt("error", caller, reason);
        if (why)
            *why = FileTime::notKept(path, mtime * kNsPerSecond, reason);
        errno = cause;
    }
    logAt("debug", caller, QStringLiteral("set [%1] mtime [%2] finished!").arg(path).arg(mtime));
    return kept;
}

qint64 BrovHandler2_0_0::mtimeOf(const QString& text)
{
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    // Beyond some 290 years either way a time is no file's: nanoseconds of
    // it would not fit.
    if (!ok || seconds == kUnknownMtime32 || seconds < -kMaxMtime || seconds > kMaxMtime)
        return -1;
    return seconds;
}

void BrovHandler2_0_0::logAt(const char* level, const QString& op, const QString& text)
{
    log(QString::fromLatin1(level), op + QStringLiteral(": ") + text);
}

void BrovHandler2_0_0::log(QString level, QString text)
{
    // Lines name files, and names come from users and peers: every line is
    // masked here, the base's lines too.
    BrovBase::log(level, log_mask::nameLines(text));
}

QString BrovHandler2_0_0::refusalLogText(const QMap<QString, QString>& ack)
{
    // A peer's words: the error type only when it is a plain code word.
    const QString errorType = ack.value(Key::errorType);
    static const QRegularExpression codeWord(QStringLiteral("^[A-Za-z0-9_]{1,64}$"));
    return (codeWord.match(errorType).hasMatch() ? errorType : log_mask::peerWords(errorType)) + QStringLiteral(": ")
        + log_mask::peerWords(ack.value(Key::errorText));
}

bool BrovHandler2_0_0::sendMap(int type, const QMap<QString, QString>& map)
{
    return BrovBase::send(localSocket(), type, serializeParam(map));
}

bool BrovHandler2_0_0::recvMap(const QString& op, int type, QMap<QString, QString>& map, int timeoutMs)
{
    QString text;
    if (!BrovBase::recv(localSocket(), type, text, timeoutMs, timeoutParam(Key::replyTimeout, kReplyTimeoutMs))) {
        logAt("debug", op, lastTransportError());
        return false;
    }
    map = unSerializeParam(text);
    return true;
}

int BrovHandler2_0_0::timeoutParam(QLatin1String key, int fallback)
{
    bool ok = false;
    const int value = getParam(key).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

bool BrovHandler2_0_0::logParamsFailure(const QString& op, const QStringList& keys)
{
    logAt("error", op, QStringLiteral("getParams failed."));
    // Names and values may be a peer's or hold a secret: logged as a JSON
    // object through log_mask, as every such text is.
    QJsonObject all;
    for (const QString& key : keys)
        all.insert(key, getParam(key));
    logAt("error", op,
        QStringLiteral("params ==== %1")
            .arg(log_mask::peerText(QJsonDocument(all).toJson(QJsonDocument::Compact))));
    return false;
}

bool BrovHandler2_0_0::sendVerifyResult(const QString& op, const QString& method, const QString& expected)
{
    const QString value = fileVerifyValue(m_partial.fd(), method);
    // An empty value is a file that could not be read, never a match.
    const bool same = !value.isEmpty() && value == expected;
    if (!same)
        m_partial.remove();
    const QMap<QString, QString> result{{Key::verifyResult, same ? QStringLiteral("true") : QStringLiteral("false")}};
    if (!sendMap(MT_FILE_VERIFY_RESULT, result))
        return failWith(op, QStringLiteral("send FileVerifyResult failed."),
            QStringLiteral("connection lost: ") + lastTransportError(), Failure::lost);
    if (!same)
        return failWith(op, QStringLiteral("FileVerify failed."), QStringLiteral("verification mismatch"));
    return true;
}

bool BrovHandler2_0_0::syncReceived(const QString& op, PartialFile& partial, qint64 fileSize)
{
    QString why;
    errno = 0;
    if (!partial.sync(fileSize, why))
        return failReceived(op, QStringLiteral("%1: %2").arg(getParam(Key::tmpFilePath), why), why, localFailure());
    return true;
}

bool BrovHandler2_0_0::finishReceived(
    const QString& op, const QString& target, const QString& fileName, int mode, qint64 mtime)
{
    QString why;
    errno = 0;
    if (!m_partial.setMode(mode, why))
        return failReceived(
            op, QStringLiteral("chmod %1 failed.").arg(getParam(Key::tmpFilePath)), why, localFailure());
    // Stamped while it is still the file held: once renamed, its name may be
    // given to another file before a stamp by name would reach it.
    QString timeLost;
    errno = 0;
    const bool timeKept = UpdateMtime(m_partial.fd(), target, op, mtime, &timeLost);
    const QString timeFailure = errno != 0 ? Failure::local(errno) : QLatin1String(Failure::timeNotKept);
    // The task's fileName is the message's; the file is named as the target.
    const QString name = QFileInfo(target).fileName();
    errno = 0;
    // The file's bytes were synced before it took the name; the folder's
    // sync runs while the next task does (the handler's end waits for it).
    if (!m_partial.finish(name, why, nullptr, &m_folderSyncs, target))
        return failReceived(op, QStringLiteral("rename %1 to %2 failed.").arg(getParam(Key::tmpFilePath), target),
            why, localFailure());
    logFolderSyncFailures(op);
    if (!sendMap(MT_TRANSFER_DONE, {{Key::fileName, fileName}}))
        return failWith(op, QStringLiteral("send %1 failed.").arg(int(MT_TRANSFER_DONE)),
            QStringLiteral("connection lost: ") + lastTransportError(), Failure::lost);
    // A downloaded file whose disk does not keep the server's time is in
    // place, whole, but nothing tells it from another version any more (the
    // next verified run fetches it again): a failure of the file, as cp -p
    // and rsync -t tell it. The server's own disk is its keeper's: logged.
    if (!timeKept && getParam(Key::endPoint) == Value::client)
        return failWith(op, timeLost, timeLost, timeFailure);
    return true;
}

bool BrovHandler2_0_0::failReceived(
    const QString& op, const QString& logText, const QString& reason, const QString& failure)
{
    failWith(op, logText, reason, failure);
    // Out of space the task fails for good: its partial file would only
    // keep the space the next, smaller file needs.
    if ((failure == Failure::local(ENOSPC) || failure == Failure::local(EDQUOT)) && m_partial.isClaimed()
        && !m_partial.remove())
        logAt("warning", op, QStringLiteral("remove %1 failed.").arg(getParam(Key::tmpFilePath)));
    const QMap<QString, QString> refusal{{Key::ackRespond, QStringLiteral("false")},
        {Key::errorType, QString::fromLatin1(ErrorType::ReceiveFailed)}, {Key::errorText, reason}};
    if (!sendMap(MT_TASK_PARAM_ACK, refusal))
        logAt("debug", op, QStringLiteral("send TaskParamAck failed: ") + lastTransportError());
    return false;
}

QString BrovHandler2_0_0::refusalFailure(const QMap<QString, QString>& ack)
{
    // A peer's word: taken only when it is a plain code word.
    static const QRegularExpression codeWord(QStringLiteral("^[A-Za-z0-9_]{1,64}$"));
    const QString errorType = ack.value(Key::errorType);
    return Failure::refusal(codeWord.match(errorType).hasMatch() ? errorType : QString());
}

QString BrovHandler2_0_0::localFailure(int error)
{
    return error != 0 ? Failure::local(error) : errno != 0 ? Failure::local(errno) : QString();
}

QString BrovHandler2_0_0::refusalText(const QMap<QString, QString>& ack)
{
    const QString errorType = printable(ack.value(Key::errorType).left(kMaxReasonChars));
    const QString reason = printable(ack.value(Key::errorText).left(kMaxReasonChars));
    const QString text = errorType.isEmpty() ? QStringLiteral("refused by the server") : errorType;
    return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}

bool BrovHandler2_0_0::awaitReceiverEnd(const QString& op, const QString& method, int timeoutMs, int sentOn)
{
    // A sent body is in UDT's send buffer, not yet at the peer (up to the
    // buffer's size): a server that goes silent meanwhile is a broken
    // connection within the peer bound, as during the body, not when UDT
    // gives it up. Once all is acknowledged, the peer's own work (a
    // verification) is waited for as long as the time-out says.
    int64_t handed = 0;
    if (sentOn >= 0) {
        if (!m_watch)
            m_watch = std::make_unique<BodyWatch>();
        m_watch->arm(sentOn, &handed, 2 * timeoutMs, kPeerAliveMs, true);
    }
    const auto disarm = qScopeGuard([&] {
        if (sentOn >= 0)
            m_watch->disarm();
    });
    const bool verified = method != QLatin1String("false");
    for (const int type : {int(MT_FILE_VERIFY_RESULT), int(MT_TRANSFER_DONE)}) {
        if (type == MT_FILE_VERIFY_RESULT && !verified)
            continue;
        int gotType = 0;
        QString text;
        if (!recvEither(localSocket(), type, MT_TASK_PARAM_ACK, gotType, text, timeoutMs,
                timeoutParam(Key::replyTimeout, kReplyTimeoutMs))) {
            logAt("debug", op, lastTransportError());
            if (sentOn >= 0 && m_watch->disarm() == BodyWatch::Fired::PeerSilent)
                return failWith(op,
                    QStringLiteral("the peer acknowledged nothing of the body for %1 s.").arg(kPeerAliveMs / 1000.0),
                    QStringLiteral("no answer from the server: it took nothing for %1 s").arg(kPeerAliveMs / 1000.0),
                    Failure::lost);
            return failWith(op,
                type == MT_FILE_VERIFY_RESULT ? QStringLiteral("recv FileVerifyResult failed.")
                                              : QStringLiteral("recv %1 failed.").arg(int(MT_TRANSFER_DONE)),
                QStringLiteral("the peer did not confirm the file: ") + lastTransportError(), Failure::lost);
        }
        const QMap<QString, QString> map = unSerializeParam(text);
        if (gotType == MT_TASK_PARAM_ACK)
            return failWith(op, QStringLiteral("the peer refused the file: %1").arg(refusalLogText(map)),
                refusalText(map), refusalFailure(map));
        if (type == MT_FILE_VERIFY_RESULT && map.value(Key::verifyResult) != QLatin1String("true"))
            return failWith(op, QStringLiteral("FileVerifyResult error."), QStringLiteral("verification mismatch"));
    }
    return true;
}

bool BrovHandler2_0_0::failChanged(const QString& op, const QString& text, const QString& logText)
{
    if (getParam(Key::endPoint) == Value::client)
        setParam(Key::sourceChanged, Value::yes);
    return failWith(op, logText.isEmpty() ? text : logText, text, Failure::changed);
}

bool BrovHandler2_0_0::moveBody(const QString& op, bool sending, int socket, int64_t& position, qint64 count,
    const QString& shownPath, const PartialFile* writeBack, const ChangeCheck& check)
{
    std::fstream* stream = getStream();
    if (!stream)
        return failWith(
            op, QStringLiteral("getStream %1 failed.").arg(shownPath), QStringLiteral("open failed: ") + shownPath);
    const qint64 end = position + count;
    int64_t result = 0;
    BodyWatch::Fired fired = BodyWatch::Fired::No;
    QString changed; // how the source changed while it was read
    // Why the file stream failed, taken where it failed (later calls may
    // change errno).
    int writeError = 0;
    int readError = 0; // likewise for a sent file's read
    auto noteWriteError = [&] {
        if (!sending && writeError == 0 && stream->fail())
            writeError = errno;
    };
    {
        if (!m_watch)
            m_watch = std::make_unique<BodyWatch>();
        // The client's end also watches that the server is still there.
        const bool client = getParam(Key::endPoint) == Value::client;
        m_watch->arm(socket, &position, timeoutParam(Key::replyTimeout, kReplyTimeoutMs), client ? kPeerAliveMs : 0, sending);
        if (sending && check) {
            // Every byte is read before the source is looked at again, the
            // last ones into memory; they go out only when it is unchanged,
            // so the receiver never completes a file of two versions.
            const qint64 held = std::min(count, kHeldBackBytes);
            result = count > held ? sendFromStream(socket, *stream, position, count - held, readError) : 0;
            if (result != UDT::ERROR) {
                QByteArray last(int(held), Qt::Uninitialized);
                bool lastRead = position == end - held;
                if (lastRead && held > 0) {
                    stream->clear();
                    stream->seekg(std::streamoff(position));
                    stream->read(last.data(), std::streamsize(held));
                    lastRead = stream->gcount() == held;
                }
                changed = check();
                if (changed.isEmpty() && lastRead)
                    result = sendBytes(socket, last, position);
            }
        } else if (sending || !writeBack) {
            result = sending ? sendFromStream(socket, *stream, position, count, readError)
                             : UDT::recvfile(socket, *stream, position, count, kRecvBlock);
            noteWriteError();
        } else {
            // Without this the whole body would still be in the page cache
            // at the final sync, which then waits for all of it (about a
            // sixth of a 1 GiB upload's time here).
            while (position < end) {
                const int64_t sliceEnd = position + std::min<int64_t>(kWriteBackSlice, end - position);
                result = UDT::recvfile(socket, *stream, position, sliceEnd - position, kRecvBlock);
                noteWriteError();
                if (result == UDT::ERROR || position != sliceEnd || !stream->flush()) {
                    noteWriteError();
                    break;
                }
                writeBack->startWriteBack();
            }
        }
        fired = m_watch->disarm();
    }
    const qint64 reached = position;
    // A sent file that came up short broke no UDT call: UDT's last error
    // belongs to an earlier one.
    const bool readShort = sending && result != UDT::ERROR && reached != end;
    const QString udtText = !readShort ? QString::fromLocal8Bit(UDT::getlasterror().getErrorMessage())
        : readError                    ? QStringLiteral("read failed: ") + QString::fromLocal8Bit(std::strerror(readError))
                                       : QStringLiteral("the file ended before its size");
    const int udtCode = readShort ? 0 : UDT::getlasterror_code();
    setParam(Key::transferEndSize, QString::number(reached));
    // The last bytes of a received body may sit in the stream's buffer: only
    // a checked flush and close tell that they reached the file.
    bool written = true;
    if (!sending) {
        errno = 0;
        stream->flush();
        noteWriteError();
        written = !stream->fail();
        stream->close();
        noteWriteError();
        written = written && !stream->fail();
    }
    destroyStream();
    // A source cut short (or otherwise written) breaks the send off: that
    // is the reason to give, not the broken transfer.
    if (changed.isEmpty() && check && (result == UDT::ERROR || reached != end))
        changed = check();
    if (!changed.isEmpty()) {
        checkStatus();
        return failChanged(op, changed);
    }
    // The client's own file is named; the server's storage path is not its
    // peer's to read.
    const QString writeCause = QString::fromLocal8Bit(std::strerror(writeError ? writeError : EIO));
    const QString writeText = getParam(Key::endPoint) == Value::client
        ? QStringLiteral("write failed: %1: %2").arg(shownPath, writeCause)
        : QStringLiteral("write failed: %1").arg(writeCause);
    if (result == UDT::ERROR || reached != end) {
        checkStatus();
        const QString logText
            = QStringLiteral("%1 %2 failed.\n%3")
                  .arg(sending ? QStringLiteral("sendfile") : QStringLiteral("recvfile"), shownPath, udtText);
        if (fired == BodyWatch::Fired::Stalled)
            return failWith(op, logText,
                QStringLiteral("no progress for %1 s").arg(timeoutParam(Key::replyTimeout, kReplyTimeoutMs) / 1000.0),
                Failure::timedOut);
        // Gone without a word (killed, unplugged): a broken connection.
        if (fired == BodyWatch::Fired::PeerSilent)
            return failWith(op, logText,
                QStringLiteral("no answer from the server: it %1 nothing for %2 s")
                    .arg(sending ? QStringLiteral("took") : QStringLiteral("sent"))
                    .arg(kPeerAliveMs / 1000.0),
                Failure::lost);
        const QString broken
            = QStringLiteral("transfer broken at byte %1 of %2: %3").arg(reached).arg(end).arg(udtText);
        if (!sending)
            return failReceived(op, logText, written ? broken : writeText,
                written ? QString::fromLatin1(Failure::lost) : Failure::local(writeError ? writeError : EIO));
        // A receiver that failed (its disk is full) tells why before it
        // closes: that is the reason to show, not the broken transfer.
        QString text;
        if ((udtCode == CUDTException::EPEERERR || udtCode == CUDTException::ECONNLOST)
            && BrovBase::recv(socket, MT_TASK_PARAM_ACK, text, timeoutParam(Key::replyTimeout, kReplyTimeoutMs))) {
            const QMap<QString, QString> refusal = unSerializeParam(text);
            if (refusal.value(Key::ackRespond) != Value::yes)
                return failWith(op, logText, refusalText(refusal), refusalFailure(refusal));
        }
        return failWith(op, logText, broken, Failure::lost);
    }
    if (!written)
        return failReceived(op, QStringLiteral("write %1 failed.").arg(shownPath), writeText,
            Failure::local(writeError ? writeError : EIO));
    return true;
}

bool BrovHandler2_0_0::padBody(int socket, int64_t& position, qint64 end)
{
    if (!m_watch)
        return false;
    const QByteArray filler(64 * 1024, '\0');
    m_watch->arm(socket, &position, timeoutParam(Key::replyTimeout, kReplyTimeoutMs));
    bool sent = true;
    while (sent && position < end) {
        const int n = UDT::send(socket, filler.constData(), int(std::min<qint64>(filler.size(), end - position)), 0);
        sent = n != UDT::ERROR;
        if (sent)
            __atomic_store_n(&position, position + n, __ATOMIC_RELAXED);
    }
    return m_watch->disarm() == BodyWatch::Fired::No && sent;
}

bool BrovHandler2_0_0::waitDelivered(int socket)
{
    const int bound = timeoutParam(Key::replyTimeout, kReplyTimeoutMs);
    QElapsedTimer still;
    still.start();
    int left = -1;
    // A small body is acknowledged within a round trip: the first looks
    // are close together (a fixed 5 ms step cost every small download that
    // much), later ones back off.
    std::chrono::microseconds pause(50);
    for (;;) {
        int queued = 0;
        int length = sizeof queued;
        if (UDT::getsockopt(socket, 0, UDT_SNDDATA, &queued, &length) == UDT::ERROR)
            return false;
        if (queued == 0)
            return true;
        if (left < 0 || queued < left) {
            left = queued;
            still.restart();
        } else if (still.elapsed() >= bound) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

int64_t* BrovHandler2_0_0::counterParam(QLatin1String key)
{
    return reinterpret_cast<int64_t*>(ProgressCounters::at(getParam(key, QStringLiteral("0"))));
}

int BrovHandler2_0_0::modeParam(QLatin1String key)
{
    const QString text = getParam(key);
    bool ok = false;
    const int mode = text.toInt(&ok, 8);
    return text.isEmpty() || !ok ? 0777 : (mode & 07777);
}

} // namespace BROV

extern "C" Q_DECL_EXPORT BROV::BrovBase* create()
{
    return new (std::nothrow) BROV::BrovHandler2_0_0();
}

extern "C" Q_DECL_EXPORT void destroy(BROV::BrovBase* handler)
{
    delete handler;
}
