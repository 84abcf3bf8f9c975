#pragma once

// Web client of the second client line. Lives in the thread that creates it
// (it needs that thread's event loop); every finished signal is emitted from
// that loop, never from inside the call that started the request. Each
// request runs in a thread of its own, which the object ends (at once) and
// waits for when it goes.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <thread>

class NbsClient : public QObject
{
    Q_OBJECT
public:
    NbsClient(const QString& baseUrl, const QString& second, const QString& third,
              const QString& fourth, const QString& fifth, QObject* parent = nullptr);
    ~NbsClient() override;

    // GET of the base address with the three texts as query items.
    qint64 checkVersion(const QString& version, const QString& product, const QString& extra);
    // GET of url into filePath (complete or not at all).
    qint64 downloadNewVersion(const QString& url, const QString& filePath);

    // Largest check answer kept; a longer one fails with state -1.
    static constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
    static constexpr int kTransferTimeoutMs = 30000;
    // Inactivity limit of the requests started afterwards (<= 0: the default).
    static void SetTransferTimeoutForTest(int ms);

signals:
    void checkVersionFinished(qint64 key, int state, QByteArray data);
    void downloadNewVersionProgress(qint64 bytesSent, qint64 bytesTotal);
    void downloadNewVersionFinished(qint64 key, int state, QByteArray data);

private:
    struct Job; // one request, shared with its thread

    qint64 start(const QUrl& url, const QString& filePath);
    void finish(qint64 key);
    void failLater(qint64 key, void (NbsClient::*signal)(qint64, int, QByteArray));

    struct Running {
        std::shared_ptr<Job> job;
        std::thread thread;
    };

    QString m_baseUrl;
    qint64 m_nextKey = 1;
    std::map<qint64, Running> m_running;
};
