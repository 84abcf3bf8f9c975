// BROV::BrovHandler2_0_0: the transfer protocol handler. One object serves one
// end of one UDT connection, "client" or "server" by its parameter endPoint,
// and runs one task per process() call, blocking the caller's thread.
//
// Loading: QLibrary(applicationDirPath() + "/" + BROV::kHandlerLibraryName),
// resolve BROV::kCreateSymbol / kDestroySymbol (BrovCreateFn / BrovDestroyFn
// in brov_base.h); every handler is destroyed by the same library's "destroy".
//
// Threads: process() and everything it calls run in the caller's thread;
// pause() and cancel() may come from another thread and take m_mutex, which
// guards the status word and the stream. On the client the caller also closes
// its socket, which ends a blocked transfer; on the server pause and cancel
// close the server socket themselves.
//
// Client end, by operator (C sends, S answers):
//   upload:    C TaskParam -> S TaskParamAck -+- bTransfer "false": done (second pass)
//                                            +- C file body from offset -> [S FileVerifyResult] -> S TransferDone
//   download:  C TaskParam -> S TaskParamAck -+- refused (errorType): failed
//                                            +- bTransfer "false": done
//                                            +- S file body into the temporary file
//                                               -> S TaskParamAck: the file unchanged since its first byte
//                                                  was read (asked for: sourceCheck), else SourceChanged:
//                                                  the body is dropped, failed naming the change
//                                               -> [C FileVerifyResult] -> rename over the target
//                                               -> C TransferDone
//   list:      C TaskParam -> S TaskParamAck -> S ListContent ... until bLast "true" (sigList per page)
//   createDir: C TaskParam -> S TaskParamAck
//
// Server end (respond): wait for TaskParam (idle time-out) -> reset the task
// keys -> take the received task keys -> dispatch on operator. Upload respond:
//   paths checked below the user's root --no--> refusal (TaskParamAck "false" + errorType)
//     -> decide transfer (exists / verify / mtime) -> temporary file offset
//     -> [mkdir, mode, open temporary file] --fail--> refusal
//     -> TaskParamAck -> receive body -> [FileVerifyResult: mismatch removes the
//        temporary file, failed] -> mode, rename over the target, mtime -> TransferDone
//     a failure after the acknowledgement --> refusal (TaskParamAck "false",
//        ReceiveFailed + errorText) in place of the rest, then failed
// Every server failure before the acknowledgement is answered with a refusal,
// and every wait for a peer's message has a time-out, so neither end hangs; a
// file body that makes no progress for the reply time-out ends the task, and
// on the client one whose server shows no sign of life for kPeerAliveMs (a
// broken connection: a killed server is an outage within seconds). A
// receiving end (either) tells the sender why it could not take a file.
//
// A sending end stamps its file (size, time in ns, identity) before the
// first byte is read and compares at the end: a client's upload holds its
// last bytes back until then; the server's download waits until the client
// has the body. A change fails the task naming it; the client's output
// sourceChanged then tells its session, which sends the next try from zero.
// A "fileattr" download also sends the local copy's time, which a
// downloaded file takes from the server: a same-size change is fetched.
// Received files: the temporary file is claimed (locked) by one transfer at
// a time, is emptied or removed only by its holder, and resumes only when its
// origin record names the same source; the body is checked through the
// stream's flush and close, synced to disk and its size compared with the
// announced one before it takes the final name (the server's file mode, or
// on the client what the umask gives a new file).
// The server end resolves every client path from a descriptor of the
// application folder, one component at a time and following no link, and
// then opens, creates, lists, chmods, renames and stamps only through those
// descriptors: swapping a folder for a link meanwhile leads nowhere.
#pragma once

#include <brov_base.h>

#include <QMutex>
#include <QString>

#include <fstream>
#include <functional>
#include <memory>

namespace BROV {

class BodyWatch;

class BrovHandler2_0_0 : public BrovBase
{
    Q_OBJECT

public:
    BrovHandler2_0_0();
    ~BrovHandler2_0_0() override;

    QString getKey() override;
    QString getLastError() override;
    bool process() override;
    bool pause() override;
    bool cancel() override;

    // Waits for a peer's message within a task ("replyTimeout" parameter, ms)
    // and, on the server, for the next task ("idleTimeout"); client sessions
    // end themselves after 30 idle minutes.
    static constexpr int kReplyTimeoutMs = 5 * 60 * 1000;
    static constexpr int kIdleTimeoutMs = 40 * 60 * 1000;
    // How long a client waits for the server to take a task's first message
    // (BrovBase::awaitPeer), and how long a file body may stand still while
    // the server acknowledges and sends nothing.
    static constexpr int kPeerAliveMs = 10 * 1000;
    // A peer's reason is shown, not stored: longer ones are cut.
    static constexpr int kMaxReasonChars = 512;

protected:
    bool request() override;
    bool uploadRequest() override;
    bool downloadRequest() override;
    bool listRequest() override;
    bool createDirRequest() override;
    bool respond() override;
    bool uploadRespond() override;
    bool downloadRespond() override;
    bool listRespond() override;
    bool createDirRespond() override;

private:
    enum class EarlyExit { Status, Return };
    // createStream's open modes: flag bits 1 read, 2 write, 8 append,
    // 16 truncate, 32 binary, as the callers pass them.
    enum StreamMode : int {
        SM_READ = 33, // a file to send, read-only
        SM_APPEND = 42, // a temporary file that resumes
        SM_START_OVER = 50, // a temporary file emptied first
    };

    // A stream over an open file, which the stream then owns (closed on failure).
    bool createStream(int fd, int mode, const QString& shownPath);
    bool destroyStream();
    QString getStatus();
    void setStatus(const QString& status);
    std::fstream* getStream();
    QString getAppPath(const QString& appKey);
    void transfer();
    // Stamps mtime (seconds) on the open file fd (path: for the log); -1:
    // nothing. By descriptor: a name may be given to another file in the
    // meantime. False when the disk did not keep it (FileTime::set), with
    // what a failure says in *why and errno as the failed call left it (0
    // when the disk kept another time).
    bool UpdateMtime(int fd, const QString& path, const QString& caller, qint64 mtime, QString* why = nullptr);
    // The transfer protocol's "mtime" text as seconds since 1970, negative
    // before it; -1 for no time (the protocol's -1, the 32-bit client's
    // 4294967295, anything else that is no time).
    static qint64 mtimeOf(const QString& text);
    // "mtime" of a file whose time is not known, as the 32-bit client of
    // the protocol's first form sends it; a time travels signed.
    static constexpr qint64 kUnknownMtime32 = 4294967295LL;
    static constexpr qint64 kMaxMtime = 9000000000LL;
    static constexpr qint64 kNsPerSecond = 1000000000LL;

    bool markStatus(const QString& op, const QString& word);
    // Logs op: logText as an error and makes reason the last error (what the
    // client's caller reports for the task), and failure (a BROV::Failure
    // code) the output "failure"; returns false.
    bool failWith(const QString& op, const QString& logText, const QString& reason, const QString& failure = QString());
    // Throws EarlyExit::Status when pause or cancel was asked for.
    void checkStatus();
    void logAt(const char* level, const QString& op, const QString& text);
    void log(QString level, QString text) override;
    // A refusal's words for a log line: the peer's text by length and kind.
    static QString refusalLogText(const QMap<QString, QString>& ack);
    bool sendMap(int type, const QMap<QString, QString>& map);
    bool recvMap(const QString& op, int type, QMap<QString, QString>& map, int timeoutMs);
    // Client: sends TaskParam, waits for TaskParamAck and checks that the
    // server accepted; a refusal's errorType becomes the last error. A
    // failure before the answer is Failure::unanswered.
    bool askServer(const QString& op, const QMap<QString, QString>& map, QMap<QString, QString>& ack, int timeoutMs);
    // Receiving end after the body: compares the held temporary file's value
    // with the sender's and sends FileVerifyResult; a mismatch removes the file.
    bool sendVerifyResult(const QString& op, const QString& method, const QString& expected);
    // Receiving end: gives the held temporary file its mode (negative: what
    // the umask gives a new file) and its time, renames it over the target,
    // drops the origin record, hands the folder's sync to m_folderSyncs
    // (the rename is made durable while the next task runs) and sends
    // TransferDone with fileName.
    bool finishReceived(const QString& op, const QString& target, const QString& fileName, int mode, qint64 mtime);
    // Receiving end, after the acknowledgement: fails with reason and tells
    // the sender why (a refusal in place of the rest of the exchange).
    bool failReceived(const QString& op, const QString& logText, const QString& reason, const QString& failure);
    // Download client, after the body: the server's word on whether its
    // file changed while it was sent; a change drops the partial file and
    // fails naming it.
    bool awaitSourceVerdict(const QString& op, int timeoutMs);
    // Sending end: waits for [FileVerifyResult] and TransferDone; a
    // receiver's refusal in their place fails with its reason.
    // sentOn: the socket of a body this end has just sent, watched for a
    // silent peer until the answer (-1: none).
    bool awaitReceiverEnd(const QString& op, const QString& method, int timeoutMs, int sentOn = -1);
    // The text a refused TaskParamAck gives: its errorType, and errorText
    // after it when there is one.
    static QString refusalText(const QMap<QString, QString>& ack);
    // Its failure code (BROV::Failure::refusal of its errorType).
    static QString refusalFailure(const QMap<QString, QString>& ack);
    // The failure code of a local file's error: error, else errno as a
    // failed call left it (empty when neither tells).
    static QString localFailure(int error = 0);
    int timeoutParam(QLatin1String key, int fallback);
    bool logParamsFailure(const QString& op, const QStringList& keys);
    // Client: reads a counter address parameter; null when 0 or not a number.
    int64_t* counterParam(QLatin1String key);
    // Client: both counters, or false with the error logged.
    bool counterParams(const QString& op, int64_t*& total, int64_t*& counter);
    // Why the file a sending end reads is no longer what it was when its
    // first byte was read; empty while it is.
    using ChangeCheck = std::function<QString()>;
    // Moves count bytes of the file body between the open stream and the
    // socket from position, which UDT advances; closes the stream, checking
    // the flush and close of a received body. No progress for the reply
    // time-out closes the socket and fails the task. A failure after pause or
    // cancel leaves through EarlyExit::Status.
    // A receiving end passes its partial file: the body then arrives in
    // slices, each one's write to the disk started while the next arrives.
    // A sending end whose receiver hears of no change after the body passes
    // its source's check: the last bytes are read, the source is checked,
    // and they go out only when nothing changed; else the task fails naming
    // the change and the receiver never has the whole body. A send that
    // breaks off is checked too: a source cut short is named as the change.
    bool moveBody(const QString& op, bool sending, int socket, int64_t& position, qint64 count,
        const QString& shownPath, const PartialFile* writeBack = nullptr, const ChangeCheck& changed = ChangeCheck());
    // Server, a download whose file was cut short while it was sent: the
    // rest of the body up to end, made up, so that the client can read the
    // word that follows it. False when it could not be sent.
    bool padBody(int socket, int64_t& position, qint64 end);
    // Sending end: waits until the peer has acknowledged every byte sent
    // (the body is delivered); false when the connection broke or nothing
    // moved for the reply time-out.
    bool waitDelivered(int socket);
    // Fails op with the change of its source (text): on the client, the
    // output sourceChanged tells the session that the next try starts over.
    bool failChanged(const QString& op, const QString& text, const QString& logText = QString());
    // Receiving end, after the body: the file is on disk with fileSize bytes.
    bool syncReceived(const QString& op, PartialFile& partial, qint64 fileSize);
    // Server: a TaskParamAck with ackRespond "false" (and errorText when
    // given); returns false.
    bool refuse(const QString& op, const char* errorType, const QString& errorText = QString());
    // Server: logs op: logText and refuses with errorType.
    bool refuseWith(const QString& op, const QString& logText, const char* errorType);
    // Server: refuses a folder it could not make (MkdirFailed), saying why
    // with the folder as the client named it (folder), not the server's path.
    bool refuseFolder(const QString& op, const QString& serverFolder, const QString& folder, int error);
    // Server: where a task's client paths lead, below the application folder.
    struct ServerPlace
    {
        QString appRoot; // the application folder: the server's own setting
        QStringList rootParts; // the user's root below it
        QStringList subParts; // the task's folder below the user's root
        QString folderPath; // the task's folder, for logs and the caller
    };
    // Server: the place of rootPath and sub; refuses (false) an unknown
    // application or a path that leaves the user's root.
    bool serverPaths(const QString& op, const QString& sub, ServerPlace& place);
    // Server: as serverPaths, with a plain fileName in that folder.
    bool serverFile(const QString& op, const QString& sub, const QString& fileName, ServerPlace& place);
    // Server: the task's folder, walked from the application folder without
    // following a link. create: what is missing is made, and dirMode
    // (>= 0) given to the folders below the user's root, or to the user's
    // root when the task's folder is it. *error: ELOOP when a link is met.
    FolderFd openServerFolder(const ServerPlace& place, bool create, int dirMode, int* error);
    int modeParam(QLatin1String key);

    QMutex m_mutex; // guards m_stream and m_status
    std::unique_ptr<std::fstream> m_stream; // the file of the running transfer
    QString m_status; // empty, "pause" or "cancel"
    // The file the running task receives; held (locked) until it has its
    // final name, is removed, or process() ends. process()'s thread only.
    PartialFile m_partial;
    // Watches every file body of this handler for a stall; made with the
    // first body, armed and disarmed by process()'s thread.
    std::unique_ptr<BodyWatch> m_watch;
    // The syncs of the folders received files were renamed in, made while
    // the next task runs; the handler's end waits for them. process()'s
    // thread only.
    FolderSyncs m_folderSyncs;
    void logFolderSyncFailures(const QString& op);
};

} // namespace BROV
