/*
 * Resolves what the desktop client provides: paths under the common data folder, keys of
 * qor_plugin.ini, an address in custom.bin, and an account and save path in two named
 * shared-memory blocks. LoadClientConfig fills a ClientConfig from the INI, then lets
 * ReadCustomBin replace the ip. ReadClientSharedMemory reads the blocks in order and sets complete
 * only when both were read.
 */
#include "settings.h"

#include "panel_state.h"
#include "profiles.h"
#include "text_helpers.h"

#include "minwin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char16_t kSection[] = u"general";

// custom.bin holds one address; more than this is not read.
const DWORD kCustomBinMaxBytes = 1 << 20;

// Copies the NUL-terminated text of a named block (at most 4095 bytes and
// never past the view). False when the block does not exist.
bool readSharedText(const char16_t *name, std::string *text)
{
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (!mapping)
        return false;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!view) {
        CloseHandle(mapping);
        return false;
    }
    MEMORY_BASIC_INFORMATION info;
    // The size of the mapped region bounds the read; when VirtualQuery fails the limit is 0 and
    // the text comes back empty. One byte is kept for the terminator, so at most 4095 bytes are
    // copied.
    const size_t viewSize = VirtualQuery(view, &info, sizeof info) ? info.RegionSize : 0;
    char buffer[4096];
    const size_t limit = std::min<size_t>(viewSize, sizeof buffer - 1);
    const size_t n = strnlen(static_cast<const char *>(view), limit);
    std::memcpy(buffer, view, n);
    buffer[n] = 0;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    *text = buffer;
    return true;
}

} // namespace

std::u16string GetDataFolder()
{
    WCHAR folder[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, folder)))
        folder[0] = 0;
    return std::u16string(folder) + u"/KEP Rendering";
}

std::u16string PluginIniPath()
{
    return GetDataFolder() + u"/script/qor_plugin.ini";
}

std::u16string ReadPluginIniValue(const std::u16string &key)
{
    WCHAR value[2048];
    GetPrivateProfileStringW(kSection, key.c_str(), u"", value, 2048, PluginIniPath().c_str());
    return value;
}

bool WritePluginIniValue(const std::u16string &key, const std::u16string &value)
{
    return WritePrivateProfileStringW(kSection, key.c_str(), value.c_str(), PluginIniPath().c_str()) != FALSE;
}

bool LoadClientConfig(PanelState &state, ClientConfig &config)
{
    const std::u16string d = GetDataFolder();
    config.jsonDir = d + u"/json";
    config.sevenZipPath = d + u"/7-Zip/7z.exe";
    config.compressDir = d + u"/compress";
    config.parserScript = d + u"/script/MaxRenderGlobalsParser.mse";
    const std::u16string antivirus = ActiveProfile().year == 2012 ? u".ms" : u"_UTF8.ms"; // the 2012 host reads ANSI scripts
    config.adslScript = d + u"/script/KepAntivirusAdsl" + antivirus;
    config.alcScript = d + u"/script/KepAntivirusAlc" + antivirus;
    config.crpScript = d + u"/script/KepAntivirusCrp" + antivirus;
    config.ip = ReadPluginIniValue(u"ip");
    // atoi gives 0 for a missing or non-numeric port, replacing the struct's default of 80.
    config.port = std::atoi(WideToUtf8(ReadPluginIniValue(u"port")).c_str());
    config.lowerVersion = ReadPluginIniValue(u"lowerversion");
    // Its result is ignored: without a usable custom.bin the INI address stays, and this still
    // reports success.
    ReadCustomBin(state, config.ip);
    state.log.Write("Get client infomation successfully.", "INFO");
    return true;
}

bool ReadCustomBin(PanelState &state, std::u16string &ip)
{
    const std::u16string path = GetDataFolder() + u"/script/custom.bin";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        state.log.Write("CreateFile error no:" + std::to_string(GetLastError()), "INFO");
        return false;
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    // A size that cannot be read is treated as an empty file.
    if (size == INVALID_FILE_SIZE)
        size = 0;
    // Files of 1 MiB or more are read only up to 1 MiB, and the count is rounded down to whole
    // UTF-16 units, e.g. 7 bytes become 6, three characters.
    if (high || size > kCustomBinMaxBytes)
        size = kCustomBinMaxBytes;
    size &= ~DWORD(1);
    // The extra element leaves room for the terminator even when the read fills the buffer.
    std::vector<char16_t> buffer(size / 2 + 1, 0);
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), size, &read, nullptr)) {
        state.log.Write("ReadFile error no:" + std::to_string(GetLastError()), "INFO");
        CloseHandle(file);
        return false;
    }
    CloseHandle(file);
    // Terminates after what was actually read; an odd byte count drops the trailing half
    // character.
    buffer[read / 2] = 0;
    const std::u16string text(buffer.data()); // up to the first NUL
    const size_t eq = text.find(u'=');
    if (eq == std::u16string::npos)
        return false;
    ip = text.substr(eq + 1);
    return true;
}

void ReadClientSharedMemory(ClientUserInfo &info)
{
    std::string text;
    if (!readSharedText(u"KEPLORA_USERNAME_DATA", &text))
        return;
    info.account = Utf8ToWide(text);
    // If this block is missing, account is already set but complete stays false.
    if (!readSharedText(u"KEPLORA_PLUGIN_SAVE_PATH", &text))
        return;
    info.savePath = Utf8ToWide(text);
    info.savePathUtf8 = text;
    info.complete = true;
}

std::u16string IniKeyForControl(int controlId)
{
    // Unknown control ids give an empty key.
    switch (controlId) {
    case 1043: return u"RENDER_CHANNEL_COLOR";
    case 1044: return u"RENDER_CHANNEL_AO";
    case 1051: return u"CHECK_RENDER_MTL";
    case 1053: return u"CHECK_PSD";
    case 1056: return u"CHECK_GI";
    case 1002: return u"IDC_SAVE_SCENE_FILE";
    case 1001: return u"REMBER_SETTING";
    case 1057: return u"GI_SIZE";
    case 1047: return u"EDIT_DURATION2";
    case 1040: return u"EDIT_AO_RADIUS";
    case 1037: return u"EDIT_AO_SUBDIVS";
    case 1039: return u"EDIT_OUTPUT_GAMMA";
    case 1054: return u"EDIT_ITERATIONS_A";
    case 1045: return u"EDIT_NOISE_LEVEL2";
    case 1030: return u"NOBLOCK";
    case 1031: return u"THREEBLOCK";
    case 1032: return u"SIXBLOCK";
    case 1033: return u"DCSBLOCK";
    default: return u"";
    }
}
