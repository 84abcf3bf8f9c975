// The probe tool against a local HTTP peer: what it prints and returns.

#include "TestPeer.h"
#include "WebClientTestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Runs the built webclient_probe binary, found next to the test, as a child process against a
// TestPeer that serves the files of m_dir.
class TestWebClientProbe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void probe_data();
    void probe();
    void killedDownloadLeavesNoPart_data();
    void killedDownloadLeavesNoPart();

private:
    QTemporaryDir m_dir;
    TestPeer m_peer;
    QByteArray m_data;
};

// data.bin holds 200000 random bytes to compare downloads against; long.bin is 32 << 20 = 33554432
// bytes, large enough that a slow download of it can be killed part-way.
void TestWebClientProbe::initTestCase()
{
    clearProxyEnvironment();
    m_data = randomBytes(200000);
    QVERIFY(writeFile(m_dir.filePath("data.bin"), m_data));
    QVERIFY(writeFile(m_dir.filePath("long.bin"), QByteArray(32 << 20, 'l')));
    QVERIFY2(m_peer.start(m_dir.path()), qPrintable(m_peer.error()));
}

void TestWebClientProbe::cleanupTestCase()
{
    m_peer.stop();
}

// Each row's lines must appear in standard output in the given order, each as a substring;
// writesData asks whether out.bin equals data.bin afterwards.
void TestWebClientProbe::probe_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");   // printed, in this order
    QTest::addColumn<bool>("writesData");     // -o holds data.bin afterwards
    const QString file = m_peer.url("/file/data.bin");
    QTest::newRow("wininet post") << QStringList{"-m", "post", "-d", "a=1", m_peer.url("/echo")} << 0
                                  << QStringList{"result: true", "http code: 200", "error: 0 (no error)"}
                                  << false;
    // Only this prefix is matched, so any done count passes.
    QTest::newRow("winhttp file") << QStringList{"-t", "winhttp", "-m", "file", "--progress", file} << 0
                                  << QStringList{"progress: state 0 total 200000 done", "result: true"}
                                  << true;
    QTest::newRow("socket memory") << QStringList{"-t", "socket", "-m", "memory", file} << 0
                                   << QStringList{"result: true", "bytes: 200000"} << true;
    QTest::newRow("404") << QStringList{"-t", "wininet", m_peer.url("/status/404")} << 1
                         << QStringList{"result: false", "http code: 404",
                                        "error: 5 (the server answered 404)"}
                         << false;
    // A bad transport exits 2, so no status lines are expected.
    QTest::newRow("unknown transport") << QStringList{"-t", "carrier-pigeon", file} << 2
                                       << QStringList{} << false;
}

// Every row gets "-o out.bin" put in front of its arguments, so bodies go to that file rather than
// to standard output; the file is removed first so a file left by an earlier row cannot satisfy
// writesData.
void TestWebClientProbe::probe()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    QFETCH(bool, writesData);
    const QString output = m_dir.filePath("out.bin");
    QFile::remove(output);
    QProcess probe;
    probe.start(QCoreApplication::applicationDirPath() + "/webclient_probe",
                QStringList{"-o", output} + arguments);
    QVERIFY(probe.waitForFinished(20000));
    QCOMPARE(probe.exitCode(), exitCode);
    const QString printed = QString::fromUtf8(probe.readAllStandardOutput());
    int from = 0;
    // from moves past each match, so a line that is printed earlier than the one before it fails
    // the check.
    for (const QString &line : lines) {
        const int at = printed.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(line + " not in:\n" + printed));
        from = at + line.size();
    }
    if (writesData)
        QVERIFY(readFile(output) == m_data);
}

void TestWebClientProbe::killedDownloadLeavesNoPart_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("socket") << "socket";
    QTest::newRow("wininet") << "wininet";
    QTest::newRow("winhttp") << "winhttp";
}

// The test expects a killed download to leave only its part file, and a later download to the same
// target to leave only the finished f.bin.
void TestWebClientProbe::killedDownloadLeavesNoPart()
{
    QFETCH(QString, transport);
    // Each transport gets its own fresh folder, so files left by other rows are not counted.
    QTemporaryDir out(m_dir.filePath("XXXXXX"));
    const QString target = out.filePath("f.bin");
    const QString probePath = QCoreApplication::applicationDirPath() + "/webclient_probe";
    QProcess killed;
    killed.start(probePath, {"-t", transport, "-m", "file", "-o", target, m_peer.url("/slow/long.bin")});
    QVERIFY(killed.waitForStarted(20000));
    // Killed once its part file holds bytes.
    QFileInfoList parts;
    // Polls every 10 ms for up to 2000 rounds (about 20 s) until a part file exists and holds
    // bytes; Hidden also lists part files that are hidden.
    for (int i = 0; i < 2000 && (parts.isEmpty() || parts.first().size() == 0); ++i) {
        QTest::qWait(10);
        parts = QDir(out.path()).entryInfoList({"f.bin.*.part"}, QDir::Files | QDir::Hidden);
    }
    QVERIFY(!parts.isEmpty() && parts.first().size() > 0);
    killed.kill();
    QVERIFY(killed.waitForFinished(20000));
    // Exactly one file is there: the part file, since f.bin has not been made yet.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    QProcess again;
    again.start(probePath, {"-t", transport, "-m", "file", "-o", target, m_peer.url("/file/data.bin")});
    QVERIFY(again.waitForFinished(20000));
    QCOMPARE(again.exitCode(), 0);
    QVERIFY(readFile(target) == m_data);
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"f.bin"});
}

QTEST_GUILESS_MAIN(TestWebClientProbe)
#include "tst_webclient_probe.moc"
