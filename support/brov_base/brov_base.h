// BROV::BrovBase: base class of the transfer protocol handlers, with the
// protocol's message framing, the text form of a parameter map, and the file
// helpers both ends of a connection share.
//
// Wire format (one UDT stream connection, SOCK_STREAM)
// ---------------------------------------------------
// A message is one frame:
//
//   offset  size  field
//   0       4     magic "BROV" (0x42 0x52 0x4F 0x56)
//   4       4     message type, unsigned, big-endian (BrovMsgType)
//   8       4     payload length in bytes, unsigned, big-endian
//   12      n     payload: the UTF-8 bytes of the message text
//
// A receiver refuses, without allocating it, a frame whose length exceeds
// kMaxFramePayload, and a frame whose magic is wrong; both mean the stream is
// out of step and the connection should be dropped. A frame of another type
// than the one awaited is read to its end and refused.
//
// The file body of an upload or download is not framed: it follows the
// TaskParamAck on the same connection as the plain bytes of UDT::sendfile.
//
// Message text: a parameter map in serializeParam form
// ----------------------------------------------------
//   text  := "" | pair ( "&" pair )*      pairs in key order
//   pair  := escaped-key "=" escaped-value
// Escaping keeps the characters A-Z a-z 0-9 - . _ ~ as they are; any other
// character is written as "%XX" for each byte of its UTF-8 form (upper-case
// hex), and a UTF-16 unit that is not part of a valid pair (a lone surrogate)
// as "%uXXXX". So the text is plain ASCII and any key or value survives:
// empty texts, "=", "&", "%", newlines, NUL and non-ASCII characters.
// The empty map is the empty text; the map {"": ""} is "=".
//
// Messages (BrovMsgType) and their keys: TaskBegin (3) {clientSocket,
// protocol "BROV", protocolVersion "2.0.0"}; TaskBeginAck (4) {ackRespond,
// serverSocket}; TaskParam (5) per operation, and {endPoint "client",
// operator "return"} to end the connection; TaskParamAck (6); FileVerifyResult
// (7); TransferDone (8); ListContent (9). A refused TaskParamAck carries
// ackRespond "false" and errorType, one of the BROV::ErrorType texts.
// A receiving end that cannot take a file once its body has arrived (or
// while it arrives: a full disk, a failed rename) answers with that refusal
// in place of FileVerifyResult and TransferDone: errorType "ReceiveFailed"
// and errorText, its reason (no paths of its own), so that the sender can
// show why.
// A download's TaskParam may carry sourceCheck "true": a server that keeps
// it says so in its TaskParamAck (sourceCheck "true") and, once the client
// has the whole body, sends one more TaskParamAck: ackRespond "true" when
// its file is as it was before the first byte was read, else a refusal,
// errorType "SourceChanged" with errorText naming the change (the client
// then drops the body). A file cut short while it was sent has the rest of
// its body made up first, so that the word can follow. A client that does
// not ask never gets the whole body of a file that changed.
// A listed entry whose name is no UTF-8 text (a Latin-1 name) cannot be
// asked for by name: it is listed all the same, as a "file" whose key shows
// U+FFFD for the bytes that are not text, and a download of it is refused
// with errorType "NameNotText" and an errorText naming it.
#pragma once

#include <QLibrary>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "brov_handler_name.h"
#include "brov_protocol.h"

#if defined(BROV_BASE_BUILD)
#define BROV_BASE_EXPORT Q_DECL_EXPORT
#else
#define BROV_BASE_EXPORT Q_DECL_IMPORT
#endif

namespace BROV {

// A UDT socket id (UDTSOCKET is an int); udt.h stays out of this header.
using BrovSocket = int;

enum BrovMsgType {
    MT_TASK_BEGIN = 3,
    MT_TASK_BEGIN_ACK = 4,
    MT_TASK_PARAM = 5,
    MT_TASK_PARAM_ACK = 6,
    MT_FILE_VERIFY_RESULT = 7,
    MT_TRANSFER_DONE = 8,
    MT_LIST_CONTENT = 9,
};

inline constexpr char kProtocolName[] = "BROV";
inline constexpr char kProtocolVersion[] = "2.0.0";
inline constexpr quint32 kFrameMagic = 0x42524F56; // "BROV"
inline constexpr int kFrameHeaderSize = 12;
inline constexpr quint32 kMaxFramePayload = 4u * 1024u * 1024u;
inline constexpr quint32 kFrameReadChunk = 64u * 1024u;

// The errorType texts of a refused TaskParamAck, with what they mean.
namespace ErrorType {
inline constexpr char FileNotExist[] = "FileNotExist"; // download source missing
inline constexpr char DirNotExist[] = "DirNotExist"; // listed folder missing
inline constexpr char AppNotFound[] = "AppNotFound"; // no folder for the appKey
inline constexpr char InvalidPath[] = "InvalidPath"; // path leaves the user's root, or is malformed
inline constexpr char InvalidFileSize[] = "InvalidFileSize"; // fileSize missing or negative
inline constexpr char UnknownOperator[] = "UnknownOperator"; // operator not served
inline constexpr char MkdirFailed[] = "MkdirFailed"; // folder could not be made or given its mode
inline constexpr char OpenFailed[] = "OpenFailed"; // file could not be opened
inline constexpr char ServerError[] = "ServerError"; // any other server-end failure
inline constexpr char FileBusy[] = "FileBusy"; // another connection is writing the same file
inline constexpr char UnknownVerifyMethod[] = "UnknownVerifyMethod"; // bVerify names no method
inline constexpr char ServerBusy[] = "ServerBusy"; // TaskBeginAck: too many connections
inline constexpr char ReceiveFailed[] = "ReceiveFailed"; // after the body: the file could not be taken (errorText)
inline constexpr char NameNotText[] = "NameNotText"; // the entry's name is no text a message can carry (errorText)
inline constexpr char SourceChanged[]
    = "SourceChanged"; // after a download's body: the file changed meanwhile (errorText)
} // namespace ErrorType

// Failure codes: what a failed task met, as the place that met it knows it
// (a client handler gives its task's code in its output "failure"; the FTP
// and FASP sessions make theirs alike). One vocabulary for every method:
// the transfer library's failure table (brov_failure in transfer/src) gives
// each code its class, and a code it does not know is a failure a try may
// mend.
namespace Failure {
// A refusal of the transfer server, by its errorType.
inline QString refusal(const QString& errorType)
{
    return QStringLiteral("refusal:") + errorType;
}
// A local file's failure, by its errno value.
inline QString local(int error)
{
    return QStringLiteral("errno:") + QString::number(error);
}
// An FTP server's reply code.
inline QString ftpReply(int code)
{
    return QStringLiteral("ftp:") + QString::number(code);
}
inline constexpr char unanswered[] = "unanswered"; // the task's first message went unsent or unanswered
inline constexpr char lost[] = "lost"; // the connection broke during the task
inline constexpr char timedOut[] = "timeout"; // the peer stayed silent past a bound
inline constexpr char name[] = "name"; // a name the client does not write or send
inline constexpr char held[] = "held"; // the file is being written by another transfer
inline constexpr char noSpace[] = "nospace"; // the receiving end has no room (a server says so in its words)
inline constexpr char stalled[] = "stalled"; // the stall watch stopped a try that moved nothing
inline constexpr char changed[] = "changed"; // the source changed while it was read
inline constexpr char timeNotKept[] = "timenotkept"; // the receiving disk kept another time than the file's
} // namespace Failure

class BrovBase;
// The plug-in's C entry points "create" and "destroy".
using BrovCreateFn = BrovBase* (*)();
using BrovDestroyFn = void (*)(BrovBase*);
inline constexpr char kCreateSymbol[] = "create";
inline constexpr char kDestroySymbol[] = "destroy";

// The handler plug-in, as every caller loads it: resolves "create" and
// "destroy"; a handler is destroyed by the library that made it, before the
// library is unloaded (the destructor unloads it).
class BROV_BASE_EXPORT HandlerLibrary
{
public:
    HandlerLibrary();
    ~HandlerLibrary();
    HandlerLibrary(const HandlerLibrary&) = delete;
    HandlerLibrary& operator=(const HandlerLibrary&) = delete;

    // The plug-in beside the program: applicationDirPath() + "/" + kHandlerLibraryName.
    static QString defaultPath();
    // Qt keeps one record per library file for all its QLibrary handles and
    // changes it unguarded: every handle of the plug-in is made, loaded,
    // unloaded and freed under this lock (sessions do so side by side).
    static QMutex& libraryMutex();
    // path empty: defaultPath(). False with errorString() on failure.
    bool load(const QString& path = QString());
    bool isLoaded() const { return m_create && m_destroy; }
    BrovBase* create() const { return m_create ? m_create() : nullptr; }
    void destroy(BrovBase* handler) const
    {
        if (m_destroy && handler)
            m_destroy(handler);
    }
    QString errorString() const { return m_error; }

private:
    std::unique_ptr<QLibrary> m_library;
    BrovCreateFn m_create = nullptr;
    BrovDestroyFn m_destroy = nullptr;
    QString m_error;
};

// A client handler's caller owns two signed 64-bit progress counters and
// hands their addresses over as the parameters "offset" and "total"; the
// handler writes them and UDT advances offset in place while other threads
// read them. Every access goes through these indivisible loads and stores.
struct ProgressCounters
{
    qint64 offset = 0;
    qint64 total = 0;

    qint64 loadOffset() const { return __atomic_load_n(&offset, __ATOMIC_RELAXED); }
    qint64 loadTotal() const { return __atomic_load_n(&total, __ATOMIC_RELAXED); }
    void reset()
    {
        store(&offset, 0);
        store(&total, 0);
    }
    // The two parameters that name the counters.
    void addTo(QMap<QString, QString>& params) const
    {
        params.insert(Key::offset, QString::number(quintptr(&offset)));
        params.insert(Key::total, QString::number(quintptr(&total)));
    }
    // The handler's side: the counter a parameter names; null for 0 or a
    // text that is no address.
    static qint64* at(const QString& address)
    {
        bool ok = false;
        const quint64 value = address.toULongLong(&ok);
        return ok && value != 0 ? reinterpret_cast<qint64*>(quintptr(value)) : nullptr;
    }
    static void store(qint64* counter, qint64 value) { __atomic_store_n(counter, value, __ATOMIC_RELAXED); }
};

// A file's modification time as the transfers carry it: nanoseconds (or
// whole seconds, as the transfer protocol's "mtime" has them) since 1970,
// negative before it. Time 0 is a time like any other.
struct BROV_BASE_EXPORT FileTime
{
    // Whole seconds of ns, rounded down (a time before 1970 too).
    static qint64 seconds(qint64 ns);
    // Gives the open file fd the modification time ns, and its access time
    // as it reads now: exfat-fuse (libfuse 2) takes a call that leaves one
    // of the two alone (UTIME_OMIT) and changes nothing, so both are set.
    // Then reads back what the disk kept: the very second, or one up to 2 s
    // below it (FAT keeps even seconds); a time the disk cannot hold
    // (FAT and exFAT keep 1980 to 2107) is taken as kept in any form. False
    // otherwise, with the reason in why, the system's words with errno
    // left set ("Operation not permitted"), or "the disk kept
    // 2026-12-17T22:45:16Z" with errno 0.
    static bool set(int fd, qint64 ns, QString& why);
    // What a received file whose disk did not keep its time fails with:
    // "cannot give PATH its time (2020-09-13T12:26:41Z): WHY".
    static QString notKept(const QString& path, qint64 ns, const QString& why);
    // The time of a local file (a link followed); false when it cannot be
    // looked at.
    static bool of(const QString& path, qint64& ns);
};

// The file a transfer reads, as its size, modification time and identity
// tell it. Taken before the first byte is read and again once the last one
// was: when they differ the file was written (or another put in its place)
// meanwhile, and what went out may be of two versions. A write changes the
// time before its bytes land, so an unchanged stamp after the last read
// means every byte sent is of the first version. The change time counts
// too: a copy that keeps the time (`cp -p` over the file, `touch -r`) moves
// only it.
struct BROV_BASE_EXPORT SourceStamp
{
    qint64 size = -1; // -1: the file was not found
    qint64 mtimeNs = -1; // nanoseconds since 1970; -1: not known
    quint64 device = 0; // with inode, which file it is; 0 0: not known
    quint64 inode = 0;
    qint64 ctimeNs = -1; // the inode's change time; -1: not known

    // The file at path now (a link is followed: it is the user's own file).
    static SourceStamp of(const QString& path);
    // A name of an open folder (a descriptor), not following a link.
    static SourceStamp at(int folderFd, const QString& name);
    // An open file.
    static SourceStamp ofOpen(int fd);
    // Opens the user's file at path to be read and sent (a link is
    // followed: it is the user's own file) and stamps it from that very
    // descriptor, so that the stamp is of the bytes read, whatever a link
    // on the way leads to meanwhile. Never waits on a fifo: anything but a
    // regular file is refused (EINVAL). The descriptor (close-on-exec), or
    // -1 with errno.
    static int openToRead(const QString& path, SourceStamp& stamp);
    // Tests only: called with the path right before openToRead opens it
    // (opened false) and once it has stamped what it opened (true).
    static void setOpenHookForTest(void (*hook)(const QString& path, bool opened));
    // A remote file as its server tells it: size, and time in ms (-1
    // unknown; before 1970 negative).
    static SourceStamp remote(qint64 size, qint64 mtimeMs);
    bool operator==(const SourceStamp& other) const
    {
        return size == other.size && mtimeNs == other.mtimeNs && device == other.device && inode == other.inode
            && ctimeNs == other.ctimeNs;
    }
    bool operator!=(const SourceStamp& other) const { return !(*this == other); }
    // The same version of a file as a record kept between runs tells it:
    // size, modification time (ns) and change time (ns), which a copy, a
    // rename or a write changes, but not its device and inode numbers,
    // which a disk plugged in again changes (another device number for an
    // ext4 stick; exfat-fuse numbers the inodes in lookup order at each
    // mount).
    bool sameVersion(const SourceStamp& other) const
    {
        return size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs;
    }
    // A stamp a record or a peer keeps of a found file: one word (32 hex
    // digits) that changes with any of its parts and tells nothing of them.
    // Empty for a file not found. Two tries resume one partial file only
    // when their sources give the same token.
    QString token() const;
    // Empty when now is this stamp; else the reason a transfer of path
    // ("upload" or "download") fails with, naming the change.
    QString changeTo(const SourceStamp& now, const QString& path, const char* transfer = "upload") const;
};

// A folder held open by its descriptor. A peer's path is resolved from one
// a component at a time, never through a link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or openat with O_NOFOLLOW on a
// kernel without it), and what was found is then used through descriptors
// (fstatat, mkdirat, fchmod, renameat, futimens), never by its name again:
// a local user who swaps a folder for a link between a check and a use
// cannot lead a write, a mode or a time outside. Failures leave an errno
// value in *error.
class BROV_BASE_EXPORT FolderFd
{
public:
    // What fstatat says of a name in the folder, without following a link.
    struct Entry
    {
        bool exists = false;
        bool isLink = false;
        bool isFile = false;
        bool isDir = false;
        qint64 size = 0;
        qint64 mtime = -1; // seconds since 1970
        qint64 links = 0; // names the file has (hard links)
    };

    FolderFd() = default;
    explicit FolderFd(int fd)
        : m_fd(fd)
    { }
    ~FolderFd();
    FolderFd(FolderFd&& other) noexcept;
    FolderFd& operator=(FolderFd&& other) noexcept;
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // A folder its caller names itself (the server's own setting, the user's
    // own folder): links on its way are followed. create: made, with its
    // parents, when missing.
    static FolderFd openPath(const QString& path, bool create, int* error = nullptr);
    // Walks down parts (plain names, as splitBelow gives them) without
    // following a link: ELOOP when one is met, ENOTDIR when something else
    // is in the way. create: a missing folder is made; chmodMode >= 0: each
    // folder walked (this one when parts is empty) is given that mode.
    FolderFd walk(const QStringList& parts, bool create, int chmodMode, int* error = nullptr) const;
    // Opens the existing regular file name of this folder as SafeFile::openAt
    // does (never a link: ELOOP; nothing but a regular file, never waited
    // on: EINVAL; written only with one link); -1 with errno.
    int openFile(const QString& name, int flags) const;
    Entry entry(const QString& name) const;
    // The same for a name's bytes; follow: what a link leads to.
    Entry entry(const QByteArray& name, bool follow = false) const;
    // Names of the folder's entries (the file system's order, no "." or
    // ".."). A name whose bytes no text gives back (see nameText) goes to
    // notText as its bytes instead.
    bool entryNames(QStringList& names, QList<QByteArray>& notText, int* error = nullptr) const;
    // Whether an entry whose name is no text shows as shown.
    bool holdsNameNotText(const QString& shown) const;
    // What a folder upload takes from the user's own folder `path`: its
    // folders and files (links followed, hidden ones included) by their
    // names' bytes, not as QDir shows them (it drops a leading U+FEFF and
    // shows bytes that are not UTF-8 as U+FFFD, naming another file or
    // none). A name that is no text is given as it shows, as a file: its
    // upload fails naming it instead of the entry being missed. An entry
    // that cannot be reached (it cannot be looked at, or its path is too
    // long for the system to open) comes with the reason in `unreachable`.
    // *error: why the folder itself could not be read (all or part of it).
    // Links are followed as `cp -rL` does: a folder reached by two paths is
    // taken under each, while what cannot be sent comes with its reason (a
    // link to nothing, links round in a circle, a FIFO, a socket, a device).
    // chain: the folders the walk went through to reach path (device,
    // inode), path's own added on return; a folder entry found on it is a
    // link back up, a loop, and is not walked into. Null: no such check.
    using FolderKey = QPair<quint64, quint64>;
    struct UploadEntry
    {
        QString name;
        bool isDir = false;
        QString unreachable; // empty: the entry can be taken
        FolderKey key; // a folder's, for the chain of its own entries
    };
    static QList<UploadEntry> uploadEntries(
        const QString& path, int* error = nullptr, QList<FolderKey>* chain = nullptr);
    // Whether none of entries is sent or walked into (none, or each fails).
    static bool nothingToSend(const QList<UploadEntry>& entries);
    // The text of a file name's bytes; false when no text gives these bytes
    // back (bytes that are not UTF-8, such as a Latin-1 name): text is then
    // only for showing, with U+FFFD where the bytes are not text. Unlike
    // QFile::decodeName, a leading U+FEFF is kept.
    static bool nameText(const QByteArray& bytes, QString& text);
    bool rename(const QString& from, const QString& to) const;
    // Unlinks a file (not a folder); true when it is gone.
    bool remove(const QString& name) const;
    // Makes a rename or removal in the folder durable.
    bool sync() const;
    // Whether the file system holding path (or, while it is missing, its
    // nearest folder that exists) takes two names that differ only in case
    // for one (exFAT and FAT, as a USB stick has them; a case-folding ext4
    // folder). Told by looking up an entry's name with its case swapped, or
    // a short-lived probe file's where the folder has no such entry.
    static bool foldsCase(const QString& path);

    // Test-only: false walks by components as on a kernel without openat2.
    static void setOpenat2ForTest(bool use);

private:
    int m_fd = -1;
};

// The local files each folder download writes, by the place each takes on
// its disk. Where the disk takes names that differ only in case for one
// (FolderFd::foldsCase), two listed names (Tex.png, tex.png) may be one
// file there: the later is refused, naming the clash, instead of replacing
// the first's bytes while both are reported done. Any thread.
class BROV_BASE_EXPORT ListedPlaces
{
public:
    // Takes the place of a file that the listing (its task's id) writes at
    // path, below the listing's local folder root: empty when the place is
    // its own (the same path again too), else why the file is not fetched.
    QString take(qint64 listing, const QString& root, const QString& path);
    // The listing ended: its places go.
    void forget(qint64 listing);
    // The key two names of one place share on a disk that folds case:
    // each character's simple upper case, as exFAT's table has it.
    static QString folded(const QString& path);

private:
    struct Listing
    {
        int folds = -1; // not known yet
        QHash<QString, QString> taken; // folded path -> the path that took it
    };
    QMutex m_mutex;
    QHash<qint64, Listing> m_listings;
};

// Folder syncs made on a thread of their own, so that a received file's new
// name is made durable while the next files move instead of each file
// waiting for it (on a journalling file system a second commit per file, as
// long as the file's own sync). Names taken within 0.1 s of the first one
// waiting share one sync of their folder. The file is synced before it
// takes its name (PartialFile::sync): a crash before its folder's sync
// leaves it whole under its partial name with its record, and the next try
// finds it complete. A folder asked for while it is being synced gets one
// more sync after it. The thread starts with the first request; wait() and
// the destructor return, without gathering, once every sync asked for
// before them is done.
// Owned by one transfer's thread (add, wait, takeFailures are called from
// it); the sync thread touches only the shared queue.
class BROV_BASE_EXPORT FolderSyncs
{
public:
    FolderSyncs();
    ~FolderSyncs();
    FolderSyncs(const FolderSyncs&) = delete;
    FolderSyncs& operator=(const FolderSyncs&) = delete;

    // Syncs folder soon (it keeps a descriptor of its own); shown names it
    // in a failure.
    void add(const FolderFd& folder, const QString& shown);
    // Waits for every sync asked for so far; false when one of them failed.
    bool wait();
    // The folders whose sync failed since the last call, as add named them.
    QStringList takeFailures();

private:
    struct Shared;
    std::shared_ptr<Shared> d;
};

// The receiving end's temporary file. One transfer at a time holds it: an
// exclusive lock (flock) is taken before its size is read as the resume
// offset and kept until the file has its final name or is removed, so two
// writers never share it and nothing else empties or removes it meanwhile. A
// small side file beside it (".origin") records the size and modification
// time of the source its bytes came from, and the source's stamp token
// (SourceStamp::token) where the sender gives one: a partial file of another
// version of the source is emptied instead of resumed. The file is reached through
// its folder's descriptor, never through a link, and is written only while
// it is a regular file with one link: anything else under its name (a hard
// link to a file elsewhere, a fifo) is removed and a new file made. The
// record is opened without blocking and read only when it is a regular file.
class BROV_BASE_EXPORT PartialFile
{
public:
    enum Claim { Claimed, Busy, Failed, Missing };

    PartialFile() = default;
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // The claim (descriptor, lock, name) goes with a move; the source holds
    // none afterwards.
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;

    // Opens (creating it) path without following a link, and locks it.
    Claim claim(const QString& path, QString* why = nullptr);
    // The same for a name in an open folder; without create a missing file
    // is Missing (and so is what is no usable partial file, which is
    // removed). A symbolic link in the name's place fails with ELOOP in *error.
    Claim claim(const FolderFd& folder, const QString& name, bool create, QString* why = nullptr, int* error = nullptr);
    bool isClaimed() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The held file's size; -1 when none is held.
    qint64 size() const;
    // Empties the held file.
    bool empty(QString& why);
    // The resume offset for a source of sourceSize bytes changed at
    // sourceMtime (seconds; -1 unknown) whose stamp token is sourceToken
    // (empty: a sender that gives none): the file's size when its origin
    // record names that source, token included (or, with an unknown time
    // and no token, when it is not larger than the source); otherwise the
    // file is emptied and the offset is 0. A record of another form (one
    // without a token for a source with one, or the other way round) names
    // another source. startOver empties it in any case. The record is then
    // written. False when the file cannot be emptied or the record written,
    // with the errno value in *error (0 when none).
    bool prepare(qint64 sourceSize, qint64 sourceMtime, const QString& sourceToken, bool startOver, qint64& offset,
        bool* discarded, QString& why, int* error = nullptr);
    // After the body: the data reached the disk and the file holds exactly
    // expectedSize bytes. synced: the caller's own fsync of the file, made
    // after its last write, succeeded; only the size is left to check (a
    // second fsync would still wait for the disk's cache flush).
    bool sync(qint64 expectedSize, QString& why, bool synced = false);
    // Starts writing what was written so far to the disk without waiting for
    // it, so that sync finds little left (advisory: sync still checks).
    void startWriteBack() const;
    // The held file's origin record; token: the source's stamp token, empty
    // in a record that holds none. A failed write leaves its cause in errno.
    bool readOrigin(qint64& size, qint64& mtime, QString* token = nullptr) const;
    bool writeOrigin(qint64 size, qint64 mtime, const QString& token = QString()) const;
    // Gives the held file a mode; negative: the mode the process's umask
    // gives a new file (the partial file itself is private).
    bool setMode(int mode, QString& why) const;
    // Gives the held file the modification time ns (see FileTime::set).
    bool setTime(qint64 ns, QString& why) const;
    // Renames the held file over targetName in its folder in one step, makes
    // that durable (*durable false when the folder's sync failed), drops the
    // origin record and lets the file go. With syncs the folder's sync is
    // handed to them (shown names the folder in a failure) and not waited for.
    bool finish(const QString& targetName, QString& why, bool* durable = nullptr, FolderSyncs* syncs = nullptr,
        const QString& shown = QString());
    // Removes the held file and its origin record and lets it go; true when
    // they are gone.
    bool remove();
    void release();

    static QString originPath(const QString& path);
    // The record's name beside a partial file of that name.
    static QString originName(const QString& name);
    static bool writeOrigin(const QString& path, qint64 size, qint64 mtime, const QString& token = QString());
    static bool readOrigin(const QString& path, qint64& size, qint64& mtime, QString* token = nullptr);
    // A token a peer sent may stand in a record: letters and digits only,
    // 64 at most.
    static bool isToken(const QString& token);
    // Removes the file and its origin record; true when the file is gone.
    // Only for a file no transfer can hold (tests, tools).
    static bool remove(const QString& path);
    // Makes a rename or removal in folder durable.
    static bool syncFolder(const QString& folder);

private:
    // The name still names the held file.
    bool namesHeld() const;

    int m_fd = -1;
    FolderFd m_folder;
    QString m_name;
};

// The hold of a final local name while a transfer writes it, whatever its
// method: the name's UDT partial file (BrovBase::tmpFileNameFor), which the
// transfer protocol's download writes into and every other method holds
// (made empty when missing) while its own partial file is written. So two
// transfers of one name never write it at once, whichever their methods.
class BROV_BASE_EXPORT NameHold
{
public:
    NameHold() = default;
    ~NameHold() { release(); }
    NameHold(const NameHold&) = delete;
    NameHold& operator=(const NameHold&) = delete;
    NameHold(NameHold&& other) noexcept = default;
    NameHold& operator=(NameHold&& other) noexcept
    {
        if (this != &other) {
            release();
            m_partial = std::move(other.m_partial);
        }
        return *this;
    }

    // Holds the final name `name` of the folder. Busy: another transfer
    // writes that name, and *why says so naming it as shownPath; Failed:
    // *error holds the errno value when there is one.
    PartialFile::Claim claim(
        const FolderFd& folder, const QString& name, const QString& shownPath, QString* why, int* error = nullptr);
    // The same for a path; its folder is the user's own (made when
    // missing: a file in its place fails naming the folder).
    PartialFile::Claim claim(const QString& path, QString* why, int* error = nullptr);
    bool isHeld() const { return m_partial.isClaimed(); }
    // Lets the name go; an empty partial file it held goes with it.
    void release();

private:
    PartialFile m_partial;
};

class BROV_BASE_EXPORT BrovBase : public QObject
{
    Q_OBJECT

public:
    explicit BrovBase(QObject* parent = nullptr);
    ~BrovBase() override;

    // The virtual operations below are in the order of the handler's table
    // slots; a loader calls them through this table, so keep the order.
    virtual QString getKey();
    virtual QString getLastError();
    virtual bool clearParam();
    virtual bool setParam(QString key, QString value);
    virtual bool setParams(QMap<QString, QString> params);
    virtual QString getParam(const QString& key, const QString& defaultValue = QString());
    virtual bool getParams(QMap<QString, QString>& out);
    virtual bool getParams(QStringList keys, QMap<QString, QString>& out);
    virtual bool process();
    virtual bool pause();
    virtual bool cancel();

    // One framed message on a given UDT socket; usable without a handler.
    // recv waits at most timeoutMs (negative: until the connection breaks)
    // and accepts only a frame of the given type; once a frame's header has
    // arrived, its payload must follow within restTimeoutMs (negative: the
    // overall limit only). False on any failure; lastTransportError() then
    // tells why (per thread).
    static bool send(BrovSocket socket, int type, const QString& text);
    static bool recv(BrovSocket socket, int type, QString& text, int timeoutMs = -1, int restTimeoutMs = -1);
    // The same, accepting a frame of either type; gotType tells which came.
    static bool recvEither(BrovSocket socket, int type, int otherType, int& gotType, QString& text, int timeoutMs = -1,
        int restTimeoutMs = -1);
    static QString lastTransportError();
    // Waits until the peer took what was sent on socket (its UDT acknowledged
    // every byte) or an answer begins to arrive; false when the connection
    // broke or neither came within boundMs. A peer that is gone (a server
    // killed or restarted while the connection sat idle) says nothing, and
    // UDT itself takes some 45 s to give such a connection up.
    static bool awaitPeer(BrovSocket socket, int boundMs);

    static QString serializeParam(const QMap<QString, QString>& params);
    static QMap<QString, QString> unSerializeParam(const QString& text);

    // File and path helpers.
    static QString pathJoin(const QString& a, const QString& b);
    // Joins the client-given relative path below base after cleaning it; a
    // leading separator anchors it at base. Refuses (false) a path that climbs
    // above base, has a drive letter or a "//host" start, or holds NUL.
    // Backslashes count as separators.
    static bool joinBelow(const QString& base, const QString& relative, QString& out);
    // The components of such a relative path after cleaning (none for the
    // base itself), each a plain name; false where joinBelow refuses.
    static bool splitBelow(const QString& relative, QStringList& parts);
    // The same for a path a peer sends to be served: a ".." anywhere is
    // refused too, so that no name of it leads out of the folder it names
    // ("a/..\\..\\x" is not "x").
    static bool splitDown(const QString& relative, QStringList& parts);
    // A single file name: not empty, not "." or "..", no separator, no
    // C0 or C1 control character (U+0000 to U+001F, U+0080 to U+009F), and
    // short enough for the file system (255 bytes).
    static bool isPlainName(const QString& name);
    // Why a client does not fetch an entry of a server's listing (its key
    // is its path below the listed folder): "KEY is not fetched: ...";
    // empty when every part of it is a plain name that stays below.
    static QString listingKeyRefusal(const QString& key);
    // Why a client does not write a file of this name (a single download's
    // local name), in listingKeyRefusal's words; empty for a plain name, an
    // empty one, "." and ".." (those are the folder's, not a name's, to fail).
    static QString nameRefusal(const QString& name);
    // Why a name is not sent as the name of a file or folder on the
    // server, whatever the method: a control character (C0 or C1), a
    // backslash (a plain character here, a separator to every peer), a
    // slash, "." or "..", more than 255 bytes. Only the reason ("its name
    // holds ..."); empty for a name that is sent as it is.
    static QString uploadNameProblem(const QString& name);
    // "NAME is not sent: " and that reason; empty for such a name, and for
    // an empty one (a folder task's).
    static QString uploadNameRefusal(const QString& name);
    // The name rule of one transfer, by every method, before anything is
    // sent: the file name as nameRefusal (what is received) or
    // uploadNameRefusal (what is sent) has it, and no component of the
    // folders on either side holds a control character (C0 or C1). The
    // reason names the first entry that breaks it; empty when none does.
    static QString transferRefusal(bool upload, const QString& fileName, const QStringList& folders);
    // A download's remote file named by a path with folders
    // ("shot/maps/a.png"): its folders go onto remoteFolder and fileName
    // keeps the file's own name, which is the name it lands under in the
    // local folder, by every method. A plain name, and one nameRefusal
    // refuses (its refusal names it whole), is left as it is.
    static void splitRemoteName(QString& remoteFolder, QString& fileName);
    // True when no existing component of path below base is a symbolic link
    // (base itself may be one: it is the server's own setting). A check
    // only: a later use by name races with a swap; a peer's path is used
    // through FolderFd::walk.
    static bool linkFreeBelow(const QString& base, const QString& path);
    // "false", "fileattr", "true" or "md5".
    static bool isVerifyMethod(const QString& method);
    // The text with C0 and C1 controls and DEL written as \xNN, for a
    // name printed in a log line or on a console.
    static QString printable(const QString& text);
    static bool exist(const QString& path);
    static bool mkdir(const QString& path);
    static bool chmod(const QString& path, int mode);
    static bool chmodRecursively(const QString& root, const QString& path, int mode);
    // "fileattr": the size; "md5": MD5 of the content; "true": a quick check of
    // the size and MD5 over up to three 1 MiB samples (start, middle, end).
    // Empty when the file cannot be read or the method is unknown.
    static QString fileVerifyValue(const QString& path, const QString& method);
    // The same for an open file (read with pread: its offset stays).
    static QString fileVerifyValue(int fd, const QString& method);
    // The temporary file beside the target: "." + name + ".brovtmp", or a
    // digest of the name when that would be too long for the file system.
    static QString tmpFilePathFor(const QString& path);
    // Its name alone, for a target of that name.
    static QString tmpFileNameFor(const QString& fileName);
    // A partial file's name beside its target, by every method: prefix +
    // fileName + suffix, or prefix + a digest of fileName + suffix when
    // that would be longer than the file system takes (255 bytes), so that
    // a target of any name it takes has one.
    static QString partialNameFor(const QString& fileName, const QString& prefix, const QString& suffix);
    // A download's file the local disk does not take under its name: making
    // it, or its partial file (which holds the name), in the open `folder`
    // failed with `error` for a character of the name at `path`, as
    // SafeFile::refusedNameText tells it: "PATH: the disk there does not take
    // ':' in a file name", naming the target, not its partial file. Empty
    // for any other failure. Every method's landing asks it when its
    // partial file or name hold cannot be made; the failure is final
    // (Failure::name).
    static QString diskNameRefusal(const FolderFd& folder, const QString& path, int error);
    // 0666 less the process's umask: a new file's mode.
    static int newFileMode();

signals:
    void sigList(QMap<QString, QString> page);

protected:
    // Frames on this end's socket: "clientSocket" or "serverSocket" by endPoint.
    virtual bool send(int type, const QString& text);
    virtual bool recv(int type, QString& text);
    // Appends "time [level] text" to the file named by the parameter logFile;
    // nothing when it is empty. Safe from any thread.
    virtual void log(QString level, QString text);

    virtual bool request();
    virtual bool uploadRequest();
    virtual bool downloadRequest();
    virtual bool listRequest();
    virtual bool createDirRequest();
    virtual bool respond();
    virtual bool uploadRespond();
    virtual bool downloadRespond();
    virtual bool listRespond();
    virtual bool createDirRespond();

    virtual bool setParamInner(QString key, QString value);
    virtual QString getParamInner(QString key, QString defaultValue = QString());
    virtual QString getFileVerifyValue(QString& path, QString method);
    virtual QString generateTmpFilePath(QString& path);

    // This end's socket, from endPoint and the matching socket parameter; -1
    // when unknown.
    BrovSocket localSocket();

    // Guards both maps; pause and cancel read them from another thread.
    mutable QMutex m_mapMutex;
    QMap<QString, QString> m_params;
    QMap<QString, QString> m_inner;
};

} // namespace BROV
