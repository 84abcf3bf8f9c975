#pragma once

#include "qor_update_global.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class HttpGet;
namespace qor_loader {
class RunFolder;
}

struct Update_Task {
    bool ok = false;
    QString url;
    QString md5;
    QString msg;
};
Q_DECLARE_METATYPE(Update_Task)

// Downloads the installer an update answer offers and starts it. Lives in
// the host's user-interface thread; the request runs in a thread of its own
// (HttpGet), which tells a body cut by a reset from a whole one. The
// installer goes into a folder of this object's own below the download
// folder (RunFolder "qor_update-XXXXXX"), removed with the object, or, once
// the installer has started from it, by a later start's sweep
// (qor_updateWidget) when nothing runs from it any more.
//
//   OnStartUpdate -> GET (redirects not followed) -> body written beside the
//   installer under a name of its own, hashed -> OnHttpFinished
//     abandoned (OnUpdateCanceled / OnUpdateWidgetClosed): file dropped, no signal
//     error, reset, no byte for 60 s, md5 differs: file dropped, an earlier
//       installer stays -> SigDownloadOver(false, "...code:2")
//     success: file renamed into place -> SigDownloadOver(true, "")
//   file not creatable (no private folder, name not plain)
//     -> SigDownloadOver(false, "...code: 1")
//   StartInstaller: made runnable (its owner's execute bit) -> detached start
//     -> else shell "open" -> answer 5: "runas"
//     started: the application quits; not started: message box, it keeps running
class QOR_UPDATE_EXPORT qor_update : public QObject {
    Q_OBJECT
public:
    qor_update(const QString &url, const QString &md5);
    ~qor_update() override;

    // Starts the downloaded installer; true (and the application quits) when
    // it was started.
    bool StartInstaller();
    // Removes the folders earlier objects left (the application killed, or
    // an installer started from them that has ended since).
    static void RemoveLeftovers();
    void setNewVersion(const QString &version) { m_newVersion = version; }

signals:
    void SigDownloadProgress(int percent);
    void SigDownloadOver(bool ok, const QString &msg);

protected slots:
    void OnStartUpdate();
    void OnUpdateCanceled();
    void OnUpdateWidgetClosed();
    void OnHttpFinished();
    void OnUpdateDataReadProgress(qint64 received, qint64 total);

private:
    friend class qor_updateWidget;
    QString GetSavePath(const Update_Task &task) const;
    // Ends the download under way, if any; its file goes with it.
    void dropDownload();

    std::unique_ptr<qor_loader::RunFolder> m_folder; // where the installer goes
    HttpGet *m_get = nullptr; // the download in flight
    Update_Task m_task;
    bool m_canceled = false;
    QString m_newVersion;
};
