// Every program built here answers -h and --help with its usage and does
// nothing else: exit code 0, the usage on standard output, nothing on
// standard error, nothing written in its working folder, TMPDIR or HOME, no
// process left behind. An option it does not take is refused the same way
// by every one: exit code 2 (a failed run is 1), the reason on standard
// error, nothing done. It runs without a display, and with standard input
// closed. The table of programs comes from the build (every executable that
// is not a test).
#include "peer_process.h"

#include <QtTest>

#include <signal.h>

#include <algorithm>

namespace {

struct Program
{
    const char* name;
    const char* path;
};

const Program kPrograms[] = {
#include "built_programs.inc"
};

QStringList entriesBelow(const QString& folder)
{
    QStringList out;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

class TestProgramHelp : public QObject
{
    Q_OBJECT

private slots:
    void usage_data();
    void usage();
};

void TestProgramHelp::usage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("option");
    for (const Program& program : kPrograms) {
        for (const char* option : {"-h", "--help", "--no-such-option"})
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(program.name, option)))
                << QString::fromUtf8(program.name) << QString::fromUtf8(program.path) << QString::fromLatin1(option);
    }
}

void TestProgramHelp::usage()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QString, option);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const char* folder : {"work", "tmp", "home"})
        QVERIFY(QDir(root.path()).mkdir(QString::fromLatin1(folder)));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
             "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        environment.remove(QString::fromLatin1(variable));
    // A refusal may come once the program's window system is up (Qt takes
    // its own options first): one that draws nowhere.
    if (option.startsWith(QLatin1String("--no-")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(root.filePath(QStringLiteral("work")));
    program.start(path, {option});
    program.closeWriteChannel();
    const bool ended = program.waitForFinished(60000);
    if (!ended) {
        program.kill();
        program.waitForFinished(10000);
    }
    const QMap<qint64, QString> left = ProcessesBelow(root.path());
    for (const qint64 pid : left.keys())
        ::kill(pid_t(pid), SIGKILL); // whatever the outcome, nothing of it stays
    QVERIFY2(ended, "still running after 60 s");
    const QByteArray out = program.readAllStandardOutput();
    const QByteArray errors = program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    if (option.startsWith(QLatin1String("--no-"))) {
        QVERIFY2(program.exitCode() == 2,
            qPrintable(QStringLiteral("exit code %1: %2").arg(program.exitCode()).arg(QString::fromUtf8(errors))));
        QVERIFY(!errors.isEmpty());
    } else {
        QVERIFY2(program.exitCode() == 0, errors.constData());
        QVERIFY2(out.toLower().contains("usage:") && out.contains(name.toUtf8()), out.constData());
        QCOMPARE(errors, QByteArray());
    }
    QStringList entries = entriesBelow(root.path());
    // Qt's own runtime folder, made as its window system comes up.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                      [](const QString& entry) { return entry.startsWith(QLatin1String("tmp/runtime-")); }),
        entries.end());
    QCOMPARE(entries, QStringList({"home", "tmp", "work"}));
    QCOMPARE(left.values(), QStringList());
}

QTEST_GUILESS_MAIN(TestProgramHelp)
#include "tst_program_help.moc"
