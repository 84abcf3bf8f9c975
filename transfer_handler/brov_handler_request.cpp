// Client end: upload, download, listing and folder creation requests.
#include "brov_handler_2_0_0.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <udt/udt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace BROV {

namespace {


void storeCounter(int64_t* counter, qint64 value)
{
    ProgressCounters::store(reinterpret_cast<qint64*>(counter), value);
}

bool isTrue(const QMap<QString, QString>& map, QLatin1String key)
{
    return map.value(key) == Value::yes;
}

template <std::size_t N>
QStringList keyList(const QLatin1String (&keys)[N])
{
    QStringList list;
    for (const QLatin1String key : keys)
        list << key;
    return list;
}

const QStringList kUploadKeys = keyList(Keys::kUploadParam);
const QStringList kDownloadKeys = keyList(Keys::kDownloadParam);
const QStringList kListKeys = keyList(Keys::kListParam);
const QStringList kCreateDirKeys = keyList(Keys::kCreateDirParam);

// Why a local file could not be read: why it does not open (a missing
// file, no permission), else a read error.
int unreadableCause(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    ::close(fd);
    return EIO;
}

// What a local file that could not be read fails with: the system's words,
// as every method names such a file.
QString cannotRead(const QString& path, int cause)
{
    return QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(cause)));
}

} // namespace

bool BrovHandler2_0_0::askServer(
    const QString& op, const QMap<QString, QString>& map, QMap<QString, QString>& ack, int timeoutMs)
{
    // A failure before the server's answer is the connection's, not the
    // task's: the session may have sat idle on a connection that is gone.
    if (!sendMap(MT_TASK_PARAM, map))
        return failWith(op, QStringLiteral("send TaskParam failed."),
            QStringLiteral("connection lost: ") + lastTransportError(), Failure::unanswered);
    if (!awaitPeer(localSocket(), kPeerAliveMs))
        return failWith(op, QStringLiteral("TaskParam not taken by the server."),
            QStringLiteral("no answer from the server: ") + lastTransportError(), Failure::unanswered);
    if (!recvMap(op, MT_TASK_PARAM_ACK, ack, timeoutMs))
        return failWith(op, QStringLiteral("recv TaskParamAck failed."),
            QStringLiteral("no answer from the server: ") + lastTransportError(), Failure::unanswered);
    if (isTrue(ack, Key::ackRespond))
        return true;
    // Another connection holds the file the server would write (one whose
    // client is gone holds it until the server sees the end of it): said
    // as every method says it, whatever words the server gave.
    if (ack.value(Key::errorType) == QLatin1String(ErrorType::FileBusy))
        return failWith(op, QStringLiteral("TaskParam Nak: %1").arg(refusalLogText(ack)),
            QStringLiteral("%1 is being written by another transfer (%2)")
                .arg(printable(pathJoin(map.value(Key::destPath), map.value(Key::fileName))),
                    QLatin1String(ErrorType::FileBusy)),
            refusalFailure(ack));
    return failWith(op, QStringLiteral("TaskParam Nak."), refusalText(ack), refusalFailure(ack));
}


bool BrovHandler2_0_0::counterParams(const QString& op, int64_t*& total, int64_t*& counter)
{
    total = counterParam(Key::total);
    if (!total) {
        logAt("error", op, QStringLiteral("get total failed."));
        return false;
    }
    counter = counterParam(Key::offset);
    if (!counter) {
        logAt("error", op, QStringLiteral("get offset failed."));
        return false;
    }
    return true;
}

bool BrovHandler2_0_0::awaitSourceVerdict(const QString& op, int timeoutMs)
{
    QMap<QString, QString> verdict;
    if (!recvMap(op, MT_TASK_PARAM_ACK, verdict, timeoutMs))
        return failWith(op, QStringLiteral("recv the source's TaskParamAck failed."),
            QStringLiteral("no answer from the server: ") + lastTransportError(), Failure::lost);
    if (isTrue(verdict, Key::ackRespond))
        return true;
    if (verdict.value(Key::errorType) != QLatin1String(ErrorType::SourceChanged))
        return failWith(op, QStringLiteral("TaskParam Nak."), refusalText(verdict), refusalFailure(verdict));
    // Bytes of two versions: never resumed, never named as the file.
    m_partial.remove();
    const QString text = printable(verdict.value(Key::errorText).left(kMaxReasonChars));
    return failChanged(op, text.isEmpty() ? refusalText(verdict) : text,
        QStringLiteral("the source changed: %1").arg(refusalLogText(verdict)));
}

bool BrovHandler2_0_0::uploadRequest()
{
    const QString op = QStringLiteral("uploadRequest");
    const int socket = getParam(Key::clientSocket, QStringLiteral("-1")).toInt();
    const QString fileName = getParam(Key::fileName);
    const QString srcPath = getParam(Key::srcPath);
    const QString verify = getParam(Key::bVerify, QStringLiteral("false"));
    const int replyTimeout = timeoutParam(Key::replyTimeout, kReplyTimeoutMs);

    int64_t* total = nullptr;
    int64_t* counter = nullptr;
    if (!counterParams(op, total, counter))
        return false;
    QMap<QString, QString> map;
    if (!getParams(kUploadKeys, map))
        return logParamsFailure(op, kUploadKeys);
    if (!isVerifyMethod(verify))
        return failWith(op, QStringLiteral("unknown verification method [%1].").arg(verify),
            QStringLiteral("unknown verification method: ") + verify,
            Failure::refusal(QLatin1String(ErrorType::UnknownVerifyMethod)));

    QString localPath = pathJoin(srcPath, fileName);
    // A local name that is no text was taken as best it shows (see the
    // folder walk): the file cannot be named to the server.
    if (fileName.contains(QChar(QChar::ReplacementCharacter))
        && FolderFd::openPath(srcPath, false).holdsNameNotText(fileName))
        return failWith(op, QStringLiteral("the name of %1 is not valid text.").arg(printable(localPath)),
            QStringLiteral("the name of %1 is not valid UTF-8 text, so it cannot be sent").arg(localPath),
            Failure::name);
    // The source is opened first and stamped from that descriptor: its
    // size, time, identity and verification value are those of the bytes
    // sent, whatever a link on its path leads to meanwhile (a partial file
    // of one file never goes under another's record). It opens before the
    // server is asked: otherwise the server acknowledges and keeps an empty
    // partial file for nothing. An upload whose source changes before its
    // end fails, so that a try sends it again whole.
    SourceStamp source;
    errno = 0;
    const int fd = SourceStamp::openToRead(localPath, source);
    if (fd < 0) {
        const int code = errno != 0 ? errno : EIO;
        if (code == ENOENT)
            return failWith(op, QStringLiteral("file %1 not exist.").arg(localPath),
                QStringLiteral("file not found: ") + localPath, Failure::local(ENOENT));
        return failWith(op, QStringLiteral("createStream %1 failed.").arg(localPath), cannotRead(localPath, code),
            Failure::local(code));
    }
    const qint64 size = source.size;
    // Whole seconds, signed: a time before 1970 is sent as it is (the
    // server reads a 64-bit number), and 0 is a time.
    const qint64 mtime = FileTime::seconds(source.mtimeNs);
    map.insert(Key::fileSize, QString::number(size));
    map.insert(Key::mtime, QString::number(mtime));
    // The server resumes its partial file only from a source of this token:
    // a file put in its place between tries (same size, same second) starts
    // over.
    map.insert(Key::sourceStamp, source.token());
    if (verify != QLatin1String("false")) {
        const QString value = fileVerifyValue(fd, verify);
        if (value.isEmpty()) {
            ::close(fd);
            return failWith(op, QStringLiteral("calc FileVerifyValue failed."), cannotRead(localPath, EIO),
                Failure::local(EIO));
        }
        map.insert(Key::verifyValue, value);
    }
    storeCounter(total, size);
    if (!createStream(fd, SM_READ, localPath))
        return failWith(op, QStringLiteral("createStream %1 failed.").arg(localPath), cannotRead(localPath, EIO),
            Failure::local(EIO));

    QMap<QString, QString> ack;
    if (!askServer(op, map, ack, replyTimeout))
        return false;
    const bool transferWanted = ack.value(Key::bTransfer) != QLatin1String("false");
    bool numberOk = false;
    qint64 offset = ack.value(Key::offset, QStringLiteral("-1")).toLongLong(&numberOk);
    if (!numberOk)
        offset = -1;
    storeCounter(counter, offset);
    setParam(Key::transferBeginSize, QString::number(offset));
    if (!transferWanted) {
        logAt("info", op, QStringLiteral("file %1 second pass.").arg(localPath));
        return true;
    }
    if (offset < 0 || offset > size)
        return failWith(op, QStringLiteral("get offset[%1] fileSize[%2] failed.").arg(offset).arg(size),
            QStringLiteral("the server's offset %1 is outside the file (%2 bytes)").arg(offset).arg(size));
    checkStatus();
    // UDT advances the caller's counter itself: that is the progress it reads.
    const ChangeCheck changed = [&] { return source.changeTo(SourceStamp::of(localPath), localPath); };
    if (!moveBody(op, true, socket, *counter, size - offset, localPath, nullptr, changed))
        return false;
    if (!awaitReceiverEnd(op, verify, replyTimeout, socket))
        return false;
    // Changed after its last byte was read: the server holds the version
    // the upload began with, not the file as it is now.
    const QString change = changed();
    return change.isEmpty() || failChanged(op, change);
}

bool BrovHandler2_0_0::downloadRequest()
{
    const QString op = QStringLiteral("downloadRequest");
    const int socket = getParam(Key::clientSocket, QStringLiteral("-1")).toInt();
    QString fileName = getParam(Key::fileName);
    const QString destPath = getParam(Key::destPath);
    const QString verify = getParam(Key::bVerify, QStringLiteral("false"));
    const bool replace = getParam(Key::bReplace) == QLatin1String("true");
    const int replyTimeout = timeoutParam(Key::replyTimeout, kReplyTimeoutMs);

    int64_t* total = nullptr;
    int64_t* counter = nullptr;
    if (!counterParams(op, total, counter))
        return false;
    QMap<QString, QString> map;
    if (!getParams(kDownloadKeys, map))
        return logParamsFailure(op, kDownloadKeys);
    // A remote file named by a path with folders is asked for in its folder
    // and lands here under its own name.
    QString srcPath = map.value(Key::srcPath);
    splitRemoteName(srcPath, fileName);
    map.insert(Key::srcPath, srcPath);
    map.insert(Key::fileName, fileName);
    if (!isVerifyMethod(verify))
        return failWith(op, QStringLiteral("unknown verification method [%1].").arg(verify),
            QStringLiteral("unknown verification method: ") + verify,
            Failure::refusal(QLatin1String(ErrorType::UnknownVerifyMethod)));

    QString target = pathJoin(destPath, fileName);
    // A name no local file is given (a line break in it, say) is refused
    // with that reason, before anything is asked of the server; a name that
    // climbs is the server's to refuse.
    const QString refusal = nameRefusal(QFileInfo(target).fileName());
    if (!refusal.isEmpty())
        return failWith(op, refusal, refusal, Failure::name);
    QString tmp = generateTmpFilePath(target);
    if (!setParam(Key::tmpFilePath, tmp)) {
        logAt("error", op, QStringLiteral("setParam tmpFilePath %1 failed.").arg(tmp));
        return false;
    }
    // The user's own folder: a link on its way is the user's business.
    const QString folderPath = QFileInfo(target).path();
    int error = 0;
    const FolderFd folder = FolderFd::openPath(folderPath, true, &error);
    if (!folder.isOpen())
        return failWith(op, QStringLiteral("mkdir %1 failed.").arg(folderPath),
            QStringLiteral("cannot create %1: %2").arg(folderPath, QString::fromLocal8Bit(std::strerror(error))),
            localFailure(error));
    // One download at a time writes the temporary file; its size, read under
    // the lock, is the resume offset.
    const QString tmpName = QFileInfo(tmp).fileName();
    const bool tmpExisted = folder.entry(tmpName).exists;
    QString why;
    int claimError = 0;
    const PartialFile::Claim claim = m_partial.claim(folder, tmpName, true, &why, &claimError);
    if (claim == PartialFile::Busy)
        return failWith(op, QStringLiteral("tmp file %1 is being written by another transfer.").arg(tmp),
            QStringLiteral("another transfer is writing ") + target, Failure::held);
    // The target is looked at only under the hold: a file another transfer
    // has put in place but not yet finished with is not there already. A
    // folder in the way is not the file: the rename below will fail on it.
    const bool existed = QFileInfo(target).isFile();
    const bool kept = existed && !replace && verify == QLatin1String("false");
    // No transfer writes a folder no partial file can be made in: a file
    // there already is kept all the same.
    if (claim != PartialFile::Claimed && !kept) {
        const QString refused = diskNameRefusal(folder, target, claimError);
        if (!refused.isEmpty())
            return failWith(op, refused, refused, Failure::name);
    }
    if (claim != PartialFile::Claimed && !kept)
        return failWith(op, QStringLiteral("createStream %1 failed.").arg(target),
            QStringLiteral("cannot open %1: %2").arg(tmp, why), localFailure(claimError));
    // A new partial file must not outlive a task that moved nothing into it.
    auto dropUnused = [&] {
        if (!tmpExisted && m_partial.isClaimed() && m_partial.size() == 0)
            m_partial.remove();
        return false;
    };
    if (kept) {
        storeCounter(total, QFileInfo(target).size());
        dropUnused();
        return true;
    }
    if (existed && verify != QLatin1String("false")) {
        const QString value = getFileVerifyValue(target, verify);
        if (value.isEmpty()) {
            const int cause = unreadableCause(target);
            failWith(op, QStringLiteral("calc FileVerifyValue failed."), cannotRead(target, cause),
                Failure::local(cause));
            return dropUnused();
        }
        map.insert(Key::verifyValue, value);
        // A downloaded file carries the server's time: "fileattr" (the size
        // alone) is told a same-size change on the server by it.
        qint64 modifiedNs = 0;
        if (verify == Value::fileattr && FileTime::of(target, modifiedNs))
            map.insert(Key::mtime, QString::number(FileTime::seconds(modifiedNs)));
    }
    // The server's word after the body on whether its file changed meanwhile.
    map.insert(Key::sourceCheck, Value::yes);
    logAt("info", op, QStringLiteral("local mac %1").arg(getParam(Key::mac)));
    qint64 recordedSize = -1;
    qint64 recordedMtime = -1;
    QString recordedToken;
    qint64 offset = m_partial.size();
    int mode = SM_APPEND;
    // Without a record, or with one that holds no stamp of the server's file
    // (an older build's, or one an older server gave), the partial data's
    // source is not known for sure: start over.
    if (replace || offset <= 0 || !m_partial.readOrigin(recordedSize, recordedMtime, &recordedToken)
        || recordedToken.isEmpty()) {
        errno = 0;
        if (offset > 0 && !m_partial.empty(why))
            return failWith(op, why, why, localFailure());
        mode = replace ? SM_START_OVER : SM_APPEND;
        offset = 0;
    } else {
        // The server compares the record with its file and asks to start
        // over (bTruncate) when they differ.
        map.insert(Key::partialFileSize, QString::number(recordedSize));
        map.insert(Key::partialMtime, QString::number(recordedMtime));
        map.insert(Key::partialStamp, recordedToken);
    }
    storeCounter(counter, offset);
    setParam(Key::transferBeginSize, QString::number(offset));
    map.insert(Key::offset, QString::number(offset));

    QMap<QString, QString> ack;
    if (!askServer(op, map, ack, replyTimeout))
        return dropUnused();
    const bool truncate = isTrue(ack, Key::bTruncate);
    bool numberOk = false;
    qint64 serverSize = ack.value(Key::fileSize, QStringLiteral("-1")).toLongLong(&numberOk);
    if (!numberOk)
        serverSize = -1;
    const QString serverValue = ack.value(Key::verifyValue);
    const bool transferWanted = ack.value(Key::bTransfer) != QLatin1String("false");
    const qint64 serverMtime = mtimeOf(ack.value(Key::mtime, QStringLiteral("-1")));
    // The server's stamp of its file (an older server gives none).
    QString serverToken = ack.value(Key::sourceStamp);
    if (!PartialFile::isToken(serverToken))
        serverToken.clear();

    // The peer's size is outside input: a negative one cannot be received.
    if (serverSize < 0) {
        failWith(op, QStringLiteral("get fileSize[%1] failed.").arg(serverSize),
            QStringLiteral("the server sent no file size"));
        return dropUnused();
    }
    if (truncate) {
        logAt("warning", op,
            QStringLiteral("client tmp file offset[%1], server file size[%2], remove tmp file [%3].")
                .arg(offset)
                .arg(serverSize)
                .arg(tmp));
        errno = 0;
        if (!m_partial.empty(why))
            return failWith(op, QStringLiteral("remove tmp file %1 failed.").arg(tmp), why, localFailure());
        offset = 0;
        storeCounter(counter, 0);
        setParam(Key::transferBeginSize, QStringLiteral("0")); // a restart, not a resume
    } else if (offset > serverSize) {
        return failWith(op, QStringLiteral("get offset[%1] fileSize[%2] failed.").arg(offset).arg(serverSize),
            QStringLiteral("the partial file is larger than the server's file"));
    } else if (offset > 0
        && (recordedSize != serverSize || (recordedMtime != -1 && serverMtime != -1 && recordedMtime != serverMtime)
            || recordedToken != serverToken)) {
        // A server that does not compare the record sends the rest of a
        // different file: never splice it.
        m_partial.remove();
        return failWith(op, QStringLiteral("tmp file %1 is of another version of the source; removed.").arg(tmp),
            QStringLiteral("the partial file was of another version of the source; removed"));
    }
    storeCounter(total, serverSize);
    if (!transferWanted) {
        logAt("info", op, QStringLiteral("file %1 second pass.").arg(target));
        dropUnused();
        return true;
    }
    checkStatus();
    errno = 0;
    if (!m_partial.writeOrigin(serverSize, serverMtime, serverToken)) {
        const int cause = errno;
        const QString why = QStringLiteral("write failed: %1").arg(PartialFile::originPath(tmp))
            + (cause != 0 ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(cause)) : QString());
        return failReceived(op, why, why, localFailure(cause));
    }
    errno = 0;
    if (!createStream(::fcntl(m_partial.fd(), F_DUPFD_CLOEXEC, 0), mode, tmp))
        return failWith(op, QStringLiteral("createStream %1 failed.").arg(target), QStringLiteral("cannot open ") + tmp,
            localFailure());
    if (!moveBody(op, false, socket, *counter, serverSize - offset, target, &m_partial))
        return false;
    if (!syncReceived(op, m_partial, serverSize))
        return false;
    if (isTrue(ack, Key::sourceCheck) && !awaitSourceVerdict(op, replyTimeout))
        return false;
    if (verify != QLatin1String("false") && !sendVerifyResult(op, verify, serverValue))
        return false;
    // The partial file is private; the downloaded file gets the mode a new
    // file of this user gets.
    return finishReceived(op, target, fileName, -1, serverMtime);
}

bool BrovHandler2_0_0::listRequest()
{
    const QString op = QStringLiteral("listRequest");
    const int replyTimeout = timeoutParam(Key::replyTimeout, kReplyTimeoutMs);
    QMap<QString, QString> map;
    if (!getParams(kListKeys, map))
        return logParamsFailure(op, kListKeys);
    QMap<QString, QString> ack;
    if (!askServer(op, map, ack, replyTimeout))
        return false;
    // A file has no entries: listing it as an empty folder would make an
    // empty local folder of that name and call the job done. Its (empty)
    // page is read all the same: nothing of the task stays unread.
    const bool isFile = ack.value(Key::listed) == Value::file;
    checkStatus();
    for (;;) {
        QMap<QString, QString> page;
        if (!recvMap(op, MT_LIST_CONTENT, page, replyTimeout)) {
            logAt("error", op, QStringLiteral("recv ListContent failed."));
            return false;
        }
        const bool last = isTrue(page, Key::bLast);
        page.remove(Key::bLast);
        if (!isFile)
            emit sigList(page);
        if (last)
            break;
        checkStatus();
    }
    if (isFile) {
        const QString path = printable(QDir::cleanPath(getParam(Key::srcPath)));
        // Read as a refusal is: the folder asked for is not there.
        return failWith(op, QStringLiteral("%1 is a file, not a folder.").arg(path),
            QStringLiteral("%1: %2 is a file, not a folder").arg(QLatin1String(ErrorType::DirNotExist), path),
            Failure::refusal(QLatin1String(ErrorType::DirNotExist)));
    }
    return true;
}

bool BrovHandler2_0_0::createDirRequest()
{
    const QString op = QStringLiteral("createDirRequest");
    QMap<QString, QString> map;
    if (!getParams(kCreateDirKeys, map))
        return logParamsFailure(op, kCreateDirKeys);
    QMap<QString, QString> ack;
    return askServer(op, map, ack, timeoutParam(Key::replyTimeout, kReplyTimeoutMs));
}

} // namespace BROV
