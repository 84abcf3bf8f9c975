// The handler's frame: construction, the C entry points, process with its
// early exits, pause and cancel, and the stream and file helpers.
#include "brov_handler_2_0_0.h"
#include "brov_handler_keys.h"

#include <QDateTime>
#include <QFile>
#include <QMutexLocker>

#include <udt/udt.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <utime.h>

namespace BROV {

namespace {
constexpr int kSendBlock = 364000;
constexpr int kRecvBlock = 7280000;
}

BrovHandler2_0_0::BrovHandler2_0_0()
{
    // The derived class fills both maps directly (nothing is locked yet).
    m_inner.insert(QStringLiteral("_protocol"), QString::fromLatin1(kProtocolName));
    m_inner.insert(QStringLiteral("_version"), QString::fromLatin1(kProtocolVersion));
    for (const char* key : Keys::kRegistered)
        m_params.insert(QString::fromLatin1(key), QString());
}

BrovHandler2_0_0::~BrovHandler2_0_0()
{
    destroyStream();
}

QString BrovHandler2_0_0::getKey()
{
    return BrovBase::getKey();
}

QString BrovHandler2_0_0::getLastError()
{
    return getParamInner(QStringLiteral("_errorStr"));
}

bool BrovHandler2_0_0::process()
{
    const QString op = QStringLiteral("process");
    const QString endPoint = getParam(QStringLiteral("endPoint"));
    const bool server = endPoint == QLatin1String("server");
    if (!server && endPoint != QLatin1String("client")) {
        logAt("error", op, QStringLiteral("not found endPoint [%1].").arg(endPoint));
        return false;
    }
    bool result = false;
    try {
        if (server) {
            result = respond();
            setParam(QStringLiteral("respondStatus"), result ? QStringLiteral("success") : QStringLiteral("failed"));
        } else {
            result = request();
        }
    } catch (EarlyExit exit) {
        destroyStream();
        if (exit == EarlyExit::Return)
            return getParam(QStringLiteral("return")) == QLatin1String("true");
        result = false;
        if (server)
            setParam(QStringLiteral("respondStatus"), QStringLiteral("failed"));
    } catch (...) {
        destroyStream();
        return false;
    }
    destroyStream();
    transfer();
    const QString status = getStatus();
    if (status.isEmpty())
        return result;
    setParamInner(QStringLiteral("_errorStr"), status);
    const QString tmp = getParam(QStringLiteral("tmpFilePath"));
    if (status == QLatin1String("cancel") && !tmp.isEmpty() && QFile::exists(tmp) && !QFile::remove(tmp))
        logAt("error", op, QStringLiteral("removeFile %1 failed.").arg(tmp));
    return false;
}

bool BrovHandler2_0_0::request()
{
    // Outputs of the previous task must not speak for this one (a cancel would
    // otherwise remove another task's temporary file).
    for (const char* key : Keys::kTaskOutputs)
        setParam(QString::fromLatin1(key), QString());
    const QString op = getParam(QStringLiteral("operator"));
    if (op == QLatin1String("upload"))
        return uploadRequest();
    if (op == QLatin1String("download"))
        return downloadRequest();
    if (op == QLatin1String("list"))
        return listRequest();
    if (op == QLatin1String("createDir"))
        return createDirRequest();
    logAt("error", QStringLiteral("request"), QStringLiteral("not found operator [%1].").arg(op));
    return false;
}

bool BrovHandler2_0_0::pause()
{
    return markStatus(QStringLiteral("pause"), QStringLiteral("pause"));
}

bool BrovHandler2_0_0::cancel()
{
    return markStatus(QStringLiteral("cancel"), QStringLiteral("cancel"));
}

bool BrovHandler2_0_0::markStatus(const QString& op, const QString& word)
{
    QMutexLocker lock(&m_mutex);
    m_status = word;
    const QString endPoint = getParam(QStringLiteral("endPoint"));
    bool ok = false;
    const int socket = getParam(endPoint + QStringLiteral("Socket"), QStringLiteral("-1")).toInt(&ok);
    if (!ok || socket == -1) {
        logAt("error", op, QStringLiteral("localSocket get failed."));
        return false;
    }
    // The client's caller closes its own socket; the server end closes its
    // socket here so that a blocked transfer or wait returns.
    if (endPoint == QLatin1String("server"))
        UDT::close(socket);
    return true;
}

void BrovHandler2_0_0::checkStatus()
{
    const QString status = getStatus();
    if (status.isEmpty())
        return;
    setParamInner(QStringLiteral("_errorStr"), status);
    throw EarlyExit::Status;
}

bool BrovHandler2_0_0::createStream(const QString& path, int mode)
{
    const QString op = QStringLiteral("createStream");
    QMutexLocker lock(&m_mutex);
    m_stream.reset();
    auto stream = std::make_unique<std::fstream>();
    // 33 read; 42 append to a temporary file that resumes; 50 start it over.
    std::ios::openmode openMode = std::ios::binary;
    if (mode & 1)
        openMode |= std::ios::in;
    else
        openMode |= std::ios::out | ((mode & 16) ? std::ios::trunc : std::ios::app);
    errno = 0;
    stream->open(QFile::encodeName(path).constData(), openMode);
    if (!stream->is_open()) {
        logAt("error", op, QStringLiteral("open file %1 failed.error %2").arg(path).arg(errno));
        return false;
    }
    m_stream = std::move(stream);
    setParam(QStringLiteral("beginTime"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    return true;
}

bool BrovHandler2_0_0::destroyStream()
{
    QMutexLocker lock(&m_mutex);
    if (m_stream) {
        m_stream->close();
        m_stream.reset();
    }
    return true;
}

QString BrovHandler2_0_0::getStatus()
{
    QMutexLocker lock(&m_mutex);
    return m_status;
}

void BrovHandler2_0_0::setStatus(const QString& status)
{
    QMutexLocker lock(&m_mutex);
    m_status = status;
}

std::fstream* BrovHandler2_0_0::getStream()
{
    QMutexLocker lock(&m_mutex);
    return m_stream.get();
}

QString BrovHandler2_0_0::getAppPath(const QString& appKey)
{
    QMap<QString, QString> folders;
    const QStringList entries = getParam(QStringLiteral("appPath")).split(QLatin1Char('%'), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() == 2)
            folders.insert(parts.at(0), parts.at(1));
    }
    return folders.value(appKey);
}

void BrovHandler2_0_0::transfer()
{
    setParam(QStringLiteral("endTime"), QString::number(QDateTime::currentMSecsSinceEpoch()));
}

void BrovHandler2_0_0::UpdateMtime(const QString& path, const QString& caller, qint64 mtime)
{
    if (mtime == -1)
        return;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        logAt("error", caller, QStringLiteral("get stat of  %1 failed.").arg(path));
    } else {
        struct utimbuf times {};
        times.actime = st.st_atime;
        times.modtime = time_t(mtime);
        if (::utime(name.constData(), &times) != 0)
            logAt("error", caller, QStringLiteral("set new mtime of %1 failed.").arg(path));
    }
    logAt("debug", caller, QStringLiteral("set [%1] mtime [%2] finished!").arg(path).arg(mtime));
}

void BrovHandler2_0_0::logAt(const char* level, const QString& op, const QString& text)
{
    log(QString::fromLatin1(level), op + QStringLiteral(": ") + text);
}

bool BrovHandler2_0_0::sendMap(int type, const QMap<QString, QString>& map)
{
    return BrovBase::send(localSocket(), type, serializeParam(map));
}

bool BrovHandler2_0_0::recvMap(const QString& op, int type, QMap<QString, QString>& map, int timeoutMs)
{
    QString text;
    if (!BrovBase::recv(localSocket(), type, text, timeoutMs)) {
        logAt("debug", op, lastTransportError());
        return false;
    }
    map = unSerializeParam(text);
    return true;
}

int BrovHandler2_0_0::timeoutParam(const char* key, int fallback)
{
    bool ok = false;
    const int value = getParam(QString::fromLatin1(key)).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

bool BrovHandler2_0_0::logParamsFailure(const QString& op, const QStringList& keys)
{
    logAt("error", op, QStringLiteral("getParams failed."));
    QString all;
    for (const QString& key : keys)
        all += QStringLiteral("%1:[%2] ").arg(key, getParam(key));
    logAt("error", op, QStringLiteral("params ====\n%1").arg(all));
    return false;
}

bool BrovHandler2_0_0::sendVerifyResult(const QString& op, const QString& tmp, const QString& method,
                                        const QString& expected)
{
    QString file = tmp;
    const bool same = getFileVerifyValue(file, method) == expected;
    if (!same)
        QFile::remove(tmp);
    const QMap<QString, QString> result{
        {QStringLiteral("verifyResult"), same ? QStringLiteral("true") : QStringLiteral("false")}};
    if (!sendMap(MT_FILE_VERIFY_RESULT, result)) {
        logAt("error", op, QStringLiteral("send FileVerifyResult failed."));
        return false;
    }
    if (!same)
        logAt("error", op, QStringLiteral("FileVerify failed."));
    return same;
}

bool BrovHandler2_0_0::finishReceived(const QString& op, const QString& tmp, const QString& target, qint64 mtime,
                                      const QString& fileName)
{
    // rename(2) replaces the old target in one step: it is never lost.
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
        logAt("error", op, QStringLiteral("rename %1 to %2 failed.").arg(tmp, target));
        return false;
    }
    UpdateMtime(target, op, mtime);
    if (!sendMap(MT_TRANSFER_DONE, {{QStringLiteral("fileName"), fileName}})) {
        logAt("error", op, QStringLiteral("send %1 failed.").arg(int(MT_TRANSFER_DONE)));
        return false;
    }
    return true;
}

bool BrovHandler2_0_0::awaitReceiverEnd(const QString& op, const QString& method, int timeoutMs)
{
    if (method != QLatin1String("false")) {
        QMap<QString, QString> result;
        if (!recvMap(op, MT_FILE_VERIFY_RESULT, result, timeoutMs)) {
            logAt("error", op, QStringLiteral("recv FileVerifyResult failed."));
            return false;
        }
        if (result.value(QStringLiteral("verifyResult")) != QLatin1String("true")) {
            logAt("error", op, QStringLiteral("FileVerifyResult error."));
            return false;
        }
    }
    QMap<QString, QString> done;
    if (!recvMap(op, MT_TRANSFER_DONE, done, timeoutMs)) {
        logAt("error", op, QStringLiteral("recv %1 failed.").arg(int(MT_TRANSFER_DONE)));
        return false;
    }
    return true;
}

bool BrovHandler2_0_0::moveBody(const QString& op, bool sending, int socket, int64_t& position, qint64 count,
                                const QString& shownPath)
{
    std::fstream* stream = getStream();
    if (!stream) {
        logAt("error", op, QStringLiteral("getStream %1 failed.").arg(shownPath));
        return false;
    }
    const qint64 end = position + count;
    const int64_t result = sending ? UDT::sendfile(socket, *stream, position, count, kSendBlock)
                                   : UDT::recvfile(socket, *stream, position, count, kRecvBlock);
    const qint64 reached = position;
    setParam(QStringLiteral("transferEndSize"), QString::number(reached));
    destroyStream();  // also flushes a received body into its file
    if (result == UDT::ERROR || reached != end) {
        checkStatus();
        logAt("error", op,
              QStringLiteral("%1 %2 failed.\n%3")
                  .arg(sending ? QStringLiteral("sendfile") : QStringLiteral("recvfile"), shownPath,
                       QString::fromLocal8Bit(UDT::getlasterror().getErrorMessage())));
        return false;
    }
    return true;
}

int64_t* BrovHandler2_0_0::counterParam(const char* key)
{
    bool ok = false;
    const quint64 address = getParam(QString::fromLatin1(key), QStringLiteral("0")).toULongLong(&ok);
    return ok && address != 0 ? reinterpret_cast<int64_t*>(quintptr(address)) : nullptr;
}

int BrovHandler2_0_0::modeParam(const char* key)
{
    const QString text = getParam(QString::fromLatin1(key));
    bool ok = false;
    const int mode = text.toInt(&ok, 8);
    return text.isEmpty() || !ok ? 0777 : (mode & 07777);
}

}  // namespace BROV

extern "C" Q_DECL_EXPORT BROV::BrovBase* create()
{
    return new (std::nothrow) BROV::BrovHandler2_0_0();
}

extern "C" Q_DECL_EXPORT void destroy(BROV::BrovBase* handler)
{
    delete handler;
}
