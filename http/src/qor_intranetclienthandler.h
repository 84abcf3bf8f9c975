#pragma once

// One accepted connection of QORIntranetServer; lives in the server's
// thread, child of the server. Owns its socket (deleted with deleteLater).

#include "qor_types_records.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

class QTcpSocket;
class QWebSocket;
class qor_http;

// Bounds one peer's TCP connection from its accept on; a child of the
// socket, in the server's thread. Each read takes in at most
// kReceiveSliceBytes (the socket's receive buffer), so Qt works off a flood
// in slices with the other peers served in between. At each read the data
// waiting to be sent (answers, pushes, the pongs Qt wrote for pings) is
// checked; past kMaxUnsentBytes overfull is emitted, once, queued. The
// handler checks its own sends.
class QORIntranetConnectionLimits : public QObject {
    Q_OBJECT
public:
    explicit QORIntranetConnectionLimits(QTcpSocket* socket);
    // The log line of a peer dropped with `unsent` bytes waiting.
    static QString droppedLine(const QString& address, qint64 unsent);

signals:
    void overfull(qint64 unsent);

private:
    void check();

    QTcpSocket* m_socket;
    bool m_fired = false;
};

// The work peers left waiting in the process, per peer address and in all
// (see kMaxPendingWork and kMaxPendingWorkTotal): web API requests until their answer signal, host
// requests until the host's thread has handled what was queued before a
// receipt posted after their signal. Lives in the server's thread, child of
// the server; receipts is an object of the host's thread (the one that made
// the server), which must outlive every receipt posted to it.
class QORIntranetWorkLedger : public QObject {
    Q_OBJECT
public:
    QORIntranetWorkLedger(QObject* receipts, QObject* parent);

    // Whether one more request of `bytes` from that address may be served.
    bool admits(const QString& peer, qint64 bytes);
    // A request handed to qor_http, counted until its answer.
    void addRequest(const QString& peer, qint64 bytes, const QString& uid);
    // A signal just emitted to the host, counted until the host's thread
    // has worked off what it had queued before.
    void addSignal(const QString& peer, qint64 bytes);
    int pendingCount() const { return m_total.count; }
    qint64 pendingBytes() const { return m_total.bytes; }

private:
    struct Load {
        int count = 0;
        qint64 bytes = 0;
    };
    struct Request {
        QString peer;
        qint64 bytes = 0;
        QElapsedTimer since;
    };
    void add(const QString& peer, qint64 bytes);
    void release(const QString& peer, qint64 bytes);
    void answered(const QString& uid);
    void forgetOldRequests();

    QObject* m_receipts;
    QHash<QString, Load> m_loads;
    Load m_total;   // all addresses together
    QHash<QString, Request> m_requests;   // by the request's unique id
    qor_http* m_http = nullptr;   // the instance whose answers are followed
};

class QORIntranetClientHandler : public QObject {
    Q_OBJECT
public:
    QORIntranetClientHandler(QString userName, int proxyPort,
                             qor_general_types::AuthSet::LoginInfo loginInfo,
                             const QMap<QString, qor_general_types::IntranetUserInfo>* users,
                             QWebSocket* socket, QString clientId,
                             qor_general_types::GeneralSet* generalSet, int connectionNumber,
                             int pingMs, int pongWaitMs, QORIntranetWorkLedger* ledger,
                             QObject* parent);
    ~QORIntranetClientHandler() override;

    QString userName() const { return m_userName; }
    QString clientId() const { return m_clientId; }
    // The peer's address as it was when it connected.
    QString peerAddress() const { return m_peerAddress; }

signals:
    void SigDisconnected();
    void sigSendMessage(QString);
    void sigApplyData(int, QString, int);
    void sigDuplicateData(int, QString, QString);
    void sigGetIntranetJobsStatus(QJsonObject);
    void sigWriteLog(int logLevel, QString log, const wchar_t* fileName, int lineNum);
    void sigGetIntranetJobDestDir(QString jobid, QString clientId);

private slots:
    void receivedTextMessage(QString text);
    void receivedBinaryMessage(QByteArray);
    void socketDisconnected();
    void socketDisconnectedByTimeout();
    void SlotSocketError(QAbstractSocket::SocketError);
    void slotSendMessage(QString text);
    void slotOnPing();
    void slotOnPong(qulonglong elapsedTime, QByteArray payload);

private:
    bool isServed() const;
    // The frame and message limits of the socket for what the peer is now.
    void applyMessageLimits();
    void log(int level, const QString& text);
    static bool debugEnabled();
    // Drops the peer with that log line, queued: it may come from inside the
    // socket's own signal or the server's loop over its clients.
    void dropLater(const QString& line);
    void endConnection();
    void authRequestReply(const QString& data);
    void onSubmitJob(const QJsonObject& message);
    void onDuplicateJob(const QJsonObject& message);
    // These two return the unique id of the request handed to qor_http
    // (empty when none was).
    QString onFillFrame(const QJsonObject& message);
    void onCheckUpdate(const QJsonObject& message);
    void onJobsStatus(const QJsonObject& message);
    void onGetSubCenter(const QJsonObject& message);
    QString onAutoDownload(const QJsonObject& message);
    void onOpenJobFolder(const QJsonObject& message);

    QWebSocket* m_socket;
    int m_connectionNumber;
    int m_proxyPort;
    const QMap<QString, qor_general_types::IntranetUserInfo>* m_users;
    qor_general_types::AuthSet::LoginInfo m_loginInfo;
    QString m_userName;
    QString m_clientId;
    QString m_peerAddress;
    QTimer m_pingTimer;
    QTimer m_pongTimer;
    qor_general_types::GeneralSet* m_generalSet;
    QORIntranetWorkLedger* m_ledger;
    bool m_alive = true;
    bool m_authenticated = false;
    bool m_ended = false;
    bool m_ignoredLogged = false;
    bool m_refusedLogged = false;
    bool m_dropping = false;
};
