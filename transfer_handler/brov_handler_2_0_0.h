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
//                                            +- S file body into the temporary file -> [C FileVerifyResult]
//                                               -> rename over the target -> C TransferDone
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
// Every server failure before the acknowledgement is answered with a refusal,
// and every wait for a peer's message has a time-out, so neither end hangs; a
// file body that makes no progress for the reply time-out ends the task.
//
// Received files: the temporary file is claimed (locked) by one transfer at
// a time and resumes only when its origin record names the same source; the
// body is checked through the stream's flush and close, synced to disk and
// its size compared with the announced one before it takes the final name.
// The server end opens, lists, creates and renames nothing through a link
// below the application folder.
#pragma once

#include <brov_base.h>

#include <QMutex>
#include <QString>

#include <fstream>
#include <memory>

namespace BROV {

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

    bool createStream(const QString& path, int mode);
    bool destroyStream();
    QString getStatus();
    void setStatus(const QString& status);
    std::fstream* getStream();
    QString getAppPath(const QString& appKey);
    void transfer();
    void UpdateMtime(const QString& path, const QString& caller, qint64 mtime);

    bool markStatus(const QString& op, const QString& word);
    // Logs op: logText as an error and makes reason the last error (what the
    // client's caller reports for the task); returns false.
    bool failWith(const QString& op, const QString& logText, const QString& reason);
    // Throws EarlyExit::Status when pause or cancel was asked for.
    void checkStatus();
    void logAt(const char* level, const QString& op, const QString& text);
    bool sendMap(int type, const QMap<QString, QString>& map);
    bool recvMap(const QString& op, int type, QMap<QString, QString>& map, int timeoutMs);
    // Client: sends TaskParam, waits for TaskParamAck and checks that the
    // server accepted; a refusal's errorType becomes the last error.
    bool askServer(const QString& op, const QMap<QString, QString>& map, QMap<QString, QString>& ack, int timeoutMs);
    // Receiving end after the body: compares the temporary file's value with
    // the sender's and sends FileVerifyResult; a mismatch removes the file.
    bool sendVerifyResult(const QString& op, const QString& tmp, const QString& method, const QString& expected);
    // Receiving end: renames the temporary file over the target, makes the
    // rename durable, drops the origin record, stamps the time and sends
    // TransferDone.
    bool finishReceived(
        const QString& op, const QString& tmp, const QString& target, qint64 mtime, const QString& fileName);
    // Sending end: waits for [FileVerifyResult] and TransferDone.
    bool awaitReceiverEnd(const QString& op, const QString& method, int timeoutMs);
    int timeoutParam(QLatin1String key, int fallback);
    bool logParamsFailure(const QString& op, const QStringList& keys);
    // Client: reads a counter address parameter; null when 0 or not a number.
    int64_t* counterParam(QLatin1String key);
    // Client: both counters, or false with the error logged.
    bool counterParams(const QString& op, int64_t*& total, int64_t*& counter);
    // Moves count bytes of the file body between the open stream and the
    // socket from position, which UDT advances; closes the stream, checking
    // the flush and close of a received body. No progress for the reply
    // time-out closes the socket and fails the task. A failure after pause or
    // cancel leaves through EarlyExit::Status.
    // A receiving end passes its partial file: the body then arrives in
    // slices, each one's write to the disk started while the next arrives.
    bool moveBody(const QString& op, bool sending, int socket, int64_t& position, qint64 count,
        const QString& shownPath, const PartialFile* writeBack = nullptr);
    // Receiving end, after the body: the file is on disk with fileSize bytes.
    bool syncReceived(const QString& op, PartialFile& partial, qint64 fileSize);
    // Server: a TaskParamAck with ackRespond "false"; returns false.
    bool refuse(const QString& op, const char* errorType);
    // Server: logs op: logText and refuses with errorType.
    bool refuseWith(const QString& op, const QString& logText, const char* errorType);
    // Server: user root, and the folder below it, from rootPath and sub.
    bool serverPaths(const QString& op, const QString& sub, QString& userRoot, QString& folder);
    // Server: as serverPaths, and the file of a plain fileName in that folder.
    bool serverFile(const QString& op, const QString& sub, const QString& fileName, QString& userRoot, QString& folder,
        QString& file);
    int modeParam(QLatin1String key);

    QMutex m_mutex; // guards m_stream and m_status
    std::unique_ptr<std::fstream> m_stream; // the file of the running transfer
    QString m_status; // empty, "pause" or "cancel"
};

} // namespace BROV
