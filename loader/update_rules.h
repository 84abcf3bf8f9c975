#pragma once

#include "httpget.h"

#include <QString>

#include <functional>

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

// "<folder>/<plain file name of the URL>", or empty when `folder` is empty
// or the name is not plain.
QString downloadPath(const QString &folder, const QString &url);

// The folder of one run of a program below the download folder,
// "<download folder>/<prefix>-XXXXXX", made owner-only: its downloads and
// what it unpacks go there. It is held (an flock on the folder, not
// inherited by programs started meanwhile) as long as the object lives, so
// another program's start never takes it for a leftover, and removed with
// everything in it when the object goes, unless kept.
//
//   made -> held -> removed (the end of the run)
//                -> kept (a program runs from it) -> swept at a later start
//   killed: left, no longer held -> swept at the next start
class RunFolder {
public:
    explicit RunFolder(const QString &prefix);
    ~RunFolder();
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;

    bool isValid() const { return m_fd >= 0; }
    // Empty when the folder could not be made (error() says why).
    QString path() const { return m_path; }
    QString error() const { return m_error; }
    // Not removed with the object: left for a later start's sweep.
    void keep() { m_keep = true; }

    // Removes what runs of `prefix` left, and only that: each folder of its
    // name form, of this user, that no living run holds and from which
    // nothing runs (`inUse`, given the folder's canonical path). Never
    // through a link; anything else in the download folder stays.
    static void removeLeftovers(const QString &prefix, const std::function<bool(const QString &)> &inUse = nullptr);

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
    bool m_keep = false;
};

// Removes the folders below `parent` (itself and each walked without
// links) that their user left: of this user, held by no living download
// (an flock, shared or not) and with nothing running from them (`inUse`,
// given the folder's canonical path); files directly in `parent` stay.
// The second line's upgrade agent sweeps its "Update" folder with it, as
// the update library sweeps its run folders.
void removeUnheldFolders(const QString &parent, const std::function<bool(const QString &)> &inUse = nullptr);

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
