// How the pooled request sources reach the fields of a build's records. Each
// build's "brov_pooled_fields.h" names its own fields with the POOLED_*
// macros below, defines SetError and Error, and then includes this file; the
// macros end here. No include guard of its own: the including header has one.
//
//   task:        POOLED_TASK_CONFIG POOLED_TASK_STARTS POOLED_TASK_TOTAL POOLED_TASK_STATUS
//   config:      POOLED_ID POOLED_USER_PATH POOLED_APP_KEY POOLED_VERIFY
//                POOLED_UPLOAD_METHOD POOLED_DOWNLOAD_METHOD POOLED_ASPERA POOLED_LINK
//   link:        POOLED_HOST POOLED_PORT POOLED_USER POOLED_MSS POOLED_MODE_ARG1
//                POOLED_REMOTE_MODE_ARG1 POOLED_MAX_RATE POOLED_REMOTE_MAX_RATE
//   progress:    POOLED_PROGRESS_TYPE POOLED_PROGRESS_RATE POOLED_PROGRESS_DONE
//                POOLED_PROGRESS_TOTAL POOLED_PROGRESS_STATUS
//   connection:  POOLED_INFO_METHOD POOLED_INFO_TYPE POOLED_INFO_STATE POOLED_INFO_HOST
//                POOLED_INFO_PORT POOLED_INFO_ID POOLED_INFO_FILE POOLED_INFO_STARTS

#include <type_traits>

namespace pooled {

inline BrovTransConfig& Config(BrovTransTask& task)
{
    return task.POOLED_TASK_CONFIG;
}
inline const BrovTransConfig& Config(const BrovTransTask& task)
{
    return task.POOLED_TASK_CONFIG;
}
inline qint64& StartCount(BrovTransTask& task)
{
    return task.POOLED_TASK_STARTS;
}
inline void SetTotalSize(BrovTransTask& task, qint64 size)
{
    task.POOLED_TASK_TOTAL = size;
}
// The task's own status word (see brov_session_state.h).
inline int& Status(BrovTransTask& task)
{
    return task.POOLED_TASK_STATUS;
}

inline const QString& Id(const BrovTransConfig& config)
{
    return config.POOLED_ID;
}
inline const QString& UserPath(const BrovTransConfig& config)
{
    return config.POOLED_USER_PATH;
}
inline const QString& AppKey(const BrovTransConfig& config)
{
    return config.POOLED_APP_KEY;
}
inline int Verify(const BrovTransConfig& config)
{
    return config.POOLED_VERIFY;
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
// The method number for a direction as the host gave it, which may name no
// method of this build: compared as a number, never cast before.
inline int MethodFor(const BrovTransConfig& config, int type)
{
    return type == CT_UPLOAD ? config.POOLED_UPLOAD_METHOD : config.POOLED_DOWNLOAD_METHOD;
}
inline BrovAsperaSettings& Aspera(BrovTransConfig& config)
{
    return config.POOLED_ASPERA;
}
inline const BrovAsperaSettings& Aspera(const BrovTransConfig& config)
{
    return config.POOLED_ASPERA;
}

// The UDT link of a configuration.
inline const BrovConfig& Link(const BrovTransConfig& config)
{
    return config.POOLED_LINK;
}
inline const QString& LinkHost(const BrovTransConfig& config)
{
    return config.POOLED_LINK.POOLED_HOST;
}
inline const QString& LinkPort(const BrovTransConfig& config)
{
    return config.POOLED_LINK.POOLED_PORT;
}
inline const QString& LinkUser(const BrovTransConfig& config)
{
    return config.POOLED_LINK.POOLED_USER;
}
inline int LinkMss(const BrovTransConfig& config)
{
    return config.POOLED_LINK.POOLED_MSS;
}
inline double LinkRemoteMaxRate(const BrovTransConfig& config)
{
    return config.POOLED_LINK.POOLED_REMOTE_MAX_RATE;
}
// Rate parameters the request base shares among requests.
inline double& ModeArg1(BrovTransConfig& config, bool remote)
{
    return remote ? config.POOLED_LINK.POOLED_REMOTE_MODE_ARG1 : config.POOLED_LINK.POOLED_MODE_ARG1;
}
inline double& MaxSendRate(BrovTransConfig& config, bool remote)
{
    return remote ? config.POOLED_LINK.POOLED_REMOTE_MAX_RATE : config.POOLED_LINK.POOLED_MAX_RATE;
}

template <typename Field, typename Value>
void Assign(Field& field, Value value)
{
    field = static_cast<std::remove_reference_t<Field>>(value);
}

inline BrovProgress MakeProgress(qint64 id, int type, double rate, qint64 done, qint64 total, int status)
{
    BrovProgress progress;
    progress.nId = id;
    Assign(progress.POOLED_PROGRESS_TYPE, type);
    progress.POOLED_PROGRESS_RATE = rate;
    progress.POOLED_PROGRESS_DONE = done;
    progress.POOLED_PROGRESS_TOTAL = total;
    progress.POOLED_PROGRESS_STATUS = status;
    return progress;
}

inline BrovConnectionInfo MakeConnectionInfo(TransferMethod method, int type, int state, const QString& host,
    const QString& port, const QString& id, const QString& fileName, qint64 startCount)
{
    BrovConnectionInfo info;
    Assign(info.POOLED_INFO_METHOD, method);
    Assign(info.POOLED_INFO_TYPE, type);
    info.POOLED_INFO_STATE = state;
    info.POOLED_INFO_HOST = host;
    info.POOLED_INFO_PORT = port;
    info.POOLED_INFO_ID = id;
    info.POOLED_INFO_FILE = fileName;
    info.POOLED_INFO_STARTS = startCount;
    return info;
}

} // namespace pooled

#undef POOLED_TASK_CONFIG
#undef POOLED_TASK_STARTS
#undef POOLED_TASK_TOTAL
#undef POOLED_TASK_STATUS
#undef POOLED_ID
#undef POOLED_USER_PATH
#undef POOLED_APP_KEY
#undef POOLED_VERIFY
#undef POOLED_UPLOAD_METHOD
#undef POOLED_DOWNLOAD_METHOD
#undef POOLED_ASPERA
#undef POOLED_LINK
#undef POOLED_HOST
#undef POOLED_PORT
#undef POOLED_USER
#undef POOLED_MSS
#undef POOLED_MODE_ARG1
#undef POOLED_REMOTE_MODE_ARG1
#undef POOLED_MAX_RATE
#undef POOLED_REMOTE_MAX_RATE
#undef POOLED_PROGRESS_TYPE
#undef POOLED_PROGRESS_RATE
#undef POOLED_PROGRESS_DONE
#undef POOLED_PROGRESS_TOTAL
#undef POOLED_PROGRESS_STATUS
#undef POOLED_INFO_METHOD
#undef POOLED_INFO_TYPE
#undef POOLED_INFO_STATE
#undef POOLED_INFO_HOST
#undef POOLED_INFO_PORT
#undef POOLED_INFO_ID
#undef POOLED_INFO_FILE
#undef POOLED_INFO_STARTS
