#pragma once

#include "loader_texts.h"

#include <QObject>
#include <QString>
#include <QVector>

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
//     -> copyDirectoryFiles(source, <appdir>): every entry, hidden ones too.
//        First the whole copy is planned: a link or a special file in the
//        package, a folder where a file goes, or a file (or a link) where a
//        folder goes refuses it before anything changes. Then each file is
//        written beside its target under a temporary name and renamed over
//        it; the file it replaces is kept aside until the whole copy has
//        gone through, then removed.
//     -> SigInstallProgress(100, true)
//   any failure -> SigInstallFailed(text): every replaced file is put back
//   and every added file and folder removed, so the installation is the old
//   one. When even that fails -> SigInstallBroken(text): the files kept aside
//   stay, under the names in lastError().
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
    void SigInstallBroken(const QString &msg);

public slots:
    void slotStartInstall(const QString &url);

private:
    // One step of a planned copy; `index` names its temporary and kept files.
    struct CopyStep {
        enum Kind { EnterTopFolder, MakeFolder, CopyFile } kind;
        QString source;
        QString folder; // the folder made, or the one the file goes into
        QString name;
        int index;
        bool keptOld = false; // an old file was moved aside
    };

    bool runArchiver(const QStringList &arguments, QByteArray *output);
    bool failWith(FailureCode code, const QString &why);
    bool planCopy(const QString &fromDir, const QString &toDir, bool coverFileIfExist, QVector<CopyStep> &steps);
    bool planEntries(const QString &fromDir, const QString &toDir, bool targetThere, bool coverFileIfExist,
                     QVector<CopyStep> &steps);
    bool applyCopy(const QVector<CopyStep> &steps, QVector<CopyStep> &done);
    bool copyFile(const CopyStep &step, QVector<CopyStep> &done);
    // Undoes `done` from its end; false (with what stays) when a step cannot be undone.
    bool restore(const QVector<CopyStep> &done, QString *unrestored);
    void dropKeptFiles(const QVector<CopyStep> &done);
    QString tempName(int step) const;
    QString keptName(int step) const;

    int m_folders = 0;
    int m_entered = 0;
    QString m_source;
    QString m_targetDir;
    QString m_lastError;
    QString m_token;
    bool m_restoreFailed = false;
};

} // namespace qor_loader
