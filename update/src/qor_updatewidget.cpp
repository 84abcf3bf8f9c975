/*
 * Shows the update offer built from a check answer and drives its download. readAnswer turns the
 * server's JSON into an Offer and compares its version with the one setVersion gave. A newer offer
 * goes through Initial, which fills the labels and notes, replaces the qor_update object, and
 * wires the buttons and the signals in both directions. The buttons are connected only in Initial,
 * so clicks do nothing before it runs. Clicking update switches the box to its progress look and
 * emits SigStartUpdate. The end of the download then either starts the installer or shows its
 * message and returns the box to the offer.
 */
#include "qor_updatewidget.h"

#include "qor_messagebox_dialog.h"
#include "qor_types.h"
#include "qor_update.h"
#include "qor_update_form.h"
#include "log_mask_qt.h"
#include "shell_layer.h"
#include "update_rules.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QJsonObject>
#include <QPainter>
#include <QPushButton>
#include <QUrl>

namespace {

// Empty unless a test set it; when set, it takes priority over the file beside the application.
QString g_settingsPathForTest;

QString settingsPath()
{
    if (!g_settingsPathForTest.isEmpty())
        return g_settingsPathForTest;
    // For example, an application in /opt/app/bin reads /opt/app/bin/data/qor_default.ini.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/qor_default.ini");
}

// Called when a link in the release notes is clicked. The notes come from
// the server: a link is never followed inside the box (a file: link would
// show a local file there); web addresses go to the system's browser,
// anything else does nothing.
void openNotesLink(const QUrl& url)
{
    // The scheme is lowered, so HTTP or Https links count as web addresses too.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        // Rejected links are logged masked, and cut to 200 characters.
        qDebug().noquote() << "notes link not opened:" << log_mask::ownText(url.toString()).left(200);
        return;
    }
    // toEncoded yields percent-encoded ASCII, so reading it as Latin-1 loses nothing.
    const std::wstring address = QString::fromLatin1(url.toEncoded()).toStdWString();
    const intptr_t result
        = shell_layer::execute(L"open", address.c_str(), nullptr, nullptr, shell_layer::SW_SHOWNORMAL);
    if (!shell_layer::succeeded(result))
        qDebug() << "the browser did not open the notes link, shell answer" << qlonglong(result);
}

} // namespace

void qor_updateWidget::SetSettingsPathForTest(const QString &path)
{
    // Takes effect at the next readAnswer, which reads the language setting on every answer.
    g_settingsPathForTest = path;
}

qor_updateWidget::qor_updateWidget(QWidget *parent)
    : QWidget(parent)
    , m_ui(new Ui_qor_update)
{
    m_ui->setupUi(this);
    // Without a frame there is no title bar: gbxMoveable moves the window and btnClose closes it.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMaximizeButtonHint);
    m_ui->gbxMoveable->setTargetWidget(this);
    // Through eventFilter, every mouse move over the close button is swallowed.
    m_ui->btnClose->installEventFilter(this);
    // Turning both flags off leaves anchorClicked as the only result of a click, and it is handled
    // by openNotesLink.
    m_ui->textBrowser->setOpenLinks(false);
    m_ui->textBrowser->setOpenExternalLinks(false);
    connect(m_ui->textBrowser, &QTextBrowser::anchorClicked, this, &openNotesLink);
    // What earlier updates left: this start is the next one.
    qor_update::RemoveLeftovers();
    m_picture.load(QStringLiteral(":/images/updateBox2.png"));
    // If the picture fails to load, the window keeps the form's size.
    if (!m_picture.isNull())
        resize(m_picture.size());
    // Lets transparent parts of the picture show through, since paintEvent draws only the picture.
    setAttribute(Qt::WA_TranslucentBackground);
}

qor_updateWidget::~qor_updateWidget()
{
    // The download object's destructor ends any request in flight before the window goes away.
    delete m_download;
    delete m_ui;
}

void qor_updateWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Drawn at its natural size from the corner, without scaling.
    painter.drawPixmap(0, 0, m_picture);
}

bool qor_updateWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseMove)
        return true;
    return QObject::eventFilter(watched, event);
}

qor_updateWidget::Offer qor_updateWidget::readAnswer(const QJsonDocument &doc)
{
    Offer offer;
    const QJsonObject answer = doc.object();
    // A non-object document, or a ret other than 200, yields a default Offer whose newer is false,
    // so callers treat it as no update.
    if (!doc.isObject() || answer.value(QStringLiteral("ret")).toInt() != 200)
        return offer;
    offer.ver = answer.value(QStringLiteral("ver")).toString();
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    offer.url = data.value(QStringLiteral("url")).toString();
    offer.md5 = data.value(QStringLiteral("md5")).toString();
    // Set from every accepted answer, even one that is not newer; OnQuit reads it to decide
    // whether closing quits.
    m_force = data.value(QStringLiteral("force")).toBool();
    const QString lang = qor_types::getValue(QStringLiteral("qor.general/language"), settingsPath());
    // The check ignores case, so en_us also picks en-us; any other setting, including an empty
    // one, falls back to the ko-kr notes.
    if (lang.contains(QLatin1String("en_US"), Qt::CaseInsensitive))
        offer.notes = data.value(QStringLiteral("en-us")).toString();
    else if (lang.contains(QLatin1String("zh_CN"), Qt::CaseInsensitive))
        offer.notes = data.value(QStringLiteral("zh-cn")).toString();
    else
        offer.notes = data.value(QStringLiteral("ko-kr")).toString();
    offer.newer = qor_loader::isNewerVersion(m_version, offer.ver);
    return offer;
}

void qor_updateWidget::OnCheckUpdate(QJsonDocument doc)
{
    const Offer offer = readAnswer(doc);
    if (!offer.newer) {
        emit SigNoNeedUpdate();
        return;
    }
    // Emitted before the box is filled and shown.
    emit SigNeedUpdate();
    Initial(offer.url, offer.notes, offer.ver, offer.md5);
}

void qor_updateWidget::OnCheckUpdate_Intranet(QJsonDocument doc)
{
    const Offer offer = readAnswer(doc);
    // The host's return value decides. With nothing connected, the emit yields false and the box
    // stays hidden.
    if (offer.newer && emit SigNeedUpdate_Intranet())
        Initial(offer.url, offer.notes, offer.ver, offer.md5);
}

void qor_updateWidget::OnGetUpdateInfo(QJsonDocument doc)
{
    const QJsonObject answer = doc.object();
    if (!doc.isObject() || answer.value(QStringLiteral("ret")).toInt() != 200)
        return;
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    // The list holds the zh-cn notes first, then the en-us notes; a missing key gives an empty
    // string.
    emit sigTransUpdateInfo({data.value(QStringLiteral("zh-cn")).toString(), data.value(QStringLiteral("en-us")).toString()});
}

void qor_updateWidget::Initial(const QString &url, const QString &info, const QString &ver, const QString &md5)
{
    // Resets the box to the offer look, in case an earlier offer left it in the middle of a
    // download.
    showOfferButtons();
    m_ui->lblOldVer->setText(QStringLiteral("v") + m_version);
    m_ui->lblNewVer->setText(QStringLiteral("v") + ver);
    m_ui->lblNewVer1->setText(QStringLiteral("v") + ver);
    m_ui->lblOldVer->setStyleSheet(QStringLiteral("color: #666666; font-size: 12px;"));
    m_ui->lblNewVer->setStyleSheet(QStringLiteral("color: #008FDC; font-size: 12px;"));
    m_ui->lblNewVer1->setStyleSheet(QStringLiteral("color: #008FDC; font-size: 12px;"));
    m_ui->textBrowser->setHtml(info.trimmed());

    // A later offer replaces the earlier download object.
    delete m_download;
    // Deleting the earlier object above also ended its request. The new one makes its own folder
    // for the installer.
    m_download = new qor_update(url, md5);
    m_download->setNewVersion(ver);
    // Dropping the old connections first keeps repeated offers from stacking them, which would
    // make one click run the slot several times.
    m_ui->btnUpdate->disconnect(this);
    m_ui->btnCancel->disconnect(this);
    m_ui->btnClose->disconnect(this);
    connect(m_ui->btnUpdate, &QPushButton::clicked, this, &qor_updateWidget::OnUpdateBtnClicked);
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &qor_updateWidget::OnUpdateBtnClicked);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &qor_updateWidget::OnQuit);
    connect(m_download, &qor_update::SigDownloadProgress, this, &qor_updateWidget::OnDownloadProgressChanged);
    connect(m_download, &qor_update::SigDownloadOver, this, &qor_updateWidget::OnDownloadOver);
    // The widget reaches the download object only through its own signals.
    connect(this, &qor_updateWidget::SigStartUpdate, m_download, &qor_update::OnStartUpdate);
    connect(this, &qor_updateWidget::SigCancelUpdate, m_download, &qor_update::OnUpdateCanceled);
    connect(this, &qor_updateWidget::SigUpdateWidgetClosed, m_download, &qor_update::OnUpdateWidgetClosed);
    show();
}

void qor_updateWidget::showOfferButtons()
{
    // OnUpdateBtnClicked relies on this name to recognise the update button.
    m_ui->btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
    m_ui->btnUpdate->setText(tr("Update now"));
    m_ui->btnUpdate->show();
    m_ui->btnCancel->setText(tr("Cancel"));
    m_ui->btnCancel->hide();
    m_ui->lblUpdating->setText(tr("Updating"));
    m_ui->lblUpdating->hide();
    m_ui->progressBar->setValue(0);
    m_ui->progressBar->setTextVisible(false);
}

void qor_updateWidget::OnUpdateBtnClicked()
{
    // When the slot is called directly, sender is null and nothing happens.
    auto *button = qobject_cast<QPushButton *>(sender());
    if (!button)
        return;
    if (button->objectName() == QLatin1String("btnUpdate")) {
        m_ui->progressBar->setAlignment(Qt::AlignCenter);
        m_ui->progressBar->setTextVisible(true);
        m_ui->progressBar->show();
        m_ui->btnUpdate->hide();
        m_ui->btnCancel->show();
        m_ui->lblUpdating->show();
        // The progress look is set before emitting. A download that fails at once reports back
        // inside this emit, and its return to the offer then undoes this look.
        emit SigStartUpdate();
    } else if (button->objectName() == QLatin1String("btnCancel")) {
        // The download object's handler drops the download and queues the application's quit.
        emit SigCancelUpdate();
    }
}

void qor_updateWidget::OnDownloadProgressChanged(int value)
{
    m_ui->progressBar->setValue(value);
}

void qor_updateWidget::OnDownloadOver(bool ok, QString msg)
{
    if (ok) {
        // The box hides only when the installer started; StartInstaller reports its own failure in
        // a box.
        if (m_download && m_download->StartInstaller())
            hide();
        return;
    }
    qor_messagebox_dialog box(nullptr);
    box.setText(msg);
    box.setButtonVisible(QStringLiteral("cancel"), false);
    // A modal box with only an OK button, which blocks until the user closes it.
    box.exec();
    // Back to the offer, so that the user may try again.
    showOfferButtons();
    // Overrides the "Update now" text that showOfferButtons just set.
    m_ui->btnUpdate->setText(QStringLiteral("update"));
}

void qor_updateWidget::OnQuit()
{
    qDebug() << "------------------------------------------" << m_force;
    // Closing a forced offer quits the application. Otherwise the download is dropped and the host
    // is told that no update is needed.
    if (m_force) {
        QCoreApplication::quit();
    } else {
        emit SigUpdateWidgetClosed();
        emit SigNoNeedUpdate();
    }
    close();
}
