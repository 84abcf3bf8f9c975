#pragma once

// Form "wizard" of the introduction wizard, held by value in qor_wizard: one
// pointer per widget, layout and spacer, in form order. Six pages in a
// stacked widget; each page holds one group box (the navigation row) at a
// fixed place on the page's picture. Only the library builds the form.

class QGroupBox;
class QHBoxLayout;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QWidget;

namespace Ui {

class wizard
{
public:
    QHBoxLayout* horizontalLayout;
    QStackedWidget* stackedWidget;
    QWidget* page_1;
    QGroupBox* groupBox;
    QHBoxLayout* horizontalLayout_2;
    QPushButton* btnSkip1;
    QSpacerItem* horizontalSpacer;
    QPushButton* btnNext1;
    QWidget* page_2;
    QGroupBox* gbxPage2;
    QHBoxLayout* horizontalLayout_3;
    QPushButton* btnSkip2;
    QSpacerItem* horizontalSpacer_2;
    QPushButton* btnPrevious2;
    QSpacerItem* horizontalSpacer_3;
    QPushButton* btnNext2;
    QWidget* page_3;
    QGroupBox* groupBox_3;
    QHBoxLayout* horizontalLayout_4;
    QPushButton* btnSkip3;
    QSpacerItem* horizontalSpacer_4;
    QPushButton* btnPrevious3;
    QSpacerItem* horizontalSpacer_5;
    QPushButton* btnNext3;
    QWidget* page_4;
    QGroupBox* groupBox_4;
    QHBoxLayout* horizontalLayout_5;
    QPushButton* btnSkip4;
    QSpacerItem* horizontalSpacer_6;
    QPushButton* btnPrevious4;
    QSpacerItem* horizontalSpacer_7;
    QPushButton* btnNext4;
    QWidget* page_5;
    QGroupBox* groupBox_5;
    QHBoxLayout* horizontalLayout_6;
    QPushButton* btnSkip5;
    QSpacerItem* horizontalSpacer_8;
    QPushButton* btnPrevious5;
    QSpacerItem* horizontalSpacer_9;
    QPushButton* btnNext5;
    QWidget* page_6;
    QGroupBox* groupBox_6;
    QHBoxLayout* horizontalLayout_7;
    QSpacerItem* horizontalSpacer_10;
    QPushButton* btnPrevious6;
    QSpacerItem* horizontalSpacer_11;
    QPushButton* btnFinish;

    // Builds the widgets as children of form (which owns them); page 1 is current.
    void setupUi(QWidget* form);
    // Sets every text of the form, translated in the context "wizard".
    void retranslateUi(QWidget* form);
};

} // namespace Ui
