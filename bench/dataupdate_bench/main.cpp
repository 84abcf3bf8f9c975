// dataupdate_bench [--rows N]: builds a download database of N file rows
// (1,000,000 by default) in a "test" folder of a scratch data root, runs the
// upgrader's test step over it, then the same rewrite by a Python sqlite3
// script (executemany in one transaction) on a copy made before, and prints
// both times and their ratio. Goal: the test step at least as fast.

#include <command_line.h>
#include "peer_process.h"
#include "qor_dataupdate.h"
#include "qor_types.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

bool buildDatabase(const QString& path, qint64 rows)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            ok = query.exec(QStringLiteral("create table tb_files(id INTEGER PRIMARY KEY, TaskUId TEXT, "
                                           "FileId TEXT, Name TEXT, Size INTEGER)"))
                && query.exec(QStringLiteral(
                                  "with recursive c(x) as (select 1 union all select x + 1 from c where x < %1) "
                                  "insert into tb_files select x, 'task' || (x / 100), 'file' || x, "
                                  "'scene/part_' || x || '.max', x * 1024 from c")
                                  .arg(rows));
            if (!ok)
                std::fprintf(stderr, "dataupdate_bench: %s\n", qPrintable(query.lastError().text()));
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("rows"), QStringLiteral("File rows (default 1000000)."), QStringLiteral("n"),
                      QStringLiteral("1000000")});
    parser.addHelpOption();
    CommandLine::process(parser, app.arguments());
    const qint64 rows = parser.value(QStringLiteral("rows")).toLongLong();
    if (rows <= 0) {
        std::fprintf(stderr, "dataupdate_bench: --rows wants a positive number\n");
        return 1;
    }

    // The step takes the first download database whose path holds "test".
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/du-bench-XXXXXX"));
    if (!scratch.isValid() || !QDir().mkpath(scratch.filePath(QStringLiteral("root/data/test")))) {
        std::fprintf(stderr, "dataupdate_bench: no scratch folder\n");
        return 1;
    }
    const QString database = scratch.filePath(QStringLiteral("root/data/test/pm4_download.db"));
    const QString copy = scratch.filePath(QStringLiteral("python.db"));
    if (!buildDatabase(database, rows) || !QFile::copy(database, copy)) {
        std::fprintf(stderr, "dataupdate_bench: cannot build the database\n");
        return 1;
    }
    std::printf("rows: %lld\n", static_cast<long long>(rows));

    qor_types::SetAppLocalRootPathForTest(scratch.filePath(QStringLiteral("root")));
    // The step's debug output (one line a batch) is not part of the figure.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QElapsedTimer clock;
    clock.start();
    qor_dataupdate().test();
    const double ours = clock.nsecsElapsed() / 1e9;
    qInstallMessageHandler(nullptr);
    std::printf("test step: %.3f s\n", ours);

    PeerProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(QOR_BENCH_SCRIPT), copy});
    if (!python.waitForFinished(-1) || python.exitCode() != 0) {
        std::fprintf(stderr, "dataupdate_bench: the python script failed: %s\n",
                     python.readAllStandardError().constData());
        return 1;
    }
    bool ok = false;
    const double script = python.readAllStandardOutput().trimmed().toDouble(&ok);
    if (!ok || script <= 0) {
        std::fprintf(stderr, "dataupdate_bench: no time from the python script\n");
        return 1;
    }
    std::printf("python executemany: %.3f s\n", script);
    std::printf("ratio (test step / python): %.2f\n", ours / script);
    return 0;
}
