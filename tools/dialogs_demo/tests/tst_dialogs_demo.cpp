// Runs dialogs_demo --screenshots and checks what it saved: every expected
// screenshot is there, has the size the demo reported and the size its
// dialog must have, and is not blank.

#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Must match the demo's kMessageShots names plus six wizard pages for each of its three language
// tags, 24 names in all.
QStringList expectedShots()
{
    QStringList names = {"messagebox_plain", "messagebox_plain_dark", "messagebox_plain_zh_CN",
                         "messagebox_subtext", "messagebox_error", "messagebox_about"};
    for (const char* language : {"en", "zh_CN", "zh_TW"}) {
        for (int page = 1; page <= 6; ++page)
            names << QStringLiteral("wizard_%1_page%2").arg(QLatin1String(language)).arg(page);
    }
    return names;
}

// Share of the pixels that differ from the most common colour, and the number
// of distinct colours (anti-aliased text gives many).
struct Ink
{
    double share;
    int colours;
};

// Counts each pixel's colour; share is the fraction not in the most common colour, e.g. 9000
// background pixels out of 10000 give 0.1.
Ink inkOf(const QImage& image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    }
    int most = 0;
    for (int count : counts)
        most = qMax(most, count);
    const double total = double(image.width()) * image.height();
    return {(total - most) / total, counts.size()};
}

} // namespace

class tst_dialogs_demo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void screenshot_data();
    void screenshot();

private:
    QTemporaryDir m_dir;
    QHash<QString, QSize> m_reported;
};

// Runs the demo once for all rows, with a 60 s limit; on a nonzero exit the demo's stderr becomes
// the failure message.
void tst_dialogs_demo::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QProcess demo;
    demo.start(QCoreApplication::applicationDirPath() + "/dialogs_demo",
               {"--screenshots", m_dir.path()});
    QVERIFY(demo.waitForFinished(60000));
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QVERIFY2(demo.exitCode() == 0, demo.readAllStandardError().constData());

    // Capture 2 is the file stem without its folder and .png, which is the key each data row looks
    // up; captures 3 and 4 are the reported width and height.
    const QRegularExpression saved("^saved (.+)/([^/]+)\\.png (\\d+)x(\\d+)$");
    for (const QString& line : QString::fromUtf8(demo.readAllStandardOutput()).split('\n')) {
        const QRegularExpressionMatch match = saved.match(line);
        if (match.hasMatch())
            m_reported.insert(match.captured(2), QSize(match.captured(3).toInt(), match.captured(4).toInt()));
    }
}

void tst_dialogs_demo::screenshot_data()
{
    QTest::addColumn<QString>("name");
    for (const QString& name : expectedShots())
        QTest::newRow(qPrintable(name)) << name;
}

void tst_dialogs_demo::screenshot()
{
    QFETCH(QString, name);
    QVERIFY2(m_reported.contains(name), "the demo did not report it");
    const QImage shot(m_dir.filePath(name + ".png"));
    QVERIFY(!shot.isNull());
    // The file on disk must match the size the demo printed, which catches a stale or overwritten
    // file.
    QCOMPARE(shot.size(), m_reported.value(name));

    if (name.startsWith("wizard_"))
        QCOMPARE(shot.size(), QSize(1150, 700));
    else if (name == "messagebox_about")
        QCOMPARE(shot.size(), QSize(570, 170));
    else if (name == "messagebox_error")
        QCOMPARE(shot.size(), QSize(360, 168)); // the form's size: no text was set
    else
        QVERIFY(shot.width() >= 360 && shot.height() >= 160);

    const Ink ink = inkOf(shot);
    // Over 1% non-background pixels and at least 16 colours are needed, so a blank or
    // single-colour grab fails.
    QVERIFY2(ink.share > 0.01, qPrintable(QString::number(ink.share)));
    QVERIFY2(ink.colours >= 16, qPrintable(QString::number(ink.colours)));
}

// The test shows no widgets itself; the dialogs run in the separate demo process.
QTEST_GUILESS_MAIN(tst_dialogs_demo)
#include "tst_dialogs_demo.moc"
