#include "movablegroupbox.h"

#include <QMouseEvent>

MovableGroupBox::MovableGroupBox(QWidget* parent)
    : QGroupBox(parent)
    , m_target(nullptr)
    , m_pressOffset(0, 0)
{
}

MovableGroupBox::~MovableGroupBox() = default;

void MovableGroupBox::setTargetWidget(QWidget* target)
{
    m_target = target;
}

void MovableGroupBox::mousePressEvent(QMouseEvent* event)
{
    if (!m_target)
        return;
    m_pressOffset = event->globalPos() - m_target->pos();
}

void MovableGroupBox::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_target)
        return;
    m_target->move(event->globalPos() - m_pressOffset);
}

// Release and double-click are swallowed so that the group box does nothing
// with them (no check state, no propagation to the dialog).
void MovableGroupBox::mouseReleaseEvent(QMouseEvent*)
{
}

void MovableGroupBox::mouseDoubleClickEvent(QMouseEvent*)
{
}
