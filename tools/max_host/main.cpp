// max_host: loads a plug-in library as 3ds Max does, sends notifications,
// prints the menu tree, runs actions and plays a dialog script.

#include "maxsdk_host.h"
#include "minwin_host.h"

#include "codepage.h"
#include "command_line.h"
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

// Handed to CommandLine::usageExit together with the program name, which decides from the parsed
// arguments whether this text is printed.
const char kUsage[] = "usage: max_host [--plugin FILE] [--data DIR] [--local-data DIR] [--lang FILE]\n"
                      "                [--scene FILE] [--no-core] [--no-action-manager] [--notify N]\n"
                      "                [--info] [--menu] [--action ID]... [--script FILE] [--boxes]\n"
                      "                [--idle-timeout MS] [--shm-prefix TEXT] [--screenshots DIR]\n"
                      "                [--preset-menu TITLE]... [--preset-context ID] [--no-menu-manager]\n"
                      "                [--notify-startup] [--stop] [--destroy] [--legacy-menu]\n"
                      "Loads a plug-in library as 3ds Max does, prints its descriptor and menus,\n"
                      "runs actions and plays a dialog script.\n"
                      "  -h, --help   show this text and do nothing\n";

// Converts to UTF-8 first, then escapes CR, LF, double quote and backslash so any value stays on
// one output line. For example, say "hi" followed by a newline prints as "say \"hi\"\n". Multibyte
// UTF-8 bytes are all at or above 0x80, so they never match these cases and pass through
// unchanged.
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

// Pads to at least eight upper-case hex digits after 0x, so 31 prints as 0x0000001F; wider values
// print in full. Thirty-two bytes hold any unsigned long in this form.
std::string hex(unsigned long v)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", v);
    return text;
}

std::string programFolder()
{
    char path[4096];
    // readlink does not add a terminating zero, so one byte is kept free for it; on failure the
    // current folder "." stands in.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string p = path;
    // Drops the last slash and the executable name, leaving its folder.
    return p.substr(0, p.rfind('/'));
}

} // namespace

// Options are all read before any work; the script is then loaded, the main window and legacy
// presets are set up, the plug-in is loaded, and only then come info, menus, actions, boxes,
// legacy steps and unloading, in that order.
int main(int argc, char **argv)
{
    // Without --plugin, the library is looked for beside the executable.
    std::string plugin = programFolder() + "/KEP_Rendering_2026.so";
    std::string lang, script, screenshots;
    // -1 means --notify was not given; a default is chosen after parsing.
    int notify = -1;
    bool info = false, menu = false, boxes = false;
    std::vector<int> actions;
    std::vector<std::string> presetMenus;
    std::vector<DWORD> presetContexts;
    bool notifyStartup = false, stop = false, destroy = false, legacyMenu = false;
    // Each option takes effect as it is read; a value is the argument's bytes as given.
    auto flag = [&](const std::string &a) {
        // Returns true only for options that take no value, having applied them.
        if (a == "--no-core")
            maxhost::SetCoreInterfaceMissing(true);
        else if (a == "--no-action-manager")
            maxhost::SetActionManagerMissing(true);
        else if (a == "--info")
            info = true;
        else if (a == "--menu")
            menu = true;
        else if (a == "--boxes")
            boxes = true;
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
        else
            return false;
        return true;
    };
    // Returns true only for options that take a value. atoi gives 0 for text that is not a number;
    // strtol and strtoul with base 0 also accept 0x and leading-zero octal, so "--action 0x10"
    // queues action 16.
    auto valued = [&](const std::string &a, const char *v) {
        if (a == "--plugin")
            plugin = v;
        else if (a == "--data")
            minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, v);
        else if (a == "--local-data")
            minwin::SetSpecialFolder(CSIDL_LOCAL_APPDATA, v);
        else if (a == "--lang")
            lang = v;
        else if (a == "--scene")
            maxhost::SetCurrentFile(v);
        else if (a == "--notify")
            notify = std::atoi(v);
        else if (a == "--action")
            actions.push_back(int(std::strtol(v, nullptr, 0)));
        else if (a == "--script")
            script = v;
        else if (a == "--idle-timeout")
            minwin::SetIdleTimeout(std::atoi(v));
        else if (a == "--preset-menu")
            presetMenus.push_back(v);
        else if (a == "--preset-context")
            presetContexts.push_back(DWORD(std::strtoul(v, nullptr, 0)));
        else if (a == "--screenshots")
            screenshots = v;
        else if (a == "--shm-prefix")
            minwin::SetSharedMemoryPrefix(v);
        else
            return false;
        return true;
    };
    // Tells the splitter how many arguments an option uses: 1 for a flag, 2 for an option and its
    // value, 0 when it is not one of these, and -1, with a reason, when a known option is last and
    // has no value.
    const CommandLine::OwnOption own = [&](const QStringList &args, int at, QString *why) {
        const std::string a = args.at(at).toStdString();
        if (flag(a))
            return 1;
        // A value exists only when another argument follows; unknown options return 0 here and are
        // left to the splitter.
        if (at + 1 < args.size())
            return valued(a, argv[at + 2]) ? 2 : 0; // argv[at + 2] is args.at(at + 1)
        if (!valued(a, "")) // known or not; a known one is refused below all the same
            return 0;
        *why = QString::fromStdString(a + " needs a value");
        return -1;
    };
    CommandLine::Arguments given = CommandLine::split(CommandLine::arguments(argc, argv), own);
    if (!given.operands.isEmpty())
        given.refuse(QStringLiteral("unexpected %1").arg(given.operands.first()));
    // A non-negative code ends the program with it, before any script or plug-in is touched.
    if (const int code = CommandLine::usageExit(given, "max_host", kUsage); code >= 0)
        return code;
    // With no --notify, menus are built once when --menu or any --action asks for them, and not at
    // all otherwise.
    if (notify < 0)
        notify = menu || !actions.empty() ? 1 : 0;

    if (!script.empty()) {
        std::ifstream in(script, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        // The sink is installed before LoadScript so dumps requested by the script reach standard
        // output as they happen.
        minwin::SetDumpSink([](const std::string &dump) { std::cout << dump << std::flush; });
        // The stream tests false when the file could not be opened, and then the message says
        // "cannot read" rather than a parse error; both cases exit with 2.
        if (!in || !minwin::LoadScript(text.str(), &error)) {
            std::cerr << "max_host: script " << script << ": " << (in ? error : "cannot read") << "\n";
            return 2;
        }
    }

    maxhost::MainWindow();
    // Presets are registered before Load, so they already exist while the plug-in starts.
    for (const std::string &title : presetMenus)
        maxhost::PresetLegacyMenu(codepage::utf8ToUtf16(title));
    for (DWORD id : presetContexts)
        maxhost::PresetLegacyContext(id);
    maxhost::Plugin p;
    std::string error;
    // A load failure exits with 1 and the loader's own message.
    if (!p.Load(plugin, &error)) {
        std::cerr << "max_host: " << error << "\n";
        return 1;
    }
    // The resource file is tied to the loaded module, so it can only be set after Load.
    if (!lang.empty())
        minwin::SetResourceFile(p.module, lang);

    // Screenshot mode returns here: info, menus, actions and boxes are not printed.
    if (!screenshots.empty()) {
        // Pictures need fonts: a GUI application, off screen without a display.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QGuiApplication keeps a reference to this count, so it must outlive app; with 1, Qt sees
        // only the program name.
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
        // Everything below needs the descriptor; without one, only the library-level fields and
        // the start result are printed.
        if (ClassDesc *d = p.desc) {
            const MCHAR *name = d->ClassName();
            // ClassName and Category may return null; both print as an empty quoted string.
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

    // Runs the menu-building step notify times, so --notify 2 builds the menus twice.
    for (int i = 0; i < notify; ++i)
        maxhost::BuildCuiMenus();
    if (menu)
        std::cout << maxhost::MenuTree();

    int rc = 0;
    // Each action first goes through the action tables; if no table has it, the callback is asked
    // directly. Only when both fail is it reported as not found, and the exit code becomes 1 while
    // the remaining actions still run.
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
            // Owner shows "none" without an owner, the dialog number when the owner is a dialog,
            // and "host" for any other owner.
            std::cout << "box owner=" << (b.owner ? (b.ownerDialog ? std::to_string(b.ownerDialog) : "host") : "none")
                      << " caption=" << quoted(b.caption) << " text=" << quoted(b.text) << " type=" << b.type
                      << " language=" << b.language << " answer=" << b.answer << "\n";
        }
    }

    // Prints nothing unless --legacy-menu was given, so these steps still run silently without it.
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
    // Unload runs only when neither --stop nor --destroy was given.
    if (!stop && !destroy)
        p.Unload();
    // Failures recorded during the run, including script mismatches, make the exit code 1 even
    // after successful actions.
    for (const std::string &f : minwin::Failures()) {
        std::cerr << "failure: " << f << "\n";
        rc = 1;
    }
    // Script actions never consumed also fail the run.
    if (minwin::PendingActions()) {
        std::cerr << "failure: " << minwin::PendingActions() << " script actions left\n";
        rc = 1;
    }
    return rc;
}
