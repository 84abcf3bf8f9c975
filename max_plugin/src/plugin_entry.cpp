// What makes the library a plug-in: entry points, class descriptor, the
// global utility class, the action table with its callback and the CUI
// sub-menu.

#include "plugin.h"
#include "profiles.h"

#include "text_helpers.h"

#include "maxsdk.h"

namespace {

const ActionTableId kActionTableId = 0x45AA4389;
const ActionContextId kActionContextId = 0x21933FB3;
const int kCmdOpenPanel = 1497;
const int kCmdAbout = 1498;

ActionDescription spActionDescriptions[] = {
    {kCmdAbout, 12, 12, 12},
    {kCmdOpenPanel, 6, 6, 6},
};

} // namespace

class KEP_Rendering_2026 : public GUP
{
public:
    DWORD Start() override { return 0; } // the host keeps the plug-in loaded
    void Stop() override {}
    DWORD_PTR Control(DWORD) override { return 0; }
    IOResult Save(ISave *) override { return IO_OK; }
    IOResult Load(ILoad *) override { return IO_OK; }
    void DeleteThis() override { delete this; }
};

class KEP_Rendering_2026ClassDesc : public ClassDesc2
{
public:
    int IsPublic() override { return 1; }
    void *Create(BOOL) override { return new KEP_Rendering_2026; }
    int BeginCreate(Interface *) override { return 0; }
    int EndCreate(Interface *) override { return 0; }
    BOOL OkToCreate(Interface *) override { return 1; }
    const MCHAR *ClassName() override { return LoadResString(3); }
    const MCHAR *NonLocalizedClassName() override
    {
        static const std::u16string name = Utf8ToWide(ActiveProfile().className);
        return name.c_str();
    }
    SClass_ID SuperClassID() override { return GUP_CLASS_ID; }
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
        return TRUE;
    }
};

namespace {

ClassDesc2 *GetKEPRenderingDesc()
{
    static KEP_Rendering_2026ClassDesc desc;
    return &desc;
}

void AddCuiActionItem(MaxSDK::CUI::IMenu *menu, ActionTable *table, int cmdId)
{
    menu->CreateAction(MaxSDK::MaxGuid::CreateMaxGuid(), table->GetId(), cmdId, u"");
}

// Every notification builds a new sub-menu, table and callback; the host
// keeps the table and the callback.
void OnCuiMenusNotify(void *, NotifyInfo *info)
{
    auto *manager = info ? static_cast<MaxSDK::CUI::IMenuManager *>(info->callParam) : nullptr;
    MaxSDK::CUI::IMenu *bar = manager ? manager->GetMainMenuBar() : nullptr;
    if (!bar)
        return;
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
    actions->RegisterActionContext(kActionContextId, u"PellinMill");
    actions->RegisterActionTable(table);
    actions->ActivateActionTable(new KEP_ActionCallback, kActionTableId);
    if (!menu)
        return;
    AddCuiActionItem(menu, table, kCmdOpenPanel);
    menu->CreateSeparator(MaxSDK::MaxGuid::CreateMaxGuid());
    AddCuiActionItem(menu, table, kCmdAbout);
}

} // namespace

MINWIN_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        SetActiveProfile(KEP_HOST_YEAR);
        if (ActiveProfile().languagePackLocale)
            MaxSDK::Util::UseLanguagePackLocale(instance);
        g_hInstance = instance;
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
    return i == 0 ? GetKEPRenderingDesc() : nullptr;
}

MINWIN_EXPORT DWORD LibVersion()
{
    return ActiveProfile().libVersion;
}

// The builds with the legacy menu only answer 1 here.
MINWIN_EXPORT int LibInitialize()
{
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
