#pragma once

// Test side of tools/fake_webapi: starts it with a script, rewrites the
// script, reads the record of requests. Owned by one test thread.

#include "peer_process.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FakeWebApi {
public:
    ~FakeWebApi();
    // listens: "KIND:ADDRESS:PORT" (see fake_webapi.py). False with error().
    bool start(const QStringList& listens, const QJsonObject& script = {});
    void stop();
    QString error() const { return m_error; }

    void setScript(const QJsonObject& script);
    // Every recorded request so far, in arrival order.
    QList<QJsonObject> records() const;
    QList<QJsonObject> records(const QString& path) const;
    void clearRecords();
    // Waits until no connection to any listener is open at the fake's end:
    // every request sent so far has been recorded (and answered). Call it
    // once every client of the fake has ended (a kept-alive connection
    // counts as open), before a row clears the records, so that a request
    // the last row's client sent as it ended is not taken for this row's.
    bool waitUntilIdle(int timeoutMs = 60000) const;

    // "http://ADDRESS:PORT" of the n-th listener of a kind.
    QString base(const QString& kind, int n = 0) const;
    QString caFile() const { return m_dir.path() + "/tls/ca.pem"; }
    QString dir() const { return m_dir.path(); }

private:
    PeerProcess m_process; // ends with its starter
    QTemporaryDir m_dir;
    QMap<QString, QStringList> m_bases;
    QString m_error;
};

// A route answering JSON.
QJsonObject jsonRoute(const QString& path, const QJsonObject& answer, double delay = 0);
