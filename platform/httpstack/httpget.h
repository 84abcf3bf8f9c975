#pragma once

// One GET on the engine (httpstack.h) in a thread of its own, for a caller
// that runs an event loop: the caller's thread never waits on the network.
// The engine tells a body cut by a reset from one ended in order, so a body
// is whole only at its length, its last chunk or the peer's orderly close;
// its heads keep the answer bounds, and the body their lowest pace here.
//
// To a file: the caller hands over a SafeFile::Replacement it has opened.
// The body of a 200 answer goes into it, and it replaces its target only once
// the body is whole and has the md5 asked for; any other end removes it and
// leaves the target as it was. To memory: the body of any answer, up to a cap.
// The body is taken from libcurl as it arrives and written in steps of
// 512 KiB; the file's write-out to the disk starts while the body still
// comes, and its md5, when one is asked for, is taken in a thread of its own
// from the file as it is written.
//
//   start() -> [thread] send, head, body -> finished() from the caller's loop
//   progress(received, total) at most every 100 ms while a file is written,
//   and once at its end; total is -1 when the answer announces none.
//
// cancel() ends the request at once (finished() follows). The object's end
// does the same and waits for the thread; nothing is emitted afterwards.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>
#include <thread>

namespace httpstack {
class Exchange;
}
namespace SafeFile {
class Replacement;
}

class HttpGet : public QObject
{
    Q_OBJECT
public:
    struct Options {
        // Connecting, sending, and each wait for the answer's next bytes;
        // 0: no limit of its own.
        int timeoutMs = 0;
        // At most 10 redirects, none from https to http; false: a redirect
        // is the final answer.
        bool followRedirects = true;
        // Hex digest the file's bytes must have; empty: not checked.
        QByteArray md5;
        // Largest body kept in memory.
        qint64 memoryCap = 1024 * 1024;
    };

    // file: opened, or null to keep the body in memory.
    HttpGet(const QUrl& url, std::unique_ptr<SafeFile::Replacement> file, const Options& options,
            QObject* parent = nullptr);
    ~HttpGet() override;

    void start();
    void cancel();

    // An http or https URL with a host: the only ones start() takes.
    static bool isHttpUrl(const QUrl& url);

    // Once finished: the final answer's status (-1: none came), whether the
    // body came whole (and the file is in place), the body kept in memory,
    // and why not (for a log line or the user: our own words, never the
    // peer's; a cut names the bytes that came and the proxy that carried it).
    int status() const { return m_status; }
    bool ok() const { return m_ok; }
    QByteArray body() const { return m_body; }
    QString failure() const { return m_failure; }
    // The file's own failure (a full disk, a folder gone), for the user:
    // empty when the download failed elsewhere.
    QString fileFailure() const { return m_fileFailure; }

signals:
    void progress(qint64 received, qint64 total);
    void finished();

private:
    void run();
    bool fail(const QString& why);
    void ended();

    const QUrl m_url;
    std::unique_ptr<SafeFile::Replacement> m_file;
    const Options m_options;
    std::unique_ptr<httpstack::Exchange> m_exchange;
    std::atomic<bool> m_cancelled{false};
    std::thread m_thread;
    // Written by the thread, read once it has ended.
    int m_status = -1;
    bool m_ok = false;
    QByteArray m_body;
    QString m_failure;
    QString m_fileFailure;
    QString m_proxyFault;   // the environment's proxy value cannot be read: why
    QString m_through;      // ", through the proxy ... names" when one carries it
};
