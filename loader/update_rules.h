#pragma once

#include "httpget.h"

#include <QString>

class QObject;

// Rules and the download the launcher and the update library share (static
// library qor_update_rules, Qt Core and the HTTP engine).
namespace qor_loader {

// The download folder of the launcher and of the update library: "<temp>/fernwick-<user id>", private to
// the user. Created owner-only when missing; an existing one must be a real
// folder (not a link) owned by this user with no rights for others. Returns
// the path, or an empty text (with the reason in `error`) when it cannot be
// made safe.
QString privateDownloadFolder(QString *error = nullptr);

// "<download folder>/<plain file name of the URL>", or empty (the reason in
// the debug output) when the folder cannot be made private or the name is
// not plain.
QString downloadPath(const QString &url);

// The GET of `url` into `path`, not started yet: the body is written beside
// the file under a name of its own, and replaces it only when whole (a reset
// is no end) and, with an md5 in `options`, of that digest; otherwise the
// file stays as it was. Null, with the reason in `error`, when the file
// cannot be made.
HttpGet *prepareDownload(const QString &url, const QString &path, const HttpGet::Options &options,
                         QObject *parent, QString *error);

// The file name of the URL's path, fully decoded, when it is plain: not
// empty, not "." or "..", and without '"', '/' or '\'. Empty otherwise.
QString plainFileName(const QString &url);

// True when `offered` is a newer version than `current`: both split at
// "." (empty parts dropped), the shorter filled up with 0 parts, compared
// part by part as decimal numbers (a part that is not one counts as 0); the
// first differing part decides.
bool isNewerVersion(const QString &current, const QString &offered);

} // namespace qor_loader
