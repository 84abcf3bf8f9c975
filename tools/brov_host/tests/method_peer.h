#pragma once

// One brov_host run of a test row, and the server of its transfer method:
// the test's brov_server ("brov"), pyftpdlib on port 21 of a free loopback
// address ("ftp": brov_host always connects to 21), or the FASP stand-in's
// folder below the run's own ("aspera").

#include <ftppeers.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest>

// A run of one row: its folder, its remote folder ("/PREFIX-TAG"), the
// method's storage (its folder of the remote path "/"), brov_host's options.
struct HostRun
{
    QString work;
    QString remote;
    QString storage;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QStringList arguments;
};

// program with arguments in folder (empty: this one) until it ends, 150 s
// at most: its output, and its exit code (-1: it did not end normally in
// time).
inline QString RunToEnd(const QString& program, const QStringList& arguments, const QString& folder,
    const QProcessEnvironment& environment, int& code)
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(150000);
    code = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    return QString::fromUtf8(process.readAll());
}

struct MethodPeer
{
    QString brovStorage; // brov_server's folder of the remote path "/"
    quint16 brovPort = 0;
    int ftpRate = 0; // bytes per second of each FTP data connection; 0 no cap

    // Starts or names the method's server for a run in work: the options
    // that reach it go to options, its folder of the remote path "/" to
    // storage, what the FASP stand-in reads to environment. False (after a
    // QSKIP or a failed check) when it cannot be had.
    bool use(const QString& method, const QString& work, PyFtpPeer& ftp, QProcessEnvironment& environment,
        QStringList& options, QString& storage) const
    {
        if (method == QLatin1String("brov")) {
            storage = brovStorage;
            options << "--server" << QStringLiteral("127.0.0.1:%1").arg(brovPort);
            return true;
        }
        if (method == QLatin1String("ftp")) {
            // Another test may take the address found free before this one
            // binds it.
            PyFtpPeer::Options peer;
            peer.port = 21;
            peer.rate = ftpRate;
            for (int attempt = 0; attempt < 5 && ftp.port() == 0; ++attempt) {
                peer.address = freeLoopbackAddress(21);
                if (peer.address.isEmpty()) {
                    QTest::qSkip("no loopback address with port 21 free (binding it needs root)", __FILE__, __LINE__);
                    return false;
                }
                ftp.start(peer);
            }
            if (ftp.port() == 0) {
                QTest::qFail(qPrintable(ftp.errorString()), __FILE__, __LINE__);
                return false;
            }
            storage = ftp.root();
            options << "--method"
                    << "ftp"
                    << "--ftp-host" << peer.address;
            return true;
        }
        storage = work + QStringLiteral("/storage");
        if (!QDir().mkpath(storage)) {
            QTest::qFail("cannot make the FASP storage", __FILE__, __LINE__);
            return false;
        }
        environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), storage);
        options << "--method"
                << "aspera";
        return true;
    }
};
