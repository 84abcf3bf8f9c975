#ifndef QFTPTEXTS_P_H
#define QFTPTEXTS_P_H

// Every error text of the FTP engine, in one place. The interpreter's texts
// are translatable in the context "QFtp"; the command failure prefixes are
// not translated.

#include <QCoreApplication>
#include <QString>

#include "qftp.h"

namespace QFtpText {

// Interpreter and command layer (translatable, context "QFtp").
constexpr const char* UnknownError = QT_TRANSLATE_NOOP("QFtp", "Unknown error");
constexpr const char* NotConnected = QT_TRANSLATE_NOOP("QFtp", "Not connected");
constexpr const char* ConnectedToHost = QT_TRANSLATE_NOOP("QFtp", "Connected to host %1");
constexpr const char* HostNotFound = QT_TRANSLATE_NOOP("QFtp", "Host %1 not found");
constexpr const char* ConnectionRefused = QT_TRANSLATE_NOOP("QFtp", "Connection refused to host %1");
constexpr const char* ConnectionTimedOut = QT_TRANSLATE_NOOP("QFtp", "Connection timed out to host %1");
constexpr const char* DataConnectionRefused = QT_TRANSLATE_NOOP("QFtp", "Connection refused for data connection");

// Local and protocol failures that end a command instead of letting it hang
// or end as a false success.
constexpr const char* NoDataPort = QT_TRANSLATE_NOOP("QFtp", "No data port in the server's reply: %1");
constexpr const char* ActiveModeUnavailable = QT_TRANSLATE_NOOP("QFtp", "Cannot open a data connection in active mode");
constexpr const char* LocalFileUnreadable = QT_TRANSLATE_NOOP("QFtp", "Cannot read the local file: %1");
constexpr const char* LocalFileUnwritable = QT_TRANSLATE_NOOP("QFtp", "Cannot write the local file: %1");
constexpr const char* LocalReadFailed = QT_TRANSLATE_NOOP("QFtp", "Reading the local file failed: %1");
constexpr const char* LocalWriteFailed = QT_TRANSLATE_NOOP("QFtp", "Writing the local file failed: %1");

// A transfer's data connection closed early (the server answers 426; its
// own words tell its side: "failure writing" for what this end downloads).
constexpr const char* DownloadCut
    = QT_TRANSLATE_NOOP("QFtp", "The data connection was cut after %1 of %2 bytes of the file had arrived");
constexpr const char* DownloadCutNoSize
    = QT_TRANSLATE_NOOP("QFtp", "The data connection was cut after %1 bytes of the file had arrived");
constexpr const char* UploadCut
    = QT_TRANSLATE_NOOP("QFtp", "The data connection was cut after %1 of %2 bytes of the file had been sent");
constexpr const char* UploadCutNoSize
    = QT_TRANSLATE_NOOP("QFtp", "The data connection was cut after %1 bytes of the file had been sent");

constexpr const char* ConnectionClosedByServer = QT_TRANSLATE_NOOP("QFtp", "Connection closed by the server");
constexpr const char* ReplyTooLong = QT_TRANSLATE_NOOP("QFtp", "The server's reply is longer than %1 bytes");
constexpr const char* ListingLineTooLong
    = QT_TRANSLATE_NOOP("QFtp", "A listing line from the server is longer than %1 bytes");
constexpr const char* Aborted = QT_TRANSLATE_NOOP("QFtp", "Aborted");
constexpr const char* SizeMismatch = QT_TRANSLATE_NOOP("QFtp", "Received %1 bytes of a file whose size is %2 bytes");
// A command whose argument would end its line early (and start another).
constexpr const char* LineBreakInArgument
    = QT_TRANSLATE_NOOP("QFtp", "Not sent: an argument holds a line break (CR or LF) or NUL");

// Messages of the command layer's own finishing (not errors).
constexpr const char* TransferModeSet = "Transfer mode set";
constexpr const char* ProxySet = "Proxy set to %1:%2";
constexpr const char* ConnectionClosed = "Connection closed";

inline QString tr(const char* text)
{
    return QCoreApplication::translate("QFtp", text);
}

// errorString of a failed command, by the kind of the command.
inline QString commandFailed(QFtp::CommandKind kind, const QString& detail)
{
    const char* prefix = nullptr;
    switch (kind) {
    case QFtp::ConnectToHost: prefix = "Connecting to host failed:\n"; break;
    case QFtp::Login: prefix = "Login failed:\n"; break;
    case QFtp::List: prefix = "Listing directory failed:\n"; break;
    case QFtp::Cd: prefix = "Changing directory failed:\n"; break;
    case QFtp::Get: prefix = "Downloading file failed:\n"; break;
    case QFtp::Put: prefix = "Uploading file failed:\n"; break;
    case QFtp::Remove: prefix = "Removing file failed:\n"; break;
    case QFtp::Mkdir: prefix = "Creating directory failed:\n"; break;
    case QFtp::Rmdir: prefix = "Removing directory failed:\n"; break;
    // The server's reply: marked, so that a log masks its words.
    case QFtp::Rename: prefix = "Renaming file failed:\n"; break;
    case QFtp::RawCommand: prefix = "Command failed:\n"; break;
    default: return detail;
    }
    return QLatin1String(prefix) + detail;
}

} // namespace QFtpText

#endif // QFTPTEXTS_P_H
