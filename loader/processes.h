#pragma once

#include <QString>

namespace qor_loader {

// Ends the desktop client and the archiver started from the application
// folder `appDir`, when they run as this user, and waits (bounded) until
// they are gone. Returns how many it ended.
int killProcesses(const QString &appDir);

} // namespace qor_loader
