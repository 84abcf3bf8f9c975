/*
 * Reads the launcher's own options into one process-wide TestOptions, and shows message boxes that
 * tests can have closed on their own. splitArguments runs twice: first on the raw argv with no
 * target, only to learn whether help was asked before Qt starts; then through parse(), after Qt
 * has taken its options, to fill the shared instance. showBox reads closeBoxes from that instance,
 * so parse must run before any box appears.
 */
#include "testoptions.h"

#include "command_line.h"

#include <QTimer>

#include <csignal>
#include <cstdio>

namespace qor_loader {

TestOptions &TestOptions::instance()
{
    // Made on first use and shared by parse, showBox and main.
    static TestOptions options;
    return options;
}

namespace {

const QString kScreenshot = QStringLiteral("--screenshot");
const QString kKillAt = QStringLiteral("--kill-at-install-point");
const QString kStopAt = QStringLiteral("--stop-at-install-point");

// The launcher's own options; `options` is filled in when given.
CommandLine::Arguments splitArguments(const QStringList &arguments, TestOptions *options)
{
    // The callback returns how many arguments it used: 0 for an option not its own, 1 for a flag,
    // 2 for an option with its value, and -1 with *why set to refuse.
    return CommandLine::split(arguments, [options](const QStringList &args, int at, QString *why) {
        const QString &option = args.at(at);
        if (option == QLatin1String("--close-boxes")) {
            if (options)
                options->closeBoxes = true;
            return 1;
        }
        if (option != kScreenshot && option != kKillAt && option != kStopAt)
            return 0;
        bool number = true;
        // A missing value comes back empty, so number is false; the size check also refuses
        // --screenshot when it is the last argument. For example, "--kill-at-install-point x" is
        // refused, while "--screenshot x" is taken.
        const int point = args.value(at + 1).toInt(&number);
        if (at + 1 == args.size() || (option != kScreenshot && !number)) {
            *why = QStringLiteral("%1 needs a %2").arg(option, option == kScreenshot ? "file" : "number");
            return -1;
        }
        if (options && option == kScreenshot) {
            options->screenshot = args.at(at + 1);
        } else if (options) {
            // Kill and stop write the same two fields, so the later of the two options wins.
            options->installPoint = point;
            options->installSignal = option == kKillAt ? SIGKILL : SIGSTOP;
        }
        return 2;
    });
}

} // namespace

TestOptions::Outcome TestOptions::parse(const QStringList &arguments)
{
    // Plain arguments are no work of the launcher's: ignored.
    const CommandLine::Arguments given = splitArguments(arguments, this);
    // A help request returns before refused is set, so refused keeps its old value.
    if (given.help)
        return Help;
    refused = given.refused;
    return refused.isEmpty() ? Run : Refused;
}

bool asksForHelp(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Qt's own options are not known yet: only the request for the usage counts.
    return splitArguments(arguments, nullptr).help;
}

QString usageText()
{
    return QStringLiteral("usage: qor_loader [--screenshot FILE] [--close-boxes] [--kill-at-install-point N]\n"
                          "                  [--stop-at-install-point N]\n"
                          "Ends the running client, updates it when a newer version is offered, and starts it.\n"
                          "  -h, --help          show this text and do nothing\n"
                          "  --screenshot FILE   (tests) save the window to FILE once it is shown\n"
                          "  --close-boxes       (tests) close each message box after a moment, writing it\n"
                          "                      to standard error\n"
                          "  --kill-at-install-point N, --stop-at-install-point N\n"
                          "                      (tests) kill (SIGKILL) or stop (SIGSTOP) the launcher at point\n"
                          "                      N of the install's copy (a negative N counts from its end)\n");
}

QMessageBox::StandardButton showBox(QMessageBox::Icon icon, QWidget *parent, const QString &title,
                                    const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    if (TestOptions::instance().closeBoxes) {
        std::fprintf(stderr, "box: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stderr);
        // The timer belongs to the box, so it cannot fire once the box is gone; done() makes exec
        // return the default button as if it had been pressed.
        QTimer::singleShot(200, &box, [&box, defaultButton] { box.done(defaultButton); });
    }
    return QMessageBox::StandardButton(box.exec());
}

} // namespace qor_loader
