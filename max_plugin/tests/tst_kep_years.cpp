// The builds for host versions 2012 to 2026: the profile table, what each
// library reports to the host, and the job folder rule.

#include "kep_test_text.h"
#include "profiles.h"
#include "submission.h"

#include "minwin_host.h"

#include <QtTest>

class TestKepYears : public QObject
{
    Q_OBJECT

private slots:
    void profilesDump();
    void libraries_data();
    void libraries();
    void jobFolder_data();
    void jobFolder();
    void legacyMenus_data();
    void legacyMenus();
};

namespace {

// One year's expected values: the version, the class id as two words separated by a space, and the
// class name.
struct Row {
    int year;
    const char *version;
    const char *classId;
    const char *className;
};

// Fifteen rows in year order; profilesDump matches them to the tool's output lines by position, so
// both the count and the order matter.
const Row kRows[] = {
    {2012, "0x36B02600", "0x4CEB29D2 0x4A0F500A", "KEP_Rendering_2012"},
    {2013, "0x3A982800", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2014, "0x3E802A00", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2015, "0x42682C00", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2016, "0x46502E00", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2017, "0x4A383000", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2018, "0x4E203200", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2019, "0x52083400", "0x2E87AC90 0x85FBF488", "KEP_Rendering"},
    {2020, "0x55F03700", "0x72F4129D 0x8D4CFEC8", "KEP_Rendering_2020"},
    {2021, "0x59D83900", "0x92E04770 0x337202D3", "KEP_Rendering_2021"},
    {2022, "0x5DC03C00", "0x92E04770 0x337202D3", "KEP_Rendering_2022"},
    {2023, "0x61A83E00", "0x92E04770 0x337202D3", "KEP_Rendering_2023"},
    {2024, "0x65904000", "0x974E9F69 0x4F1324FE", "KEP_Rendering_2024"},
    {2025, "0x69784200", "0x485C2835 0x70747835", "KEP_Rendering_2025"},
    {2026, "0x6D604400", "0x485C2835 0x70747835", "KEP_Rendering_2026"},
};

} // namespace

void TestKepYears::profilesDump()
{
    QProcess dump;
    // QOR_BINARY_DIR is a compile-time string that is joined to the program path; the tool prints
    // one profile per line.
    dump.start(QOR_BINARY_DIR "/bin/max_profiles_dump", QStringList());
    QVERIFY(dump.waitForFinished(30000));
    // Empty lines, including the one after the final newline, are dropped before the count.
    const QStringList lines = QString::fromUtf8(dump.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 15);
    const char *menus[] = {"legacy, 2012 variant", "legacy, removed at destruction", "legacy, kept at destruction", "CUI"};
    for (int i = 0; i < 15; ++i) {
        const Row &r = kRows[i];
        // The dump separates the two class id words with ", ", while the table uses a single
        // space.
        const QString classId = QString(r.classId).replace(" ", ", ");
        // By year: 2012 has its own variant, 2013 to 2019 remove the menu at destruction, 2020 to
        // 2024 keep it, and later years use CUI; e.g. 2020 fails "<= 2019" and passes "<= 2024",
        // so it gets "kept".
        const char *menu = r.year == 2012 ? menus[0] : r.year <= 2019 ? menus[1] : r.year <= 2024 ? menus[2] : menus[3];
        // The script features grow by year: 2019 already logs quiet errors but has no "script
        // source", which starts with 2022.
        const char *script = r.year == 2012 ? "narrow text, quiet errors, result"
                           : r.year <= 2018 ? "wide text, quiet errors, result"
                           : r.year <= 2021 ? "wide text, quiet errors, result, log quiet errors"
                                            : "wide text, script source, quiet errors, result, log quiet errors";
        // Eight " | "-separated fields; the second is the library name made from the year, and the
        // last says where job folders go, which is beside the scene up to 2024.
        const QString expected = QString("%1 | KEP_Rendering_%1 | %2 | (%3) | %4 | %5 | %6 | %7")
                                     .arg(r.year).arg(r.version).arg(classId).arg(r.className).arg(menu).arg(script)
                                     .arg(r.year <= 2024 ? "beside the scene" : "cache folder");
        QCOMPARE(lines[i], expected);
    }
}

void TestKepYears::libraries_data()
{
    QTest::addColumn<int>("year");
    for (const Row &r : kRows)
        QTest::newRow(QByteArray::number(r.year).constData()) << r.year;
}

// Runs the host program with one year's library and checks what it prints for --info and --menu.
void TestKepYears::libraries()
{
    QFETCH(int, year);
    // Set from kRows; libraries_data builds its rows from the same table, so each year is found.
    const Row *row = nullptr;
    for (const Row &r : kRows)
        if (r.year == year)
            row = &r;
    QProcess host;
    // A fresh data folder for each run, so no two runs share one.
    QTemporaryDir data;
    host.start(QOR_BINARY_DIR "/bin/max_host",
               {"--plugin", QString(QOR_BINARY_DIR "/bin/KEP_Rendering_%1.so").arg(year), "--data", data.path(),
                "--info", "--menu"});
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 0);
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    // On failure QVERIFY2 prints the whole output; each value is matched together with its
    // newline, so a longer value that starts the same way does not pass.
    QVERIFY2(out.contains(QString("version %1\n").arg(row->version)), qPrintable(out));
    QVERIFY(out.contains(QString("class_id %1\n").arg(row->classId)));
    QVERIFY(out.contains(QString("non_localized_name \"%1\"\n").arg(row->className)));
    // The same super class is expected for every year.
    QVERIFY(out.contains("super_class 4320\n"));
    // 2025 and 2026 build the CUI menu; the legacy builds do not use it.
    QCOMPARE(out.contains(QString::fromUtf8("menu \"Tessaly\"\n  item 1497 \"立即渲染\"")), year >= 2025);
}

void TestKepYears::jobFolder_data()
{
    QTest::addColumn<QString>("scene");
    QTest::addColumn<bool>("beside");
    QTest::addColumn<QString>("folder");
    // Beside the scene, the folder is the whole scene path plus "_plugin_output", whichever
    // separators that path uses.
    QTest::newRow("drive root") << "D:\\hall.max" << true << "D:\\hall.max_plugin_output";
    QTest::newRow("both separators") << "D:\\jobs/sub\\hall.max" << true << "D:\\jobs/sub\\hall.max_plugin_output";
    QTest::newRow("linux folder") << "/data/jobs/hall.max" << true << "/data/jobs/hall.max_plugin_output";
    // Otherwise the folder lies under the local application data folder and is named after the
    // file name argument, not after the scene's folder.
    QTest::newRow("cache folder") << "/data/jobs/hall.max" << false
                                  << "/local/KEPCLOUD Render Farm For Effect/cache/plugin_scenes/hall.max_plugin_output";
}

void TestKepYears::jobFolder()
{
    QFETCH(QString, scene);
    QFETCH(bool, beside);
    QFETCH(QString, folder);
    // Fixes the special folder the cache case starts from, so the expected path does not depend on
    // the machine.
    minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, "/local");
    QCOMPARE(qs(JobFolderFor(scene.toStdString(), "hall.max", beside)), folder);
}

// Only the legacy years; libraries covers the CUI menu of 2025 and 2026.
void TestKepYears::legacyMenus_data()
{
    QTest::addColumn<int>("year");
    for (int year = 2012; year <= 2024; ++year)
        QTest::newRow(QByteArray::number(year).constData()) << year;
}

void TestKepYears::legacyMenus()
{
    QFETCH(int, year);
    // Only 2012 gets a different preset context, in line with its own menu variant in
    // profilesDump.
    const QString context = year == 2012 ? "0x1B964CC8" : "0x411A1C29";
    // Starts the host with three existing menus and the year's context, runs the extra steps, and
    // returns everything it printed; the exit code is not checked here.
    auto run = [&](const QStringList &extra) {
        QProcess host;
        QTemporaryDir data;
        host.start(QOR_BINARY_DIR "/bin/max_host",
                   QStringList{"--plugin", QString(QOR_BINARY_DIR "/bin/KEP_Rendering_%1.so").arg(year), "--data",
                               data.path(), "--preset-menu", "Tessaly", "--preset-menu", "KEPCloud", "--preset-menu",
                               "Pellin Mill Rendering", "--preset-context", context, "--legacy-menu"}
                       + extra);
        // The wait's result is not checked; only the printed output is compared.
        host.waitForFinished(30000);
        return QString::fromUtf8(host.readAllStandardOutput());
    };
    // The single menu expected after start; each listing that still has the menu repeats this
    // block.
    const QString menu = QString::fromUtf8("menu \"Tessaly\"\n  item 1497 \"立即渲染\"\n  separator\n  item 1498 \"关于我们\"\n");
    // Start: one menu titled string 31, the stale ones gone; 0x50 rebuilds it
    // without a duplicate; destruction removes it for 2013 to 2019 only.
    const QString life = run({"--notify-startup", "--destroy"});
    // The same years that profilesDump gives the "removed at destruction" menu kind.
    const bool removedAtDestruction = year >= 2013 && year <= 2019;
    // One run gives three listings: after start, after 0x50, and after destruction, where the last
    // is either empty or the menu again, depending on the year.
    QCOMPARE(life, "legacy menus after start: \"Tessaly\"\n" + menu + "legacy menus after 0x50: \"Tessaly\"\n" + menu
                       + (removedAtDestruction ? QString("legacy menus after destruction:\n")
                                               : "legacy menus after destruction: \"Tessaly\"\n" + menu));
    // Stop removes it in every legacy year.
    QCOMPARE(run({"--stop"}), "legacy menus after start: \"Tessaly\"\n" + menu + "legacy menus after stop:\n");
}

QTEST_GUILESS_MAIN(TestKepYears)
#include "tst_kep_years.moc"
