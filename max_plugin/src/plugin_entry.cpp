// What makes the library a plug-in: entry points, class descriptor, the
// global utility class, the action table with its callback and the CUI
// sub-menu.

#include "plugin.h"
#include "profiles.h"

#include "text_helpers.h"

#include <vector>

#include "maxsdk.h"

namespace {

// The action manager finds the table by kActionTableId in findTable and binds every callback to
// it. The constructor, the activation calls and the lookup must therefore all use this same value.
const ActionTableId kActionTableId = 0x45AA4389;
const ActionContextId kActionContextId = 0x21933FB3;
// These command ids appear in spActionDescriptions, GetMenuText and ExecuteAction. A new command
// needs a row there and a case in both switches.
const int kCmdOpenPanel = 1497;
const int kCmdAbout = 1498;

// Each row is a command id followed by three string-table ids. The count 2 passed to the
// ActionTable constructor has to match the number of rows.
ActionDescription spActionDescriptions[] = {
    {kCmdAbout, 12, 12, 12},
    {kCmdOpenPanel, 6, 6, 6},
};

} // namespace

DWORD LegacyStart(void *utility);
void LegacyStop(void *utility);
void RemoveMenuByTitle(const std::u16string &title);

class KEP_Rendering_2026 : public GUP
{
public:
    // Only profiles of kind LegacyRemovedAtDestruction take the menu titled by string 31 down when
    // the host destroys the utility. Every legacy kind also removes it in LegacyStop.
    ~KEP_Rendering_2026() override
    {
        if (ActiveProfile().menu == MenuKind::LegacyRemovedAtDestruction)
            RemoveMenuByTitle(ResText(31));
    }
    // 0: the host keeps the plug-in loaded
    DWORD Start() override { return ActiveProfile().menu == MenuKind::Cui ? 0 : LegacyStart(this); }
    // Cui builds registered nothing in Start, so only the legacy builds have LegacyStart's work to
    // undo.
    void Stop() override
    {
        if (ActiveProfile().menu != MenuKind::Cui)
            LegacyStop(this);
    }
    DWORD_PTR Control(DWORD) override { return 0; }
    // Nothing is kept in scene files, so save and load report success without touching the stream.
    IOResult Save(ISave *) override { return IO_OK; }
    IOResult Load(ILoad *) override { return IO_OK; }
    void DeleteThis() override { delete this; }
};

class KEP_Rendering_2026ClassDesc : public ClassDesc2
{
public:
    int IsPublic() override { return 1; }
    // The loading flag is ignored and each call makes a new utility, which the host frees through
    // DeleteThis.
    void *Create(BOOL) override { return new KEP_Rendering_2026; }
    int BeginCreate(Interface *) override { return 0; }
    int EndCreate(Interface *) override { return 0; }
    BOOL OkToCreate(Interface *) override { return 1; }
    const MCHAR *ClassName() override { return LoadResString(3); }
    const MCHAR *NonLocalizedClassName() override
    {
        // Converted once, on first call. The static keeps the returned pointer valid, which a
        // temporary would not. DllMain selects the profile before the host can ask.
        static const std::u16string name = Utf8ToWide(ActiveProfile().className);
        return name.c_str();
    }
    SClass_ID SuperClassID() override { return GUP_CLASS_ID; }
    // The id pair comes from the active profile, so each host-year build registers its profile's
    // pair. Several years share one pair, for example 2013 to 2019.
    Class_ID ClassID() override { return Class_ID(ActiveProfile().classIdA, ActiveProfile().classIdB); }
    const MCHAR *Category() override { return LoadResString(2); }
    HINSTANCE HInstance() override { return g_hInstance; }
};

class KEP_ActionTable : public ActionTable
{
public:
    explicit KEP_ActionTable(HINSTANCE instance)
        : ActionTable(kActionTableId, kActionContextId, ResText(6), nullptr, 2, spActionDescriptions, instance)
    {
    }

    BOOL GetMenuText(int cmdId, MSTR &text) override
    {
        switch (cmdId) {
        case kCmdOpenPanel:
            text = ResText(6);
            return 1;
        case kCmdAbout:
            text = ResText(12);
            return 1;
        default:
            // Unknown ids fall back to the base class lookup.
            return ActionTable::GetMenuText(cmdId, text);
        }
    }
};

class KEP_ActionCallback : public ActionCallback
{
public:
    BOOL ExecuteAction(int id) override
    {
        switch (id) {
        case kCmdOpenPanel:
            OpenMainPanel(GetConfigMgr());
            break;
        case kCmdAbout:
            // Missing strings give empty texts rather than a null read.
            MessageBoxExW(nullptr, ResText(13).c_str(), ResText(30).c_str(), MB_OK, BoxLanguage());
            break;
        default:
            break;
        }
        // TRUE is returned for every id, including ones that do nothing.
        return TRUE;
    }
};

namespace {

ClassDesc2 *GetKEPRenderingDesc()
{
    // A function-local static, so the descriptor exists at the first LibClassDesc call and lives
    // until the module unloads.
    static KEP_Rendering_2026ClassDesc desc;
    return &desc;
}

void AddCuiActionItem(MaxSDK::CUI::IMenu *menu, ActionTable *table, int cmdId)
{
    // Each item gets a fresh GUID and an empty title argument.
    menu->CreateAction(MaxSDK::MaxGuid::CreateMaxGuid(), table->GetId(), cmdId, u"");
}

// Every notification builds a new sub-menu, table and callback; the host
// keeps the table and the callback.
void OnCuiMenusNotify(void *, NotifyInfo *info)
{
    // callParam carries the menu manager for this notification. A null info, manager or main bar
    // ends the handler with no changes.
    auto *manager = info ? static_cast<MaxSDK::CUI::IMenuManager *>(info->callParam) : nullptr;
    MaxSDK::CUI::IMenu *bar = manager ? manager->GetMainMenuBar() : nullptr;
    if (!bar)
        return;
    // The sub-menu is created before the core check, so a missing core or action manager leaves an
    // empty sub-menu titled by string 31.
    MaxSDK::CUI::IMenu *menu = bar->CreateSubMenu(MaxSDK::MaxGuid::CreateMaxGuid(), ResText(31).c_str(), nullptr);
    Interface *core = GetCOREInterface();
    if (!core)
        return;
    auto *table = new KEP_ActionTable(g_hInstance);
    IActionManager *actions = core->GetActionManager();
    if (!actions) {
        delete table; // never handed to the host
        return;
    }
    // The context and the table are registered before the callback is activated, because
    // activation names the table by its id.
    actions->RegisterActionContext(kActionContextId, u"PellinMill");
    actions->RegisterActionTable(table);
    actions->ActivateActionTable(new KEP_ActionCallback, kActionTableId);
    // If CreateSubMenu returned null, the actions stay registered but no items are added.
    if (!menu)
        return;
    AddCuiActionItem(menu, table, kCmdOpenPanel);
    menu->CreateSeparator(MaxSDK::MaxGuid::CreateMaxGuid());
    AddCuiActionItem(menu, table, kCmdAbout);
}

} // namespace

// --- Legacy menu (builds 2012 to 2024) ---------------------------------------------

namespace {

// Used here to reach the main menu bar. The plug-in's own menu uses the profile's menuBarContext
// instead.
const DWORD kMainMenuBarContext = 1;

IMenuManager *menuManager()
{
    Interface *core = GetCOREInterface();
    return core ? core->GetMenuManager() : nullptr;
}

// The same registration as in the CUI handler. It returns the table, or null when the core or the
// action manager is missing; in the latter case the table is deleted.
ActionTable *RegisterActions()
{
    Interface *core = GetCOREInterface();
    if (!core)
        return nullptr;
    auto *table = new KEP_ActionTable(g_hInstance);
    IActionManager *actions = core->GetActionManager();
    if (!actions) {
        delete table;
        return nullptr;
    }
    actions->RegisterActionContext(kActionContextId, u"PellinMill");
    actions->RegisterActionTable(table);
    actions->ActivateActionTable(new KEP_ActionCallback, kActionTableId);
    return table;
}

// Asks the action manager each time instead of keeping a pointer, so callers get null when
// registration never happened.
ActionTable *findTable()
{
    Interface *core = GetCOREInterface();
    IActionManager *actions = core ? core->GetActionManager() : nullptr;
    return actions ? actions->FindTable(kActionTableId) : nullptr;
}

// Appends open, a separator and about at the end, in that order, so the menu should be empty on
// entry. The table must not be null.
void FillLegacyMenu(IMenuManager *manager, IMenu *menu, ActionTable *table)
{
    IMenuItem *open = GetIMenuItem();
    open->SetActionItem(table->GetAction(kCmdOpenPanel));
    menu->AddItem(open, -1);
    IMenuItem *separator = GetIMenuItem();
    separator->ActAsSeparator();
    menu->AddItem(separator, -1);
    IMenuItem *about = GetIMenuItem();
    about->SetActionItem(table->GetAction(kCmdAbout));
    menu->AddItem(about, -1);
    manager->UpdateMenuBar();
}

void CreateLegacyMenu(IMenuManager *manager, IMenu *mainBar, ActionTable *table)
{
    // Any null argument makes this do nothing.
    if (!manager || !mainBar || !table)
        return;
    IMenu *menu = GetIMenu();
    menu->SetTitle(ResText(31).c_str());
    // The menu is registered before the context lookup, so a missing context leaves it registered
    // but not attached or filled.
    manager->RegisterMenu(menu);
    IMenuBarContext *context = manager->GetContext(ActiveProfile().menuBarContext);
    if (!context)
        return;
    context->SetMenu(menu);
    FillLegacyMenu(manager, menu, table);
    IMenuItem *holder = GetIMenuItem();
    holder->SetSubMenu(menu);
    mainBar->AddItem(holder, -1);
    manager->UpdateMenuBar();
}

// Steps shared by the start and the start-up notification.
void BuildLegacyMenu(IMenuManager *manager, ActionTable *table)
{
    const std::u16string title = ResText(31);
    manager->RegisterMenuBarContext(ActiveProfile().menuBarContext, title.c_str());
    // An existing menu with this title is emptied and refilled rather than given a second entry on
    // the main bar. With a null table it is left empty.
    if (IMenu *menu = manager->FindMenu(title.c_str())) {
        while (menu->NumItems() > 0)
            menu->RemoveItem(0);
        if (table)
            FillLegacyMenu(manager, menu, table);
        return;
    }
    IMenuBarContext *bar = manager->GetContext(kMainMenuBarContext);
    CreateLegacyMenu(manager, bar ? bar->GetMenu() : nullptr, table);
}

// Rebuilds only when the manager, the main bar's menu and the table all exist, so it never builds
// a menu without actions.
void OnStartupMenus(void *, NotifyInfo *)
{
    IMenuManager *manager = menuManager();
    IMenuBarContext *bar = manager ? manager->GetContext(kMainMenuBarContext) : nullptr;
    ActionTable *table = findTable();
    if (manager && bar && bar->GetMenu() && table)
        BuildLegacyMenu(manager, table);
}

} // namespace

// The menu is always emptied. It is detached and unregistered only when the profile's context
// exists; otherwise the empty menu stays registered.
void RemoveMenuByTitle(const std::u16string &title)
{
    IMenuManager *manager = menuManager();
    IMenu *menu = manager ? manager->FindMenu(title.c_str()) : nullptr;
    if (!menu)
        return;
    while (menu->NumItems() > 0)
        menu->RemoveItem(0);
    if (IMenuBarContext *context = manager->GetContext(ActiveProfile().menuBarContext)) {
        context->SetMenu(nullptr);
        manager->UnRegisterMenu(menu);
        manager->UpdateMenuBar();
    }
}

DWORD LegacyStart(void *utility)
{
    // The 2012 build skips the start-up notification and builds the menu only here. The other
    // legacy builds also rebuild it when the host's start-up menus notification arrives.
    const bool is2012 = ActiveProfile().menu == MenuKind::Legacy2012;
    if (!is2012)
        RegisterNotification(OnStartupMenus, utility, NOTIFY_SYSTEM_STARTUP_MENUS);
    const std::u16string own = ResText(31);
    const std::u16string older = ResText(15);
    // The list covers the plug-in's own title, string 15 and two fixed titles. The 2012 build
    // removes string 15 first; the others remove it last.
    const std::vector<std::u16string> stale = is2012 ? std::vector<std::u16string>{older, own, u"Tessaly", u"KEPCloud"}
                                                     : std::vector<std::u16string>{own, u"Tessaly", u"KEPCloud", older};
    for (const std::u16string &title : stale)
        RemoveMenuByTitle(title);
    RegisterActions();
    if (findTable()) // a second callback, as the start always made one
        GetCOREInterface()->GetActionManager()->ActivateActionTable(new KEP_ActionCallback, kActionTableId);
    IMenuManager *manager = menuManager();
    // Without a menu manager the actions stay registered, and 1 is returned instead of 0.
    if (!manager)
        return 1;
    // findTable may return null here, in which case BuildLegacyMenu only empties an existing menu
    // or adds nothing.
    BuildLegacyMenu(manager, findTable());
    return 0;
}

void LegacyStop(void *utility)
{
    // Mirrors LegacyStart: the notification is unregistered only in the builds that registered it.
    if (ActiveProfile().menu != MenuKind::Legacy2012)
        UnRegisterNotification(OnStartupMenus, utility, NOTIFY_SYSTEM_STARTUP_MENUS);
    RemoveMenuByTitle(ResText(31));
}

MINWIN_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // The profile is chosen before anything reads it. An unknown year has no row, so
        // ActiveProfile keeps falling back to 2026.
        SetActiveProfile(KEP_HOST_YEAR);
        if (ActiveProfile().languagePackLocale)
            MaxSDK::Util::UseLanguagePackLocale(instance);
        g_hInstance = instance;
        // Thread attach and detach calls are turned off, so this entry only ever acts on process
        // attach.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

MINWIN_EXPORT const MCHAR *LibDescription()
{
    return LoadResString(1);
}

MINWIN_EXPORT int LibNumberClasses()
{
    return 1;
}

MINWIN_EXPORT ClassDesc *LibClassDesc(int i)
{
    // Only index 0 is valid, which matches the count of 1 from LibNumberClasses.
    return i == 0 ? GetKEPRenderingDesc() : nullptr;
}

MINWIN_EXPORT DWORD LibVersion()
{
    return ActiveProfile().libVersion;
}

// The builds with the legacy menu only answer 1 here.
MINWIN_EXPORT int LibInitialize()
{
    // CUI builds hook the menu-build notification here, while legacy builds build their menu from
    // the utility's Start.
    if (ActiveProfile().menu == MenuKind::Cui)
        RegisterNotification(OnCuiMenusNotify, nullptr, NOTIFY_CUI_MENUS_BUILD);
    return 1;
}

MINWIN_EXPORT int LibShutdown()
{
    if (ActiveProfile().menu == MenuKind::Cui)
        UnRegisterNotification(OnCuiMenusNotify, nullptr, NOTIFY_CUI_MENUS_BUILD);
    return 1;
}
