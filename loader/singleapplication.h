#pragma once

#include <QApplication>
#include <QSharedMemory>
#include <QStringList>

#include <functional>

namespace qor_loader {

// The lock file of `key` in `folder`, open, and whether this call holds its
// lock (`*locked`); -1 when no lock file can be used.
int openInstanceLock(const QString &folder, const QString &key, bool *locked);

// Lets one copy of the launcher run per user, installation (the program's
// folder) and key. The first copy holds a lock on a file that the system
// releases when the process ends, however it ends, and the shared-memory
// segment; a later copy of the same installation finds the lock taken and is
// "running", while one of another installation runs beside it. A segment
// left behind by a killed copy is cleared by the next first copy.
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    // `takeArguments`, when given, sees the command line once Qt has taken
    // its own options; when it refuses them, no other copy is looked for and
    // nothing is claimed (isRunning() is false).
    SingleApplication(int &argc, char **argv, const QString &key,
                      const std::function<bool(const QStringList &)> &takeArguments = nullptr);
    ~SingleApplication() override;

    bool isRunning() const { return m_running; }
    bool sendMessage(const QString &text);

private:
    bool m_running = false;
    int m_lockFd = -1;
    QSharedMemory m_sharedMemory;
};

} // namespace qor_loader
