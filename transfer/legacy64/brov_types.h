#pragma once

// Records of the 64-bit earlier build of brov_c. Same type names as the
// 32-bit build, another layout: a task with three strings, no FTP settings,
// a progress record without strings. Never link both builds into one program.

#include "brov_c_global.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <limits>

// Low two bits: direction (1 download, 2 upload).
enum BROVCMDTYPE {
    CT_DOWNLOAD = 1,
    CT_UPLOAD = 2,
    CT_LIST = 17, // folder download; handled as CT_LISTDIR at intake
    CT_UPLOADDIR = 18, // folder upload; expanded at intake, never queued
    CT_LISTDIR = 33,
    CT_MKDIR = 34,
    CT_NONE = 255
};

enum TransferMethod {
    TM_BROV = 0,
    TM_ASPERA = 1,
};

struct BROV_C_EXPORT BrovConfig
{
    QString mode = QStringLiteral("fair");
    double modeArg1 = 100.0;
    double modeArg2 = 5000.0;
    double maxSendRate = -1.0; // negative: no cap
    QString remoteMode;
    double remoteModeArg1 = 100.0;
    double remoteModeArg2 = 5000.0;
    double remoteMaxSendRate = -1.0;
    QString host;
    QString port;
    QString userName;
    int mss = 1024;
};

struct BROV_C_EXPORT BrovAsperaSettings
{
    qint64 nTargetRate = 45000; // KB/s
    int nPolicy = 1;
    qint64 nRemoteTargetRate = 45000;
    int nRemotePolicy = 1;
    bool bOptionW = false;
    bool bKeepAlive = true;
    QString strHost;
    QString strPort;
    QString strUser;
    QString strPassword;
    int nUploadOverwrite = 4;
    int nUploadReplaceOverwrite = 2;
    int nDownloadOverwrite = 3;
    int nDownloadReplaceOverwrite = 3;
};

struct BROV_C_EXPORT BrovTransConfig
{
    int uploadMethod = TM_BROV;
    int downloadMethod = TM_BROV;
    BrovConfig brovConfig;
    BrovAsperaSettings asperaSettings;
    QString Id;
    QString UserPath;
    QString appKey;
    QString appVersion;
    int verify = 0; // 0 false, 1 fileattr, 2 true, 3 md5
    bool bReplace = false;
    bool bRetrans = true;
    qint64 retryNum = std::numeric_limits<qint64>::max();
};

struct BROV_C_EXPORT BrovTransTask
{
    BrovTransTask() = default;
    BrovTransTask(qint64 id, BROVCMDTYPE type)
        : nId(id)
        , eType(type)
    { }

    // The dispatcher's notion of "the same task": the same file between the
    // same places. A task bound for another server is another task.
    bool SameAs(const BrovTransTask& other) const
    {
        return eType == other.eType && strFileName == other.strFileName && strSourcePath == other.strSourcePath
            && strTargetPath == other.strTargetPath && config.Id == other.config.Id && SameServerAs(other);
    }
    // Whether both go to the same server by the method that runs them
    // (folder listings and creations over UDT).
    bool SameServerAs(const BrovTransTask& other) const
    {
        const int method = Method();
        if (method != other.Method())
            return false;
        if (method == TM_ASPERA)
            return config.asperaSettings.strHost == other.config.asperaSettings.strHost
                && config.asperaSettings.strPort == other.config.asperaSettings.strPort;
        return config.brovConfig.host == other.config.brovConfig.host
            && config.brovConfig.port == other.config.brovConfig.port;
    }
    int Method() const
    {
        if (eType == CT_UPLOAD || eType == CT_UPLOADDIR)
            return config.uploadMethod;
        return eType == CT_DOWNLOAD ? config.downloadMethod : int(TM_BROV);
    }

    qint64 nId = -1;
    BROVCMDTYPE eType = CT_NONE;
    int initStatus = 0;
    qint64 value1 = 0; // attempt counter of a UDT request
    qint64 parentValue = 0;
    qint64 value2 = 0; // once finished, the bytes its run moved (a resumed file: the rest)
    int value3 = 0;
    // The bytes earlier tries of this run moved, and the last broken try's
    // span not yet settled (brov_run_bytes.h).
    qint64 nEarlierMoved = 0;
    qint64 nBrokenBegan = -1;
    qint64 nBrokenReached = -1;
    QString strFileName;
    QString strSourcePath;
    QString strTargetPath;
    BrovTransConfig config;
};

struct BROV_C_EXPORT BrovProgress
{
    qint64 nId = -1;
    int type = CT_NONE;
    double rate = 0.0;
    qint64 done = 0;
    qint64 total = 0;
    int status = 0;
};

struct BROV_C_EXPORT BrovConnectionInfo
{
    qint64 method = TM_BROV;
    qint64 type = -1;
    qint64 lost = 0;
    qint64 packets = 0;
    qint64 acks = 0;
    QString fileName;
    QString Id;
    QString host;
    QString port;
    qint64 state = 0;
    qint64 attempts = 0;
};

struct BROV_C_EXPORT BrovClientSysStatus
{
    int connections = 0;
    int downloadWaiting = 0;
    int downloadRunning = 0;
    int uploadWaiting = 0;
    int uploadRunning = 0;
};

// A new task id: qHash of a fresh UUID, zero-extended.
BROV_C_EXPORT qint64 NewTaskId();
// The one rule for remote paths: backslashes become slashes, empty parts go;
// a leading "//" (or two backslashes) or "/" of the input is kept.
BROV_C_EXPORT QString NormalizeRemotePath(const QString& path);
// A path on the server as it is sent, for every method: backslashes become
// slashes, empty and "." parts go, ".." takes the folder before it off; a
// leading separator stays one "/". False for a path that climbs above the
// user's root, or holds a control character or a drive (out is then
// unchanged).
BROV_C_EXPORT bool ServerPath(const QString& path, QString& out);
// Why such a path is not sent (upload: the path is the target's), naming a
// component that holds a control character as every name refusal does.
BROV_C_EXPORT QString ServerPathRefusal(const QString& path, bool upload);

Q_DECLARE_METATYPE(BrovConfig)
Q_DECLARE_METATYPE(BrovTransConfig)
Q_DECLARE_METATYPE(BrovTransTask)
Q_DECLARE_METATYPE(BrovProgress)
Q_DECLARE_METATYPE(BrovConnectionInfo)
Q_DECLARE_METATYPE(BrovClientSysStatus)
Q_DECLARE_METATYPE(BROVCMDTYPE)
