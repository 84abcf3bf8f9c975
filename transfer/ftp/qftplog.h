#ifndef QFTPLOG_H
#define QFTPLOG_H

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

// Qt debug lines of the FTP code (command lists, sizes, the job's and the
// session's notes): off unless "qor.ftp.debug=true" is set in the logging
// rules, since they name the user's files.
Q_DECLARE_LOGGING_CATEGORY(lcQorFtp)

// The FTP log line: "[thread id,source:line]message", written at debug level
// to log4cpp's root category in the local 8-bit encoding. The message is
// never used as a format string. Safe to call from any thread.
namespace QFtpLog {

void write(const char* source, int line, const QString& message);
// Whether the root category takes debug lines: messages are built only then.
bool enabled();

// A command line fit for a log: the argument of "PASS" becomes "****".
QString masked(const QString& commandLine);
// The lines masked one by one and joined with single blanks.
QString masked(const QStringList& commandLines);

} // namespace QFtpLog

#define QFTP_LOG(message)                                                                                              \
    do {                                                                                                               \
        if (QFtpLog::enabled())                                                                                        \
            QFtpLog::write("qftp", __LINE__, (message));                                                               \
    } while (false)

#endif // QFTPLOG_H
