/*
 * Starts the Python HTTP/HTTPS test server as a child process and learns each listener's port from
 * the lines it prints. It also makes a throwaway CA and server certificates with the openssl
 * command. The file adds small helpers for the tests: clearing proxy variables, repeatable random
 * bytes, whole-file read and write, and a just-released local port. TestPeer::start must succeed
 * before port and url give anything but port 0.
 */
#include "TestPeer.h"

#include "WebClientTestSupport.h"
#include "peer_process.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>

namespace {

const char *const kServerScript = QOR_SOURCE_DIR "/webclient/tests/webclient_test_server.py";

} // namespace

TestPeer::~TestPeer()
{
    stop();
}

bool TestPeer::start(const QString &root, const QStringList &tls)
{
    QStringList arguments{kServerScript, "--root", root};
    for (const QString &entry : tls) {
        arguments << "--tls" << entry;
        // The listener's name is the text before the first colon of "NAME:CERT:KEY"; url uses it
        // to choose https.
        m_tls << entry.section(':', 0, 0);
    }
    const PeerStart started = StartUntilReady(
        m_process, "/usr/bin/python3", arguments,
        [this](const QByteArray& bytes) {
            const QString line = QString::fromUtf8(bytes);
            // Each reported line is "NAME PORT". For example, "plain2 40123" maps plain2 to 40123;
            // a port that does not parse is stored as 0.
            m_ports.insert(line.section(' ', 0, 0), quint16(line.section(' ', 1, 1).toUInt()));
        },
        30000, 60000);
    if (started == PeerStart::Ready)
        return true;
    // When python3 never started there is nothing to stop. Otherwise the process is stopped so no
    // server outlives a failed start.
    if (started == PeerStart::NotStarted) {
        m_error = "python3 did not start";
        return false;
    }
    m_error = "the test server did not report ready";
    stop();
    return false;
}

void TestPeer::stop()
{
    StopPeer(m_process, 3000);
}

QString TestPeer::url(const QString &path, const QString &listener) const
{
    // A listener not named in the TLS list is served over http; an unknown listener gets port 0
    // from port().
    const QString scheme = m_tls.contains(listener) ? "https" : "http";
    return QString("%1://127.0.0.1:%2%3").arg(scheme).arg(port(listener)).arg(path);
}

bool TestCertificates::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_folder);
    openssl.start("openssl", arguments);
    // A timeout, a crash and a non-zero exit all count as failure, and openssl's error output is
    // kept in the message.
    if (!openssl.waitForFinished(20000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        m_error = "openssl " + arguments.join(' ') + ": "
            + QString::fromLocal8Bit(openssl.readAllStandardError());
        return false;
    }
    return true;
}

bool TestCertificates::make(const QString &folder)
{
    m_folder = folder;
    QFile config(folder + "/ca.cnf");
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // copy_extensions keeps each request's subjectAltName in the signed certificate.
    // unique_subject lets several certificates share CN 127.0.0.1. The any policy asks only for a
    // commonName.
    config.write("[ca]\ndefault_ca = test_ca\n"
                 "[test_ca]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                 "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
                 "[any]\ncommonName = supplied\n");
    config.close();
    // openssl ca needs an index file, empty here, and a serial file starting at 01.
    QFile(folder + "/index.txt").open(QIODevice::WriteOnly);
    QFile serial(folder + "/serial");
    serial.open(QIODevice::WriteOnly);
    serial.write("01\n");
    serial.close();

    // EC P-256 keys written without a passphrase (-nodes), so the server can load them directly.
    const QStringList newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto request = [&](const QString &name, const QString &ip) {
        return run(QStringList{"req"} + newKey
                   + QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj",
                                 "/CN=" + ip, "-addext", "subjectAltName=IP:" + ip});
    };
    auto sign = [&](const QString &name, const QStringList &dates) {
        return run(QStringList{"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile",
                               "ca.key", "-in", name + ".csr", "-out", name + ".pem"}
                   + dates);
    };
    // The steps stop at the first failing one, whose arguments and error output land in m_error.
    // The CA comes first because every sign step uses ca.pem and ca.key. The expired certificate
    // is signed with start and end dates that both lie in the past.
    return run(QStringList{"req", "-x509"} + newKey
               + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Webclient Test CA",
                             "-days", "2"})
        && request("good", "127.0.0.1") && sign("good", {"-days", "2"})
        && request("wrongname", "127.0.0.2") && sign("wrongname", {"-days", "2"})
        && request("expired", "127.0.0.1")
        && sign("expired", {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"})
        && run(QStringList{"req", "-x509"} + newKey
               + QStringList{"-keyout", "selfsigned.key", "-out", "selfsigned.pem", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days",
                             "2"});
}

QString TestCertificates::listener(const QString &name) const
{
    // For example, name good with folder /t gives "good:/t/good.pem:/t/good.key".
    return QString("%1:%2/%1.pem:%2/%1.key").arg(name, m_folder);
}

void clearProxyEnvironment()
{
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The seed depends only on the size, so equal sizes give the same bytes in every run.
    QRandomGenerator generator(20240611u + quint32(size));
    for (char &c : data)
        c = char(generator.generate() & 0xFF);
    return data;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // True only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, just like an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system choose a free port. It is released on return, so nothing listens
    // there until something else takes it.
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}
