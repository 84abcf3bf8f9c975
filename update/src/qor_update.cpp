#include "qor_update.h"
#include "log_mask_qt.h"

#include "process_layer.h"
#include "reply_bounds.h"
#include "qor_messagebox_dialog.h"
#include "qor_types.h"
#include "shell_layer.h"
#include "update_rules.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <safe_file.h>

namespace {
// A download that receives nothing for this long fails.
constexpr int kTransferTimeoutMs = 60000;
}

qor_update::qor_update(const QString &url, const QString &md5)
    : m_manager(NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager())
{
    qRegisterMetaType<Update_Task>("Update_Task");
    m_task.url = url;
    m_task.md5 = md5.trimmed();
}

qor_update::~qor_update()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        delete m_reply;
    }
    delete m_file; // an uncommitted file leaves nothing behind
}

QString qor_update::GetSavePath(const Update_Task &task)
{
    const QString name = qor_loader::plainFileName(task.url);
    if (name.isEmpty())
        return QString();
    QString error;
    const QString folder = qor_loader::privateDownloadFolder(&error);
    if (folder.isEmpty()) {
        qDebug().noquote() << error;
        return QString();
    }
    return folder + QLatin1Char('/') + name;
}

void qor_update::dropFile()
{
    delete m_file;
    m_file = nullptr;
}

void qor_update::OnStartUpdate()
{
    if (m_reply)
        return; // one download at a time
    m_task.ok = false;
    m_task.msg.clear();
    m_writeFailed = false;
    m_hash.reset();
    const QString path = GetSavePath(m_task);
    dropFile();
    // A name of its own beside the installer: another download never removes it.
    m_file = path.isEmpty() ? nullptr : new SafeFile::Replacement(path, SafeFile::Replacement::uniqueTempName(path));
    if (!m_file || !m_file->open()) {
        if (m_file)
            qDebug().noquote() << "cannot store the installer:" << m_file->errorString();
        m_task.msg = tr("file download failed, please try again! error code: %1").arg(1);
        dropFile();
        emit SigDownloadOver(false, m_task.msg);
        return;
    }
    m_canceled = false;
    QNetworkRequest request{QUrl(m_task.url)};
    request.setTransferTimeout(kTransferTimeoutMs);
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &qor_update::OnHttpFinished);
    connect(m_reply, &QNetworkReply::readyRead, this, &qor_update::OnHttpReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &qor_update::OnUpdateDataReadProgress);
    // The transfer time-out restarts on every byte: a server that drips
    // would hold the download for hours.
    answer_bounds::boundReply(m_reply, [reply = m_reply](const QString &reason) {
        qDebug().noquote() << "download given up:" << reason;
        reply->abort();
    });
}

void qor_update::OnHttpReadyRead()
{
    if (sender() != m_reply || !m_reply || m_canceled || !m_file || m_writeFailed)
        return;
    const QByteArray data = m_reply->readAll();
    m_hash.addData(data);
    if (!m_file->write(data)) {
        qDebug().noquote() << "write failed:" << m_file->errorString();
        m_writeFailed = true;
        m_reply->abort();
    }
}

void qor_update::OnUpdateDataReadProgress(qint64 received, qint64 total)
{
    if (sender() != m_reply || total == 0)
        return;
    emit SigDownloadProgress(int(double(received) / double(total) * 100.0));
}

void qor_update::OnHttpFinished()
{
    if (!m_reply || sender() != m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    if (m_canceled) {
        dropFile();
        return;
    }
    if (m_file && !m_writeFailed && reply->bytesAvailable() > 0) {
        const QByteArray rest = reply->readAll();
        m_hash.addData(rest);
        m_writeFailed = !m_file->write(rest);
    }
    bool ok = m_file && !m_writeFailed && reply->error() == QNetworkReply::NoError;
    if (ok && !m_task.md5.isEmpty() && m_hash.result().toHex() != m_task.md5.toLatin1().toLower()) {
        qDebug().noquote() << "md5 differs from" << log_mask::ownText(m_task.md5);
        ok = false;
    }
    if (ok && !m_file->commit()) {
        qDebug().noquote() << "cannot store the installer:" << m_file->errorString();
        ok = false;
    }
    dropFile();
    m_task.ok = ok;
    if (!ok) {
        qDebug().noquote() << "download failed:" << log_mask::errorText(reply->errorString(), {reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()});
        m_task.msg = tr("file download failed, please try again! error code:%1").arg(2);
        emit SigDownloadOver(false, m_task.msg);
        return;
    }
    emit SigDownloadOver(true, QString());
}

void qor_update::OnUpdateCanceled()
{
    OnUpdateWidgetClosed();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void qor_update::OnUpdateWidgetClosed()
{
    m_canceled = true;
    if (m_reply)
        m_reply->abort(); // ends in OnHttpFinished as abandoned
    dropFile();
}

bool qor_update::StartInstaller()
{
    const QString path = GetSavePath(m_task);
    bool started = !path.isEmpty()
        && process_layer::startDetached(path, QStringList(), QFileInfo(path).absolutePath());
    intptr_t shell = 0;
    if (!started && !path.isEmpty()) {
        const std::wstring wide = path.toStdWString();
        shell = shell_layer::execute(L"open", wide.c_str(), nullptr, nullptr, shell_layer::SW_SHOWNORMAL);
        if (shell == shell_layer::SE_ERR_ACCESSDENIED)
            shell = shell_layer::execute(L"runas", wide.c_str(), nullptr, nullptr, shell_layer::SW_SHOWNORMAL);
        started = shell_layer::succeeded(shell);
    }
    if (!started) {
        qDebug().noquote() << "cannot start the installer" << path << "shell answer" << qlonglong(shell);
        qor_messagebox_dialog box(nullptr);
        box.setText(tr("The installer could not be started (error %1):\n%2").arg(qlonglong(shell)).arg(path));
        box.setButtonVisible(QStringLiteral("cancel"), false);
        box.exec();
        return false;
    }
    QCoreApplication::quit();
    return true;
}
