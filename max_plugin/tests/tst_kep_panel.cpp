// The main panel, the analysis and the camera dialog, run through the real
// dialog procedures on scripted dialogs over JSON scene fixtures.

#include "analysis.h"
#include "main_panel.h"
#include "panel_state.h"
#include "panel_ui.h"
#include "plugin.h"

#include "maxsdk_host.h"
#include "minwin_host.h"

#include "kep_test_text.h"

#include <QtTest>

namespace {

const char kPlugin[] = QOR_BINARY_DIR "/bin/KEP_Rendering_2026.so";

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

QJsonObject corona(const char *pass, const char *time, const char *noise)
{
    return QJsonObject{{"pass_limit", pass}, {"time_limit", time}, {"noise_level_limit", noise}};
}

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
    void versionCheck_data();
    void versionCheck();
    void sceneNames_data();
    void sceneNames();
    void analysisFailures_data();
    void analysisFailures();
    void oddDataFolderReachesScript();
    void parser_data();
    void parser();
    void noCameraQuestion_data();
    void noCameraQuestion();
    void duplicateAndInvalidCameras();
    void rememberedBlockMode();
    void upDowns();
    void coronaLayout_data();
    void coronaLayout();
    void validateCameras();
    void cameraDialogFields_data();
    void cameraDialogFields();
    void cameraDialogImageName();
    void cameraDialogSeveralCameras();
    void cameraDialogFormats_data();
    void cameraDialogFormats();
    void tiffWarningOnce();
    void winsockFailure();

private:
    void writeIni(const QString &lowerVersion, const QStringList &extra = {});
    void setScene(const QJsonObject &analysis, const QJsonObject &knobs = {}, const QString &name = "hall.max");
    // Opens the panel; `inPanel` runs inside it when it is up (then Esc).
    // Returns whether the panel came up.
    bool runPanel(std::function<void(HWND)> inPanel = nullptr);
    QStringList boxTexts() const;

    QTemporaryDir m_dir;
    QString m_root; // the common application data folder
    HMODULE m_module = nullptr;
};

void TestKepPanel::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_root = m_dir.filePath("common");
    QVERIFY(QDir().mkpath(m_root + "/KEP Rendering/script"));
    QVERIFY(QDir().mkpath(m_dir.filePath("scenes")));
    QFile parser(m_root + "/KEP Rendering/script/MaxRenderGlobalsParser.mse");
    QVERIFY(parser.open(QIODevice::WriteOnly));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_root.toStdString());
    minwin::SetIdleTimeout(5000);
    // Resources (strings, templates, PNGs) come from the built plug-in.
    m_module = LoadLibraryW(u16(kPlugin).c_str());
    QVERIFY(m_module);
    g_hInstance = m_module;
}

void TestKepPanel::init()
{
    maxhost::Reset();
    minwin::ClearScript();
    minwin::ClearMessageBoxes();
    minwin::ClearFailures();
    minwin::ClearPaintRecords();
    minwin::SetScreenDpi(96);
    minwin::SetWinsockStartupError(0);
    writeIni("1.3.7");
    setScene(baseAnalysis());
}

void TestKepPanel::writeIni(const QString &lowerVersion, const QStringList &extra)
{
    QFile f(m_root + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(("[general]\r\nip=127.0.0.1\r\nport=9000\r\nlowerversion=" + lowerVersion + "\r\n" + extra.join("\r\n") + "\r\n").toUtf8());
}

void TestKepPanel::setScene(const QJsonObject &analysis, const QJsonObject &knobs, const QString &name)
{
    const QJsonObject fixture{{"analysis", analysis}, {"maxscript", knobs}};
    const QByteArray json = QJsonDocument(fixture).toJson();
    if (name.isEmpty()) {
        maxhost::SetCurrentFile("");
        maxhost::SetUnsavedSceneFixture(json.toStdString());
        return;
    }
    const QString path = m_dir.filePath("scenes/" + name);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(json);
    maxhost::SetCurrentFile(path.toStdString());
}

bool TestKepPanel::runPanel(std::function<void(HWND)> inPanel)
{
    bool opened = false;
    minwin::PushAction(call(102, [&](HWND dlg) {
        opened = true;
        if (inPanel)
            inPanel(dlg);
        // Esc once what the check queued has run.
        minwin::Action esc;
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
    QTest::newRow("1.3.6") << "1.3.6" << 0;
    QTest::newRow("1.3.7") << "1.3.7" << 0;
    QTest::newRow("1.3.8") << "1.3.8" << 58;
    QTest::newRow("1.4.0") << "1.4.0" << 58;
    QTest::newRow("1.10.0") << "1.10.0" << 58;
    QTest::newRow("1.3.7.1") << "1.3.7.1" << 58;
    QTest::newRow("empty") << "" << 81;
}

void TestKepPanel::versionCheck()
{
    QFETCH(QString, lowerVersion);
    QFETCH(int, refusal);
    writeIni(lowerVersion);
    QCOMPARE(runPanel(), refusal == 0);
    QCOMPARE(boxTexts(), refusal ? QStringList{str(refusal)} : QStringList());
    if (refusal) {
        QCOMPARE(qs(minwin::MessageBoxes()[0].caption), str(49));
        QCOMPARE(minwin::MessageBoxes()[0].ownerDialog, 102);
    }
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::sceneNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    QTest::newRow("letters, digits, inner blank") << "my scene 01.max" << true;
    QTest::newRow("never saved") << "" << true;
    QTest::newRow("chinese") << QString::fromUtf8("大厅.max") << true;
    QTest::newRow("base ends in blank") << "hall .max" << false;
    QTest::newRow("backtick") << "ha`ll.max" << false;
    QTest::newRow("at sign") << "ha@ll.max" << false;
    QTest::newRow("brace") << "ha{ll.max" << false;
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
    QTest::addColumn<int>("message");
    QTest::newRow("no result file") << "no_file" << 55;
    QTest::newRow("not json") << "invalid_json" << 56;
    QTest::newRow("script fails") << "fail" << 37;
    QTest::newRow("bom and log are fine") << "bom" << 0;
}

void TestKepPanel::analysisFailures()
{
    QFETCH(QString, knob);
    QFETCH(int, message);
    setScene(baseAnalysis(), QJsonObject{{knob, true}, {"log", true}});
    QCOMPARE(runPanel(), message == 0);
    QCOMPARE(boxTexts(), message ? QStringList{str(message)} : QStringList());
    // The result file and its log never stay behind.
    const QStringList left = QDir(m_root + "/KEP Rendering/json").entryList(QDir::Files);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(",")));
    const auto runs = maxhost::ScriptRuns();
    QCOMPARE(runs.size(), size_t(1));
    QCOMPARE(runs[0].result, knob != "fail");
}

void TestKepPanel::oddDataFolderReachesScript()
{
    const QString odd = m_dir.filePath("odd \"quoted\"\nfolder");
    QVERIFY(QDir().mkpath(odd + "/KEP Rendering/script"));
    QVERIFY(QFile::copy(m_root + "/KEP Rendering/script/MaxRenderGlobalsParser.mse",
                        odd + "/KEP Rendering/script/MaxRenderGlobalsParser.mse"));
    QVERIFY(QFile::copy(m_root + "/KEP Rendering/script/qor_plugin.ini", odd + "/KEP Rendering/script/qor_plugin.ini"));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, odd.toStdString());
    const bool opened = runPanel();
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_root.toStdString());
    QVERIFY(opened);
    const auto runs = maxhost::ScriptRuns();
    QCOMPARE(runs.size(), size_t(1));
    QVERIFY(runs[0].result);
    const QString script = qs(runs[0].script);
    QVERIFY2(script.startsWith("fileIn \"" + QString(odd).replace("\"", "\\\"") + "/KEP Rendering/script/MaxRenderGlobalsParser.mse\"\n"),
             qPrintable(script));
}

void TestKepPanel::parser_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("warnings"); // string ids
    QTest::addColumn<int>("coronaMode");
    QTest::addColumn<QString>("check");

    QTest::newRow("time-limited corona") << QJsonObject{{"corona_setting", corona("0", "3600000", "0")}} << 0
                                         << QList<int>{78, 73} << 2 << "seconds 3600 hours 1";
    QTest::newRow("unlimited corona") << QJsonObject{{"corona_setting", corona("0", "0", "0")}} << 0
                                      << QList<int>{} << 1 << "";
    QTest::newRow("0.0 is a limit") << QJsonObject{{"corona_setting", corona("0", "0", "0.0")}} << 0
                                    << QList<int>{} << 3 << "";
    QTest::newRow("region and tif") << QJsonObject{{"is_region", "true"}, {"image_format", "tif"}} << 0
                                    << QList<int>{78, 75, 96} << 0 << "";
    QTest::newRow("missing renderer, progressive") << QJsonObject{{"renderer_full_name", "Missing_Renderer"},
                                                                  {"vray_setting", QJsonObject{{"imagesampler_type", "3"}}}}
                                                   << 0 << QList<int>{78, 88, 95} << 0 << "";
    QTest::newRow("three vfb errors") << QJsonObject{{"errors", QJsonObject{{"error_code", QJsonArray{
                                                         QJsonObject{{"code", "107"}}, QJsonObject{{"code", "107"}},
                                                         QJsonObject{{"code", "107"}}}}}}}
                                      << 0 << QList<int>{78, 77, 77, 77} << 0 << "";
    QTest::newRow("camera sizes") << QJsonObject{{"cameras", QJsonArray{
                                         QJsonObject{{"name", "A"}, {"camWidth", "800"}},
                                         QJsonObject{{"name", "A:B"}}}}}
                                  << 0 << QList<int>{} << 0 << "A 800x1280 A; A:B 1920x1280 AB";
    QTest::newRow("panorama") << QJsonObject{{"vray_setting", QJsonObject{{"camera_override_fov", true},
                                                                           {"is_spherical", "true"}}}}
                              << 0 << QList<int>{} << 0 << "panorama";
    QTest::newRow("no cameras") << QJsonObject{{"cameras", QJsonArray{}}} << 1 << QList<int>{} << 0 << "";
    QTest::newRow("duplicates") << QJsonObject{{"dupl_cameras", QJsonArray{QJsonObject{{"name", " Cam1 "}},
                                                                           QJsonObject{{"name", "Cam2"}}}}}
                                << 4 << QList<int>{} << 0 << "dup Cam1,Cam2";
    QTest::newRow("asset paths") << QJsonObject{{"reference_file", QJsonArray{
                                        QJsonObject{{"path", "D:/maps/ok (1).jpg"}},
                                        QJsonObject{{"path", "D:/maps/50%.jpg"}},
                                        QJsonObject{{"path", QString::fromUtf8("D:/maps/карта.jpg")}}}}}
                                 << 0 << QList<int>{78, 80} << 0 << "files 99,D:/maps/50%.jpg,D:/maps/карта.jpg";
    QTest::newRow("missing and same files") << QJsonObject{{"missing_file", QJsonArray{QJsonObject{{"path", "a.jpg"}}}},
                                                           {"same_file", QJsonArray{QJsonObject{{"path", "b.jpg"}}}}}
                                            << 0 << QList<int>{} << 0 << "files 62,60a.jpg,63,61b.jpg";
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
    QJsonObject analysis = baseAnalysis();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        analysis[it.key()] = it.value();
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
        QCOMPARE(state.coronaSeconds, 3600);
        QCOMPARE(state.coronaHours, 1.0);
    } else if (check.startsWith("A ")) {
        QCOMPARE(state.cameras.size(), size_t(2));
        const CameraRecord &a = state.cameras.at(u"A");
        const CameraRecord &ab = state.cameras.at(u"A:B");
        QCOMPARE(QString("A %1x%2 %3; A:B %4x%5 %6").arg(a.width).arg(a.height).arg(qs(a.imageName))
                     .arg(ab.width).arg(ab.height).arg(qs(ab.imageName)), check);
    } else if (check == "panorama") {
        QVERIFY(state.cameras.at(u"Camera001").panorama);
    } else if (check.startsWith("dup ")) {
        QCOMPARE(qs(state.duplicateNames), check.mid(4));
    } else if (check.startsWith("files ")) {
        QStringList lines;
        for (const auto &l : state.fileList)
            lines << qs(l);
        QString wanted = check.mid(6);
        for (int id : {99, 62, 63, 60, 61})
            wanted.replace(QString::number(id), str(id));
        QCOMPARE(lines.join(","), wanted);
        QCOMPARE(state.specialChars, check.contains("99"));
    }
    if (!check.startsWith("files "))
        QCOMPARE(state.specialChars, false);
    // Text that is not JSON changes nothing.
    const auto before = state.warnings;
    state.analysisText = u"{broken";
    QCOMPARE(ParseAnalysisResult(state), 0);
    QVERIFY(state.warnings == before);
}

void TestKepPanel::noCameraQuestion_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("no ends the panel") << "no";
    QTest::newRow("yes shows an empty table") << "yes";
}

void TestKepPanel::noCameraQuestion()
{
    QFETCH(QString, answer);
    QJsonObject analysis = baseAnalysis();
    analysis.remove("cameras");
    setScene(analysis);
    QVERIFY(minwin::LoadScript(("box " + answer + "\n").toStdString(), nullptr));
    int rows = -1;
    const bool opened = runPanel([&](HWND dlg) { rows = int(minwin::Info(GetDlgItem(dlg, 1006)).rows.size()); });
    QCOMPARE(opened, answer == "yes");
    QCOMPARE(boxTexts(), QStringList{str(59)});
    QCOMPARE(minwin::MessageBoxes()[0].type, UINT(MB_YESNO));
    if (opened)
        QCOMPARE(rows, 0);
}

void TestKepPanel::duplicateAndInvalidCameras()
{
    QJsonObject analysis = baseAnalysis();
    analysis["dupl_cameras"] = QJsonArray{QJsonObject{{"name", "Cam1"}}, QJsonObject{{"name", "Cam2"}}};
    setScene(analysis);
    QVERIFY(!runPanel());
    QCOMPARE(boxTexts(), QStringList{str(89) + "Cam1,Cam2" + str(90)});

    // Invalid names: dialog 111 lists them and the panel ends.
    minwin::ClearMessageBoxes();
    analysis = baseAnalysis();
    analysis["cameras"] = QJsonArray{QJsonObject{{"name", "Good"}}, QJsonObject{{"name", "bad."}},
                                     QJsonObject{{"name", "50%"}}, QJsonObject{{"name", "in side"}}};
    setScene(analysis);
    minwin::WindowInfo list;
    QString title;
    minwin::PushAction(call(111, [&](HWND dlg) {
        list = minwin::Info(GetDlgItem(dlg, 1081));
        title = qs(minwin::Info(dlg).text);
    }));
    minwin::LoadScript("111 click 1078\n", nullptr);
    QVERIFY(!runPanel());
    QCOMPARE(title, str(101));
    QStringList names;
    for (const auto &i : list.items)
        names << qs(i);
    QCOMPARE(names, QStringList({"50%", "bad."}));
    QVERIFY(boxTexts().isEmpty());
}

void TestKepPanel::rememberedBlockMode()
{
    QJsonObject analysis = baseAnalysis();
    analysis["corona_setting"] = corona("20", "0", "0");
    setScene(analysis);
    writeIni("1.3.7", {"REMBER_SETTING=1", "NOBLOCK=0", "THREEBLOCK=1", "SIXBLOCK=0", "DCSBLOCK=0",
                       "CHECK_RENDER_MTL=1", "EDIT_AO_RADIUS=250.0", "EDIT_ITERATIONS_A=99"});
    GetPanelState().modeName.clear();
    bool block = false, economy = true, material = true;
    QString radius, passes;
    QVERIFY(runPanel([&](HWND dlg) {
        block = IsDlgButtonChecked(dlg, 1031) == BST_CHECKED;
        economy = IsDlgButtonChecked(dlg, 1030) == BST_CHECKED;
        material = IsDlgButtonChecked(dlg, 1051) == BST_CHECKED;
        radius = qs(minwin::Info(GetDlgItem(dlg, 1040)).text);
        passes = qs(minwin::Info(GetDlgItem(dlg, 1054)).text);
    }));
    QVERIFY(block);
    QVERIFY(!economy);
    QVERIFY(!material); // the block-mode check unticked it
    QCOMPARE(GetPanelState().renderMode, 10);
    QVERIFY(GetPanelState().modeName.empty());
    QCOMPARE(boxTexts(), QStringList({str(87), str(92)}));
    QCOMPARE(radius, QString("250.0"));
    QCOMPARE(passes, QString("20")); // the scene's pass limit wins
}

void TestKepPanel::upDowns()
{
    QJsonObject analysis = baseAnalysis();
    analysis["corona_setting"] = corona("10", "0", "0.0");
    setScene(analysis);
    QStringList seen;
    QVERIFY(runPanel([&](HWND dlg) {
        Q_UNUSED(dlg);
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
    QTest::newRow("S=1") << 96 << "1" << QList<int>{98, 371, 445, 371, 268, 371, 48, 375};
    QTest::newRow("S=1.5") << 144 << "1" << QList<int>{147, 612, 667, 612, 402, 612, 72, 618};
    QTest::newRow("S=1.25") << 120 << "1" << QList<int>{122, 556, 556, 556, 335, 556, 60, 562};
    QTest::newRow("S=1, flag 0") << 96 << "0" << QList<int>{88, 351, 475, 351, 278, 351, 38, 355};
}

void TestKepPanel::coronaLayout()
{
    QFETCH(int, dpi);
    QFETCH(QString, flag);
    QFETCH(QList<int>, positions);
    minwin::SetScreenDpi(dpi);
    QJsonObject analysis = baseAnalysis();
    analysis["corona_setting"] = corona("0", "7200000", "5.5");
    setScene(analysis);
    // The language flag comes from string 57 of the resource file.
    QString lang;
    if (flag != "1") {
        QFile in(QOR_BINARY_DIR "/bin/KEP_Rendering_2026.zh-CN.lang");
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
    minwin::SetResourceFile(m_module, QOR_BINARY_DIR "/bin/KEP_Rendering_2026.zh-CN.lang");
    QVERIFY(opened);
    QCOMPARE(got, positions);
    QCOMPARE(hours, QString("2.000"));
    QCOMPARE(noise, QString("5.500"));
    QVERIFY(photonsHidden);
    QCOMPARE(GetPanelState().displayScale, dpi / 96.0);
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
    QVERIFY(!runPanel());
    HWND fake = nullptr;
    Q_UNUSED(fake);
    // Build the situation in a panel whose names are valid, then rename.
    analysis["cameras"] = QJsonArray{QJsonObject{{"name", "A1"}}, QJsonObject{{"name", "B2"}},
                                     QJsonObject{{"name", "C3"}}};
    setScene(analysis);
    QVERIFY(runPanel([&](HWND dlg) {
        PanelState &state = GetPanelState();
        state.cameras[u"A1"].startFrame = -1;
        HWND lv = GetDlgItem(dlg, 1006);
        ListView_SetCheckState(lv, 0, TRUE);
        ListView_SetCheckState(lv, 1, FALSE);
        ListView_SetCheckState(lv, 2, TRUE);
        // Row 3 shows a name that is not valid.
        state.cameras[u"C3 "] = state.cameras[u"C3"];
        state.cameras.erase(u"C3");
        ListView_SetItemTextW(lv, 2, 0, u"C3 ");
        state.cameras[u"B2"].chosen = true;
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
    QTest::newRow("width 40000") << 1015 << "40000" << "32768" << "21845";
    QTest::newRow("width -1") << 1015 << "-1" << "32768" << "21845";
    QTest::newRow("aspect locked, width 960") << 1015 << "960" << "960" << "640";
    QTest::newRow("aspect locked, height 100") << 1016 << "100" << "150" << "100";
    QTest::newRow("height 50000") << 1016 << "50000" << "32768" << "32768";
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
    minwin::Action a;
    a.dialog = 102;
    a.control = 1006;
    if (row >= 0) {
        a.kind = minwin::Action::ListDoubleClick;
        a.index = row;
        minwin::PushAction(a);
        return;
    }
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

void TestKepPanel::cameraDialogImageName()
{
    QString afterColon, afterLong;
    QVERIFY(runPanel([&](HWND) {
        openCameraDialog(0);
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
    QCOMPARE(boxTexts(), QStringList({str(67), str(71), str(70), str(69), str(70)}));
    for (const auto &b : minwin::MessageBoxes()) {
        QCOMPARE(qs(b.caption), str(68));
        QCOMPARE(b.ownerDialog, 103);
    }
    QCOMPARE(qs(GetPanelState().cameras.at(u"Camera001").imageName), QString("out"));
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::cameraDialogSeveralCameras()
{
    minwin::WindowInfo okButton;
    bool frameEnabledAfterUnlock = false, frameEnabledAfterLock = true, nameHidden = false;
    QString frameAfterLock;
    QStringList disabled;
    QVERIFY(runPanel([&](HWND) {
        openCameraDialog(-1);
        minwin::PushAction(call(103, [&](HWND d) {
            okButton = minwin::Info(GetDlgItem(d, 1014));
            for (int id : {1015, 1016, 1017, 1018, 1019, 1042})
                if (!IsWindowEnabled(GetDlgItem(d, id)))
                    disabled << QString::number(id);
            nameHidden = !IsWindowVisible(GetDlgItem(d, 1020));
            SetDlgItemTextW(d, 1017, u"7");
        }));
        push(minwin::Action::Click, 103, 1073); // unlock the frame
        minwin::PushAction(call(103, [&](HWND d) { frameEnabledAfterUnlock = IsWindowEnabled(GetDlgItem(d, 1017)); }));
        push(minwin::Action::Click, 103, 1077); // lock it again: the first camera's frame
        minwin::PushAction(call(103, [&](HWND d) {
            frameEnabledAfterLock = IsWindowEnabled(GetDlgItem(d, 1017));
            frameAfterLock = qs(minwin::Info(GetDlgItem(d, 1017)).text);
        }));
        push(minwin::Action::Close, 103, 0);
    }));
    QCOMPARE(disabled, QStringList({"1015", "1016", "1017", "1018", "1019", "1042"}));
    QVERIFY(nameHidden);
    QCOMPARE(okButton.x, 56);
    QCOMPARE(okButton.y, 200);
    QVERIFY(frameEnabledAfterUnlock);
    QVERIFY(!frameEnabledAfterLock);
    QCOMPARE(frameAfterLock, QString("0"));
    QCOMPARE(GetPanelState().multiCamera, 0);
    // The locked icons were painted with PNG 109, the grey notes as text.
    QStringList painted;
    for (const auto &p : minwin::PaintRecords())
        if (p.dialog == 103)
            painted << QString::fromStdString(p.what);
    HRSRC locked = FindResourceW(m_module, MAKEINTRESOURCEW(109), u"PNG");
    QVERIFY(locked);
    const QString lockedPng = QString(" %1").arg(SizeofResource(m_module, locked));
    QVERIFY2(painted.contains("png 1072" + lockedPng), qPrintable(painted.join("|")));
    QVERIFY2(painted.contains(QString::fromUtf8("text 1069 \"锁住：原参数生效；解锁：新参数生效\" MS Sans Serif 8 400 #c1c1c1 on #444444")),
             qPrintable(painted.join("|")));
    QVERIFY(minwin::Failures().empty());
}

void TestKepPanel::cameraDialogFormats_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("stored");
    QTest::newRow("jpeg") << "jpeg" << "JPG" << "JPG";
    QTest::newRow("tiff") << "TIFF" << "TIF" << "TIF";
    QTest::newRow("png") << "png" << "PNG" << "PNG";
    QTest::newRow("unknown kept") << "webp" << "WEBP" << "WEBP";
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
    QCOMPARE(qs(GetPanelState().cameras.at(u"Camera001").format), stored);
}

void TestKepPanel::tiffWarningOnce()
{
    QStringList lines;
    QVERIFY(runPanel([&](HWND) {
        for (int round = 0; round < 2; ++round) {
            openCameraDialog(0);
            push(minwin::Action::Select, 103, 1018, QString(), 12); // "TIF"
            push(minwin::Action::Click, 103, 1014);
        }
        minwin::PushAction(call(102, [&](HWND d) {
            for (const auto &i : minwin::Info(GetDlgItem(d, 1019)).items)
                lines << qs(i);
        }));
    }));
    QCOMPARE(lines, QStringList({str(78), str(96)}));
    QCOMPARE(qs(GetPanelState().cameras.at(u"Camera001").format), QString("TIF"));
}

void TestKepPanel::winsockFailure()
{
    minwin::SetWinsockStartupError(10091);
    QVERIFY(!runPanel());
    QCOMPARE(boxTexts(), QStringList{str(52)});
    QVERIFY(maxhost::ScriptRuns().empty());
}

QTEST_GUILESS_MAIN(TestKepPanel)
#include "tst_kep_panel.moc"
