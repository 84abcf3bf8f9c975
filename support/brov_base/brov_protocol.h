// The words of the BROV protocol that both ends and the tools share: the
// handler's parameter keys, the keys of each message, the values they carry,
// and the key lists the handler works from. Nothing outside this library
// spells one of these texts itself.
#pragma once

#include <QLatin1String>

namespace BROV {

#define BROV_WORD(name, text)                                                                                          \
    inline constexpr QLatin1String name                                                                                \
    {                                                                                                                  \
        text, int(sizeof(text)) - 1                                                                                    \
    }

// Handler parameters and message keys.
namespace Key {
BROV_WORD(endPoint, "endPoint");
BROV_WORD(operator_, "operator");
BROV_WORD(clientSocket, "clientSocket");
BROV_WORD(serverSocket, "serverSocket");
BROV_WORD(offset, "offset");
BROV_WORD(total, "total");
BROV_WORD(fileName, "fileName");
BROV_WORD(srcPath, "srcPath");
BROV_WORD(destPath, "destPath");
BROV_WORD(rootPath, "rootPath");
BROV_WORD(userName, "userName");
BROV_WORD(appKey, "appKey");
BROV_WORD(appVersion, "appVersion");
BROV_WORD(bVerify, "bVerify");
BROV_WORD(bReplace, "bReplace");
BROV_WORD(mac, "mac");
BROV_WORD(fileSize, "fileSize");
BROV_WORD(mtime, "mtime");
BROV_WORD(verifyValue, "verifyValue");
BROV_WORD(mountPath, "mountPath");
BROV_WORD(appPath, "appPath");
BROV_WORD(fileMod, "fileMod");
BROV_WORD(dirMod, "dirMod");
BROV_WORD(logFile, "logFile");
BROV_WORD(tmpFilePath, "tmpFilePath");
BROV_WORD(path, "path");
BROV_WORD(return_, "return");
BROV_WORD(respondStatus, "respondStatus");
BROV_WORD(beginTime, "beginTime");
BROV_WORD(endTime, "endTime");
BROV_WORD(transferBeginSize, "transferBeginSize");
BROV_WORD(transferEndSize, "transferEndSize");
BROV_WORD(transtatRec, "transtat-rec");
BROV_WORD(clientIp, "clientIp");
BROV_WORD(clientPort, "clientPort");
// ours: waits for the peer, in milliseconds (empty: the built-in limits)
BROV_WORD(replyTimeout, "replyTimeout");
BROV_WORD(idleTimeout, "idleTimeout");
// ours: the source a client's partial download came from
BROV_WORD(partialFileSize, "partialFileSize");
BROV_WORD(partialMtime, "partialMtime");
BROV_WORD(partialStamp, "partialStamp");
// ours: the stamp token of the file a transfer reads (SourceStamp::token):
// an upload's TaskParam gives its local file's, a download's TaskParamAck
// the server's; a partial file resumes only from a source of the same token
BROV_WORD(sourceStamp, "sourceStamp");
// ours: a listing's TaskParamAck names what the listed path is ("file" for
// a file, which has no entries); a client that knows the key fails the
// listing of a file instead of making an empty folder of it
BROV_WORD(listed, "listed");
// ours: a download's TaskParam asks, and its TaskParamAck promises, the
// server's word after the body on whether the file changed while it was sent
BROV_WORD(sourceCheck, "sourceCheck");
// ours: a client handler's output, "true" when the task's try saw its source
// change (the session then has the next try sent from zero)
BROV_WORD(sourceChanged, "sourceChanged");
// ours: a client handler's output, what its task's failure was as a failure
// code (BROV::Failure): the transfer library's failure table gives it its
// class (given up, tried again, or the session's own staleness)
BROV_WORD(failure, "failure");
// message keys that are no parameters
BROV_WORD(protocol, "protocol");
BROV_WORD(protocolVersion, "protocolVersion");
BROV_WORD(ackRespond, "ackRespond");
BROV_WORD(bTransfer, "bTransfer");
BROV_WORD(bTruncate, "bTruncate");
BROV_WORD(errorType, "errorType");
// ours: a refusal's reason in words, beside errorType
BROV_WORD(errorText, "errorText");
BROV_WORD(verifyResult, "verifyResult");
BROV_WORD(bLast, "bLast");
} // namespace Key

// The handler's inner keys.
namespace Inner {
BROV_WORD(protocol, "_protocol");
BROV_WORD(version, "_version");
BROV_WORD(errorStr, "_errorStr");
} // namespace Inner

// Values the keys carry.
namespace Value {
BROV_WORD(client, "client");
BROV_WORD(server, "server");
BROV_WORD(upload, "upload");
BROV_WORD(download, "download");
BROV_WORD(list, "list");
BROV_WORD(createDir, "createDir");
BROV_WORD(return_, "return"); // operator: the client ends the connection
BROV_WORD(yes, "true");
BROV_WORD(no, "false");
BROV_WORD(pause, "pause");
BROV_WORD(cancel, "cancel");
BROV_WORD(success, "success");
BROV_WORD(failed, "failed");
BROV_WORD(file, "file");
BROV_WORD(dir, "dir");
// bVerify
BROV_WORD(noVerify, "false");
BROV_WORD(fileattr, "fileattr");
BROV_WORD(quick, "true");
BROV_WORD(md5, "md5");
} // namespace Value

#undef BROV_WORD

namespace Keys {

// Registered with an empty value by the handler's constructor.
inline constexpr QLatin1String kRegistered[] = {
    Key::endPoint,
    Key::operator_,
    Key::clientSocket,
    Key::serverSocket,
    Key::offset,
    Key::total,
    Key::fileName,
    Key::srcPath,
    Key::destPath,
    Key::rootPath,
    Key::userName,
    Key::appKey,
    Key::appVersion,
    Key::bVerify,
    Key::bReplace,
    Key::mac,
    Key::fileSize,
    Key::mtime,
    Key::verifyValue,
    Key::mountPath,
    Key::appPath,
    Key::fileMod,
    Key::dirMod,
    Key::logFile,
    Key::tmpFilePath,
    Key::path,
    Key::return_,
    Key::respondStatus,
    Key::beginTime,
    Key::endTime,
    Key::transferBeginSize,
    Key::transferEndSize,
    Key::transtatRec,
    Key::clientIp,
    Key::clientPort,
    Key::replyTimeout,
    Key::idleTimeout,
};

// What one task leaves behind for its caller; cleared when a task starts.
inline constexpr QLatin1String kTaskOutputs[] = {
    Key::tmpFilePath,
    Key::path,
    Key::return_,
    Key::respondStatus,
    Key::beginTime,
    Key::endTime,
    Key::transferBeginSize,
    Key::transferEndSize,
    Key::fileSize,
    Key::mtime,
    Key::verifyValue,
    Key::sourceChanged,
    Key::failure,
};

// The only keys a received TaskParam may set on the server end; the rest
// (mountPath, appPath, modes, sockets, logFile, endPoint...) belong to the
// server's caller. Cleared before each TaskParam is taken.
inline constexpr QLatin1String kTaskParamKeys[] = {
    Key::operator_,
    Key::fileName,
    Key::srcPath,
    Key::destPath,
    Key::rootPath,
    Key::userName,
    Key::appKey,
    Key::appVersion,
    Key::bVerify,
    Key::bReplace,
    Key::mac,
    Key::fileSize,
    Key::mtime,
    Key::verifyValue,
    Key::offset,
    Key::partialFileSize,
    Key::partialMtime,
    Key::partialStamp,
    Key::sourceStamp,
    Key::sourceCheck,
};

// What the client puts into each TaskParam from its parameters, in order.
inline constexpr QLatin1String kUploadParam[] = {Key::operator_, Key::fileName, Key::destPath, Key::rootPath,
    Key::userName, Key::appKey, Key::appVersion, Key::bVerify, Key::bReplace, Key::mac};
inline constexpr QLatin1String kDownloadParam[] = {Key::operator_, Key::fileName, Key::srcPath, Key::rootPath,
    Key::userName, Key::appKey, Key::appVersion, Key::bVerify};
inline constexpr QLatin1String kListParam[]
    = {Key::operator_, Key::srcPath, Key::rootPath, Key::userName, Key::appKey, Key::appVersion};
inline constexpr QLatin1String kCreateDirParam[]
    = {Key::operator_, Key::destPath, Key::rootPath, Key::userName, Key::appKey, Key::appVersion};

} // namespace Keys

} // namespace BROV
