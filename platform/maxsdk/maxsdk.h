#pragma once

// The host SDK classes and calls that the 3ds Max plug-in uses, as a layer of
// our own (see README.md). Host texts are UTF-16 (MCHAR = WCHAR).

#include "minwin.h"

#include <memory>
#include <string>
#include <vector>

typedef WCHAR MCHAR;
#define _M(text) u##text
typedef std::u16string MSTR;

typedef DWORD SClass_ID;
#define GUP_CLASS_ID 0x10E0

// Notification sent when the host builds its CUI menus; the call parameter is
// the host's MaxSDK::CUI::IMenuManager.
#define NOTIFY_CUI_MENUS_BUILD 0x120

class Class_ID {
public:
    Class_ID(DWORD a = 0, DWORD b = 0) : m_a(a), m_b(b) {}
    DWORD PartA() const { return m_a; }
    DWORD PartB() const { return m_b; }
    bool operator==(const Class_ID &o) const { return m_a == o.m_a && m_b == o.m_b; }

private:
    DWORD m_a;
    DWORD m_b;
};

typedef int IOResult;
#define IO_OK 0
#define IO_ERROR 1
class ISave;
class ILoad;
class Interface;
class IActionManager;

// The host's core interface; null when the host has none to give.
Interface *GetCOREInterface();

// Global utility plug-in.
class GUP {
public:
    GUP() = default;
    virtual ~GUP() = default;
    virtual DWORD Start() = 0;
    virtual void Stop() = 0;
    virtual DWORD_PTR Control(DWORD parameter) { return 0; }
    virtual IOResult Save(ISave *) { return IO_OK; }
    virtual IOResult Load(ILoad *) { return IO_OK; }
    virtual void DeleteThis() { delete this; }
    Interface *Max() { return GetCOREInterface(); }
};

class ClassDesc {
public:
    virtual ~ClassDesc() = default;
    virtual int IsPublic() = 0;
    virtual void *Create(BOOL loading = FALSE) = 0;
    virtual int BeginCreate(Interface *) { return 0; }
    virtual int EndCreate(Interface *) { return 0; }
    virtual BOOL OkToCreate(Interface *) { return TRUE; }
    virtual const MCHAR *ClassName() = 0;
    virtual const MCHAR *NonLocalizedClassName() = 0;
    virtual SClass_ID SuperClassID() = 0;
    virtual Class_ID ClassID() = 0;
    virtual const MCHAR *Category() = 0;
    virtual HINSTANCE HInstance() { return nullptr; }
    virtual const MCHAR *InternalName() { return nullptr; }
};

class ClassDesc2 : public ClassDesc {
};

// Actions
typedef DWORD ActionTableId;
typedef DWORD ActionContextId;

struct ActionDescription {
    int mCmdID;
    int mDescriptionResourceID;
    int mShortNameResourceID;
    int mCategoryResourceID;
};

class ActionTable;

// One command of an action table, as menus refer to it.
class ActionItem {
public:
    ActionItem(ActionTable *table, int cmdId) : m_table(table), m_cmd(cmdId) {}
    int GetId() const { return m_cmd; }
    ActionTable *GetTable() const { return m_table; }

private:
    ActionTable *m_table;
    int m_cmd;
};

class ActionCallback {
public:
    virtual ~ActionCallback() = default;
    virtual BOOL ExecuteAction(int id) = 0;
};

class ActionTable {
public:
    ActionTable(ActionTableId id, ActionContextId contextId, const MSTR &name, HACCEL defaults,
                int numIds, ActionDescription *ops, HINSTANCE instance);
    virtual ~ActionTable() = default;
    // Menu text of a command: by default its short-name string.
    virtual BOOL GetMenuText(int cmdId, MSTR &text);
    ActionTableId GetId() const { return m_id; }
    ActionContextId GetContextId() const { return m_context; }
    const MSTR &GetName() const { return m_name; }
    HINSTANCE GetInstance() const { return m_instance; } // the module whose strings it shows
    int Count() const { return int(m_ops.size()); }
    int GetCmdId(int index) const { return m_ops[size_t(index)].mCmdID; }
    bool HasCmd(int cmdId) const;
    ActionItem *GetAction(int cmdId); // null for a command the table lacks
    ActionCallback *GetCallback() const { return m_callback; }
    void SetCallback(ActionCallback *callback) { m_callback = callback; }

private:
    ActionTableId m_id;
    ActionContextId m_context;
    MSTR m_name;
    std::vector<ActionDescription> m_ops;
    HINSTANCE m_instance;
    ActionCallback *m_callback = nullptr;
    std::vector<std::unique_ptr<ActionItem>> m_items;
};

class IActionManager {
public:
    virtual ~IActionManager() = default;
    virtual BOOL RegisterActionContext(ActionContextId id, const MCHAR *name) = 0;
    virtual BOOL RegisterActionTable(ActionTable *table) = 0;
    virtual BOOL ActivateActionTable(ActionCallback *callback, ActionTableId id) = 0;
    virtual ActionTable *FindTable(ActionTableId id) = 0;
};

// Legacy menus (hosts before the CUI menus)
class IMenu;
class IMenuItem {
public:
    virtual ~IMenuItem() = default;
    virtual void SetActionItem(ActionItem *item) = 0;
    virtual void ActAsSeparator() = 0;
    virtual void SetSubMenu(IMenu *menu) = 0;
};

class IMenu {
public:
    virtual ~IMenu() = default;
    virtual int NumItems() = 0;
    virtual void RemoveItem(int index) = 0;
    virtual void AddItem(IMenuItem *item, int position = -1) = 0; // -1: at the end
    virtual void SetTitle(const MCHAR *title) = 0;
    virtual const MCHAR *GetTitle() = 0;
};

class IMenuBarContext {
public:
    virtual ~IMenuBarContext() = default;
    virtual IMenu *GetMenu() = 0;
    virtual void SetMenu(IMenu *menu) = 0;
};

class IMenuManager {
public:
    virtual ~IMenuManager() = default;
    virtual IMenu *FindMenu(const MCHAR *title) = 0;
    virtual BOOL RegisterMenu(IMenu *menu) = 0;
    virtual BOOL UnRegisterMenu(IMenu *menu) = 0;
    virtual BOOL RegisterMenuBarContext(DWORD contextId, const MCHAR *name) = 0;
    virtual IMenuBarContext *GetContext(DWORD contextId) = 0;
    virtual void UpdateMenuBar() = 0;
};

// New menus and items, owned by the host once handed to it.
IMenu *GetIMenu();
IMenuItem *GetIMenuItem();

#define NOTIFY_SYSTEM_STARTUP_MENUS 0x50

class Interface {
public:
    virtual IMenuManager *GetMenuManager() = 0; // null on a host without one
    virtual ~Interface() = default;
    virtual HWND GetMAXHWnd() = 0;
    virtual IActionManager *GetActionManager() = 0;
    // Name (with extension) and full path of the open scene; empty when never saved.
    virtual MSTR GetCurFileName() = 0;
    virtual MSTR GetCurFilePath() = 0;
    // Offers to save a changed scene; FALSE when the user cancelled.
    virtual BOOL CheckForSave() = 0;
    virtual BOOL SaveToFile(const MCHAR *fileName, BOOL clearNeedSaveFlag = TRUE, BOOL useNewFile = TRUE) = 0;
};

// Notifications
struct NotifyInfo {
    int intcode;
    void *callParam;
};
typedef void (*NOTIFYPROC)(void *param, NotifyInfo *info);
int RegisterNotification(NOTIFYPROC proc, void *param, int code);
int UnRegisterNotification(NOTIFYPROC proc, void *param, int code);

// MAXScript
// Type of a value a script returned.
enum FPValueType { TYPE_VOID = 0, TYPE_INT = 1, TYPE_BOOL = 2, TYPE_STRING = 3 };
class FPValue {
public:
    int type = TYPE_VOID;
    int i = 0;           // TYPE_INT, TYPE_BOOL
    MSTR s;              // TYPE_STRING from the wide entry
    std::string narrowS; // TYPE_STRING from the narrow entry: system code page text
};

namespace MAXScript {
enum class ScriptSource { NotSpecified = 0, Embedded = 1, NonEmbedded = 2 };
}

BOOL ExecuteMAXScriptScript(const MCHAR *script, MAXScript::ScriptSource source, BOOL quietErrors = FALSE,
                            FPValue *result = nullptr, BOOL logQuietErrors = TRUE);
// The 2012 host's entry: narrow text in the system code page (936 here);
// a string the script returns comes back as narrow text too.
BOOL ExecuteMAXScriptScript(const char *script, BOOL quietErrors = FALSE, FPValue *result = nullptr);

namespace MaxSDK {

class MaxGuid {
public:
    static MaxGuid CreateMaxGuid();
    std::string ToString() const;
    bool operator==(const MaxGuid &o) const;
    GUID value{};
};

namespace Util {
// Makes the module's resources follow the host's language pack.
void UseLanguagePackLocale(HINSTANCE module);
} // namespace Util

namespace CUI {

class IMenuItem {
public:
    virtual ~IMenuItem() = default;
    virtual const MaxGuid &GetId() const = 0;
};

class IMenu : public IMenuItem {
public:
    virtual IMenu *CreateSubMenu(const MaxGuid &id, const MCHAR *title, const MCHAR *menuId) = 0;
    virtual IMenuItem *CreateAction(const MaxGuid &id, ActionTableId table, int cmdId, const MCHAR *title) = 0;
    virtual IMenuItem *CreateSeparator(const MaxGuid &id) = 0;
};

class IMenuManager {
public:
    virtual ~IMenuManager() = default;
    virtual IMenu *GetMainMenuBar() = 0;
};

} // namespace CUI
} // namespace MaxSDK

// The host's spinner control, linked to a custom edit that shows its value.
#define EDITTYPE_INT 0
#define EDITTYPE_FLOAT 1
class ISpinnerControl {
public:
    virtual ~ISpinnerControl() = default;
    virtual void LinkToEdit(HWND edit, int type) = 0;
    virtual void SetLimits(float minimum, float maximum, BOOL limitCurrent = TRUE) = 0;
    virtual void SetScale(float scale) = 0;
    virtual void SetValue(float value, int notify) = 0;
    virtual float GetFVal() = 0;
    virtual void Enable(BOOL enable = TRUE) = 0;
    virtual void Disable() = 0;
    virtual BOOL IsEnabled() = 0;
};
// The spinner of a CUSTOM control; one object per control, released after use.
ISpinnerControl *GetISpinner(HWND control);
void ReleaseISpinner(ISpinnerControl *spinner);

// Tool tips that the host attaches to controls of plug-in dialogs.
class ToolTipExtender {
public:
    ToolTipExtender() = default;
    ~ToolTipExtender();
    void SetToolTip(HWND control, const MSTR &text);
    void RemoveToolTips();
};
