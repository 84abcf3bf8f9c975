// Packing the saved scene with 7-Zip.

#include "submission.h"

#include "md5.h"
#include "plugin.h"
#include "text_helpers.h"

#include <sstream>

const char kDefaultArchiveAccounts[] = "10000001,10000002,10000003";
const char kDefaultArchiveSecret[] = "KEPCloudArchive";

namespace {

bool listedAccount(const std::u16string &account)
{
    std::u16string accounts = ReadPluginIniValue(u"archive_accounts");
    if (accounts.empty())
        accounts = Utf8ToWide(kDefaultArchiveAccounts);
    size_t start = 0;
    while (start <= accounts.size()) {
        size_t end = accounts.find(u',', start);
        if (end == std::u16string::npos)
            end = accounts.size();
        if (!account.empty() && TrimBlanks(accounts.substr(start, end - start)) == account)
            return true;
        start = end + 1;
    }
    return false;
}

std::string archiveSecret()
{
    const std::u16string secret = ReadPluginIniValue(u"archive_secret");
    return secret.empty() ? std::string(kDefaultArchiveSecret) : WideToUtf8(secret);
}

bool exists(const std::u16string &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

std::string ArchivePassword(const std::string &baseName, const std::string &secret)
{
    return Md5(secret + baseName).HexDigest() + Md5(baseName + secret).HexDigest();
}

std::string RandomName()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i)
        out += alphabet[NextRandom() % 62];
    return out;
}

std::string SceneBaseName(const std::string &scenePath)
{
    size_t sep = scenePath.rfind('\\');
    if (sep == std::string::npos)
        sep = scenePath.rfind('/');
    const size_t start = sep == std::string::npos ? 0 : sep + 1;
    const size_t dot = scenePath.rfind('.');
    const size_t end = dot == std::string::npos || dot < start ? scenePath.size() : dot;
    return scenePath.substr(start, end - start);
}

bool PackageScene(PanelState &state, const std::string &scenePath, std::string &args, const std::u16string &,
                  ClientConfig &config, const ClientUserInfo &user)
{
    if (!exists(config.compressDir))
        CreateDirectoryW(config.compressDir.c_str(), nullptr);
    const std::string base = SceneBaseName(scenePath);
    const std::u16string base16 = Utf8ToWide(base);
    std::u16string archive;
    std::string password;
    // The 2012 build knows no listed accounts: no special place, no password.
    if (!Is2012Build() && user.complete && listedAccount(user.account) && user.savePath.size() >= 2) {
        if (exists(user.savePath)) {
            const std::u16string folder = user.savePath + u"/" + base16;
            if (!exists(folder))
                CreateDirectoryW(folder.c_str(), nullptr);
            // A name whose archive exists already is drawn again.
            do
                archive = folder + u"/" + base16 + u"_" + Utf8ToWide(RandomName()) + u".7z";
            while (exists(archive));
        }
        password = ArchivePassword(base, archiveSecret());
    }
    if (archive.empty()) {
        do
            archive = config.compressDir + u"/" + base16 + u"_" + Utf8ToWide(RandomName()) + u".7z";
        while (exists(archive));
    }
    args = " a -mx=3 -mmt=2 -t7z";
    if (!password.empty())
        args += " -p" + password;
    args += " \"" + WideToUtf8(archive) + "\" \"" + scenePath + "\"";
    config.sevenZipArgs = args;
    config.archivePath = WideToUtf8(archive);
    state.log.Write("Package scene into " + WideToCp936(archive), "INFO"); // never the arguments
    return !(base.empty() || base.back() == ' ' || base.back() == '.');
}

bool Run7z(PanelState &state, const std::string &, ClientConfig &config)
{
    // The program's path quoted: a folder with blanks is not read as another program.
    std::u16string commandLine = u"\"" + config.sevenZipPath + u"\"" + Utf8ToWide(config.sevenZipArgs);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &process)) {
        state.log.Write("Start 7-Zip failed, error no:" + std::to_string(GetLastError()), "ERROR");
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (exitCode == 1) {
        state.log.Write("7-Zip finished with warnings.", "WARN");
    } else if (exitCode != 0) {
        state.log.Write("7-Zip failed, exit code " + std::to_string(exitCode), "ERROR");
        return false;
    }
    if (!exists(Utf8ToWide(config.archivePath))) {
        state.log.Write("7-Zip wrote no archive.", "ERROR");
        return false;
    }
    return true;
}
