#include "qor_transferworker.h"

#include "log_mask_qt.h"
#include "hold_for_test.h"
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

// Far above any real list (an entry is about 200 bytes).
constexpr qint64 kRetJsonMax = 256 * 1024 * 1024;
// The fewest journal lines that bring a fold; a longer list waits for as
// many lines as it has entries, so a change costs a bounded share of the
// fold's bytes.
constexpr int kFoldAfter = 1000;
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

// Test-only: saves and journal lines fail, as on a full disk.
bool failWritesForTest()
{
    return qEnvironmentVariableIsSet("QOR_SINGLETRANSFER_FAIL_SAVE_FOR_TEST");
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
    // The upload is in the journal before it is said to be taken, so a
    // crash from here on does not lose it (one done but not noted yet is
    // sent again whole at the next start).
    const PendingUploads::Upload upload{task.strFileName, task.strSourcePath, task.strTargetPath};
    const bool added = m_pending.add(upload);
    const QString name = log_mask::nameText(task.strFileName);
    if (added && !note(PendingUploads::Change::Add, upload)) {
        emit sigWriteLog(kLevelError,
            QStringLiteral("upload of %1, not kept: cannot write %2; it is lost if the program ends before it is sent")
                .arg(name, retJsonPath()),
            QOR_LOG_FILE_W, __LINE__);
    } else {
        emit sigWriteLog(kLevelInfo, QStringLiteral("upload of %1").arg(name), QOR_LOG_FILE_W, __LINE__);
    }
    hand(task);
}

bool qor_transferworker::note(PendingUploads::Change change, const PendingUploads::Upload& upload)
{
    m_unsaved = true;
    // While a saved list is still being parsed (a quit interrupted its
    // load) the journal takes the change; the list and the change are
    // folded at the end.
    const bool parsing = m_parsing.valid();
    m_changedWhileParsing = m_changedWhileParsing || parsing;
    QString why;
    const bool journaled = !failWritesForTest() && m_journal.append(PendingUploads::journalLine(change, upload), &why);
    if (journaled && m_journalWhole) {
        if (!parsing && m_journal.lines() >= m_foldAt && !fold(&why))
            emit sigWriteLog(kLevelError,
                QStringLiteral("cannot write %1 (%2): the changes stay in its journal").arg(retJsonPath(), why),
                QOR_LOG_FILE_W, __LINE__);
        return true;
    }
    // A change the journal lacks: only the whole list written keeps it.
    m_journalWhole = false;
    return !parsing && fold();
}

bool qor_transferworker::fold(QString* why)
{
    QString error;
    bool done = false;
    if (m_keepRetJson)
        error = QStringLiteral("an unreadable list stands there");
    else if (failWritesForTest())
        error = QStringLiteral("failed for the test");
    else
        done = m_journal.fold(m_pending.toJson(), &error);
    // After a failed fold the next waits for as many lines again.
    m_foldAt = (done ? 0 : m_journal.lines()) + std::max(kFoldAfter, m_pending.size());
    if (done) {
        m_unsaved = false;
        m_journalWhole = true;
    } else if (why) {
        *why = error;
    }
    return done;
}

void qor_transferworker::dropPending(const BrovTransTask& task)
{
    const PendingUploads::Upload upload{task.strFileName, task.strSourcePath, task.strTargetPath};
    if (m_pending.remove(upload) && !note(PendingUploads::Change::Remove, upload))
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
    const bool notAFolder = errno == ENOTDIR;
    if (!m_pending.contains(task))
        return;
    emit sigWriteLog(kLevelError,
        QStringLiteral("[Drop] %1: %2")
            .arg(log_mask::nameText(source),
                notAFolder ? QStringLiteral("a part of its path is a file, not a folder")
                           : QStringLiteral("the source file is gone")),
        QOR_LOG_FILE_W, __LINE__);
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
    m_foldAt = kFoldAfter;
    QString why;
    if (!m_journal.open(QCoreApplication::applicationDirPath(), &why)) {
        m_journalWhole = false;
        emit sigWriteLog(kLevelError, QStringLiteral("cannot read %1: %2").arg(retJsonPath(), why), QOR_LOG_FILE_W,
            __LINE__);
        return;
    }
    QByteArray bytes;
    bool read = SafeFile::readAt(m_journal.folder(), RetJournal::kRetJsonName, kRetJsonMax, bytes, &why);
    if (!read && errno == ENOENT) {
        read = true;   // nothing saved: an empty list is written at the end
        m_unsaved = true;
    } else if (!read) {
        keepUnreadableList(why);
    }
    QByteArray journal;
    if (!m_journal.read(journal, &why))
        keepUnreadableJournal(why);
    if (bytes.isEmpty() && journal.isEmpty())
        return;
    // A long list is parsed on a thread of its own: a quit meanwhile does
    // not wait for it (onQuitSave).
    const std::atomic<bool>* taken = &m_quitTakesSavedList;
    m_parsing = std::async(std::launch::async, [bytes, journal, read, taken] {
        SavedList list;
        QJsonArray files;
        list.whole = read && readSavedList(bytes, files, &list.why);
        for (const QJsonValue& entry : qAsConst(files))
            list.uploads.add(savedUpload(entry));
        // Each of its lines ends in LF: a line cut short was cut off.
        for (int at = 0; at < journal.size();) {
            const int end = journal.indexOf('\n', at);
            if (!list.uploads.apply(journal.mid(at, end - at)))
                ++list.unreadableJournalLines;
            ++list.journalLines;
            at = end + 1;
        }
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
    // A list read but not understood is kept aside (one that could not be
    // read at all was already); the journal's uploads are taken all the same.
    if (!list.whole && !list.why.isEmpty())
        keepUnreadableList(list.why);
    if (list.unreadableJournalLines > 0) {
        // Its lines that could be read are in the pending list, and in no
        // file until the next fold.
        m_journalWhole = false;
        keepUnreadableJournal(QStringLiteral("%1 of its %2 lines are no change of the list")
                                  .arg(list.unreadableJournalLines)
                                  .arg(list.journalLines));
    }
    if (!list.whole || list.journalLines > 0)
        m_unsaved = true;
    // Its entries first, in their order, then what came meanwhile.
    PendingUploads arrived = std::move(m_pending);
    m_pending = std::move(list.uploads);
    for (const PendingUploads::Upload& upload : arrived)
        m_pending.add(upload);
    m_foldAt = m_journal.lines() + std::max(kFoldAfter, m_pending.size());
    // The lines of a journal kept aside are in no file now: the list is
    // written at once (at the end, when the quit is under way).
    QString why;
    if (!m_journalWhole && !m_quitTakesSavedList && !fold(&why))
        emit sigWriteLog(kLevelError, QStringLiteral("cannot write %1 (%2)").arg(retJsonPath(), why), QOR_LOG_FILE_W,
            __LINE__);
}

void qor_transferworker::queueSavedList(SavedList list)
{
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

QString qor_transferworker::keepAside(const QString& name, QString* why)
{
    // What it names is not ours to drop: the file is renamed, never
    // replaced, and nothing is replaced to make room for it.
    const QString stamp = name + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString kept = stamp;
    for (int n = 2; n <= kKeepAsideAttempts + 1; ++n) {
        const bool renamed = name == RetJournal::kJournalName
            ? m_journal.keepAside(kept, why)
            : SafeFile::renameAt(m_journal.folder(), name, kept, false, why);
        if (renamed)
            return kept;
        if (errno != EEXIST)
            break;
        kept = stamp + QStringLiteral("-%1").arg(n);
    }
    return QString();
}

void qor_transferworker::keepUnreadableList(const QString& why)
{
    QString error;
    const QString name = keepAside(RetJournal::kRetJsonName, &error);
    QString text;
    if (!name.isEmpty()) {
        text = QStringLiteral("%1 cannot be read (%2): kept as %3; none of its uploads are queued")
                   .arg(retJsonPath(), why, name);
    } else {
        // Left where it is, and not written over at the end.
        m_keepRetJson = true;
        text = QStringLiteral("%1 cannot be read (%2) nor kept aside (%3): left as it is; "
                              "the uploads of this run are kept in its journal only")
                   .arg(retJsonPath(), why, error);
    }
    qWarning().noquote() << text;
    emit sigWriteLog(kLevelError, text, QOR_LOG_FILE_W, __LINE__);
}

void qor_transferworker::keepUnreadableJournal(const QString& why)
{
    QString error;
    const QString name = keepAside(RetJournal::kJournalName, &error);
    const QString journal = QCoreApplication::applicationDirPath() + QLatin1Char('/') + RetJournal::kJournalName;
    const QString text = name.isEmpty()
        ? QStringLiteral("%1 cannot be read (%2) nor kept aside (%3): left as it is").arg(journal, why, error)
        : QStringLiteral("%1 cannot be read (%2): kept as %3").arg(journal, why, name);
    qWarning().noquote() << text;
    emit sigWriteLog(kLevelError, text, QOR_LOG_FILE_W, __LINE__);
}

void qor_transferworker::onQuitSave()
{
    m_client->CancelAll(CT_UPLOAD);
    singletransfer::holdForTest(singletransfer::HoldStage::Save);
    if (m_parsing.valid()) {
        // The quit came while the saved list was being parsed: the files
        // stand as they are, unless uploads came or left since; the list is
        // waited for then, and they go after its entries.
        if (!m_changedWhileParsing) {
            emit sigWriteLog(kLevelInfo, QStringLiteral("[Pending] the saved list is left as it was"), QOR_LOG_FILE_W,
                __LINE__);
            return;
        }
        m_quitTakesSavedList = true;
        takeSavedList(m_parsing.get());
    }
    // Nothing changed since ret.json was read: it holds the list.
    if (!m_unsaved)
        return;
    QString why;
    if (fold(&why)) {
        m_journal.remove();
        return;
    }
    const QString text = m_journalWhole
        ? QStringLiteral("cannot write %1 (%2): the pending uploads stay in its journal for the next start")
              .arg(retJsonPath(), why)
        : QStringLiteral("cannot write %1: pending uploads are lost").arg(retJsonPath());
    qWarning().noquote() << text;
    emit sigWriteLog(kLevelError, text, QOR_LOG_FILE_W, __LINE__);
    // The main thread, blocked in the emission until this returns, writes
    // the log lines queued for it and ends the process.
}
