/*
 * Builds a frameless six-page introduction wizard and skins it for the client's language. The
 * constructor runs setupUi, then changeSkin. changeSkin maps the translation file name to a
 * picture folder, moves or widens that folder's navigation rows, and sets a style sheet made of
 * the base sheet plus one picture rule per page. The next, previous, skip and finish buttons turn
 * pages or close the window, and every close emits sigExit. Presses and moves on the window's
 * background drag either the window given to setMainWindow or the wizard itself.
 */
#include "qor_wizard.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>

namespace {

const char kBaseSheet[] = ":/qss/wizard.qss";
// The leading newline keeps each rule on its own line after the base sheet. %1 and %3 take the
// page number and %2 the folder, so page 3 in "ct" gives "QWidget#wizard QWidget#page_3{image:
// url(:/wizard/ct/s3.png);}".
const char kPageRule[] = "\nQWidget#wizard QWidget#page_%1{image: url(:/wizard/%2/s%3.png);}";

// Picture folder by the client's translation file; any other name: "en".
struct LanguageFolder
{
    const char* translationFile;
    const char* folder;
};

// Names are compared whole and case-sensitively, so "qor_pellinmill_client_zh_HK.qm" or an empty
// name falls back to "en".
const LanguageFolder kFolders[] = {
    {"qor_pellinmill_client_zh_CN.qm", "cs"},
    {"qor_pellinmill_client_zh_TW.qm", "ct"},
};
const char kDefaultFolder[] = "en";

// Where a folder's pictures want a navigation row: a new place and/or a fixed
// width. The "cs" pictures fit the form's own places.
const QPoint kKeepPlace(-1, -1);
const int kKeepWidth = 0;

struct RowPlacement
{
    const char* folder;
    // A pointer to a Ui::wizard member, applied to the wizard's ui in changeSkin to reach that
    // page's group box.
    QGroupBox* Ui::wizard::*box;
    QPoint place;
    int width;
};

// Only the rows listed for the chosen folder change. For example, "ct" moves groupBox_3 to (100,
// 270) and fixes its width at 560, and the form's height of 41 stays.
const RowPlacement kPlacements[] = {
    {"ct", &Ui::wizard::groupBox_3, QPoint(100, 270), 560},
    {"ct", &Ui::wizard::groupBox_5, QPoint(164, 407), kKeepWidth},
    {"en", &Ui::wizard::groupBox, QPoint(160, 100), 790},
    {"en", &Ui::wizard::gbxPage2, QPoint(125, 350), 650},
    {"en", &Ui::wizard::groupBox_3, QPoint(131, 345), 770},
    {"en", &Ui::wizard::groupBox_4, QPoint(108, 261), 925},
    {"en", &Ui::wizard::groupBox_5, QPoint(152, 494), kKeepWidth},
    {"en", &Ui::wizard::groupBox_6, kKeepPlace, 875},
};

// A linear search of kFolders; the first exact match wins.
QString folderFor(const QString& translationFile)
{
    for (const LanguageFolder& entry : kFolders) {
        if (translationFile == QLatin1String(entry.translationFile))
            return QString::fromLatin1(entry.folder);
    }
    return QString::fromLatin1(kDefaultFolder);
}

} // namespace

qor_wizard::qor_wizard(QString language, QWidget* parent)
    : QWidget(parent)
    , dragOffset(0, 0)
    , mainWindow(nullptr)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);
    // setupUi has to come before changeSkin, which reads the group boxes and the page count that
    // it creates.
    ui.setupUi(this);
    changeSkin(language);
    ui.stackedWidget->setCurrentIndex(0);

    // Only pages 1 to 5 have a next button and only pages 2 to 6 a previous one, so each list
    // holds five buttons.
    for (QPushButton* button : {ui.btnNext1, ui.btnNext2, ui.btnNext3, ui.btnNext4, ui.btnNext5}) {
        connect(button, &QPushButton::clicked, this, &qor_wizard::next);
        watchedButtons.append(button);
        button->installEventFilter(this);
    }
    for (QPushButton* button : {ui.btnPrevious2, ui.btnPrevious3, ui.btnPrevious4,
                                ui.btnPrevious5, ui.btnPrevious6}) {
        connect(button, &QPushButton::clicked, this, &qor_wizard::previous);
        watchedButtons.append(button);
        button->installEventFilter(this);
    }
    for (QPushButton* button : {ui.btnSkip1, ui.btnSkip2, ui.btnSkip3, ui.btnSkip4, ui.btnSkip5}) {
        // Skipping closes the window, and closeEvent then emits sigExit.
        connect(button, &QPushButton::clicked, this, &QWidget::close);
        watchedButtons.append(button);
        button->installEventFilter(this);
    }
    watchedButtons.append(ui.btnFinish);
    connect(ui.btnFinish, &QPushButton::clicked, this, &QWidget::close);

    // Constructing the wizard already shows it; callers do not call show().
    show();
}

qor_wizard::~qor_wizard() = default;

void qor_wizard::setMainWindow(QWidget* window)
{
    mainWindow = window;
}

void qor_wizard::next()
{
    const int index = ui.stackedWidget->currentIndex();
    // On the last page (index count - 1) or with no current page (-1) nothing changes.
    if (index >= 0 && index < ui.stackedWidget->count() - 1)
        ui.stackedWidget->setCurrentIndex(index + 1);
}

void qor_wizard::previous()
{
    const int index = ui.stackedWidget->currentIndex();
    // On the first page nothing changes, so previous never goes below index 0.
    if (index > 0 && index < ui.stackedWidget->count())
        ui.stackedWidget->setCurrentIndex(index - 1);
}

void qor_wizard::changeSkin(QString strLanguage)
{
    const QString folder = folderFor(strLanguage);
    for (const RowPlacement& row : kPlacements) {
        if (folder != QLatin1String(row.folder))
            continue;
        QGroupBox* box = ui.*row.box;
        // kKeepPlace and kKeepWidth are sentinels that leave the form's place or width unchanged.
        if (row.place != kKeepPlace)
            box->move(row.place);
        if (row.width != kKeepWidth)
            box->setFixedWidth(row.width);
    }

    QString sheet;
    QFile base(QString::fromLatin1(kBaseSheet));
    if (base.open(QIODevice::ReadOnly))
        sheet = QString::fromUtf8(base.readAll());
    // Pages are numbered from 1 to match the page_N object names and the sN.png pictures, so six
    // pages give six rules.
    for (int page = 1; page <= ui.stackedWidget->count(); ++page) {
        const QString number = QString::number(page);
        sheet += QString::fromLatin1(kPageRule).arg(number, folder, number);
    }
    // Replaces the whole sheet; if the base sheet cannot be read, only the page rules are set.
    setStyleSheet(sheet);
}

bool qor_wizard::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // Swallowing the double-click stops the button from taking it as a second press, so a
    // double-click on next turns just one page. qobject_cast yields null for non-widgets, and null
    // is never in the list.
    if ((type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove)
        && watchedButtons.contains(qobject_cast<QWidget*>(watched))) {
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void qor_wizard::mousePressEvent(QMouseEvent* event)
{
    // Stores the cursor's offset from the dragged window's corner. For example, a press at global
    // (100, 700) with the window at (20, 20) gives (80, 680).
    QWidget* dragged = mainWindow ? mainWindow : this;
    dragOffset = event->globalPos() - dragged->pos();
}

void qor_wizard::mouseMoveEvent(QMouseEvent* event)
{
    QWidget* dragged = mainWindow ? mainWindow : this;
    // A maximised window stays put.
    if (dragged->isMaximized())
        return;
    // Keeps the press offset: a cursor now at (140, 725) puts the window at (60, 45), a move of
    // (40, 25).
    dragged->move(event->globalPos() - dragOffset);
}

void qor_wizard::closeEvent(QCloseEvent* event)
{
    emit sigExit();
    event->accept();
}

void qor_wizard::changeEvent(QEvent* event)
{
    // Installing or removing an application translator delivers LanguageChange, and the button
    // texts are then fetched again.
    if (event->type() == QEvent::LanguageChange)
        ui.retranslateUi(this);
}
