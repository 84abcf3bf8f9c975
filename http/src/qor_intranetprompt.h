#pragma once

// The update question of QORIntranetClient, asked in the GUI thread. Lives
// in the GUI thread and deletes itself once the dialog has closed; the
// answer leaves through a queued signal.

#include <QObject>
#include <QPointer>

class qor_messagebox_dialog;

class qor_intranetprompt : public QObject {
    Q_OBJECT
public slots:
    void ask(QString title, QString text);
    // Closes an open dialog as declined (its owner is going away).
    void dismiss();

signals:
    void answered(int result);

private:
    QPointer<qor_messagebox_dialog> m_dialog;
    bool m_dismissed = false;
};
