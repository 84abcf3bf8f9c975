#pragma once

#include "loader_texts.h"

#include <QObject>
#include <QString>

namespace qor_loader {

// Unpacks a downloaded package and copies it over the installation. Lives
// in the install thread; talks to the window only through queued signals.
//
//   slotStartInstall(url)
//     -> list the archive with 7z: an absolute entry, a ".." part or a link
//        refuses the package
//     -> 7z x into a fresh folder below the download folder (exit code checked)
//     -> walk the result: a link or anything outside refuses the package
//     -> <fresh folder>/<archive base name> must be a folder
//     -> copyDirectoryFiles(source, <appdir>): every entry, hidden ones too;
//        each file written beside its target under a temporary name, then
//        renamed over it; a link or a special file stops the copy
//     -> SigInstallProgress(100, true)
//   any failure -> SigInstallFailed(text); the installation keeps every file
//   it had (a file is replaced only by a complete copy).
class Install : public QObject {
    Q_OBJECT
public:
    explicit Install(QObject *parent = nullptr);

    // The folder the copy goes to; <appdir> unless a test sets another.
    void SetTargetDirForTest(const QString &dir) { m_targetDir = dir; }

    bool copyDirectoryFiles(const QString &fromDir, const QString &toDir, bool coverFileIfExist);

    // Why the last step failed, for the debug output.
    QString lastError() const { return m_lastError; }

    // Archive listing check: true when every entry stays below the output
    // folder and none is a link. Exposed for tests.
    static bool packageEntriesSafe(const QByteArray &listing, QString *why);

signals:
    void SigInstallProgress(int percent, bool done);
    void SigInstallFailed(const QString &msg);

public slots:
    void slotStartInstall(const QString &url);

private:
    bool runArchiver(const QStringList &arguments, QByteArray *output);
    bool failWith(FailureCode code, const QString &why);

    int m_folders = 0;
    int m_entered = 0;
    QString m_source;
    QString m_targetDir;
    QString m_lastError;
};

} // namespace qor_loader
