#pragma once

// QORIntranetClient: the end of the intranet messaging (see
// qor_intranetprotocol.h) in the desktop clients that share another
// machine's account. Lives in a thread of its own; the host creates it,
// calls onInit() once and talks to it through queued connections.
//
//   slotInit -> connectHost -> connected: sub-centre asked after 5 s
//        ^          |  error or close (reconnect on): again after 5 s
//        +----------+  refusal text: closed, no more attempts
//   pushes -> receive queue (a later state of a scene replaces the queued
//   one, found by its scene id; at most 64 MiB of text; frames and
//   messages up to 16 MiB) -> one message a second -> signals to the host
//
// The update prompt (qor_messagebox_dialog) runs in the GUI thread; its
// answer comes back by a queued signal, so the client never waits for it
// and can be destroyed while it is open. The launcher is started only when
// the user agrees, and sigQuit follows only when it really started.

#include "qor_http.h"
#include "qor_types_records.h"

#include <QAbstractSocket>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <list>

class QWebSocket;
class qor_intranetprompt;

class QOR_HTTP_EXPORT QORIntranetClient : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int ping = 20000;
        int pongWait = 60000;
        int reconnect = 5000;
        int connectTimeout = 180000;
        int updateCheck = 600000;
        int queue = 1000;
        int subCenter = 5000;
    };

    QORIntranetClient(const QString& userName, const QString& serverUrl, const QString& subCenter,
                      QObject* parent = nullptr);
    ~QORIntranetClient() override;

    void setLogger(int id);
    bool isConnected();
    void connectHost();

    // The texts waiting in the receive queue, oldest first (tests, bench).
    QStringList queuedForTest();

    // Test and tool hooks, set before construction.
    static void SetClientIdProviderForTest(std::function<QString()> provider);
    static void SetTimingForTest(const Timing& timing);
    // The id of the first network interface that is up, not loop-back and
    // not a "VMware" one; empty when none qualifies.
    static QString machineClientId();

public slots:
    void onInit();
    void slotInit();
    void slotClose();
    void slotIntranetFillFrame(QStringList list);
    void slotOnCheckUpdate();
    void slotGetJobStatusFormExtranet(QJsonArray tasksArray);
    void slotSetIntranetAutodownload(QString id, QVariantList list);
    void slotSetIntranetOpenFolder(QString id);
    void slotSubmittedJobs(QString text);
    void slotUpdateSubmittedJobs(QList<qor_general_types::WebInfo> lstWebInfo);
    void slotLoadWebDataEnd(QList<qor_general_types::WebInfo> lstWebInfo);
    void slotJobStatus(QString strJobId);
    void slotOnPing();
    void slotOnPong(qulonglong elapsedTime, QByteArray payload);
    void onQueueMessage();

signals:
    void sigWriteLog(int mId, int logLevel, QString log, const wchar_t* fileName, int lineNum);
    void sigInit();
    void sigClose();
    void sigConnect();
    void sigConnected();
    void sigDisConnected();
    void sigExtraClientLogin();
    void sigExtraClientExit();
    void sigIntranetClientCheckIntranetJobStatus();
    void sigSendJobStatusToIntranetJobWidget(QVariantMap);
    void sigSaveSceneInfo(qor_scene_types::IntranetScene job);
    void sigDelAnalysisSceneData(QList<qor_scene_types::Scene>);
    void sigSendDeleteJobToIntranetJobWidget(QString);
    void sigCachePathChange(QString);
    void sigQuit();
    void sigIntranetClientChangeSubcenter(QString extraSubCenter);
    void sigIntranetOpenDir(QString);
    void sigChangeCompressPath(QString);
    void sigSubcenterStatusChange(int, double);
    void sigChangePluginsSetting(QString);
    void sigReceived(QString data);
    void sigStatusChanged(QString data);
    void sigError(QAbstractSocket::SocketError, QString);
    void sigUpdateSubmittedJobs(QList<qor_general_types::WebInfo> lstWebInfo);
    void sigDeleteSubmittedJobs(QList<qor_general_types::WebInfo> lstWebInfo);
    void sigAddSubmittedJobs(QList<qor_general_types::WebInfo> lstWebInfo);
    void sigLatestWebInfo(QList<qor_general_types::WebInfo> lstWebInfo);
    void sigJobStatus(QMap<QString, int>);
    void sigRenderEnd(QMap<QString, int>);
    void sigTrayJobStatusChanged(QVariantMap);
    void sigAskUpdate(QString title, QString text);

private slots:
    void onReceived(QString text);
    void onConnected();
    void onClosed();
    void onError(QAbstractSocket::SocketError error);
    void onGetExtraClientSubCenter();
    void onUpdateAnswer(int answer);

private:
    void log(int level, const QString& text);
    void send(const QString& text);
    void OnProcessMessage(const QString& text);
    void onProcessStatus(const QJsonObject& data);
    void onDeleteScene(const QJsonObject& data);
    void onCachePathChange(const QJsonObject& data);
    void onCheckVersion(const QJsonObject& data);
    void onCheckExtraClientSubCenter(const QJsonObject& message);
    void onIntranetOpenDir(const QJsonObject& data);
    void onChangeCompressPath(const QJsonObject& data);
    void onSubcenterStatusChange(const QJsonObject& data);
    void onChangePluginsData(const QJsonObject& data);
    bool startLauncher();

    std::atomic<int> m_logger{0}; // set by the host, read by worker threads
    QString m_userName;
    QString m_serverUrl;
    QString m_clientId;
    QWebSocket* m_socket = nullptr;
    // A pushed text waiting to be handed on; a scene state knows its scene.
    struct Queued {
        QString text;
        bool sceneState = false;
        QString sceneId;
    };
    QMutex m_queueLock;
    std::list<Queued> m_queue;
    QHash<QString, std::list<Queued>::iterator> m_queuedStates;   // scene id -> its state
    qint64 m_queuedChars = 0;
    QThread m_thread;
    bool m_reconnect = false;
    QTimer* m_pingTimer;
    QTimer* m_pongTimer;
    QTimer* m_reconnectTimer;
    QTimer* m_connectTimer;
    QTimer* m_updateTimer;
    QTimer* m_queueTimer;
    QTimer* m_subCenterTimer;
    QString m_subCenter;
    Timing m_timing;
    QPointer<qor_intranetprompt> m_prompt;
};
