#include "processes.h"
#include "singleapplication.h"
#include "testoptions.h"
#include "updatewidget.h"

#include <QFile>
#include <QTextCodec>

using namespace qor_loader;

int main(int argc, char *argv[])
{
    SingleApplication app(argc, argv, QStringLiteral("some unique key string"));
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    if (app.isRunning()) {
        app.sendMessage(QStringLiteral("message from other instance."));
        return 0;
    }
    TestOptions::instance().parse(QCoreApplication::arguments());

    QFile style(QStringLiteral(":/qss/qor_loader.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));

    killProcesses(QCoreApplication::applicationDirPath());

    UpdateWidget widget;
    widget.setWindowTitle(QStringLiteral("Loading"));
    widget.setStyleSheet(QStringLiteral("background-color:grey;"));
    widget.setWindowFlags(Qt::FramelessWindowHint);
    widget.show();
    return app.exec();
}
