#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>

// Every entry below `folder` but those named in `skip` (hidden ones too,
// links not followed), by its path relative to `folder`: its kind, mode and
// content. Two equal trees hold the same files, byte for byte.
inline QMap<QString, QByteArray> folderTree(const QString &folder, const QStringList &skip = QStringList())
{
    QMap<QString, QByteArray> entries;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString name = QDir(folder).relativeFilePath(path);
        if (skip.contains(name))
            continue;
        const QFileInfo info = walk.fileInfo();
        const QByteArray mode = QByteArray::number(int(info.permissions()), 16);
        QFile file(path);
        if (info.isSymLink())
            entries.insert(name, "link " + info.symLinkTarget().toUtf8());
        else if (info.isDir())
            entries.insert(name, "folder " + mode);
        else
            entries.insert(name,
                           "file " + mode + " " + (file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>"));
    }
    return entries;
}
