#ifndef QFTP_H
#define QFTP_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

#include "qurlinfo.h"

class QIODevice;
class QFtpPrivate;

// The FTP client engine. Every operation only queues a command and returns
// its id at once; the queued commands run strictly one after another and
// report through commandStarted / commandFinished / done.
//
//   queued (id) --event loop--> head: commandStarted(id) --> its lines run
//      --> all answered: commandFinished(id, false) --> next head, or done(false)
//      --> a failure:    commandFinished(id, true), the commands behind it
//                        dropped unstarted, done(true)
//   A Close ends only once the server has closed the connection.
//
// Lives in the thread that creates it, together with its interpreter, data
// side and sockets; it must be used only from that thread, which must run an
// event loop (commands start from it). Signals are direct calls: a slot may
// queue new commands, but must not delete the engine (use deleteLater).
//
// Remote names are sent one byte per character after "OPTS UTF8 ON": a caller
// with non-Latin-1 names passes their UTF-8 bytes, one character per byte,
// and reads listing names back the same way.
class QFtp : public QObject
{
    Q_OBJECT

public:
    explicit QFtp(QObject* parent = nullptr);
    ~QFtp() override;

    enum State { Unconnected, HostLookup, Connecting, Connected, LoggedIn, Closing };
    enum Error { NoError, UnknownError, HostNotFound, ConnectionRefused, NotConnected };
    // The kind of a queued command (NoCommand: empty queue).
    enum CommandKind {
        NoCommand,
        SetTransferMode,
        SetProxy,
        ConnectToHost,
        Login,
        Close,
        List,
        Cd,
        Get,
        Put,
        Remove,
        Mkdir,
        Rmdir,
        Rename,
        RawCommand
    };
    enum TransferMode { Active, Passive };
    enum TransferType { Binary, Ascii };

    int setProxy(const QString& host, quint16 port);
    int connectToHost(const QString& host, quint16 port = 21);
    int login(const QString& user = QString(), const QString& password = QString());
    int close();
    int setTransferMode(TransferMode mode);
    int list(const QString& dir = QString());
    int cd(const QString& dir);
    // Resumes at the device's current size ("REST"); a null device keeps the
    // bytes for read()/readAll(). Does not take ownership of the device.
    int get(const QString& file, QIODevice* dev = nullptr, TransferType type = Binary);
    // The same, for a file whose size the caller has just learned (SIZE):
    // not asked again, and the download must reach it; "REST" only to go
    // on after bytes held.
    int get(const QString& file, QIODevice* dev, TransferType type, qint64 knownSize);
    int put(const QByteArray& data, const QString& file, TransferType type = Binary);
    // overwrite false appends what the server lacks ("SIZE" then "APPE");
    // overwrite true stores the whole device from its start ("STOR").
    // Does not take ownership of the device.
    int put(QIODevice* dev, const QString& file, bool overwrite, TransferType type = Binary);
    // Appends the device from `offset` ("APPE"): the size the caller found
    // the server to hold (a server without "SIZE" tells it by its listing).
    // Does not take ownership of the device.
    int append(QIODevice* dev, const QString& file, qint64 offset, TransferType type = Binary);
    int remove(const QString& file);
    int mkdir(const QString& dir);
    int rmdir(const QString& dir);
    int rename(const QString& oldname, const QString& newname);
    // The line as given (no blank is trimmed: it may end a name); one that
    // holds CR, LF or NUL is never sent.
    int rawCommand(const QString& command);
    // Several lines as one command, each as given; each reply comes as
    // rawCommandReply, and the first refused line fails the command (the
    // rest then go unanswered or their replies are dropped). Lines that
    // need no answer to the one before are written together (SIZE then
    // MDTM).
    int rawCommands(const QStringList& lines);

    qint64 bytesAvailable() const;
    qint64 read(char* data, qint64 maxlen);
    QByteArray readAll();

    int currentId() const;
    QIODevice* currentDevice() const;
    CommandKind currentCommand() const;
    bool hasPendingCommands() const;
    void clearPendingCommands();

    State state() const;
    Error error() const;
    QString errorString() const;
    // The code of the server's latest reply (0 before the first), so that a
    // caller can tell why a command failed.
    int lastReplyCode() const;
    // The words of that reply as the server sent them, also where the
    // command's failure tells this end's side instead (a 426 to a transfer).
    QString lastReplyText() const;
    // The byte the latest upload or download began at: its append or REST
    // offset (0: from the start).
    qint64 transferStart() const;
    // Why the current transfer was broken off at this end (a local write
    // that failed), before the server has answered the break; empty when
    // it was not.
    QString pendingTransferError() const;

    // Tests and benchmarks only: the folder that stands in for the
    // application folder when engines made afterwards open
    // "data/com.qor.users.ini". An empty text restores the default.
    static void setAppFolderForTesting(const QString& folder);

public Q_SLOTS:
    void abort();

Q_SIGNALS:
    void stateChanged(int state);
    void listInfo(const QUrlInfo& info);
    void readyRead();
    void dataTransferProgress(qint64 done, qint64 total);
    // The transfer under way was broken off by this end (see
    // pendingTransferError); the server's answer to the break follows, if
    // the server gives one.
    void transferBrokenHere(const QString& reason);
    void rawCommandReply(int replyCode, const QString& detail);
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void done(bool error);

private Q_SLOTS:
    void _q_startNextCommand();
    void _q_piFinished(const QString& text);
    void _q_piError(int code, const QString& text);
    void _q_piConnectState(int state);
    void _q_piFtpReply(int code, const QString& text);

private:
    Q_DISABLE_COPY(QFtp)
    std::unique_ptr<QFtpPrivate> d;
    friend class QFtpPrivate;
};

#endif // QFTP_H
