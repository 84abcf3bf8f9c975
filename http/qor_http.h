#pragma once

// qor_http: the client of the farm's web API.
//
// The host constructs exactly one instance in its main thread (the thread in
// which the shared QNetworkAccessManager of qor_types lives) and keeps it
// for its lifetime; that thread must run an event loop. Requests go in as
// qor_httpparam values through httpRequest() (any thread); every answer
// comes back as the typed signal of its API id, emitted in the host thread.
//
// Threads:
//   host thread     the timers of this class; putting requests on the wire
//                   and handling their answers
//   fallback pool   retries of failed requests over IWebClient (at most 4
//                   at once, each ended by the error answer after 60 s)
//   manager thread  qor_httpmanager: the four queues and the 500 ms dispatch
//   download thread qor_httpdownload (sigDownloadDoneRep is emitted there)
//   checker thread  qor_httpchecker (the three file-job done signals)
//
//   httpRequest --queued--> manager: slotAdd -> queue
//   500 ms tick --queued--> manager: dispatch -> engine builds the request
//                           --queued--> host: send, register, connect
//   reply finished (host) -> [network error: fallback --> pool, its result
//                           --queued--> host] -> route -> sigXxxRep
//
// Log lines go out through sigWriteLog (levels 600 information, 300 error);
// "password" and "token" values never appear in them.
//
// Configuration: "<application folder>/data/qor_default.ini", group
// qor.web: server, update, update-info, update-subfiles, sms, verifyimg,
// account (base of API 6007), api-domain (the web API's domain, for the
// fallback's rewrite), max-answer-bytes (the largest answer read, 16 MiB
// unless set; a larger one fails its request with the error answer, "ret"
// 299, without a retry). Log lines hold at most the first 8 KiB of an
// answer. TLS peers are verified against the system CAs plus
// the file named by the environment variable QOR_TLS_CA_FILE.

#include "qor_file_stat.h"
#include "qor_httpparam.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>

#if defined(QOR_HTTP_BUILD)
#define QOR_HTTP_EXPORT Q_DECL_EXPORT
#else
#define QOR_HTTP_EXPORT Q_DECL_IMPORT
#endif

class qor_httpmanager;
class qor_httpdownload;
class qor_httpchecker;
class qor_httpdownloadwire;

class QOR_HTTP_EXPORT qor_http : public QObject {
    Q_OBJECT
public:
    qor_http();
    ~qor_http() override;

    static qor_http* getInstance();

    // The folder that holds data/qor_default.ini; the program's folder
    // unless set (before construction).
    static void setAppDir(const QString& dir);
    static QString appDir();

    // Test hooks: the engine's clock (local time) for the unanswered-request
    // guard, a shorter file-job poll, a shorter time limit of the fallback
    // (ms; 0 restores 60 s), and the manager thread.
    static void SetClockForTest(std::function<QDateTime()> clock);
    static void SetPollIntervalForTest(int ms);
    static void SetFallbackLimitForTest(int ms);
    // How long an answer may show no progress (ms; 0 restores the 60 s).
    static void SetIdleLimitForTest(int ms);
    QThread* managerThreadForTest() { return &m_managerThread; }
    // Host thread: no request is on the wire, no retry runs or waits for
    // its time limit: nothing can answer any more.
    bool quietForTest() const;

    void setUserLoginData(QString userName, QString password, QString token, QString clientId,
                          QString server);
    QString getUsername() const;
    QString getPasword() const;
    void setLogger(int id);
    int getLoggerId();
    void incSuccessTimes();
    void doWithErrorHttpRsp();

public slots:
    void httpRequest(qor_httpparam params, bool& bAdded);
    void downloadRequest(qor_httpparam params);
    void setExpiration(int seconds);

signals:
    void sigAddRequest(qor_httpparam params, int nPos);
    void sigDownloadRequest(qor_httpparam params);
    void sigAbortReq(QString strReqUid);
    void sigJobsRep(qor_httpparam params, QJsonDocument doc);
    void sigJobInfoRep(qor_httpparam params, QJsonDocument doc);
    void sigJobOperationsRep(qor_httpparam params, QJsonDocument doc);
    void sigJobOutputRep(qor_httpparam params, QJsonDocument doc);
    void sigJobSubmitRep(qor_httpparam params, QJsonDocument doc);
    void sigTagsRep(qor_httpparam params, QJsonDocument doc);
    void sigCreateTagRep(qor_httpparam params, QJsonDocument doc);
    void sigDeleteTagRep(qor_httpparam params, QJsonDocument doc);
    void sigUpdateTagRep(qor_httpparam params, QJsonDocument doc);
    void sigLoginRep(qor_httpparam params, QJsonDocument doc);
    void sigSendReq(QJsonDocument doc);
    void sigLoginVerCodeReq(QJsonDocument doc);
    void sigLogoutRep(qor_httpparam params, QJsonDocument doc);
    void sigUserInfoRep(qor_httpparam params, QJsonDocument doc);
    void sigTransferParamRep(qor_httpparam params, QJsonDocument doc);
    void sigProjectListRep(qor_httpparam params, QJsonDocument doc);
    void sigPoolListRep(qor_httpparam params, QJsonDocument doc);
    void sigFtpLoginRep(qor_httpparam params, QJsonDocument doc);
    void sigSubcenterRep(qor_httpparam params, QJsonDocument doc);
    void sigFramesRep(qor_httpparam params, QJsonDocument doc);
    void sigFrameOutputRep(qor_httpparam params, QJsonDocument doc);
    void sigFrameOperationsRep(qor_httpparam params, QJsonDocument doc);
    void sigFrameRequest(qor_httpparam params, QJsonDocument doc);
    void sigFrameInfoRep(qor_httpparam params, QJsonDocument doc);
    void sigFileExtractRep(qor_httpparam params, QJsonDocument doc);
    void sigFileAsyncExtractRep(qor_httpparam params, QJsonDocument doc);
    void sigFileAsyncArchiveRep(qor_httpparam params, QJsonDocument doc);
    void sigAsyFilesCheckRep(qor_httpparam params, QJsonDocument doc);
    void sigFileAsyncExtractDoneRep(QList<qor_file_stat> mapResult);
    void sigFileAsyncArchiveDoneRep(QList<qor_file_stat> mapResult);
    void sigFileAsyncCheckDoneRep(QVariant userData, QJsonDocument doc);
    void sigFileAsyncRextractStatusRep(qor_httpparam params, QJsonDocument doc);
    void sigFileAsyncArchiveStatusRep(qor_httpparam params, QJsonDocument doc);
    void sigAsyFilesCheckStatusRep(qor_httpparam params, QJsonDocument doc);
    void sigAutoDownloadRep(qor_httpparam params, QJsonDocument doc);
    void sigAccelerateRep(qor_httpparam params, QJsonDocument doc);
    void sigAuthUrlRep(qor_httpparam params, QJsonDocument doc);
    void sigCheckUpdateRep(QJsonDocument doc);
    void sigCheckUpdateConfigSetting(qor_httpparam params, QJsonDocument doc);
    void sigCheckUpdateTimerReq(QJsonDocument doc);
    void sigCheckUpdateRep_Intrenet(QJsonDocument doc);
    void sigGetGlobalAd(QJsonDocument doc);
    void sigGetSubAccounts(QJsonDocument doc);
    void sigGetUpdateInfo(QJsonDocument doc);
    void sigGetDrawingStatus(QJsonDocument doc);
    void sigGetUpdateSubfilesRep(QJsonDocument doc);
    void sigAnnounceRep(qor_httpparam params, QJsonDocument doc);
    void sigAdInfoRep(qor_httpparam params, QJsonDocument doc);
    void sigRepairJobRep(qor_httpparam params, QJsonDocument doc);
    void sigDuplicateJobRep(qor_httpparam params, QJsonDocument doc);
    void sigJobPriorityRep(qor_httpparam params, QJsonDocument doc);
    void sigJobRemarkRep(qor_httpparam params, QJsonDocument doc);
    void sigTaskLogRep(qor_httpparam params, QJsonDocument doc);
    void sigTaskScreenRep(qor_httpparam params, QJsonDocument doc);
    void sigSplitRenderPreviewRep(qor_httpparam params, QJsonDocument doc);
    void sigTransSecretRep(qor_httpparam params, QJsonDocument doc);
    void sigCheckFilesRep(qor_httpparam params, QJsonDocument doc);
    void sigCheckFilesPreSubmitRep(qor_httpparam params, QJsonDocument doc);
    void sigGetErrorCode(qor_httpparam params, QJsonDocument doc);
    void sigDownloadDoneRep(qor_httpparam params, QByteArray byteArray,
                            QString strDestFile = QString());
    void sigWriteLog(int mId, int logLevel, QString log, const wchar_t* fileName, int lineNum);
    void sigDispatchReqs();
    void sigCheckExpired();
    void sigExtractDispather();
    void sigArchiveDispather();
    void sigFileCheckDispather();
    void sigHttpError();
    void sigShowLoading(bool);
    void sigGetHistoryStatistics(qor_httpparam params, QJsonDocument doc);
    void sigAccountNotActLogOut(int);
    void sigAccountDisableSubmit();
    void sigGetCenterStatus(int);
    void sigGetServerSoftwaresOptionsRep(qor_httpparam params, QJsonDocument doc);
    void sigGetAvailableActive(qor_httpparam params, QJsonDocument doc);
    void sigCreateChargeOrder(qor_httpparam params, QJsonDocument doc);
    void sigGetChargeMode(qor_httpparam params, QJsonDocument doc);
    void sigStartToVerifyImages(qor_httpparam params, QJsonDocument doc);
    void sigCheckVerifyImage(qor_httpparam params, QJsonDocument doc);
    void sigCheckPhoneExist(qor_httpparam params, QJsonDocument doc);

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void slotSetExtractEnabled(bool enable);
    void slotSetArchiveEnabled(bool enable);
    void slotSetFileCheckEnabled(bool enable);
    void setTimerEnabled(bool enable, int& timerId);
    void slotAdInfoRep(qor_httpparam params, QJsonDocument doc);

private:
    void stopThread(QThread& thread, const char* name);
    void startWorkers();

    static qor_http* m_instance;
    qor_httpmanager* m_manager = nullptr;
    qor_httpdownload* m_download = nullptr;
    qor_httpchecker* m_checker = nullptr;
    qor_httpdownloadwire* m_downloadWire = nullptr;
    QThread m_managerThread;
    QThread m_downloadThread;
    QThread m_checkerThread;
    std::atomic<int> m_logger{0}; // set by the host, read by worker threads
    int m_errorTimes = 0;
    unsigned int m_successTimes = 0;
    int m_expireTimer = 0;
    int m_dispatchTimer = 0;
    int m_extractTimer = 0;
    int m_archiveTimer = 0;
    int m_fileCheckTimer = 0;
};
