#include "named_mutex.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Each case runs in a child process of its own (fork), since a taken lock
// stays taken until the process ends.
class TestNamedMutex : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;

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

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }

    void holderBlocksOthersUntilItEnds()
    {
        // A holder that sleeps; a second taker fails while it lives.
        int pipefd[2];
        QVERIFY(pipe(pipefd) == 0);
        const pid_t holder = fork();
        if (holder == 0) {
            const char ok = named_mutex::acquire("transfer") ? '1' : '0';
            (void)!write(pipefd[1], &ok, 1);
            pause();
            _exit(0);
        }
        char ok = 0;
        QCOMPARE(read(pipefd[0], &ok, 1), ssize_t(1));
        QCOMPARE(ok, '1');
        QCOMPARE(inChild([] { return named_mutex::acquire("transfer"); }), 1);
        QCOMPARE(inChild([] { return named_mutex::acquire("other"); }), 0);

        // A killed holder leaves its file behind but not its lock.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        QVERIFY(QFile::exists(m_runtime.filePath("transfer.lock")));
        QCOMPARE(inChild([] { return named_mutex::acquire("transfer"); }), 0);
        close(pipefd[0]);
        close(pipefd[1]);
    }

    void sameProcessTwiceFails()
    {
        QCOMPARE(inChild([] { return named_mutex::acquire("twice") && !named_mutex::acquire("twice"); }), 0);
    }

    void badNamesAndUnsafeFolders()
    {
        QCOMPARE(inChild([] { return named_mutex::acquire(""); }), 1);
        QCOMPARE(inChild([] { return named_mutex::acquire("../x"); }), 1);

        // A runtime folder others can write to is not used; the private
        // fallback below /tmp is.
        QTemporaryDir open;
        QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777));
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", open.path().toLocal8Bit());
        QCOMPARE(QString::fromStdString(named_mutex::lockFolder()),
                 QStringLiteral("/tmp/qor-%1").arg(getuid()));
        qputenv("XDG_RUNTIME_DIR", saved);
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "tst_named_mutex.moc"
