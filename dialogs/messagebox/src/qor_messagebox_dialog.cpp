/*
 * Drives the form built by Ui::MsgDlg. The constructor builds the form, applies a skin sheet and
 * calls intial(), which sets up the title bar to drag the dialog and connects close, ok and cancel
 * to close, accept and reject. The set… methods change the texts, visibility and icons of the
 * form's widgets. Texts set through them are marked with a dynamic property, so a language change,
 * which reruns the form's translation, puts them back afterwards. exec() adds an optional
 * countdown that clicks ok through a local one-second timer and then clears the countdown. The
 * about and error views reuse the form's spare labels and group boxes by showing and hiding them.
 */
#include "qor_messagebox_dialog.h"

#include "movablegroupbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <utility>
#include <vector>

namespace {

// Resources the dialog reads (the library's own logo; the rest belong to the host).
const char kLogo[] = ":/image/logo.png";
const char kSkinSheet[] = ":/qss/messageBox.qss";
const char kSkinSheetAlt[] = ":/qss/messageBox1.qss";
const char kFailedIcon[] = ":/status-icon/failed.png";

// Client settings file below the application folder and its skin key.
const char kSettingsFile[] = "%1/data/qor_default.ini";
const char kSkinKey[] = "qor.skin/current";

// The object-name selector makes each rule style only the title group box, not the other group
// boxes of the form.
const char kTitleLineBlue[] =
    "QGroupBox#groupBox_Title{border:none;border-bottom:1px solid #00a5eb;}";
const char kTitleLineGrey[] =
    "QGroupBox#groupBox_Title{border:none;border-bottom:1px solid #4c4c4c;}";

// About box: documentation site of the product and the agreement page on it.
const char kDocumentationSite[] = "https://help.kepcloud.com";
// Appended to the site constant to form the agreement link that aboutUs shows.
const char kAgreementPath[] = "/cn/third_party_protocol/2337";

// Icons are drawn as 13 by 13 pixel squares, whatever the source size.
const int kIconSide = 13;
// One countdown step per second.
const int kTickMs = 1000;

// Widgets whose text the caller set keep it across a language change; only
// the form's own texts follow the new language.
const char kCallerText[] = "qorCallerText";

// The mark is never removed, so the widget keeps the caller's text through every later language
// change, even when that text is empty.
template <typename W>
void setCallerText(W* widget, const QString& text)
{
    widget->setText(text);
    widget->setProperty(kCallerText, true);
}

// Snapshots the current text of every marked widget of type W under root; findChildren searches
// recursively, so labels inside nested group boxes are found too.
template <typename W>
std::vector<std::pair<W*, QString>> callerTexts(const QObject* root)
{
    std::vector<std::pair<W*, QString>> texts;
    for (W* widget : root->findChildren<W*>()) {
        if (widget->property(kCallerText).toBool())
            texts.emplace_back(widget, widget->text());
    }
    return texts;
}

// Writes the snapshot back after retranslateUi has overwritten the form's texts.
template <typename W>
void restoreTexts(const std::vector<std::pair<W*, QString>>& texts)
{
    for (const auto& kept : texts)
        kept.first->setText(kept.second);
}

// For example ("ok", 5) gives "ok (5s)"; callers pass the text without a suffix, so suffixes never
// pile up.
QString countdownText(const QString& okText, int seconds)
{
    return okText + QStringLiteral(" (%1s)").arg(seconds);
}

// The match is exact and case-sensitive: "OK" or "Ok" returns null, and the callers then change
// nothing.
QPushButton* buttonNamed(Ui::MsgDlg& ui, const QString& which)
{
    if (which == QLatin1String("ok"))
        return ui.btn_ok;
    if (which == QLatin1String("cancel"))
        return ui.btn_cancel;
    return nullptr;
}

// An image that cannot be loaded gives an empty pixmap.
QPixmap iconPixmap(const QString& path)
{
    const QPixmap image(path);
    if (image.isNull())
        return image;
    // Stretched to 13 by 13 without keeping the aspect ratio, so a 32 by 16 image is squeezed
    // across and stretched down.
    return image.scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

} // namespace

qor_messagebox_dialog::qor_messagebox_dialog(QWidget* parent)
    : qor_messagebox_dialog(true, parent)
{
}

// With the fallback parent, a box opened without a parent becomes a child of the modal dialog
// already shown.
qor_messagebox_dialog::qor_messagebox_dialog(bool skin, QWidget* parent)
    : QDialog(parent ? parent : QApplication::activeModalWidget())
    , autoCloseSeconds(-1)
{
    // setupUi must run first, because changeSkin and intial use the widget pointers it fills.
    ui.setupUi(this);
    changeSkin(skin);
    intial();
}

qor_messagebox_dialog::~qor_messagebox_dialog() = default;

void qor_messagebox_dialog::intial()
{
    // Clears any countdown set earlier.
    autoCloseSeconds = -1;
    ui.groupBox_Title->setTargetWidget(this);
    // Routes the close button's events through eventFilter.
    ui.btn_close->installEventFilter(this);

    // Hides the parts that only errShow, aboutUs and setSubText show.
    ui.groupBox_ex->hide();
    ui.label_title_ex->hide();
    ui.label_2->hide();
    ui.label_3->hide();
    ui.label->hide();
    ui.label_4->hide();
    ui.label_5->hide();

    setWindowIcon(QIcon(QString::fromLatin1(kLogo)));
    // Replaces all window flags; Qt hides a visible window when its flags change, so calling
    // intial on a shown box hides it.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Areas the style sheet does not paint stay transparent.
    setAttribute(Qt::WA_TranslucentBackground);

    // UniqueConnection stops repeated intial calls from stacking duplicate connections on the same
    // button.
    connect(ui.btn_close, &QPushButton::clicked, this, &QDialog::close, Qt::UniqueConnection);
    connect(ui.btn_ok, &QPushButton::clicked, this, &QDialog::accept, Qt::UniqueConnection);
    connect(ui.btn_cancel, &QPushButton::clicked, this, &QDialog::reject, Qt::UniqueConnection);
}

void qor_messagebox_dialog::setTitle(const QString& title)
{
    setCallerText(ui.label_title, title);
}

void qor_messagebox_dialog::setText(const QString& text)
{
    setCallerText(ui.label_text, text);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void qor_messagebox_dialog::setCanOpenLink(bool canOpen)
{
    ui.label_text->setOpenExternalLinks(canOpen);
}

void qor_messagebox_dialog::setSubText(const QString& text)
{
    // Left aligned, indented 24 px and wrapped, unlike the centred label_2 of the form.
    ui.label_2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ui.label_2->setIndent(24);
    ui.label_2->setWordWrap(true);
    setCallerText(ui.label_2, text);
    ui.label_2->show();
    // With both buttons hidden, only close, Escape or a countdown ends exec.
    ui.btn_ok->hide();
    ui.btn_cancel->hide();
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void qor_messagebox_dialog::setButtonVisible(const QString& which, bool visible)
{
    if (QPushButton* button = buttonNamed(ui, which))
        button->setVisible(visible);
}

void qor_messagebox_dialog::setButtonText(const QString& which, const QString& text)
{
    if (QPushButton* button = buttonNamed(ui, which))
        setCallerText(button, text);
}

void qor_messagebox_dialog::setIcon(const QIcon& icon)
{
    // QIcon may return a pixmap smaller than 13 by 13 when it has no larger image; this call does
    // not scale it up.
    ui.label_icon->setPixmap(icon.pixmap(kIconSide, kIconSide, QIcon::Normal, QIcon::Off));
}

void qor_messagebox_dialog::setIcon(const QString& path)
{
    ui.label_icon->setPixmap(iconPixmap(path));
}

void qor_messagebox_dialog::setIconVisible(bool visible)
{
    ui.label_icon->setVisible(visible);
    ui.label_title->setVisible(visible);
    ui.label_title_ex->setVisible(visible);
}

void qor_messagebox_dialog::setAuotDelayCloseTime(int seconds)
{
    // Any value is stored; exec treats zero and negative values as no countdown.
    autoCloseSeconds = seconds;
}

void qor_messagebox_dialog::errShow(const QString& title, const QString& text1,
                                    const QString& text2)
{
    // The error title takes the normal title's place in the same title bar row, and label_text
    // gives way to the two detail lines of groupBox_ex.
    ui.label_title->hide();
    setCallerText(ui.label_title_ex, title);
    ui.label_title_ex->show();
    ui.label_text->hide();
    setCallerText(ui.label_text_ex1, text1);
    setCallerText(ui.label_text_ex2, text2);
    ui.groupBox_ex->show();
    // Hiding the button row leaves close and Escape as the only ways out.
    ui.groupBox->hide();
    ui.label_icon->setPixmap(iconPixmap(QString::fromLatin1(kFailedIcon)));
}

void qor_messagebox_dialog::aboutUs(QString version, QString link)
{
    ui.btn_cancel->hide();
    ui.btn_ok->hide();
    // Pins the box at 570 by 170 px, so all the about texts must fit that size.
    setFixedSize(570, 170);

    setCallerText(ui.label_title, tr("About us"));
    setCallerText(ui.label_text, tr("KEPCLOUD Render Farm For Effect, Version: %1\n").arg(version));
    ui.label_text->setStyleSheet(QStringLiteral("QLabel{font-size:13px;font-family:微软雅黑;}"));

    setCallerText(ui.label_3, tr("Copyright © KEPCLOUD. All rights reserved."));
    ui.label_3->show();

    // The link is opened by the system's URL handler, not by the label.
    ui.label_2->setOpenExternalLinks(false);
    // Removes the handlers of earlier aboutUs calls, so each click opens the link only once.
    disconnect(ui.label_2, &QLabel::linkActivated, nullptr, nullptr);
    connect(ui.label_2, &QLabel::linkActivated, this,
            [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
    // Escaping stops quotes or ampersands in link from breaking the anchor; for example, a&b
    // becomes a&amp;b in both the href and the shown text.
    const QString escaped = link.toHtmlEscaped();
    setCallerText(ui.label_2, QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped));
    ui.label_2->show();

    // The three licence labels sit centred in one row.
    ui.label->show();
    ui.label_4->show();
    ui.label_5->show();
    // Marking label and label_5 with empty text keeps the form's sentence around the agreement
    // link blank, even after a language change.
    setCallerText(ui.label, QString());
    // Unlike label_2, this link is opened by the label itself.
    ui.label_4->setOpenExternalLinks(true);
    ui.label_4->setAlignment(Qt::AlignVCenter);
    const QString agreement = QString::fromLatin1(kDocumentationSite)
                              + QString::fromLatin1(kAgreementPath);
    setCallerText(ui.label_4, QStringLiteral("<a style=\"text-decoration:none;\" href=\"%1\">%2</a>")
                                  .arg(agreement, tr("Third-party Agreement")));
    setCallerText(ui.label_5, QString());
}

void qor_messagebox_dialog::changeSkin(bool skin)
{
    QFile sheet(QString::fromLatin1(skin ? kSkinSheet : kSkinSheetAlt));
    if (!sheet.open(QIODevice::ReadOnly))
        return;
    // Read as UTF-8 and set on the whole dialog, so its rules reach every child widget.
    setStyleSheet(QString::fromUtf8(sheet.readAll()));
}

void qor_messagebox_dialog::setGroupBoxTitleProrerty()
{
    // The file beside the executable is read again at each call; nothing is written to it.
    const QSettings settings(
        QString::fromLatin1(kSettingsFile).arg(QCoreApplication::applicationDirPath()),
        QSettings::IniFormat);
    // The match is case-sensitive, so only the exact value blue picks the blue line; a missing
    // file or key reads as empty and gives grey.
    const bool blue = settings.value(QString::fromLatin1(kSkinKey)).toString()
                      == QLatin1String("blue");
    // Set on the title box itself, so this rule applies on top of the dialog's skin sheet.
    ui.groupBox_Title->setStyleSheet(QString::fromLatin1(blue ? kTitleLineBlue : kTitleLineGrey));
}

int qor_messagebox_dialog::exec()
{
    if (autoCloseSeconds <= 0)
        return QDialog::exec();

    // Taken before the suffix is added, so every tick and the end write T plus the current count,
    // never a growing string.
    const QString okText = ui.btn_ok->text();
    ui.btn_ok->setText(countdownText(okText, autoCloseSeconds));

    // The ticker lives on this stack frame and runs in the GUI thread's
    // modal event loop; the last tick clicks "ok", even when it is hidden.
    QTimer ticker;
    // With 3 seconds, the start shows (3s), and ticks one to three show (2s), (1s) and (0s). Tick
    // four finds remaining at 0, restores the text and clicks ok, so accept comes about four
    // seconds after exec began.
    connect(&ticker, &QTimer::timeout, this, [this, okText] {
        // Post-decrement: remaining holds the value before this tick, so the last shown value 0
        // stays visible for a full tick.
        const int remaining = autoCloseSeconds--;
        if (remaining > 0) {
            ui.btn_ok->setText(countdownText(okText, autoCloseSeconds));
        } else {
            ui.btn_ok->setText(okText);
            ui.btn_ok->click();
        }
    });
    ticker.start(kTickMs);

    // Detects the dialog being deleted inside the modal loop, after which ui and the other members
    // must not be touched.
    QPointer<qor_messagebox_dialog> self(this);
    const int result = QDialog::exec();
    if (!self)
        return result; // destroyed with its parent while it ran

    ticker.stop();
    ui.btn_ok->setText(okText);
    // A countdown is used up by one exec, also when the dialog ended early.
    autoCloseSeconds = -1;
    return result;
}

bool qor_messagebox_dialog::eventFilter(QObject* watched, QEvent* event)
{
    // Only mouse moves are consumed; presses and releases still reach the close button, so it
    // still closes the dialog.
    if ((watched == this || watched == ui.btn_close) && event->type() == QEvent::MouseMove)
        return true;
    return QDialog::eventFilter(watched, event);
}

void qor_messagebox_dialog::changeEvent(QEvent* event)
{
    if (event->type() != QEvent::LanguageChange)
        return;
    // The snapshot is taken before retranslateUi overwrites every form text. For example, after
    // setTitle("Save") the form blanks label_title, and the restore sets it back to Save.
    const auto labels = callerTexts<QLabel>(this);
    // QAbstractButton covers btn_ok, btn_cancel and btn_close.
    const auto buttons = callerTexts<QAbstractButton>(this);
    ui.retranslateUi(this);
    restoreTexts(labels);
    restoreTexts(buttons);
}
