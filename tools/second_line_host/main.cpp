// second_line_host: loads UpgradeAgent as the second line's main program does
// and drives it from the command line.
//
//   second_line_host --base URL (--update | --detached) [--show 0|1]
//                    [--version V] [--first TEXT] [--third TEXT] [--lang CODE]
//                    [--click STATE=BUTTON]... [--screenshots DIR] [--timeout-ms N]
//
// Prints "shown" the first time the dialog is on screen, "state NAME" as the
// dialog reaches each state (checking, offer, latest, failure, downloading,
// ended), "Started", "Finished <n>" and "result <n>" when the call returns.
// --click presses the named button once the state appears; --screenshots
// saves the shown dialog as DIR/NAME.png.
// Ends once the call has returned, the dialog is closed and no check or
// download is pending, or after the time-out (exit code 2). "-h" or "--help"
// prints the usage and does nothing.

#include "UpgradeAgent.h"
#include "command_line.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

const char kUsage[] = "usage: second_line_host --base URL (--update | --detached) [--show 0|1]\n"
                      "                        [--version V] [--first TEXT] [--third TEXT] [--lang CODE]\n"
                      "                        [--click STATE=BUTTON]... [--screenshots DIR] [--timeout-ms N]\n"
                      "Loads UpgradeAgent as the second line's program does and calls Update or\n"
                      "UpdateDetached; prints the dialog's states and the agent's signals.\n"
                      "  --show 0|1             the show argument (default 1)\n"
                      "  --version V            the current version (default 3.0.0)\n"
                      "  --first TEXT           the first text (default nimbrel)\n"
                      "  --lang CODE            the language of the notes (default zh_CN)\n"
                      "  --click STATE=BUTTON   press BUTTON once STATE appears\n"
                      "  --screenshots DIR      save each shown state there\n"
                      "  --timeout-ms N         give up after N ms (default 60000)\n"
                      "  -h, --help             show this text and do nothing\n";

void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    const QStringList flags{QStringLiteral("--update"), QStringLiteral("--detached")};
    const QStringList valued{QStringLiteral("--base"), QStringLiteral("--show"), QStringLiteral("--version"),
        QStringLiteral("--first"), QStringLiteral("--third"), QStringLiteral("--lang"), QStringLiteral("--click"),
        QStringLiteral("--screenshots"), QStringLiteral("--timeout-ms")};
    if (CommandLine::asksForHelp(argc, argv, flags, valued)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QApplication app(argc, argv);
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), flags, valued);
    if (!given.operands.isEmpty())
        given.refuse(QStringLiteral("unexpected %1").arg(given.operands.first()));
    if (given.isSet(QStringLiteral("--update")) == given.isSet(QStringLiteral("--detached")))
        given.refuse(QStringLiteral("give exactly one of --update and --detached"));
    if (const int code = CommandLine::usageExit(given, "second_line_host", kUsage); code >= 0)
        return code;

    QMap<QString, QString> clicks;
    for (const QString& rule : given.values(QStringLiteral("--click"))) {
        const int equals = rule.indexOf(QLatin1Char('='));
        if (equals > 0)
            clicks.insert(rule.left(equals), rule.mid(equals + 1));
    }
    const QString screenshots = given.value(QStringLiteral("--screenshots"));
    if (!screenshots.isEmpty())
        QDir().mkpath(screenshots);

    const QString first = given.value(QStringLiteral("--first"), QStringLiteral("nimbrel"));
    UpgradeAgent agent(
        first, given.value(QStringLiteral("--base")), given.value(QStringLiteral("--lang"), QStringLiteral("zh_CN")));
    QObject::connect(&agent, &UpgradeAgent::Started, [] { say(QStringLiteral("Started")); });
    QObject::connect(&agent, &UpgradeAgent::Finished, [](int result) {
        say(QStringLiteral("Finished %1").arg(result));
    });

    QWidget* dialog = agent.widget();
    bool returned = false;
    bool shown = false;
    QString lastState;
    QElapsedTimer clock;
    clock.start();
    const qint64 timeoutMs = given.value(QStringLiteral("--timeout-ms"), QStringLiteral("60000")).toLongLong();

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QString state = dialog->property("updateState").toString();
        if (!shown && dialog->isVisible()) {
            shown = true;
            say(QStringLiteral("shown"));
        }
        if (state != lastState) {
            const bool exposed = dialog->isVisible() && dialog->windowHandle()
                && dialog->windowHandle()->isExposed();
            // Wait for a shown dialog to be on screen before taking its picture.
            if (!screenshots.isEmpty() && dialog->isVisible() && !exposed && clock.elapsed() < timeoutMs)
                return;
            lastState = state;
            if (!screenshots.isEmpty() && exposed)
                dialog->grab().save(QDir(screenshots).filePath(state + QStringLiteral(".png")));
            say(QStringLiteral("state %1").arg(state));
            if (clicks.contains(state)) {
                if (auto* button = dialog->findChild<QPushButton*>(clicks.value(state)))
                    button->click();
            }
        }
        const bool pending = state == QLatin1String("checking") || state == QLatin1String("downloading");
        if (returned && !dialog->isVisible() && !pending)
            app.exit(0);
        else if (clock.elapsed() > timeoutMs)
            app.exit(2);
    });
    poll.start(20);

    const bool show = given.value(QStringLiteral("--show"), QStringLiteral("1")) != QLatin1String("0");
    const QString version = given.value(QStringLiteral("--version"), QStringLiteral("3.0.0"));
    const QString third = given.value(QStringLiteral("--third"));
    const int result = given.isSet(QStringLiteral("--update")) ? agent.Update(first, version, third, show)
                                                               : agent.UpdateDetached(first, version, third, show);
    say(QStringLiteral("result %1").arg(result));
    returned = true;
    return app.exec();
}
