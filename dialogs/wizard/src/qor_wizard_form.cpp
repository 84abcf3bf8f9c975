/*
 * Creates the widgets of the Ui::wizard form. A margin-less layout fills the form with a stacked
 * widget of six pages, page_1 to page_6. Each page has no layout, only one title-less group box at
 * a fixed geometry holding a horizontal row of buttons and spacers. Page 1 has skip and next,
 * pages 2 to 5 add previous between them, and page 6 has previous and done. The object names are
 * what the wizard's style sheet selectors and the tests look up. retranslateUi sets every text;
 * setupUi calls it once, and the wizard calls it again on a language change.
 */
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

// The page is created without a parent; addWidget makes the stack its owner. Call order sets the
// indexes, so page_1 is index 0.
QWidget* addPage(QStackedWidget* stack, const QString& name)
{
    auto* page = new QWidget();
    page->setObjectName(name);
    stack->addWidget(page);
    return page;
}

// The navigation row of a page: a title-less group box at a fixed place.
QGroupBox* addRow(QWidget* page, const QString& name, const QRect& place, QHBoxLayout*& layout,
                  const QString& layoutName)
{
    // The page has no layout, so setGeometry gives the box's absolute place on it.
    auto* box = new QGroupBox(page);
    box->setObjectName(name);
    box->setGeometry(place);
    // Built on the box, the layout arranges the box's buttons and spacers. It is handed back
    // through the reference so that the form member holds it.
    layout = new QHBoxLayout(box);
    layout->setObjectName(layoutName);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    return box;
}

QPushButton* addButton(QGroupBox* box, QHBoxLayout* layout, const QString& name)
{
    auto* button = new QPushButton(box);
    button->setObjectName(name);
    layout->addWidget(button);
    return button;
}

QSpacerItem* addSpacer(QHBoxLayout* layout, int width, QSizePolicy::Policy policy)
{
    // The height of 20 and the vertical Minimum policy keep the spacer from affecting the row's
    // height. An Expanding spacer takes the spare width and pushes the later buttons to the right
    // end, while a Fixed one keeps a gap of exactly its width.
    auto* spacer = new QSpacerItem(width, 20, policy, QSizePolicy::Minimum);
    layout->addItem(spacer);
    return spacer;
}

// Pages 2 to 5: skip, expanding spacer, previous, 10-pixel gap, next.
void addMiddlePage(QStackedWidget* stack, int number, const QString& boxName, const QRect& place,
                   int skipGap, QWidget*& page, QGroupBox*& box, QHBoxLayout*& layout,
                   QPushButton*& skip, QSpacerItem*& spacer, QPushButton*& previous,
                   QSpacerItem*& gap, QPushButton*& next)
{
    // Each created object is handed back through the reference parameters. The row's layout is
    // named one past the page number, so page 3 gets horizontalLayout_4.
    const QString n = QString::number(number);
    page = addPage(stack, QStringLiteral("page_") + n);
    box = addRow(page, boxName, place, layout,
                 QStringLiteral("horizontalLayout_%1").arg(number + 1));
    skip = addButton(box, layout, QStringLiteral("btnSkip") + n);
    spacer = addSpacer(layout, skipGap, QSizePolicy::Expanding);
    previous = addButton(box, layout, QStringLiteral("btnPrevious") + n);
    gap = addSpacer(layout, 10, QSizePolicy::Fixed);
    next = addButton(box, layout, QStringLiteral("btnNext") + n);
}

} // namespace

namespace Ui {

void wizard::setupUi(QWidget* form)
{
    // "wizard" is the name the style sheet rules select with QWidget#wizard.
    form->setObjectName(QStringLiteral("wizard"));
    form->resize(1150, 700);
    // The form starts with no sheet; the wizard's changeSkin sets the real one afterwards.
    form->setStyleSheet(QString());

    horizontalLayout = new QHBoxLayout(form);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(form);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));

    const auto expanding = QSizePolicy::Expanding;
    const auto fixed = QSizePolicy::Fixed;

    page_1 = addPage(stackedWidget, QStringLiteral("page_1"));
    // The place suits the "cs" pictures; changeSkin moves this box to (160, 100) with a width of
    // 790 for "en".
    groupBox = addRow(page_1, QStringLiteral("groupBox"), QRect(608, 100, 381, 41),
                      horizontalLayout_2, QStringLiteral("horizontalLayout_2"));
    btnSkip1 = addButton(groupBox, horizontalLayout_2, QStringLiteral("btnSkip1"));
    btnSkip1->setCursor(QCursor(Qt::PointingHandCursor));
    // 254 is only the spacer's preferred width; being Expanding, it grows so that skip sits at the
    // left and next at the right.
    horizontalSpacer = addSpacer(horizontalLayout_2, 254, expanding);
    btnNext1 = addButton(groupBox, horizontalLayout_2, QStringLiteral("btnNext1"));
    btnNext1->setCursor(QCursor(Qt::PointingHandCursor));

    // Page 2's skip spacer prefers 320 pixels, while pages 3 to 5 prefer 40. Every middle page
    // keeps a fixed 10-pixel gap between previous and next.
    addMiddlePage(stackedWidget, 2, QStringLiteral("gbxPage2"), QRect(125, 350, 521, 41), 320,
                  page_2, gbxPage2, horizontalLayout_3, btnSkip2, horizontalSpacer_2,
                  btnPrevious2, horizontalSpacer_3, btnNext2);
    addMiddlePage(stackedWidget, 3, QStringLiteral("groupBox_3"), QRect(141, 270, 501, 41), 40,
                  page_3, groupBox_3, horizontalLayout_4, btnSkip3, horizontalSpacer_4,
                  btnPrevious3, horizontalSpacer_5, btnNext3);
    addMiddlePage(stackedWidget, 4, QStringLiteral("groupBox_4"), QRect(131, 257, 431, 41), 40,
                  page_4, groupBox_4, horizontalLayout_5, btnSkip4, horizontalSpacer_6,
                  btnPrevious4, horizontalSpacer_7, btnNext4);
    addMiddlePage(stackedWidget, 5, QStringLiteral("groupBox_5"), QRect(151, 407, 311, 41), 40,
                  page_5, groupBox_5, horizontalLayout_6, btnSkip5, horizontalSpacer_8,
                  btnPrevious5, horizontalSpacer_9, btnNext5);

    page_6 = addPage(stackedWidget, QStringLiteral("page_6"));
    // The last page has no skip: the spacer comes first, so previous and done sit at the right
    // end.
    groupBox_6 = addRow(page_6, QStringLiteral("groupBox_6"), QRect(130, 260, 551, 41),
                        horizontalLayout_7, QStringLiteral("horizontalLayout_7"));
    horizontalSpacer_10 = addSpacer(horizontalLayout_7, 412, expanding);
    btnPrevious6 = addButton(groupBox_6, horizontalLayout_7, QStringLiteral("btnPrevious6"));
    horizontalSpacer_11 = addSpacer(horizontalLayout_7, 10, fixed);
    btnFinish = addButton(groupBox_6, horizontalLayout_7, QStringLiteral("btnFinish"));
    // Done alone gets a fixed size of 62 by 27; the other buttons take their size from the row.
    btnFinish->setFixedSize(62, 27);

    // The stack goes into the form's layout only once all six pages are in it.
    horizontalLayout->addWidget(stackedWidget);

    // Texts are set last because the buttons must exist first.
    retranslateUi(form);
    stackedWidget->setCurrentIndex(0);
}

// Every text comes from the "wizard" context. With no translation, translate returns the source
// text, so "skip", "next", "previous" and "done" show as they are.
void wizard::retranslateUi(QWidget* form)
{
    form->setWindowTitle(QCoreApplication::translate("wizard", "Form"));
    const QString skip = QCoreApplication::translate("wizard", "skip");
    const QString next = QCoreApplication::translate("wizard", "next");
    const QString previous = QCoreApplication::translate("wizard", "previous");
    // Emptying each title leaves the rows as bare frames over the page pictures.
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
