/*
 * Starts real FTP servers for tests, each bound to a given address and a port picked at run time,
 * plus an FTP control peer that runs inside the test. VsftpdPeer and UnpackedFtpdPeer write a
 * configuration into a fresh temporary folder and launch the server through setsid. startSession
 * then waits until the port is answered by a listening socket held by that process or one of its
 * direct children, found through /proc. If another process took the port first, they retry with a
 * new port, up to five times. PyFtpPeer instead reads its port from the script's stdout and later
 * collects the "RECV" lines the script prints there. ScriptedFtpServer serves one control
 * connection and one passive data connection through Qt signals.
 */
#include "ftppeers.h"

#include "loopback_block.h"

#include <QCoreApplication>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The inodes of the sockets listening on `port` (any address, IPv4 or 6).
QSet<QByteArray> listeningInodes(quint16 port)
{
    QSet<QByteArray> inodes;
    // /proc/net/tcp shows the local port as four upper-case hex digits after the colon: for
    // example, 2121 becomes "849" and then "0849".
    const QByteArray hexPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // Reads both tables so that IPv4 and IPv6 listeners both count; a table that cannot be opened
    // is skipped.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the heading
        while (!file.atEnd()) {
            // simplified() drops the leading padding and runs of blanks, so field 0 is "sl". Field
            // 3 "0A" is the LISTEN state, and field 9 is the socket inode.
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() > 9 && fields[3] == "0A" && fields[1].endsWith(":" + hexPort))
                inodes.insert(fields[9]);
        }
    }
    return inodes;
}

// Whether the process (or a child of it) holds one of the sockets.
bool holdsSocket(qint64 pid, const QSet<QByteArray>& inodes)
{
    // Only the process and its direct children are searched, because a child is matched by its
    // parent id alone.
    QList<qint64> pids{pid};
    const QStringList all = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : all) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name in parentheses may hold blanks or ')'. The last ')' ends it, so after
        // ") " rest[0] is the state and rest[1] is the parent pid.
        const int end = text.lastIndexOf(')');
        const QList<QByteArray> rest = text.mid(end + 2).split(' ');
        if (rest.size() > 1 && rest[1].toLongLong() == pid)
            pids << entry.toLongLong();
    }
    for (qint64 p : pids) {
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(p);
        // Socket links have no real target, so QDir::System is needed to list them at all.
        for (const QString& fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char buffer[64] = {};
            const ssize_t n = ::readlink(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), buffer,
                sizeof buffer - 1);
            // Descriptors that vanished or cannot be read give -1 and are skipped.
            if (n <= 0)
                continue;
            const QByteArray name(buffer, int(n));
            // Strips "socket:[" (8 characters) and the closing "]": "socket:[12345]" has size 14,
            // and mid(8, 5) gives "12345".
            if (name.startsWith("socket:[") && inodes.contains(name.mid(8, name.size() - 9)))
                return true;
        }
    }
    return false;
}

// Up when the server answers on its port, and the listener there is its
// own: a port picked free can be taken by another test's server before
// ours binds it, and ours then ends ("Address already in use") while a
// probe reaches the other one.
bool waitUntilListening(const QString& address, quint16 port, QProcess& process)
{
    QElapsedTimer clock;
    clock.start();
    // Polls for up to 60 s. A probe that connects is not enough: the inode check below must also
    // tie the listener to this process.
    while (clock.elapsed() < 60000) {
        // A server that already ended, for example after failing to bind, gives false at once so
        // that the caller can try another port.
        if (process.state() == QProcess::NotRunning)
            return false;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(address), port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            // The inode table is read again on each pass, since the listener can appear or change
            // between probes.
            if (holdsSocket(process.processId(), listeningInodes(port)))
                return true;
        }
        QThread::msleep(20);
    }
    return false;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    // True only when the whole content was written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Ends a server started in a session of its own, with its per-connection
// children.
void stopSession(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    const qint64 pid = process.processId();
    // The negative id signals the whole process group led by the started process, so the
    // per-connection children get SIGTERM as well.
    if (pid > 0)
        ::kill(-pid_t(pid), SIGTERM);
    // Allows 5 s for SIGTERM, then sends SIGKILL to the group.
    if (!process.waitForFinished(5000)) {
        ::kill(-pid_t(pid), SIGKILL);
        process.waitForFinished(5000);
    }
}

// Starts `program` in a session of its own and waits until it listens.
bool startSession(QProcess& process, const QString& program, const QStringList& arguments, const QString& address,
    quint16 port, QString& error)
{
    // The server's output goes straight to the test's own output, so nothing piles up in a pipe.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("/usr/bin/setsid"), QStringList{program} + arguments);
    if (!process.waitForStarted(30000)) {
        error = process.errorString();
        return false;
    }
    // On failure, whatever is still running is stopped, so that the same QProcess can be started
    // again on the next attempt.
    if (waitUntilListening(address, port, process))
        return true;
    stopSession(process);
    error = QStringLiteral("%1 did not start listening").arg(program);
    return false;
}

} // namespace

quint16 freeTcpPort(const QHostAddress& address)
{
    QTcpServer probe;
    // Returns 0 when nothing can bind. Otherwise it returns the port the kernel picked, which is
    // released again when the probe goes out of scope.
    if (!probe.listen(address, 0))
        return 0;
    return probe.serverPort();
}

QString freeLoopbackAddress(quint16 port)
{
    // Addresses no other test process uses: two of them running at once
    // never take the same one.
    return LoopbackBlock::addressWithFreePort(port);
}

// ---------------------------------------------------------------------------
// VsftpdPeer

VsftpdPeer::~VsftpdPeer()
{
    // Ends the server and its session children before the temporary folder goes away.
    stop();
}

QString VsftpdPeer::root() const
{
    // Empty before the first start, because there is no folder yet.
    return m_dir ? m_dir->path() + QLatin1String("/root") : QString();
}

QString VsftpdPeer::pubDir() const
{
    return m_dir ? root() + QLatin1String("/pub") : QString();
}

bool VsftpdPeer::handOver(const QString& path) const
{
    // False when there is no "ftp" user or chown fails.
    const struct passwd* ftpUser = ::getpwnam("ftp");
    return ftpUser && ::chown(QFile::encodeName(path).constData(), ftpUser->pw_uid, ftpUser->pw_gid) == 0;
}

QString VsftpdPeer::logFile() const
{
    return m_dir ? m_dir->path() + QLatin1String("/vsftpd.log") : QString();
}

bool VsftpdPeer::start(const QString& address, int rate, quint16 port)
{
    // Stops any earlier run first. Replacing m_dir then deletes the earlier folder.
    stop();
    m_address = address;
    m_dir = std::make_unique<QTemporaryDir>();
    const struct passwd* ftpUser = ::getpwnam("ftp");
    if (!m_dir->isValid() || !ftpUser) {
        m_error = QStringLiteral("no temporary folder or no user ftp");
        return false;
    }
    const QString base = m_dir->path();
    // "empty" becomes secure_chroot_dir in the configuration below.
    QDir().mkpath(base + QLatin1String("/empty"));
    QDir().mkpath(pubDir());
    // vsftpd refuses a writable anonymous root; writes go below pub.
    ::chmod(QFile::encodeName(base).constData(), 0755);
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    ::chown(QFile::encodeName(pubDir()).constData(), ftpUser->pw_uid, ftpUser->pw_gid);
    ::chmod(QFile::encodeName(pubDir()).constData(), 0755);

    // With a fixed port given, every attempt uses that same port again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = port != 0 ? port : freeTcpPort(QHostAddress(address));
        const QString conf = base + QLatin1String("/vsftpd.conf");
        // Each .arg fills the lowest markers left. address and m_port give %1 and %2, (base,
        // root()) gives %3 and %4, rate gives %5, and (logFile(), extra) gives %6 and %7. The
        // extra lines get a final newline when they lack one.
        const QString text = QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=%1\nlisten_port=%2\n"
                                            "background=NO\nseccomp_sandbox=NO\nsecure_chroot_dir=%3/empty\n"
                                            "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
                                            "anon_root=%4\nwrite_enable=YES\nanon_upload_enable=YES\n"
                                            "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                                            "anon_umask=022\nanon_world_readable_only=NO\n"
                                            "xferlog_enable=YES\nxferlog_std_format=NO\nvsftpd_log_file=%6\n"
                                            "utf8_filesystem=YES\nmax_per_ip=0\nmax_clients=0\n"
                                            "anon_max_rate=%5\n%7")
                                 .arg(address)
                                 .arg(m_port)
                                 .arg(base, root())
                                 .arg(rate)
                                 .arg(logFile(), m_extra.isEmpty() || m_extra.endsWith('\n') ? m_extra : m_extra + '\n');
        // The configuration is written again on each attempt, because it embeds the port.
        if (!writeFile(conf, text.toUtf8())) {
            m_error = QStringLiteral("cannot write %1").arg(conf);
            return false;
        }
        // Its own session, so that stop() ends the per-connection children too.
        if (startSession(m_process, QStringLiteral("/usr/sbin/vsftpd"), {conf}, address, m_port, m_error))
            return true;
    }
    // All five attempts failed; m_error holds the last error.
    return false;
}

void VsftpdPeer::stop()
{
    stopSession(m_process);
}

void VsftpdPeer::kill(int signal)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(m_process.processId()), signal);
    m_process.waitForFinished(5000);
    // Each session is a process of a session of its own: every one that
    // names this peer's configuration goes too.
    if (m_dir) {
        // The signal also goes to each process that ProcessesBelow reports for this peer's folder
        // path, as well as to the group.
        const QMap<qint64, QString> sessions = ProcessesBelow(m_dir->path());
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
            ::kill(pid_t(it.key()), signal);
    }
}

bool VsftpdPeer::restart()
{
    // Without a folder there is no configuration to start from.
    if (!m_dir)
        return false;
    stopSession(m_process);
    // Uses the same configuration file and port. If another process took the port in the meantime,
    // startSession fails and reports it.
    return startSession(m_process, QStringLiteral("/usr/sbin/vsftpd"),
        {m_dir->path() + QLatin1String("/vsftpd.conf")}, m_address, m_port, m_error);
}

// ---------------------------------------------------------------------------
// UnpackedFtpdPeer

UnpackedFtpdPeer::~UnpackedFtpdPeer()
{
    stop();
}

QString UnpackedFtpdPeer::program(Kind kind)
{
    // FTP_PEERS_DIR is fixed at build time. Each kind has its own binary path below it.
    const QString path = QStringLiteral(FTP_PEERS_DIR)
        + (kind == PureFtpd ? QStringLiteral("/pure-ftpd/usr/sbin/pure-ftpd")
                            : QStringLiteral("/proftpd-core/usr/sbin/proftpd"));
    // Empty when the binary is missing or not executable; start() reports this case.
    return QFileInfo(path).isExecutable() ? path : QString();
}

QString UnpackedFtpdPeer::root() const
{
    return m_dir ? m_dir->path() + QLatin1String("/root") : QString();
}

bool UnpackedFtpdPeer::handOver(const QString& path) const
{
    const struct passwd* ftpUser = ::getpwnam("ftp");
    return ftpUser && ::chown(QFile::encodeName(path).constData(), ftpUser->pw_uid, ftpUser->pw_gid) == 0;
}

// Writes one run's setup into `base` and sets m_arguments. The port must already be in m_port,
// because proftpd's configuration embeds it.
bool UnpackedFtpdPeer::prepare(const QString& base, int rateKiB)
{
    const struct passwd* ftpUser = ::getpwnam("ftp");
    if (!ftpUser || !QDir().mkpath(root())) {
        m_error = QStringLiteral("no user ftp, or no folder %1").arg(root());
        return false;
    }
    ::chmod(QFile::encodeName(base).constData(), 0755);
    ::chown(QFile::encodeName(root()).constData(), ftpUser->pw_uid, ftpUser->pw_gid);
    if (m_kind == PureFtpd) {
        // The virtual user, made by the package's own pure-pw.
        QProcess pw;
        // pure-pw is taken from the bin folder next to the server's sbin. It adds the user with
        // root() as home, to a passwd file in `base`, and builds the database.
        pw.start(QFileInfo(program(m_kind)).absolutePath() + QStringLiteral("/../bin/pure-pw"),
            {QStringLiteral("useradd"), user(), QStringLiteral("-u"), QStringLiteral("ftp"), QStringLiteral("-d"),
                root(), QStringLiteral("-f"), base + QStringLiteral("/passwd"), QStringLiteral("-m"),
                QStringLiteral("-F"), base + QStringLiteral("/pdb")});
        // The password is given twice, once for the prompt and once for its confirmation.
        pw.write((password() + QLatin1Char('\n') + password() + QLatin1Char('\n')).toLatin1());
        pw.closeWriteChannel();
        // A timeout or a nonzero exit code fails the preparation, with pure-pw's stderr as the
        // error text.
        if (!pw.waitForFinished(30000) || pw.exitCode() != 0) {
            m_error = QStringLiteral("pure-pw failed: %1").arg(QString::fromLocal8Bit(pw.readAllStandardError()));
            return false;
        }
        m_arguments = QStringList{QStringLiteral("-l"), QStringLiteral("puredb:") + base + QStringLiteral("/pdb"),
            QStringLiteral("-E"), QStringLiteral("-H")};
        // Sets the same cap both ways: 64 KiB gives "-T 64:64".
        if (rateKiB > 0)
            m_arguments << QStringLiteral("-T") << QStringLiteral("%1:%1").arg(rateKiB);
        return true;
    }
    const QString conf = base + QStringLiteral("/proftpd.conf");
    // All three %3 markers take `base`, so the scoreboard, pid and log files stay inside the
    // temporary folder.
    QString text = QStringLiteral("ServerType standalone\nServerName peer\nDefaultAddress %1\nPort %2\n"
                                  "SocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\nUmask 022\nAllowOverwrite on\n"
                                  "AllowStoreRestart on\nRequireValidShell off\nScoreboardFile %3/scoreboard\n"
                                  "PidFile %3/pid\nDelayTable none\nWtmpLog off\nTransferLog none\n"
                                  "SystemLog %3/system.log\nUseReverseDNS off\n")
                       .arg(m_address)
                       .arg(m_port)
                       .arg(base);
    if (rateKiB > 0)
        text += QStringLiteral("TransferRate APPE,RETR,STOR %1\n").arg(rateKiB);
    text += QStringLiteral("<Anonymous %1>\n  User ftp\n  Group nogroup\n  UserAlias anonymous ftp\n"
                           "  RequireValidShell off\n  <Limit WRITE>\n    AllowAll\n  </Limit>\n</Anonymous>\n")
                .arg(root());
    if (!writeFile(conf, text.toUtf8())) {
        m_error = QStringLiteral("cannot write %1").arg(conf);
        return false;
    }
    // -c names the file just written. The address and port come from that file, not from the
    // arguments.
    m_arguments = QStringList{QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-c"), conf};
    return true;
}

bool UnpackedFtpdPeer::start(int rateKiB, const QString& address, quint16 port)
{
    stop();
    m_address = address;
    const QString server = program(m_kind);
    if (server.isEmpty()) {
        m_error = QStringLiteral("%1 is not unpacked below %2 (scripts/setup.sh does it)")
                      .arg(name(m_kind), QStringLiteral(FTP_PEERS_DIR));
        return false;
    }
    // Each attempt uses a new folder and prepares again, because the setup depends on the port
    // picked.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_dir = std::make_unique<QTemporaryDir>();
        m_port = port != 0 ? port : freeTcpPort(QHostAddress(address));
        // A failed preparation ends start() at once, without retrying.
        if (!m_dir->isValid() || !prepare(m_dir->path(), rateKiB))
            return false;
        QStringList arguments = m_arguments;
        if (m_kind == PureFtpd)
            arguments << QStringLiteral("-S") << QStringLiteral("%1,%2").arg(address).arg(m_port);
        if (startSession(m_process, server, arguments, address, m_port, m_error))
            return true;
    }
    return false;
}

void UnpackedFtpdPeer::stop()
{
    stopSession(m_process);
}

// ---------------------------------------------------------------------------
// PyFtpPeer

PyFtpPeer::~PyFtpPeer()
{
    stop();
}

bool PyFtpPeer::start(const Options& options)
{
    stop();
    m_address = options.address;
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // The port is passed even when it is 0; the script then reports the one it bound.
    QStringList args{QStringLiteral(FTP_PEER_SCRIPT), QStringLiteral("--address"), options.address,
        QStringLiteral("--port"), QString::number(options.port), QStringLiteral("--root"), m_dir->path()};
    if (!options.user.isEmpty())
        args << QStringLiteral("--user") << options.user << QStringLiteral("--password") << options.password;
    if (options.stockOpts)
        args << QStringLiteral("--stock-opts");
    if (options.refuseEpsv)
        args << QStringLiteral("--refuse-epsv");
    if (!options.masquerade.isEmpty())
        args << QStringLiteral("--masquerade") << options.masquerade;
    if (options.rate > 0)
        args << QStringLiteral("--rate") << QString::number(options.rate);
    if (options.cutAfter > 0)
        args << QStringLiteral("--cut-after") << QString::number(options.cutAfter);
    if (!options.spaceReply.isEmpty())
        args << QStringLiteral("--space-reply") << options.spaceReply;

    // stderr goes to the test's output, while stdout stays in the pipe for the "PORT" and "RECV"
    // lines.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!m_process.waitForStarted(30000)) {
        m_error = m_process.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && m_process.state() == QProcess::Running) {
        // Waits at most 200 ms per pass, so the 60 s limit and the process's state are checked
        // often.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(200))
            continue;
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            // The first "PORT n" line decides the result, and lines read before it are dropped. A
            // port that parses as 0 gives false.
            if (line.startsWith("PORT ")) {
                m_port = quint16(line.mid(5).toUInt());
                return m_port != 0;
            }
        }
    }
    // Reached on timeout, or when the script ended before reporting its port.
    m_error = QStringLiteral("pyftpdlib did not report its port");
    stop();
    return false;
}

void PyFtpPeer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // port() reads 0 until the next successful start.
    m_port = 0;
}

void PyFtpPeer::readOutput()
{
    // The peer records a line before it answers it, so by the time a reply
    // has arrived its line is in the pipe.
    while (m_process.waitForReadyRead(20)) { }
    // Output is collected in m_pending, so a line split across two reads is completed on a later
    // call.
    m_pending += m_process.readAllStandardOutput();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        // Only "RECV" lines are kept. Their hex payload is decoded to raw bytes, so CR, LF or NUL
        // inside a command survive: "RECV 4e4f4f50" gives "NOOP".
        if (line.startsWith("RECV "))
            m_lines << QByteArray::fromHex(line.mid(5));
    }
}

QByteArrayList PyFtpPeer::receivedLines()
{
    // Reads pending output first, so the copy returned includes lines already in the pipe.
    readOutput();
    return m_lines;
}

void PyFtpPeer::clearReceived()
{
    // Reads pending output before clearing, so lines already sent are not reported after the
    // clear.
    readOutput();
    m_lines.clear();
}

// ---------------------------------------------------------------------------
// ScriptedFtpServer

ScriptedFtpServer::ScriptedFtpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedFtpServer::onNewConnection);
    // Each accepted data connection is stored in m_data, replacing any that was not taken.
    connect(&m_dataServer, &QTcpServer::newConnection, this, [this] { m_data = m_dataServer.nextPendingConnection(); });
}

bool ScriptedFtpServer::listen(const QHostAddress& address)
{
    // Port 0 lets the kernel pick a port; port() reports it.
    return m_server.listen(address, 0);
}

void ScriptedFtpServer::onNewConnection()
{
    // The newest client becomes the control connection and gets the greeting at once.
    m_control = m_server.nextPendingConnection();
    // Replies go out at once, as a real server's do.
    m_control->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_control, &QTcpSocket::readyRead, this, &ScriptedFtpServer::onReadyRead);
    m_control->write(greeting);
}

void ScriptedFtpServer::onReadyRead()
{
    // Handles complete lines only; a partial line stays buffered until more data arrives.
    while (m_control && m_control->canReadLine()) {
        QString line = QString::fromLatin1(m_control->readLine());
        if (line.endsWith(QLatin1String("\r\n")))
            line.chop(2);
        // The line is recorded before the signal and onLine run, so a handler already sees it in
        // received().
        m_received << line;
        emit lineReceived(line);
        if (onLine)
            onLine(line);
    }
}

void ScriptedFtpServer::send(const QByteArray& bytes)
{
    // Without a client the bytes are dropped. flush() pushes them out without waiting for the
    // event loop.
    if (m_control) {
        m_control->write(bytes);
        m_control->flush();
    }
}

void ScriptedFtpServer::closeControl()
{
    if (m_control)
        m_control->disconnectFromHost();
}

quint16 ScriptedFtpServer::openDataListener()
{
    // The listener is opened once, on the control listener's address; later calls return the same
    // port.
    if (!m_dataServer.isListening())
        m_dataServer.listen(m_server.serverAddress(), 0);
    return m_dataServer.serverPort();
}

QTcpSocket* ScriptedFtpServer::takeDataConnection()
{
    // Hands the socket to the caller and clears m_data, so the next call returns null until
    // another connection arrives.
    QTcpSocket* data = m_data;
    m_data = nullptr;
    return data;
}

QByteArray ScriptedFtpServer::pasvReply() const
{
    const quint32 a = m_server.serverAddress().toIPv4Address();
    const quint16 p = m_dataServer.serverPort();
    return QStringLiteral("227 Entering Passive Mode (%1,%2,%3,%4,%5,%6).\r\n")
        .arg((a >> 24) & 0xff)
        .arg((a >> 16) & 0xff)
        .arg((a >> 8) & 0xff)
        .arg(a & 0xff)
        .arg(p >> 8)
        .arg(p & 0xff)
        .toLatin1();
}
