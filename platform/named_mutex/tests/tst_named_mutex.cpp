#include "named_mutex.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Each case runs in a child process of its own (fork), since a taken lock
// stays taken until the process ends. The lock files land beside this test
// program, its installation.
class TestNamedMutex : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;
    QStringList m_names;   // lock names used here, removed at the end

    // Runs fn in a forked child; returns its exit status.
    template <typename Fn>
    static int inChild(Fn fn)
    {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(fn() ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    QString lockFile(const QString& name)
    {
        m_names << name;
        return QStringLiteral("%1/.%2-%3.lock").arg(QCoreApplication::applicationDirPath(), name).arg(getuid());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }
    void cleanupTestCase()
    {
        // lockFile() records the name again: walk a copy.
        const QStringList names = m_names;
        for (const QString& name : names)
            QFile::remove(lockFile(name));
    }

    void lockFolderIsTheInstallation()
    {
        QCOMPARE(QString::fromStdString(named_mutex::lockFolder()), QCoreApplication::applicationDirPath());
    }

    // A second taker fails while the holder lives, whatever its environment
    // (another session's runtime folder and temporary folder).
    void holderBlocksOthersUntilItEnds_data()
    {
        QTest::addColumn<QByteArray>("runtime");   // "-": unset
        QTest::addColumn<QByteArray>("tmpdir");
        QTest::newRow("same environment") << QByteArray() << QByteArray();
        QTest::newRow("another runtime folder and TMPDIR") << QByteArray("other") << QByteArray("other");
        QTest::newRow("no runtime folder") << QByteArray("-") << QByteArray();
    }
    void holderBlocksOthersUntilItEnds()
    {
        QFETCH(QByteArray, runtime);
        QFETCH(QByteArray, tmpdir);
        QTemporaryDir other;
        QFile::setPermissions(other.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto environment = [&] {
            if (runtime == "-")
                unsetenv("XDG_RUNTIME_DIR");
            else if (!runtime.isEmpty())
                qputenv("XDG_RUNTIME_DIR", other.path().toLocal8Bit());
            if (!tmpdir.isEmpty())
                qputenv("TMPDIR", other.path().toLocal8Bit());
        };
        const QString file = lockFile(QStringLiteral("transfer"));
        int pipefd[2];
        QVERIFY(pipe(pipefd) == 0);
        const pid_t holder = fork();
        if (holder == 0) {
            // Ends with the test, also when a check fails before the kill.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char ok = named_mutex::acquire("transfer") ? '1' : '0';
            (void)!write(pipefd[1], &ok, 1);
            pause();
            _exit(0);
        }
        char ok = 0;
        QCOMPARE(read(pipefd[0], &ok, 1), ssize_t(1));
        QCOMPARE(ok, '1');
        QCOMPARE(inChild([&] { environment(); return named_mutex::acquire("transfer"); }), 1);
        QCOMPARE(inChild([&] { environment(); return named_mutex::acquire("other"); }), 0);
        lockFile(QStringLiteral("other"));

        // A killed holder leaves its file behind but not its lock.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        QVERIFY(QFile::exists(file));
        QCOMPARE(QFileInfo(file).permissions() & 0x0077, QFile::Permissions());
        QCOMPARE(inChild([&] { environment(); return named_mutex::acquire("transfer"); }), 0);
        close(pipefd[0]);
        close(pipefd[1]);
    }

    // A taker that may wait gets the lock of a holder that is ending as soon
    // as that one has gone; a holder still serving, or serving again, is
    // not waited for; a holder still ending when the wait is over is said so.
    void takerWaitsForAnEndingHolder_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<int>("taker");   // the taker's exit status: 0 taken, 1 not, 2 not and still ending
        QTest::newRow("holder ending") << "ending" << 60000 << 0;
        QTest::newRow("holder serving") << "serving" << 60000 << 1;
        QTest::newRow("holder ending past the wait") << "ending long" << 300 << 2;
        QTest::newRow("holder serving again") << "serving again" << 60000 << 1;
    }
    void takerWaitsForAnEndingHolder()
    {
        QFETCH(QString, holder);
        QFETCH(int, waitMs);
        QFETCH(int, taker);
        lockFile(QStringLiteral("ending"));
        int pipefd[2];
        QVERIFY(pipe(pipefd) == 0);
        const pid_t held = fork();
        if (held == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char ok = named_mutex::acquire("ending") ? '1' : '0';
            if (holder != QLatin1String("serving"))
                named_mutex::ending("ending");
            (void)!write(pipefd[1], &ok, 1);
            if (holder == QLatin1String("serving again")) {
                usleep(300 * 1000);
                named_mutex::serving("ending");
            }
            // Still ending a while after the taker came.
            usleep(holder == QLatin1String("ending") ? 500 * 1000 : 60 * 1000 * 1000);
            _exit(0);
        }
        char ok = 0;
        QCOMPARE(read(pipefd[0], &ok, 1), ssize_t(1));
        QCOMPARE(ok, '1');
        const pid_t taking = fork();
        if (taking == 0) {
            bool stillEnding = false;
            const bool taken = named_mutex::acquire("ending", nullptr, waitMs, &stillEnding);
            _exit(taken ? 0 : stillEnding ? 2 : 1);
        }
        int status = 0;
        QCOMPARE(waitpid(taking, &status, 0), taking);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), taker);
        kill(held, SIGKILL);
        waitpid(held, nullptr, 0);
        close(pipefd[0]);
        close(pipefd[1]);
    }

    void sameProcessTwiceFails()
    {
        lockFile(QStringLiteral("twice"));
        QCOMPARE(inChild([] { return named_mutex::acquire("twice") && !named_mutex::acquire("twice"); }), 0);
    }

    void badNames()
    {
        QCOMPARE(inChild([] { return named_mutex::acquire(""); }), 1);
        QCOMPARE(inChild([] { return named_mutex::acquire("../x"); }), 1);
    }

    // A link planted under the lock file's name is replaced, never followed;
    // a lock file of another user is not taken.
    void plantedLockFiles()
    {
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.close();
        const QString linked = lockFile(QStringLiteral("linked"));
        QFile::remove(linked);
        QVERIFY(QFile::link(target, linked));
        QCOMPARE(inChild([] { return named_mutex::acquire("linked"); }), 0);
        QVERIFY(!QFileInfo(linked).isSymLink());
        QVERIFY(QFileInfo(linked).isFile());

        if (getuid() != 0)
            return;
        const QString foreign = lockFile(QStringLiteral("foreign"));
        QFile f(foreign);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        QCOMPARE(inChild([] { return named_mutex::acquire("foreign"); }), 1);
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "tst_named_mutex.moc"
