#pragma once

// One accepted connection of QORIntranetServer; lives in the server's
// thread, child of the server. Owns its socket (deleted with deleteLater).

#include "qor_types_records.h"

#include <QAbstractSocket>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

class QWebSocket;

class QORIntranetClientHandler : public QObject {
    Q_OBJECT
public:
    QORIntranetClientHandler(QString userName, int proxyPort,
                             qor_general_types::AuthSet::LoginInfo loginInfo,
                             const QMap<QString, qor_general_types::IntranetUserInfo>* users,
                             QWebSocket* socket, QString clientId,
                             qor_general_types::GeneralSet* generalSet, int connectionNumber,
                             int pingMs, int pongWaitMs, QObject* parent);
    ~QORIntranetClientHandler() override;

    QString userName() const { return m_userName; }
    QString clientId() const { return m_clientId; }
    QString peerAddress() const;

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
    void authRequestReply(const QString& data);
    void onSubmitJob(const QJsonObject& message);
    void onDuplicateJob(const QJsonObject& message);
    void onFillFrame(const QJsonObject& message);
    void onCheckUpdate(const QJsonObject& message);
    void onJobsStatus(const QJsonObject& message);
    void onGetSubCenter(const QJsonObject& message);
    void onAutoDownload(const QJsonObject& message);
    void onOpenJobFolder(const QJsonObject& message);

    QWebSocket* m_socket;
    int m_connectionNumber;
    int m_proxyPort;
    const QMap<QString, qor_general_types::IntranetUserInfo>* m_users;
    qor_general_types::AuthSet::LoginInfo m_loginInfo;
    QString m_userName;
    QString m_clientId;
    QTimer m_pingTimer;
    QTimer m_pongTimer;
    qor_general_types::GeneralSet* m_generalSet;
    bool m_alive = true;
    bool m_authenticated = false;
    bool m_ended = false;
};
