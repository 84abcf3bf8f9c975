#pragma once

// brov_asp_ins: the maker's wrapper around the FASP manager kit for the
// persistent Aspera sessions of brov_c.
//
// brov_asp_ins::Instance() is the process-wide wrapper: it keeps one
// transfer-parameter template per session id, one shared
// AsperaCallbackClass and its functor, and launches jobs. The kit calls
// AsperaCallbackClass::ReceiveCallback on the job's thread; the object turns
// each event into a Qt signal carrying the job id first, so receivers in
// other threads get them queued and pick their own job by id.

#include <fasp_manager.h>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class AsperaCallbackClass : public QObject {
    Q_OBJECT
public:
    AsperaCallbackClass();
    ~AsperaCallbackClass() override;

    // The kit's event entry (the kit's thread).
    void ReceiveCallback(Aspera::FaspManager::callback_event_e event, const Aspera::FaspManager::JobStats* job,
                         const Aspera::FaspManager::FileStats* file);

    // True between the job's session start and its session stop or error.
    bool isSessionReady(QString jobId);
    // Blocks the caller for `micros` microseconds.
    void sleep(long micros);

signals:
    void SigSessionRendy(QString jobId);
    void SigSessionComplete(QString jobId);
    void SigSessionError(QString jobId, QString error);
    void SigFileStarted(QString jobId, QString file, unsigned long long startMs);
    void SigProgress(QString jobId, unsigned long long stampMs, unsigned long long jobBytes,
                     unsigned long long done, unsigned long long total, QString text);
    // Right before SigFileComplete of a file of which nothing moved: the
    // target held it already (the kit's stop event begins its run at the
    // end of the file).
    void SigFileSkipped(QString jobId, QString file);
    // Right before SigFileComplete of a file whose run went on from byte
    // startByte, held by the target already (a resume).
    void SigFileResumed(QString jobId, QString file, unsigned long long startByte);
    void SigFileComplete(QString jobId, QString file, unsigned long long bytes, unsigned long long stampMs);
    void SigFileError(QString jobId, QString file, QString error);

private:
    QMutex m_mutex;
    QSet<QString> m_readyJobs;
};

class brov_asp_ins {
public:
    static brov_asp_ins* Instance();

    // The template of one session (owned here; the caller copies it).
    Aspera::FaspManager::XferParams* GetAspXferParamsInstance(QString sessionId);
    AsperaCallbackClass* GetCallBackInstance();
    Aspera::FaspManager::CallbackFunctor<AsperaCallbackClass>* GetAscpCallBackFunction(AsperaCallbackClass* callback);
    Aspera::FaspManager::Manager* GetManagerInstance();

    // The new job's id, valid until the calling thread launches again; null
    // when no job was made. May throw the kit's exceptions.
    const char* LaunchJob(Aspera::FaspManager::JobOrder* order, Aspera::FaspManager::Functor* functor);

    // The template's defaults, as the wrapper fills a new one.
    static void FillTemplate(Aspera::FaspManager::XferParams& params, const QString& sessionId);

private:
    brov_asp_ins() = default;

    QMutex m_mutex;
    QHash<QString, std::shared_ptr<Aspera::FaspManager::XferParams>> m_templates;
    // Kept to the end of the process: job threads may call it until then.
    AsperaCallbackClass* m_callback = nullptr;
    QHash<AsperaCallbackClass*, std::shared_ptr<Aspera::FaspManager::CallbackFunctor<AsperaCallbackClass>>> m_functors;
};
