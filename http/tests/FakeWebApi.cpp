/*
 * Drives a Python fake web server for tests. start writes the script into a temporary folder and
 * launches fake_webapi.py against it. While the process starts, start collects each listener's
 * base URL from the "listening" lines it prints. The script file can be replaced while the server
 * runs, and every request it took is read back from a JSON-lines record file. waitUntilIdle
 * watches the kernel's TCP table, so that the record is complete before a test clears it.
 */
#include "FakeWebApi.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QUrl>
#include <QtEndian>

FakeWebApi::~FakeWebApi()
{
    stop();
}

bool FakeWebApi::start(const QStringList& listens, const QJsonObject& script)
{
    // The script is on disk before the process starts, since the server is pointed at that file by
    // its arguments.
    setScript(script);
    QStringList args{QCoreApplication::applicationDirPath() + "/fake_webapi.py", "--script",
                     m_dir.path() + "/script.json", "--record", m_dir.path() + "/record.jsonl",
                     "--tls-dir", m_dir.path() + "/tls"};
    for (const QString& l : listens)
        args << "--listen" << l;
    const PeerStart started = StartUntilReady(
        m_process, "/usr/bin/python3", args,
        [this](const QByteArray& line) {
            // A ready line reads "listening KIND ADDRESS PORT"; every kind except "http" gets an
            // https scheme, so "untrusted" listeners are https as well.
            const QList<QByteArray> w = line.split(' ');
            if (w.size() == 4 && w.at(0) == "listening") {
                const QString scheme = w.at(1) == "http" ? "http" : "https";
                // Listeners of one kind are appended in the order they are announced, and that
                // order is the n that base() indexes.
                m_bases[QString::fromLatin1(w.at(1))]
                    << QString("%1://%2:%3").arg(scheme, QString::fromLatin1(w.at(2)),
                                                 QString::fromLatin1(w.at(3)));
            }
        },
        10000, 30000);
    // The two failures get different error texts, read back through error(); only Ready counts as
    // success.
    if (started == PeerStart::NotStarted)
        m_error = "fake_webapi did not start";
    else if (started == PeerStart::NotReady)
        m_error = "fake_webapi did not become ready";
    return started == PeerStart::Ready;
}

void FakeWebApi::stop()
{
    StopPeer(m_process, 5000);
}

void FakeWebApi::setScript(const QJsonObject& script)
{
    // Replaced in one step: the server never reads half a script.
    QSaveFile f(m_dir.path() + "/script.json");
    // When the file cannot be opened, the previous script silently stays in force.
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(script).toJson(QJsonDocument::Compact));
        f.commit();
    }
}

QList<QJsonObject> FakeWebApi::records() const
{
    QList<QJsonObject> out;
    QFile f(m_dir.path() + "/record.jsonl");
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // Lines that are not a JSON object, such as the empty text after the final newline, are
    // skipped.
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            out << doc.object();
    }
    return out;
}

QList<QJsonObject> FakeWebApi::records(const QString& path) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& r : records())
        if (r.value("path").toString() == path)
            out << r;
    return out;
}

void FakeWebApi::clearRecords()
{
    QFile f(m_dir.path() + "/record.jsonl");
    // Opening with Truncate empties the file; nothing is written.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.close();
}

bool FakeWebApi::waitUntilIdle(int timeoutMs) const
{
    // The listeners as /proc/net/tcp writes local addresses: the IPv4
    // address's bytes in host order, then the port, in hex.
    QSet<QByteArray> listeners;
    for (const QStringList& bases : m_bases) {
        for (const QString& base : bases) {
            const QUrl url(base);
            const quint32 ip = QHostAddress(url.host()).toIPv4Address();
            listeners.insert(QByteArray::number(qToBigEndian(ip), 16).toUpper().rightJustified(8, '0') + ':'
                             + QByteArray::number(url.port(), 16).toUpper().rightJustified(4, '0'));
        }
    }
    auto open = [&listeners] {
        QFile table("/proc/net/tcp");
        // An unreadable table gives -1, which the loop below treats as failure at once instead of
        // waiting.
        if (!table.open(QIODevice::ReadOnly))
            return -1;
        int n = 0;
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> w = line.simplified().split(' ');
            // ESTABLISHED, SYN_RECV, CLOSE_WAIT: the fake has not closed it.
            if (w.size() > 3 && listeners.contains(w.at(1)) && (w.at(3) == "01" || w.at(3) == "03" || w.at(3) == "08"))
                ++n;
        }
        return n;
    };
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int n = open();
        if (n == 0)
            return true;
        if (n < 0 || clock.hasExpired(timeoutMs))
            return false;
        // A client deleted later closes its connections here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Events run for up to 20 ms and then the thread sleeps 20 ms, so the table is polled
        // about every 40 ms or more until timeoutMs.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
}

QString FakeWebApi::base(const QString& kind, int n) const
{
    // An unknown kind, or an n beyond the listeners of that kind, gives an empty string.
    return m_bases.value(kind).value(n);
}

QJsonObject jsonRoute(const QString& path, const QJsonObject& answer, double delay)
{
    QJsonObject response{{"json", answer}};
    // A delay of 0 or less leaves the "delay" member out of the response.
    if (delay > 0)
        response.insert("delay", delay);
    return QJsonObject{{"path", path}, {"response", response}};
}
