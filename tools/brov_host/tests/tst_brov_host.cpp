// brov_host against brov_server on loopback: what its lines and summary say
// about files that were sent, and about files the server held already.
#include <brov_test_support.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

class TstBrovHost : public QObject
{
    Q_OBJECT

private slots:
    void secondPassSaysSkippedAndChangesAreSent();

private:
    QString runHost(quint16 port, const QString& folder, const QString& workDir, int& exitCode);
};

QString TstBrovHost::runHost(quint16 port, const QString& folder, const QString& workDir, int& exitCode)
{
    QProcess host;
    host.setWorkingDirectory(workDir);
    host.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host"),
        {"--server", QStringLiteral("127.0.0.1:%1").arg(port), "--remote", "/jobs", "--retries", "0", "--timeout", "90",
            "--quiet-progress", "upload", folder});
    if (!host.waitForFinished(120000)) {
        host.kill();
        host.waitForFinished();
    }
    exitCode = host.exitCode();
    return QString::fromUtf8(host.readAllStandardOutput());
}

void TstBrovHost::secondPassSaysSkippedAndChangesAreSent()
{
    QTemporaryDir dir;
    const QString mount = dir.filePath(QStringLiteral("mount"));
    const QString scene = dir.filePath(QStringLiteral("scene"));
    QVERIFY(QDir().mkpath(mount));
    QVERIFY(QDir().mkpath(scene));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/a.max"), 40000, 1));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/b.jpg"), 30000, 2));
    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--mount", mount, "--app", "render:render"}));

    int code = -1;
    QString out = runHost(server.port(), scene, dir.path(), code);
    QCOMPARE(code, 0);
    // Two files and the folder they go to.
    QVERIFY2(out.contains(QStringLiteral("summary finished=3 skipped, exists=0 failed=0")), qPrintable(out));

    out = runHost(server.port(), scene, dir.path(), code);
    QCOMPARE(code, 0);
    QCOMPARE(out.count(QStringLiteral("(skipped, exists)")), 2);
    QVERIFY2(out.contains(QStringLiteral("summary finished=1 skipped, exists=2 failed=0")), qPrintable(out));
    QVERIFY(out.contains(QStringLiteral("bytes=0 (skipped, exists)")));

    // A changed file of the same name and size is not silently kept: the
    // default verification compares sizes and times.
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/a.max"), 40000, 3));
    struct utimbuf times
    {
        1600000000, 1600000000
    };
    QCOMPARE(::utime(QFile::encodeName(scene + QStringLiteral("/a.max")).constData(), &times), 0);
    out = runHost(server.port(), scene, dir.path(), code);
    QCOMPARE(code, 0);
    QVERIFY2(out.contains(QStringLiteral("summary finished=2 skipped, exists=1 failed=0")), qPrintable(out));
    QVERIFY(
        BrovTest::sameContent(scene + QStringLiteral("/a.max"), mount + QStringLiteral("/render/jobs/scene/a.max")));
    QVERIFY(server.stop());
}

QTEST_GUILESS_MAIN(TstBrovHost)
#include "tst_brov_host.moc"
