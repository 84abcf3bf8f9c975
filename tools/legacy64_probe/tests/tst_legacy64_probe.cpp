// legacy64_probe as a host uses it: task building on real folders and
// dispatcher scripts with scripted requests, read back from its JSON lines.

#include <brov_protocol.h>
#include <brov_test_support.h>
#include <exfat_disk.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Runs the legacy64_probe program as a child process, with options and an optional script fed on
// standard input, and reads its standard output back as one JSON object per line. Each test checks
// those lines, the exit code, the standard error text or the probe's log file. initTestCase must
// run first: it sets m_log and m_props, and every Probe call without its own property file logs
// through them. Tests that count log lines remove the log first, so only that run's lines are
// counted.
class TestLegacy64Probe : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_log;
    // Property file from BrovTest::writeLogProperties, passed as --log-config unless a test hands
    // Probe its own.
    QString m_props;

    struct Run
    {
        // Stays -1 when the probe did not start or was killed after the two-minute wait, so every
        // exit-code check fails in those cases.
        int exitCode = -1;
        QList<QJsonObject> lines;
        QString errors;

        // Matches either the "signal" or the "event" key, as the probe counts its lines, and keeps
        // output order.
        QList<QJsonObject> Of(const QString& what) const
        {
            QList<QJsonObject> found;
            for (const QJsonObject& line : lines) {
                if (line.value("signal").toString() == what || line.value("event").toString() == what)
                    found << line;
            }
            return found;
        }
        // The first match only, or -1; tests compare two indexes to check which line came first,
        // e.g. SigRetrans before SigFailure.
        int IndexOf(const QString& what) const
        {
            for (int i = 0; i < lines.size(); ++i) {
                if (lines[i].value("signal").toString() == what || lines[i].value("event").toString() == what)
                    return i;
            }
            return -1;
        }
    };

    // The probe with args, its log configured from properties (default: all
    // levels to m_log); two minutes at most.
    Run Probe(const QStringList& args, const QByteArray& script = QByteArray(), const QString& properties = QString())
    {
        QProcess process;
        process.start(QStringLiteral(LEGACY64_PROBE),
            QStringList{"--log-config", properties.isEmpty() ? m_props : properties} + args);
        Run run;
        if (!process.waitForStarted(30000))
            return run;
        // The write channel is closed even without a script: the probe reads "-" to its end, and
        // that read returns only once input is closed.
        if (!script.isEmpty())
            process.write(script);
        process.closeWriteChannel();
        // A hung probe is killed and the Run goes back with exit code -1 and no lines.
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(10000);
            return run;
        }
        run.exitCode = process.exitCode();
        run.errors = QString::fromUtf8(process.readAllStandardError());
        // Output is read only after the process ended; a line that is not a JSON object yields an
        // empty object, which matches no Of query.
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            if (!line.trimmed().isEmpty())
                run.lines << QJsonDocument::fromJson(line).object();
        }
        return run;
    }

    // Sorted so the check does not depend on task order; a folder-creation task has an empty name
    // and gives {""}.
    static QStringList Names(const QJsonArray& tasks)
    {
        QStringList names;
        for (const QJsonValue& task : tasks)
            names << task.toObject().value("name").toString();
        names.sort();
        return names;
    }

    // An empty string when the log file is missing, so a count on it is 0.
    QString Log()
    {
        QFile file(m_log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_log = m_dir.filePath("probe.log");
        m_props = BrovTest::writeLogProperties(m_dir.path(), m_log);
        QVERIFY(!m_props.isEmpty());
    }

    // Without authentication only b.txt is created as an upload and the other two files each log
    // the refusal line once (2); with authentication all three go up and none is logged.
    void buildFolder_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QStringList>("uploads");
        QTest::addColumn<int>("forbidden");
        QTest::newRow("no authentication") << "0" << QStringList{"b.txt"} << 2;
        QTest::newRow("authenticated") << "1" << QStringList{"A.MP4", "b.txt", "c.x.mkv"} << 0;
    }

    void buildFolder()
    {
        QFETCH(QString, auth);
        QFETCH(QStringList, uploads);
        QFETCH(int, forbidden);
        const QString folder = m_dir.filePath("scene");
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"A.MP4", "b.txt", "c.x.mkv"})
            QVERIFY(BrovTest::writeFile(folder + "/" + name, "x"));
        // Removed so the count of refusal lines covers this run only.
        QFile::remove(m_log);
        const Run run = Probe({"build", "--auth", auth, folder, "/u"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        const QList<QJsonObject> created = run.Of("SigCreate");
        QCOMPARE(created.size(), 2);
        // The first batch is the folder creation (type 34), one unnamed task whose target is /u
        // plus the folder's name; the second holds the uploads (type 2).
        QCOMPARE(created[0].value("type").toInt(), 34);
        QCOMPARE(Names(created[0].value("tasks").toArray()), QStringList{""});
        QCOMPARE(created[0].value("tasks").toArray().first().toObject().value("target").toString(),
            QStringLiteral("/u/scene"));
        QCOMPARE(created[1].value("type").toInt(), 2);
        QCOMPARE(Names(created[1].value("tasks").toArray()), uploads);
        // A build ends on SigExistTasks, so exactly one is printed before the probe exits 0.
        QCOMPARE(run.Of("SigExistTasks").size(), 1);
        QCOMPARE(Log().count("in folder is fobidden."), forbidden);
    }

    // A folder given to upload is the user's slip: named at once, nothing
    // sent (it was tried three times without a reason).
    void uploadOfAFolderIsRefused()
    {
        const QString folder = m_dir.filePath("shot");
        QVERIFY(QDir().mkpath(folder));
        // The folder check comes before any task is built, so the probe exits 2 and no retry is
        // ever printed.
        const Run run = Probe({"upload", "--host", "127.0.0.1", "--port", "9", folder, "/u"});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.errors.contains(folder + " is a folder"), qPrintable(run.errors));
        QCOMPARE(run.IndexOf("SigRetrans"), -1);
    }

    void dispatcherScripts_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("check");

        // Type 2 is capped at 3 by limit, so 3 uploads and 6 folder creations hold (wait run 9);
        // the sleep gives a start beyond either cap time to raise the peak before release; 11
        // SigFinish are 4 uploads plus 7 creations.
        QTest::newRow("limits 3 and 6") << QByteArray("limit 2 3\n"
                                                      "task 2 hold1\ntask 2 hold2\ntask 2 hold3\ntask 2 hold4\n"
                                                      "task 34 hold target=/d1\ntask 34 hold target=/d2\n"
                                                      "task 34 hold target=/d3\ntask 34 hold target=/d4\n"
                                                      "task 34 hold target=/d5\ntask 34 hold target=/d6\n"
                                                      "task 34 hold target=/d7\n"
                                                      "submit\nwait run 9\nsleep 300\nrelease\n"
                                                      "wait SigFinish 11\nend\n")
                                        << "peaks";
        // With retry=1 a failing task is retried once before it fails; the sleep lets late queued
        // lines out before end.
        QTest::newRow("retry once, then failure") << QByteArray("task 2 fail retry=1\nsubmit\nwait SigFailure 1\n"
                                                                "sleep 200\nend\n")
                                                  << "retry";
        // The same failure without a byte moved ends the task after a few
        // tries; unlimited tries are shown as such, not as a count.
        QTest::newRow("unlimited tries, given up") << QByteArray("task 2 fail-unknown retry=9223372036854775807\nsubmit\n"
                                                                 "wait SigFailure 1\n"
                                                                 "sleep 200\nend\n")
                                                   << "unlimited";
        // busy keeps one global-pool thread working for up to 60 seconds while the client is
        // destroyed.
        QTest::newRow("destructor beside a busy global pool")
            << QByteArray("busy 60\ntask 2 hold\nsubmit\nwait run 1\nend\n") << "destructor";
    }

    void dispatcherScripts()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, check);
        const Run run = Probe({"script", "-"}, script);
        // Exit 0 means every wait in the script was met.
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        const QList<QJsonObject> destroyed = run.Of("destroyed");
        QCOMPARE(destroyed.size(), 1);
        // For every row, destroying the client left no scripted request running.
        QCOMPARE(destroyed[0].value("requestsRunning").toInt(), 0);
        if (check == "peaks") {
            QCOMPARE(destroyed[0].value("peak").toObject().value("2").toInt(), 3);
            QCOMPARE(destroyed[0].value("peak").toObject().value("34").toInt(), 6);
        } else if (check == "retry") {
            QCOMPARE(run.Of("SigRetrans").size(), 1);
            QCOMPARE(run.Of("SigFailure").size(), 1);
            QVERIFY(run.IndexOf("SigRetrans") < run.IndexOf("SigFailure"));
        } else if (check == "unlimited") {
            const QList<QJsonObject> retried = run.Of("SigRetrans");
            QVERIFY(!retried.isEmpty());
            for (const QJsonObject& retry : retried)
                QCOMPARE(retry.value("retryNum").toString(), QStringLiteral("unlimited"));
            QCOMPARE(run.Of("SigFailure").size(), 1);
            // retryNum is the largest qint64; neither the JSON line nor the log may show it as
            // digits.
            QVERIFY2(Log().contains("retryNum:unlimited") && !Log().contains("retryNum:92"), qPrintable(Log()));
        } else if (check == "destructor") {
            // The client ended its own request; the unrelated work still ran.
            QCOMPARE(destroyed[0].value("globalActive").toInt(), 1);
            // The destructor did not wait for the unrelated busy work, which still counts as the
            // one active global thread.
            QVERIFY(destroyed[0].value("ms").toInt() < 60000);
        }
    }

    // Each row plants one kind of file at the log path before the probe starts.
    void logFileTakesNoLinkNorFifo_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("symlink") << "symlink";
        QTest::newRow("fifo") << "fifo";
    }

    // The log file the property file names, with a link to a file elsewhere
    // or a fifo planted under its name: the lines go to a file of their own
    // there, and nothing waits.
    void logFileTakesNoLinkNorFifo()
    {
        QFETCH(QString, planted);
        const QString folder = m_dir.filePath("planted-" + planted);
        QVERIFY(QDir().mkpath(folder + "/scene"));
        QVERIFY(BrovTest::writeFile(folder + "/scene/b.txt", "x"));
        QVERIFY(BrovTest::writeFile(folder + "/outside.txt", "outside\n"));
        const QString log = folder + "/brov_c.log";
        const QByteArray name = QFile::encodeName(log);
        if (planted == "symlink")
            QCOMPARE(::symlink("outside.txt", name.constData()), 0);
        else
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        // The property file names the planted path as the log, in place of m_log.
        const Run run = Probe(
            {"build", "--auth", "1", folder + "/scene", "/u"}, QByteArray(), BrovTest::writeLogProperties(folder, log));
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        struct stat st
        { };
        QCOMPARE(::lstat(name.constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // A link count of 1 shows the log is a file of its own, not a hard link to another file.
        QCOMPARE(int(st.st_nlink), 1);
        QFile written(log);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll().contains("BrovClient startup"));
        QFile kept(folder + "/outside.txt");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The symlink's old target keeps its text, so no log line went through the link.
        QCOMPARE(kept.readAll(), QByteArray("outside\n"));
    }

    void listingStaysInsideTarget()
    {
        const QString target = m_dir.filePath("listing/target");
        QVERIFY(QDir().mkpath(target));
        // The leading space separates the page from the target path it follows; the entries climb
        // out of the target with "..", besides one folder and one file inside it.
        const QString page = QStringLiteral(" /../evil=%1 /sub/../../evil2=%1 /../evil.txt=%2 /sub=%1 /sub/x.txt=%2")
                                 .arg(BROV::Value::dir, BROV::Value::file);
        // listing hands the page to the client at once, with no submit, and the created downloads
        // are dispatched as the script runs.
        const Run run = Probe(
            {"script", "-"}, QByteArray("listing ") + target.toUtf8() + page.toUtf8() + "\nwait SigCreate 1\nend\n");
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QVERIFY(QFileInfo(target + "/sub").isDir());
        // Folders named by climbing entries are not made beside the target.
        QVERIFY(!QFileInfo::exists(m_dir.filePath("listing/evil")));
        QVERIFY(!QFileInfo::exists(m_dir.filePath("listing/evil2")));
        const QList<QJsonObject> created = run.Of("SigCreate");
        QCOMPARE(created.size(), 1);
        // What climbs out is not fetched: announced, to fail naming it.
        QCOMPARE(Names(created[0].value("tasks").toArray()), (QStringList{"evil", "evil.txt", "evil2", "x.txt"}));
    }

    // Two listed names that differ only in case, fetched onto a disk that
    // takes them for one (exFAT through FUSE): the second fails naming the
    // clash, as the 32-bit build's listing does; the others are fetched.
    void listingOntoCaseFoldingDisk()
    {
        // Skipped where an exFAT disk cannot be mounted, with the reason given.
        const QString unavailable = ExfatDisk::unavailable();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        ExfatDisk stick;
        const QString target = m_dir.filePath("stick");
        const QString why = stick.make(m_dir.filePath("stick.img"), target);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QFile::remove(m_log);
        // okTex.png and oktex.png differ only in case, so on the mounted disk they name one file;
        // okwood.png has no twin.
        const QString page = QStringLiteral(" /okTex.png=%1 /oktex.png=%1 /okwood.png=%1").arg(BROV::Value::file);
        const Run run = Probe({"script", "-"},
            QByteArray("listing ") + target.toUtf8() + page.toUtf8()
                + "\nwait SigCreate 1\nwait SigFailure 1\nwait SigFinish 2\nend\n");
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        const QList<QJsonObject> failed = run.Of("SigFailure");
        QCOMPARE(failed.size(), 1);
        // The second of the two clashing names is the one that fails.
        QCOMPARE(failed[0].value("task").toObject().value("name").toString(), QStringLiteral("oktex.png"));
        QVERIFY2(Log().contains(QStringLiteral("another file of this command goes to the same place: %1/okTex.png")
                                    .arg(target)),
            qPrintable(Log()));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLegacy64Probe)
#include "tst_legacy64_probe.moc"
