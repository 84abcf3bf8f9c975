#pragma once

// The update dialog and its flow. Lives in the host's user-interface thread,
// as does its NbsClient (owned, released with deleteLater).
//
//   Update / UpdateDetached
//     -> CheckStartWait ("checking") -> checkVersion -> WaitOrShow
//   CheckFinished (queued, from the event loop)
//     state 200 -> ReadVersionInfo -> offer checks -> CheckEndWait
//                    code 200 "offer" | 201 "latest" | else CheckFailure
//     else      -> CheckFailure ("failure")
//     -> OnCheckDone: no offer: end the private wait;
//                     offer: UpdateStarted, then show() or exec()
//   btn_update -> OnUpdate -> UpdateStartWait ("downloading") -> downloadNewVersion
//   UpdateDownloadFinished -> md5 check -> UpdateEndWait ("ended")
//     200: result 1, shell "open" (not after Cancel), close()
//     -> UpdateFinished(result); an installer that did not start is removed
//
// Downloads go to <config>/Update/<version>/, held (flock) while one runs;
// constructing the dialog removes the version folders nothing holds and
// nothing runs from any more.
//
// The current state's name is kept in the dynamic property "updateState" so a
// host or a test can follow the dialog.

#include "UpdateWidget_form.h"

#include <QByteArray>
#include <QDialog>
#include <QEventLoop>
#include <QString>

class NbsClient;

class UpdateWidget : public QDialog
{
    Q_OBJECT
public:
    UpdateWidget(const QString& first, const QString& second, const QString& language,
                 QWidget* parent = nullptr);
    ~UpdateWidget() override;

    int Update(const QString& first, const QString& version, const QString& third, bool show);
    int UpdateDetached(const QString& first, const QString& version, const QString& third, bool show);

    // dir joined with fileName, or with fileName numbered "(n)" before its
    // first '.' when that name is taken in dir.
    static QString UniqueFilePath(const QString& dir, const QString& fileName);

    // Offered versions become a folder name: letters, digits, '.', '_', '-'
    // and no "..".
    static bool IsSafeVersion(const QString& version);
    // Last path component of the url without query; empty when unusable.
    static QString InstallerFileName(const QString& url);

signals:
    void UpdateStarted();
    void UpdateFinished(int result);

public slots:
    void OnUpdate();

protected slots:
    void CheckFinished(qint64 key, int state, QByteArray data);
    void UpdateProgress(qint64 bytesSent, qint64 bytesTotal);
    void UpdateDownloadFinished(qint64 key, int state, QByteArray data);
    void CheckStartWait();
    void CheckEndWait();
    void CheckFailure();
    void UpdateStartWait();
    void UpdateEndWait();
    void ReadVersionInfo(QByteArray data);

private:
    int Run(const QString& first, const QString& version, const QString& third, bool show,
            bool detached);
    void WaitOrShow();
    void OnCheckDone();
    void RefuseUnsafeOffer();
    // Whether the downloaded installer is the one offered (its md5, when the
    // answer gave one); it is then made runnable.
    bool InstallerIsTheOffered();
    void releaseFolder();
    void setState(const char* name);
    void setLogo(int width, int height);
    void hideThree();

    Ui::UpdateWidget ui;
    QString m_installerPath;
    int m_result = 0;
    NbsClient* m_client = nullptr;
    int m_answerCode = 400;
    QString m_url;
    QString m_version;
    QString m_md5;
    QString m_notes;
    bool m_detached = false;
    bool m_show = false;
    QEventLoop m_waitLoop;
    QString m_language;
    // Set when btn_ok ("Cancel") closes the dialog while a download runs.
    bool m_downloadCancelled = false;
    // Why the last download's file could not be written; empty otherwise.
    QString m_downloadFailure;
    // The version folder the running download writes to, held (flock).
    int m_heldFolder = -1;
};
