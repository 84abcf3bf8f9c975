/*
 * Gives the launcher a per-user download folder under the system temporary location, and turns a
 * URL's path into a file name that can be joined to that folder without leaving it.
 */
#include "downloadfolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_loader {

QString privateDownloadFolder(QString *error)
{
    const QString path = QDir::cleanPath(QStringLiteral("%1/fernwick-%2")
                                             .arg(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                                             .arg(::getuid()));
    const QByteArray native = QFile::encodeName(path);
    // mkdir with 0700 makes a new folder owner-only; EEXIST lets an existing one through to the
    // checks below, which apply either way.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    struct stat st;
    // lstat does not follow a link, so a link planted at the path fails S_ISDIR; any group or
    // other rights bit (mask 077) also refuses the folder.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0) {
        if (error)
            *error = QStringLiteral("%1 is not a private folder of this user").arg(path);
        return QString();
    }
    return path;
}

QString plainFileName(const QString &url)
{
    // The last segment as sent, then decoded: an encoded "/" stays inside it.
    const QString segment = QUrl(url).path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    // Example: a path ending in "a%2Fb.7z" gives that segment, which decodes to "a/b.7z" and is
    // then refused for its '/'.
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('"')) || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QString();
    return name;
}

} // namespace qor_loader
