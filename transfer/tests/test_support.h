/*
 * Scratch-file helpers for the transfer tests: a log4cpp property file that routes all levels to
 * one log, whole-file read and write, and a BrovTransTask builder with a fixed config id and user
 * path. Failures come back as an empty QString or false rather than aborting, so callers wrap them
 * in QVERIFY or check the result.
 */
#pragma once

// Small helpers shared by the transfer library's tests.

#include "brov_types.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTextStream>

namespace brovtest {

// A log4cpp property file that sends every level to logPath.
inline QString WriteLogProperties(const QTemporaryDir& dir, const QString& logPath)
{
    const QString path = dir.filePath(QStringLiteral("test.log4cpp.properties"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    QTextStream out(&file);
    out << "log4cpp.rootCategory=DEBUG, A\n"
        << "log4cpp.appender.A=org.apache.log4j.FileAppender\n"
        << "log4cpp.appender.A.fileName=" << logPath << "\n"
        << "log4cpp.appender.A.layout=org.apache.log4j.PatternLayout\n"
        << "log4cpp.appender.A.layout.ConversionPattern=%p %m%n\n";
    return path;
}

inline QString ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Decoded with the local 8-bit codec; an unreadable file reads as empty text, the same as an
    // empty file.
    return QString::fromLocal8Bit(file.readAll());
}

inline bool WriteFile(const QString& path, const QByteArray& data)
{
    // Missing parent folders are created first; the write counts only if every byte went out.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

inline BrovTransTask MakeTask(BROVCMDTYPE type, const QString& name, const QString& source = QString(),
                              const QString& target = QString())
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = source;
    task.strTargetPath = target;
    task.stConfig.strId = QStringLiteral("cfg");
    task.stConfig.strUserPath = QStringLiteral("/user");
    return task;
}

} // namespace brovtest
