/*
 * Runs hostile_http.py under python3 as a PeerProcess and talks to it only through files in its
 * own temporary folder: script.json holds the routes it answers with, and record.txt the request
 * lines it logged. start writes an empty script, launches the peer and reads its output until
 * "ready", taking the port from a "listening" line. url builds addresses from that port, and
 * requests reads the record back.
 */
#include "hostile_http.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

HostileHttpPeer::~HostileHttpPeer()
{
    stop();
}

bool HostileHttpPeer::start(const QString& tlsDir)
{
    // A script file exists before the peer is pointed at it.
    setScript({});
    m_tlsDir = tlsDir;
    QStringList arguments{QCoreApplication::applicationDirPath() + "/hostile_http.py", "--script",
                          m_dir.filePath("script.json"), "--record", m_dir.filePath("record.txt")};
    if (!tlsDir.isEmpty())
        arguments << "--tls-dir" << tlsDir;
    const PeerStart started = StartUntilReady(
        m_process, "/usr/bin/python3", arguments,
        [this](const QByteArray& line) {
            if (line.startsWith("listening "))
                m_port = quint16(line.mid(10).toUInt());
        },
        10000, 30000);
    if (started == PeerStart::NotStarted)
        m_error = "hostile_http.py did not start";
    else if (started == PeerStart::NotReady)
        m_error = "hostile_http.py did not become ready";
    // Ready alone is not enough: a peer that never named its port leaves m_port at 0.
    return started == PeerStart::Ready && m_port != 0;
}

void HostileHttpPeer::stop()
{
    StopPeer(m_process, 5000);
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
    return QString("%1://127.0.0.1:%2%3").arg(m_tlsDir.isEmpty() ? "http" : "https").arg(m_port).arg(path);
}

QStringList HostileHttpPeer::requests() const
{
    QFile f(m_dir.filePath("record.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    // Empty lines, such as the one after a trailing newline, are dropped.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty())
            out << QString::fromLatin1(line);
    return out;
}
