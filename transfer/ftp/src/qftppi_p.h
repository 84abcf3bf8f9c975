#ifndef QFTPPI_P_H
#define QFTPPI_P_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include "qftpdtp_p.h"
#include "qftpreplypolicy_p.h"

// The protocol interpreter: the control connection, reply assembly and the
// sending of one command list line by line.
//
// Reply state (one command list):
//
//   connected -> Begin --2yz greeting--> Idle --line sent--> Waiting
//                                         ^                    |
//        1yz: stay Waiting (STOR/APPE: upload starts) <--------+
//        226 (or 250 to RETR) while data open: hold reply -----+ until DtpClosed
//        2yz -> Success -> Idle -> next line or finished() ----+
//        3yz -> Idle -> next line ----------------------------+
//        4yz/5yz/202 -> Failure -> error() (EPSV/EPRT: fall back
//                       to PASV/PORT silently) -> Idle -> next line
//
// Abort: ABOR with no line outstanding -> AwaitingAbortEnd -> the reply to
//        ABOR is consumed -> NoAbort.
//        ABOR with a line outstanding -> AbortSent -> 1yz replies change
//        nothing; the first final reply ends the aborted line -> NOOP sent
//        -> AwaitingSync: every reply up to the NOOP's 200 is consumed (the
//        server may or may not answer ABOR itself) -> NoAbort; lines queued
//        meanwhile wait.
//
// The server closing the control connection while a list runs fails it
// (a QUIT outstanding ends as done).
//
// A "TYPE" line that repeats the type in effect is not sent: it ends as
// done at once (the type holds for the connection's life; a failed TYPE
// leaves it unknown).
//
// Pipelining (QFtpReplyPolicy::followsUnanswered): the second line of a
// pair is written right behind the first and waits in linesAhead; once the
// first is answered it becomes the current line without being written
// again. When the first fails its command (the list is dropped), the
// replies of the lines written ahead are dropped as they come
// (staleReplies); an abort's NOOP sync consumes them instead (an abort
// with only such lines outstanding syncs as one with a line outstanding).
// A RETR written behind its passive line is current once the passive reply
// came, while its data connection is still being made; when that connection
// fails, or EPSV is refused, its late reply is dropped the same way.
//
// One complete reply (processReply): consumedByAbort -> held until the data
// connection closed (226, 250 to RETR) -> advanceReplyState -> rawFtpReply
// -> handleReply: onPassiveReply (227), onExtendedPassiveReply (229),
// onLoggedIn (230), onSizeReply (213 to SIZE), onUploadAccepted (1yz to
// STOR/APPE) -> onLineDone (next line or finished) | onLineFailed (EPSV/EPRT
// fallback or error). What a line is, and the replies read otherwise than
// RFC 959 says, live in qftpreplypolicy_p.h.
//
// Lives in the thread of its command layer; owns the control socket and the
// data side as members. Signals are direct calls into the command layer,
// which may call back (sendCommands, clearPendingCommands) from inside them.
class QFtpPI : public QObject
{
    Q_OBJECT

public:
    enum ReplyState { Begin, Idle, Waiting, Success, Failure };
    enum AbortPhase { NoAbort, AbortSent, AwaitingAbortEnd, AwaitingSync };
    // A reply line, and a whole reply, longer than these close the
    // connection and fail the running command.
    static constexpr int MaxReplyLine = 32 * 1024;
    static constexpr int MaxReply = 64 * 1024;

    explicit QFtpPI(QObject* parent = nullptr);
    ~QFtpPI() override;

    void connectToHost(const QString& host, quint16 port);
    // raw: a caller's own command; its replies reach the caller as the
    // server sent them (no "213 0" rule).
    bool sendCommands(const QStringList& lines, bool raw = false);
    void clearPendingCommands();
    void abort();
    QString currentCommand() const { return currentCommandLine; }
    QFtpReplyPolicy::LineTraits currentTraits() const;

    bool rawCommandRunning = false;
    bool extendedCommandsAllowed = true;
    // The "TYPE" line the server last took on this connection (empty: none,
    // or not known): a line that would set it again is not sent.
    QString typeInEffect;
    // A passive line has brought a data connection on this connection: a
    // RETR may be written behind the next one (retrieveFollowsPassive).
    bool passiveProven = false;
    QFtpDTP dtp;
    AbortPhase abortPhase = NoAbort;

Q_SIGNALS:
    void connectState(int state);
    void finished(const QString& text);
    void error(int code, const QString& text);
    void rawFtpReply(int code, const QString& text);

private Q_SLOTS:
    void hostFound();
    void connected();
    void connectionClosed();
    void delayedCloseFinished();
    void readyRead();
    void error(QAbstractSocket::SocketError e);
    void dtpConnectState(int state);

private:
    bool processReply();
    bool consumedByAbort(int replyCode);
    bool advanceReplyState(int replyCode);
    QString handleReply(int replyCode);
    void onPassiveReply();
    QString onExtendedPassiveReply();
    void onLoggedIn(const QFtpReplyPolicy::LineTraits& line);
    void onSizeReply();
    void onUploadAccepted();
    void onLineDone();
    void onLineFailed(const QString& ownFailure);
    bool startNextCmd();
    bool buildActiveLine();
    void resetCommandState();
    void failConnection(const QString& text);
    void finishAbortedLine();

    QTcpSocket commandSocket;
    QString assembledReply;
    signed char replyDigits[3] = {0, 0, 0};
    ReplyState replyState = Begin;
    QStringList pendingCommands;
    QString currentCommandLine;
    QStringList linesAhead; // written behind the current line, not yet answered
    int staleReplies = 0; // final replies of lines written ahead of a dropped list
    bool waitForDtpToConnect = false;
    bool waitForDtpToClose = false;
    // The reply being assembled is a refusal rewritten into "213 0".
    bool sizeRefused = false;
    // The list being sent is a raw command.
    bool rawList = false;
    // readyRead is re-entered through the data side's close report while
    // a reply is handled; the outer call goes on reading instead.
    bool inReadyRead = false;
};

#endif // QFTPPI_P_H
