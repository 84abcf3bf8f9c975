/*
 * Helpers for the FTP tests: counters over captured log lines, a JobOwner that drives one FtpJob
 * from the test thread and records each file result it signals, and builders for a localhost FTP
 * config and for single transfer orders. JobOwner gives the job pointers to its own atomic
 * counters. Its destructor body releases the job before those members are destroyed. SetMtime
 * moves a file's times forward or back through utime.
 */
#pragma once

// Fixtures of the FTP job, pool and session tests.

#include "brov_ftp_job.h"
#include "ftptestutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QStringList>

#include <sys/stat.h>
#include <utime.h>

namespace ftptest {

// Counts captured log lines that contain a text.
inline int CountLines(const LogCapture& log, const QString& text)
{
    // QStringList::filter matches substrings case-sensitively, so a line holding the text twice
    // still counts once.
    return log.lines().filter(text).size();
}

// Counts lines that begin with head; an empty head matches every line.
inline int CountStarting(const QByteArrayList& lines, const QByteArray& head)
{
    int n = 0;
    for (const QByteArray& line : lines)
        n += line.startsWith(head) ? 1 : 0;
    return n;
}

// The owner's side of a job, in the test's thread: results arrive queued.
class JobOwner : public QObject
{
public:
    JobOwner()
        : job(new FtpJob())
    {
        // With this as the context object, a signal sent from another thread runs the lambda in
        // the owner's thread, so results and reports need no lock.
        connect(job, &FtpJob::SigFileComplete, this, [this](const FtpOrderResult& result) {
            results << qMakePair(result.fileName, result.ok);
            reports << result;
        });
        // The job writes progress through these pointers, which stay valid for the owner's
        // lifetime.
        job->SetProgress(&rate, &done, &total, &status);
    }
    ~JobOwner() override { job->Release(); }

    bool Login(const BrovTransConfig& config)
    {
        // Asks the job to close before the new config is set, then starts the login and blocks
        // until its result is in; validity afterwards is the answer.
        job->LaunchClose(false);
        job->SetBrovConfig(config);
        job->LaunchLogin();
        job->WaitLoginResult();
        return job->isValid();
    }

    FtpJob* job;
    QList<QPair<QString, bool>> results;
    // Keeps the whole FtpOrderResult for tests that need more than the name and the ok flag.
    QList<FtpOrderResult> reports; // the same, whole
    std::atomic<double> rate{0.0};
    std::atomic<qint64> done{0};
    std::atomic<qint64> total{0};
    std::atomic<int> status{0};
};

inline BrovTransConfig FtpConfig(const QString& user = QString(), const QString& password = QString())
{
    BrovTransConfig config;
    config.strId = QStringLiteral("ftp-test");
    config.strUserPath = QStringLiteral("/user");
    config.eUploadMethod = TM_FTP;
    config.eDownloadMethod = TM_FTP;
    config.stFtpSettings.nTransferMode = 1;
    config.stFtpSettings.strHost = QStringLiteral("127.0.0.1");
    config.stFtpSettings.strUser = user;
    config.stFtpSettings.strPassword = password;
    return config;
}

inline FtpTransInfo Order(int cmdType, const QString& localDir, const QString& remoteDir, const QString& name,
    const QString& verify = QStringLiteral("false"), bool replace = false)
{
    FtpTransInfo info;
    info.cmdType = cmdType;
    info.localDir = localDir;
    info.remoteDir = remoteDir;
    info.fileName = name;
    // verify is passed as text, and "false" is its default.
    info.verify = verify;
    info.replace = replace;
    return info;
}

// Sets a file's modification time, seconds from now.
inline bool SetMtime(const QString& path, qint64 secondsFromNow)
{
    const qint64 t = QDateTime::currentSecsSinceEpoch() + secondsFromNow;
    struct utimbuf times;
    times.actime = time_t(t);
    times.modtime = time_t(t);
    // Access and modification times are both set to the same moment; true only when utime
    // succeeds.
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

} // namespace ftptest
