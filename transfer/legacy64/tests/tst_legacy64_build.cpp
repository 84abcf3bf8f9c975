// Task building, the video filter and the dispatcher's queues of the 64-bit
// build, with scripted requests in place of transfers.

#include "brov_c.h"
#include "brov_c_p.h"
#include "legacy64_scripted_request.h"
#include "legacy64_test_support.h"

#include <project_tree.h>

#include <brov_protocol.h>

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace l64test;

// Exercises how the 64-bit client builds tasks and how its dispatcher queues them. Build tests
// pass dispatchCreated false and inspect Host's created batches, which come as pairs of command
// type and tasks, and the ExistTasks report that ends a build. Dispatch tests call Scripted, which
// swaps in ScriptedRequest, so file names such as "ok", "hold" and "fail" script each task. The
// shared running and peak counters then show concurrency limits, retries, pauses and cancels
// without moving data. All tests write to one log file, and a test removes it before reading when
// it counts lines.
class TestLegacy64Build : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_log;
    QString m_props;

    // Install also resets the scripted requests' process-wide counters, so it must come before any
    // build that a test measures.
    void Scripted(Host& host) { ScriptedRequest::Install(host.client.d()); }

    // Sorted, so comparisons do not depend on the order in which entries were walked or announced.
    QStringList Names(const QList<BrovTransTask>& tasks)
    {
        QStringList names;
        for (const BrovTransTask& task : tasks)
            names << task.strFileName;
        names.sort();
        return names;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_log = m_dir.filePath("client.log");
        m_props = WriteLogProperties(m_dir.path(), m_log);
    }

    void videoFilter_data()
    {
        QTest::addColumn<bool>("auth");
        QTest::addColumn<QStringList>("uploads");
        QTest::addColumn<int>("forbidden");
        // Without authentication, A.MP4 and c.x.mkv are refused, which is two log lines; only
        // b.txt passes, and "mp4" is added below. With authentication all four files are uploaded.
        QTest::newRow("no authentication") << false << QStringList{"b.txt"} << 2;
        QTest::newRow("authenticated") << true << QStringList{"A.MP4", "b.txt", "c.x.mkv", "mp4"} << 0;
    }

    void videoFilter()
    {
        QFETCH(bool, auth);
        QFETCH(QStringList, uploads);
        QFETCH(int, forbidden);
        const QString folder = m_dir.filePath(QStringLiteral("scene%1").arg(auth));
        for (const char* name : {"A.MP4", "b.txt", "c.x.mkv"})
            QVERIFY(WriteFile(folder + "/" + name, "x"));
        // A file whose whole name is a video suffix has no suffix at all.
        QVERIFY(WriteFile(folder + "/mp4", "x"));
        // "mp4" has no suffix, so it passes the video filter even without authentication.
        if (!auth)
            uploads << "mp4";
        uploads.sort();
        // The log is cleared per row so that the "upload file" count covers this row alone.
        QFile::remove(m_log);
        Host host(auth, m_props, false);
        host.client.BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), folder, "/u"));
        // ExistTasks arrives once, when the build ends. The batches then number two: the folder
        // creation and its uploads.
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QTRY_COMPARE(host.created.size(), 2);
        QCOMPARE(host.created[0].first, int(CT_MKDIR));
        // The folder is made under the remote base with its own last name, for example
        // "/u/scene1".
        QCOMPARE(host.created[0].second.first().strTargetPath, QStringLiteral("/u/") + QFileInfo(folder).fileName());
        QCOMPARE(host.created[1].first, int(CT_UPLOAD));
        QCOMPARE(Names(host.created[1].second), uploads);
        for (const BrovTransTask& task : host.created[1].second) {
            QVERIFY(task.nId >= 0);
            QCOMPARE(task.strSourcePath, folder);
        }
        // Each refused video writes one "upload file" line, so the count equals the number of
        // refused videos.
        QCOMPARE(ReadAll(m_log).count("upload file"), forbidden);
        if (forbidden)
            QVERIFY(ReadAll(m_log).contains(
                "User do not have real name authentication, upload file A.MP4 in folder is fobidden."));
    }

    // A name with a leading byte order mark is kept exactly; one that is not
    // UTF-8 (a Latin-1 folder or file) is announced as it shows, so its
    // upload fails naming it instead of being missed with what it holds.
    void namesThatAreNotPlainTextAreNeverMissed()
    {
        const QString folder = m_dir.filePath(QStringLiteral("names"));
        const QString marked = QChar(0xFEFF) + QStringLiteral("marked.txt");
        QVERIFY(WriteFile(folder + "/" + marked, "x"));
        // A Latin-1 file beside it, and a Latin-1 folder with a file in it.
        const QByteArray base = QFile::encodeName(folder);
        // The folders are made from raw bytes because a QString cannot name bytes that are not
        // UTF-8.
        QVERIFY(::mkdir((base + "/sub").constData(), 0755) == 0);
        QVERIFY(::mkdir((base + "/sub/d\xe9j\xe0").constData(), 0755) == 0);
        // QTemporaryDir cannot remove names it cannot show.
        const auto removeLatin1 = qScopeGuard([base] {
            ::unlink((base + "/caf\xe9.txt").constData());
            ::unlink((base + "/sub/d\xe9j\xe0/inner.txt").constData());
            ::rmdir((base + "/sub/d\xe9j\xe0").constData());
        });
        // The files are made with fopen on byte paths, for the same reason.
        for (const QByteArray& name : {base + "/caf\xe9.txt", base + "/sub/d\xe9j\xe0/inner.txt"}) {
            FILE* out = std::fopen(name.constData(), "w");
            QVERIFY(out);
            QCOMPARE(std::fclose(out), 0);
        }
        Host host(true, m_props, false);
        host.client.BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), folder, "/u"));
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QStringList uploads;
        // Waits for at least three uploads, since they may be announced in more than one batch.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                uploads.clear();
                for (const auto& entry : host.created) {
                    if (entry.first == CT_UPLOAD) {
                        for (const BrovTransTask& task : entry.second)
                            uploads << task.strTargetPath + "|" + task.strFileName;
                    }
                }
                uploads.sort();
                return uploads.size() >= 3;
            }(),
            10000);
        // Bytes that are not UTF-8 show as U+FFFD. The Latin-1 folder is announced as one upload
        // under /u/names/sub and is not walked, so inner.txt is not among the uploads.
        QStringList expected {QStringLiteral("/u/names/|") + marked, QStringLiteral("/u/names/|caf\uFFFD.txt"),
            QStringLiteral("/u/names/sub|d\uFFFDj\uFFFD")};
        expected.sort();
        QCOMPARE(uploads, expected);
    }

    void singleVideoUploadIsNotFiltered()
    {
        Host host(false, m_props, false);
        // A video named as a single upload passes even without authentication. The CT_LIST task
        // comes back with value3 0.
        host.client.BuildTransferTasks({MakeTask(CT_UPLOAD, "a.mp4", "/l", "/r"), MakeTask(CT_LIST, "", "/r/s", "/l")});
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QTRY_COMPARE(host.created.size(), 2);
        QCOMPARE(host.created[0].first, int(CT_UPLOAD));
        QCOMPARE(host.created[0].second.first().strFileName, QStringLiteral("a.mp4"));
        // Type 17 is reported, and queued, as a listing.
        QCOMPARE(host.created[1].first, int(CT_LISTDIR));
        QCOMPARE(int(host.created[1].second.first().eType), int(CT_LISTDIR));
        QCOMPARE(host.created[1].second.first().value3, 0);
    }

    void folderGoesUnderItsOwnName_data()
    {
        QTest::addColumn<QString>("given"); // from the working folder place/inner
        QTest::addColumn<QString>("name"); // the folder it names
        QTest::addColumn<QString>("file"); // where its file goes
        // From place/inner, ".." is place and "." is inner. "x/" keeps a trailing slash in its
        // file's target, so the target becomes "/u/x/".
        QTest::newRow("dot-dot") << ".." << "place" << "/u/place/inner/x|f.txt";
        QTest::newRow("a folder, then dot-dot") << "x/.." << "inner" << "/u/inner/x|f.txt";
        QTest::newRow("dot") << "." << "inner" << "/u/inner/x|f.txt";
        QTest::newRow("a trailing slash") << "x/" << "x" << "/u/x/|f.txt";
    }

    // A folder given as ".." or "x/.." goes into the remote folder under the
    // name of the folder it is, as the 32-bit build places it, never as "..".
    void folderGoesUnderItsOwnName()
    {
        QFETCH(QString, given);
        QFETCH(QString, name);
        QFETCH(QString, file);
        const QString place = m_dir.filePath("place");
        QVERIFY(WriteFile(place + "/inner/x/f.txt", "x"));
        const QString working = QDir::currentPath();
        // The working folder is put back even when a check fails, so later tests resolve paths as
        // before.
        const auto back = qScopeGuard([&] { QDir::setCurrent(working); });
        QVERIFY(QDir::setCurrent(place + "/inner"));
        Host host(false, m_props, false);
        host.client.BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), given, "/u"));
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QVERIFY(!host.created.isEmpty());
        QCOMPARE(host.created.first().first, int(CT_MKDIR));
        QCOMPARE(host.created.first().second.first().strTargetPath, "/u/" + name);
        QStringList files;
        for (const auto& entry : host.created) {
            for (const BrovTransTask& task : entry.second) {
                // Neither a folder creation nor an upload keeps a ".." in its target.
                QVERIFY2(!task.strTargetPath.contains(".."), qPrintable(task.strTargetPath));
                if (entry.first == CT_UPLOAD)
                    files << task.strTargetPath + "|" + task.strFileName;
            }
        }
        QVERIFY2(files.contains(file), qPrintable(files.join(' ')));
    }

    void emptyFolderAndLinkLoop()
    {
        const QString root = m_dir.filePath("tree");
        QVERIFY(QDir().mkpath(root + "/a"));
        QVERIFY(QDir().mkpath(root + "/b/c"));
        QVERIFY(WriteFile(root + "/b/c/f.txt", "x"));
        // The link to ".." points from c back to b, which makes a loop. Walking through it would
        // announce f.txt again under each pass.
        QVERIFY(QFile::link("..", root + "/b/c/loop"));
        Host host(false, m_props, false);
        host.client.BuildTransferTasks({MakeTask(CT_UPLOADDIR, QString(), root + "/a", "/u"),
            MakeTask(CT_UPLOADDIR, QString(), root + "/b", "/v")});
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QStringList folders;
        QStringList files;
        for (const auto& entry : host.created) {
            for (const BrovTransTask& task : entry.second)
                (entry.first == CT_MKDIR ? folders : files) << task.strTargetPath + "|" + task.strFileName;
        }
        // Both forms of the empty folder a must be announced as folder creations: "/u/a" with an
        // empty name, and "/u/a/" with an empty name.
        QVERIFY2(folders.contains("/u/a|") && folders.contains("/u/a/|"), qPrintable(folders.join(' ')));
        QVERIFY2(files.contains("/v/b/c|f.txt"), qPrintable(files.join(' ')));
        // f.txt appears once, so the loop was not followed.
        QCOMPARE(files.count("/v/b/c|f.txt"), 1);
    }

    // Every path of a project folder as `cp -rL` gives it: a folder linked
    // twice is sent under each path, and what cannot be sent fails naming
    // it (this build's records carry no reason: its log line tells it).
    void projectFolderLinks_data() { projecttree::addRows(); }
    // projecttree::addRows supplies the columns: the entry's relative path, the outcome that names
    // its content or its refusal, and whether it fails.
    void projectFolderLinks()
    {
        QFETCH(QString, path);
        QFETCH(QString, outcome);
        QFETCH(bool, failed);
        QTemporaryDir tree;
        const QString project = tree.filePath("proj");
        QVERIFY(projecttree::make(project));
        Host host(true, m_props);
        Scripted(host);
        // Release on scope exit lets any "hold" request end when the test leaves, even after a
        // failed check.
        const auto release = qScopeGuard([] { ScriptedRequest::Release(); });
        host.client.BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), project, "/u"));
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 30000);
        QList<BrovTransTask> announced;
        QStringList made;
        for (const auto& entry : host.created) {
            if (entry.first == CT_UPLOAD)
                announced += entry.second;
            for (const BrovTransTask& t : entry.second)
                made << (entry.first == CT_MKDIR ? t.strTargetPath : QString());
        }
        QMap<QString, BrovTransTask> uploads;
        // announcedWrong returns an empty string when the announcements match the tree, and it
        // fills uploads by relative path.
        const QString wrong = projecttree::announcedWrong(project, QStringLiteral("/u"), announced, made, &uploads);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

        const BrovTransTask task = uploads.value(path);
        // An entry's target is /u/proj plus its own folder: "a/b.txt" gives "/u/proj/a".
        QCOMPARE(task.strTargetPath, "/u/proj/" + QFileInfo(path).path());
        // The lambda is true only if a failure with this task's id arrived. With failed false the
        // timeout is 0, so the absence is checked without waiting.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const BrovTransTask& t : qAsConst(host.failed)) {
                    if (t.nId == task.nId)
                        return true;
                }
                return false;
            }() == failed,
            failed ? 10000 : 0);
        if (failed) {
            const QString line = "folder entry refused: " + project + '/' + path + ": " + outcome;
            QVERIFY2(ReadAll(m_log).contains(line), qPrintable(line));
        } else {
            // For an entry that is sent, the file at its announced source path holds the outcome's
            // content.
            QCOMPARE(ReadAll(task.strSourcePath + '/' + task.strFileName),
                QString::fromUtf8(projecttree::contentOf(outcome)));
        }
    }

    // One folder for two servers in one batch: each server's entries are
    // its own tasks, even when the host dispatches the first server's the
    // moment they are announced.
    void folderForTwoServersReachesBoth()
    {
        const QString root = m_dir.filePath("shot");
        // a and b each hold hold0 to hold2, so the scripted uploads wait in the queues until they
        // are released.
        for (const char* sub : {"a", "b"}) {
            for (int i = 0; i < 3; ++i)
                QVERIFY(WriteFile(QStringLiteral("%1/%2/hold%3").arg(root).arg(QLatin1String(sub)).arg(i), "x"));
        }
        Host host(true, m_props, false);
        Scripted(host);
        const auto release = qScopeGuard([] { ScriptedRequest::Release(); });
        QList<BrovTransTask> uploads;
        // This direct handler dispatches each task in the building thread the moment it is
        // announced, while the second server's entries are still being built.
        connect(
            &host.client, &BrovClient::SigCreate, &host.client,
            [&](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
                for (const BrovTransTask& task : tasks)
                    host.client.DispatchTransTask(task);
                if (type == CT_UPLOAD)
                    uploads += tasks;
            },
            Qt::DirectConnection);
        QList<BrovTransTask> folders;
        // The two tasks differ only in host, so only the server can tell their entries apart.
        for (const char* server : {"127.0.0.1", "127.0.0.2"}) {
            BrovTransTask folder = MakeTask(CT_UPLOADDIR, QString(), root, "/pub");
            folder.config.brovConfig.host = QLatin1String(server);
            folders << folder; // held by the scripted requests: in the queues meanwhile
        }
        host.client.BuildTransferTasks(folders);
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QStringList reached;
        for (const BrovTransTask& task : qAsConst(uploads))
            reached << task.config.brovConfig.host + QLatin1Char(' ') + task.strFileName;
        reached.sort();
        QStringList expected;
        // Each name is expected twice per server because a and b hold the same names: 2 servers ×
        // 2 folders × 3 files = 12 entries.
        for (const char* server : {"127.0.0.1", "127.0.0.2"}) {
            for (int i = 0; i < 3; ++i)
                expected << QStringLiteral("%1 hold%2").arg(QLatin1String(server)).arg(i)
                         << QStringLiteral("%1 hold%2").arg(QLatin1String(server)).arg(i);
        }
        expected.sort();
        QCOMPARE(reached, expected);
    }

    // A folder whose path is too long to open is not walked: its upload is
    // announced and fails at once when dispatched, naming it, and no empty
    // folder stands for it.
    void folderTooDeepFailsNamingIt()
    {
        const QString root = m_dir.filePath("deep");
        QVERIFY(QDir().mkpath(root));
        const BrovTest::RemoveTrees remove{{root}};
        const QStringList levels = BrovTest::makeDeepFolders(root, 4200);
        QVERIFY(!levels.isEmpty());
        Host host(true, m_props);
        Scripted(host);
        host.client.BuildTransferTask(MakeTask(CT_UPLOADDIR, QString(), root, "/u"));
        QTRY_COMPARE_WITH_TIMEOUT(host.existing.size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 10000);
        const BrovTransTask deep = host.failed.first();
        QVERIFY(levels.contains(deep.strFileName));
        // The failed entry's full local path is at least 4096 bytes, past the 4095-byte limit that
        // the log line names.
        QVERIFY(QFile::encodeName(deep.strSourcePath + "/" + deep.strFileName).size() >= 4096);
        QStringList folders;
        QStringList files;
        for (const auto& entry : host.created) {
            for (const BrovTransTask& task : entry.second)
                (entry.first == CT_MKDIR ? folders : files) << task.strFileName;
        }
        // The top folder, and the deepest one walked: holding nothing else
        // than the folder too deep, it is made empty, as cp -rL makes it.
        QCOMPARE(folders, (QStringList{QString(), QString()}));
        QCOMPARE(files.size(), 2);
        QVERIFY(files.contains("f.txt") && files.contains(deep.strFileName));
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 3, 10000); // the folder creations and f.txt
        QCOMPARE(host.retried.size(), 0);
        QVERIFY(ReadAll(m_log).contains(QStringLiteral("is longer than the 4095 bytes a local path may have")));
    }

    void cancelledBatchGivesNothing()
    {
        Host host(false, m_props, false);
        QSignalSpy create(&host.client, &BrovClient::SigCreate);
        QSignalSpy exist(&host.client, &BrovClient::SigExistTasks);
        // The status is already SS_CANCEL when the build starts, so the build ends before
        // announcing anything.
        std::atomic<int> status{SS_CANCEL};
        host.client.SlotBuildTransferTasks({MakeTask(CT_UPLOAD, "a", "/l", "/r")}, &status);
        QTest::qWait(100);
        QCOMPARE(create.size() + exist.size(), 0);
    }

    void limitOneNeverRunsTwo()
    {
        Host host(true, m_props);
        Scripted(host);
        // Release is set in advance, so nothing that this run dispatches can wait.
        ScriptedRequest::s_release = true;
        QList<BrovTransTask> tasks;
        for (int i = 0; i < 4; ++i)
            tasks << MakeTask(CT_UPLOAD, QStringLiteral("ok%1").arg(i), "/l", "/r");
        host.client.BuildTransferTasks(tasks);
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 4, 20000);
        // At the default upload limit one request takes the four tasks in turn, so the peak of
        // requests running at once stays at 1.
        QCOMPARE(ScriptedRequest::s_peak[CT_UPLOAD].load(), 1);
    }

    void raisedLimits()
    {
        Host host(true, m_props);
        Scripted(host);
        // With the upload limit at 3, folder creations reach 6 running here, against 2 in
        // cancelAll at the default limit.
        host.client.SetMaxConcurrence(CT_UPLOAD, 3);
        QList<BrovTransTask> tasks;
        for (int i = 0; i < 5; ++i)
            tasks << MakeTask(CT_UPLOAD, QStringLiteral("hold%1").arg(i), "/l", "/r");
        for (int i = 0; i < 8; ++i)
            tasks << MakeTask(CT_MKDIR, QStringLiteral("hold"), QString(), QStringLiteral("/d%1").arg(i));
        host.client.BuildTransferTasks(tasks);
        QTRY_COMPARE_WITH_TIMEOUT(ScriptedRequest::s_running[CT_UPLOAD].load(), 3, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ScriptedRequest::s_running[CT_MKDIR].load(), 6, 10000);
        // The 200 ms wait gives any request beyond the limits time to start before the peaks are
        // read.
        QTest::qWait(200);
        QCOMPARE(ScriptedRequest::s_peak[CT_UPLOAD].load(), 3);
        QCOMPARE(ScriptedRequest::s_peak[CT_MKDIR].load(), 6);
        ScriptedRequest::s_release = true;
        // 5 uploads plus 8 folder creations gives 13 finished tasks.
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 13, 20000);
    }

    void unreadyWaitsForActivation()
    {
        Host host(true, m_props);
        Scripted(host);
        ScriptedRequest::s_release = true;
        BrovTransTask task = MakeTask(CT_UPLOAD, "ok", "/l", "/r");
        // Without a UserPath the task is announced but parked. ActivateUnreadyTasks matches it by
        // the Id "later" and gives it "/user".
        task.config.UserPath.clear();
        task.config.Id = "later";
        host.client.BuildTransferTask(task);
        QTRY_COMPARE(host.created.size(), 1);
        // Nothing finishes in 300 ms, which shows the task stays parked and is not run.
        QTest::qWait(300);
        QCOMPARE(host.finished.size(), 0);
        host.client.ActivateUnreadyTasks({{"later", "/user"}});
        QTRY_COMPARE(host.finished.size(), 1);
        QCOMPARE(host.finished[0].config.UserPath, QStringLiteral("/user"));
    }

    void retryThenFailure()
    {
        Host host(true, m_props);
        Scripted(host);
        BrovTransTask task = MakeTask(CT_UPLOAD, "fail", "/l", "/r");
        // One retry is allowed: the retry report carries retryNum 0, and the next failure is
        // final.
        task.config.retryNum = 1;
        host.client.BuildTransferTask(task);
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 1, 10000);
        QCOMPARE(host.retried.size(), 1);
        QCOMPARE(host.retried[0].config.retryNum, 0);
    }

    // A failure the table does not know, again and again with nothing
    // moved, ends after a few tries however many the task has; a known
    // transient one spends them all.
    void unknownFailureGivesUpAfterAFewTries()
    {
        Host host(true, m_props);
        Scripted(host);
        BrovTransTask unknown = MakeTask(CT_UPLOAD, "failunknown", "/l", "/r");
        // 1000 tries are allowed, but only kUnknownTries are spent on an unknown failure. The
        // transient failure spends all 5 of its retries.
        unknown.config.retryNum = 1000;
        BrovTransTask transient = MakeTask(CT_UPLOAD, "failtransient", "/l", "/r");
        transient.config.retryNum = 5;
        host.client.BuildTransferTasks({unknown, transient});
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), 2, 30000);
        int unknownRetries = 0;
        int transientRetries = 0;
        for (const BrovTransTask& task : qAsConst(host.retried))
            ++(task.strFileName == "failunknown" ? unknownRetries : transientRetries);
        QCOMPARE(unknownRetries, BrovFailure::kUnknownTries - 1);
        QCOMPARE(transientRetries, 5);
    }

    void finishedTaskIsNotRetried()
    {
        Host host(true, m_props);
        Scripted(host);
        ScriptedRequest::s_release = true;
        // The scripted request quits holding its finished task with bRetrans set.
        BrovTransTask task = MakeTask(CT_UPLOAD, "ok", "/l", "/r");
        host.client.BuildTransferTask(task);
        QTRY_COMPARE(host.finished.size(), 1);
        // No upload is running, then 200 ms more, so a late retry of the finished task would show
        // in retried.
        QTRY_COMPARE(host.client.d()->GetSysStatus().uploadRunning, 0);
        QTest::qWait(200);
        QCOMPARE(host.retried.size(), 0);
        QCOMPARE(host.finished.size(), 1);
    }

    void cancelAll()
    {
        Host host(true, m_props);
        Scripted(host);
        QList<BrovTransTask> tasks;
        for (int i = 0; i < 3; ++i)
            tasks << MakeTask(CT_UPLOAD, QStringLiteral("hold%1").arg(i), "/l", "/r");
        // This task lacks a UserPath, so it waits unready, yet CancelAll still takes it.
        BrovTransTask parked = MakeTask(CT_UPLOAD, "hold-parked", "/l", "/r");
        parked.config.UserPath.clear();
        tasks << parked;
        // Folder creations have a queue of their own: two run, one waits.
        for (int i = 0; i < 3; ++i)
            tasks << MakeTask(CT_MKDIR, "hold", QString(), QStringLiteral("/m%1").arg(i));
        host.client.BuildTransferTasks(tasks);
        QTRY_COMPARE(ScriptedRequest::s_running[CT_UPLOAD].load(), 1);
        QTRY_COMPARE(ScriptedRequest::s_running[CT_MKDIR].load(), 2);
        // hold0 runs, so the three waiting tasks are hold1, hold2 and the parked one.
        QTRY_COMPARE(host.client.d()->GetSysStatus().uploadWaiting, 3);
        host.client.CancelAll(CT_UPLOAD);
        // One report for the waiting and parked tasks, one from the running request.
        QTRY_COMPARE(host.cancelEnds.size(), 2);
        QCOMPARE(host.cancelEnds[0].first, true);
        // The first report holds those three tasks. The second report comes from the running
        // request, with hold0.
        QCOMPARE(host.cancelEnds[0].second.size(), 3);
        for (const BrovTransTask& task : host.cancelEnds[0].second)
            QCOMPARE(int(task.eType), int(CT_UPLOAD));
        QCOMPARE(host.cancelEnds[1].second.size(), 1);
        QCOMPARE(int(host.cancelEnds[1].second.first().eType), int(CT_UPLOAD));
        QTest::qWait(200);
        QCOMPARE(host.retried.size() + host.failed.size(), 0);
        // Cancelling uploads leaves the folder creations' queue alone: both of its requests still
        // run.
        QCOMPARE(ScriptedRequest::s_running[CT_MKDIR].load(), 2);
        ScriptedRequest::Release();
        // Once released, the two running folder creations finish and then the third does, which
        // makes 3. No further cancel report follows.
        QTRY_COMPARE_WITH_TIMEOUT(host.finished.size(), 3, 20000);
        QCOMPARE(host.cancelEnds.size(), 2);
    }

    // Keys that climb out, or name what the client will not write, are
    // never fetched: each is announced as a download that fails at once
    // when dispatched.
    void listingStaysInsideTarget()
    {
        const QString target = m_dir.filePath("listing/target");
        QVERIFY(QDir().mkpath(target));
        Host host(false, m_props, false);
        BrovTransTask list = MakeTask(CT_LISTDIR, QString(), "/jobs/a", target);
        QSignalSpy create(&host.client, &BrovClient::SigCreate);
        // The map runs from key to kind. Keys that climb with ".." and names with a backslash or a
        // line break are mixed with /sub and /sub/x.txt, which are kept.
        const QLatin1String dir = BROV::Value::dir;
        const QLatin1String file = BROV::Value::file;
        const QMap<QString, QString> entries{{"/../evil", dir}, {"/sub/../../evil2", dir}, {"/../evil.txt", file},
            {"/sub", dir}, {"/sub/x.txt", file}, {"/v.mov", file}, {"/back\\slash.txt", file}, {"/line\nbreak", dir}};
        BrovClientPrivate* d = host.client.d();
        // The listing's end is delivered in the dispatcher's own thread by a queued call.
        QMetaObject::invokeMethod(
            d, [d, entries, list] { d->SlotListDirEnd(entries, list); }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(create.size() > 0, 10000);
        // Only /sub is made locally. No folder appears outside the target, and none is made with
        // the line break.
        QVERIFY(QFileInfo(target + "/sub").isDir());
        QVERIFY(!QFileInfo::exists(m_dir.filePath("listing/evil")));
        QVERIFY(!QFileInfo::exists(m_dir.filePath("listing/evil2")));
        QVERIFY(!QFileInfo::exists(target + "/line\nbreak"));
        QCOMPARE(host.created.size(), 1);
        const QList<BrovTransTask> downloads = host.created[0].second;
        // v.mov is dropped by the unauthenticated client's video filter. The refused keys are
        // still announced, each under its last part.
        QCOMPARE(
            Names(downloads), (QStringList{"back\\slash.txt", "evil", "evil.txt", "evil2", "line\nbreak", "x.txt"}));
        QList<BrovTransTask> refused;
        for (const BrovTransTask& task : downloads) {
            if (task.strFileName != QLatin1String("x.txt")) {
                refused << task;
                continue;
            }
            QCOMPARE(task.strSourcePath, QStringLiteral("/jobs/a/sub"));
            QCOMPARE(task.strTargetPath, target + "/sub");
        }
        // Scripted requests are installed only now, so a refused download that reached a request
        // would raise the peak. A peak of 0 shows each one failed at dispatch.
        ScriptedRequest::Install(d);
        host.client.DispatchTransTask(refused, CT_DOWNLOAD);
        QTRY_COMPARE_WITH_TIMEOUT(host.failed.size(), refused.size(), 10000);
        QCOMPARE(Names(host.failed), Names(refused));
        QCOMPARE(host.retried.size(), 0);
        QCOMPARE(host.finished.size(), 0);
        QCOMPARE(ScriptedRequest::s_peak[CT_DOWNLOAD].load(), 0);
        const QString log = ReadAll(m_log);
        QVERIFY2(log.contains("/back\\slash.txt is not fetched: its name holds a backslash"), qPrintable(log));
        QVERIFY(log.contains("/line\\x0abreak is not fetched: its name holds a control character"));
    }

    void destructorWaitsForItsRequestsOnly()
    {
        // Unrelated work keeps the global pool busy for longer than the test.
        std::atomic<bool> stop{false};
        // This job keeps one global pool thread busy for up to 30 s, until stop is set.
        QThreadPool::globalInstance()->start([&stop] {
            for (int i = 0; i < 3000 && !stop; ++i)
                QThread::msleep(10);
        });
        {
            Host host(true, m_props);
            Scripted(host);
            host.client.BuildTransferTask(MakeTask(CT_UPLOAD, "hold", "/l", "/r"));
            QTRY_COMPARE(ScriptedRequest::s_running[CT_UPLOAD].load(), 1);
        }
        // When Host's scope ends, its held request has already quit.
        QCOMPARE(ScriptedRequest::s_running[CT_UPLOAD].load(), 0);
        // The unrelated job is still active, so the client's end did not wait for the whole global
        // pool.
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 1);
        stop = true;
        QThreadPool::globalInstance()->waitForDone();
    }
};

QTEST_GUILESS_MAIN(TestLegacy64Build)
#include "tst_legacy64_build.moc"
