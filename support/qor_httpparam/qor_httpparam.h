#pragma once

// qor_httpparam: the description of one web API request (API id, queue
// type, method, unique id, parameters, user data, cookie, download source
// and target). A value type: copies share their data until one is changed;
// travels through queued signals as the meta type "qor_httpparam".
//
// Parameters are kept in the order they were first set; setting a name again
// replaces its value in place. formatParams() writes them form-encoded:
// name=value pairs joined by "&", both sides percent-encoded (RFC 3986
// unreserved characters kept, everything else as "%" and two upper-case hex
// digits, a space as "%20").
//
// Parameter names the builders write:
//   login(user, password, clientId, server)      3001  username, password, client_id
//   asyncExtractStatus(ids, userData)            5003  ids (comma-separated)
//   asyncArchiveStatus(ids, userData)            5005  ids (comma-separated)
//   asyncCheckFilesStatus(ids, userData)         5008  ids (comma-separated)
//   repairJob(jobId, jobName, frameList, jobType, splitRender, splitBlock, userData)
//                                                1015  job_id, job_name, frame_list,
//                                                      job_type, split_render, split_block
//   setAutoDownload(jobId, enable, allFrames, userData)
//                                                1014  job_id, auto_download ("1"/"0"),
//                                                      all_frames ("1"/"0")
//   setIntranetUser(user)                              intranet_user
//   downloadFile(url, destDir, userData)         4008  none (URL and folder only)
// The request engine adds token, username, client_id (and child) once the
// user is logged in.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#if defined(QOR_HTTPPARAM_BUILD)
#define QOR_HTTPPARAM_EXPORT Q_DECL_EXPORT
#else
#define QOR_HTTPPARAM_EXPORT Q_DECL_IMPORT
#endif

// The web API catalogue: name and id of every call.
#define QOR_HTTP_REQ_LIST(X) \
    X(API_JOB_LIST, 1001) X(API_JOB_STOP, 1002) X(API_JOB_FAST, 1003) X(API_JOB_DELETE, 1004) \
    X(API_JOB_OUTPUT, 1005) X(API_JOB_RESTART, 1006) X(API_JOB_RECOVER, 1007) \
    X(API_JOB_INFO, 1008) X(API_JOB_TAGS, 1009) X(API_JOB_CREATE_TAG, 1010) \
    X(API_JOB_DELETE_TAG, 1011) X(API_JOB_UPDATE_TAG, 1012) X(API_JOB_SUBMIT, 1013) \
    X(API_JOB_UPDATE_AUTO_DOWNLOAD, 1014) X(API_JOB_REPAIR, 1015) \
    X(API_JOB_UPDATE_PRIORITY, 1016) X(API_JOB_PREVIEW_SPLIT_IMAGES, 1017) \
    X(API_JOB_ACCELERATE, 1018) X(API_JOB_ANALYSIS_RESULT, 1020) X(API_JOB_UPDATE, 1022) \
    X(API_JOB_DOWNLOAD_SCENE_FILE, 1023) \
    X(API_TASK_LIST, 2001) X(API_TASK_SKIP, 2002) X(API_TASK_RESET, 2003) \
    X(API_TASK_RESET_FAILED, 2004) X(API_TASK_OUTPUT_FILES, 2005) X(API_TASK_LOG, 2006) \
    X(API_TASK_CAPTURE_SCREEN, 2007) X(API_TASK_MULTI_OUTPUT_FILES, 2008) \
    X(API_JOB_STOP_AND_SAVE, 2009) X(API_TASK_STOP_AND_SAVE, 2010) X(API_TASK_INFO_LIST, 2011) \
    X(API_USER_LOGIN, 3001) X(API_USER_INFO, 3002) X(API_USER_LOGOUT, 3003) \
    X(API_USER_AUTH_KEY, 3004) X(API_SMS_SEND, 3005) X(API_USER_LOGIN2, 3006) \
    X(API_USER_SUB_INFO, 3007) X(API_USER_UPDATE_SETTING, 3008) \
    X(API_POOL_LIST, 4001) X(API_PROJECT_LIST, 4002) X(API_FTP_LOGIN, 4003) X(API_DOMAIN, 4004) \
    X(API_TRANSMISSION_TYPE, 4005) X(API_CHECK_UPDATE, 4006) X(API_AD_INFO, 4007) \
    X(API_DOWNLOAD_FILE, 4008) X(API_TRANSMISSION_SECRET, 4009) X(API_UPDATE_SUBFILES, 4012) \
    X(API_ANNOUNCE, 4013) X(API_ERROR_CODES, 4014) X(API_UPDATE_INFO, 4015) \
    X(API_CLIENT_CONFIG, 4016) X(API_CHECK_UPDATE_INTRANET, 4017) \
    X(API_CHECK_UPDATE_TIMER, 4018) X(API_CHECK_UPDATE_CONFIG, 4019) \
    X(API_FILE_EXTRACT, 5001) X(API_FILE_ASYNC_EXTRACT, 5002) \
    X(API_FILE_ASYNC_EXTRACT_LIST, 5003) X(API_FILE_ASYNC_ARCHIVE, 5004) \
    X(API_FILE_ASYNC_ARCHIVE_LIST, 5005) X(API_FILE_CHECK, 5006) X(API_FILE_ASYNC_CHECK, 5007) \
    X(API_FILE_ASYNC_CHECK_LIST, 5008) X(API_SOFTWARES_OPTIONS, 5009) \
    X(API_FILE_CHECK_PRE_SUBMIT, 5010) \
    X(API_JOB_OPERATE_LOG, 6002) X(API_GLOBAL_AD, 6003) X(API_AVAILABLE_ACTIVITY, 6004) \
    X(API_ORDER_CREATE, 6005) X(API_SUB_ACCOUNTS, 6006) X(API_PAYMENT_CHANNEL, 6007) \
    X(API_CAPTCHA_START, 7001) X(API_CAPTCHA_TRY, 7002) X(API_MOBILE_EXISTS, 7003) \
    X(API_JOB_MSG_CALLBACK, 8001)

// Fixed underlying types: an id or mode outside the named values (a caller's
// number, HTTP_REQ(9999)) is a valid value, not undefined behaviour.
enum HTTP_REQ : int {
    API_NONE = 0,
#define QOR_HTTP_REQ_ENUM(name, id) name = id,
    QOR_HTTP_REQ_LIST(QOR_HTTP_REQ_ENUM)
#undef QOR_HTTP_REQ_ENUM
};

enum REQ_TYPE : int { REQ_TYPE_NORMAL = 0, REQ_TYPE_UNIQUE = 1, REQ_TYPE_THROTTLED = 2 };

// Any value but REQ_MODE_GET is a POST.
enum REQ_MODE : int { REQ_MODE_GET = 0, REQ_MODE_POST = 1 };

class qor_httpparamData;

class QOR_HTTPPARAM_EXPORT qor_httpparam {
public:
    qor_httpparam();   // no API id: not valid
    explicit qor_httpparam(HTTP_REQ req, REQ_MODE mode = REQ_MODE_POST,
                           REQ_TYPE type = REQ_TYPE_NORMAL);
    qor_httpparam(const qor_httpparam&);
    qor_httpparam& operator=(const qor_httpparam&);
    ~qor_httpparam();

    // Every id of the catalogue, ascending, and the name of one ("" when the
    // id is not in the catalogue).
    static QList<int> catalogue();
    static QString apiName(int req);

    bool isValid() const;   // an API id is set
    HTTP_REQ getReq() const;
    REQ_TYPE getReqType() const;
    REQ_MODE getReqMode() const;
    QString getReqString() const;   // the API's name, e.g. "API_JOB_LIST"
    QString getParamUid() const;    // unique per description (copies share it)
    QVariant getUserData() const;
    QString getSourceFile() const;
    QString getDestPath() const;
    QString getClientId() const;
    QString getIntranetUser() const;
    QString getParam(const QString& name) const;
    QList<QPair<QString, QString>> getParams() const;

    void setReq(HTTP_REQ req);
    void setReqType(REQ_TYPE type);
    void setReqMode(REQ_MODE mode);
    void setParam(const QString& name, const QString& value);
    void setUserData(const QVariant& userData);
    void setSourceFile(const QString& url);
    void setDestPath(const QString& folder);

    // Written by the request engine and the downloader. Cookies on several
    // lines (Qt's form of several Set-Cookie headers) are kept joined by
    // "; ", the form of one Cookie header.
    void SetCookieData(const QString& cookie);
    QString getCookieData() const;
    void SetHttpReply(const int& networkError);
    int getHttpReply() const;

    // Builders (parameter names in the header comment).
    void login(const QString& userName, const QString& password, const QString& clientId,
               const QString& server);
    void asyncExtractStatus(const QStringList& ids, const QVariant& userData);
    void asyncArchiveStatus(const QStringList& ids, const QVariant& userData);
    void asyncCheckFilesStatus(const QStringList& ids, const QVariant& userData);
    void repairJob(const QString& jobId, const QString& jobName, const QString& frameList,
                   const QString& jobType, const QString& splitRender, const QString& splitBlock,
                   const QVariant& userData);
    void setAutoDownload(const QString& jobId, bool enable, bool allFrames,
                         const QVariant& userData);
    void setIntranetUser(QString user);
    void downloadFile(const QString& url, const QString& destDir, const QVariant& userData);

private:
    friend class qor_httpreqrep;
    friend struct qor_httpparamTestAccess;

    // Log-in request only: what the engine keeps for later requests.
    QString getPassword() const;
    QString getServer() const;
    QByteArray formatParams() const;
    // Merges the log-in fields into the parameters (bool as "true"/"false").
    void setUserUniqueData(const QMap<QString, QVariant>& data);

    void setStatusIds(HTTP_REQ req, const QStringList& ids, const QVariant& userData);

    QSharedDataPointer<qor_httpparamData> d;
};

Q_DECLARE_METATYPE(qor_httpparam)
