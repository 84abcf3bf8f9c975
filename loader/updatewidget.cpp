/*
 * Drives the launcher window. The constructor ends an interrupted install, sweeps earlier
 * launchers' run folders, reads the INI settings and sends the update check. A 100 ms timer polls
 * UpdateInfo, and a ready answer either starts the installed client or prepares a download into a
 * fresh RunFolder and signals Update to begin. A finished download goes to the Install object on
 * its own thread through queued calls, and its progress, failure and broken signals come back
 * queued. m_started lets each road start the client and close only once, and m_installing turns a
 * close during the install into a hide.
 */
#include "updatewidget.h"

#include "data_files.h"
#include "install.h"
#include "loader_http.h"
#include "loader_names.h"
#include "process_layer.h"
#include "testoptions.h"
#include "update.h"
#include "update_rules.h"
#include "updateinfo.h"
#include "updatewidget_ui.h"

#include "safe_file.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QSettings>
#include <QTextCodec>
#include <QTimer>

namespace qor_loader {

namespace {

// A nested event loop keeps painting and queued signals going during the pause, so slots can run
// inside it.
void waitMs(int msecs)
{
    QEventLoop loop;
    QTimer::singleShot(msecs, &loop, &QEventLoop::quit);
    loop.exec();
}

const QString kTransparent = QStringLiteral("background:transparent;border-width:0;border-style:outset");

// The launcher's run folders below the download folder.
constexpr char kRunFolderPrefix[] = "qor_loader";

} // namespace

UpdateWidget::UpdateWidget(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui_UpdateWidget)
{
    m_ui->setupUi(this);
    // Set before any local-8-bit conversion, such as the strerror texts in update_rules, so those
    // decode as UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // An update cut short leaves a mixed installation: it is ended (finished
    // when its version was stored, else undone) before the settings are read
    // and anything is checked or started.
    QString why;
    const bool whole = Install::recoverInterrupted(QCoreApplication::applicationDirPath(), &why);
    // What launchers cut short left in the temporary folder: theirs only.
    RunFolder::removeLeftovers(QLatin1String(kRunFolderPrefix));
    m_settings = new QSettings(defaultIniPath(), QSettings::IniFormat, this);
    m_settings->setIniCodec("UTF-8");

    m_currentVersion = m_settings->value(QStringLiteral("qor.appversion/appversion")).toString();
    m_ui->version_label->setText(m_currentVersion);

    m_ui->progressBar->hide();
    m_ui->textEdit->setReadOnly(true);
    m_ui->textEdit->setAlignment(Qt::AlignCenter);
    for (QWidget *w : {static_cast<QWidget *>(m_ui->textEdit), static_cast<QWidget *>(m_ui->load_lable),
                       static_cast<QWidget *>(m_ui->update_Label), static_cast<QWidget *>(m_ui->version_label_title),
                       static_cast<QWidget *>(m_ui->version_label)})
        w->setStyleSheet(kTransparent);

    // Runs before the early return so the install thread and handlers exist for OnInstallBroken
    // and for the destructor's quit and wait.
    InitObjects();
    if (!whole) {
        qDebug().noquote() << "an install cut short cannot be undone:" << why;
        // A zero timer shows the box once the event loop runs, after construction; CheckUpdate is
        // then never sent.
        QTimer::singleShot(0, this, [this] { OnInstallBroken(installFailedText(kRestoreFailed)); });
        return;
    }
    CheckUpdate();
}

UpdateWidget::~UpdateWidget()
{
    delete m_ui;
    // A download under way ends; a copy under way runs to its end before
    // the process exits. Then nothing uses the run's folder any more.
    delete m_update;
    m_update = nullptr;
    // Quit then wait: the thread's finished signal deletes the installer, and the run folder is
    // reset last, when no installer step can still use it.
    m_installThread.quit();
    m_installThread.wait();
    m_runFolder.reset();
}

void UpdateWidget::InitObjects()
{
    // Created without a parent because it moves to another thread; deleteLater on `finished` frees
    // it there.
    m_installer = new Install;
    m_http = new qor_http;
    m_http->setParent(this);
    m_pollTimer = new QTimer(this);

    connect(m_pollTimer, &QTimer::timeout, this, &UpdateWidget::timeout);
    connect(this, &UpdateWidget::SigNoNeedUpdateReq, this, &UpdateWidget::OnNormalStart);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &UpdateWidget::onBtnClosed);

    m_installer->moveToThread(&m_installThread);
    connect(&m_installThread, &QThread::finished, m_installer, &QObject::deleteLater);
    connect(this, &UpdateWidget::SigStartInstall, m_installer, &Install::slotStartInstall, Qt::QueuedConnection);
    connect(m_installer, &Install::SigInstallProgress, this, &UpdateWidget::OnInstallProgress, Qt::QueuedConnection);
    connect(m_installer, &Install::SigInstallFailed, this, &UpdateWidget::OnInstallFailed, Qt::QueuedConnection);
    connect(m_installer, &Install::SigInstallBroken, this, &UpdateWidget::OnInstallBroken, Qt::QueuedConnection);

    m_installThread.start(QThread::InheritPriority);
    // Polls the process-wide UpdateInfo every 100 ms rather than waiting on a signal.
    m_pollTimer->start(100);
}

QString UpdateWidget::clientPath() const
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(loader_names::kClientProgram);
}

void UpdateWidget::CheckUpdate()
{
    const QString version = m_settings->value(QStringLiteral("qor.appversion/appversion")).toString();
    // Only the part before the first '_' is compared, e.g. "2.3.1_beta" becomes "2.3.1"; the label
    // keeps the full text.
    SetCurrentVersion(version.section(QLatin1Char('_'), 0, 0));
    const QString guid1 = m_settings->value(QStringLiteral("qor.appversion/guid1")).toString();
    const QString guid = m_settings->value(QStringLiteral("qor.appversion/guid")).toString();
    qor_httpparam param;
    param.setCheckUpdate({guid, guid1}, QStringLiteral("win32"), m_currentVersion, QVariant());
    bool ok = false;
    m_http->httpRequest(param, ok);
}

void UpdateWidget::timeout()
{
    const UpdateInfo &info = UpdateInfo::instance();
    // `acted` keeps one answer from being handled twice while the timer keeps running.
    if (info.ready && !info.acted)
        ProcessUpdateInfo();
}

void UpdateWidget::ProcessUpdateInfo()
{
    UpdateInfo &info = UpdateInfo::instance();
    if (info.acted)
        return;
    const QString guid1 = m_settings->value(QStringLiteral("qor.appversion/guid1")).toString();
    const QString guid = m_settings->value(QStringLiteral("qor.appversion/guid")).toString();
    m_answerCode = info.ret;

    bool update = false;
    // Codes 0 and 201 skip the entry search and take the no-update road.
    if (m_answerCode != 0 && m_answerCode != 201) {
        bool taken = false;
        QJsonObject chosen;
        // The last entry with sid guid1 is chosen, an entry without "ver" clears the choice, and
        // an entry with sid guid stops the search with none chosen. E.g. [guid1 ver 2, other ver
        // 3] chooses the first; [guid1, guid] chooses none.
        for (const QVariant &item : info.entries) {
            const QJsonObject entry = QJsonObject::fromVariantMap(item.toMap());
            if (!entry.contains(QStringLiteral("ver"))) {
                taken = false;
                continue;
            }
            const QString sid = entry.value(QStringLiteral("sid")).toString();
            if (sid == guid) {
                taken = false;
                break;
            }
            if (sid == guid1) {
                chosen = entry;
                taken = true;
            }
        }
        // Only code 200 with a chosen entry goes on; its notes are saved even when its version is
        // not newer.
        if (taken && m_answerCode == 200) {
            info.newVersion = chosen.value(QStringLiteral("ver")).toString();
            const QString url = chosen.value(QStringLiteral("url")).toString();
            const QString notes = chosen.value(QStringLiteral("info")).toString();
            const QString md5 = chosen.value(QStringLiteral("md5")).toString();
            SaveUpdateInfo(notes);
            if (isNewerVersion(m_currentVersion, info.newVersion)) {
                m_ui->progressBar->show();
                qDebug() << "正在下载";
                PrepareDownload(url, notes, info.newVersion, md5);
                // Set before SigNeedUpdate so the next poll does nothing; the signal comes after
                // PrepareDownload connected Update to it, else it would reach no receiver.
                info.acted = true;
                update = true;
                emit SigNeedUpdate();
            }
        }
    }
    if (update)
        return;
    // A check that failed is no answer that there is nothing new.
    if (!info.failure.isEmpty())
        qDebug().noquote() << "update check failed:" << info.failure << "- the installed client starts";
    else
        qDebug() << "不需要更新";
    // Stored before the client starts, since the client reads it at start.
    setLoaderWizard(0);
    info.acted = true;
    emit SigNoNeedUpdateReq();
}

void UpdateWidget::SaveUpdateInfo(const QString &info)
{
    QString why;
    if (!replaceDataFile(QCoreApplication::applicationDirPath(), QStringLiteral("info.txt"),
                         (info + QLatin1Char('\n')).toUtf8(), &why))
        qDebug().noquote() << "cannot write info.txt:" << why;
}

void UpdateWidget::PrepareDownload(const QString &url, const QString &info, const QString &newVersion,
                                   const QString &md5)
{
    Q_UNUSED(newVersion)
    m_runFolder = std::make_unique<RunFolder>(QLatin1String(kRunFolderPrefix));
    if (!m_runFolder->isValid())
        qDebug().noquote() << "no folder for the package:" << m_runFolder->error();
    m_update = new Update(url, md5, m_runFolder->path());
    m_update->setParent(this);
    connect(m_update, &Update::SigDownloadProgress, this, &UpdateWidget::OnDownloadProgressChanged);
    connect(m_update, &Update::SigDownloadOver, this, &UpdateWidget::OnDownloadOver);
    connect(this, &UpdateWidget::SigNeedUpdate, m_update, &Update::OnStartUpdate);
    connect(this, &UpdateWidget::SigInstallOver, this, &UpdateWidget::OnInstallOver);
    m_ui->textEdit->setText(info);
    m_ui->textEdit->setAlignment(Qt::AlignCenter);
}

void UpdateWidget::OnDownloadProgressChanged(int value)
{
    m_ui->update_Label->setText(tr("Downloading..."));
    m_ui->progressBar->setValue(value);
}

void UpdateWidget::setLoaderWizard(int value)
{
    // Written at once: the client reads it as soon as it starts.
    QString why;
    if (!storeSettings(QCoreApplication::applicationDirPath(), {{QStringLiteral("qor.general/loaderWizard"), value}},
                       &why))
        qDebug().noquote() << "cannot store loaderWizard:" << why;
}

void UpdateWidget::failAndStart(const QString &msg)
{
    showBox(QMessageBox::Information, nullptr, errorBoxTitle(), msg, QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Yes);
    setLoaderWizard(0);
    StartMainProgram(clientPath());
}

void UpdateWidget::OnDownloadOver(bool ok, const QString &msg, const QString &strUrl)
{
    // Once the client has started, a late download end is ignored.
    if (m_started)
        return; // the client runs: nothing is installed under it
    if (!ok) {
        failAndStart(msg);
        return;
    }
    // Set before the install is queued, so from now on a close only hides the window.
    m_installing = true;
    // Queued ahead of the install: the installer stores the version itself,
    // once the copy has gone through and before its journal goes.
    const QString version = UpdateInfo::instance().newVersion;
    const QString folder = m_runFolder ? m_runFolder->path() : QString();
    Install *installer = m_installer;
    // Both calls are posted to the installer's thread before SigStartInstall's queued call, so
    // they run first; the values are captured by copy because the lambda runs later.
    QMetaObject::invokeMethod(
        installer,
        [installer, version, folder] {
            installer->setNewVersion(version);
            installer->setRunFolder(folder);
        },
        Qt::QueuedConnection);
    emit SigStartInstall(strUrl);
    // Stored after the install is queued; each failure road puts 0 back.
    setLoaderWizard(1);
}

void UpdateWidget::OnInstallProgress(int value, bool done)
{
    m_ui->update_Label->setText(tr("Installing..."));
    m_ui->progressBar->setValue(value);
    // Only the final report ends m_installing; progress values alone do not.
    if (done) {
        m_installing = false;
        emit SigInstallOver();
    }
}

void UpdateWidget::OnInstallFailed(const QString &msg)
{
    m_installing = false;
    // m_installing is cleared before the m_started check, so it is off on both paths.
    if (m_started)
        return;
    failAndStart(msg);
}

void UpdateWidget::OnInstallBroken(const QString &msg)
{
    m_installing = false;
    if (m_started)
        return;
    // Neither the old client nor the new one is whole: none is started.
    m_started = true;
    showBox(QMessageBox::Critical, nullptr, errorBoxTitle(), msg, QMessageBox::Ok, QMessageBox::Ok);
    setLoaderWizard(0);
    // close() now reaches QWidget::closeEvent directly because m_started is set.
    close();
}

void UpdateWidget::OnInstallOver()
{
    if (m_started)
        return;
    // The installer has stored it.
    QVariant version;
    QString why;
    // On failure `version` stays invalid and the label shows an empty text.
    if (!readSetting(QCoreApplication::applicationDirPath(), Install::versionKey(), &version, &why))
        qDebug().noquote() << "cannot read the version back:" << why;
    m_ui->version_label->setText(version.toString());
    qDebug() << "更新完成";
    m_ui->update_Label->setText(QStringLiteral("Starting..."));
    m_ui->progressBar->hide();
    // Keeps "Starting..." visible for a second while the event loop runs.
    waitMs(1000);
    StartMainProgram(clientPath());
}

void UpdateWidget::OnNormalStart()
{
    // A 0..1 bar gives a short visible fill before the client starts.
    m_ui->progressBar->setMaximum(1);
    m_ui->progressBar->setValue(0);
    m_ui->progressBar->show();
    waitMs(100);
    m_ui->progressBar->setValue(1);
    waitMs(100);
    StartMainProgram(clientPath());
}

void UpdateWidget::onBtnClosed()
{
    // A copy or its undoing cannot be stopped half-way, and the client must
    // not run beside it: the window goes, the client follows at its end.
    if (m_installing) {
        // Hidden, not closed: OnInstallOver, OnInstallFailed or OnInstallBroken later starts the
        // client or closes.
        hide();
        return;
    }
    StartMainProgram(clientPath());
}

void UpdateWidget::StartMainProgram(const QString &path)
{
    if (m_started)
        return;
    // Set before starting so a later call from a wait or a queued slot does nothing; a failed
    // start shows a warning and still closes.
    m_started = true;
    if (!process_layer::startDetached(path))
        showBox(QMessageBox::Warning, this, startFailedTitle(), startFailedText(), QMessageBox::Ok, QMessageBox::Ok);
    close();
}

void UpdateWidget::closeEvent(QCloseEvent *event)
{
    if (m_started) {
        QWidget::closeEvent(event); // the road's own close
        return;
    }
    // Any other close (the window manager's, Alt+F4, a signal) is the close
    // button's: a copy under way goes on to its end, and the client starts
    // after it.
    event->ignore();
    // Queued so onBtnClosed runs after this event returns, rather than StartMainProgram's close()
    // being called from inside closeEvent.
    QMetaObject::invokeMethod(this, &UpdateWidget::onBtnClosed, Qt::QueuedConnection);
}

void UpdateWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    const QString shot = TestOptions::instance().screenshot;
    // Only when the test options name a screenshot path.
    if (!shot.isEmpty())
        QTimer::singleShot(200, this, [this, shot] {
            // After a 200 ms delay the window is grabbed, encoded as PNG in memory and written in
            // a single SafeFile call.
            QByteArray png;
            QBuffer buffer(&png);
            QString why;
            if (!buffer.open(QIODevice::WriteOnly) || !grab().save(&buffer, "PNG")
                || !SafeFile::Replacement::replace(shot, png, &why))
                qDebug().noquote() << "cannot save" << shot << why;
        });
}

} // namespace qor_loader
