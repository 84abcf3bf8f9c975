#ifndef QFTP_P_H
#define QFTP_P_H

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <deque>
#include <memory>

#include "qftp.h"
#include "qftppi_p.h"

class QIODevice;

// One queued command of the command layer. Owns its byte array (a put from
// memory); never the device.
class QFtpQueuedCommand
{
public:
    QFtpQueuedCommand(QFtp::CommandKind kind, const QStringList& raw, const QByteArray& data);
    QFtpQueuedCommand(QFtp::CommandKind kind, const QStringList& raw, QIODevice* device = nullptr);
    ~QFtpQueuedCommand();

    int id;
    QFtp::CommandKind kind;
    QStringList rawCommands;
    std::unique_ptr<QByteArray> byteArray;
    QIODevice* device = nullptr;
    bool isByteArray = false;
    // A device put that replaces the remote file from the device's start.
    bool overwrite = false;
    // A device put that appends from this offset, given by the caller; -1:
    // the server's "SIZE" tells it.
    qint64 appendFrom = -1;
    // Reports from the interpreter count only between start and end: a
    // queued command that has not started yet is never finished by them.
    bool started = false;
    bool ended = false;
    // The caller aborted it while it ran: it cannot end as done.
    bool aborted = false;
    // A binary download whose size the server announced must reach it.
    bool checkSize = false;
    // A download's size as the caller knows it; -1: its SIZE line asks.
    qint64 knownSize = -1;

private:
    Q_DISABLE_COPY(QFtpQueuedCommand)
};

// The command layer's state. Lives with its QFtp in one thread.
class QFtpPrivate
{
public:
    explicit QFtpPrivate(QFtp* owner);
    ~QFtpPrivate();

    int enqueueCommand(std::unique_ptr<QFtpQueuedCommand> cmd);
    void startNextCommand();
    // fromServer: text is the interpreter's (a server's reply, mostly).
    void piFinished(const QString& text, bool fromServer = false);
    void piError(int code, const QString& text);
    void piConnectState(int state);
    void piFtpReply(int code, const QString& text);

    QFtpPI pi;
    std::deque<std::unique_ptr<QFtpQueuedCommand>> commandQueue; // the head runs
    bool closeAwaitsStateReport = false;
    QFtp::State state = QFtp::Unconnected;
    QFtp::Error error = QFtp::NoError;
    QString errorString;
    int lastReplyCode = 0;
    QString lastReplyText;
    QString host;
    quint16 port = 0;
    QString proxyHost;
    quint16 proxyPort = 0;
    QFtp* q;

private:
    bool headRunning() const;
    bool prepareTransfer(QFtpQueuedCommand* c);
    void failHead(int code, const QString& text);
    void removeHead();
};

#endif // QFTP_P_H
