#include "qor_logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

QString escapeControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

}  // namespace

qor_logger::qor_logger(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<const wchar_t*>("const wchar_t*");
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                        : QDir::currentPath();
    m_folder = appDir + QStringLiteral("/log");
}

qor_logger::~qor_logger() = default;

void qor_logger::setFolder(const QString& folder)
{
    m_folder = folder;
    for (Log& log : m_logs) {
        log.file.reset();
        log.failed = false;
    }
}

int qor_logger::RegisterLogger(const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name == QLatin1String(".") || name == QLatin1String(".."))
        return -1;
    for (size_t i = 0; i < m_logs.size(); ++i) {
        if (m_logs[i].name == name)
            return int(i);
    }
    m_logs.push_back(Log{name, nullptr, false});
    return int(m_logs.size()) - 1;
}

QString qor_logger::levelName(int level)
{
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

    if (!log.file) {
        QDir().mkpath(m_folder);
        log.file = std::make_unique<QFile>(m_folder + QLatin1Char('/') + log.name + QStringLiteral(".log"));
        if (!log.file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            if (!log.failed)
                std::fprintf(stderr, "qor_logger: cannot open %s: %s\n",
                             qPrintable(log.file->fileName()), qPrintable(log.file->errorString()));
            log.failed = true;
            log.file.reset();
            return;
        }
    }
    if (log.file->write(bytes) != bytes.size() || !log.file->flush()) {
        if (!log.failed)
            std::fprintf(stderr, "qor_logger: cannot write %s: %s\n",
                         qPrintable(log.file->fileName()), qPrintable(log.file->errorString()));
        log.failed = true;
        log.file.reset();   // reopened at the next line
    }
}
