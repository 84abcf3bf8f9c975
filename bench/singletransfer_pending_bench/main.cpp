// singletransfer_pending_bench [--entries N]: the background upload program
// (qor_singletransfer beside this program) in an application folder of its
// own, with a saved pending list (ret.json) of N entries (100,000 by
// default). Three runs, each timed from the moment the desktop client (a copy
// of sleep(1) under a name of this run's own) ends to the program's exit:
//   reference   no saved list;
//   early quit  the client ends as soon as the program has started, while
//               the list is still being queued;
//   late quit   the client ends once the whole list has been queued (the
//               time that took is printed too).
//   burst       once the whole list has been queued, 20 requests in one
//               burst, the client killed 0.2 s later and a new one started
//               0.05 s after that, with a new copy of the program and a
//               request of its own at once (the client's restart): the old
//               copy's end is timed, and the new copy's start after it.
// The program watches the client's processes and notices the end as it
// happens; early, the list is still being parsed, and the program ends
// without waiting for it. After each run the saved list is compared with the
// one written before: every entry, in order (with the burst's after it, and
// the restarted client's request when its sender was told it was taken).

#include <command_line.h>
#include "peer_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <cstdio>

namespace {

constexpr qint64 kWaitLimitMs = 30 * 60 * 1000;

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

QByteArray savedList(int entries)
{
    QJsonArray files;
    for (int i = 0; i < entries; ++i)
        files.append(QJsonObject{{QStringLiteral("src"), QStringLiteral("/scenes/job%1").arg(i / 100)},
            {QStringLiteral("dest"), QStringLiteral("/bench")},
            {QStringLiteral("name"), QStringLiteral("result_%1.json").arg(i)}});
    return QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Indented);
}

// The entries of a saved list as "src|dest|name" lines, in order.
QStringList entriesOf(const QByteArray& json)
{
    QStringList out;
    const QJsonArray files = QJsonDocument::fromJson(json).object().value(QStringLiteral("files")).toArray();
    for (const QJsonValue& value : files) {
        const QJsonObject o = value.toObject();
        out << o.value(QStringLiteral("src")).toString() + QLatin1Char('|') + o.value(QStringLiteral("dest")).toString()
                + QLatin1Char('|') + o.value(QStringLiteral("name")).toString();
    }
    return out;
}

// A UDP port nobody listens on: the uploads fail instead of reaching a farm.
QString unusedPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::LocalHost), 0) ? QString::number(probe.localPort()) : QString();
}

class Bench
{
public:
    bool prepare()
    {
        const QString bin = QCoreApplication::applicationDirPath();
        m_app = m_root.filePath(QStringLiteral("app"));
        const QString port = unusedPort();
        if (!m_root.isValid() || !m_runtime.isValid() || port.isEmpty()
            || !QDir().mkpath(m_app + QStringLiteral("/data"))
            || !QFile::copy(bin + QStringLiteral("/qor_singletransfer"), m_app + QStringLiteral("/qor_singletransfer"))
            || !QFile::link(bin + QStringLiteral("/libbrov_2_0_0.so"), m_app + QStringLiteral("/libbrov_2_0_0.so"))
            || !QFile::copy(bin + QStringLiteral("/brov_c.log4cpp.properties"),
                m_app + QStringLiteral("/brov_c.log4cpp.properties"))
            || !QFile::copy(QStringLiteral("/bin/sleep"), clientPath()))
            return false;
        QSettings ini(m_app + QStringLiteral("/data/qor_default.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("qor.web/current-server"), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("qor.web/current-user"), QStringLiteral("bench"));
        ini.sync();
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        m_env.insert(QStringLiteral("QOR_CLIENT_PROGRAM_FOR_TEST"), clientName());
        m_env.insert(QStringLiteral("QOR_TRANSFER_HOST_PATTERN_FOR_TEST"), QStringLiteral("%1"));
        m_env.insert(QStringLiteral("QOR_TRANSFER_PORT_FOR_TEST"), port);
        return ini.status() == QSettings::NoError;
    }

    // One run; false when the program did not end or lost entries.
    bool run(const char* label, const QByteArray& saved, bool waitForLoad, int entries)
    {
        QDir(m_app + QStringLiteral("/log")).removeRecursively();
        QFile::remove(retJson());
        if (!saved.isEmpty() && !writeFile(retJson(), saved))
            return fail(label, "cannot write ret.json");

        PeerProcess client;
        client.start(clientPath(), {QStringLiteral("3600")});
        if (!client.waitForStarted(30000))
            return fail(label, "the client stand-in did not start");
        PeerProcess program;
        QElapsedTimer clock;
        clock.start();
        startProgram(program);
        if (!program.waitForStarted(30000))
            return fail(label, "the program did not start");

        const QString loaded = QStringLiteral("[Pending] %1 of %1 queued").arg(entries);
        if (!waitForLog(QStringLiteral("[Start]"), clock))
            return fail(label, "no [Start] in the log");
        if (waitForLoad) {
            if (!waitForLog(loaded, clock))
                return fail(label, "the list was not queued");
            std::printf("%-12s queued %d entries %.2f s after the start\n", label, entries, clock.nsecsElapsed() / 1e9);
        }

        client.kill();
        client.waitForFinished(30000);
        QElapsedTimer exit;
        exit.start();
        if (!program.waitForFinished(int(kWaitLimitMs))) {
            program.kill();
            program.waitForFinished(30000);
            return fail(label, "the program did not end");
        }
        const double seconds = exit.nsecsElapsed() / 1e9;
        if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
            return fail(label, "the program did not end with 0");
        const QStringList before = entriesOf(saved);
        const QStringList after = entriesOf(readAll(retJson()));
        std::printf("%-12s exit %.2f s after the client ended (%d entries saved; %s)\n", label, seconds,
            int(after.size()), qPrintable(queuedLine()));
        if (after != before)
            return fail(label, "the saved list differs from the one written before");
        return true;
    }

    // The burst run; false when a copy did not end or an entry is missing.
    bool burst(const QByteArray& saved, int entries)
    {
        const char* label = "burst";
        QDir(m_app + QStringLiteral("/log")).removeRecursively();
        QFile::remove(retJson());
        if (!writeFile(retJson(), saved))
            return fail(label, "cannot write ret.json");
        PeerProcess client;
        client.start(clientPath(), {QStringLiteral("3600")});
        PeerProcess program;
        startProgram(program);
        QElapsedTimer clock;
        clock.start();
        if (!client.waitForStarted(30000) || !program.waitForStarted(30000)
            || !waitForLog(QStringLiteral("[Pending] %1 of %1 queued").arg(entries), clock))
            return fail(label, "the list was not queued");
        QStringList requests;
        for (int i = 0; i < 20; ++i)
            requests << request(QStringLiteral("burst_%1.json").arg(i));
        if (send(requests) != 0)
            return fail(label, "the burst was refused");
        QThread::msleep(200);
        client.kill();
        client.waitForFinished(30000);
        QElapsedTimer ended;
        ended.start();
        QThread::msleep(50);
        PeerProcess next;
        next.start(clientPath(), {QStringLiteral("3600")});
        PeerProcess fresh;
        startProgram(fresh);
        const int restarted = send({request(QStringLiteral("restart.json"))});
        if (!next.waitForStarted(30000) || !fresh.waitForStarted(30000))
            return fail(label, "the restarted client or its copy did not start");
        if (!program.waitForFinished(int(kWaitLimitMs)))
            return fail(label, "the old copy did not end");
        const double oldEnd = ended.nsecsElapsed() / 1e9;
        QElapsedTimer serving;
        serving.start();
        while (log().count(QStringLiteral("[Start]")) < 2 && fresh.state() == QProcess::Running
               && serving.elapsed() < kWaitLimitMs)
            QThread::msleep(20);
        if (log().count(QStringLiteral("[Start]")) < 2)
            return fail(label, "the new copy did not start serving");
        const double freshStart = ended.nsecsElapsed() / 1e9;
        std::printf("%-12s old copy exit %.2f s after its client ended; the new copy serves %.2f s after; "
                    "the restarted client's request %s\n",
            label, oldEnd, freshStart, restarted == 0 ? "taken" : "refused (its sender was told)");
        next.kill();
        next.waitForFinished(30000);
        if (!fresh.waitForFinished(int(kWaitLimitMs)) || fresh.exitCode() != 0)
            return fail(label, "the new copy did not end with 0");
        QStringList expected = entriesOf(saved);
        for (int i = 0; i < 20; ++i)
            expected << QStringLiteral("/bench/burst|/bench|burst_%1.json").arg(i);
        if (restarted == 0)
            expected << QStringLiteral("/bench/burst|/bench|restart.json");
        if (entriesOf(readAll(retJson())) != expected)
            return fail(label, "the saved list is not the one written before with the requests after it");
        return true;
    }

private:
    void startProgram(PeerProcess& program) const
    {
        program.setProcessEnvironment(m_env);
        program.setStandardOutputFile(QProcess::nullDevice());
        program.setStandardErrorFile(QProcess::nullDevice());
        program.start(m_app + QStringLiteral("/qor_singletransfer"), {QStringLiteral("PMCLIENT")});
    }
    static QString request(const QString& name)
    {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), 0},
                                                   {QStringLiteral("data"),
                                                       QJsonObject{{QStringLiteral("name"), name},
                                                           {QStringLiteral("src"), QStringLiteral("/bench/burst")}}}})
                                     .toJson(QJsonDocument::Compact));
    }
    // qor_localsend's exit code for the requests, sent in one go.
    int send(const QStringList& requests) const
    {
        QProcess sender;
        sender.setProcessEnvironment(m_env);
        sender.setStandardOutputFile(QProcess::nullDevice());
        sender.setStandardErrorFile(QProcess::nullDevice());
        sender.start(QCoreApplication::applicationDirPath() + QStringLiteral("/qor_localsend"),
            QStringList{QStringLiteral("--installation"), m_app} + requests);
        if (!sender.waitForFinished(60000))
            return -1;
        return sender.exitStatus() == QProcess::NormalExit ? sender.exitCode() : -1;
    }

    // The program waits for the client of its own installation only.
    QString clientPath() const { return m_app + QLatin1Char('/') + clientName(); }
    static QString clientName()
    {
        return QStringLiteral("qor_render_farm_bench_%1").arg(QCoreApplication::applicationPid());
    }
    QString retJson() const { return m_app + QStringLiteral("/ret.json"); }
    QString log() const { return QString::fromUtf8(readAll(m_app + QStringLiteral("/log/retUpload.log"))); }

    // How much of the list was queued before the quit, as the program logged it.
    QString queuedLine() const
    {
        const QString text = log();
        const int at = text.indexOf(QLatin1String("[Pending] "));
        return at < 0 ? QStringLiteral("no [Pending] line")
                      : text.mid(at, text.indexOf(QLatin1Char('\n'), at) - at).trimmed();
    }

    bool waitForLog(const QString& line, const QElapsedTimer& clock) const
    {
        while (!log().contains(line)) {
            if (clock.elapsed() > kWaitLimitMs)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    static bool fail(const char* label, const char* why)
    {
        std::fprintf(stderr, "singletransfer_pending_bench: %s: %s\n", label, why);
        return false;
    }

    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/st-pending-bench-XXXXXX")};
    // The local channel (the one-copy lock lives in the installation, m_app).
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/st-pending-bench-run-XXXXXX")};
    QString m_app;
    QProcessEnvironment m_env;
};

} // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as soon as it is known
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("entries"), QStringLiteral("Saved pending entries (default 100000)."),
        QStringLiteral("n"), QStringLiteral("100000")});
    parser.addHelpOption();
    CommandLine::process(parser, app.arguments());
    const int entries = parser.value(QStringLiteral("entries")).toInt();
    if (entries <= 0) {
        std::fprintf(stderr, "singletransfer_pending_bench: --entries wants a positive number\n");
        return 1;
    }

    Bench bench;
    if (!bench.prepare()) {
        std::fprintf(stderr, "singletransfer_pending_bench: cannot prepare the application folder\n");
        return 1;
    }
    const QByteArray saved = savedList(entries);
    std::printf("saved entries: %d (ret.json %.1f MB)\n", entries, saved.size() / 1e6);
    const bool ok = bench.run("reference", QByteArray(), false, 0) && bench.run("early quit", saved, false, entries)
        && bench.run("late quit", saved, true, entries) && bench.burst(saved, entries);
    return ok ? 0 : 1;
}
