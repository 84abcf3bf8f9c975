// The introduction wizard in real windows (under Xvfb), with the demo host's
// style sheet and page pictures linked in as the host resources.
#define QTEST_QPA_MOUSE_HANDLING

#include "qor_wizard.h"

#include <QFile>
#include <QGroupBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTranslator>
#include <QtTest>

namespace {

// These names match the wizard's table exactly, so they choose the "cs" and "ct" folders.
const char kSimplified[] = "qor_pellinmill_client_zh_CN.qm";
const char kTraditional[] = "qor_pellinmill_client_zh_TW.qm";

// Opens the protected event filter to the test.
class OpenWizard : public qor_wizard
{
public:
    using qor_wizard::qor_wizard;
    using qor_wizard::eventFilter;
};

QStackedWidget* pages(const QWidget& wizard)
{
    return wizard.findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
}

QPushButton* button(const QWidget& wizard, const QString& name)
{
    return wizard.findChild<QPushButton*>(name);
}

// Each page holds one group box, so the first found is that page's navigation row.
QRect rowOf(const QWidget& wizard, int page)
{
    const QWidget* pageWidget = wizard.findChild<QWidget*>(QStringLiteral("page_%1").arg(page));
    return pageWidget->findChild<QGroupBox*>()->geometry();
}

// Clicks "next" until the given page (1 to 6) is current.
void goToPage(QWidget& wizard, int page)
{
    // Page numbers start at 1, so the current index plus 1 is the current page. For example, going
    // from page 1 to page 4 clicks btnNext1, btnNext2 and btnNext3. A target at or before the
    // current page clicks nothing.
    for (int from = pages(wizard)->currentIndex() + 1; from < page; ++from)
        button(wizard, QStringLiteral("btnNext%1").arg(from))->click();
}

// Translates only "skip" and "done" in the "wizard" context. An empty answer leaves a text
// untranslated, so "next" stays in English.
class TableTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (qstrcmp(context, "wizard") != 0)
            return QString();
        if (qstrcmp(source, "skip") == 0)
            return QStringLiteral("跳过");
        if (qstrcmp(source, "done") == 0)
            return QStringLiteral("完成");
        return QString();
    }
    // A QTranslator with no file loaded calls itself empty; answering false lets this table stand
    // in for a loaded file.
    bool isEmpty() const override { return false; }
};

using Rows = QVector<QRect>;

// The geometries setupUi gives; "cs" keeps them all.
const Rows kFormRows = {QRect(608, 100, 381, 41), QRect(125, 350, 521, 41),
                        QRect(141, 270, 501, 41), QRect(131, 257, 431, 41),
                        QRect(151, 407, 311, 41), QRect(130, 260, 551, 41)};
// "ct" changes only page 3's row (new place and width 560) and page 5's (new place, form width
// 311).
const Rows kTraditionalRows = {kFormRows[0], kFormRows[1], QRect(100, 270, 560, 41),
                               kFormRows[3], QRect(164, 407, 311, 41), kFormRows[5]};
// "en" widens every row except page 5's and moves every row except page 6's. Heights stay at the
// form's 41.
const Rows kEnglishRows = {QRect(160, 100, 790, 41), QRect(125, 350, 650, 41),
                           QRect(131, 345, 770, 41), QRect(108, 261, 925, 41),
                           QRect(152, 494, 311, 41), QRect(130, 260, 875, 41)};

} // namespace

class tst_qor_wizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void shownWhenBuilt();
    void language_data();
    void language();
    void navigationStopsAtBothEnds();
    void closing_data();
    void closing();
    void doubleClickCountsOnce();
    void buttonsSwallowMovesAndDoubleClicks();
    void dragging_data();
    void dragging();
    void languageChangeRetranslates();
};

void tst_qor_wizard::initTestCase()
{
    // Without the host resources, the style sheet and picture checks below would fail for an
    // unrelated reason, so the whole run stops here.
    QVERIFY2(QFile::exists(":/qss/wizard.qss"), "host resources are not linked in");
}

void tst_qor_wizard::shownWhenBuilt()
{
    // The wizard is never shown here: the constructor shows it itself.
    qor_wizard wizard(QString::fromLatin1(kSimplified));
    QVERIFY(wizard.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    QVERIFY(wizard.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(wizard.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(wizard.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(wizard.objectName(), QStringLiteral("wizard"));
    // "Form" is the untranslated title that retranslateUi sets.
    QCOMPARE(wizard.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(wizard.size(), QSize(1150, 700));
    QCOMPARE(pages(wizard)->count(), 6);
    QCOMPARE(pages(wizard)->currentIndex(), 0);
    QCOMPARE(button(wizard, "btnNext1")->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(button(wizard, "btnSkip1")->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(button(wizard, "btnFinish")->size(), QSize(62, 27));
}

void tst_qor_wizard::language_data()
{
    QTest::addColumn<QString>("translationFile");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Rows>("rows");
    QTest::newRow("simplified") << kSimplified << "cs" << kFormRows;
    QTest::newRow("traditional") << kTraditional << "ct" << kTraditionalRows;
    QTest::newRow("english") << "qor_pellinmill_client_en.qm" << "en" << kEnglishRows;
    // An empty name and an unknown Chinese file both fall back to "en".
    QTest::newRow("empty") << "" << "en" << kEnglishRows;
    QTest::newRow("other chinese") << "qor_pellinmill_client_zh_HK.qm" << "en" << kEnglishRows;
}

// Each language picks its picture folder and places the rows on its pictures;
// every page shows its own picture.
void tst_qor_wizard::language()
{
    QFETCH(QString, translationFile);
    QFETCH(QString, folder);
    QFETCH(Rows, rows);
    qor_wizard wizard(translationFile);
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));

    QFile base(":/qss/wizard.qss");
    QVERIFY(base.open(QIODevice::ReadOnly));
    // The base sheet comes first, and the page rules are appended after it.
    QVERIFY(wizard.styleSheet().startsWith(QString::fromUtf8(base.readAll())));

    for (int page = 1; page <= 6; ++page) {
        QCOMPARE(rowOf(wizard, page), rows.at(page - 1));
        // The first arg fills both %1 placeholders with the page, and the second fills %2, which
        // rebuilds the wizard's own rule text.
        const QString rule = QStringLiteral("\nQWidget#wizard QWidget#page_%1{image: url(:/wizard/%2/s%1.png);}")
                                 .arg(page)
                                 .arg(folder);
        QVERIFY2(wizard.styleSheet().contains(rule), qPrintable(rule));

        // Pages are visited in increasing order, so goToPage only ever moves forward.
        goToPage(wizard, page);
        QCOMPARE(pages(wizard)->currentIndex(), page - 1);
        // The grab includes the buttons, so pixels are compared only at four points that lie away
        // from every row.
        const QImage shown = wizard.grab().toImage();
        const QImage picture(QStringLiteral(":/wizard/%1/s%2.png").arg(folder).arg(page));
        QCOMPARE(shown.size(), picture.size());
        // Away from the buttons the window is the picture itself.
        for (const QPoint& at : {QPoint(10, 10), QPoint(1140, 690), QPoint(575, 682), QPoint(300, 600)})
            QCOMPARE(shown.pixelColor(at).name(), picture.pixelColor(at).name());
    }
}

void tst_qor_wizard::navigationStopsAtBothEnds()
{
    qor_wizard wizard(QString::fromLatin1(kSimplified));
    QStackedWidget* stack = pages(wizard);

    // previous is called by name because the first page has no previous button.
    QVERIFY(QMetaObject::invokeMethod(&wizard, "previous"));
    QCOMPARE(stack->currentIndex(), 0);
    for (int page = 1; page <= 5; ++page) {
        button(wizard, QStringLiteral("btnNext%1").arg(page))->click();
        QCOMPARE(stack->currentIndex(), page);
    }
    // Likewise, the last page has no next button, so next is called directly to show that it stays
    // at index 5.
    QVERIFY(QMetaObject::invokeMethod(&wizard, "next"));
    QCOMPARE(stack->currentIndex(), 5);
    for (int page = 6; page >= 2; --page) {
        // Each page N's previous button returns to index N - 2, that is, page N - 1.
        button(wizard, QStringLiteral("btnPrevious%1").arg(page))->click();
        QCOMPARE(stack->currentIndex(), page - 2);
    }
    QVERIFY(QMetaObject::invokeMethod(&wizard, "previous"));
    QCOMPARE(stack->currentIndex(), 0);
}

void tst_qor_wizard::closing_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("closer"); // empty: close() on the window
    // One row per skip button on pages 1 to 5, then done on page 6, then a plain close() while on
    // page 3.
    for (int page = 1; page <= 5; ++page)
        QTest::addRow("skip on page %d", page) << page << QStringLiteral("btnSkip%1").arg(page);
    QTest::newRow("done") << 6 << "btnFinish";
    QTest::newRow("window closed") << 3 << "";
}

// Every way out closes the wizard and emits sigExit once per close.
void tst_qor_wizard::closing()
{
    QFETCH(int, page);
    QFETCH(QString, closer);
    qor_wizard wizard(QString::fromLatin1(kTraditional));
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    // The spy starts after construction, so only closes are counted.
    QSignalSpy exits(&wizard, &qor_wizard::sigExit);
    goToPage(wizard, page);

    auto closeOnce = [&] {
        if (closer.isEmpty())
            wizard.close();
        else
            QTest::mouseClick(button(wizard, closer), Qt::LeftButton);
    };
    closeOnce();
    QVERIFY(!wizard.isVisible());
    QCOMPARE(exits.count(), 1);

    // Showing the wizard again and closing it a second time checks that sigExit comes once per
    // close, not once per wizard.
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    closeOnce();
    QVERIFY(!wizard.isVisible());
    QCOMPARE(exits.count(), 2);
}

// What a widget receives of a double-click: press, release, double-click,
// release. The first click turns the page, so the events go to the button
// directly (through its event filters) rather than to whatever lies under
// the cursor on the next page.
void doubleClick(QWidget* target)
{
    const QPoint at = target->rect().center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                              QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        // Release events carry no held buttons, while press and double-click carry the left one,
        // as a real double-click does.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        // sendEvent delivers synchronously and through the target's event filters, so the wizard's
        // filter sees every event.
        QApplication::sendEvent(target, &event);
    }
}

void tst_qor_wizard::doubleClickCountsOnce()
{
    qor_wizard wizard(QString::fromLatin1(kSimplified));
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    // Each double-click must turn exactly one page: 0 to 1, 1 to 2, then 2 back to 1.
    doubleClick(button(wizard, "btnNext1"));
    QCOMPARE(pages(wizard)->currentIndex(), 1);
    doubleClick(button(wizard, "btnNext2"));
    QCOMPARE(pages(wizard)->currentIndex(), 2);
    doubleClick(button(wizard, "btnPrevious3"));
    QCOMPARE(pages(wizard)->currentIndex(), 1);
}

void tst_qor_wizard::buttonsSwallowMovesAndDoubleClicks()
{
    OpenWizard wizard(QString::fromLatin1(kSimplified));
    const QPointF at(2, 2);
    QMouseEvent move(QEvent::MouseMove, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent twice(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent press(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // btnFinish is in the wizard's watched list, so the filter answers for it even though the
    // constructor installs the filter only on the other buttons.
    for (const char* name : {"btnNext1", "btnPrevious6", "btnSkip5", "btnFinish"}) {
        QPushButton* watched = button(wizard, name);
        QVERIFY2(wizard.eventFilter(watched, &move), name);
        QVERIFY2(wizard.eventFilter(watched, &twice), name);
        // Presses pass through, otherwise the buttons could not be clicked.
        QVERIFY2(!wizard.eventFilter(watched, &press), name);
    }
    // Widgets outside the watched list keep their moves.
    QVERIFY(!wizard.eventFilter(pages(wizard), &move));
}

void tst_qor_wizard::dragging_data()
{
    QTest::addColumn<bool>("useMainWindow");
    QTest::addColumn<bool>("maximised");
    QTest::addColumn<QPoint>("mainMoves");
    QTest::addColumn<QPoint>("wizardMoves");
    // mainMoves and wizardMoves are the expected displacements after a drag of (40, 25). With a
    // main window set, only it moves; once it is maximised, nothing moves.
    QTest::newRow("wizard itself") << false << false << QPoint() << QPoint(40, 25);
    QTest::newRow("main window") << true << false << QPoint(40, 25) << QPoint();
    QTest::newRow("main window maximised") << true << true << QPoint() << QPoint();
}

void tst_qor_wizard::dragging()
{
    QFETCH(bool, useMainWindow);
    QFETCH(bool, maximised);
    QFETCH(QPoint, mainMoves);
    QFETCH(QPoint, wizardMoves);

    QWidget mainWindow;
    mainWindow.setGeometry(60, 60, 400, 300);
    if (maximised)
        mainWindow.showMaximized();
    else
        mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    QCOMPARE(mainWindow.isMaximized(), maximised);

    qor_wizard wizard(QString::fromLatin1(kSimplified));
    // The wizard is moved before exposure, so the start positions are read afterwards.
    wizard.move(20, 20);
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    if (useMainWindow)
        wizard.setMainWindow(&mainWindow);
    const QPoint mainStart = mainWindow.pos();
    const QPoint wizardStart = wizard.pos();

    // Grab the picture away from the buttons; release where the cursor is.
    const QPoint grip(30, 650);
    // The release point is fixed in global coordinates first, because the wizard itself may have
    // moved by the time of the release.
    const QPoint cursor = wizard.mapToGlobal(grip + QPoint(40, 25));
    QTest::mousePress(&wizard, Qt::LeftButton, {}, grip);
    QTest::mouseMove(&wizard, grip + QPoint(40, 25));
    QTest::mouseRelease(&wizard, Qt::LeftButton, {}, wizard.mapFromGlobal(cursor));

    QCOMPARE(mainWindow.pos(), mainStart + mainMoves);
    QCOMPARE(wizard.pos(), wizardStart + wizardMoves);
}

void tst_qor_wizard::languageChangeRetranslates()
{
    qor_wizard wizard(QString::fromLatin1(kSimplified));
    TableTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // The LanguageChange event from installTranslator arrives through the event loop, so
    // QTRY_COMPARE waits for the text to change.
    QTRY_COMPARE(button(wizard, "btnSkip3")->text(), QStringLiteral("跳过"));
    QCOMPARE(button(wizard, "btnFinish")->text(), QStringLiteral("完成"));
    QCOMPARE(button(wizard, "btnNext3")->text(), QStringLiteral("next"));
    QCoreApplication::removeTranslator(&translator);
    // Removing the translator brings another LanguageChange, and the source texts return.
    QTRY_COMPARE(button(wizard, "btnSkip3")->text(), QStringLiteral("skip"));
    QCOMPARE(button(wizard, "btnFinish")->text(), QStringLiteral("done"));
}

// Creates the application object that widget tests need and runs every private slot above as a
// test.
QTEST_MAIN(tst_qor_wizard)
#include "tst_qor_wizard.moc"
