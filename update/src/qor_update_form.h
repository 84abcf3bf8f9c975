/*
 * Builds the update box's widgets by hand, at fixed pixel positions inside one group box that
 * fills the window. setupUi must run once before any member pointer is used. Every widget is
 * parented, through groupBox, to the window passed in, so Qt deletes them with it and this class
 * owns none of them. The update button and the progress bar share one spot, and the cancel button
 * and the updating label sit hidden on the version labels' row until the widget code shows them.
 */
#pragma once

#include "qor_movable_groupbox.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>

// The update box's form (560 x 405).
class Ui_qor_update {
public:
    QGridLayout *gridLayout;
    QGroupBox *groupBox;
    // OnUpdateBtnClicked compares this button's object name to tell it from btnCancel, because
    // both are wired to the same slot.
    QPushButton *btnUpdate;
    // The strip near the top by which the frameless window is dragged; the widget code sets its
    // target.
    qor_movable_groupbox *gbxMoveable;
    QPushButton *btnClose;
    QGroupBox *groupBox_2;
    QVBoxLayout *verticalLayout;
    QTextBrowser *textBrowser;
    QLabel *lblOldVer;
    QLabel *lblic;
    QLabel *lblNewVer;
    QLabel *lblNewVer1;
    // The maximum stays at the default 100, matching the 0 to 100 percent values the download
    // reports.
    QProgressBar *progressBar;
    QLabel *lblUpdating;
    QPushButton *btnCancel;

    void setupUi(QWidget *w)
    {
        w->setObjectName(QStringLiteral("qor_update"));
        w->setWindowTitle(QStringLiteral("qor_updater"));
        // Setting the maximum to the same size also caps later resizes, including the one to the
        // background picture's size.
        w->resize(560, 405);
        w->setMaximumSize(560, 405);
        // Group boxes get no border so the painted background shows through; the vertical scroll
        // bar is 4 pixels wide, and its arrow buttons are given no height.
        w->setStyleSheet(QStringLiteral(
            "QGroupBox { border: none; }\n"
            "QScrollBar:vertical { width: 4px; background: transparent; }\n"
            "QScrollBar::handle:vertical { background: #c8c8c8; border-radius: 2px; }\n"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
        gridLayout = new QGridLayout(w);
        // With no spacing and no margins, groupBox covers the whole window, so the child
        // geometries below count from the window's corner.
        gridLayout->setSpacing(0);
        gridLayout->setContentsMargins(0, 0, 0, 0);
        groupBox = new QGroupBox(w);
        groupBox->setObjectName(QStringLiteral("groupBox"));
        gridLayout->addWidget(groupBox, 0, 0);

        progressBar = new QProgressBar(groupBox);
        progressBar->setObjectName(QStringLiteral("progressBar"));
        // The bar lies under btnUpdate, which is placed at nearly the same spot and raised at the
        // end, so the bar only shows once the button is hidden.
        progressBar->setGeometry(38, 290, 482, 38);
        progressBar->setMaximumSize(485, 40);
        progressBar->setMinimum(0);
        progressBar->setValue(0);
        progressBar->setTextVisible(false);

        // This text is replaced by the translated text in the widget's showOfferButtons.
        btnUpdate = new QPushButton(QStringLiteral("update now"), groupBox);
        btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
        btnUpdate->setGeometry(30, 290, 485, 40);
        btnUpdate->setStyleSheet(QStringLiteral("color: #008FDC; font-size: 18px;"));

        gbxMoveable = new qor_movable_groupbox(groupBox);
        gbxMoveable->setObjectName(QStringLiteral("gbxMoveable"));
        // Spans the full width from y 15 to 60. btnClose is created after it, so it stacks above
        // the small area where they overlap, and clicks there reach the button.
        gbxMoveable->setGeometry(0, 15, 560, 45);
        gbxMoveable->setTitle(QString());

        btnClose = new QPushButton(groupBox);
        btnClose->setObjectName(QStringLiteral("btnClose"));
        // Sits at the top-right corner of the 560-pixel-wide box.
        btnClose->setGeometry(532, 10, 16, 16);
        btnClose->setFixedSize(16, 16);
        btnClose->setStyleSheet(QStringLiteral("border: none; image: url(:/images/delete.png);"));

        groupBox_2 = new QGroupBox(QStringLiteral("new version detected"), groupBox);
        groupBox_2->setObjectName(QStringLiteral("groupBox_2"));
        groupBox_2->setGeometry(30, 120, 351, 141);
        groupBox_2->setStyleSheet(QStringLiteral("QGroupBox { color: #666666; font-size: 13px; font-weight: bold; }"));
        // The layout makes the notes browser fill groupBox_2.
        verticalLayout = new QVBoxLayout(groupBox_2);
        textBrowser = new QTextBrowser(groupBox_2);
        textBrowser->setObjectName(QStringLiteral("textBrowser"));
        textBrowser->setStyleSheet(QStringLiteral("background: transparent; color: #666666; font-size: 11px;"));
        verticalLayout->addWidget(textBrowser);

        lblOldVer = new QLabel(groupBox);
        lblOldVer->setObjectName(QStringLiteral("lblOldVer"));
        lblOldVer->setGeometry(40, 340, 58, 17);
        lblic = new QLabel(QStringLiteral("→"), groupBox);
        lblic->setObjectName(QStringLiteral("lblic"));
        lblic->setGeometry(94, 343, 21, 12);
        lblic->setStyleSheet(QStringLiteral("color: #008FDC;"));
        lblNewVer = new QLabel(groupBox);
        lblNewVer->setObjectName(QStringLiteral("lblNewVer"));
        lblNewVer->setGeometry(110, 340, 58, 17);
        lblNewVer1 = new QLabel(groupBox);
        lblNewVer1->setObjectName(QStringLiteral("lblNewVer1"));
        lblNewVer1->setGeometry(42, 85, 61, 17);

        lblUpdating = new QLabel(QStringLiteral("updating"), groupBox);
        lblUpdating->setObjectName(QStringLiteral("lblUpdating"));
        lblUpdating->setGeometry(180, 340, 71, 17);
        // Shown only while a download runs.
        lblUpdating->hide();
        btnCancel = new QPushButton(QStringLiteral("Cancel"), groupBox);
        btnCancel->setObjectName(QStringLiteral("btnCancel"));
        btnCancel->setGeometry(490, 340, 28, 20);
        btnCancel->setStyleSheet(QStringLiteral("color: #DB5151; font-size: 12px; border: none;"));
        // Shown, like lblUpdating, only while a download runs.
        btnCancel->hide();
        // Keeps the update button above the progress bar, which would otherwise stack on top
        // because it was created earlier.
        btnUpdate->raise();
    }
};
