/*
 * Runs one check and download cycle of an update as a dialog. Run clears the state of the last
 * call, shows the checking screen, asks NbsClient for the version, then waits by exec, show or a
 * nested loop, depending on show and detached. The queued CheckFinished parses the answer, refuses
 * offers that would write outside their folder and redraws. OnCheckDone then ends the wait or
 * opens the dialog for an offer. Update runs OnUpdate: it holds the version folder with a shared
 * lock, picks a free file name and downloads. UpdateDownloadFinished checks the MD5, starts the
 * installer, removes one that did not start and emits UpdateFinished. The updateState property
 * records the phase; it lets Cancel during a download stop the start.
 */
#include "UpdateWidget.h"

#include "NbsClient.h"
#include "log_mask_qt.h"
#include "nbsshell.h"
#include "process_layer.h"
#include "shell_layer.h"
#include "strict_json.h"
#include "update_rules.h"

#include <safe_file.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Answer codes of the version check.
constexpr int kCodeOffer = 200;
// Also taken when the answer body is empty.
constexpr int kCodeLatest = 201;
// No usable answer yet (also what a refused offer falls back to).
constexpr int kCodeNoAnswer = 400;

// Show mode passed to shellExecute for the browser and the installer.
constexpr int kShowNormal = 1;

// Where downloaded installers go, one folder per offered version.
QString updateFolder()
{
    // The folder named Update under the user's configuration location.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::ConfigLocation)).filePath(QStringLiteral("Update"));
}

// Called when a link in the release notes is clicked. The notes come from
// the server: a link is never followed inside the dialog (a file: or a
// relative link would show a local file there); web addresses go to the
// system's browser, anything else does nothing.
void OpenNotesLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        // Masked and cut to 200 characters before logging.
        qDebug().noquote() << "notes link not opened:" << log_mask::ownText(url.toString()).left(200);
        return;
    }
    const int answer
        = nbsshell::shellExecute(QStringLiteral("open"), QString::fromLatin1(url.toEncoded()), kShowNormal);
    // Answers at or below kRefusedAtMost count as not opened.
    if (answer <= nbsshell::kRefusedAtMost)
        qDebug() << "the browser did not open the notes link, shell answer" << answer;
}

} // namespace

UpdateWidget::UpdateWidget(const QString& first, const QString& second, const QString& language,
                           QWidget* parent)
    : QDialog(parent)
    , m_language(language)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
    ui.setupUi(this);
    ui.btn_ok->setFixedWidth(120);
    // With both off, a click reaches only anchorClicked and so OpenNotesLink.
    ui.textBrowser->setOpenLinks(false);
    ui.textBrowser->setOpenExternalLinks(false);
    connect(ui.textBrowser, &QTextBrowser::anchorClicked, this, &OpenNotesLink);
    // Note the order: second goes first to NbsClient, first second.
    m_client = new NbsClient(second, first, QString(), QString(), QString());

    // Queued: the slot is never run inside the emit. Run direct, it could call m_waitLoop.quit
    // before WaitOrShow starts the loop it is meant to end.
    connect(m_client, &NbsClient::checkVersionFinished, this, &UpdateWidget::CheckFinished,
            Qt::QueuedConnection);
    connect(m_client, &NbsClient::downloadNewVersionProgress, this, &UpdateWidget::UpdateProgress);
    connect(m_client, &NbsClient::downloadNewVersionFinished, this,
            &UpdateWidget::UpdateDownloadFinished);
    connect(ui.btn_ignore, &QPushButton::clicked, this, &QWidget::close);
    connect(ui.btn_later, &QPushButton::clicked, this, &QWidget::close);
    // Connected before the close below, so the flag is set while the state still reads
    // "downloading".
    connect(ui.btn_ok, &QPushButton::clicked, this, [this] {
        if (property("updateState").toString() == QLatin1String("downloading"))
            m_downloadCancelled = true;
    });
    connect(ui.btn_ok, &QPushButton::clicked, this, &QWidget::close);
    connect(ui.btn_update, &QPushButton::clicked, this, &UpdateWidget::OnUpdate);
    // Any end of the dialog, e.g. a close from a button, also ends the nested wait in WaitOrShow.
    connect(this, &QDialog::finished, &m_waitLoop, &QEventLoop::quit);
    // What earlier updates left: installers nothing runs from any more, and
    // downloads cut short. A living download holds its folder.
    qor_loader::removeUnheldFolders(updateFolder(), &process_layer::programRunsFrom);
}

UpdateWidget::~UpdateWidget()
{
    releaseFolder();
    // Deferred, so pending client events are handled before it goes.
    m_client->deleteLater();
}

// Closing the descriptor drops its shared lock; -1 means nothing held, so calling twice is
// harmless.
void UpdateWidget::releaseFolder()
{
    if (m_heldFolder >= 0)
        ::close(m_heldFolder);
    m_heldFolder = -1;
}

int UpdateWidget::Update(const QString& first, const QString& version, const QString& third, bool show)
{
    return Run(first, version, third, show, false);
}

int UpdateWidget::UpdateDetached(const QString& first, const QString& version, const QString& third,
                                 bool show)
{
    return Run(first, version, third, show, true);
}

// Resets, redraws, asks and waits, in that order; m_result is 1 only if this call's download
// started an installer.
int UpdateWidget::Run(const QString& first, const QString& version, const QString& third, bool show,
                      bool detached)
{
    // Each call is judged on its own answer.
    m_answerCode = kCodeNoAnswer;
    m_result = 0;
    m_notes.clear();
    m_url.clear();
    m_md5.clear();

    m_version = version;
    m_detached = detached;
    m_show = show;
    CheckStartWait();
    m_client->checkVersion(version, first, third);
    WaitOrShow();
    return m_result;
}

void UpdateWidget::WaitOrShow()
{
    // show and not detached: modal, returns when closed. show and detached: returns at once with
    // 0. Neither: waits in m_waitLoop until the check or dialog ends. Detached alone: returns at
    // once.
    if (m_show && !m_detached)
        exec();
    else if (m_show)
        show();
    else if (!m_detached)
        m_waitLoop.exec();
}

void UpdateWidget::CheckFinished(qint64, int state, QByteArray data)
{
    // 200 means an answer arrived; any other state is a failed check.
    if (state == 200) {
        ReadVersionInfo(data);
        RefuseUnsafeOffer();
        CheckEndWait();
    } else {
        CheckFailure();
    }
    OnCheckDone();
}

void UpdateWidget::OnCheckDone()
{
    // For an offer without show, exec opens the dialog modally inside the running m_waitLoop; its
    // close then quits that loop too. With show, the dialog is already up.
    if (m_answerCode != kCodeOffer) {
        m_waitLoop.quit();
        return;
    }
    emit UpdateStarted();
    if (m_show)
        show();
    else
        exec();
}

void UpdateWidget::ReadVersionInfo(QByteArray data)
{
    // Read as every answer from outside is: one strict JSON object, no member
    // named twice; anything else changes nothing.
    QJsonDocument document;
    // A body that is not one strict JSON object leaves the code at kCodeNoAnswer, unless it is
    // empty.
    if (strict_json::read(data, &document) != strict_json::Reading::Json || !document.isObject()) {
        if (data.isEmpty())
            m_answerCode = kCodeLatest;
        return;
    }
    const QJsonObject answer = document.object();
    // A missing ret keeps kCodeNoAnswer; a non-number gives toInt's 0, which reads as a failed
    // check.
    if (answer.contains(QLatin1String("ret")))
        m_answerCode = answer.value(QLatin1String("ret")).toInt();
    // The offered version replaces the caller's, so the label and the folder use it.
    if (answer.contains(QLatin1String("ver")))
        m_version = answer.value(QLatin1String("ver")).toString();

    QString info;
    QString zhCn;
    QString enUs;
    const QJsonValue dataValue = answer.value(QLatin1String("data"));
    if (dataValue.isObject()) {
        const QJsonObject details = dataValue.toObject();
        if (details.contains(QLatin1String("url")))
            m_url = details.value(QLatin1String("url")).toString();
        if (details.contains(QLatin1String("md5")))
            m_md5 = details.value(QLatin1String("md5")).toString();
        // Missing keys give empty strings.
        info = details.value(QLatin1String("info")).toString();
        zhCn = details.value(QLatin1String("zh-cn")).toString();
        enUs = details.value(QLatin1String("en-us")).toString();
    }

    // e.g. "zh_CN" becomes "zh-CN" and matches case-insensitively below.
    m_language.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (m_language.compare(QLatin1String("zh-cn"), Qt::CaseInsensitive) == 0 && !zhCn.isEmpty())
        m_notes = zhCn;
    if (m_language.compare(QLatin1String("en-us"), Qt::CaseInsensitive) == 0 && !enUs.isEmpty())
        m_notes = enUs;
    // Language-specific notes win; info is used only when they are empty.
    if (m_notes.isEmpty() && !info.isEmpty())
        m_notes = info;
}

// The offered version names a folder and the url's last component names the
// file: an offer that would write elsewhere is a failed check.
void UpdateWidget::RefuseUnsafeOffer()
{
    if (m_answerCode != kCodeOffer)
        return;
    // e.g. "1.2/x" fails the pattern and "1..2" the ".." test; either makes the check a failure.
    if (!IsSafeVersion(m_version) || InstallerFileName(m_url).isEmpty())
        m_answerCode = kCodeNoAnswer;
}

bool UpdateWidget::IsSafeVersion(const QString& version)
{
    // Letters, digits, dot, underscore and hyphen only, at least one.
    static const QRegularExpression allowed(QStringLiteral("^[0-9A-Za-z._-]+$"));
    return allowed.match(version).hasMatch() && !version.contains(QLatin1String(".."));
}

QString UpdateWidget::InstallerFileName(const QString& url)
{
    const QString name = QUrl(url).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QString();
    return name;
}

void UpdateWidget::OnUpdate()
{
    UpdateStartWait();
    m_downloadCancelled = false;
    // One folder per version, ending with a slash.
    const QString folder = updateFolder() + QStringLiteral("/%1/").arg(m_version);
    QDir().mkpath(folder);
    // Held (shared) until the download has ended: another start's sweep
    // leaves it alone meanwhile.
    releaseFolder();
    // O_NOFOLLOW with O_DIRECTORY: a link standing in for the folder fails to open, so nothing is
    // held.
    m_heldFolder = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // LOCK_NB keeps the interface thread from blocking; a refused lock drops the descriptor and
    // the download goes on unheld.
    if (m_heldFolder >= 0 && ::flock(m_heldFolder, LOCK_SH | LOCK_NB) != 0)
        releaseFolder();
    // RefuseUnsafeOffer already ensured a non-empty name, and the update button appears only for
    // an offer.
    m_installerPath = UniqueFilePath(folder, InstallerFileName(m_url));
    m_client->downloadNewVersion(m_url, m_installerPath);
}

QString UpdateWidget::UniqueFilePath(const QString& dir, const QString& fileName)
{
    const QDir folder(dir);
    // Files without links; the lambda also counts anything that exists or is a link.
    const QStringList taken = folder.entryList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
    const QFileInfo original(fileName);
    // A link or folder of that name is taken too: the download never writes
    // through a link.
    auto isTaken = [&](const QString& name) {
        const QFileInfo entry(folder.filePath(name));
        return taken.contains(name) || entry.exists() || entry.isSymLink();
    };
    QString candidate = fileName;
    // The number goes before the first dot, e.g. "setup.tar.gz" taken gives "setup(1).tar.gz",
    // then "setup(2).tar.gz".
    for (int n = 1; isTaken(candidate); ++n)
        candidate = QStringLiteral("%1(%2).%3").arg(original.baseName(), QString::number(n), original.completeSuffix());
    return folder.filePath(candidate);
}

void UpdateWidget::UpdateProgress(qint64 bytesSent, qint64 bytesTotal)
{
    // An unknown or zero total gives no percentage.
    if (bytesTotal > 0)
        ui.progressBar->setValue(static_cast<int>(bytesSent * 100 / bytesTotal));
    // The label shows the bar, so an unknown total keeps showing the last percentage, 0 at first.
    ui.label_progress->setText(QStringLiteral("%1%").arg(ui.progressBar->value()));
}

bool UpdateWidget::InstallerIsTheOffered()
{
    QString why;
    const int fd = SafeFile::openPath(m_installerPath, O_RDONLY, &why);
    if (fd < 0) {
        qDebug().noquote() << "the installer cannot be read:" << log_mask::ownText(why);
        return false;
    }
    // The descriptor is closed on every return.
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    // An empty md5 skips the comparison; the file is still made runnable and accepted.
    if (!m_md5.isEmpty()) {
        QFile installer;
        QCryptographicHash hash(QCryptographicHash::Md5);
        // Hashed through the same descriptor that is made runnable below; the hex is compared
        // without case against the trimmed md5.
        if (!installer.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !hash.addData(&installer)
            || QString::fromLatin1(hash.result().toHex()).compare(m_md5.trimmed(), Qt::CaseInsensitive) != 0)
            return false;
    }
    // The file that was checked may run.
    if (!process_layer::makeRunnable(fd, &why))
        qDebug().noquote() << "the installer cannot be made runnable:" << log_mask::ownText(why);
    return true;
}

void UpdateWidget::UpdateDownloadFinished(qint64, int state, QByteArray data)
{
    // Why the file could not be written (a full disk), for the user.
    m_downloadFailure = state == 200 ? QString() : QString::fromUtf8(data);
    if (state == 200 && !InstallerIsTheOffered()) {
        // Not the offered installer: never start it.
        QFile::remove(m_installerPath);
        // -1 makes UpdateEndWait show "Download failed".
        state = -1;
    }
    m_answerCode = state;
    UpdateEndWait();
    bool started = false;
    // An installer that did not start goes now; one that started stays
    // until a later start finds nothing running from its folder.
    const auto removeUnstarted = qScopeGuard([this, &started] {
        if (!started && !m_installerPath.isEmpty()) {
            QFile::remove(m_installerPath);
            // rmdir fails on a folder that is not empty, so other files stay.
            QDir().rmdir(QFileInfo(m_installerPath).path()); // only when nothing else is in it
        }
        releaseFolder();
    });
    if (state == 200) {
        m_result = 1;
        // A Cancel pressed during the download keeps the installer from starting, so the guard
        // removes it.
        if (!m_downloadCancelled) {
            const int answer = nbsshell::shellExecute(QStringLiteral("open"), m_installerPath, kShowNormal);
            // Answers above kRefusedAtMost count as started.
            started = answer > nbsshell::kRefusedAtMost;
            if (started) {
                // The close finishes the dialog, which ends exec or m_waitLoop in WaitOrShow.
                close();
            } else {
                m_result = 0;
                QString text = tr("The installer could not be started");
                if (!shell_layer::runsPrograms(m_installerPath))
                    text += QLatin1Char('\n') + tr("Its folder does not allow programs to run.");
                ui.textBrowser->setText(text);
            }
        }
    }
    emit UpdateFinished(m_result);
}

// Read by the btn_ok handler to tell a Cancel during download.
void UpdateWidget::setState(const char* name)
{
    setProperty("updateState", QString::fromLatin1(name));
}

void UpdateWidget::setLogo(int width, int height)
{
    // The movie is taken off the label before the pixmap replaces it.
    ui.label_image->setMovie(nullptr);
    ui.label_image->setPixmap(QPixmap(QStringLiteral(":/image/logo.png"))
                                  .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    ui.label_image->setFixedSize(width, height);
}

void UpdateWidget::hideThree()
{
    ui.btn_ignore->hide();
    ui.btn_later->hide();
    ui.btn_update->hide();
}

void UpdateWidget::CheckStartWait()
{
    setState("checking");
    ui.label->setText(tr("Detection of the new version"));
    // The old movie is freed only after the new one is set, so the label never points to a freed
    // one.
    QMovie* previous = ui.label_image->movie();
    auto* movie = new QMovie(QStringLiteral(":/gif/waiting.gif"), QByteArray(), ui.label_image);
    movie->setScaledSize(QSize(120, 120));
    ui.label_image->setMovie(movie);
    ui.label_image->setFixedSize(120, 120);
    movie->start();
    if (previous)
        previous->deleteLater();
    // Run set m_version to the caller's version just before, so this is the running version.
    ui.label_version->setText(tr("Current version is") + QStringLiteral(" v%1").arg(m_version));
    ui.textBrowser->setText(tr("Checking new version..."));
    ui.progressBar->hide();
    hideThree();
    ui.btn_ok->show();
    ui.btn_ok->setText(tr("Cancel"));
}

void UpdateWidget::CheckEndWait()
{
    QMovie* movie = ui.label_image->movie();
    setLogo(120, 97);
    if (movie)
        movie->deleteLater();
    // Now m_version may be the offered one, e.g. "Current version is v1.0, Latest version is
    // v1.1"; without ver in the answer the same version shows twice.
    ui.label_version->setText(ui.label_version->text() + QStringLiteral(", ") + tr("Latest version is")
                              + QStringLiteral(" v%2").arg(m_version));
    if (m_answerCode == kCodeOffer) {
        setState("offer");
        ui.label->setText(tr("New version detected"));
        ui.textBrowser->setText(m_notes);
        ui.btn_ignore->show();
        ui.btn_later->show();
        ui.btn_update->show();
        ui.btn_ok->hide();
    } else if (m_answerCode == kCodeLatest) {
        setState("latest");
        ui.label->setText(tr("Latest version"));
        ui.textBrowser->setText(tr("The current version is up-to-date"));
        ui.btn_ok->setText(tr("OK"));
    } else {
        // Any code other than offer or latest, e.g. a refused offer's kCodeNoAnswer.
        CheckFailure();
    }
}

void UpdateWidget::CheckFailure()
{
    setState("failure");
    QMovie* movie = ui.label_image->movie();
    ui.label->setText(tr("Failed to detect a new version"));
    setLogo(120, 120);
    if (movie)
        movie->deleteLater();
    ui.textBrowser->setText(tr("Failed to get the latest ersion"));
    ui.btn_ok->setText(tr("OK"));
}

void UpdateWidget::UpdateStartWait()
{
    setState("downloading");
    ui.label->setText(tr("Download the new version"));
    ui.textBrowser->setText(tr("Downloading the latestersion..."));
    ui.progressBar->setValue(0);
    ui.label_progress->clear();
    ui.progressBar->show();
    hideThree();
    ui.btn_ok->show();
    ui.btn_ok->setText(tr("Cancel"));
}

void UpdateWidget::UpdateEndWait()
{
    setState("ended");
    QString text = m_answerCode == 200 ? tr("Download successfully") : tr("Download failed");
    // A translated text may hold %1 for the version.
    if (text.contains(QLatin1String("%1")))
        text = text.arg(m_version);
    // The client's reason, e.g. a full disk, is added under a failed download.
    if (m_answerCode != 200 && !m_downloadFailure.isEmpty())
        text += QLatin1Char('\n') + m_downloadFailure;
    ui.textBrowser->setText(text);
    hideThree();
    ui.btn_ok->setText(tr("OK"));
}
