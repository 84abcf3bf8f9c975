/*
 * Writes the FTP engine's debug lines to the root log4cpp category, each prefixed with the kernel
 * thread id and the source place and passed through log_mask::nameLines; enabled() tells whether
 * that category takes debug messages, and masked() replaces the argument of any PASS line before
 * it is logged.
 */
#include "qftplog.h"

#include "log_mask_qt.h"

#include <log4cpp/Category.hh>

#include <sys/syscall.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcQorFtp, "qor.ftp", QtInfoMsg)

namespace QFtpLog {

void write(const char* source, int line, const QString& message)
{
    const qint64 threadId = static_cast<qint64>(::syscall(SYS_gettid));
    const QString text = QStringLiteral("[%1,%2:%3]%4")
                             .arg(QString::number(threadId), QLatin1String(source), QString::number(line),
                                 log_mask::nameLines(message));   // as brovlog::write
    log4cpp::Category::getRoot().debug(std::string(text.toLocal8Bit().constData()));
}

bool enabled()
{
    return log4cpp::Category::getRoot().isDebugEnabled();
}

QString masked(const QString& commandLine)
{
    // Raw commands may come in any case and with leading blanks.
    const QString trimmed = commandLine.trimmed();
    // Case and leading blanks don't matter, and the word must stand alone: " pass x" and a bare
    // "PASS" are masked, "PASSIVE" is not.
    if (!trimmed.startsWith(QLatin1String("PASS"), Qt::CaseInsensitive)
        || (trimmed.size() > 4 && trimmed.at(4) != QLatin1Char(' ')))
        return commandLine;
    QString out = QStringLiteral("PASS ****");
    if (commandLine.endsWith(QLatin1String("\r\n")))
        out += QLatin1String("\r\n");
    return out;
}

QString masked(const QStringList& commandLines)
{
    QStringList out;
    out.reserve(commandLines.size());
    for (const QString& line : commandLines)
        out << masked(line);
    // The lines are joined with one space.
    return out.join(QLatin1Char(' '));
}

} // namespace QFtpLog
