#pragma once

// Form MsgDlg of the message box. It is held by value in
// qor_messagebox_dialog, so callers that build the dialog as an automatic
// object see this layout: one pointer per widget, layout and spacer, in form
// order. Only the library builds and translates the form.

class QDialog;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class MovableGroupBox;

namespace Ui {

class MsgDlg
{
public:
    QVBoxLayout* verticalLayout;
    QGroupBox* groupBox_2;
    QVBoxLayout* verticalLayout_2;
    MovableGroupBox* groupBox_Title;
    QGridLayout* gridLayout;
    QLabel* label_icon;
    QSpacerItem* horizontalSpacer;
    QLabel* label_title;
    QPushButton* btn_close;
    QLabel* label_title_ex;
    QLabel* label_text;
    QLabel* label_3;
    QHBoxLayout* horizontalLayout_2;
    QSpacerItem* horizontalSpacer_2;
    QLabel* label;
    QSpacerItem* horizontalSpacer_3;
    QLabel* label_4;
    QSpacerItem* horizontalSpacer_4;
    QLabel* label_5;
    QSpacerItem* horizontalSpacer_5;
    QLabel* label_2;
    QGroupBox* groupBox_ex;
    QVBoxLayout* verticalLayout_3;
    QSpacerItem* verticalSpacer;
    QLabel* label_text_ex1;
    QLabel* label_text_ex2;
    QSpacerItem* verticalSpacer_2;
    QGroupBox* groupBox;
    QHBoxLayout* horizontalLayout;
    QSpacerItem* horizontalSpacer_6;
    QPushButton* btn_ok;
    QPushButton* btn_cancel;
    QSpacerItem* horizontalSpacer_7;

    // Builds the widgets as children of dialog (which owns them).
    void setupUi(QDialog* dialog);
    // Sets every text of the form, translated in the context "MsgDlg".
    void retranslateUi(QDialog* dialog);
};

} // namespace Ui
