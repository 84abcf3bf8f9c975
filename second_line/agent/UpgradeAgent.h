#pragma once

// Update agent of the second client line: checks for a newer version, offers
// it in a small dialog, downloads the installer and starts it. Lives in the
// host's user-interface thread; its waits are nested event loops.

#include "UpgradeAgent_global.h"

#include <QObject>
#include <QString>

class QWidget;
class UpdateWidget;

class UPGRADEAGENT_EXPORT UpgradeAgent : public QObject
{
    Q_OBJECT
public:
    // second is the web client's base address; first and language go to the
    // dialog as given.
    UpgradeAgent(const QString& first, const QString& second, const QString& language);
    ~UpgradeAgent() override;

    QWidget* widget();

    // Check, offer, download. Returns 1 once an installer was downloaded and
    // started, else 0; when it returns depends on show (see UpdateWidget).
    int Update(const QString& first, const QString& version, const QString& third, bool show);
    int UpdateDetached(const QString& first, const QString& version, const QString& third, bool show);

    void ActivateWidget(QWidget*);

signals:
    void Started();
    void Finished(int result);

private:
    UpdateWidget* m_widget;
};
