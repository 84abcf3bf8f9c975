#pragma once

// What the host program and the tests see of the layer: knobs for folders,
// resource files and shared memory, the dialog script, and the records of
// message boxes and failures. Nothing of the plug-in includes this header.

#include "minwin.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace minwin {

// --- Folders, modules, shared memory -------------------------------------

// Folders returned by SHGetFolderPathW (UTF-8 paths). Unset folders fail.
void SetSpecialFolder(int csidl, const std::string &path);

// Language of the resource files (as the host's language pack sets it).
// A module's resources come from "<library folder>/<library stem>.<locale>.lang"
// unless SetResourceFile named another file for it.
void SetModuleLocale(HINSTANCE module, const std::string &locale);
void SetResourceFile(HINSTANCE module, const std::string &path);
// A module with resources only (no shared object), for tests. FreeLibrary
// frees it; a module never freed (this one or a loaded library's) ends
// with the process.
HINSTANCE CreateResourceModule(const std::string &resourceFile);
// Path of the shared object behind a module (UTF-8); empty for resource-only
// modules. LoadLibraryW calls the library's "DllMain" with
// DLL_PROCESS_ATTACH when it exports one.
std::string ModulePath(HINSTANCE module);

// Names of file mappings are looked up as POSIX shared memory
// "/" + prefix + name; tests use a prefix of their own.
void SetSharedMemoryPrefix(const std::string &prefix);
std::string SharedMemoryName(const std::u16string &name);

// Kernel objects (files, mappings, views) currently open.
int OpenHandleCount();

// A command line split by the Windows rules.
std::vector<std::u16string> SplitCommandLine(const std::u16string &commandLine);
// Command lines given to CreateProcessW, in order.
std::vector<std::u16string> ProcessCommandLines();

// Native form of a path the plug-in gives: "\" becomes "/".
std::string NativePath(const std::u16string &path);
std::string NativePathFromAnsi(const std::string &cp936Path);

// --- Windows and dialogs -------------------------------------------------

// A top-level window standing for the host's main window; it lasts until
// the process ends.
HWND CreateHostWindow(const std::u16string &title);
// Template id of a dialog (or of a control's dialog); 0 for other windows.
int DialogTemplateId(HWND window);
// One line per control: id, class, text and state.
std::string Dump(HWND dialog);

// One user action on a dialog, taken by the dialog's modal loop when it is
// idle and the action is the next one in the script.
struct Action {
    enum Kind {
        Click,   // a button, check box or radio (must be visible and enabled)
        Type,    // replace an edit's text
        Select,  // pick item `index` of a combo box or list box
        Spin,    // press an up-down by `index` steps (negative: down)
        Close,   // the window's close box (WM_CLOSE)
        Cancel,  // Esc (IDCANCEL)
        Call,    // run `call` with the dialog (checks, dumps, own messages)
        Box,     // the answer `index` for the next message box
        ListClick,       // click row `index` of a list view (selects only it)
        ListDoubleClick, // double click row `index`
        ListCheck,       // toggle the check box of row `index`
        ListSelect,      // add row `index` to the selection (Ctrl+click)
    };
    Kind kind = Click;
    int dialog = 0; // template id the action is meant for (not for Box)
    int control = 0;
    int index = 0;
    std::u16string text;
    std::function<void(HWND)> call;
};

void PushAction(const Action &action);
// Text form, one action a line: "<dialog> click|type|select|spin|close|cancel|dump ..."
// and "box ok|cancel|yes|no". "dump" hands Dump() to the dump sink.
bool LoadScript(const std::string &text, std::string *error);
// Receives the text of each scripted "dump" (a host prints it; without a
// sink the dump is dropped). Called in the dialog's thread.
void SetDumpSink(std::function<void(const std::string &)> sink);
void ClearScript();
size_t PendingActions();

// How long a modal loop may stay idle with nothing to do before the dialog
// fails (ended with -1 and a failure recorded), in real milliseconds.
void SetIdleTimeout(int ms);
// Virtual clock of the timers: advanced only while a loop with timers idles.
uint64_t VirtualTime();

struct MessageBoxRecord {
    HWND owner = nullptr;
    int ownerDialog = 0;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
    WORD language = 0;
    std::thread::id thread;
    int answer = 0;
    bool scripted = false;
};
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();
// Runs in the box's thread as each box appears, before it returns its
// answer (what else is on screen at that moment); empty: none.
void SetMessageBoxObserver(std::function<void(const MessageBoxRecord &)> observer);

// What dialog procedures drew while painting, one line a call:
// "text <id> "<text>" <font> <height> <weight> #rrggbb on #rrggbb",
// "png <id> <bytes>".
struct PaintRecord {
    int dialog;
    std::string what;
    std::vector<unsigned char> png; // for "png" lines
};
std::vector<PaintRecord> PaintRecords();
void ClearPaintRecords();

// Error WSAStartup returns instead of starting WinSock (0: it starts).
void SetWinsockStartupError(int error);

// Pixels per inch that GetDeviceCaps reports (96 unless set).
void SetScreenDpi(int dpi);

// State of a list view or a window, for checks and pictures.
struct ListViewRow {
    std::vector<std::u16string> cells;
    bool checked = false;
    bool selected = false;
};
struct WindowInfo {
    int id = 0;
    std::string cls;
    std::u16string text;
    int x = 0, y = 0, width = 0, height = 0;
    bool enabled = true, visible = true, checked = false;
    LONG_PTR style = 0;
    std::vector<std::u16string> items;
    int cursel = -1;
    std::vector<std::u16string> columns;
    std::vector<int> columnWidths;
    std::vector<ListViewRow> rows;
    bool closeItemRemoved = false;
};
WindowInfo Info(HWND window);
std::vector<HWND> Children(HWND dialog);

// Script and loop failures (an action on a missing or disabled control, an
// idle dialog with an empty script).
std::vector<std::string> Failures();
void ClearFailures();

} // namespace minwin
