/*
 * Wraps an UpdateWidget for a host. It creates the dialog with no parent, re-emits the dialog's
 * UpdateStarted and UpdateFinished signals as Started and Finished, and passes Update and
 * UpdateDetached straight through.
 */
#include "UpgradeAgent.h"

#include "UpdateWidget.h"

UpgradeAgent::UpgradeAgent(const QString& first, const QString& second, const QString& language)
    : QObject(nullptr)
    , m_widget(new UpdateWidget(first, second, language))
{
    connect(m_widget, &UpdateWidget::UpdateStarted, this, &UpgradeAgent::Started);
    connect(m_widget, &UpdateWidget::UpdateFinished, this, &UpgradeAgent::Finished);
}

UpgradeAgent::~UpgradeAgent()
{
    // The dialog has no parent, so nothing else deletes it. Deletion is deferred to the event
    // loop.
    m_widget->deleteLater();
}

QWidget* UpgradeAgent::widget()
{
    return m_widget;
}

int UpgradeAgent::Update(const QString& first, const QString& version, const QString& third, bool show)
{
    return m_widget->Update(first, version, third, show);
}

int UpgradeAgent::UpdateDetached(const QString& first, const QString& version, const QString& third,
                                 bool show)
{
    return m_widget->UpdateDetached(first, version, third, show);
}

void UpgradeAgent::ActivateWidget(QWidget*)
{
}
