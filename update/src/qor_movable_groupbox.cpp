/*
 * Drags the target widget by holding the cursor's offset from the target's position, taken at the
 * press.
 */
#include "qor_movable_groupbox.h"

#include <QMouseEvent>

qor_movable_groupbox::qor_movable_groupbox(QWidget *parent)
    : QGroupBox(parent)
{
}

void qor_movable_groupbox::mousePressEvent(QMouseEvent *event)
{
    if (m_target)
        m_pressOffset = event->globalPos() - m_target->pos();
    QGroupBox::mousePressEvent(event);
}

void qor_movable_groupbox::mouseMoveEvent(QMouseEvent *event)
{
    // Offset (100,50) with the cursor at (520,310) puts the target at (420,260).
    if (m_target && !m_target->isMaximized())
        m_target->move(event->globalPos() - m_pressOffset);
    QGroupBox::mouseMoveEvent(event);
}
