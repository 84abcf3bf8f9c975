#include "close_on_signals.h"
#include "install.h"
#include "installation_lock.h"
#include "processes.h"
#include "singleapplication.h"
#include "testoptions.h"
#include "updatewidget.h"

#include <QDebug>
#include <QFile>
#include <QTextCodec>

#include <cstdio>

using namespace qor_loader;

int main(int argc, char *argv[])
{
    // Before anything is started or claimed, and without a display.
    if (asksForHelp(argc, argv)) {
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    TestOptions::Outcome outcome = TestOptions::Run;
    SingleApplication app(argc, argv, QStringLiteral("some unique key string"), [&outcome](const QStringList &args) {
        outcome = TestOptions::instance().parse(args.mid(1));
        return outcome == TestOptions::Run;
    });
    if (outcome != TestOptions::Run) {
        if (outcome == TestOptions::Help) {
            std::fputs(usageText().toLocal8Bit().constData(), stdout);
            return 0;
        }
        std::fprintf(stderr, "qor_loader: %s\n%s", TestOptions::instance().refused.toLocal8Bit().constData(),
                     usageText().toLocal8Bit().constData());
        return 2;
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    if (app.isRunning()) {
        app.sendMessage(QStringLiteral("message from other instance."));
        return 0;
    }
    // One launcher per installation, whatever its temporary folder or user,
    // held to the end: a second one would end the first one's archiver and
    // client, and take its journal for one of an update cut short.
    const InstallationLock installation(QCoreApplication::applicationDirPath());
    if (installation.state() == InstallationLock::Busy)
        return 0;
    if (installation.state() == InstallationLock::Failed)
        qDebug().noquote() << installation.error();
    const TestOptions &test = TestOptions::instance();
    if (test.installSignal != 0)
        Install::SetKillAtPointForTest(test.installPoint, test.installSignal);

    QFile style(QStringLiteral(":/qss/qor_loader.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));

    killProcesses(QCoreApplication::applicationDirPath());

    UpdateWidget widget;
    widget.setWindowTitle(QStringLiteral("Loading"));
    widget.setStyleSheet(QStringLiteral("background-color:grey;"));
    widget.setWindowFlags(Qt::FramelessWindowHint);
    closeOnSignals(&widget);
    widget.show();
    return app.exec();
}
