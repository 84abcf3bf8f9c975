/*
 * Installs a quit-signal handler that closes `window`; the signal number is ignored.
 */
#include "close_on_signals.h"

#include "quit_signals.h"

#include <QWidget>

namespace qor_loader {

void closeOnSignals(QWidget *window)
{
    quit_signals::install(window, [window](int) { window->close(); });
}

} // namespace qor_loader
