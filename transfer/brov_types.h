#pragma once

// The value records that every part of the transfer library exchanges. Hosts
// compile against this declaration: field order and widths are part of the
// interface and must not change.

#include "brov_c_global.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <limits>

// FASP kit and its wrapper: the records only carry borrowed pointers to them.
namespace Aspera {
namespace FaspManager {
class Manager;
class XferParams;
} // namespace FaspManager
} // namespace Aspera
class AsperaCallbackClass;

// Low two bits: direction (1 download, 2 upload); 0x10 a host folder request,
// 0x20 a folder operation on the server.
enum BROVCMDTYPE {
    CT_DOWNLOAD = 1,
    CT_UPLOAD = 2,
    CT_LIST = 17, // folder download; becomes CT_LISTDIR at intake
    CT_UPLOADDIR = 18, // folder upload; expanded at intake, never queued
    CT_LISTDIR = 33,
    CT_MKDIR = 34,
    CT_NONE = 255 // a freshly constructed task
};

// A fixed type, so that any number a host hands over is a value of it: the
// dispatcher fails a task whose method it does not know.
enum TransferMethod : int { TM_BROV = 0, TM_ASPERA = 1, TM_FTP = 2 };

struct BROV_C_EXPORT BrovConfig
{
    QString strMode = QStringLiteral("fair");
    double dModeArg1 = 100.0;
    double dModeArg2 = 5000.0;
    double dMaxSendRate = -1.0; // negative: no cap
    QString strRemoteMode;
    double dRemoteModeArg1 = 100.0;
    double dRemoteModeArg2 = 5000.0;
    double dRemoteMaxSendRate = -1.0; // negative: no cap
    QString strHost;
    QString strPort;
    QString strUserName;
    qint32 nMss = 1024;
};

struct BROV_C_EXPORT BrovAsperaSettings
{
    qint64 nTargetRate = 45000; // KB/s
    qint32 nPolicy = 1; // 0 fixed, 1 high, 2 fair, 3 low
    qint64 nRemoteTargetRate = 45000;
    qint32 nRemotePolicy = 1;
    bool bOptionW = false;
    bool bKeepAlive = true;
    QString strHost;
    QString strPort;
    QString strUser;
    QString strPassword;
    qint32 nUploadOverwrite = 4;
    qint32 nUploadReplaceOverwrite = 2;
    qint32 nDownloadOverwrite = 3;
    qint32 nDownloadReplaceOverwrite = 3;
    // Borrowed from the host; never freed by the record.
    Aspera::FaspManager::Manager* pManager = nullptr;
    Aspera::FaspManager::XferParams* pXferParams = nullptr;
    AsperaCallbackClass* pCallback = nullptr;
};

struct BROV_C_EXPORT BrovFtpSettings
{
    qint32 nTransferMode = 1; // the FTP engine's passive mode
    QString strHost;
    QString strPort;
    QString strUser;
    QString strPassword;
};

struct BROV_C_EXPORT BrovTransConfig
{
    TransferMethod eUploadMethod = TM_BROV;
    TransferMethod eDownloadMethod = TM_BROV;
    BrovConfig stBrovConfig;
    BrovAsperaSettings stAsperaSettings;
    BrovFtpSettings stFtpSettings;
    QString strId;
    QString strUserPath;
    QString strAppKey;
    QString strAppVersion;
    qint32 nVerify = 0; // 0 false, 1 fileattr, 2 true, 3 md5
    bool bReplace = false;
    bool bRetrans = true;
    qint64 retryNum = std::numeric_limits<qint64>::max();
    QString strExtra;
};

class BROV_C_EXPORT BrovTransTask
{
public:
    BrovTransTask() = default;
    BrovTransTask(qint64 id, BROVCMDTYPE type)
        : nId(id)
        , eType(type)
    { }

    // Same id, or the same non-empty host key.
    bool operator==(const BrovTransTask& other) const
    {
        return nId == other.nId || (!strKey.isEmpty() && strKey == other.strKey);
    }
    bool operator!=(const BrovTransTask& other) const { return !(*this == other); }

    qint64 nId = -1;
    BROVCMDTYPE eType = CT_NONE;
    qint32 nStatus = 0;
    qint64 nStartCount = 0;
    qint64 nGroupId = 0;
    qint64 nTotalSize = 0;
    qint32 nServerSocket = 0;
    // The bytes earlier tries of this run moved, and the last broken try's
    // span not yet settled (brov_run_bytes.h).
    qint64 nEarlierMoved = 0;
    qint64 nBrokenBegan = -1;
    qint64 nBrokenReached = -1;
    QString strFileName;
    QString strSourcePath;
    QString strTargetPath;
    QString strKey;
    QString strTag;
    QString strError;
    QString strRootPath;
    BrovTransConfig stConfig;
};

struct BROV_C_EXPORT BrovProgress
{
    qint64 nId = -1;
    QString strName = QStringLiteral("");
    QString strNote;
    BROVCMDTYPE eType = CT_NONE;
    double dRate = 0.0;
    qint64 nOffset = 0;
    qint64 nTotal = 0;
    qint32 nStatus = 0;
    QString strError;
};

struct BROV_C_EXPORT BrovConnectionInfo
{
    TransferMethod eMethod = TM_BROV;
    BROVCMDTYPE eType = CT_NONE;
    qint64 nState = -1;
    qint64 nExtra1 = 0;
    qint64 nExtra2 = 0;
    qint64 nExtra3 = 0;
    QString strHost;
    QString strPort;
    QString strId;
    QString strFileName;
    qint64 nStartCount = 0;
};

struct BROV_C_EXPORT BrovClientSysStatus
{
    struct Pair
    {
        qint32 nFirst = 0;
        qint32 nSecond = 0;
    };
    qint32 nState = 0;
    Pair stFirst;
    Pair stSecond;
};

// A new task id: qHash of a fresh UUID, widened with a zero high half, so it
// lies in 0 .. 4294967295 and is never -1.
BROV_C_EXPORT qint64 NewTaskId();

// The note of a finished file's last progress record (BrovProgress::strNote)
// when its run went on from bytes its target held already, by any method:
// "resumed at N", N the byte the run began at, so that a host counts only
// the bytes that moved. BrovResumedAt reads N back; -1 for any other note.
BROV_C_EXPORT QString BrovResumedNote(qint64 at);
BROV_C_EXPORT qint64 BrovResumedAt(const QString& note);
// The note of a finished file whose earlier tries in the run moved bytes
// too: "moved N in all", N every byte the run moved. BrovRunMoved reads N
// back; -1 for any other note.
BROV_C_EXPORT QString BrovRunMovedNote(qint64 bytes);
BROV_C_EXPORT qint64 BrovRunMoved(const QString& note);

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

Q_DECLARE_METATYPE(BROVCMDTYPE)
Q_DECLARE_METATYPE(TransferMethod)
Q_DECLARE_METATYPE(BrovConfig)
Q_DECLARE_METATYPE(BrovTransConfig)
Q_DECLARE_METATYPE(BrovTransTask)
Q_DECLARE_METATYPE(BrovProgress)
Q_DECLARE_METATYPE(BrovConnectionInfo)
Q_DECLARE_METATYPE(BrovClientSysStatus)
