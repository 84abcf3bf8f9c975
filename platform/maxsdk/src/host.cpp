// The stand-in host: core interface, action manager, CUI menus,
// notifications, tool tips and plug-in loading.

#include "maxsdk_host.h"
#include "minwin_host.h"

#include "codepage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace maxhost {
// Declared here because code in the anonymous namespace below uses these before their definitions
// further down.
std::mutex &StateMutex();
void RecordCall(const std::string &what);
std::string CurrentFile();
} // namespace maxhost

namespace {

using namespace maxhost;

// One RegisterNotification entry; BroadcastNotification matches on code alone, while
// UnRegisterNotification needs proc, param and code all equal.
struct Notification {
    NOTIFYPROC proc;
    void *param;
    int code;
};

// owner lets RemoveToolTips drop only its own extender's rows; control is the key that SetToolTip
// replaces, whichever extender set it.
struct ToolTipRow {
    const ToolTipExtender *owner;
    HWND control;
    std::u16string text;
};

class HostMenu;

// One row of a CUI menu in creation order: menu is set only for SubMenu, table and cmd only for
// Action; an Action with an empty title has its text looked up when the tree is printed.
struct MenuEntry {
    enum Kind { SubMenu, Action, Separator } kind;
    MaxSDK::MaxGuid id;
    HostMenu *menu = nullptr;
    ActionTableId table = 0;
    int cmd = 0;
    std::u16string title;
};

// m_owned keeps every submenu and item this menu handed out alive for as long as the menu, and
// m_entries keeps their order for MenuTree.
class HostMenu : public MaxSDK::CUI::IMenu {
public:
    explicit HostMenu(const MaxSDK::MaxGuid &id, const std::u16string &title) : m_id(id), m_title(title) {}
    const MaxSDK::MaxGuid &GetId() const override { return m_id; }
    IMenu *CreateSubMenu(const MaxSDK::MaxGuid &id, const MCHAR *title, const MCHAR *) override;
    MaxSDK::CUI::IMenuItem *CreateAction(const MaxSDK::MaxGuid &id, ActionTableId table, int cmdId,
                                         const MCHAR *title) override;
    MaxSDK::CUI::IMenuItem *CreateSeparator(const MaxSDK::MaxGuid &id) override;

    MaxSDK::MaxGuid m_id;
    std::u16string m_title;
    std::vector<MenuEntry> m_entries;
    std::vector<std::unique_ptr<MaxSDK::CUI::IMenuItem>> m_owned;
};

class HostItem : public MaxSDK::CUI::IMenuItem {
public:
    explicit HostItem(const MaxSDK::MaxGuid &id) : m_id(id) {}
    const MaxSDK::MaxGuid &GetId() const override { return m_id; }
    MaxSDK::MaxGuid m_id;
};

// The third argument is ignored, and a null title becomes an empty one.
MaxSDK::CUI::IMenu *HostMenu::CreateSubMenu(const MaxSDK::MaxGuid &id, const MCHAR *title, const MCHAR *)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    // Put into m_owned at once, so the menu owns what it returns.
    auto *menu = new HostMenu(id, title ? title : u"");
    m_owned.emplace_back(menu);
    m_entries.push_back(MenuEntry{MenuEntry::SubMenu, id, menu, 0, 0, menu->m_title});
    return menu;
}

MaxSDK::CUI::IMenuItem *HostMenu::CreateAction(const MaxSDK::MaxGuid &id, ActionTableId table, int cmdId,
                                               const MCHAR *title)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    auto *item = new HostItem(id);
    m_owned.emplace_back(item);
    m_entries.push_back(MenuEntry{MenuEntry::Action, id, nullptr, table, cmdId, title ? title : u""});
    return item;
}

MaxSDK::CUI::IMenuItem *HostMenu::CreateSeparator(const MaxSDK::MaxGuid &id)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    auto *item = new HostItem(id);
    m_owned.emplace_back(item);
    m_entries.push_back(MenuEntry{MenuEntry::Separator, id, nullptr, 0, 0, u""});
    return item;
}

class HostMenuManager : public MaxSDK::CUI::IMenuManager {
public:
    // Each manager gets a fresh bar; Reset drops the manager, so the next BuildCuiMenus starts
    // from an empty bar.
    HostMenuManager() : m_bar(MaxSDK::MaxGuid::CreateMaxGuid(), u"Main Menu Bar") {}
    MaxSDK::CUI::IMenu *GetMainMenuBar() override { return &m_bar; }
    HostMenu m_bar;
};

// Owns what the plug-ins hand over: every table registered and every
// callback activated on one (the plug-ins never free them).
class HostActionManager : public IActionManager {
public:
    // Contexts are only recorded; the same id registered twice is appended twice.
    BOOL RegisterActionContext(ActionContextId id, const MCHAR *name) override
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        m_contexts.push_back({id, name ? name : u""});
        return TRUE;
    }
    // The host takes ownership of the table; a null table is refused without touching any state.
    BOOL RegisterActionTable(ActionTable *table) override
    {
        if (!table)
            return FALSE;
        std::lock_guard<std::mutex> lock(StateMutex());
        // A table registered again is still owned once, as the latest.
        const auto it = std::find_if(m_tables.begin(), m_tables.end(),
                                     [table](const std::unique_ptr<ActionTable> &t) { return t.get() == table; });
        std::unique_ptr<ActionTable> owned;
        // Moving the existing pointer to the back marks the table as the latest for the
        // back-to-front scans in FindTable and RunAction, without a second unique_ptr that would
        // delete it twice.
        if (it != m_tables.end()) {
            owned = std::move(*it);
            m_tables.erase(it);
        } else {
            owned.reset(table);
        }
        m_tables.push_back(std::move(owned));
        return TRUE;
    }
    BOOL ActivateActionTable(ActionCallback *callback, ActionTableId id) override
    {
        // Called before this method locks, because FindTable takes StateMutex itself and
        // std::mutex is not recursive.
        ActionTable *table = FindTable(id);
        if (!table)
            return FALSE;
        table->SetCallback(callback);
        std::lock_guard<std::mutex> lock(StateMutex());
        // A callback replaced by a later one stays the host's all the same.
        if (callback && std::none_of(m_callbacks.begin(), m_callbacks.end(),
                                     [callback](const OwnedCallback &c) { return c.callback.get() == callback; }))
            m_callbacks.push_back(OwnedCallback{std::unique_ptr<ActionCallback>(callback), table->GetInstance()});
        return TRUE;
    }
    ActionTable *FindTable(ActionTableId id) override
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        // The latest registration of an id wins.
        for (auto it = m_tables.rbegin(); it != m_tables.rend(); ++it) {
            if ((*it)->GetId() == id)
                return it->get();
        }
        return nullptr;
    }
    // Latest registration last; call with StateMutex() held.
    std::vector<ActionTable *> Tables() const
    {
        // Returns raw pointers; RunAction and ExecuteDirect use them after the lock is released.
        std::vector<ActionTable *> out;
        for (const auto &t : m_tables)
            out.push_back(t.get());
        return out;
    }

    struct OwnedCallback {
        std::unique_ptr<ActionCallback> callback;
        HINSTANCE module; // of the table it was activated on
    };
    std::vector<std::pair<ActionContextId, std::u16string>> m_contexts;
    std::vector<std::unique_ptr<ActionTable>> m_tables;
    std::vector<OwnedCallback> m_callbacks;
};

class HostInterface : public Interface {
public:
    HWND GetMAXHWnd() override { return MainWindow(); }
    IActionManager *GetActionManager() override;
    IMenuManager *GetMenuManager() override { return LegacyMenuManager(); }
    MSTR GetCurFileName() override;
    MSTR GetCurFilePath() override;
    BOOL CheckForSave() override;
    BOOL SaveToFile(const MCHAR *fileName, BOOL clearNeedSaveFlag, BOOL useNewFile) override;
};

// The single host state behind state(); StateMutex guards its fields, and menus exists only once
// BuildCuiMenus has run.
struct HostState {
    bool coreMissing = false;
    bool actionManagerMissing = false;
    std::string locale = "zh-CN";
    std::string currentFile;
    std::string unsavedFixture;
    bool checkForSave = true;
    bool saveToFile = true;
    HWND mainWindow = nullptr;
    std::vector<Notification> notifications;
    std::vector<ToolTipRow> toolTips;
    std::vector<SdkCall> calls;
    HostInterface core;
    HostActionManager actions;
    std::unique_ptr<HostMenuManager> menus;
};

// Built on first use and kept until the process ends.
HostState &state()
{
    static HostState s;
    return s;
}

// Keeps what follows the last slash or backslash: "C:\scenes\a.max" gives "a.max"; a path with no
// separator comes back whole and an empty path stays empty.
std::u16string fileNameOf(const std::u16string &path)
{
    const size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

IActionManager *HostInterface::GetActionManager()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    return state().actionManagerMissing ? nullptr : &state().actions;
}

MSTR HostInterface::GetCurFileName()
{
    // RecordCall takes StateMutex itself, so it runs before this method holds any lock.
    RecordCall("GetCurFileName");
    return fileNameOf(codepage::utf8ToUtf16(CurrentFile()));
}

MSTR HostInterface::GetCurFilePath()
{
    RecordCall("GetCurFilePath");
    return codepage::utf8ToUtf16(CurrentFile());
}

BOOL HostInterface::CheckForSave()
{
    RecordCall("CheckForSave");
    std::lock_guard<std::mutex> lock(StateMutex());
    return state().checkForSave ? TRUE : FALSE;
}

// clearNeedSaveFlag is ignored.
BOOL HostInterface::SaveToFile(const MCHAR *fileName, BOOL, BOOL useNewFile)
{
    const std::u16string name = fileName ? fileName : u"";
    // Recorded even when the save is set to fail.
    RecordCall("SaveToFile " + codepage::utf16ToUtf8(name));
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        // With the result knob false, no file is written and the current file stays as it was.
        if (!state().saveToFile)
            return FALSE;
    }
    // The scene is written as the fixture it is, under the new name.
    const std::string from = CurrentFile();
    const std::string to = minwin::NativePath(name);
    // Scene never saved: the fixture text is written to the target; a failed open, short write or
    // close error returns FALSE with the current file unchanged.
    if (from.empty()) {
        std::string fixture;
        {
            std::lock_guard<std::mutex> lock(StateMutex());
            fixture = state().unsavedFixture;
        }
        FILE *f = std::fopen(to.c_str(), "wb");
        if (!f)
            return FALSE;
        const bool ok = std::fwrite(fixture.data(), 1, fixture.size(), f) == fixture.size();
        if (std::fclose(f) != 0 || !ok)
            return FALSE;
    } else if (from != to) {
        // The last argument FALSE lets CopyFileW overwrite an existing target.
        if (!CopyFileW(codepage::utf8ToUtf16(from).c_str(), name.c_str(), FALSE))
            return FALSE;
    }
    // Only with useNewFile do later GetCurFileName and GetCurFilePath report the new path.
    if (useNewFile) {
        std::lock_guard<std::mutex> lock(StateMutex());
        state().currentFile = to;
    }
    return TRUE;
}

} // namespace

namespace maxhost {

// One non-recursive mutex for all host state and the spinner map; code holding it must not call a
// function that locks it again.
std::mutex &StateMutex()
{
    static std::mutex m;
    return m;
}

void RecordCall(const std::string &what)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().calls.push_back(SdkCall{what, std::this_thread::get_id()});
}

std::string CurrentFile()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    return state().currentFile;
}

std::string UnsavedFixture()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    return state().unsavedFixture;
}

void ResetLegacyMenus();

// Notification registrations, action tables, callbacks, the main window and spinners survive;
// everything else goes back to its start value.
void Reset()
{
    ClearScriptRuns();
    ResetLegacyMenus();
    std::lock_guard<std::mutex> lock(StateMutex());
    HostState &s = state();
    s.coreMissing = false;
    s.actionManagerMissing = false;
    s.locale = "zh-CN";
    s.currentFile.clear();
    s.unsavedFixture.clear();
    s.checkForSave = true;
    s.saveToFile = true;
    s.toolTips.clear();
    s.calls.clear();
    // Frees the CUI menu tree, so MenuTree shows nothing until BuildCuiMenus builds a new one.
    s.menus.reset();
    // Registrations and tables the loaded plug-in made stay.
}

void SetCoreInterfaceMissing(bool missing)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().coreMissing = missing;
}

void SetActionManagerMissing(bool missing)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().actionManagerMissing = missing;
}

void SetHostLocale(const std::string &locale)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().locale = locale;
}

void SetCurrentFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().currentFile = path;
}

void SetUnsavedSceneFixture(const std::string &json)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().unsavedFixture = json;
}

void SetCheckForSaveResult(bool result)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().checkForSave = result;
}

void SetSaveToFileResult(bool result)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    state().saveToFile = result;
}

// The window is made once, on the first call, under the lock, and reused after.
HWND MainWindow()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    if (!state().mainWindow)
        state().mainWindow = minwin::CreateHostWindow(u"Autodesk 3ds Max");
    return state().mainWindow;
}

std::vector<SdkCall> SdkCalls()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    return state().calls;
}

std::vector<ToolTip> ToolTips()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    std::vector<ToolTip> out;
    for (const ToolTipRow &r : state().toolTips)
        out.push_back(ToolTip{r.control, r.text});
    return out;
}

// Matching entries are copied under the lock and called without it, so a procedure can register,
// unregister or make locking SDK calls without deadlock; one registered during the broadcast is
// not called this time.
void BroadcastNotification(int code, void *callParam)
{
    std::vector<Notification> targets;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        for (const Notification &n : state().notifications) {
            if (n.code == code)
                targets.push_back(n);
        }
    }
    for (const Notification &n : targets) {
        NotifyInfo info{code, callParam};
        n.proc(n.param, &info);
    }
}

// The manager is made on the first build and kept until Reset, so a second build appends the
// plug-in's entries to the same bar again.
void BuildCuiMenus()
{
    HostMenuManager *menus;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        if (!state().menus)
            state().menus = std::make_unique<HostMenuManager>();
        menus = state().menus.get();
    }
    // callParam is void*, so the pointer is converted to the CUI interface type the procedures
    // expect, not the concrete HostMenuManager.
    BroadcastNotification(NOTIFY_CUI_MENUS_BUILD, static_cast<MaxSDK::CUI::IMenuManager *>(menus));
}

namespace {

// Indents two spaces per level, e.g. a menu line "menu "Tools"" with its items at depth 1 as "
// item 1497 "Open"". Runs without StateMutex, since FindTable locks it itself.
void printMenu(const HostMenu &menu, int depth, std::ostringstream &out)
{
    const std::string indent(size_t(depth) * 2, ' ');
    for (const MenuEntry &e : menu.m_entries) {
        switch (e.kind) {
        case MenuEntry::SubMenu:
            out << indent << "menu \"" << codepage::utf16ToUtf8(e.title) << "\"\n";
            printMenu(*e.menu, depth + 1, out);
            break;
        case MenuEntry::Separator:
            out << indent << "separator\n";
            break;
        case MenuEntry::Action: {
            std::u16string text = e.title;
            // An empty title falls back on the table's short-name string; a table missing from the
            // manager or lacking the command prints "(no action)".
            if (text.empty()) {
                ActionTable *table = state().actions.FindTable(e.table);
                if (!table || !table->GetMenuText(e.cmd, text))
                    text = u"(no action)";
            }
            out << indent << "item " << e.cmd << " \"" << codepage::utf16ToUtf8(text) << "\"\n";
            break;
        }
        }
    }
}

} // namespace

std::string MenuTree()
{
    std::ostringstream out;
    HostMenuManager *menus;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        menus = state().menus.get();
    }
    // Before any build, or after Reset, the tree is an empty string.
    if (menus)
        printMenu(menus->m_bar, 0, out);
    return out.str();
}

// Tries the newest table first; a table needs both an activated callback and the listed command,
// and the first such table runs it. result is written only when one is found.
bool RunAction(int cmdId, BOOL *result)
{
    std::vector<ActionTable *> tables;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        tables = state().actions.Tables();
    }
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        ActionTable *t = *it;
        if (t->GetCallback() && t->HasCmd(cmdId)) {
            const BOOL r = t->GetCallback()->ExecuteAction(cmdId);
            if (result)
                *result = r;
            return true;
        }
    }
    return false;
}

// Unlike RunAction, skips the command check: the newest table with any callback gets the id.
bool ExecuteDirect(int cmdId, BOOL *result)
{
    std::vector<ActionTable *> tables;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        tables = state().actions.Tables();
    }
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        if (ActionCallback *callback = (*it)->GetCallback()) {
            const BOOL r = callback->ExecuteAction(cmdId);
            if (result)
                *result = r;
            return true;
        }
    }
    return false;
}

void DropLegacyActions(const ActionTable *table);

// Owned tables and callbacks are moved into locals under the lock and destroyed when the function
// returns, so their destructors and DropLegacyActions run unlocked.
void ReleaseActions(HINSTANCE module)
{
    std::vector<std::unique_ptr<ActionTable>> tables;
    std::vector<std::unique_ptr<ActionCallback>> callbacks;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        HostActionManager &a = state().actions;
        for (auto it = a.m_tables.begin(); it != a.m_tables.end();) {
            // Matched by the module handle the table was constructed with.
            if ((*it)->GetInstance() == module) {
                tables.push_back(std::move(*it));
                it = a.m_tables.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = a.m_callbacks.begin(); it != a.m_callbacks.end();) {
            if (it->module == module) {
                callbacks.push_back(std::move(it->callback));
                it = a.m_callbacks.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The tables are still alive here; they are freed only afterward, when the local vector goes
    // out of scope.
    for (const auto &t : tables)
        DropLegacyActions(t.get());
}

Plugin::~Plugin()
{
    Unload();
}

// Every one of the six entry points must be present; only class descriptor 0 is used, and
// LibInitialize runs (its result ignored) even when there is no descriptor.
bool Plugin::Load(const std::string &path, std::string *error)
{
    auto fail = [&](const std::string &what) {
        if (error)
            *error = what;
        return false;
    };
    module = LoadLibraryW(codepage::utf8ToUtf16(path).c_str());
    if (!module)
        return fail("cannot load " + path);
    LibDescription = reinterpret_cast<const MCHAR *(*)()>(GetProcAddress(module, "LibDescription"));
    LibNumberClasses = reinterpret_cast<int (*)()>(GetProcAddress(module, "LibNumberClasses"));
    LibClassDesc = reinterpret_cast<ClassDesc *(*)(int)>(GetProcAddress(module, "LibClassDesc"));
    LibVersion = reinterpret_cast<DWORD (*)()>(GetProcAddress(module, "LibVersion"));
    LibInitialize = reinterpret_cast<int (*)()>(GetProcAddress(module, "LibInitialize"));
    LibShutdown = reinterpret_cast<int (*)()>(GetProcAddress(module, "LibShutdown"));
    if (!LibDescription || !LibNumberClasses || !LibClassDesc || !LibVersion || !LibInitialize || !LibShutdown)
        return fail("missing entry points in " + path);
    numberClasses = LibNumberClasses();
    desc = numberClasses > 0 ? LibClassDesc(0) : nullptr;
    version = LibVersion();
    const MCHAR *d = LibDescription();
    description = d ? d : u"";
    LibInitialize();
    if (!desc)
        return fail("no class descriptor");
    // FALSE asks for a new object rather than one being loaded; the result is taken as a GUP and
    // started once, keeping Start's result.
    object = static_cast<GUP *>(desc->Create(FALSE));
    if (object)
        startResult = object->Start();
    return true;
}

void Plugin::Stop()
{
    if (object)
        object->Stop();
}

// Nulls object, so a later Unload neither stops nor deletes it again and only calls LibShutdown.
void Plugin::DestroyObject()
{
    if (object)
        object->DeleteThis();
    object = nullptr;
}

// Order: Stop, LibShutdown, DeleteThis, then the module's tables and callbacks. With module and
// object both null a second call does nothing; the destructor relies on this.
void Plugin::Unload()
{
    if (object) {
        object->Stop();
        if (LibShutdown)
            LibShutdown();
        object->DeleteThis();
        object = nullptr;
    } else if (module && LibShutdown) {
        LibShutdown();
    }
    if (module)
        ReleaseActions(module);
    // The library stays mapped: the host keeps plug-ins until the process
    // ends, and what else it handed over (notification procedures, legacy
    // menus) points into it.
    module = nullptr;
}

} // namespace maxhost

// --- SDK calls of the plug-in ------------------------------------------------------

Interface *GetCOREInterface()
{
    // The core object lives in the host state, so the pointer stays valid; with coreMissing set
    // callers get null.
    std::lock_guard<std::mutex> lock(StateMutex());
    return state().coreMissing ? nullptr : &state().core;
}

// A null procedure is refused; the same registration twice is kept twice and called twice.
int RegisterNotification(NOTIFYPROC proc, void *param, int code)
{
    if (!proc)
        return FALSE;
    std::lock_guard<std::mutex> lock(StateMutex());
    state().notifications.push_back(Notification{proc, param, code});
    return TRUE;
}

int UnRegisterNotification(NOTIFYPROC proc, void *param, int code)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    auto &n = state().notifications;
    const size_t before = n.size();
    // Removes every entry with the same procedure, param and code; TRUE when at least one went.
    n.erase(std::remove_if(n.begin(), n.end(),
                           [&](const Notification &x) { return x.proc == proc && x.param == param && x.code == code; }),
            n.end());
    return n.size() != before ? TRUE : FALSE;
}

// The accelerator table is ignored; with null ops or numIds of zero or less the table has no
// commands.
ActionTable::ActionTable(ActionTableId id, ActionContextId contextId, const MSTR &name, HACCEL, int numIds,
                         ActionDescription *ops, HINSTANCE instance)
    : m_id(id), m_context(contextId), m_name(name), m_instance(instance)
{
    for (int i = 0; ops && i < numIds; ++i)
        m_ops.push_back(ops[i]);
}

// Uses the first description with the command; LoadStringW gives 0 for a missing string, so the
// text becomes empty but the call still returns TRUE. Longer strings are cut to 255 characters.
BOOL ActionTable::GetMenuText(int cmdId, MSTR &text)
{
    for (const ActionDescription &op : m_ops) {
        if (op.mCmdID == cmdId) {
            WCHAR buffer[256];
            const int n = LoadStringW(m_instance, UINT(op.mShortNameResourceID), buffer, 256);
            text.assign(buffer, size_t(n));
            return TRUE;
        }
    }
    return FALSE;
}

// Items are cached per command, so repeated calls return the same pointer; the table owns them and
// frees them with itself.
ActionItem *ActionTable::GetAction(int cmdId)
{
    if (!HasCmd(cmdId))
        return nullptr;
    for (const auto &item : m_items) {
        if (item->GetId() == cmdId)
            return item.get();
    }
    m_items.push_back(std::make_unique<ActionItem>(this, cmdId));
    return m_items.back().get();
}

bool ActionTable::HasCmd(int cmdId) const
{
    for (const ActionDescription &op : m_ops) {
        if (op.mCmdID == cmdId)
            return true;
    }
    return false;
}

namespace MaxSDK {

MaxGuid MaxGuid::CreateMaxGuid()
{
    MaxGuid g;
    CoCreateGuid(&g.value);
    return g;
}

// Uppercase 8-4-4-4-12 hex without braces: 36 characters plus the terminator fit in text[40].
std::string MaxGuid::ToString() const
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", value.Data1,
                  value.Data2, value.Data3, value.Data4[0], value.Data4[1], value.Data4[2], value.Data4[3],
                  value.Data4[4], value.Data4[5], value.Data4[6], value.Data4[7]);
    return text;
}

bool MaxGuid::operator==(const MaxGuid &o) const
{
    return std::memcmp(&value, &o.value, sizeof value) == 0;
}

namespace Util {

// The locale is copied under the lock and applied without it; a null module is skipped.
void UseLanguagePackLocale(HINSTANCE module)
{
    std::string locale;
    {
        std::lock_guard<std::mutex> lock(StateMutex());
        locale = state().locale;
    }
    if (module)
        minwin::SetModuleLocale(module, locale);
}

} // namespace Util
} // namespace MaxSDK

ToolTipExtender::~ToolTipExtender()
{
    RemoveToolTips();
}

// Any row for this control, from any extender, is replaced, and the new row goes last, so ToolTips
// lists the latest at the end.
void ToolTipExtender::SetToolTip(HWND control, const MSTR &text)
{
    std::lock_guard<std::mutex> lock(StateMutex());
    auto &rows = state().toolTips;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const ToolTipRow &r) { return r.control == control; }),
               rows.end());
    rows.push_back(ToolTipRow{this, control, text});
}

void ToolTipExtender::RemoveToolTips()
{
    std::lock_guard<std::mutex> lock(StateMutex());
    auto &rows = state().toolTips;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const ToolTipRow &r) { return r.owner == this; }),
               rows.end());
}

// --- Spinners ------------------------------------------------------------------------

namespace {

// Holds the value clamped to [m_min, m_max], 0 to 100 until SetLimits; the scale is stored but not
// used.
class HostSpinner : public ISpinnerControl {
public:
    explicit HostSpinner(HWND control) : m_control(control) {}
    void LinkToEdit(HWND edit, int type) override
    {
        m_edit = edit;
        m_type = type;
        show();
    }
    // With limitCurrent the current value is pulled inside: limits 10 to 20 with value 0 give 10.
    void SetLimits(float minimum, float maximum, BOOL limitCurrent) override
    {
        m_min = minimum;
        m_max = maximum;
        if (limitCurrent)
            m_value = std::max(m_min, std::min(m_max, m_value));
    }
    void SetScale(float scale) override { m_scale = scale; }
    // Clamped to the limits: 150 with the default limits gives 100. The notify flag is ignored.
    void SetValue(float value, int) override
    {
        m_value = std::max(m_min, std::min(m_max, value));
        show();
    }
    float GetFVal() override
    {
        // A linked edit may have been typed into: its text is the value.
        if (m_edit) {
            WCHAR text[64];
            const int n = GetWindowTextW(m_edit, text, 64);
            const std::string narrow = codepage::utf16ToUtf8(std::u16string(text, size_t(n)));
            char *end = nullptr;
            // strtof reads a leading number: "12.5abc" gives 12.5. Text with no number leaves end
            // at the start and falls back on m_value; a typed value is not clamped.
            const float v = std::strtof(narrow.c_str(), &end);
            if (end != narrow.c_str())
                return v;
        }
        return m_value;
    }
    void Enable(BOOL enable) override { EnableWindow(m_control, enable); }
    void Disable() override { EnableWindow(m_control, FALSE); }
    BOOL IsEnabled() override { return IsWindowEnabled(m_control); }

private:
    void show()
    {
        if (!m_edit)
            return;
        char text[64];
        // An int edit truncates: 2.7 shows as "2", while a float edit shows "2.700".
        if (m_type == EDITTYPE_INT)
            std::snprintf(text, sizeof text, "%d", int(m_value));
        else
            std::snprintf(text, sizeof text, "%.3f", double(m_value));
        // Only a changed text reaches the edit (and its change notification).
        const std::u16string wanted = codepage::utf8ToUtf16(text);
        WCHAR current[64];
        const int n = GetWindowTextW(m_edit, current, 64);
        if (std::u16string(current, size_t(n)) != wanted)
            SetWindowTextW(m_edit, wanted.c_str());
    }

    HWND m_control;
    HWND m_edit = nullptr;
    int m_type = EDITTYPE_FLOAT;
    float m_min = 0, m_max = 100, m_scale = 0.1f, m_value = 0;
};

// One spinner per control handle for the life of the process; GetISpinner reaches it under
// StateMutex.
std::map<HWND, std::unique_ptr<HostSpinner>> &spinners()
{
    static std::map<HWND, std::unique_ptr<HostSpinner>> s;
    return s;
}

} // namespace

// A handle that is not a window gives null; the same control always gives the same object with its
// state.
ISpinnerControl *GetISpinner(HWND control)
{
    if (!IsWindow(control))
        return nullptr;
    std::lock_guard<std::mutex> lock(StateMutex());
    auto &s = spinners()[control];
    if (!s)
        s = std::make_unique<HostSpinner>(control);
    return s.get();
}

// Nothing is freed, so the next GetISpinner for the control returns the same limits and value.
void ReleaseISpinner(ISpinnerControl *)
{
    // The state stays with its control, as the host's custom controls keep it.
}
