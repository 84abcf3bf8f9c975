#pragma once

// A Python peer process (intranet_peer.py or fake_intranet_server.py) driven
// line by line from a test.

#include "peer_process.h"

#include <QProcess>
#include <QStringList>

class ScriptPeer {
public:
    ~ScriptPeer();
    bool start(const QString& script, const QStringList& args);
    void send(const QString& line);
    // Waits (running the event loop) for a new line starting with prefix;
    // returns it without the prefix, or a null string after timeoutMs.
    QString waitFor(const QString& prefix, int timeoutMs = 20000);
    QStringList lines();   // everything read so far
    void stop();
    QProcess& process() { return m_process; }

private:
    void readAvailable();
    PeerProcess m_process; // ends with its starter
    QStringList m_lines;
    int m_consumed = 0;
};
