// The legacy menu manager of the stand-in host: menus, items, separators,
// sub-menus and menu-bar contexts, with context 1 holding the main menu bar.

#include "maxsdk_host.h"

#include "codepage.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace maxhost {
std::mutex &StateMutex();
}

namespace {

class LegacyMenu;

// An item can hold a sub-menu, a separator flag and an action at once, and the setters never clear
// the other two. print decides what it is in a fixed order: a sub-menu first, then the separator,
// then the action.
class LegacyItem : public IMenuItem {
public:
    void SetActionItem(ActionItem *item) override { action = item; }
    void ActAsSeparator() override { separator = true; }
    void SetSubMenu(IMenu *menu) override { sub = menu; }
    ActionItem *action = nullptr;
    bool separator = false;
    IMenu *sub = nullptr;
};

// Items are stored as plain pointers. The menus and items made by GetIMenu and GetIMenuItem are
// owned by LegacyState, not by the menu that lists them.
class LegacyMenu : public IMenu {
public:
    int NumItems() override { return int(items.size()); }
    void RemoveItem(int index) override
    {
        if (index >= 0 && index < int(items.size()))
            items.erase(items.begin() + index);
    }
    // A position below 0 or past the end appends the item. With two items, positions -1, 2 and 5
    // append, and 0 inserts at the front.
    void AddItem(IMenuItem *item, int position) override
    {
        if (position < 0 || position > int(items.size()))
            items.push_back(item);
        else
            items.insert(items.begin() + position, item);
    }
    // A null title is stored as an empty string, so GetTitle never returns null.
    void SetTitle(const MCHAR *text) override { title = text ? text : u""; }
    const MCHAR *GetTitle() override { return title.c_str(); }
    std::u16string title;
    std::vector<IMenuItem *> items;
};

// A context registered after construction has a null menu until SetMenu is called.
class LegacyContext : public IMenuBarContext {
public:
    IMenu *GetMenu() override { return menu; }
    void SetMenu(IMenu *m) override { menu = m; }
    IMenu *menu = nullptr;
    std::u16string name;
};

class LegacyManager : public IMenuManager {
public:
    // Context 1 points at the manager's own bar, so GetContext(1)->GetMenu() returns the menu that
    // LegacyMenuTree prints.
    LegacyManager()
    {
        bar.SetTitle(u"Main Menu Bar");
        contexts[1].menu = &bar;
        contexts[1].name = u"Main Menu Bar";
    }
    // Compares each registered menu's current title in registration order, so the first match
    // wins. A null title matches a menu titled with an empty string.
    IMenu *FindMenu(const MCHAR *title) override
    {
        const std::u16string wanted = title ? title : u"";
        for (IMenu *m : registered) {
            if (wanted == m->GetTitle())
                return m;
        }
        return nullptr;
    }
    // Only an identical pointer counts as a duplicate. Two menus with the same title both
    // register, and FindMenu then returns the earlier one.
    BOOL RegisterMenu(IMenu *menu) override
    {
        if (!menu || std::count(registered.begin(), registered.end(), menu))
            return FALSE;
        registered.push_back(menu);
        return TRUE;
    }
    BOOL UnRegisterMenu(IMenu *menu) override
    {
        const auto it = std::find(registered.begin(), registered.end(), menu);
        if (it == registered.end())
            return FALSE;
        registered.erase(it);
        // The host takes an unregistered menu off its menu bar.
        auto &items = bar.items;
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [menu](IMenuItem *i) { return static_cast<LegacyItem *>(i)->sub == menu; }),
                    items.end());
        return TRUE;
    }
    BOOL RegisterMenuBarContext(DWORD id, const MCHAR *name) override
    {
        // An id that is already present is refused, including the preset context 1.
        if (contexts.count(id))
            return FALSE;
        contexts[id].name = name ? name : u"";
        return TRUE;
    }
    IMenuBarContext *GetContext(DWORD id) override
    {
        // The returned pointer stays valid while other contexts are added, because std::map does
        // not move its nodes. It dies when ResetLegacyMenus replaces the manager.
        const auto it = contexts.find(id);
        return it == contexts.end() ? nullptr : &it->second;
    }
    // Only counts the calls; nothing is redrawn.
    void UpdateMenuBar() override { ++updates; }

    LegacyMenu bar;
    std::map<DWORD, LegacyContext> contexts;
    std::vector<IMenu *> registered;
    int updates = 0;
};

// The menus and items vectors survive ResetLegacyMenus, which replaces only the manager.
// Everything made through GetIMenu or GetIMenuItem therefore stays allocated, and
// DropLegacyActions can still reach it.
struct LegacyState {
    bool missing = false;
    std::unique_ptr<LegacyManager> manager = std::make_unique<LegacyManager>();
    std::vector<std::unique_ptr<IMenu>> menus;
    std::vector<std::unique_ptr<IMenuItem>> items;
};

LegacyState &legacy()
{
    static LegacyState s;
    return s;
}

// Each nesting level indents by two spaces. A bar holding a menu "A" that contains one separator
// prints `menu "A"` followed by `  separator`. An action's text comes from its table's
// GetMenuText.
void print(IMenu *menu, int depth, std::ostringstream &out)
{
    const std::string indent(size_t(depth) * 2, ' ');
    for (IMenuItem *i : static_cast<LegacyMenu *>(menu)->items) {
        auto *item = static_cast<LegacyItem *>(i);
        if (item->sub) {
            out << indent << "menu \"" << codepage::utf16ToUtf8(item->sub->GetTitle()) << "\"\n";
            print(item->sub, depth + 1, out);
        } else if (item->separator) {
            out << indent << "separator\n";
        } else if (item->action) {
            std::u16string text;
            item->action->GetTable()->GetMenuText(item->action->GetId(), text);
            out << indent << "item " << item->action->GetId() << " \"" << codepage::utf16ToUtf8(text) << "\"\n";
        } else {
            out << indent << "item\n";
        }
    }
}

} // namespace

IMenu *GetIMenu()
{
    // The caller receives a raw pointer and must not delete it, because legacy() owns it.
    auto *m = new LegacyMenu;
    legacy().menus.emplace_back(m);
    return m;
}

IMenuItem *GetIMenuItem()
{
    auto *i = new LegacyItem;
    legacy().items.emplace_back(i);
    return i;
}

namespace maxhost {

IMenuManager *LegacyMenuManager()
{
    return legacy().missing ? nullptr : legacy().manager.get();
}

void ResetLegacyMenus()
{
    // Drops the bar, the contexts and the registrations of the old manager, but not the menus and
    // items it pointed to.
    legacy().manager = std::make_unique<LegacyManager>();
    legacy().missing = false;
}

// Items keep the action of a table being freed no longer.
void DropLegacyActions(const ActionTable *table)
{
    // Must run while the table's actions still exist, because each action's GetTable is called
    // here. After this, print shows such an item as a bare "item".
    for (const auto &i : legacy().items) {
        auto *item = static_cast<LegacyItem *>(i.get());
        if (item->action && item->action->GetTable() == table)
            item->action = nullptr;
    }
}

void SetLegacyMenuManagerMissing(bool missing)
{
    legacy().missing = missing;
}

// The tree then prints `menu "<title>"` followed by an indented `item`, because the stale item has
// no action.
void PresetLegacyMenu(const std::u16string &title)
{
    LegacyManager &m = *legacy().manager;
    IMenu *menu = GetIMenu();
    menu->SetTitle(title.c_str());
    IMenuItem *stale = GetIMenuItem();
    menu->AddItem(stale, -1);
    m.RegisterMenu(menu);
    IMenuItem *holder = GetIMenuItem();
    holder->SetSubMenu(menu);
    m.bar.AddItem(holder, -1);
}

void PresetLegacyContext(DWORD id)
{
    // Returns silently when the id is already taken.
    legacy().manager->RegisterMenuBarContext(id, u"preset");
}

std::string LegacyMenuTree()
{
    std::ostringstream out;
    print(&legacy().manager->bar, 0, out);
    return out.str();
}

std::vector<std::string> RegisteredLegacyMenus()
{
    std::vector<std::string> titles;
    // Titles come out in registration order.
    for (IMenu *m : legacy().manager->registered)
        titles.push_back(codepage::utf16ToUtf8(m->GetTitle()));
    return titles;
}

} // namespace maxhost
