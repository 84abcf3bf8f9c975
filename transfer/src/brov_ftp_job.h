#pragma once

// FtpJob: one FTP connection (one QFtp engine) for one owner, the FTP session
// or the FTP job pool. The job moves itself into a thread of its own when it
// is made; the engine, its sockets and the job's timers live there.
//
// Owner's thread                     job's thread
//   LaunchClose(false)  --queued-->  slotClose: quiet close (QUIT)
//   SetBrovConfig                    (under m_mutex; read there when needed)
//   LaunchLogin()       --queued-->  slotConnect: Connect(host, 21)
//   WaitLoginResult()   <--event---    connected -> Login -> LoggedIn: true
//     (blocks)                         refused, wrong password, closed, or
//                                      no log-in within the log-in bound: false
//   LaunchTransfer(o)   --queued-->  slotTransfer: the order waits in its
//                                    queue until the connection is free,
//                                    then intake and the command state
//                                    machine (SlotCommandFinish)
//   OnOrderBegun        <--queued--    SigOrderBegun: the counters count it
//   OnWantNext          <--queued--    SigWantNext: the order's bytes are
//                                      nearly all asked for; one more order
//                                      may wait behind it
//   OnOrderOffWire      <--queued--    SigOrderOffWire: a download's exchange
//                                      with the server is over; its sync and
//                                      rename run while the next order goes
//   OnFileComplete      <--queued--    every order ends in one report,
//                                      SigFileComplete(result), in the order
//                                      the orders left the connection; a
//                                      download's only after its rename
//   WithdrawOrder(id)   --queued-->  a waiting order ends unbegun, a running
//                                    one is aborted, a landing one lands
//   LaunchClose(true)   --queued-->  abort: the running order ends failed,
//                                    the waiting ones unbegun
//   Release()           --queued-->  close, the thread quits; the owner
//                                    waits for it and deletes the job
//
// The connection serves one order at a time; the owner may hand over one
// more while it runs. A download leaves the connection once its remote file
// was looked at again (below): its cache file, synced on a thread of its own
// since its last byte came, lands (size check, mode, rename) when that sync
// ends, while the next order runs:
//
//   order N:   check | PASV RETR | recheck N + check N+1 | (sync) rename, report N
//   order N+1:                     (answered already)    | PASV RETR | recheck ...
//
// A download's recheck asks SIZE and MDTM of the next waiting download too,
// in the same write; that order's own check takes those answers (they were
// given before its RETR was sent). Reports keep the order in which the
// orders left the connection: one behind a landing waits for it.
//
// One order (FtpTransInfo), after the intake's local checks. What the
// connection already knows is not asked again: the type in effect (the
// engine sends TYPE only to change it) and the folder it is in (m_cwd).
//
//   TYPE I, SIZE <remote file>  (raw; 550: the file is not there; another
//        4xx, a file busy now, fails the try as that reply)
//        | 213: MDTM <remote file>  (a refusal leaves the time unknown)
//        | 550 to a download: cd <remote file>  ok -> fail "Remote
//          file is dir.", else fail "Remote file not exist."
//        | SIZE not understood: cd <remote file> (ok -> fail "Remote file
//          is dir."), then list <remote file> as older servers need (a
//          450/550 answer counts as an empty listing), then MDTM for its
//          time in seconds (without it, the listing's minutes)
//        | there: verification may end it here (success, no transfer)
//   download: get <remote file> by its whole path into
//             "<name>[.<mac>].FTP.CACHE" (the size just read is not asked
//             again; REST only to go on after bytes held)
//   upload:   cd <folder>, unless the connection is in it; where that
//             fails: cd "/" -> (mkdir <level> -> cd <level>)...; then put
//             from the local file to "<name>[.<mac>].FTP.CACHE" (an
//             upload that resumes asks what the server holds of the cache
//             file, by SIZE or, without SIZE, its listing: APPE after
//             that, else STOR anew); a put refused 5xx in a folder the
//             connection was taken to be in: the folder may have been
//             removed since the last file, it is entered or made again
//             and the file stored anew, once
//   (the transfer mode is set first where the settings changed it)
//        -> download: the cache file takes the remote's time and its sync
//                     starts beside the job (StartEarlySync); the remote
//                     file looked at again (SIZE and MDTM, or its listing):
//                     changed since the first look -> the cache file and
//                     its record go, fail naming the change; else, that
//                     sync done, the cache file is renamed over the final
//                     name
//           upload:   the source unchanged since before its first byte
//                     was read (else fail naming the change), SIZE of the
//                     remote cache file, or its listing (must be what
//                     was sent), then rename it to the final name (a name
//                     with a blank at an end is then asked for by SIZE:
//                     pure-ftpd makes "_" of such a blank and still answers
//                     250); a refused rename asks cd <remote file>: a
//                     folder there fails "Remote file is dir." and the
//                     cache file goes
//           a put the server refuses for space (452, 552, its words, or
//                  vsftpd's 451 "Failure writing to local file")
//                  -> DELE the remote cache file, its record goes, fail
//           a put refused otherwise with a 4xx: what the cache file holds
//                  (SIZE or listing): none of what was sent -> APPE from
//                  there once more (a cut before the server stored a byte),
//                  none again -> no space, as above; more -> APPE from
//                  there, once; else fail (the record notes the put, and
//                  the next try's resume reads it the same way: a silent
//                  server's answer)
//   Any failed command ends the order with the engine's text; one told by
//   a reply (or a remote file the replies found missing or a folder) first
//   asks NOOP: a close instead of its answer, or a connection
//   gone at any step of the order, makes it the connection's failure (an
//   outage), whatever the reply before. While a
//   command is outstanding, a server that stays silent for the command
//   bound fails the order and drops the connection.
//
// One transfer at a time holds a cache file: a download holds its final
// local name (BROV::NameHold, as every method does) and locks its local
// cache file, an upload the local record of its remote cache file (see
// UploadOrigins), from the moment its transfer starts until the order ends.
// Another transfer of this machine that finds it held fails its try naming
// the file ("... is being written by another transfer." or "... is being
// sent by another transfer.").
//
// A broken transfer resumes only from the same source. A download keeps the
// remote size and MDTM time beside its local cache file (the hidden
// ".origin" record of the UDT road) and empties the cache when they
// changed; without MDTM only the size is compared. An upload keeps the
// local file's path, size and modification time for its remote cache file
// in the user's data folder (see UploadOrigins), and stores the cache anew
// (STOR) instead of appending when they changed.
//
// The engine's signals are direct calls in the job's thread; the job never
// deletes the engine inside them (deleteLater).

#include "brov_types.h"
#include "qurlinfo.h"

#include <brov_base.h>

#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <future>
#include <memory>

class QIODevice;
class QFtp;
class QTimer;

// One transfer order: the same file name on both sides.
struct FtpTransInfo
{
    int cmdType = 0; // CT_DOWNLOAD or CT_UPLOAD
    QString localDir; // target of a download, source of an upload
    QString remoteDir; // source of a download, target of an upload
    QString fileName;
    QString verify = QStringLiteral("false"); // "false" or "fileattr"
    bool replace = false;
    qint64 order = 0; // the owner's name for the order (its task id), given back with its result
};
Q_DECLARE_METATYPE(FtpTransInfo)

// What an order came to: the job's one report of it (SigFileComplete).
struct FtpOrderResult
{
    qint64 order = 0; // FtpTransInfo::order
    QString fileName;
    bool ok = false;
    // False: the order ended before anything of it was asked of the server
    // (the connection was gone or aborted before its turn, or it was
    // withdrawn while it waited).
    bool begun = true;
    QString error; // why it failed
    QString failure; // that failure's code (BROV::Failure)
    bool sourceChanged = false; // the failure was its source changing while it was read
    bool skipped = false; // a success that moved nothing: the target held the file
    qint64 resumedAt = -1; // the byte its (last) transfer began at (-1: none began)
    // What each of its transfers moved, in order: the byte it began at and
    // the one it reached (began -1: it never got to its bytes); more than
    // one when a put the server refused went on within the order. Also
    // when the order failed with its transfer under way (a silent server,
    // an abort).
    QList<QPair<qint64, qint64>> spans;
    qint64 done = 0; // the file's bytes at the end (the progress counters')
    qint64 total = 0; // its size
};
Q_DECLARE_METATYPE(FtpOrderResult)

// What the job remembers of one issued engine command, by its id.
struct FtpCommandRecord
{
    int command = 0; // QFtp::CommandKind
    QString first;
    QString second;
};

class FtpJob : public QObject
{
    Q_OBJECT
public:
    FtpJob();
    ~FtpJob() override;

    // Owner's thread. Closes the job in its own thread (aborting what runs,
    // without reporting it), ends that thread, waits for it and deletes the
    // job. The job must not be used afterwards.
    void Release();

    // Owner's thread; all return at once unless said otherwise.
    void SetBrovConfig(BrovTransConfig config);
    BrovTransConfig Config() const;
    void SetMacAddress(QString mac);
    // The owner's progress fields; they must outlive every order.
    void SetProgress(
        std::atomic<double>* rate, std::atomic<qint64>* done, std::atomic<qint64>* total, std::atomic<int>* status);
    void LaunchLogin();
    // Blocks until the log-in started by the last LaunchLogin has an
    // outcome; true when it succeeded. Bounded by the job's log-in bound,
    // and ends early once the calling thread is asked to stop
    // (QThread::requestInterruption).
    bool WaitLoginResult();
    bool isValid();
    void LaunchClose(bool abort);
    // Queues an order; it begins once the orders before it left the
    // connection. The owner bounds how many it hands over (see SigWantNext).
    void LaunchTransfer(FtpTransInfo info);
    // Ends the order named `order`: one still waiting ends unbegun, the
    // running one is aborted (with the connection), a landing one lands.
    void WithdrawOrder(qint64 order);
    QString ToString();
    // The text of the latest failure (empty until the first). The getters
    // below tell the order that ran last on the connection; a report's own
    // figures travel with it (FtpOrderResult).
    QString ErrorText();
    // Whether that failure was the order's source changing while it was
    // read (the local file of an upload, the remote file of a download).
    bool SourceChanged();
    // That failure's code (BROV::Failure: a reply, a local errno, the
    // connection's end before or after the order's first answer).
    QString FailureCode();
    // Whether the last order that succeeded moved nothing: its target held
    // the file already. Read after SigFileComplete.
    bool Skipped();
    // The byte at which the last order's upload or download began, also
    // when it failed: what its target held already (0: the whole file
    // moved; -1: the order never began one). Read after SigFileComplete.
    qint64 ResumedAt();

    // When the pool last took the job back; touched under the pool's lock.
    QDateTime m_last_used;

    // How much of a kept download cache file is fetched again and compared
    // before the rest is appended. An FTP server tells a file only by its
    // size and time in whole seconds: a file put in its place with both kept
    // (cp -p, rsync -t, tar x) differs in its bytes, and those before the
    // resume point are the ones at hand to compare.
    static constexpr qint64 kResumeOverlapBytes = 256 * 1024;

    // The path rule of remote and local folders (see NormalizeRemotePath).
    static QString NormalizePath(const QString& path);
    // "<name>.<mac>.FTP.CACHE", or "<name>.FTP.CACHE" without a tag; a
    // digest of the name in its place when that would be over 255 bytes.
    static QString CacheName(const QString& fileName, const QString& mac);

    // Test-only overrides of the 30 s bound on connect and log-in, the 30 s
    // bound on any other command without an answer or progress, and the
    // control port 21; they apply to jobs that connect afterwards. 0 keeps
    // the shipped value.
    static void SetTimeoutsForTest(int loginMs, int commandMs);
    static void SetControlPortForTest(quint16 port);
    // Test-only: the folder of the upload records; empty restores the
    // default (the user's data folder).
    static void SetUploadRecordFolderForTest(const QString& folder);

signals:
    void sigConnect();
    void sigTransfer(FtpTransInfo info);
    void sigClose();
    void SigFileComplete(FtpOrderResult result);
    void SigOrderBegun(qint64 order);
    void SigWantNext();
    void SigOrderOffWire(qint64 order);

protected slots:
    // Called by the engine when a queued command ends: the order's state
    // machine (see the flow above).
    void SlotCommandFinish(int id, bool error);
    void SlotTransferProgress(qint64 done, qint64 total);
    void SlotListInfo(const QUrlInfo& info);
    // Called for every reply to a raw command (SIZE, MDTM).
    void SlotRawReply(int code, const QString& text);
    void SlotFtpStateChanged(int state);
    // Called when connect and log-in have not ended within their bound.
    void SlotConnectTimeout();
    // Called when an order's command has been silent for the command bound.
    void SlotCommandTimeout();
    void SlotTransferBrokenHere(const QString& reason);
    void slotConnect();
    void slotTransfer(FtpTransInfo info);
    void slotClose();

private:
    // Engine commands; false when the state does not allow them.
    bool Connect(const QString& host);
    bool Login(const QString& user, const QString& password);
    bool CdDir(const QString& path);
    bool Mkdir(const QString& path);
    bool SetTransMode(int mode);
    bool List(const QString& path);
    bool GetFile(const QString& remoteName, QIODevice* device);
    // overwrite: "STOR" from the start; otherwise "APPE" after the remote size.
    bool PutFile(QIODevice* device, const QString& remoteName, bool overwrite);
    // "APPE" after offset bytes, which the server holds.
    bool AppendFile(QIODevice* device, const QString& remoteName, qint64 offset);
    // Stores the upload's cache file from its start: its record names no
    // source until the first bytes went out.
    bool StoreAnew();
    // Appends to the upload's cache file after the `held` bytes it holds.
    bool AppendFrom(qint64 held);
    // What the server holds of the upload's cache file, asked by SIZE (or
    // its listing, a server without SIZE) for `why`; CacheAnswered reads
    // the answer, CacheHeld acts on it (held: bytes, -1 none, -2 unknown).
    enum class CacheQuery {
        None,
        Resume, // before the put: it goes on after what the server holds
        Failed, // after a put refused with a 4xx: what did the server keep?
        Stored // after the last byte: the file is renamed only if whole
    };
    bool AskCache(CacheQuery why);
    void CacheAnswered(bool listing, bool error);
    void CacheHeld(qint64 held);
    // The upload's remote cache file can never become the file (no room for
    // it, or a folder in its place): it goes (DELE) with its record, and the
    // order fails with the reason set.
    void DropRemoteCache();
    // Whether the server kept none of a put that sent it bytes from `from`
    // to `reached` and now holds `held` of the cache file: then it had no
    // room, and the order fails so (DropRemoteCache).
    bool KeptNone(qint64 held, qint64 from, qint64 reached);
    bool Rename(const QString& oldName, const QString& newName);
    // A raw command line; `what` names it in the command record.
    bool Raw(const QString& what, const QString& line);
    // SIZE and MDTM of the remote file, written together; with `also`, the
    // same of that path in the same write (the next order's check).
    bool AskSizeAndTime(const QString& also = QString());
    // The remote path of the next waiting download, when its check may ride
    // on this one's recheck; empty otherwise.
    QString LookaheadPath() const;
    // The path an order names its remote file by (RemoteTaskPath); empty
    // for one that rule refuses.
    static QString RemoteFileOf(const FtpTransInfo& info);
    bool RemoveFile(const QString& remoteName); // DELE
    void CloseConnection();
    bool OpenLocalFile(int cmdType);
    // The engine's file over the held download cache; why it failed, or empty.
    QString OpenCacheFile(const QString& path, qint64 overlap);
    void PrepareTransfer();
    // The order's remote folder is entered (or none is needed): the local
    // file is opened and the transfer starts.
    void FolderReady();
    // Whether the order's remote path is a folder, asked by CWD where a
    // check found no file there (SIZE 550; before the listing of a server
    // without SIZE, which would list the folder's content; after a failed
    // rename).
    enum class DirProbe { None, Missing, Listing, Renamed };
    void ProbeFolder(DirProbe why);
    void FolderProbed(bool isFolder);
    // The folder the connection is in after a CWD to path ("" not known).
    QString FolderAfter(const QString& path) const;

    int State();
    bool AllowedIn(int state, const char* refusal);
    void Record(int id, int command, const QString& first = QString(), const QString& second = QString());
    void SetLoginResult(bool ok);
    void FinishFile(bool ok);
    // The running order's result as the job knows it now.
    FtpOrderResult OrderResult(bool ok) const;
    // The order has left the connection: its report waits in m_endings for
    // the orders before it (and a download for its landing); the next
    // waiting order begins.
    struct Landing;
    void EndOrder(const FtpOrderResult& result, std::unique_ptr<Landing> landing = nullptr);
    // Reports the ended orders at the head of m_endings whose landing is
    // done, in turn. Also called when a landing's sync ends.
    void Deliver();
    // Syncs (what is left of it), checks and renames a download into place.
    void Land(FtpOrderResult& result, Landing& landing);
    // Begins the next waiting order once the connection is free.
    void TakeNextOrder();
    void BeginOrder(FtpTransInfo info);
    // Tells the owner once an order's bytes are nearly all asked for
    // (`remaining` of them left), so that the next order waits behind it.
    void MayWantNext(qint64 remaining);
    // Before a failed order ends: true while a NOOP asks whether the
    // connection stays after the reply that failed it.
    bool CloseMayFollow();
    // A 4xx to SIZE (a file busy now) fails the try as that reply; true
    // when it did.
    bool SizeRefusedForNow(const QString& path, int code, const QString& text);
    // The order's failure is the connection's when the connection is gone.
    void ReadWithTheClose();
    // Ends the order as a success that moved nothing (the target was current).
    void FinishSkipped();
    void SpendFile();
    // A transfer of the order is issued: its span begins (FtpOrderResult::spans).
    void BeginSpan();
    // Logs the folder syncs that failed since the last call.
    void LogFolderSyncFailures();
    // failure: its code; empty for the engine's own failure (EngineError),
    // which is named by what the engine met.
    void SetError(const QString& text, const QString& failure = QString());
    QString EngineFailure(const QString& text) const;
    // The code of a local file's failed write, as a text (the engine's, the
    // file's) tells it; empty when it tells none.
    static QString LocalWriteFailure(const QString& text);
    QString EngineError() const;
    void RemoveConnectTimer();
    // Cuts the engine off; `now` deletes it at once (never inside its signals).
    void DropEngine(bool abort, bool now = false);
    void ArmCommandTimer();
    void FolderNotEntered(const QString& level);
    void NextFolderLevel();
    void ListFinished(bool error);
    // The remote file's facts are known: verification, or the transfer.
    // Times in ms since the epoch, -1 unknown; originTime is the one a
    // resume may trust (MDTM's).
    void RemoteChecked(bool exists, qint64 size, qint64 time, qint64 originTime);
    void RawFinished(const FtpCommandRecord& record, bool error, const QList<QPair<int, QString>>& replies);
    void TimeAnswered(bool error, int replyCode, const QString& text);
    // Claims and opens the download's cache file `name` in the local folder,
    // emptied unless it continues the same remote file, and records that
    // file beside it.
    bool OpenDownloadCache(const QString& folderPath, const QString& name);
    // Lets go of what the order held (its cache file or upload record).
    void ReleaseClaims();
    // Lets go of a download's cache file: one that holds nothing, or that a
    // full disk failed, goes (failure: the order's failure code).
    static void LetGoOfCache(BROV::PartialFile& cache, const QString& failure);
    // The upload's source record for its remote cache file.
    QString UploadRecordKey() const;
    QString UploadRecordKeyIn(const QStringList& dirs) const;
    // Whether the local file is the version this machine last sent to the
    // remote name (its upload record), another one, or not known.
    enum class SentHere { Unknown, Unchanged, Changed };
    SentHere LocalSinceUpload() const;
    // "/<levels>/<cache name>" on the server.
    QString RemoteCachePath() const;
    void TransferFinished();
    // The upload is under its name: its record marks it sent, the order ends.
    void Uploaded();
    // A download's body has arrived, or its RETR failed: the remote file is
    // looked at again as before the transfer (SIZE and MDTM, or its listing).
    bool NameFreeToKeep();
    void RecheckRemote();
    // A download's body has arrived whole: the cache file takes the remote's
    // time and its sync starts on a thread of its own, so that it runs while
    // the server is asked about the file again (m_early_sync).
    void StartEarlySync();
    // What that found: a changed file fails the order naming the change;
    // the same file goes on to TransferFinished, carrying the remote's time
    // (after a failed RETR, the order fails with the transfer's reason).
    void RemoteRechecked(const BROV::SourceStamp& now);
    // Fails the order with the change of its source. An upload's cache
    // file (dropCache) holds bytes of two versions: it
    // goes with its record, so that no later try resumes it or leaves it
    // behind (a try that finds the remote as the source is now sends nothing).
    void FailChanged(const QString& change, bool dropCache = false);

    // The log-in outcome: a flag with the lock and condition that guard it.
    struct LoginEvent
    {
        bool flag = false; // the last log-in succeeded
        QMutex mutex;
        QWaitCondition cond;
    };

    BrovTransConfig m_config; // guarded by m_mutex
    QString m_error; // guarded by m_mutex
    QString m_failure; // guarded by m_mutex: m_error's failure code
    bool m_source_changed = false; // guarded by m_mutex: m_error is the source's change
    bool m_skipped = false; // guarded by m_mutex: the last order found its target current
    QList<QPair<qint64, qint64>> m_spans; // guarded by m_mutex: the running order's (FtpOrderResult::spans)
    LoginEvent m_login_event;
    bool m_login_reported = false; // under m_login_event.mutex: an outcome arrived
    std::atomic<double>* m_pRate = nullptr;
    std::atomic<qint64>* m_pDone = nullptr;
    std::atomic<qint64>* m_pTotal = nullptr;
    std::atomic<int>* m_pStatus = nullptr;
    qint64 m_last_tick = 0;
    qint64 m_rate_done = 0; // bytes done at m_last_tick
    mutable QMutex m_mutex; // m_state, m_commands, m_abort_close, m_config, m_error, m_trans_info
    int m_state = 0; // QFtp::State as last reported
    QMap<int, FtpCommandRecord> m_commands;
    std::unique_ptr<QFtp> m_ftp; // lives in the job's thread
    FtpTransInfo m_trans_info;
    int m_dir_index = -1;
    QStringList m_dirs;
    int m_trans_mode = 1; // QFtp::Passive
    std::unique_ptr<QTimer> m_connect_timer; // job's thread
    std::unique_ptr<QTimer> m_command_timer; // job's thread
    QThread m_thread;
    QPointer<QFile> m_file; // the order's local file, owned by the engine
    QPointer<QFile> m_spent_file; // the last order's, closed
    QList<QUrlInfo> m_list_info;
    DirProbe m_dir_probe = DirProbe::None; // the order's CWD to its remote path, and why
    bool m_entering = false; // the order's CWD to its whole folder
    QString m_cwd; // the folder the connection is in ("" not known): the session's knowledge
    bool m_abort_close = false;
    bool m_first_progress = true;
    bool m_order_running = false; // between intake and FinishFile
    bool m_order_answered = false; // the server answered a command of the running order
    quint64 m_order_serial = 0; // counts the orders taken
    QString m_remote_file;
    QString m_local_file;
    int m_raw_code = 0; // the last reply to a raw command
    QList<QPair<int, QString>> m_raw_replies; // every reply to the running raw command
    QString m_raw_text;
    qint64 m_remote_size = -1; // of the order's remote file, once checked
    qint64 m_origin_time = -1; // its MDTM time (ms), -1 unknown
    BROV::SourceStamp m_remote_stamp; // the order's remote file before the transfer
    bool m_remote_listed = false; // found by a listing (no SIZE)
    qint64 m_listed_time = -1; // the time its listing gave (ms), for a server without MDTM either
    bool m_rechecking = false; // looking at the remote file again after a download
    CacheQuery m_cache_query = CacheQuery::None; // asking what the upload's cache file holds
    qint64 m_put_from = 0; // the running put's first byte
    qint64 m_put_reached = 0; // the bytes the running put had sent, its first byte's offset included
    bool m_put_resumed = false; // the order's put went on once after a refusal
    bool m_put_repeated = false; // ... once after a cut that left the server none of it
    bool m_cwd_trusted = false; // the order took m_cwd for its folder without a CWD
    bool m_refolding = false; // making the order's folder again after its put was refused
    bool m_close_asked = false; // NOOP after the order's failing reply: does the close follow?
    bool m_server_verdict = false; // the failure is what the server's replies told (a missing remote file)
    bool m_put_started = false; // the order has sent (or begun to send) its file
    bool m_get_failed = false; // ... whose RETR failed (m_error holds why)
    bool m_upload_record_due = false; // written once a fresh put sends bytes
    qint64 m_sent_size = -1; // what the finished put sent, all told
    BROV::SourceStamp m_source_stamp; // the upload's source before its first byte was read
    QJsonObject m_upload_record;
    BROV::NameHold m_name_hold; // the download's final local name, held while its order runs
    BROV::PartialFile m_cache; // the download's local cache file, held while its order runs
    // The downloads' folder syncs, made while the next files move (the file's
    // own bytes are synced before it takes its name); the job's end waits for them.
    BROV::FolderSyncs m_folder_syncs;
    // A cache file's sync on a thread of its own (StartEarlySync), on a
    // descriptor of its own: a failure is told to that sync alone, so the
    // landing reads its outcome here. Done is set before the thread calls
    // the job back (Deliver), so no call finds it unfinished for good; the
    // thread is joined when this goes.
    struct EarlySync
    {
        struct Outcome
        {
            std::atomic<bool> done{false};
            int error = 0; // 0 or the errno it met
        };
        std::shared_ptr<Outcome> outcome;
        std::future<void> thread;
        bool started() const { return outcome != nullptr; }
        bool ready() const { return !outcome || outcome->done.load(std::memory_order_acquire); }
        int wait()
        {
            if (thread.valid())
                thread.wait();
            return outcome ? outcome->error : 0;
        }
    };
    EarlySync m_early_sync; // the running download's
    // The running download's time its disk did not keep (StartEarlySync):
    // its landing fails so once the file is in place; with its failure code.
    QString m_time_lost;
    QString m_time_failure;
    // Orders handed over and not begun yet, in turn.
    std::deque<FtpTransInfo> m_queue;
    // A download whose exchange with the server is over: its cache file,
    // its sync and its final name; lands once the sync is done.
    struct Landing
    {
        BROV::PartialFile cache;
        BROV::NameHold hold;
        EarlySync sync; // the early sync (StartEarlySync), or none started
        QString timeLost; // the remote's time its disk did not keep, and its failure code
        QString timeFailure;
        bool written = false; // the last bytes were flushed and closed without error
        QString writeFailure; // the code a failed write named
        qint64 expected = -1; // the size it must have (-1: what it holds)
        QString fileName;
        QString localCache; // shown in a failure
        QString localFinal;
    };
    struct Ending
    {
        FtpOrderResult result;
        std::unique_ptr<Landing> landing;
    };
    std::deque<Ending> m_endings; // ended orders not reported yet, in turn
    bool m_order_unbegun = false; // the running order ended before asking the server anything
    bool m_want_told = false; // SigWantNext sent for the running order
    // The next download's check asked with this one's recheck, and its
    // answers (SIZE's and MDTM's) once they came.
    QString m_lookahead_asked;
    QString m_lookahead_path;
    QList<QPair<int, QString>> m_lookahead_replies;
    BROV::PartialFile m_upload_claim; // the upload's record (and claim) of its remote cache file, the same
    QString m_mac; // set before the first order
};
