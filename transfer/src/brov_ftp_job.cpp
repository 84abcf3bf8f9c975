#include "brov_ftp_job.h"
#include "brov_remote_path.h"
#include "log_mask_qt.h"

#include "brov_session_state.h"
#include "qftp.h"
#include "qftplog.h"

#include <brov_base.h>
#include <safe_file.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#define JOB_LOG(message) QFtpLog::write("brov_c_ftpjob", __LINE__, (message))

namespace {

constexpr quint16 kControlPort = 21;
constexpr int kLoginTimeoutMs = 30000;
constexpr int kCommandTimeoutMs = 30000;
constexpr int kLocalBreakGraceMs = 3000; // for the server's answer to a break for a local write
std::atomic<int> s_loginTimeoutMs{kLoginTimeoutMs};
std::atomic<int> s_commandTimeoutMs{kCommandTimeoutMs};
std::atomic<int> s_controlPort{kControlPort};

// The texts a failed order leaves for the owner.
const char* const kLocalIsDir = "Local file is dir.";
const char* const kLocalMissing = "Local file not exist.";
const char* const kRemoteIsDir = "Remote file is dir.";
const char* const kRemoteMissing = "Remote file not exist.";
const char* const kOpenFailed = "Open local file error.";
const char* const kNotValid = "FTP is not valid now";
const char* const kTimedOut = "FTP server did not answer in time.";
const char* const kLoginTimedOut = "FTP connect and login timed out.";
const char* const kConnectionLost = "The FTP server closed the connection.";
const char* const kCannotEnter = "cannot enter the remote folder %1: %2";
const char* const kServerCannotWrite = "the FTP server could not write the file: %1";
const char* const kAborted = "Transfer aborted.";

// An order whose bytes left to ask for are this few may have the next one
// wait behind it: its check then rides on this one's recheck. (More, and a
// second session may take the next one meanwhile.)
constexpr qint64 kLookaheadBytes = 1024 * 1024;

// The engine's file of a resumed download: it asks for the last `overlap`
// bytes already held once more (its size shows that much less), compares
// them with what the cache file holds, and appends only what follows. A
// difference fails the write (the transfer stops) and is told by
// mismatched(): the remote file is not the one the cache began from.
class ResumeCheckFile : public QFile
{
public:
    ResumeCheckFile(const QString& name, QObject* parent, qint64 overlap)
        : QFile(name, parent)
        , m_overlap(overlap)
    { }
    qint64 size() const override { return QFile::size() - m_unchecked; }
    bool open(int fd, OpenMode mode, FileHandleFlags flags)
    {
        if (!QFile::open(fd, mode, flags))
            return false;
        m_unchecked = std::min(m_overlap, QFile::size());
        m_checkAt = QFile::size() - m_unchecked;
        return true;
    }
    bool mismatched() const { return m_mismatched; }

protected:
    qint64 writeData(const char* data, qint64 length) override
    {
        qint64 compared = 0;
        QByteArray held;
        while (m_unchecked > 0 && compared < length) {
            const qint64 part = std::min<qint64>({m_unchecked, length - compared, 64 * 1024});
            held.resize(int(part));
            const ssize_t got = ::pread(handle(), held.data(), size_t(part), off_t(m_checkAt));
            if (got != part || std::memcmp(held.constData(), data + compared, size_t(part)) != 0) {
                m_mismatched = true;
                errno = 0;
                setErrorString(QStringLiteral("the remote file differs from the one the cache file began from"));
                return -1;
            }
            compared += part;
            m_checkAt += part;
            m_unchecked -= part;
        }
        if (compared == length)
            return length;
        const qint64 written = QFile::writeData(data + compared, length - compared);
        if (written > 0)
            startWriteBack(written);
        return written < 0 ? written : compared + written;
    }

private:
    // The disk writes while the bytes move: without this the whole file is
    // still in the page cache at the final sync before the rename, which
    // then waits for all of it (about a third of a large download's time on
    // loopback). Only starts the write-out; the final sync still checks it.
    void startWriteBack(qint64 written)
    {
        m_unsynced += written;
        if (m_unsynced < kWriteBackSlice)
            return;
        m_unsynced = 0;
        ::sync_file_range(handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    static constexpr qint64 kWriteBackSlice = 16 * 1024 * 1024;
    const qint64 m_overlap;
    qint64 m_unsynced = 0;
    qint64 m_unchecked = 0;
    qint64 m_checkAt = 0;
    bool m_mismatched = false;
};

// Replies that mean "no such file" to a listing of one path, or to SIZE
// (whose 450 is a file busy now: see FtpJob::SizeRefusedForNow).
bool IsMissingReply(int code)
{
    return code == 450 || code == 550;
}

// The servers' words for a store they had no room for, one row each where
// they are unambiguous (code 0: any reply). Servers whose words do not say
// it (pure-ftpd's "451 Error during write to file", proftpd's "451 Transfer
// aborted. Input/output error", pyftpdlib's "426 None") tell it by what
// they do: see FtpJob::CacheHeld.
struct NoSpaceWords
{
    int code;
    const char* words; // empty: the code alone
};
const NoSpaceWords kNoSpaceReplies[] = {
    {452, ""}, // no storage (proftpd: "Transfer aborted. No space left on device")
    {552, ""}, // over the allocation (pure-ftpd's answer to ALLO: "Disk full - please upload later")
    {451, "Failure writing to local file"}, // vsftpd, a full disk or quota as a rule
};

bool IsNoSpaceReply(int code, const QString& text)
{
    // A reply that quotes the file system (pyftpdlib when it keeps the cause).
    if (text.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))
        || text.contains(QString::fromLocal8Bit(std::strerror(EDQUOT))))
        return true;
    for (const NoSpaceWords& row : kNoSpaceReplies) {
        if (row.code == code && text.startsWith(QLatin1String(row.words)))
            return true;
    }
    return false;
}

// "213 YYYYMMDDhhmmss[.fff]" (UTC) as ms since the epoch; -1 when unreadable.
qint64 ParseMdtm(const QString& text)
{
    const QString value = text.trimmed();
    QDateTime time = QDateTime::fromString(value.left(14), QStringLiteral("yyyyMMddHHmmss"));
    if (!time.isValid())
        return -1;
    time.setTimeSpec(Qt::UTC);
    qint64 ms = time.toMSecsSinceEpoch();
    if (value.size() > 15 && value.at(14) == QLatin1Char('.'))
        ms += (value.mid(15, 3) + QStringLiteral("00")).left(3).toInt();
    return ms;
}

// The upload's records of its sources. The server holds only the remote
// cache file, so which local file (path, size, modification time) its bytes
// came from is kept on this side, in the user's data folder, where it
// outlives the client: one small file per server, account and remote cache
// path, which it names in full, so that no record is taken for another.
// The record's file is also the claim on the remote cache file: an upload
// holds it locked (see BROV::PartialFile) from before its first byte until
// the final rename or the end of its try, so two transfers of this machine
// never send into one cache file. The record itself is written once the
// first bytes of a fresh cache file went out, emptied before a cache file is
// stored anew, and its file removed after the final rename (or when it
// holds no record as the try ends).
namespace UploadOrigins {

QMutex s_folderMutex;
QString s_folderForTest;

QString Folder()
{
    QMutexLocker lock(&s_folderMutex);
    if (!s_folderForTest.isEmpty())
        return s_folderForTest;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/brov_c/ftp-upload-origins");
}

QString NameOf(const QString& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString PathOf(const QString& key)
{
    return Folder() + QLatin1Char('/') + NameOf(key);
}

// The source as the remote cache file's bytes came from it (stamped from
// the descriptor they are read from, whatever its path leads to now):
// besides its size and time, its stamp token (identity, times in ns, change
// time), so that a file put in its place with the same size and second (cp
// -p, rsync -t, tar x) is stored anew. A record of an older build has no
// token and matches no source.
QJsonObject Describe(const QString& key, const QFileInfo& source, const BROV::SourceStamp& stamp)
{
    return QJsonObject{{QStringLiteral("cache"), key}, {QStringLiteral("source"), source.absoluteFilePath()},
        {QStringLiteral("size"), double(stamp.size)}, {QStringLiteral("mtime"), double(stamp.mtimeNs / 1000000)},
        {QStringLiteral("stamp"), stamp.token()}};
}

// Takes the record of key; Busy while another transfer holds it.
BROV::PartialFile::Claim Claim(BROV::PartialFile& record, const QString& key, QString* why)
{
    int error = 0;
    const BROV::FolderFd folder = BROV::FolderFd::openPath(Folder(), true, &error);
    if (!folder.isOpen()) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(error));
        return BROV::PartialFile::Failed;
    }
    return record.claim(folder, NameOf(key), true, why);
}

constexpr qint64 kMaxRecordBytes = 64 * 1024;

// What the held record says; empty when it says nothing readable.
QJsonObject Read(const BROV::PartialFile& record)
{
    const qint64 size = record.size();
    if (size <= 0 || size > kMaxRecordBytes)
        return QJsonObject();
    QByteArray text(int(size), Qt::Uninitialized);
    if (::pread(record.fd(), text.data(), size_t(size), 0) != size)
        return QJsonObject();
    return QJsonDocument::fromJson(text).object();
}

// The last try's put: from which byte of the cache file it sent, and how
// far. A server that kept none of it had no room (see FtpJob::KeptNone).
const QString kTriedFrom = QStringLiteral("triedFrom");
const QString kTriedTo = QStringLiteral("triedTo");

// True when the held record names exactly this source as it is now.
bool Matches(
    const BROV::PartialFile& record, const QString& key, const QFileInfo& source, const BROV::SourceStamp& stamp)
{
    QJsonObject stored = Read(record);
    stored.remove(kTriedFrom);
    stored.remove(kTriedTo);
    return !stored.isEmpty() && stored == Describe(key, source, stamp);
}

// Replaces what the held record says; an empty object leaves no record.
bool Write(BROV::PartialFile& record, const QJsonObject& content)
{
    const QByteArray data = content.isEmpty() ? QByteArray() : QJsonDocument(content).toJson(QJsonDocument::Compact);
    const int fd = record.fd();
    return fd >= 0 && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0
        && SafeFile::writeAll(fd, data.constData(), data.size());
}

// After the final rename the record stays as the mark of this machine's
// last upload to that name: the source as it was sent, with its time in ns
// and its identity. Matches() never takes it for a cache to resume (it has
// more members), nor does an older build.
QJsonObject DescribeUploaded(const QString& key, const QFileInfo& source, const BROV::SourceStamp& stamp)
{
    QJsonObject record = Describe(key, source, stamp);
    record.insert(QStringLiteral("uploaded"), true);
    record.insert(QStringLiteral("mtimeNs"), QString::number(stamp.mtimeNs));
    record.insert(QStringLiteral("device"), QString::number(stamp.device));
    record.insert(QStringLiteral("inode"), QString::number(stamp.inode));
    record.insert(QStringLiteral("ctimeNs"), QString::number(stamp.ctimeNs));
    return record;
}

// The stamp of source at this machine's last upload of it to key's name;
// size -1 when there is no such record (none, another source, another
// form, or one being written right now).
BROV::SourceStamp LastUploaded(const QString& key, const QFileInfo& source)
{
    BROV::SourceStamp stamp;
    // Read as every file is: a fifo under its name is never waited on, a
    // link never followed.
    QByteArray text;
    if (!SafeFile::readPath(PathOf(key), kMaxRecordBytes, text))
        return stamp;
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    if (!record.value(QStringLiteral("uploaded")).toBool() || record.value(QStringLiteral("cache")).toString() != key
        || record.value(QStringLiteral("source")).toString() != source.absoluteFilePath())
        return stamp;
    bool okTime = false, okDevice = false, okInode = false, okChange = false;
    const qint64 mtimeNs = record.value(QStringLiteral("mtimeNs")).toString().toLongLong(&okTime);
    const quint64 device = record.value(QStringLiteral("device")).toString().toULongLong(&okDevice);
    const quint64 inode = record.value(QStringLiteral("inode")).toString().toULongLong(&okInode);
    const qint64 ctimeNs = record.value(QStringLiteral("ctimeNs")).toString().toLongLong(&okChange);
    if (!okTime || !okDevice || !okInode || !okChange || !record.value(QStringLiteral("size")).isDouble())
        return stamp;
    stamp.size = qint64(record.value(QStringLiteral("size")).toDouble());
    stamp.mtimeNs = mtimeNs;
    stamp.device = device;
    stamp.inode = inode;
    stamp.ctimeNs = ctimeNs;
    return stamp;
}

// True when the held record names no source (any more).
bool Clear(BROV::PartialFile& record)
{
    return Write(record, QJsonObject());
}

// Notes the try's put in a record that names its source (for a resume).
// A put whose server went away tells nothing of its room (a server killed
// keeps none of what sat in its buffers): no try is noted.
void NoteTry(BROV::PartialFile& record, qint64 from, qint64 to, bool serverStayed)
{
    QJsonObject stored = Read(record);
    if (stored.isEmpty() || stored.contains(QStringLiteral("uploaded")))
        return;
    if (serverStayed) {
        stored.insert(kTriedFrom, QString::number(from));
        stored.insert(kTriedTo, QString::number(to));
    } else {
        stored.remove(kTriedFrom);
        stored.remove(kTriedTo);
    }
    Write(record, stored);
}

// The put the record notes; false when it notes none.
bool LastTry(const BROV::PartialFile& record, qint64& from, qint64& to)
{
    const QJsonObject stored = Read(record);
    bool okFrom = false, okTo = false;
    from = stored.value(kTriedFrom).toString().toLongLong(&okFrom);
    to = stored.value(kTriedTo).toString().toLongLong(&okTo);
    return okFrom && okTo;
}

// The try is over: a record that names nothing goes, one that names the
// source stays for a resume; either way the claim is let go.
void Release(BROV::PartialFile& record)
{
    if (!record.isClaimed())
        return;
    if (record.size() == 0)
        record.remove();
    else
        record.release();
}

} // namespace UploadOrigins

// Remote names go to the engine as their UTF-8 bytes, one per character.
QString Wire(const QString& name)
{
    return QString::fromLatin1(name.toUtf8());
}

// A name that begins or ends with white space.
bool BlankAtEnds(const QString& name)
{
    return !name.isEmpty() && (name.front().isSpace() || name.back().isSpace());
}

QString JoinLocal(const QString& dir, const QString& name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

qint64 Now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

FtpJob::FtpJob()
    : QObject(nullptr)
{
    qCDebug(lcQorFtp) << "FtpJob " << QThread::currentThreadId();
    qRegisterMetaType<FtpTransInfo>("FtpTransInfo");
    qRegisterMetaType<FtpOrderResult>("FtpOrderResult");
    moveToThread(&m_thread);
    m_thread.start(QThread::InheritPriority);
    connect(this, &FtpJob::sigConnect, this, &FtpJob::slotConnect);
    connect(this, &FtpJob::sigClose, this, &FtpJob::slotClose);
    connect(this, &FtpJob::sigTransfer, this, &FtpJob::slotTransfer);
}

// Runs in the owner's thread once Release has ended the job's thread: the
// engine and timers are gone by then.
FtpJob::~FtpJob()
{
    qCDebug(lcQorFtp) << "~FtpJob " << QThread::currentThreadId();
    if (m_thread.isRunning()) {
        m_thread.quit();
        m_thread.wait();
    }
    // The last files' names are made durable before the job goes.
    m_folder_syncs.wait();
    LogFolderSyncFailures();
}

void FtpJob::LogFolderSyncFailures()
{
    for (const QString& folder : m_folder_syncs.takeFailures())
        JOB_LOG(QStringLiteral("Sync of the folder of %1 failed.").arg(folder));
}

void FtpJob::Release()
{
    if (QThread::currentThread() == &m_thread) {
        qWarning("FtpJob::Release called from the job's own thread");
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                QMutexLocker lock(&m_mutex);
                m_abort_close = true;
            }
            m_order_running = false; // the owner is going: nothing to report
            DropEngine(true, true);
            SpendFile();
            ReleaseClaims();
            m_early_sync.wait();
            m_queue.clear();
            // Files received whole still land (their report goes nowhere).
            for (Ending& ending : m_endings) {
                if (ending.landing)
                    Land(ending.result, *ending.landing);
            }
            m_endings.clear();
            RemoveConnectTimer();
            m_command_timer.reset();
            SetLoginResult(false);
            m_thread.quit();
        },
        Qt::QueuedConnection);
    m_thread.wait();
    delete this;
}

void FtpJob::SetTimeoutsForTest(int loginMs, int commandMs)
{
    s_loginTimeoutMs = loginMs > 0 ? loginMs : kLoginTimeoutMs;
    s_commandTimeoutMs = commandMs > 0 ? commandMs : kCommandTimeoutMs;
}

void FtpJob::SetControlPortForTest(quint16 port)
{
    s_controlPort = port ? port : kControlPort;
}

void FtpJob::SetUploadRecordFolderForTest(const QString& folder)
{
    QMutexLocker lock(&UploadOrigins::s_folderMutex);
    UploadOrigins::s_folderForTest = folder;
}

// ---------------------------------------------------------------------------
// Owner's side

void FtpJob::SetBrovConfig(BrovTransConfig config)
{
    QMutexLocker lock(&m_mutex);
    m_config = std::move(config);
}

BrovTransConfig FtpJob::Config() const
{
    QMutexLocker lock(&m_mutex);
    return m_config;
}

void FtpJob::SetMacAddress(QString mac)
{
    // Read by the job's thread only for orders, which come after this call
    // through the queued sigTransfer.
    QMutexLocker lock(&m_mutex);
    m_mac = std::move(mac);
}

void FtpJob::SetProgress(
    std::atomic<double>* rate, std::atomic<qint64>* done, std::atomic<qint64>* total, std::atomic<int>* status)
{
    QMutexLocker lock(&m_mutex);
    m_pRate = rate;
    m_pDone = done;
    m_pTotal = total;
    m_pStatus = status;
}

void FtpJob::LaunchLogin()
{
    {
        QMutexLocker lock(&m_login_event.mutex);
        m_login_event.flag = false;
        m_login_reported = false;
    }
    emit sigConnect();
}

bool FtpJob::WaitLoginResult()
{
    // The job reports within its log-in bound; the margin covers a busy
    // machine, so a wedged job thread cannot hold the owner for ever. An
    // owner whose thread is asked to stop gives up at once.
    QDeadlineTimer deadline(s_loginTimeoutMs + 10000);
    QThread* owner = QThread::currentThread();
    QMutexLocker lock(&m_login_event.mutex);
    while (!m_login_reported && !deadline.hasExpired() && !owner->isInterruptionRequested())
        m_login_event.cond.wait(&m_login_event.mutex, QDeadlineTimer(qMin<qint64>(100, deadline.remainingTime())));
    const bool ok = m_login_reported && m_login_event.flag;
    m_login_event.flag = false;
    m_login_reported = false;
    return ok;
}

bool FtpJob::isValid()
{
    QMutexLocker lock(&m_mutex);
    // m_ftp is only written in the job's thread; here it is only compared.
    return m_ftp != nullptr && m_state == QFtp::LoggedIn;
}

void FtpJob::LaunchClose(bool abort)
{
    {
        QMutexLocker lock(&m_mutex);
        m_abort_close = abort;
    }
    emit sigClose();
}

void FtpJob::LaunchTransfer(FtpTransInfo info)
{
    emit sigTransfer(info);
}

void FtpJob::WithdrawOrder(qint64 order)
{
    QMetaObject::invokeMethod(
        this,
        [this, order] {
            for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
                if (it->order != order)
                    continue;
                FtpOrderResult result;
                result.order = order;
                result.fileName = it->fileName;
                result.begun = false;
                result.error = QLatin1String(kAborted);
                m_queue.erase(it);
                EndOrder(result);
                return;
            }
            if (m_order_running && m_trans_info.order == order) {
                {
                    QMutexLocker lock(&m_mutex);
                    m_abort_close = true;
                }
                CloseConnection();
            }
        },
        Qt::QueuedConnection);
}

QString FtpJob::ToString()
{
    QMutexLocker lock(&m_mutex);
    return QStringLiteral("Job Name=%1 Local=%2 Remote=%3 Op=%4")
        .arg(m_trans_info.fileName, m_trans_info.localDir, m_trans_info.remoteDir)
        .arg(m_trans_info.cmdType);
}

QString FtpJob::ErrorText()
{
    QMutexLocker lock(&m_mutex);
    return m_error;
}

bool FtpJob::SourceChanged()
{
    QMutexLocker lock(&m_mutex);
    return m_source_changed;
}

bool FtpJob::Skipped()
{
    QMutexLocker lock(&m_mutex);
    return m_skipped;
}

qint64 FtpJob::ResumedAt()
{
    QMutexLocker lock(&m_mutex);
    return m_spans.isEmpty() ? -1 : m_spans.last().first;
}

void FtpJob::BeginSpan()
{
    QMutexLocker lock(&m_mutex);
    m_spans.append({-1, -1});
}

void FtpJob::FinishSkipped()
{
    {
        QMutexLocker lock(&m_mutex);
        m_skipped = true;
    }
    FinishFile(true);
}

QString FtpJob::NormalizePath(const QString& path)
{
    return NormalizeRemotePath(path);
}

QString FtpJob::CacheName(const QString& fileName, const QString& mac)
{
    // Of a name that leaves no room for the tags, a digest stands in.
    return BROV::BrovBase::partialNameFor(
        fileName, QString(), mac.isEmpty() ? QStringLiteral(".FTP.CACHE") : QStringLiteral(".%1.FTP.CACHE").arg(mac));
}

// ---------------------------------------------------------------------------
// Job's thread: small helpers

int FtpJob::State()
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

void FtpJob::SetError(const QString& text, const QString& failure)
{
    // The engine's own failure is named by what the engine met: the
    // server's reply, or the connection's end before or after the order's
    // first answer.
    const QString code = failure.isEmpty() && m_ftp && text == EngineError() ? EngineFailure(text) : failure;
    m_server_verdict = false;
    QMutexLocker lock(&m_mutex);
    m_error = text;
    m_failure = code;
    m_source_changed = false;
}

QString FtpJob::EngineFailure(const QString& text) const
{
    namespace F = BROV::Failure;
    const QString local = LocalWriteFailure(text);
    if (!local.isEmpty())
        return local;
    const int reply = m_ftp ? m_ftp->lastReplyCode() : 0;
    if (reply >= 400 && reply < 600 && (reply != 421 || !m_order_answered))
        return F::ftpReply(reply);
    bool loggedIn = false;
    {
        QMutexLocker lock(&m_mutex);
        loggedIn = m_state == QFtp::LoggedIn;
    }
    if (!m_ftp || !loggedIn)
        return QLatin1String(m_order_answered ? F::lost : F::unanswered);
    return QString();
}

QString FtpJob::LocalWriteFailure(const QString& text)
{
    // The engine keeps the system's reason of a failed local write in its
    // text only (strerror's words): a full disk there is named by them.
    for (const int error : {ENOSPC, EDQUOT, EFBIG, EROFS}) {
        if (text.contains(QString::fromLocal8Bit(std::strerror(error))))
            return BROV::Failure::local(error);
    }
    return QString();
}

QString FtpJob::FailureCode()
{
    QMutexLocker lock(&m_mutex);
    return m_failure;
}

void FtpJob::FailChanged(const QString& change, bool dropCache)
{
    SetError(change, QLatin1String(BROV::Failure::changed));
    {
        QMutexLocker lock(&m_mutex);
        m_source_changed = true;
    }
    JOB_LOG(change);
    if (dropCache)
        DropRemoteCache();
    else
        FinishFile(false);
}

QString FtpJob::EngineError() const
{
    return m_ftp ? m_ftp->errorString() : QString();
}

void FtpJob::SetLoginResult(bool ok)
{
    QMutexLocker lock(&m_login_event.mutex);
    m_login_event.flag = ok;
    m_login_reported = true;
    m_login_event.cond.wakeAll();
}

void FtpJob::FinishFile(bool ok)
{
    // One report per order: a second end (a dropped connection and the
    // failed command behind it) or a drop while idle reports nothing.
    if (!m_order_running)
        return;
    if (!ok && CloseMayFollow())
        return;
    if (!ok)
        ReadWithTheClose();
    m_order_running = false;
    if (m_command_timer)
        m_command_timer->stop();
    SpendFile();
    ReleaseClaims();
    EndOrder(OrderResult(ok));
}

FtpOrderResult FtpJob::OrderResult(bool ok) const
{
    FtpOrderResult result;
    {
        QMutexLocker lock(&m_mutex);
        result.order = m_trans_info.order;
        result.fileName = m_trans_info.fileName;
        result.error = m_error;
        result.failure = m_failure;
        result.sourceChanged = m_source_changed;
        result.skipped = m_skipped;
        result.spans = m_spans;
        result.resumedAt = m_spans.isEmpty() ? -1 : m_spans.last().first;
    }
    result.ok = ok;
    result.begun = !m_order_unbegun;
    if (ok) {
        // A success carries no reason: the text is an earlier failure's.
        result.error.clear();
        result.failure.clear();
    }
    result.done = m_pDone ? m_pDone->load() : 0;
    result.total = m_pTotal ? m_pTotal->load() : 0;
    return result;
}

void FtpJob::EndOrder(const FtpOrderResult& result, std::unique_ptr<Landing> landing)
{
    m_endings.push_back(Ending{result, std::move(landing)});
    Deliver();
    // Out of the engine's signal that ended the order first.
    QMetaObject::invokeMethod(this, &FtpJob::TakeNextOrder, Qt::QueuedConnection);
}

void FtpJob::Deliver()
{
    while (!m_endings.empty()) {
        Ending& head = m_endings.front();
        if (head.landing) {
            if (!head.landing->sync.ready())
                return; // its sync thread calls again when done
            Land(head.result, *head.landing);
        }
        const FtpOrderResult result = head.result;
        m_endings.pop_front();
        emit SigFileComplete(result);
    }
}

void FtpJob::TakeNextOrder()
{
    if (m_order_running || m_queue.empty())
        return;
    FtpTransInfo info = m_queue.front();
    m_queue.pop_front();
    BeginOrder(info);
}

void FtpJob::MayWantNext(qint64 remaining)
{
    if (m_want_told || !m_order_running || remaining < 0 || remaining > kLookaheadBytes)
        return;
    m_want_told = true;
    emit SigWantNext();
}

// A dying server may answer the command in hand (vsftpd: "500 OOPS: ...")
// and close: a failure told by a reply (or by the replies that found a
// remote file missing or a folder) is asked once more whether the
// connection stays (NOOP), and read with the close if it does not.
bool FtpJob::CloseMayFollow()
{
    if (m_close_asked || !m_ftp || State() != QFtp::LoggedIn
        || !(m_server_verdict || FailureCode().startsWith(QLatin1String("ftp:"))))
        return false;
    m_close_asked = true;
    return Raw(QStringLiteral("ALIVE"), QStringLiteral("NOOP"));
}

// A connection lost at any step of an order is the server's going away,
// whatever reply came before it (the 550 a new file's check drew, a dying
// session's last words); only a 421 before the order's first answer is
// the close of a session that sat idle.
void FtpJob::ReadWithTheClose()
{
    namespace F = BROV::Failure;
    // (An engine this end dropped, for an abort or a time-out, is no news
    // of the server.)
    if (!m_ftp || State() == QFtp::LoggedIn)
        return;
    const QString failure = FailureCode();
    if ((!failure.isEmpty() && !failure.startsWith(QLatin1String("ftp:")) && !m_server_verdict)
        || (failure == F::ftpReply(421) && !m_order_answered))
        return;
    const QString text = ErrorText();
    SetError(text.isEmpty() ? QLatin1String(kConnectionLost) : text,
        QLatin1String(m_order_answered ? F::lost : F::unanswered));
}

// The engine may still name the file as the device of the command that is
// ending (and reads or writes it until it lets go), so the closed file lives
// on, owned by its engine, until the next order's file is spent on the same
// engine or the engine goes.
void FtpJob::SpendFile()
{
    if (!m_file)
        return;
    m_file->close();
    if (m_spent_file && m_ftp && m_spent_file->parent() == m_ftp.get())
        delete m_spent_file;
    m_spent_file = m_file;
    m_file = nullptr;
}

void FtpJob::LetGoOfCache(BROV::PartialFile& cache, const QString& failure)
{
    const bool noSpace = failure == BROV::Failure::local(ENOSPC) || failure == BROV::Failure::local(EDQUOT);
    if (cache.isClaimed() && (cache.size() == 0 || noSpace))
        cache.remove();
    cache.release();
}

void FtpJob::ReleaseClaims()
{
    // A cache file this try made and moved nothing into is not kept, nor
    // one the disk had no room for: the task fails for good, and the file
    // would keep the space the next, smaller file needs.
    QString failure;
    {
        QMutexLocker lock(&m_mutex);
        failure = m_failure;
    }
    LetGoOfCache(m_cache, failure);
    m_name_hold.release();
    // An upload that ends here with its cache file kept notes how far its
    // last put went, for the next try to weigh what the server kept.
    if (m_put_started && m_upload_claim.isClaimed()) {
        const bool serverStayed = failure != QLatin1String(BROV::Failure::lost)
            && failure != QLatin1String(BROV::Failure::unanswered);
        UploadOrigins::NoteTry(m_upload_claim, m_put_from, m_put_reached, serverStayed);
    }
    m_put_started = false;
    UploadOrigins::Release(m_upload_claim);
}

void FtpJob::RemoveConnectTimer()
{
    if (!m_connect_timer)
        return;
    disconnect(m_connect_timer.get(), &QTimer::timeout, this, &FtpJob::SlotConnectTimeout);
    m_connect_timer->stop();
    m_connect_timer.reset();
}

// The engine goes without a word to the job: its signals are cut first, so
// nothing of the close reaches the state machine.
void FtpJob::DropEngine(bool abort, bool now)
{
    if (m_ftp) {
        disconnect(m_ftp.get(), nullptr, this, nullptr);
        std::unique_ptr<QFtp> ftp;
        {
            QMutexLocker lock(&m_mutex);
            ftp = std::move(m_ftp);
        }
        if (abort)
            ftp->abort();
        else
            ftp->close();
        if (!now)
            ftp.release()->deleteLater();
    }
    QMutexLocker lock(&m_mutex);
    m_state = QFtp::Unconnected;
    m_commands.clear();
}

void FtpJob::ArmCommandTimer()
{
    if (!m_order_running)
        return;
    if (!m_command_timer) {
        m_command_timer = std::make_unique<QTimer>();
        m_command_timer->setSingleShot(true);
        connect(m_command_timer.get(), &QTimer::timeout, this, &FtpJob::SlotCommandTimeout);
    }
    m_command_timer->start(s_commandTimeoutMs);
}

bool FtpJob::AllowedIn(int state, const char* refusal)
{
    if (State() == state)
        return true;
    JOB_LOG(QLatin1String(refusal));
    return false;
}

void FtpJob::Record(int id, int command, const QString& first, const QString& second)
{
    {
        QMutexLocker lock(&m_mutex);
        m_commands.insert(id, FtpCommandRecord{command, first, second});
    }
    ArmCommandTimer();
}

// ---------------------------------------------------------------------------
// Engine commands

bool FtpJob::Connect(const QString& host)
{
    const int state = State();
    JOB_LOG(QStringLiteral("FtpJob::Connect m_state:%1").arg(state));
    if (state == QFtp::Connected) {
        JOB_LOG(QStringLiteral("connect state error %1").arg(state));
        return false;
    }
    DropEngine(false);
    m_cwd.clear();

    {
        QMutexLocker lock(&m_mutex);
        m_ftp = std::make_unique<QFtp>();
    }
    connect(m_ftp.get(), &QFtp::commandFinished, this, &FtpJob::SlotCommandFinish);
    connect(m_ftp.get(), &QFtp::dataTransferProgress, this, &FtpJob::SlotTransferProgress);
    connect(m_ftp.get(), &QFtp::stateChanged, this, &FtpJob::SlotFtpStateChanged);
    connect(m_ftp.get(), &QFtp::listInfo, this, &FtpJob::SlotListInfo);
    connect(m_ftp.get(), &QFtp::transferBrokenHere, this, &FtpJob::SlotTransferBrokenHere);
    connect(m_ftp.get(), &QFtp::rawCommandReply, this, &FtpJob::SlotRawReply);

    JOB_LOG(QStringLiteral("Ftp connect to host %1.").arg(host));
    const int id = m_ftp->connectToHost(host, quint16(s_controlPort.load()));

    // One bound for connecting and logging in together.
    if (!m_connect_timer) {
        m_connect_timer = std::make_unique<QTimer>();
        connect(m_connect_timer.get(), &QTimer::timeout, this, &FtpJob::SlotConnectTimeout);
    }
    m_connect_timer->start(s_loginTimeoutMs);
    Record(id, QFtp::ConnectToHost, host);
    return true;
}

bool FtpJob::Login(const QString& user, const QString& password)
{
    const int state = State();
    if (state != QFtp::Connected) {
        JOB_LOG(QStringLiteral("Login state error %1").arg(state));
        return false;
    }
    const int id = user.isEmpty() ? m_ftp->login(QString(), QString()) : m_ftp->login(user, password);
    // The password never reaches the log.
    JOB_LOG(QStringLiteral("Ftp login %1/****.").arg(user));
    Record(id, QFtp::Login, user, password);
    return true;
}

bool FtpJob::CdDir(const QString& path)
{
    if (!AllowedIn(QFtp::LoggedIn, "CdDir state error!"))
        return false;
    Record(m_ftp->cd(Wire(path)), QFtp::Cd, path);
    return true;
}

bool FtpJob::Mkdir(const QString& path)
{
    if (!AllowedIn(QFtp::LoggedIn, "Mkdir state error!"))
        return false;
    Record(m_ftp->mkdir(Wire(path)), QFtp::Mkdir, path);
    return true;
}

bool FtpJob::SetTransMode(int mode)
{
    if (!AllowedIn(QFtp::LoggedIn, "SetTransMode state error!"))
        return false;
    Record(m_ftp->setTransferMode(QFtp::TransferMode(mode)), QFtp::SetTransferMode);
    return true;
}

bool FtpJob::List(const QString& path)
{
    if (!AllowedIn(QFtp::LoggedIn, "List state error!"))
        return false;
    Record(m_ftp->list(Wire(path)), QFtp::List, path);
    return true;
}

bool FtpJob::GetFile(const QString& remoteName, QIODevice* device)
{
    if (!AllowedIn(QFtp::LoggedIn, "GetFile state error!"))
        return false;
    BeginSpan();
    MayWantNext(m_remote_size >= 0 ? m_remote_size - (device ? device->size() : 0) : -1);
    // The size the check has just read is not asked again.
    const int id = m_remote_size >= 0 ? m_ftp->get(Wire(remoteName), device, QFtp::Binary, m_remote_size)
                                      : m_ftp->get(Wire(remoteName), device, QFtp::Binary);
    Record(id, QFtp::Get, remoteName);
    return true;
}

bool FtpJob::PutFile(QIODevice* device, const QString& remoteName, bool overwrite)
{
    if (!AllowedIn(QFtp::LoggedIn, "PutFile state error!"))
        return false;
    BeginSpan();
    MayWantNext(device ? device->size() : -1);
    Record(m_ftp->put(device, Wire(remoteName), overwrite, QFtp::Binary), QFtp::Put, remoteName);
    return true;
}

bool FtpJob::AppendFile(QIODevice* device, const QString& remoteName, qint64 offset)
{
    if (!AllowedIn(QFtp::LoggedIn, "AppendFile state error!"))
        return false;
    BeginSpan();
    MayWantNext(device ? device->size() - offset : -1);
    Record(m_ftp->append(device, Wire(remoteName), offset, QFtp::Binary), QFtp::Put, remoteName);
    return true;
}

bool FtpJob::Rename(const QString& oldName, const QString& newName)
{
    if (!AllowedIn(QFtp::LoggedIn, "Rename state error!"))
        return false;
    Record(m_ftp->rename(Wire(oldName), Wire(newName)), QFtp::Rename, oldName, newName);
    return true;
}

bool FtpJob::RemoveFile(const QString& remoteName)
{
    if (!AllowedIn(QFtp::LoggedIn, "RemoveFile state error!"))
        return false;
    Record(m_ftp->remove(Wire(remoteName)), QFtp::Remove, remoteName);
    return true;
}

bool FtpJob::Raw(const QString& what, const QString& line)
{
    if (!AllowedIn(QFtp::LoggedIn, "Raw command state error!"))
        return false;
    Record(m_ftp->rawCommand(line), QFtp::RawCommand, what, line);
    return true;
}

// MDTM asks about what SIZE asks about, whatever SIZE answers: the two go
// together, a round trip a file.
bool FtpJob::AskSizeAndTime(const QString& also)
{
    if (!AllowedIn(QFtp::LoggedIn, "Raw command state error!"))
        return false;
    const QString name = Wire(m_remote_file);
    QStringList lines{QLatin1String("SIZE ") + name, QLatin1String("MDTM ") + name};
    m_lookahead_asked = also;
    if (!also.isEmpty())
        lines << QLatin1String("SIZE ") + Wire(also) << QLatin1String("MDTM ") + Wire(also);
    Record(m_ftp->rawCommands(lines), QFtp::RawCommand, QStringLiteral("SIZE"), QLatin1String("SIZE ") + name);
    return true;
}

void FtpJob::CloseConnection()
{
    bool abort = false;
    {
        QMutexLocker lock(&m_mutex);
        abort = m_abort_close;
    }
    DropEngine(abort);
    RemoveConnectTimer();
    if (abort) {
        SetError(QLatin1String(kAborted));
        SetLoginResult(false);
        FinishFile(false);
    }
}

bool FtpJob::OpenLocalFile(int cmdType)
{
    m_first_progress = true;
    m_upload_record_due = false;
    const QString cacheName = CacheName(m_trans_info.fileName, m_mac);
    if (cmdType == CT_UPLOAD) {
        m_file = new QFile(JoinLocal(m_trans_info.localDir, m_trans_info.fileName), m_ftp.get());
        // Stamped from the descriptor its bytes are read from: the record
        // names the file sent, whatever a link on its path leads to.
        errno = 0;
        const int fd = BROV::SourceStamp::openToRead(m_file->fileName(), m_source_stamp);
        if (fd < 0 || !m_file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            const int cause = errno != 0 ? errno : EIO;
            if (fd >= 0)
                ::close(fd);
            JOB_LOG(QStringLiteral("Upload open file error!"));
            // The system's words, as every method names an unreadable file.
            SetError(QStringLiteral("%1 %2: %3")
                         .arg(QLatin1String(kOpenFailed), m_file->fileName(),
                             QString::fromLocal8Bit(std::strerror(cause))),
                BROV::Failure::local(cause));
            return false;
        }
        // One transfer of this machine at a time sends into the remote
        // cache file: its record is held until the order ends.
        const QString key = UploadRecordKey();
        QString why;
        switch (UploadOrigins::Claim(m_upload_claim, key, &why)) {
        case BROV::PartialFile::Claimed: break;
        case BROV::PartialFile::Busy:
            SetError(QStringLiteral("%1 on %2 is being sent by another transfer.")
                         .arg(RemoteCachePath(), Config().stFtpSettings.strHost),
                QLatin1String(BROV::Failure::held));
            JOB_LOG(log_mask::errorText(ErrorText()));
            return false;
        default:
            SetError(QStringLiteral("Cannot hold the upload record %1: %2").arg(UploadOrigins::PathOf(key), why));
            JOB_LOG(log_mask::errorText(ErrorText()));
            return false;
        }
        // Appending continues the remote cache file only when it holds the
        // bytes of this very source; otherwise it is stored anew.
        const QFileInfo source(m_file->fileName());
        bool overwrite = m_trans_info.replace;
        if (!overwrite && !UploadOrigins::Matches(m_upload_claim, key, source, m_source_stamp)) {
            JOB_LOG(QStringLiteral("[Upload] remote cache file %1 does not hold this version of %2: stored anew")
                        .arg(key, source.absoluteFilePath()));
            overwrite = true;
        }
        if (overwrite)
            return StoreAnew();
        // It goes on after what the server holds of it.
        return AskCache(CacheQuery::Resume);
    }
    if (cmdType == CT_DOWNLOAD) {
        if (!OpenDownloadCache(m_trans_info.localDir, cacheName))
            return false;
        return GetFile(m_remote_file, m_file);
    }
    JOB_LOG(QStringLiteral("Not support type %1").arg(cmdType));
    return false;
}

bool FtpJob::StoreAnew()
{
    const QString key = UploadRecordKey();
    if (!UploadOrigins::Clear(m_upload_claim)) {
        SetError(QStringLiteral("Removing the upload record %1 failed.").arg(UploadOrigins::PathOf(key)));
        JOB_LOG(log_mask::errorText(ErrorText()));
        return false;
    }
    m_upload_record = UploadOrigins::Describe(key, QFileInfo(m_file->fileName()), m_source_stamp);
    m_upload_record_due = true;
    m_put_from = 0;
    m_put_reached = 0;
    m_put_started = true;
    return PutFile(m_file, CacheName(m_trans_info.fileName, m_mac), true);
}

bool FtpJob::AppendFrom(qint64 held)
{
    m_put_from = held;
    m_put_reached = held;
    m_put_started = true;
    return AppendFile(m_file, CacheName(m_trans_info.fileName, m_mac), held);
}

bool FtpJob::AskCache(CacheQuery why)
{
    m_cache_query = why;
    const QString cacheName = CacheName(m_trans_info.fileName, m_mac);
    if (!m_remote_listed)
        return Raw(QStringLiteral("CACHE"), QLatin1String("SIZE ") + Wire(cacheName));
    // A server without SIZE: the cache file's listing tells what it holds,
    // as the remote file's told the download.
    m_list_info.clear();
    return List(cacheName);
}

void FtpJob::CacheAnswered(bool listing, bool error)
{
    const int replyCode = m_ftp ? m_ftp->lastReplyCode() : 0;
    qint64 held = -2;
    if (error && IsMissingReply(replyCode)) {
        held = -1;
    } else if (listing && !error) {
        held = m_list_info.size() == 1 && m_list_info.first().isFile() ? m_list_info.first().size() : -1;
    } else if (!listing && !error) {
        bool ok = false;
        held = m_raw_text.trimmed().toLongLong(&ok);
        held = ok && held >= 0 ? held : -2;
    }
    JOB_LOG(QStringLiteral("[Upload] the server holds %1 bytes of %2%3")
                .arg(held)
                .arg(CacheName(m_trans_info.fileName, m_mac), listing ? QStringLiteral(" (by its listing)") : QString()));
    CacheHeld(held);
}

void FtpJob::CacheHeld(qint64 held)
{
    const CacheQuery why = m_cache_query;
    m_cache_query = CacheQuery::None;
    const qint64 size = m_file ? m_file->size() : -1;
    if (why == CacheQuery::Stored) {
        if (held == m_sent_size) {
            if (!Rename(CacheName(m_trans_info.fileName, m_mac), m_trans_info.fileName))
                FinishFile(false);
            return;
        }
        // Whatever it holds is no ground for a resume.
        UploadOrigins::Clear(m_upload_claim);
        SetError(QStringLiteral("The server holds %1 bytes of %2 after the upload of %3 bytes.")
                     .arg(held >= 0 ? QString::number(held) : held == -1 ? QStringLiteral("no") : QStringLiteral("unknown"),
                         CacheName(m_trans_info.fileName, m_mac))
                     .arg(m_sent_size));
        JOB_LOG(log_mask::errorText(ErrorText()));
        FinishFile(false);
        return;
    }
    if (why == CacheQuery::Resume) {
        // A server that kept none of what the last try sent it (the try
        // failed or it fell silent) has no room for more.
        qint64 from = 0, to = 0;
        if (UploadOrigins::LastTry(m_upload_claim, from, to) && KeptNone(held, from, to))
            return;
        // What it holds cannot be told, or is more than the file: stored anew.
        if (!(held >= 0 && held <= size ? AppendFrom(held) : StoreAnew()))
            FinishFile(false);
        return;
    }
    // After a put the server refused with a transient reply. One that kept
    // none of what it was sent may have been cut before the server stored a
    // byte: it goes on from there once more, and a full disk keeps none again.
    if (!m_put_repeated && held >= 0 && held <= m_put_from && held <= size && m_put_reached > m_put_from) {
        m_put_repeated = true;
        JOB_LOG(QStringLiteral("[Upload] %1 kept none of the last put: it goes on after byte %2 once more")
                    .arg(RemoteCachePath())
                    .arg(held));
        if (!AppendFrom(held))
            FinishFile(false);
        return;
    }
    if (KeptNone(held, m_put_from, m_put_reached))
        return;
    if (held > m_put_from && held < size && !m_put_resumed) {
        // It stored what came: the put goes on from there once, at once.
        // The next failure tells whether the server had room for more.
        m_put_resumed = true;
        JOB_LOG(QStringLiteral("[Upload] %1 goes on after byte %2").arg(RemoteCachePath()).arg(held));
        if (!AppendFrom(held))
            FinishFile(false);
        return;
    }
    FinishFile(false);
}

bool FtpJob::KeptNone(qint64 held, qint64 from, qint64 reached)
{
    if (held < 0 || held > from || reached <= from)
        return false;
    // It stored none of what it was sent: it had no room for it.
    const QString failure = ErrorText();
    SetError(QStringLiteral("No space left on the server: it stored none of the %1 bytes sent after byte %2 of %3.%4")
                 .arg(reached - from)
                 .arg(from)
                 .arg(RemoteCachePath(), failure.isEmpty() ? QString() : QLatin1Char(' ') + failure),
        QLatin1String(BROV::Failure::noSpace));
    JOB_LOG(log_mask::errorText(ErrorText()));
    DropRemoteCache();
    return true;
}

void FtpJob::DropRemoteCache()
{
    // What the server kept of a file it had no room for only takes the room
    // of the next, and one of a changed source is of two versions: it goes
    // with its record, and the order fails (a try would start from zero).
    // Named by its whole path: a check may have left the connection in
    // another folder.
    UploadOrigins::Clear(m_upload_claim);
    const QString cache = RemoteCachePath();
    JOB_LOG(QStringLiteral("[Upload] removing %1: %2").arg(cache, log_mask::errorText(ErrorText())));
    if (State() != QFtp::LoggedIn || !RemoveFile(cache))
        FinishFile(false);
}

// The cache file is opened as every received file is: from its folder's
// descriptor, never through a link, never waiting on a fifo, written only
// while it is a regular file with one link (anything else under its name is
// removed and a new file made), and held locked by this transfer alone until
// it has its final name or the order ends.
bool FtpJob::OpenDownloadCache(const QString& folderPath, const QString& name)
{
    const QString path = JoinLocal(folderPath, name);
    const auto failedAt = [&](const QString& at, const QString& why, int cause = 0) {
        SetError(QStringLiteral("%1 %2: %3").arg(QLatin1String(kOpenFailed), at, why),
            cause != 0 ? BROV::Failure::local(cause) : QString());
        JOB_LOG(QStringLiteral("Download open file error! %1").arg(log_mask::errorText(ErrorText())));
        return false;
    };
    const auto failed = [&](const QString& why, int cause = 0) { return failedAt(path, why, cause); };
    // A name the disk does not take fails naming the file, not its cache.
    const auto refused = [&](const BROV::FolderFd& folder, int cause) {
        const QString text = BROV::BrovBase::diskNameRefusal(folder, m_local_file, cause);
        if (text.isEmpty())
            return false;
        SetError(text, QLatin1String(BROV::Failure::name));
        JOB_LOG(QStringLiteral("Download open file error! %1").arg(log_mask::errorText(ErrorText())));
        return true;
    };
    // The user's own folder, made when missing (named as such when it
    // cannot be: a file in its place is the user's, not the cache's).
    int error = 0;
    const BROV::FolderFd folder = BROV::FolderFd::openPath(folderPath, true, &error);
    if (!folder.isOpen())
        return failedAt(folderPath, QString::fromLocal8Bit(std::strerror(error)), error);
    QString why;
    switch (m_cache.claim(folder, name, true, &why, &error)) {
    case BROV::PartialFile::Claimed: break;
    case BROV::PartialFile::Busy:
        SetError(QStringLiteral("%1 is being written by another transfer.").arg(path),
            QLatin1String(BROV::Failure::held));
        JOB_LOG(log_mask::errorText(ErrorText()));
        return false;
    default: return refused(folder, error) ? false : failed(why, error);
    }
    // One writer per final name, whatever the method (after the cache, so
    // that a second download by FTP names the cache it found held).
    switch (m_name_hold.claim(folder, m_trans_info.fileName, m_local_file, &why, &error)) {
    case BROV::PartialFile::Claimed: break;
    case BROV::PartialFile::Busy:
        SetError(why, QLatin1String(BROV::Failure::held));
        JOB_LOG(log_mask::errorText(ErrorText()));
        ReleaseClaims();
        return false;
    default: ReleaseClaims(); return refused(folder, error) ? false : failed(why);
    }

    const qint64 kept = m_cache.size();
    bool startOver = m_trans_info.replace;
    if (!startOver && kept > 0) {
        // Without a record only a cache from a server that gives no time
        // may go on (by its size alone).
        qint64 size = -1;
        qint64 time = -1;
        const bool recorded = m_cache.readOrigin(size, time);
        startOver = kept > m_remote_size
            || (recorded ? size != m_remote_size || time != m_origin_time : m_origin_time != -1);
        if (startOver)
            JOB_LOG(QStringLiteral("[DownLoad] cache file %1 holds another version of %2: started anew")
                        .arg(path, m_remote_file));
    }
    errno = 0;
    if (startOver && !m_cache.empty(why))
        return failed(why, errno);
    errno = 0;
    if (!m_cache.writeOrigin(m_remote_size, m_origin_time)) {
        const int cause = errno;
        SetError(QStringLiteral("Writing %1 failed%2")
                     .arg(BROV::PartialFile::originPath(path),
                         cause != 0 ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(cause))
                                    : QStringLiteral(".")),
            cause != 0 ? BROV::Failure::local(cause) : QString());
        JOB_LOG(log_mask::errorText(ErrorText()));
        return false;
    }
    const QString cause = OpenCacheFile(path, startOver ? 0 : FtpJob::kResumeOverlapBytes);
    return cause.isEmpty() || failed(cause);
}

// The engine writes through a descriptor of its own on the held file and
// resumes at its size, less the overlap it fetches again to compare.
QString FtpJob::OpenCacheFile(const QString& path, qint64 overlap)
{
    const int fd = ::fcntl(m_cache.fd(), F_DUPFD_CLOEXEC, 0);
    auto* file = new ResumeCheckFile(path, m_ftp.get(), overlap);
    m_file = file;
    if (fd < 0 || !file->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        const int cause = errno;
        if (fd >= 0)
            ::close(fd);
        return QString::fromLocal8Bit(std::strerror(cause));
    }
    return QString();
}

QString FtpJob::RemoteCachePath() const
{
    return (QStringList() << QString() << m_dirs << CacheName(m_trans_info.fileName, m_mac)).join(QLatin1Char('/'));
}

QString FtpJob::UploadRecordKey() const
{
    return UploadRecordKeyIn(m_dirs);
}

QString FtpJob::UploadRecordKeyIn(const QStringList& dirs) const
{
    const BrovFtpSettings ftp = Config().stFtpSettings;
    return QStringLiteral("ftp://%1@%2:%3%4")
        .arg(ftp.strUser, ftp.strHost)
        .arg(s_controlPort.load())
        .arg((QStringList() << QString() << dirs << CacheName(m_trans_info.fileName, m_mac)).join(QLatin1Char('/')));
}

FtpJob::SentHere FtpJob::LocalSinceUpload() const
{
    // Before PrepareTransfer: the remote folders from the order itself.
    const QString key = UploadRecordKeyIn(m_trans_info.remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts));
    const BROV::SourceStamp sent = UploadOrigins::LastUploaded(key, QFileInfo(m_local_file));
    if (sent.size < 0)
        return SentHere::Unknown;
    // Its version, not its device and inode: the disk it is on may have
    // been plugged in again since.
    return sent.sameVersion(BROV::SourceStamp::of(m_local_file)) ? SentHere::Unchanged : SentHere::Changed;
}

// A download names its file by its whole path: no folder is entered. An
// upload stores into its folder, entered unless the connection is in it
// already (what an earlier order left: the session's own knowledge), by one
// CWD to its whole path, or where that fails level by level from the root,
// making what is missing.
void FtpJob::PrepareTransfer()
{
    m_dir_index = -1;
    m_dirs = m_trans_info.remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString target = QLatin1Char('/') + m_dirs.join(QLatin1Char('/'));
    if (m_trans_info.cmdType == CT_DOWNLOAD || m_cwd == target) {
        m_cwd_trusted = m_trans_info.cmdType == CT_UPLOAD;
        FolderReady();
        return;
    }
    m_entering = true;
    if (!CdDir(target))
        FinishFile(false);
}

void FtpJob::FolderReady()
{
    if (std::exchange(m_refolding, false)) {
        // Made again: the file goes there anew (its cache went with the folder).
        if (!m_file || !StoreAnew())
            FinishFile(false);
        return;
    }
    const int mode = Config().stFtpSettings.nTransferMode;
    const bool started = m_trans_mode != mode ? SetTransMode(mode) : OpenLocalFile(m_trans_info.cmdType);
    if (!started)
        FinishFile(false);
}

void FtpJob::ProbeFolder(DirProbe why)
{
    m_dir_probe = why;
    JOB_LOG(QStringLiteral("check folder %1").arg(m_remote_file));
    if (!CdDir(m_remote_file))
        FinishFile(false);
}

void FtpJob::FolderProbed(bool isFolder)
{
    const DirProbe why = m_dir_probe;
    m_dir_probe = DirProbe::None;
    if (isFolder) {
        JOB_LOG(QStringLiteral("[Upload] remote file %1 is dir, fail immediately.").arg(m_remote_file));
        SetError(QLatin1String(kRemoteIsDir), BROV::Failure::local(EISDIR));
        m_server_verdict = true;
        // An upload's cache file could never take the folder's name.
        if (why == DirProbe::Renamed)
            DropRemoteCache();
        else
            FinishFile(false);
        return;
    }
    switch (why) {
    case DirProbe::Missing:
        JOB_LOG(QStringLiteral("[DownLoad] remote file %1 not exist, fail immediately.").arg(m_remote_file));
        SetError(QLatin1String(kRemoteMissing), BROV::Failure::local(ENOENT));
        m_server_verdict = true;
        FinishFile(false);
        break;
    case DirProbe::Listing:
        JOB_LOG(QStringLiteral("list file %1").arg(m_remote_file));
        if (!List(m_remote_file))
            FinishFile(false);
        break;
    default: FinishFile(false); break; // the rename's own failure stands
    }
}

// ---------------------------------------------------------------------------
// Slots

void FtpJob::slotConnect()
{
    const BrovFtpSettings settings = Config().stFtpSettings;
    if (State() == QFtp::Connected) {
        if (!m_connect_timer) {
            m_connect_timer = std::make_unique<QTimer>();
            connect(m_connect_timer.get(), &QTimer::timeout, this, &FtpJob::SlotConnectTimeout);
            m_connect_timer->start(s_loginTimeoutMs);
        }
        if (!Login(settings.strUser, settings.strPassword)) {
            RemoveConnectTimer();
            SetLoginResult(false);
        }
        return;
    }
    Connect(settings.strHost);
}

void FtpJob::slotClose()
{
    CloseConnection();
}

void FtpJob::SlotConnectTimeout()
{
    JOB_LOG(QStringLiteral("FTP connectToHost timeout!"));
    RemoveConnectTimer();
    SetError(QLatin1String(kLoginTimedOut), QLatin1String(BROV::Failure::timedOut));
    // No late log-in may follow the failure the owner is told about.
    DropEngine(true);
    SetLoginResult(false);
}

void FtpJob::SlotCommandTimeout()
{
    if (!m_order_running)
        return;
    JOB_LOG(QStringLiteral("FTP command timed out after %1 ms, %2").arg(m_command_timer->interval()).arg(ToString()));
    // A download this end broke off for its own write (a full disk) fails
    // for that, whether or not the server answered the break (pure-ftpd
    // does not): it is no server's silence.
    const QString local = m_ftp ? m_ftp->pendingTransferError() : QString();
    const QString localFailure = local.isEmpty() ? QString() : LocalWriteFailure(local);
    if (!localFailure.isEmpty())
        SetError(QStringLiteral("%1: %2").arg(m_local_file, local), localFailure);
    else
        SetError(QLatin1String(kTimedOut), QLatin1String(BROV::Failure::timedOut));
    DropEngine(true);
    FinishFile(false);
}

void FtpJob::SlotTransferBrokenHere(const QString& reason)
{
    // Broken off for this end's own write (a full disk): the server has a
    // moment to answer the break, not the whole command bound (pure-ftpd
    // never answers it). The bound then fails the file for the write.
    if (!m_order_running || !m_command_timer || LocalWriteFailure(reason).isEmpty())
        return;
    m_command_timer->start(qMin(kLocalBreakGraceMs, s_commandTimeoutMs.load()));
}

void FtpJob::SlotFtpStateChanged(int state)
{
    const int old = State();
    if (state == QFtp::Unconnected && state != old) {
        JOB_LOG(QStringLiteral("Ftp disconnect, state %1 changed to Unconnected").arg(old));
        if (old == QFtp::Connecting || old == QFtp::Connected) {
            // The engine tells why only after this: the connect or log-in
            // command fails with the cause right behind the state change and
            // reports the outcome with it (the owner reads the reason as soon
            // as it wakes). One that has not reported by then is ended here.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!m_connect_timer)
                        return;
                    SetError(m_ftp && m_ftp->error() != QFtp::NoError ? EngineError()
                                                                       : QLatin1String(kConnectionLost));
                    RemoveConnectTimer();
                    SetLoginResult(false);
                },
                Qt::QueuedConnection);
        } else if (old == QFtp::LoggedIn) {
            // The engine tells why only after this: the command that was
            // running fails with the cause right behind the state change and
            // ends the order. One that is still running then ends here.
            const quint64 order = m_order_serial;
            QMetaObject::invokeMethod(
                this,
                [this, order] {
                    if (!m_order_running || order != m_order_serial)
                        return;
                    SetError(m_ftp && m_ftp->error() != QFtp::NoError ? EngineError()
                                                                       : QLatin1String(kConnectionLost),
                        QLatin1String(m_order_answered ? BROV::Failure::lost : BROV::Failure::unanswered));
                    FinishFile(false);
                },
                Qt::QueuedConnection);
        }
    }
    QMutexLocker lock(&m_mutex);
    m_state = state;
}

void FtpJob::SlotTransferProgress(qint64 done, qint64 total)
{
    ArmCommandTimer();
    // Where the transfer's bytes began and how far they got, whatever ends
    // it: what it moved is the run's.
    if (m_ftp) {
        QMutexLocker lock(&m_mutex);
        if (!m_spans.isEmpty())
            m_spans.last() = {m_ftp->transferStart(), done};
    }
    if (total > 0)
        MayWantNext(total - done);
    if (m_trans_info.cmdType == CT_UPLOAD)
        m_put_reached = std::max(m_put_reached, done);
    // The server took the fresh put: the remote cache file now holds this
    // source's bytes.
    if (m_upload_record_due && done > 0) {
        m_upload_record_due = false;
        if (!UploadOrigins::Write(m_upload_claim, m_upload_record))
            JOB_LOG(QStringLiteral("[Upload] cannot keep the source of %1; a broken upload starts anew")
                        .arg(m_upload_record.value(QStringLiteral("cache")).toString()));
    }
    if (!m_pRate || !m_pDone || !m_pTotal || !m_pStatus)
        return;
    const qint64 now = Now();
    if (m_first_progress) {
        m_last_tick = now;
        m_rate_done = done;
        m_pDone->store(done);
        m_pTotal->store(total);
        m_pStatus->store(SS_HANDED_OVER);
        if (done != 0)
            m_first_progress = false;
        return;
    }
    // The counters follow every report; the rate is measured over a second
    // or more.
    if (done >= m_pDone->load()) {
        m_pDone->store(done);
        m_pTotal->store(total);
    }
    const qint64 elapsed = now - m_last_tick;
    if (elapsed < 1000 || done == 0 || done < m_rate_done)
        return;
    const double rate = double(done - m_rate_done) * 1000.0 * 8.0 / double(elapsed) / 1024.0 / 1024.0;
    m_pRate->store(rate);
    JOB_LOG(
        QStringLiteral("File %1 cur %2 total %3 rate %4").arg(m_trans_info.fileName).arg(done).arg(total).arg(rate));
    m_last_tick = now;
    m_rate_done = done;
}

void FtpJob::SlotRawReply(int code, const QString& text)
{
    m_raw_code = code;
    m_raw_text = text;
    m_raw_replies.append({code, text});
}

void FtpJob::SlotListInfo(const QUrlInfo& info)
{
    // Only "exactly one entry" matters: a server that floods the listing
    // cannot make the job hold more than two.
    if (m_list_info.size() < 2)
        m_list_info.append(info);
}

void FtpJob::slotTransfer(FtpTransInfo info)
{
    m_queue.push_back(std::move(info));
    TakeNextOrder();
}

QString FtpJob::RemoteFileOf(const FtpTransInfo& info)
{
    // By the one rule of every method; a path it refuses is never asked for.
    RemotePath remote;
    return RemoteTaskPath(info.cmdType == CT_UPLOAD, info.remoteDir, info.fileName, remote).isEmpty() ? remote.path()
                                                                                                    : QString();
}

QString FtpJob::LookaheadPath() const
{
    if (m_queue.empty() || m_queue.front().cmdType != CT_DOWNLOAD)
        return QString();
    FtpTransInfo next = m_queue.front();
    next.localDir = NormalizePath(next.localDir);
    next.remoteDir = NormalizePath(next.remoteDir);
    // A name the intake refuses is never sent.
    if (!BROV::BrovBase::transferRefusal(false, next.fileName, {next.localDir, next.remoteDir}).isEmpty())
        return QString();
    return RemoteFileOf(next);
}

void FtpJob::BeginOrder(FtpTransInfo info)
{
    // What the last recheck learned of this order's remote file, if it is
    // this order's.
    const QString lookaheadPath = std::exchange(m_lookahead_path, QString());
    const QList<QPair<int, QString>> lookahead = std::exchange(m_lookahead_replies, {});
    m_list_info.clear();
    info.localDir = NormalizePath(info.localDir);
    // The remote side by the one rule of every method: a name that is not
    // sent as it is is refused below, before anything is asked.
    RemotePath remote;
    QString refusal = RemoteTaskPath(info.cmdType == CT_UPLOAD, info.remoteDir, info.fileName, remote);
    if (refusal.isEmpty())
        info.remoteDir = remote.folder;
    {
        QMutexLocker lock(&m_mutex);
        m_trans_info = info;
    }
    m_dir_probe = DirProbe::None;
    m_entering = false;
    m_order_running = true;
    m_order_answered = false;
    ++m_order_serial;
    // Nothing of the last order's failure describes this one.
    SetError(QString());
    {
        QMutexLocker lock(&m_mutex);
        m_skipped = false;
        m_spans.clear();
    }
    m_remote_size = -1;
    m_origin_time = -1;
    m_remote_stamp = BROV::SourceStamp();
    m_remote_listed = false;
    m_listed_time = -1;
    m_rechecking = false;
    m_get_failed = false;
    m_upload_record_due = false;
    m_cache_query = CacheQuery::None;
    m_put_resumed = false;
    m_put_repeated = false;
    m_cwd_trusted = false;
    m_refolding = false;
    m_close_asked = false;
    m_put_started = false;
    m_order_unbegun = false;
    m_want_told = false;
    // The counters count this order from here.
    if (m_pRate && m_pDone && m_pTotal && m_pStatus) {
        m_pRate->store(0.0);
        m_pDone->store(0);
        m_pTotal->store(0);
        m_pStatus->store(0);
    }
    emit SigOrderBegun(info.order);

    if (!isValid()) {
        JOB_LOG(QStringLiteral("FTP is not valid now"));
        m_order_unbegun = true;
        SetError(QLatin1String(kNotValid), QLatin1String(BROV::Failure::unanswered));
        FinishFile(false);
        return;
    }
    m_local_file = JoinLocal(info.localDir, info.fileName);
    m_remote_file = remote.path();

    // A name no local file is given (a line break in it, say), here or in
    // a folder on either side, is refused with the reason every method
    // gives, before anything is asked of the server.
    if (refusal.isEmpty())
        refusal = BROV::BrovBase::transferRefusal(
            info.cmdType == CT_UPLOAD, info.fileName, {info.localDir, info.remoteDir});
    const QFileInfo local(m_local_file);
    if (!refusal.isEmpty()) {
        JOB_LOG(refusal);
        SetError(refusal, QLatin1String(BROV::Failure::name));
        FinishFile(false);
    } else if (local.isDir()) {
        JOB_LOG(QStringLiteral("[Download] localFile %1 is dir, fail immediately.").arg(m_local_file));
        SetError(QLatin1String(kLocalIsDir), BROV::Failure::local(EISDIR));
        FinishFile(false);
    } else if (info.cmdType == CT_DOWNLOAD && info.verify == QLatin1String("false") && local.exists()
        && !info.replace) {
        if (NameFreeToKeep()) {
            JOB_LOG(QStringLiteral("[Download] localFile %1 exist, not verify, finish immediately.").arg(m_local_file));
            if (m_pTotal)
                m_pTotal->store(local.size());
            FinishSkipped();
        }
    } else if (info.cmdType == CT_UPLOAD && !local.exists()) {
        JOB_LOG(QStringLiteral("[Upload] localFile %1 not exist, fail immediately.").arg(m_local_file));
        SetError(QLatin1String(kLocalMissing), BROV::Failure::local(ENOENT));
        FinishFile(false);
    } else {
        // SIZE answers alike on every common server (LIST of a path is split
        // at blanks by some); it needs the binary type.
        JOB_LOG(QStringLiteral("check file %1").arg(m_remote_file));
        if (lookaheadPath == m_remote_file && lookahead.size() == 2) {
            // Asked with the last file's recheck, before this file's RETR.
            JOB_LOG(QStringLiteral("%1 was checked with the file before it").arg(m_remote_file));
            m_order_answered = true;
            RawFinished(FtpCommandRecord{QFtp::RawCommand, QStringLiteral("SIZE"), QString()}, false, lookahead);
        } else if (!Raw(QStringLiteral("TYPE"), QStringLiteral("TYPE I")) || !AskSizeAndTime()) {
            FinishFile(false);
        }
    }
}

// ---------------------------------------------------------------------------
// The command state machine

void FtpJob::SlotCommandFinish(int id, bool error)
{
    FtpCommandRecord record;
    // The replies of this command only (raw commands run one at a time).
    const QList<QPair<int, QString>> rawReplies = std::exchange(m_raw_replies, {});
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_commands.constFind(id);
        if (it == m_commands.constEnd())
            return;
        record = it.value();
    }
    ArmCommandTimer();
    // The server answered this order's command (an error reply is an
    // answer too, but for the 421 of a server that closes the connection).
    const bool answered = m_order_running && State() == QFtp::LoggedIn
        && (!error || (m_ftp && m_ftp->lastReplyCode() != 421));

    switch (record.command) {
    case QFtp::ConnectToHost:
        if (!error) {
            JOB_LOG(QStringLiteral("Connect success."));
            const BrovFtpSettings settings = Config().stFtpSettings;
            if (!Login(settings.strUser, settings.strPassword)) {
                RemoveConnectTimer();
                SetLoginResult(false);
            }
        } else {
            RemoveConnectTimer();
            JOB_LOG(QStringLiteral("Connect falied."));
            SetError(EngineError());
            SetLoginResult(false);
        }
        break;
    case QFtp::Login:
        RemoveConnectTimer();
        // A server that accepted the user but refused "OPTS UTF8 ON" has
        // still logged us in.
        if (!error || State() == QFtp::LoggedIn) {
            JOB_LOG(QStringLiteral("Login success."));
            if (error)
                JOB_LOG(QStringLiteral("UTF-8 names not confirmed: %1").arg(log_mask::peerWords(EngineError())));
            SetLoginResult(true);
        } else {
            JOB_LOG(QStringLiteral("Login failed."));
            SetError(EngineError());
            SetLoginResult(false);
        }
        break;
    case QFtp::Cd:
        // Where the connection is now: known after a CWD that went well.
        m_cwd = error ? QString() : FolderAfter(record.first);
        if (!m_order_running)
            break;
        if (m_dir_probe != DirProbe::None) {
            FolderProbed(!error);
        } else if (m_entering) {
            m_entering = false;
            if (!error) {
                FolderReady();
            } else if (!CdDir(QStringLiteral("/"))) {
                // Not there (yet): made level by level from the root.
                FinishFile(false);
            }
        } else if (!error) {
            NextFolderLevel();
        } else {
            JOB_LOG(QStringLiteral("CdDir falied."));
            FolderNotEntered(record.first);
            FinishFile(false);
        }
        break;
    case QFtp::Mkdir:
        if (!m_order_running)
            break;
        if (!error) {
            if (!CdDir(m_dirs.value(m_dir_index)))
                FinishFile(false);
        } else {
            JOB_LOG(QStringLiteral("Mkdir falied."));
            SetError(EngineError());
            FinishFile(false);
        }
        break;
    case QFtp::SetTransferMode:
        if (!m_order_running)
            break;
        if (!error) {
            m_trans_mode = Config().stFtpSettings.nTransferMode;
            if (!OpenLocalFile(m_trans_info.cmdType))
                FinishFile(false);
        } else {
            JOB_LOG(QStringLiteral("SetTransferMode falied."));
            SetError(EngineError());
            FinishFile(false);
        }
        break;
    case QFtp::List:
        if (m_order_running && m_cache_query != CacheQuery::None)
            CacheAnswered(true, error);
        else if (m_order_running)
            ListFinished(error);
        break;
    case QFtp::RawCommand:
        if (m_order_running)
            RawFinished(record, error, rawReplies);
        break;
    case QFtp::Get:
    case QFtp::Put:
        if (!m_order_running)
            break;
        if (!error && record.command == QFtp::Get) {
            StartEarlySync();
            RecheckRemote();
        } else if (!error) {
            TransferFinished();
        } else if (record.command == QFtp::Get && State() == QFtp::LoggedIn) {
            // A remote file cut short or replaced may be why: it is looked
            // at again, and named when it changed.
            JOB_LOG(QStringLiteral("Transfer file failed."));
            // The engine's words for its own failed write name no file.
            const QString engineError = EngineError();
            const QString localFailure = LocalWriteFailure(engineError);
            if (localFailure.isEmpty())
                SetError(engineError);
            else
                SetError(QStringLiteral("%1: %2").arg(m_local_file, engineError), localFailure);
            m_get_failed = true;
            RecheckRemote();
        } else {
            JOB_LOG(QStringLiteral("Transfer file failed."));
            // A source cut short (or otherwise written) is the reason.
            const QString changed = record.command == QFtp::Put
                ? m_source_stamp.changeTo(BROV::SourceStamp::of(m_local_file), m_local_file)
                : QString();
            if (!changed.isEmpty()) {
                FailChanged(changed, true);
                break;
            }
            const int reply = m_ftp ? m_ftp->lastReplyCode() : 0;
            const bool put = record.command == QFtp::Put;
            const bool noSpace = put && m_ftp && IsNoSpaceReply(reply, m_ftp->lastReplyText());
            // A server's "local file" is its own disk: said as the server's
            // (a 426 is the cut this end tells).
            if (noSpace && reply != 426)
                SetError(QString::fromLatin1(kServerCannotWrite).arg(m_ftp->lastReplyText().trimmed()),
                    QLatin1String(BROV::Failure::noSpace));
            else
                SetError(EngineError(), noSpace ? QLatin1String(BROV::Failure::noSpace) : QString());
            if (noSpace) {
                DropRemoteCache();
            } else if (put && reply / 100 == 5 && m_cwd_trusted && State() == QFtp::LoggedIn) {
                // The folder the session remembers may be gone from the
                // server since its last file: entered again, or made.
                JOB_LOG(QStringLiteral("[Upload] %1 refused in %2: its folder is entered again").arg(record.first, m_cwd));
                m_cwd_trusted = false;
                m_cwd.clear();
                m_refolding = true;
                m_entering = true;
                m_dir_index = -1;
                if (!CdDir(QLatin1Char('/') + m_dirs.join(QLatin1Char('/'))))
                    FinishFile(false);
            } else if (put && reply / 100 == 4 && reply != 421 && State() == QFtp::LoggedIn) {
                // A refusal in other words: what the server kept tells.
                if (!AskCache(CacheQuery::Failed))
                    FinishFile(false);
            } else {
                FinishFile(false);
            }
        }
        break;
    case QFtp::Remove:
        // Only a partial refused for space, or of a changed source, is
        // removed; the order fails with its reason whatever DELE answers.
        if (!m_order_running)
            break;
        if (error)
            JOB_LOG(QStringLiteral("[Upload] removing %1 failed: %2").arg(record.first, log_mask::peerWords(EngineError())));
        FinishFile(false);
        break;
    case QFtp::Rename:
        if (!m_order_running)
            break;
        if (!error) {
            JOB_LOG(QStringLiteral("[Upload] rename remote file %1 to %2 success.").arg(record.first, record.second));
            // Some servers change a blank at a name's ends (pure-ftpd: into
            // "_") and still say the rename went well: such a name is looked
            // for under its own name.
            if (BlankAtEnds(m_trans_info.fileName)) {
                if (!Raw(QStringLiteral("NAMED"), QLatin1String("SIZE ") + Wire(m_remote_file)))
                    FinishFile(false);
                break;
            }
            Uploaded();
        } else {
            SetError(EngineError());
            JOB_LOG(QStringLiteral("[Upload] rename remote file %1 to %2 falied, err %3")
                        .arg(record.first, record.second, log_mask::peerWords(ErrorText())));
            // A folder of that name is the likely cause (no CWD asked it
            // before: it costs a command a file).
            if (State() == QFtp::LoggedIn)
                ProbeFolder(DirProbe::Renamed);
            else
                FinishFile(false);
        }
        break;
    default: break;
    }
    if (answered)
        m_order_answered = true;

    QMutexLocker lock(&m_mutex);
    m_commands.remove(id);
}

void FtpJob::ListFinished(bool error)
{
    const int replyCode = m_ftp ? m_ftp->lastReplyCode() : 0;
    JOB_LOG(QStringLiteral("List %1 with status %2").arg(m_remote_file).arg(error ? 1 : 0));
    if (error && !IsMissingReply(replyCode)) {
        JOB_LOG(QStringLiteral("List falied."));
        SetError(EngineError());
        FinishFile(false);
        return;
    }
    if (error)
        m_list_info.clear(); // "no such file": an empty listing

    if (m_list_info.size() != 1) {
        RemoteChecked(false, -1, -1, -1);
        return;
    }
    JOB_LOG(QStringLiteral("List %1 with m_list_info size %2").arg(m_remote_file).arg(m_list_info.size()));
    const QUrlInfo& remote = m_list_info.first();
    // A listing tells the time to the minute at best: MDTM's seconds where
    // the server has it.
    m_remote_size = remote.size();
    m_listed_time = remote.lastModified().toMSecsSinceEpoch();
    if (!Raw(QStringLiteral("MDTM"), QLatin1String("MDTM ") + Wire(m_remote_file)))
        FinishFile(false);
}

bool FtpJob::SizeRefusedForNow(const QString& path, int code, const QString& text)
{
    if (code / 100 != 4)
        return false;
    SetError(QStringLiteral("The FTP server did not tell the size of %1 now: %2").arg(path, text.trimmed()),
        BROV::Failure::ftpReply(code));
    JOB_LOG(QStringLiteral("SIZE of %1 answered %2: the try fails").arg(path).arg(code));
    FinishFile(false);
    return true;
}

void FtpJob::RawFinished(const FtpCommandRecord& record, bool error, const QList<QPair<int, QString>>& replies)
{
    const int replyCode = m_ftp ? m_ftp->lastReplyCode() : 0;
    if (record.first == QLatin1String("ALIVE")) {
        // The order's failure stands as it was told; a close instead of an
        // answer makes it the connection's.
        FinishFile(false);
        return;
    }
    if (record.first == QLatin1String("TYPE")) {
        if (error) {
            SetError(EngineError());
            JOB_LOG(QStringLiteral("TYPE I falied: %1").arg(log_mask::peerWords(ErrorText())));
            FinishFile(false);
        }
        return;
    }
    if (record.first == QLatin1String("SIZE")) {
        // The next order's answers, where its check rode on this one (all
        // four answered: a refused line leaves the rest unheard).
        const QString asked = std::exchange(m_lookahead_asked, QString());
        QList<QPair<int, QString>> answers = replies;
        if (!asked.isEmpty()) {
            if (answers.size() == 4) {
                m_lookahead_path = asked;
                m_lookahead_replies = answers.mid(2);
            }
            answers = answers.mid(0, 2);
        }
        // SIZE's reply, then MDTM's (which a refused SIZE leaves unheard).
        const bool sizeError = answers.isEmpty() || answers.first().first / 100 != 2;
        const int sizeCode = answers.isEmpty() ? replyCode : answers.first().first;
        if (!sizeError && answers.size() < 2) {
            // The connection ended before MDTM was answered.
            SetError(EngineError());
            FinishFile(false);
            return;
        }
        bool ok = false;
        const qint64 size = sizeError ? -1 : answers.first().second.trimmed().toLongLong(&ok);
        JOB_LOG(QStringLiteral("Size of %1: %2 %3").arg(m_remote_file).arg(sizeCode).arg(size));
        if (sizeError && SizeRefusedForNow(m_remote_file, sizeCode, answers.isEmpty() ? QString() : answers.first().second))
            return;
        if (sizeError && IsMissingReply(sizeCode)) {
            // No such file, or a folder, which a download is told apart.
            if (m_trans_info.cmdType == CT_DOWNLOAD && !m_rechecking)
                ProbeFolder(DirProbe::Missing);
            else
                RemoteChecked(false, -1, -1, -1);
        } else if (m_rechecking && (!ok || size < 0)) {
            if (!m_get_failed)
                SetError(EngineError());
            JOB_LOG(QStringLiteral("SIZE of %1 after the download failed: %2")
                        .arg(m_remote_file, log_mask::errorText(ErrorText())));
            FinishFile(false);
        } else if (!ok || size < 0) {
            // A server without SIZE: its listing of the path has to do, once
            // the path is known to be no folder (whose content it lists).
            m_remote_listed = true;
            ProbeFolder(DirProbe::Listing);
        } else {
            m_remote_size = size;
            TimeAnswered(answers.at(1).first / 100 != 2, answers.at(1).first, answers.at(1).second);
        }
        return;
    }
    if (record.first == QLatin1String("CACHE")) {
        if (error && SizeRefusedForNow(RemoteCachePath(), replyCode, m_raw_text))
            return;
        CacheAnswered(false, error);
        return;
    }
    if (record.first == QLatin1String("NAMED")) {
        if (error && SizeRefusedForNow(m_remote_file, replyCode, m_raw_text))
            return;
        bool ok = false;
        const qint64 size = error ? -1 : m_raw_text.trimmed().toLongLong(&ok);
        if ((ok && size == m_sent_size) || (error && !IsMissingReply(replyCode))) {
            // (A server without SIZE cannot be asked.)
            Uploaded();
            return;
        }
        SetError(QStringLiteral("%1 is not on the server under its name after its upload: the server changes a blank "
                                "at the start or end of a name.")
                     .arg(m_remote_file),
            QLatin1String(BROV::Failure::name));
        JOB_LOG(log_mask::errorText(ErrorText()));
        FinishFile(false);
        return;
    }
    if (record.first == QLatin1String("MDTM"))
        TimeAnswered(error, replyCode, m_raw_text);
}

void FtpJob::TimeAnswered(bool error, int replyCode, const QString& text)
{
    // A server without MDTM gives no time: verification then always
    // transfers, and a resume trusts the size alone. A time before 1970 is
    // a time (negative).
    const qint64 time = error ? -1 : ParseMdtm(text);
    JOB_LOG(QStringLiteral("Time of %1: %2 %3").arg(m_remote_file).arg(replyCode).arg(time));
    // Without either, the listing's time (minutes) serves the
    // verification only.
    if (time == -1 && m_remote_listed)
        RemoteChecked(true, m_remote_size, m_listed_time, -1);
    else
        RemoteChecked(true, m_remote_size, time, time);
}

void FtpJob::RemoteChecked(bool exists, qint64 size, qint64 time, qint64 originTime)
{
    const BROV::SourceStamp found = exists ? BROV::SourceStamp::remote(size, time) : BROV::SourceStamp();
    if (m_rechecking) {
        RemoteRechecked(found);
        return;
    }
    m_remote_stamp = found;
    m_remote_size = exists ? size : -1;
    m_origin_time = originTime;
    const bool upload = m_trans_info.cmdType == CT_UPLOAD;
    if (!exists) {
        if (!upload) {
            JOB_LOG(QStringLiteral("[DownLoad] remote file %1 not exist, fail immediately.").arg(m_remote_file));
            SetError(QLatin1String(kRemoteMissing), BROV::Failure::local(ENOENT));
            FinishFile(false);
        } else {
            PrepareTransfer();
        }
        return;
    }

    const QFileInfo local(m_local_file);
    // Whole seconds on both sides, as MDTM (and the UDT server) tell them:
    // a copy made with its time (cp -p, or by another method that keeps the
    // milliseconds) is of the remote's second. Time 0 is a time.
    qint64 localNs = 0;
    const bool localTimed = BROV::FileTime::of(m_local_file, localNs);
    const qint64 localTime = BROV::FileTime::seconds(localNs);
    const bool timeKnown = time != -1;
    const qint64 remoteTime = timeKnown ? BROV::FileTime::seconds(time * 1000000) : -1;
    const auto skip = [&](const QString& line) {
        JOB_LOG(line.arg(m_remote_file));
        if (m_pTotal)
            m_pTotal->store(local.size());
        FinishSkipped();
    };

    if (upload) {
        if (m_trans_info.verify == QLatin1String("false")) {
            if (!m_trans_info.replace)
                skip(QStringLiteral("[Upload] remote file %1 exist, not verify, finish immediately."));
            else
                PrepareTransfer();
        } else if (const SentHere sent = LocalSinceUpload(); sent == SentHere::Changed) {
            // This machine sent another version of the file to that name:
            // sizes and times cannot tell it from the one sent.
            JOB_LOG(QStringLiteral("[Upload] %1 changed since its last upload here: sent again").arg(m_local_file));
            PrepareTransfer();
        } else if (sent == SentHere::Unchanged && local.size() == size) {
            // This very version went to that name from here, and the remote
            // has its size: the server's time (whole seconds) would not tell
            // an upload in the second the file was written.
            skip(QStringLiteral("[Upload] remote file %1 is this machine's last upload of it, finish immediately."));
        } else if (timeKnown && localTimed && local.size() == size && localTime <= remoteTime) {
            skip(QStringLiteral("[Upload] remote file %1 exist,fileattr verify success, finish immediately."));
        } else {
            PrepareTransfer();
        }
        return;
    }
    // A downloaded file carries the remote's time from its download: one of
    // another time (written here later, or a remote changed since) is not
    // taken as current.
    if (timeKnown && localTimed && local.size() == size && localTime == remoteTime) {
        if (NameFreeToKeep())
            skip(QStringLiteral("[DownLoad] remote file %1 exist,fileattr verify success, finish immediately."));
    } else {
        JOB_LOG(QStringLiteral("[DownLoad] prepare transfer %1").arg(m_remote_file));
        PrepareTransfer();
    }
}

// A file in place is kept only while no other transfer holds its name: one
// that does may be renaming its whole file onto it this moment, and reports
// it only after. Otherwise the order fails as held (it waits, at no try).
// A folder where the hold cannot be made keeps its file as before.
bool FtpJob::NameFreeToKeep()
{
    QString why;
    if (m_name_hold.claim(m_local_file, &why) == BROV::PartialFile::Busy) {
        SetError(why, QLatin1String(BROV::Failure::held));
        JOB_LOG(log_mask::errorText(ErrorText()));
        FinishFile(false);
        return false;
    }
    m_name_hold.release();
    return true;
}

void FtpJob::RecheckRemote()
{
    m_rechecking = true;
    m_list_info.clear();
    // The next download's check goes in the same write.
    const bool asked = m_remote_listed ? List(m_remote_file) : AskSizeAndTime(LookaheadPath());
    if (!asked)
        FinishFile(false);
}

void FtpJob::RemoteRechecked(const BROV::SourceStamp& now)
{
    m_rechecking = false;
    const QString changed = m_remote_stamp.changeTo(now, QDir::cleanPath(m_remote_file), "download");
    if (!changed.isEmpty()) {
        // Bytes of two versions: the cache file and its record go, so that
        // no later try or run resumes them.
        SpendFile();
        m_cache.remove();
        FailChanged(changed);
        return;
    }
    const auto* checked = dynamic_cast<const ResumeCheckFile*>(m_file.data());
    if (m_get_failed && checked && checked->mismatched()) {
        // Same size and time, other bytes before the resume point: the cache
        // holds another file's start. It is emptied and the file fetched
        // from its first byte, in this same try.
        JOB_LOG(QStringLiteral("[DownLoad] %1 differs from the file its cache began from: fetched anew")
                    .arg(m_remote_file));
        m_get_failed = false;
        SetError(QString());
        SpendFile();
        QString why;
        const QString path = JoinLocal(m_trans_info.localDir, CacheName(m_trans_info.fileName, m_mac));
        if (!m_cache.empty(why) || !(why = OpenCacheFile(path, 0)).isEmpty()) {
            SetError(QStringLiteral("%1 %2: %3").arg(QLatin1String(kOpenFailed), path, why));
            FinishFile(false);
        } else if (!GetFile(m_remote_file, m_file)) {
            FinishFile(false);
        }
        return;
    }
    if (m_get_failed) {
        // The file is as it was: the cache file stays for a resume, and the
        // transfer's own failure is the reason.
        FinishFile(false);
        return;
    }
    TransferFinished();
}

void FtpJob::StartEarlySync()
{
    m_early_sync = EarlySync();
    m_time_lost.clear();
    if (!m_file || !m_file->flush())
        return; // TransferFinished fails the order for the write
    // The file keeps the remote's own time, which a later verification
    // compares; written before it is synced and renamed (a remote found
    // changed takes the cache file with it).
    QString why;
    if (m_remote_stamp.mtimeNs != -1 && !m_cache.setTime(m_remote_stamp.mtimeNs, why)) {
        m_time_failure = errno != 0 ? BROV::Failure::local(errno) : QLatin1String(BROV::Failure::timeNotKept);
        m_time_lost = BROV::FileTime::notKept(m_local_file, m_remote_stamp.mtimeNs, why);
        JOB_LOG(log_mask::errorText(m_time_lost));
    }
    const int fd = ::fcntl(m_cache.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return; // the final sync does it all
    // Its end lands the file if it left the connection meanwhile (the
    // job waits for every such sync before it goes: see Release).
    auto outcome = std::make_shared<EarlySync::Outcome>();
    m_early_sync.outcome = outcome;
    m_early_sync.thread = std::async(std::launch::async, [this, fd, outcome] {
        outcome->error = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        outcome->done.store(true, std::memory_order_release);
        QMetaObject::invokeMethod(this, &FtpJob::Deliver, Qt::QueuedConnection);
    });
}

QString FtpJob::FolderAfter(const QString& path) const
{
    if (path.startsWith(QLatin1Char('/')))
        return NormalizePath(path);
    if (m_cwd.isEmpty())
        return QString();
    return m_cwd == QLatin1String("/") ? m_cwd + path : m_cwd + QLatin1Char('/') + path;
}

// A folder level the server refused to enter, by its whole path (a file
// in a folder's place, as a rule: a refused MKD counts as made), in the
// words every method uses, keeping the class of the reply.
void FtpJob::FolderNotEntered(const QString& level)
{
    const int reply = m_ftp ? m_ftp->lastReplyCode() : 0;
    const QString failure = EngineFailure(EngineError());
    if (reply < 400 || reply >= 600) {
        SetError(EngineError(), failure);
        return;
    }
    const QString path = m_dir_index < 0 ? level
                                         : QLatin1Char('/') + m_dirs.mid(0, m_dir_index + 1).join(QLatin1Char('/'));
    SetError(QString::fromLatin1(kCannotEnter).arg(path, m_ftp->lastReplyText().trimmed()), failure);
}

void FtpJob::NextFolderLevel()
{
    if (m_dir_index < m_dirs.size() - 1) {
        ++m_dir_index;
        if (!Mkdir(m_dirs.at(m_dir_index)))
            FinishFile(false);
        return;
    }
    FolderReady();
}

void FtpJob::Uploaded()
{
    // The stamp was checked unchanged after the last read.
    if (!UploadOrigins::Write(m_upload_claim,
            UploadOrigins::DescribeUploaded(UploadRecordKey(), QFileInfo(m_local_file), m_source_stamp))
        && !m_upload_claim.remove())
        JOB_LOG(QStringLiteral("[Upload] cannot remove the record of %1").arg(UploadRecordKey()));
    FinishFile(true);
}

void FtpJob::TransferFinished()
{
    const QString cacheName = CacheName(m_trans_info.fileName, m_mac);
    const QString localCache = NormalizePath(m_trans_info.localDir + QLatin1Char('/') + cacheName);
    const QString localFinal = NormalizePath(m_trans_info.localDir + QLatin1Char('/') + m_trans_info.fileName);
    JOB_LOG(QStringLiteral("Transfer file %1 success.").arg(localCache));

    if (m_trans_info.cmdType != CT_DOWNLOAD) {
        // A source written while it was read may have sent bytes of two
        // versions: the cache file never gets the name, and goes with its
        // record.
        const QString changed = m_source_stamp.changeTo(BROV::SourceStamp::of(m_local_file), m_local_file);
        if (!changed.isEmpty()) {
            FailChanged(changed, true);
            return;
        }
        // The cache file gets its name only when the server is seen to hold
        // exactly what was sent, by SIZE or its listing (a writer of an
        // earlier, broken try may have added to it after the size this try
        // resumed from).
        m_sent_size = m_file ? m_file->size() : -1;
        if (!AskCache(CacheQuery::Stored))
            FinishFile(false);
        return;
    }

    // The cache file must be complete on disk before it replaces anything;
    // one rename in its folder then swaps it in, so the old file is never
    // lost first. It lands once its sync ended; the connection serves the
    // next order meanwhile.
    auto landing = std::make_unique<Landing>();
    landing->written = m_file && m_file->flush();
    if (m_file) {
        m_file->close();
        landing->written = landing->written && m_file->error() == QFileDevice::NoError;
    }
    landing->writeFailure = m_file ? LocalWriteFailure(m_file->errorString()) : QString();
    SpendFile();
    landing->cache = std::move(m_cache);
    landing->hold = std::move(m_name_hold);
    landing->sync = std::move(m_early_sync);
    landing->timeLost = m_time_lost;
    landing->timeFailure = m_time_failure;
    landing->expected = m_remote_size;
    landing->fileName = m_trans_info.fileName;
    landing->localCache = localCache;
    landing->localFinal = localFinal;
    m_order_running = false;
    if (m_command_timer)
        m_command_timer->stop();
    FtpOrderResult result = OrderResult(true);
    emit SigOrderOffWire(result.order);
    EndOrder(result, std::move(landing));
}

void FtpJob::Land(FtpOrderResult& result, Landing& landing)
{
    // The early sync's own failure is seen by it alone (StartEarlySync); once
    // it succeeded, only the file's size is left to check.
    const bool earlySync = landing.sync.started();
    const int early = landing.sync.wait();
    BROV::PartialFile& cache = landing.cache;
    QString why;
    errno = 0;
    if (early != 0) {
        why = QStringLiteral("write failed: %1").arg(QString::fromLocal8Bit(std::strerror(early)));
        errno = early;
    }
    if (!landing.written || early != 0
        || !cache.sync(landing.expected >= 0 ? landing.expected : cache.size(), why, earlySync)) {
        result.ok = false;
        result.error = QStringLiteral("Writing local file %1 failed.").arg(landing.localCache)
            + (why.isEmpty() ? QString() : QLatin1Char(' ') + why);
        result.failure = !landing.writeFailure.isEmpty() ? landing.writeFailure
                                                         : BROV::Failure::local(errno != 0 ? errno : EIO);
    } else {
        // The cache file is private; the downloaded file gets the mode a new
        // file of this user gets.
        errno = 0;
        // The folder's sync runs while the next files move (see m_folder_syncs).
        if (!cache.setMode(-1, why) || !cache.finish(landing.fileName, why, nullptr, &m_folder_syncs, landing.localFinal)) {
            result.ok = false;
            result.error = QStringLiteral("Rename local file %1 to %2 failed: %3")
                               .arg(landing.localCache, landing.localFinal, why);
            result.failure = BROV::Failure::local(errno != 0 ? errno : EIO);
        } else if (!landing.timeLost.isEmpty()) {
            // In place and whole, but without the remote's time nothing
            // tells it from another version: failed, as cp -p and rsync -t
            // tell it.
            result.ok = false;
            result.error = landing.timeLost;
            result.failure = landing.timeFailure;
        }
    }
    if (!result.ok) {
        JOB_LOG(log_mask::errorText(result.error));
        // The report carries the failure; the getters tell it too when no
        // order ran since.
        if (!m_order_running) {
            QMutexLocker lock(&m_mutex);
            m_error = result.error;
            m_failure = result.failure;
            m_source_changed = false;
        }
    }
    LetGoOfCache(cache, result.failure);
    landing.hold.release();
    LogFolderSyncFailures();
}
