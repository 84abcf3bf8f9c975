// Packing the saved scene with 7-Zip.

#include "submission.h"

#include "md5.h"
#include "plugin.h"
#include "text_helpers.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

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

// Paths go between double quotes on 7-Zip's command line: one holding a quote
// would end its argument there and hand 7-Zip the rest as switches and names.
bool quotable(PanelState &state, const std::u16string &path, const char *what)
{
    if (path.find(u'"') == std::u16string::npos)
        return true;
    state.log.Write(std::string("Package scene refused: the ") + what + " holds a double quote.", "ERROR");
    return false;
}

// Bounds what one listing of our archive may print (one entry is under 1 KiB).
const size_t kListingMax = 256 * 1024;

// 7-Zip is waited for in slices, so that the user's cancel is seen while a
// run goes on (a 7-Zip that never ends must not hold the submission).
const DWORD kWaitSliceMs = 100;
const DWORD kEndWaitMs = 10000; // for an ended 7-Zip to be gone

// Ends 7-Zip and what it started; waits until it is gone.
void end7z(PanelState &state, HANDLE process)
{
    if (!TerminateProcess(process, 1) && GetLastError() != ERROR_ACCESS_DENIED)
        state.log.Write("End 7-Zip failed, error no:" + std::to_string(GetLastError()), "ERROR");
    if (WaitForSingleObject(process, kEndWaitMs) != WAIT_OBJECT_0)
        state.log.Write("7-Zip did not end.", "ERROR");
}

// Waits for 7-Zip until it ends (true) or the user cancels (false: 7-Zip has
// been ended). Either way, what it started ends with it.
bool waitFor7z(PanelState &state, HANDLE process)
{
    for (;;) {
        if (state.submitCancel) {
            state.log.Write("7-Zip cancelled by the user.", "WARN");
            end7z(state, process);
            return false;
        }
        const DWORD waited = WaitForSingleObject(process, kWaitSliceMs);
        if (waited == WAIT_OBJECT_0) {
            end7z(state, process);
            return true;
        }
        if (waited != WAIT_TIMEOUT) {
            state.log.Write("Wait for 7-Zip failed, error no:" + std::to_string(GetLastError()), "ERROR");
            end7z(state, process);
            return false;
        }
    }
}

// Runs 7z.exe with `arguments` and waits; its standard output and errors come
// back in `output`. False when it could not start or printed more than
// kListingMax (then it is cut off and `output` is incomplete).
bool run7zForOutput(PanelState &state, const ClientConfig &config, const std::u16string &arguments,
                    std::string &output, DWORD &exitCode)
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        state.log.Write("Create pipe for 7-Zip failed, error no:" + std::to_string(GetLastError()), "ERROR");
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0); // the child gets the write end only
    std::u16string commandLine = u"\"" + config.sevenZipPath + u"\"" + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES; // no input: a question would fail, not wait
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process);
    const DWORD startError = GetLastError();
    CloseHandle(writeEnd); // else the pipe never ends
    if (!started) {
        CloseHandle(readEnd);
        state.log.Write("Start 7-Zip failed, error no:" + std::to_string(startError), "ERROR");
        return false;
    }
    // Read what is there, else wait a slice for 7-Zip: a cancel is seen
    // while 7-Zip (or a process it started, holding the pipe) stays silent.
    output.clear();
    bool whole = true, ended = false;
    char buffer[4096];
    for (;;) {
        if (state.submitCancel) {
            state.log.Write("7-Zip cancelled by the user.", "WARN");
            whole = false;
            break;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
            break; // every writer has ended
        if (available == 0) {
            if (ended)
                Sleep(kWaitSliceMs); // 7-Zip is gone, something it started is not
            else
                ended = WaitForSingleObject(process.hProcess, kWaitSliceMs) == WAIT_OBJECT_0;
            continue;
        }
        DWORD n = 0;
        if (!ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0)
            break;
        if (output.size() + n > kListingMax) {
            state.log.Write("7-Zip printed more than " + std::to_string(kListingMax) + " bytes.", "ERROR");
            whole = false;
            break;
        }
        output.append(buffer, n);
    }
    CloseHandle(readEnd);
    if (whole)
        whole = waitFor7z(state, process.hProcess);
    else
        end7z(state, process.hProcess); // a listing cut off or cancelled
    exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return whole;
}

// One entry of a "7z l -slt" listing.
struct ListedEntry {
    std::string path;
    std::string size; // the "Size = " text, digits
};

// The entries of a "7z l -slt" listing: the "Path = " lines after the
// "----------" line (the lines before it describe the archive itself), each
// with the "Size = " line of its block.
std::vector<ListedEntry> listedEntries(const std::string &listing)
{
    std::vector<ListedEntry> entries;
    bool inEntries = false;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "----------")
            inEntries = true;
        else if (inEntries && line.compare(0, 7, "Path = ") == 0)
            entries.push_back({line.substr(7), std::string()});
        else if (inEntries && !entries.empty() && line.compare(0, 7, "Size = ") == 0)
            entries.back().size = line.substr(7);
    }
    return entries;
}

// True when the archive lists the scene file, at `sceneSize` bytes, and
// nothing else.
bool archiveHoldsScene(PanelState &state, const ClientConfig &config, uint64_t sceneSize)
{
    // -p: the archive's password, or an empty one; 7-Zip never asks.
    const std::u16string arguments = u" l -slt -sccUTF-8 -spd -p" + Utf8ToWide(config.archivePassword) + u" \""
                                     + Utf8ToWide(config.archivePath) + u"\"";
    std::string listing;
    DWORD exitCode = 0;
    if (!run7zForOutput(state, config, arguments, listing, exitCode))
        return false;
    if (exitCode != 0) {
        state.log.Write("7-Zip could not list the archive, exit code " + std::to_string(exitCode), "ERROR");
        return false;
    }
    const std::string &scene = config.scenePath;
    const size_t sep = scene.find_last_of("\\/");
    const std::string sceneName = sep == std::string::npos ? scene : scene.substr(sep + 1);
    const std::vector<ListedEntry> entries = listedEntries(listing);
    if (entries.size() != 1 || entries[0].path != sceneName) {
        state.log.Write("The archive holds " + std::to_string(entries.size()) + " entries, not the scene file alone.",
                        "ERROR");
        return false;
    }
    if (entries[0].size != std::to_string(sceneSize)) {
        state.log.Write("The archive's scene has " + entries[0].size + " bytes, the scene file "
                            + std::to_string(sceneSize) + ".",
                        "ERROR");
        return false;
    }
    return true;
}

// Size and last write time of a file, as the system reports them.
struct FileStamp {
    uint64_t size = 0;
    uint64_t written = 0;
    bool operator==(const FileStamp &other) const { return size == other.size && written == other.written; }
};

bool stampOf(const std::string &path, FileStamp &stamp)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data))
        return false;
    stamp.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.written = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return true;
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
    config.archivePassword.clear();
    if (!quotable(state, Utf8ToWide(scenePath), "scene path"))
        return false;
    const std::string base = SceneBaseName(scenePath);
    const std::u16string base16 = Utf8ToWide(base);
    std::u16string archive;
    std::string password;
    // The 2012 build knows no listed accounts: no special place, no password.
    if (!Is2012Build() && user.complete && listedAccount(user.account) && user.savePath.size() >= 2) {
        if (!quotable(state, user.savePath, "client's save path"))
            return false;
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
    if (!quotable(state, archive, "archive path"))
        return false;
    // -sse: a scene 7-Zip cannot open stops the archive instead of leaving it
    // out; -spd: "*" and "?" in a folder name are plain characters.
    args = " a -mx=3 -mmt=2 -t7z -sse -spd";
    if (!password.empty())
        args += " -p" + password;
    args += " \"" + WideToUtf8(archive) + "\" \"" + scenePath + "\"";
    config.sevenZipArgs = args;
    config.archivePath = WideToUtf8(archive);
    config.archivePassword = password;
    state.log.Write("Package scene into " + WideToCp936(archive), "INFO"); // never the arguments
    return !(base.empty() || base.back() == ' ' || base.back() == '.');
}

bool Run7z(PanelState &state, const std::string &, ClientConfig &config)
{
    // Another program may write the scene while 7-Zip reads it: the archive
    // then holds neither version. The scene must be the same before and
    // after, and the archive's copy of its size.
    FileStamp before;
    if (!stampOf(config.scenePath, before)) {
        state.log.Write("Read scene file attributes failed, error no:" + std::to_string(GetLastError()), "ERROR");
        return false;
    }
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
    const bool ended = waitFor7z(state, process.hProcess);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (!ended)
        return false;
    if (exitCode == 1) {
        state.log.Write("7-Zip finished with warnings.", "WARN");
    } else if (exitCode != 0) {
        state.log.Write("7-Zip failed, exit code " + std::to_string(exitCode), "ERROR");
        return false;
    }
    FileStamp after;
    if (!stampOf(config.scenePath, after) || !(after == before)) {
        state.log.Write("The scene file changed while 7-Zip packed it.", "ERROR");
        return false;
    }
    if (!exists(Utf8ToWide(config.archivePath))) {
        state.log.Write("7-Zip wrote no archive.", "ERROR");
        return false;
    }
    // With warnings 7-Zip still writes an archive, possibly without the scene.
    return archiveHoldsScene(state, config, before.size);
}
