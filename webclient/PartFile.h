#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SafeFile {
class Replacement;
}

// A download's file while it is written: a new file beside the target, put in
// place by commit() (replacing the target, synced) and removed otherwise, so a
// failed download never leaves a partial file under the target's name nor
// touches a file that was there before (SafeFile::Replacement).
class PartFile
{
public:
    explicit PartFile(std::string target);
    ~PartFile(); // removes the file unless committed
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    bool open();
    bool resize(uint64_t size); // sets the length, then writing goes on from the start
    bool write(const char *data, size_t size);
    bool commit(); // closes, then renames over the target

    // Creates the missing folders of the target's path (failures ignored).
    static void makeParentFolders(const std::string &target);

private:
    bool flush();

    std::string m_target;
    std::unique_ptr<SafeFile::Replacement> m_part;
    std::vector<char> m_buffer;
};
