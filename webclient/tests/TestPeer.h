#pragma once

#include "no_proxy.h" // clearProxyEnvironment

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

// The local HTTP/HTTPS peer of the IWebClient tests (webclient_test_server.py)
// and the certificates it serves. Started and stopped by the test that owns
// it, in the test's thread.
class TestPeer
{
public:
    ~TestPeer();
    // tls: "NAME:CERT:KEY" per TLS listener. False (with the reason in
    // error()) when the peer did not come up within a few seconds.
    bool start(const QString &root, const QStringList &tls = {});
    void stop();
    QString error() const { return m_error; }

    quint16 port(const QString &listener) const { return m_ports.value(listener); }
    // "http://127.0.0.1:PORT" + path for a listener (https for TLS ones).
    QString url(const QString &path, const QString &listener = "plain") const;

private:
    QProcess m_process;
    QHash<QString, quint16> m_ports;
    QStringList m_tls;
    QString m_error;
};

// A test CA and server certificates made with openssl in a folder: "good"
// (127.0.0.1, signed by the CA), "wrongname" (127.0.0.2), "expired" (2020)
// and "selfsigned" (127.0.0.1, not signed by the CA). Each has NAME.pem and
// NAME.key beside ca.pem.
class TestCertificates
{
public:
    bool make(const QString &folder);
    QString caFile() const { return m_folder + "/ca.pem"; }
    // "NAME:CERT:KEY" for TestPeer::start.
    QString listener(const QString &name) const;
    QString error() const { return m_error; }

private:
    bool run(const QStringList &arguments);
    QString m_folder;
    QString m_error;
};

