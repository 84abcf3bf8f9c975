// The main panel, the analysis and the camera dialog, run through the real
// dialog procedures on scripted dialogs over JSON scene fixtures, once for
// each host build 2012 to 2026: every row's tag starts with its year, whose
// profile and resources init() activates. Where the 2012 build behaves
// differently the table says so in its own columns.

#include "analysis.h"
#include "main_panel.h"
#include "panel_state.h"
#include "panel_ui.h"
#include "plugin.h"
#include "profiles.h"

#include "maxsdk_host.h"
#include "minwin_host.h"

#include "kep_test_text.h"

#include <QtTest>

namespace {

// The first and last host builds; every parameterised test gets one row per year in this range,
// and rowYear falls back to the last year for a tag outside it.
const int kFirstYear = 2012, kLastYear = 2026;

// Each year has its own built library; the tests take its resources, and panelThroughHost has
// max_host load it as a plug-in.
QString pluginPath(int year)
{
    return QString(QOR_BINARY_DIR "/bin/KEP_Rendering_%1.so").arg(year);
}

// The language file built beside each year's library; coronaLayout copies it with one string
// changed and puts the original back afterwards.
QString langPath(int year)
{
    return QString(QOR_BINARY_DIR "/bin/KEP_Rendering_%1.zh-CN.lang").arg(year);
}

// One row per build: "<year> <name>"; `older` picks the 2012 build's values.
template <typename F>
void eachYear(const char *name, F row)
{
    // The tag is "<year> <name>", e.g. "2012 no cameras", so init and rowYear can read the build
    // back; the second argument is true only for 2012, so a data function picks that build's
    // expectations in one place.
    for (int year = kFirstYear; year <= kLastYear; ++year)
        row(QTest::newRow(qPrintable(QString("%1 %2").arg(year).arg(name))), year == 2012);
}

// The build of the running row, from its tag.
int rowYear()
{
    // The first four characters of the running tag as a number; a tag whose start is no year in
    // range runs as 2026.
    const int year = QByteArray(QTest::currentDataTag()).left(4).toInt();
    return year >= kFirstYear && year <= kLastYear ? year : kLastYear;
}

// Looks each id up through the string table of the module active in the row, so expected texts
// follow the build under test.
QStringList texts(const QList<int> &ids)
{
    QStringList out;
    for (int id : ids)
        out << str(id);
    return out;
}

// The analysis every scene starts from: two cameras, a 1920 by 1280 jpg image from frame 0 and
// gamma 2.2, with every value a string as the parser receives it; tests change single top-level
// keys of a copy.
QJsonObject baseAnalysis()
{
    return QJsonObject{{"version", "2026"},
                       {"app_version", "2026"},
                       {"cameras", QJsonArray{QJsonObject{{"name", "Camera001"}}, QJsonObject{{"name", "Camera002"}}}},
                       {"image_width", "1920"},
                       {"image_height", "1280"},
                       {"start_frame", "0"},
                       {"image_format", "jpg"},
                       {"gamma_out", "2.2"}};
}

// time_limit is in milliseconds as the parser reads it: "3600000" ends as coronaSeconds 3600 and
// coronaHours 1, and "7200000" shows "2.000" hours in coronaLayout.
QJsonObject corona(const char *pass, const char *time, const char *noise)
{
    return QJsonObject{{"pass_limit", pass}, {"time_limit", time}, {"noise_level_limit", noise}};
}

// A scripted action that runs `f` with the window of dialog `dialog` once that dialog is up;
// actions run in the order pushed, so a call pushed after clicks sees their effects.
minwin::Action call(int dialog, std::function<void(HWND)> f)
{
    minwin::Action a;
    a.kind = minwin::Action::Call;
    a.dialog = dialog;
    a.call = std::move(f);
    return a;
}

} // namespace

class TestKepPanel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void versionCheck_data();
    void versionCheck();
    void sceneNames_data();
    void sceneNames();
    void analysisFailures_data();
    void analysisFailures();
    void dataFolderReachesScript_data();
    void dataFolderReachesScript();
    void parser_data();
    void parser();
    void noCameraQuestion_data();
    void noCameraQuestion();
    void cameraNameRefusals_data();
    void cameraNameRefusals();
    void rememberedBlockMode_data();
    void rememberedBlockMode();
    void renderRadios_data();
    void renderRadios();
    void applyRenderMode_data();
    void applyRenderMode();
    void submitChecks_data();
    void submitChecks();
    void submitWhileRunning_data();
    void submitWhileRunning();
    void upDowns_data();
    void upDowns();
    void coronaLayout_data();
    void coronaLayout();
    void validateCameras_data();
    void validateCameras();
    void cameraDialogFields_data();
    void cameraDialogFields();
    void cameraDialogImageName_data();
    void cameraDialogImageName();
    void cameraDialogSeveralCameras_data();
    void cameraDialogSeveralCameras();
    void cameraDialogFormats_data();
    void cameraDialogFormats();
    void panelKeepsNothingBehind_data();
    void panelKeepsNothingBehind();
    void tiffWarningOnce_data();
    void tiffWarningOnce();
    void winsockFailure_data();
    void winsockFailure();
    void panelThroughHost_data();
    void panelThroughHost();

private:
    void writeIni(const QString &lowerVersion, const QStringList &extra = {});
    void setScene(const QJsonObject &analysis, const QJsonObject &knobs = {}, const QString &name = "hall.max");
    // Opens the panel; `inPanel` runs inside it when it is up (then Esc).
    // Returns whether the panel came up.
    bool runPanel(std::function<void(HWND)> inPanel = nullptr);
    QStringList boxTexts() const;

    QTemporaryDir m_dir;
    QString m_root; // the common application data folder
    QMap<int, HMODULE> m_modules; // the build of each year
    HMODULE m_module = nullptr;   // the running row's
};

void TestKepPanel::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_root = m_dir.filePath("common");
    // The panel's script loads the parser file from this folder; an empty file is enough because
    // the scene fixture supplies the analysis.
    QVERIFY(QDir().mkpath(m_root + "/KEP Rendering/script"));
    QVERIFY(QDir().mkpath(m_dir.filePath("scenes")));
    QFile parser(m_root + "/KEP Rendering/script/MaxRenderGlobalsParser.mse");
    QVERIFY(parser.open(QIODevice::WriteOnly));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_root.toStdString());
    minwin::SetIdleTimeout(5000);
    // Resources (strings, templates, PNGs) come from the built plug-ins.
    for (int year = kFirstYear; year <= kLastYear; ++year) {
        // Every build is loaded once up front, so init switches builds by handle alone; none is
        // unloaded during the run.
        m_modules[year] = LoadLibraryW(u16(pluginPath(year)).c_str());
        QVERIFY(m_modules[year]);
    }
    // Until init picks a row's build, the last build serves as g_hInstance, the module the
    // plug-in's resource loaders read.
    m_module = m_modules[kLastYear];
    g_hInstance = m_module;
}

void TestKepPanel::init()
{
    const int year = rowYear();
    // SetActiveProfile switches the code under test to the row's build; module and g_hInstance
    // follow so strings and dialog templates match it.
    SetActiveProfile(year);
    QCOMPARE(ActiveProfile().year, year);
    m_module = m_modules[year];
    g_hInstance = m_module;
    // What one process would start with.
    PanelState &state = GetPanelState();
    // These fields live on in the one PanelState between rows; submitStatus back at ThreadIdle
    // also lets Esc end the panel.
    state.coronaMode = 0;
    state.submitStatus = ThreadIdle;
    state.specialChars = false;
    state.modeName.clear();
    // Host, script queue, recorded boxes, failures and paint records all start empty, so each
    // row's checks see only its own events.
    maxhost::Reset();
    minwin::ClearScript();
    minwin::ClearMessageBoxes();
    minwin::ClearFailures();
    minwin::ClearPaintRecords();
    // 96 DPI gives displayScale 1, the scale of the first coronaLayout row.
    minwin::SetScreenDpi(96);
    // 0 lets Winsock start; winsockFailure sets an error code instead.
    minwin::SetWinsockStartupError(0);
    // Each row starts with an accepted version, equal to the plug-in's 1.3.7, and a saved scene
    // hall.max holding the base analysis.
    writeIni("1.3.7");
    setScene(baseAnalysis());
}

void TestKepPanel::cleanup()
{
    SetActiveProfile(kLastYear);
}

void TestKepPanel::writeIni(const QString &lowerVersion, const QStringList &extra)
{
    QFile f(m_root + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The whole ini is rewritten each time; `extra` lines join the [general] section after
    // lowerversion, one per line, so a test can add remembered settings.
    f.write(("[general]\r\nip=127.0.0.1\r\nport=9000\r\nlowerversion=" + lowerVersion + "\r\n" + extra.join("\r\n") + "\r\n").toUtf8());
}

void TestKepPanel::setScene(const QJsonObject &analysis, const QJsonObject &knobs, const QString &name)
{
    // The fixture holds the analysis the scene script reports and, under "maxscript", the knobs
    // that change how the script run goes, such as "fail" or "invalid_json".
    const QJsonObject fixture{{"analysis", analysis}, {"maxscript", knobs}};
    const QByteArray json = QJsonDocument(fixture).toJson();
    // An empty name gives a scene never saved: no current file, and the fixture handed to the host
    // directly.
    if (name.isEmpty()) {
        maxhost::SetCurrentFile("");
        maxhost::SetUnsavedSceneFixture(json.toStdString());
        return;
    }
    // Otherwise the fixture is the content of a scene file under scenes/, and the host's current
    // file points at it, so its base name is what sceneNames checks.
    const QString path = m_dir.filePath("scenes/" + name);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
    maxhost::SetCurrentFile(path.toStdString());
}

bool TestKepPanel::runPanel(std::function<void(HWND)> inPanel)
{
    bool opened = false;
    // This action only runs once dialog 102, the main panel, is up; if the panel refuses before
    // that, it never runs and the result stays false.
    minwin::PushAction(call(102, [&](HWND dlg) {
        opened = true;
        if (inPanel)
            inPanel(dlg);
        // Esc once what the check queued has run.
        minwin::Action esc;
        // Pushed from inside the call, Esc lands after every action inPanel queued, so those run
        // first.
        esc.kind = minwin::Action::Cancel;
        esc.dialog = 102;
        minwin::PushAction(esc);
    }));
    OpenMainPanel(GetConfigMgr());
    minwin::ClearScript(); // what a panel that ended early did not take
    return opened;
}

QStringList TestKepPanel::boxTexts() const
{
    QStringList out;
    for (const auto &b : minwin::MessageBoxes())
        out << qs(b.text);
    return out;
}

void TestKepPanel::versionCheck_data()
{
    QTest::addColumn<QString>("lowerVersion");
    QTest::addColumn<int>("refusal"); // 0: the panel opens
    const std::pair<const char *, int> cases[] = {{"1.3.6", 0},  {"1.3.7", 0},   {"1.3.8", 58}, {"1.4.0", 58},
                                                  {"1.10.0", 58}, {"1.3.7.1", 58}, {"", 81}};
    for (const auto &c : cases)
        eachYear(*c.first ? c.first : "empty", [&](QTestData &row, bool) { row << c.first << c.second; });
}

void TestKepPanel::versionCheck()
{
    QFETCH(QString, lowerVersion);
    QFETCH(int, refusal);
    writeIni(lowerVersion);
    QCOMPARE(runPanel(), refusal == 0);
    QCOMPARE(boxTexts(), refusal ? QStringList{str(refusal)} : QStringList());
    if (refusal) {
        // A refusal box carries caption string 49 and belongs to dialog 102, so the panel window
        // existed when it refused.
        QCOMPARE(qs(minwin::MessageBoxes()[0].caption), str(49));
        QCOMPARE(minwin::MessageBoxes()[0].ownerDialog, 102);
    }
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::sceneNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    // Only the base name is judged: a blank before ".max", a backtick, an at sign or a brace
    // refuse with string 79, while inner blanks, digits, Chinese letters and an unsaved scene
    // pass.
    const std::tuple<const char *, QString, bool> cases[] = {
        {"letters, digits, inner blank", "my scene 01.max", true},
        {"never saved", "", true},
        {"chinese", QString::fromUtf8("大厅.max"), true},
        {"base ends in blank", "hall .max", false},
        {"backtick", "ha`ll.max", false},
        {"at sign", "ha@ll.max", false},
        {"brace", "ha{ll.max", false}};
    for (const auto &c : cases)
        eachYear(std::get<0>(c), [&](QTestData &row, bool) { row << std::get<1>(c) << std::get<2>(c); });
}

void TestKepPanel::sceneNames()
{
    QFETCH(QString, name);
    QFETCH(bool, opens);
    setScene(baseAnalysis(), {}, name);
    QCOMPARE(runPanel(), opens);
    QCOMPARE(boxTexts(), opens ? QStringList() : QStringList{str(79)});
}

void TestKepPanel::analysisFailures_data()
{
    QTest::addColumn<QString>("knob");
    QTest::addColumn<int>("message"); // 0: the panel opens
    // The 2012 build reads the script's returned string, never a file.
    const std::tuple<const char *, const char *, int, int> cases[] = {
        // name, knob, message, 2012 build
        {"no result file", "no_file", 55, 0},
        {"not json", "invalid_json", 56, 37},
        {"script fails", "fail", 37, 37},
        {"value not a string", "value_not_string", 0, 37},
        {"bom and log are fine", "bom", 0, 0}};
    // The third column holds for every build but 2012 and the fourth for 2012, so one knob can
    // open the panel in one build and refuse it in the other, e.g. value_not_string.
    for (const auto &c : cases) {
        eachYear(std::get<0>(c), [&](QTestData &row, bool older) {
            row << std::get<1>(c) << (older ? std::get<3>(c) : std::get<2>(c));
        });
    }
}

void TestKepPanel::analysisFailures()
{
    QFETCH(QString, knob);
    QFETCH(int, message);
    // The log knob goes with every knob, so each row also checks that the script's log is removed
    // along with the result file.
    setScene(baseAnalysis(), QJsonObject{{knob, true}, {"log", true}});
    QCOMPARE(runPanel(), message == 0);
    QCOMPARE(boxTexts(), message ? QStringList{str(message)} : QStringList());
    // The result file and its log never stay behind.
    const QStringList left = QDir(m_root + "/KEP Rendering/json").entryList(QDir::Files);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(",")));
    const auto runs = maxhost::ScriptRuns();
    QCOMPARE(runs.size(), size_t(1));
    // The run reports failure only for the fail knob; `narrow` is expected only in the 2012 build,
    // which runs its script as code page 936 text.
    QCOMPARE(runs[0].result, knob != "fail");
    QCOMPARE(runs[0].narrow, ActiveProfile().year == 2012);
}

void TestKepPanel::dataFolderReachesScript_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("message"); // 0: the panel opens
    // The result file is read through a code page 936 path; the 2012 build's
    // whole script is code page 936 text and is not run when it cannot be.
    const std::tuple<const char *, QString, int, int> cases[] = {
        // name, folder, message, 2012 build
        {"quote and line feed", "odd \"quoted\"\nfolder", 0, 0},
        {"chinese", QString::fromUtf8("数据 目录"), 0, 0},
        {"outside code page 936", QString::fromUtf8("data 🙂"), 55, 37}};
    for (const auto &c : cases) {
        eachYear(std::get<0>(c), [&](QTestData &row, bool older) {
            row << std::get<1>(c) << (older ? std::get<3>(c) : std::get<2>(c));
        });
    }
}

void TestKepPanel::dataFolderReachesScript()
{
    QFETCH(QString, folder);
    QFETCH(int, message);
    // The folder name is built under the temporary folder, so quotes, a line feed, Chinese letters
    // or an emoji become part of the data path the script must receive.
    const QString odd = m_dir.filePath(folder);
    QVERIFY(QDir().mkpath(odd + "/KEP Rendering/script"));
    QFile::copy(m_root + "/KEP Rendering/script/MaxRenderGlobalsParser.mse",
                odd + "/KEP Rendering/script/MaxRenderGlobalsParser.mse");
    // QFile::copy does not overwrite, so an ini left by an earlier row using the same folder is
    // removed first.
    QFile::remove(odd + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(QFile::copy(m_root + "/KEP Rendering/script/qor_plugin.ini", odd + "/KEP Rendering/script/qor_plugin.ini"));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, odd.toStdString());
    const bool opened = runPanel();
    // The normal data folder is put back before any check, so a failing row does not leave later
    // rows in the odd folder.
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_root.toStdString());
    QCOMPARE(opened, message == 0);
    QCOMPARE(boxTexts(), message ? QStringList{str(message)} : QStringList());
    const auto runs = maxhost::ScriptRuns();
    // In the 2012 build the emoji folder has no code page 936 form, so the script never runs and
    // only string 37 shows.
    if (message == 37) {
        QVERIFY(runs.empty());
        return;
    }
    QCOMPARE(runs.size(), size_t(1));
    QVERIFY(runs[0].result);
    QCOMPARE(runs[0].narrow, ActiveProfile().year == 2012);
    const QString script = qs(runs[0].script);
    // Inside the script's string literals each double quote of the folder is expected with a
    // backslash before it; the line feed stays as it is.
    const QString escaped = QString(odd).replace("\"", "\\\"");
    const QString fileIn = "fileIn \"" + escaped + "/KEP Rendering/script/MaxRenderGlobalsParser.mse\"\n";
    // Current builds pass the json folder to gMax.analysis for the result file; 2012 passes two
    // empty strings and reads the returned string instead.
    const QString analysis = ActiveProfile().year == 2012 ? "gMax.analysis \"\" \"\""
                                                           : "gMax.analysis \"" + escaped + "/KEP Rendering/json/";
    QVERIFY2(script.startsWith(fileIn + analysis), qPrintable(script));
}

namespace {

// What one build should make of one analysis: ParseAnalysisResult's return, the warning strings in
// order, the coronaMode left behind, and an extra check for parser().
struct ParserExpect {
    int result;
    QList<int> warnings; // string ids
    int coronaMode;
    // Its first word picks the branch in parser(): "seconds", "A ", "panorama", "cameras ", "dup "
    // or "files "; an empty text runs no extra check.
    QString check;
};

// One change to the base analysis, with what the current builds and the 2012 build should each
// make of it.
struct ParserCase {
    const char *name;
    QJsonObject changes;
    ParserExpect now;
    ParserExpect older; // the 2012 build
};

} // namespace

void TestKepPanel::parser_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("warnings"); // string ids
    QTest::addColumn<int>("coronaMode");
    QTest::addColumn<QString>("check");

    // The 2012 build checks neither the renderer, the asset paths nor
    // duplicate cameras, stops at a camera name ending in " " or ".", and
    // leaves the Corona mode as it was (0 here) when a pass or noise limit is set.
    const QJsonArray dotted{QJsonObject{{"name", "A"}}, QJsonObject{{"name", "B."}}, QJsonObject{{"name", "C"}}};
    // Reading the rows: coronaMode 1 with no limits, 2 with a time limit and 3 when only the noise
    // text "0.0" is set, which counts where "0" does not; result 1 for no cameras, 4 for
    // duplicates, 3 for 2012's refusal of a name ending in a dot or blank. In "camera sizes" A
    // takes its camWidth 800 with the base height 1280, and "A:B" keeps 1920x1280 with the colon
    // dropped from its image name.
    const QList<ParserCase> cases = {
        {"time-limited corona", QJsonObject{{"corona_setting", corona("0", "3600000", "0")}},
         {0, {78, 73}, 2, "seconds 3600 hours 1"}, {0, {78, 73}, 2, "seconds 3600 hours 1"}},
        {"unlimited corona", QJsonObject{{"corona_setting", corona("0", "0", "0")}}, {0, {}, 1, ""}, {0, {}, 1, ""}},
        {"0.0 is a limit", QJsonObject{{"corona_setting", corona("0", "0", "0.0")}}, {0, {}, 3, ""}, {0, {}, 0, ""}},
        {"region and tif", QJsonObject{{"is_region", "true"}, {"image_format", "tif"}},
         {0, {78, 75, 96}, 0, ""}, {0, {78, 75, 96}, 0, ""}},
        {"missing renderer, progressive",
         QJsonObject{{"renderer_full_name", "Missing_Renderer"}, {"vray_setting", QJsonObject{{"imagesampler_type", "3"}}}},
         {0, {78, 88, 95}, 0, ""}, {0, {78, 95}, 0, ""}},
        {"three vfb errors",
         QJsonObject{{"errors", QJsonObject{{"error_code", QJsonArray{QJsonObject{{"code", "107"}},
                                                                      QJsonObject{{"code", "107"}},
                                                                      QJsonObject{{"code", "107"}}}}}}},
         {0, {78, 77, 77, 77}, 0, ""}, {0, {78, 77, 77, 77}, 0, ""}},
        {"camera sizes",
         QJsonObject{{"cameras", QJsonArray{QJsonObject{{"name", "A"}, {"camWidth", "800"}}, QJsonObject{{"name", "A:B"}}}}},
         {0, {}, 0, "A 800x1280 A; A:B 1920x1280 AB"}, {0, {}, 0, "A 800x1280 A; A:B 1920x1280 AB"}},
        {"panorama",
         QJsonObject{{"vray_setting", QJsonObject{{"camera_override_fov", true}, {"is_spherical", "true"}}}},
         {0, {}, 0, "panorama"}, {0, {}, 0, "panorama"}},
        {"no cameras", QJsonObject{{"cameras", QJsonArray{}}}, {1, {}, 0, ""}, {1, {}, 0, ""}},
        {"duplicates",
         QJsonObject{{"dupl_cameras", QJsonArray{QJsonObject{{"name", " Cam1 "}}, QJsonObject{{"name", "Cam2"}}}}},
         {4, {}, 0, "dup Cam1,Cam2"}, {0, {}, 0, "dup "}},
        {"asset paths",
         QJsonObject{{"reference_file", QJsonArray{QJsonObject{{"path", "D:/maps/ok (1).jpg"}},
                                                   QJsonObject{{"path", "D:/maps/50%.jpg"}},
                                                   QJsonObject{{"path", QString::fromUtf8("D:/maps/карта.jpg")}}}}},
         {0, {78, 80}, 0, "files 99,D:/maps/50%.jpg,D:/maps/карта.jpg"}, {0, {}, 0, "files "}},
        {"missing and same files",
         QJsonObject{{"missing_file", QJsonArray{QJsonObject{{"path", "a.jpg"}}}},
                     {"same_file", QJsonArray{QJsonObject{{"path", "b.jpg"}}}}},
         {0, {}, 0, "files 62,60a.jpg,63,61b.jpg"}, {0, {}, 0, "files 62,60a.jpg,63,61b.jpg"}},
        {"entries that are not objects",
         QJsonObject{{"missing_file", QJsonArray{1, QJsonObject{{"path", "a.jpg"}}}},
                     {"same_file", QJsonArray{"x", QJsonObject{{"path", "b.jpg"}}}},
                     {"reference_file", QJsonArray{QJsonValue(), 7}},
                     {"errors", QJsonObject{{"error_code", QJsonArray{5, "107"}}}},
                     {"cameras", QJsonArray{"x", QJsonObject{{"name", "A"}}}}},
         {0, {}, 0, "files 62,60a.jpg,63,61b.jpg"}, {0, {}, 0, "files 62,60a.jpg,63,61b.jpg"}},
        {"camera name ends in a dot", QJsonObject{{"cameras", dotted}, {"gamma_out", "1.8"}},
         {0, {}, 0, "cameras A,B.,C|gamma 1.8"}, {3, {}, 0, "cameras A|gamma 2.2"}},
        {"camera name ends in a blank", QJsonObject{{"cameras", QJsonArray{QJsonObject{{"name", "Cam "}}}}},
         {0, {}, 0, "cameras Cam |gamma 2.2"}, {3, {}, 0, "cameras |gamma 2.2"}},
    };
    // Each case becomes fifteen rows, one per build, all fed the same changes.
    for (const ParserCase &c : cases) {
        eachYear(c.name, [&](QTestData &row, bool older) {
            const ParserExpect &e = older ? c.older : c.now;
            row << c.changes << e.result << e.warnings << e.coronaMode << e.check;
        });
    }
}

void TestKepPanel::parser()
{
    QFETCH(QJsonObject, changes);
    QFETCH(int, result);
    QFETCH(QList<int>, warnings);
    QFETCH(int, coronaMode);
    QFETCH(QString, check);
    PanelState &state = GetPanelState();
    state.specialChars = true; // left by an earlier analysis
    // Gamma and cameras start from known values, since the parser changes only what it reaches: in
    // 2012 the dotted-name rows stop before gamma_out, leaving 2.2 instead of 1.8.
    state.gamma = 2.2f;
    state.cameras.clear();
    QJsonObject analysis = baseAnalysis();
    // A change replaces a whole top-level key of the copy, e.g. the full cameras array.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        analysis[it.key()] = it.value();
    // The text goes in as UTF-16, the form the panel keeps the script's result in.
    state.analysisText = u16(QString::fromUtf8(QJsonDocument(analysis).toJson()));
    QCOMPARE(ParseAnalysisResult(state), result);
    QStringList expected;
    for (int id : warnings)
        expected << str(id);
    QStringList got;
    for (const auto &w : state.warnings)
        got << qs(w);
    QCOMPARE(got, expected);
    QCOMPARE(state.coronaMode, coronaMode);
    if (check.startsWith("seconds")) {
        // 3600000 ms gives 3600 seconds, which is one hour.
        QCOMPARE(state.coronaSeconds, 3600);
        QCOMPARE(state.coronaHours, 1.0);
    } else if (check.startsWith("A ")) {
        QCOMPARE(state.cameras.size(), size_t(2));
        // The map is keyed by camera name; width, height and image name show what the parser
        // filled in for each camera.
        const CameraRecord &a = state.cameras.at(u"A");
        const CameraRecord &ab = state.cameras.at(u"A:B");
        QCOMPARE(QString("A %1x%2 %3; A:B %4x%5 %6").arg(a.width).arg(a.height).arg(qs(a.imageName))
                     .arg(ab.width).arg(ab.height).arg(qs(ab.imageName)), check);
    } else if (check == "panorama") {
        QVERIFY(state.cameras.at(u"Camera001").panorama);
    } else if (check.startsWith("cameras ")) {
        QStringList names;
        for (const auto &c : state.cameras)
            names << qs(c.first);
        // Names come out in the map's order and gamma with one decimal, e.g. "cameras A,B.,C|gamma
        // 1.8".
        QCOMPARE(QString("cameras %1|gamma %2").arg(names.join(",")).arg(double(state.gamma), 0, 'f', 1), check);
    } else if (check.startsWith("dup ")) {
        QCOMPARE(qs(state.duplicateNames), check.mid(4));
    } else if (check.startsWith("files ")) {
        QStringList lines;
        for (const auto &l : state.fileList)
            lines << qs(l);
        QString wanted = check.mid(6);
        // Numbers in the expected text stand for string ids and are replaced by their texts:
        // "62,60a.jpg" becomes string 62, then string 60 followed by the path; the paths hold none
        // of these numbers.
        for (int id : {99, 62, 63, 60, 61})
            wanted.replace(QString::number(id), str(id));
        QCOMPARE(lines.join(","), wanted);
        // specialChars ends true only where string 99 leads the list; every other row expects the
        // parser to clear the true set above.
        QCOMPARE(state.specialChars, check.contains("99"));
    }
    if (!check.startsWith("files "))
        QCOMPARE(state.specialChars, false);
    // Text that is not JSON changes nothing.
    const auto before = state.warnings;
    state.analysisText = u"{broken";
    // Text that is not JSON still returns 0, and the check after it shows the warnings stay as the
    // real analysis left them.
    QCOMPARE(ParseAnalysisResult(state), 0);
    QVERIFY(state.warnings == before);
}

void TestKepPanel::noCameraQuestion_data()
{
    QTest::addColumn<QString>("answer");
    eachYear("no ends the panel", [](QTestData &row, bool) { row << "no"; });
    eachYear("yes shows an empty table", [](QTestData &row, bool) { row << "yes"; });
}

void TestKepPanel::noCameraQuestion()
{
    QFETCH(QString, answer);
    QJsonObject analysis = baseAnalysis();
    analysis.remove("cameras");
    setScene(analysis);
    // Scripts the answer to the next message box, the yes/no question with string 59: "no" ends
    // the panel, "yes" opens it with an empty camera table.
    QVERIFY(minwin::LoadScript(("box " + answer + "\n").toStdString(), nullptr));
    int rows = -1;
    // Control 1006 is the camera table; its row count is read while the panel is up.
    const bool opened = runPanel([&](HWND dlg) { rows = int(minwin::Info(GetDlgItem(dlg, 1006)).rows.size()); });
    QCOMPARE(opened, answer == "yes");
    QCOMPARE(boxTexts(), QStringList{str(59)});
    QCOMPARE(minwin::MessageBoxes()[0].type, UINT(MB_YESNO));
    if (opened)
        QCOMPARE(rows, 0);
}

void TestKepPanel::cameraNameRefusals_data()
{
    QTest::addColumn<QJsonArray>("cameras");
    QTest::addColumn<QJsonArray>("duplicates");
    QTest::addColumn<QString>("box");       // "" for none
    QTest::addColumn<QStringList>("listed"); // names in dialog 111; empty: no dialog
    QTest::addColumn<bool>("opens");
    const QJsonArray good{QJsonObject{{"name", "Cam1"}}, QJsonObject{{"name", "Cam2"}}};
    const QJsonArray percent{QJsonObject{{"name", "Good"}}, QJsonObject{{"name", "50%"}}, QJsonObject{{"name", "in side"}}};
    const QJsonArray dotted{QJsonObject{{"name", "Good"}}, QJsonObject{{"name", "bad."}}, QJsonObject{{"name", "50%"}}};
    const QJsonArray duplicates{QJsonObject{{"name", "Cam1"}}, QJsonObject{{"name", "Cam2"}}};
    // The 2012 build ignores duplicate names and refuses a name ending in
    // "." with string 82 before the names are checked.
    eachYear("duplicate names", [&](QTestData &row, bool older) {
        // Outside 2012 duplicate cameras refuse with string 89, the names joined by commas, then
        // string 90; 2012 ignores them and opens the panel.
        row << good << duplicates << (older ? QString() : str(89) + "Cam1,Cam2" + str(90)) << QStringList() << older;
    });
    eachYear("per cent sign", [&](QTestData &row, bool) {
        // Only "50%" is listed in dialog 111; "in side" with its inner blank passes, and the panel
        // still does not open.
        row << percent << QJsonArray() << QString() << QStringList{"50%"} << false;
    });
    eachYear("name ends in a dot", [&](QTestData &row, bool older) {
        // Outside 2012 both invalid names are listed, "50%" before "bad.", not in analysis order;
        // 2012 refuses with string 82 before any listing.
        row << dotted << QJsonArray() << (older ? str(82) : QString())
            << (older ? QStringList() : QStringList{"50%", "bad."}) << false;
    });
}

void TestKepPanel::cameraNameRefusals()
{
    QFETCH(QJsonArray, cameras);
    QFETCH(QJsonArray, duplicates);
    QFETCH(QString, box);
    QFETCH(QStringList, listed);
    QFETCH(bool, opens);
    QJsonObject analysis = baseAnalysis();
    analysis["cameras"] = cameras;
    if (!duplicates.isEmpty())
        analysis["dupl_cameras"] = duplicates;
    setScene(analysis);
    QStringList names;
    QString title;
    bool dialogShown = false;
    if (!listed.isEmpty()) {
        // Records the names in list 1081 of dialog 111 and the dialog's title when it comes up.
        minwin::PushAction(call(111, [&](HWND dlg) {
            dialogShown = true;
            for (const auto &i : minwin::Info(GetDlgItem(dlg, 1081)).items)
                names << qs(i);
            title = qs(minwin::Info(dlg).text);
        }));
        // Clicking 1078 ends dialog 111 wherever it appears; in a row without the dialog runPanel
        // clears the unused line.
        minwin::LoadScript("111 click 1078\n", nullptr);
    }
    QCOMPARE(runPanel(), opens);
    QCOMPARE(boxTexts(), box.isEmpty() ? QStringList() : QStringList{box});
    if (!box.isEmpty())
        QCOMPARE(qs(minwin::MessageBoxes()[0].caption), str(49));
    QCOMPARE(dialogShown, !listed.isEmpty());
    QCOMPARE(names, listed);
    // The dialog's title is string 101.
    if (dialogShown)
        QCOMPARE(title, str(101));
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::rememberedBlockMode_data()
{
    QTest::addColumn<QList<int>>("boxes");
    QTest::addColumn<QString>("passes");
    // A pass limit leaves the 2012 build's Corona mode at 0: no Corona
    // warning and the V-Ray layout, whose iterations edit stays empty.
    eachYear("block rendering remembered", [](QTestData &row, bool older) {
        // Outside 2012 the scene's pass limit 20 brings string 87 before 92 and shows 20 in the
        // iterations edit 1054.
        row << (older ? QList<int>{92} : QList<int>{87, 92}) << (older ? "" : "20");
    });
}

void TestKepPanel::rememberedBlockMode()
{
    QFETCH(QList<int>, boxes);
    QFETCH(QString, passes);
    QJsonObject analysis = baseAnalysis();
    analysis["corona_setting"] = corona("20", "0", "0");
    setScene(analysis);
    // REMBER_SETTING=1 makes the panel take the keys after it: THREEBLOCK=1 is expected to check
    // radio 1031 with renderMode 10, and EDIT_AO_RADIUS to show "250.0" in 1040, while
    // EDIT_ITERATIONS_A loses to the scene's pass limit.
    writeIni("1.3.7", {"REMBER_SETTING=1", "NOBLOCK=0", "THREEBLOCK=1", "SIXBLOCK=0", "DCSBLOCK=0",
                       "CHECK_RENDER_MTL=1", "EDIT_AO_RADIUS=250.0", "EDIT_ITERATIONS_A=99"});
    // Cleared here so the check below shows the remembered mode sets no name.
    GetPanelState().modeName.clear();
    bool block = false, economy = true, material = true;
    QString radius, shownPasses;
    QVERIFY(runPanel([&](HWND dlg) {
        block = IsDlgButtonChecked(dlg, 1031) == BST_CHECKED;
        economy = IsDlgButtonChecked(dlg, 1030) == BST_CHECKED;
        material = IsDlgButtonChecked(dlg, 1051) == BST_CHECKED;
        radius = qs(minwin::Info(GetDlgItem(dlg, 1040)).text);
        shownPasses = qs(minwin::Info(GetDlgItem(dlg, 1054)).text);
    }));
    QVERIFY(block);
    QVERIFY(!economy);
    QVERIFY(!material); // the block-mode check unticked it
    QCOMPARE(GetPanelState().renderMode, 10);
    QVERIFY(GetPanelState().modeName.empty());
    QCOMPARE(boxTexts(), texts(boxes));
    QCOMPARE(radius, QString("250.0"));
    QCOMPARE(shownPasses, passes); // the scene's pass limit wins over the remembered one
}

void TestKepPanel::upDowns_data()
{
    QTest::addColumn<bool>("older");
    eachYear("panel", [](QTestData &row, bool older) { row << older; });
}

void TestKepPanel::upDowns()
{
    QJsonObject analysis = baseAnalysis();
    analysis["corona_setting"] = corona("0", "3600000", "0"); // Corona layout in every build
    setScene(analysis);
    QStringList seen;
    QVERIFY(runPanel([&](HWND dlg) {
        Q_UNUSED(dlg);
        // Types `start` into `edit`, spins `upDown` by `delta` steps and records what the edit
        // then shows, in that order because actions run as pushed.
        auto spin = [&](int upDown, int edit, const QString &start, int delta) {
            minwin::Action type;
            type.kind = minwin::Action::Type;
            type.dialog = 102;
            type.control = edit;
            type.text = u16(start);
            minwin::PushAction(type);
            minwin::Action a;
            a.kind = minwin::Action::Spin;
            a.dialog = 102;
            a.control = upDown;
            a.index = delta;
            minwin::PushAction(a);
            minwin::PushAction(call(102, [&seen, edit](HWND d) { seen << qs(minwin::Info(GetDlgItem(d, edit)).text); }));
        };
        // Expected below: 99.95 up one shows "100.0", 0 down one stays "0.0", 4.95 up one shows
        // "5.0", 238.95 up three shows "239.0".
        spin(1148, 1045, "99.95", 1);
        spin(1148, 1045, "0", -1);
        spin(1048, 1039, "4.95", 1);
        spin(1147, 1047, "238.95", 3);
    }));
    QCOMPARE(seen, QStringList({"100.0", "0.0", "5.0", "239.0"}));
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::coronaLayout_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QList<int>>("positions"); // x,y of 1054, 1047, 1045, 1061
    // Each row lists x and y of 1054, 1047, 1045 and 1061 in that order; the positions do not
    // follow the DPI in simple proportion, so each scale has its own row, and string 57 at "0"
    // moves the same controls, e.g. 1054 from x 98 to 88 at 96 DPI.
    const std::tuple<const char *, int, const char *, QList<int>> cases[] = {
        {"S=1", 96, "1", {98, 371, 445, 371, 268, 371, 48, 375}},
        {"S=1.5", 144, "1", {147, 612, 667, 612, 402, 612, 72, 618}},
        {"S=1.25", 120, "1", {122, 556, 556, 556, 335, 556, 60, 562}},
        {"S=1, flag 0", 96, "0", {88, 351, 475, 351, 278, 351, 38, 355}}};
    for (const auto &c : cases) {
        eachYear(std::get<0>(c), [&](QTestData &row, bool) {
            row << std::get<1>(c) << QString(std::get<2>(c)) << std::get<3>(c);
        });
    }
}

void TestKepPanel::coronaLayout()
{
    QFETCH(int, dpi);
    QFETCH(QString, flag);
    QFETCH(QList<int>, positions);
    minwin::SetScreenDpi(dpi);
    QJsonObject analysis = baseAnalysis();
    analysis["corona_setting"] = corona("0", "7200000", "0"); // Corona layout in every build
    setScene(analysis);
    // The language flag comes from string 57 of the resource file.
    QString lang;
    // For a flag other than "1", a copy of the row's language file with STRING 57 set to "0" is
    // attached to the module for this panel.
    if (flag != "1") {
        QFile in(langPath(ActiveProfile().year));
        QVERIFY(in.open(QIODevice::ReadOnly));
        lang = m_dir.filePath("flag0.lang");
        QFile out(lang);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(in.readAll().replace("STRING 57 \"1\"", "STRING 57 \"0\""));
        out.close();
        minwin::SetResourceFile(m_module, lang.toStdString());
    }
    QList<int> got;
    QString hours, noise;
    bool photonsHidden = false;
    const bool opened = runPanel([&](HWND dlg) {
        for (int id : {1054, 1047, 1045, 1061}) {
            const auto info = minwin::Info(GetDlgItem(dlg, id));
            got << info.x << info.y;
        }
        hours = qs(minwin::Info(GetDlgItem(dlg, 1047)).text);
        noise = qs(minwin::Info(GetDlgItem(dlg, 1045)).text);
        photonsHidden = !minwin::Info(GetDlgItem(dlg, 1056)).visible;
    });
    // The shipped file goes back before the checks, so a failed comparison does not leave the
    // changed string for later rows.
    minwin::SetResourceFile(m_module, langPath(ActiveProfile().year).toStdString());
    QVERIFY(opened);
    QCOMPARE(got, positions);
    // 7200000 ms shows as 2 hours with three decimals, and the noise limit "0" as "0.000".
    QCOMPARE(hours, QString("2.000"));
    QCOMPARE(noise, QString("0.000"));
    QVERIFY(photonsHidden);
    // The scale is the DPI over 96, e.g. 144 gives 1.5.
    QCOMPARE(GetPanelState().displayScale, dpi / 96.0);
}

void TestKepPanel::validateCameras_data()
{
    QTest::addColumn<bool>("older");
    eachYear("panel", [](QTestData &row, bool older) { row << older; });
}

void TestKepPanel::validateCameras()
{
    QJsonObject analysis = baseAnalysis();
    analysis["cameras"] = QJsonArray{QJsonObject{{"name", "A1"}}, QJsonObject{{"name", "B2"}},
                                     QJsonObject{{"name", "C3 "}}};
    setScene(analysis);
    int result = -1;
    QStringList invalid;
    bool a = false, b = true, c = false;
    // Opening refuses "C3 " at once; the table is checked here on its own.
    minwin::PushAction(call(111, [](HWND dlg) { EndDialog(dlg, 0); }));
    // The "C3 " name refuses the panel at opening, with dialog 111 ended at once, so
    // ValidateCameras is tried on a panel opened with valid names and renamed while it is up.
    QVERIFY(!runPanel());
    HWND fake = nullptr;
    Q_UNUSED(fake);
    // Build the situation in a panel whose names are valid, then rename.
    analysis["cameras"] = QJsonArray{QJsonObject{{"name", "A1"}}, QJsonObject{{"name", "B2"}},
                                     QJsonObject{{"name", "C3"}}};
    // The same cameras without the trailing blank let the panel open.
    setScene(analysis);
    QVERIFY(runPanel([&](HWND dlg) {
        PanelState &state = GetPanelState();
        // A1 gets startFrame -1, yet it is still expected to be chosen after the check.
        state.cameras[u"A1"].startFrame = -1;
        HWND lv = GetDlgItem(dlg, 1006);
        // The tick boxes of the table decide `chosen`: B2's value set true below must turn false
        // because its box is clear.
        ListView_SetCheckState(lv, 0, TRUE);
        ListView_SetCheckState(lv, 1, FALSE);
        ListView_SetCheckState(lv, 2, TRUE);
        // Row 3 shows a name that is not valid.
        state.cameras[u"C3 "] = state.cameras[u"C3"];
        // C3 is renamed in the map and in the third row alike, so state and table both carry the
        // invalid "C3 ".
        state.cameras.erase(u"C3");
        ListView_SetItemTextW(lv, 2, 0, u"C3 ");
        state.cameras[u"B2"].chosen = true;
        // The expected return is 2, with "C3 " alone in invalidNames; its tick still makes it
        // chosen.
        result = GetPanelUi().ValidateCameras(dlg, state.cameras, false);
        for (const auto &n : GetPanelUi().invalidNames)
            invalid << qs(n);
        a = state.cameras[u"A1"].chosen;
        b = state.cameras[u"B2"].chosen;
        c = state.cameras[u"C3 "].chosen;
    }));
    QCOMPARE(result, 2);
    QCOMPARE(invalid, QStringList{"C3 "});
    QVERIFY(a);
    QVERIFY(!b);
    QVERIFY(c);
}

void TestKepPanel::cameraDialogFields_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("height");
    // The replaced width is a change of its own: the locked aspect follows it.
    const std::tuple<const char *, int, const char *, const char *, const char *> cases[] = {
        {"width 40000", 1015, "40000", "32768", "21845"},
        {"width -1", 1015, "-1", "32768", "21845"},
        {"aspect locked, width 960", 1015, "960", "960", "640"},
        {"aspect locked, height 100", 1016, "100", "150", "100"},
        {"height 50000", 1016, "50000", "32768", "32768"}};
    // Traces of the rows: width 40000 is cut to 32768 and, with the aspect locked at 1920:1280,
    // height follows as 32768*1280/1920 = 21845; width -1 ends at the same pair; width 960 gives
    // 640; height 100 gives width 150; height 50000 is cut to 32768, whose width 49152 is cut back
    // to 32768.
    for (const auto &c : cases) {
        eachYear(std::get<0>(c), [&](QTestData &row, bool) {
            row << std::get<1>(c) << QString(std::get<2>(c)) << QString(std::get<3>(c)) << QString(std::get<4>(c));
        });
    }
}

void TestKepPanel::cameraDialogFields()
{
    QFETCH(int, field);
    QFETCH(QString, typed);
    QFETCH(QString, width);
    QFETCH(QString, height);
    QString w, h;
    QVERIFY(runPanel([&](HWND) {
        minwin::Action dbl;
        // Double-clicking row 0 of the camera table opens camera dialog 103 for Camera001.
        dbl.kind = minwin::Action::ListDoubleClick;
        dbl.dialog = 102;
        dbl.control = 1006;
        dbl.index = 0;
        minwin::PushAction(dbl);
        minwin::Action type;
        type.kind = minwin::Action::Type;
        type.dialog = 103;
        type.control = field;
        type.text = u16(typed);
        minwin::PushAction(type);
        minwin::PushAction(call(103, [&](HWND d) {
            w = qs(minwin::Info(GetDlgItem(d, 1015)).text);
            h = qs(minwin::Info(GetDlgItem(d, 1016)).text);
            // The dialog is ended with 0 once read, so the typed size is never stored.
            EndDialog(d, 0);
        }));
    }));
    QCOMPARE(w, width);
    QCOMPARE(h, height);
    QVERIFY(minwin::Failures().empty());
}

namespace {

// Double-clicks row `row` of the camera table, or presses "several cameras"
// after selecting every row.
void openCameraDialog(int row)
{
    // Rows 0 and 1 are every row only because the base analysis has two cameras.
    minwin::Action a;
    a.dialog = 102;
    a.control = 1006;
    if (row >= 0) {
        a.kind = minwin::Action::ListDoubleClick;
        a.index = row;
        minwin::PushAction(a);
        return;
    }
    // A click on row 0 then a selection of row 1 leaves both selected before "several cameras"
    // (1013) is pressed.
    a.kind = minwin::Action::ListClick;
    a.index = 0;
    minwin::PushAction(a);
    a.kind = minwin::Action::ListSelect;
    a.index = 1;
    minwin::PushAction(a);
    minwin::Action several;
    several.kind = minwin::Action::Click;
    several.dialog = 102;
    several.control = 1013;
    minwin::PushAction(several);
}

// Queues one action of any kind; text and index default to empty and 0 for kinds that take
// neither.
void push(minwin::Action::Kind kind, int dialog, int control, const QString &text = QString(), int index = 0)
{
    minwin::Action a;
    a.kind = kind;
    a.dialog = dialog;
    a.control = control;
    a.text = u16(text);
    a.index = index;
    minwin::PushAction(a);
}

} // namespace

void TestKepPanel::cameraDialogImageName_data()
{
    QTest::addColumn<bool>("older");
    eachYear("panel", [](QTestData &row, bool older) { row << older; });
}

void TestKepPanel::cameraDialogImageName()
{
    QString afterColon, afterLong;
    QVERIFY(runPanel([&](HWND) {
        openCameraDialog(0);
        // A colon is removed from 1020 as it is typed, so "ab:c" shows "abc"; the 101 characters
        // stay as typed.
        push(minwin::Action::Type, 103, 1020, "ab:c");
        minwin::PushAction(call(103, [&](HWND d) { afterColon = qs(minwin::Info(GetDlgItem(d, 1020)).text); }));
        push(minwin::Action::Type, 103, 1020, QString(101, 'x'));
        minwin::PushAction(call(103, [&](HWND d) { afterLong = qs(minwin::Info(GetDlgItem(d, 1020)).text); }));
        push(minwin::Action::Type, 103, 1020, "   ");
        push(minwin::Action::Click, 103, 1014); // refused: empty after trimming
        push(minwin::Action::Type, 103, 1020, " out ");
        push(minwin::Action::Click, 103, 1014);
    }));
    QCOMPARE(afterColon, QString("abc"));
    QCOMPARE(afterLong, QString(101, 'x'));
    // Five boxes in the order of the typing and clicks, each with caption string 68 and owned by
    // dialog 103; the all-blank name is refused before " out " is taken.
    QCOMPARE(boxTexts(), QStringList({str(67), str(71), str(70), str(69), str(70)}));
    for (const auto &b : minwin::MessageBoxes()) {
        QCOMPARE(qs(b.caption), str(68));
        QCOMPARE(b.ownerDialog, 103);
    }
    // The accepted name is stored without its blanks.
    QCOMPARE(qs(GetPanelState().cameras.at(u"Camera001").imageName), QString("out"));
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::cameraDialogSeveralCameras_data()
{
    QTest::addColumn<bool>("startsLocked");
    QTest::addColumn<QStringList>("disabled");     // of 1015, 1016, 1017, 1018, 1019, 1042 at opening
    QTest::addColumn<QList<int>>("visibleIcons"); // at opening
    QTest::addColumn<bool>("notesPainted");
    // The 2012 dialog starts with every setting unlocked and leaves the grey
    // notes as the template has them.
    eachYear("several cameras", [](QTestData &row, bool older) {
        // Outside 2012 the dialog opens with all six settings disabled and icons 1072 to 1075
        // shown; in 2012 only 1042 is disabled and icons 1076 to 1079 are shown.
        row << !older << (older ? QStringList{"1042"} : QStringList{"1015", "1016", "1017", "1018", "1019", "1042"})
            << (older ? QList<int>{1076, 1077, 1078, 1079} : QList<int>{1072, 1073, 1074, 1075}) << !older;
    });
}

void TestKepPanel::cameraDialogSeveralCameras()
{
    QFETCH(bool, startsLocked);
    QFETCH(QStringList, disabled);
    QFETCH(QList<int>, visibleIcons);
    QFETCH(bool, notesPainted);
    minwin::WindowInfo okButton;
    bool frameEnabledAfterUnlock = false, frameEnabledAfterLock = true, nameHidden = false;
    QString frameAfterLock;
    QStringList disabledAtOpening;
    QList<int> iconsAtOpening;
    // Clicks icon 1073, then records whether the frame edit 1017 became editable.
    auto unlockFrame = [&] {
        push(minwin::Action::Click, 103, 1073);
        minwin::PushAction(call(103, [&](HWND d) { frameEnabledAfterUnlock = IsWindowEnabled(GetDlgItem(d, 1017)); }));
    };
    // Clicks icon 1077, then records whether 1017 is disabled again and what it shows.
    auto lockFrame = [&] { // the first camera's frame comes back
        push(minwin::Action::Click, 103, 1077);
        minwin::PushAction(call(103, [&](HWND d) {
            frameEnabledAfterLock = IsWindowEnabled(GetDlgItem(d, 1017));
            frameAfterLock = qs(minwin::Info(GetDlgItem(d, 1017)).text);
        }));
    };
    QVERIFY(runPanel([&](HWND) {
        openCameraDialog(-1);
        minwin::PushAction(call(103, [&](HWND d) {
            okButton = minwin::Info(GetDlgItem(d, 1014));
            for (int id : {1015, 1016, 1017, 1018, 1019, 1042})
                if (!IsWindowEnabled(GetDlgItem(d, id)))
                    disabledAtOpening << QString::number(id);
            for (int id = 1072; id <= 1079; ++id)
                if (IsWindowVisible(GetDlgItem(d, id)))
                    iconsAtOpening << id;
            nameHidden = !IsWindowVisible(GetDlgItem(d, 1020));
            // 7 is typed while the dialog is up; after locking, "0" from the first camera is
            // expected in its place.
            SetDlgItemTextW(d, 1017, u"7");
        }));
        // The click order follows the starting state so that each click changes the lock: a locked
        // start unlocks first, an unlocked start locks first.
        if (startsLocked) {
            unlockFrame();
            lockFrame();
        } else {
            lockFrame();
            unlockFrame();
        }
        // Close ends dialog 103 without OK; multiCamera is expected back at 0 afterwards.
        push(minwin::Action::Close, 103, 0);
    }));
    QCOMPARE(disabledAtOpening, disabled);
    QCOMPARE(iconsAtOpening, visibleIcons);
    QVERIFY(nameHidden);
    QCOMPARE(okButton.x, 56);
    QCOMPARE(okButton.y, 200);
    QVERIFY(frameEnabledAfterUnlock);
    QVERIFY(!frameEnabledAfterLock);
    QCOMPARE(frameAfterLock, QString("0"));
    QCOMPARE(GetPanelState().multiCamera, 0);
    // The icons shown at opening were painted with their PNG; the grey notes
    // as text unless the build leaves them.
    QStringList painted;
    for (const auto &p : minwin::PaintRecords())
        if (p.dialog == 103)
            painted << QString::fromStdString(p.what);
    // PNG 109 is drawn when the dialog starts locked and 110 otherwise; a paint record names the
    // icon and the resource's byte size, as "png <icon> <size>".
    HRSRC png = FindResourceW(m_module, MAKEINTRESOURCEW(startsLocked ? 109 : 110), u"PNG");
    QVERIFY(png);
    const QString first = QString("png %1 %2").arg(visibleIcons.first()).arg(SizeofResource(m_module, png));
    QVERIFY2(painted.contains(first), qPrintable(painted.join("|")));
    // The grey note of control 1069, painted as text on a dark background; the 2012 build is
    // expected to leave it unpainted.
    const QString note = QString::fromUtf8("text 1069 \"锁住：原参数生效；解锁：新参数生效\" MS Sans Serif 8 400 #c1c1c1 on #444444");
    QVERIFY2(painted.contains(note) == notesPainted, qPrintable(painted.join("|")));
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::panelKeepsNothingBehind_data()
{
    QTest::addColumn<bool>("closeBox"); // else Esc
    // Only the first and last builds run here, each with both ways of ending the panel.
    for (int year : {2012, 2026}) {
        QTest::newRow(qPrintable(QString("%1 esc").arg(year))) << false;
        QTest::newRow(qPrintable(QString("%1 close box").arg(year))) << true;
    }
}

// The panel opened and ended again and again, its lock icons repainted each
// time: the tool tips of an ended panel are gone, and a resource handle is
// the same on every call (nothing made per call).
void TestKepPanel::panelKeepsNothingBehind()
{
    QFETCH(bool, closeBox);
    const HRSRC locked = FindResourceW(m_module, MAKEINTRESOURCEW(109), u"PNG");
    QVERIFY(locked);
    QList<size_t> tipsWhileOpen, tipsAfter;
    QList<HRSRC> handles;
    // Three identical rounds, so anything kept from an earlier panel would show in a later round's
    // counts or handles.
    for (int round = 0; round < 3; ++round) {
        bool opened = false;
        minwin::PushAction(call(102, [&](HWND) {
            opened = true;
            // Two tool tips exist while the panel is up, and none once it has ended.
            tipsWhileOpen << maxhost::ToolTips().size();
            openCameraDialog(-1);
            // Each invalidation makes dialog 103 repaint its visible icons.
            for (int repaint = 0; repaint < 5; ++repaint)
                minwin::PushAction(call(103, [](HWND d) { InvalidateRect(d, nullptr, TRUE); }));
            push(minwin::Action::Close, 103, 0);
            // The row picks ending the panel by its close box or by Esc.
            push(closeBox ? minwin::Action::Close : minwin::Action::Cancel, 102, 0);
        }));
        OpenMainPanel(GetConfigMgr());
        minwin::ClearScript();
        QVERIFY(opened);
        tipsAfter << maxhost::ToolTips().size();
        handles << FindResourceW(m_module, MAKEINTRESOURCEW(109), u"PNG");
    }
    QCOMPARE(tipsWhileOpen, QList<size_t>({2, 2, 2}));
    QCOMPARE(tipsAfter, QList<size_t>({0, 0, 0}));
    QCOMPARE(handles, QList<HRSRC>({locked, locked, locked}));
    // At least 3 rounds × (1 opening + 5 repaints) × 4 icons = 72 PNG paints are expected.
    int painted = 0;
    for (const auto &p : minwin::PaintRecords())
        painted += p.dialog == 103 && QString::fromStdString(p.what).startsWith("png ");
    QVERIFY(painted >= 3 * 6 * 4); // each opening and repaint drew the four visible icons
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::cameraDialogFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("stored");
    // Format, text shown in 1018 and stored format: jpeg shows JPG and tiff TIF, while an unknown
    // webp is upper-cased and kept as WEBP.
    const std::tuple<const char *, const char *, const char *, const char *> cases[] = {
        {"jpeg", "jpeg", "JPG", "JPG"},
        {"tiff", "TIFF", "TIF", "TIF"},
        {"png", "png", "PNG", "PNG"},
        {"unknown kept", "webp", "WEBP", "WEBP"}};
    for (const auto &c : cases) {
        eachYear(std::get<0>(c), [&](QTestData &row, bool) {
            row << QString(std::get<1>(c)) << QString(std::get<2>(c)) << QString(std::get<3>(c));
        });
    }
}

void TestKepPanel::cameraDialogFormats()
{
    QFETCH(QString, format);
    QFETCH(QString, selected);
    QFETCH(QString, stored);
    QJsonObject analysis = baseAnalysis();
    analysis["image_format"] = format;
    setScene(analysis);
    QString shown;
    QVERIFY(runPanel([&](HWND) {
        openCameraDialog(0);
        minwin::PushAction(call(103, [&](HWND d) { shown = qs(minwin::Info(GetDlgItem(d, 1018)).text); }));
        push(minwin::Action::Click, 103, 1014);
    }));
    QCOMPARE(shown, selected);
    // OK stores the shown format on Camera001.
    QCOMPARE(qs(GetPanelState().cameras.at(u"Camera001").format), stored);
}

void TestKepPanel::tiffWarningOnce_data()
{
    QTest::addColumn<bool>("older");
    eachYear("panel", [](QTestData &row, bool older) { row << older; });
}

void TestKepPanel::tiffWarningOnce()
{
    QStringList lines;
    QVERIFY(runPanel([&](HWND) {
        for (int round = 0; round < 2; ++round) {
            openCameraDialog(0);
            // TIF is chosen in two separate openings of the dialog, each confirmed with OK.
            push(minwin::Action::Select, 103, 1018, QString(), 12); // "TIF"
            push(minwin::Action::Click, 103, 1014);
        }
        minwin::PushAction(call(102, [&](HWND d) {
            for (const auto &i : minwin::Info(GetDlgItem(d, 1019)).items)
                lines << qs(i);
        }));
    }));
    // List 1019 holds string 96 once after string 78, though TIF was confirmed twice.
    QCOMPARE(lines, QStringList({str(78), str(96)}));
    QCOMPARE(qs(GetPanelState().cameras.at(u"Camera001").format), QString("TIF"));
}

void TestKepPanel::winsockFailure_data()
{
    QTest::addColumn<bool>("older");
    eachYear("panel", [](QTestData &row, bool older) { row << older; });
}

void TestKepPanel::winsockFailure()
{
    // With a Winsock startup error the panel refuses with string 52 before any script runs.
    minwin::SetWinsockStartupError(10091);
    QVERIFY(!runPanel());
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(maxhost::ScriptRuns().empty());
}

void TestKepPanel::renderRadios_data()
{
    QTest::addColumn<int>("radio");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("blockCountEnabled");
    QTest::addColumn<int>("blockCount"); // -1: untouched
    QTest::addColumn<QString>("modeName"); // "x": untouched
    QTest::addColumn<QList<int>>("boxes");
    // The 2012 build: economy is 0, no mode names and no fixed block counts;
    // 1031 and 1033 take the count from 1075 and enable it.
    struct Radio {
        // Per radio: the mode outside 2012 and in 2012, the fixed blockCount for each (-1 for
        // untouched), whether 2012 enables the count controls, the modeName outside 2012, and the
        // boxes 2012 shows.
        int id, mode, mode2012, count, count2012;
        bool enabled2012;
        const char *name;
        QList<int> boxes2012;
    };
    // E.g. 1032 sets renderMode 64 and blockCount 3 outside 2012; in 2012 it shows string 86 and
    // leaves the count alone.
    const Radio radios[] = {{1030, 1, 0, -1, -1, false, "base", {}},
                            {1031, 10, 10, -1, 10, true, "block", {}},
                            {1032, 64, 64, 3, -1, false, "dist", {86}},
                            {1033, 1010, 1010, 6, 10, true, "dist_pro", {}}};
    for (const Radio &r : radios) {
        eachYear(qPrintable(QString("radio %1").arg(r.id)), [&](QTestData &row, bool older) {
            row << r.id << (older ? r.mode2012 : r.mode) << (older && r.enabled2012) << (older ? r.count2012 : r.count)
                << QString(older ? "x" : r.name) << (older ? r.boxes2012 : QList<int>{});
        });
    }
}

void TestKepPanel::renderRadios()
{
    QFETCH(int, radio);
    QFETCH(int, mode);
    QFETCH(bool, blockCountEnabled);
    QFETCH(int, blockCount);
    QFETCH(QString, modeName);
    QFETCH(QList<int>, boxes);
    PanelState &state = GetPanelState();
    int gotMode = -2, gotCount = -2;
    bool enabled = false, visible = false, checked = false;
    QString gotName;
    QVERIFY(runPanel([&](HWND) {
        minwin::PushAction(call(102, [&](HWND) {
            // Sentinels set after the panel opened: whatever the click leaves alone still reads -1
            // or "x".
            state.renderMode = -1;
            state.blockCount = -1;
            state.modeName = "x";
        }));
        push(minwin::Action::Click, 102, radio);
        minwin::PushAction(call(102, [&](HWND d) {
            gotMode = state.renderMode;
            gotCount = state.blockCount;
            gotName = QString::fromStdString(state.modeName);
            // The count controls 1075 and 1076 must be enabled and shown together, which only
            // 2012's 1031 and 1033 do.
            enabled = IsWindowEnabled(GetDlgItem(d, 1075)) && IsWindowEnabled(GetDlgItem(d, 1076));
            visible = IsWindowVisible(GetDlgItem(d, 1075)) && IsWindowVisible(GetDlgItem(d, 1076));
            checked = IsDlgButtonChecked(d, radio) == BST_CHECKED;
        }));
    }));
    QCOMPARE(gotMode, mode);
    QCOMPARE(enabled, blockCountEnabled);
    QCOMPARE(visible, blockCountEnabled);
    QCOMPARE(gotCount, blockCount);
    QCOMPARE(gotName, modeName);
    QVERIFY(checked);
    QCOMPARE(boxTexts(), texts(boxes));
    QVERIFY(minwin::Failures().empty());
}

namespace {

struct ModeExpect {
    QList<int> boxes;
    int mode;
    bool economyChecked;
    bool photonsShown;
};

struct ModeCase {
    const char *name;
    int mode, coronaMode;
    bool region, limited;
    ModeExpect now, older; // older: the 2012 build
};

} // namespace

void TestKepPanel::applyRenderMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("coronaMode");
    QTest::addColumn<bool>("region");
    QTest::addColumn<bool>("limited"); // Corona pass, time and noise limits set
    QTest::addColumn<QList<int>>("boxes");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("economyChecked");
    QTest::addColumn<bool>("photonsShown");
    // The 2012 setter checks distributed rendering (64) as block rendering,
    // warns of it with string 86, falls back to 0 and shows the photon
    // controls again after string 91.
    const ModeCase cases[] = {
        {"distributed, V-Ray", 64, 0, false, false, {{}, 64, false, true}, {{86}, 64, false, false}},
        {"block, region", 10, 0, true, false, {{76}, 1, true, false}, {{76}, 0, true, false}},
        {"distributed, region", 64, 0, true, false, {{}, 64, false, true}, {{76}, 0, true, false}},
        {"block, Corona without limits", 10, 1, false, false, {{91}, 1, true, false}, {{91}, 0, true, true}},
        {"distributed, limited Corona", 64, 2, false, true, {{}, 64, false, true}, {{87}, 64, false, false}},
        {"block, limited Corona", 10, 2, false, true, {{87}, 10, false, false}, {{87}, 10, false, false}},
        {"fast distributed", 1010, 0, false, false, {{}, 1010, false, true}, {{}, 1010, false, true}},
    };
    // Reading a row: mode 10 with a region shows string 76 and falls back to 1 with economy
    // checked outside 2012, and to 0 in 2012.
    for (const ModeCase &c : cases) {
        eachYear(c.name, [&](QTestData &row, bool older) {
            const ModeExpect &e = older ? c.older : c.now;
            row << c.mode << c.coronaMode << c.region << c.limited << e.boxes << e.mode << e.economyChecked
                << e.photonsShown;
        });
    }
}

void TestKepPanel::applyRenderMode()
{
    QFETCH(int, mode);
    QFETCH(int, coronaMode);
    QFETCH(bool, region);
    QFETCH(bool, limited);
    QFETCH(QList<int>, boxes);
    QFETCH(int, result);
    QFETCH(bool, economyChecked);
    QFETCH(bool, photonsShown);
    PanelState &state = GetPanelState();
    bool economy = false, photons = false;
    QVERIFY(runPanel([&](HWND d) {
        // The state is set by hand inside the panel, so ApplyRenderMode sees exactly this
        // coronaMode, region text and limits.
        state.coronaMode = coronaMode;
        state.regionText = region ? "true" : "false";
        state.coronaPassLimit = limited ? 10 : 0;
        state.coronaSeconds = limited ? 3600 : 0;
        state.coronaNoiseLimit = limited ? 5.0 : 0;
        // 1033 is checked first, so economy 1030 being checked afterwards shows ApplyRenderMode
        // moved the radio itself.
        CheckRadioButton(d, 1030, 1033, 1033);
        ApplyRenderMode(d, mode);
        economy = IsDlgButtonChecked(d, 1030) == BST_CHECKED;
        photons = IsWindowVisible(GetDlgItem(d, 1055)) && IsWindowVisible(GetDlgItem(d, 1057));
        // coronaMode is reset before the panel ends, so later rows start from 0.
        state.coronaMode = 0;
    }));
    QCOMPARE(boxTexts(), texts(boxes));
    for (const auto &b : minwin::MessageBoxes())
        QCOMPARE(qs(b.caption), str(b.text == ResText(76) ? 49 : 68));
    QCOMPARE(state.renderMode, result);
    QCOMPARE(economy, economyChecked);
    QCOMPARE(photons, photonsShown);
}

void TestKepPanel::submitChecks_data()
{
    QTest::addColumn<QString>("jobName");
    QTest::addColumn<bool>("specialChars");
    QTest::addColumn<QList<int>>("boxes");
    QTest::addColumn<bool>("saveAsked"); // the submission went on to the save
    // The 2012 Submit checks neither the job name nor the asset paths.
    eachYear("job name with an at sign", [](QTestData &row, bool older) {
        // Outside 2012 an at sign in the job name refuses with string 79 before the save; 2012
        // goes on to the save.
        row << "ha@ll" << false << (older ? QList<int>{} : QList<int>{79}) << older;
    });
    eachYear("asset path question cancelled", [](QTestData &row, bool older) {
        // The asset-path question, string 100, is answered with Cancel outside 2012; 2012 never
        // asks it.
        row << "hall" << true << (older ? QList<int>{} : QList<int>{100}) << older;
    });
}

void TestKepPanel::submitChecks()
{
    QFETCH(QString, jobName);
    QFETCH(bool, specialChars);
    QFETCH(QList<int>, boxes);
    QFETCH(bool, saveAsked);
    maxhost::SetCheckForSaveResult(false); // no worker starts
    QVERIFY(runPanel([&](HWND) {
        push(minwin::Action::Type, 102, 1036, jobName);
        // Set after the panel opened, since the analysis has cleared it by then.
        minwin::PushAction(call(102, [&](HWND) { GetPanelState().specialChars = specialChars; }));
        push(minwin::Action::Click, 102, 1005);
        // Only a row that expects the question queues its answer.
        if (specialChars && !boxes.isEmpty())
            push(minwin::Action::Box, 0, 0, QString(), IDCANCEL);
    }));
    QCOMPARE(boxTexts(), texts(boxes));
    bool asked = false;
    // A CheckForSave call in the host's record means Submit passed its checks and reached the
    // save.
    for (const auto &c : maxhost::SdkCalls())
        asked = asked || c.what == "CheckForSave";
    QCOMPARE(asked, saveAsked);
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::submitWhileRunning_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("box"); // "" for none
    // The 2012 Submit shows the worker's status while a submission is under
    // way; the others do nothing.
    eachYear("worker starting", [](QTestData &row, bool older) { row << 0 << QString(older ? "0" : ""); });
    // While the worker is not finished, 2012 shows its status as the box text; the other builds
    // show nothing.
    eachYear("worker at 5", [](QTestData &row, bool older) { row << 5 << QString(older ? "5" : ""); });
    eachYear("worker finished", [](QTestData &row, bool) { row << 11 << QString(); });
}

void TestKepPanel::submitWhileRunning()
{
    QFETCH(int, status);
    QFETCH(QString, box);
    maxhost::SetCheckForSaveResult(false); // a finished worker is not started again
    PanelState &state = GetPanelState();
    int after = -2;
    QVERIFY(runPanel([&](HWND) {
        // The status is set inside the panel so the click sees a submission under way.
        minwin::PushAction(call(102, [&](HWND) { state.submitStatus = status; }));
        push(minwin::Action::Click, 102, 1005);
        minwin::PushAction(call(102, [&](HWND) {
            after = state.submitStatus;
            state.submitStatus = ThreadIdle; // Esc is held while a worker runs
        }));
    }));
    QCOMPARE(boxTexts(), box.isEmpty() ? QStringList() : QStringList{box});
    if (!box.isEmpty()) {
        QCOMPARE(qs(minwin::MessageBoxes()[0].caption), str(49));
        QCOMPARE(minwin::MessageBoxes()[0].ownerDialog, 102);
    }
    // Submit leaves the status as it found it.
    QCOMPARE(after, status);
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::panelThroughHost_data()
{
    QTest::addColumn<bool>("refusedByParser");
    eachYear("camera name ends in a dot", [](QTestData &row, bool older) { row << older; });
}

// The built library of each year, loaded by max_host: the 2012 build refuses
// a camera name ending in "." with string 82, the others list it in dialog 111.
void TestKepPanel::panelThroughHost()
{
    QFETCH(bool, refusedByParser);
    QJsonObject analysis = baseAnalysis();
    analysis["cameras"] = QJsonArray{QJsonObject{{"name", "Camera001"}}, QJsonObject{{"name", "Lobby."}}};
    setScene(analysis);
    const QString script = m_dir.filePath("host.script");
    QFile f(script);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // An empty script for 2012, which shows a box and no dialog 111; the others end dialog 111
    // with 1078.
    f.write(refusedByParser ? "" : "111 click 1078\n");
    f.close();
    QProcess host;
    // The host gets the row's library, the data folder, the fixture scene and action 1497 that
    // opens the panel; --boxes prints each message box as one line.
    host.start(QOR_BINARY_DIR "/bin/max_host",
               {"--plugin", pluginPath(ActiveProfile().year), "--data", m_root, "--scene",
                m_dir.filePath("scenes/hall.max"), "--action", "1497", "--script", script, "--boxes",
                "--idle-timeout", "20000"});
    QVERIFY(host.waitForFinished(60000));
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    QVERIFY2(host.exitCode() == 0, qPrintable(out + host.readAllStandardError()));
    QCOMPARE(out.contains("text=\"" + str(82) + "\""), refusedByParser);
    // Exactly one box line for 2012 and none for the others.
    QCOMPARE(out.count("box owner="), refusedByParser ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestKepPanel)
#include "tst_kep_panel.moc"
