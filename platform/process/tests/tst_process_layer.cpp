/*
 * Tests the process layer with real processes. It finds the test's own process in processList,
 * starts scripts and renamed programs detached and checks how they are named, watches processes
 * end through ExitWatch, and checks what each call refuses. Each started child is looked up by pid
 * with a retrying find, then ended with terminate and awaited with waitForExit. All script and
 * program files go into one temporary folder that lives as long as the test object.
 */
#include "process_layer.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>
#include <unistd.h>

using process_layer::ProcessInfo;

class TstProcessLayer : public QObject {
    Q_OBJECT

private:
    // Holds every script, copied program and marker file of the run; initTestCase checks it once,
    // and it is removed with the test object.
    QTemporaryDir m_dir;

    // Takes a fresh snapshot on each call and returns a default ProcessInfo (pid 0, empty name)
    // when the pid is absent, so QTRY loops can simply retry until the name matches.
    static ProcessInfo find(qint64 pid)
    {
        for (const ProcessInfo &info : process_layer::processList())
            if (info.pid == pid)
                return info;
        return ProcessInfo();
    }

    // Writes the hashBang, a newline, the body and a newline, then leaves only owner read, write
    // and execute; an empty result means the file could not be opened.
    QString writeScript(const QString &name, const QByteArray &body, const QByteArray &hashBang = "#!/bin/sh")
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        file.write(hashBang + "\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void listsOwnProcess()
    {
        const ProcessInfo self = find(QCoreApplication::applicationPid());
        // The name has 17 characters, more than the 15 the kernel keeps in comm, so this also
        // checks that only the first 15 characters of the program's file name are compared.
        QCOMPARE(self.name, QStringLiteral("tst_process_layer"));
        QCOMPARE(self.path, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        QCOMPARE(self.uid, uint(::getuid()));
        QCOMPARE(self.uid, process_layer::currentUid());
        QVERIFY(!self.user.isEmpty());
    }

    // A script (its interpreter named by path, or found through env) and a
    // program, with names shorter and longer than the kernel's 15-character
    // process name.
    void namesDetachedPrograms_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("hashBang");   // empty: a program
        QTest::newRow("script") << "qor_render_farm" << QByteArray("#!/bin/sh");
        // comm holds only "a_script_with_a", the first 15 characters, so the full name can come
        // only from the script's path.
        QTest::newRow("long script name") << "a_script_with_a_long_name" << QByteArray("#!/bin/sh");
        // Through env the process keeps the interpreter's own name, so the script must be found as
        // the first operand that is not an option and confirmed by its own #! line.
        QTest::newRow("script through env") << "qor_render_farm" << QByteArray("#!/usr/bin/env sh");
        QTest::newRow("long script name through env") << "a_script_with_a_long_name" << QByteArray("#!/usr/bin/env sh");
        QTest::newRow("script through env, bash") << "qor_render_farm" << QByteArray("#!/usr/bin/env bash");
        // A copy of sleep under a new name: the process is named after the file it executes, so
        // the name and path come from its program file.
        QTest::newRow("program") << "zipper" << QByteArray();
        QTest::newRow("long program name") << "a_program_with_a_long_name" << QByteArray();
    }

    void namesDetachedPrograms()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, hashBang);
        const bool script = !hashBang.isEmpty();
        const QString marker = m_dir.filePath(name + ".pwd");
        QFile::remove(marker);   // an earlier row's, of the same name
        QString program;
        QStringList arguments;
        if (script) {
            // The shell keeps running as the script while it waits.
            program = writeScript(name, "pwd > \"$1\"; sleep 30 & wait", hashBang);
            // The script writes its working folder into this marker, which shows that
            // startDetached used workingDir.
            arguments << marker;
        } else {
            program = m_dir.filePath(name);
            // The sleep found on PATH, copied, gives a real binary whose new file name is the one
            // processList must report.
            QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
            arguments << "30";
        }
        QVERIFY(!program.isEmpty());
        // A working folder apart from m_dir, so the pwd comparison shows the folder was really
        // changed.
        QTemporaryDir work;
        qint64 pid = 0;
        QVERIFY(process_layer::startDetached(program, arguments, work.path(), &pid));
        QVERIFY(pid > 0);
        if (script) {
            // The marker's size is above zero only after the script has run its pwd line; polling
            // for up to ten seconds allows for a slow start.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(marker).size() > 0, 10000);
            QFile pwd(marker);
            QVERIFY(pwd.open(QIODevice::ReadOnly));
            // Both sides are made canonical, so that spellings of one folder with and without
            // resolved links compare equal.
            QCOMPARE(QFileInfo(QString::fromLocal8Bit(pwd.readAll().trimmed())).canonicalFilePath(),
                     QFileInfo(work.path()).canonicalFilePath());
        }
        ProcessInfo info;
        // Retries until the snapshot shows the expected name: before its exec the child still
        // carries the name of the process that forked it.
        QTRY_VERIFY_WITH_TIMEOUT((info = find(pid)).name == name, 10000);
        QCOMPARE(info.path, QFileInfo(program).canonicalFilePath());
        QCOMPARE(info.uid, process_layer::currentUid());

        // terminate sends SIGKILL to the shell or the copied sleep; waitForExit then polls its
        // stat until it is gone or a zombie.
        QVERIFY(process_layer::terminate(pid));
        QVERIFY(process_layer::waitForExit(pid, 10000));
        ::kill(pid_t(-pid), SIGKILL); // the script's sleep, in its own session
    }

    // A watched process is reported as it ends, once, whether it ends by
    // itself or is ended; one that is gone cannot be watched.
    void exitWatch()
    {
        // Its notifiers fire only from an event loop; QSignalSpy::wait runs one.
        process_layer::ExitWatch watch;
        QSignalSpy exited(&watch, &process_layer::ExitWatch::exited);
        const QString sleep = QStandardPaths::findExecutable("sleep");
        qint64 brief = 0, held = 0;
        // brief ends by itself after 0.3 s; held would run 60 s and is ended by terminate, so both
        // ways of ending get reported.
        QVERIFY(process_layer::startDetached(sleep, {"0.3"}, QString(), &brief));
        QVERIFY(process_layer::startDetached(sleep, {"60"}, QString(), &held));
        QVERIFY(watch.watch(brief));
        QVERIFY(watch.watch(held));
        QVERIFY(watch.watch(held)); // watched already: still one report
        QVERIFY(exited.wait(30000));
        // Only brief has ended by now: one report, with its pid.
        QCOMPARE(exited.size(), 1);
        QCOMPARE(exited.takeFirst().at(0).toLongLong(), brief);
        QVERIFY(process_layer::terminate(held));
        QVERIFY(exited.wait(30000));
        QCOMPARE(exited.takeFirst().at(0).toLongLong(), held);
        // Waits a little longer, so that a second report for held, from the repeated watch call,
        // would arrive before the spy is checked empty.
        QTest::qWait(200);
        QVERIFY(exited.isEmpty());
        // A report does not mean the process was reaped; a zombie its parent still holds also
        // counts as ended for waitForExit.
        QVERIFY(process_layer::waitForExit(brief, 10000));
        // A pid beyond the kernel's range makes pidfd_open fail; pid 0 is refused before any
        // system call.
        QVERIFY(!watch.watch(99999999));
        QVERIFY(!watch.watch(0));
    }

    void failures()
    {
        qint64 pid = -1;
        // A failed exec is reported back, so a missing program gives false and nothing runs.
        QVERIFY(!process_layer::startDetached(m_dir.filePath("missing"), {}, QString(), &pid));
        QVERIFY(!process_layer::startDetached(QString()));
        // An empty file without any execute bit cannot be executed, so startDetached must return
        // false.
        const QString plain = m_dir.filePath("not_executable");
        QFile file(plain);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(!process_layer::startDetached(plain));
        QVERIFY(!process_layer::terminate(0));
        QVERIFY(!process_layer::terminate(-5));
        // A pid beyond the kernel's range exists nowhere.
        QVERIFY(!process_layer::terminate(99999999));
        // A pid that never existed has no stat file, so the wait is true at once, even with zero
        // milliseconds.
        QVERIFY(process_layer::waitForExit(99999999, 0));
        // The test's own process is alive and not a zombie, so after 50 ms of polling the wait
        // gives up with false.
        QVERIFY(!process_layer::waitForExit(QCoreApplication::applicationPid(), 50));
    }
};

// The QCoreApplication made here supplies the applicationPid and applicationFilePath used above.
QTEST_GUILESS_MAIN(TstProcessLayer)
#include "tst_process_layer.moc"
