#pragma once

// Test-only holds on the quit road, as a slow end (a long list, a busy disk)
// would make them: QOR_SINGLETRANSFER_HOLD_QUIT_FOR_TEST="<stage>:<file>"
// makes the file when the quit reaches the stage and waits while it stands
// (at most five minutes).
//   channel  the quit has begun; the channel still listens, unread
//   save     the channel is closed and read; ret.json is not written yet

#include "safe_file.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

namespace singletransfer {

enum class HoldStage { Channel, Save };

inline void holdForTest(HoldStage stage)
{
    const QString hold = qEnvironmentVariable("QOR_SINGLETRANSFER_HOLD_QUIT_FOR_TEST");
    const QString prefix = stage == HoldStage::Channel ? QStringLiteral("channel:") : QStringLiteral("save:");
    if (!hold.startsWith(prefix))
        return;
    const QString marker = hold.mid(prefix.size());
    const int fd = SafeFile::openOrCreatePath(marker, O_WRONLY, 0600);
    if (fd < 0)
        return;
    ::close(fd);
    QElapsedTimer held;
    held.start();
    while (QFile::exists(marker) && held.elapsed() < 5 * 60 * 1000)
        QThread::msleep(10);
}

}  // namespace singletransfer
