#pragma once

#include "qor_update_global.h"

#include <QJsonDocument>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

class qor_update;
class Ui_qor_update;

// The update offer box of the desktop client. The host hands it the update
// check answer; a newer offer shows the box, "Update now" downloads the
// installer (qor_update), which starts it and quits the application.
//
// Constructing it removes what earlier updates left in the download folder
// (qor_update::RemoveLeftovers).
// Host: construct, setVersion(installed), connect a QJsonDocument signal to
// OnCheckUpdate / OnCheckUpdate_Intranet / OnGetUpdateInfo, listen to
// SigNeedUpdate / SigNoNeedUpdate (connect SigNeedUpdate_Intranet directly
// to a slot returning bool). The application quits after the installer has
// started, when a download is cancelled and when a forced offer is closed.
//
//   hidden -> Initial (offer shown) -> "Update now": downloading
//     -> installer started (hidden, quitting) | failed (box, offer again)
//     | cancelled (quitting) | closed (OnQuit)
class QOR_UPDATE_EXPORT qor_updateWidget : public QWidget {
    Q_OBJECT
public:
    explicit qor_updateWidget(QWidget *parent = nullptr);
    ~qor_updateWidget() override;

    void setVersion(const QString &version) { m_version = version; }
    void Initial(const QString &url, const QString &info, const QString &ver, const QString &md5);

    // Test-only: the settings file read for the language (default
    // <appdir>/data/qor_default.ini).
    static void SetSettingsPathForTest(const QString &path);

signals:
    void SigNoNeedUpdate();
    void SigNeedUpdate();
    bool SigNeedUpdate_Intranet();
    void SigStartUpdate();
    void SigCancelUpdate();
    void SigUpdateWidgetClosed();
    void sigTransUpdateInfo(const QStringList &strlstUpdateInfo);

protected slots:
    void OnQuit();
    void OnCheckUpdate(QJsonDocument doc);
    void OnCheckUpdate_Intranet(QJsonDocument doc);
    void OnGetUpdateInfo(QJsonDocument doc);
    void OnUpdateBtnClicked();
    void OnDownloadProgressChanged(int value);
    void OnDownloadOver(bool ok, QString msg);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Offer {
        bool newer = false;
        QString url, md5, ver, notes;
    };
    Offer readAnswer(const QJsonDocument &doc);
    void showOfferButtons();

    Ui_qor_update *m_ui;
    qor_update *m_download = nullptr;
    QString m_version;
    bool m_force = false;
    QPixmap m_picture;
};
