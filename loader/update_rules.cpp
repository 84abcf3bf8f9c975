#include "update_rules.h"

#include <safe_file.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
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
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0) {
        if (error)
            *error = QStringLiteral("%1 is not a private folder of this user").arg(path);
        return QString();
    }
    return path;
}

QString downloadPath(const QString &url)
{
    const QString name = plainFileName(url);
    if (name.isEmpty())
        return QString();
    QString error;
    const QString folder = privateDownloadFolder(&error);
    if (folder.isEmpty()) {
        qDebug().noquote() << error;
        return QString();
    }
    return folder + QLatin1Char('/') + name;
}

HttpGet *prepareDownload(const QString &url, const QString &path, const HttpGet::Options &options,
                         QObject *parent, QString *error)
{
    // A name of its own beside the file: another download never removes it.
    std::unique_ptr<SafeFile::Replacement> file(
        new SafeFile::Replacement(path, SafeFile::Replacement::uniqueTempName(path)));
    if (!file->open()) {
        *error = file->errorString();
        return nullptr;
    }
    return new HttpGet(QUrl(url), std::move(file), options, parent);
}

QString plainFileName(const QString &url)
{
    // The last segment as sent, then decoded: an encoded "/" stays inside it.
    const QString segment = QUrl(url).path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('"')) || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QString();
    return name;
}

bool isNewerVersion(const QString &current, const QString &offered)
{
    QStringList have = current.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    QStringList offer = offered.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const int length = qMax(have.size(), offer.size());
    for (int i = 0; i < length; ++i) {
        const qlonglong l = have.value(i).toLongLong(); // missing or not a number: 0
        const qlonglong r = offer.value(i).toLongLong();
        if (l != r)
            return l < r;
    }
    return false;
}

} // namespace qor_loader
