#pragma once

#include "loader_texts.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <csignal>
#include <ctime>

namespace qor_loader {

// Unpacks a downloaded package and copies it over the installation. Lives
// in the install thread; talks to the window only through queued signals.
//
//   setNewVersion(version), setRunFolder(folder)  (queued before slotStartInstall)
//   slotStartInstall(url)
//     -> the package: <run folder>/<plain file name of the url>
//     -> list the archive with 7z: an absolute entry, a ".." part or a link
//        refuses the package
//     -> 7z x into a fresh folder below the run folder (exit code checked);
//        the run folder, and with it the package and what was unpacked, is
//        its owner's to remove once the install has ended
//     -> walk the result: a link or anything outside refuses the package
//     -> <fresh folder>/<archive base name> must be a folder
//     -> copyDirectoryFiles(source, <appdir>): every entry, hidden ones too.
//        The installation is locked (InstallationLock) for the whole copy.
//        First the whole copy is planned: a link or a special file in the
//        package, a folder where a file goes, a file (or a link) where a
//        folder goes, or a name the installer keeps for its own files
//        refuses it before anything changes. Then each file is written
//        beside its target under a temporary name and renamed over it; the
//        file it replaces is kept aside until the whole copy has gone
//        through. The package's data/qor_default.ini is no file of the
//        copy: the settings are the user's, and the version the launcher's.
//     -> the settings (data/qor_default.ini) changed in one replacement:
//        the new version stored, and the members of the package's
//        data/qor_default.ini that the settings lack added (its version
//        never: every member the user's settings hold keeps its value);
//        then the journal removed, then the kept files
//     -> SigInstallProgress(100, true)
//   any failure (the version store too) -> SigInstallFailed(text): every
//   replaced file is put back and every added file and folder removed, so
//   the installation is the old one. When even that fails ->
//   SigInstallBroken(text): the files kept aside stay, under the names in
//   lastError().
//
// Before the first change, the planned copy (and the version it installs)
// is written to a journal in the target folder. A copy cut short (the
// launcher killed, the machine down) leaves the journal, and
// recoverInterrupted() at the next start, once no one else holds the
// installation, looks at the stored version: the journal's own means the
// copy went through, and only the journal goes; else it puts the old
// installation back. It walks each step's folder from the installation's
// descriptor, never through a link, and refuses, changing nothing, a journal
// that names anything a copy cannot have left. Then, with no journal left,
// what finished copies left behind (their kept and temporary files) is
// removed.
class Install : public QObject {
    Q_OBJECT
public:
    explicit Install(QObject *parent = nullptr);

    // The folder the copy goes to; <appdir> unless a test sets another.
    void SetTargetDirForTest(const QString &dir) { m_targetDir = dir; }

    // The key of the installed version in the settings file.
    static QString versionKey();

    bool copyDirectoryFiles(const QString &fromDir, const QString &toDir, bool coverFileIfExist);

    // Ends a copy into `target` that was cut short, from its journal: a
    // copy whose version was stored is finished, any other undone. True
    // when there was none or all is whole again; else false with what stays
    // in `why`, and the journal stays for the next try. Never while another
    // process holds the installation (InstallationLock).
    static bool recoverInterrupted(const QString &target, QString *why);

    // Test only: the next copy raises `signal` in its process (SIGKILL; or
    // SIGSTOP, which holds it until continued) at this point: 0 before its
    // first step, then one after each step, one after each new file is
    // written, one after the version is stored, one after the journal is
    // gone and one after the kept files are dropped. A negative point counts
    // back from that last one (-1), once the copy is planned.
    static void SetKillAtPointForTest(int point, int signal = SIGKILL);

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
    // The version the next copy stores once it has gone through; none is
    // stored while it is empty.
    void setNewVersion(const QString &version) { m_newVersion = version; }
    // The run's folder, holding the downloaded package; the unpacked one
    // goes there too.
    void setRunFolder(const QString &folder) { m_runFolder = folder; }
    void slotStartInstall(const QString &url);

private:
    // One step of a planned copy; `index` names its temporary and kept files.
    struct CopyStep {
        enum Kind { EnterTopFolder, MakeFolder, CopyFile } kind;
        QString source;
        QString folder; // the folder made, or the one the file goes into
        QString name;
        int index;
        bool existed = false; // an old file stood at the name when planned
        bool keptOld = false; // an old file was moved aside
    };

    // How restore() reads its steps: those a copy did, or those a journal
    // planned, some of which may never have been done.
    enum class Undo { DoneSteps, PlannedSteps };

    bool runArchiver(const QStringList &arguments, QByteArray *output);
    // why goes to the log; shown, when given, follows the code in the box.
    bool failWith(FailureCode code, const QString &why, const QString &shown = QString());
    bool planCopy(const QString &fromDir, const QString &toDir, bool coverFileIfExist, QVector<CopyStep> &steps,
                  bool *targetThere);
    bool planEntries(const QString &fromDir, const QString &toDir, bool targetThere, bool coverFileIfExist,
                     QVector<CopyStep> &steps);
    bool applyCopy(const QVector<CopyStep> &steps, QVector<CopyStep> &done);
    bool copyFile(const CopyStep &step, QVector<CopyStep> &done);
    // Undoes `steps` of a copy into `target` from their end, each in its
    // folder as walked from the target's descriptor without following a
    // link; false (with what stays) when a step cannot be undone.
    bool restore(const QString &target, const QVector<CopyStep> &steps, Undo undo, QString *unrestored) const;
    // `folder`: the step's folder, held open.
    bool undoFile(int folder, const CopyStep &step, Undo undo, QString *why) const;
    // Whether a journal's steps name only what a copy into `target` (open as
    // `root`) can have left, the journal written at `written` (its status
    // change time): no link or anything else where a folder goes, not the
    // journal itself, and nothing the undoing removes (a file the copy
    // added, a folder it made) from before the journal. Changes nothing.
    bool journalFits(int root, const QString &target, const QVector<CopyStep> &steps, const timespec &written,
                     QString *why) const;
    bool writeJournal(const QString &target, const QVector<CopyStep> &steps);
    static bool removeJournal(const QString &target, QString *why);
    void dropKeptFiles(const QVector<CopyStep> &done);
    bool storeVersion(const QString &target);
    QString tempName(int step) const;
    QString keptName(int step) const;

    int m_folders = 0;
    int m_entered = 0;
    QString m_source;
    QString m_targetDir;
    QString m_lastError;
    QString m_archiverSystemError;   // the system's words for the errno the archiver last reported
    QString m_token;
    QString m_newVersion;
    QString m_runFolder;
    QString m_copyTop;         // the folder the copy takes its entries from
    QString m_packageDefaults; // its data/qor_default.ini, if it has one
    QString m_journalTarget; // the folder holding this copy's journal, if any
    bool m_restoreFailed = false;
};

} // namespace qor_loader
