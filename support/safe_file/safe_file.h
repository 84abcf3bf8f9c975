// SafeFile: the one way this code base opens, creates and replaces the files
// it writes (received files, downloads, installed files, saved lists).
//
// Every call works on one entry of a folder held by its descriptor, and
// - never follows a link at that entry (O_NOFOLLOW);
// - never blocks on a FIFO or a device: the entry is opened O_NONBLOCK,
//   looked at, and kept only when it is a regular file;
// - writes only into a regular file with exactly one link, so a hard link
//   planted in a folder cannot carry the write to a file elsewhere;
// - checks every write, sync and close.
//
// Failures return -1 or false, set errno and, when asked, a reason naming the
// entry: ELOOP for a link, EMLINK for a file with several links, EINVAL for
// anything that is not a regular file (or a name that is not a plain name).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

#if defined(SAFE_FILE_BUILD)
#define SAFE_FILE_EXPORT Q_DECL_EXPORT
#else
#define SAFE_FILE_EXPORT Q_DECL_IMPORT
#endif

namespace SafeFile {

// A file name without folders: not empty, not "." or "..", no '/' or NUL.
SAFE_FILE_EXPORT bool isPlainName(const QString& name);

// The text of an errno value as the calls here mean it.
SAFE_FILE_EXPORT QString errorText(int error);

// Why the disk of the open folder `dirfd` refused to make `name` with
// `error` (the errno of the create), when the cause is a character of the
// name such a disk does not take (FAT and exFAT, as a USB stick has them:
// one of "*:<>?|\ , a control character, a dot or blank at the end;
// exfat-fuse says ENOENT, the kernel's drivers EINVAL): "the disk there
// does not take ':' in a file name". Empty for any other failure, a folder
// removed meanwhile among them. The create calls below give it as theirs.
SAFE_FILE_EXPORT QString refusedNameText(int dirfd, const QString& name, int error);

// Opens the existing regular file `name` of the folder `dirfd` (flags:
// O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND or O_TRUNC). A file opened for
// writing must have one link; O_TRUNC is applied only after the checks. The
// descriptor is blocking and close-on-exec.
SAFE_FILE_EXPORT int openAt(int dirfd, const QString& name, int flags, QString* why = nullptr);

// Removes what stands at `name` (anything but a folder), then creates a new
// empty file there exclusively with `mode` (before the umask).
SAFE_FILE_EXPORT int createAt(int dirfd, const QString& name, int flags, int mode, QString* why = nullptr);

// Creates a new empty file at `name` exclusively with `mode` (before the
// umask): whatever stands there, a link included, is left alone and the call
// fails with EEXIST.
SAFE_FILE_EXPORT int createNewAt(int dirfd, const QString& name, int flags, int mode, QString* why = nullptr);

// The file at `name` when it is a regular file with one link, else a new one
// made by createAt (what stood there is removed, never written through).
// `fresh` tells which.
SAFE_FILE_EXPORT int openOrCreateAt(
    int dirfd, const QString& name, int flags, int mode, bool* fresh = nullptr, QString* why = nullptr);

// Reads the whole regular file `name` of `dirfd`, at most `cap` bytes (a
// longer file is refused with EFBIG).
SAFE_FILE_EXPORT bool readAt(int dirfd, const QString& name, qint64 cap, QByteArray& out, QString* why = nullptr);

// Path forms of the calls above: the last component is treated as above; the
// folders before it are the caller's own and are opened as they are.
SAFE_FILE_EXPORT int openPath(const QString& path, int flags, QString* why = nullptr);
SAFE_FILE_EXPORT int openOrCreatePath(
    const QString& path, int flags, int mode, bool* fresh = nullptr, QString* why = nullptr);
SAFE_FILE_EXPORT int createNewPath(const QString& path, int flags, int mode, QString* why = nullptr);
SAFE_FILE_EXPORT bool readPath(const QString& path, qint64 cap, QByteArray& out, QString* why = nullptr);

// Appends `data` to the file at `path` in one write, as openOrCreateAt opens
// it (O_APPEND; made with `mode` when missing): a log line never goes through
// a link or into a fifo. The folders before the name are the caller's own.
SAFE_FILE_EXPORT bool appendPath(const QString& path, const QByteArray& data, int mode = 0666, QString* why = nullptr);

// Writes all of `data` (short writes and EINTR continued).
SAFE_FILE_EXPORT bool writeAll(int fd, const char* data, qint64 size, QString* why = nullptr);

// appendPath for a file written line by line (a log): the file stays open
// between calls while its path still names it (the same regular file, one
// link), so a line costs a look at the name and one write instead of an
// open and a close. Anything else under the name (the file rotated or
// removed, a link or a fifo planted there) is opened as appendPath opens it.
// One caller at a time (the caller's lock).
class SAFE_FILE_EXPORT Appender
{
public:
    Appender() = default;
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    // False when the line was not written, or the file held before it
    // (another path, or one no longer under its name) failed to close.
    bool append(const QString& path, const QByteArray& data, int mode = 0666, QString* why = nullptr);
    // Lets the held file go; false when its close failed.
    bool close(QString* why = nullptr);

private:
    QString m_path;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// Opens a folder (following the caller's own path) for the calls above. A
// path holding a NUL is refused with EINVAL, here and in every path call.
SAFE_FILE_EXPORT int openFolder(const QString& path, QString* why = nullptr);

// Opens the folder `relative` below the folder `dirfd` ("" is `dirfd`
// itself), one plain name at a time and never through a link: ELOOP when a
// part is a link, ENOTDIR when it is something else, ENOENT when it is
// missing, EINVAL for a part that is not a plain name.
SAFE_FILE_EXPORT int openFolderBelow(int dirfd, const QString& relative, QString* why = nullptr);

// Syncs a folder's entries (after a rename into it).
SAFE_FILE_EXPORT bool syncFolder(int dirfd);

// Renames the entry `from` of the folder `dirfd` to `to` in the same folder
// (plain names; a link is renamed, never followed). Unless `replace`, what
// stands at `to` is never replaced: the call fails with EEXIST.
SAFE_FILE_EXPORT bool renameAt(int dirfd, const QString& from, const QString& to, bool replace, QString* why = nullptr);
// The same from the folder `fromDir` into the folder `toDir` (one file system).
SAFE_FILE_EXPORT bool renameAt(
    int fromDir, const QString& from, int toDir, const QString& to, bool replace, QString* why = nullptr);
// Path form: the folders of both paths are the caller's own.
SAFE_FILE_EXPORT bool renamePath(const QString& from, const QString& to, bool replace, QString* why = nullptr);

// Settings files are INI text in UTF-8, as every program here reads them.
// Sets `values` (keys as QSettings names them: "group/key") in the INI file
// `name` of the folder `dirfd` and removes the keys or groups in `removed`;
// every other member of the file stays. The file is read as readAt reads it
// (a link or a fifo under the name is refused, the file left as it is),
// changed in a private copy and put in place by replaceAt, under the lock
// QSettings itself takes for that file. A missing file is made.
SAFE_FILE_EXPORT bool writeSettingsAt(int dirfd, const QString& name, const QVariantMap& values,
    const QStringList& removed = QStringList(), QString* why = nullptr);
// Path form; the folders of the path are the caller's own.
SAFE_FILE_EXPORT bool writeSettings(const QString& path, const QVariantMap& values,
    const QStringList& removed = QStringList(), QString* why = nullptr);
// As writeSettingsAt, in the same one replacement, and each of `defaults`
// only where the file holds no value under its key: a member the file has
// keeps its value.
SAFE_FILE_EXPORT bool addSettingsAt(int dirfd, const QString& name, const QVariantMap& values,
    const QVariantMap& defaults, QString* why = nullptr);
// The values of those `keys` the INI file `name` of `dirfd` holds (a missing
// file holds none), read as readAt reads.
SAFE_FILE_EXPORT bool readSettingsAt(
    int dirfd, const QString& name, const QStringList& keys, QVariantMap& out, QString* why = nullptr);
// Every member of that file, as readSettingsAt reads it.
SAFE_FILE_EXPORT bool readAllSettingsAt(int dirfd, const QString& name, QVariantMap& out, QString* why = nullptr);

// The file `name` of the folder `dirfd` replaced by `content` in one step:
// written beside it as "<name>.part" (what stood under that name removed
// first), synced, renamed over it and the folder synced. It keeps the mode
// of the file it replaces; a new file gets 0666 less the umask. On failure
// the file is as it was.
SAFE_FILE_EXPORT bool replaceAt(int dirfd, const QString& name, const QByteArray& content, QString* why = nullptr);

// A file written whole beside its target and put in its place in one step:
// the target keeps its old content until commit(), which syncs the new
// bytes, closes (checked) and renames over the target. Whatever fails, the
// target is left as it was and the temporary file is removed.
//
// The temporary file is "<name>.part" when no other name is given; what
// stands under that name is removed first (it may be a link or another
// program's file), and the new one is made exclusively. openNew() removes
// nothing: for a name of the writer's own (uniqueTempName), whatever stands
// there is another writer's. Only the file this object made is renamed or
// removed: a file put under its temporary name meanwhile is left alone.
class SAFE_FILE_EXPORT Replacement
{
public:
    explicit Replacement(const QString& target, const QString& tempName = QString());
    // The same for the entry `name` of the folder `dirfd`, already walked by
    // the caller (the object keeps a descriptor of its own): the file goes
    // into that folder, whatever its path names meanwhile.
    Replacement(int dirfd, const QString& name, const QString& tempName = QString());
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool open(int mode = 0666);
    // As open(), but the temporary file is made only where nothing stands
    // (EEXIST otherwise, and what stands there is left as it is).
    bool openNew(int mode = 0666);
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& data) { return write(data.constData(), data.size()); }
    // Sync, close and rename over the target; the folder is synced too.
    // For a target given by its path, the folder the file was made in must
    // still stand at that path, before the rename and after it: a folder
    // renamed or removed while the file was written fails the commit (the
    // file is removed when the rename has not happened), never a success
    // that names a path where the file is not.
    bool commit();
    // As commit(), but what stood at the target (anything but a folder) is
    // first moved aside to `keptName` in the same folder, never replacing
    // anything there, and left for the caller; `kept` tells whether anything
    // stood there. On failure the target is as it was.
    bool commitKeeping(const QString& keptName, bool* kept = nullptr);
    // Removes the temporary file; the target is untouched.
    void discard();

    // The temporary file, open for reading and writing; -1 once committed
    // or discarded.
    int handle() const { return m_fd; }
    QString target() const { return m_target; }
    QString tempPath() const;
    QString errorString() const { return m_error; }

    // Replaces `target` with `content` in one step.
    static bool replace(const QString& target, const QByteArray& content, QString* why = nullptr, int mode = 0666);
    // "<name>.<random>.part": a temporary name for a writer that runs beside
    // others of the same target (two downloads of one file), which would
    // remove each other's file under the one default name. Every writer
    // holds its temporary file locked (flock) until it is in place or gone;
    // opening a file under such a name removes the other part files of that
    // name which no writer holds (left by a writer that was killed): regular
    // files only, never through a link.
    static QString uniqueTempName(const QString& target);

private:
    bool fail(const QString& why);
    bool openWith(bool removeFirst, int mode);
    // Whether the temporary name still holds the file this object made.
    bool holdsOwnFile() const;
    // Syncs and closes the temporary file (checked).
    bool settle();
    // Whether the folder the file is made in still stands at the target's
    // path (always, for a folder given by descriptor).
    bool folderStillAtPath() const;
    QString folderMovedText() const;
    // Renames the temporary file over the target and releases the folder;
    // on failure `restoreFrom`, when given, is renamed back to the target.
    bool putInPlace(const QString& restoreFrom);
    void releaseLock();

    QString m_target;
    QString m_name;
    QString m_tempName;
    int m_held = -1; // the folder given by descriptor, when it was
    bool m_byDescriptor = false;
    int m_folder = -1;
    int m_fd = -1;
    int m_lock = -1; // holds the temporary file's lock past m_fd's close
    bool m_made = false;
    dev_t m_madeDevice = 0;
    ino_t m_madeInode = 0;
    QString m_error;
};

} // namespace SafeFile
