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
    bool start();   // false with error()
    void stop();
    QString error() const { return m_error; }

    // Path prefix -> steps (see hostile_http.py).
    void setScript(const QJsonObject& routes);
    QString url(const QString& path) const;
    quint16 port() const { return m_port; }
    // The first line of every request so far, in arrival order.
    QStringList requests() const;

    // Steps for common answers.
    static QJsonArray send(const QString& text) { return QJsonArray{"send", text}; }
    static QJsonArray fill(const QString& text, int count) { return QJsonArray{"fill", text, count}; }
    static QJsonArray sleep(double seconds) { return QJsonArray{"sleep", seconds}; }
    static QJsonArray repeat(int count, std::initializer_list<QJsonValue> steps)
    {
        return QJsonArray{"repeat", count, QJsonArray(steps)};
    }
    static QJsonArray reset() { return QJsonArray{"reset"}; }
    static QJsonArray close() { return QJsonArray{"close"}; }

private:
    PeerProcess m_process;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QString m_error;
};
