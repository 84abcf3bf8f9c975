// Server end: respond dispatch, upload, download, listing and folder creation.
#include "brov_handler_2_0_0.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQueue>

#include <udt/udt.h>

#include <cstdio>

namespace BROV {

namespace {

constexpr int kPageEntries = 100;
constexpr qint64 kUnknownMtime32 = 4294967295LL;

QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

qint64 modificationTime(const QFileInfo& info)
{
    const QDateTime modified = info.lastModified();
    return modified.isValid() ? qint64(quint32(modified.toSecsSinceEpoch())) : -1;
}

} // namespace

bool BrovHandler2_0_0::respond()
{
    const QString op = QStringLiteral("respond");
    // Nothing of the previous task may speak for this one.
    for (const QLatin1String key : Keys::kTaskParamKeys)
        setParam(key, QString());
    for (const QLatin1String key : Keys::kTaskOutputs)
        setParam(key, QString());
    setParamInner(Inner::errorStr, QString());

    QMap<QString, QString> received;
    if (!recvMap(op, MT_TASK_PARAM, received, timeoutParam(Key::idleTimeout, kIdleTimeoutMs))) {
        logAt("error", op, QStringLiteral("recv TaskParam failed."));
        return false;
    }
    // Only task keys come from the client; the caller's settings stay.
    QMap<QString, QString> task;
    for (const QLatin1String key : Keys::kTaskParamKeys) {
        const auto it = received.constFind(key);
        if (it != received.cend())
            task.insert(it.key(), it.value());
    }
    if (!setParams(task)) {
        logAt("error", op, QStringLiteral("TaskParam setParams failed."));
        return false;
    }
    const QString name = getParam(Key::operator_);
    if (name == Value::return_) {
        setParamInner(Inner::errorStr, Value::return_);
        setParam(Key::return_, Value::no);
        throw EarlyExit::Return;
    }
    if (name == Value::upload)
        return uploadRespond();
    if (name == Value::download)
        return downloadRespond();
    if (name == Value::list)
        return listRespond();
    if (name == Value::createDir)
        return createDirRespond();
    return refuseWith(op, QStringLiteral("not found operator [%1].").arg(name), ErrorType::UnknownOperator);
}

bool BrovHandler2_0_0::refuseWith(const QString& op, const QString& logText, const char* errorType)
{
    logAt("error", op, logText);
    return refuse(op, errorType);
}

bool BrovHandler2_0_0::refuse(const QString& op, const char* errorType)
{
    setParamInner(Inner::errorStr, text(errorType));
    const QMap<QString, QString> ack{{Key::ackRespond, QStringLiteral("false")}, {Key::errorType, text(errorType)}};
    if (!sendMap(MT_TASK_PARAM_ACK, ack))
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
    return false;
}

bool BrovHandler2_0_0::serverPaths(const QString& op, const QString& sub, QString& userRoot, QString& folder)
{
    const QString appKey = getParam(Key::appKey);
    const QString appFolder = getAppPath(appKey);
    if (appFolder.isEmpty()) {
        logAt("error", op, QStringLiteral("get path of app [%1] failed.").arg(appKey));
        return refuse(op, ErrorType::AppNotFound);
    }
    const QString appRoot = pathJoin(getParam(Key::mountPath), appFolder);
    const QString rootPath = getParam(Key::rootPath);
    if (!joinBelow(appRoot, rootPath, userRoot) || !joinBelow(userRoot, sub, folder)) {
        logAt("error", op, QStringLiteral("path [%1] [%2] leaves the user's root.").arg(rootPath, sub));
        return refuse(op, ErrorType::InvalidPath);
    }
    // A link below the application folder could lead anywhere.
    if (!linkFreeBelow(appRoot, folder)) {
        logAt("error", op, QStringLiteral("path [%1] [%2] passes a link.").arg(rootPath, sub));
        return refuse(op, ErrorType::InvalidPath);
    }
    return true;
}

bool BrovHandler2_0_0::serverFile(
    const QString& op, const QString& sub, const QString& fileName, QString& userRoot, QString& folder, QString& file)
{
    if (!serverPaths(op, sub, userRoot, folder))
        return false;
    if (!isPlainName(fileName)) {
        logAt("error", op, QStringLiteral("file name [%1] is not a plain name.").arg(fileName));
        return refuse(op, ErrorType::InvalidPath);
    }
    file = pathJoin(folder, fileName);
    logAt("info", op, QStringLiteral("%1 ...").arg(file));
    if (!linkFreeBelow(folder, file) || !linkFreeBelow(folder, generateTmpFilePath(file))) {
        logAt("error", op, QStringLiteral("file %1 is a link.").arg(file));
        return refuse(op, ErrorType::InvalidPath);
    }
    return true;
}

bool BrovHandler2_0_0::uploadRespond()
{
    const QString op = QStringLiteral("uploadRespond");
    const int socket = getParam(Key::serverSocket, QStringLiteral("-1")).toInt();
    const QString fileName = getParam(Key::fileName);
    const QString verify = getParam(Key::bVerify, QStringLiteral("false"));
    const bool replace = getParam(Key::bReplace) == QLatin1String("true");
    const QString clientValue = getParam(Key::verifyValue);
    const int fileMod = modeParam(Key::fileMod);
    const int dirMod = modeParam(Key::dirMod);

    QString userRoot;
    QString folder;
    QString target;
    if (!serverFile(op, getParam(Key::destPath), fileName, userRoot, folder, target))
        return false;
    // An unknown method has no value on either side: "" would equal "".
    if (!isVerifyMethod(verify))
        return refuseWith(
            op, QStringLiteral("unknown verification method [%1].").arg(verify), ErrorType::UnknownVerifyMethod);

    // The client's size is outside input.
    bool numberOk = false;
    const qint64 fileSize = getParam(Key::fileSize, QStringLiteral("-1")).toLongLong(&numberOk);
    if (!numberOk || fileSize < 0)
        return refuseWith(op, QStringLiteral("client fileSize[%1] refused.").arg(getParam(Key::fileSize)),
            ErrorType::InvalidFileSize);
    qint64 mtime = getParam(Key::mtime, QStringLiteral("-1")).toLongLong(&numberOk);
    if (!numberOk || mtime < 0 || mtime == kUnknownMtime32)
        mtime = -1;

    const QFileInfo targetInfo(target);
    const bool existed = targetInfo.exists();
    if (existed && !targetInfo.isFile())
        return refuseWith(op, QStringLiteral("target %1 is not a file.").arg(target), ErrorType::InvalidPath);
    bool needed = true;
    if (existed && !replace && verify == QLatin1String("false")) {
        needed = false;
    } else if (existed && verify != QLatin1String("false")) {
        const QString serverValue = getFileVerifyValue(target, verify);
        const bool same = !serverValue.isEmpty() && serverValue == clientValue;
        if (verify == QLatin1String("fileattr") && mtime != -1)
            needed = !(same && mtime == modificationTime(targetInfo));
        else
            needed = !same;
    }
    setParam(Key::path, target);
    logAt("info", op, QStringLiteral("recv mac: %1").arg(getParam(Key::mac)));

    QString tmp = generateTmpFilePath(target);
    if (!setParam(Key::tmpFilePath, tmp))
        return refuseWith(op, QStringLiteral("setParam tmpFilePath %1 failed.").arg(tmp), ErrorType::ServerError);
    qint64 offset = 0;
    PartialFile partial;
    // Everything that can fail before the data moves is done before the
    // answer, so that the client hears of it.
    if (needed) {
        if (!mkdir(folder))
            return refuseWith(op, QStringLiteral("mkdir %1 failed.").arg(folder), ErrorType::MkdirFailed);
        if (!chmodRecursively(userRoot, folder, dirMod))
            return refuseWith(op, QStringLiteral("chmodRecursively %1 failed.").arg(folder), ErrorType::MkdirFailed);
        QString why;
        const PartialFile::Claim claim = partial.claim(tmp, &why);
        if (claim == PartialFile::Busy)
            return refuseWith(op, QStringLiteral("tmp file %1 is being written by another connection.").arg(tmp),
                ErrorType::FileBusy);
        if (claim == PartialFile::Failed)
            return refuseWith(op, QStringLiteral("createStream %1 failed.").arg(target) + QLatin1Char(' ') + why,
                ErrorType::OpenFailed);
        bool discarded = false;
        if (!partial.prepare(fileSize, mtime, replace, offset, &discarded, why))
            return refuseWith(op, why, ErrorType::ServerError);
        if (discarded && !replace)
            logAt("warning", op,
                QStringLiteral("tmp file %1 is not of this source (client fileSize[%2] mtime[%3]); starting over.")
                    .arg(tmp)
                    .arg(fileSize)
                    .arg(mtime));
        if (!createStream(tmp, SM_APPEND))
            return refuseWith(op, QStringLiteral("createStream %1 failed.").arg(target), ErrorType::OpenFailed);
    } else {
        offset = QFileInfo(tmp).size();
        if (offset > fileSize) {
            logAt(
                "warning", op, QStringLiteral("server tmp offset[%1], client fileSize[%2].").arg(offset).arg(fileSize));
            if (!PartialFile::remove(tmp))
                return refuseWith(op, QStringLiteral("remove tmp file %1 failed.").arg(tmp), ErrorType::ServerError);
            offset = 0;
        }
    }
    setParam(Key::transferBeginSize, QString::number(offset));
    const QMap<QString, QString> ack{{Key::ackRespond, QStringLiteral("true")},
        {Key::bTransfer, needed ? QStringLiteral("true") : QStringLiteral("false")},
        {Key::offset, QString::number(offset)}};
    if (!sendMap(MT_TASK_PARAM_ACK, ack))
        return failWith(op, QStringLiteral("send TaskParamAck failed."),
            QStringLiteral("connection lost: ") + lastTransportError());
    if (!needed) {
        logAt("info", op, QStringLiteral("file %1 second pass.").arg(target));
        UpdateMtime(target, op, mtime);
        return true;
    }
    checkStatus();
    int64_t position = offset;
    if (!moveBody(op, false, socket, position, fileSize - offset, target, &partial))
        return false;
    if (!syncReceived(op, partial, fileSize))
        return false;
    if (verify != QLatin1String("false") && !sendVerifyResult(op, tmp, verify, clientValue))
        return false;
    if (!chmod(tmp, fileMod))
        return failWith(op, QStringLiteral("chmod %1 failed.").arg(tmp), QStringLiteral("chmod failed"));
    return finishReceived(op, tmp, target, mtime, fileName);
}

bool BrovHandler2_0_0::downloadRespond()
{
    const QString op = QStringLiteral("downloadRespond");
    const int socket = getParam(Key::serverSocket, QStringLiteral("-1")).toInt();
    const QString fileName = getParam(Key::fileName);
    const QString verify = getParam(Key::bVerify, QStringLiteral("false"));
    const QString clientValue = getParam(Key::verifyValue);
    const int replyTimeout = timeoutParam(Key::replyTimeout, kReplyTimeoutMs);
    bool numberOk = false;
    qint64 offset = getParam(Key::offset, QStringLiteral("-1")).toLongLong(&numberOk);
    if (!numberOk)
        offset = -1;
    setParam(Key::transferBeginSize, QString::number(offset));

    QString userRoot;
    QString folder;
    QString source;
    if (!serverFile(op, getParam(Key::srcPath), fileName, userRoot, folder, source))
        return false;

    if (!isVerifyMethod(verify))
        return refuseWith(
            op, QStringLiteral("unknown verification method [%1].").arg(verify), ErrorType::UnknownVerifyMethod);

    const QFileInfo info(source);
    const bool exists = info.isFile();
    const qint64 size = exists ? info.size() : 0;
    bool truncate = false;
    if (offset < 0 || offset > size) {
        logAt("warning", op, QStringLiteral("client tmp file offset[%1], server file size[%2].").arg(offset).arg(size));
        truncate = true;
        offset = 0;
    }
    // The client's partial file names the source it came from: another
    // version of the file must not be resumed into it.
    const QString partialSize = getParam(Key::partialFileSize);
    if (!truncate && offset > 0 && exists && !partialSize.isEmpty()) {
        const qint64 partialMtime = getParam(Key::partialMtime, QStringLiteral("-1")).toLongLong();
        if (partialSize.toLongLong() != size || (partialMtime != -1 && partialMtime != modificationTime(info))) {
            logAt("warning", op,
                QStringLiteral("client tmp file of another source (size[%1] mtime[%2]), server file size[%3].")
                    .arg(partialSize)
                    .arg(partialMtime)
                    .arg(size));
            truncate = true;
            offset = 0;
        }
    }
    bool needed = true;
    QString serverValue;
    if (verify != QLatin1String("false")) {
        serverValue = getFileVerifyValue(source, verify);
        if (!clientValue.isEmpty() && clientValue == serverValue)
            needed = false;
    }
    setParam(Key::path, source);
    setParam(Key::fileSize, QString::number(size));
    if (exists && needed && !createStream(source, SM_READ))
        return refuseWith(op, QStringLiteral("createStream %1 failed.").arg(source), ErrorType::OpenFailed);
    QMap<QString, QString> ack{{Key::ackRespond, exists ? QStringLiteral("true") : QStringLiteral("false")},
        {Key::bTruncate, truncate ? QStringLiteral("true") : QStringLiteral("false")},
        {Key::fileSize, QString::number(size)}, {Key::verifyValue, serverValue},
        {Key::bTransfer, needed ? QStringLiteral("true") : QStringLiteral("false")}};
    if (exists)
        ack.insert(Key::mtime, QString::number(modificationTime(info)));
    else
        ack.insert(Key::errorType, text(ErrorType::FileNotExist));
    if (!sendMap(MT_TASK_PARAM_ACK, ack)) {
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
        return false;
    }
    if (!exists)
        return failWith(op, QStringLiteral("file %1 not exist.").arg(source), text(ErrorType::FileNotExist));
    if (!needed) {
        logAt("info", op, QStringLiteral("file %1 second pass.").arg(source));
        return true;
    }
    checkStatus();
    int64_t position = offset;
    if (!moveBody(op, true, socket, position, size - offset, source))
        return false;
    return awaitReceiverEnd(op, verify, replyTimeout);
}

bool BrovHandler2_0_0::listRespond()
{
    const QString op = QStringLiteral("listRespond");
    QString userRoot;
    QString listed;
    if (!serverPaths(op, getParam(Key::srcPath), userRoot, listed))
        return false;
    logAt("info", op, QStringLiteral("%1 ...").arg(listed));
    if (!exist(listed))
        return refuseWith(op, QStringLiteral("dir %1 is not exist.").arg(listed), ErrorType::DirNotExist);
    if (!sendMap(MT_TASK_PARAM_ACK, {{Key::ackRespond, QStringLiteral("true")}})) {
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
        return false;
    }
    checkStatus();

    const QString bLast = Key::bLast;
    QQueue<QString> folders;
    folders.enqueue(listed);
    QMap<QString, QString> page{{bLast, QStringLiteral("false")}};
    int entries = 0;
    while (!folders.isEmpty()) {
        const QString folder = folders.dequeue();
        // No hidden or system entries and no links, so the walk cannot leave
        // the root or go round a loop.
        const QFileInfoList list = QDir(folder).entryInfoList(
            QDir::Files | QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& entry : list) {
            const QString path = folder + QLatin1Char('/') + entry.fileName();
            if (!path.startsWith(listed)) {
                logAt("error", op, QStringLiteral("get ListContent failed."));
                return false;
            }
            QString key = path.mid(listed.size());
            if (!key.startsWith(QLatin1Char('/')))
                key.prepend(QLatin1Char('/'));
            // Links are not served (a download through one is refused), so
            // they are not listed either.
            if (entry.isSymLink())
                continue;
            if (entry.isDir()) {
                page.insert(key, QStringLiteral("dir"));
                folders.enqueue(path);
            } else if (entry.isFile()) {
                page.insert(key, QStringLiteral("file"));
            } else {
                continue;
            }
            if (++entries == kPageEntries) {
                if (!sendMap(MT_LIST_CONTENT, page)) {
                    logAt("error", op, QStringLiteral("send ListContent failed."));
                    return false;
                }
                page = {{bLast, QStringLiteral("false")}};
                entries = 0;
            }
        }
        checkStatus();
    }
    page.insert(bLast, QStringLiteral("true"));
    if (!sendMap(MT_LIST_CONTENT, page)) {
        logAt("error", op, QStringLiteral("send ListContent failed."));
        return false;
    }
    return true;
}

bool BrovHandler2_0_0::createDirRespond()
{
    const QString op = QStringLiteral("createDirRespond");
    const int dirMod = modeParam(Key::dirMod);
    QString userRoot;
    QString created;
    if (!serverPaths(op, getParam(Key::destPath), userRoot, created))
        return false;
    logAt("info", op, QStringLiteral("%1 ...").arg(created));
    if (!mkdir(created))
        return refuseWith(op, QStringLiteral("mkdir %1 failed.").arg(created), ErrorType::MkdirFailed);
    if (!chmodRecursively(userRoot, created, dirMod))
        return refuseWith(op, QStringLiteral("chmodRecursively %1 failed.").arg(created), ErrorType::MkdirFailed);
    if (!sendMap(MT_TASK_PARAM_ACK, {{Key::ackRespond, QStringLiteral("true")}})) {
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
        return false;
    }
    return true;
}

} // namespace BROV
