#pragma once

#include <QObject>
#include <QString>

class HttpGet;
class QTimer;

namespace qor_loader {

struct Update_Task {
    bool ok = false;
    QString url;
    QString md5;
    QString msg;
};

// Downloads the package into the run's own folder (RunFolder, owned by the
// window). Lives in the user-interface thread; the request runs in a thread
// of its own (HttpGet).
//
//   OnStartUpdate -> GET -> body written beside the package under a name of
//   its own, hashed -> whole by its framing (a reset is no end), md5
//   matches -> renamed into place -> OnFtpFinished -> SigDownloadOver(true,
//   "", url)
//   no folder, a name not plain, file not creatable -> SigDownloadOver(false, code 1)
//   HTTP/network error, reset, stall, md5 mismatch, write error -> the
//   package of an earlier try stays -> SigDownloadOver(false, code 2)
class Update : public QObject {
    Q_OBJECT
public:
    // `folder`: where the package goes (the run's folder; none when empty).
    Update(const QString &url, const QString &md5, const QString &folder);
    ~Update() override;

    // "<folder>/<plain file name of the URL>", or empty when there is no
    // folder or the name is not plain.
    QString GetSavePath(const Update_Task &task) const;

    // Test-only: the stall check interval (30 s by default).
    void SetStallIntervalForTest(int msecs);

signals:
    void SigDownloadProgress(int percent);
    void SigDownloadOver(bool ok, const QString &msg, const QString &strUrl);

public slots:
    void OnStartUpdate();
    void OnFtpFinished();
    void OnUpdateDataReadProgress(qint64 received, qint64 total);
    void timeout();

private:
    HttpGet *m_get = nullptr;
    Update_Task m_task;
    QString m_folder;
    qint64 m_received = 0;
    qint64 m_sizeAtLastCheck = 0;
    bool m_stalled = false;   // the stall check ended the download
    QTimer *m_stallTimer;
};

} // namespace qor_loader

Q_DECLARE_METATYPE(qor_loader::Update_Task)
