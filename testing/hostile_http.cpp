#include "hostile_http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

HostileHttpPeer::~HostileHttpPeer()
{
    stop();
}

bool HostileHttpPeer::start()
{
    setScript({});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start("/usr/bin/python3", {QCoreApplication::applicationDirPath() + "/hostile_http.py",
                                         "--script", m_dir.filePath("script.json"), "--record",
                                         m_dir.filePath("record.txt")});
    if (!m_process.waitForStarted(10000)) {
        m_error = "hostile_http.py did not start";
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000 && m_process.state() == QProcess::Running) {
        if (!m_process.canReadLine()) {
            m_process.waitForReadyRead(200);
            continue;
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("listening "))
            m_port = quint16(line.mid(10).toUInt());
        else if (line == "ready")
            return m_port != 0;
    }
    m_error = "hostile_http.py did not become ready";
    return false;
}

void HostileHttpPeer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void HostileHttpPeer::setScript(const QJsonObject& routes)
{
    // Replaced in one step: the peer never reads half a script.
    QSaveFile f(m_dir.filePath("script.json"));
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(routes).toJson(QJsonDocument::Compact));
        f.commit();
    }
}

QString HostileHttpPeer::url(const QString& path) const
{
    return QString("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QStringList HostileHttpPeer::requests() const
{
    QFile f(m_dir.filePath("record.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty())
            out << QString::fromLatin1(line);
    return out;
}
