/*
 * Builds the message box's widget tree into the given dialog. A zero-margin outer layout holds
 * groupBox_2, whose vertical stack runs from top to bottom: title bar, main text, label_3, the
 * licence row, label_2, the error box and the button row. Each widget is created as a child of the
 * group box it sits in, so the dialog owns them all. Each widget gets the object name that the
 * style sheets and the dialog's selectors match. setupUi ends by calling retranslateUi, which
 * needs every pointer set, so retranslateUi must not run before setupUi.
 */
#include "qor_messagebox_form.h"

#include "movablegroupbox.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// Horizontal spacer that takes spare width, so a pair of them centres whatever lies between.
QSpacerItem* expandingRowSpacer(int width, int height)
{
    return new QSpacerItem(width, height, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// Vertical counterpart; in groupBox_ex, one above and one below centre the two detail lines in the
// box's height.
QSpacerItem* expandingColumnSpacer(int width, int height)
{
    return new QSpacerItem(width, height, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Each label is created empty and only named; its text comes from retranslateUi or from the
// dialog.
QLabel* namedLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Setting the minimum equal to the maximum pins the height: fixHeight(w, 40) keeps w at 40 px
// however the dialog is resized, while the Preferred width still follows the layout.
void fixHeight(QWidget* widget, int height)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    widget->setSizePolicy(policy);
    widget->setMinimumHeight(height);
    widget->setMaximumHeight(height);
}

} // namespace

namespace Ui {

void MsgDlg::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("MsgDlg"));
    // Starts at 360 by 168 and never goes below 360 by 160; setText and setSubText later switch
    // this layout to a fixed size.
    dialog->resize(360, 168);
    dialog->setMinimumSize(360, 160);
    // The sheet is empty here; the dialog sets the skin sheet afterwards.
    dialog->setStyleSheet(QString());

    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    // No spacing and no margins, so groupBox_2 fills the whole window.
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    groupBox_2 = new QGroupBox(dialog);
    groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
    verticalLayout_2 = new QVBoxLayout(groupBox_2);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    // 5 px between the stacked rows, with no outer margin.
    verticalLayout_2->setSpacing(5);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);

    // Title bar: icon, title, error title, spacer, close button.
    groupBox_Title = new MovableGroupBox(groupBox_2);
    groupBox_Title->setObjectName(QStringLiteral("groupBox_Title"));
    // The 40 px high drag handle; MovableGroupBox moves the window the dialog sets as its target.
    fixHeight(groupBox_Title, 40);
    gridLayout = new QGridLayout(groupBox_Title);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(0);
    // There is a 10 px left margin only, so the close button reaches the right edge.
    gridLayout->setContentsMargins(10, 0, 0, 0);
    label_icon = namedLabel(groupBox_Title, "label_icon");
    // The grid columns in this one row are: 0 icon, 1 title, 2 error title, 3 expanding spacer, 4
    // close button. They are added out of order; the column argument decides where each goes.
    gridLayout->addWidget(label_icon, 0, 0);
    horizontalSpacer = expandingRowSpacer(285, 20);
    gridLayout->addItem(horizontalSpacer, 0, 3);
    label_title = namedLabel(groupBox_Title, "label_title");
    gridLayout->addWidget(label_title, 0, 1);
    btn_close = new QPushButton(groupBox_Title);
    btn_close->setObjectName(QStringLiteral("btn_close"));
    btn_close->setMinimumSize(25, 40);
    btn_close->setMaximumSize(16, 40);
    gridLayout->addWidget(btn_close, 0, 4);
    label_title_ex = namedLabel(groupBox_Title, "label_title_ex");
    fixHeight(label_title_ex, 36);
    gridLayout->addWidget(label_title_ex, 0, 2);
    verticalLayout_2->addWidget(groupBox_Title);

    label_text = namedLabel(groupBox_2, "label_text");
    // Centred and wrapped over several lines.
    label_text->setAlignment(Qt::AlignCenter);
    label_text->setWordWrap(true);
    verticalLayout_2->addWidget(label_text);

    label_3 = namedLabel(groupBox_2, "label_3");
    label_3->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_3);

    // Licence line of the about box.
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSpacing(0);
    // 6 px above and below the row, none at the sides.
    horizontalLayout_2->setContentsMargins(0, 6, 0, 6);
    horizontalSpacer_2 = expandingRowSpacer(40, 20);
    // Expanding spacers at both ends centre the three labels, and fixed 2 px spacers keep them
    // apart.
    horizontalLayout_2->addItem(horizontalSpacer_2);
    label = namedLabel(groupBox_2, "label");
    // Widths are capped at 230 and 175 px; label_5 has no cap.
    label->setMaximumWidth(230);
    horizontalLayout_2->addWidget(label);
    horizontalSpacer_3 = new QSpacerItem(2, 10, QSizePolicy::Fixed, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_3);
    label_4 = namedLabel(groupBox_2, "label_4");
    label_4->setMaximumWidth(175);
    horizontalLayout_2->addWidget(label_4);
    horizontalSpacer_4 = new QSpacerItem(2, 10, QSizePolicy::Fixed, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_4);
    label_5 = namedLabel(groupBox_2, "label_5");
    horizontalLayout_2->addWidget(label_5);
    horizontalSpacer_5 = expandingRowSpacer(40, 20);
    horizontalLayout_2->addItem(horizontalSpacer_5);
    // addLayout makes the row a child layout of verticalLayout_2; its labels are already children
    // of groupBox_2.
    verticalLayout_2->addLayout(horizontalLayout_2);

    label_2 = namedLabel(groupBox_2, "label_2");
    // Centred by default; setSubText switches it to left aligned and indented.
    label_2->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(label_2);

    // Error view: two centred detail lines.
    groupBox_ex = new QGroupBox(groupBox_2);
    groupBox_ex->setObjectName(QStringLiteral("groupBox_ex"));
    // Stays at least 50 px high, even when both detail lines are empty.
    groupBox_ex->setMinimumHeight(50);
    verticalLayout_3 = new QVBoxLayout(groupBox_ex);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);
    verticalSpacer = expandingColumnSpacer(20, 40);
    verticalLayout_3->addItem(verticalSpacer);
    label_text_ex1 = namedLabel(groupBox_ex, "label_text_ex1");
    label_text_ex1->setAlignment(Qt::AlignCenter);
    label_text_ex1->setWordWrap(true);
    verticalLayout_3->addWidget(label_text_ex1);
    label_text_ex2 = namedLabel(groupBox_ex, "label_text_ex2");
    label_text_ex2->setAlignment(Qt::AlignCenter);
    label_text_ex2->setWordWrap(true);
    verticalLayout_3->addWidget(label_text_ex2);
    verticalSpacer_2 = expandingColumnSpacer(20, 40);
    verticalLayout_3->addItem(verticalSpacer_2);
    verticalLayout_2->addWidget(groupBox_ex);

    // Button row.
    groupBox = new QGroupBox(groupBox_2);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    // A 55 px row; with the 20 px bottom margin, the 26 px buttons sit in the upper 35 px.
    fixHeight(groupBox, 55);
    horizontalLayout = new QHBoxLayout(groupBox);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // 20 px between ok and cancel.
    horizontalLayout->setSpacing(20);
    horizontalLayout->setContentsMargins(0, 0, 0, 20);
    horizontalSpacer_6 = expandingRowSpacer(40, 20);
    horizontalLayout->addItem(horizontalSpacer_6);
    btn_ok = new QPushButton(groupBox);
    btn_ok->setObjectName(QStringLiteral("btn_ok"));
    // Both buttons are fixed at 90 by 26, so long texts do not widen them.
    btn_ok->setFixedSize(90, 26);
    horizontalLayout->addWidget(btn_ok);
    btn_cancel = new QPushButton(groupBox);
    btn_cancel->setObjectName(QStringLiteral("btn_cancel"));
    btn_cancel->setFixedSize(90, 26);
    horizontalLayout->addWidget(btn_cancel);
    horizontalSpacer_7 = expandingRowSpacer(40, 20);
    horizontalLayout->addItem(horizontalSpacer_7);
    verticalLayout_2->addWidget(groupBox);

    verticalLayout->addWidget(groupBox_2);

    // Fills all texts at once; the dialog reruns the same method on a language change.
    retranslateUi(dialog);
}

void MsgDlg::retranslateUi(QDialog* dialog)
{
    // The context MsgDlg ties these strings to the form's translation entries; the source strings
    // are the lookup keys, so editing one loses its existing translations.
    dialog->setWindowTitle(QCoreApplication::translate("MsgDlg", "Infomation"));
    // The group box titles and the icon, title and close texts start empty; the dialog fills the
    // titles it needs.
    groupBox_2->setTitle(QString());
    groupBox_Title->setTitle(QString());
    label_icon->setText(QString());
    label_title->setText(QString());
    btn_close->setText(QString());
    label_title_ex->setText(QString());
    // Shown until the caller sets its own text; caller texts then survive later reruns through the
    // dialog's changeEvent.
    label_text->setText(QCoreApplication::translate("MsgDlg", "text"));
    label_3->setText(QCoreApplication::translate("MsgDlg", "new_2"));
    label->setText(QCoreApplication::translate("MsgDlg", "This product uses Qt and follows the"));
    label_4->setText(QCoreApplication::translate("MsgDlg", "LGPLv3.0"));
    label_5->setText(QCoreApplication::translate("MsgDlg", "protocol"));
    label_2->setText(QCoreApplication::translate("MsgDlg", "new"));
    groupBox_ex->setTitle(QString());
    label_text_ex1->setText(QCoreApplication::translate("MsgDlg", "textex1"));
    label_text_ex2->setText(QCoreApplication::translate("MsgDlg", "textex2"));
    groupBox->setTitle(QString());
    // When the caller set no ok text, exec's countdown uses this translated text as its base.
    btn_ok->setText(QCoreApplication::translate("MsgDlg", "ok"));
    btn_cancel->setText(QCoreApplication::translate("MsgDlg", "cancel"));
}

} // namespace Ui
