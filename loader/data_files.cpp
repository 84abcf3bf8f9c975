#include "data_files.h"

#include "safe_file.h"

#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_loader {

namespace {

const QString kDataFolder = QStringLiteral("data");
const QString kSettingsName = QStringLiteral("qor_default.ini");
constexpr qint64 kDataFileCap = 16 * 1024 * 1024;

QMutex g_settingsMutex;

// The data folder of `installation`, walked without links; made when
// `make` and missing. -1 with the reason otherwise.
int openDataFolder(const QString &installation, bool make, QString *why)
{
    const int root = SafeFile::openFolder(installation, why);
    if (root < 0)
        return -1;
    int folder = SafeFile::openFolderBelow(root, kDataFolder, why);
    if (folder < 0 && errno == ENOENT && make) {
        if (::mkdirat(root, QFile::encodeName(kDataFolder).constData(), 0777) != 0 && errno != EEXIST)
            *why = QStringLiteral("cannot create %1/%2: %3").arg(installation, kDataFolder, SafeFile::errorText(errno));
        else
            folder = SafeFile::openFolderBelow(root, kDataFolder, why);
    }
    const int code = errno;
    ::close(root);
    errno = code; // callers tell a missing folder by it
    return folder;
}

// `name` of `folder` replaced by `content`: written beside it, synced, then
// renamed over it. A file that stood there keeps its mode.
bool replaceAt(int folder, const QString &name, const QByteArray &content, QString *why)
{
    struct stat old {};
    const bool had = ::fstatat(folder, QFile::encodeName(name).constData(), &old, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(old.st_mode);
    const QString temp = name + QStringLiteral(".part");
    const int fd = SafeFile::createAt(folder, temp, O_WRONLY, 0666, why);
    if (fd < 0)
        return false;
    bool ok = SafeFile::writeAll(fd, content.constData(), content.size(), why);
    if (ok && ((had && ::fchmod(fd, old.st_mode & 07777) != 0) || ::fsync(fd) != 0)) {
        ok = false;
        *why = SafeFile::errorText(errno);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        *why = SafeFile::errorText(errno);
    }
    ok = ok && SafeFile::renameAt(folder, temp, name, true, why);
    if (!ok) {
        ::unlinkat(folder, QFile::encodeName(temp).constData(), 0);
        return false;
    }
    SafeFile::syncFolder(folder);
    return true;
}

// QSettings reads and writes its INI form only as a file of its own: the
// settings go through a copy in a private temporary folder. `use` sees them;
// `out`, when given, receives the file as QSettings wrote it back.
bool throughQSettings(const QByteArray &in, const std::function<void(QSettings &)> &use, QByteArray *out,
                      QString *why)
{
    const QTemporaryDir work; // owner-only: the settings hold the account's token
    if (!work.isValid()) {
        *why = QStringLiteral("no private temporary folder: %1").arg(work.errorString());
        return false;
    }
    const QString path = work.filePath(kSettingsName);
    QFile copy(path);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(in) != in.size() || !copy.flush()) {
        *why = QStringLiteral("cannot copy the settings: %1").arg(copy.errorString());
        return false;
    }
    copy.close();
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        use(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *why = QStringLiteral("the settings file cannot be %1 (QSettings status %2)")
                       .arg(out ? QStringLiteral("rewritten") : QStringLiteral("read"))
                       .arg(int(settings.status()));
            return false;
        }
    }
    return !out || SafeFile::readPath(path, kDataFileCap, *out, why);
}

// The settings file's bytes, empty when it is missing.
bool readSettingsFile(int folder, QByteArray *bytes, QString *why)
{
    if (SafeFile::readAt(folder, kSettingsName, kDataFileCap, *bytes, why))
        return true;
    bytes->clear();
    return errno == ENOENT;
}

} // namespace

bool replaceDataFile(const QString &installation, const QString &name, const QByteArray &content, QString *why)
{
    const int folder = openDataFolder(installation, true, why);
    if (folder < 0)
        return false;
    const bool done = replaceAt(folder, name, content, why);
    ::close(folder);
    return done;
}

bool readSetting(const QString &installation, const QString &key, QVariant *value, QString *why)
{
    *value = QVariant();
    const int folder = openDataFolder(installation, false, why);
    if (folder < 0)
        return errno == ENOENT;
    QByteArray bytes;
    const bool read = readSettingsFile(folder, &bytes, why);
    ::close(folder);
    return read
        && (bytes.isEmpty()
            || throughQSettings(bytes, [&key, value](QSettings &settings) { *value = settings.value(key); }, nullptr,
                                why));
}

bool storeSettings(const QString &installation, const QVariantMap &values, QString *why)
{
    QMutexLocker locker(&g_settingsMutex);
    const int folder = openDataFolder(installation, true, why);
    if (folder < 0)
        return false;
    QByteArray bytes;
    const bool done = readSettingsFile(folder, &bytes, why)
        && throughQSettings(bytes,
                            [&values](QSettings &settings) {
                                for (auto it = values.cbegin(); it != values.cend(); ++it)
                                    settings.setValue(it.key(), it.value());
                            },
                            &bytes, why)
        && replaceAt(folder, kSettingsName, bytes, why);
    ::close(folder);
    return done;
}

} // namespace qor_loader
