// Path, file and verification helpers of BrovBase.
#include "brov_base.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace BROV {

namespace {

bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

constexpr qint64 kSampleSize = 1024 * 1024;
constexpr int kMaxNameBytes = 255;

}  // namespace

QString BrovBase::pathJoin(const QString& a, const QString& b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    int end = a.size();
    while (end > 0 && isSeparator(a.at(end - 1)))
        --end;
    int start = 0;
    while (start < b.size() && isSeparator(b.at(start)))
        ++start;
    return a.left(end) + QLatin1Char('/') + b.mid(start);
}

bool BrovBase::joinBelow(const QString& base, const QString& relative, QString& out)
{
    if (relative.contains(QChar(0)))
        return false;
    if (relative.size() >= 2 && isSeparator(relative.at(0)) && isSeparator(relative.at(1)))
        return false;  // "//host/share": a network path, absolute whatever the base
    QStringList kept;
    const QStringList parts = QString(relative).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (kept.isEmpty() && drive.match(part).hasMatch())
            return false;
        if (part == QLatin1String("..")) {
            if (kept.isEmpty())
                return false;
            kept.removeLast();
            continue;
        }
        kept.append(part);
    }
    out = QDir::cleanPath(kept.isEmpty() ? base : base + QLatin1Char('/') + kept.join(QLatin1Char('/')));
    return true;
}

bool BrovBase::isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

bool BrovBase::exist(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool BrovBase::mkdir(const QString& path)
{
    return !path.isEmpty() && QDir().mkpath(path);
}

bool BrovBase::chmod(const QString& path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool BrovBase::chmodRecursively(const QString& root, const QString& path, int mode)
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath == cleanRoot)
        return chmod(cleanPath, mode);
    const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    if (!cleanPath.startsWith(prefix))
        return false;
    QString current = cleanRoot;
    const QStringList parts = cleanPath.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        current = pathJoin(current, part);
        if (!chmod(current, mode))
            return false;
    }
    return true;
}

QString BrovBase::fileVerifyValue(const QString& path, const QString& method)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return QString();
    const qint64 size = info.size();
    if (method == QLatin1String("fileattr"))
        return QString::number(size);  // both ends know the size alike; times and names differ
    if (method != QLatin1String("md5") && method != QLatin1String("true"))
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (method == QLatin1String("md5")) {
        if (!hash.addData(&file))
            return QString();
        return QString::fromLatin1(hash.result().toHex());
    }
    // Quick check: samples at the start, the middle and the end.
    const qint64 starts[] = {0, qMax<qint64>(0, size / 2 - kSampleSize / 2), qMax<qint64>(0, size - kSampleSize)};
    for (const qint64 start : starts) {
        if (!file.seek(start))
            return QString();
        const QByteArray sample = file.read(qMin(kSampleSize, size - start));
        if (sample.size() != qMin(kSampleSize, size - start))
            return QString();
        hash.addData(sample);
    }
    return QString::number(size) + QLatin1Char('-') + QString::fromLatin1(hash.result().toHex());
}

QString BrovBase::tmpFilePathFor(const QString& path)
{
    const QFileInfo info(path);
    QString name = QLatin1Char('.') + info.fileName() + QStringLiteral(".brovtmp");
    if (QFile::encodeName(name).size() > kMaxNameBytes) {
        const QByteArray digest = QCryptographicHash::hash(info.fileName().toUtf8(), QCryptographicHash::Md5);
        name = QLatin1Char('.') + QString::fromLatin1(digest.toHex()) + QStringLiteral(".brovtmp");
    }
    return pathJoin(info.path(), name);
}

}  // namespace BROV
