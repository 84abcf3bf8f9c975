#pragma once

// Form of the update dialog (window object "UpdateWidget", 596 x 366,
// "New Release"). Texts are translated in the context "UpdateWidget".

class QDialog;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QTextBrowser;
class QVBoxLayout;

class Ui_UpdateWidget
{
public:
    QVBoxLayout* verticalLayout;
    QLabel* label;
    QHBoxLayout* horizontalLayout_image;
    QSpacerItem* horizontalSpacer;
    QLabel* label_image;
    QSpacerItem* horizontalSpacer_2;
    QHBoxLayout* horizontalLayout_info;
    QSpacerItem* horizontalSpacer_3;
    QVBoxLayout* verticalLayout_info;
    QLabel* label_version;
    QLabel* label_progress;
    QProgressBar* progressBar;
    QTextBrowser* textBrowser;
    QSpacerItem* horizontalSpacer_4;
    QGroupBox* groupBox;
    QHBoxLayout* horizontalLayout_buttons;
    QSpacerItem* horizontalSpacer_5;
    QPushButton* btn_ignore;
    QPushButton* btn_later;
    QPushButton* btn_update;
    QPushButton* btn_ok;
    QSpacerItem* horizontalSpacer_6;

    // Builds the widgets as children of dialog (which owns them).
    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

namespace Ui {
class UpdateWidget : public Ui_UpdateWidget
{
};
} // namespace Ui
