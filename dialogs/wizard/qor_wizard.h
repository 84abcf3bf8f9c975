#pragma once

#include "qor_wizard_global.h"
#include "qor_wizard_form.h"

#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

// The client's introduction wizard: a frameless window of six full-window
// pictures with a row of buttons on each. It shows itself when constructed.
//
//   page 1 ─next─> 2 ─next─> ... ─next─> 6      (previous goes back; both stop
//          <─prev─   <─prev─     <─prev─          at the ends)
//   skip (pages 1-5), done (page 6), close ──> hidden, sigExit()
//
// The language argument is the file name of the client's translation:
// "qor_pellinmill_client_zh_CN.qm" picks the pictures ":/wizard/cs/s<n>.png",
// "qor_pellinmill_client_zh_TW.qm" ":/wizard/ct/..." and anything else
// ":/wizard/en/..."; the button rows sit where each set of pictures wants
// them. The base style sheet is the host resource ":/qss/wizard.qss".
//
// A widget of the GUI thread. Dragging with the mouse moves the main window
// named by setMainWindow (not owned), or the wizard itself.
class QOR_WIZARD_EXPORT qor_wizard : public QWidget
{
    Q_OBJECT

public:
    explicit qor_wizard(QString language, QWidget* parent = nullptr);
    ~qor_wizard() override;

    // Window that mouse drags move; null: the wizard itself.
    void setMainWindow(QWidget* window);

signals:
    // Emitted each time the wizard is closed.
    void sigExit();

private slots:
    void next();
    void previous();
    void changeSkin(QString strLanguage);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Ui::wizard ui;
    QPoint dragOffset;
    QList<QWidget*> watchedButtons;
    QWidget* mainWindow;
};
