#pragma once

#include "qor_update_global.h"

#include <QCryptographicHash>
#include <QMetaType>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
namespace SafeFile {
class Replacement;
}

struct Update_Task {
    bool ok = false;
    QString url;
    QString md5;
    QString msg;
};
Q_DECLARE_METATYPE(Update_Task)

// Downloads the installer an update answer offers and starts it. Lives in
// the host's user-interface thread and uses the host's shared network access
// manager (qor_types), which must exist before construction.
//
//   OnStartUpdate -> GET (shared manager) -> OnHttpReadyRead* (temporary
//   file, hashed) -> OnHttpFinished
//     abandoned (OnUpdateCanceled / OnUpdateWidgetClosed): file dropped, no signal
//     error, md5 differs: file dropped -> SigDownloadOver(false, "...code:2")
//     success: file renamed into place -> SigDownloadOver(true, "")
//   file not creatable (no private folder, name not plain)
//     -> SigDownloadOver(false, "...code: 1")
//   StartInstaller: detached start -> else shell "open" -> answer 5: "runas"
//     started: the application quits; not started: message box, it keeps running
class QOR_UPDATE_EXPORT qor_update : public QObject {
    Q_OBJECT
public:
    qor_update(const QString &url, const QString &md5);
    ~qor_update() override;

    // Starts the downloaded installer; true (and the application quits) when
    // it was started.
    bool StartInstaller();
    void setNewVersion(const QString &version) { m_newVersion = version; }

signals:
    void SigDownloadProgress(int percent);
    void SigDownloadOver(bool ok, const QString &msg);

protected slots:
    void OnStartUpdate();
    void OnUpdateCanceled();
    void OnUpdateWidgetClosed();
    void OnHttpFinished();
    void OnHttpReadyRead();
    void OnUpdateDataReadProgress(qint64 received, qint64 total);

private:
    friend class qor_updateWidget;
    static QString GetSavePath(const Update_Task &task);
    void dropFile();

    QNetworkAccessManager *m_manager;
    QNetworkReply *m_reply = nullptr;
    Update_Task m_task;
    SafeFile::Replacement *m_file = nullptr;
    bool m_canceled = false;
    QString m_newVersion;
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    bool m_writeFailed = false;
};
