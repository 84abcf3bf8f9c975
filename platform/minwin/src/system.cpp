// Modules, resources, errors, time, GUIDs, folders, files, profile files and
// named file mappings.

#include "internal.h"
#include "minwin_host.h"

#include "codepage.h"
#include "winsock_layer.h"

#include <safe_file.h>

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

// Each HINSTANCE or HMODULE handed out points to one of these. It is either a loaded shared object
// (library is set) or a resource-only module. loaded and resources cache the parsed language file,
// and the setters clear loaded so that the next ModuleResources reads the file again.
struct HINSTANCE__ {
    void *library = nullptr;
    std::string path;         // shared object (UTF-8), empty for resource-only modules
    std::string resourceFile; // explicit file, else derived from path and locale
    std::string locale = "zh-CN";
    bool loaded = false;
    std::unique_ptr<minwin::ResourceFile> resources;
};

namespace minwin {

namespace {

// Besides the items listed, this mutex also guards the shared-memory prefix, the view table and
// the recorded command lines.
std::mutex g_mutex; // modules, folders, handles, profile files

// Modules not freed with FreeLibrary end with the process, as on Windows.
// Their libraries stay mapped: only the records go, after every exit
// handler of the libraries and programs loaded later has run.
struct Modules {
    // Holds every module not yet passed to FreeLibrary. FreeLibrary checks membership here, so a
    // second free of the same handle fails instead of deleting twice.
    std::set<HINSTANCE__ *> live;
    ~Modules()
    {
        for (HINSTANCE__ *m : live)
            delete m;
    }
};
Modules g_modules;

// Keyed by folder id with the high flag bits masked off; see SHGetFolderPathW.
std::map<int, std::string> g_folders;
std::string g_shmPrefix;
// Counts live kernel objects and mapped views. It goes up on every create or map and down on every
// close or unmap, and OpenHandleCount reports it.
std::atomic<int> g_handles{0};
// Each thread has its own last-error value, so one thread's failure never overwrites another's.
thread_local DWORD t_lastError = 0;

// Kernel objects behind HANDLE values.
struct KernelObject {
    // kind decides which calls accept the handle. A HANDLE is a raw pointer to one of these,
    // created with new and deleted by CloseHandle.
    enum Kind { File, Mapping, Process, Thread, Pipe } kind;
    // Thread handles from CreateProcessW also hold the pid here, and those from CreateThread hold
    // -1. Neither kind is ever closed as a descriptor.
    int fd = -1; // the process id for processes
    bool exited = false;
    int exitCode = 0;
    bool inheritable = false;
    bool terminated = false; // by TerminateProcess, whose code it then exits with
    UINT terminateCode = 0;
};
// Every command line passed to CreateProcessW, in call order, whether or not the process started.
std::vector<std::u16string> g_commandLines;

struct View {
    size_t length;
};
// Keyed by the address MapViewOfFile returned. The stored length is what munmap and VirtualQuery
// need.
std::map<const void *, View> g_views;

HINSTANCE__ *asModule(HMODULE m)
{
    return reinterpret_cast<HINSTANCE__ *>(m);
}

// Any errno not listed here becomes ERROR_INVALID_PARAMETER.
DWORD errorFromErrno(int e)
{
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link under a name written
    case EMLINK: // a second link to a file written
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
    }
}

// Reads errno before anything else can change it, stores the mapped code as the last error and
// returns FALSE, so callers can write return failWithErrno().
BOOL failWithErrno()
{
    const int e = errno;
    DWORD code = errorFromErrno(e);
    SetLastError(code);
    return FALSE;
}

// An explicit file wins, and a module with no path has none. Otherwise the name up to its first
// dot gets the locale and ".lang", in the library's directory. For example, "/opt/app/libfoo.so.1"
// with locale zh-CN gives "/opt/app/libfoo.zh-CN.lang", and a bare name uses ".".
std::string derivedResourceFile(const HINSTANCE__ *m)
{
    if (!m->resourceFile.empty())
        return m->resourceFile;
    if (m->path.empty())
        return std::string();
    std::string dir = ".";
    std::string name = m->path;
    const size_t slash = m->path.rfind('/');
    if (slash != std::string::npos) {
        dir = m->path.substr(0, slash);
        name = m->path.substr(slash + 1);
    }
    const size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return dir + "/" + name + "." + m->locale + ".lang";
}

// Reads in binary mode. Returns false when the file cannot be opened or a read error occurs.
bool readWholeFile(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return !in.bad();
}

} // namespace

std::u16string FromUtf8(const std::string &text)
{
    return codepage::utf8ToUtf16(text);
}

std::string ToUtf8(const std::u16string &text)
{
    return codepage::utf16ToUtf8(text);
}

std::u16string FromWide(LPCWSTR text)
{
    return text ? std::u16string(text) : std::u16string();
}

// Only the encoding and the separators change. For example, u"data\\a.txt" becomes "data/a.txt".
// Drive letters and other Windows forms are left as they are.
std::string NativePath(const std::u16string &path)
{
    std::string out = ToUtf8(path);
    for (char &c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

// Does the same as NativePath for a CP936-encoded path.
std::string NativePathFromAnsi(const std::string &cp936Path)
{
    std::string out = codepage::cp936ToUtf8(cp936Path);
    for (char &c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

void SetSpecialFolder(int csidl, const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folders[csidl] = path;
}

// Clearing loaded makes the next ModuleResources reparse with the new locale and free the previous
// ResourceFile.
void SetModuleLocale(HINSTANCE module, const std::string &locale)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    asModule(module)->locale = locale;
    asModule(module)->loaded = false;
}

void SetResourceFile(HINSTANCE module, const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    asModule(module)->resourceFile = path;
    asModule(module)->loaded = false;
}

// A resource-only module has no library, so GetProcAddress and FindResourceW return null for it.
// Only its string and dialog file is used.
HINSTANCE CreateResourceModule(const std::string &resourceFile)
{
    auto *m = new HINSTANCE__;
    m->resourceFile = resourceFile;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_modules.live.insert(m);
    return m;
}

std::string ModulePath(HINSTANCE module)
{
    return module ? asModule(module)->path : std::string();
}

void SetSharedMemoryPrefix(const std::string &prefix)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_shmPrefix = prefix;
}

// Slashes and backslashes in the name become underscores, leaving only the leading slash. For
// example, prefix "app_" and u"Local\\Map" give "/app_Local_Map".
std::string SharedMemoryName(const std::u16string &name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string n = ToUtf8(name);
    for (char &c : n) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    return "/" + g_shmPrefix + n;
}

int OpenHandleCount()
{
    return g_handles.load();
}

// Loads once under g_mutex. A missing file yields null with nothing recorded, and a parse error is
// recorded and also yields null. Neither is retried until a setter clears loaded.
const ResourceFile *ModuleResources(HINSTANCE module)
{
    if (!module)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    HINSTANCE__ *m = asModule(module);
    if (!m->loaded) {
        m->loaded = true;
        // The previous ResourceFile is freed here, so a pointer returned by an earlier call stops
        // being valid once a reload happens.
        m->resources.reset();
        std::string text;
        const std::string file = derivedResourceFile(m);
        if (!file.empty() && readWholeFile(file, &text)) {
            auto res = std::make_unique<ResourceFile>();
            std::string error;
            if (ParseResourceFile(text, res.get(), &error))
                m->resources = std::move(res);
            else
                RecordFailure("resource file " + file + ": " + error);
        }
    }
    return m->resources.get();
}

} // namespace minwin

using namespace minwin;

// --- Modules and resources ------------------------------------------------

HMODULE LoadLibraryW(LPCWSTR path)
{
    // Symbols are resolved at load time, so unresolved ones fail here. Every dlopen failure is
    // reported as ERROR_FILE_NOT_FOUND.
    const std::string native = NativePath(FromWide(path));
    void *lib = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto *m = new HINSTANCE__;
    m->library = lib;
    char resolved[PATH_MAX];
    // Storing the resolved path puts the derived resource file beside the real library. If
    // realpath fails, the name as given is kept.
    m->path = realpath(native.c_str(), resolved) ? resolved : native;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_modules.live.insert(m);
    }
    typedef BOOL (*Entry)(HINSTANCE, DWORD, LPVOID);
    // DllMain runs only after the module is registered, so FreeLibrary from inside it finds the
    // record. Its return value is ignored.
    if (auto entry = reinterpret_cast<Entry>(dlsym(lib, "DllMain")))
        entry(m, DLL_PROCESS_ATTACH, nullptr);
    return m;
}

// Returns null for resource-only modules as well as for unknown names.
FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    if (!module || !asModule(module)->library)
        return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(asModule(module)->library, name));
}

BOOL FreeLibrary(HMODULE module)
{
    HINSTANCE__ *m = asModule(module);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The record is removed under the lock before anything else, so a concurrent or repeated
        // FreeLibrary of the same handle fails.
        if (!g_modules.live.erase(m)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    typedef BOOL (*Entry)(HINSTANCE, DWORD, LPVOID);
    if (m->library) {
        // DllMain gets the detach call before dlclose, while its code is still mapped.
        if (auto entry = reinterpret_cast<Entry>(dlsym(m->library, "DllMain")))
            entry(m, DLL_PROCESS_DETACH, nullptr);
        dlclose(m->library);
    }
    delete m;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size)
{
    if (!buffer || size == 0)
        return 0;
    // A null module gives an empty name rather than the program's path.
    const std::u16string path = module ? FromUtf8(asModule(module)->path) : std::u16string();
    // The result is truncated to size - 1 units and always terminated. A 30-unit path with size 10
    // copies 9 and returns 9.
    const DWORD n = DWORD(std::min<size_t>(path.size(), size - 1));
    std::copy(path.begin(), path.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

BOOL DisableThreadLibraryCalls(HMODULE module)
{
    // Thread notifications are never sent, so this only checks the handle.
    return module ? TRUE : FALSE;
}

// Returns the number of units copied, excluding the terminator. A missing id empties the buffer
// and returns 0.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax)
{
    const ResourceFile *res = ModuleResources(instance);
    if (!res || !buffer || bufferMax <= 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const auto it = res->strings.find(int(id));
    if (it == res->strings.end()) {
        buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // With bufferMax 5 and an 8-unit string, 4 units and a terminator are copied.
    const int n = int(std::min<size_t>(it->second.size(), size_t(bufferMax - 1)));
    std::copy(it->second.begin(), it->second.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

namespace {

// A resource handle names the row of the module's table itself: like a
// Windows resource it points into the loaded module, is the same on every
// call and is never freed by the caller.
HRSRC resourceHandle(const MinwinEmbeddedResource *row)
{
    // HRSRC is not const, but nothing writes through a row obtained this way.
    return reinterpret_cast<HRSRC>(const_cast<MinwinEmbeddedResource *>(row));
}

const MinwinEmbeddedResource *resourceRow(HRSRC resource)
{
    return reinterpret_cast<const MinwinEmbeddedResource *>(resource);
}

} // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    // Only integer ids are looked up, and type must be a string because it is converted with
    // ToUtf8.
    if (!module || !asModule(module)->library || !IS_INTRESOURCE(name) || !type)
        return nullptr;
    // The table is looked up by its exported symbol on each call and ends at the first row whose
    // type is null.
    auto *table = static_cast<const MinwinEmbeddedResource *>(
        dlsym(asModule(module)->library, MINWIN_EMBEDDED_RESOURCES));
    const std::string wanted = ToUtf8(type);
    for (; table && table->type; ++table) {
        if (table->id == int(ULONG_PTR(name)) && wanted == table->type)
            return resourceHandle(table);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    // The data pointer comes straight from the table. LockResource passes it through, and nothing
    // needs freeing.
    return resource ? const_cast<unsigned char *>(resourceRow(resource)->data) : nullptr;
}

LPVOID LockResource(HGLOBAL data)
{
    return data;
}

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    return resource ? resourceRow(resource)->size : 0;
}

// --- Errors, time, GUIDs ---------------------------------------------------

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD error)
{
    t_lastError = error;
}

void GetLocalTime(SYSTEMTIME *time)
{
    // The milliseconds come from the same gettimeofday reading as the other fields, so they stay
    // consistent.
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    time->wYear = WORD(local.tm_year + 1900);
    time->wMonth = WORD(local.tm_mon + 1);
    time->wDayOfWeek = WORD(local.tm_wday);
    time->wDay = WORD(local.tm_mday);
    time->wHour = WORD(local.tm_hour);
    time->wMinute = WORD(local.tm_min);
    time->wSecond = WORD(local.tm_sec);
    time->wMilliseconds = WORD(tv.tv_usec / 1000);
}

HRESULT CoCreateGuid(GUID *guid)
{
    if (!guid)
        return E_FAIL;
    unsigned char bytes[16];
    // If 16 bytes cannot be read, the result is E_FAIL and guid is left untouched.
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(bytes), sizeof bytes))
        return E_FAIL;
    bytes[6] = (bytes[6] & 0x0F) | 0x40; // version 4
    // The top two bits of byte 8 become 10, the variant that goes with the version set above.
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    // Data1, Data2 and Data3 are filled big-endian from the bytes, and Data4 takes the last eight
    // as they are.
    guid->Data1 = DWORD(bytes[0]) << 24 | DWORD(bytes[1]) << 16 | DWORD(bytes[2]) << 8 | bytes[3];
    guid->Data2 = WORD(bytes[4] << 8 | bytes[5]);
    guid->Data3 = WORD(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

// --- Folders and files ------------------------------------------------------

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path)
{
    std::string value;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Masking with 0xFF drops flag bits in the high byte, so 0x801C looks up 0x1C.
        const auto it = g_folders.find(folder & 0xFF);
        if (it == g_folders.end())
            return E_FAIL;
        value = it->second;
    }
    const std::u16string wide = FromUtf8(value);
    // path is taken to hold MAX_PATH units. A value that long or longer fails rather than being
    // truncated.
    if (!path || wide.size() >= MAX_PATH)
        return E_FAIL;
    std::copy(wide.begin(), wide.end(), path);
    path[wide.size()] = 0;
    return S_OK;
}

namespace {

// A file opened for writing or created, as SafeFile opens one: a link or a
// fifo under the name is never written through nor waited on.
int openForWriting(const std::string &native, int flags, DWORD disposition)
{
    const QString path = QFile::decodeName(native.c_str());
    // New files get mode 0644. CREATE_ALWAYS adds O_TRUNC, and any other disposition opens only an
    // existing file.
    switch (disposition) {
    case CREATE_NEW: return SafeFile::createNewPath(path, flags, 0644);
    case CREATE_ALWAYS: return SafeFile::openOrCreatePath(path, flags | O_TRUNC, 0644);
    case OPEN_ALWAYS: return SafeFile::openOrCreatePath(path, flags, 0644);
    default: return SafeFile::openPath(path, flags);
    }
}

} // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, void *, DWORD disposition, DWORD, HANDLE)
{
    // Share mode, security, flags and template are ignored. Only GENERIC_READ and GENERIC_WRITE
    // shape the open flags.
    int flags = O_RDONLY;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags = O_RDWR;
    else if (access & GENERIC_WRITE)
        flags = O_WRONLY;
    // Dispositions other than these four, such as TRUNCATE_EXISTING, are refused.
    if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_ALWAYS
        && disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string native = NativePath(FromWide(path));
    // Only a read-only open of an existing file uses plain open. Anything that writes or may
    // create goes through openForWriting.
    const int fd = flags == O_RDONLY && disposition == OPEN_EXISTING ? ::open(native.c_str(), O_RDONLY | O_CLOEXEC)
                                                                     : openForWriting(native, flags, disposition);
    if (fd < 0) {
        failWithErrno();
        // failWithErrno leaves errno alone. EEXIST, which only creation can give, is reported as
        // ERROR_FILE_EXISTS instead of ERROR_ALREADY_EXISTS.
        if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // Opening a directory read-only succeeds on POSIX, so directories are refused after the open.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    ++g_handles;
    // The new KernelObject owns fd until CloseHandle.
    return new KernelObject{KernelObject::File, fd};
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, void *)
{
    auto *k = static_cast<KernelObject *>(file);
    // The count is cleared first, so every failure reports 0 bytes read.
    if (read)
        *read = 0;
    if (k && file != INVALID_HANDLE_VALUE && k->kind == KernelObject::Pipe) {
        // One read, as a pipe gives it: what is there, or the end.
        ssize_t n;
        do
            n = ::read(k->fd, buffer, toRead);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return failWithErrno();
        // A pipe read that returns nothing for a non-empty request means every write end is
        // closed, which is reported as ERROR_BROKEN_PIPE.
        if (n == 0 && toRead > 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        if (read)
            *read = DWORD(n);
        return TRUE;
    }
    if (!k || file == INVALID_HANDLE_VALUE || k->kind != KernelObject::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A file read loops until toRead bytes arrive or the file ends. With 100 requested and 40
    // left, it returns TRUE with *read set to 40.
    size_t done = 0;
    while (done < toRead) {
        const ssize_t n = ::read(k->fd, static_cast<char *>(buffer) + done, toRead - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failWithErrno();
        if (n == 0)
            break;
        done += size_t(n);
    }
    if (read)
        *read = DWORD(done);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, void *)
{
    auto *k = static_cast<KernelObject *>(file);
    if (written)
        *written = 0;
    // Works on files and pipes, and loops until every byte is written. A write that keeps failing
    // ends the call with FALSE.
    if (!k || file == INVALID_HANDLE_VALUE || (k->kind != KernelObject::File && k->kind != KernelObject::Pipe)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    size_t done = 0;
    while (done < toWrite) {
        const ssize_t n = ::write(k->fd, static_cast<const char *>(buffer) + done, toWrite - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failWithErrno();
        done += size_t(n);
    }
    if (written)
        *written = DWORD(done);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD high)
{
    auto *k = static_cast<KernelObject *>(file);
    struct stat st;
    if (!k || file == INVALID_HANDLE_VALUE || k->kind != KernelObject::File || fstat(k->fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    // Returns the low 32 bits and puts the high 32 bits in *high. A 5 GiB file (0x140000000) gives
    // high 1 and low 0x40000000.
    if (high)
        *high = DWORD(uint64_t(st.st_size) >> 32);
    return DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
}

BOOL CloseHandle(HANDLE handle)
{
    auto *k = static_cast<KernelObject *>(handle);
    // Any other pointer is treated as a KernelObject, so only handles returned by these functions
    // may be passed.
    if (!k || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (k->kind == KernelObject::Process || k->kind == KernelObject::Thread) {
        // An ended process is reaped with its last handle (until then its id,
        // and so its group's, names no other process); one nobody waited for
        // is reaped when it ends.
        if (k->kind == KernelObject::Process && k->exited && k->fd > 0) {
            int status;
            while (waitpid(pid_t(k->fd), &status, WNOHANG) < 0 && errno == EINTR) {
            }
        } else if (k->kind == KernelObject::Process && !k->exited && k->fd > 0) {
            // The KernelObject is deleted right after this, so the detached thread keeps only the
            // pid and blocks until the child ends.
            const pid_t pid = k->fd;
            std::thread([pid] {
                int status;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
        delete k;
        --g_handles;
        return TRUE;
    }
    // File, Mapping and Pipe objects are deleted and uncounted even when close fails, and the
    // failure is still reported.
    const int rc = ::close(k->fd);
    delete k;
    --g_handles;
    return rc == 0 ? TRUE : failWithErrno();
}

namespace {

DWORD attributesOf(const std::string &native)
{
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) {
        failWithErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    // Everything that is not a directory reports FILE_ATTRIBUTE_NORMAL. stat follows links, so a
    // link reports what it points to.
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL makeDirectory(const std::string &native)
{
    if (::mkdir(native.c_str(), 0755) == 0)
        return TRUE;
    return failWithErrno();
}

BOOL moveFile(const std::string &from, const std::string &to)
{
    // MoveFile refuses an existing target, whatever it is.
    if (SafeFile::renamePath(QFile::decodeName(from.c_str()), QFile::decodeName(to.c_str()), false))
        return TRUE;
    return failWithErrno();
}

BOOL deleteFile(const std::string &native)
{
    if (::unlink(native.c_str()) == 0)
        return TRUE;
    return failWithErrno();
}

} // namespace

DWORD GetFileAttributesW(LPCWSTR path)
{
    return attributesOf(NativePath(FromWide(path)));
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    struct stat st;
    // Only GetFileExInfoStandard is filled.
    if (level != GetFileExInfoStandard || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::stat(NativePath(FromWide(path)).c_str(), &st) != 0)
        return failWithErrno();
    // FILETIME: 100-nanosecond intervals since 1601-01-01 (UTC).
    auto fileTime = [](const timespec &t) {
        // Seconds are shifted by the gap between 1601 and 1970, then scaled. The Unix epoch gives
        // 11644473600 × 10^7 = 116444736000000000 ticks.
        const uint64_t ticks = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
        return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
    };
    auto *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(info);
    data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // The creation time is filled from st_ctim, the last status change.
    data->ftCreationTime = fileTime(st.st_ctim);
    data->ftLastAccessTime = fileTime(st.st_atim);
    data->ftLastWriteTime = fileTime(st.st_mtim);
    data->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    data->nFileSizeLow = DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR path)
{
    // A null path becomes "", which POSIX calls fail with ENOENT, so it reports
    // ERROR_FILE_NOT_FOUND.
    return attributesOf(NativePathFromAnsi(path ? path : ""));
}

BOOL CreateDirectoryW(LPCWSTR path, void *)
{
    return makeDirectory(NativePath(FromWide(path)));
}

BOOL CreateDirectoryA(LPCSTR path, void *)
{
    return makeDirectory(NativePathFromAnsi(path ? path : ""));
}

BOOL DeleteFileW(LPCWSTR path)
{
    return deleteFile(NativePath(FromWide(path)));
}

BOOL DeleteFileA(LPCSTR path)
{
    return deleteFile(NativePathFromAnsi(path ? path : ""));
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to)
{
    return moveFile(NativePath(FromWide(from)), NativePath(FromWide(to)));
}

BOOL MoveFileA(LPCSTR from, LPCSTR to)
{
    return moveFile(NativePathFromAnsi(from ? from : ""), NativePathFromAnsi(to ? to : ""));
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists)
{
    const std::string src = NativePath(FromWide(from));
    const std::string dst = NativePath(FromWide(to));
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failWithErrno();
    // The target is opened as CreateFileW would open it: CREATE_NEW when failIfExists is set,
    // otherwise CREATE_ALWAYS, which truncates. Only the contents are copied, in 64 KiB chunks.
    const int out = openForWriting(dst, O_WRONLY, failIfExists ? CREATE_NEW : CREATE_ALWAYS);
    if (out < 0) {
        // errno is saved across close, which may change it, so the reported error is the open
        // failure.
        const int e = errno;
        ::close(in);
        errno = e;
        failWithErrno();
        if (e == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        return FALSE;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // e holds the read or write error, if any, before the two closes can change errno.
    const int e = errno;
    ::close(in);
    // A failing close of the copy also fails the whole call, since buffered data may not have
    // reached the file.
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        ::unlink(dst.c_str()); // only the copy this call created
        errno = e;
        return failWithErrno();
    }
    return TRUE;
}

FILE *_fsopen(const char *path, const char *mode, int)
{
    const std::string native = NativePathFromAnsi(path ? path : "");
    // The share argument is ignored. A null or empty mode, or one starting with r and lacking +,
    // is a plain read-only fopen.
    const std::string how = mode ? mode : "";
    const bool update = how.find('+') != std::string::npos;
    if (how.empty() || (how[0] == 'r' && !update))
        return std::fopen(native.c_str(), "r");
    // Writing: the file is opened as CreateFileW opens it, then handed to stdio.
    int fd = -1;
    // "r+" needs an existing file. "w" and "a" use read-write with +, "x" means CREATE_NEW, "w"
    // truncates, and "a" appends and creates. Any other first letter sets EINVAL and gives null.
    if (how[0] == 'r')
        fd = openForWriting(native, O_RDWR, OPEN_EXISTING);
    else if (how[0] == 'w' || how[0] == 'a')
        fd = openForWriting(native, (update ? O_RDWR : O_WRONLY) | (how[0] == 'a' ? O_APPEND : 0),
                            how.find('x') != std::string::npos ? CREATE_NEW
                                                               : how[0] == 'w' ? CREATE_ALWAYS : OPEN_ALWAYS);
    else
        errno = EINVAL;
    // fdopen gets the caller's mode unchanged. If it fails, the descriptor is closed so it does
    // not leak.
    FILE *file = fd < 0 ? nullptr : ::fdopen(fd, how.c_str());
    if (!file && fd >= 0)
        ::close(fd);
    return file;
}

// --- Profile files -----------------------------------------------------------

namespace {

// Separate from g_mutex. It serialises each whole read-modify-write of a profile within this
// process.
std::mutex g_profileMutex;
// A profile file larger than this is none.
constexpr qint64 kProfileCap = 16 * 1024 * 1024;

struct Profile {
    // Lines are stored without terminators. utf16 and crlf remember the file's encoding and line
    // ending so that saveProfile writes them back the same way.
    std::vector<std::u16string> lines;
    bool utf16 = false;
    bool crlf = true;
};

std::u16string trimmed(const std::u16string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t' || s[a] == u'\r'))
        ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t' || s[b - 1] == u'\r'))
        --b;
    return s.substr(a, b - a);
}

bool sameName(const std::u16string &a, const std::u16string &b)
{
    // Compares ASCII letters case-insensitively: "Key" matches "KEY". Other characters must match
    // exactly.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = char16_t(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// `forWriting`: only a plain file is read (a link or a fifo under the name
// is refused, never waited on), as it is about to be replaced.
bool loadProfile(const std::string &path, Profile *p, bool forWriting = false)
{
    // The read path has no size cap. The writing path reads through SafeFile with kProfileCap.
    std::string bytes;
    if (forWriting) {
        QByteArray content;
        if (!SafeFile::readPath(QFile::decodeName(path.c_str()), kProfileCap, content))
            return false;
        bytes = content.toStdString();
    } else if (!readWholeFile(path, &bytes)) {
        return false;
    }
    std::u16string text;
    // UTF-16LE with a byte-order mark is decoded unit by unit from the bytes after the mark, and
    // an odd trailing byte is dropped. Anything else is UTF-8, with an optional mark removed, and
    // is saved back without one.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        p->utf16 = true;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    } else {
        if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
            bytes.erase(0, 3);
        text = FromUtf8(bytes);
    }
    // CRLF is kept if any CRLF appears, and an empty file also defaults to it. A file using only
    // LF is saved with LF.
    p->crlf = text.find(u"\r\n") != std::u16string::npos || text.empty();
    size_t start = 0;
    // Splitting on LF with a trailing newline adds no empty last line. "a\r\nb\r\n" gives ["a",
    // "b"].
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos)
            end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r')
            line.pop_back();
        p->lines.push_back(line);
        start = end + 1;
    }
    return true;
}

// Index range [begin, end) of the section's body, or false.
bool findSection(const Profile &p, const std::u16string &section, size_t *header, size_t *end)
{
    // The first section whose trimmed name matches case-insensitively wins. header gets its line
    // index, and end gets the index of the next line starting with '[', or the line count.
    for (size_t i = 0; i < p.lines.size(); ++i) {
        const std::u16string t = trimmed(p.lines[i]);
        if (t.size() >= 2 && t.front() == u'[' && t.back() == u']'
            && sameName(trimmed(t.substr(1, t.size() - 2)), section)) {
            size_t j = i + 1;
            while (j < p.lines.size()) {
                const std::u16string u = trimmed(p.lines[j]);
                if (!u.empty() && u.front() == u'[')
                    break;
                ++j;
            }
            *header = i;
            *end = j;
            return true;
        }
    }
    return false;
}

bool keyOfLine(const std::u16string &line, std::u16string *key, std::u16string *value)
{
    // Only the first = splits the line, and key and value are trimmed. "  Name = a=b " gives Name
    // and a=b. Lines starting with ; after trimming are comments.
    const size_t eq = line.find(u'=');
    const std::u16string t = trimmed(line);
    if (eq == std::u16string::npos || t.empty() || t.front() == u';')
        return false;
    *key = trimmed(line.substr(0, eq));
    *value = trimmed(line.substr(eq + 1));
    return true;
}

bool saveProfile(const std::string &path, const Profile &p)
{
    std::u16string text;
    for (const std::u16string &line : p.lines)
        text += line + (p.crlf ? u"\r\n" : u"\n");
    std::string bytes;
    if (p.utf16) {
        // UTF-16 output is written little-endian after the FF FE mark, so it loads back as UTF-16.
        bytes = "\xFF\xFE";
        for (char16_t c : text) {
            bytes += char(c & 0xFF);
            bytes += char(c >> 8);
        }
    } else {
        bytes = ToUtf8(text);
    }
    // Written beside the file and renamed over it: a reader never sees half a file.
    if (!SafeFile::Replacement::replace(QFile::decodeName(path.c_str()), QByteArray::fromStdString(bytes)))
        return failWithErrno();
    return true;
}

} // namespace

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR out,
                               DWORD size, LPCWSTR file)
{
    if (!out || size == 0)
        return 0;
    // The default is returned whenever the file, section or key is missing.
    std::u16string value = FromWide(defaultValue);
    {
        std::lock_guard<std::mutex> lock(g_profileMutex);
        Profile p;
        size_t header, end;
        if (section && key && loadProfile(NativePath(FromWide(file)), &p)
            && findSection(p, section, &header, &end)) {
            for (size_t i = header + 1; i < end; ++i) {
                std::u16string k, v;
                // The first matching key in the section wins. A value wrapped in matching quotes
                // loses them: "'x'" gives x. Output is truncated to size - 1 units, and the count
                // is returned.
                if (keyOfLine(p.lines[i], &k, &v) && sameName(k, key)) {
                    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
                        v = v.substr(1, v.size() - 2);
                    value = v;
                    break;
                }
            }
        } else if (!section || !key) {
            SetLastError(ERROR_INVALID_PARAMETER); // listing sections or keys is not used
        }
    }
    const DWORD n = DWORD(std::min<size_t>(value.size(), size - 1));
    std::copy(value.begin(), value.begin() + n, out);
    out[n] = 0;
    return n;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file)
{
    if (!section || !file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null key removes the whole section, and a null value removes the key. Otherwise the first
    // matching key is replaced, or a new line is added. The whole file is then rewritten through
    // saveProfile.
    std::lock_guard<std::mutex> lock(g_profileMutex);
    const std::string path = NativePath(FromWide(file));
    Profile p;
    // A missing file starts as an empty profile. The lstat check also refuses a dangling link, for
    // which open reports ENOENT even though a name is there.
    if (!loadProfile(path, &p, true)) {
        struct stat st;
        if (errno != ENOENT || ::lstat(path.c_str(), &st) == 0)
            return failWithErrno(); // there but unreadable: do not replace it
    }
    size_t header, end;
    const bool found = findSection(p, section, &header, &end);
    if (!key) {
        if (found)
            p.lines.erase(p.lines.begin() + long(header), p.lines.begin() + long(end));
        // Removing a section still rewrites the file, and creates it if it did not exist.
        return saveProfile(path, p) ? TRUE : FALSE;
    }
    if (!found) {
        if (!value)
            return TRUE;
        // A new section goes at the end, with its name exactly as given.
        p.lines.push_back(u"[" + std::u16string(section) + u"]");
        header = p.lines.size() - 1;
        end = p.lines.size();
    }
    size_t at = std::u16string::npos;
    for (size_t i = header + 1; i < end; ++i) {
        std::u16string k, v;
        if (keyOfLine(p.lines[i], &k, &v) && sameName(k, key)) {
            at = i;
            break;
        }
    }
    const std::u16string line = std::u16string(key) + u"=" + FromWide(value);
    if (at != std::u16string::npos) {
        if (value)
            p.lines[at] = line;
        else
            p.lines.erase(p.lines.begin() + long(at));
    } else if (value) {
        size_t insertAt = end; // after the last non-empty line of the section
        while (insertAt > header + 1 && trimmed(p.lines[insertAt - 1]).empty())
            --insertAt;
        p.lines.insert(p.lines.begin() + long(insertAt), line);
    }
    return saveProfile(path, p) ? TRUE : FALSE;
}

// --- Named file mappings -------------------------------------------------------

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name)
{
    // Only read access is supported. The name goes through SharedMemoryName so it matches what the
    // writer created, and the inherit flag is ignored.
    if (!name || !(access & FILE_MAP_READ)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int fd = shm_open(SharedMemoryName(name).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        failWithErrno();
        return nullptr;
    }
    ++g_handles;
    return new KernelObject{KernelObject::Mapping, fd};
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes)
{
    auto *k = static_cast<KernelObject *>(mapping);
    struct stat st;
    // Offsets must be zero, and an empty or unreadable object is refused.
    if (!k || k->kind != KernelObject::Mapping || offsetHigh || offsetLow || fstat(k->fd, &st) != 0
        || st.st_size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A view covers whole pages, as on Windows; pages past the end of the
    // object would fault, so the view ends with the object's last page.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages and a 5000-byte object, the object covers 8192 bytes. A request of 100
    // bytes maps 4096, and a request of 0 maps all 8192.
    const size_t objectPages = (size_t(st.st_size) + page - 1) / page * page;
    const size_t length = bytes ? std::min(objectPages, (bytes + page - 1) / page * page) : objectPages;
    void *view = mmap(nullptr, length, PROT_READ, MAP_SHARED, k->fd, 0);
    if (view == MAP_FAILED) {
        failWithErrno();
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Each view is registered under its base address and counted like a handle until
    // UnmapViewOfFile.
    g_views[view] = View{length};
    ++g_handles;
    return view;
}

BOOL UnmapViewOfFile(LPCVOID view)
{
    size_t length;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Only the exact base address returned by MapViewOfFile is accepted. An address inside a
        // view fails.
        const auto it = g_views.find(view);
        if (it == g_views.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        length = it->second.length;
        g_views.erase(it);
    }
    --g_handles;
    return munmap(const_cast<void *>(view), length) == 0 ? TRUE : failWithErrno();
}

SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION *info, SIZE_T length)
{
    // Answers only for views made by MapViewOfFile. Fields this code does not set are zero.
    if (!info || length < sizeof(MEMORY_BASIC_INFORMATION))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    const char *a = static_cast<const char *>(address);
    for (const auto &v : g_views) {
        const char *base = static_cast<const char *>(v.first);
        if (a >= base && a < base + v.second.length) {
            std::memset(info, 0, sizeof *info);
            info->BaseAddress = const_cast<char *>(a);
            info->AllocationBase = const_cast<char *>(base);
            // The size runs from the address to the end of the view. Base + 100 in a 4096-byte
            // view gives 3996.
            info->RegionSize = SIZE_T(base + v.second.length - a);
            return sizeof *info;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

// --- WinSock start-up ----------------------------------------------------------------

namespace {
// A non-zero value makes WSAStartup fail with that code without calling the socket layer.
std::atomic<int> g_wsaStartupError{0};
}

void minwin::SetWinsockStartupError(int error)
{
    g_wsaStartupError = error;
}

int WSAStartup(WORD versionRequested, WSADATA *data)
{
    if (const int error = g_wsaStartupError.load())
        return error;
    winsock::WSADATA inner;
    const int rc = winsock::WSAStartup(versionRequested, &inner);
    // Only the version and text fields are copied, and only on success.
    if (rc == 0 && data) {
        data->wVersion = inner.wVersion;
        data->wHighVersion = inner.wHighVersion;
        std::memcpy(data->szDescription, inner.szDescription, sizeof data->szDescription);
        std::memcpy(data->szSystemStatus, inner.szSystemStatus, sizeof data->szSystemStatus);
    }
    return rc;
}

int WSACleanup()
{
    return winsock::WSACleanup();
}

// --- Processes ------------------------------------------------------------------------

extern char **environ;

// Spaces and tabs separate arguments outside quotes. For example, "say ""hi""" yields the single
// argument say "hi".
std::vector<std::u16string> minwin::SplitCommandLine(const std::u16string &line)
{
    std::vector<std::u16string> args;
    size_t i = 0;
    const size_t n = line.size();
    // The program name: quotes group, backslashes are plain.
    while (i < n && (line[i] == u' ' || line[i] == u'\t'))
        ++i;
    if (i >= n)
        return args;
    std::u16string program;
    bool quoted = false;
    for (; i < n; ++i) {
        const char16_t c = line[i];
        if (c == u'"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (c == u' ' || c == u'\t'))
            break;
        program += c;
    }
    args.push_back(program);
    // The arguments: 2n backslashes and a quote give n backslashes and toggle
    // quoting, 2n+1 give n and a literal quote; "" inside quotes is a quote.
    for (;;) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t'))
            ++i;
        if (i >= n)
            break;
        std::u16string arg;
        quoted = false;
        for (; i < n; ++i) {
            const char16_t c = line[i];
            if (c == u'\\') {
                size_t count = 0;
                while (i < n && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    arg.append(count / 2, u'\\');
                    if (count % 2) {
                        arg += u'"';
                        continue; // the quote is taken
                    }
                    --i; // the quote is seen again below
                } else {
                    arg.append(count, u'\\');
                    // Stepping back undoes the loop's increment, so the character after the
                    // backslash run is handled next.
                    --i;
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';
                    ++i;
                    continue;
                }
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == u' ' || c == u'\t'))
                break;
            arg += c;
        }
        args.push_back(arg);
    }
    return args;
}

std::vector<std::u16string> minwin::ProcessCommandLines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy taken under the lock, so callers can use it while processes keep being
    // created.
    return g_commandLines;
}

BOOL CreatePipe(HANDLE *readPipe, HANDLE *writePipe, SECURITY_ATTRIBUTES *attributes, DWORD)
{
    int fds[2];
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Close-on-exec: a child gets an end only as one of its standard handles.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return failWithErrno();
    // The inherit flag only marks the KernelObject. Both descriptors stay close-on-exec either
    // way.
    const bool inheritable = attributes && attributes->bInheritHandle;
    *readPipe = new KernelObject{KernelObject::Pipe, fds[0], false, 0, inheritable};
    *writePipe = new KernelObject{KernelObject::Pipe, fds[1], false, 0, inheritable};
    g_handles += 2;
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available, LPDWORD leftInMessage)
{
    auto *k = static_cast<KernelObject *>(pipe);
    if (!k || pipe == INVALID_HANDLE_VALUE || k->kind != KernelObject::Pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the amount available can be queried. A buffer or a non-zero size is refused.
    if (buffer || size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (read)
        *read = 0;
    if (leftInMessage)
        *leftInMessage = 0;
    pollfd p{k->fd, POLLIN, 0};
    int ready;
    // A zero timeout makes poll report readiness without blocking. FIONREAD then gives the number
    // of bytes queued.
    do
        ready = ::poll(&p, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return failWithErrno();
    int bytes = 0;
    if (ready > 0 && (p.revents & POLLIN) && ::ioctl(k->fd, FIONREAD, &bytes) != 0)
        return failWithErrno();
    if (bytes == 0 && ready > 0 && (p.revents & (POLLHUP | POLLERR))) {
        SetLastError(ERROR_BROKEN_PIPE); // drained, and every write end closed
        return FALSE;
    }
    if (available)
        *available = DWORD(bytes);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags)
{
    auto *k = static_cast<KernelObject *>(handle);
    if (!k || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the inherit flag is kept, and other flags are accepted and ignored.
    if (mask & HANDLE_FLAG_INHERIT)
        k->inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
    return TRUE;
}

namespace {

// The child's standard handles: inheritable files and pipes take their slot
// when handles are inherited; anything else reads and writes /dev/null.
bool addStandardHandles(posix_spawn_file_actions_t *actions, const STARTUPINFOW &startup, bool inherit)
{
    const HANDLE handles[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    for (int slot = 0; slot < 3; ++slot) {
        auto *k = static_cast<KernelObject *>(handles[slot]);
        const bool usable = inherit && k && handles[slot] != INVALID_HANDLE_VALUE && k->inheritable
                            && (k->kind == KernelObject::File || k->kind == KernelObject::Pipe);
        // dup2 in the child clears close-on-exec on the standard slot, so the pipe end survives
        // exec. A missing stdin reads from /dev/null, and missing stdout or stderr write to it.
        const int rc = usable ? posix_spawn_file_actions_adddup2(actions, k->fd, slot)
                              : posix_spawn_file_actions_addopen(actions, slot, "/dev/null", slot ? O_WRONLY : O_RDONLY, 0);
        if (rc != 0)
            return false;
    }
    return true;
}

} // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void *, void *, BOOL inheritHandles, DWORD, LPVOID,
                    LPCWSTR currentDirectory, STARTUPINFOW *startup, PROCESS_INFORMATION *info)
{
    const std::u16string line = FromWide(commandLine);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The line is recorded before any checks, so ProcessCommandLines also lists attempts that
        // fail.
        g_commandLines.push_back(line);
    }
    std::vector<std::u16string> args = SplitCommandLine(line);
    if (applicationName) {
        if (args.empty())
            args.push_back(FromWide(applicationName));
        else
            args[0] = FromWide(applicationName);
    }
    // A working directory cannot be set, so asking for one fails. Creation flags and the
    // environment block are ignored, and the child gets this process's environment.
    if (args.empty() || currentDirectory) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> native;
    // Only the program path gets separator conversion. Arguments are passed as UTF-8 with their
    // backslashes kept.
    native.push_back(NativePath(args[0]));
    for (size_t i = 1; i < args.size(); ++i)
        native.push_back(ToUtf8(args[i]));
    std::vector<char *> argv;
    for (std::string &a : native)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so a relative name resolves against the current directory.
    // A missing or non-executable program is reported here as ERROR_FILE_NOT_FOUND.
    if (::access(native[0].c_str(), X_OK) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without STARTF_USESTDHANDLES, no file actions are added and the child shares this process's
    // descriptors 0, 1 and 2.
    const bool ownHandles = startup && (startup->dwFlags & STARTF_USESTDHANDLES);
    if (ownHandles && !addStandardHandles(&actions, *startup, inheritHandles != FALSE)) {
        posix_spawn_file_actions_destroy(&actions);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The program leads a process group of its own, so that TerminateProcess
    // ends whatever it started as well (as a job object would).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, native[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied over before
        // mapping.
        errno = rc;
        return failWithErrno();
    }
    if (info) {
        // Both handles hold the pid. With no info, no handle is made, so the child can only be
        // reaped when it ends.
        info->hProcess = new KernelObject{KernelObject::Process, int(pid)};
        info->hThread = new KernelObject{KernelObject::Thread, int(pid)};
        info->dwProcessId = DWORD(pid);
        info->dwThreadId = DWORD(pid);
        g_handles += 2;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto *k = static_cast<KernelObject *>(handle);
    if (!k || k->kind != KernelObject::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // A handle already seen to end answers at once.
    if (k->exited)
        return WAIT_OBJECT_0;
    // INFINITE blocks in waitid. Any other timeout checks every 5 ms until the deadline, and a
    // timeout of 0 checks once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Seen ended, not reaped: CloseHandle reaps it.
        siginfo_t ended{};
        const int r = waitid(P_PID, id_t(k->fd), &ended,
                             WEXITED | WNOWAIT | (milliseconds == INFINITE ? 0 : WNOHANG));
        // With WNOHANG and no child ended, waitid returns 0 and leaves si_pid at zero, which is
        // why the pid is compared.
        if (r == 0 && ended.si_pid == pid_t(k->fd)) {
            k->exited = true;
            // A normal exit gives its status. A kill gives the TerminateProcess code if one was
            // recorded, else 255. TerminateProcess(h, 3) followed by a wait gives 3.
            k->exitCode = ended.si_code == CLD_EXITED ? ended.si_status
                          : k->terminated           ? int(k->terminateCode)
                                                    : 255;
            return WAIT_OBJECT_0;
        }
        if (r < 0 && errno != EINTR) {
            failWithErrno();
            return WAIT_FAILED;
        }
        if (milliseconds != INFINITE) {
            if (std::chrono::steady_clock::now() >= until)
                return WAIT_TIMEOUT;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    auto *k = static_cast<KernelObject *>(process);
    if (!k || k->kind != KernelObject::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The whole group: the program and every process it started that is
    // still in it, also once the program itself has ended (its zombie,
    // reaped only by CloseHandle, keeps the group's id from another process).
    const bool groupEnded = ::kill(-pid_t(k->fd), SIGKILL) == 0;
    // Group members are killed even when the program has already ended, but the call then reports
    // ERROR_ACCESS_DENIED.
    if (k->exited) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // If signalling the group fails, the program alone is signalled.
    if (!groupEnded && ::kill(pid_t(k->fd), SIGKILL) != 0)
        return failWithErrno();
    // The code is kept for WaitForSingleObject, which reads it once it sees the kill.
    k->terminated = true;
    k->terminateCode = exitCode;
    return TRUE;
}

HANDLE CreateThread(void *, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId)
{
    static std::atomic<DWORD> nextId{1};
    // Only creation flags of 0 are accepted, so threads cannot start suspended.
    if (!start || creationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Ids come from a counter starting at 1, not from the system.
    const DWORD id = nextId++;
    try {
        // The thread runs detached, and the value start returns is discarded.
        std::thread([start, parameter] { start(parameter); }).detach();
    } catch (const std::system_error &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId)
        *threadId = id;
    ++g_handles;
    // The handle holds no pid, so WaitForSingleObject and GetExitCodeProcess refuse it, and it can
    // only be closed.
    return new KernelObject{KernelObject::Thread, -1};
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    auto *k = static_cast<KernelObject *>(process);
    if (!k || k->kind != KernelObject::Process || !exitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = k->exited ? DWORD(k->exitCode) : DWORD(STILL_ACTIVE);
    return TRUE;
}

void Sleep(DWORD milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
