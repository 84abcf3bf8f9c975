#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace SafeFile {
class Replacement;
}

// A download's file while it is written: a new file beside the target, put in
// place by commit() (replacing the target, synced) and removed otherwise, so a
// failed download never leaves a partial file under the target's name nor
// touches a file that was there before (SafeFile::Replacement).
//
// Bytes gather in a buffer written out in large pieces; the disk starts on
// each piece at once, so the sync before the rename waits only for the last.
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
    // Room for size bytes (at most roomLimit()) at the end of the buffer, for
    // a receive to fill without a copy; null when a write failed. filled()
    // then takes what was put there.
    char *room(size_t size);
    void filled(size_t size) { m_fill += size; }
    static size_t roomLimit();
    bool commit(); // closes, then renames over the target

    // Creates the missing folders of the target's path (failures ignored).
    static void makeParentFolders(const std::string &target);

private:
    bool flush();
    bool writeOut(const char *data, size_t size);

    std::string m_target;
    std::unique_ptr<SafeFile::Replacement> m_part;
    std::unique_ptr<char[]> m_buffer;
    size_t m_fill = 0;   // bytes of m_buffer not written yet
    off_t m_offset = 0;  // where they go in the file
};
