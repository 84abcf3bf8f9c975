// Server end: respond dispatch, upload, download, listing and folder creation.
#include "brov_handler_2_0_0.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QQueue>
#include <QThread>

#include <udt/udt.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace BROV {

namespace {

constexpr int kPageEntries = 100;

QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

// Whole seconds since 1970 as the protocol carries them: signed, a time
// before 1970 negative (a client of the first form sent an unsigned 32-bit
// count: its pre-1970 times match none of these, and those files are sent
// again rather than taken as held).
qint64 modificationTime(const struct stat& st)
{
    return qint64(st.st_mtime);
}

// A descriptor this scope owns.
struct OwnedFd
{
    int fd = -1;
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int take()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

// Opens a file of folder for reading, never a link (ELOOP) and never
// something that is no regular file (-1 with errno 0): a fifo put there must
// not hold the connection.
int openRegular(const FolderFd& folder, const QString& name, struct stat& st)
{
    const int fd = folder.openFile(name, O_RDONLY);
    if (fd < 0) {
        if (errno == EINVAL) // no regular file
            errno = 0;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The regular file name of folder, opened for reading only when its one name
// is that one: the name is looked at before the open, so that a file that is
// another's too (a hard link to a file elsewhere) is not the one opened. A
// link count read after the open would not do: the name the file was opened
// by may be gone by then. -1 also when the name was given to another file
// in between.
int openSoleName(const FolderFd& folder, const QString& name, struct stat& st)
{
    struct stat named
    { };
    if (::fstatat(folder.fd(), QFile::encodeName(name).constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(named.st_mode) || named.st_nlink != 1)
        return -1;
    OwnedFd file{openRegular(folder, name, st)};
    if (file.fd < 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino)
        return -1;
    return file.take();
}

// The partial files this server's connections receive, with the client each
// one serves. A client cut off while it uploads (Ctrl-C, a crash, a machine
// gone to sleep) says nothing: its connection holds the partial file until
// UDT gives the silent peer up, some 45 s later, and refuses every other
// try of that file meanwhile (FileBusy). The same client (its mac, user and
// application key) asking for the same file again takes it over once that
// connection has received nothing for kQuietMs: a client runs one try of a
// file at a time, so a silent older connection of its own is a dead one.
// Any other client, or a connection still receiving, is refused as before.
class Receivers
{
public:
    static constexpr int kQuietMs = 3000;
    static constexpr int kReleaseMs = 5000;

    using Key = std::pair<quint64, quint64>; // device and inode of the partial file

    // Registers a connection's claimed partial file for the scope of one
    // upload.
    class Scope
    {
    public:
        Scope(const Key& key, const QString& client, int socket)
            : m_key(key)
        {
            if (client.isEmpty())
                return;
            std::lock_guard<std::mutex> lock(instance().m_mutex);
            instance().m_held[m_key] = Entry{client, socket};
            m_added = true;
        }
        ~Scope()
        {
            if (!m_added)
                return;
            std::lock_guard<std::mutex> lock(instance().m_mutex);
            instance().m_held.erase(m_key);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Key m_key;
        bool m_added = false;
    };

    static Receivers& instance()
    {
        static Receivers receivers;
        return receivers;
    }

    // Ends the connection of `client` that holds the partial file `key` when
    // it received nothing for kQuietMs; true when one was ended.
    bool endSilentHolder(const Key& key, const QString& client)
    {
        if (client.isEmpty())
            return false;
        const int socket = holder(key, client);
        if (socket < 0)
            return false;
        UDT::TRACEINFO before{};
        if (UDT::perfmon(socket, &before, false) == UDT::ERROR)
            return false;
        for (int waited = 0; waited < kQuietMs; waited += 100) {
            QThread::msleep(100);
            UDT::TRACEINFO now{};
            if (holder(key, client) != socket || UDT::perfmon(socket, &now, false) == UDT::ERROR)
                return false; // it ended by itself
            if (now.pktRecvTotal != before.pktRecvTotal)
                return false; // it is alive
        }
        return UDT::close(socket) != UDT::ERROR;
    }

private:
    struct Entry
    {
        QString client;
        int socket = -1;
    };

    int holder(const Key& key, const QString& client)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_held.find(key);
        return it != m_held.end() && it->second.client == client ? it->second.socket : -1;
    }

    std::mutex m_mutex;
    std::map<Key, Entry> m_held;
};

Receivers::Key keyOf(int fd)
{
    struct stat st
    { };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return {0, 0};
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

Receivers::Key keyAt(const FolderFd& folder, const QString& name)
{
    struct stat st
    { };
    if (::fstatat(folder.fd(), QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {0, 0};
    return {quint64(st.st_dev), quint64(st.st_ino)};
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

bool BrovHandler2_0_0::refuse(const QString& op, const char* errorType, const QString& errorText)
{
    setParamInner(Inner::errorStr, text(errorType));
    QMap<QString, QString> ack{{Key::ackRespond, QStringLiteral("false")}, {Key::errorType, text(errorType)}};
    if (!errorText.isEmpty())
        ack.insert(Key::errorText, errorText);
    if (!sendMap(MT_TASK_PARAM_ACK, ack))
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
    return false;
}

bool BrovHandler2_0_0::refuseFolder(const QString& op, const QString& serverFolder, const QString& folder, int error)
{
    const QString why = QString::fromLocal8Bit(strerror(error != 0 ? error : EIO));
    logAt("error", op, QStringLiteral("mkdir %1 failed: %2").arg(serverFolder, why));
    return refuse(op, ErrorType::MkdirFailed, QStringLiteral("cannot make the folder %1: %2").arg(folder, why));
}

bool BrovHandler2_0_0::serverPaths(const QString& op, const QString& sub, ServerPlace& place)
{
    const QString appKey = getParam(Key::appKey);
    const QString appFolder = getAppPath(appKey);
    if (appFolder.isEmpty()) {
        logAt("error", op, QStringLiteral("get path of app [%1] failed.").arg(appKey));
        return refuse(op, ErrorType::AppNotFound);
    }
    place.appRoot = pathJoin(getParam(Key::mountPath), appFolder);
    const QString rootPath = getParam(Key::rootPath);
    // A client's path only goes down: with a ".." anywhere (a backslash
    // counts as a separator) it could leave the folder it names for
    // another one of the root, whatever the client meant by it.
    if (!splitDown(rootPath, place.rootParts) || !splitDown(sub, place.subParts)) {
        logAt("error", op, QStringLiteral("path [%1] [%2] leaves the user's root or climbs.").arg(rootPath, sub));
        return refuse(op, ErrorType::InvalidPath);
    }
    place.folderPath = QDir::cleanPath(place.appRoot + QLatin1Char('/') + (place.rootParts + place.subParts).join('/'));
    return true;
}

bool BrovHandler2_0_0::serverFile(const QString& op, const QString& sub, const QString& fileName, ServerPlace& place)
{
    if (!serverPaths(op, sub, place))
        return false;
    if (!isPlainName(fileName)) {
        logAt("error", op, QStringLiteral("file name [%1] is not a plain name.").arg(fileName));
        return refuse(op, ErrorType::InvalidPath);
    }
    logAt("info", op, QStringLiteral("%1 ...").arg(pathJoin(place.folderPath, fileName)));
    return true;
}

FolderFd BrovHandler2_0_0::openServerFolder(const ServerPlace& place, bool create, int dirMode, int* error)
{
    // The application folder is the server's own setting; below it every
    // component is a client's and is walked without following a link.
    const FolderFd app = FolderFd::openPath(place.appRoot, create, error);
    if (!app.isOpen())
        return FolderFd();
    if (!create && dirMode < 0)
        return app.walk(place.rootParts + place.subParts, false, -1, error);
    const FolderFd userRoot = app.walk(place.rootParts, create, -1, error);
    if (!userRoot.isOpen())
        return FolderFd();
    return userRoot.walk(place.subParts, create, dirMode, error);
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

    ServerPlace place;
    if (!serverFile(op, getParam(Key::destPath), fileName, place))
        return false;
    const QString target = pathJoin(place.folderPath, fileName);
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
    const qint64 mtime = mtimeOf(getParam(Key::mtime, QStringLiteral("-1")));

    // What is there now, seen through descriptors only. A folder not made
    // yet holds no target; one that a link replaces is refused.
    int error = 0;
    FolderFd folder = openServerFolder(place, false, -1, &error);
    if (!folder.isOpen() && error == ELOOP)
        return refuseWith(op, QStringLiteral("path [%1] passes a link.").arg(target), ErrorType::InvalidPath);
    const QString tmpName = tmpFileNameFor(fileName);
    const FolderFd::Entry targetEntry = folder.entry(fileName);
    if (targetEntry.isLink || folder.entry(tmpName).isLink)
        return refuseWith(op, QStringLiteral("file %1 is a link.").arg(target), ErrorType::InvalidPath);
    const bool existed = targetEntry.exists;
    if (existed && !targetEntry.isFile) {
        logAt("error", op, QStringLiteral("target %1 is not a file.").arg(target));
        return refuse(op, ErrorType::InvalidPath,
            QStringLiteral("cannot write %1: %2")
                .arg(pathJoin(getParam(Key::destPath), fileName),
                    targetEntry.isDir ? QString::fromLocal8Bit(strerror(EISDIR))
                                      : QStringLiteral("it is not a regular file")));
    }
    bool needed = true;
    if (existed && !replace && verify == QLatin1String("false")) {
        needed = false;
    } else if (existed && verify != QLatin1String("false")) {
        struct stat st
        { };
        OwnedFd stored{openRegular(folder, fileName, st)};
        const QString serverValue = stored.fd < 0 ? QString() : fileVerifyValue(stored.fd, verify);
        const bool same = !serverValue.isEmpty() && serverValue == clientValue;
        if (verify == QLatin1String("fileattr") && mtime != -1)
            needed = !(same && mtime == modificationTime(st));
        else
            needed = !same;
    }
    setParam(Key::path, target);
    logAt("info", op, QStringLiteral("recv mac: %1").arg(getParam(Key::mac)));

    const QString tmp = pathJoin(place.folderPath, tmpName);
    if (!setParam(Key::tmpFilePath, tmp))
        return refuseWith(op, QStringLiteral("setParam tmpFilePath %1 failed.").arg(tmp), ErrorType::ServerError);
    qint64 offset = 0;
    std::unique_ptr<Receivers::Scope> receiving; // while this connection receives the partial file
    // Everything that can fail before the data moves is done before the
    // answer, so that the client hears of it.
    if (needed) {
        folder = openServerFolder(place, true, dirMod, &error);
        if (!folder.isOpen() && error == ELOOP)
            return refuseWith(op, QStringLiteral("path [%1] passes a link.").arg(target), ErrorType::InvalidPath);
        if (!folder.isOpen())
            return refuseFolder(op, place.folderPath, getParam(Key::destPath), error);
        QString why;
        PartialFile::Claim claim = m_partial.claim(folder, tmpName, true, &why, &error);
        // This client's own earlier connection, cut off, may hold it.
        const QString client = getParam(Key::mac).isEmpty()
            ? QString()
            : QStringList{getParam(Key::mac), getParam(Key::userName), getParam(Key::appKey)}.join(QChar(0));
        if (claim == PartialFile::Busy && Receivers::instance().endSilentHolder(keyAt(folder, tmpName), client)) {
            logAt("warning", op, QStringLiteral("tmp file %1 was held by a silent connection of this client; ended.").arg(tmp));
            QElapsedTimer released;
            released.start();
            while (claim == PartialFile::Busy && released.elapsed() < Receivers::kReleaseMs) {
                QThread::msleep(50);
                claim = m_partial.claim(folder, tmpName, true, &why, &error);
            }
        }
        if (claim == PartialFile::Busy) {
            // In the client's own words: the server's folders stay its own.
            logAt("error", op, QStringLiteral("tmp file %1 is being written by another connection.").arg(tmp));
            return refuse(op, ErrorType::FileBusy,
                QStringLiteral("%1 is being written by another transfer")
                    .arg(pathJoin(getParam(Key::destPath), fileName)));
        }
        if (claim != PartialFile::Claimed) {
            // The system's reason (a disk without room for one more file)
            // goes to the client; the server's paths do not.
            logAt("error", op, QStringLiteral("createStream %1 failed.").arg(target) + QLatin1Char(' ') + why);
            return refuse(op, error == ELOOP ? ErrorType::InvalidPath : ErrorType::OpenFailed,
                error != 0 && error != ELOOP ? QString::fromLocal8Bit(strerror(error)) : QString());
        }
        bool discarded = false;
        int cause = 0;
        if (!m_partial.prepare(fileSize, mtime, getParam(Key::sourceStamp), replace, offset, &discarded, why, &cause)) {
            // The disk's reason (a full one's) goes to the client, in the
            // words of a write that fails later; the server's paths do not.
            if (cause != 0)
                return failReceived(op, QStringLiteral("%1: %2").arg(tmp, why),
                    QStringLiteral("write failed: %1").arg(QString::fromLocal8Bit(strerror(cause))), localFailure(cause));
            return refuseWith(op, why, ErrorType::ServerError);
        }
        if (discarded && !replace)
            logAt("warning", op,
                QStringLiteral("tmp file %1 is not of this source (client fileSize[%2] mtime[%3]); starting over.")
                    .arg(tmp)
                    .arg(fileSize)
                    .arg(mtime));
        if (!createStream(::fcntl(m_partial.fd(), F_DUPFD_CLOEXEC, 0), SM_APPEND, tmp))
            return refuseWith(op, QStringLiteral("createStream %1 failed.").arg(target), ErrorType::OpenFailed);
        receiving = std::make_unique<Receivers::Scope>(keyOf(m_partial.fd()), client, socket);
    } else {
        // A partial file is emptied or removed only by its holder: another
        // connection may be writing it right now.
        PartialFile partial;
        switch (partial.claim(folder, tmpName, false)) {
        case PartialFile::Claimed:
            // A try that starts over (its last try's source changed, or the
            // client replaces) resumes nothing: what a partial file of it
            // holds is of no later try, and goes with its record now that
            // the file is there as the client has it.
            if (replace) {
                if (!partial.remove())
                    logAt("warning", op, QStringLiteral("remove tmp file %1 failed.").arg(tmp));
                break;
            }
            offset = partial.size();
            if (offset > fileSize) {
                logAt("warning", op,
                    QStringLiteral("server tmp offset[%1], client fileSize[%2].").arg(offset).arg(fileSize));
                if (!partial.remove())
                    return refuseWith(
                        op, QStringLiteral("remove tmp file %1 failed.").arg(tmp), ErrorType::ServerError);
                offset = 0;
            }
            break;
        case PartialFile::Busy:
            logAt("info", op, QStringLiteral("tmp file %1 is being written by another connection.").arg(tmp));
            break;
        case PartialFile::Missing:
        case PartialFile::Failed: break;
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
        // A stored file with a second name is another file's too: its time
        // is not this upload's to set. Nor is that of one taken unchecked
        // (no verification): it may be an older version of the client's,
        // and the client's time would make it pass a later check.
        const bool checked = verify != QLatin1String("false");
        struct stat st
        { };
        OwnedFd stored{mtime == -1 || !checked ? -1 : openSoleName(folder, fileName, st)};
        if (stored.fd >= 0)
            UpdateMtime(stored.fd, target, op, mtime);
        else if (mtime != -1 && checked)
            logAt("warning", op,
                QStringLiteral("file %1 has more than one link or was replaced; its mtime is kept.").arg(target));
        return true;
    }
    checkStatus();
    int64_t position = offset;
    if (!moveBody(op, false, socket, position, fileSize - offset, target, &m_partial))
        return false;
    if (!syncReceived(op, m_partial, fileSize))
        return false;
    if (verify != QLatin1String("false") && !sendVerifyResult(op, verify, clientValue))
        return false;
    return finishReceived(op, target, fileName, fileMod, mtime);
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

    ServerPlace place;
    if (!serverFile(op, getParam(Key::srcPath), fileName, place))
        return false;
    const QString source = pathJoin(place.folderPath, fileName);

    if (!isVerifyMethod(verify))
        return refuseWith(
            op, QStringLiteral("unknown verification method [%1].").arg(verify), ErrorType::UnknownVerifyMethod);

    // The source is opened once, through the folder's descriptor, and read
    // only through that descriptor.
    int error = 0;
    const FolderFd folder = openServerFolder(place, false, -1, &error);
    // A listing shows a name that is no text as best it can; the file it
    // names cannot be asked for, and is refused as such.
    if (fileName.contains(QChar(QChar::ReplacementCharacter)) && folder.holdsNameNotText(fileName)) {
        logAt("error", op, QStringLiteral("the name of %1 is not valid text.").arg(printable(source)));
        return refuse(op, ErrorType::NameNotText,
            QStringLiteral("the name of %1 is not valid UTF-8 text, so it cannot be sent")
                .arg(pathJoin(getParam(Key::srcPath), fileName)));
    }
    struct stat st
    { };
    OwnedFd file{folder.isOpen() ? openRegular(folder, fileName, st) : -1};
    const int openError = folder.isOpen() ? errno : error;
    if (file.fd < 0 && openError == ELOOP)
        return refuseWith(op, QStringLiteral("path [%1] passes a link.").arg(source), ErrorType::InvalidPath);
    // Only a file or folder that is not there "does not exist"; any other
    // failure is told as it is.
    if (file.fd < 0 && openError != ENOENT && openError != ENOTDIR) {
        const QString why = openError == 0 ? QStringLiteral("it is not a regular file")
                                           : QString::fromLocal8Bit(strerror(openError));
        logAt("error", op, QStringLiteral("cannot open %1: %2").arg(printable(source), why));
        return refuse(op, ErrorType::OpenFailed,
            QStringLiteral("cannot open %1: %2").arg(pathJoin(getParam(Key::srcPath), fileName), why));
    }
    const bool exists = file.fd >= 0;
    const qint64 size = exists ? qint64(st.st_size) : 0;
    // The file as it is before its first byte is read: the body's end is
    // compared with it, and its token names the source of the client's
    // partial file.
    const SourceStamp start = exists ? SourceStamp::ofOpen(file.fd) : SourceStamp();
    bool truncate = false;
    if (offset < 0 || offset > size) {
        logAt("warning", op, QStringLiteral("client tmp file offset[%1], server file size[%2].").arg(offset).arg(size));
        truncate = true;
        offset = 0;
    }
    // The client's partial file names the source it came from: another
    // version of the file must not be resumed into it.
    // A partial file of a client that records stamps resumes only from the
    // very file it began from (same identity, times in ns, change time): a
    // file put in its place with the same size and second starts over.
    const QString partialSize = getParam(Key::partialFileSize);
    const QString partialStamp = getParam(Key::partialStamp);
    if (!truncate && offset > 0 && exists && !partialSize.isEmpty()) {
        const qint64 partialMtime = getParam(Key::partialMtime, QStringLiteral("-1")).toLongLong();
        if (partialSize.toLongLong() != size || (partialMtime != -1 && partialMtime != modificationTime(st))
            || (!partialStamp.isEmpty() && partialStamp != start.token())) {
            logAt("warning", op,
                QStringLiteral("client tmp file of another source (size[%1] mtime[%2]), server file size[%3].")
                    .arg(partialSize)
                    .arg(partialMtime)
                    .arg(size));
            truncate = true;
            offset = 0;
        }
    }
    // Where the sending really begins: a restart from 0 is no resume.
    setParam(Key::transferBeginSize, QString::number(offset));
    bool needed = true;
    QString serverValue;
    if (verify != QLatin1String("false")) {
        serverValue = exists ? fileVerifyValue(file.fd, verify) : QString();
        const bool same = !clientValue.isEmpty() && clientValue == serverValue;
        // The client's copy carries the time this file had when it was
        // downloaded: with "fileattr" a same-size change is told by it.
        const qint64 clientMtime = mtimeOf(getParam(Key::mtime, QStringLiteral("-1")));
        if (verify == Value::fileattr && clientMtime != -1)
            needed = !(same && clientMtime == modificationTime(st));
        else
            needed = !same;
    }
    setParam(Key::path, source);
    setParam(Key::fileSize, QString::number(size));
    // Where the client knows the file: named in a change.
    const QString clientPath = pathJoin(getParam(Key::srcPath), fileName);
    const int folderFd = folder.fd();
    const ChangeCheck changed
        = [&] { return start.changeTo(SourceStamp::at(folderFd, fileName), clientPath, "download"); };
    // A client that asks hears after the body whether the file changed;
    // another one never gets the whole body of a file that did.
    const bool verdict = getParam(Key::sourceCheck) == Value::yes;
    if (exists && needed && !createStream(file.take(), SM_READ, source))
        return refuseWith(op, QStringLiteral("createStream %1 failed.").arg(source), ErrorType::OpenFailed);
    QMap<QString, QString> ack{{Key::ackRespond, exists ? QStringLiteral("true") : QStringLiteral("false")},
        {Key::bTruncate, truncate ? QStringLiteral("true") : QStringLiteral("false")},
        {Key::fileSize, QString::number(size)}, {Key::verifyValue, serverValue},
        {Key::bTransfer, needed ? QStringLiteral("true") : QStringLiteral("false")}};
    if (exists) {
        ack.insert(Key::mtime, QString::number(modificationTime(st)));
        ack.insert(Key::sourceStamp, start.token());
    }
    else
        ack.insert(Key::errorType, text(ErrorType::FileNotExist));
    if (exists && needed && verdict)
        ack.insert(Key::sourceCheck, Value::yes);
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
    bool cutShort = false;
    if (!moveBody(op, true, socket, position, size - offset, source, nullptr, verdict ? ChangeCheck() : changed)) {
        // A file cut short ends the body early: the rest is made up (the
        // client drops a body the word below calls changed), so that the
        // client hears why instead of a broken transfer.
        if (!verdict || changed().isEmpty() || !padBody(socket, position, size))
            return false;
        cutShort = true;
    }
    if (verdict) {
        // The file's end is where the client has the body: checked then, as
        // an FTP download asks SIZE and MDTM again after RETR.
        if (!cutShort && !waitDelivered(socket)) {
            checkStatus();
            return failWith(op, QStringLiteral("sendfile %1: the body was not delivered.").arg(source),
                QStringLiteral("the client did not take the whole file"));
        }
        const QString change = changed();
        QMap<QString, QString> word{{Key::ackRespond, change.isEmpty() ? Value::yes : Value::no}};
        if (!change.isEmpty()) {
            word.insert(Key::errorType, text(ErrorType::SourceChanged));
            word.insert(Key::errorText, change);
        }
        if (!sendMap(MT_TASK_PARAM_ACK, word))
            return failWith(op, QStringLiteral("send the source's TaskParamAck failed."),
                QStringLiteral("connection lost: ") + lastTransportError());
        if (!change.isEmpty()) {
            // The connection ends with the failed task: what is still
            // queued (the made-up rest of a body cut short, this word)
            // reaches the client first, or it would see a broken transfer.
            waitDelivered(socket);
            return failWith(op, change, change);
        }
    }
    return awaitReceiverEnd(op, verify, replyTimeout);
}

bool BrovHandler2_0_0::listRespond()
{
    const QString op = QStringLiteral("listRespond");
    ServerPlace place;
    if (!serverPaths(op, getParam(Key::srcPath), place))
        return false;
    logAt("info", op, QStringLiteral("%1 ...").arg(place.folderPath));
    int error = 0;
    const FolderFd listed = openServerFolder(place, false, -1, &error);
    if (!listed.isOpen() && error == ELOOP)
        return refuseWith(op, QStringLiteral("path [%1] passes a link.").arg(place.folderPath), ErrorType::InvalidPath);
    // A listed file exists and has no entries.
    bool isFile = false;
    if (!listed.isOpen() && error == ENOTDIR && !place.subParts.isEmpty()) {
        ServerPlace parent = place;
        const QString last = parent.subParts.takeLast();
        isFile = openServerFolder(parent, false, -1, &error).entry(last).isFile;
    }
    if (!listed.isOpen() && !isFile)
        return refuseWith(op, QStringLiteral("dir %1 is not exist.").arg(place.folderPath), ErrorType::DirNotExist);
    // A client that knows the key tells the user that a file is no folder;
    // an older one lists it as an empty folder.
    QMap<QString, QString> ack{{Key::ackRespond, QStringLiteral("true")}};
    if (isFile)
        ack.insert(Key::listed, Value::file);
    if (!sendMap(MT_TASK_PARAM_ACK, ack)) {
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
        return false;
    }
    checkStatus();

    const QString bLast = Key::bLast;
    // Folders still to list, as components below the listed one: each is
    // walked again from the listed folder's descriptor when its turn comes.
    QQueue<QStringList> folders;
    if (listed.isOpen())
        folders.enqueue(QStringList());
    QMap<QString, QString> page{{bLast, QStringLiteral("false")}};
    int entries = 0;
    auto add = [&](const QString& key, const QString& kind) {
        page.insert(key, kind);
        if (++entries < kPageEntries)
            return true;
        if (!sendMap(MT_LIST_CONTENT, page)) {
            logAt("error", op, QStringLiteral("send ListContent failed."));
            return false;
        }
        page = {{bLast, QStringLiteral("false")}};
        entries = 0;
        return true;
    };
    while (!folders.isEmpty()) {
        const QStringList parts = folders.dequeue();
        const FolderFd folder = listed.walk(parts, false, -1, &error);
        QStringList names;
        QList<QByteArray> notText;
        if (!folder.isOpen() || !folder.entryNames(names, notText, &error)) {
            // Gone or swapped for a link since it was seen: nothing to list.
            logAt("warning", op,
                QStringLiteral("%1 not listed: %2")
                    .arg(pathJoin(place.folderPath, parts.join('/')), QString::fromLocal8Bit(strerror(error))));
            continue;
        }
        for (const QString& name : qAsConst(names)) {
            // No hidden entries, no links, nothing but files and folders: the
            // walk cannot leave the root or go round a loop.
            if (name.startsWith(QLatin1Char('.')))
                continue;
            const FolderFd::Entry entry = folder.entry(name);
            const QString key = QLatin1Char('/') + (parts + QStringList{name}).join(QLatin1Char('/'));
            if (entry.isDir) {
                folders.enqueue(parts + QStringList{name});
                if (!add(key, QStringLiteral("dir")))
                    return false;
            } else if (entry.isFile && !add(key, QStringLiteral("file"))) {
                return false;
            }
        }
        // A name that no message can carry is listed all the same, as a file
        // (a folder is not walked): its download is refused naming it, so the
        // client reports it instead of missing it.
        for (const QByteArray& bytes : qAsConst(notText)) {
            const FolderFd::Entry entry = folder.entry(bytes);
            if (bytes.startsWith('.') || !(entry.isFile || entry.isDir))
                continue;
            QString shown;
            FolderFd::nameText(bytes, shown);
            const QString key = QLatin1Char('/') + (parts + QStringList{shown}).join(QLatin1Char('/'));
            logAt("warning", op,
                QStringLiteral("the name of %1 is not valid text; listed to be reported.")
                    .arg(printable(pathJoin(place.folderPath, key))));
            if (!add(key, QStringLiteral("file")))
                return false;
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
    ServerPlace place;
    if (!serverPaths(op, getParam(Key::destPath), place))
        return false;
    logAt("info", op, QStringLiteral("%1 ...").arg(place.folderPath));
    int error = 0;
    if (!openServerFolder(place, true, dirMod, &error).isOpen()) {
        if (error == ELOOP)
            return refuseWith(
                op, QStringLiteral("path [%1] passes a link.").arg(place.folderPath), ErrorType::InvalidPath);
        return refuseFolder(op, place.folderPath, getParam(Key::destPath), error);
    }
    if (!sendMap(MT_TASK_PARAM_ACK, {{Key::ackRespond, QStringLiteral("true")}})) {
        logAt("error", op, QStringLiteral("send TaskParamAck failed."));
        return false;
    }
    return true;
}

} // namespace BROV
