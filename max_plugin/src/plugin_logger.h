#pragma once

// One log category of the plug-in: "<log folder>\<category>.log", a line
// "<stamp> [<level>] <text>" each, rotated by size. The log folder is
// "<data folder>/log<lowerversion>" as code-page-936 text.
//
// Thread use: Write may be called from any thread; lines are serialised by
// a lock shared by every logger of the same file.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

struct LogFileShare {
    std::mutex mutex;
    int generation = 0; // counts rotations
};

class PluginLogger
{
public:
    PluginLogger(const char *category, int sizeLimitMb, int filesKept, int compactStamp);
    PluginLogger(); // SetName must follow before the first line
    ~PluginLogger();
    PluginLogger(const PluginLogger &) = delete;
    PluginLogger &operator=(const PluginLogger &) = delete;

    void SetName(const char *category);
    void SetSizeLimit(int mb);
    void SetFileCount(int count);
    // Returns the file size in whole KiB after the line, or 0 after a rotation.
    int Write(const std::string &text, const char *level);

    const std::string &BaseName() const { return m_baseName; }
    const std::string &Folder() const { return m_folder; }

private:
    void Open();
    void Rotate();

    std::string m_baseName;
    int m_sizeLimitMb = 0;
    int m_filesKept = 1;
    FILE *m_file = nullptr;
    std::string m_folder;
    int m_compactStamp = 0;
    std::shared_ptr<LogFileShare> m_share;
    int m_generation = 0;
};
