/*
 * Sets up the HTTP layer as a single instance in the thread that creates it. It runs a request
 * manager, a file checker and a downloader, each in its own QThread. Requests, aborts and timer
 * ticks travel to the workers as queued signals. Timers fired in the owning thread's timerEvent
 * are turned into dispatch signals, and the checker switches its own poll timers on and off
 * through queued signals back to this object. The app directory and poll interval are shared under
 * g_configLock, and the destructor stops every thread before deleting what lives in them.
 */
#include "qor_http.h"

#include "qor_httpanswer.h"
#include "qor_httplog.h"
#include "qor_httpchecker.h"
#include "qor_httpdownload.h"
#include "qor_httpmanager.h"
#include "qor_httpreqrep.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutex>
#include <QTimerEvent>

namespace {
const wchar_t kLogFile[] = L"qor_http";
// Each worker thread gets this long to end before the wait is logged.
const unsigned long kThreadWaitMs = 3000;
// Interval of the extract, archive and file-check poll timers. It is read each time one of them is
// started.
const int kPollIntervalMs = 10000;
const int kExpiryTickMs = 1000;
const int kDispatchTickMs = 500;

QMutex g_configLock;
QString g_appDir;
int g_pollIntervalMs = kPollIntervalMs;
}  // namespace

// Set by the constructor and cleared only by the destructor of that same instance. getInstance()
// returns null before construction or after destruction.
qor_http* qor_http::m_instance = nullptr;

qor_http* qor_http::getInstance()
{
    return m_instance;
}

void qor_http::setAppDir(const QString& dir)
{
    QMutexLocker lock(&g_configLock);
    g_appDir = dir;
}

// The lock is released before the fallback, so QCoreApplication is never called while g_configLock
// is held.
QString qor_http::appDir()
{
    {
        QMutexLocker lock(&g_configLock);
        if (!g_appDir.isEmpty())
            return g_appDir;
    }
    return QCoreApplication::applicationDirPath();
}

void qor_http::SetClockForTest(std::function<QDateTime()> clock)
{
    qor_httpreqrep::setClockForTest(std::move(clock));
}

void qor_http::SetFallbackLimitForTest(int ms)
{
    qor_httpreqrep::setFallbackLimitForTest(ms);
}

void qor_http::SetIdleLimitForTest(int ms)
{
    qor_httpanswer::setIdleLimitForTest(ms);
}

void qor_http::SetPollIntervalForTest(int ms)
{
    QMutexLocker lock(&g_configLock);
    // A value of zero or less restores the default. Timers already running keep their old interval
    // until they are restarted.
    g_pollIntervalMs = ms > 0 ? ms : kPollIntervalMs;
}

qor_http::qor_http()
{
    m_instance = this;
    qRegisterMetaType<qor_httpparam>("qor_httpparam");
    qRegisterMetaType<QList<qor_file_stat>>("QList<qor_file_stat>");
    qRegisterMetaType<qor_file_stat>("qor_file_stat");
    qRegisterMetaType<const wchar_t*>("const wchar_t*");

    // The manager is made here, so its engine stays in this thread.
    m_manager = new qor_httpmanager;
    // The manager is moved before its thread starts, so its queued slots run there from the first
    // event.
    m_manager->moveToThread(&m_managerThread);
    // A direct connection, so slotAdInfoRep runs in whatever thread emits sigAdInfoRep.
    connect(this, &qor_http::sigAdInfoRep, this, &qor_http::slotAdInfoRep, Qt::DirectConnection);
    // The dispatch tick runs for the whole lifetime of this object. The other timers are started
    // only on demand.
    m_dispatchTimer = startTimer(kDispatchTickMs);

    connect(this, &qor_http::sigCheckExpired, m_manager, &qor_httpmanager::slotCheckExpiredRequest,
            Qt::QueuedConnection);
    connect(this, &qor_http::sigDispatchReqs, m_manager,
            &qor_httpmanager::slotDispatchRepeatedReqs, Qt::QueuedConnection);
    connect(this, &qor_http::sigAddRequest, m_manager,
            qOverload<qor_httpparam, int>(&qor_httpmanager::slotAdd), Qt::QueuedConnection);
    connect(this, &qor_http::sigAbortReq, m_manager, &qor_httpmanager::slotAbortReq,
            Qt::QueuedConnection);
    connect(&m_managerThread, &QThread::finished, this, [] {
        QOR_HTTP_LOG(qor_httplog::Info, QStringLiteral("qor_httpmanager thread finished"), kLogFile);
    });
    m_managerThread.setObjectName(QStringLiteral("qor_httpmanager"));
    m_managerThread.start();

    // Started after the manager exists, because startWorkers connects the manager's abort signal
    // to the downloader.
    startWorkers();
}

qor_http::~qor_http()
{
    // Drops this object's connections to itself first, so no slot of it runs while it is being
    // torn down.
    disconnect(this, nullptr, this, nullptr);
    // Stopping every timer first means no more tick signals are queued to workers that are about
    // to stop.
    for (int* id : {&m_expireTimer, &m_dispatchTimer, &m_extractTimer, &m_archiveTimer,
                    &m_fileCheckTimer}) {
        if (*id > 0)
            killTimer(*id);
        *id = 0;
    }
    stopThread(m_managerThread, "qor_httpmanager");
    stopThread(m_checkerThread, "qor_httpchecker");
    stopThread(m_downloadThread, "qor_httpdownload");
    qDebug() << "qor_http destroyed";
    // Every thread has ended: nothing runs in the workers any more.
    delete m_manager;
    m_manager = nullptr;
    // Deleted only after the download thread has ended, because the downloader that was given this
    // object ran there.
    delete m_downloadWire;
    m_downloadWire = nullptr;
    if (m_instance == this)
        m_instance = nullptr;
}

// Never returns while the thread still runs: after 3000 ms it logs the delay and then waits with
// no limit.
void qor_http::stopThread(QThread& thread, const char* name)
{
    thread.quit();
    if (thread.wait(kThreadWaitMs))
        return;
    // A running thread is never destroyed: say so and keep waiting.
    QOR_HTTP_LOG(qor_httplog::Error,
                 QStringLiteral("%1 thread still running after %2 ms, waiting")
                     .arg(QLatin1String(name), QString::number(kThreadWaitMs)),
                 kLogFile);
    thread.wait();
}

void qor_http::setUserLoginData(QString userName, QString password, QString token,
                                QString clientId, QString server)
{
    m_manager->setUserLoginData(userName, password, token, clientId, server);
}

bool qor_http::quietForTest() const
{
    return m_manager->quietForTest();
}

QString qor_http::getUsername() const
{
    return m_manager->engine()->userName();
}

QString qor_http::getPasword() const
{
    return m_manager->engine()->password();
}

void qor_http::setLogger(int id)
{
    m_logger = id;
}

int qor_http::getLoggerId()
{
    return m_logger;
}

// A success counts only after at least one error, so successes in a clean run do not pile up.
void qor_http::incSuccessTimes()
{
    if (m_errorTimes > 0)
        ++m_successTimes;
}

// Each error adds one. Once more than 5 successes have been seen, both counters reset at the next
// error, so that error leaves the count at 0. With at most 5 successes in between, the 11th error
// emits sigHttpError, and so does every further error until a reset.
void qor_http::doWithErrorHttpRsp()
{
    ++m_errorTimes;
    if (m_successTimes > 5) {
        m_successTimes = 0;
        m_errorTimes = 0;
    }
    if (m_errorTimes > 10)
        emit sigHttpError();
}

void qor_http::httpRequest(qor_httpparam params, bool& bAdded)
{
    // An invalid parameter set is rejected at once. bAdded = true only means the request was
    // queued to the manager, not that it ran.
    if (!params.isValid()) {
        bAdded = false;
        return;
    }
    bAdded = true;
    emit sigAddRequest(params, -1);
}

void qor_http::downloadRequest(qor_httpparam params)
{
    if (params.isValid())
        emit sigDownloadRequest(params);
}

void qor_http::setExpiration(int seconds)
{
    if (seconds > 0) {
        // The expiration value is set in the manager's thread by a queued call, because the
        // manager lives in another thread.
        QMetaObject::invokeMethod(m_manager, [m = m_manager, seconds] {
            m->setExpirationSeconds(seconds);
        });
        // A positive value starts the 1 s check timer only once. A value of zero or less stops it
        // but leaves the manager's last expiration value unchanged.
        if (m_expireTimer <= 0)
            m_expireTimer = startTimer(kExpiryTickMs);
    } else if (m_expireTimer > 0) {
        killTimer(m_expireTimer);
        m_expireTimer = 0;
    }
}

void qor_http::timerEvent(QTimerEvent* event)
{
    // Turns each timer tick into the matching signal. The receivers live in worker threads, so the
    // work runs there and not in this thread.
    const int id = event->timerId();
    if (id == m_archiveTimer)
        emit sigArchiveDispather();
    else if (id == m_extractTimer)
        emit sigExtractDispather();
    else if (id == m_expireTimer)
        emit sigCheckExpired();
    else if (id == m_dispatchTimer)
        emit sigDispatchReqs();
    else if (id == m_fileCheckTimer)
        emit sigFileCheckDispather();
}

void qor_http::slotSetExtractEnabled(bool enable)
{
    setTimerEnabled(enable, m_extractTimer);
}

void qor_http::slotSetArchiveEnabled(bool enable)
{
    setTimerEnabled(enable, m_archiveTimer);
}

void qor_http::slotSetFileCheckEnabled(bool enable)
{
    setTimerEnabled(enable, m_fileCheckTimer);
}

// Works whether or not the timer is already in the wanted state. A timer id of zero or less means
// the timer is off.
void qor_http::setTimerEnabled(bool enable, int& timerId)
{
    if (enable && timerId <= 0) {
        int interval;
        {
            QMutexLocker lock(&g_configLock);
            interval = g_pollIntervalMs;
        }
        timerId = startTimer(interval);
    } else if (!enable && timerId > 0) {
        killTimer(timerId);
        timerId = 0;
    }
}

void qor_http::slotAdInfoRep(qor_httpparam, QJsonDocument doc)
{
    qDebug().noquote() << log_mask::peerText(doc.toJson(QJsonDocument::Compact));
}

void qor_http::startWorkers()
{
    m_checker = new qor_httpchecker;
    m_checker->moveToThread(&m_checkerThread);
    // Runs in the ending thread, which still deletes it there.
    connect(&m_checkerThread, &QThread::finished, m_checker, &QObject::deleteLater);
    connect(m_checker, &qor_httpchecker::sigSetExtractEnabled, this, &qor_http::slotSetExtractEnabled,
            Qt::QueuedConnection);
    connect(m_checker, &qor_httpchecker::sigSetArchiveEnabled, this, &qor_http::slotSetArchiveEnabled,
            Qt::QueuedConnection);
    connect(m_checker, &qor_httpchecker::sigSetFileCheckEnabled, this,
            &qor_http::slotSetFileCheckEnabled, Qt::QueuedConnection);
    const auto q = Qt::QueuedConnection;
    connect(this, &qor_http::sigFileAsyncExtractRep, m_checker, &qor_httpchecker::slotFileAsyncExtractRep, q);
    connect(this, &qor_http::sigFileAsyncRextractStatusRep, m_checker,
            &qor_httpchecker::slotFileAsyncRextractStatusRep, q);
    connect(this, &qor_http::sigFileAsyncArchiveRep, m_checker, &qor_httpchecker::slotFileAsyncArchiveRep, q);
    connect(this, &qor_http::sigFileAsyncArchiveStatusRep, m_checker,
            &qor_httpchecker::slotFileAsyncArchiveStatusRep, q);
    connect(this, &qor_http::sigAsyFilesCheckRep, m_checker, &qor_httpchecker::slotFileAsyncCheckRep, q);
    connect(this, &qor_http::sigAsyFilesCheckStatusRep, m_checker,
            &qor_httpchecker::slotFileAsyncCheckStatusRep, q);
    connect(this, &qor_http::sigExtractDispather, m_checker, &qor_httpchecker::slotExtractDispather, q);
    connect(this, &qor_http::sigArchiveDispather, m_checker, &qor_httpchecker::slotArchiveDispather, q);
    connect(this, &qor_http::sigFileCheckDispather, m_checker, &qor_httpchecker::slotFileCheckDispather, q);
    m_checkerThread.setObjectName(QStringLiteral("qor_httpchecker"));
    m_checkerThread.start();

    // The network side of downloads stays in this thread, with the manager.
    m_downloadWire = new qor_httpdownloadwire;
    m_download = new qor_httpdownload(m_downloadWire);
    m_download->moveToThread(&m_downloadThread);
    connect(this, &qor_http::sigDownloadRequest, m_download, &qor_httpdownload::slotDownloadRequest, q);
    // The request manager's abort reaches the downloads too.
    connect(m_manager, &qor_httpmanager::sigAbortDownload, m_download, &qor_httpdownload::slotAbort, q);
    connect(&m_downloadThread, &QThread::finished, m_download, &QObject::deleteLater);
    // init runs in the download thread when the thread starts, so anything it creates belongs to
    // that thread.
    connect(&m_downloadThread, &QThread::started, m_download, &qor_httpdownload::init);
    m_downloadThread.setObjectName(QStringLiteral("qor_httpdownload"));
    m_downloadThread.start();
}
