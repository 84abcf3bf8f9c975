// plugin_package_bench [--size-mib N] [--rounds R]: packs a scene of N MiB (1024 by
// default) through the plug-in's PackageScene and Run7z (packing and the
// listing that checks the archive), and the same file with the same 7z
// command run directly; prints both times and their ratio.
// Goal: the plug-in's path within 5% of the direct run.

#include "command_line.h"
#include "panel_state.h"
#include "peer_process.h"
#include "settings.h"
#include "submission.h"

#include "minwin_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

const char kUsage[] = "usage: plugin_package_bench [--size-mib N] [--rounds R]\n"
                      "Packs a scene of N MiB through the plug-in's PackageScene and Run7z, and the\n"
                      "same file with the same 7z command run directly; prints both times.\n"
                      "  --size-mib N   the scene's size (default 1024)\n"
                      "  --rounds R     rounds (default 2)\n"
                      "  -h, --help     show this text and do nothing\n";

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), {}, {"--size-mib", "--rounds"});
    if (!given.operands.isEmpty())
        given.refuse("unexpected " + given.operands.first());
    if (const int code = CommandLine::usageExit(given, "plugin_package_bench", kUsage); code >= 0)
        return code;
    const int sizeMib = given.value("--size-mib", "1024").toInt();
    const int rounds = std::max(1, given.value("--rounds", "2").toInt());
    QTemporaryDir dir;
    const QString data = dir.filePath("common/KEP Rendering");
    QDir().mkpath(data + "/7-Zip");
    QDir().mkpath(data + "/script");
    QDir().mkpath(dir.filePath("direct"));
    QFile wrapper(data + "/7-Zip/7z.exe");
    wrapper.open(QIODevice::WriteOnly);
    // The listing after packing is read back through a pipe: only "a" is quiet.
    wrapper.write("#!/bin/sh\n[ \"$1\" = l ] && exec 7z \"$@\"\nexec 7z \"$@\" > /dev/null\n");
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, dir.filePath("common").toStdString());

    // A scene of mixed content: half random, half repeated text.
    const QString scene = dir.filePath("scene.max");
    {
        QFile f(scene);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, 0);
        for (int i = 0; i < sizeMib; ++i) {
            if (i % 2) {
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            } else {
                block.fill('m');
            }
            if (f.write(block) != block.size()) {
                std::fprintf(stderr, "cannot write the scene\n");
                return 1;
            }
        }
    }
    std::printf("scene: %d MiB\n", sizeMib);

    PanelState &state = GetPanelState();
    auto pluginRun = [&]() {
        ClientConfig config;
        LoadClientConfig(state, config);
        const QString out = dir.filePath("plugin");
        config.compressDir = std::u16string(reinterpret_cast<const char16_t *>(out.utf16()), size_t(out.size()));
        config.scenePath = scene.toStdString(); // what the archive must hold
        ClientUserInfo user;
        std::string args;
        QElapsedTimer timer;
        timer.start();
        const bool packed = PackageScene(state, scene.toStdString(), args, u"", config, user)
                            && Run7z(state, std::string(), config);
        const double seconds = timer.nsecsElapsed() / 1e9;
        QFile::remove(QString::fromStdString(config.archivePath));
        return packed ? seconds : -1.0;
    };
    auto directRun = [&]() {
        QElapsedTimer timer;
        timer.start();
        PeerProcess direct;
        direct.setStandardOutputFile(QProcess::nullDevice());
        direct.start("7z", {"a", "-mx=3", "-mmt=2", "-t7z", "-sse", "-spd", dir.filePath("direct/scene.7z"), scene});
        direct.waitForFinished(-1);
        const double seconds = timer.nsecsElapsed() / 1e9;
        QFile::remove(dir.filePath("direct/scene.7z"));
        return direct.exitCode() == 0 ? seconds : -1.0;
    };
    // Untimed warm-up, then rounds that take turns going first; best of each.
    directRun();
    double pluginSeconds = 1e9, directSeconds = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const double a = round % 2 ? directRun() : pluginRun();
        const double b = round % 2 ? pluginRun() : directRun();
        const double p = round % 2 ? b : a, d = round % 2 ? a : b;
        if (p < 0 || d < 0) {
            std::fprintf(stderr, "packing failed\n");
            return 1;
        }
        pluginSeconds = std::min(pluginSeconds, p);
        directSeconds = std::min(directSeconds, d);
    }
    std::printf("plug-in (PackageScene + Run7z): %.2f s\n", pluginSeconds);
    std::printf("direct 7z:                      %.2f s\n", directSeconds);
    std::printf("ratio: %.3f (goal: at most 1.05)\n", pluginSeconds / directSeconds);
    return 0;
}
