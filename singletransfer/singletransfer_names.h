#pragma once

// Names the background upload program shares with the desktop client and
// the transfer server.

#include <QByteArray>
#include <QString>

namespace singletransfer {

// The only accepted argument, and the name of the local channel.
inline const QString kChannelKey = QStringLiteral("PMCLIENT");
// Named lock that keeps one copy per user.
inline constexpr char kInstanceLock[] = "transfer";
// How long a new copy waits for one that holds the lock and is ending
// before it says so; and how long in all before it gives up.
inline constexpr int kEndingCopyWaitMs = 10000;
inline constexpr int kEndingCopyGiveUpMs = 120000;
// How long an ending copy reads the requests its channel had taken.
inline constexpr int kChannelDrainMs = 2000;
// The desktop client's program name (case-sensitive, no ".exe" on Linux).
inline const QString kClientProgram = QStringLiteral("qor_render_farm");

inline const QString kTransferPort = QStringLiteral("9001");
inline const QString kUserPath = QStringLiteral("/analysis_result");
inline const QString kAppKey = QStringLiteral("PM");
inline const QString kUserId = QStringLiteral("9");
inline const QString kLoggerName = QStringLiteral("retUpload");

// The process list and UDP ports are shared by everything on the machine:
// tests that run beside other copies of themselves give each run its own
// client name (QOR_CLIENT_PROGRAM_FOR_TEST) and server port
// (QOR_TRANSFER_PORT_FOR_TEST).
inline QString clientProgram()
{
    const QByteArray forTest = qgetenv("QOR_CLIENT_PROGRAM_FOR_TEST");
    return forTest.isEmpty() ? kClientProgram : QString::fromUtf8(forTest);
}
inline QString transferPort()
{
    const QByteArray forTest = qgetenv("QOR_TRANSFER_PORT_FOR_TEST");
    return forTest.isEmpty() ? kTransferPort : QString::fromUtf8(forTest);
}

// Host name pattern of the transfer servers (%1: region). Tests point it at
// loopback with QOR_TRANSFER_HOST_PATTERN_FOR_TEST (e.g. "%1").
inline QString transferHostPattern()
{
    const QByteArray forTest = qgetenv("QOR_TRANSFER_HOST_PATTERN_FOR_TEST");
    return forTest.isEmpty() ? QStringLiteral(QOR_TRANSFER_HOST_PATTERN) : QString::fromUtf8(forTest);
}

}  // namespace singletransfer
