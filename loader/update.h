#pragma once

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QSaveFile;
class QTimer;

namespace qor_loader {

struct Update_Task {
    bool ok = false;
    QString url;
    QString md5;
    QString msg;
};

// Downloads the package into the private download folder. Lives in the
// user-interface thread.
//
//   OnStartUpdate -> GET -> OnFtpReadyRead* (written to a temporary file,
//   hashed) -> OnFtpFinished -> md5 matches -> file renamed into place ->
//   SigDownloadOver(true, "", url)
//   no safe folder or name, file not creatable -> SigDownloadOver(false, code 1)
//   HTTP/network error, stall, md5 mismatch, write error -> temporary file
//   dropped -> SigDownloadOver(false, code 2)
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
    void OnFtpReadyRead();
    void OnUpdateDataReadProgress(qint64 received, qint64 total);
    void timeout();
    void onFtpError(QNetworkReply::NetworkError code);

private:
    void fail(const QString &msg);

    QNetworkAccessManager *m_manager;
    QNetworkReply *m_reply = nullptr;
    Update_Task m_task;
    QSaveFile *m_file = nullptr;
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    bool m_writeFailed = false;
    qint64 m_received = 0;
    qint64 m_sizeAtLastCheck = 0;
    QTimer *m_stallTimer;
};

} // namespace qor_loader

Q_DECLARE_METATYPE(qor_loader::Update_Task)
