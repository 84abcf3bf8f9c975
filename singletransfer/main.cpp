// qor_singletransfer PMCLIENT
//
// Started by the desktop client; takes upload requests over the local
// channel "PMCLIENT" and ends when the desktop client is gone (the program
// ends the process once the worker has saved the pending uploads). "-h" or
// "--help" prints the usage and does nothing; any other command line is
// refused with the usage and 2. Neither takes the lock, so a mistyped start
// never keeps the real one out.

#include "command_line.h"
#include "qor_singletransfer.h"
#include "qor_types.h"
#include "singletransfer_names.h"

#include "named_mutex.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <string>

namespace {

const char kUsage[] = "usage: qor_singletransfer PMCLIENT\n"
                      "The desktop client's background upload program: takes upload requests over the\n"
                      "local channel PMCLIENT and ends when the desktop client is gone.\n"
                      "  -h, --help   show this text and do nothing\n";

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
    std::string why;
    // A copy that is ending (its client quit just before this one's started)
    // is waited for: it lets the lock go once it has saved its uploads.
    if (!named_mutex::acquire(singletransfer::kInstanceLock, &why, singletransfer::kEndingCopyWaitMs)) {
        // Another copy runs: it serves the client. Without a lock at all,
        // no copy could ever be kept out: say why and end.
        if (why.empty())
            return 0;
        std::fprintf(stderr, "qor_singletransfer: %s\n", why.c_str());
        return 1;
    }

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
