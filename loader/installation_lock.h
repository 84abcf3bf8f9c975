#pragma once

#include <QString>

namespace qor_loader {

// One launcher, and one install, per installation at a time, whatever the
// temporary folder or the user: an exclusive lock (flock) on the
// installation folder itself, which the system drops when its holder ends,
// however it ends. A lock taken again inside the process that holds it is
// shared (the launcher holds its folder for its whole run, and its
// installer takes it again for each copy or undoing); the folder is
// released when the last holder goes. Any thread may hold one.
class InstallationLock {
public:
    enum State { Held, Busy, Failed };

    // Tries once, without waiting.
    explicit InstallationLock(const QString &folder);
    ~InstallationLock();
    InstallationLock(const InstallationLock &) = delete;
    InstallationLock &operator=(const InstallationLock &) = delete;

    State state() const { return m_state; }
    // Why the lock is not held, naming the folder.
    QString error() const { return m_error; }

private:
    State m_state = Failed;
    QString m_error;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

} // namespace qor_loader
