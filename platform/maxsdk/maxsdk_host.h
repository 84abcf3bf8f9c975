#pragma once

// The host side of the SDK layer: what `max_host` and the tests drive. The
// plug-in never includes this header.

#include "maxsdk.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace maxhost {

// --- Knobs -------------------------------------------------------------------
// Knobs and records back to their start values; the loaded plug-in's
// notification registrations and action tables stay.
void Reset();
void SetCoreInterfaceMissing(bool missing); // GetCOREInterface() gives null
void SetActionManagerMissing(bool missing);
void SetHostLocale(const std::string &locale); // language pack, "zh-CN" by default
// The open scene: a JSON fixture file (UTF-8 path); empty for a scene never saved.
void SetCurrentFile(const std::string &path);
// Fixture used while no scene file is open.
void SetUnsavedSceneFixture(const std::string &json);
void SetCheckForSaveResult(bool result);
void SetSaveToFileResult(bool result);
HWND MainWindow();

// --- Records -------------------------------------------------------------------
struct SdkCall {
    std::string what; // "CheckForSave", "SaveToFile <path>", "GetCurFileName", "MAXScript", ...
    std::thread::id thread;
};
std::vector<SdkCall> SdkCalls();

// One MAXScript run: its text, result, and the files present then in the
// scene's folder and in the folders of the paths it names (UTF-8 names).
// A run through the narrow entry records its text converted to UTF-16.
struct ScriptRun {
    std::u16string script;
    bool narrow = false;
    bool result = false;
    std::vector<std::string> files;
    std::thread::id thread;
};
std::vector<ScriptRun> ScriptRuns();
void ClearScriptRuns();

struct ToolTip {
    HWND control;
    std::u16string text;
};
std::vector<ToolTip> ToolTips(); // the ones attached now

// --- Host actions ------------------------------------------------------------------
void BroadcastNotification(int code, void *callParam);
// Builds the CUI menus: notification 0x120 with the host's menu manager.
void BuildCuiMenus();
// The main menu bar as indented lines ("menu "Title"", "item 1497 "text"", "separator").
std::string MenuTree();
// Runs a command of an activated action table; false when no table has it.
bool RunAction(int cmdId, BOOL *result);
// The host owns the action tables registered with it and the callbacks
// activated on them. This frees a module's tables and their callbacks (and
// takes their actions off the legacy menus); Plugin::Unload calls it for
// its library. What is left goes when the process ends.
void ReleaseActions(HINSTANCE module);
// Hands any id to the latest activated callback, listed or not.
bool ExecuteDirect(int cmdId, BOOL *result);

// Legacy menus: the manager the core interface gives (null when missing),
// menus preset as an earlier plug-in left them, and what the bar shows.
IMenuManager *LegacyMenuManager();
void SetLegacyMenuManagerMissing(bool missing);
void PresetLegacyMenu(const std::u16string &title);
void PresetLegacyContext(DWORD id);
std::string LegacyMenuTree();
std::vector<std::string> RegisteredLegacyMenus();

// A loaded plug-in library and its entry points.
class Plugin {
public:
    ~Plugin();
    // Loads the library (DllMain runs), asks for its descriptor and calls
    // LibInitialize, then creates the utility object and starts it.
    bool Load(const std::string &path, std::string *error);
    // Stop, LibShutdown, the object's self-deletion, then the library's
    // action tables and callbacks are freed (the library stays mapped).
    void Unload();
    void Stop();           // the utility object's stop operation only
    void DestroyObject();  // the object's self-deletion without a stop

    HMODULE module = nullptr;
    int numberClasses = 0;
    ClassDesc *desc = nullptr;
    DWORD version = 0;
    std::u16string description;
    GUP *object = nullptr;
    DWORD startResult = 0;

    const MCHAR *(*LibDescription)() = nullptr;
    int (*LibNumberClasses)() = nullptr;
    ClassDesc *(*LibClassDesc)(int) = nullptr;
    DWORD (*LibVersion)() = nullptr;
    int (*LibInitialize)() = nullptr;
    int (*LibShutdown)() = nullptr;
};

} // namespace maxhost
