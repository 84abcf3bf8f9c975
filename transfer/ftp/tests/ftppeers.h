#ifndef FTPPEERS_H
#define FTPPEERS_H

// Real FTP peers for the engine's tests and benchmark, each started and
// stopped by its owner on a loopback address and a port free at run time.

#include "peer_process.h"

#include <QByteArrayList>
#include <QHostAddress>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <memory>

// Debian's vsftpd, run as root with a configuration of its own in a temporary
// folder: anonymous log-in, read-write access below "pub"; one line per
// transfer in logFile().
class VsftpdPeer
{
public:
    VsftpdPeer() = default;
    ~VsftpdPeer();

    // rate: bytes per second of each data connection; 0 no cap. port: 0
    // takes a free one.
    bool start(const QString& address = QStringLiteral("127.0.0.1"), int rate = 0, quint16 port = 0);
    void stop();
    // SIGKILL to it and to each of its sessions (processes of sessions of
    // their own): it vanishes without a word (restart() starts it again).
    // SIGTERM instead: stopped as a service manager stops it.
    void kill(int signal = SIGKILL);
    // Lines added to the configuration of the next start (such as
    // "idle_session_timeout=2").
    void setExtraConfig(const QString& lines) { m_extra = lines; }
    // Stops it and starts it again on its address and port with the same
    // folders and configuration: what it served stays.
    bool restart();

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    QString root() const; // the anonymous root: read-only
    QString pubDir() const; // writable, owned by "ftp"
    // vsftpd's own log: "OK UPLOAD: ..., N bytes, R Kbyte/sec" per transfer.
    QString logFile() const;
    // Makes a file the test wrote below pub the anonymous user's own.
    bool handOver(const QString& path) const;
    QString errorString() const { return m_error; }

private:
    Q_DISABLE_COPY(VsftpdPeer)
    std::unique_ptr<QTemporaryDir> m_dir;
    PeerProcess m_process; // ends with its starter
    QString m_address;
    quint16 m_port = 0;
    QString m_extra;
    QString m_error;
};

// Debian's pure-ftpd and proftpd, unpacked (not installed: they conflict
// with vsftpd) by scripts/setup.sh into .cache/ftp-peers; run as root with a
// configuration of their own in a temporary folder. pure-ftpd serves the
// virtual user "render" (password "pw") with root() as its home, keeps what
// a broken upload brought and lets it be deleted, as Debian ships it; proftpd
// serves anonymous log-ins with root() writable. Both split nothing: a test
// can use names with blanks.
class UnpackedFtpdPeer
{
public:
    enum Kind { PureFtpd, Proftpd };

    explicit UnpackedFtpdPeer(Kind kind)
        : m_kind(kind)
    { }
    ~UnpackedFtpdPeer();

    // The unpacked server, or an empty text when it is not there.
    static QString program(Kind kind);
    static QString name(Kind kind) { return kind == PureFtpd ? QStringLiteral("pure-ftpd") : QStringLiteral("proftpd"); }
    Kind kind() const { return m_kind; }

    // rateKiB: bytes per second of each data connection, in KiB; 0 no cap.
    // port: 0 takes a free one.
    bool start(int rateKiB = 0, const QString& address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    void stop();

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    QString root() const; // writable, the log-in's "/"
    QString user() const { return m_kind == PureFtpd ? QStringLiteral("render") : QString(); }
    QString password() const { return m_kind == PureFtpd ? QStringLiteral("pw") : QString(); }
    // Makes a file the test wrote below root the server user's own.
    bool handOver(const QString& path) const;
    QString errorString() const { return m_error; }

private:
    Q_DISABLE_COPY(UnpackedFtpdPeer)
    bool prepare(const QString& base, int rateKiB);
    Kind m_kind;
    std::unique_ptr<QTemporaryDir> m_dir;
    PeerProcess m_process; // ends with its starter
    QStringList m_arguments;
    QString m_address;
    quint16 m_port = 0;
    QString m_error;
};

// Debian's pyftpdlib through ftp_peer.py: records every received command
// line; options script the faults a test needs.
class PyFtpPeer
{
public:
    struct Options
    {
        QString address = QStringLiteral("127.0.0.1");
        quint16 port = 0; // 0: a free one
        QString user; // empty: anonymous
        QString password;
        bool stockOpts = false; // answer "OPTS UTF8 ON" with 501
        bool refuseEpsv = false;
        QString masquerade; // address announced in 227 replies
        int rate = 0; // bytes per second of each data connection; 0 no cap
        int cutAfter = 0; // resets each data connection after so many bytes (426, vsftpd's words); 0 never
        // The reply to a store the disk has no room for ("silent": none);
        // empty: stock pyftpdlib's, after which it may spin.
        QString spaceReply;
    };

    PyFtpPeer() = default;
    ~PyFtpPeer();

    bool start(const Options& options);
    bool start() { return start(Options()); }
    void stop();

    quint16 port() const { return m_port; }
    QString address() const { return m_address; }
    QString root() const { return m_dir ? m_dir->path() : QString(); }
    // Every command line received so far, as raw bytes without CR LF.
    QByteArrayList receivedLines();
    void clearReceived();
    QString errorString() const { return m_error; }

private:
    Q_DISABLE_COPY(PyFtpPeer)
    void readOutput();
    std::unique_ptr<QTemporaryDir> m_dir;
    PeerProcess m_process; // ends with its starter
    QByteArray m_pending;
    QByteArrayList m_lines;
    QString m_address;
    quint16 m_port = 0;
    QString m_error;
};

// A control-connection peer inside the test: records every received line and
// answers as the test scripts it; can offer one passive data connection.
// Lives in the test's thread.
class ScriptedFtpServer : public QObject
{
    Q_OBJECT

public:
    explicit ScriptedFtpServer(QObject* parent = nullptr);

    bool listen(const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const { return m_server.serverPort(); }

    // Called for every received line (without CR LF); by default nothing
    // is answered. The greeting goes out on connection.
    std::function<void(const QString& line)> onLine;
    QByteArray greeting = "220 scripted peer\r\n";

    void send(const QByteArray& bytes);
    QStringList received() const { return m_received; }
    bool hasClient() const { return m_control != nullptr; }
    void closeControl();

    // Passive data: a listener on the same address; "227 ..." text for it.
    quint16 openDataListener();
    QByteArray pasvReply() const;
    // The accepted data connection, handed over to the caller (null while
    // none has come in since the last call).
    QTcpSocket* takeDataConnection();

Q_SIGNALS:
    void lineReceived(const QString& line);

private:
    void onNewConnection();
    void onReadyRead();
    QTcpServer m_server;
    QTcpServer m_dataServer;
    QTcpSocket* m_control = nullptr;
    QTcpSocket* m_data = nullptr;
    QStringList m_received;
};

quint16 freeTcpPort(const QHostAddress& address);
// A loopback address of the process's own block (testing/loopback_block.h)
// on which `port` is free, for peers of programs that always connect to one
// port (FTP's 21); empty when there is none or the port cannot be taken
// (below 1024 without root).
QString freeLoopbackAddress(quint16 port);

#endif // FTPPEERS_H
