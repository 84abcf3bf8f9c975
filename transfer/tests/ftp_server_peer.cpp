/*
 * Runs the FTP peer script under /usr/bin/python3, passing each option that is set as a flag.
 * Start learns the port from the script's "PORT n" line on standard output. The same channel later
 * carries one "RECV <hex>" line per command the server received. Drain decodes these into m_lines
 * and keeps a partial line in m_pending for the next read. Stop drains before it kills the
 * process, so commands received up to then are still recorded.
 */
#include "ftp_server_peer.h"

#include <QElapsedTimer>

bool PyFtpServer::Start(const Options& options)
{
    // Stopping first lets Restart reuse this object and its port. The lines and any partial output
    // of a former run are dropped.
    Stop();
    m_options = options;
    m_lines.clear();
    m_pending.clear();
    QStringList args{QStringLiteral(FTP_SERVER_PEER_SCRIPT), "--root", options.root, "--address", options.address,
        "--port", QString::number(options.port), "--list-missing", QString::number(options.listMissing),
        // Stock pyftpdlib answers OPTS UTF8 ON with 501, as the session must cope with.
        "--stock-opts"};
    if (!options.user.isEmpty())
        args << "--user" << options.user << "--password" << options.password;
    if (options.rate > 0)
        args << "--rate" << QString::number(options.rate);
    if (options.noMdtm)
        args << "--no-mdtm";
    if (options.noSize)
        args << "--no-size";
    if (options.growAfterStore)
        args << "--grow-after-store";
    if (!options.spaceReply.isEmpty())
        args << "--space-reply" << options.spaceReply;
    if (options.maxConnections > 0)
        args << "--max-cons" << QString::number(options.maxConnections);
    for (const QString& answer : options.answers)
        args << "--answer" << answer;
    for (const QString& command : options.closeAt)
        args << "--close-at" << command;
    if (options.cutUnstored > 0)
        args << "--cut-unstored" << QString::number(options.cutUnstored);
    if (options.cutAfter > 0)
        args << "--cut-after" << QString::number(options.cutAfter);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.start(QStringLiteral("/usr/bin/python3"), args);
    // The process gets 10 s to start, then up to 20 s to report its port.
    if (!m_process.waitForStarted(10000)) {
        m_error = m_process.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Lines before the PORT line are read and discarded. If the process exits first, the loop ends
    // and its standard error becomes the reason.
    while (clock.elapsed() < 20000) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(200)) {
            if (m_process.state() == QProcess::NotRunning)
                break;
            continue;
        }
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.startsWith("PORT ")) {
                m_port = quint16(line.mid(5).toUInt());
                // A PORT line whose number does not parse gives 0, and Start then returns false.
                return m_port != 0;
            }
        }
    }
    m_error
        = QStringLiteral("pyftpdlib did not start: %1").arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
    Stop();
    return false;
}

void PyFtpServer::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    Drain();
    m_process.kill();
    m_process.waitForFinished(10000);
}

void PyFtpServer::Drain()
{
    // Until the server is quiet for 100 ms, but not for ever: a client
    // that keeps sending commands must not hold the test here.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000 && m_process.waitForReadyRead(100)) { }
    m_pending += m_process.readAllStandardOutput();
    int nl;
    // Only complete lines are taken; a trailing partial line waits in m_pending. Lines other than
    // RECV ones are discarded.
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(nl).trimmed();
        m_pending.remove(0, nl + 1);
        if (line.startsWith("RECV "))
            m_lines << QByteArray::fromHex(line.mid(5));
    }
}

QByteArrayList PyFtpServer::Received()
{
    // Once the process has ended nothing more is read, and the lines gathered so far are returned.
    if (m_process.state() != QProcess::NotRunning)
        Drain();
    return m_lines;
}
