#include "testoptions.h"

#include <QTimer>

#include <cstdio>

namespace qor_loader {

TestOptions &TestOptions::instance()
{
    static TestOptions options;
    return options;
}

void TestOptions::parse(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--screenshot") && i + 1 < arguments.size())
            screenshot = arguments.at(++i);
        else if (arguments.at(i) == QLatin1String("--close-boxes"))
            closeBoxes = true;
    }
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
        QTimer::singleShot(200, &box, [&box, defaultButton] { box.done(defaultButton); });
    }
    return QMessageBox::StandardButton(box.exec());
}

} // namespace qor_loader
