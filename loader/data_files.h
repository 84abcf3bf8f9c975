#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The files the launcher writes in <installation>/data: the client's
// settings "qor_default.ini" (the version store and the launcher's flags)
// and the release notes "info.txt". The folder is opened from the
// installation's descriptor without following a link (made when missing),
// and each file is read whole, or replaced whole in one step, through
// SafeFile: never through a link, never written in place. Safe from any
// thread; one settings change at a time in the process.
namespace qor_loader {

// The folder below the installation (and a package's top folder) and the
// settings file in it.
inline const QString kDataFolder = QStringLiteral("data");
inline const QString kSettingsName = QStringLiteral("qor_default.ini");

// Replaces <installation>/data/<name> with `content`.
bool replaceDataFile(const QString &installation, const QString &name, const QByteArray &content, QString *why);

// The value of `key` (as "group/name") in the settings file; invalid when
// the file or the key is missing. False (with the reason) when the file
// cannot be read.
bool readSetting(const QString &installation, const QString &key, QVariant *value, QString *why);

// Sets each of `values` in the settings file in one replacement; every other
// member stays as it was.
bool storeSettings(const QString &installation, const QVariantMap &values, QString *why);

// As storeSettings, and in the same replacement each of `defaults` that
// the file holds no value for.
bool addSettings(const QString &installation, const QVariantMap &values, const QVariantMap &defaults, QString *why);

} // namespace qor_loader
