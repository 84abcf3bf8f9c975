#include "update.h"
#include "log_mask_qt.h"

#include "update_rules.h"
#include "loader_texts.h"

#include <QDebug>
#include <QNetworkAccessManager>

#include "reply_bounds.h"
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

namespace qor_loader {

namespace {
constexpr int kStallIntervalMs = 30000;
}

Update::Update(const QString &url, const QString &md5)
    : m_manager(new QNetworkAccessManager(this))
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
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    delete m_file; // an uncommitted file leaves nothing behind
}

void Update::SetStallIntervalForTest(int msecs)
{
    m_stallTimer->setInterval(msecs);
}

QString Update::GetSavePath(const Update_Task &task)
{
    const QString name = plainFileName(task.url);
    if (name.isEmpty())
        return QString();
    QString error;
    const QString folder = privateDownloadFolder(&error);
    if (folder.isEmpty()) {
        qDebug().noquote() << error;
        return QString();
    }
    return folder + QLatin1Char('/') + name;
}

void Update::OnStartUpdate()
{
    m_stallTimer->stop();
    if (m_reply)
        return; // one download at a time
    m_task.ok = false;
    m_task.msg.clear();
    m_received = 0;
    m_sizeAtLastCheck = 0;
    m_writeFailed = false;
    m_hash.reset();

    const QString path = GetSavePath(m_task);
    delete m_file;
    m_file = path.isEmpty() ? nullptr : new QSaveFile(path);
    if (!m_file || !m_file->open(QIODevice::WriteOnly)) {
        m_task.msg = fileNotCreatedText();
        delete m_file;
        m_file = nullptr;
        emit SigDownloadOver(false, m_task.msg, QString());
        return;
    }

    QNetworkRequest request{QUrl(m_task.url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &Update::OnFtpFinished);
    connect(m_reply, &QNetworkReply::readyRead, this, &Update::OnFtpReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &Update::OnUpdateDataReadProgress);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &Update::onFtpError);
    // A server that drips holds the package no longer than a silent one.
    answer_bounds::boundReply(m_reply, [reply = m_reply](const QString &reason) {
        qDebug().noquote() << "download given up:" << reason;
        reply->abort();
    });
    m_stallTimer->start();
}

void Update::OnFtpReadyRead()
{
    if (!m_reply || !m_file || m_writeFailed)
        return;
    const QByteArray data = m_reply->readAll();
    m_hash.addData(data);
    if (m_file->write(data) != data.size()) {
        m_writeFailed = true;
        qDebug().noquote() << "write failed:" << m_file->errorString();
        m_reply->abort();
        return;
    }
    m_received += data.size();
}

void Update::OnUpdateDataReadProgress(qint64 received, qint64 total)
{
    if (total == 0)
        return;
    emit SigDownloadProgress(int(double(received) / double(total) * 100.0));
}

void Update::timeout()
{
    if (!m_reply)
        return;
    if (m_received == m_sizeAtLastCheck) {
        // Nothing arrived since the last check: the server stalls.
        qDebug() << "download stalled at" << m_received << "bytes";
        m_reply->abort();
        return;
    }
    m_sizeAtLastCheck = m_received;
}

void Update::onFtpError(QNetworkReply::NetworkError code)
{
    qDebug() << "download error" << int(code);
}

void Update::fail(const QString &msg)
{
    m_task.ok = false;
    m_task.msg = msg;
    delete m_file; // drops the temporary file
    m_file = nullptr;
    emit SigDownloadOver(false, msg, QString());
}

void Update::OnFtpFinished()
{
    m_stallTimer->stop();
    if (!m_reply)
        return;
    OnFtpReadyRead(); // whatever is left
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError || m_writeFailed || !m_file) {
        qDebug().noquote() << "download failed:" << log_mask::errorText(reply->errorString(), {reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()});
        fail(downloadFailedText());
        return;
    }
    const QByteArray digest = m_hash.result().toHex();
    if (!m_task.md5.isEmpty() && digest != m_task.md5.toLatin1().toLower()) {
        qDebug().noquote() << "md5 differs:" << digest << "offered" << log_mask::ownText(m_task.md5);
        fail(downloadFailedText());
        return;
    }
    if (!m_file->commit()) {
        qDebug().noquote() << "cannot store the package:" << m_file->errorString();
        fail(downloadFailedText());
        return;
    }
    delete m_file;
    m_file = nullptr;
    m_task.ok = true;
    emit SigDownloadOver(true, QString(), m_task.url);
}

} // namespace qor_loader
