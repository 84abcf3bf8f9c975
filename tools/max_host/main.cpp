// max_host: loads a plug-in library as 3ds Max does, sends notifications,
// prints the menu tree, runs actions and plays a dialog script.

#include "maxsdk_host.h"
#include "minwin_host.h"

#include "codepage.h"
#include "screenshots.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void usage()
{
    std::cerr << "usage: max_host [--plugin FILE] [--data DIR] [--local-data DIR] [--lang FILE]\n"
                 "                [--scene FILE] [--no-core] [--no-action-manager] [--notify N]\n"
                 "                [--info] [--menu] [--action ID]... [--script FILE] [--boxes]\n"
                 "                [--idle-timeout MS] [--shm-prefix TEXT] [--screenshots DIR]\n"
                 "                [--preset-menu TITLE]... [--preset-context ID] [--no-menu-manager]\n"
                 "                [--notify-startup] [--stop] [--destroy] [--legacy-menu]\n";
}

std::string quoted(const std::u16string &text)
{
    std::string out = "\"";
    for (char c : codepage::utf16ToUtf8(text)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

std::string hex(unsigned long v)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", v);
    return text;
}

std::string programFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string p = path;
    return p.substr(0, p.rfind('/'));
}

} // namespace

int main(int argc, char **argv)
{
    std::string plugin = programFolder() + "/KEP_Rendering_2026.so";
    std::string lang, script, screenshots;
    int notify = -1;
    bool info = false, menu = false, boxes = false;
    std::vector<int> actions;
    std::vector<std::string> presetMenus;
    std::vector<DWORD> presetContexts;
    bool notifyStartup = false, stop = false, destroy = false, legacyMenu = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--plugin")
            plugin = value();
        else if (a == "--data")
            minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, value());
        else if (a == "--local-data")
            minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, value());
        else if (a == "--lang")
            lang = value();
        else if (a == "--scene")
            maxhost::SetCurrentFile(value());
        else if (a == "--no-core")
            maxhost::SetCoreInterfaceMissing(true);
        else if (a == "--no-action-manager")
            maxhost::SetActionManagerMissing(true);
        else if (a == "--notify")
            notify = std::atoi(value().c_str());
        else if (a == "--info")
            info = true;
        else if (a == "--menu")
            menu = true;
        else if (a == "--action")
            actions.push_back(int(std::strtol(value().c_str(), nullptr, 0)));
        else if (a == "--script")
            script = value();
        else if (a == "--boxes")
            boxes = true;
        else if (a == "--idle-timeout")
            minwin::SetIdleTimeout(std::atoi(value().c_str()));
        else if (a == "--preset-menu")
            presetMenus.push_back(value());
        else if (a == "--preset-context")
            presetContexts.push_back(DWORD(std::strtoul(value().c_str(), nullptr, 0)));
        else if (a == "--no-menu-manager")
            maxhost::SetLegacyMenuManagerMissing(true);
        else if (a == "--notify-startup")
            notifyStartup = true;
        else if (a == "--stop")
            stop = true;
        else if (a == "--destroy")
            destroy = true;
        else if (a == "--legacy-menu")
            legacyMenu = true;
        else if (a == "--screenshots")
            screenshots = value();
        else if (a == "--shm-prefix")
            minwin::SetSharedMemoryPrefix(value());
        else {
            usage();
            return 2;
        }
    }
    if (notify < 0)
        notify = menu || !actions.empty() ? 1 : 0;

    if (!script.empty()) {
        std::ifstream in(script, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        minwin::SetDumpSink([](const std::string &dump) { std::cout << dump << std::flush; });
        if (!in || !minwin::LoadScript(text.str(), &error)) {
            std::cerr << "max_host: script " << script << ": " << (in ? error : "cannot read") << "\n";
            return 2;
        }
    }

    maxhost::MainWindow();
    for (const std::string &title : presetMenus)
        maxhost::PresetLegacyMenu(codepage::utf8ToUtf16(title));
    for (DWORD id : presetContexts)
        maxhost::PresetLegacyContext(id);
    maxhost::Plugin p;
    std::string error;
    if (!p.Load(plugin, &error)) {
        std::cerr << "max_host: " << error << "\n";
        return 1;
    }
    if (!lang.empty())
        minwin::SetResourceFile(p.module, lang);

    if (!screenshots.empty()) {
        // Pictures need fonts: a GUI application, off screen without a display.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        int qtArgc = 1;
        QGuiApplication app(qtArgc, argv);
        const int rc = TakeScreenshots(screenshots);
        p.Unload();
        return rc;
    }

    if (info) {
        std::cout << "classes " << p.numberClasses << "\n"
                  << "version " << hex(p.version) << "\n"
                  << "description " << quoted(p.description) << "\n";
        if (ClassDesc *d = p.desc) {
            const MCHAR *name = d->ClassName();
            const std::u16string className = name ? name : u"";
            const MCHAR *cat = d->Category();
            const std::u16string category = cat ? cat : u"";
            std::cout << "class_id " << hex(d->ClassID().PartA()) << " " << hex(d->ClassID().PartB()) << "\n"
                      << "super_class " << d->SuperClassID() << "\n"
                      << "class_name " << quoted(className) << "\n"
                      << "non_localized_name " << quoted(d->NonLocalizedClassName()) << "\n"
                      << "category " << quoted(category) << "\n"
                      << "public " << d->IsPublic() << "\n"
                      << "same_descriptor " << (p.LibClassDesc(0) == d ? 1 : 0) << "\n"
                      << "descriptor_1 " << (p.LibClassDesc(1) ? "set" : "null") << "\n";
        }
        std::cout << "start " << p.startResult << "\n";
    }

    for (int i = 0; i < notify; ++i)
        maxhost::BuildCuiMenus();
    if (menu)
        std::cout << maxhost::MenuTree();

    int rc = 0;
    for (int id : actions) {
        BOOL result = FALSE;
        if (!maxhost::RunAction(id, &result)) {
            // Not in any table: asked of the callback directly.
            if (maxhost::ExecuteDirect(id, &result)) {
                std::cout << "action " << id << " " << (result ? "TRUE" : "FALSE") << " (not in a table)\n";
            } else {
                std::cout << "action " << id << " not found\n";
                rc = 1;
            }
        } else {
            std::cout << "action " << id << " " << (result ? "TRUE" : "FALSE") << "\n";
        }
    }

    if (boxes) {
        for (const minwin::MessageBoxRecord &b : minwin::MessageBoxes()) {
            std::cout << "box owner=" << (b.owner ? (b.ownerDialog ? std::to_string(b.ownerDialog) : "host") : "none")
                      << " caption=" << quoted(b.caption) << " text=" << quoted(b.text) << " type=" << b.type
                      << " language=" << b.language << " answer=" << b.answer << "\n";
        }
    }

    auto printLegacy = [&](const char *when) {
        if (!legacyMenu)
            return;
        std::cout << "legacy menus " << when << ":";
        for (const std::string &t : maxhost::RegisteredLegacyMenus())
            std::cout << " \"" << t << "\"";
        std::cout << "\n" << maxhost::LegacyMenuTree();
    };
    printLegacy("after start");
    if (notifyStartup) {
        maxhost::BroadcastNotification(NOTIFY_SYSTEM_STARTUP_MENUS, nullptr);
        printLegacy("after 0x50");
    }
    if (stop) {
        p.Stop();
        printLegacy("after stop");
    }
    if (destroy) {
        p.DestroyObject();
        printLegacy("after destruction");
    }
    if (!stop && !destroy)
        p.Unload();
    for (const std::string &f : minwin::Failures()) {
        std::cerr << "failure: " << f << "\n";
        rc = 1;
    }
    if (minwin::PendingActions()) {
        std::cerr << "failure: " << minwin::PendingActions() << " script actions left\n";
        rc = 1;
    }
    return rc;
}
