#include "brov_host.h"

#include <brov_base.h>
#include <brov_tries_text.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace {

QString Describe(const BrovTransTask& t)
{
    return QStringLiteral("id=%1 type=%2 name=\"%3\" source=\"%4\" target=\"%5\"")
        .arg(t.nId)
        .arg(int(t.eType))
        .arg(t.strFileName, t.strSourcePath, t.strTargetPath);
}

QString DescribeList(const QList<BrovTransTask>& tasks)
{
    QStringList parts;
    for (const BrovTransTask& t : tasks)
        parts << QStringLiteral("[%1]").arg(Describe(t));
    return parts.join(QLatin1Char(' '));
}

bool IsFile(const BrovTransTask& task)
{
    return task.eType == CT_UPLOAD || task.eType == CT_DOWNLOAD;
}

// Where a task takes its bytes from: the local file of an upload, the remote
// file of a download, the remote folder of a folder task. Listed files carry
// their folder with a slash too many; a backslash in a listed name is part
// of the name. A line break or tab in a name is shown escaped, so that each
// line stays one line.
QString TaskPath(const BrovTransTask& task)
{
    if (task.eType == CT_MKDIR)
        return BROV::BrovBase::printable(NormalizeRemotePath(task.strTargetPath));
    if (task.strFileName.isEmpty())
        return BROV::BrovBase::printable(NormalizeRemotePath(task.strSourcePath));
    return BROV::BrovBase::printable(QDir::cleanPath(task.strSourcePath + QLatin1Char('/') + task.strFileName));
}

QString Counted(int n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// A reason on one line: the FTP engine's texts put the server's answer on a
// line of its own ("Login failed:\nLogin incorrect.").
QString OneLine(const QString& text)
{
    QString line = text.trimmed();
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line.isEmpty() ? QStringLiteral("no reason given") : line;
}

// A given file task as its announcement names it again.
QString GivenKey(const BrovTransTask& task)
{
    return QStringLiteral("%1\n%2\n%3").arg(int(task.eType)).arg(task.strFileName, QDir::cleanPath(task.strSourcePath));
}

TransferMethod MethodOf(const BrovTransConfig& config, BROVCMDTYPE type)
{
    if (type == CT_DOWNLOAD)
        return config.eDownloadMethod;
    if (type == CT_UPLOAD)
        return config.eUploadMethod;
    return TM_BROV; // folder listing and creation
}

// Where a task of the command writes (a remote path with its server and
// root, or a local path) and what it reads.
struct Place
{
    QString where;
    QString shown; // the path alone, as a failure names it
    QString from;
    QString localFolder; // a download's: the folder it lands in
};

Place PlaceOf(const BrovTransTask& task)
{
    const bool upload = task.eType == CT_UPLOAD || task.eType == CT_UPLOADDIR;
    BrovTransTask file = task;
    file.eType = upload ? CT_UPLOAD : CT_DOWNLOAD;
    const QString server
        = BrovClient::ServerName(file) + QLatin1Char('\n') + task.stConfig.strUserPath + QLatin1Char('\n');
    Place place;
    if (upload) {
        // A folder goes into the remote folder under its own name.
        place.from = QDir::cleanPath(
            task.eType == CT_UPLOAD ? QDir(task.strSourcePath).filePath(task.strFileName) : task.strSourcePath);
        place.shown
            = NormalizeRemotePath(BROV::BrovBase::pathJoin(task.strTargetPath, QFileInfo(place.from).fileName()));
        place.where = server + place.shown;
        return place;
    }
    // A remote file named by a path with folders lands under its own name,
    // a listed folder in a local folder of its name.
    QString folder = task.strSourcePath;
    QString name = task.strFileName;
    if (task.eType == CT_DOWNLOAD)
        BROV::BrovBase::splitRemoteName(folder, name);
    else
        name = QDir(folder).dirName();
    place.from
        = server + NormalizeRemotePath(task.eType == CT_DOWNLOAD ? BROV::BrovBase::pathJoin(folder, name) : folder);
    place.shown = QDir::cleanPath(QDir(task.strTargetPath).filePath(name));
    place.where = place.shown;
    place.localFolder = task.strTargetPath;
    return place;
}

} // namespace

void RefuseSamePlace(QList<BrovTransTask>& tasks)
{
    struct Taken
    {
        QString from;
        bool file = false;
        QString shown;
    };
    QHash<QString, Taken> taken;
    QHash<QString, bool> folds; // by local folder: whether its disk folds case
    for (BrovTransTask& task : tasks) {
        Place place = PlaceOf(task);
        // Where the disk takes Tex.png and tex.png for one name, so does
        // the rule.
        if (!place.localFolder.isEmpty()) {
            auto known = folds.find(place.localFolder);
            if (known == folds.end())
                known = folds.insert(place.localFolder, BROV::FolderFd::foldsCase(place.localFolder));
            if (*known)
                place.where = BROV::ListedPlaces::folded(place.where);
        }
        const auto earlier = taken.constFind(place.where);
        if (earlier == taken.cend()) {
            taken.insert(place.where, {place.from, IsFile(task), place.shown});
        } else if (earlier->from != place.from) {
            task.strError
                = QStringLiteral("another %1 of this command goes to the same place: %2")
                      .arg(QLatin1String(earlier->file ? "file" : "folder"), BROV::BrovBase::printable(earlier->shown));
        }
    }
}

BrovTransTask MakeHostTask(
    const HostOptions& options, BROVCMDTYPE type, const QString& name, const QString& source, const QString& target)
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = source;
    task.strTargetPath = target;
    task.stConfig = options.config;
    return task;
}

Host::Host(const HostOptions& options)
    : m_options(options)
    , m_view(
          [](const QByteArray& bytes) {
              std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
              std::fflush(stdout);
          },
          options.viewMode)
{
    connect(&m_client, &BrovClient::SigCreate, this, &Host::OnCreate);
    connect(&m_client, &BrovClient::SigExistTasks, this, &Host::OnExist);
    // The final progress record follows SigFinish and tells whether the file
    // moved or was there already; the line waits for it.
    connect(
        &m_client, &BrovClient::SigFinish, this, [this](BrovTransTask task) { m_finishing.insert(task.nId, task); });
    connect(&m_client, &BrovClient::SigFailure, this, [this](BrovTransTask task) {
        Raw(QStringLiteral("SigFailure %1 error=\"%2\"").arg(Describe(task), task.strError));
        OnEnd(task, false);
    });
    connect(&m_client, &BrovClient::SigRetrans, this, [this](BrovTransTask task) {
        Raw(QStringLiteral("SigRetrans %1 retryNum=%2 error=\"%3\"")
                .arg(Describe(task), BrovTriesText(task.stConfig.retryNum), task.strError));
        m_view.Remove(task.nId);
        // Its bytes stay in the job's total: the next try goes on from them.
        // A time-out's summary names it with its last failure.
        if (IsPending(task.nId))
            m_records[task.nId].reason = OneLine(task.strError);
        // While its server is away, the outage's line tells why every task
        // of it waits.
        if (m_away.contains(BrovClient::ServerName(task)))
            return;
        const qint64 left = task.stConfig.retryNum;
        const bool unlimited = BrovTriesUnlimited(left);
        Note(QStringLiteral("retry: %1%2: %3")
                 .arg(TaskPath(task), unlimited ? QString() : QStringLiteral(" (%1 left)").arg(left),
                     OneLine(task.strError)));
    });
    connect(&m_client, &BrovClient::SigTaskProgress, this, [this](BrovTransTask task, BrovProgress p) {
        if (p.nStatus == 0x1000 && m_finishing.contains(task.nId)) {
            const BrovTransTask done = m_finishing.take(task.nId);
            // Every session notes a file its target held already, and
            // where a resumed file's try began: only the rest moved. A run
            // whose earlier tries moved bytes too is noted with all of them.
            const qint64 runMoved = BrovRunMoved(p.strNote);
            const qint64 resumedAt = BrovResumedAt(p.strNote);
            const bool skipped = !p.strNote.isEmpty() && resumedAt < 0 && runMoved < 0;
            const qint64 moved = runMoved >= 0 ? runMoved
                : skipped ? 0
                          : std::max<qint64>(0, done.nTotalSize - std::max<qint64>(0, resumedAt));
            Raw(QStringLiteral("SigFinish %1 bytes=%2%3")
                    .arg(Describe(done), QString::number(moved),
                        p.strNote.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(p.strNote)));
            OnEnd(done, true, skipped, moved);
            return;
        }
        OnProgress(task, p);
        const QString error = p.strError.isEmpty() ? task.strError : p.strError;
        if (m_options.printProgress || !error.isEmpty())
            Raw(QStringLiteral("SigTaskProgress id=%1 name=\"%2\" offset=%3 total=%4 rate=%5 status=0x%6 error=\"%7\"")
                    .arg(QString::number(task.nId), task.strFileName, QString::number(p.nOffset),
                        QString::number(p.nTotal), QString::number(p.dRate, 'f', 2), QString::number(p.nStatus, 16),
                        error));
        // A known task's failure is told by the retry or failure that
        // follows; an error of no task of ours is a session that could not
        // connect or log in, told here as it comes, once per session, unless
        // its server's outage told it already.
        if (!error.isEmpty() && !m_announced.contains(task.nId)) {
            BrovTransTask session = task;
            session.eType = p.eType;
            if (!m_away.contains(BrovClient::ServerName(session)))
                Note(QStringLiteral("session failed: %1: %2").arg(SessionPlace(p.eType), OneLine(error)));
        }
    });
    // One line when a server goes away, one when it is back.
    connect(&m_client, &BrovClient::SigServerAway, this, [this](QString server, QString reason) {
        Raw(QStringLiteral("SigServerAway server=%1 reason=\"%2\"").arg(server, reason));
        m_away.insert(server);
        Note(QStringLiteral("server away: %1: %2").arg(server, OneLine(reason)));
    });
    connect(&m_client, &BrovClient::SigServerBack, this, [this](QString server, qint64 awayMs) {
        Raw(QStringLiteral("SigServerBack server=%1 awayMs=%2").arg(server).arg(awayMs));
        m_away.remove(server);
        Note(QStringLiteral("server back: %1 (away %2 s)").arg(server).arg(awayMs / 1000.0, 0, 'f', 1));
    });
    connect(&m_client, &BrovClient::SigTotalRate, this, [this](double rate, BROVCMDTYPE type) {
        if (m_options.printProgress)
            Raw(QStringLiteral("SigTotalRate type=%1 rate=%2").arg(int(type)).arg(rate, 0, 'f', 2));
    });
    connect(&m_client, &BrovClient::SigCancelEnd, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok) {
        Raw(QStringLiteral("SigCancelEnd type=%1 ok=%2 %3").arg(int(type)).arg(ok).arg(DescribeList(tasks)));
        OnCancelEnd(tasks, ok);
    });
    connect(&m_client, &BrovClient::SigPauseEnd, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok) {
        Raw(QStringLiteral("SigPauseEnd type=%1 ok=%2 %3").arg(int(type)).arg(ok).arg(DescribeList(tasks)));
        OnPauseEnd(tasks, ok);
    });
    connect(&m_client, &BrovClient::SigPriorityFinish, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
        Raw(QStringLiteral("SigPriorityFinish type=%1 %2").arg(int(type)).arg(DescribeList(tasks)));
    });
    connect(&m_client, &BrovClient::SigRefreshAllMemory, this,
        [this](BROVCMDTYPE type) { Raw(QStringLiteral("SigRefreshAllMemory type=%1").arg(int(type))); });
    connect(&m_viewTimer, &QTimer::timeout, this, &Host::Tick);
}

int Host::Run(const QList<BrovTransTask>& given)
{
    m_clock.start();
    // A task the command refused fails at once, before the library sees it;
    // such ids are below any the library gives.
    QList<BrovTransTask> tasks;
    qint64 refusedId = -1;
    for (const BrovTransTask& task : given) {
        if (task.strError.isEmpty()) {
            tasks << task;
            continue;
        }
        RecordFailed(--refusedId, task);
    }
    m_given = tasks;
    m_client.SetMaxConcurrence(CT_UPLOAD, m_options.concurrency);
    m_client.SetMaxConcurrence(CT_DOWNLOAD, m_options.concurrency);
    m_client.SetBrovParams(m_options.config);
    for (const BrovTransTask& task : tasks) {
        if (IsFile(task))
            ++m_unseenFiles[GivenKey(task)];
        else
            ++m_unseenFolders;
    }
    // Written into the folder the program runs in while it runs.
    const QDir here(QDir::currentPath());
    for (const char* name : {"brov_host.log", "brov_c.log", "brov_client.log"})
        m_ownLogs << QDir::cleanPath(here.absoluteFilePath(QLatin1String(name)));
    for (const BrovTransTask& task : tasks) {
        if (task.eType == CT_UPLOADDIR)
            m_uploadedFolders << QDir::cleanPath(QDir(task.strSourcePath).absoluteFilePath(task.strFileName));
    }
    m_client.BuildTransferTasks(tasks);
    m_batchesLeft = 1;
    Raw(QStringLiteral("BuildTransferTasks count=%1 (announced at the next 5 s pass)").arg(tasks.size()));
    if (!m_options.verbose && !m_options.intakeOnly) {
        m_viewTimer.start(m_view.mode() == ProgressView::Mode::InPlace ? kInPlaceRedrawMs : kPlainTickMs);
        Tick();
    }

    QTimer::singleShot(m_options.timeoutSeconds * 1000, this, [this] {
        m_timedOut = true;
        m_exitCode = 3;
        QCoreApplication::exit(3);
    });
    const int code = QCoreApplication::exec();
    m_viewTimer.stop();
    FlushQueued();
    // A fast job may end before any file is seen moving, or before the
    // pause is due: said, not left for the reader to guess.
    if (m_options.pauseAfterMs >= 0 && !m_pauseCame)
        Note(QStringLiteral("pause: the job ended before a file could be paused"));
    // A log the run made after its folder was read is left out too.
    for (const QString& log : qAsConst(m_ownLogs)) {
        for (const QString& folder : qAsConst(m_uploadedFolders)) {
            if (log.startsWith(folder + QLatin1Char('/')) && QFileInfo::exists(log))
                NoteLeftOut(log);
        }
    }
    ShowWarnings(); // those that came last
    m_view.Close();
    m_view.Print(Summary());
    for (const qint64 id : qAsConst(m_failedOrder)) {
        const TaskRecord& record = m_records[id];
        m_view.Print(QStringLiteral("failed: %1: %2").arg(record.path, record.reason));
    }
    if (m_timedOut) {
        for (const QString& line : UnfinishedLines())
            m_view.Print(line);
    }
    return code;
}

void Host::RecordFailed(qint64 id, const BrovTransTask& task)
{
    TaskRecord record;
    record.file = IsFile(task);
    record.outcome = Outcome::Failed;
    record.path = TaskPath(task);
    record.reason = OneLine(task.strError);
    m_records.insert(id, record);
    m_recordOrder << id;
    m_failedOrder << id;
}

void Host::OnCreate(const QList<BrovTransTask>& tasks, BROVCMDTYPE type)
{
    Raw(QStringLiteral("SigCreate type=%1 %2").arg(int(type)).arg(DescribeList(tasks)));
    if (m_options.intakeOnly) {
        // What the intake refused has failed already: counted and named as
        // a run ends with it.
        for (const BrovTransTask& task : tasks) {
            if (!task.strError.isEmpty())
                RecordFailed(task.nId, task);
        }
        return;
    }
    QList<BrovTransTask> taken;
    QList<BrovTransTask> first;
    QList<BrovTransTask> cancel;
    int files = 0;
    for (const BrovTransTask& task : tasks) {
        const auto unseen = IsFile(task) ? m_unseenFiles.find(GivenKey(task)) : m_unseenFiles.end();
        const bool given = unseen != m_unseenFiles.end();
        if (given && --*unseen == 0)
            m_unseenFiles.erase(unseen);
        // A folder upload of the folder the program runs in would send the
        // logs it writes meanwhile (and find them changed as they are read).
        if (!given && IsOwnLog(task)) {
            NoteLeftOut(QDir::cleanPath(QDir(task.strSourcePath).absoluteFilePath(task.strFileName)));
            continue;
        }
        taken << task;
        TaskRecord record;
        record.file = IsFile(task);
        record.path = TaskPath(task);
        if (!record.file)
            record.place = QStringLiteral("%1 on %2").arg(
                task.eType == CT_MKDIR ? QStringLiteral("made") : QStringLiteral("listed"), BrovClient::ServerName(task));
        m_records.insert(task.nId, record);
        m_recordOrder << task.nId;
        m_announced.insert(task.nId, task);
        files += record.file ? 1 : 0;
        if (m_options.priorityNames.contains(task.strFileName))
            first << task;
        if (m_options.cancelNames.contains(task.strFileName))
            cancel << task;
    }
    // The intake announces each folder on its own: one line for all that
    // came together.
    m_queuedFiles += files;
    m_queuedFolders += taken.size() - files;
    // One by one: these reach the queue at once (the list form is queued),
    // so a priority given right after finds them waiting.
    for (const BrovTransTask& task : qAsConst(taken))
        m_client.DispatchTransTask(task);
    if (!first.isEmpty()) {
        Raw(QStringLiteral("PriorityTransfer %1").arg(DescribeList(first)));
        m_client.PriorityTransfer(first, type);
    }
    for (const BrovTransTask& task : cancel) {
        Raw(QStringLiteral("Cancel id=%1").arg(task.nId));
        m_client.Cancel(task.nId, type);
    }
}

// Shows the file and pauses the first file whose bytes move, once, after the
// configured delay.
void Host::OnProgress(const BrovTransTask& task, const BrovProgress& progress)
{
    if (!IsFile(task) || !IsPending(task.nId) || progress.nStatus == 0x2000)
        return;
    // A UDT session's rate is what the wire carries (the offsets of an upload
    // run ahead of it by the send buffer). The FASP session caps its rate
    // (at 12.5 MB/s) and the FTP session gives its own in Mibit/s: theirs are
    // measured from the offsets.
    const double reported = MethodOf(task.stConfig, task.eType) == TM_BROV ? progress.dRate / 8 : 0;
    m_view.Update(task.nId, TaskPath(task), progress.nOffset, progress.nTotal, reported, Now());
    // The job's total never falls back: a try taken again after an outage
    // or a pause reports from where it resumes (an upload's offsets ran
    // ahead of the wire) or from 0.
    qint64& done = m_runningDone[task.nId];
    done = std::max(done, progress.nOffset);

    // Not the last record (the FASP session marks every record of a
    // moving file 0x1000): only a file that is still moving is paused.
    if (m_options.pauseAfterMs < 0 || m_pauseScheduled || progress.nOffset <= 0
        || (progress.nTotal > 0 && progress.nOffset >= progress.nTotal) || m_finishing.contains(task.nId))
        return;
    m_pauseScheduled = true;
    const qint64 first = task.nId;
    QTimer::singleShot(m_options.pauseAfterMs, this, [this, first] {
        m_pauseCame = true;
        // A small file can end before its pause is due: another file still
        // to end is paused in its place, one that moves if there is one.
        const auto open = [this](qint64 id) {
            return IsPending(id) && !m_finishing.contains(id) && m_announced.contains(id)
                && IsFile(m_announced.value(id));
        };
        qint64 id = open(first) ? first : -1;
        for (auto it = m_runningDone.cbegin(); id < 0 && it != m_runningDone.cend(); ++it) {
            if (open(it.key()))
                id = it.key();
        }
        for (auto it = m_announced.cbegin(); id < 0 && it != m_announced.cend(); ++it) {
            if (open(it.key()))
                id = it.key();
        }
        if (id < 0) {
            Note(QStringLiteral("pause: every file has ended"));
            return;
        }
        Raw(QStringLiteral("Pause id=%1").arg(id));
        m_client.Pause(id, m_announced.value(id).eType);
    });
}

void Host::OnPauseEnd(const QList<BrovTransTask>& tasks, bool ok)
{
    if (!ok)
        return;
    for (const BrovTransTask& paused : tasks) {
        if (!m_announced.contains(paused.nId))
            continue;
        const BrovTransTask task = m_announced.value(paused.nId);
        m_view.Remove(task.nId);
        Note(QStringLiteral("paused: %1").arg(TaskPath(task)));
        QTimer::singleShot(m_options.resumeAfterMs, this, [this, task] {
            Raw(QStringLiteral("Resume id=%1 (dispatched again)").arg(task.nId));
            Note(QStringLiteral("resumed: %1").arg(TaskPath(task)));
            m_client.DispatchTransTask(task);
        });
    }
}

void Host::OnCancelEnd(const QList<BrovTransTask>& tasks, bool ok)
{
    if (!ok)
        return;
    for (const BrovTransTask& task : tasks) {
        if (!IsPending(task.nId))
            continue;
        m_records[task.nId].outcome = Outcome::Cancelled;
        m_view.Remove(task.nId);
        m_runningDone.remove(task.nId);
        Note(QStringLiteral("cancelled: %1").arg(TaskPath(task)));
    }
    MaybeQuit();
}

void Host::OnExist(const QList<BrovTransTask>& tasks)
{
    Raw(QStringLiteral("SigExistTasks %1").arg(DescribeList(tasks)));
    if (m_batchesLeft > 0)
        --m_batchesLeft;
    if (m_batchesLeft == 0) {
        // Everything given has been announced now, under its own names.
        m_unseenFiles.clear();
        m_unseenFolders = 0;
    }
    FlushQueued(); // the end of an intake batch
    // A folder sent by FTP or FASP to two servers is made on the one
    // transfer server: its second creation is the first one, not a slip.
    int repeated = 0;
    for (const BrovTransTask& task : tasks)
        repeated += !(task.eType == CT_MKDIR && task.stConfig.eUploadMethod != TM_BROV);
    if (repeated > 0)
        Note(QStringLiteral("already queued: %1").arg(Counted(repeated, "task", "tasks")));
    MaybeQuit();
}

void Host::OnEnd(const BrovTransTask& task, bool ok, bool skipped, qint64 moved)
{
    if (!IsPending(task.nId))
        return;
    m_view.Remove(task.nId);
    m_runningDone.remove(task.nId);
    TaskRecord& record = m_records[task.nId];
    if (skipped) {
        record.outcome = Outcome::Skipped;
    } else if (ok) {
        record.outcome = Outcome::Moved;
        record.bytes = record.file ? moved : 0;
    } else {
        record.outcome = Outcome::Failed;
        record.path = TaskPath(task);
        record.reason = OneLine(task.strError);
        m_failedOrder << task.nId;
    }
    MaybeQuit();
}

bool Host::IsPending(qint64 id) const
{
    const auto it = m_records.constFind(id);
    return it != m_records.cend() && it->outcome == Outcome::Unfinished;
}

Host::Tally Host::Count() const
{
    Tally tally;
    // A folder counts once per server it was made or listed on: FTP and
    // FASP servers of one job share the transfer server's folder tasks,
    // which may run once or once per server as their timing goes.
    QSet<QString> folders;
    for (const TaskRecord& record : m_records) {
        tally.fileTasks += record.file ? 1 : 0;
        switch (record.outcome) {
        case Outcome::Unfinished: ++tally.unfinished; break;
        case Outcome::Moved:
            if (record.file) {
                ++tally.files;
            } else if (!folders.contains(record.place + QLatin1Char('\n') + record.path)) {
                folders.insert(record.place + QLatin1Char('\n') + record.path);
                ++tally.folders;
            }
            tally.bytes += record.bytes;
            if (!record.file && !tally.places.contains(record.place))
                tally.places << record.place;
            break;
        case Outcome::Skipped: ++tally.skipped; break;
        case Outcome::Failed: ++tally.failed; break;
        case Outcome::Cancelled: ++tally.cancelled; break;
        }
    }
    tally.unfinished += NotYetAnnounced();
    return tally;
}

// "unfinished: PATH: last try: REASON", one per task a time-out left.
QStringList Host::UnfinishedLines() const
{
    QStringList lines;
    for (const qint64 id : m_recordOrder) {
        const TaskRecord& record = m_records[id];
        if (record.outcome == Outcome::Unfinished)
            lines << QStringLiteral("unfinished: %1: %2")
                         .arg(record.path, record.reason.isEmpty() ? QStringLiteral("not ended yet")
                                                                   : QStringLiteral("last try: ") + record.reason);
    }
    QSet<QString> named; // a file given twice is counted under one key
    for (const BrovTransTask& task : m_given) {
        const bool file = IsFile(task);
        if (file && named.contains(GivenKey(task)))
            continue;
        named.insert(GivenKey(task));
        const int count = file ? m_unseenFiles.value(GivenKey(task)) : (m_unseenFolders > 0 ? 1 : 0);
        for (int i = 0; i < count; ++i)
            lines << QStringLiteral("unfinished: %1: not taken in yet").arg(TaskPath(task));
    }
    return lines;
}

int Host::NotYetAnnounced() const
{
    int files = 0;
    for (const int count : m_unseenFiles)
        files += count;
    return files + m_unseenFolders;
}

void Host::NoteLeftOut(const QString& log)
{
    if (!m_leftOut.contains(log)) {
        m_leftOut.insert(log);
        Note(QStringLiteral("left out: %1: a log this run writes").arg(BROV::BrovBase::printable(log)));
    }
}

bool Host::IsOwnLog(const BrovTransTask& task) const
{
    return task.eType == CT_UPLOAD
        && m_ownLogs.contains(QDir::cleanPath(QDir(task.strSourcePath).absoluteFilePath(task.strFileName)));
}

void Host::MaybeQuit()
{
    if (m_batchesLeft > 0 || m_exitCode != -1)
        return;
    const Tally tally = Count();
    if (tally.unfinished > 0)
        return;
    m_exitCode = tally.failed == 0 ? 0 : 1;
    QCoreApplication::exit(m_exitCode);
}

void Host::FlushQueued()
{
    QStringList parts;
    if (m_queuedFiles > 0)
        parts << Counted(m_queuedFiles, "file", "files");
    if (m_queuedFolders > 0)
        parts << Counted(m_queuedFolders, "folder", "folders");
    m_queuedFiles = 0;
    m_queuedFolders = 0;
    if (!parts.isEmpty() && !m_options.verbose && !m_options.intakeOnly)
        m_view.Event(QStringLiteral("queued: %1").arg(parts.join(QStringLiteral(", "))), Now());
}

void Host::ShowWarnings()
{
    if (m_options.takeWarnings) {
        for (const QString& warning : m_options.takeWarnings())
            m_view.Print(warning);
    }
}

void Host::Tick()
{
    // Listing pages have no end mark; an intake batch has its SigExistTasks.
    if (m_batchesLeft == 0)
        FlushQueued();
    ShowWarnings();
    if (m_options.terminalSize) {
        const QPair<int, int> size = m_options.terminalSize();
        m_view.Resize(size.first, size.second);
    }
    m_view.SetFooter(Footer());
    m_view.Tick(Now());
}

// The job so far, shown under the running files when there is more than one.
QString Host::Footer() const
{
    const Tally tally = Count();
    if (tally.fileTasks < 2)
        return QString();
    qint64 bytes = tally.bytes;
    for (const qint64 done : m_runningDone)
        bytes += done;
    const int ended = tally.files + tally.skipped + tally.failed + tally.cancelled;
    QString line = QStringLiteral("total: %1 of %2 files, %3, %4/s")
                       .arg(std::min(ended, tally.fileTasks))
                       .arg(tally.fileTasks)
                       .arg(ProgressView::Size(bytes), ProgressView::Size(bytes * 1000.0 / std::max<qint64>(1, Now())));
    if (tally.failed > 0)
        line += QStringLiteral(", %1 failed").arg(tally.failed);
    return line;
}

// "done: 2 files, 1 folder, 70.0 kB in 6.2 s, 11.3 kB/s, 0 skipped, 0 cancelled, 0 failed"
QString Host::Summary() const
{
    const double seconds = Now() / 1000.0;
    const Tally tally = Count();
    QString line = QStringLiteral("%1: %2, %3, %4 in %5 s, %6/s, %7 skipped, %8 cancelled, %9 failed")
                       .arg(m_timedOut ? QStringLiteral("timeout") : QStringLiteral("done"),
                           Counted(tally.files, "file", "files"), FoldersPart(tally),
                           ProgressView::Size(tally.bytes))
                       .arg(seconds, 0, 'f', 1)
                       .arg(ProgressView::Size(seconds > 0 ? tally.bytes / seconds : 0))
                       .arg(tally.skipped)
                       .arg(tally.cancelled)
                       .arg(tally.failed);
    if (m_timedOut)
        line += QStringLiteral(", %1 unfinished").arg(tally.unfinished);
    return line;
}

QString Host::FoldersPart(const Tally& tally) const
{
    const QString folders = Counted(tally.folders, "folder", "folders");
    // Folders are made and listed over UDT on the configuration's server,
    // whatever the files' method: named, so that they are not read as the
    // FTP or FASP server's.
    const BrovTransConfig& config = m_options.config;
    if (tally.places.isEmpty() || (config.eUploadMethod == TM_BROV && config.eDownloadMethod == TM_BROV))
        return folders;
    return folders + QLatin1Char(' ') + tally.places.join(QStringLiteral(" and "));
}

// Where a session of that command type connects: the server of its method.
QString Host::SessionPlace(BROVCMDTYPE type) const
{
    const BrovTransConfig& config = m_options.config;
    switch (MethodOf(config, type)) {
    case TM_FTP: return QStringLiteral("ftp://%1").arg(config.stFtpSettings.strHost);
    case TM_ASPERA:
        return QStringLiteral("fasp://%1:%2").arg(config.stAsperaSettings.strHost, config.stAsperaSettings.strPort);
    default: return QStringLiteral("brov://%1:%2").arg(config.stBrovConfig.strHost, config.stBrovConfig.strPort);
    }
}

qint64 Host::Now() const
{
    return m_clock.isValid() ? m_clock.elapsed() : 0;
}

void Host::Raw(const QString& line)
{
    if (m_options.verbose || m_options.intakeOnly)
        m_view.Event(line, Now());
}

void Host::Note(const QString& line)
{
    if (m_options.verbose || m_options.intakeOnly)
        return;
    FlushQueued();
    m_view.Event(line, Now());
}
