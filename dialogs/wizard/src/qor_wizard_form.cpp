#include "qor_wizard_form.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QWidget>

namespace {

QWidget* addPage(QStackedWidget* stack, const char* name)
{
    auto* page = new QWidget();
    page->setObjectName(QString::fromLatin1(name));
    stack->addWidget(page);
    return page;
}

// The navigation row of a page: a title-less group box at a fixed place.
QGroupBox* addRow(QWidget* page, const char* name, const QRect& place, QHBoxLayout*& layout,
                  const char* layoutName)
{
    auto* box = new QGroupBox(page);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(place);
    layout = new QHBoxLayout(box);
    layout->setObjectName(QString::fromLatin1(layoutName));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    return box;
}

QPushButton* addButton(QGroupBox* box, QHBoxLayout* layout, const char* name)
{
    auto* button = new QPushButton(box);
    button->setObjectName(QString::fromLatin1(name));
    layout->addWidget(button);
    return button;
}

QSpacerItem* addSpacer(QHBoxLayout* layout, int width, QSizePolicy::Policy policy)
{
    auto* spacer = new QSpacerItem(width, 20, policy, QSizePolicy::Minimum);
    layout->addItem(spacer);
    return spacer;
}

} // namespace

namespace Ui {

void wizard::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("wizard"));
    form->resize(1150, 700);
    form->setStyleSheet(QString());

    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(form);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));

    const auto expanding = QSizePolicy::Expanding;
    const auto fixed = QSizePolicy::Fixed;

    page_1 = addPage(stackedWidget, "page_1");
    groupBox = addRow(page_1, "groupBox", QRect(608, 100, 381, 41), horizontalLayout_2,
                      "horizontalLayout_2");
    btnSkip1 = addButton(groupBox, horizontalLayout_2, "btnSkip1");
    btnSkip1->setCursor(QCursor(Qt::PointingHandCursor));
    horizontalSpacer = addSpacer(horizontalLayout_2, 254, expanding);
    btnNext1 = addButton(groupBox, horizontalLayout_2, "btnNext1");
    btnNext1->setCursor(QCursor(Qt::PointingHandCursor));

    page_2 = addPage(stackedWidget, "page_2");
    gbxPage2 = addRow(page_2, "gbxPage2", QRect(125, 350, 521, 41), horizontalLayout_3,
                      "horizontalLayout_3");
    btnSkip2 = addButton(gbxPage2, horizontalLayout_3, "btnSkip2");
    horizontalSpacer_2 = addSpacer(horizontalLayout_3, 320, expanding);
    btnPrevious2 = addButton(gbxPage2, horizontalLayout_3, "btnPrevious2");
    horizontalSpacer_3 = addSpacer(horizontalLayout_3, 10, fixed);
    btnNext2 = addButton(gbxPage2, horizontalLayout_3, "btnNext2");

    page_3 = addPage(stackedWidget, "page_3");
    groupBox_3 = addRow(page_3, "groupBox_3", QRect(141, 270, 501, 41), horizontalLayout_4,
                        "horizontalLayout_4");
    btnSkip3 = addButton(groupBox_3, horizontalLayout_4, "btnSkip3");
    horizontalSpacer_4 = addSpacer(horizontalLayout_4, 40, expanding);
    btnPrevious3 = addButton(groupBox_3, horizontalLayout_4, "btnPrevious3");
    horizontalSpacer_5 = addSpacer(horizontalLayout_4, 10, fixed);
    btnNext3 = addButton(groupBox_3, horizontalLayout_4, "btnNext3");

    page_4 = addPage(stackedWidget, "page_4");
    groupBox_4 = addRow(page_4, "groupBox_4", QRect(131, 257, 431, 41), horizontalLayout_5,
                        "horizontalLayout_5");
    btnSkip4 = addButton(groupBox_4, horizontalLayout_5, "btnSkip4");
    horizontalSpacer_6 = addSpacer(horizontalLayout_5, 40, expanding);
    btnPrevious4 = addButton(groupBox_4, horizontalLayout_5, "btnPrevious4");
    horizontalSpacer_7 = addSpacer(horizontalLayout_5, 10, fixed);
    btnNext4 = addButton(groupBox_4, horizontalLayout_5, "btnNext4");

    page_5 = addPage(stackedWidget, "page_5");
    groupBox_5 = addRow(page_5, "groupBox_5", QRect(151, 407, 311, 41), horizontalLayout_6,
                        "horizontalLayout_6");
    btnSkip5 = addButton(groupBox_5, horizontalLayout_6, "btnSkip5");
    horizontalSpacer_8 = addSpacer(horizontalLayout_6, 40, expanding);
    btnPrevious5 = addButton(groupBox_5, horizontalLayout_6, "btnPrevious5");
    horizontalSpacer_9 = addSpacer(horizontalLayout_6, 10, fixed);
    btnNext5 = addButton(groupBox_5, horizontalLayout_6, "btnNext5");

    page_6 = addPage(stackedWidget, "page_6");
    groupBox_6 = addRow(page_6, "groupBox_6", QRect(130, 260, 551, 41), horizontalLayout_7,
                        "horizontalLayout_7");
    horizontalSpacer_10 = addSpacer(horizontalLayout_7, 412, expanding);
    btnPrevious6 = addButton(groupBox_6, horizontalLayout_7, "btnPrevious6");
    horizontalSpacer_11 = addSpacer(horizontalLayout_7, 10, fixed);
    btnFinish = addButton(groupBox_6, horizontalLayout_7, "btnFinish");
    btnFinish->setFixedSize(62, 27);

    horizontalLayout->addWidget(stackedWidget);

    retranslateUi(form);
    stackedWidget->setCurrentIndex(0);
}

void wizard::retranslateUi(QWidget* form)
{
    form->setWindowTitle(QCoreApplication::translate("wizard", "Form"));
    const QString skip = QCoreApplication::translate("wizard", "skip");
    const QString next = QCoreApplication::translate("wizard", "next");
    const QString previous = QCoreApplication::translate("wizard", "previous");
    for (QGroupBox* box : {groupBox, gbxPage2, groupBox_3, groupBox_4, groupBox_5, groupBox_6})
        box->setTitle(QString());
    for (QPushButton* button : {btnSkip1, btnSkip2, btnSkip3, btnSkip4, btnSkip5})
        button->setText(skip);
    for (QPushButton* button : {btnNext1, btnNext2, btnNext3, btnNext4, btnNext5})
        button->setText(next);
    for (QPushButton* button : {btnPrevious2, btnPrevious3, btnPrevious4, btnPrevious5, btnPrevious6})
        button->setText(previous);
    btnFinish->setText(QCoreApplication::translate("wizard", "done"));
}

} // namespace Ui
