#pragma once

#include <QGroupBox>
#include <QPoint>

class QWidget;

// Title bar of the message box: pressing and moving the mouse on it moves the
// target window. It does not own the target; the target is normally the dialog
// that holds this group box, so it outlives it.
class MovableGroupBox : public QGroupBox
{
    Q_OBJECT

public:
    explicit MovableGroupBox(QWidget* parent = nullptr);
    ~MovableGroupBox() override;

    void setTargetWidget(QWidget* target);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QWidget* m_target;
    QPoint m_pressOffset;
};
