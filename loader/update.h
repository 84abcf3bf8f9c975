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

// Downloads the package into the private download folder. Lives in the
// user-interface thread; the request runs in a thread of its own (HttpGet).
//
//   OnStartUpdate -> GET -> body written beside the package under a name of
//   its own, hashed -> whole by its framing (a reset is no end), md5
//   matches -> renamed into place -> OnFtpFinished -> SigDownloadOver(true,
//   "", url)
//   no safe folder or name, file not creatable -> SigDownloadOver(false, code 1)
//   HTTP/network error, reset, stall, md5 mismatch, write error -> the
//   package of an earlier try stays -> SigDownloadOver(false, code 2)
class Update : public QObject {
    Q_OBJECT
public:
    Update(const QString &url, const QString &md5);
    ~Update() override;

    // "<download folder>/<plain file name of the URL>", or empty when the
    // folder cannot be made private or the name is not plain.
    static QString GetSavePath(const Update_Task &task);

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
    qint64 m_received = 0;
    qint64 m_sizeAtLastCheck = 0;
    QTimer *m_stallTimer;
};

} // namespace qor_loader

Q_DECLARE_METATYPE(qor_loader::Update_Task)
