#pragma once

// How the pooled request sources reach the fields of this build's records
// (the accessors themselves are shared: brov_pooled_access.h).

#include "brov_types.h"

namespace pooled {
// This build's task has no error text: the reason goes to the log only.
inline void SetError(BrovTransTask&, const QString&)
{ }
inline QString Error(const BrovTransTask&)
{
    return QString();
}
} // namespace pooled

#define POOLED_TASK_CONFIG config
#define POOLED_TASK_STARTS value1
#define POOLED_TASK_TOTAL value2
#define POOLED_TASK_STATUS initStatus
#define POOLED_ID Id
#define POOLED_USER_PATH UserPath
#define POOLED_APP_KEY appKey
#define POOLED_VERIFY verify
#define POOLED_UPLOAD_METHOD uploadMethod
#define POOLED_DOWNLOAD_METHOD downloadMethod
#define POOLED_ASPERA asperaSettings
#define POOLED_LINK brovConfig
#define POOLED_HOST host
#define POOLED_PORT port
#define POOLED_USER userName
#define POOLED_MSS mss
#define POOLED_MODE_ARG1 modeArg1
#define POOLED_REMOTE_MODE_ARG1 remoteModeArg1
#define POOLED_MAX_RATE maxSendRate
#define POOLED_REMOTE_MAX_RATE remoteMaxSendRate
#define POOLED_PROGRESS_TYPE type
#define POOLED_PROGRESS_RATE rate
#define POOLED_PROGRESS_DONE done
#define POOLED_PROGRESS_TOTAL total
#define POOLED_PROGRESS_STATUS status
#define POOLED_INFO_METHOD method
#define POOLED_INFO_TYPE type
#define POOLED_INFO_STATE state
#define POOLED_INFO_HOST host
#define POOLED_INFO_PORT port
#define POOLED_INFO_ID Id
#define POOLED_INFO_FILE fileName
#define POOLED_INFO_STARTS attempts
#include "brov_pooled_access.h"
