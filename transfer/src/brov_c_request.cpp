#include "brov_c_request.h"
#include "brov_remote_path.h"
#include "brov_finished_note.h"
#include "log_mask_qt.h"

#include "brov_c_p.h"
#include "brov_connector.h"
#include "brov_log.h"
#include "brov_progress_watch.h"

#include <brov_base.h>
#include <brov_ccc.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "brov_udt_life.h"

#include <udt/udt.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#define RLOG(level, text)                                                                                              \
    BROV_LOG(level, "brov_c_request", QStringLiteral(" brov request:%1 %2").arg(quintptr(this)).arg(text))

namespace {

constexpr int kTickMs = 100;
constexpr int kIdleTicks = 18000; // 30 minutes of 100 ms ticks
constexpr double kNoCap = 2147483647.0;
std::atomic<int> s_handshakeTimeoutMs{30000};
std::atomic<int> s_idleTicks{kIdleTicks};
std::atomic<int> s_tryStartDelayMs{0};

double RateOrNoCap(double rate)
{
    return rate < 0 ? kNoCap : rate;
}

} // namespace

QString GetOperator(BROVCMDTYPE eType)
{
    switch (eType) {
    case CT_DOWNLOAD: return BROV::Value::download;
    case CT_UPLOAD: return BROV::Value::upload;
    case CT_LISTDIR: return BROV::Value::list;
    case CT_MKDIR: return BROV::Value::createDir;
    default: return QString();
    }
}

QString GetVerifyMode(int nVerify)
{
    switch (nVerify) {
    case 1: return BROV::Value::fileattr;
    case 2: return BROV::Value::quick;
    case 3: return BROV::Value::md5;
    default: return BROV::Value::noVerify;
    }
}

void BrovRequest::SetHandshakeTimeoutForTest(int ms)
{
    s_handshakeTimeoutMs = ms;
}

void BrovRequest::SetIdleTicksForTest(int ticks)
{
    s_idleTicks = ticks > 0 ? ticks : kIdleTicks;
}

void BrovRequest::SetTryStartDelayForTest(int ms)
{
    s_tryStartDelayMs = ms;
}

BrovRequest::BrovRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config, BrovClientPrivate* dispatcher,
    bool* created, QString mac)
    : QObject(nullptr)
    , m_eType(eType)
    , m_dispatcher(dispatcher)
    , m_sessionId(std::move(sessionId))
    , m_config(std::move(config))
    , m_mac(std::move(mac))
{
    m_worker.setMaxThreadCount(1);
    if (created)
        *created = true;
}

// Runs in the session's thread (deleteLater, or as that thread finishes).
BrovRequest::~BrovRequest()
{
    {
        QMutexLocker lock(&m_mutex);
        SetFlagLocked(SF_RUNNING, false);
        // A transfer still on the worker returns once its socket is closed.
        if (HasFlagLocked(SF_TASK_IN_PROGRESS)) {
            if (m_handler)
                m_handler->pause();
            CloseSocketLocked();
        }
    }
    m_worker.waitForDone();
    if (m_timer) {
        disconnect(m_timer.get(), &QTimer::timeout, this, &BrovRequest::CheckTransFinished);
        m_timer->stop();
        m_timer.reset();
    }
    if (m_eType == CT_LISTDIR && m_handler)
        disconnect(m_handler, &BROV::BrovBase::sigList, this, &BrovRequest::SlotListDir);
    ReleaseSocket();
    UnloadHandler();
}

// ---------------------------------------------------------------------------
// Start: handler, connection, handshake
// ---------------------------------------------------------------------------

void BrovRequest::startBrovReqTransfer(QString sessionId)
{
    if (sessionId == m_sessionId)
        RLOG(Debug,
            QStringLiteral("startBrovReqTransfer start! m_bIsRunning:%1 sessionId:%2")
                .arg((m_flags & SF_RUNNING) ? 1 : 0)
                .arg(sessionId));
    {
        QMutexLocker lock(&m_mutex);
        if (HasFlagLocked(SF_RUNNING) || sessionId != m_sessionId)
            return;
    }

    QString error;
    if (IsStopped()) {
        FailStart(QString());
        return;
    }
    if (!LoadHandler(error)) {
        RLOG(Error, QStringLiteral("brov_2_0_0.dll load failure..."));
        // Nothing a retry changes: no task of this server can run here.
        FailStart(error, BrovFailureClass::Final);
        return;
    }
    m_method = TM_BROV;
    {
        QMutexLocker lock(&m_mutex);
        m_ccAvailable = false;
    }
    if (m_eType == CT_LISTDIR)
        connect(m_handler, &BROV::BrovBase::sigList, this, &BrovRequest::SlotListDir, Qt::DirectConnection);

    RLOG(Debug, QStringLiteral("startBrovReqTransfer start connect! sessionId:%1").arg(m_sessionId));
    if (!CreateSocket(error)) {
        FailStart(error);
        RLOG(Debug, QStringLiteral("startBrovReqTransfer connect failed! sessionId:%1").arg(m_sessionId));
        return;
    }

    // No answer is the server's outage; a refusal is classed by its code.
    BrovFailureClass failure = BrovFailureClass::Transient;
    bool ok = SendTaskBegin(error);
    if (ok) {
        qDebug() << "before TaskBeginAck in " << GetSocket();
        ok = RecvTaskBeginAck(error, failure);
        qDebug() << "after TaskBeginAck in " << GetSocket();
    }
    BrovTransConfig config;
    if (ok) {
        QMutexLocker lock(&m_mutex);
        // A stop during the handshake may come after the answer.
        ok = !HasFlagLocked(SF_THREAD_STOPPED);
        if (ok) {
            SetFlagLocked(SF_TASK_IN_PROGRESS, false);
            SetFlagLocked(SF_RUNNING, true);
            config = m_config;
            m_alive.start();
        }
    }
    if (!ok) {
        ReleaseSocket();
        FailStart(error, failure);
        RLOG(Debug, QStringLiteral("startBrovReqTransfer create failed! sessionId:%1").arg(m_sessionId));
        return;
    }

    ApplyBrovParams(config, 0);
    m_timer = std::make_unique<QTimer>();
    m_timer->setInterval(kTickMs);
    connect(m_timer.get(), &QTimer::timeout, this, &BrovRequest::CheckTransFinished);
    m_timer->start();
    // Logged before the word goes out: the dispatcher may start the next
    // session on it at once.
    RLOG(Debug, QStringLiteral("startBrovReqTransfer create success! sessionId:%1").arg(m_sessionId));
    emit SigCreateDone(m_sessionId);
}

void BrovRequest::FailStart(const QString& reason, BrovFailureClass failure)
{
    // The result without a task: the dispatcher counts it as a failed try of
    // every task that waits for this server, and tells the host why.
    // A session stopped on the way was not refused by the server.
    BrovTransTask none;
    BrovProgress progress;
    bool stopped = false;
    {
        QMutexLocker lock(&m_mutex);
        stopped = HasFlagLocked(SF_THREAD_STOPPED);
        none.stConfig = m_config;
        none.strError = reason.isEmpty() ? QStringLiteral("no connection to the transfer server") : reason;
        progress = m_progress;
        progress.eType = m_eType;
        progress.nStatus = SS_FAILED_CODE;
        progress.strError = none.strError;
    }
    if (!stopped)
        emit SigNewFinished(none, false, progress, m_eType, int(failure));
    EndSession();
}

BROV::BrovBase* BrovRequest::LoadHandler(QString& error)
{
    if (!m_library) {
        auto library = std::make_unique<BROV::HandlerLibrary>();
        if (!library->load()) {
            error = library->errorString();
            RLOG(Error, error);
            return nullptr;
        }
        m_library = std::move(library);
    }
    if (!m_handler) {
        BROV::BrovBase* handler = m_library->create();
        if (!handler)
            error = QStringLiteral("the handler plug-in made no handler");
        QMutexLocker lock(&m_mutex); // shutdown reads it from another thread (OnCancelThread)
        m_handler = handler;
    }
    return m_handler;
}

void BrovRequest::UnloadHandler()
{
    BROV::BrovBase* handler = nullptr;
    {
        QMutexLocker lock(&m_mutex); // out of OnCancelThread's reach before it goes
        handler = m_handler;
        m_handler = nullptr;
    }
    if (m_library)
        m_library->destroy(handler);
    m_library.reset();
}

bool BrovRequest::CreateSocket(QString& error)
{
    auto owned = std::make_unique<BrovConnector>();
    BrovConnector* connector = owned.get();
    connector->socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        connector->config = m_config;
        m_connector = std::move(owned);
    }
    const int socket = ConnectServer(connector->config, error);
    qDebug() << "\ncreate a brov socket: " << socket;

    QMutexLocker lock(&m_mutex);
    if (HasFlagLocked(SF_THREAD_STOPPED)) {
        // Stopped while connecting: the connection is not used.
        if (socket != UDT::INVALID_SOCK)
            UDT::close(socket);
        m_connector.reset();
        return false;
    }
    m_connector->socket = socket;
    if (socket == UDT::INVALID_SOCK) {
        m_connector.reset();
        return false;
    }

    BROV_CCC::BrovCcc* cc = nullptr;
    int length = sizeof cc;
    if (UDT::getsockopt(socket, 0, UDT_CC, &cc, &length) == UDT::ERROR || !cc) {
        error = QStringLiteral("no congestion control on the connection");
        UDT::close(socket);
        m_connector->socket = UDT::INVALID_SOCK;
        lock.unlock();
        ReleaseSocket();
        return false;
    }
    m_ccAvailable = true;
    m_cc = cc;
    cc->setPath(QDir::current().filePath(QStringLiteral("cc")));
    cc->SetEnableFixedMode(QStringLiteral("yes"));
    connect(cc->proxy(), &BROV_CCC::BrovCccProxy::sigPause, this, &BrovRequest::SlotProcessPause, Qt::DirectConnection);
    connect(
        cc->proxy(), &BROV_CCC::BrovCccProxy::sigCancel, this, &BrovRequest::SlotProcessCancel, Qt::DirectConnection);
    return true;
}

int BrovRequest::ConnectServer(const BrovTransConfig& config, QString& error)
{
    const BrovConfig& link = config.stBrovConfig;
    const QByteArray host = link.strHost.toLocal8Bit();
    const QByteArray port = link.strPort.toLocal8Bit();

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.constData(), port.constData(), &hints, &found);
    if (resolved != 0 || !found) {
        error = QStringLiteral("cannot resolve %1:%2: %3")
                    .arg(link.strHost, link.strPort, QString::fromLocal8Bit(gai_strerror(resolved)));
        return UDT::INVALID_SOCK;
    }
    struct Release
    {
        addrinfo* list;
        ~Release() { freeaddrinfo(list); }
    } release{found};

    const UDTSOCKET socket = BrovUdtLife::Socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket == UDT::INVALID_SOCK) {
        error = QString::fromLocal8Bit(UDT::getlasterror_desc());
        return UDT::INVALID_SOCK;
    }

    // Send and receive buffers keep UDT's own size (8192 segments): with
    // 2 MB buffers UDT idles between acknowledgements and moves a sixth of
    // the data on uploads and a twentieth on downloads.
    const int mss = link.nMss;
    BROV_CCC::BrovCccFactory factory;
    UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof mss);
    UDT::setsockopt(socket, 0, UDT_CC, &factory, sizeof factory);
    BROV_CCC::SizeArrivalQueue(socket, link.dRemoteMaxSendRate);

    if (UDT::connect(socket, found->ai_addr, int(found->ai_addrlen)) == UDT::ERROR) {
        UDT::ERRORINFO& failure = UDT::getlasterror();
        const QString message = QString::fromLocal8Bit(failure.getErrorMessage());
        RLOG(Error,
            QStringLiteral("UDT::connect failed ip:%1 port:%2 errCode:%3 errInfo:%4")
                .arg(link.strHost, link.strPort)
                .arg(failure.getErrorCode())
                .arg(message));
        UDT::close(socket);
        error = message;
        return UDT::INVALID_SOCK;
    }
    const linger off{0, 0};
    UDT::setsockopt(socket, 0, UDT_LINGER, &off, sizeof off);
    return socket;
}

bool BrovRequest::SendTaskBegin(QString& error)
{
    int socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        AddStatusLocked(SS_BEGUN);
        socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
    }
    QMap<QString, QString> map;
    map.insert(BROV::Key::clientSocket, QString::number(socket));
    map.insert(BROV::Key::protocol, QString::fromLatin1(BROV::kProtocolName));
    map.insert(BROV::Key::protocolVersion, QString::fromLatin1(BROV::kProtocolVersion));
    if (BROV::BrovBase::send(socket, BROV::MT_TASK_BEGIN, BROV::BrovBase::serializeParam(map)))
        return true;
    error = QStringLiteral("TaskBegin not sent: ") + BROV::BrovBase::lastTransportError();
    return false;
}

// The answer is awaited for a bounded time, so a server that accepts and
// never answers fails this session instead of keeping the gate closed.
bool BrovRequest::RecvTaskBeginAck(QString& error, BrovFailureClass& failure)
{
    int socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        AddStatusLocked(SS_AWAITING_ACK);
        socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
    }
    qDebug() << "in thread: " << QThread::currentThreadId();
    QString text;
    if (!BROV::BrovBase::recv(socket, BROV::MT_TASK_BEGIN_ACK, text, s_handshakeTimeoutMs)) {
        error = QStringLiteral("TaskBeginAck not received: ") + BROV::BrovBase::lastTransportError();
        RLOG(Error, QStringLiteral("%1 sessionId:%2").arg(error, m_sessionId));
        return false;
    }
    const QMap<QString, QString> map = BROV::BrovBase::unSerializeParam(text);
    qDebug() << "out thread: " << QThread::currentThreadId();
    {
        // Whatever it says, the server is there: a refusal is no wrong address.
        BrovTransConfig config;
        {
            QMutexLocker lock(&m_mutex);
            config = m_config;
        }
        QMutexLocker dispatcherLock(&m_dispatcherLock);
        if (m_dispatcher)
            m_dispatcher->ServerAnswered(TM_BROV, config);
    }
    // A refusal (a busy server) need not name a server socket.
    if (map.contains(BROV::Key::ackRespond) && map.value(BROV::Key::ackRespond) != BROV::Value::yes) {
        const QString code = map.value(BROV::Key::errorType);
        // No code is what a server of another protocol version answers.
        error = QStringLiteral("TaskBeginAck refused: ")
            + (code.isEmpty() ? QStringLiteral("no reason given (a server of another protocol version?)") : code);
        // A code the table does not know (a newer server's), or none (a
        // server of another protocol version), is Unknown: no outage.
        failure = BrovFailure::ClassOf(BROV::Failure::refusal(map.value(BROV::Key::errorType)));
        RLOG(Error, QStringLiteral("%1 sessionId:%2").arg(log_mask::errorText(error, {map.value(BROV::Key::errorType)}), m_sessionId));
        return false;
    }
    if (!map.contains(BROV::Key::ackRespond) || !map.contains(BROV::Key::serverSocket)) {
        error = QStringLiteral("TaskBeginAck incomplete");
        return false;
    }
    QMutexLocker lock(&m_mutex);
    m_serverSocket = map.value(BROV::Key::serverSocket).toInt();
    return true;
}

// ---------------------------------------------------------------------------
// Rates
// ---------------------------------------------------------------------------

void BrovRequest::ApplyBrovParams(BrovTransConfig config, uint)
{
    QMutexLocker lock(&m_mutex);
    const qint64 retryNum = m_currentTask.stConfig.retryNum;
    m_currentTask.stConfig = config;
    m_currentTask.stConfig.retryNum = retryNum;
    ApplyRatesLocked(config);
}

// Mutex held.
void BrovRequest::ApplyRatesLocked(const BrovTransConfig& config)
{
    if (m_eType != CT_UPLOAD && m_eType != CT_DOWNLOAD)
        return;
    if (!m_ccAvailable)
        return;
    CheckSocketStateLocked();
    if (!HasFlagLocked(SF_RUNNING) || !m_cc || !m_connector)
        return;
    const BrovConfig& link = config.stBrovConfig;
    if (m_eType == CT_UPLOAD) {
        m_cc->setMode(link.strMode, link.dModeArg1, link.dModeArg2);
        m_cc->setMaxSendRate(RateOrNoCap(link.dMaxSendRate));
    } else {
        m_cc->setRemoteMode(link.strRemoteMode, link.dRemoteModeArg1, link.dRemoteModeArg2);
        m_cc->setRemoteMaxSendRate(RateOrNoCap(link.dRemoteMaxSendRate));
    }
}

// Mutex held.
bool BrovRequest::CheckSocketStateLocked()
{
    if (!m_connector)
        return false;
    if (UDT::getsockstate(m_connector->socket) != CONNECTED)
        m_cc = nullptr; // the controller ended with the connection
    return true;
}

void BrovRequest::ReleaseSocket()
{
    QMutexLocker lock(&m_mutex);
    m_ccAvailable = false;
    const bool alive = BROV_CCC_CACHE::BrovCCCCache::Instance()->ContainCache(m_cc);
    RLOG(Debug, QStringLiteral("brovccccache Contains :%1,%2").arg(alive ? 1 : 0).arg(quintptr(m_cc)));
    if (alive)
        disconnect(m_cc->proxy(), nullptr, this, nullptr);
    m_cc = nullptr;
    if (m_connector) {
        if (m_connector->socket != UDT::INVALID_SOCK)
            UDT::close(m_connector->socket);
        m_connector.reset();
    }
}

// ---------------------------------------------------------------------------
// Task loop
// ---------------------------------------------------------------------------

void BrovRequest::CheckTransFinished()
{
    PublishReport();
    {
        QMutexLocker lock(&m_mutex);
        if (!HasFlagLocked(SF_RUNNING) || HasFlagLocked(SF_WORKER_ACTIVE))
            return;
        if (!MayTakeTaskLocked()) {
            lock.unlock();
            EndSession();
            return;
        }
    }
    if (!TakeTask()) {
        if (m_idleTicks == 0)
            RLOG(Debug, QStringLiteral("start tickcount sessionId:%1").arg(m_sessionId));
        if (++m_idleTicks >= s_idleTicks) {
            RLOG(Debug, QStringLiteral("start tickcount reach 18000 close sessionId:%1").arg(m_sessionId));
            EndSession();
        }
        return;
    }
    m_idleTicks = 0;
    // The handler blocks until the task ends. It runs on the session's worker
    // so that this thread stays free for pause, cancel and stop, which close
    // the socket to make it return; the worker goes on with the next task
    // itself while there is one.
    m_worker.start([this]() { RunTasks(); });
}

// Mutex held. Whether the session may take another task: not once it failed
// a task or asked to be removed (the removal may come while the task runs,
// and nobody would hear of it), nor when it is stopped, its method changed,
// or a pause or cancel came in between.
bool BrovRequest::MayTakeTaskLocked() const
{
    return HasFlagLocked(SF_RUNNING) && !HasFlagLocked(SF_ENDING) && !HasFlagLocked(SF_METHOD_SWITCHED)
        && !HasFlagLocked(SF_THREAD_STOPPED) && !(m_status & (SS_PAUSE | SS_CANCEL | SS_FAILED));
}

void BrovRequest::EndSession()
{
    {
        QMutexLocker lock(&m_mutex);
        SetFlagLocked(SF_ENDING, true);
    }
    emit SigCreateFailed(m_sessionId);
}

bool BrovRequest::TakeTask()
{
    BrovTransConfig endpoint;
    bool connected = false;
    bool gone = false;
    {
        QMutexLocker lock(&m_mutex);
        if (!MayTakeTaskLocked())
            return false;
        if (m_connector) {
            endpoint = m_connector->config;
            connected = true;
            // Proven alive before a task is handed to it: a connection the
            // server closed (a restart, its own idle end) or gave up shows
            // here, and the session ends without a task, which costs none a
            // try.
            gone = UDT::getsockstate(m_connector->socket) != CONNECTED;
        }
    }
    if (gone) {
        RLOG(Debug, QStringLiteral("the connection is gone; the session ends. sessionId:%1").arg(m_sessionId));
        EndSession();
        return false;
    }
    BrovTransTask task;
    {
        QMutexLocker dispatcherLock(&m_dispatcherLock);
        if (!m_dispatcher
            || !m_dispatcher->GetTask(m_eType, task, TM_BROV, connected ? &endpoint : nullptr, m_sessionId))
            return false;
    }
    {
        QMutexLocker lock(&m_mutex);
        SetFlagLocked(SF_WORKER_ACTIVE, true);
        SetFlagLocked(SF_TASK_IN_PROGRESS, true);
        SetFlagLocked(SF_FIRST_TRY, task.nStartCount == 0);
        m_currentTask = task;
        m_startOver = TakeStartOver(m_currentTask.nStatus);
        m_stalled = false;
        m_satIdle = !m_alive.isValid() || m_alive.elapsed() >= BrovFailure::kIdleMs;
        SetStatusLocked(SS_BEGUN);
        m_progress.nId = task.nId;
        m_progress.eType = task.eType;
        m_progress.nOffset = 0;
        m_progress.nTotal = 0;
        m_counters.reset();
        m_progress.nStatus = 0;
        m_progress.strNote.clear();
        m_progress.strError.clear();
        m_currentTask.nStartCount = 1;
        m_currentTask.nServerSocket = m_serverSocket;
    }
    RLOG(Debug, QStringLiteral("start transfer file:%1 sessionId:%2").arg(task.strFileName, m_sessionId));
    PublishReport();
    return true;
}

void BrovRequest::RunTasks()
{
    for (;;) {
        if (const int delay = s_tryStartDelayMs)
            QThread::msleep(delay);
        QString error;
        QString failure;
        const bool ok = ProcessTask(error, failure);
        if (!ok) {
            if (error.isEmpty() && m_handler) {
                error = m_handler->getLastError();
                failure = m_handler->getParam(BROV::Key::failure);
            }
            // UDT's text only when UDT did fail (its error is per thread): its
            // "no error" is "Success.".
            if (error.isEmpty() && UDT::getlasterror_code() != CUDTException::SUCCESS)
                error = QString::fromLocal8Bit(UDT::getlasterror_desc());
            if (error.isEmpty())
                error = QStringLiteral("failed without a reason from the handler");
        }
        // A file that was there already moved no bytes: the host hears of it.
        const bool skipped = ok && (m_eType == CT_UPLOAD || m_eType == CT_DOWNLOAD)
            && m_handler->getParam(BROV::Key::transferEndSize).isEmpty();
        // Where the try's bytes began: what the target held already did not
        // move (-1: the try never got that far).
        const QString began = m_handler ? m_handler->getParam(BROV::Key::transferBeginSize) : QString();
        const qint64 beganAt = began.isEmpty() ? -1 : began.toLongLong();
        const bool sourceChanged
            = !ok && m_handler && m_handler->getParam(BROV::Key::sourceChanged) == BROV::Value::yes;
        bool stalled = false;
        bool satIdle = false;
        {
            QMutexLocker lock(&m_mutex);
            stalled = m_stalled;
            satIdle = m_satIdle;
            if (ok)
                m_alive.restart();
        }
        if (!ok && stalled) {
            error = BrovStallWatch::StallReason();
            failure = QLatin1String(BROV::Failure::stalled);
        }
        OnTaskProcessed(ok, skipped, beganAt, sourceChanged, error,
            ok ? BrovFailureClass::Transient : BrovFailure::ClassOf(failure, satIdle));
        // A session that just finished takes its next task at once; the
        // 100 ms tick paces only idle sessions.
        if (!ok || !TakeTask())
            break;
    }
    QMutexLocker lock(&m_mutex);
    SetFlagLocked(SF_WORKER_ACTIVE, false);
}

// On the worker, after each task.
void BrovRequest::OnTaskProcessed(
    bool ok, bool skipped, qint64 beganAt, bool sourceChanged, const QString& error, BrovFailureClass failure)
{
    BrovTransTask result;
    BrovProgress progress;
    bool running = false;
    {
        QMutexLocker lock(&m_mutex);
        running = HasFlagLocked(SF_RUNNING);
        if (!ok) {
            m_currentTask.strError = error;
            EndTry(m_currentTask.nStatus, sourceChanged);
            AddStatusLocked(SS_FAILED);
        } else {
            AddStatusLocked(SS_FINISHED);
        }
        SetFlagLocked(SF_TASK_IN_PROGRESS, false);
        m_progress.nOffset = m_counters.loadOffset();
        m_progress.nTotal = m_counters.loadTotal();
        m_currentTask.nTotalSize = m_progress.nTotal;
        m_progress.nStatus = ok ? SS_FINISHED : SS_FAILED_CODE;
        m_progress.strNote
            = ok ? FinishedNote(skipped, std::max<qint64>(0, beganAt)) : FailedTryNote(beganAt, m_progress.nOffset);
        result = m_currentTask;
        progress = m_progress;
    }
    // A session being destroyed tells nobody: its result would reach a
    // dispatcher that already let it go (and gave the task back to its queue).
    if (!running)
        return;
    PublishReport();
    if (!ok) {
        RLOG(Debug,
            QStringLiteral("task failed (%1): %2 sessionId:%3")
                .arg(BrovFailure::Name(failure), log_mask::errorText(result.strError), m_sessionId));
        emit SigNewFinished(result, false, progress, m_eType, int(failure));
        EndSession();
        RLOG(Debug,
            QStringLiteral("CheckTransFinished transfer file:%1 failed. sessionId:%2")
                .arg(result.strFileName, m_sessionId));
    } else {
        RLOG(Debug, QStringLiteral("transfer file:%1 success. sessionId:%2").arg(result.strFileName, m_sessionId));
        emit SigNewFinished(result, true, progress, m_eType, int(BrovFailureClass::Transient));
    }
}

void BrovRequest::PublishReport()
{
    BrovSessionReport report;
    report.busy = GetCurrentTask(report.task);
    report.progress = GetProgress();
    report.socket = GetSocket();
    QMutexLocker dispatcherLock(&m_dispatcherLock);
    if (m_dispatcher)
        m_dispatcher->PublishSessionReport(m_sessionId, report);
}

void BrovRequest::DetachFromDispatcher()
{
    QMutexLocker dispatcherLock(&m_dispatcherLock);
    m_dispatcher = nullptr;
}

void BrovRequest::InterruptStart()
{
    QMutexLocker lock(&m_mutex);
    SetFlagLocked(SF_THREAD_STOPPED, true);
    // A running session is stopped in its own thread (OnCancelThread). Until
    // then the socket is only stored once connected, with lingering off, so
    // the close does not wait.
    if (!HasFlagLocked(SF_RUNNING))
        CloseSocketLocked();
}

bool BrovRequest::IsStopped()
{
    QMutexLocker lock(&m_mutex);
    return HasFlagLocked(SF_THREAD_STOPPED);
}

bool BrovRequest::ProcessTask(QString& error, QString& failure)
{
    BrovTransTask task;
    int socket = UDT::INVALID_SOCK;
    bool startOver = false;
    {
        QMutexLocker lock(&m_mutex);
        AddStatusLocked(SS_HANDED_OVER);
        task = m_currentTask;
        startOver = m_startOver;
        socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
    }
    const BrovTransConfig& config = task.stConfig;
    // The remote side by the one rule of every method, before anything is
    // asked of the server.
    const bool fetched = m_eType == CT_DOWNLOAD || m_eType == CT_LISTDIR;
    const bool file = m_eType == CT_DOWNLOAD || m_eType == CT_UPLOAD;
    RemotePath remote;
    error = RemoteTaskPath(
        !fetched, fetched ? task.strSourcePath : task.strTargetPath, file ? task.strFileName : QString(), remote);
    if (!error.isEmpty()) {
        failure = QLatin1String(BROV::Failure::name);
        return false;
    }

    QMap<QString, QString> map;
    map.insert(BROV::Key::endPoint, BROV::Value::client);
    map.insert(BROV::Key::logFile, QStringLiteral("brov_client.log"));
    map.insert(BROV::Key::operator_, GetOperator(task.eType));
    map.insert(BROV::Key::clientSocket, QString::number(socket));
    map.insert(BROV::Key::serverSocket, QString::number(task.nServerSocket));
    map.insert(BROV::Key::destPath, fetched ? task.strTargetPath : remote.folder);
    map.insert(BROV::Key::srcPath, fetched ? remote.folder : task.strSourcePath);
    map.insert(BROV::Key::rootPath, task.strRootPath.isEmpty() ? config.strUserPath : task.strRootPath);
    map.insert(BROV::Key::userName, config.stBrovConfig.strUserName);
    map.insert(BROV::Key::appKey, config.strAppKey);
    map.insert(BROV::Key::appVersion, config.strAppVersion);
    map.insert(BROV::Key::mac, m_mac);
    if (m_eType == CT_DOWNLOAD || m_eType == CT_UPLOAD) {
        map.insert(BROV::Key::bReplace, config.bReplace || startOver ? BROV::Value::yes : BROV::Value::no);
        map.insert(BROV::Key::fileName, remote.name);
        map.insert(BROV::Key::bVerify, GetVerifyMode(config.nVerify));
        m_counters.addTo(map);
    }

    if (m_eType == CT_LISTDIR) {
        // A first try lists into a sub-folder named after the remote folder;
        // a task that was taken before (a retry, or the host handing back a
        // reported task) already names it. A task a session has taken carries
        // a start count, whatever retry count the host gave it.
        bool firstTry = false;
        {
            QMutexLocker lock(&m_mutex);
            firstTry = HasFlagLocked(SF_FIRST_TRY);
        }
        QString listed = task.strTargetPath;
        if (firstTry)
            listed = QDir(task.strTargetPath).filePath(QDir(task.strSourcePath).dirName());
        // A listing that fails (a missing folder, a file named as a folder)
        // leaves no empty folder of its own making behind.
        const bool made = !QFileInfo::exists(listed);
        if (!QDir().mkpath(listed)) {
            error = QStringLiteral("cannot create ") + listed;
            failure = BROV::Failure::local(errno ? errno : EIO);
            return false;
        }
        if (firstTry) {
            QMutexLocker lock(&m_mutex);
            m_currentTask.strTargetPath = listed;
        }
        m_handler->setParams(map);
        const bool ok = m_handler->process();
        if (!ok && made)
            QDir().rmdir(listed);
        return ok;
    }

    m_handler->setParams(map);
    return m_handler->process();
}

void BrovRequest::SlotListDir(QMap<QString, QString> page)
{
    BrovTransTask task;
    {
        QMutexLocker lock(&m_mutex);
        task = m_currentTask;
    }
    emit SigListPage(page, task);
}

// ---------------------------------------------------------------------------
// Pause, cancel, stop (posted by the dispatcher; this session's thread)
// ---------------------------------------------------------------------------

void BrovRequest::OnPause(BrovTransTask task)
{
    QMutexLocker lock(&m_mutex);
    if (!HasFlagLocked(SF_RUNNING))
        return;
    if (HasFlagLocked(SF_TASK_IN_PROGRESS)) {
        if (task.nId == m_currentTask.nId)
            PauseLocked(task.nId);
        return;
    }
    AddStatusLocked(SS_PAUSE);
}

void BrovRequest::OnCancel(BrovTransTask task)
{
    QMutexLocker lock(&m_mutex);
    if (!HasFlagLocked(SF_RUNNING))
        return;
    if (HasFlagLocked(SF_TASK_IN_PROGRESS)) {
        if (task.nId == m_currentTask.nId)
            CancelLocked(task.nId);
        return;
    }
    AddStatusLocked(SS_CANCEL);
}

void BrovRequest::Pause(qlonglong nId)
{
    QMutexLocker lock(&m_mutex);
    PauseLocked(nId);
}

void BrovRequest::Cancel(qlonglong nId)
{
    QMutexLocker lock(&m_mutex);
    CancelLocked(nId);
}

void BrovRequest::PauseLocked(qlonglong nId)
{
    if (nId != m_currentTask.nId) {
        RLOG(Warn, QStringLiteral("Pause begin pause end because:task unexpected... sessionId:%1").arg(m_sessionId));
        return;
    }
    if (m_status & (SS_PAUSE | SS_CANCEL | SS_FINISHED)) {
        RLOG(Warn, QStringLiteral("Pause begin pause end because:pausing... sessionId:%1").arg(m_sessionId));
        return;
    }
    StopTransferLocked(SS_PAUSE, true);
    RLOG(Debug, QStringLiteral("Pause begin pause end... sessionId:%1").arg(m_sessionId));
}

void BrovRequest::CancelLocked(qlonglong nId)
{
    if (nId != m_currentTask.nId) {
        RLOG(Warn, QStringLiteral("Cancel begin cancel end because:task unexpected... sessionId:%1").arg(m_sessionId));
        return;
    }
    if (m_status & (SS_CANCEL | SS_FINISHED)) {
        RLOG(Warn, QStringLiteral("Cancel begin cancel end because:canceling... sessionId:%1").arg(m_sessionId));
        return;
    }
    StopTransferLocked(SS_CANCEL, true);
    RLOG(Debug, QStringLiteral("Cancel begin cancel end ... sessionId:%1").arg(m_sessionId));
}

// Mutex held. Marks the running task stopped (SS_PAUSE or SS_CANCEL),
// tells the handler, and for file transfers closes the socket so that the
// blocked transfer returns. A stop asked for by the host also keeps the task
// from being retried.
void BrovRequest::StopTransferLocked(int bit, bool fromCaller)
{
    const bool cancel = bit == SS_CANCEL;
    AddStatusLocked(bit);
    if (fromCaller) {
        m_currentTask.nStatus = m_status;
        m_currentTask.stConfig.bRetrans = false;
    }
    if (m_handler) {
        if (cancel)
            m_handler->cancel();
        else
            m_handler->pause();
    }
    if (m_currentTask.eType != CT_DOWNLOAD && m_currentTask.eType != CT_UPLOAD)
        return;
    if (fromCaller && m_cc) {
        if (cancel)
            m_cc->cancel();
        else
            m_cc->pause();
    }
    if (m_connector) {
        if (fromCaller)
            RLOG(Debug,
                cancel ? QStringLiteral("Cancel begin cancel close socket... sessionId:%1").arg(m_sessionId)
                       : QStringLiteral("Pause begin pause close socket... sessionId:%1").arg(m_sessionId));
        CloseSocketLocked();
    }
}

// Mutex held.
void BrovRequest::CloseSocketLocked()
{
    if (!m_connector || m_connector->socket == UDT::INVALID_SOCK)
        return;
    if (UDT::close(m_connector->socket) == UDT::ERROR)
        return;
    m_connector->socket = UDT::INVALID_SOCK;
    ForgetControllerLocked();
}

void BrovRequest::SetStatusLocked(int word)
{
    if (word == m_status)
        return;
    RLOG(Debug,
        QStringLiteral("status 0x%1 -> 0x%2 sessionId:%3").arg(m_status, 0, 16).arg(word, 0, 16).arg(m_sessionId));
    m_status = word;
}

void BrovRequest::SetFlagLocked(BrovSessionState flag, bool on)
{
    const int flags = on ? (m_flags | flag) : (m_flags & ~flag);
    if (flags == m_flags)
        return;
    RLOG(Debug,
        QStringLiteral("flags 0x%1 -> 0x%2 sessionId:%3").arg(m_flags, 0, 16).arg(flags, 0, 16).arg(m_sessionId));
    m_flags = flags;
}

// Mutex held.
void BrovRequest::ForgetControllerLocked()
{
    if (m_cc)
        disconnect(m_cc->proxy(), nullptr, this, nullptr);
    m_cc = nullptr;
}

void BrovRequest::SlotProcessPause()
{
    QMutexLocker lock(&m_mutex);
    if (m_status & (SS_PAUSE | SS_PAUSE_ALL))
        return;
    StopTransferLocked(SS_PAUSE, false);
}

void BrovRequest::SlotProcessCancel()
{
    QMutexLocker lock(&m_mutex);
    if (m_status & SS_CANCEL)
        return;
    StopTransferLocked(SS_CANCEL, false);
}

void BrovRequest::OnCancelThread(QString sessionId)
{
    QMutexLocker lock(&m_mutex);
    if (sessionId == m_sessionId)
        StopSessionLocked(true);
}

void BrovRequest::OnStalled(QString sessionId)
{
    QMutexLocker lock(&m_mutex);
    if (sessionId != m_sessionId)
        return;
    if (HasFlagLocked(SF_TASK_IN_PROGRESS))
        m_stalled = true;
    StopSessionLocked(false);
}

void BrovRequest::StopSessionLocked(bool giveTryBack)
{
    if (m_handler)
        m_handler->pause(); // the interrupted task can be resumed later
    if (giveTryBack && HasFlagLocked(SF_TASK_IN_PROGRESS))
        GiveTryBack(m_currentTask.stConfig.retryNum);
    if (m_currentTask.eType == CT_DOWNLOAD || m_currentTask.eType == CT_UPLOAD) {
        if (m_cc)
            m_cc->pause();
        if (m_connector) {
            RLOG(Debug, QStringLiteral("Cancel thread close socket... sessionId:%1").arg(m_sessionId));
            if (m_connector->socket != UDT::INVALID_SOCK) {
                UDT::close(m_connector->socket);
                m_connector->socket = UDT::INVALID_SOCK;
                ForgetControllerLocked();
            }
        }
    }
    SetFlagLocked(SF_THREAD_STOPPED, true);
    RLOG(Debug, QStringLiteral("Cancel thread and stop sessionId:%1").arg(m_sessionId));
}

void BrovRequest::ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount)
{
    QMutexLocker lock(&m_mutex);
    if (task.nId != m_currentTask.nId || config.strId != m_currentTask.stConfig.strId)
        return;
    const TransferMethod wanted = m_eType == CT_UPLOAD ? config.eUploadMethod
        : m_eType == CT_DOWNLOAD                       ? config.eDownloadMethod
                                                       : m_method;
    if (wanted != m_method) {
        SetFlagLocked(SF_METHOD_SWITCHED, true);
        qDebug() << "Current protocol" << int(m_method) << "switch to" << int(wanted);
        RLOG(Debug,
            QStringLiteral("BROV ApplyBrovParams After task %1, protocol %2 switch to %3 sessionId:%4")
                .arg(m_currentTask.strFileName)
                .arg(int(m_method))
                .arg(int(wanted))
                .arg(m_sessionId));
        return;
    }
    const qint64 retryNum = m_currentTask.stConfig.retryNum;
    m_config = config;
    m_currentTask.stConfig = config;
    m_currentTask.stConfig.retryNum = retryNum;
    ApplyRatesLocked(config);
    RLOG(Debug, QStringLiteral("BROV ApplyBrovParams nCount:%1 sessionId:%2").arg(nCount).arg(m_sessionId));
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

BrovProgress BrovRequest::GetProgress()
{
    QMutexLocker lock(&m_mutex);
    m_progress.nStatus = BrovStatusCode(m_status);
    BrovProgress copy = m_progress;
    copy.nOffset = m_counters.loadOffset();
    copy.nTotal = m_counters.loadTotal();
    return copy;
}

bool BrovRequest::GetCurrentTask(BrovTransTask& out)
{
    QMutexLocker lock(&m_mutex);
    if (!HasFlagLocked(SF_TASK_IN_PROGRESS))
        return false;
    out = m_currentTask;
    return true;
}

int BrovRequest::GetSocket()
{
    QMutexLocker lock(&m_mutex);
    return m_connector ? m_connector->socket : -1;
}

bool BrovRequest::NotifyServerFree()
{
    int socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_connector || m_connector->socket == UDT::INVALID_SOCK)
            return false;
        socket = m_connector->socket;
    }
    QMap<QString, QString> map;
    map.insert(BROV::Key::endPoint, BROV::Value::client);
    map.insert(BROV::Key::operator_, BROV::Value::return_);
    return BROV::BrovBase::send(socket, BROV::MT_TASK_PARAM, BROV::BrovBase::serializeParam(map));
}
