#pragma once

// QORIntranetServer: the office end of the intranet messaging (see
// qor_intranetprotocol.h). A web socket server in a thread of its own with
// one QORIntranetClientHandler per connection; it answers log-ins against
// the host's intranet user table, relays job requests to the host as
// signals, sends frame repairs and auto-download settings through
// qor_http::httpRequest, and pushes scene states, paths and settings.
//
// Construct it without a parent: it moves itself into its thread. Start(),
// Stop() and the slots run in that thread (call them through queued
// connections or QMetaObject::invokeMethod). The user table and the general
// settings stay the host's; they are read from the server's thread.
//
// Actions 1 to 8 are served only for a peer that passed ACT_AUTH or whose
// handshake names an enabled user of the table; a second connection with a
// client id already connected is closed at once (code 1008); every
// connection is pinged and dropped 60 s after an unanswered ping. A peer's
// frames and messages are capped (qor_intranetprotocol.h: 64 KiB until it is
// served, 16 MiB after); beyond the cap its connection closes with 1009 and
// the others go on. A peer that does not read is dropped once more than 4 MiB
// wait to be sent to it, and each read takes in at most 64 KiB of a peer, so
// a flood cannot hold the thread (qor_intranetclienthandler.h). The requests
// a peer's machine leaves waiting for the web API or for the host's thread
// are capped (kMaxPendingWork); the peer whose request passes the cap is
// dropped. The host's thread is the one that constructs the server: the
// host handles the server's signals there and destroys the server there.

#include "qor_http.h"
#include "qor_types_records.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSslError>
#include <QThread>
#include <QTime>

#include <atomic>

class QTcpServer;
class QWebSocketServer;
class QORIntranetClientHandler;
class QORIntranetWorkLedger;

class QOR_HTTP_EXPORT QORIntranetServer : public QObject {
    Q_OBJECT
public:
    QORIntranetServer(int port, int proxyPort, qor_general_types::AuthSet::LoginInfo loginInfo,
                      const QMap<QString, qor_general_types::IntranetUserInfo>* users,
                      qor_general_types::GeneralSet& generalSet, QObject* parent = nullptr);
    ~QORIntranetServer() override;

    void Start();
    void Stop();
    bool IsRunning();
    void setLogger(int id);
    int getLoggerId();
    int curConnectionCount();

    // The port actually listened on (useful with port 0).
    int listeningPort();
    // Handlers alive, served or not (tests).
    int handlerCountForTest();
    // Requests of peers waiting for the web API or the host, and the bytes
    // of their messages (tests).
    int pendingWorkForTest();
    qint64 pendingWorkBytesForTest();
    // Shorter keep-alive for tests and tools (ms; 0 keeps the default).
    static void SetKeepAliveForTest(int pingMs, int pongWaitMs);

public slots:
    void slotSendSceneStatus(qor_scene_types::IntranetScene scene);
    void slotDeleteIntranetScene(QString clientId, QString sceneId);
    void slotAnalysisCachePathChange(QString path);
    void slotReplyIntranetJobDir(QString jobId, QString destDir, QString clientId);
    void slotSendCompressPathDecodeInfo(QString path);
    void slotSendPluginsSettings(QString settings);
    void slotonCenterUpdateEvent(int status, double time);

signals:
    void sigWriteLog(int mId, int logLevel, QString log, const wchar_t* fileName, int lineNum);
    void sigNewConnection(QString address, QString account);
    void sigConnectionClosed(QString address, QString account);
    void sigApplyData(int, QString, int);
    void sigDuplicateData(int, QString, QString);
    void sigGetIntranetJobsStatus(QJsonObject);
    void sigGetIntranetJobDestDir(QString, QString);
    void authRequest();
    void sigSwitchUser(QString);

private slots:
    void onTcpConnection();
    void onNewConnection();
    void onServerClosed();
    void onSocketDisconnected();
    void SlotWriteLog(int logLevel, QString log, const wchar_t* fileName, int lineNum);
    void onSslErrors(QList<QSslError> errors);

private:
    struct Throttle {
        int status = 0;
        QTime time;
    };
    void log(int level, const QString& text);
    void broadcast(const QString& message);
    bool moveUpdateRecord(const QString& oldFolder, const QString& newFolder);
    // Copies the file `from` to `to`, which must not exist yet.
    static bool copyNew(const QString& from, const QString& to, QString* why);
    static QString toIpv4Address(QString address);

    QWebSocketServer* m_server = nullptr;
    QTcpServer* m_tcpServer = nullptr;   // listens; hands each connection to m_server
    QThread m_thread;
    int m_port;
    int m_proxyPort;
    bool m_running = false;
    std::atomic<int> m_logger{0}; // set by the host, read by worker threads
    QMap<QString, QORIntranetClientHandler*> m_clients;
    QSet<QORIntranetClientHandler*> m_handlers;
    const QMap<QString, qor_general_types::IntranetUserInfo>* m_users;
    qor_general_types::AuthSet::LoginInfo m_loginInfo;
    qor_general_types::GeneralSet* m_generalSet;
    QMap<QString, Throttle> m_throttle;
    int m_connectionNumber = 0;
    QObject* m_hostReceipts;   // lives in the host's thread
    QORIntranetWorkLedger* m_ledger;   // child: lives in the server's thread
};
