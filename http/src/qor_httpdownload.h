#pragma once

// Downloads, one at a time.
//
// qor_httpdownload lives in the download thread: it keeps the queue, writes
// the file and emits qor_http::sigDownloadDoneRep. The network side,
// qor_httpdownloadwire, lives in the thread of the shared network access
// manager (the host thread): it sends the GET, passes a file's body on in
// chunks (a body for memory whole, once it is, so that no more than its cap
// is ever held) and reports the end. The two talk only through queued
// calls, keyed by a download number.
//
// A file's body waits between the two in a queue of at most
// qor_httpdownloadwire::kQueueCapBytes: each chunk the download thread has
// written is acknowledged (sigWritten), and the wire stops reading the
// socket while the queue is full, so a disk slower than the network holds
// the server back instead of filling memory.
//
//   slotDownloadRequest -> queue -> tick (500 ms; 5 ms while more wait,
//   1000 ms otherwise) -> start: check the name, make its own part file
//   -> wire.get -> data... -> finished -> rename over "<name>" (or keep the
//   bytes) -> sigDownloadDoneRep
//   slotAbort (the request manager's abort, by unique id): a queued download
//   leaves the queue, a running one is cancelled; either fails as below and
//   the queue goes on.
//
// Cookies go as name=value pairs to the host of the download only, never
// along a redirect to another host.
//
// A failure (network, an HTTP status other than 200 or 203, a redirect that
// does not go from https to https, fewer bytes than announced, a chunked
// body without its last chunk, a body up to the close cut by a reset (over
// TLS: ended without the peer's close_notify), a length that is not one
// decimal number, a memory download announced past kMaxMemoryBytes, a
// transfer coding other than chunks, a coding not asked for, a bound of
// answer_bounds.h crossed (interim heads, the head's time and size, a size
// line, the trailer, the lowest pace), a name that is not a plain file
// name, a file that cannot be created, written or renamed, a memory
// download above kMaxMemoryBytes, announced or read: a memory download holds
// about that much at most)
// reports empty bytes and an empty path, removes its part file and leaves
// an existing "<name>" as it was. The part file is the download's own:
// "<name>.<random>.part", made only where nothing stands (never through a
// link, never removing another's), and only that file is renamed over
// "<name>" or removed: two programs downloading one file into one folder
// (two clients of one office) never touch each other's.

#include "qor_httpparam.h"

#include "safe_file.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QReadWriteLock>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QTimer;

class qor_httpdownloadwire : public QObject {
    Q_OBJECT
public:
    qor_httpdownloadwire();
    ~qor_httpdownloadwire() override;

    // What a file's body may hold between the socket and the file.
    static constexpr qint64 kQueueCapBytes = 4LL * 1024 * 1024;
    // Tests only: the most a file's queue held since the last reset, and
    // how often a fetch stopped reading because its queue was full.
    static qint64 queueHighWaterForTest();
    static int holdBacksForTest();
    static void resetQueueProbeForTest();

public slots:
    // cookie: the value of the Cookie header, sent to url's host only.
    // memoryCap: for a body kept in memory, the most it may hold (a larger
    // announced length is refused at its head); -1 for a file.
    void get(quint64 id, QString url, QByteArray cookie, qint64 memoryCap);
    void cancel(quint64 id);
    // Bytes of download id's queue that the download thread has written.
    void written(quint64 id, qint64 bytes);

signals:
    void sigData(quint64 id, QByteArray chunk);
    void sigFinished(quint64 id, int error, QString errorText);

private:
    class Fetch;
    friend class Fetch;
    void start(quint64 id, const QUrl& url, const QByteArray& cookie, const QString& cookieHost,
               int redirects, qint64 memoryCap);
    // Called by a fetch at its end: a redirect to follow, or the outcome.
    void redirect(Fetch* fetch, const QUrl& to);
    void ended(Fetch* fetch, int error, const QString& errorText);
    void onManagerDestroyed();

    QPointer<QNetworkAccessManager> m_nam;   // its cookie jar; its end fails every fetch
    QMap<quint64, Fetch*> m_fetches;
    QSslConfiguration m_tls;
    bool m_tlsReady = false;
};

class qor_httpdownload : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMemoryBytes = 512LL * 1024 * 1024;

    explicit qor_httpdownload(qor_httpdownloadwire* wire);
    ~qor_httpdownload() override;

    // The name a URL's file gets: its last path segment, decoded; empty when
    // that is not a plain file name.
    static QString fileNameOf(const QString& url);

signals:
    void sigGet(quint64 id, QString url, QByteArray cookie, qint64 memoryCap);
    void sigCancel(quint64 id);
    void sigWritten(quint64 id, qint64 bytes);

public slots:
    void init();
    void slotDownloadRequest(qor_httpparam params);
    void slotAbort(QString uid);
    void onData(quint64 id, QByteArray chunk);
    void onFinished(quint64 id, int error, QString errorText);

private:
    struct Record {
        qor_httpparam params;
        std::unique_ptr<SafeFile::Replacement> part;
        QByteArray buffer;
        QString failure;   // set once the download cannot succeed any more
    };
    void tick();
    void start(const qor_httpparam& params);
    void fail(const qor_httpparam& params, const QString& reason);
    void succeed(Record& record);

    qor_httpdownloadwire* m_wire;
    QTimer* m_timer = nullptr;
    QList<qor_httpparam> m_queue;
    QReadWriteLock m_queueLock;
    QMap<quint64, std::shared_ptr<Record>> m_active;
    QReadWriteLock m_activeLock;
    quint64 m_nextId = 0;
};
