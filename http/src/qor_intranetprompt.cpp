/*
 * Shows a modal OK/Cancel dialog and reports its result through answered, unless dismiss ran
 * before or during it; in every case the object then schedules its own deletion.
 */
#include "qor_intranetprompt.h"

#include "qor_messagebox_dialog.h"

void qor_intranetprompt::ask(QString title, QString text)
{
    if (m_dismissed) {
        deleteLater();
        return;
    }
    qor_messagebox_dialog dialog(true, nullptr);
    m_dialog = &dialog;
    dialog.setTitle(title);
    dialog.setText(text);
    dialog.setButtonVisible(QStringLiteral("ok"), true);
    dialog.setButtonVisible(QStringLiteral("cancel"), true);
    const int result = dialog.exec();
    m_dialog.clear();
    if (!m_dismissed)
        emit answered(result);
    deleteLater();
}

void qor_intranetprompt::dismiss()
{
    m_dismissed = true;
    if (m_dialog)
        m_dialog->reject();
}
