// A stand-in installer for the tests that download and start one: started
// without arguments, it writes its working folder into "<its own file>.ran"
// beside it and ends. Tests serve its file as the download.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char *argv[])
{
    const char usage[] = "usage: installer_probe\n"
                         "Writes its working folder into <its own file>.ran and ends.\n";
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    char self[PATH_MAX] = {};
    char folder[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0 || !::getcwd(folder, sizeof folder))
        return 1;
    std::FILE *marker = std::fopen((std::string(self) + ".ran").c_str(), "w");
    if (!marker)
        return 1;
    const bool written = std::fprintf(marker, "%s\n", folder) > 0;
    return std::fclose(marker) == 0 && written ? 0 : 1;
}
