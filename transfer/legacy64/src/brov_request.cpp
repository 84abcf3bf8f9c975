/*
 * Runs one transfer request on a pool thread: it loads the handler plug-in, gets a UDT connection
 * from the connector pool, handshakes with the server, hands each task to the handler, then
 * reports the task and asks the dispatcher for the next one of the same command type. The run
 * thread and the dispatcher's thread share three things: status bits under m_statusMutex, the
 * connector and its congestion-control object under m_socketMutex, and the current task under
 * m_taskMutex. To stop a transfer, pause and cancel set a status bit, tell the handler and close
 * the socket, which ends the blocking transfer. A connection is opened by StartOn before
 * ProcessTask runs, and every run ends in cleanup, which returns or closes the connection and
 * emits the end signals.
 */
#include "brov_request.h"

#include "brov_c_connectorpool.h"
#include "brov_c_p.h"
#include "brov_log.h"
#include "brov_remote_path.h"
// Shared with the 32-bit build, as the failure table is.
#include "../../src/brov_machine.h"

#include <brov_base.h>
#include <brov_run_bytes.h>
#include <brov_ccc.h>

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QThread>

#include <udt/udt.h>

#include <cerrno>
#include <limits>

namespace {
constexpr int kConnectAttempts = 5;
// Between starts refused while another request of the server is up.
constexpr int kRefusedStartPauseMs = 1000;
// How long the server may take to take the handshake on a connection
// before it is known gone (one from the pool may have sat idle there).
constexpr int kPeerAliveMs = 10000;
// Atomic because a test may set it while pool threads read it as ReadTaskBeginAck's receive
// timeout, in milliseconds.
std::atomic<int> s_ackTimeoutMs{30000};

// Maps config.verify to the name sent as bVerify. Any value other than 1 to 3, including 0 and
// negatives, means no verification.
QString VerifyName(int verify)
{
    switch (verify) {
    case 1: return BROV::Value::fileattr;
    case 2: return BROV::Value::quick;
    case 3: return BROV::Value::md5;
    default: return BROV::Value::noVerify;
    }
}
} // namespace

void BrovRequest::SetAckTimeoutForTest(int ms)
{
    s_ackTimeoutMs = ms;
}

// If the plug-in does not load or either symbol is missing, m_handler stays null, and run() logs a
// load failure and leaves at its first task.
BrovRequest::BrovRequest(BrovTransTask task, BrovConnectorPool* pool, BrovClientPrivate* dispatcher)
    : BrovRequestBase(task, pool, dispatcher)
    , m_connectorPool(pool)
{
    // ApplyBrovParams compares the method wanted by the new config against this to decide whether
    // to switch.
    m_method = TM_BROV;
    // Requests are made by the queue loops side by side: the path is the
    // one every thread reads (Qt fills its own cache of it unguarded), and
    // the plug-in's handles are made and loaded under its lock.
    {
        QMutexLocker lock(&BROV::HandlerLibrary::libraryMutex());
        m_library = new QLibrary(BROV::HandlerLibrary::defaultPath());
        if (m_library->load()) {
            m_create = reinterpret_cast<BROV::BrovCreateFn>(m_library->resolve(BROV::kCreateSymbol));
            m_destroy = reinterpret_cast<BROV::BrovDestroyFn>(m_library->resolve(BROV::kDestroySymbol));
        }
    }
    // Both are required: a handler made here is only ever released through m_destroy.
    if (m_create && m_destroy)
        m_handler = m_create();
    // A direct connection runs SlotListDir in whichever thread the handler emits from, so each
    // page goes out as it arrives. Only listings connect it.
    if (m_handler && m_type == CT_LISTDIR)
        connect(m_handler, &BROV::BrovBase::sigList, this, &BrovRequest::SlotListDir, Qt::DirectConnection);
}

// The order matters: stop pool notices and handler slots, then release the connector, then destroy
// the handler while the library that holds its code is still loaded, and only then unload under
// the library lock.
BrovRequest::~BrovRequest()
{
    if (m_connectorPool)
        m_connectorPool->RemoveListener(this);
    if (m_handler)
        disconnect(m_handler, nullptr, this, nullptr);
    _freeConnector();
    if (m_handler && m_destroy)
        m_destroy(m_handler);
    m_handler = nullptr;
    QMutexLocker lock(&BROV::HandlerLibrary::libraryMutex());
    if (m_library->isLoaded())
        m_library->unload();
    delete m_library;
}

// The level is checked before the text is built. The request's address is the prefix, so lines
// from parallel requests can be told apart.
void BrovRequest::Log(int level, const QString& text)
{
    const auto lv = brovlog::Level(level);
    if (!brovlog::enabled(lv))
        return;
    brovlog::write(lv, nullptr, 0, QStringLiteral("brov request:%1 %2").arg(quintptr(this)).arg(text));
}

#define RLOG(level, text) Log(int(brovlog::Level::level), text)

// Without replace, the bits are ORed in. With replace, the status is overwritten: startup clears
// it to 0, and the next task resets it to SS_BEGUN alone.
void BrovRequest::SetStatus(quint32 bits, bool replace)
{
    QMutexLocker lock(&m_statusMutex);
    m_status = replace ? bits : (m_status | bits);
}

quint32 BrovRequest::Status()
{
    QMutexLocker lock(&m_statusMutex);
    return m_status;
}

// The run loop, the retry pauses and the connect attempts poll this, so a pause or cancel cuts
// each of them short.
bool BrovRequest::Stopped()
{
    return Status() & (SS_PAUSE | SS_CANCEL);
}

void BrovRequest::startup()
{
    RLOG(Info, QStringLiteral("Type=%1 startup...").arg(OperatorName(m_type)));
    SetStatus(0, true);
}

void BrovRequest::_connectPoolSignal()
{
    // Only file transfers register with the pool; the destructor and cleanup remove the listener
    // again.
    if (m_connectorPool && (m_type == CT_UPLOAD || m_type == CT_DOWNLOAD))
        m_connectorPool->AddListener(this);
}

// Each pass serves one task. It connects only when no connector to the same host and port is held,
// and every way out of the loop leads to cleanup.
void BrovRequest::run()
{
    BrovRequestBase::run();
    startup();
    while (m_bRunning) {
        const BrovTransTask task = GetTransTask();
        const BrovConfig& link = task.config.brovConfig;
        if (task.eType == CT_UPLOAD || task.eType == CT_DOWNLOAD)
            RLOG(Debug,
                QStringLiteral("started by Type=%1 Name=%2 SourcePath=%3 TargetPath=%4 UserPath=%5 Id=%6 "
                               "Ip=%7 Port=%8")
                    .arg(OperatorName(task.eType), task.strFileName, task.strSourcePath, task.strTargetPath,
                        task.config.UserPath, task.config.Id, link.host, link.port));
        else
            RLOG(Debug,
                QStringLiteral("started by Type=%1 TargetPath=%2 UserPath=%3 Id=%4 Ip=%5 Port=%6")
                    .arg(OperatorName(task.eType), task.strTargetPath, task.config.UserPath, task.config.Id, link.host,
                        link.port));
        if (!m_handler) {
            RLOG(Error, QStringLiteral("%1 load failure...").arg(QLatin1String(BROV::kHandlerLibraryName)));
            break;
        }
        if (Stopped())
            break;

        // A connector kept from the previous task to the same host and port is reused without a
        // new handshake. It is read under the socket lock because Interrupt and ReleaseConnector
        // change it from other threads.
        bool sameServer = false;
        {
            QMutexLocker lock(&m_socketMutex);
            sameServer = m_connector && m_connector->config.brovConfig.host == link.host
                && m_connector->config.brovConfig.port == link.port;
        }
        bool ok = true;
        // The default class for this pass, overwritten below only when the start or the processing
        // fails.
        SetFailureClass(BrovFailureClass::Transient);
        if (!sameServer) {
            const Start start = StartOn(task);
            if (start == Start::Stopped)
                break;
            // The server cannot be reached: its outage, not this task's fault.
            m_startFailed = start != Start::Up;
            // Refused means a connection was made, so the server did answer even though it turned
            // the task down.
            if (start == Start::Refused && m_dispatcher)
                m_dispatcher->ServerAnswered(task);
            // No answer is the server's outage. So is a busy one; a refusal
            // the table does not know (a newer server's code, or none from a
            // server of another protocol version) is not: it comes from a
            // server that is up.
            if (m_startFailed) {
                // An empty code (no connection, no answer, or an answer without the server socket)
                // counts as Unreachable. Of the classes of a known code, only Unknown and Final
                // are kept; any other class, such as that of a busy server, is reported as
                // Unreachable.
                const BrovFailureClass refusal = m_failure.isEmpty() ? BrovFailureClass::Unreachable
                                                                     : BrovFailure::ClassOf(m_failure);
                SetFailureClass(refusal == BrovFailureClass::Unknown || refusal == BrovFailureClass::Final
                        ? refusal
                        : BrovFailureClass::Unreachable);
            }
            // With no connection, the thread sleeps up to 1 s in 100 ms steps, stopping early on a
            // pause or cancel, then leaves the loop.
            if (start == Start::NoConnection) {
                RLOG(Error, QStringLiteral("_applyConnector failed."));
                for (int i = 0; i < 10 && !Stopped(); ++i)
                    QThread::msleep(100);
                break;
            }
            ok = start == Start::Up;
        }
        if (ok) {
            ok = ProcessTask();
            if (Stopped())
                break;
            // What the try met decides what its failure means.
            if (!ok)
                SetFailureClass(BrovFailure::ClassOf(m_failure));
        }
        {
            QMutexLocker lock(&m_taskMutex);
            // Set under the task lock because the dispatcher's thread reads the task too. This is
            // also the flag _applyConnector reads when deciding whether to make more than one
            // attempt.
            m_task.config.bRetrans = !ok;
        }
        if (!ok) {
            SetStatus(SS_FAILED);
            break;
        }
        SetStatus(SS_FINISHED);
        BrovTransTask done;
        {
            QMutexLocker lock(&m_taskMutex);
            // The bytes this run moved, over all its tries (a resumed
            // file's rest).
            const qint64 began = m_skipped ? m_total.load() : m_resumedAt;
            const qint64 run = BROV::RunMoved(m_task, began, m_total);
            m_task.value2 = run >= 0 ? run : std::max<qint64>(0, m_total - began);
            // Reported finished: never retried by the dispatcher.
            m_task.config.bRetrans = false;
            done = m_task;
        }
        emit SigFinished(done, true);
        // ApplyBrovParams sets this. The finished task is reported first, and the request then
        // leaves so another method can take over.
        if (m_bSwitchMethod) {
            RLOG(Debug, QStringLiteral("switch transfer method to ASPERA."));
            break;
        }
        BrovTransTask next;
        // The connection is still held here. With no next task, the server is sent a "return"
        // message on it before the request leaves.
        if (!m_dispatcher || !m_dispatcher->GetTask(BROVCMDTYPE(m_type), next, m_method)) {
            RLOG(Debug, QStringLiteral("no more task Type=%1.").arg(OperatorName(m_type)));
            if (!NotifyServerFree())
                RLOG(Error, QStringLiteral("notify server free connection failed"));
            break;
        }
        // The next task rides the connection that is already up and starts counted at one;
        // _applyConnector adds one for each connection it makes.
        next.value1 = 1;
        {
            QMutexLocker lock(&m_taskMutex);
            m_task = next;
        }
        // This clears SS_FINISHED and the previous task's other bits before ResetProgress zeroes
        // the counters.
        SetStatus(SS_BEGUN, true);
        ResetProgress();
        if (Stopped())
            break;
    }
    cleanup();
}

// Loops until the start is up, stopped, or fails for a reason that is counted. Only two cases go
// around again: one fresh connection after a pooled connection fails, and retries while another
// request of the server holds it.
BrovRequest::Start BrovRequest::StartOn(const BrovTransTask& task)
{
    m_bUp = false;
    bool freshAfterIdle = false;
    for (;;) {
        // Set while the connect and handshake run, and cleared before any return or retry.
        m_bStarting = true;
        // Cleared so that the refusal code seen below can only come from this try.
        m_failure.clear();
        // Another request up when this start began, or one that came up
        // meanwhile, may hold what the server admits, even when it has left
        // by the time the refusal is looked at.
        const bool upBefore = m_dispatcher && m_dispatcher->OthersOnServer(this, task).up;
        // A change in this count over the try shows that another request came up meanwhile, even
        // if it has left again by the check below.
        const quint64 upsBefore = m_dispatcher ? m_dispatcher->UpsOnServer(task) : 0;
        QElapsedTimer began;
        began.start();
        const bool connected = _applyConnector();
        bool ok = connected && !Stopped();
        if (ok) {
            RLOG(Debug, QStringLiteral("running by Type=%1 socket=%2").arg(OperatorName(m_type)).arg(GetSocket()));
            // The handshake is tried only on a connection, and it stops early on a pause or
            // cancel, because the && operators short-circuit.
            ok = SendTaskBegin() && !Stopped() && ReadTaskBeginAck();
        }
        m_bUp = ok;
        // Passes the time the connect and handshake took, in milliseconds.
        if (ok && m_dispatcher)
            m_dispatcher->NoteUp(task, began.elapsed());
        m_bStarting = false;
        if (Stopped())
            return Start::Stopped;
        if (ok)
            return Start::Up;
        // A connection from the pool sat idle there: one its server closed
        // or forgot meanwhile fails its handshake for no fault of the task.
        // It goes, and a new one is made once, without a try counted.
        bool reused = false;
        {
            QMutexLocker lock(&m_socketMutex);
            reused = m_connector && m_connector->reused;
        }
        // freshAfterIdle limits this to once per StartOn. ReleaseConnector(false) closes the
        // failed socket instead of pooling it again.
        if (reused && !freshAfterIdle && m_bRunning) {
            ReleaseConnector(false);
            // The others of its server sat idle as long: as dead.
            const int dropped = m_connectorPool->DropIdle(task.config.brovConfig.host, task.config.brovConfig.port);
            RLOG(Debug, QStringLiteral("a pooled connection failed its handshake; %1 more idle dropped; connecting anew")
                            .arg(dropped));
            freshAfterIdle = true;
            continue;
        }
        // Refused (a busy server, say) while another request of the same
        // server is up: that request holds what the server admits, and this
        // start is no failed try of the task. Tried again while it lasts.
        // One that is still in its start is waited for first: it may be the
        // one the server admitted (bounded by its own connect and handshake).
        BrovClientPrivate::ServerPeers peers;
        // Polls every 100 ms while another request of the server is starting and none is up,
        // ending on a stop or shutdown.
        while (m_bRunning && m_dispatcher && !Stopped() && (peers = m_dispatcher->OthersOnServer(this, task)).starting
            && !peers.up)
            QThread::msleep(100);
        if (Stopped())
            return Start::Stopped;
        // The server counts as busy if another request was up before, is up now, or came up during
        // the try.
        const bool busy = peers.up || upBefore || (m_dispatcher && m_dispatcher->UpsOnServer(task) != upsBefore);
        // No busy peer means the failure counts: a connection that answered is Refused, and no
        // connection is NoConnection.
        if (!m_bRunning || !busy)
            return connected ? Start::Refused : Start::NoConnection;
        RLOG(Debug, QStringLiteral("start refused while another request of the server is up; trying again"));
        // Closes rather than pools, waits 1 s in 100 ms steps, then starts the loop again with
        // freshAfterIdle unchanged.
        ReleaseConnector(false);
        for (int slept = 0; slept < kRefusedStartPauseMs && !Stopped(); slept += 100)
            QThread::msleep(100);
        if (Stopped())
            return Start::Stopped;
    }
}

void BrovRequest::cleanup()
{
    // Repeated here, and again in the destructor, so that the pool stops notifying a request that
    // has finished running.
    if (m_connectorPool)
        m_connectorPool->RemoveListener(this);
    RLOG(Info, QStringLiteral("cleanup..."));
    m_bUp = false;
    // Called while SS_PAUSE_REPORTED is still unset, so the pause, cancel and failure bits alone
    // decide whether the connection returns to the pool.
    _freeConnector();
    const BrovTransTask task = GetTransTask();
    const quint32 status = Status();
    // Cancel takes priority when both bits are set. SS_PAUSE_REPORTED keeps CloseSocketFromCcc
    // from acting on this pause again.
    if (status & SS_CANCEL) {
        SetStatus(SS_FINISHED);
        emit SigCancelEnd({task}, BROVCMDTYPE(m_type), true);
        RLOG(Debug, QStringLiteral("cancel end signal has sent..."));
    } else if (status & SS_PAUSE) {
        SetStatus(SS_FINISHED | SS_PAUSE_REPORTED);
        emit SigPauseEnd({task}, BROVCMDTYPE(m_type), true);
        RLOG(Debug, QStringLiteral("pause end signal has sent..."));
    }
    // Emitted on every exit, whatever the status.
    emit SigQuit(this);
}

bool BrovRequest::_applyConnector()
{
    RLOG(Debug, QStringLiteral("_applyConnector"));
    // Any connector still held is released first, so at most one is ever held.
    _freeConnector();
    BrovTransConfig config;
    {
        QMutexLocker lock(&m_taskMutex);
        // Counts this connection on the task and copies the config under the task lock.
        m_task.value1 += 1;
        config = m_task.config;
    }
    auto* connector = new BrovConnector;
    int attempt = 0;
    bool connected = false;
    // With bRetrans set and every attempt failing, the waits add up to 0+1+2+3+4 = 10 s, plus the
    // time of the connects themselves.
    while (!connected && attempt < kConnectAttempts && m_bRunning && !Stopped()) {
        ++attempt;
        // 0, 1, 2, 3, 4 seconds before the attempts; a pause or cancel cuts it short.
        for (int slept = 0; slept < (attempt - 1) * 1000 && !Stopped(); slept += 100)
            QThread::msleep(100);
        if (Stopped())
            break;
        connected = m_connectorPool->ApplyConnector(*connector, config, m_type);
        if (!config.bRetrans)
            break;
    }
    RLOG(Debug, QStringLiteral("UDT::connect: +-+-+-+-+-+ retry %1 +-+-+-+-+-+ ").arg(attempt));
    if (!connected) {
        delete connector;
        return false;
    }
    BROV_CCC::BrovCcc* cc = nullptr;
    // UDT_CC yields a pointer to the socket's congestion-control object, so the option length is
    // the size of a pointer.
    int length = sizeof cc;
    // A socket without that object is closed, not pooled.
    if (UDT::getsockopt(connector->socket, 0, UDT_CC, &cc, &length) == UDT::ERROR || !cc) {
        UDT::close(connector->socket);
        delete connector;
        return false;
    }
    cc->setPath(QDir::current().filePath(QStringLiteral("cc")));
    cc->SetEnableFixedMode(QStringLiteral("yes"));
    // Direct connections, so that the slots run in the thread that emits the signals.
    connect(cc->proxy(), &BROV_CCC::BrovCccProxy::sigPause, this, &BrovRequest::SlotProcessPause, Qt::DirectConnection);
    connect(
        cc->proxy(), &BROV_CCC::BrovCccProxy::sigCancel, this, &BrovRequest::SlotProcessCancel, Qt::DirectConnection);
    // Publishing the connector and its cc together under the lock means other threads see both or
    // neither.
    QMutexLocker lock(&m_socketMutex);
    m_connector = connector;
    m_cc = cc;
    return true;
}

bool BrovRequest::_freeConnector()
{
    const quint32 status = Status();
    // The connection is kept for the pool only when none of these bits is set; otherwise it is
    // closed.
    return ReleaseConnector(!(status & (SS_PAUSE | SS_PAUSE_REPORTED | SS_CANCEL | SS_FAILED_CODE)));
}

// Takes and clears both pointers under the lock, so a concurrent Interrupt finds nothing to close;
// the slower work then runs outside the lock. Returns false when nothing was held, and deletes the
// BrovConnector object in both branches.
bool BrovRequest::ReleaseConnector(bool keep)
{
    BrovConnector* connector = nullptr;
    BROV_CCC::BrovCcc* cc = nullptr;
    {
        QMutexLocker lock(&m_socketMutex);
        connector = m_connector;
        cc = m_cc;
        m_connector = nullptr;
        m_cc = nullptr;
    }
    if (!connector)
        return false;
    RLOG(Debug, QStringLiteral("_freeConnector"));
    // A socket already closed by Interrupt or CloseSocketFromCcc has been marked invalid, so it is
    // neither pooled nor closed twice.
    if (keep && connector->socket != UDT::INVALID_SOCK) {
        RLOG(Debug, QStringLiteral("_freeConnector Free socket:%1").arg(connector->socket));
        if (cc)
            disconnect(cc->proxy(), nullptr, this, nullptr);
        m_connectorPool->FreeConnector(*connector, m_type);
    } else {
        RLOG(Debug, QStringLiteral("_freeConnector close socket:%1").arg(connector->socket));
        if (connector->socket != UDT::INVALID_SOCK) {
            if (cc)
                disconnect(cc->proxy(), nullptr, this, nullptr);
            RLOG(Debug, QStringLiteral("close socket begin..."));
            UDT::close(connector->socket);
            RLOG(Debug, QStringLiteral("close socket end..."));
        }
    }
    delete connector;
    return true;
}

int BrovRequest::GetSocket()
{
    QMutexLocker lock(&m_socketMutex);
    // Returns -1 when no connector is held.
    return m_connector ? m_connector->socket : -1;
}

BrovProgress BrovRequest::GetProgress()
{
    BrovProgress progress = BrovRequestBase::GetProgress();
    // The progress status is the raw bit set of this request.
    progress.status = BrovStatusCode(int(Status()));
    return progress;
}

BrovConnectionInfo BrovRequest::GetConnectionInfo()
{
    const BrovTransTask task = GetTransTask();
    // The third argument is 1 once the handshake has begun.
    return pooled::MakeConnectionInfo(TM_BROV, m_type, (Status() & SS_BEGUN) ? 1 : 0, task.config.brovConfig.host,
        task.config.brovConfig.port, task.config.Id, task.strFileName, task.value1);
}

bool BrovRequest::SendTaskBegin()
{
    SetStatus(SS_BEGUN);
    const BrovTransTask task = GetTransTask();
    // Called once SS_BEGUN is set, so a query made by the notified side already sees the handshake
    // as begun.
    if (m_dispatcher)
        m_dispatcher->NotifyConnectionChanged(task.config.Id);
    const int socket = GetSocket();
    const QMap<QString, QString> map{{BROV::Key::clientSocket, QString::number(socket)},
        {BROV::Key::protocol, QLatin1String(BROV::kProtocolName)},
        {BROV::Key::protocolVersion, QLatin1String(BROV::kProtocolVersion)}};
    // A server that is gone takes nothing: known within seconds, not at the
    // end of the answer's wait.
    return BROV::BrovBase::send(socket, BROV::MT_TASK_BEGIN, BROV::BrovBase::serializeParam(map))
        && BROV::BrovBase::awaitPeer(socket, kPeerAliveMs);
}

bool BrovRequest::ReadTaskBeginAck()
{
    SetStatus(SS_AWAITING_ACK);
    QString text;
    // The wait is s_ackTimeoutMs, 30 s unless a test changed it.
    if (!BROV::BrovBase::recv(GetSocket(), BROV::MT_TASK_BEGIN_ACK, text, s_ackTimeoutMs))
        return false;
    const QMap<QString, QString> map = BROV::BrovBase::unSerializeParam(text);
    // A refusal (a busy server) need not name a server socket; its code
    // says what it means.
    if (map.contains(BROV::Key::ackRespond) && map.value(BROV::Key::ackRespond) != BROV::Value::yes) {
        m_failure = BROV::Failure::refusal(map.value(BROV::Key::errorType));
        return false;
    }
    if (!map.contains(BROV::Key::ackRespond) || !map.contains(BROV::Key::serverSocket))
        return false;
    // The server socket is sent back in ProcessTask's parameters.
    m_serverSocket = map.value(BROV::Key::serverSocket).toInt();
    return true;
}

bool BrovRequest::ProcessTask()
{
    // Reset so that a failed try never leaves an old resume point behind.
    m_resumedAt = 0;
    SetStatus(SS_HANDED_OVER);
    BrovTransTask task;
    bool startOver = false;
    {
        QMutexLocker lock(&m_taskMutex);
        // Taken under the task lock together with the copy. A start-over forces bReplace to yes
        // below.
        startOver = TakeStartOver(m_task.initStatus);
        task = m_task;
    }
    const BrovTransConfig& config = task.config;
    // A listing that fails (a missing folder, a file named as a folder)
    // leaves no empty folder of its own making behind.
    QString madeFolder;
    if (m_type == CT_LISTDIR) {
        QDir().mkpath(task.strTargetPath);
        // When retryNum holds the qint64 maximum, the listing goes into a subfolder named after
        // the last component of the source path, made here if it is missing.
        if (config.retryNum == std::numeric_limits<qint64>::max()) {
            QDir target(task.strTargetPath);
            const QString name = QDir(task.strSourcePath).dirName();
            if (!target.exists(name)) {
                if (!target.mkdir(name)) {
                    // EIO stands in when mkdir left errno at 0, so the failure always carries a
                    // nonzero code.
                    m_failure = BROV::Failure::local(errno ? errno : EIO);
                    return false;
                }
                madeFolder = target.filePath(name);
            }
            task.strTargetPath = target.filePath(name);
            QMutexLocker lock(&m_taskMutex);
            // Written back so that later GetTransTask calls and SlotListDir report the subfolder.
            m_task.strTargetPath = task.strTargetPath;
        }
    }
    m_failure.clear();
    // The remote side by the one rule of every method and build, before
    // anything is asked of the server.
    const bool fetched = task.eType == CT_DOWNLOAD || task.eType == CT_LISTDIR;
    const bool file = task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD;
    RemotePath remote;
    // The first argument is true for uploads. Fetches pass the source path and sends pass the
    // target path, and only file transfers pass a file name. Example: a download passes (false,
    // strSourcePath, strFileName). A non-empty result is the reason the task is refused.
    const QString refusal = RemoteTaskPath(
        !fetched, fetched ? task.strSourcePath : task.strTargetPath, file ? task.strFileName : QString(), remote);
    if (!refusal.isEmpty()) {
        RLOG(Warn, QStringLiteral("task refused: %1").arg(BROV::BrovBase::printable(refusal)));
        m_failure = BROV::Failure::name;
        if (!madeFolder.isEmpty())
            QDir().rmdir(madeFolder);
        return false;
    }
    QMap<QString, QString> map;
    map.insert(BROV::Key::endPoint, BROV::Value::client);
    map.insert(BROV::Key::logFile, QStringLiteral("brov_client.log"));
    map.insert(BROV::Key::operator_, OperatorName(task.eType));
    map.insert(BROV::Key::clientSocket, QString::number(GetSocket()));
    map.insert(BROV::Key::serverSocket, QString::number(m_serverSocket));
    map.insert(BROV::Key::destPath, fetched ? task.strTargetPath : remote.folder);
    map.insert(BROV::Key::srcPath, fetched ? remote.folder : task.strSourcePath);
    map.insert(BROV::Key::rootPath, config.UserPath);
    map.insert(BROV::Key::userName, config.brovConfig.userName);
    map.insert(BROV::Key::appKey, config.appKey);
    map.insert(BROV::Key::appVersion, config.appVersion);
    // So that a re-run after a cut takes over what its dead connection holds.
    static const QString mac = BrovLocalMac();
    map.insert(BROV::Key::mac, mac);
    if (task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD) {
        map.insert(BROV::Key::bReplace, config.bReplace || startOver ? BROV::Value::yes : BROV::Value::no);
        map.insert(BROV::Key::fileName, remote.name);
        map.insert(BROV::Key::bVerify, VerifyName(config.verify));
        // The handler runs in this process and writes the counters in place.
        map.insert(BROV::Key::offset, QString::number(quintptr(&m_done)));
        map.insert(BROV::Key::total, QString::number(quintptr(&m_total)));
    }
    m_handler->setParams(map);
    // This call blocks until the transfer ends. A pause or cancel from another thread ends it
    // early by closing the socket.
    const bool ok = m_handler->process();
    // A file whose bytes moved began where its target's partial ended.
    m_skipped = ok && m_handler->getParam(BROV::Key::transferEndSize).isEmpty();
    // A reported end size means bytes moved, and the begin size, floored at 0, is where they
    // started. Example: "4096" gives 4096, and "-1" gives 0.
    m_resumedAt = ok && !m_handler->getParam(BROV::Key::transferEndSize).isEmpty()
        ? std::max<qint64>(0, m_handler->getParam(BROV::Key::transferBeginSize).toLongLong())
        : 0;
    if (!ok) {
        m_failure = m_handler->getParam(BROV::Key::failure);
        if (!madeFolder.isEmpty())
            QDir().rmdir(madeFolder);
        // What the failed try moved stays the run's: a later try resumes
        // after it.
        const QString began = m_handler->getParam(BROV::Key::transferBeginSize);
        // -1 stands for a begin size the handler did not report.
        const qint64 beganAt = began.isEmpty() ? -1 : began.toLongLong();
        QMutexLocker lock(&m_taskMutex);
        BROV::NoteBrokenTry(m_task, beganAt, m_done.load());
        // Updated under the task lock, together with the broken try's bytes.
        EndTry(m_task.initStatus, m_handler->getParam(BROV::Key::sourceChanged) == BROV::Value::yes);
    }
    return ok;
}

bool BrovRequest::NotifyServerFree()
{
    const int socket = GetSocket();
    // Without a socket, nothing is sent and the caller logs the failure.
    if (socket == UDT::INVALID_SOCK)
        return false;
    const QMap<QString, QString> map{
        {BROV::Key::endPoint, BROV::Value::client}, {BROV::Key::operator_, BROV::Value::return_}};
    return BROV::BrovBase::send(socket, BROV::MT_TASK_PARAM, BROV::BrovBase::serializeParam(map));
}

void BrovRequest::Interrupt(quint32 bit, qint64 nId, const char* what)
{
    const QString name = QLatin1String(what);
    RLOG(Debug, QStringLiteral("begin %1 ...").arg(name));
    // Calls for any task other than the current one are ignored.
    if (nId != GetTransTask().nId) {
        RLOG(Warn, QStringLiteral("begin %1 end because:task unexpected...").arg(name));
        return;
    }
    {
        QMutexLocker lock(&m_statusMutex);
        // A pause is dropped if a pause, a cancel or the finish came first. A cancel is dropped
        // only by an earlier cancel or the finish, so it can follow a pause.
        const quint32 busy = bit == SS_PAUSE ? (SS_PAUSE | SS_CANCEL | SS_FINISHED) : (SS_CANCEL | SS_FINISHED);
        if (m_status & busy) {
            RLOG(Warn,
                QStringLiteral("begin %1 end because:%2...")
                    .arg(name, bit == SS_PAUSE ? QStringLiteral("pausing") : QStringLiteral("canceling")));
            return;
        }
        // The check and the set happen under one lock, so this and CloseSocketFromCcc cannot both
        // claim the same bit.
        m_status |= bit;
    }
    {
        QMutexLocker lock(&m_taskMutex);
        m_task.initStatus = int(Status());
        // Records the stopped state on the task and clears bRetrans, so it is not marked for
        // retry.
        m_task.config.bRetrans = false;
    }
    if (m_handler) {
        if (bit == SS_PAUSE)
            m_handler->pause();
        else
            m_handler->cancel();
    }
    if (m_type == CT_UPLOAD || m_type == CT_DOWNLOAD) {
        int socket = UDT::INVALID_SOCK;
        {
            QMutexLocker lock(&m_socketMutex);
            if (m_cc) {
                if (bit == SS_PAUSE)
                    m_cc->pause();
                else
                    m_cc->cancel();
            }
            // The socket is read under the lock but closed outside it.
            socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
        }
        if (socket != UDT::INVALID_SOCK) {
            RLOG(Debug, QStringLiteral("begin %1 close socket...").arg(name));
            if (UDT::close(socket) != UDT::ERROR) {
                QMutexLocker lock(&m_socketMutex);
                // The socket is marked invalid only if the connector still holds the one just
                // closed, since ReleaseConnector may have swapped it meanwhile. Clearing m_cc
                // keeps later calls from reaching it.
                if (m_connector && m_connector->socket == socket)
                    m_connector->socket = UDT::INVALID_SOCK;
                m_cc = nullptr;
            }
            RLOG(Debug, QStringLiteral("begin %1 close socket end...").arg(name));
        }
    }
    RLOG(Debug, QStringLiteral("begin %1 end ...").arg(name));
}

void BrovRequest::pause(qint64 nId)
{
    Interrupt(SS_PAUSE, nId, "pause");
}

void BrovRequest::cancel(qint64 nId)
{
    Interrupt(SS_CANCEL, nId, "cancel");
}

// Reached from the cc's signals on its own thread. A pause already set or reported, or a cancel
// already set, makes this a no-op.
void BrovRequest::CloseSocketFromCcc(quint32 bit)
{
    {
        QMutexLocker lock(&m_statusMutex);
        if (m_status & (bit == SS_PAUSE ? (SS_PAUSE | SS_PAUSE_REPORTED) : SS_CANCEL))
            return;
        m_status |= bit;
    }
    if (m_handler) {
        if (bit == SS_PAUSE)
            m_handler->pause();
        else
            m_handler->cancel();
    }
    // Up to three tries at closing. It returns as soon as no socket is held or a close succeeds.
    for (int i = 0; i < 3; ++i) {
        int socket = UDT::INVALID_SOCK;
        {
            QMutexLocker lock(&m_socketMutex);
            socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
        }
        if (socket == UDT::INVALID_SOCK)
            return;
        if (UDT::close(socket) != UDT::ERROR) {
            QMutexLocker lock(&m_socketMutex);
            if (m_connector && m_connector->socket == socket)
                m_connector->socket = UDT::INVALID_SOCK;
            m_cc = nullptr;
            return;
        }
    }
}

void BrovRequest::SlotProcessPause()
{
    CloseSocketFromCcc(SS_PAUSE);
}

void BrovRequest::SlotProcessCancel()
{
    CloseSocketFromCcc(SS_CANCEL);
}

void BrovRequest::SlotListDir(QMap<QString, QString> page)
{
    // Each page is sent with the task as it stands now, including any listing subfolder set by
    // ProcessTask.
    emit SigListDirEnd(page, GetTransTask());
}

void BrovRequest::ApplyBrovParams(BrovTransConfig& config, uint nCount)
{
    {
        QMutexLocker lock(&m_taskMutex);
        // Parameters meant for another task are ignored.
        if (config.Id != m_task.config.Id)
            return;
        // The task's own retry state stays its own.
        const qint64 retryNum = m_task.config.retryNum;
        const bool retrans = m_task.config.bRetrans;
        // Everything else in the config is taken from the new one.
        m_task.config = config;
        m_task.config.retryNum = retryNum;
        m_task.config.bRetrans = retrans;
    }
    if (nCount != 0) {
        // A listing's wanted method is m_method itself, so a listing never switches.
        const int wanted = m_type == CT_UPLOAD ? config.uploadMethod
            : m_type == CT_DOWNLOAD            ? config.downloadMethod
                                               : m_method;
        m_bSwitchMethod = wanted != m_method;
        BrovRequestBase::ApplyBrovParams(config, nCount);
    }
    const BrovConfig& link = config.brovConfig;
    QMutexLocker lock(&m_socketMutex);
    // Rates and modes reach the cc only while a connection is held.
    if (!m_cc || !m_connector)
        return;
    if (m_type == CT_UPLOAD) {
        RLOG(Debug, QStringLiteral("BrovRequest::ApplyBrovParams nCount:%1").arg(nCount));
        m_cc->setMode(link.mode, link.modeArg1, link.modeArg2);
        // A negative rate means no limit and is sent as 2147483647.0. Uploads set the local mode
        // and rate; downloads set the remote ones.
        m_cc->setMaxSendRate(link.maxSendRate < 0 ? 2147483647.0 : link.maxSendRate);
    } else if (m_type == CT_DOWNLOAD) {
        m_cc->setRemoteMode(link.remoteMode, link.remoteModeArg1, link.remoteModeArg2);
        m_cc->setRemoteMaxSendRate(link.remoteMaxSendRate < 0 ? 2147483647.0 : link.remoteMaxSendRate);
    }
}
