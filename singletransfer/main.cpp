// qor_singletransfer PMCLIENT
//
// Started by the desktop client; takes upload requests over the local
// channel "PMCLIENT" and ends when the desktop client is gone (the program
// ends the process once the worker has saved the pending uploads). "-h" or
// "--help" prints the usage and does nothing; any other command line is
// refused with the usage and 2. Neither takes the lock, so a mistyped start
// never keeps the real one out.

#include "command_line.h"
#include "qor_logger.h"
#include "qor_singletransfer.h"
#include "qor_types.h"
#include "singletransfer_names.h"

#include "named_mutex.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <string>

namespace {

constexpr int kLevelWarn = 400;

const char kUsage[] = "usage: qor_singletransfer PMCLIENT\n"
                      "The desktop client's background upload program: takes upload requests over the\n"
                      "local channel PMCLIENT and ends when the desktop client is gone.\n"
                      "  -h, --help   show this text and do nothing\n";

// Said where the user and the client look: standard error and the log
// (the copy that is ending writes there too, a line at a time).
void sayWhy(const QString& text)
{
    std::fprintf(stderr, "qor_singletransfer: %s\n", text.toUtf8().constData());
    qor_logger logger;
    logger.setFolder(QString::fromStdString(named_mutex::lockFolder()) + QStringLiteral("/log"));
    logger.SlotWriteLog(logger.RegisterLogger(singletransfer::kLoggerName), kLevelWarn, text, QOR_LOG_FILE_W,
                        __LINE__);
}

// Takes the lock; else false and the code to end with.
bool takeLock(int* exitCode)
{
    std::string why;
    bool stillEnding = false;
    // A copy that is ending (its client quit just before this one's started)
    // is waited for: it lets the lock go once it has saved its uploads.
    if (named_mutex::acquire(singletransfer::kInstanceLock, &why, singletransfer::kEndingCopyWaitMs, &stillEnding))
        return true;
    if (stillEnding) {
        // Slower than it should be, while the client needs this copy: it
        // says why it does not serve yet, and waits on, for a bounded time.
        sayWhy(QStringLiteral("[Wait] the copy that is ending still holds the lock after %1 s: waiting for it")
                   .arg(singletransfer::kEndingCopyWaitMs / 1000));
        if (named_mutex::acquire(singletransfer::kInstanceLock, &why,
                singletransfer::kEndingCopyGiveUpMs - singletransfer::kEndingCopyWaitMs, &stillEnding)) {
            sayWhy(QStringLiteral("[Wait] the copy that was ending has gone: this one serves"));
            return true;
        }
        if (stillEnding) {
            sayWhy(QStringLiteral("[Refused] the copy that is ending still holds the lock after %1 s: no copy "
                                  "serves this session until the desktop client starts one again")
                       .arg(singletransfer::kEndingCopyGiveUpMs / 1000));
            *exitCode = 1;
            return false;
        }
    }
    // Another copy serves the client (or serves it again). Without a lock
    // at all, no copy could ever be kept out: say why and end.
    *exitCode = why.empty() ? 0 : 1;
    if (!why.empty())
        std::fprintf(stderr, "qor_singletransfer: %s\n", why.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const QStringList arguments = CommandLine::arguments(argc, argv);
    CommandLine::Arguments given = CommandLine::split(arguments);
    // Exactly the key, compared whole and case-sensitively.
    if (arguments != QStringList{singletransfer::kChannelKey})
        given.refuse(QStringLiteral("takes the one argument %1").arg(singletransfer::kChannelKey));
    const int usage = CommandLine::usageExit(given, "qor_singletransfer", kUsage);
    if (usage >= 0)
        return usage;
    int refused = 0;
    if (!takeLock(&refused))
        return refused;

    QCoreApplication app(argc, argv);

    // Never destroyed: the process ends from the worker's thread.
    QEventLoop loop;
    auto* channel = new qor_localserver(nullptr);
    channel->initial(singletransfer::kChannelKey);

    auto* program = new qor_singletransfer(channel);
    QObject::connect(program, &qor_singletransfer::sigAppQuit, &loop, &QEventLoop::quit);
    program->start();

    loop.exec();
    return 0;
}
