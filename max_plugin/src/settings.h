#pragma once

// Settings, paths and data the desktop client provides: the data folder,
// qor_plugin.ini (section "general"), custom.bin and the two shared-memory
// blocks.

#include <string>

struct PanelState;

struct ClientConfig {
    std::u16string ip;
    int port = 80;
    std::u16string jsonDir;
    std::u16string sevenZipPath;
    std::u16string compressDir;
    std::u16string lowerVersion;
    std::string scenePath;
    int photonRatioIndex = 0;
    std::string photonRatioText;
    std::string archivePath;
    std::string sevenZipArgs;
    std::string archivePassword; // for listing the archive; never logged
    std::u16string parserScript;
    std::u16string adslScript;
    std::u16string alcScript;
    std::u16string crpScript;
};

struct ClientUserInfo {
    std::u16string account;
    std::u16string savePath;
    std::string savePathUtf8;
    bool complete = false; // both blocks were read
};

// Common application data folder + "/KEP Rendering"; "" when Windows gives none.
std::u16string GetDataFolder();
std::u16string PluginIniPath();

// Value of `key` in section "general" of qor_plugin.ini ("" when missing).
std::u16string ReadPluginIniValue(const std::u16string &key);
bool WritePluginIniValue(const std::u16string &key, const std::u16string &value);

bool LoadClientConfig(PanelState &state, ClientConfig &config);
bool ReadCustomBin(PanelState &state, std::u16string &ip);
void ReadClientSharedMemory(ClientUserInfo &info);
std::u16string IniKeyForControl(int controlId);
