#pragma once

#include <QString>

// Rules the launcher and the update library share (static library
// qor_update_rules, Qt Core only).
namespace qor_loader {

// The download folder of the launcher and of the update library: "<temp>/fernwick-<user id>", private to
// the user. Created owner-only when missing; an existing one must be a real
// folder (not a link) owned by this user with no rights for others. Returns
// the path, or an empty text (with the reason in `error`) when it cannot be
// made safe.
QString privateDownloadFolder(QString *error = nullptr);

// The file name of the URL's path, fully decoded, when it is plain: not
// empty, not "." or "..", and without '"', '/' or '\'. Empty otherwise.
QString plainFileName(const QString &url);

// True when `offered` is a newer version than `current`: both split at
// "." (empty parts dropped), the shorter filled up with 0 parts, compared
// part by part as decimal numbers (a part that is not one counts as 0); the
// first differing part decides.
bool isNewerVersion(const QString &current, const QString &offered);

} // namespace qor_loader
