// Test and benchmark helpers for the BROV protocol over real UDT on 127.0.0.1.
#pragma once

#include <csignal>

#include <brov_base.h>
#include <peer_process.h>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace BrovTest {

// A connected UDT stream pair on 127.0.0.1 (ports chosen by the system).
struct UdtPair
{
    BROV::BrovSocket client = -1;
    BROV::BrovSocket server = -1;
    BROV::BrovSocket listener = -1;
    bool open(qint64 clientMaxBandwidth = 0);
    void close();
};

// Connects to 127.0.0.1:port; -1 on failure. A maxBandwidth (bytes per
// second this end may send) makes a transfer last long enough to stop it.
BROV::BrovSocket connectTo(quint16 port, qint64 maxBandwidth = 0);
// Connects and runs the TaskBegin/TaskBeginAck handshake; -1 unless accepted.
BROV::BrovSocket connectAndHandshake(quint16 port, QString* serverSocket, qint64 maxBandwidth = 0);
void closeSocket(BROV::BrovSocket socket);

// A loopback UDP port held bound and never read while this lives: a UDT
// connect to it gets no answer, as from a closed port, and no other test's
// server can take the port meanwhile (a probe port closed again can be).
class SilentUdpPort
{
public:
    // port: the one to hold (0: any free one).
    explicit SilentUdpPort(quint16 port = 0);
    ~SilentUdpPort();
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    // 0 when no port could be bound.
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// brov_server as a child process on a free port.
class ServerProcess
{
public:
    ~ServerProcess();
    // "--port" is added: 0 picks a free port; a restart can ask for the old one.
    bool start(const QStringList& arguments, quint16 port = 0);
    quint16 port() const { return m_port; }
    // Everything printed so far (stdout), after the listening line.
    QString output();
    // Waits until a printed line contains text; false after timeoutMs.
    bool waitForLine(const QString& text, int timeoutMs);
    // SIGTERM and wait; true when it stopped by itself with status 0. The
    // wait is longer than the server's own for its connections to end (10 s)
    // and its clean-up, so that on a loaded machine the server decides.
    bool stop(int timeoutMs = 30000, int signal = SIGTERM);
    // SIGKILL: the server vanishes without a word to its clients.
    void kill();
    QProcess& process() { return m_process; }

private:
    PeerProcess m_process; // ends with its starter
    QString m_output;
    quint16 m_port = 0;
};

// The handler plug-in beside the test program.
using HandlerLibrary = BROV::HandlerLibrary;

// Writes size pseudo-random bytes (seeded) to path.
bool writeRandomFile(const QString& path, qint64 size, quint64 seed);
// True when both files have the same bytes.
bool sameContent(const QString& a, const QString& b);

// Gives path the modification (and access) time ns, nanoseconds since
// 1970, negative before it.
bool setMtimeNs(const QString& path, qint64 ns);
// The most bytes a file of folder other than name holds (a partial or cache
// file beside it; records named ".origin" left out): what a transfer of
// name into that folder has received so far.
qint64 bytesArrived(const QString& folder, const QString& name);

// A log4cpp property file in folder that sends every level of the root
// category to logPath as "LEVEL text"; its path, or empty when unwritable.
QString writeLogProperties(const QString& folder, const QString& logPath);
// Writes data to path (making its folder); true when all of it was flushed.
bool writeFile(const QString& path, const QByteArray& data);
// Makes folders of 200-character names below the folder root, one in the
// other, through descriptors, until the innermost path is longer than
// `length` bytes (past what one call can open); the file "f.txt" goes into
// the first and "deep.txt" into the innermost, each holding its own name.
// The names, outermost first; none on failure.
QStringList makeDeepFolders(const QString& root, int length);
// Removes the trees (`rm -rf`: QTemporaryDir cannot remove paths too long
// to open) when it goes.
struct RemoveTrees
{
    QStringList paths;
    ~RemoveTrees();
};

} // namespace BrovTest
