// The message box in real windows (under Xvfb), with the demo host's style
// sheets and failure icon linked in as the host resources.
#define QTEST_QPA_MOUSE_HANDLING

#include "modal_driver.h"
#include "qor_messagebox_dialog.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTranslator>
#include <QtTest>

#include <ctime>

namespace {

// Returns once the monotonic clock (the one Qt's timers run on) is 200 to
// 240 ms into a half second. A coarse timer of a second started there has
// each of its first four timeouts rounded 50 ms early (it rounds towards the
// next half second by at most 5 %): the earliest end such a timer can give a
// countdown. Gives up after 5 s (a busy machine may keep missing the moment;
// the countdown then only ends later).
void waitForEarliestCoarsePhase()
{
    QElapsedTimer limit;
    limit.start();
    while (limit.elapsed() < 5000) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds into the current half second: tv_nsec / 1000000 gives 0 to 999 within the
        // second, and % 500 folds that to 0 to 499. For example, 723400000 ns gives 723 ms, then
        // 223, which is inside the window, so the function returns.
        const long intoHalfSecond = now.tv_nsec / 1000000 % 500;
        if (intoHalfSecond >= 200 && intoHalfSecond < 240)
            return;
        // A 1 ms nap keeps the polling fine enough to land in the 40 ms window without spinning
        // the CPU for up to 5 s.
        const timespec nap{0, 1000000};
        ::nanosleep(&nap, nullptr);
    }
}

// Gives an empty string when the resource cannot be opened. Callers check for non-empty text
// first, so two missing sheets cannot compare equal.
QString resourceText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// findChild searches all descendants by object name, not just direct children. The form's names
// ("label_icon", "label_2", ...) must match exactly.
QLabel* label(const QWidget& box, const char* name)
{
    return box.findChild<QLabel*>(QString::fromLatin1(name));
}

QPushButton* button(const QWidget& box, const char* name)
{
    return box.findChild<QPushButton*>(QString::fromLatin1(name));
}

// Translates a few form texts, as a client translation file would.
class TableTranslator : public QTranslator
{
public:
    // The key is "context/source"; the disambiguation and the plural count are ignored. An empty
    // result for any other key leaves that text untranslated, so only the four listed form texts
    // change.
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        const QString key = QString::fromLatin1(context) + QLatin1Char('/') + QString::fromUtf8(source);
        if (key == QLatin1String("MsgDlg/ok"))
            return QStringLiteral("确定");
        if (key == QLatin1String("MsgDlg/cancel"))
            return QStringLiteral("取消");
        if (key == QLatin1String("MsgDlg/Infomation"))
            return QStringLiteral("提示");
        if (key == QLatin1String("MsgDlg/text"))
            return QStringLiteral("正文");
        return QString();
    }
    // Reports itself as not empty, so installing it counts as installing a loaded translation and
    // the application sends LanguageChange to its widgets.
    bool isEmpty() const override { return false; }
};

// Records where the system's URL handler was asked to open something.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // URLs in the order the handler received them, one entry per call, so a duplicate call would
    // show as a second entry.
    QList<QUrl> opened;
public slots:
    // The slot name must match the "open" given to QDesktopServices::setUrlHandler, which calls it
    // by name with the URL.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// Each slot builds its own dialog on the stack, so no dialog state carries over between slots.
// Modal runs are driven through whenModalShown callbacks registered before exec().
class tst_qor_messagebox_dialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void baseState();
    void skinSheet_data();
    void skinSheet();
    void parentDefaultsToActiveModalWidget();
    void textFixesTheSize();
    void buttonSelection_data();
    void buttonSelection();
    void icons();
    void subTextLeavesOnlyTheCloseButton();
    void errorView();
    void aboutBox();
    void execResult_data();
    void execResult();
    void countdown_data();
    void countdown();
    void cancelDuringCountdown();
    void titleBarDragsTheDialog();
    void languageChangeKeepsCallerTexts();
};

void tst_qor_messagebox_dialog::initTestCase()
{
    // Checked once up front with a message, because skinSheet, errorView and the others compare
    // against these host resources and would otherwise fail with unclear differences.
    QVERIFY2(QFile::exists(":/qss/messageBox.qss"), "host resources are not linked in");
    QVERIFY(QFile::exists(":/image/logo.png"));
}

void tst_qor_messagebox_dialog::baseState()
{
    qor_messagebox_dialog box(true, nullptr);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));

    QCOMPARE(box.windowTitle(), QStringLiteral("Infomation"));
    QVERIFY(box.windowFlags().testFlag(Qt::FramelessWindowHint));
    // Masking with Qt::WindowType_Mask keeps only the window type bits, so the frameless and other
    // hint flags do not disturb the comparison with Qt::Dialog.
    QCOMPARE(box.windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    QVERIFY(box.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!box.windowIcon().isNull());
    QCOMPARE(box.minimumSize(), QSize(360, 160));

    // QVERIFY2 passes the object name as the failure message, so a failing loop step names the
    // label.
    for (const char* shown : {"label_icon", "label_title", "label_text"})
        QVERIFY2(label(box, shown)->isVisible(), shown);
    for (const char* hidden : {"label_title_ex", "label_2", "label_3", "label", "label_4", "label_5"})
        QVERIFY2(!label(box, hidden)->isVisible(), hidden);
    QVERIFY(!box.findChild<QGroupBox*>("groupBox_ex")->isVisible());
    QVERIFY(box.findChild<QGroupBox*>("groupBox_Title")->isVisible());
    QVERIFY(button(box, "btn_close")->isVisible());
    QCOMPARE(button(box, "btn_ok")->text(), QStringLiteral("ok"));
    QCOMPARE(button(box, "btn_cancel")->text(), QStringLiteral("cancel"));
    QCOMPARE(label(box, "label_text")->text(), QStringLiteral("text"));
}

// The skin flag picks the sheet: true gives messageBox.qss and false gives messageBox1.qss.
void tst_qor_messagebox_dialog::skinSheet_data()
{
    QTest::addColumn<bool>("skin");
    QTest::addColumn<QString>("sheet");
    QTest::newRow("styled") << true << ":/qss/messageBox.qss";
    QTest::newRow("other") << false << ":/qss/messageBox1.qss";
}

void tst_qor_messagebox_dialog::skinSheet()
{
    QFETCH(bool, skin);
    QFETCH(QString, sheet);
    qor_messagebox_dialog box(skin, nullptr);
    // Guards against both sides being empty, which would make the next comparison pass vacuously.
    QVERIFY(!resourceText(sheet).isEmpty());
    QCOMPARE(box.styleSheet(), resourceText(sheet));

    // Switching skins replaces the whole sheet.
    box.changeSkin(!skin);
    QCOMPARE(box.styleSheet(),
             resourceText(skin ? ":/qss/messageBox1.qss" : ":/qss/messageBox.qss"));

    // The one-argument constructor takes the styled skin.
    qor_messagebox_dialog styled(nullptr);
    QCOMPARE(styled.styleSheet(), resourceText(":/qss/messageBox.qss"));
}

void tst_qor_messagebox_dialog::parentDefaultsToActiveModalWidget()
{
    QWidget owner;
    qor_messagebox_dialog withParent(true, &owner);
    QCOMPARE(withParent.parentWidget(), &owner);

    qor_messagebox_dialog alone(true, nullptr);
    QCOMPARE(alone.parentWidget(), nullptr);

    QDialog modal;
    modal.setWindowModality(Qt::ApplicationModal);
    modal.show();
    QVERIFY(QTest::qWaitForWindowExposed(&modal));
    // Precondition: without an active modal widget, the null-parent checks below would prove
    // nothing.
    QCOMPARE(QApplication::activeModalWidget(), &modal);
    qor_messagebox_dialog overModal(nullptr);
    // Both the one-argument and the two-argument constructors fall back to the active modal widget
    // when the parent given is null.
    QCOMPARE(overModal.parentWidget(), &modal);
    qor_messagebox_dialog overModalSkinned(false, nullptr);
    QCOMPARE(overModalSkinned.parentWidget(), &modal);
}

void tst_qor_messagebox_dialog::textFixesTheSize()
{
    qor_messagebox_dialog box(true, nullptr);
    box.setTitle(QStringLiteral("Update remind"));
    box.setText(QStringLiteral("A much longer text than the form's placeholder, so that the dialog "
                               "has to grow to show all of it in one go."));
    // The fixed size constraint is already in place before show(). After showing, the minimum and
    // maximum sizes are equal, and the window takes exactly that size.
    QCOMPARE(box.layout()->sizeConstraint(), QLayout::SetFixedSize);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QCOMPARE(label(box, "label_title")->text(), QStringLiteral("Update remind"));
    QCOMPARE(box.minimumSize(), box.maximumSize());
    QCOMPARE(box.size(), box.minimumSize());

    QLabel* text = label(box, "label_text");
    QVERIFY(!text->openExternalLinks());
    box.setCanOpenLink(true);
    QVERIFY(text->openExternalLinks());
    box.setCanOpenLink(false);
    QVERIFY(!text->openExternalLinks());
}

// Only the exact names "ok" and "cancel" select a button. "OK", "close" and the empty string leave
// both buttons visible with their form texts.
void tst_qor_messagebox_dialog::buttonSelection_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("okChanges");
    QTest::addColumn<bool>("cancelChanges");
    QTest::newRow("ok") << "ok" << true << false;
    QTest::newRow("cancel") << "cancel" << false << true;
    QTest::newRow("other case") << "OK" << false << false;
    QTest::newRow("close") << "close" << false << false;
    QTest::newRow("empty") << "" << false << false;
}

void tst_qor_messagebox_dialog::buttonSelection()
{
    QFETCH(QString, which);
    QFETCH(bool, okChanges);
    QFETCH(bool, cancelChanges);
    qor_messagebox_dialog box(true, nullptr);
    // Visibility and text are changed with the same name, so each row checks that both calls pick
    // the same button.
    box.setButtonVisible(which, false);
    box.setButtonText(which, QStringLiteral("Later"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));

    QPushButton* ok = button(box, "btn_ok");
    QPushButton* cancel = button(box, "btn_cancel");
    QCOMPARE(ok->isVisible(), !okChanges);
    QCOMPARE(ok->text(), okChanges ? QStringLiteral("Later") : QStringLiteral("ok"));
    QCOMPARE(cancel->isVisible(), !cancelChanges);
    QCOMPARE(cancel->text(), cancelChanges ? QStringLiteral("Later") : QStringLiteral("cancel"));
    // None of the names reaches the close button: it stays visible and keeps its empty text.
    QVERIFY(button(box, "btn_close")->isVisible());
    QVERIFY(button(box, "btn_close")->text().isEmpty());

    box.setButtonVisible(which, true);
    QVERIFY(ok->isVisible());
    QVERIFY(cancel->isVisible());
}

void tst_qor_messagebox_dialog::icons()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A wide image is squeezed to 13 x 13: the aspect ratio is not kept.
    QImage wide(40, 10, QImage::Format_RGB32);
    wide.fill(Qt::red);
    const QString widePath = dir.filePath("wide.png");
    QVERIFY(wide.save(widePath));

    qor_messagebox_dialog box(true, nullptr);
    QLabel* icon = label(box, "label_icon");
    box.setIcon(widePath);
    // 40 x 10 scaled to 13 x 13. The centre pixel (6, 6) is still pure red, since the source is a
    // single flat colour.
    QCOMPARE(icon->pixmap(Qt::ReturnByValue).size(), QSize(13, 13));
    QCOMPARE(icon->pixmap(Qt::ReturnByValue).toImage().pixelColor(6, 6), QColor(Qt::red));

    // A path that does not load clears the previous icon rather than keeping it.
    box.setIcon(dir.filePath("missing.png"));
    QVERIFY(icon->pixmap(Qt::ReturnByValue).isNull());

    QPixmap blue(64, 64);
    blue.fill(Qt::blue);
    box.setIcon(QIcon(blue));
    QCOMPARE(icon->pixmap(Qt::ReturnByValue).size(), QSize(13, 13));

    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.setIconVisible(false);
    QVERIFY(!icon->isVisible());
    // Hiding the icon also hides both title labels. Showing it again brings back label_title but
    // not label_title_ex.
    QVERIFY(!label(box, "label_title")->isVisible());
    QVERIFY(!label(box, "label_title_ex")->isVisible());
    box.setIconVisible(true);
    QVERIFY(icon->isVisible());
    QVERIFY(label(box, "label_title")->isVisible());
}

void tst_qor_messagebox_dialog::subTextLeavesOnlyTheCloseButton()
{
    qor_messagebox_dialog box(true, nullptr);
    box.setText(QStringLiteral("Uploading"));
    box.setSubText(QStringLiteral("3 of 12 files sent"));
    QLabel* sub = label(box, "label_2");
    QCOMPARE(sub->text(), QStringLiteral("3 of 12 files sent"));
    // The sub text is indented by 24 px, wraps, and aligns left.
    QCOMPARE(sub->indent(), 24);
    QVERIFY(sub->wordWrap());
    QVERIFY(sub->alignment().testFlag(Qt::AlignLeft));
    QCOMPARE(box.layout()->sizeConstraint(), QLayout::SetFixedSize);

    bool buttonsHidden = false;
    // Runs once the modal dialog is shown inside exec(). It records the button state first and
    // then clicks close, which ends exec() with 0.
    whenModalShown([&](QDialog* shown) {
        buttonsHidden = !button(*shown, "btn_ok")->isVisible()
                        && !button(*shown, "btn_cancel")->isVisible() && sub->isVisible();
        button(*shown, "btn_close")->click();
    });
    QCOMPARE(box.exec(), 0);
    QVERIFY(buttonsHidden);
}

void tst_qor_messagebox_dialog::errorView()
{
    qor_messagebox_dialog box(true, nullptr);
    box.errShow(QStringLiteral("Upload failed"), QStringLiteral("scene.max"),
                QStringLiteral("refused"));
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));

    QVERIFY(!label(box, "label_title")->isVisible());
    QVERIFY(label(box, "label_title_ex")->isVisible());
    QCOMPARE(label(box, "label_title_ex")->text(), QStringLiteral("Upload failed"));
    QVERIFY(!label(box, "label_text")->isVisible());
    QVERIFY(box.findChild<QGroupBox*>("groupBox_ex")->isVisible());
    QCOMPARE(label(box, "label_text_ex1")->text(), QStringLiteral("scene.max"));
    QCOMPARE(label(box, "label_text_ex2")->text(), QStringLiteral("refused"));
    QVERIFY(!box.findChild<QGroupBox*>("groupBox")->isVisible());

    // The expected image is scaled the same way as the dialog's icon (13 x 13, aspect ignored,
    // fast transformation).
    const QImage expected = QPixmap(":/status-icon/failed.png")
                                .scaled(13, 13, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                                .toImage();
    // Converts to the expected image's pixel format first, so only pixel values decide the
    // comparison.
    QCOMPARE(label(box, "label_icon")->pixmap(Qt::ReturnByValue).toImage().convertToFormat(expected.format()), expected);
}

void tst_qor_messagebox_dialog::aboutBox()
{
    UrlRecorder recorder;
    // Routes every https URL opened through QDesktopServices to recorder.open instead of a
    // browser.
    QDesktopServices::setUrlHandler("https", &recorder, "open");

    // The ampersand and quotes in the link exercise HTML escaping: the label's rich text must
    // still read back as exactly this string.
    const QString link = QStringLiteral("https://www.kepcloud.test/about?a=1&b=\"2\"");
    qor_messagebox_dialog box(true, nullptr);
    box.aboutUs(QStringLiteral("3.2.1"), link);
    box.aboutUs(QStringLiteral("3.2.1"), link); // a second call does not open links twice
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));

    // The about view fixes the dialog at 570 x 170, whatever the text length.
    QCOMPARE(box.size(), QSize(570, 170));
    QCOMPARE(box.minimumSize(), box.maximumSize());
    QVERIFY(!button(box, "btn_ok")->isVisible());
    QVERIFY(!button(box, "btn_cancel")->isVisible());
    QCOMPARE(label(box, "label_title")->text(), QStringLiteral("About us"));
    QCOMPARE(label(box, "label_text")->text(),
             QStringLiteral("KEPCLOUD Render Farm For Effect, Version: 3.2.1\n"));
    QVERIFY(label(box, "label_text")->styleSheet().contains("font-size:13px"));
    QVERIFY(label(box, "label_3")->isVisible());
    QVERIFY(!label(box, "label_3")->text().isEmpty());
    for (const char* name : {"label", "label_4", "label_5", "label_2"})
        QVERIFY2(label(box, name)->isVisible(), name);
    QVERIFY(label(box, "label")->text().isEmpty());
    QVERIFY(label(box, "label_5")->text().isEmpty());

    QLabel* agreement = label(box, "label_4");
    QVERIFY(agreement->openExternalLinks());
    QVERIFY(agreement->text().contains("/cn/third_party_protocol/2337\""));
    QVERIFY(agreement->text().contains("text-decoration:none"));
    QVERIFY(agreement->text().contains("Third-party Agreement"));

    // The link is shown as its own text and opened by the system's URL handler.
    QLabel* site = label(box, "label_2");
    // With external links off, an activated link reaches the dialog's own linkActivated handling
    // rather than QLabel's.
    QVERIFY(!site->openExternalLinks());
    QTextDocument document;
    document.setHtml(site->text());
    QCOMPARE(document.toPlainText(), link);
    // Emitting the signal directly stands in for a click on the link.
    emit site->linkActivated(link);
    // Exactly one URL: after two aboutUs calls, one activation still opens the link only once.
    QCOMPARE(recorder.opened, QList<QUrl>{QUrl(link)});

    // The recorder is local, so the handler is removed before it is destroyed.
    QDesktopServices::unsetUrlHandler("https");
}

void tst_qor_messagebox_dialog::execResult_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    QTest::newRow("ok") << "btn_ok" << 1;
    QTest::newRow("cancel") << "btn_cancel" << 0;
    QTest::newRow("close button") << "btn_close" << 0;
    // Escape rejects the dialog, the same result as cancel and the close button.
    QTest::newRow("Escape") << "Escape" << 0;
}

void tst_qor_messagebox_dialog::execResult()
{
    QFETCH(QString, action);
    QFETCH(int, result);
    qor_messagebox_dialog box(true, nullptr);
    box.setText(QStringLiteral("Continue?"));
    whenModalShown([&](QDialog* shown) {
        if (action == QLatin1String("Escape"))
            QTest::keyClick(shown, Qt::Key_Escape);
        else
            shown->findChild<QPushButton*>(action)->click();
    });
    QCOMPARE(box.exec(), result);
    QVERIFY(!box.isVisible());
}

// A countdown of n seconds shows n + 1 labels, n down to 0. With ok hidden, the texts still change
// and the dialog still accepts.
void tst_qor_messagebox_dialog::countdown_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("okVisible");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("three seconds")
        << 3 << true << QStringList{"ok (3s)", "ok (2s)", "ok (1s)", "ok (0s)"};
    QTest::newRow("ok hidden") << 1 << false << QStringList{"ok (1s)", "ok (0s)"};
}

// The countdown shows n ... 0, then accepts; the next exec has none.
void tst_qor_messagebox_dialog::countdown()
{
    QFETCH(int, seconds);
    QFETCH(bool, okVisible);
    QFETCH(QStringList, shown);
    qor_messagebox_dialog box(true, nullptr);
    box.setText(QStringLiteral("This closes by itself."));
    box.setButtonVisible(QStringLiteral("ok"), okVisible);
    box.setAuotDelayCloseTime(seconds);
    QPushButton* ok = button(box, "btn_ok");

    QStringList seen;
    // Appends the ok button's text whenever it differs from the last entry, while the box is
    // shown. A repeated label is therefore recorded once, but each change is recorded.
    Sampler sampler([&] {
        if (box.isVisible() && (seen.isEmpty() || seen.last() != ok->text()))
            seen << ok->text();
    });
    // Starting in the phase where the coarse timer ends earliest tests the lower bound below in
    // its tightest case.
    waitForEarliestCoarsePhase();
    QElapsedTimer clock; // the countdown starts within exec()
    clock.start();
    QCOMPARE(box.exec(), 1);
    const qint64 elapsed = clock.nsecsElapsed();
    QCOMPARE(seen, shown);
    QCOMPARE(ok->text(), QStringLiteral("ok"));
    // n + 1 ticks of a second. A coarse timer may end each tick up to 5 %
    // early, the roundings adding up from tick to tick, after cutting its
    // first timeout to the millisecond.
    const qint64 earliest = (seconds + 1) * 950 * qint64(1000000) - 1000000;
    QVERIFY2(elapsed >= earliest, qPrintable(QStringLiteral("%1 ns").arg(elapsed)));

    seen.clear();
    // 1.3 s is longer than one tick, so a countdown left over from the first exec would have
    // changed the text before the reject.
    QTimer::singleShot(1300, &box, &QDialog::reject);
    QCOMPARE(box.exec(), 0);
    QCOMPARE(seen, QStringList{"ok"});
}

void tst_qor_messagebox_dialog::cancelDuringCountdown()
{
    qor_messagebox_dialog box(true, nullptr);
    box.setText(QStringLiteral("Update now?"));
    box.setButtonText(QStringLiteral("ok"), QStringLiteral("Update"));
    box.setAuotDelayCloseTime(3);
    QPushButton* ok = button(box, "btn_ok");

    Sampler canceller([&] {
        // Cancels partway through, once the text reaches "Update (2s)". The caller's button text
        // is the prefix of every countdown label.
        if (box.isVisible() && ok->text() == QLatin1String("Update (2s)"))
            button(box, "btn_cancel")->click();
    });
    QCOMPARE(box.exec(), 0);
    // Stopped before the next exec so that it cannot click cancel again.
    canceller.stop();
    // After cancelling, the caller's text comes back without the countdown suffix.
    QCOMPARE(ok->text(), QStringLiteral("Update"));

    // The interrupted countdown is used up: the next exec waits for the user.
    QStringList seen;
    Sampler sampler([&] {
        if (box.isVisible() && !seen.contains(ok->text()))
            seen << ok->text();
    });
    // Clicked after 1.3 s, more than one tick, so a restarted countdown would have shown "Update
    // (3s)" first.
    QTimer::singleShot(1300, ok, &QPushButton::click);
    QCOMPARE(box.exec(), 1);
    QCOMPARE(seen, QStringList{"Update"});
}

void tst_qor_messagebox_dialog::titleBarDragsTheDialog()
{
    qor_messagebox_dialog box(true, nullptr);
    box.setText(QStringLiteral("Drag me"));
    box.move(200, 200);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    auto* title = box.findChild<QGroupBox*>("groupBox_Title");
    QPushButton* close = button(box, "btn_close");

    // Pressing the close button and moving does not move the dialog, and
    // releasing away from the button does not close it.
    const QPoint start = box.pos();
    // Positions are local to the close button, so the press and release land on it regardless of
    // where the dialog sits.
    const QPoint onClose = close->rect().center();
    QTest::mousePress(close, Qt::LeftButton, {}, onClose);
    QTest::mouseMove(close, onClose + QPoint(-40, 10));
    QTest::mouseRelease(close, Qt::LeftButton, {}, onClose + QPoint(-40, 10));
    QCOMPARE(box.pos(), start);
    QVERIFY(box.isVisible());

    // Moves on the close button and on the dialog are swallowed, nothing else.
    QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The filter returns true for mouse moves on the close button and on the dialog itself. A
    // press on the button and a move on the title bar pass through.
    QVERIFY(box.eventFilter(close, &move));
    QVERIFY(box.eventFilter(&box, &move));
    QVERIFY(!box.eventFilter(close, &press));
    QVERIFY(!box.eventFilter(title, &move));

    // Pressing on the title bar and moving drags the dialog by the same amount;
    // the release comes where the cursor is (on the moved dialog).
    const QPoint grip(title->width() - 80, title->height() / 2);
    const QPoint cursor = title->mapToGlobal(grip + QPoint(30, 15));
    QTest::mousePress(title, Qt::LeftButton, {}, grip);
    QTest::mouseMove(title, grip + QPoint(30, 15));
    QCOMPARE(box.pos(), start + QPoint(30, 15));
    // The title bar moved with the dialog, so the cursor's global position is mapped back into the
    // title bar's new local coordinates for the release.
    QTest::mouseRelease(title, Qt::LeftButton, {}, title->mapFromGlobal(cursor));
    QCOMPARE(box.pos(), start + QPoint(30, 15));
}

void tst_qor_messagebox_dialog::languageChangeKeepsCallerTexts()
{
    qor_messagebox_dialog box(true, nullptr);
    box.setTitle(QStringLiteral("Update remind"));
    box.setText(QStringLiteral("A new version is available."));
    box.setButtonText(QStringLiteral("cancel"), QStringLiteral("Later"));

    TableTranslator translator;
    // Installing the translator sends LanguageChange through the event loop, so the first check
    // uses QTRY_COMPARE to wait for it.
    QCoreApplication::installTranslator(&translator);
    QTRY_COMPARE(box.windowTitle(), QStringLiteral("提示"));
    QCOMPARE(button(box, "btn_ok")->text(), QStringLiteral("确定"));
    // Text the caller set survives retranslation, while ok still had its form text and takes the
    // translation.
    QCOMPARE(button(box, "btn_cancel")->text(), QStringLiteral("Later"));
    QCOMPARE(label(box, "label_title")->text(), QStringLiteral("Update remind"));
    QCOMPARE(label(box, "label_text")->text(), QStringLiteral("A new version is available."));

    // A dialog whose text is still the form's follows the language too.
    qor_messagebox_dialog untouched(true, nullptr);
    // Built after installation, this dialog gets the translated form text at construction.
    QCOMPARE(label(untouched, "label_text")->text(), QStringLiteral("正文"));

    QCoreApplication::removeTranslator(&translator);
    QTRY_COMPARE(box.windowTitle(), QStringLiteral("Infomation"));
    QCOMPARE(button(box, "btn_ok")->text(), QStringLiteral("ok"));
    // Removing the translator sends LanguageChange again, so both dialogs return to the source
    // texts once the event is delivered.
    QTRY_COMPARE(label(untouched, "label_text")->text(), QStringLiteral("text"));
}

// Creates the application object and runs every private slot, with data rows, in declaration
// order.
QTEST_MAIN(tst_qor_messagebox_dialog)
#include "tst_qor_messagebox_dialog.moc"
