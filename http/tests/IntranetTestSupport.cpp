/*
 * Runs a Python script as a peer process and talks to it in lines. send writes one line to its
 * input. waitFor reads output lines into a list and returns the first unread one that has the
 * prefix. A cursor into the list means each line is returned at most once, and lines passed over
 * during a search are not offered to later waits.
 */
#include "IntranetTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

ScriptPeer::~ScriptPeer()
{
    stop();
}

bool ScriptPeer::start(const QString& script, const QStringList& args)
{
    // The script's standard error goes straight to the test's, so only its standard output is read
    // here.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start("/usr/bin/python3", QStringList{QString(QOR_SOURCE_DIR) + "/http/tests/" + script} + args);
    return m_process.waitForStarted(10000);
}

void ScriptPeer::send(const QString& line)
{
    m_process.write(line.toUtf8() + "\n");
}

void ScriptPeer::readAvailable()
{
    while (m_process.canReadLine())
        m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
}

QString ScriptPeer::waitFor(const QString& prefix, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        readAvailable();
        // Lines before the cursor were already examined, so a line that did not match the prefix
        // then is never matched later.
        while (m_consumed < m_lines.size()) {
            const QString line = m_lines.at(m_consumed++);
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        }
        if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
            return QString();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        m_process.waitForReadyRead(50);
    }
}

QStringList ScriptPeer::lines()
{
    readAvailable();
    return m_lines;
}

void ScriptPeer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closing the input gives the script end of input; it is killed only if it has not finished
    // within 5 s.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
