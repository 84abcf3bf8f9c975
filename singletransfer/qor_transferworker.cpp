#include "qor_transferworker.h"

#include "log_mask_qt.h"
#include "qor_logger.h"
#include "qor_types.h"
#include "safe_file.h"
#include "singletransfer_names.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLevelError = 300;
constexpr int kLevelInfo = 600;
constexpr double kMaxSendRate = 104857600.0;

QString iniPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/qor_default.ini");
}

QString currentServer()
{
    return qor_types::getValue(QStringLiteral("qor.web/current-server"), iniPath());
}

// Test-only: the load of ret.json stops after this many entries and waits
// for the quit (at most kHoldLimitMs), as a list too long to load before the
// quit does.
constexpr char kHoldLoadForTest[] = "QOR_SINGLETRANSFER_HOLD_LOAD_FOR_TEST";
constexpr int kHoldLimitMs = 5 * 60 * 1000;

const QString kRetJsonName = QStringLiteral("ret.json");
// Far above any real list (an entry is about 200 bytes).
constexpr qint64 kRetJsonMax = 256 * 1024 * 1024;
// Names tried for a list kept aside within one second.
constexpr int kKeepAsideAttempts = 1000;

// The saved entries: true for an empty file or {"files": [...]}.
bool readSavedList(const QByteArray& bytes, QJsonArray& files, QString* why)
{
    if (bytes.trimmed().isEmpty())
        return true;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        *why = QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset);
        return false;
    }
    const QJsonValue list = doc.object().value(QStringLiteral("files"));
    if (!doc.isObject() || !list.isArray()) {
        *why = QStringLiteral("not an object with a list of files");
        return false;
    }
    files = list.toArray();
    return true;
}

// Test-only: the parse of ret.json ends only once the quit asks for its
// result, as that of a list too long to parse before the quit does.
constexpr char kHoldParseForTest[] = "QOR_SINGLETRANSFER_HOLD_PARSE_FOR_TEST";

void holdUntil(const std::function<bool()>& done)
{
    QElapsedTimer held;
    held.start();
    while (!done() && held.elapsed() < kHoldLimitMs)
        QThread::msleep(10);
}

int holdLoadAtForTest()
{
    bool set = false;
    const int entry = qEnvironmentVariableIntValue(kHoldLoadForTest, &set);
    return set ? entry : -1;
}

// A member of an entry as text (a number too); anything else gives "".
QString savedText(const QJsonObject& entry, QLatin1String key)
{
    const QJsonValue value = entry.value(key);
    return value.isString() ? value.toString() : value.toVariant().toString();
}

// An entry of ret.json; anything but an object gives empty texts.
PendingUploads::Upload savedUpload(const QJsonValue& value)
{
    const QJsonObject entry = value.toObject();
    return {savedText(entry, QLatin1String("name")), savedText(entry, QLatin1String("src")),
            savedText(entry, QLatin1String("dest"))};
}

}  // namespace

qor_transferworker::qor_transferworker(QObject* parent) : QObject(parent)
{
    // The client stays in the constructing (main) thread, whose event loop
    // drives its timers.
    m_client = std::make_unique<BrovClient>(QString());
    moveToThread(&m_thread);
    m_thread.start();
    connect(this, &qor_transferworker::sigInitial, this, &qor_transferworker::onInitial);
    emit sigInitial();
}

qor_transferworker::~qor_transferworker()
{
    m_client.reset();
    m_thread.quit();
    m_thread.wait();
}

QString qor_transferworker::retJsonPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/ret.json");
}

void qor_transferworker::onInitial()
{
    loadServerConfig();
    m_client->SetMaxConcurrence(CT_UPLOAD, 3);
    m_client->SetBrovParams(m_config);
    connect(m_client.get(), &BrovClient::SigCreate, this, &qor_transferworker::onTaskCreate);
    connect(m_client.get(), &BrovClient::SigFailure, this, &qor_transferworker::onTaskFailure);
    connect(m_client.get(), &BrovClient::SigFinish, this, &qor_transferworker::onTaskFinish);
    loadRetJson();
}

void qor_transferworker::loadServerConfig()
{
    m_config.eUploadMethod = TM_BROV;
    m_config.eDownloadMethod = TM_BROV;
    m_config.stBrovConfig.strHost = singletransfer::transferHostPattern().arg(currentServer());
    m_config.stBrovConfig.strPort = singletransfer::transferPort();
    m_config.stBrovConfig.dMaxSendRate = kMaxSendRate;
    m_config.strId = singletransfer::kUserId;
    m_config.strUserPath = singletransfer::kUserPath;
    m_config.strAppKey = singletransfer::kAppKey;
    m_config.nVerify = 0;
    m_config.bReplace = true;
    m_config.bRetrans = true;
    m_config.retryNum = 1;
}

void qor_transferworker::interruptLoading()
{
    m_thread.requestInterruption();
}

void qor_transferworker::onUploadRet(BrovTransTask task)
{
    qDebug().noquote() << task.strSourcePath;
    // A repeated request is handed to the client again (it may have failed
    // for good), but is kept only once: one finish removes one entry.
    // The upload is in ret.json before it is said to be taken, so a crash
    // from here on neither loses it nor sends it twice.
    const bool added = m_pending.add(task);
    const QString name = log_mask::nameText(task.strFileName);
    if (added && !keepPending()) {
        emit sigWriteLog(kLevelError,
            QStringLiteral("upload of %1, not kept: cannot write %2; it is lost if the program ends before it is sent")
                .arg(name, retJsonPath()),
            QOR_LOG_FILE_W, __LINE__);
    } else {
        emit sigWriteLog(kLevelInfo, QStringLiteral("upload of %1").arg(name), QOR_LOG_FILE_W, __LINE__);
    }
    hand(task);
}

bool qor_transferworker::keepPending()
{
    // A saved list still being parsed (a quit interrupted its load) goes in
    // first: writing without it would lose its uploads.
    if (m_parsing.valid()) {
        m_quitTakesSavedList = true;
        takeSavedList(m_parsing.get());
    }
    return saveRetJson();
}

void qor_transferworker::dropPending(const BrovTransTask& task)
{
    if (m_pending.remove(task) && !keepPending())
        emit sigWriteLog(kLevelError,
            QStringLiteral("cannot write %1: an upload that is done or dropped is still listed there").arg(retJsonPath()),
            QOR_LOG_FILE_W, __LINE__);
}

void qor_transferworker::hand(BrovTransTask task)
{
    task.eType = CT_UPLOAD;
    m_config.stBrovConfig.strHost = singletransfer::transferHostPattern().arg(currentServer());
    task.stConfig = m_config;
    m_client->BuildTransferTask(task);
}

void qor_transferworker::onTaskCreate(QList<BrovTransTask> tasks, BROVCMDTYPE type)
{
    m_client->DispatchTransTask(tasks, type);
}

void qor_transferworker::onTaskFailure(BrovTransTask task)
{
    const QString source = task.strSourcePath + QLatin1Char('/') + task.strFileName;
    qDebug().noquote() << QStringLiteral("failed: ") + source;
    // The path as the client's log shows a name: a secret pair in it masked.
    emit sigWriteLog(kLevelError, QStringLiteral("failed: %1").arg(log_mask::nameText(source)), QOR_LOG_FILE_W,
                     __LINE__);
    // Why, for the user reading this log (the client's log has the rest),
    // masked as the client's own lines are, the file by its name.
    if (!task.strError.isEmpty())
        emit sigWriteLog(kLevelError,
            QStringLiteral("[Reason] %1: %2")
                .arg(log_mask::nameText(task.strFileName), log_mask::errorText(task.strError)),
            QOR_LOG_FILE_W, __LINE__);
    // No later try can send a file that is gone: it is not kept for the
    // next start. Any other failure (the server, the network) is.
    struct stat st {};
    if (::lstat(QFile::encodeName(source).constData(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return;
    if (!m_pending.contains(task))
        return;
    emit sigWriteLog(kLevelError,
        QStringLiteral("[Drop] %1: the source file is gone").arg(log_mask::nameText(source)), QOR_LOG_FILE_W,
        __LINE__);
    dropPending(task);
}

void qor_transferworker::onTaskFinish(BrovTransTask task)
{
    qDebug().noquote() << QStringLiteral(" finish: ") + task.strSourcePath + QLatin1Char('/') + task.strFileName;
    const QString source = task.strSourcePath + QLatin1Char('/') + task.strFileName;
    emit sigWriteLog(kLevelInfo, QStringLiteral("finish: %1").arg(log_mask::nameText(source)), QOR_LOG_FILE_W,
                     __LINE__);
    dropPending(task);
}

void qor_transferworker::loadRetJson()
{
    QString why;
    const int folder = SafeFile::openFolder(QCoreApplication::applicationDirPath(), &why);
    if (folder < 0) {
        emit sigWriteLog(kLevelError, QStringLiteral("cannot read %1: %2").arg(retJsonPath(), why), QOR_LOG_FILE_W,
            __LINE__);
        return;
    }
    QByteArray bytes;
    const bool read = SafeFile::readAt(folder, kRetJsonName, kRetJsonMax, bytes, &why);
    const bool missing = !read && errno == ENOENT;
    ::close(folder);
    if (missing)
        return;
    if (!read) {
        keepUnreadableList(why);
        return;
    }
    // A long list is parsed on a thread of its own: a quit meanwhile does
    // not wait for it (onQuitSave).
    const std::atomic<bool>* taken = &m_quitTakesSavedList;
    m_parsing = std::async(std::launch::async, [bytes, taken] {
        SavedList list;
        QJsonArray files;
        list.whole = readSavedList(bytes, files, &list.why);
        for (const QJsonValue& entry : qAsConst(files))
            list.uploads.add(savedUpload(entry));
        if (qEnvironmentVariableIsSet(kHoldParseForTest))
            holdUntil([taken] { return taken->load(); });
        return list;
    });
    while (m_parsing.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (m_thread.isInterruptionRequested())
            return;
    }
    queueSavedList(m_parsing.get());
}

void qor_transferworker::takeSavedList(SavedList list)
{
    if (!list.whole) {
        keepUnreadableList(list.why);
        return;
    }
    // Its entries first, in their order, then what came meanwhile.
    PendingUploads arrived = std::move(m_pending);
    m_pending = std::move(list.uploads);
    for (const PendingUploads::Upload& upload : arrived)
        m_pending.add(upload);
}

void qor_transferworker::queueSavedList(SavedList list)
{
    if (!list.whole) {
        keepUnreadableList(list.why);
        return;
    }
    const int saved = list.uploads.size();
    takeSavedList(std::move(list));
    // Each saved upload once, in its order; the whole list is pending
    // already, so a quit leaves nothing of it to take in.
    const int holdAt = holdLoadAtForTest();
    int queued = 0;
    for (auto it = m_pending.begin(); queued < saved; ++it, ++queued) {
        if (queued == holdAt)
            holdUntil([this] { return m_thread.isInterruptionRequested(); });
        if (m_thread.isInterruptionRequested())
            break;
        BrovTransTask task;
        task.strFileName = it->name;
        task.strSourcePath = it->source;
        task.strTargetPath = it->target;
        hand(task);
    }
    emit sigWriteLog(kLevelInfo, QStringLiteral("[Pending] %1 of %2 queued").arg(queued).arg(saved), QOR_LOG_FILE_W,
        __LINE__);
}

void qor_transferworker::keepUnreadableList(const QString& why)
{
    // The uploads it names are not ours to drop: the file is renamed, never
    // replaced, and nothing is replaced to make room for it.
    const QString stamp = kRetJsonName + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = stamp;
    QString error;
    bool kept = false;
    const int folder = SafeFile::openFolder(QCoreApplication::applicationDirPath(), &error);
    for (int n = 2; folder >= 0 && n <= kKeepAsideAttempts + 1; ++n) {
        kept = SafeFile::renameAt(folder, kRetJsonName, name, false, &error);
        if (kept || errno != EEXIST)
            break;
        name = stamp + QStringLiteral("-%1").arg(n);
    }
    if (folder >= 0)
        ::close(folder);
    QString text;
    if (kept) {
        text = QStringLiteral("%1 cannot be read (%2): kept as %3; no saved uploads are queued")
                   .arg(retJsonPath(), why, name);
    } else {
        // Left where it is, and not written over at the end.
        m_keepRetJson = true;
        text = QStringLiteral("%1 cannot be read (%2) nor kept aside (%3): left as it is; "
                              "the uploads of this run will not be saved")
                   .arg(retJsonPath(), why, error);
    }
    qWarning().noquote() << text;
    emit sigWriteLog(kLevelError, text, QOR_LOG_FILE_W, __LINE__);
}

bool qor_transferworker::saveRetJson() const
{
    if (m_keepRetJson)
        return false;
    // Replaced as a whole: a failed write leaves the previous list in place.
    SafeFile::Replacement file(retJsonPath());
    if (!file.open())
        return false;
    if (m_pending.size() > 0 && !file.write(m_pending.toJson()))
        return false;
    if (qEnvironmentVariableIsSet("QOR_SINGLETRANSFER_FAIL_SAVE_FOR_TEST"))
        return false; // dropped uncommitted: the temporary file goes
    return file.commit();
}

void qor_transferworker::onQuitSave()
{
    m_client->CancelAll(CT_UPLOAD);
    if (m_parsing.valid()) {
        // The quit came while the saved list was being parsed: the file
        // stands as it is, unless uploads came since; they go after its
        // entries, which are waited for then.
        if (m_pending.size() == 0) {
            emit sigWriteLog(kLevelInfo, QStringLiteral("[Pending] the saved list is left as it was"), QOR_LOG_FILE_W,
                __LINE__);
            return;
        }
        m_quitTakesSavedList = true;
        takeSavedList(m_parsing.get());
    }
    if (!saveRetJson()) {
        const QString text = QStringLiteral("cannot write %1: pending uploads are lost").arg(retJsonPath());
        qWarning().noquote() << text;
        emit sigWriteLog(kLevelError, text, QOR_LOG_FILE_W, __LINE__);
    }
    // The main thread, blocked in the emission until this returns, writes
    // the log lines queued for it and ends the process.
}
