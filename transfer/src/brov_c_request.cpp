#include "brov_c_request.h"

#include "brov_c_p.h"
#include "brov_connector.h"
#include "brov_log.h"

#include <brov_base.h>
#include <brov_ccc.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLibrary>
#include <QThread>
#include <QTimer>

#include <udt/udt.h>

#include <netdb.h>
#include <sys/socket.h>

#include <limits>

#define RLOG(level, text) \
    BROV_LOG(level, "brov_c_request", QStringLiteral(" brov request:%1 %2").arg(quintptr(this)).arg(text))

namespace {

constexpr int kTickMs = 100;
constexpr int kIdleTicks = 18000;           // 30 minutes of 100 ms ticks
constexpr double kNoCap = 2147483647.0;
std::atomic<int> s_handshakeTimeoutMs{30000};

qint64 LoadCounter(const qint64& counter)
{
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

double RateOrNoCap(double rate)
{
    return rate < 0 ? kNoCap : rate;
}

} // namespace

QString GetOperator(BROVCMDTYPE eType)
{
    switch (eType) {
    case CT_DOWNLOAD: return QStringLiteral("download");
    case CT_UPLOAD: return QStringLiteral("upload");
    case CT_LISTDIR: return QStringLiteral("list");
    case CT_MKDIR: return QStringLiteral("createDir");
    default: return QString();
    }
}

QString GetVerifyMode(int nVerify)
{
    switch (nVerify) {
    case 1: return QStringLiteral("fileattr");
    case 2: return QStringLiteral("true");
    case 3: return QStringLiteral("md5");
    default: return QStringLiteral("false");
    }
}

void BrovRequest::SetHandshakeTimeoutForTest(int ms)
{
    s_handshakeTimeoutMs = ms;
}

BrovRequest::BrovRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config,
                         BrovClientPrivate* dispatcher, bool* created, QString mac)
    : QObject(nullptr)
    , m_eType(eType)
    , m_dispatcher(dispatcher)
    , m_sessionId(std::move(sessionId))
    , m_config(std::move(config))
    , m_mac(std::move(mac))
{
    if (created)
        *created = true;
}

BrovRequest::~BrovRequest()
{
    {
        QMutexLocker lock(&m_mutex);
        m_bIsRunning = false;
    }
    if (m_timer) {
        disconnect(m_timer, &QTimer::timeout, this, &BrovRequest::CheckTransFinished);
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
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
        RLOG(Debug, QStringLiteral("startBrovReqTransfer start! m_bIsRunning:%1 sessionId:%2")
                        .arg(m_bIsRunning ? 1 : 0).arg(sessionId));
    {
        QMutexLocker lock(&m_mutex);
        if (m_bIsRunning || sessionId != m_sessionId)
            return;
    }

    if (!LoadHandler()) {
        RLOG(Error, QStringLiteral("brov_2_0_0.dll load failure..."));
        emit SigCreateFailed(m_sessionId);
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
    if (!CreateSocket()) {
        emit SigCreateFailed(m_sessionId);
        RLOG(Debug, QStringLiteral("startBrovReqTransfer connect failed! sessionId:%1").arg(m_sessionId));
        return;
    }

    bool ok = SendTaskBegin();
    if (ok) {
        qDebug() << "before TaskBeginAck in " << GetSocket();
        ok = RecvTaskBeginAck();
        qDebug() << "after TaskBeginAck in " << GetSocket();
    }
    if (!ok) {
        ReleaseSocket();
        emit SigCreateFailed(m_sessionId);
        RLOG(Debug, QStringLiteral("startBrovReqTransfer create failed! sessionId:%1").arg(m_sessionId));
        return;
    }

    BrovTransConfig config;
    {
        QMutexLocker lock(&m_mutex);
        m_taskInProgress = false;
        m_bIsRunning = true;
        config = m_config;
    }
    ApplyBrovParams(config, 0);
    m_timer = new QTimer();
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &BrovRequest::CheckTransFinished);
    m_timer->start();
    emit SigCreateDone(m_sessionId);
    RLOG(Debug, QStringLiteral("startBrovReqTransfer create success! sessionId:%1").arg(m_sessionId));
}

BROV::BrovBase* BrovRequest::LoadHandler()
{
    if (!m_loader.library) {
        m_loader.library = new QLibrary(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                                        + QLatin1String(BROV::kHandlerLibraryName));
        if (!m_loader.library->load())
            return nullptr;
        m_loader.create = reinterpret_cast<BROV::BrovCreateFn>(m_loader.library->resolve(BROV::kCreateSymbol));
        m_loader.destroy = reinterpret_cast<BROV::BrovDestroyFn>(m_loader.library->resolve(BROV::kDestroySymbol));
    }
    if (m_loader.create && !m_handler)
        m_handler = m_loader.create();
    return m_handler;
}

void BrovRequest::UnloadHandler()
{
    if (m_loader.destroy && m_handler)
        m_loader.destroy(m_handler);
    m_handler = nullptr;
    if (m_loader.library) {
        m_loader.create = nullptr;
        m_loader.destroy = nullptr;
        if (m_loader.library->isLoaded())
            m_loader.library->unload();
        delete m_loader.library;
        m_loader.library = nullptr;
    }
}

bool BrovRequest::CreateSocket()
{
    auto* connector = new BrovConnector;
    connector->socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        connector->config = m_config;
        m_connector = connector;
    }
    const int socket = ConnectServer(connector->config);
    qDebug() << "\ncreate a brov socket: " << socket;

    QMutexLocker lock(&m_mutex);
    if (m_connector != connector) {
        // Stopped while connecting: the stop already dropped the record.
        if (socket != UDT::INVALID_SOCK)
            UDT::close(socket);
        return false;
    }
    m_connector->socket = socket;
    if (socket == UDT::INVALID_SOCK) {
        delete m_connector;
        m_connector = nullptr;
        return false;
    }

    BROV_CCC::BrovCcc* cc = nullptr;
    int length = sizeof cc;
    if (UDT::getsockopt(socket, 0, UDT_CC, &cc, &length) == UDT::ERROR || !cc) {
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
    connect(cc->proxy(), &BROV_CCC::BrovCccProxy::sigPause, this, &BrovRequest::SlotProcessPause,
            Qt::DirectConnection);
    connect(cc->proxy(), &BROV_CCC::BrovCccProxy::sigCancel, this, &BrovRequest::SlotProcessCancel,
            Qt::DirectConnection);
    return true;
}

int BrovRequest::ConnectServer(const BrovTransConfig& config)
{
    const BrovConfig& link = config.stBrovConfig;
    const QByteArray host = link.strHost.toLocal8Bit();
    const QByteArray port = link.strPort.toLocal8Bit();

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found)
        return UDT::INVALID_SOCK;
    struct Release {
        addrinfo* list;
        ~Release() { freeaddrinfo(list); }
    } release{found};

    const UDTSOCKET socket = UDT::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket == UDT::INVALID_SOCK)
        return UDT::INVALID_SOCK;

    // Send and receive buffers keep UDT's own size (8192 segments): with
    // 2 MB buffers UDT idles between acknowledgements and moves a sixth of
    // the data on uploads and a twentieth on downloads.
    const int mss = link.nMss;
    BROV_CCC::BrovCccFactory factory;
    UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof mss);
    UDT::setsockopt(socket, 0, UDT_CC, &factory, sizeof factory);

    if (UDT::connect(socket, found->ai_addr, int(found->ai_addrlen)) == UDT::ERROR) {
        UDT::ERRORINFO& error = UDT::getlasterror();
        const QString message = QString::fromLocal8Bit(error.getErrorMessage());
        RLOG(Error, QStringLiteral("UDT::connect failed ip:%1 port:%2 errCode:%3 errInfo:%4")
                        .arg(link.strHost, link.strPort).arg(error.getErrorCode()).arg(message));
        UDT::close(socket);
        if (!message.isEmpty()) {
            BrovTransTask task;
            BrovProgress progress;
            {
                QMutexLocker lock(&m_mutex);
                m_currentTask.strError = message;
                m_progress.strError = message;
                task = m_currentTask;
                progress = m_progress;
            }
            emit SigNewFinished(task, false, progress, m_eType);
        }
        return UDT::INVALID_SOCK;
    }
    const linger off{0, 0};
    UDT::setsockopt(socket, 0, UDT_LINGER, &off, sizeof off);
    return socket;
}

bool BrovRequest::SendTaskBegin()
{
    int socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        m_status |= 0x1;
        socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
    }
    QMap<QString, QString> map;
    map.insert(QStringLiteral("clientSocket"), QString::number(socket));
    map.insert(QStringLiteral("protocol"), QString::fromLatin1(BROV::kProtocolName));
    map.insert(QStringLiteral("protocolVersion"), QString::fromLatin1(BROV::kProtocolVersion));
    return BROV::BrovBase::send(socket, BROV::MT_TASK_BEGIN, BROV::BrovBase::serializeParam(map));
}

// The answer is awaited for a bounded time, so a server that accepts and
// never answers fails this session instead of keeping the gate closed.
bool BrovRequest::RecvTaskBeginAck()
{
    int socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        m_status |= 0x2;
        socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
    }
    qDebug() << "in thread: " << QThread::currentThreadId();
    QString text;
    if (!BROV::BrovBase::recv(socket, BROV::MT_TASK_BEGIN_ACK, text, s_handshakeTimeoutMs)) {
        RLOG(Error, QStringLiteral("TaskBeginAck not received: %1 sessionId:%2")
                        .arg(BROV::BrovBase::lastTransportError(), m_sessionId));
        return false;
    }
    const QMap<QString, QString> map = BROV::BrovBase::unSerializeParam(text);
    qDebug() << "out thread: " << QThread::currentThreadId();
    if (!map.contains(QStringLiteral("ackRespond")) || !map.contains(QStringLiteral("serverSocket")))
        return false;
    {
        QMutexLocker lock(&m_mutex);
        m_serverSocket = map.value(QStringLiteral("serverSocket")).toInt();
    }
    return map.value(QStringLiteral("ackRespond")) == QLatin1String("true");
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
    ApplyRates(config);
}

// Mutex held.
void BrovRequest::ApplyRates(const BrovTransConfig& config)
{
    if (m_eType != CT_UPLOAD && m_eType != CT_DOWNLOAD)
        return;
    if (!m_ccAvailable)
        return;
    CheckSocketState();
    if (!m_bIsRunning || !m_cc || !m_connector)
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
bool BrovRequest::CheckSocketState()
{
    if (!m_connector)
        return false;
    if (UDT::getsockstate(m_connector->socket) != CONNECTED)
        m_cc = nullptr;   // the controller ended with the connection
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
        delete m_connector;
        m_connector = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Task loop
// ---------------------------------------------------------------------------

void BrovRequest::CheckTransFinished()
{
    BrovConfig link;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_bIsRunning || m_taskInProgress)
            return;
        if (m_methodSwitched || m_threadStopped || (m_status & (0x10 | 0x40))) {
            lock.unlock();
            emit SigCreateFailed(m_sessionId);
            return;
        }
        if (m_connector)
            link = m_connector->config.stBrovConfig;
    }

    BrovTransTask task;
    if (!m_dispatcher->GetTask(m_eType, task, TM_BROV, &link)) {
        if (m_idleTicks == 0)
            RLOG(Debug, QStringLiteral("start tickcount sessionId:%1").arg(m_sessionId));
        if (++m_idleTicks >= kIdleTicks) {
            RLOG(Debug, QStringLiteral("start tickcount reach 18000 close sessionId:%1").arg(m_sessionId));
            emit SigCreateFailed(m_sessionId);
        }
        return;
    }

    {
        QMutexLocker lock(&m_mutex);
        m_taskInProgress = true;
        m_firstTry = task.nStartCount == 0;
        m_currentTask = task;
        m_status = 0x1;
        m_idleTicks = 0;
        m_progress.nId = task.nId;
        m_progress.eType = task.eType;
        m_progress.nOffset = 0;
        m_progress.nTotal = 0;
        m_progress.nStatus = 0;
        m_currentTask.nStartCount = 1;
        m_currentTask.nServerSocket = m_serverSocket;
    }
    RLOG(Debug, QStringLiteral("start transfer file:%1 sessionId:%2").arg(task.strFileName, m_sessionId));

    const bool ok = ProcessTask();

    BrovTransTask result;
    BrovProgress progress;
    if (!ok) {
        QString error = m_handler ? m_handler->getLastError() : QString();
        if (error.isEmpty())
            error = QString::fromLocal8Bit(UDT::getlasterror_desc());
        QMutexLocker lock(&m_mutex);
        m_currentTask.strError = error;
        m_status |= 0x2100;
        m_taskInProgress = false;
        m_currentTask.nTotalSize = LoadCounter(m_progress.nTotal);
        m_progress.nStatus = 0x2000;
        result = m_currentTask;
        progress = m_progress;
    } else {
        QMutexLocker lock(&m_mutex);
        m_status |= 0x1000;
        m_taskInProgress = false;
        m_currentTask.nTotalSize = LoadCounter(m_progress.nTotal);
        m_progress.nStatus = 0x1000;
        result = m_currentTask;
        progress = m_progress;
    }

    if (!ok) {
        emit SigNewFinished(result, false, progress, m_eType);
        emit SigCreateFailed(m_sessionId);
        RLOG(Debug, QStringLiteral("CheckTransFinished transfer file:%1 failed. sessionId:%2")
                        .arg(result.strFileName, m_sessionId));
    } else {
        RLOG(Debug, QStringLiteral("transfer file:%1 success. sessionId:%2").arg(result.strFileName, m_sessionId));
        emit SigNewFinished(result, true, progress, m_eType);
    }
}

bool BrovRequest::ProcessTask()
{
    BrovTransTask task;
    int socket = UDT::INVALID_SOCK;
    {
        QMutexLocker lock(&m_mutex);
        m_status |= 0x4;
        task = m_currentTask;
        socket = m_connector ? m_connector->socket : UDT::INVALID_SOCK;
    }
    const BrovTransConfig& config = task.stConfig;

    QMap<QString, QString> map;
    map.insert(QStringLiteral("endPoint"), QStringLiteral("client"));
    map.insert(QStringLiteral("logFile"), QStringLiteral("brov_client.log"));
    map.insert(QStringLiteral("operator"), GetOperator(task.eType));
    map.insert(QStringLiteral("clientSocket"), QString::number(socket));
    map.insert(QStringLiteral("serverSocket"), QString::number(task.nServerSocket));
    map.insert(QStringLiteral("destPath"), task.strTargetPath);
    map.insert(QStringLiteral("srcPath"), task.strSourcePath);
    map.insert(QStringLiteral("rootPath"), task.strRootPath.isEmpty() ? config.strUserPath : task.strRootPath);
    map.insert(QStringLiteral("userName"), config.stBrovConfig.strUserName);
    map.insert(QStringLiteral("appKey"), config.strAppKey);
    map.insert(QStringLiteral("appVersion"), config.strAppVersion);
    map.insert(QStringLiteral("mac"), m_mac);
    if (m_eType == CT_DOWNLOAD || m_eType == CT_UPLOAD) {
        map.insert(QStringLiteral("bReplace"), config.bReplace ? QStringLiteral("true") : QStringLiteral("false"));
        map.insert(QStringLiteral("fileName"), task.strFileName);
        map.insert(QStringLiteral("bVerify"), GetVerifyMode(config.nVerify));
        map.insert(QStringLiteral("offset"), QString::number(quintptr(&m_progress.nOffset)));
        map.insert(QStringLiteral("total"), QString::number(quintptr(&m_progress.nTotal)));
    }

    if (m_eType == CT_LISTDIR) {
        // A first try lists into a sub-folder named after the remote folder;
        // a task that was taken before (a retry, or the host handing back a
        // reported task) already names it. A task a session has taken carries
        // a start count, whatever retry count the host gave it.
        QDir().mkpath(task.strTargetPath);
        if (m_firstTry) {
            QDir target(task.strTargetPath);
            const QString name = QDir(task.strSourcePath).dirName();
            if (!target.exists(name) && !target.mkdir(name))
                return false;
            QMutexLocker lock(&m_mutex);
            m_currentTask.strTargetPath = target.filePath(name);
        }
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
// Pause, cancel, stop (dispatcher's thread)
// ---------------------------------------------------------------------------

void BrovRequest::OnPause(BrovTransTask task)
{
    QMutexLocker lock(&m_mutex);
    if (!m_bIsRunning)
        return;
    if (m_taskInProgress) {
        if (task.nId == m_currentTask.nId)
            Pause(task.nId);
        return;
    }
    m_status |= 0x10;
}

void BrovRequest::OnCancel(BrovTransTask task)
{
    QMutexLocker lock(&m_mutex);
    if (!m_bIsRunning)
        return;
    if (m_taskInProgress) {
        if (task.nId == m_currentTask.nId)
            Cancel(task.nId);
        return;
    }
    m_status |= 0x40;
}

// Mutex held by the caller.
void BrovRequest::Pause(qlonglong nId)
{
    if (nId != m_currentTask.nId) {
        RLOG(Warn, QStringLiteral("Pause begin pause end because:task unexpected... sessionId:%1").arg(m_sessionId));
        return;
    }
    if (m_status & (0x10 | 0x40 | 0x1000)) {
        RLOG(Warn, QStringLiteral("Pause begin pause end because:pausing... sessionId:%1").arg(m_sessionId));
        return;
    }
    StopTransfer(0x10, true);
    RLOG(Debug, QStringLiteral("Pause begin pause end... sessionId:%1").arg(m_sessionId));
}

// Mutex held by the caller.
void BrovRequest::Cancel(qlonglong nId)
{
    if (nId != m_currentTask.nId) {
        RLOG(Warn, QStringLiteral("Cancel begin cancel end because:task unexpected... sessionId:%1").arg(m_sessionId));
        return;
    }
    if (m_status & (0x40 | 0x1000)) {
        RLOG(Warn, QStringLiteral("Cancel begin cancel end because:canceling... sessionId:%1").arg(m_sessionId));
        return;
    }
    StopTransfer(0x40, true);
    RLOG(Debug, QStringLiteral("Cancel begin cancel end ... sessionId:%1").arg(m_sessionId));
}

// Mutex held. Marks the running task stopped (pause 0x10 or cancel 0x40),
// tells the handler, and for file transfers closes the socket so that the
// blocked transfer returns. A stop asked for by the host also keeps the task
// from being retried.
void BrovRequest::StopTransfer(int bit, bool fromCaller)
{
    const bool cancel = bit == 0x40;
    m_status |= bit;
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
            RLOG(Debug, cancel ? QStringLiteral("Cancel begin cancel close socket... sessionId:%1").arg(m_sessionId)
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
    if (m_status & (0x10 | 0x20))
        return;
    StopTransfer(0x10, false);
}

void BrovRequest::SlotProcessCancel()
{
    QMutexLocker lock(&m_mutex);
    if (m_status & 0x40)
        return;
    StopTransfer(0x40, false);
}

void BrovRequest::OnCancelThread(QString sessionId)
{
    QMutexLocker lock(&m_mutex);
    if (sessionId != m_sessionId)
        return;
    if (m_handler)
        m_handler->pause();   // the interrupted task can be resumed later
    // The coming failure is ours, not the task's: give the try back (the
    // count saturates, so an unlimited task stays unlimited).
    if (m_taskInProgress && m_currentTask.stConfig.retryNum < std::numeric_limits<qint64>::max())
        ++m_currentTask.stConfig.retryNum;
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
    m_threadStopped = true;
    RLOG(Debug, QStringLiteral("Cancel thread and stop sessionId:%1").arg(m_sessionId));
}

void BrovRequest::ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount)
{
    QMutexLocker lock(&m_mutex);
    if (task.nId != m_currentTask.nId || config.strId != m_currentTask.stConfig.strId)
        return;
    const TransferMethod wanted = m_eType == CT_UPLOAD     ? config.eUploadMethod
                                  : m_eType == CT_DOWNLOAD ? config.eDownloadMethod
                                                           : m_method;
    if (wanted != m_method) {
        m_methodSwitched = true;
        qDebug() << "Current protocol" << int(m_method) << "switch to" << int(wanted);
        RLOG(Debug, QStringLiteral("BROV ApplyBrovParams After task %1, protocol %2 switch to %3 sessionId:%4")
                        .arg(m_currentTask.strFileName).arg(int(m_method)).arg(int(wanted)).arg(m_sessionId));
        return;
    }
    const qint64 retryNum = m_currentTask.stConfig.retryNum;
    m_config = config;
    m_currentTask.stConfig = config;
    m_currentTask.stConfig.retryNum = retryNum;
    ApplyRates(config);
    RLOG(Debug, QStringLiteral("BROV ApplyBrovParams nCount:%1 sessionId:%2").arg(nCount).arg(m_sessionId));
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

BrovProgress BrovRequest::GetProgress()
{
    QMutexLocker lock(&m_mutex);
    int code = 0;
    for (const int bit : {0x1000, 0x20, 0x10, 0x40, 0x4, 0x1, 0x2}) {
        if (m_status & bit) {
            code = bit;
            break;
        }
    }
    m_progress.nStatus = code;
    BrovProgress copy = m_progress;
    copy.nOffset = LoadCounter(m_progress.nOffset);
    copy.nTotal = LoadCounter(m_progress.nTotal);
    return copy;
}

bool BrovRequest::GetCurrentTask(BrovTransTask& out)
{
    QMutexLocker lock(&m_mutex);
    if (!m_taskInProgress)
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
    map.insert(QStringLiteral("endPoint"), QStringLiteral("client"));
    map.insert(QStringLiteral("operator"), QStringLiteral("return"));
    return BROV::BrovBase::send(socket, BROV::MT_TASK_PARAM, BROV::BrovBase::serializeParam(map));
}
