// Parameter names of the handler, grouped by who sets them.
#pragma once

namespace BROV::Keys {

// Registered with an empty value by the constructor.
inline constexpr const char* kRegistered[] = {
    "endPoint", "operator", "clientSocket", "serverSocket", "offset", "total", "fileName", "srcPath",
    "destPath", "rootPath", "userName", "appKey", "appVersion", "bVerify", "bReplace", "mac", "fileSize",
    "mtime", "verifyValue", "mountPath", "appPath", "fileMod", "dirMod", "logFile", "tmpFilePath", "path",
    "return", "respondStatus", "beginTime", "endTime", "transferBeginSize", "transferEndSize",
    "transtat-rec", "clientIp", "clientPort",
    // ours: waits for the peer, in milliseconds (empty: the built-in limits)
    "replyTimeout", "idleTimeout",
};

// What one task leaves behind for its caller; cleared when a task starts.
inline constexpr const char* kTaskOutputs[] = {
    "tmpFilePath", "path", "return", "respondStatus", "beginTime", "endTime", "transferBeginSize",
    "transferEndSize", "fileSize", "mtime", "verifyValue",
};

// The only keys a received TaskParam may set on the server end; the rest
// (mountPath, appPath, modes, sockets, logFile, endPoint...) belong to the
// server's caller. Cleared before each TaskParam is taken.
inline constexpr const char* kTaskParamKeys[] = {
    "operator", "fileName", "srcPath", "destPath", "rootPath", "userName", "appKey", "appVersion",
    "bVerify", "bReplace", "mac", "fileSize", "mtime", "verifyValue", "offset",
    // ours: the source a client's partial download came from
    "partialFileSize", "partialMtime",
};

}  // namespace BROV::Keys
