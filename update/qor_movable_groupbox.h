#pragma once

#include "qor_update_global.h"

#include <QGroupBox>
#include <QPoint>

// A group box that drags its target widget (the frameless update box).
class QOR_UPDATE_EXPORT qor_movable_groupbox : public QGroupBox {
    Q_OBJECT
public:
    explicit qor_movable_groupbox(QWidget *parent = nullptr);
    void setTargetWidget(QWidget *target) { m_target = target; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QWidget *m_target = nullptr;
    QPoint m_pressOffset;
};
