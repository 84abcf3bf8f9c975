// max_profiles_dump: one line per host version, fields separated by " | ":
// year, library, LibVersion, class id, global utility class, menu,
// MAXScript call form, job output folder.

#include "profiles.h"

#include <cstdio>

int main()
{
    for (const PluginProfile &p : PluginProfiles()) {
        std::printf("%d | KEP_Rendering_%d | 0x%08X | (0x%08X, 0x%08X) | %s | %s | %s | %s\n", p.year, p.year,
                    unsigned(p.libVersion), unsigned(p.classIdA), unsigned(p.classIdB), p.className,
                    MenuKindName(p.menu), MaxScriptFormName(p.maxScript),
                    p.jobFolderBesideScene ? "beside the scene" : "cache folder");
    }
    return 0;
}
