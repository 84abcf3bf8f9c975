#include "ftppeers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool waitUntilListening(const QString& address, quint16 port, QProcess& process)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        if (process.state() == QProcess::NotRunning)
            return false;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(address), port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return true;
        }
        QThread::msleep(20);
    }
    return false;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

} // namespace

quint16 freeTcpPort(const QHostAddress& address)
{
    QTcpServer probe;
    if (!probe.listen(address, 0))
        return 0;
    return probe.serverPort();
}

// ---------------------------------------------------------------------------
// VsftpdPeer

VsftpdPeer::~VsftpdPeer()
{
    stop();
}

QString VsftpdPeer::root() const
{
    return m_dir ? m_dir->path() + QLatin1String("/root") : QString();
}

QString VsftpdPeer::pubDir() const
{
    return m_dir ? root() + QLatin1String("/pub") : QString();
}

bool VsftpdPeer::handOver(const QString& path) const
{
    const struct passwd* ftpUser = ::getpwnam("ftp");
    return ftpUser && ::chown(QFile::encodeName(path).constData(), ftpUser->pw_uid, ftpUser->pw_gid) == 0;
}

bool VsftpdPeer::start(const QString& address)
{
    stop();
    m_address = address;
    m_dir = std::make_unique<QTemporaryDir>();
    const struct passwd* ftpUser = ::getpwnam("ftp");
    if (!m_dir->isValid() || !ftpUser) {
        m_error = QStringLiteral("no temporary folder or no user ftp");
        return false;
    }
    const QString base = m_dir->path();
    QDir().mkpath(base + QLatin1String("/empty"));
    QDir().mkpath(pubDir());
    // vsftpd refuses a writable anonymous root; writes go below pub.
    ::chmod(QFile::encodeName(base).constData(), 0755);
    ::chmod(QFile::encodeName(root()).constData(), 0755);
    ::chown(QFile::encodeName(pubDir()).constData(), ftpUser->pw_uid, ftpUser->pw_gid);
    ::chmod(QFile::encodeName(pubDir()).constData(), 0755);

    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeTcpPort(QHostAddress(address));
        const QString conf = base + QLatin1String("/vsftpd.conf");
        const QString text = QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=%1\nlisten_port=%2\n"
                                            "background=NO\nseccomp_sandbox=NO\nsecure_chroot_dir=%3/empty\n"
                                            "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
                                            "anon_root=%4\nwrite_enable=YES\nanon_upload_enable=YES\n"
                                            "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                                            "anon_umask=022\nanon_world_readable_only=NO\n"
                                            "xferlog_enable=NO\nutf8_filesystem=YES\nmax_per_ip=0\nmax_clients=0\n")
                                 .arg(address)
                                 .arg(m_port)
                                 .arg(base, root());
        if (!writeFile(conf, text.toUtf8())) {
            m_error = QStringLiteral("cannot write %1").arg(conf);
            return false;
        }
        // Its own session, so that stop() ends the per-connection children too.
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("/usr/bin/setsid"), {QStringLiteral("/usr/sbin/vsftpd"), conf});
        if (!m_process.waitForStarted(30000)) {
            m_error = m_process.errorString();
            return false;
        }
        if (waitUntilListening(address, m_port, m_process))
            return true;
        stop();
    }
    m_error = QStringLiteral("vsftpd did not start listening");
    return false;
}

void VsftpdPeer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        const qint64 pid = m_process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGTERM);
        if (!m_process.waitForFinished(5000)) {
            ::kill(-pid_t(pid), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }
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
    QStringList args{QStringLiteral(FTP_PEER_SCRIPT), QStringLiteral("--address"), options.address,
        QStringLiteral("--root"), m_dir->path()};
    if (!options.user.isEmpty())
        args << QStringLiteral("--user") << options.user << QStringLiteral("--password") << options.password;
    if (options.stockOpts)
        args << QStringLiteral("--stock-opts");
    if (options.refuseEpsv)
        args << QStringLiteral("--refuse-epsv");
    if (!options.masquerade.isEmpty())
        args << QStringLiteral("--masquerade") << options.masquerade;

    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!m_process.waitForStarted(30000)) {
        m_error = m_process.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && m_process.state() == QProcess::Running) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(200))
            continue;
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("PORT ")) {
                m_port = quint16(line.mid(5).toUInt());
                return m_port != 0;
            }
        }
    }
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
    m_port = 0;
}

void PyFtpPeer::readOutput()
{
    // The peer records a line before it answers it, so by the time a reply
    // has arrived its line is in the pipe.
    while (m_process.waitForReadyRead(20)) { }
    m_pending += m_process.readAllStandardOutput();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        if (line.startsWith("RECV "))
            m_lines << QByteArray::fromHex(line.mid(5));
    }
}

QByteArrayList PyFtpPeer::receivedLines()
{
    readOutput();
    return m_lines;
}

void PyFtpPeer::clearReceived()
{
    readOutput();
    m_lines.clear();
}

// ---------------------------------------------------------------------------
// ScriptedFtpServer

ScriptedFtpServer::ScriptedFtpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedFtpServer::onNewConnection);
    connect(&m_dataServer, &QTcpServer::newConnection, this, [this] { m_data = m_dataServer.nextPendingConnection(); });
}

bool ScriptedFtpServer::listen(const QHostAddress& address)
{
    return m_server.listen(address, 0);
}

void ScriptedFtpServer::onNewConnection()
{
    m_control = m_server.nextPendingConnection();
    // Replies go out at once, as a real server's do.
    m_control->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_control, &QTcpSocket::readyRead, this, &ScriptedFtpServer::onReadyRead);
    m_control->write(greeting);
}

void ScriptedFtpServer::onReadyRead()
{
    while (m_control && m_control->canReadLine()) {
        QString line = QString::fromLatin1(m_control->readLine());
        if (line.endsWith(QLatin1String("\r\n")))
            line.chop(2);
        m_received << line;
        emit lineReceived(line);
        if (onLine)
            onLine(line);
    }
}

void ScriptedFtpServer::send(const QByteArray& bytes)
{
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
    if (!m_dataServer.isListening())
        m_dataServer.listen(m_server.serverAddress(), 0);
    return m_dataServer.serverPort();
}

QTcpSocket* ScriptedFtpServer::takeDataConnection()
{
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
