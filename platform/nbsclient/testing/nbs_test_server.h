#pragma once

// Test peer: the loopback update server (nbs_update_server.py) as a child
// process, started and stopped by the test that owns this object.

#include <QDir>
#include <QProcess>
#include <QString>

class NbsTestServer
{
public:
    // Serves root; false when the server did not come up within 20 s.
    bool start(const QString& root)
    {
        m_root = root;
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments({QStringLiteral(QOR_SOURCE_DIR "/platform/nbsclient/testing/nbs_update_server.py"), root});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(20000))
            return false;
        for (int i = 0; i < 200 && !m_process.canReadLine(); ++i)
            m_process.waitForReadyRead(100);
        bool ok = false;
        m_port = m_process.readLine().trimmed().toInt(&ok);
        return ok && m_port > 0;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    ~NbsTestServer() { stop(); }

    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    QString root() const { return m_root; }
    int port() const { return m_port; }

private:
    QProcess m_process;
    QString m_root;
    int m_port = 0;
};
