// A caller of the library as the other deliverables are: this program links
// the shared library alone (no host resources, no private code), builds the
// dialog as an automatic object, runs it and lets it go out of scope.

#include "modal_driver.h"
#include "qor_messagebox.h"
#include "qor_messagebox_dialog.h"

#include <QPushButton>
#include <QtTest>

class tst_qor_messagebox_caller : public QObject
{
    Q_OBJECT

private slots:
    void updatePrompt_data();
    void updatePrompt();
    void failedDownload();
    void withoutHostResources();
    void emptyClass();
};

void tst_qor_messagebox_caller::updatePrompt_data()
{
    QTest::addColumn<QString>("press");
    QTest::addColumn<int>("result");
    QTest::newRow("agrees") << "btn_ok" << 1;
    QTest::newRow("declines") << "btn_cancel" << 0;
    QTest::newRow("closes") << "btn_close" << 0;
}

// As the intranet client asks whether to update.
void tst_qor_messagebox_caller::updatePrompt()
{
    QFETCH(QString, press);
    QFETCH(int, result);
    bool bothButtons = false;
    whenModalShown([&](QDialog* shown) {
        bothButtons = shown->findChild<QPushButton*>("btn_ok")->isVisible()
                      && shown->findChild<QPushButton*>("btn_cancel")->isVisible();
        shown->findChild<QPushButton*>(press)->click();
    });
    int answer = -1;
    {
        qor_messagebox_dialog box(true, nullptr);
        box.setTitle(QStringLiteral("Update remind"));
        box.setText(QStringLiteral("need update"));
        box.setButtonVisible(QStringLiteral("ok"), true);
        box.setButtonVisible(QStringLiteral("cancel"), true);
        answer = box.exec();
    }
    QCOMPARE(answer, result);
    QVERIFY(bothButtons);
}

// As the update widget reports a failed download: only "ok" is offered.
void tst_qor_messagebox_caller::failedDownload()
{
    QWidget host;
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    bool onlyOk = false;
    QWidget* parent = nullptr;
    whenModalShown([&](QDialog* shown) {
        onlyOk = shown->findChild<QPushButton*>("btn_ok")->isVisible()
                 && !shown->findChild<QPushButton*>("btn_cancel")->isVisible();
        parent = shown->parentWidget();
        shown->findChild<QPushButton*>("btn_ok")->click();
    });
    {
        qor_messagebox_dialog box(&host);
        box.setText(QStringLiteral("The download failed."));
        box.setButtonVisible(QStringLiteral("cancel"), false);
        QCOMPARE(box.exec(), 1);
    }
    QVERIFY(onlyOk);
    QCOMPARE(parent, &host);
    QVERIFY(host.findChildren<QDialog*>().isEmpty());
}

// Without the host's style sheets the dialog keeps whatever sheet it has.
void tst_qor_messagebox_caller::withoutHostResources()
{
    qor_messagebox_dialog box(true, nullptr);
    QVERIFY(box.styleSheet().isEmpty());
    const QString own = QStringLiteral("QLabel{color:#123456;}");
    box.setStyleSheet(own);
    box.changeSkin(true);
    QCOMPARE(box.styleSheet(), own);
    box.changeSkin(false);
    QCOMPARE(box.styleSheet(), own);

    // The library's own logo is there all the same.
    QVERIFY(!box.windowIcon().isNull());
    QCOMPARE(box.windowIcon().availableSizes().value(0), QSize(128, 128));
}

void tst_qor_messagebox_caller::emptyClass()
{
    qor_messagebox first;
    const qor_messagebox second;
    qor_messagebox& same = (first = second);
    QCOMPARE(&same, &first);
}

QTEST_MAIN(tst_qor_messagebox_caller)
#include "tst_qor_messagebox_caller.moc"
