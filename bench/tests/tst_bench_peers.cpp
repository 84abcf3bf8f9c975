// A benchmark's peers end with it: brov_small_files_bench killed while lftp
// mirrors to its vsftpd leaves neither vsftpd nor lftp nor brov_server
// behind, whatever signal ended it. Needs root (vsftpd), vsftpd and lftp.
#include "peer_process.h"

#include <QtTest>

#include <signal.h>
#include <unistd.h>

class TestBenchPeers : public QObject
{
    Q_OBJECT

private slots:
    void killedDuringMirror_data();
    void killedDuringMirror();
};

void TestBenchPeers::killedDuringMirror_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGKILL") << int(SIGKILL);
}

void TestBenchPeers::killedDuringMirror()
{
    QFETCH(int, signal);
    if (::geteuid() != 0)
        QSKIP("vsftpd needs root");
    if (!QFileInfo(QStringLiteral("/usr/sbin/vsftpd")).isExecutable()
        || QStandardPaths::findExecutable("lftp").isEmpty())
        QSKIP("vsftpd or lftp is not installed");
    QTemporaryDir tmp; // the benchmark's TMPDIR: its files, vsftpd's configuration
    QVERIFY(tmp.isValid());
    QProcess bench;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tmp.path());
    bench.setProcessEnvironment(environment);
    bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bench.start(QStringLiteral(QOR_BINARY_DIR "/bin/brov_small_files_bench"),
        {QStringLiteral("--nested"), QStringLiteral("200"), QStringLiteral("--flat"), QStringLiteral("200"),
            QStringLiteral("--kib"), QStringLiteral("1"), QStringLiteral("--sessions"), QStringLiteral("1")});
    QVERIFY(bench.waitForStarted(30000));
    // Held still once lftp mirrors: vsftpd runs then, and the benchmark
    // cannot get to stopping it before the signal.
    bool mirroring = false;
    for (int i = 0; i < 6000 && !mirroring && bench.state() == QProcess::Running; ++i) {
        mirroring = ProcessesBelow(tmp.path()).values().contains(QStringLiteral("lftp"));
        if (!mirroring)
            QThread::msleep(10);
    }
    if (mirroring)
        ::kill(pid_t(bench.processId()), SIGSTOP);
    const QMap<qint64, QString> running = ProcessesBelow(tmp.path());
    ::kill(pid_t(bench.processId()), signal);
    ::kill(pid_t(bench.processId()), SIGCONT);
    QVERIFY(bench.waitForFinished(30000));
    QMap<qint64, QString> left = ProcessesBelow(tmp.path());
    for (int i = 0; i < 500 && !left.isEmpty(); ++i) {
        QThread::msleep(20);
        left = ProcessesBelow(tmp.path());
    }
    for (const qint64 pid : left.keys())
        ::kill(pid_t(pid), SIGKILL); // whatever the outcome, nothing of it stays
    QVERIFY2(mirroring, "lftp never ran");
    QVERIFY2(running.values().contains(QStringLiteral("vsftpd")), "vsftpd was not running when the signal came");
    QCOMPARE(bench.exitStatus(), QProcess::CrashExit);
    QCOMPARE(left.values(), QStringList());
}

QTEST_GUILESS_MAIN(TestBenchPeers)
#include "tst_bench_peers.moc"
