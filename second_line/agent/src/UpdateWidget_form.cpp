/*
 * Builds the update dialog's widgets in code, top to bottom: a bold heading, a centred 160 x 97
 * image label, a centred column with the version label, progress label, progress bar and notes
 * browser, and a centred row of four buttons. Each widget is a child of the dialog, and its
 * pointer is kept in a Ui_UpdateWidget field. Colours come from style-sheet strings, and every
 * font comes from formFont, so all text shares one family. setupUi ends by calling retranslateUi,
 * which sets the texts on the widgets setupUi has just made.
 */
#include "UpdateWidget_form.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

// The first rule matches only a dialog named "UpdateWidget". setupUi gives it that name only when
// it has none, so a caller-chosen name loses the background colour. The scrollbar rules thin the
// notes browser's scrollbar to 6px.
const char kDialogStyle[] =
    "QDialog#UpdateWidget { background-color: rgb(250,250,250); }\n"
    "QScrollBar:vertical { width: 6px; background: transparent; }\n"
    "QScrollBar::handle:vertical { background: rgb(200,200,200); border-radius: 3px; }\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }";

// The white style is used for the ignore and later buttons.
const char kWhiteButton[] =
    "QPushButton { background-color: white; color: rgb(44,44,44);"
    " border: 1px solid rgb(200,200,200); border-radius: 2px; padding: 0 12px; }";

// The blue style is used for the update and ok buttons.
const char kBlueButton[] =
    "QPushButton { background-color: rgb(68,147,241); color: white;"
    " border: none; border-radius: 2px; padding: 0 12px; }";

// Sizes are set in pixels, like the fixed pixel sizes of the widgets below. bold is used only for
// the heading.
QFont formFont(int pixelSize, bool bold = false)
{
    QFont font(QString::fromUtf8("微软雅黑"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// Every button gets a minimum height of 30 and a 12px font. The width comes from the text plus the
// 12px side padding in the style.
QPushButton* makeButton(QWidget* parent, const char* name, const char* style)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumHeight(30);
    button->setFont(formFont(12));
    button->setStyleSheet(QString::fromLatin1(style));
    return button;
}

} // namespace

void Ui_UpdateWidget::setupUi(QDialog* dialog)
{
    // A name set before setupUi is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("UpdateWidget"));
    // This is only the starting size; the layouts can still grow or shrink the dialog.
    dialog->resize(596, 366);
    dialog->setFont(formFont(12));
    dialog->setStyleSheet(QString::fromLatin1(kDialogStyle));

    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("label"));
    label->setFont(formFont(14, true));
    label->setStyleSheet(QStringLiteral("color: black;"));
    verticalLayout->addWidget(label);

    horizontalLayout_image = new QHBoxLayout();
    // Expanding spacers on both sides keep the image centred at any dialog width. The info column
    // and the button row use the same pattern.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_image->addItem(horizontalSpacer);
    label_image = new QLabel(dialog);
    label_image->setObjectName(QStringLiteral("label_image"));
    label_image->setFixedSize(160, 97);
    label_image->setAlignment(Qt::AlignCenter);
    horizontalLayout_image->addWidget(label_image);
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_image->addItem(horizontalSpacer_2);
    verticalLayout->addLayout(horizontalLayout_image);

    horizontalLayout_info = new QHBoxLayout();
    horizontalSpacer_3 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_info->addItem(horizontalSpacer_3);
    verticalLayout_info = new QVBoxLayout();
    // Zero spacing stacks the version, progress and notes rows with no gap.
    verticalLayout_info->setSpacing(0);
    label_version = new QLabel(dialog);
    label_version->setObjectName(QStringLiteral("label_version"));
    label_version->setFixedHeight(35);
    label_version->setFont(formFont(14));
    label_version->setStyleSheet(QStringLiteral("color: rgb(44,44,44);"));
    verticalLayout_info->addWidget(label_version);
    label_progress = new QLabel(dialog);
    label_progress->setObjectName(QStringLiteral("label_progress"));
    verticalLayout_info->addWidget(label_progress);
    progressBar = new QProgressBar(dialog);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setFixedSize(400, 10);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setStyleSheet(QStringLiteral(
        "QProgressBar { border: none; background-color: rgb(230,230,230); }"
        " QProgressBar::chunk { background-color: rgb(67,161,233); }"));
    verticalLayout_info->addWidget(progressBar);
    textBrowser = new QTextBrowser(dialog);
    textBrowser->setObjectName(QStringLiteral("textBrowser"));
    // The notes browser never grows past 60px and scrolls when the notes are longer.
    textBrowser->setMaximumHeight(60);
    textBrowser->setFrameShape(QFrame::NoFrame);
    textBrowser->setFont(formFont(12));
    textBrowser->setStyleSheet(QStringLiteral("background-color: rgb(246,246,246);"));
    verticalLayout_info->addWidget(textBrowser);
    horizontalLayout_info->addLayout(verticalLayout_info);
    horizontalSpacer_4 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_info->addItem(horizontalSpacer_4);
    verticalLayout->addLayout(horizontalLayout_info);

    groupBox = new QGroupBox(dialog);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    // The group box serves only as a frameless container for the button row.
    groupBox->setStyleSheet(QStringLiteral("QGroupBox { border: none; }"));
    horizontalLayout_buttons = new QHBoxLayout(groupBox);
    horizontalLayout_buttons->setSpacing(30);
    horizontalSpacer_5 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_buttons->addItem(horizontalSpacer_5);
    btn_ignore = makeButton(groupBox, "btn_ignore", kWhiteButton);
    horizontalLayout_buttons->addWidget(btn_ignore);
    btn_later = makeButton(groupBox, "btn_later", kWhiteButton);
    horizontalLayout_buttons->addWidget(btn_later);
    btn_update = makeButton(groupBox, "btn_update", kBlueButton);
    horizontalLayout_buttons->addWidget(btn_update);
    btn_ok = makeButton(groupBox, "btn_ok", kBlueButton);
    horizontalLayout_buttons->addWidget(btn_ok);
    horizontalSpacer_6 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_buttons->addItem(horizontalSpacer_6);
    verticalLayout->addWidget(groupBox);

    // This runs last because it writes into the labels and buttons created above.
    retranslateUi(dialog);
}

// All texts are looked up in the "UpdateWidget" translation context. Calling this again after a
// different translator is installed refreshes them.
void Ui_UpdateWidget::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("UpdateWidget", "New Release"));
    label->setText(QCoreApplication::translate("UpdateWidget", "New Version"));
    // An empty text leaves the image label free to show only an image.
    label_image->setText(QString());
    btn_ignore->setText(QCoreApplication::translate("UpdateWidget", "Ignore Update"));
    btn_later->setText(QCoreApplication::translate("UpdateWidget", "Remind Later"));
    btn_update->setText(QCoreApplication::translate("UpdateWidget", "Update"));
    btn_ok->setText(QCoreApplication::translate("UpdateWidget", "OK"));
}
