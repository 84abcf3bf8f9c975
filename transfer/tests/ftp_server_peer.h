#pragma once

// Debian's pyftpdlib through ftp/tests/ftp_peer.py, on 127.0.0.1, serving a
// folder the test owns (so a restart serves the same files). Records every
// command line it receives.

#include <QByteArrayList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <peer_process.h>

class PyFtpServer
{
public:
    struct Options
    {
        QString root;
        QString user; // empty: anonymous
        QString password;
        int rate = 0; // bytes per second per data connection; 0: no cap
        int listMissing = 550; // the answer to a LIST of a missing path
        bool noMdtm = false; // 502 to MDTM
        bool noSize = false; // 502 to SIZE
        bool growAfterStore = false; // adds bytes to every stored file
        // The reply to a store the disk has no room for, "silent" for none;
        // empty: stock pyftpdlib's ("426 None", or none, after which it
        // spins: a test uses its words through this).
        QString spaceReply;
        int maxConnections = 0; // control connections served at once, more are answered 421; 0: no limit
        // Scripted once per server: "CMD=REPLY" answers the first CMD line
        // with REPLY ("CMD@N=REPLY" the Nth); the first line of a command in
        // closeAt ("CMD@N": the Nth) closes the control connection (after
        // its answer, if any).
        QStringList answers;
        QStringList closeAt;
        // The first upload's data connection is cut after this many bytes,
        // none of them stored (426); 0: none is.
        int cutUnstored = 0;
        quint16 port = 0; // 0: a free one
        QString address = QStringLiteral("127.0.0.1");
    };

    ~PyFtpServer() { Stop(); }
    bool Start(const Options& options);
    bool Start(const QString& root, int rate = 0)
    {
        Options options;
        options.root = root;
        options.rate = rate;
        return Start(options);
    }
    void Stop();
    // Starts again on the same port and folder, with another rate cap.
    bool Restart(int rate)
    {
        Options options = m_options;
        options.port = m_port;
        options.rate = rate;
        return Start(options);
    }
    quint16 Port() const { return m_port; }
    qint64 Pid() const { return m_process.processId(); }
    // Every command line received so far, without CR LF.
    QByteArrayList Received();
    QString Error() const { return m_error; }

private:
    Options m_options;
    PeerProcess m_process; // ends with the test, however it ends
    QByteArray m_pending;
    QByteArrayList m_lines;
    quint16 m_port = 0;
    QString m_error;
    void Drain();
};
