/*
 * Implements BrovClient as a thin front over BrovClientPrivate, plus the intake step that turns
 * submitted tasks into created ones. The constructor registers the record types for queued
 * signals, sets up logging and relays the private object's signals, and most public calls forward
 * unchanged. Built tasks go to the private object, whose SigInitTasks calls SlotBuildTransferTasks
 * directly with the batch's status word. That slot checks remote paths, groups tasks by type,
 * gives new tasks ids or lists known ones as existing, and walks upload folders breadth-first
 * through Builder, emitting SigCreate per group and SigExistTasks when no cancel cut the batch
 * short.
 */
#include "brov_c.h"

#include "brov_c_p.h"
#include "brov_log.h"
#include "brov_remote_path.h"

#include <brov_base.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstring>

// Set from the constructor argument; when false, folder uploads skip files whose suffix is in
// videoSuffix.
bool BrovClient::authentication = false;
// Lower-case suffixes without the dot, matched against each folder entry's suffix after lowering
// it.
QStringList BrovClient::videoSuffix{QStringLiteral("mp4"), QStringLiteral("avi"), QStringLiteral("wmv"),
    QStringLiteral("3g2"), QStringLiteral("3gp"), QStringLiteral("a64"), QStringLiteral("m4v"), QStringLiteral("flv"),
    QStringLiteral("wtv"), QStringLiteral("webm"), QStringLiteral("asf"), QStringLiteral("hls"), QStringLiteral("ipod"),
    QStringLiteral("mkv"), QStringLiteral("rm"), QStringLiteral("rmvb"), QStringLiteral("mov"), QStringLiteral("mpeg"),
    QStringLiteral("m4v")};

BrovClient::BrovClient(bool auth, const QString& logConfigPath)
    : QObject(nullptr)
{
    // Registered by name so these records can travel through the queued connections below.
    qRegisterMetaType<BrovProgress>("BrovProgress");
    qRegisterMetaType<BrovConfig>("BrovConfig");
    qRegisterMetaType<BrovTransConfig>("BrovTransConfig");
    qRegisterMetaType<BrovClientSysStatus>("BrovClientSysStatus");
    qRegisterMetaType<BROVCMDTYPE>("BROVCMDTYPE");
    qRegisterMetaType<BrovTransTask>("BrovTransTask");
    qRegisterMetaType<QList<BrovTransTask>>("QList<BrovTransTask>");
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
    qRegisterMetaType<BrovConnectionInfo>("BrovConnectionInfo");
    qRegisterMetaType<QList<BrovConnectionInfo>>("QList<BrovConnectionInfo>");

    // With no path given, the log configuration is read from a properties file beside the
    // executable.
    const QString properties = logConfigPath.isEmpty()
        ? QStringLiteral("%1/brov_c.log4cpp.properties").arg(QCoreApplication::applicationDirPath())
        : logConfigPath;
    brovlog::configure(properties);
    L64_LOG(Info, QStringLiteral("BrovClient startup"));
    authentication = auth;

    m_d = new BrovClientPrivate;
    // Queued relays reach receivers through their event loops; finish, failure, retrans and the
    // intake relay are direct, so they run synchronously in the emitting thread.
    connect(m_d, &BrovClientPrivate::SigCreate, this, &BrovClient::SigCreate, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigFinish, this, &BrovClient::SigFinish, Qt::DirectConnection);
    connect(m_d, &BrovClientPrivate::SigFailure, this, &BrovClient::SigFailure, Qt::DirectConnection);
    connect(m_d, &BrovClientPrivate::SigRetrans, this, &BrovClient::SigRetrans, Qt::DirectConnection);
    connect(m_d, &BrovClientPrivate::SigCancelEnd, this, &BrovClient::SigCancelEnd, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigPauseEnd, this, &BrovClient::SigPauseEnd, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigTotalRate, this, &BrovClient::SigTotalRate, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigTaskProgress, this, &BrovClient::SigTaskProgress, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigSysStatus, this, &BrovClient::SigSysStatus, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigConnectionInfo, this, &BrovClient::SigConnectionInfo, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigExistTasks, this, &BrovClient::SigExistTasks, Qt::QueuedConnection);
    connect(m_d, &BrovClientPrivate::SigInitTasks, this, &BrovClient::SlotBuildTransferTasks, Qt::DirectConnection);
}

BrovClient::~BrovClient()
{
    // Relays are cut first so nothing reaches this object while m_d is destroyed; logging shuts
    // down last, after the final message.
    disconnect(m_d, nullptr, this, nullptr);
    delete m_d;
    L64_LOG(Info, QStringLiteral("BrovClient cleanup"));
    brovlog::shutdown();
}

void BrovClient::BuildTransferTask(BrovTransTask task)
{
    m_d->AppendInitTasks({task});
}

void BrovClient::BuildTransferTasks(QList<BrovTransTask> tasks)
{
    m_d->AppendInitTasks(tasks);
}

// An id of -1 marks a task never created, so it is dropped here.
void BrovClient::DispatchTransTask(const BrovTransTask& task)
{
    if (task.nId == -1)
        return;
    m_d->DispatchTransTask(task);
}

void BrovClient::DispatchTransTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE type)
{
    if (tasks.isEmpty())
        return;
    m_d->DispatchTransTask(tasks, type);
}

// Tasks the dispatcher already knows are reported through SigExistTasks unchanged; the rest get
// fresh ids and go out in one SigStart.
void BrovClient::StartPausedTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE type)
{
    QList<BrovTransTask> started;
    QList<BrovTransTask> existing;
    for (BrovTransTask task : tasks) {
        if (m_d->FindTask(task).nId != -1) {
            existing << task;
            continue;
        }
        task.nId = NewTaskId();
        started << task;
    }
    if (!started.isEmpty())
        emit SigStart(started, type);
    if (!existing.isEmpty())
        emit SigExistTasks(existing);
}

void BrovClient::Cancel(qint64 nId, BROVCMDTYPE eType)
{
    m_d->Cancel(nId, eType);
}
void BrovClient::Pause(qint64 nId, BROVCMDTYPE eType)
{
    m_d->Pause(nId, eType);
}
void BrovClient::CancelAll(BROVCMDTYPE eType)
{
    m_d->CancelAll(eType);
}
void BrovClient::PauseAll(BROVCMDTYPE eType)
{
    m_d->PauseAll(eType);
}
void BrovClient::SetMaxConcurrence(BROVCMDTYPE eType, int n)
{
    m_d->SetMaxConcurrence(eType, n);
}
void BrovClient::SetBrovParams(BrovTransConfig config)
{
    m_d->SetBrovParams(config);
}
void BrovClient::ActivateUnreadyTasks(const QMap<QString, QString>& idToUserPath)
{
    m_d->ActivateUnreadyTasks(idToUserPath);
}

namespace {

// Repeats until no double slash remains, so a run of any length, a leading one included, becomes
// one slash.
QString Collapse(QString path)
{
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    return path;
}

// Building state of one batch; cancelled() is checked before each new task.
// A folder the walk is to expand, under its folder task, with the folders
// above it on the way down (a link back to one of them is a loop). Links
// are followed: a folder linked twice is sent under each path.
struct FolderItem
{
    QString path;
    BrovTransTask root;
    QList<BROV::FolderFd::FolderKey> chain;
};

// One batch's state in the intake slot: the client for signals, the dispatcher for lookups, the
// batch's status word, and the tasks found already known, sent in SigExistTasks.
struct Builder
{
    BrovClient* client;
    BrovClientPrivate* d;
    std::atomic<int>* status;
    QList<BrovTransTask> existing;

    // SS_CANCEL is a bit of the shared status word, which CancelAll can set while the batch
    // builds.
    bool Cancelled() const { return (status->load() & SS_CANCEL) != 0; }

    // False when the batch was cancelled.
    bool Classify(BrovTransTask task, QList<BrovTransTask>& created)
    {
        // A known task is listed as existing even after a cancel; only new tasks are stopped, each
        // taking a fresh id and the batch status as it stands now.
        if (d->FindTask(task).nId != -1) {
            existing << task;
            return true;
        }
        if (Cancelled())
            return false;
        task.nId = NewTaskId();
        task.initStatus = status->load();
        created << task;
        return true;
    }

    // Emits one CT_MKDIR task at once, outside any group list; a task the dispatcher already has
    // is also listed as existing but emitted either way.
    void MakeFolderTask(const QString& target, const BrovTransTask& root)
    {
        BrovTransTask task;
        task.eType = CT_MKDIR;
        task.parentValue = root.parentValue;
        task.config = root.config;
        task.strTargetPath = target;
        if (d->FindTask(task).nId != -1) {
            existing << task; // with nId -1
        } else {
            task.nId = NewTaskId();
        }
        emit client->SigCreate({task}, CT_MKDIR);
    }

    // An entry the walk cannot reach, or whose name is not sent: an upload
    // of it that fails at once, naming it, instead of a file left out
    // without a word.
    bool Refuse(BrovTransTask task, const QString& reason, QList<BrovTransTask>& created)
    {
        L64_LOG(Warn,
            QStringLiteral("folder entry refused: %1: %2")
                .arg(BROV::BrovBase::printable(QDir(task.strSourcePath).filePath(task.strFileName)), reason));
        // Only a newly created task is marked refused; a known one just goes to existing, and a
        // cancel makes this return false.
        const int before = created.size();
        if (!Classify(task, created))
            return false;
        if (created.size() > before)
            d->RefuseTask(created.last().nId,
                QStringLiteral("%1 is not sent: %2").arg(BROV::BrovBase::printable(task.strFileName), reason));
        return true;
    }

    // Expands one folder: lists its entries, creates upload tasks for its files, queues subfolders
    // on work with the chain uploadEntries extended, and emits the folder's tasks in one
    // SigCreate. Returns false only on cancellation.
    bool ExpandFolder(const FolderItem& item, QList<FolderItem>& work)
    {
        const QString& path = item.path;
        const BrovTransTask& root = item.root;
        int error = 0;
        QList<BROV::FolderFd::FolderKey> chain = item.chain;
        const QList<BROV::FolderFd::UploadEntry> entries = BROV::FolderFd::uploadEntries(path, &error, &chain);
        // rel is the folder's path under the top folder, cleared for the top itself; for root
        // source /a and path /a/b/c, rel is b/c and target is the root target plus /b/c.
        QString rel = QDir(root.strSourcePath).relativeFilePath(QFileInfo(path).absoluteFilePath());
        if (rel == QLatin1String(".") || rel == QLatin1String("./"))
            rel.clear();
        // Collapse removes the doubled slash when rel is empty or the root target already ends in
        // one.
        const QString target = Collapse(root.strTargetPath + QLatin1Char('/') + rel);
        auto upload = [&](const QString& name, const QString& source, const QString& targetPath) {
            BrovTransTask task;
            task.eType = CT_UPLOAD;
            task.initStatus = root.initStatus;
            task.parentValue = root.parentValue;
            task.config = root.config;
            task.strFileName = name;
            task.strSourcePath = source;
            task.strTargetPath = targetPath;
            return task;
        };
        QList<BrovTransTask> files;
        // A top folder that does not exist is a bare folder creation; any
        // other folder that cannot be read fails naming it.
        if (error != 0 && !(rel.isEmpty() && error == ENOENT)) {
            const QFileInfo info(QDir::cleanPath(path));
            const QString reason
                = QStringLiteral("the folder cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
            // The refused upload stands for the folder itself: its name under its parent on disk,
            // bound for target with its last segment dropped.
            if (!Refuse(upload(info.fileName(), info.absolutePath(), target.section(QLatin1Char('/'), 0, -2)), reason,
                    files))
                return false;
        }
        // A folder that holds nothing to send is made all the same, as an
        // empty one (its entries that cannot be sent fail below).
        if (error == 0 && BROV::FolderFd::nothingToSend(entries) && target != root.strTargetPath)
            MakeFolderTask(target, root);
        // An empty readable folder is done; an unreadable one goes on so its refusal is emitted
        // below.
        if (entries.isEmpty() && error == 0)
            return true;
        const QString source = QFileInfo(path).absoluteFilePath();
        for (const BROV::FolderFd::UploadEntry& entry : entries) {
            const BrovTransTask task = upload(entry.name, source, root.strTargetPath + QLatin1Char('/') + rel);
            if (!entry.unreachable.isEmpty()) {
                if (!Refuse(task, entry.unreachable, files))
                    return false;
                continue;
            }
            // Subfolders are not uploaded here; they go to the back of work with this walk's
            // chain, so the walk is breadth-first.
            if (entry.isDir) {
                work.append({QFileInfo(QDir(source), entry.name).absoluteFilePath(), root, chain});
                continue;
            }
            // Without authentication, video files inside folders are dropped with only a log line,
            // not refused as failed tasks.
            if (!BrovClient::authentication
                && BrovClient::videoSuffix.contains(QFileInfo(entry.name).suffix().toLower())) {
                L64_LOG(Info,
                    QStringLiteral("User do not have real name authentication, upload file %1 in folder "
                                   "is fobidden.")
                        .arg(entry.name));
                continue;
            }
            if (!Classify(task, files))
                return false;
        }
        // One SigCreate for the folder, its uploads and refusals together.
        if (!files.isEmpty())
            emit client->SigCreate(files, CT_UPLOAD);
        return true;
    }
};

} // namespace

// A first pass checks each task's remote path and splits tasks into refused and accepted groups by
// type. Refused groups are created and marked refused first, then accepted groups in ascending
// type order, folder uploads expanded. A cancel seen at any check returns at once, without
// SigExistTasks.
void BrovClient::SlotBuildTransferTasks(QList<BrovTransTask> tasks, std::atomic<int>* status)
{
    if (tasks.isEmpty())
        return;
    QMap<int, QList<BrovTransTask>> groups;
    QMap<int, QList<std::pair<BrovTransTask, QString>>> refused; // with the reason
    for (BrovTransTask task : tasks) {
        // Checked per task, so a cancel during the first pass stops before anything is emitted.
        if (*status & SS_CANCEL)
            return;
        if (task.eType == CT_LIST)
            task.eType = CT_LISTDIR;
        // Every method sends the remote path by one rule; a path it
        // refuses (one that climbs above the user's root, a name that is
        // not sent as it is) is the user's slip, said here rather than as
        // the server's bare InvalidPath.
        const bool fetched = task.eType == CT_DOWNLOAD || task.eType == CT_LISTDIR;
        const bool file = task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD;
        // Downloads and listings keep the remote place in the source path, uploads and folder
        // creations in the target; the reference lets ServerPath rewrite it in the task itself.
        QString& remote = fetched ? task.strSourcePath : task.strTargetPath;
        RemotePath where;
        // The file name is checked too, but only for file tasks.
        const QString why = RemoteTaskPath(!fetched, remote, file ? task.strFileName : QString(), where);
        if (!why.isEmpty()) {
            if (task.eType == CT_UPLOADDIR)
                task.eType = CT_MKDIR; // one failed line for the folder, nothing walked
            refused[task.eType].append({task, why});
            continue;
        }
        ServerPath(remote, remote); // the task keeps its folder as it is sent
        groups[task.eType].append(task);
    }
    Builder builder{this, m_d, status, {}};
    // QMap iterates keys in ascending order, so groups go out by type value: CT_UPLOADDIR (18)
    // after CT_UPLOAD (2) and before CT_LISTDIR (33).
    for (auto group = refused.cbegin(); group != refused.cend(); ++group) {
        QList<BrovTransTask> created;
        for (const auto& [task, why] : group.value()) {
            L64_LOG(Warn, QStringLiteral("task refused: %1").arg(why));
            const int before = created.size();
            if (!builder.Classify(task, created))
                return;
            if (created.size() > before)
                m_d->RefuseTask(created.last().nId, why);
        }
        if (!created.isEmpty())
            emit SigCreate(created, BROVCMDTYPE(group.key()));
    }
    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        const int type = group.key();
        // CT_LIST never reaches this point, having become CT_LISTDIR in the first pass.
        if (type == CT_DOWNLOAD || type == CT_UPLOAD || type == CT_LISTDIR || type == CT_MKDIR) {
            QList<BrovTransTask> created;
            for (const BrovTransTask& task : group.value()) {
                if (!builder.Classify(task, created))
                    return;
            }
            if (!created.isEmpty())
                emit SigCreate(created, BROVCMDTYPE(type));
        } else if (type == CT_UPLOADDIR) {
            QList<FolderItem> work;
            for (BrovTransTask root : group.value()) {
                // Under its own name, as the 32-bit build places it: the
                // folder that "x/.." or ".." names, not "..".
                if (!root.strSourcePath.isEmpty())
                    root.strSourcePath = QDir::cleanPath(QFileInfo(root.strSourcePath).absoluteFilePath());
                const QFileInfo top(root.strSourcePath);
                const QString parent = root.strTargetPath;
                // root.strTargetPath is written as the output, then serves as the folder's remote
                // place for its creation task and for the walk; a refusal turns the folder into
                // one failed upload under the parent, with nothing walked.
                const QString why = RemoteEntryPath(parent, top.fileName(), root.strTargetPath);
                if (!why.isEmpty()) {
                    QList<BrovTransTask> created;
                    BrovTransTask entry = root;
                    entry.eType = CT_UPLOAD;
                    entry.strFileName = top.fileName();
                    entry.strSourcePath = top.path();
                    entry.strTargetPath = parent;
                    if (!builder.Refuse(entry, why, created))
                        return;
                    if (!created.isEmpty())
                        emit SigCreate(created, CT_UPLOAD);
                    continue;
                }
                // The root folder's creation task is emitted here, before the walk emits any of
                // its files.
                work.append({root.strSourcePath, root, {}});
                builder.MakeFolderTask(root.strTargetPath, root);
            }
            // Each folder task walks on its own: the same folder sent to
            // another server or place is walked again.
            while (!work.isEmpty()) {
                // takeFirst with appends at the back makes work a FIFO, giving a breadth-first
                // walk.
                const FolderItem item = work.takeFirst();
                if (builder.Cancelled())
                    return;
                if (!builder.ExpandFolder(item, work))
                    return;
            }
        }
    }
    // Emitted even when empty, once every group was handled.
    emit SigExistTasks(builder.existing);
}
