#pragma once

#include <QCoreApplication>
#include <QString>

// The launcher's user-facing texts and failure codes, in one place.
namespace qor_loader {

enum FailureCode {
    kFileNotCreated = 1,  // the package file cannot be created
    kDownloadFailed = 2,  // transfer failed, stalled, or the md5 differs
    kUnpackFailed = 3,    // the archiver failed or the package has no top folder
    kPackageRefused = 4,  // an entry leaves the folder, or is a link
    kCopyFailed = 5,      // a file could not be replaced (the old installation is back)
    kRestoreFailed = 6,   // the copy failed and the old installation could not be put back
};

inline QString fileNotCreatedText()
{
    return QCoreApplication::translate("Update", "Local File Not Exist, please create! error code: %1")
        .arg(kFileNotCreated);
}

inline QString downloadFailedText()
{
    return QCoreApplication::translate("Update", "file download failed, please try again! error code:%1")
        .arg(kDownloadFailed);
}

// The reason under downloadFailedText() when nothing arrived for a while.
inline QString stalledText(int ms)
{
    return QStringLiteral("nothing arrived for %1 s").arg(ms / 1000.0);
}

inline QString installFailedText(FailureCode code)
{
    return QCoreApplication::translate("Install", "file install failed, please try again! error code:%1").arg(code);
}

inline QString errorBoxTitle() { return QStringLiteral("ERROR"); }
inline QString startFailedTitle() { return QStringLiteral("警告信息"); }
inline QString startFailedText()
{
    return QStringLiteral("启动主程序错误!\n可能主程序不存在或者被破坏!\n解决办法：重新安装程序!");
}

} // namespace qor_loader
