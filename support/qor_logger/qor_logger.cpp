/*
 * Implements qor_logger. Each registered name owns one entry in m_logs, whose descriptor is opened
 * on first write under m_folder. It stays open until a write fails, the folder changes or the
 * logger is destroyed. SlotWriteLog builds one line from the timestamp, the padded level name, the
 * escaped text and an optional source file and line. It then appends that line through the
 * SafeFile helpers. Open and write errors are printed once per log until setFolder clears the
 * failed flag.
 */
#include "qor_logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "log_mask_qt.h"
#include "safe_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One line per entry: its callers have masked the text; every control, a
// line break among them, is escaped here, last.
QString escapeControls(const QString& text)
{
    return log_mask::printable(text);
}

}  // namespace

qor_logger::qor_logger(QObject* parent) : QObject(parent)
{
    // Registration lets SlotWriteLog receive its file argument through queued signals.
    qRegisterMetaType<const wchar_t*>("const wchar_t*");
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                        : QDir::currentPath();
    m_folder = appDir + QStringLiteral("/log");
}

qor_logger::~qor_logger()
{
    closeAll();
}

void qor_logger::closeAll()
{
    for (Log& log : m_logs) {
        if (log.fd >= 0)
            ::close(log.fd);
        log.fd = -1;
    }
}

void qor_logger::setFolder(const QString& folder)
{
    m_folder = folder;
    // After the descriptors close, the next line reopens in the new folder, and clearing failed
    // lets a new error be reported again.
    closeAll();
    for (Log& log : m_logs)
        log.failed = false;
}

int qor_logger::RegisterLogger(const QString& name)
{
    // These names could leave the log folder or stand for it, so they get no id.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name == QLatin1String(".") || name == QLatin1String(".."))
        return -1;
    for (size_t i = 0; i < m_logs.size(); ++i) {
        if (m_logs[i].name == name)
            return int(i);
    }
    m_logs.push_back(Log{name, -1, false});
    return int(m_logs.size()) - 1;
}

QString qor_logger::levelName(int level)
{
    // Each bound is inclusive: 650 gives DEBUG, 550 INFO, and any negative level FATAL.
    if (level <= 0)
        return QStringLiteral("FATAL");
    if (level <= 200)
        return QStringLiteral("CRIT");
    if (level <= 300)
        return QStringLiteral("ERROR");
    if (level <= 400)
        return QStringLiteral("WARN");
    if (level <= 500)
        return QStringLiteral("NOTICE");
    if (level <= 600)
        return QStringLiteral("INFO");
    return QStringLiteral("DEBUG");
}

void qor_logger::SlotWriteLog(int logger, int level, QString text, const wchar_t* file, int line)
{
    if (logger < 0 || size_t(logger) >= m_logs.size())
        return;
    Log& log = m_logs[logger];

    QString source = file ? QFileInfo(QString::fromWCharArray(file)).fileName() : QString();
    QString entry = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
        + QLatin1Char(' ') + levelName(level).leftJustified(6) + escapeControls(text);
    if (!source.isEmpty())
        entry += QStringLiteral(" (%1:%2)").arg(escapeControls(source)).arg(line);
    const QByteArray bytes = entry.toUtf8() + '\n';

    const QString path = m_folder + QLatin1Char('/') + log.name + QStringLiteral(".log");
    QString why;
    if (log.fd < 0) {
        QDir().mkpath(m_folder);
        const int folder = SafeFile::openFolder(m_folder, &why);
        if (folder >= 0) {
            // The file is opened relative to the folder's descriptor, and the folder descriptor is
            // closed once the file is open or refused.
            log.fd = SafeFile::openOrCreateAt(folder, log.name + QStringLiteral(".log"), O_WRONLY | O_APPEND, 0666,
                nullptr, &why);
            ::close(folder);
        }
        if (log.fd < 0) {
            if (!log.failed)
                std::fprintf(stderr, "qor_logger: cannot open %s: %s\n", qPrintable(path), qPrintable(why));
            log.failed = true;
            return;
        }
    }
    if (!SafeFile::writeAll(log.fd, bytes.constData(), bytes.size(), &why)) {
        if (!log.failed)
            std::fprintf(stderr, "qor_logger: cannot write %s: %s\n", qPrintable(path), qPrintable(why));
        log.failed = true;
        ::close(log.fd);
        log.fd = -1; // reopened at the next line
    }
}
