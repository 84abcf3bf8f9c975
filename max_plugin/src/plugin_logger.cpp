/*
 * Writes timestamped lines to per-category log files and rotates them by size. Loggers that write
 * the same file share one LogFileShare from a process-wide registry keyed by base name. Its mutex
 * serialises opening, writing and rotating, and its generation counter tells every other logger of
 * that file to reopen after one of them rotates. Each logger keeps its own FILE handle, opened for
 * shared append, so several handles can point at one file.
 */
#include "plugin_logger.h"

#include "settings.h"
#include "text_helpers.h"

#include "minwin.h"

#include <map>

namespace {

// One record per log file, shared by all loggers that write it.
std::shared_ptr<LogFileShare> shareForFile(const std::string &baseName)
{
    // Function-local statics, so the registry exists as soon as the first logger is built. Entries
    // are never erased, so a share lives until the process ends.
    static std::mutex registryMutex;
    static std::map<std::string, std::shared_ptr<LogFileShare>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    // operator[] inserts an empty pointer for a new name, which is filled just below. Later calls
    // with the same name always return that same share.
    auto &m = registry[baseName];
    if (!m)
        m = std::make_shared<LogFileShare>();
    return m;
}

std::string logFolder()
{
    // The "lowerversion" value is appended as it stands: a value of "3" gives "<data
    // folder>/log3".
    const std::u16string folder = GetDataFolder() + u"/log" + ReadPluginIniValue(u"lowerversion");
    const std::string narrow = WideToCp936(folder);
    if (GetFileAttributesA(narrow.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryA(narrow.c_str(), nullptr); // one level; failures show up as lost lines
    return narrow;
}

bool exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}


} // namespace

// The file is opened under the share's lock so the opening cannot overlap another logger of the
// same file that is rotating it.
PluginLogger::PluginLogger(const char *category, int sizeLimitMb, int filesKept, int compactStamp)
    : m_sizeLimitMb(sizeLimitMb), m_filesKept(filesKept), m_compactStamp(compactStamp)
{
    m_folder = logFolder();
    m_baseName = m_folder + "\\" + category;
    m_share = shareForFile(m_baseName);
    std::lock_guard<std::mutex> lock(m_share->mutex);
    Open();
}

// m_share stays null, so Write drops every line until SetName picks a file.
PluginLogger::PluginLogger()
{
    m_folder = logFolder();
}

PluginLogger::~PluginLogger()
{
    if (m_file)
        std::fclose(m_file);
}

// Reuses the folder found at construction and creates it again if it has vanished since. Any file
// from an earlier name is closed before the new one is opened.
void PluginLogger::SetName(const char *category)
{
    m_baseName = m_folder + "\\" + category;
    if (GetFileAttributesA(m_folder.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryA(m_folder.c_str(), nullptr);
    m_share = shareForFile(m_baseName);
    std::lock_guard<std::mutex> lock(m_share->mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    Open();
}

void PluginLogger::SetSizeLimit(int mb)
{
    m_sizeLimitMb = mb;
}

void PluginLogger::SetFileCount(int count)
{
    m_filesKept = count;
}

// Called under the file's lock.
void PluginLogger::Open()
{
    m_file = _fsopen((m_baseName + ".log").c_str(), "a", _SH_DENYNO);
    m_generation = m_share->generation;
}

int PluginLogger::Write(const std::string &text, const char *level)
{
    if (!m_share)
        return 0; // no name yet
    SYSTEMTIME t;
    GetLocalTime(&t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp,
                  m_compactStamp ? "%4d%02d%02d %02d:%02d:%02d:%03d" : "%4d-%02d-%02d %02d:%02d:%02d:%03d",
                  t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    const std::string line = std::string(stamp) + " [" + level + "] " + text + "\n";

    std::lock_guard<std::mutex> lock(m_share->mutex);
    // A generation behind the share's means this handle still points at the renamed file, now
    // "<name>1.log".
    if (m_file && m_generation != m_share->generation) {
        // Another logger of this file rotated it: go on in the new file.
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_file)
        Open();
    if (!m_file)
        return 0; // the line is lost, as with a stream that failed to open
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
    // The size is read after the flush, and a negative ftell counts as 0. With a 5 MB limit,
    // rotation happens once the file reaches 5120 KiB.
    const long size = std::ftell(m_file);
    const long kb = size < 0 ? 0 : size / 1024;
    if (kb >= long(m_sizeLimitMb) * 1024) {
        Rotate();
        return 0;
    }
    return int(kb);
}

void PluginLogger::Rotate()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    // Shifts numbered files from the top down so none is overwritten. With 3 files kept:
    // "<name>2.log" is deleted, "<name>1.log" becomes "<name>2.log", and the current file then
    // becomes "<name>1.log".
    for (int i = m_filesKept - 1; i >= 1; --i) {
        const std::string name = m_baseName + std::to_string(i) + ".log";
        if (!exists(name))
            continue;
        if (i == m_filesKept - 1)
            DeleteFileA(name.c_str());
        else
            MoveFileA(name.c_str(), (m_baseName + std::to_string(i + 1) + ".log").c_str());
    }
    MoveFileA((m_baseName + ".log").c_str(), (m_baseName + "1.log").c_str());
    // Raising the generation makes every other logger of this file reopen on its next Write, while
    // this logger reopens at once with the new value.
    ++m_share->generation;
    Open();
}
