#pragma once

// A relay between brov_host and a server on loopback that cuts or stalls
// the connection while both ends stay up: UDP for UDT, TCP for FTP (its
// passive replies rewritten so that the data connections come through the
// relay as well). It runs in a thread of its own: the tests block in
// QProcess's waits while files move.
//
//   client --> listen --> [held while stalled] --> server
//   client <-- listen <-- [held while stalled] <-- server
//
// Stalled, it forwards nothing in either direction (UDP datagrams are
// dropped, TCP bytes wait in the sockets), as a blocked port does. A cut
// resets every TCP connection and forgets every UDP flow (the client's
// next datagram reaches the server from another port).

#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

class CutRelay
{
public:
    enum Kind { Udp, Ftp };
    // What a trigger counts: bytes forwarded either way (UDP: datagrams'
    // bytes), FTP command lines from the client, FTP reply lines from the
    // server.
    enum Counted { Bytes, Commands, Replies };
    enum Action { Stall, Cut };

    CutRelay() = default;
    ~CutRelay();
    CutRelay(const CutRelay&) = delete;
    CutRelay& operator=(const CutRelay&) = delete;

    // Listens on address:port (0: a free one) and forwards to
    // serverAddress:serverPort; false (errorString() says why) when it
    // cannot listen.
    bool start(Kind kind, const QString& address, quint16 port, const QString& serverAddress, quint16 serverPort);
    void stop();
    quint16 port() const { return m_port; }
    QString address() const { return m_address; }
    QString errorString() const { return m_error; }

    // Forwards nothing for ms, from now.
    void stallFor(int ms);
    // Once `count` of `counted` have passed, acts: a stall of holdMs, or a
    // cut followed by holdMs of stall. One trigger at a time.
    void arm(Counted counted, qint64 count, Action action, int holdMs);
    // True once the armed trigger has acted.
    bool fired() const { return m_fired; }
    // What has passed so far (the counts a trigger reads).
    qint64 bytes() const { return m_bytes; }
    qint64 commands() const { return m_commands; }
    qint64 replies() const { return m_replies; }

private:
    void run();

    Kind m_kind = Udp;
    QString m_address;
    QString m_error;
    quint16 m_port = 0;
    quint32 m_serverIp = 0; // network order
    quint16 m_serverPort = 0;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    std::atomic<qint64> m_stallUntilMs{0}; // on the relay's steady clock
    std::atomic<qint64> m_bytes{0};
    std::atomic<qint64> m_commands{0};
    std::atomic<qint64> m_replies{0};
    std::atomic<bool> m_cutNow{false};
    std::atomic<bool> m_fired{false};
    std::mutex m_mutex; // guards the trigger below
    bool m_armed = false;
    Counted m_counted = Bytes;
    qint64 m_count = 0;
    Action m_action = Stall;
    int m_holdMs = 0;
};
