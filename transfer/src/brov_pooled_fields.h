#pragma once

// How the pooled request design (transfer/pooled) reaches the fields of this
// build's records. The pooled sources touch records only through these
// functions and the Aspera settings record, so a build with another record
// layout compiles the same sources with a header of its own.

#include "brov_types.h"

namespace pooled {
inline void SetError(BrovTransTask& task, const QString& error)
{
    task.strError = error;
}
inline QString Error(const BrovTransTask& task)
{
    return task.strError;
}
} // namespace pooled

#define POOLED_TASK_CONFIG stConfig
#define POOLED_TASK_STARTS nStartCount
#define POOLED_TASK_TOTAL nTotalSize
#define POOLED_TASK_STATUS nStatus
#define POOLED_ID strId
#define POOLED_USER_PATH strUserPath
#define POOLED_APP_KEY strAppKey
#define POOLED_VERIFY nVerify
#define POOLED_UPLOAD_METHOD eUploadMethod
#define POOLED_DOWNLOAD_METHOD eDownloadMethod
#define POOLED_ASPERA stAsperaSettings
#define POOLED_LINK stBrovConfig
#define POOLED_HOST strHost
#define POOLED_PORT strPort
#define POOLED_USER strUserName
#define POOLED_MSS nMss
#define POOLED_MODE_ARG1 dModeArg1
#define POOLED_REMOTE_MODE_ARG1 dRemoteModeArg1
#define POOLED_MAX_RATE dMaxSendRate
#define POOLED_REMOTE_MAX_RATE dRemoteMaxSendRate
#define POOLED_PROGRESS_TYPE eType
#define POOLED_PROGRESS_RATE dRate
#define POOLED_PROGRESS_DONE nOffset
#define POOLED_PROGRESS_TOTAL nTotal
#define POOLED_PROGRESS_STATUS nStatus
#define POOLED_INFO_METHOD eMethod
#define POOLED_INFO_TYPE eType
#define POOLED_INFO_STATE nState
#define POOLED_INFO_HOST strHost
#define POOLED_INFO_PORT strPort
#define POOLED_INFO_ID strId
#define POOLED_INFO_FILE strFileName
#define POOLED_INFO_STARTS nStartCount
#include "brov_pooled_access.h"
