#include "brov_c.h"

#include "brov_c_p.h"
#include "brov_log.h"
#include "brov_remote_path.h"
#include "brov_session_state.h"

#include <brov_base.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QVector>

#include <cerrno>
#include <cstring>

#define LOG_INFO(text) BROV_LOG(Info, "brov_c", text)

namespace {

void RegisterClientMetaTypes()
{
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
    qRegisterMetaType<QList<qint64>>("QList<qint64>");
}

} // namespace

BrovClient::BrovClient(const QString& logConfigPath)
    : QObject(nullptr)
{
    RegisterClientMetaTypes();

    const QString propertyFile = logConfigPath.isEmpty()
        ? QStringLiteral("%1/brov_c.log4cpp.properties").arg(QCoreApplication::applicationDirPath())
        : logConfigPath;
    brovlog::configure(propertyFile);
    LOG_INFO(QStringLiteral("BrovClient startup"));

    d = std::make_unique<BrovClientPrivate>();

    connect(d.get(), &BrovClientPrivate::SigCreate, this, &BrovClient::SigCreate, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigFinish, this, &BrovClient::SigFinish, Qt::DirectConnection);
    connect(d.get(), &BrovClientPrivate::SigFailure, this, &BrovClient::SigFailure, Qt::DirectConnection);
    connect(d.get(), &BrovClientPrivate::SigRetrans, this, &BrovClient::SigRetrans, Qt::DirectConnection);
    // Direct as the retries: a host hears them in the order they came.
    connect(d.get(), &BrovClientPrivate::SigServerAway, this, &BrovClient::SigServerAway, Qt::DirectConnection);
    connect(d.get(), &BrovClientPrivate::SigServerBack, this, &BrovClient::SigServerBack, Qt::DirectConnection);
    connect(d.get(), &BrovClientPrivate::SigCancelEnd, this, &BrovClient::SigCancelEnd, Qt::QueuedConnection);
    connect(
        d.get(), &BrovClientPrivate::SigRefreshAllMemory, this, &BrovClient::SigRefreshAllMemory, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigPauseEnd, this, &BrovClient::SigPauseEnd, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigTotalRate, this, &BrovClient::SigTotalRate, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigTaskProgress, this, &BrovClient::SigTaskProgress, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigSysStatus, this, &BrovClient::SigSysStatus, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigConnectionInfo, this, &BrovClient::SigConnectionInfo, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigInitTasks, this, &BrovClient::SlotBuildTransferTasks, Qt::DirectConnection);
    connect(d.get(), &BrovClientPrivate::SigExistTasks, this, &BrovClient::SigExistTasks, Qt::QueuedConnection);
    connect(d.get(), &BrovClientPrivate::SigPriorityFinish, this, &BrovClient::SigPriorityFinish);
    connect(this, &BrovClient::SigAppendTransTask, d.get(), &BrovClientPrivate::AppendNewTasks);
}

BrovClient::~BrovClient()
{
    disconnect(d.get(), nullptr, this, nullptr);
    d->PauseAll(CT_UPLOAD);
    d->PauseAll(CT_DOWNLOAD);
    d.reset();
    // Logging belongs to the process: other clients and the host may go on
    // using log4cpp, so it is not shut down here.
    LOG_INFO(QStringLiteral("BrovClient cleanup"));
}

void BrovClient::BuildTransferTask(BrovTransTask task)
{
    BuildTransferTasks(QList<BrovTransTask>{task});
}

void BrovClient::BuildTransferTasks(QList<BrovTransTask> tasks)
{
    d->AppendInitTasks(tasks);
}

void BrovClient::DispatchTransTask(const BrovTransTask& task)
{
    if (task.nId == -1)
        return;
    d->DispatchTransTask(task);
    d->CheckQueuesSoon();
}

void BrovClient::DispatchTransTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE eType)
{
    if (tasks.isEmpty())
        return;
    emit SigAppendTransTask(tasks, eType);
}

void BrovClient::StartPausedTask(const QList<BrovTransTask>& tasks, BROVCMDTYPE eType)
{
    QList<BrovTransTask> start;
    QList<BrovTransTask> existing;
    for (BrovTransTask task : tasks) {
        if (d->FindTask(task).nId != -1) {
            existing.append(task);
            continue;
        }
        if (task.nId == -1)
            task.nId = NewTaskId();
        start.append(task);
    }
    emit SigStart(start, eType);
    emit SigExistTasks(existing);
}

void BrovClient::Cancel(qint64 nId, BROVCMDTYPE eType)
{
    LOG_INFO(QStringLiteral("Cancel task nId:%1 eType:%2").arg(nId).arg(int(eType)));
    d->Cancel(nId, eType);
}

void BrovClient::Pause(qint64 nId, BROVCMDTYPE eType)
{
    LOG_INFO(QStringLiteral("Pause task nId:%1 eType:%2").arg(nId).arg(int(eType)));
    d->Pause(nId, eType);
}

void BrovClient::CancelList(QList<qint64> ids, BROVCMDTYPE eType)
{
    LOG_INFO(QStringLiteral("CancelList ids.size:%1 eType:%2").arg(ids.size()).arg(int(eType)));
    d->CancelList(ids, eType);
}

void BrovClient::PauseList(QList<qint64> ids, BROVCMDTYPE eType)
{
    LOG_INFO(QStringLiteral("PauseList ids.size:%1 eType:%2").arg(ids.size()).arg(int(eType)));
    d->PauseList(ids, eType);
}

void BrovClient::CancelAll(BROVCMDTYPE eType)
{
    LOG_INFO(QStringLiteral("CancelAll eType:%1").arg(int(eType)));
    d->CancelAll(eType);
}

void BrovClient::PauseAll(BROVCMDTYPE eType)
{
    LOG_INFO(QStringLiteral("PauseAll eType:%1").arg(int(eType)));
    d->PauseAll(eType);
}

void BrovClient::PriorityTransfer(QList<BrovTransTask> tasks, BROVCMDTYPE eType)
{
    d->PriorityTransfer(tasks, eType);
}

void BrovClient::SetMaxConcurrence(BROVCMDTYPE eType, int n)
{
    d->SetMaxConcurrence(eType, n);
}

void BrovClient::SetBrovParams(BrovTransConfig config)
{
    d->SetBrovParams(config);
}

void BrovClient::ActivateUnreadyTasks(const QMap<QString, QString>& paths)
{
    d->ActivateUnreadyTasks(paths);
}

QString BrovClient::ServerName(const BrovTransTask& task)
{
    return BrovSlots::ServerOf(task.eType, task);
}

// ---------------------------------------------------------------------------
// Intake: one batch, built in the dispatcher's thread under the intake lock.
// ---------------------------------------------------------------------------

void BrovClient::SlotBuildTransferTasks(QList<BrovTransTask> tasks, int& status)
{
    if (tasks.isEmpty())
        return;
    LOG_INFO(QStringLiteral("SlotBuildTransferTasks taskSize:%1 status:%2").arg(tasks.size()).arg(status));
    // The mark cannot change while its batch is built: a cancel-all mark
    // drops the whole batch, existing tasks included.
    if (status & SS_CANCEL)
        return;

    QMap<int, QList<BrovTransTask>> groups; // ascending type order
    QMap<int, QList<BrovTransTask>> refused;
    for (BrovTransTask task : tasks) {
        if (task.eType == CT_LIST)
            task.eType = CT_LISTDIR;
        // Every method sends the remote path by one rule; a path it
        // refuses (one that climbs above the user's root, a name that is
        // not sent as it is) is the user's slip, said here rather than as
        // the server's bare InvalidPath.
        const bool fetched = task.eType == CT_DOWNLOAD || task.eType == CT_LISTDIR;
        const bool file = task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD;
        QString& remote = fetched ? task.strSourcePath : task.strTargetPath;
        RemotePath where;
        const QString refusal = RemoteTaskPath(!fetched, remote, file ? task.strFileName : QString(), where);
        if (!refusal.isEmpty()) {
            if (task.eType == CT_UPLOADDIR)
                task.eType = CT_MKDIR; // one failed line for the folder, nothing walked
            task.strError = refusal;
            refused[task.eType].append(task);
            continue;
        }
        ServerPath(remote, remote); // the task keeps its folder as it is sent
        groups[task.eType].append(task);
    }
    for (auto it = refused.begin(); it != refused.end(); ++it) {
        for (BrovTransTask& task : it.value()) {
            if (task.nId == -1)
                task.nId = NewTaskId();
            task.nStatus = status;
            BROV_LOG(Warn, "brov_c", QStringLiteral("task refused: %1").arg(task.strError));
            d->RefuseTask(task.nId, task.strError);
        }
        emit SigCreate(it.value(), BROVCMDTYPE(it.key()));
    }

    QList<BrovTransTask> existing;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const int type = it.key();
        if (type == CT_UPLOADDIR) {
            BuildFolderGroup(it.value(), status, existing);
            continue;
        }
        if (type != CT_DOWNLOAD && type != CT_UPLOAD && type != CT_LISTDIR && type != CT_MKDIR)
            continue;
        QList<BrovTransTask> created;
        for (BrovTransTask task : it.value()) {
            if (d->FindTask(task).nId != -1) {
                existing.append(task);
                continue;
            }
            if (task.nId == -1)
                task.nId = NewTaskId();
            task.nStatus = status;
            created.append(task);
        }
        if (!created.isEmpty())
            emit SigCreate(created, BROVCMDTYPE(type));
    }
    emit SigExistTasks(existing);
}

// A path below a remote folder: below the root "/" it is "/NAME", never the
// "//NAME" the server refuses.
static QString RemoteChild(QString parent, const QString& name)
{
    while (parent.endsWith(QLatin1Char('/')) || parent.endsWith(QLatin1Char('\\')))
        parent.chop(1);
    return NormalizeRemotePath(parent + QLatin1Char('/') + name);
}

// Breadth-first walk of each local folder: one folder-creation task for the
// top folder and for every empty subfolder, one upload per file, announced
// per folder. Links are followed: a folder linked twice is sent under each
// path, and a link back to a folder on the way down is a loop, not walked.
// What the walk cannot reach (a loop, a link to nothing, a FIFO, a folder it
// cannot read, a path too long to open) is announced as an upload of that
// entry that fails at once naming it: no file is left out without a word.
void BrovClient::BuildFolderGroup(const QList<BrovTransTask>& folders, int status, QList<BrovTransTask>& existing)
{
    struct Item
    {
        QString dir;
        int walk; // index of the folder task the walk belongs to
        QString parentTarget; // where the folder would go as an entry of its parent
        QList<BROV::FolderFd::FolderKey> chain; // the folders above it on this walk
    };
    QList<BrovTransTask> walks;
    QList<Item> work;

    for (BrovTransTask folder : folders) {
        // A relative path is the working folder's: the walk's entries are
        // absolute, and each is placed by its path from this one.
        if (!folder.strSourcePath.isEmpty())
            folder.strSourcePath = QDir::cleanPath(QFileInfo(folder.strSourcePath).absoluteFilePath());
        const QString name = QFileInfo(QDir::cleanPath(folder.strSourcePath)).fileName();
        const QString parentTarget = folder.strTargetPath;
        const QString why = RemoteEntryPath(parentTarget, name, folder.strTargetPath);
        if (!why.isEmpty()) {
            // Named as a folder entry that cannot be sent is: nothing of it
            // is walked, made or sent.
            QList<BrovTransTask> created;
            AddEntry(folder, name, QFileInfo(folder.strSourcePath).path(), parentTarget, why, status, created, existing);
            if (!created.isEmpty())
                emit SigCreate(created, CT_UPLOAD);
            continue;
        }
        work.append({folder.strSourcePath, int(walks.size()), parentTarget, {}});
        walks.append(folder);
        AnnounceFolderCreation(folder.strTargetPath, folder, existing);
    }

    while (!work.isEmpty()) {
        const Item item = work.takeFirst();
        const BrovTransTask& folder = walks.at(item.walk);

        int error = 0;
        QList<BROV::FolderFd::FolderKey> chain = item.chain;
        const QList<BROV::FolderFd::UploadEntry> entries = BROV::FolderFd::uploadEntries(item.dir, &error, &chain);

        QString rel = QDir(folder.strSourcePath).relativeFilePath(item.dir);
        if (rel == QLatin1String(".") || rel == QLatin1String("./"))
            rel.clear();
        const QString remote = RemoteChild(folder.strTargetPath, rel);

        QList<BrovTransTask> created;
        auto upload = [&](const QString& name, const QString& sourcePath, const QString& targetPath,
                          const QString& unreachable) {
            AddEntry(folder, name, sourcePath, targetPath, unreachable, status, created, existing);
        };
        // A top folder that does not exist is a bare folder creation; any
        // other folder that cannot be read fails naming it.
        const bool missingTop = rel.isEmpty() && error == ENOENT;
        if (error != 0 && !missingTop) {
            const QFileInfo info(QDir::cleanPath(item.dir));
            upload(info.fileName(), info.path(), item.parentTarget,
                QStringLiteral("the folder cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(error))));
        }

        // A folder that holds nothing to send is made all the same, as an
        // empty one (its entries that cannot be sent fail below).
        if (error == 0 && BROV::FolderFd::nothingToSend(entries) && remote != folder.strTargetPath)
            AnnounceFolderCreation(remote, folder, existing);
        if (entries.isEmpty() && error == 0)
            continue;

        const QString target = folder.strTargetPath + QLatin1Char('/') + rel;
        for (const BROV::FolderFd::UploadEntry& entry : entries) {
            if (entry.isDir && entry.unreachable.isEmpty())
                work.append({QFileInfo(QDir(item.dir), entry.name).absoluteFilePath(), item.walk, target, chain});
            else
                upload(entry.name, item.dir, target, entry.unreachable);
        }
        if (!created.isEmpty())
            emit SigCreate(created, CT_UPLOAD);
    }
}

void BrovClient::AddEntry(const BrovTransTask& folder, const QString& name, const QString& sourcePath,
    const QString& targetPath, const QString& unreachable, int status, QList<BrovTransTask>& created,
    QList<BrovTransTask>& existing)
{
    BrovTransTask task;
    task.eType = CT_UPLOAD;
    task.nGroupId = folder.nGroupId;
    task.nStatus = folder.nStatus;
    task.stConfig = folder.stConfig;
    task.strFileName = name;
    task.strSourcePath = sourcePath;
    task.strTargetPath = targetPath;
    if (d->FindTask(task).nId != -1) {
        existing.append(task);
        return;
    }
    task.nId = NewTaskId();
    task.nStatus = status;
    if (!unreachable.isEmpty()) {
        task.strError = QStringLiteral("%1 is not sent: %2").arg(BROV::BrovBase::printable(name), unreachable);
        BROV_LOG(Warn, "brov_c",
            QStringLiteral("folder entry refused: %1")
                .arg(BROV::BrovBase::printable(QDir(sourcePath).filePath(name)) + QStringLiteral(": ") + unreachable));
        d->RefuseTask(task.nId, task.strError);
    }
    created.append(task);
}

void BrovClient::AnnounceFolderCreation(
    const QString& remotePath, const BrovTransTask& folderTask, QList<BrovTransTask>& existing)
{
    BrovTransTask task;
    task.eType = CT_MKDIR;
    task.nGroupId = folderTask.nGroupId;
    task.stConfig = folderTask.stConfig;
    task.strTargetPath = remotePath;
    if (d->FindTask(task).nId != -1) {
        existing.append(task);
        return;
    }
    task.nId = NewTaskId();
    emit SigCreate(QList<BrovTransTask>{task}, CT_MKDIR);
}
