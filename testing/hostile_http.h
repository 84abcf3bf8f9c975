#pragma once

// The test side of hostile_http.py: starts it, scripts its answers, reads
// the request lines it recorded. Owned by one test thread; the peer ends
// with its starter.

#include "peer_process.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <initializer_list>

class HostileHttpPeer {
public:
    ~HostileHttpPeer();
    // false with error(). With tlsDir the peer speaks HTTPS, with the
    // server certificate there (made, and a test CA with it, when missing).
    bool start(const QString& tlsDir = QString());
    void stop();
    QString error() const { return m_error; }
    // The CA of an HTTPS peer.
    QString caFile() const { return m_tlsDir + "/ca.pem"; }

    // Path prefix -> steps (see hostile_http.py).
    void setScript(const QJsonObject& routes);
    QString url(const QString& path) const;   // https for an HTTPS peer
    quint16 port() const { return m_port; }
    // The first line of every request so far, in arrival order.
    QStringList requests() const;

    // Steps for common answers.
    static QJsonArray send(const QString& text) { return QJsonArray{"send", text}; }
    static QJsonArray fill(const QString& text, int count) { return QJsonArray{"fill", text, count}; }
    static QJsonArray sleep(double seconds) { return QJsonArray{"sleep", seconds}; }
    // Until the file `path` exists (the test's signal to go on), at most `seconds`.
    static QJsonArray awaitFile(const QString& path, double seconds) { return QJsonArray{"await", path, seconds}; }
    static QJsonArray repeat(int count, std::initializer_list<QJsonValue> steps)
    {
        return QJsonArray{"repeat", count, QJsonArray(steps)};
    }
    static QJsonArray reset() { return QJsonArray{"reset"}; }
    static QJsonArray close() { return QJsonArray{"close"}; }
    // close_notify only: the peer waits for the client to close.
    static QJsonArray tlsClose() { return QJsonArray{"tlsclose"}; }

private:
    PeerProcess m_process;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QString m_tlsDir;
    QString m_error;
};
