// max_host --screenshots DIR: opens the plug-in's dialogs on sample scenes
// and saves a picture of each for a person to look at.

#include "screenshots.h"

#include "maxsdk_host.h"
#include "minwin_host.h"
#include "minwin_render.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <iostream>

namespace {

// Builds the scene description the plug-in reads, with every value stored as a string. coronaScene
// switches to png output, turns the region off and adds a corona_setting block; badNames replaces
// the three cameras with Camera01, a name containing ':' and one containing a space and '%'.
QJsonObject sampleAnalysis(bool coronaScene, bool badNames)
{
    QJsonArray cameras{QJsonObject{{"name", "Camera_Hall"}, {"camWidth", "2400"}, {"camHeight", "1600"}},
                       QJsonObject{{"name", QString::fromUtf8("客厅相机")}},
                       QJsonObject{{"name", "Camera_Pano"}}};
    if (badNames)
        cameras = QJsonArray{QJsonObject{{"name", "Camera01"}}, QJsonObject{{"name", "Lobby:East"}},
                             QJsonObject{{"name", "Roof 50%"}}};
    QJsonObject a{{"version", "2026"}, {"app_version", "2026"}, {"cameras", cameras},
                  {"image_width", "1920"}, {"image_height", "1080"}, {"start_frame", "0"},
                  {"image_format", coronaScene ? "png" : "tif"}, {"gamma_out", "2.2"},
                  {"is_region", coronaScene ? "false" : "true"},
                  {"missing_file", QJsonArray{QJsonObject{{"path", "D:/maps/wood_floor.jpg"}}}},
                  {"reference_file", QJsonArray{QJsonObject{{"path", "D:/maps/50%gray.png"}}}}};
    if (coronaScene)
        a["corona_setting"] = QJsonObject{{"pass_limit", "50"}, {"time_limit", "7200000"}, {"noise_level_limit", "3.5"}};
    return a;
}

// control and index default to 0 for actions that need no control or list item.
minwin::Action action(minwin::Action::Kind kind, int dialog, int control = 0, int index = 0)
{
    minwin::Action a;
    a.kind = kind;
    a.dialog = dialog;
    a.control = control;
    a.index = index;
    return a;
}

// Queues a call that renders the open dialog to the file. file and the written pointer are
// captured by value, so the counter they point to must outlive the queued action.
minwin::Action shoot(int dialog, const QString &file, int *written)
{
    minwin::Action a = action(minwin::Action::Call, dialog);
    a.call = [file, written](HWND d) {
        if (minwin::RenderDialog(d, file.toStdString())) {
            ++*written;
            std::cout << "wrote " << file.toStdString() << "\n";
        } else {
            std::cerr << "max_host: cannot write " << file.toStdString() << "\n";
        }
    };
    return a;
}

} // namespace

// Sets up a temporary data folder, then for each shot writes a scene, queues its dialog actions,
// runs the plug-in action and clears what is left of the script. It returns 0 only when every shot
// wrote its picture.
int TakeScreenshots(const std::string &folder)
{
    QTemporaryDir data;
    const QString out = QString::fromStdString(folder);
    // Any failure to create the temporary folder, the output folder or the script folder returns 1
    // before anything is written.
    if (!data.isValid() || !QDir().mkpath(out) || !QDir().mkpath(data.path() + "/KEP Rendering/script"))
        return 1;
    QFile ini(data.path() + "/KEP Rendering/script/qor_plugin.ini");
    QFile parser(data.path() + "/KEP Rendering/script/MaxRenderGlobalsParser.mse");
    if (!ini.open(QIODevice::WriteOnly) || !parser.open(QIODevice::WriteOnly))
        return 1;
    // The parser file is opened and closed without writing, so it exists but is empty.
    ini.write("[general]\r\nip=127.0.0.1\r\nport=9000\r\nlowerversion=1.3.7\r\n");
    ini.close();
    parser.close();
    // Replaces any --data folder given on the command line for the rest of the run.
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, data.path().toStdString());
    // Menus are built once here and shared by every shot.
    maxhost::BuildCuiMenus();

    struct Shot {
        bool corona;
        bool badNames;
        std::function<void(int *)> script;
    };
    // Shared by all shots; each successful render adds one.
    int written = 0;
    const std::vector<Shot> shots{
        {false, false, [&](int *w) {
             minwin::PushAction(shoot(102, out + "/panel_standard.png", w));
             minwin::PushAction(action(minwin::Action::Cancel, 102));
         }},
        {true, false, [&](int *w) {
             minwin::PushAction(shoot(102, out + "/panel_corona.png", w));
             minwin::PushAction(action(minwin::Action::Cancel, 102));
         }},
        {false, false, [&](int *w) {
             // Double-clicks list item 0 of control 1006 in dialog 102, then photographs dialog
             // 103 and closes both in turn.
             minwin::PushAction(action(minwin::Action::ListDoubleClick, 102, 1006, 0));
             minwin::PushAction(shoot(103, out + "/camera_single.png", w));
             minwin::PushAction(action(minwin::Action::Close, 103));
             minwin::PushAction(action(minwin::Action::Cancel, 102));
         }},
        {false, false, [&](int *w) {
             // Clicks item 0 and then selects item 2 of the same list before pressing control
             // 1013, so dialog 103 is shown with two items chosen.
             minwin::PushAction(action(minwin::Action::ListClick, 102, 1006, 0));
             minwin::PushAction(action(minwin::Action::ListSelect, 102, 1006, 2));
             minwin::PushAction(action(minwin::Action::Click, 102, 1013));
             minwin::PushAction(shoot(103, out + "/camera_several.png", w));
             minwin::PushAction(action(minwin::Action::Close, 103));
             minwin::PushAction(action(minwin::Action::Cancel, 102));
         }},
        {false, true, [&](int *w) {
             minwin::PushAction(shoot(111, out + "/invalid_names.png", w));
             minwin::PushAction(action(minwin::Action::Click, 111, 1078));
         }},
    };
    for (const Shot &s : shots) {
        // All shots reuse one scene path; Truncate makes sure each shot sees only its own
        // analysis.
        const QString scene = data.path() + "/hall.max";
        QFile f(scene);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 1;
        f.write(QJsonDocument(QJsonObject{{"analysis", sampleAnalysis(s.corona, s.badNames)}}).toJson());
        f.close();
        maxhost::SetCurrentFile(scene.toStdString());
        s.script(&written);
        BOOL result = FALSE;
        // The action's result is ignored; success is counted only through written.
        maxhost::RunAction(1497, &result);
        // Drops any actions this shot left unplayed so they cannot act on the next shot's dialogs.
        minwin::ClearScript();
    }
    for (const std::string &f : minwin::Failures())
        std::cerr << "failure: " << f << "\n";
    for (const minwin::MessageBoxRecord &b : minwin::MessageBoxes()) {
        std::u16string t = b.text;
        // char16_t and QChar are both 16-bit UTF-16 units, so the text is reinterpreted without
        // conversion before being printed as UTF-8.
        std::cerr << "box: " << std::string(QString(reinterpret_cast<const QChar *>(t.data()), int(t.size())).toUtf8()) << "\n";
    }
    return written == int(shots.size()) ? 0 : 1;
}
