#pragma once

#include <QString>

namespace qor_loader {

// The launcher's download folder: "<temp>/fernwick-<user id>", private to
// the user. Created owner-only when missing; an existing one must be a real
// folder (not a link) owned by this user with no rights for others. Returns
// the path, or an empty text (with the reason in `error`) when it cannot be
// made safe.
QString privateDownloadFolder(QString *error = nullptr);

// The file name of the URL's path, fully decoded, when it is plain: not
// empty, not "." or "..", and without '"', '/' or '\'. Empty otherwise.
QString plainFileName(const QString &url);

} // namespace qor_loader
