#pragma once

#include <QThread>
#include <QWidget>

#include <memory>

class QSettings;
class QTimer;

namespace qor_loader {

class Install;
class RunFolder;
class Ui_UpdateWidget;
class Update;
class qor_http;

// The launcher's window and the road it drives, all in the user-interface
// thread except the installer (install thread, queued signals only):
//
//   constructor -> an install cut short ended (Install::recoverInterrupted;
//     when it cannot be -> OnInstallBroken) -> the run folders of earlier
//     launchers that were cut short removed (RunFolder::removeLeftovers)
//     -> CheckUpdate (request 4006 at the next 500 ms tick)
//   timeout (100 ms poll) -> answer ready and not acted on -> ProcessUpdateInfo
//     no entry for us / not newer / error answer -> loaderWizard 0
//         -> SigNoNeedUpdateReq -> OnNormalStart -> StartMainProgram
//     newer -> PrepareDownload -> SigNeedUpdate -> Update::OnStartUpdate
//       OnDownloadOver(false) -> "ERROR" box, loaderWizard 0, StartMainProgram
//       OnDownloadOver(true)  -> loaderWizard 1, SigStartInstall -> Install
//         OnInstallFailed   -> "ERROR" box, loaderWizard 0, StartMainProgram
//                              (the installation is the old one again)
//         OnInstallBroken   -> "ERROR" box, loaderWizard 0, no client started
//                              (the old installation could not be put back)
//         OnInstallProgress(100, true) -> SigInstallOver -> OnInstallOver
//           -> version shown (the installer stored it before its journal
//              went) -> StartMainProgram
//   btnClose -> StartMainProgram; while the installer works (from
//     SigStartInstall to its end) the window only hides, and the road above
//     goes on to its end: no client runs beside a copy or its undoing.
//     Every other close of the window (the window manager's, Alt+F4, TERM,
//     HUP or INT through closeOnSignals) is turned into btnClose's.
// The settings are written through data_files.h as they change;
// StartMainProgram starts the client and closes the window, which ends the
// program. The package and what was unpacked of it live in this run's own
// folder (made by PrepareDownload), removed when the window goes, after the
// installer has ended: every road ends there.
class UpdateWidget : public QWidget {
    Q_OBJECT
public:
    explicit UpdateWidget(QWidget *parent = nullptr);
    ~UpdateWidget() override;

    void CheckUpdate();
    void SetCurrentVersion(const QString &version) { m_currentVersion = version; }
    void ProcessUpdateInfo();
    void SaveUpdateInfo(const QString &info);
    void PrepareDownload(const QString &url, const QString &info, const QString &newVersion, const QString &md5);
    void StartMainProgram(const QString &path);

signals:
    void SigNeedUpdate();
    void SigNoNeedUpdateReq();
    void SigInstallOver();
    void SigStartInstall(const QString &strUrl);

public slots:
    void OnDownloadProgressChanged(int value);
    void OnDownloadOver(bool ok, const QString &msg, const QString &strUrl);
    void OnInstallProgress(int value, bool done);
    void OnInstallFailed(const QString &msg);
    void OnInstallBroken(const QString &msg);
    void timeout();
    void OnInstallOver();
    void OnNormalStart();
    void onBtnClosed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void InitObjects();
    void setLoaderWizard(int value);
    void failAndStart(const QString &msg);
    QString clientPath() const;

    Ui_UpdateWidget *m_ui;
    Install *m_installer = nullptr;
    qor_http *m_http = nullptr;
    QTimer *m_pollTimer = nullptr;
    Update *m_update = nullptr;
    std::unique_ptr<RunFolder> m_runFolder; // this run's downloads
    QSettings *m_settings = nullptr;
    QString m_currentVersion;
    int m_answerCode = 0;
    QThread m_installThread;
    bool m_started = false;
    bool m_installing = false; // SigStartInstall sent, its end not yet seen
};

} // namespace qor_loader
