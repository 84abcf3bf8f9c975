#include "update.h"

#include "update_rules.h"
#include "loader_texts.h"

#include <QDebug>
#include <QTimer>

namespace qor_loader {

namespace {
constexpr int kStallIntervalMs = 30000;
}

Update::Update(const QString &url, const QString &md5, const QString &folder)
    : m_folder(folder)
    , m_stallTimer(new QTimer(this))
{
    qRegisterMetaType<Update_Task>("TYPE::Update_Task");
    m_task.url = url;
    m_task.md5 = md5.trimmed();
    m_stallTimer->setInterval(kStallIntervalMs);
    connect(m_stallTimer, &QTimer::timeout, this, &Update::timeout);
}

Update::~Update()
{
    delete m_get; // ends the request; an unfinished file leaves nothing behind
}

void Update::SetStallIntervalForTest(int msecs)
{
    m_stallTimer->setInterval(msecs);
}

QString Update::GetSavePath(const Update_Task &task) const
{
    return downloadPath(m_folder, task.url);
}

void Update::OnStartUpdate()
{
    m_stallTimer->stop();
    if (m_get)
        return; // one download at a time
    m_task.ok = false;
    m_task.msg.clear();
    m_stalled = false;
    m_received = 0;
    m_sizeAtLastCheck = 0;

    // Redirects are followed, but never from https to http; the stall check
    // bounds a silent server.
    HttpGet::Options options;
    options.md5 = m_task.md5.toLatin1();
    const QString path = GetSavePath(m_task);
    QString error;
    m_get = path.isEmpty() ? nullptr : prepareDownload(m_task.url, path, options, this, &error);
    if (!m_get) {
        if (!error.isEmpty())
            qDebug().noquote() << "cannot store the package:" << error;
        m_task.msg = fileNotCreatedText();
        emit SigDownloadOver(false, m_task.msg, QString());
        return;
    }
    connect(m_get, &HttpGet::progress, this, &Update::OnUpdateDataReadProgress);
    connect(m_get, &HttpGet::finished, this, &Update::OnFtpFinished);
    m_get->start();
    m_stallTimer->start();
}

void Update::OnUpdateDataReadProgress(qint64 received, qint64 total)
{
    m_received = received;
    if (total == 0)
        return;
    emit SigDownloadProgress(int(double(received) / double(total) * 100.0));
}

void Update::timeout()
{
    if (!m_get)
        return;
    if (m_received == m_sizeAtLastCheck) {
        // Nothing arrived since the last check: the server stalls.
        qDebug() << "download stalled at" << m_received << "bytes";
        m_stalled = true;
        m_get->cancel();
        return;
    }
    m_sizeAtLastCheck = m_received;
}

void Update::OnFtpFinished()
{
    if (!m_get || sender() != m_get)
        return;
    m_stallTimer->stop();
    HttpGet *get = m_get;
    m_get = nullptr;
    get->deleteLater();
    m_task.ok = get->ok();
    if (!m_task.ok) {
        const QString why = m_stalled ? stalledText(m_stallTimer->interval()) : get->failure();
        qDebug().noquote() << "download failed:" << why;
        // Why, under the code: a full disk in the system's words, a cut with
        // the bytes that came and the proxy that carried them, a proxy value
        // that cannot be read (HttpGet's words are our own, never a peer's).
        m_task.msg = downloadFailedText() + QLatin1Char('\n') + why;
        emit SigDownloadOver(false, m_task.msg, QString());
        return;
    }
    emit SigDownloadOver(true, QString(), m_task.url);
}

} // namespace qor_loader
