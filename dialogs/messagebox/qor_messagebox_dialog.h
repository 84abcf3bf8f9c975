#pragma once

#include "qor_messagebox_global.h"
#include "qor_messagebox_form.h"

#include <QDialog>
#include <QIcon>
#include <QString>

// The client's styled message box: a frameless, translucent modal dialog with a
// title bar that drags it, an icon, a title, a text and "ok" / "cancel".
//
// Callers build it as an automatic object, set texts and buttons, call exec()
// and let it go out of scope; the member layout below is therefore part of the
// library's binary interface. Create, show and destroy it in the GUI thread.
//
// Style sheets come from the host program's resources: ":/qss/messageBox.qss"
// (skin true) or ":/qss/messageBox1.qss" (skin false); errShow() shows
// ":/status-icon/failed.png". The title bar's bottom line follows
// qor.skin/current of data/qor_default.ini (setGroupBoxTitleProrerty).
//
// exec() with an auto-close countdown of n seconds:
//
//   exec ── n <= 0 ───────────────────────────────> modal run ──> result
//     │
//     └─ n > 0: ok shows "T (ns)", 1 s ticker ──> modal run
//          tick: n-1 ... 0 shown; after "(0s)" ─> ok clicked ──> accepted (1)
//          ok / cancel / close / Escape earlier ──> that result
//        on return: ok text T restored, ticker stopped, countdown used up
class QOR_MESSAGEBOX_EXPORT qor_messagebox_dialog : public QDialog
{
    Q_OBJECT

public:
    // Same as qor_messagebox_dialog(true, parent).
    explicit qor_messagebox_dialog(QWidget* parent = nullptr);
    // A null parent is replaced by the application's active modal widget
    // (which may be none); skin picks the style sheet (see changeSkin).
    qor_messagebox_dialog(bool skin, QWidget* parent);
    ~qor_messagebox_dialog() override;

    // Base state: plain dialog (title bar, text, buttons), no countdown.
    void intial();

    void setTitle(const QString& title);
    // Also fixes the dialog at the size its contents need.
    void setText(const QString& text);
    // Whether the text label opens links in its rich text with the browser.
    void setCanOpenLink(bool canOpen);
    // Indented text under the main text; hides both buttons.
    void setSubText(const QString& text);
    // which: "ok" or "cancel"; any other name changes nothing.
    void setButtonVisible(const QString& which, bool visible);
    void setButtonText(const QString& which, const QString& text);
    void setIcon(const QIcon& icon);
    void setIcon(const QString& path);
    // Shows or hides the icon together with the title texts.
    void setIconVisible(bool visible);
    // Seconds of the auto-close countdown of the next exec(); <= 0: none.
    void setAuotDelayCloseTime(int seconds);
    // Error view: title in the title bar, two detail lines, no buttons.
    void errShow(const QString& title, const QString& text1, const QString& text2);
    // "About us" box with the version and a link.
    void aboutUs(QString version, QString link);
    // Applies ":/qss/messageBox.qss" (true) or ":/qss/messageBox1.qss"
    // (false); a missing resource keeps the current style sheet.
    void changeSkin(bool skin);
    // Title bar bottom line from qor.skin/current of the client settings file.
    void setGroupBoxTitleProrerty();

    // 1 when accepted (ok or the end of the countdown), 0 when rejected.
    int exec() override;

    // Consumes mouse moves on the dialog and on its close button.
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    // On a language change re-applies the form's translated texts.
    void changeEvent(QEvent* event) override;

private:
    Ui::MsgDlg ui;
    int autoCloseSeconds;
};
