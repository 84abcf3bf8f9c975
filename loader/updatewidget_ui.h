/*
 * Builds the fixed-layout form of a 438 by 372 pixel window. setupUi resizes and titles the given
 * widget, then creates a borderless group box that covers it and carries a background image. It
 * places a read-only text box, a progress bar, two status labels, a small close button and a
 * version label pair inside that box at absolute coordinates. Every control is parented to the
 * group box, so Qt's parent ownership deletes them together with the widget.
 */
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

namespace qor_loader {

// The launcher window's form (438 x 372).
class Ui_UpdateWidget {
public:
    // These pointers hold no valid value until setupUi assigns them.
    QGroupBox *groupBox;
    QTextEdit *textEdit;
    QProgressBar *progressBar;
    QLabel *update_Label;
    QLabel *load_lable;
    QPushButton *btnClose;
    QLabel *version_label_title;
    QLabel *version_label;

    void setupUi(QWidget *widget)
    {
        widget->setObjectName(QStringLiteral("UpdateWidget"));
        widget->resize(438, 372);
        widget->setWindowTitle(QStringLiteral("UpdateWidget"));
        groupBox = new QGroupBox(widget);
        // The style sheet below selects QGroupBox#groupBox by this object name, so renaming it
        // drops the background image and border rule.
        groupBox->setObjectName(QStringLiteral("groupBox"));
        // The box spans 441 x 371 from the origin and is the parent of every other control, so the
        // child geometries below are relative to it.
        groupBox->setGeometry(0, 0, 441, 371);
        groupBox->setFlat(false);
        groupBox->setCheckable(false);
        groupBox->setStyleSheet(
            QStringLiteral("QGroupBox#groupBox{\n\tbackground-image: url(:/images/banbgx.png);\n\tborder:none;\n}"));
        textEdit = new QTextEdit(groupBox);
        textEdit->setObjectName(QStringLiteral("textEdit"));
        textEdit->setGeometry(110, 120, 131, 111);
        textEdit->setReadOnly(true);
        progressBar = new QProgressBar(groupBox);
        progressBar->setObjectName(QStringLiteral("progressBar"));
        progressBar->setGeometry(130, 300, 241, 23);
        update_Label = new QLabel(QStringLiteral("Starting..."), groupBox);
        update_Label->setObjectName(QStringLiteral("update_Label"));
        update_Label->setGeometry(20, 310, 101, 16);
        load_lable = new QLabel(QStringLiteral("Loading..."), groupBox);
        load_lable->setObjectName(QStringLiteral("load_lable"));
        load_lable->setGeometry(20, 270, 71, 16);
        btnClose = new QPushButton(groupBox);
        btnClose->setObjectName(QStringLiteral("btnClose"));
        btnClose->setGeometry(410, 10, 16, 16);
        btnClose->setStyleSheet(QStringLiteral("background-image: url(:/images/delete.png);"));
        version_label_title = new QLabel(QStringLiteral("Current Version:"), groupBox);
        version_label_title->setObjectName(QStringLiteral("version_label_title"));
        version_label_title->setGeometry(280, 350, 101, 20);
        // This label starts with no text, unlike the "Current Version:" title label placed just to
        // its left.
        version_label = new QLabel(groupBox);
        version_label->setObjectName(QStringLiteral("version_label"));
        version_label->setGeometry(380, 350, 54, 20);
    }
};

} // namespace qor_loader
