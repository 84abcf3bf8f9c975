#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

namespace qor_loader {

// The launcher does its work without arguments. It takes "-h" and "--help"
// (print the usage, do nothing) and options for tests: "--screenshot FILE"
// saves the window once it is shown; "--close-boxes" closes every message
// box after a moment, writing its title and text to standard error as
// "box: TITLE: TEXT"; "--kill-at-install-point N" and
// "--stop-at-install-point N" raise SIGKILL or SIGSTOP at that point of the
// install's copy (Install::SetKillAtPointForTest). Any other option refuses
// the run (see command_line.h); plain arguments are ignored.
struct TestOptions {
    enum Outcome { Run, Help, Refused };

    QString screenshot;
    bool closeBoxes = false;
    int installPoint = 0;
    int installSignal = 0; // none

    QString refused; // the argument refused, with the reason

    static TestOptions &instance();
    // `arguments` without the program, after Qt has taken its own options.
    Outcome parse(const QStringList &arguments);
};

// True when the raw command line (before Qt has seen it) asks for the usage.
bool asksForHelp(int argc, char **argv);
// The usage text.
QString usageText();

// A modal box; returns the button pressed.
QMessageBox::StandardButton showBox(QMessageBox::Icon icon, QWidget *parent, const QString &title,
                                    const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton);

} // namespace qor_loader
