#include "qor_singletransfer.h"
#include "log_mask_qt.h"

#include "hold_for_test.h"
#include "qor_logger.h"
#include "qor_transferworker.h"
#include "qor_types.h"
#include "singletransfer_names.h"

#include "named_mutex.h"
#include "process_layer.h"
#include "quit_signals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <cerrno>
#include <unistd.h>
#include <cstdio>

namespace {
constexpr int kWatchdogMs = 5000;
constexpr int kLevelInfo = 600;

// Test-only: another watchdog interval.
int watchdogMs()
{
    bool set = false;
    const int forTest = qEnvironmentVariableIntValue("QOR_SINGLETRANSFER_WATCHDOG_MS_FOR_TEST", &set);
    return set && forTest > 0 ? forTest : kWatchdogMs;
}

}  // namespace

qor_singletransfer::qor_singletransfer(qor_localserver* localserver) : m_localserver(localserver)
{
    qRegisterMetaType<BrovTransTask>("BrovTransTask");
}

void qor_singletransfer::start()
{
    quitOnSignals();
    m_worker = new qor_transferworker(nullptr);

    m_logger = new qor_logger(nullptr);
    m_loggerId = m_logger->RegisterLogger(singletransfer::kLoggerName);

    connect(this, &qor_singletransfer::sigWriteLog, m_logger, &qor_logger::SlotWriteLog);
    connect(this, &qor_singletransfer::sigSendToTransfer, m_worker, &qor_transferworker::onUploadRet);
    connect(m_localserver, &qor_localserver::sigGetMsgFromClient, this, &qor_singletransfer::onGetDataFromClient);
    connect(m_worker, &qor_transferworker::sigWriteLog, this, &qor_singletransfer::onWriteLog);
    connect(this, &qor_singletransfer::sigAppQuit, m_worker, &qor_transferworker::onQuitSave,
            Qt::BlockingQueuedConnection);

    // The client's end is seen as it happens, not at the next check only
    // (the first check still comes after the watchdog's interval).
    m_clientWatch = new process_layer::ExitWatch(this);
    connect(m_clientWatch, &process_layer::ExitWatch::exited, this, &qor_singletransfer::onCheckPMClient);
    clientRunning();

    emit sigWriteLog(m_loggerId, kLevelInfo, QStringLiteral("[Start]"), QOR_LOG_FILE_W, __LINE__);

    m_watchdog = new QTimer(nullptr);
    m_watchdog->setInterval(watchdogMs());
    m_watchdog->start();
    connect(m_watchdog, &QTimer::timeout, this, &qor_singletransfer::onCheckPMClient, Qt::DirectConnection);
}

void qor_singletransfer::onGetDataFromClient(QJsonDocument doc)
{
    QString text;
    if (!doc.isObject()) {
        qDebug() << "json value is invalid";
    } else {
        // The client's request as a log line may hold it; the file to upload
        // is named as the transfer logs name files.
        text = log_mask::peerText(doc.toJson(QJsonDocument::Compact));
        const QJsonObject object = doc.object();
        if (object.value(QStringLiteral("type")).toInt(0) == 0) {
            const QVariantMap data = object.value(QStringLiteral("data")).toVariant().toMap();
            BrovTransTask task;
            task.strFileName = data.value(QStringLiteral("name")).toString();
            task.strSourcePath = data.value(QStringLiteral("src")).toString();
            // Taken once the worker has kept it: its "upload of" line says so.
            text += QStringLiteral(" asks to upload %1").arg(log_mask::nameText(task.strFileName));
            const QString ini = QCoreApplication::applicationDirPath() + QStringLiteral("/data/qor_default.ini");
            task.strTargetPath = QStringLiteral("/%1").arg(qor_types::getValue(QStringLiteral("qor.web/current-user"), ini));
            emit sigSendToTransfer(task);
        }
    }
    emit sigWriteLog(m_loggerId, kLevelInfo, text, QOR_LOG_FILE_W, __LINE__);
}

void qor_singletransfer::onWriteLog(int logLevel, QString log, const wchar_t* fileName, int lineNum)
{
    emit sigWriteLog(m_loggerId, logLevel, log, fileName, lineNum);
}

bool qor_singletransfer::clientRunning()
{
    // Only the client of this installation and user: another installation's
    // client (another server and account), or another user's, is no reason
    // to stay.
    const QString installation = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    const uint user = process_layer::currentUid();
    bool present = false;
    for (const process_layer::ProcessInfo& process : process_layer::processList()) {
        if (process.name == singletransfer::clientProgram() && process.uid == user && !process.path.isEmpty()
            && QFileInfo(process.path).path() == installation) {
            qDebug().noquote() << process.name + QStringLiteral(": exist");
            present = true;
            // Gone since the list was read: look again at once.
            if (!m_clientWatch->watch(process.pid) && errno == ESRCH)
                QTimer::singleShot(0, this, &qor_singletransfer::onCheckPMClient);
        }
    }
    return present;
}

void qor_singletransfer::quitOnSignals()
{
    quit_signals::install(this, [this](int signal) {
        emit sigWriteLog(m_loggerId, kLevelInfo, QStringLiteral("[Quit] signal %1").arg(signal), QOR_LOG_FILE_W, __LINE__);
        quit();
    });
}

void qor_singletransfer::onCheckPMClient()
{
    if (clientRunning())
        return;
    // A copy started for the next client waits for this one instead of
    // leaving it to serve no one. One that came just before this says so
    // found this copy serving and left: its client is seen now, and served.
    named_mutex::ending(singletransfer::kInstanceLock);
    if (clientRunning()) {
        named_mutex::serving(singletransfer::kInstanceLock);
        return;
    }
    emit sigWriteLog(m_loggerId, kLevelInfo, QStringLiteral("[Quit] client gone"), QOR_LOG_FILE_W, __LINE__);
    quit();
}

void qor_singletransfer::quit()
{
    named_mutex::ending(singletransfer::kInstanceLock);
    // A load of a long saved list under way ends at its next entry, so the
    // quit does not wait behind it.
    m_worker->interruptLoading();
    singletransfer::holdForTest(singletransfer::HoldStage::Channel);
    // No request is taken and left unread: the channel refuses new ones
    // from here, and those it took are read and handed to the worker,
    // queued before the save.
    m_localserver->stopAndDrain(singletransfer::kChannelDrainMs);
    // Blocks until the worker has saved the pending uploads.
    emit sigAppQuit();
    // The worker's log lines (a finish just before the save, a failed save)
    // wait in this thread's queue: write them before leaving.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // brov_c's threads are still running: leave without static destructors,
    // as the crash-free form of exit(0).
    std::fflush(nullptr);
    _exit(0);
}
