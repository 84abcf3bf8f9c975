#pragma once

#include <QMessageBox>
#include <QString>

namespace qor_loader {

// Options for tests, given on the command line (the launcher itself takes
// no arguments): "--screenshot FILE" saves the window once it is shown;
// "--close-boxes" closes every message box after a moment, writing its
// title and text to standard error as "box: TITLE: TEXT".
struct TestOptions {
    QString screenshot;
    bool closeBoxes = false;

    static TestOptions &instance();
    void parse(const QStringList &arguments);
};

// A modal box; returns the button pressed.
QMessageBox::StandardButton showBox(QMessageBox::Icon icon, QWidget *parent, const QString &title,
                                    const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton);

} // namespace qor_loader
