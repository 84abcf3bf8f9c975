// The FASP kit stand-in on its own: jobs that move real files between a
// local folder and the remote root, with their events, resume, overwrite
// rules, pacing, confinement of remote paths and injected faults.

#include "planted_entry.h"
#include "small_disk.h"
#include "fasp_manager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtTest>

#include <list>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Aspera::FaspManager;

namespace {

// Drives the transfer kit through its Manager singleton against real folders. Each test function
// and data row gets its own remote root and local folder under one temporary directory, launches
// jobs with Launch, feeds them files with AddSourcePath and waits on a Recorder for the events the
// kit's thread delivers. Event is one recorded callback, holding copies of the job and file
// statistics as they were at that moment. The checks then compare bytes on disk, event order, job
// states, a written-bytes counter and error texts. cleanup destroys the Manager before it drops
// the recorders, and init resets the remote root and injected faults before every row.
struct Event {
    int type;
    JobStats job;
    FileStats file;
};

// Collects a job's events from the kit's thread.
class Recorder {
public:
    // Copies both statistics structs by value under the lock, so the pointers need only live for
    // the call; a null pointer is stored as a default-constructed struct.
    void Receive(callback_event_e event, const JobStats* job, const FileStats* file)
    {
        QMutexLocker lock(&m_mutex);
        m_events.append({int(event), job ? *job : JobStats(), file ? *file : FileStats()});
        // Wakes every waiter; each waiter recounts its own event type, so one wake can serve
        // waiters on different types.
        m_wake.wakeAll();
    }
    // Waits until `count` events of that type arrived (bounded).
    bool WaitFor(int type, int count = 1, int ms = 20000)
    {
        // The deadline is fixed once, so spurious or unrelated wakes do not extend the total wait
        // beyond `ms`.
        QDeadlineTimer deadline(ms);
        QMutexLocker lock(&m_mutex);
        while (Count(type) < count) {
            // On timeout the count is checked once more, because the last event may have arrived
            // just as the wait expired.
            if (!m_wake.wait(&m_mutex, deadline))
                return Count(type) >= count;
        }
        return true;
    }
    // Returns a snapshot copy, so callers can iterate while the kit's thread keeps appending.
    QList<Event> Events()
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    // Takes its own snapshot through Events, so it needs no lock here; counts and orders reflect
    // the moment of the call.
    QList<int> Types()
    {
        QList<int> types;
        for (const Event& e : Events())
            types << e.type;
        return types;
    }

private:
    // Only called from WaitFor with m_mutex already held; it must not lock again, since QMutex is
    // not recursive.
    int Count(int type) const
    {
        int n = 0;
        for (const Event& e : m_events)
            n += e.type == type;
        return n;
    }
    QMutex m_mutex;
    QWaitCondition m_wake;
    QList<Event> m_events;
};

// Bytes of a pattern; patterns of different seeds differ in every byte.
QByteArray Pattern(int size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7919) ^ (i >> 9));
    return data;
}

// How the source has changed when a stopped transfer is tried again.
enum SourceChange {
    Unchanged,
    Touched,        // same bytes, a later modification time
    Rewritten,      // other bytes of the same size, the time kept
    Appended,       // bytes added at the end, a later time
    FirstByte,      // the first byte changed, size and time kept
    MiddleByte,     // a byte in the middle of the partial changed, size and time kept
    RecordLost,     // unchanged, but the partial's record of its source is gone
};

// Creates missing parent folders first; returns false if the file cannot be opened or the write
// comes up short.
bool Write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// An unreadable file yields the marker bytes "<missing>", so a QCOMPARE against expected data
// fails visibly instead of comparing empty arrays.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestFaspKit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void uploadThenDownloadWithEvents();
    void paramsGiveAscpOptions();
    void overwritePolicies_data();
    void overwritePolicies();
    void partialResumesOnlyFromItsSource_data();
    void partialResumesOnlyFromItsSource();
    void partialNameTakesOnlyAPlainFile_data();
    void partialNameTakesOnlyAPlainFile();
    void targetRatePacesTheCopy();
    void remotePathsStayBelowRoot_data();
    void remotePathsStayBelowRoot();
    void injectedFaults();
    void launchAndJobErrors();
    void failureNamesPathAndCause_data();
    void failureNamesPathAndCause();
    void partialRefusedForSpaceGoes();

private:
    std::string Launch(Recorder& recorder, bool upload, XferParams params = XferParams(),
                       const std::string& user = "u");

    QTemporaryDir m_dir;
    QString m_root;
    QString m_local;
    LocalLocation m_localLocation;
    // Recorders outlive the jobs that call them: cleanup ends the jobs first.
    Recorder& NewRecorder()
    {
        m_recorders.emplace_back();
        return m_recorders.back();
    }
    // A std::list, because emplace_back never moves existing elements: references handed out by
    // NewRecorder stay valid while later recorders are added.
    std::list<Recorder> m_recorders;
};

void TestFaspKit::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The kit only needs an executable path to exist; launchAndJobErrors shows that a missing path
    // makes LaunchJob throw XferException.
    const QString ascp = m_dir.filePath("aspera/ascp");
    QVERIFY(Write(ascp, "#!/bin/sh\n"));
    SetAscpPath(ascp.toUtf8().constData());
}

void TestFaspKit::init()
{
    // Keyed to the function name and data tag, so rows of one data-driven test never see each
    // other's files.
    const QString name = QString::fromLatin1(QTest::currentTestFunction()) + QTest::currentDataTag();
    m_root = m_dir.filePath(name + "/remote");
    m_local = m_dir.filePath(name + "/local");
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QDir().mkpath(m_local));
    fasp_standin::SetRemoteRoot(m_root);
    // Cleared per row, so a fault set in injectedFaults cannot leak into later tests.
    fasp_standin::SetFaultsForTest({});
}

void TestFaspKit::cleanup()
{
    // Must come before clearing recorders: otherwise the kit's thread could still call Receive on
    // a destroyed Recorder.
    Manager::Destroy();
    m_recorders.clear();
}

std::string TestFaspKit::Launch(Recorder& recorder, bool upload, XferParams params, const std::string& user)
{
    RemoteLocation remote("127.0.0.1", user, "secret");
    // The direction is chosen by which location is the source: upload sends local to remote,
    // download sends remote to local.
    JobOrder order(upload ? static_cast<Location*>(&m_localLocation) : &remote,
                   upload ? static_cast<Location*>(&remote) : &m_localLocation, &params);
    CallbackFunctor<Recorder> functor(&recorder, &Recorder::Receive);
    return Manager::GetInstance(true)->LaunchJob(&order, &functor);
}

void TestFaspKit::uploadThenDownloadWithEvents()
{
    // 3 MiB plus 17 bytes, so the file ends off any power-of-two block boundary.
    const QByteArray data = Pattern(3 * 1024 * 1024 + 17);
    QVERIFY(Write(m_local + "/scene.max", data));
    Manager* manager = Manager::GetInstance(true);

    Recorder& up = NewRecorder();
    XferParams params;
    params.createDir = true;
    // A rate of 0 lifts pacing, as the rate update in targetRatePacesTheCopy shows, so the copy
    // runs at full speed.
    params.targetRateKbps = 0;
    const std::string upId = Launch(up, true, params);
    QVERIFY(up.WaitFor(SESSION_START_EVENT));
    QCOMPARE(manager->GetJobStats(upId).state, JOB_TRANSFERRING);
    // Remote paths are relative to m_root; createDir lets the kit make u1/scenes beneath it.
    manager->AddSourcePath(upId, (m_local + "/scene.max").toStdString(), "/u1/scenes/scene.max");
    QVERIFY(up.WaitFor(FILE_STOP_EVENT));
    QCOMPARE(Read(m_root + "/u1/scenes/scene.max"), data);
    // A finished file leaves no ".aspx" partial behind.
    QVERIFY(!QFile::exists(m_root + "/u1/scenes/scene.max.aspx"));

    Recorder& down = NewRecorder();
    const std::string downId = Launch(down, false, params);
    QVERIFY(down.WaitFor(SESSION_START_EVENT));
    manager->AddSourcePath(downId, "/u1/scenes/scene.max", (m_local + "/back/scene.max").toStdString());
    QVERIFY(down.WaitFor(FILE_STOP_EVENT));
    QCOMPARE(Read(m_local + "/back/scene.max"), data);

    // Both jobs stay open after their file until stopped; only then does each emit
    // SESSION_STOP_EVENT.
    manager->StopJob(upId);
    manager->StopJob(downId);
    QVERIFY(up.WaitFor(SESSION_STOP_EVENT));
    QVERIFY(down.WaitFor(SESSION_STOP_EVENT));
    QCOMPARE(manager->GetJobStats(upId).state, JOB_FINISHED);

    // connecting, measuring, session start, file start, progress..., file done, session stop
    const QList<int> types = up.Types();
    QCOMPARE(types.first(), int(CONNECTING_EVENT));
    // indexOf returns -1 for an absent type, so these order checks rely on each type having
    // appeared at least once.
    QVERIFY(types.indexOf(SESSION_START_EVENT) < types.indexOf(FILE_START_EVENT));
    QVERIFY(types.indexOf(PROGRESS_EVENT) > types.indexOf(FILE_START_EVENT));
    QVERIFY(types.lastIndexOf(PROGRESS_EVENT) < types.indexOf(FILE_STOP_EVENT));
    QCOMPARE(types.last(), int(SESSION_STOP_EVENT));
    for (const Event& e : up.Events()) {
        QCOMPARE(e.job.jobId, upId);
        if (e.type == FILE_STOP_EVENT) {
            QCOMPARE(e.file.bytesWritten, quint64(data.size()));
            QCOMPARE(e.file.size, quint64(data.size()));
            // The job timestamp of the stop event cannot be earlier than the file's start time.
            QVERIFY(e.job.timestampMs >= e.file.startTimeMs);
        }
    }
    QCOMPARE(manager->GetJobStats(upId).bytesTransferred, quint64(data.size()));
}

void TestFaspKit::paramsGiveAscpOptions()
{
    XferParams params;
    // The whole string is compared, so option order, spacing and the leading space are all fixed;
    // the same options in another order fail.
    QCOMPARE(QString::fromStdString(params.AscpOptions()),
             QString(" -P 22 -l 10000 -m 0 --policy=fair -k2 --overwrite=diff"));
    params.tcpPort = 33001;
    params.encryption = 0;
    params.policy = 3;
    params.createDir = true;
    params.preserveTimes = true;
    params.keepAlive = true;
    params.precalculateJobSize = true;
    params.retryTimeout = 60;
    params.manifestSuffix = true;
    // Changing these fields adds or alters options: port 33001, -T, --policy=low, -d,
    // --precalculate-job-size, -p, --keepalive, the retry timeout and -M s.
    QCOMPARE(QString::fromStdString(params.AscpOptions()),
             QString(" -P 33001 -l 10000 -m 0 -T --policy=low -d -k2 --precalculate-job-size -p --keepalive"
                     " --overwrite=diff --retry-timeout 60 -M s"));
}

void TestFaspKit::overwritePolicies_data()
{
    QTest::addColumn<int>("overwrite");
    QTest::addColumn<bool>("sameContentSize");
    QTest::addColumn<bool>("preserveTimes");
    // Both times from one whole second: the source's and the target's
    // milliseconds past it.
    QTest::addColumn<qint64>("sourceMs");
    QTest::addColumn<qint64>("targetMs");
    QTest::addColumn<bool>("replaced");
    const qint64 hour = 3600 * 1000;
    // The target is an hour older than the source yet kept, as the row name says it must be.
    QTest::newRow("never") << 1 << false << false << qint64(0) << -hour << false;
    QTest::newRow("always, same size") << 2 << true << false << qint64(0) << hour << true;
    QTest::newRow("diff, other size") << 3 << false << false << qint64(0) << hour << true;
    // Same size with an hour's difference in time and times not preserved: the target stays.
    QTest::newRow("diff, same size") << 3 << true << false << qint64(0) << -hour << false;
    QTest::newRow("older, target newer") << 4 << false << false << qint64(0) << hour << false;
    QTest::newRow("older, target older") << 4 << false << false << qint64(0) << -hour << true;
    QTest::newRow("diff+older, same size") << 5 << true << false << qint64(0) << -hour << false;
    // Times are whole seconds, as the UDT server and MDTM tell them: a
    // target of the source's second is not another version of it.
    QTest::newRow("diff, times kept, same second") << 3 << true << true << qint64(0) << qint64(781) << false;
    QTest::newRow("diff, times kept, another second") << 3 << true << true << qint64(0) << qint64(1000) << true;
    // Worked example: the source is 781 ms past the second and the target 0 ms, so the target is
    // earlier but in the same whole second, and is not older.
    QTest::newRow("older, target earlier in the same second") << 4 << false << false << qint64(781) << qint64(0)
                                                              << false;
}

void TestFaspKit::overwritePolicies()
{
    QFETCH(int, overwrite);
    QFETCH(bool, sameContentSize);
    QFETCH(bool, preserveTimes);
    QFETCH(qint64, sourceMs);
    QFETCH(qint64, targetMs);
    QFETCH(bool, replaced);

    const QByteArray data = Pattern(4096);
    // A same-size target is all 'x', so it differs from the pattern in content but not in length.
    const QByteArray old = sameContentSize ? QByteArray(4096, 'x') : QByteArray(10, 'x');
    const QString source = m_local + "/a.bin";
    const QString target = m_root + "/t/a.bin";
    QVERIFY(Write(source, data));
    QVERIFY(Write(target, old));
    // A whole second two hours back: even the +1 hour offset still lies in the past.
    const QDateTime second = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 7200);
    for (const auto& [path, ms] : {qMakePair(source, sourceMs), qMakePair(target, targetMs)}) {
        QFile f(path);
        // The file is opened only because setFileTime needs an open QFile; nothing is written.
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(second.addMSecs(ms), QFileDevice::FileModificationTime));
    }

    Recorder& rec = NewRecorder();
    XferParams params;
    params.overwrite = overwrite;
    params.preserveTimes = preserveTimes;
    params.targetRateKbps = 0;
    const std::string id = Launch(rec, true, params);
    QVERIFY(rec.WaitFor(SESSION_START_EVENT));
    Manager::GetInstance()->AddSourcePath(id, source.toStdString(), "/t/a.bin");
    QVERIFY(rec.WaitFor(FILE_STOP_EVENT));
    // The target holds either the new pattern or its old bytes, never a mix.
    QCOMPARE(Read(target), replaced ? data : old);
}

void TestFaspKit::partialResumesOnlyFromItsSource_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("resumes");
    // At -k0 even an untouched partial is not resumed.
    QTest::newRow("-k0 unchanged") << 0 << int(Unchanged) << false << false;
    QTest::newRow("-k1 unchanged") << 1 << int(Unchanged) << false << true;
    QTest::newRow("-k1 unchanged, upload") << 1 << int(Unchanged) << true << true;
    QTest::newRow("-k1 touched") << 1 << int(Touched) << false << false;
    QTest::newRow("-k1 touched, upload") << 1 << int(Touched) << true << false;
    QTest::newRow("-k1 appended") << 1 << int(Appended) << false << false;
    QTest::newRow("-k1 record lost") << 1 << int(RecordLost) << false << false;
    // Rewritten in place with its size and time kept (cp -p over it): only
    // the change time tells.
    QTest::newRow("-k1 middle byte, time kept") << 1 << int(MiddleByte) << false << false;
    QTest::newRow("-k1 middle byte, time kept, upload") << 1 << int(MiddleByte) << true << false;
    QTest::newRow("-k2 unchanged") << 2 << int(Unchanged) << false << true;
    QTest::newRow("-k2 touched") << 2 << int(Touched) << false << true;
    // Same size and time, other content: -k2 notices it, where a time-and-size check would not.
    QTest::newRow("-k2 rewritten") << 2 << int(Rewritten) << false << false;
    QTest::newRow("-k2 rewritten, upload") << 2 << int(Rewritten) << true << false;
    QTest::newRow("-k2 first byte") << 2 << int(FirstByte) << false << false;
    // Appended data keeps the original prefix, so -k2 resumes while -k1 refuses.
    QTest::newRow("-k2 appended") << 2 << int(Appended) << false << true;
    // A change between the sampled blocks, size and time kept: the record
    // no longer names the file, and the whole partial is compared.
    QTest::newRow("-k2 middle byte, time kept") << 2 << int(MiddleByte) << false << false;
    QTest::newRow("-k2 middle byte, time kept, upload") << 2 << int(MiddleByte) << true << false;
    QTest::newRow("-k3 unchanged") << 3 << int(Unchanged) << false << true;
    QTest::newRow("-k3 middle byte") << 3 << int(MiddleByte) << false << false;
    QTest::newRow("-k3 appended, upload") << 3 << int(Appended) << true << true;
}

void TestFaspKit::partialResumesOnlyFromItsSource()
{
    QFETCH(int, level);
    QFETCH(int, change);
    QFETCH(bool, upload);
    QFETCH(bool, resumes);
    const QByteArray data = Pattern(4 * 1024 * 1024);
    const QString source = upload ? m_local + "/big.bin" : m_root + "/big.bin";
    const QString target = upload ? m_root + "/big.bin" : m_local + "/big.bin";
    const std::string from = upload ? source.toStdString() : "/big.bin";
    const std::string to = upload ? "/big.bin" : target.toStdString();
    const QString partialPath = target + ".aspx";
    // The hidden record beside the target notes which source the partial came from; RecordLost
    // deletes it.
    const QString record = QFileInfo(target).absolutePath() + "/.big.bin.aspx.origin";
    QVERIFY(Write(source, data));
    Manager* manager = Manager::GetInstance(true);

    // 8000 kbps: about a second per MiB, so the cancel lands mid-file.
    Recorder& first = NewRecorder();
    XferParams params;
    params.resumeCheck = level;
    params.targetRateKbps = 8000;
    const std::string id = Launch(first, upload, params);
    QVERIFY(first.WaitFor(SESSION_START_EVENT));
    manager->AddSourcePath(id, from, to);
    // The first job is paced, so after two progress events part of the file is written but not all
    // of it.
    QVERIFY(first.WaitFor(PROGRESS_EVENT, 2));
    manager->CancelJob(id);
    QVERIFY(first.WaitFor(FILE_ERROR_EVENT));
    manager->StopJob(id);
    QVERIFY(first.WaitFor(SESSION_STOP_EVENT));
    const qint64 partial = QFileInfo(partialPath).size();
    // The cancel must land strictly mid-file; a zero-byte or complete partial would make the
    // resume rows meaningless.
    QVERIFY(partial > 0 && partial < data.size());
    QVERIFY(!QFile::exists(target));
    QVERIFY(QFile::exists(record));

    // The source as the next try finds it.
    QByteArray now = data;
    QDateTime stamp = QFileInfo(source).lastModified();
    switch (change) {
    case Touched:
        stamp = stamp.addSecs(100);
        break;
    case Rewritten:
        now = Pattern(data.size(), 1);
        break;
    case Appended:
        now += Pattern(1000, 2);
        stamp = stamp.addSecs(100);
        break;
    case FirstByte:
        // Flips the lowest bit of byte 0, which is inside every non-empty partial.
        now[0] = char(now[0] ^ 1);
        break;
    case MiddleByte:
        // Worked example: a 2,000,000-byte partial flips byte 1,000,001, which lies inside the
        // partial.
        now[int(partial / 2) + 1] = char(now[int(partial / 2) + 1] ^ 1);
        break;
    case RecordLost:
        QVERIFY(QFile::remove(record));
        break;
    }
    // Only changed content is rewritten; Touched changes nothing but the time, which the next
    // block sets.
    if (now != data)
        QVERIFY(Write(source, now));
    // An unchanged source is left as it is: setting even its own time again
    // is a change (of its change time).
    if (change != Unchanged) {
        QFile touch(source);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        // Rewriting the file moved its time, so the intended stamp is set back for every changed
        // case.
        QVERIFY(touch.setFileTime(stamp, QFileDevice::FileModificationTime));
        touch.close();
    }

    Recorder& second = NewRecorder();
    // The second try runs unpaced, so it finishes the file quickly.
    params.targetRateKbps = 0;
    const std::string again = Launch(second, upload, params);
    QVERIFY(second.WaitFor(SESSION_START_EVENT));
    // Snapshots the kit's written-bytes counter, so only this try's bytes are counted.
    const quint64 before = fasp_standin::BytesWrittenForTest();
    manager->AddSourcePath(again, from, to);
    QVERIFY(second.WaitFor(FILE_STOP_EVENT));
    QVERIFY(Read(target) == now);
    // Worked example: resuming a 2,000,000-byte partial of the 4,194,304-byte file writes
    // 2,194,304 bytes; without resume all of them are written.
    const qint64 kept = resumes ? partial : 0;
    QCOMPARE(fasp_standin::BytesWrittenForTest() - before, quint64(now.size() - kept));
    for (const Event& e : second.Events()) {
        if (e.type == FILE_STOP_EVENT)
            QCOMPARE(e.file.startByte, quint64(kept));
    }
    QVERIFY(!QFile::exists(partialPath));
    // Success removes both the partial and its record.
    QVERIFY(!QFile::exists(record));
}

void TestFaspKit::partialNameTakesOnlyAPlainFile_data()
{
    QTest::addColumn<QString>("kind"); // what stands under the partial name
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("level");
    // Symlink, hard link and fifo rows for each direction, all at resume level 0.
    for (const bool upload : {false, true}) {
        const char* direction = upload ? ", upload" : ", download";
        QTest::newRow(qPrintable(QStringLiteral("symlink%1").arg(direction))) << "symlink" << upload << 0;
        QTest::newRow(qPrintable(QStringLiteral("hardlink%1").arg(direction))) << "hardlink" << upload << 0;
        QTest::newRow(qPrintable(QStringLiteral("fifo%1").arg(direction))) << "fifo" << upload << 0;
    }
    // The file behind the link holds the source's first bytes: a checksum
    // resume would take it as the partial.
    QTest::newRow("symlink, resumable") << "symlink" << false << 2;
}

// A second link or a fifo planted under the partial name is replaced by a
// new file and the target ends up a plain file of the source's bytes; a
// symbolic link is refused, as every method's partial file refuses it. The
// file behind either link keeps its bytes and the job never blocks.
void TestFaspKit::partialNameTakesOnlyAPlainFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, upload);
    QFETCH(int, level);
    const QByteArray data = Pattern(256 * 1024);
    const QString source = upload ? m_local + "/scene.max" : m_root + "/scene.max";
    const QString target = upload ? m_root + "/scene.max" : m_local + "/scene.max";
    // The outside file sits at the temporary dir's top, beyond every root, and is named per row so
    // rows do not collide.
    const QString outside = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".outside");
    // At a resume level the outside file starts with the source's first 64 KiB.
    const QByteArray outsideBytes = level > 0 ? data.left(64 * 1024) : QByteArray("outside content");
    QVERIFY(Write(source, data));
    QVERIFY(Write(outside, outsideBytes));
    QVERIFY(plantEntry(kind, outside, target + ".aspx"));

    Recorder& recorder = NewRecorder();
    XferParams params;
    params.resumeCheck = level;
    const std::string id = Launch(recorder, upload, params);
    QVERIFY(recorder.WaitFor(SESSION_START_EVENT));
    Manager::GetInstance(true)->AddSourcePath(id, upload ? source.toStdString() : "/scene.max",
                                              upload ? "/scene.max" : target.toStdString());
    if (kind == "symlink") {
        QVERIFY(recorder.WaitFor(FILE_ERROR_EVENT));
        QCOMPARE(Read(outside), outsideBytes);
        QVERIFY(!QFileInfo::exists(target));
        // The symlink itself is left in place, not followed or replaced.
        QVERIFY(QFileInfo(target + ".aspx").isSymLink());
        return;
    }
    QVERIFY(recorder.WaitFor(FILE_STOP_EVENT));
    QCOMPARE(Read(outside), outsideBytes);
    QCOMPARE(Read(target), data);
    struct stat st;
    // lstat looks at the target itself, not through a link.
    QCOMPARE(::lstat(QFile::encodeName(target).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // A link count of 1 shows the target is not the planted hard link, which would also count the
    // outside file.
    QCOMPARE(int(st.st_nlink), 1);
    // exists() follows links, so the isSymLink check is also needed to rule out a dangling link.
    QVERIFY(!QFileInfo(target + ".aspx").exists() && !QFileInfo(target + ".aspx").isSymLink());
}

void TestFaspKit::targetRatePacesTheCopy()
{
    // 2 MiB at 8000 kbps (1 000 000 bytes/s) cannot take less than 2 s.
    const QByteArray data = Pattern(2 * 1024 * 1024);
    QVERIFY(Write(m_local + "/paced.bin", data));
    Recorder& rec = NewRecorder();
    XferParams params;
    params.targetRateKbps = 8000;
    const std::string id = Launch(rec, true, params);
    QVERIFY(rec.WaitFor(SESSION_START_EVENT));
    QElapsedTimer timer;
    // Started before the file is added, so the measured time covers the whole copy.
    timer.start();
    Manager::GetInstance()->AddSourcePath(id, (m_local + "/paced.bin").toStdString(), "/paced.bin");
    QVERIFY(rec.WaitFor(FILE_STOP_EVENT));
    QVERIFY2(timer.elapsed() >= 2000, qPrintable(QString::number(timer.elapsed())));

    // A rate raised while running is taken and announced.
    QVERIFY(Write(m_local + "/second.bin", data));
    Manager::GetInstance()->AddSourcePath(id, (m_local + "/second.bin").toStdString(), "/second.bin");
    // Recorder counts are cumulative over the job, so this count includes the first file's
    // progress events.
    QVERIFY(rec.WaitFor(PROGRESS_EVENT, 1));
    RateUpdate update;
    update.targetRateKbps = 0;
    update.minRateKbps = 1;
    update.policy = 1;
    Manager::GetInstance()->ControlJob(CONTROL_RATE_AND_POLICY, update, id);
    // A count of 2 means the second file's stop, since the first already produced one.
    QVERIFY(rec.WaitFor(FILE_STOP_EVENT, 2));
    QVERIFY(rec.Types().contains(RATE_MODIFICATION_EVENT));
    QCOMPARE(Read(m_root + "/second.bin"), data);
}

void TestFaspKit::remotePathsStayBelowRoot_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("plain") << "/u/a.bin" << true;
    QTest::newRow("backslashes and dots") << "\\u\\.\\a.bin" << true;
    QTest::newRow("parent") << "/u/../../a.bin" << false;
    QTest::newRow("drive") << "C:/a.bin" << false;
    // "out" is a symlink from inside the root to a folder outside it, planted for every row.
    QTest::newRow("link out") << "/out/a.bin" << false;
}

void TestFaspKit::remotePathsStayBelowRoot()
{
    QFETCH(QString, remote);
    QFETCH(bool, allowed);
    const QString outside = m_dir.filePath(QString("outside-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(outside));
    // The link's target folder is per row, so a file written through it in one row does not affect
    // another.
    QVERIFY(QFile::link(outside, m_root + "/out"));
    QVERIFY(Write(m_local + "/a.bin", "abc"));

    Recorder& rec = NewRecorder();
    XferParams params;
    params.createDir = true;
    const std::string id = Launch(rec, true, params);
    QVERIFY(rec.WaitFor(SESSION_START_EVENT));
    Manager::GetInstance()->AddSourcePath(id, (m_local + "/a.bin").toStdString(), remote.toStdString());
    QVERIFY(rec.WaitFor(allowed ? FILE_STOP_EVENT : FILE_ERROR_EVENT));
    // Whether allowed or refused, nothing may land in the linked outside folder or at the
    // temporary dir's top.
    QVERIFY(!QFile::exists(outside + "/a.bin"));
    QVERIFY(!QFile::exists(m_dir.filePath("a.bin")));
    if (allowed)
        QCOMPARE(Read(m_root + "/u/a.bin"), QByteArray("abc"));
}

void TestFaspKit::injectedFaults()
{
    Manager* manager = Manager::GetInstance(true);
    QVERIFY(Write(m_local + "/1.bin", "one"));
    QVERIFY(Write(m_local + "/2.bin", "two"));

    fasp_standin::Faults faults;
    // The kit refuses sessions for this user name.
    faults.refuseUser = "mallory";
    // Counted by the order files are added: the second added file fails, whatever its content.
    faults.failNthFile = 2;
    fasp_standin::SetFaultsForTest(faults);

    Recorder& refused = NewRecorder();
    const std::string refusedId = Launch(refused, true, XferParams(), "mallory");
    QVERIFY(refused.WaitFor(SESSION_ERROR_EVENT));
    QVERIFY(!refused.Types().contains(SESSION_START_EVENT));
    QCOMPARE(manager->GetJobStats(refusedId).state, JOB_FAILED);
    // A failed job takes no files and throws rather than queueing them.
    QVERIFY_EXCEPTION_THROWN(manager->AddSourcePath(refusedId, "a", "b"), StateException);

    // The second file fails; the session goes on and takes a third.
    Recorder& rec = NewRecorder();
    const std::string id = Launch(rec, true);
    QVERIFY(rec.WaitFor(SESSION_START_EVENT));
    manager->AddSourcePath(id, (m_local + "/1.bin").toStdString(), "/1.bin");
    manager->AddSourcePath(id, (m_local + "/2.bin").toStdString(), "/2.bin");
    // The third target is copied from the same source as the failed second, so its success shows
    // the failure came from position, not content.
    manager->AddSourcePath(id, (m_local + "/2.bin").toStdString(), "/3.bin");
    QVERIFY(rec.WaitFor(FILE_STOP_EVENT, 2));
    QVERIFY(rec.WaitFor(FILE_ERROR_EVENT, 1));
    QVERIFY(QFile::exists(m_root + "/1.bin"));
    QVERIFY(!QFile::exists(m_root + "/2.bin"));
    QVERIFY(QFile::exists(m_root + "/3.bin"));

    faults = {};
    // The session connects but never reaches the started state.
    faults.neverReady = true;
    fasp_standin::SetFaultsForTest(faults);
    Recorder& silent = NewRecorder();
    const std::string silentId = Launch(silent, true);
    QVERIFY(silent.WaitFor(CONNECTING_EVENT));
    // A short 300 ms wait: here a timeout is the expected outcome.
    QVERIFY(!silent.WaitFor(SESSION_START_EVENT, 1, 300));
    QCOMPARE(manager->GetJobStats(silentId).state, JOB_CONNECTING);
    // Stopped here so that cleanup's Destroy does not have to end a job still connecting.
    manager->StopJob(silentId);
}

void TestFaspKit::launchAndJobErrors()
{
    Manager* manager = Manager::GetInstance(true);
    QVERIFY_EXCEPTION_THROWN(manager->GetJobStats("nope"), JobNotFoundException);
    QVERIFY_EXCEPTION_THROWN(manager->StopJob("nope"), JobNotFoundException);
    // A null order is rejected before any job is made.
    QVERIFY_EXCEPTION_THROWN(manager->LaunchJob(nullptr, nullptr), ValidationException);

    XferParams params;
    JobOrder bothLocal(&m_localLocation, &m_localLocation, &params);
    // A job needs one remote side; two local locations throw.
    QVERIFY_EXCEPTION_THROWN(manager->LaunchJob(&bothLocal, nullptr), ValidationException);

    const std::string ascp = AscpPath();
    // Points the kit at a path that does not exist, so LaunchJob throws XferException; the old
    // path is restored right after, so the next launch works.
    SetAscpPath(m_dir.filePath("missing/ascp").toUtf8().constData());
    Recorder& rec = NewRecorder();
    QVERIFY_EXCEPTION_THROWN(Launch(rec, true), XferException);
    SetAscpPath(ascp.c_str());

    // A stopped job takes no more files, and an unknown command is refused.
    const std::string id = Launch(rec, true);
    QVERIFY(rec.WaitFor(SESSION_START_EVENT));
    // 57 is not a defined control command, so ControlJob throws instead of ignoring it.
    QVERIFY_EXCEPTION_THROWN(manager->ControlJob(57, RateUpdate(), id), ValidationException);
    manager->StopJob(id);
    QVERIFY(rec.WaitFor(SESSION_STOP_EVENT));
    // After SESSION_STOP_EVENT the job is in a state that rejects new files.
    QVERIFY_EXCEPTION_THROWN(manager->AddSourcePath(id, "a", "b"), StateException);
}

// An upload the remote disk has no room for fails saying so, and what it
// wrote goes: the next, smaller file fits.
void TestFaspKit::partialRefusedForSpaceGoes()
{
    const QString disk = m_root + "/small";
    SmallDisk small_disk;
    // Mounting may not be possible on every machine; the returned reason, when non-empty, skips
    // the test instead of failing it.
    if (const QString why = small_disk.mount(disk, "1m"); !why.isEmpty())
        QSKIP(qPrintable(why));
    // 3 MiB cannot fit the 1m disk; 700 KiB can once the failed upload's bytes are gone.
    const QByteArray big = Pattern(3 * 1024 * 1024);
    const QByteArray small = Pattern(700 * 1024);
    QVERIFY(Write(m_local + "/big.bin", big));
    QVERIFY(Write(m_local + "/small.bin", small));

    Recorder& rec = NewRecorder();
    XferParams params;
    params.createDir = true;
    params.targetRateKbps = 0;
    const std::string id = Launch(rec, true, params);
    QVERIFY(rec.WaitFor(SESSION_START_EVENT));
    Manager* manager = Manager::GetInstance(true);
    manager->AddSourcePath(id, (m_local + "/big.bin").toStdString(), "/small/big.bin");
    QVERIFY(rec.WaitFor(FILE_ERROR_EVENT));
    QString error;
    // The last file error's text is kept.
    for (const Event& e : rec.Events()) {
        if (e.type == FILE_ERROR_EVENT)
            error = QString::fromStdString(e.file.errorText);
    }
    // strerror gives the text in the local 8-bit encoding, so it is decoded the same way before
    // the search.
    QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(ENOSPC))), qPrintable(error));
    // Hidden and system entries are listed too, so a leftover hidden partial or record would also
    // fail this check.
    QCOMPARE(QDir(disk).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());

    manager->AddSourcePath(id, (m_local + "/small.bin").toStdString(), "/small/small.bin");
    QVERIFY(rec.WaitFor(FILE_STOP_EVENT));
    QCOMPARE(Read(disk + "/small.bin"), small);
    manager->StopJob(id);
    QVERIFY(rec.WaitFor(SESSION_STOP_EVENT));
}

// Expands to a main that runs TestFaspKit under a QCoreApplication; member functions defined after
// it are still part of the class.
QTEST_GUILESS_MAIN(TestFaspKit)
void TestFaspKit::failureNamesPathAndCause_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("setup"); // "full disk" or "missing source"
    QTest::addColumn<QString>("error"); // a pattern of the whole text; LOCAL stands for the local folder
    // (a copy in the kernel or by reads and writes)
    const QString full = QStringLiteral("cannot (write|copy into) destination file: %1/big\\.bin: No space left on device");
    // For upload the message names the remote path as "/t/big.bin", relative to the root, not the
    // real folder.
    QTest::newRow("upload onto a full disk") << true << "full disk" << full.arg("/t");
    QTest::newRow("download onto a full disk") << false << "full disk" << full.arg("LOCAL");
    QTest::newRow("upload of a missing file")
        << true << "missing source" << "cannot open source file: LOCAL/big\\.bin: No such file or directory";
    QTest::newRow("download of a missing file")
        << false << "missing source" << "cannot open source file: /t/big\\.bin: No such file or directory";
}

// A failure says why (the system's words) and names the remote path as its
// user knows it, however many separators the session put before it.
void TestFaspKit::failureNamesPathAndCause()
{
    QFETCH(bool, upload);
    QFETCH(QString, setup);
    QFETCH(QString, error);
    // The folder that receives the file: the remote "t" folder on upload, the local folder on
    // download.
    const QString receiving = upload ? m_root + "/t" : m_local;
    QVERIFY(QDir().mkpath(receiving));
    const bool full = setup == QLatin1String("full disk");
    SmallDisk disk;
    if (full) {
        if (const QString why = disk.mount(receiving, QStringLiteral("1m")); !why.isEmpty())
            QSKIP(qPrintable(why));
    }
    const QString source = upload ? m_local + "/big.bin" : m_root + "/t/big.bin";
    // For missing-source rows nothing is written, so the source must not exist already.
    if (!full)
        QVERIFY(!QFile::exists(source));
    else
        QVERIFY(Write(source, Pattern(3 * 1024 * 1024)));

    Recorder& recorder = NewRecorder();
    XferParams params;
    params.createDir = true;
    params.targetRateKbps = 0;
    const std::string id = Launch(recorder, upload, params);
    QVERIFY(recorder.WaitFor(SESSION_START_EVENT));
    // The paths carry extra slashes; the expected text still names "/t/big.bin", so the kit must
    // collapse them in what it reports.
    Manager::GetInstance()->AddSourcePath(id, upload ? source.toStdString() : "///t/big.bin",
                                          upload ? "///t//big.bin" : (m_local + "/big.bin").toStdString());
    QVERIFY(recorder.WaitFor(FILE_ERROR_EVENT));
    QString told;
    for (const Event& e : recorder.Events()) {
        if (e.type == FILE_ERROR_EVENT)
            told = QString::fromStdString(e.file.errorText);
    }
    const QRegularExpression pattern(
        QLatin1Char('^') + QString(error).replace("LOCAL", QRegularExpression::escape(m_local)) + QLatin1Char('$'));
    QVERIFY2(pattern.match(told).hasMatch(), qPrintable(told));
    // Nothing of it is left on the receiving side.
    QVERIFY(!QFile::exists(receiving + "/big.bin"));
}

#include "tst_fasp_kit.moc"
