// Shows a message box, applies the title bar's skin line from the client
// settings file below this program's folder, and prints the title bar's style
// sheet and the colour of its bottom line as "#rrggbb". The skin test copies
// this program into folders of its own, each with its own settings file.
// "-h" or "--help" prints the usage and does nothing.

#include "command_line.h"
#include "qor_messagebox_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QWindow>

#include <cstdio>

namespace {

const char kUsage[] = "usage: qor_messagebox_skin_probe\n"
                      "Shows a message box skinned from data/qor_default.ini below this program's\n"
                      "folder and prints its title bar's style sheet and bottom line colour.\n"
                      "  -h, --help   show this text and do nothing\n";

} // namespace

int main(int argc, char* argv[])
{
    if (CommandLine::asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QApplication app(argc, argv);
    if (const int code
        = CommandLine::usageExit(CommandLine::split(app.arguments().mid(1)), "qor_messagebox_skin_probe", kUsage);
        code >= 0)
        return code;
    qor_messagebox_dialog box(true, nullptr);
    box.setText(QStringLiteral("skin"));
    box.setGroupBoxTitleProrerty();
    box.show();
    QElapsedTimer clock;
    clock.start();
    while (!box.windowHandle()->isExposed() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!box.windowHandle()->isExposed())
        return 1;

    auto* title = box.findChild<QGroupBox*>(QStringLiteral("groupBox_Title"));
    const QImage bar = title->grab().toImage();
    const QColor line = bar.pixelColor(bar.width() / 2, bar.height() - 1);
    std::printf("%s\n%s\n", qPrintable(title->styleSheet()), qPrintable(line.name()));
    return 0;
}
