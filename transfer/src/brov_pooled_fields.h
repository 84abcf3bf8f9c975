#pragma once

// How the pooled request design (transfer/pooled) reaches the fields of this
// build's records. The pooled sources touch records only through these
// functions and the Aspera settings record, so a build with another record
// layout compiles the same sources with a header of its own.

#include "brov_types.h"

namespace pooled {

inline BrovTransConfig& Config(BrovTransTask& task)
{
    return task.stConfig;
}
inline const BrovTransConfig& Config(const BrovTransTask& task)
{
    return task.stConfig;
}
inline void SetError(BrovTransTask& task, const QString& error)
{
    task.strError = error;
}
inline QString Error(const BrovTransTask& task)
{
    return task.strError;
}
inline qint64& StartCount(BrovTransTask& task)
{
    return task.nStartCount;
}
inline void SetTotalSize(BrovTransTask& task, qint64 size)
{
    task.nTotalSize = size;
}

inline const QString& Id(const BrovTransConfig& config)
{
    return config.strId;
}
inline const QString& UserPath(const BrovTransConfig& config)
{
    return config.strUserPath;
}
inline const QString& AppKey(const BrovTransConfig& config)
{
    return config.strAppKey;
}
inline int Verify(const BrovTransConfig& config)
{
    return config.nVerify;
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
    return type == CT_UPLOAD ? config.eUploadMethod : config.eDownloadMethod;
}
inline BrovAsperaSettings& Aspera(BrovTransConfig& config)
{
    return config.stAsperaSettings;
}
inline const BrovAsperaSettings& Aspera(const BrovTransConfig& config)
{
    return config.stAsperaSettings;
}

// The UDT link of a configuration.
inline const BrovConfig& Link(const BrovTransConfig& config)
{
    return config.stBrovConfig;
}
inline const QString& LinkHost(const BrovTransConfig& config)
{
    return config.stBrovConfig.strHost;
}
inline const QString& LinkPort(const BrovTransConfig& config)
{
    return config.stBrovConfig.strPort;
}
inline const QString& LinkUser(const BrovTransConfig& config)
{
    return config.stBrovConfig.strUserName;
}
inline int LinkMss(const BrovTransConfig& config)
{
    return config.stBrovConfig.nMss;
}
// Rate parameters the request base shares among requests.
inline double& ModeArg1(BrovTransConfig& config, bool remote)
{
    return remote ? config.stBrovConfig.dRemoteModeArg1 : config.stBrovConfig.dModeArg1;
}
inline double& MaxSendRate(BrovTransConfig& config, bool remote)
{
    return remote ? config.stBrovConfig.dRemoteMaxSendRate : config.stBrovConfig.dMaxSendRate;
}

inline BrovProgress MakeProgress(qint64 id, int type, double rate, qint64 done, qint64 total, int status)
{
    BrovProgress progress;
    progress.nId = id;
    progress.eType = BROVCMDTYPE(type);
    progress.dRate = rate;
    progress.nOffset = done;
    progress.nTotal = total;
    progress.nStatus = status;
    return progress;
}

inline BrovConnectionInfo MakeConnectionInfo(TransferMethod method, int type, int state, const QString& host,
    const QString& port, const QString& id, const QString& fileName, qint64 startCount)
{
    BrovConnectionInfo info;
    info.eMethod = method;
    info.eType = BROVCMDTYPE(type);
    info.nState = state;
    info.strHost = host;
    info.strPort = port;
    info.strId = id;
    info.strFileName = fileName;
    info.nStartCount = startCount;
    return info;
}

} // namespace pooled
