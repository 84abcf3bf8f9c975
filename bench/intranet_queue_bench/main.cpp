// Pushes N scene states of N different scenes (then a last message) from
// tests/fake_intranet_server.py to a QORIntranetClient whose queue is not
// worked off meanwhile, and prints the time and the processor time until the
// last push is queued. Beside it, the same texts go through the queue's
// earlier way, which searched every queued text for the scene id in quotes.
//
//   intranet_queue_bench [--pushes N]

#include <command_line.h>
#include "HttpTestSupport.h"
#include "IntranetTestSupport.h"
#include "QORIntranetClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>
#include <list>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// As fake_intranet_server.py writes scene i of a burst.
QString sceneText(int i)
{
    const QJsonObject data{{"sceneid", QString("B%1").arg(i)}, {"jobid", QString("j%1").arg(i)},
                           {"status", i}, {"process", QString::number(i)}, {"outputdir", ""}};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"action", 0}, {"data", data}}).toJson(QJsonDocument::Compact));
}

// The earlier queue: each scene state looked for in every queued text.
void earlierQueue(const QStringList& texts)
{
    std::list<QString> queue;
    for (const QString& text : texts) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString quoted = "\"" + message.value("data").toObject().value("sceneid").toString() + "\"";
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->contains(quoted)) {
                queue.erase(it);
                break;
            }
        }
        queue.push_back(text);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    dropDebugMessages();
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"pushes", "scene states pushed (default 20000)", "N", "20000"});
    CommandLine::process(parser, app.arguments());
    const int pushes = parser.value("pushes").toInt();

    ScriptPeer server;
    if (!server.start("fake_intranet_server.py", {})) {
        std::fprintf(stderr, "cannot start the fake server\n");
        return 1;
    }
    const QString port = server.waitFor("listening ");
    QORIntranetClient::Timing timing;
    timing.queue = 3600000;   // nothing leaves the queue while it fills
    QORIntranetClient::SetTimingForTest(timing);
    QORIntranetClient::SetClientIdProviderForTest([] { return QString("AA:BB:CC:DD:EE:FF"); });
    QORIntranetClient client("bench", "ws://127.0.0.1:" + port, "SC");
    client.onInit();
    if (server.waitFor("connect ").isNull()) {
        std::fprintf(stderr, "the client did not connect\n");
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = cpuSeconds();
    server.send(QString("burst %1 B").arg(pushes));
    server.send(R"(send {"action":6,"data":{"comppath":"end"}})");
    int queued = 0;
    while (timer.elapsed() < 600000) {
        const QStringList texts = client.queuedForTest();
        queued = texts.size();
        if (!texts.isEmpty() && texts.last().contains("\"end\""))
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    const double seconds = timer.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%d pushes queued (%d texts)  %7.2f s, processor %7.2f s (this process)\n",
                pushes, queued, seconds, cpu);

    QStringList texts;
    for (int i = 0; i < pushes; ++i)
        texts << sceneText(i);
    const double earlierBefore = cpuSeconds();
    earlierQueue(texts);
    std::printf("earlier queue, same texts          processor %7.2f s\n", cpuSeconds() - earlierBefore);
    return 0;
}
