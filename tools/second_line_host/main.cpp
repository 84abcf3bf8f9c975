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
// download is pending, or after the time-out (exit code 2).

#include "UpgradeAgent.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        {QStringLiteral("base"), QStringLiteral("Base address of the version check."), QStringLiteral("url")},
        {QStringLiteral("update"), QStringLiteral("Call Update.")},
        {QStringLiteral("detached"), QStringLiteral("Call UpdateDetached.")},
        {QStringLiteral("show"), QStringLiteral("The show argument (0 or 1)."), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("version"), QStringLiteral("Current version."), QStringLiteral("v"), QStringLiteral("3.0.0")},
        {QStringLiteral("first"), QStringLiteral("First text."), QStringLiteral("text"), QStringLiteral("nimbrel")},
        {QStringLiteral("third"), QStringLiteral("Third text of the call."), QStringLiteral("text")},
        {QStringLiteral("lang"), QStringLiteral("Language of the notes."), QStringLiteral("code"), QStringLiteral("zh_CN")},
        {QStringLiteral("click"), QStringLiteral("Press BUTTON when STATE appears."), QStringLiteral("STATE=BUTTON")},
        {QStringLiteral("screenshots"), QStringLiteral("Save each shown state here."), QStringLiteral("dir")},
        {QStringLiteral("timeout-ms"), QStringLiteral("Give up after this long."), QStringLiteral("ms"), QStringLiteral("60000")},
    });
    parser.addHelpOption();
    parser.process(app);
    if (parser.isSet(QStringLiteral("update")) == parser.isSet(QStringLiteral("detached"))) {
        std::fprintf(stderr, "second_line_host: give exactly one of --update and --detached\n");
        return 1;
    }

    QMap<QString, QString> clicks;
    for (const QString& rule : parser.values(QStringLiteral("click"))) {
        const int equals = rule.indexOf(QLatin1Char('='));
        if (equals > 0)
            clicks.insert(rule.left(equals), rule.mid(equals + 1));
    }
    const QString screenshots = parser.value(QStringLiteral("screenshots"));
    if (!screenshots.isEmpty())
        QDir().mkpath(screenshots);

    UpgradeAgent agent(parser.value(QStringLiteral("first")), parser.value(QStringLiteral("base")),
                       parser.value(QStringLiteral("lang")));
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
    const qint64 timeoutMs = parser.value(QStringLiteral("timeout-ms")).toLongLong();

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

    const bool show = parser.value(QStringLiteral("show")) != QLatin1String("0");
    const QString version = parser.value(QStringLiteral("version"));
    const QString first = parser.value(QStringLiteral("first"));
    const QString third = parser.value(QStringLiteral("third"));
    const int result = parser.isSet(QStringLiteral("update"))
        ? agent.Update(first, version, third, show)
        : agent.UpdateDetached(first, version, third, show);
    say(QStringLiteral("result %1").arg(result));
    returned = true;
    return app.exec();
}
