/*
 * Ends the client and archiver programs that run from the canonical application folder as this
 * user. It sends every end request first and only then waits, bounded, for each process it ended,
 * so a slow exit never delays ending the other.
 */
#include "processes.h"

#include "loader_names.h"
#include "process_layer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

namespace qor_loader {

namespace {
constexpr int kExitWaitMs = 5000;
}

int killProcesses(const QString &appDir)
{
    // A folder that cannot be resolved gives an empty path: nothing is ended and 0 is returned.
    const QString folder = QFileInfo(appDir).canonicalFilePath();
    if (folder.isEmpty())
        return 0;
    const QString client = folder + QLatin1Char('/') + QLatin1String(loader_names::kClientProgram);
    const QString archiver = folder + QLatin1Char('/') + QLatin1String(loader_names::kArchiverProgram);
    const uint me = process_layer::currentUid();
    const qint64 self = QCoreApplication::applicationPid();
    QList<qint64> ended;
    for (const process_layer::ProcessInfo &process : process_layer::processList()) {
        // Other users' processes and the launcher itself are never touched.
        if (process.uid != me || process.pid == self)
            continue;
        if (process.path != client && process.path != archiver)
            continue;
        if (process_layer::terminate(process.pid))
            ended.append(process.pid);
        else
            qDebug() << "cannot end process" << process.pid << process.path;
    }
    for (qint64 pid : ended)
        process_layer::waitForExit(pid, kExitWaitMs);
    return ended.size();
}

} // namespace qor_loader
