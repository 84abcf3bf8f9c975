/*
 * Opens <installation>/data from the installation's descriptor and reads or replaces files in it
 * through SafeFile. openDataFolder is the one way in: each public function opens the folder, hands
 * its descriptor to one SafeFile call and closes it, so no descriptor outlives a call. Settings
 * changes run under one process-wide mutex; reads take no lock.
 */
#include "data_files.h"

#include "safe_file.h"

#include <QFile>
#include <QMutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_loader {

namespace {

// Held by addSettings, and so by storeSettings, across open, merge and replace, so two changes in
// one process cannot each read the old file and lose the other's values.
QMutex g_settingsMutex;

// The data folder of `installation`, walked without links; made when
// `make` and missing. -1 with the reason otherwise.
int openDataFolder(const QString &installation, bool make, QString *why)
{
    const int root = SafeFile::openFolder(installation, why);
    if (root < 0)
        return -1;
    // Only a missing folder (ENOENT) is created, and only when `make`; EEXIST from mkdirat means
    // someone made it first, so the folder is opened again in both cases.
    int folder = SafeFile::openFolderBelow(root, kDataFolder, why);
    if (folder < 0 && errno == ENOENT && make) {
        if (::mkdirat(root, QFile::encodeName(kDataFolder).constData(), 0777) != 0 && errno != EEXIST)
            *why = QStringLiteral("cannot create %1/%2: %3").arg(installation, kDataFolder, SafeFile::errorText(errno));
        else
            folder = SafeFile::openFolderBelow(root, kDataFolder, why);
    }
    // close may change errno, so the code of the last failing call is saved around it.
    const int code = errno;
    ::close(root);
    errno = code; // callers tell a missing folder by it
    return folder;
}

} // namespace

bool replaceDataFile(const QString &installation, const QString &name, const QByteArray &content, QString *why)
{
    const int folder = openDataFolder(installation, true, why);
    if (folder < 0)
        return false;
    const bool done = SafeFile::replaceAt(folder, name, content, why);
    ::close(folder);
    return done;
}

bool readSetting(const QString &installation, const QString &key, QVariant *value, QString *why)
{
    *value = QVariant();
    const int folder = openDataFolder(installation, false, why);
    // A missing installation or data folder means no settings yet: true with an invalid value, not
    // an error.
    if (folder < 0)
        return errno == ENOENT;
    QVariantMap values;
    const bool read = SafeFile::readSettingsAt(folder, kSettingsName, {key}, values, why);
    ::close(folder);
    *value = values.value(key);
    return read;
}

bool storeSettings(const QString &installation, const QVariantMap &values, QString *why)
{
    return addSettings(installation, values, QVariantMap(), why);
}

bool addSettings(const QString &installation, const QVariantMap &values, const QVariantMap &defaults, QString *why)
{
    QMutexLocker locker(&g_settingsMutex);
    const int folder = openDataFolder(installation, true, why);
    if (folder < 0)
        return false;
    const bool done = SafeFile::addSettingsAt(folder, kSettingsName, values, defaults, why);
    ::close(folder);
    return done;
}

} // namespace qor_loader
