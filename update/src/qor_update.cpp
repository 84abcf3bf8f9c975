#include "qor_update.h"

#include "log_mask_qt.h"
#include "process_layer.h"
#include "qor_messagebox_dialog.h"
#include "shell_layer.h"
#include "update_rules.h"

#include <safe_file.h>

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A download that receives nothing for this long fails.
constexpr int kTransferTimeoutMs = 60000;
// The update library's run folders below the download folder.
constexpr char kRunFolderPrefix[] = "qor_update";
}

qor_update::qor_update(const QString &url, const QString &md5)
    : m_folder(std::make_unique<qor_loader::RunFolder>(QLatin1String(kRunFolderPrefix)))
{
    qRegisterMetaType<Update_Task>("Update_Task");
    m_task.url = url;
    m_task.md5 = md5.trimmed();
    if (!m_folder->isValid())
        qDebug().noquote() << "no folder for the installer:" << m_folder->error();
}

qor_update::~qor_update()
{
    dropDownload(); // before its folder goes
}

QString qor_update::GetSavePath(const Update_Task &task) const
{
    return qor_loader::downloadPath(m_folder->path(), task.url);
}

void qor_update::RemoveLeftovers()
{
    // A folder an installer still runs from is its own until it ends.
    qor_loader::RunFolder::removeLeftovers(QLatin1String(kRunFolderPrefix), &process_layer::programRunsFrom);
}

void qor_update::dropDownload()
{
    delete m_get; // ends the request at once; an unfinished file is removed
    m_get = nullptr;
}

void qor_update::OnStartUpdate()
{
    if (m_get)
        return; // one download at a time
    m_task.ok = false;
    m_task.msg.clear();
    HttpGet::Options options;
    options.timeoutMs = kTransferTimeoutMs;
    options.followRedirects = false; // as the host's network access manager
    options.md5 = m_task.md5.toLatin1();
    const QString path = GetSavePath(m_task);
    QString error;
    m_get = path.isEmpty() ? nullptr : qor_loader::prepareDownload(m_task.url, path, options, this, &error);
    if (!m_get) {
        if (error.isEmpty() && !m_folder->isValid())
            error = m_folder->error();
        if (!error.isEmpty())
            qDebug().noquote() << "cannot store the installer:" << error;
        m_task.msg = tr("file download failed, please try again! error code: %1").arg(1);
        if (!error.isEmpty())
            m_task.msg += QLatin1Char('\n') + error;
        emit SigDownloadOver(false, m_task.msg);
        return;
    }
    m_canceled = false;
    connect(m_get, &HttpGet::progress, this, &qor_update::OnUpdateDataReadProgress);
    connect(m_get, &HttpGet::finished, this, &qor_update::OnHttpFinished);
    m_get->start();
}

void qor_update::OnUpdateDataReadProgress(qint64 received, qint64 total)
{
    if (sender() != m_get || total == 0)
        return;
    emit SigDownloadProgress(int(double(received) / double(total) * 100.0));
}

void qor_update::OnHttpFinished()
{
    if (!m_get || sender() != m_get)
        return;
    HttpGet *get = m_get;
    m_get = nullptr;
    get->deleteLater();
    if (m_canceled)
        return;
    m_task.ok = get->ok();
    if (!m_task.ok) {
        qDebug().noquote() << "download failed:" << get->failure();
        // Why, under the code (HttpGet's own words, never a peer's): a full
        // disk in the system's words, a cut with the bytes that came and
        // the proxy that carried them, a proxy value that cannot be read.
        m_task.msg = tr("file download failed, please try again! error code:%1").arg(2) + QLatin1Char('\n')
            + get->failure();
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
    dropDownload(); // abandoned: nothing is reported
}

bool qor_update::StartInstaller()
{
    const QString path = GetSavePath(m_task);
    intptr_t answer = shell_layer::ERROR_FILE_NOT_FOUND;
    if (!path.isEmpty()) {
        // Downloaded whole and of the offered md5: it may run.
        QString why;
        const int fd = SafeFile::openPath(path, O_RDONLY, &why);
        if (fd < 0 || !process_layer::makeRunnable(fd, &why))
            qDebug().noquote() << "the installer cannot be made runnable:" << log_mask::ownText(why);
        if (fd >= 0)
            ::close(fd);
        answer = shell_layer::startProgram(path.toStdWString(), QFileInfo(path).absolutePath().toStdWString());
    }
    if (!shell_layer::succeeded(answer)) {
        qDebug().noquote() << "cannot start the installer" << log_mask::ownText(path) << "shell answer"
                           << qlonglong(answer);
        qor_messagebox_dialog box(nullptr);
        QString text = tr("The installer could not be started (error %1):\n%2").arg(qlonglong(answer)).arg(path);
        if (!path.isEmpty() && !shell_layer::runsPrograms(path))
            text += QLatin1Char('\n') + tr("Its folder does not allow programs to run.");
        box.setText(text);
        box.setButtonVisible(QStringLiteral("cancel"), false);
        box.exec();
        return false;
    }
    m_folder->keep(); // the installer runs from it
    QCoreApplication::quit();
    return true;
}
