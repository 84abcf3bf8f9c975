/*
 * Watches one QNetworkReply against the answer bounds and reports the first breach. A single-shot
 * timer bounds the wait for the final head, and a second timer rearms after each pace check, so
 * slowness is caught even when no bytes arrive. Progress signals feed the pace; with a cap,
 * progress and readyRead also check the body's size. Every breach goes through one path that
 * reports at most once.
 */
#include "reply_bounds.h"

#include "answer_bounds.h"

#include <QNetworkReply>
#include <QTimer>

#include <climits>

namespace answer_bounds {

namespace {

// Parented to the reply, so it is deleted with the reply; nothing else frees it.
class ReplyWatch : public QObject {
public:
    ReplyWatch(QNetworkReply* reply, std::function<void(const QString&)> breached, qint64 cap)
        : QObject(reply), m_reply(reply), m_breached(std::move(breached)), m_limits(limits()),
          m_pace(m_limits), m_cap(cap)
    {
        m_head.setSingleShot(true);
        m_head.setTimerType(Qt::PreciseTimer);
        connect(&m_head, &QTimer::timeout, this, [this] { breach(headTooLate(m_limits)); });
        // QTimer takes an int, so a headMs above INT_MAX waits INT_MAX ms rather than wrapping to
        // a negative value.
        m_head.start(int(qMin<long long>(m_limits.headMs, INT_MAX)));
        m_window.setSingleShot(true);
        m_window.setTimerType(Qt::PreciseTimer);
        connect(&m_window, &QTimer::timeout, this, &ReplyWatch::judge);
        judge();
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Status 0 (no head yet) and interim 1xx heads other than 101 leave the head timer
            // running.
            if (status >= 200 || status == 101) {
                // The head was in time; the body's pace is judged from here.
                m_head.stop();
                m_pace = Pace(m_limits);
                judge();
            }
        });
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
            count(received, &m_received);
            // total is -1 while unknown, so qMax lets either the announced length or the bytes
            // received exceed the cap.
            if (m_cap >= 0 && qMax(received, total) > m_cap)
                breach(answerTooLarge(m_cap));
        });
        if (m_cap >= 0) {
            // Progress comes at most every few hundred milliseconds, long
            // enough for a fast peer to send far more; what the reply holds
            // unread is known at each arrival.
            connect(reply, &QNetworkReply::readyRead, this, [this] {
                if (m_reply->bytesAvailable() > m_cap)
                    breach(answerTooLarge(m_cap));
            });
        }
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) { count(sent, &m_sent); });
        connect(reply, &QNetworkReply::finished, this, [this] {
            m_head.stop();
            m_window.stop();
        });
    }

private:
    // Progress reports running totals, and only growth past the largest seen feeds the pace. For
    // example, seen 100 and then 250 gives 150 arrived bytes; a later 200 adds nothing.
    void count(qint64 total, qint64* seen)
    {
        if (total > *seen)
            m_pace.arrived(size_t(total - *seen));
        *seen = qMax(total, *seen);
    }

    void judge()
    {
        const std::string slow = m_pace.check();
        if (!slow.empty())
            breach(slow);
        else
            m_window.start(int(qMin<long long>(m_pace.msLeft() + 1, INT_MAX)));
    }

    void breach(const std::string& reason)
    {
        m_head.stop();
        m_window.stop();
        // The timers stop even when nothing is reported, so a finished or already breached reply
        // gets no further checks.
        if (m_breachedOnce || m_reply->isFinished())
            return;
        m_breachedOnce = true;
        m_breached(QString::fromStdString(reason));
    }

    QNetworkReply* const m_reply;
    const std::function<void(const QString&)> m_breached;
    const Limits m_limits;
    Pace m_pace;
    QTimer m_head;
    QTimer m_window;
    const qint64 m_cap;
    bool m_breachedOnce = false;
    qint64 m_received = 0;
    qint64 m_sent = 0;
};

}  // namespace

void boundReply(QNetworkReply* reply, const std::function<void(const QString&)>& breached, qint64 cap)
{
    new ReplyWatch(reply, breached, cap);
}

}  // namespace answer_bounds
