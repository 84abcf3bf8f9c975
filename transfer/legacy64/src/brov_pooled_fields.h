#pragma once

// How the pooled request sources reach the fields of this build's records.

#include "brov_types.h"

namespace pooled {

inline BrovTransConfig& Config(BrovTransTask& task)
{
    return task.config;
}
inline const BrovTransConfig& Config(const BrovTransTask& task)
{
    return task.config;
}
// This build's task has no error text: the reason goes to the log only.
inline void SetError(BrovTransTask&, const QString&)
{ }
inline QString Error(const BrovTransTask&)
{
    return QString();
}
inline qint64& StartCount(BrovTransTask& task)
{
    return task.value1;
}
inline void SetTotalSize(BrovTransTask& task, qint64 size)
{
    task.value2 = size;
}

inline const QString& Id(const BrovTransConfig& config)
{
    return config.Id;
}
inline const QString& UserPath(const BrovTransConfig& config)
{
    return config.UserPath;
}
inline const QString& AppKey(const BrovTransConfig& config)
{
    return config.appKey;
}
inline int Verify(const BrovTransConfig& config)
{
    return config.verify;
}
inline bool Replace(const BrovTransConfig& config)
{
    return config.bReplace;
}
inline bool& Retrans(BrovTransConfig& config)
{
    return config.bRetrans;
}
inline qint64& RetryNum(BrovTransConfig& config)
{
    return config.retryNum;
}
inline TransferMethod MethodFor(const BrovTransConfig& config, int type)
{
    return TransferMethod(type == CT_UPLOAD ? config.uploadMethod : config.downloadMethod);
}
inline BrovAsperaSettings& Aspera(BrovTransConfig& config)
{
    return config.asperaSettings;
}
inline const BrovAsperaSettings& Aspera(const BrovTransConfig& config)
{
    return config.asperaSettings;
}

inline const BrovConfig& Link(const BrovTransConfig& config)
{
    return config.brovConfig;
}
inline const QString& LinkHost(const BrovTransConfig& config)
{
    return config.brovConfig.host;
}
inline const QString& LinkPort(const BrovTransConfig& config)
{
    return config.brovConfig.port;
}
inline const QString& LinkUser(const BrovTransConfig& config)
{
    return config.brovConfig.userName;
}
inline int LinkMss(const BrovTransConfig& config)
{
    return config.brovConfig.mss;
}
inline double& ModeArg1(BrovTransConfig& config, bool remote)
{
    return remote ? config.brovConfig.remoteModeArg1 : config.brovConfig.modeArg1;
}
inline double& MaxSendRate(BrovTransConfig& config, bool remote)
{
    return remote ? config.brovConfig.remoteMaxSendRate : config.brovConfig.maxSendRate;
}

inline BrovProgress MakeProgress(qint64 id, int type, double rate, qint64 done, qint64 total, int status)
{
    BrovProgress progress;
    progress.nId = id;
    progress.type = type;
    progress.rate = rate;
    progress.done = done;
    progress.total = total;
    progress.status = status;
    return progress;
}

inline BrovConnectionInfo MakeConnectionInfo(TransferMethod method, int type, int state, const QString& host,
    const QString& port, const QString& id, const QString& fileName, qint64 startCount)
{
    BrovConnectionInfo info;
    info.method = method;
    info.type = type;
    info.state = state;
    info.host = host;
    info.port = port;
    info.Id = id;
    info.fileName = fileName;
    info.attempts = startCount;
    return info;
}

} // namespace pooled

// A remote path with backslashes as slashes and no repeated slashes; a
// leading "//" (a share) is kept.
inline QString NormalizeRemotePath(const QString& path)
{
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString joined = slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return QStringLiteral("//") + joined;
    if (path.startsWith(QLatin1Char('/')))
        return QLatin1Char('/') + joined;
    return joined;
}
