// max_profiles_dump: one line per host version, fields separated by " | ":
// year, library, LibVersion, class id, global utility class, menu,
// MAXScript call form, job output folder. "-h" or "--help" prints the
// usage and does nothing.

#include "command_line.h"
#include "profiles.h"

#include <cstdio>

namespace {

const char kUsage[] = "usage: max_profiles_dump\n"
                      "Prints the plug-in's builds per host version, one line each.\n"
                      "  -h, --help   show this text and do nothing\n";

} // namespace

int main(int argc, char **argv)
{
    CommandLine::Arguments given = CommandLine::split(CommandLine::arguments(argc, argv));
    if (!given.operands.isEmpty())
        given.refuse(QStringLiteral("unexpected %1").arg(given.operands.first()));
    if (const int code = CommandLine::usageExit(given, "max_profiles_dump", kUsage); code >= 0)
        return code;
    for (const PluginProfile &p : PluginProfiles()) {
        std::printf("%d | KEP_Rendering_%d | 0x%08X | (0x%08X, 0x%08X) | %s | %s | %s | %s\n", p.year, p.year,
                    unsigned(p.libVersion), unsigned(p.classIdA), unsigned(p.classIdB), p.className,
                    MenuKindName(p.menu), MaxScriptFormName(p.maxScript),
                    p.jobFolderBesideScene ? "beside the scene" : "cache folder");
    }
    return 0;
}
