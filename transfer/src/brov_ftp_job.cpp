#include "brov_ftp_job.h"

#include "qftp.h"
#include "qftplog.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#define JOB_LOG(message) QFtpLog::write("brov_c_ftpjob", __LINE__, (message))

namespace {

constexpr quint16 kControlPort = 21;
constexpr int kLoginTimeoutMs = 30000;
constexpr int kCommandTimeoutMs = 30000;
std::atomic<int> s_loginTimeoutMs{kLoginTimeoutMs};
std::atomic<int> s_commandTimeoutMs{kCommandTimeoutMs};
std::atomic<int> s_controlPort{kControlPort};

// The texts a failed order leaves for the owner.
const char* const kLocalIsDir = "Local file is dir.";
const char* const kLocalMissing = "Local file not exist.";
const char* const kRemoteIsDir = "Remote file is dir.";
const char* const kRemoteMissing = "Remote file not exist.";
const char* const kOpenFailed = "Open local file error.";
const char* const kNotValid = "FTP is not valid now";
const char* const kTimedOut = "FTP server did not answer in time.";
const char* const kLoginTimedOut = "FTP connect and login timed out.";

// Replies that mean "no such file" to a listing of one path.
bool IsMissingReply(int code)
{
    return code == 450 || code == 550;
}

// Remote names go to the engine as their UTF-8 bytes, one per character.
QString Wire(const QString& name)
{
    return QString::fromLatin1(name.toUtf8());
}

QString JoinLocal(const QString& dir, const QString& name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

qint64 Now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

FtpJob::FtpJob()
    : QObject(nullptr)
{
    qDebug() << "FtpJob " << QThread::currentThreadId();
    qRegisterMetaType<FtpTransInfo>("FtpTransInfo");
    moveToThread(&m_thread);
    m_thread.start(QThread::InheritPriority);
    connect(this, &FtpJob::sigConnect, this, &FtpJob::slotConnect);
    connect(this, &FtpJob::sigClose, this, &FtpJob::slotClose);
    connect(this, &FtpJob::sigTransfer, this, &FtpJob::slotTransfer);
}

// Runs in the owner's thread once Release has ended the job's thread: the
// engine and timers are gone by then.
FtpJob::~FtpJob()
{
    qDebug() << "~FtpJob " << QThread::currentThreadId();
    if (m_thread.isRunning()) {
        m_thread.quit();
        m_thread.wait();
    }
}

void FtpJob::Release()
{
    if (QThread::currentThread() == &m_thread) {
        qWarning("FtpJob::Release called from the job's own thread");
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                QMutexLocker lock(&m_mutex);
                m_abort_close = true;
            }
            m_order_running = false; // the owner is going: nothing to report
            DropEngine(true, true);
            RemoveConnectTimer();
            m_command_timer.reset();
            SetLoginResult(false);
            m_thread.quit();
        },
        Qt::QueuedConnection);
    m_thread.wait();
    delete this;
}

void FtpJob::SetTimeoutsForTest(int loginMs, int commandMs)
{
    s_loginTimeoutMs = loginMs > 0 ? loginMs : kLoginTimeoutMs;
    s_commandTimeoutMs = commandMs > 0 ? commandMs : kCommandTimeoutMs;
}

void FtpJob::SetControlPortForTest(quint16 port)
{
    s_controlPort = port ? port : kControlPort;
}

// ---------------------------------------------------------------------------
// Owner's side

void FtpJob::SetBrovConfig(BrovTransConfig config)
{
    QMutexLocker lock(&m_mutex);
    m_config = std::move(config);
}

BrovTransConfig FtpJob::Config() const
{
    QMutexLocker lock(&m_mutex);
    return m_config;
}

void FtpJob::SetMacAddress(QString mac)
{
    // Read by the job's thread only for orders, which come after this call
    // through the queued sigTransfer.
    QMutexLocker lock(&m_mutex);
    m_mac = std::move(mac);
}

void FtpJob::SetProgress(
    std::atomic<double>* rate, std::atomic<qint64>* done, std::atomic<qint64>* total, std::atomic<int>* status)
{
    QMutexLocker lock(&m_mutex);
    m_pRate = rate;
    m_pDone = done;
    m_pTotal = total;
    m_pStatus = status;
}

void FtpJob::LaunchLogin()
{
    {
        QMutexLocker lock(&m_login_event.mutex);
        m_login_event.flag = false;
        m_login_reported = false;
    }
    emit sigConnect();
}

bool FtpJob::WaitLoginResult()
{
    // The job reports within its log-in bound; the margin covers a busy
    // machine, so a wedged job thread cannot hold the owner for ever. An
    // owner whose thread is asked to stop gives up at once.
    QDeadlineTimer deadline(s_loginTimeoutMs + 10000);
    QThread* owner = QThread::currentThread();
    QMutexLocker lock(&m_login_event.mutex);
    while (!m_login_reported && !deadline.hasExpired() && !owner->isInterruptionRequested())
        m_login_event.cond.wait(&m_login_event.mutex, QDeadlineTimer(qMin<qint64>(100, deadline.remainingTime())));
    const bool ok = m_login_reported && m_login_event.flag;
    m_login_event.flag = false;
    m_login_reported = false;
    return ok;
}

bool FtpJob::isValid()
{
    QMutexLocker lock(&m_mutex);
    // m_ftp is only written in the job's thread; here it is only compared.
    return m_ftp != nullptr && m_state == QFtp::LoggedIn;
}

void FtpJob::LaunchClose(bool abort)
{
    {
        QMutexLocker lock(&m_mutex);
        m_abort_close = abort;
    }
    emit sigClose();
}

void FtpJob::LaunchTransfer(FtpTransInfo info)
{
    emit sigTransfer(info);
}

QString FtpJob::ToString()
{
    QMutexLocker lock(&m_mutex);
    return QStringLiteral("Job Name=%1 Local=%2 Remote=%3 Op=%4")
        .arg(m_trans_info.fileName, m_trans_info.localDir, m_trans_info.remoteDir)
        .arg(m_trans_info.cmdType);
}

QString FtpJob::ErrorText()
{
    QMutexLocker lock(&m_mutex);
    return m_error;
}

QString FtpJob::NormalizePath(const QString& path)
{
    return NormalizeRemotePath(path);
}

QString FtpJob::CacheName(const QString& fileName, const QString& mac)
{
    return mac.isEmpty() ? fileName + QLatin1String(".FTP.CACHE")
                         : fileName + QStringLiteral(".%1").arg(mac) + QLatin1String(".FTP.CACHE");
}

// ---------------------------------------------------------------------------
// Job's thread: small helpers

int FtpJob::State()
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

void FtpJob::SetError(const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_error = text;
}

QString FtpJob::EngineError() const
{
    return m_ftp ? m_ftp->errorString() : QString();
}

void FtpJob::SetLoginResult(bool ok)
{
    QMutexLocker lock(&m_login_event.mutex);
    m_login_event.flag = ok;
    m_login_reported = true;
    m_login_event.cond.wakeAll();
}

void FtpJob::FinishFile(bool ok)
{
    // One report per order: a second end (a dropped connection and the
    // failed command behind it) or a drop while idle reports nothing.
    if (!m_order_running)
        return;
    m_order_running = false;
    if (m_command_timer)
        m_command_timer->stop();
    SpendFile();
    QString name;
    {
        QMutexLocker lock(&m_mutex);
        name = m_trans_info.fileName;
    }
    emit SigFileComplete(name, ok);
}

// The engine may still name the file as the device of the command that is
// ending (and reads or writes it until it lets go), so the closed file lives
// on, owned by its engine, until the next order's file is spent on the same
// engine or the engine goes.
void FtpJob::SpendFile()
{
    if (!m_file)
        return;
    m_file->close();
    if (m_spent_file && m_ftp && m_spent_file->parent() == m_ftp.get())
        delete m_spent_file;
    m_spent_file = m_file;
    m_file = nullptr;
}

void FtpJob::RemoveConnectTimer()
{
    if (!m_connect_timer)
        return;
    disconnect(m_connect_timer.get(), &QTimer::timeout, this, &FtpJob::SlotConnectTimeout);
    m_connect_timer->stop();
    m_connect_timer.reset();
}

// The engine goes without a word to the job: its signals are cut first, so
// nothing of the close reaches the state machine.
void FtpJob::DropEngine(bool abort, bool now)
{
    if (m_ftp) {
        disconnect(m_ftp.get(), nullptr, this, nullptr);
        std::unique_ptr<QFtp> ftp;
        {
            QMutexLocker lock(&m_mutex);
            ftp = std::move(m_ftp);
        }
        if (abort)
            ftp->abort();
        else
            ftp->close();
        if (!now)
            ftp.release()->deleteLater();
    }
    QMutexLocker lock(&m_mutex);
    m_state = QFtp::Unconnected;
    m_commands.clear();
}

void FtpJob::ArmCommandTimer()
{
    if (!m_order_running)
        return;
    if (!m_command_timer) {
        m_command_timer = std::make_unique<QTimer>();
        m_command_timer->setSingleShot(true);
        connect(m_command_timer.get(), &QTimer::timeout, this, &FtpJob::SlotCommandTimeout);
    }
    m_command_timer->start(s_commandTimeoutMs);
}

bool FtpJob::AllowedIn(int state, const char* refusal)
{
    if (State() == state)
        return true;
    JOB_LOG(QLatin1String(refusal));
    return false;
}

void FtpJob::Record(int id, int command, const QString& first, const QString& second)
{
    {
        QMutexLocker lock(&m_mutex);
        m_commands.insert(id, FtpCommandRecord{command, first, second});
    }
    ArmCommandTimer();
}

// ---------------------------------------------------------------------------
// Engine commands

bool FtpJob::Connect(const QString& host)
{
    const int state = State();
    JOB_LOG(QStringLiteral("FtpJob::Connect m_state:%1").arg(state));
    if (state == QFtp::Connected) {
        JOB_LOG(QStringLiteral("connect state error %1").arg(state));
        return false;
    }
    DropEngine(false);

    {
        QMutexLocker lock(&m_mutex);
        m_ftp = std::make_unique<QFtp>();
    }
    connect(m_ftp.get(), &QFtp::commandFinished, this, &FtpJob::SlotCommandFinish);
    connect(m_ftp.get(), &QFtp::dataTransferProgress, this, &FtpJob::SlotTransferProgress);
    connect(m_ftp.get(), &QFtp::stateChanged, this, &FtpJob::SlotFtpStateChanged);
    connect(m_ftp.get(), &QFtp::listInfo, this, &FtpJob::SlotListInfo);

    JOB_LOG(QStringLiteral("Ftp connect to host %1.").arg(host));
    const int id = m_ftp->connectToHost(host, quint16(s_controlPort.load()));

    // One bound for connecting and logging in together.
    if (!m_connect_timer) {
        m_connect_timer = std::make_unique<QTimer>();
        connect(m_connect_timer.get(), &QTimer::timeout, this, &FtpJob::SlotConnectTimeout);
    }
    m_connect_timer->start(s_loginTimeoutMs);
    Record(id, QFtp::ConnectToHost, host);
    return true;
}

bool FtpJob::Login(const QString& user, const QString& password)
{
    const int state = State();
    if (state != QFtp::Connected) {
        JOB_LOG(QStringLiteral("Login state error %1").arg(state));
        return false;
    }
    const int id = user.isEmpty() ? m_ftp->login(QString(), QString()) : m_ftp->login(user, password);
    // The password never reaches the log.
    JOB_LOG(QStringLiteral("Ftp login %1/****.").arg(user));
    Record(id, QFtp::Login, user, password);
    return true;
}

bool FtpJob::CdDir(const QString& path)
{
    if (!AllowedIn(QFtp::LoggedIn, "CdDir state error!"))
        return false;
    Record(m_ftp->cd(Wire(path)), QFtp::Cd, path);
    return true;
}

bool FtpJob::Mkdir(const QString& path)
{
    if (!AllowedIn(QFtp::LoggedIn, "Mkdir state error!"))
        return false;
    Record(m_ftp->mkdir(Wire(path)), QFtp::Mkdir, path);
    return true;
}

bool FtpJob::SetTransMode(int mode)
{
    if (!AllowedIn(QFtp::LoggedIn, "SetTransMode state error!"))
        return false;
    Record(m_ftp->setTransferMode(QFtp::TransferMode(mode)), QFtp::SetTransferMode);
    return true;
}

bool FtpJob::List(const QString& path)
{
    if (!AllowedIn(QFtp::LoggedIn, "List state error!"))
        return false;
    Record(m_ftp->list(Wire(path)), QFtp::List, path);
    return true;
}

bool FtpJob::GetFile(const QString& remoteName, QIODevice* device)
{
    if (!AllowedIn(QFtp::LoggedIn, "GetFile state error!"))
        return false;
    Record(m_ftp->get(Wire(remoteName), device, QFtp::Binary), QFtp::Get, remoteName);
    return true;
}

bool FtpJob::PutFile(QIODevice* device, const QString& remoteName)
{
    if (!AllowedIn(QFtp::LoggedIn, "PutFile state error!"))
        return false;
    Record(m_ftp->put(device, Wire(remoteName), m_trans_info.replace, QFtp::Binary), QFtp::Put, remoteName);
    return true;
}

bool FtpJob::Rename(const QString& oldName, const QString& newName)
{
    if (!AllowedIn(QFtp::LoggedIn, "Rename state error!"))
        return false;
    Record(m_ftp->rename(Wire(oldName), Wire(newName)), QFtp::Rename, oldName, newName);
    return true;
}

void FtpJob::CloseConnection()
{
    bool abort = false;
    {
        QMutexLocker lock(&m_mutex);
        abort = m_abort_close;
    }
    DropEngine(abort);
    RemoveConnectTimer();
    if (abort) {
        SetError(QStringLiteral("Transfer aborted."));
        SetLoginResult(false);
        FinishFile(false);
    }
}

bool FtpJob::OpenLocalFile(int cmdType)
{
    m_first_progress = true;
    const QString cacheName = CacheName(m_trans_info.fileName, m_mac);
    if (cmdType == CT_UPLOAD) {
        m_file = new QFile(JoinLocal(m_trans_info.localDir, m_trans_info.fileName), m_ftp.get());
        if (!m_file->open(QIODevice::ReadOnly)) {
            JOB_LOG(QStringLiteral("Upload open file error!"));
            SetError(QLatin1String(kOpenFailed));
            return false;
        }
        return PutFile(m_file, cacheName);
    }
    if (cmdType == CT_DOWNLOAD) {
        QDir().mkpath(m_trans_info.localDir);
        m_file = new QFile(JoinLocal(m_trans_info.localDir, cacheName), m_ftp.get());
        const QIODevice::OpenMode mode
            = QIODevice::WriteOnly | (m_trans_info.replace ? QIODevice::Truncate : QIODevice::Append);
        if (!m_file->open(mode)) {
            JOB_LOG(QStringLiteral("Download open file error!"));
            SetError(QLatin1String(kOpenFailed));
            return false;
        }
        return GetFile(m_trans_info.fileName, m_file);
    }
    JOB_LOG(QStringLiteral("Not support type %1").arg(cmdType));
    return false;
}

// Every order starts at the root: the existence check used an absolute path,
// and an order without folder levels must not land in the folder the
// previous order left the connection in.
void FtpJob::PrepareTransfer()
{
    m_dir_index = -1;
    m_dirs = m_trans_info.remoteDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!CdDir(QStringLiteral("/")))
        FinishFile(false);
}

// ---------------------------------------------------------------------------
// Slots

void FtpJob::slotConnect()
{
    const BrovFtpSettings settings = Config().stFtpSettings;
    if (State() == QFtp::Connected) {
        if (!m_connect_timer) {
            m_connect_timer = std::make_unique<QTimer>();
            connect(m_connect_timer.get(), &QTimer::timeout, this, &FtpJob::SlotConnectTimeout);
            m_connect_timer->start(s_loginTimeoutMs);
        }
        if (!Login(settings.strUser, settings.strPassword)) {
            RemoveConnectTimer();
            SetLoginResult(false);
        }
        return;
    }
    Connect(settings.strHost);
}

void FtpJob::slotClose()
{
    CloseConnection();
}

void FtpJob::SlotConnectTimeout()
{
    JOB_LOG(QStringLiteral("FTP connectToHost timeout!"));
    RemoveConnectTimer();
    SetError(QLatin1String(kLoginTimedOut));
    // No late log-in may follow the failure the owner is told about.
    DropEngine(true);
    SetLoginResult(false);
}

void FtpJob::SlotCommandTimeout()
{
    if (!m_order_running)
        return;
    JOB_LOG(QStringLiteral("FTP command timed out after %1 ms, %2").arg(s_commandTimeoutMs.load()).arg(ToString()));
    SetError(QLatin1String(kTimedOut));
    DropEngine(true);
    FinishFile(false);
}

void FtpJob::SlotFtpStateChanged(int state)
{
    const int old = State();
    if (state == QFtp::Unconnected && state != old) {
        JOB_LOG(QStringLiteral("Ftp disconnect, state %1 changed to Unconnected").arg(old));
        if (old == QFtp::Connecting || old == QFtp::Connected) {
            SetError(EngineError());
            RemoveConnectTimer();
            SetLoginResult(false);
        } else if (old == QFtp::LoggedIn) {
            SetError(EngineError());
            FinishFile(false);
        }
    }
    QMutexLocker lock(&m_mutex);
    m_state = state;
}

void FtpJob::SlotTransferProgress(qint64 done, qint64 total)
{
    ArmCommandTimer();
    if (!m_pRate || !m_pDone || !m_pTotal || !m_pStatus)
        return;
    const qint64 now = Now();
    if (m_first_progress) {
        m_last_tick = now;
        m_rate_done = done;
        m_pDone->store(done);
        m_pTotal->store(total);
        m_pStatus->store(4);
        if (done != 0)
            m_first_progress = false;
        return;
    }
    // The counters follow every report; the rate is measured over a second
    // or more.
    if (done >= m_pDone->load()) {
        m_pDone->store(done);
        m_pTotal->store(total);
    }
    const qint64 elapsed = now - m_last_tick;
    if (elapsed < 1000 || done == 0 || done < m_rate_done)
        return;
    const double rate = double(done - m_rate_done) * 1000.0 * 8.0 / double(elapsed) / 1024.0 / 1024.0;
    m_pRate->store(rate);
    JOB_LOG(
        QStringLiteral("File %1 cur %2 total %3 rate %4").arg(m_trans_info.fileName).arg(done).arg(total).arg(rate));
    m_last_tick = now;
    m_rate_done = done;
}

void FtpJob::SlotListInfo(const QUrlInfo& info)
{
    // Only "exactly one entry" matters: a server that floods the listing
    // cannot make the job hold more than two.
    if (m_list_info.size() < 2)
        m_list_info.append(info);
}

void FtpJob::slotTransfer(FtpTransInfo info)
{
    m_list_info.clear();
    info.localDir = NormalizePath(info.localDir);
    info.remoteDir = NormalizePath(info.remoteDir);
    {
        QMutexLocker lock(&m_mutex);
        m_trans_info = info;
    }
    m_check_remote = true;
    m_order_running = true;

    if (!isValid()) {
        JOB_LOG(QStringLiteral("FTP is not valid now"));
        SetError(QLatin1String(kNotValid));
        FinishFile(false);
        return;
    }
    m_local_file = JoinLocal(info.localDir, info.fileName);
    m_remote_file = info.remoteDir.endsWith(QLatin1Char('/'))
        ? QLatin1Char('/') + info.remoteDir + info.fileName
        : QLatin1Char('/') + info.remoteDir + QLatin1Char('/') + info.fileName;

    const QFileInfo local(m_local_file);
    if (local.isDir()) {
        JOB_LOG(QStringLiteral("[Download] localFile %1 is dir, fail immediately.").arg(m_local_file));
        SetError(QLatin1String(kLocalIsDir));
        FinishFile(false);
    } else if (info.cmdType == CT_DOWNLOAD && info.verify == QLatin1String("false") && local.exists()
        && !info.replace) {
        JOB_LOG(QStringLiteral("[Download] localFile %1 exist, not verify, finish immediately.").arg(m_local_file));
        if (m_pTotal)
            m_pTotal->store(local.size());
        FinishFile(true);
    } else if (info.cmdType == CT_UPLOAD && !local.exists()) {
        JOB_LOG(QStringLiteral("[Upload] localFile %1 not exist, fail immediately.").arg(m_local_file));
        SetError(QLatin1String(kLocalMissing));
        FinishFile(false);
    } else {
        JOB_LOG(QStringLiteral("[Download] cd dir %1").arg(m_remote_file));
        if (!CdDir(m_remote_file))
            FinishFile(false);
    }
}

// ---------------------------------------------------------------------------
// The command state machine

void FtpJob::SlotCommandFinish(int id, bool error)
{
    FtpCommandRecord record;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_commands.constFind(id);
        if (it == m_commands.constEnd())
            return;
        record = it.value();
    }
    ArmCommandTimer();

    switch (record.command) {
    case QFtp::ConnectToHost:
        if (!error) {
            JOB_LOG(QStringLiteral("Connect success."));
            const BrovFtpSettings settings = Config().stFtpSettings;
            if (!Login(settings.strUser, settings.strPassword)) {
                RemoveConnectTimer();
                SetLoginResult(false);
            }
        } else {
            RemoveConnectTimer();
            JOB_LOG(QStringLiteral("Connect falied."));
            SetError(EngineError());
            SetLoginResult(false);
        }
        break;
    case QFtp::Login:
        RemoveConnectTimer();
        // A server that accepted the user but refused "OPTS UTF8 ON" has
        // still logged us in.
        if (!error || State() == QFtp::LoggedIn) {
            JOB_LOG(QStringLiteral("Login success."));
            if (error)
                JOB_LOG(QStringLiteral("UTF-8 names not confirmed: %1").arg(EngineError()));
            SetLoginResult(true);
        } else {
            JOB_LOG(QStringLiteral("Login failed."));
            SetError(EngineError());
            SetLoginResult(false);
        }
        break;
    case QFtp::Cd:
        if (!m_order_running)
            break;
        if (m_check_remote) {
            m_check_remote = false;
            if (!error) {
                JOB_LOG(QStringLiteral("[Upload] remote file %1 is dir, fail immediately.").arg(m_remote_file));
                SetError(QLatin1String(kRemoteIsDir));
                FinishFile(false);
            } else {
                JOB_LOG(QStringLiteral("list file %1").arg(m_remote_file));
                if (!List(m_remote_file))
                    FinishFile(false);
            }
        } else if (!error) {
            NextFolderLevel();
        } else {
            JOB_LOG(QStringLiteral("CdDir falied."));
            SetError(EngineError());
            FinishFile(false);
        }
        break;
    case QFtp::Mkdir:
        if (!m_order_running)
            break;
        if (!error) {
            if (!CdDir(m_dirs.value(m_dir_index)))
                FinishFile(false);
        } else {
            JOB_LOG(QStringLiteral("Mkdir falied."));
            SetError(EngineError());
            FinishFile(false);
        }
        break;
    case QFtp::SetTransferMode:
        if (!m_order_running)
            break;
        if (!error) {
            m_trans_mode = Config().stFtpSettings.nTransferMode;
            if (!OpenLocalFile(m_trans_info.cmdType))
                FinishFile(false);
        } else {
            JOB_LOG(QStringLiteral("SetTransferMode falied."));
            SetError(EngineError());
            FinishFile(false);
        }
        break;
    case QFtp::List:
        if (m_order_running)
            ListFinished(error);
        break;
    case QFtp::Get:
    case QFtp::Put:
        if (!m_order_running)
            break;
        if (!error) {
            TransferFinished();
        } else {
            JOB_LOG(QStringLiteral("Transfer file failed."));
            SetError(EngineError());
            FinishFile(false);
        }
        break;
    case QFtp::Rename:
        if (!m_order_running)
            break;
        if (!error) {
            JOB_LOG(QStringLiteral("[Upload] rename remote file %1 to %2 success.").arg(record.first, record.second));
            FinishFile(true);
        } else {
            SetError(EngineError());
            JOB_LOG(QStringLiteral("[Upload] rename remote file %1 to %2 falied, err %3")
                        .arg(record.first, record.second, ErrorText()));
            FinishFile(false);
        }
        break;
    default: break;
    }

    QMutexLocker lock(&m_mutex);
    m_commands.remove(id);
}

void FtpJob::ListFinished(bool error)
{
    const int replyCode = m_ftp ? m_ftp->lastReplyCode() : 0;
    JOB_LOG(QStringLiteral("List %1 with status %2").arg(m_remote_file).arg(error ? 1 : 0));
    if (error && !IsMissingReply(replyCode)) {
        JOB_LOG(QStringLiteral("List falied."));
        SetError(EngineError());
        FinishFile(false);
        return;
    }
    if (error)
        m_list_info.clear(); // "no such file": an empty listing

    const bool upload = m_trans_info.cmdType == CT_UPLOAD;
    if (m_list_info.size() != 1) {
        if (!upload) {
            JOB_LOG(QStringLiteral("[DownLoad] remote file %1 not exist, fail immediately.").arg(m_remote_file));
            SetError(QLatin1String(kRemoteMissing));
            FinishFile(false);
        } else {
            PrepareTransfer();
        }
        return;
    }

    JOB_LOG(QStringLiteral("List %1 with m_list_info size %2").arg(m_remote_file).arg(m_list_info.size()));
    const QUrlInfo& remote = m_list_info.first();
    const qint64 remoteTime = remote.lastModified().toMSecsSinceEpoch();
    const QFileInfo local(m_local_file);
    const qint64 localTime = local.lastModified().toMSecsSinceEpoch();
    const auto skip = [&](const QString& line) {
        JOB_LOG(line.arg(m_remote_file));
        if (m_pTotal)
            m_pTotal->store(local.size());
        FinishFile(true);
    };

    if (upload) {
        if (m_trans_info.verify == QLatin1String("false")) {
            if (!m_trans_info.replace)
                skip(QStringLiteral("[Upload] remote file %1 exist, not verify, finish immediately."));
            else
                PrepareTransfer();
        } else if (local.size() == remote.size() && localTime <= remoteTime) {
            skip(QStringLiteral("[Upload] remote file %1 exist,fileattr verify success, finish immediately."));
        } else {
            PrepareTransfer();
        }
        return;
    }
    if (local.exists() && local.size() == remote.size() && localTime >= remoteTime) {
        skip(QStringLiteral("[DownLoad] remote file %1 exist,fileattr verify success, finish immediately."));
    } else {
        JOB_LOG(QStringLiteral("[DownLoad] prepare transfer %1").arg(m_remote_file));
        PrepareTransfer();
    }
}

void FtpJob::NextFolderLevel()
{
    if (m_dir_index < m_dirs.size() - 1) {
        ++m_dir_index;
        if (!Mkdir(m_dirs.at(m_dir_index)))
            FinishFile(false);
        return;
    }
    if (!SetTransMode(Config().stFtpSettings.nTransferMode))
        FinishFile(false);
}

void FtpJob::TransferFinished()
{
    const QString cacheName = CacheName(m_trans_info.fileName, m_mac);
    const QString localCache = NormalizePath(m_trans_info.localDir + QLatin1Char('/') + cacheName);
    const QString localFinal = NormalizePath(m_trans_info.localDir + QLatin1Char('/') + m_trans_info.fileName);
    JOB_LOG(QStringLiteral("Transfer file %1 success.").arg(localCache));

    if (m_trans_info.cmdType != CT_DOWNLOAD) {
        Rename(cacheName, m_trans_info.fileName);
        return;
    }

    // The cache file must be complete on disk before it replaces anything;
    // one rename then swaps it in, so the old file is never lost first.
    bool written = m_file && m_file->flush();
    if (m_file) {
        m_file->close();
        written = written && m_file->error() == QFileDevice::NoError;
    }
    SpendFile();
    if (!written) {
        SetError(QStringLiteral("Writing local file %1 failed.").arg(localCache));
        JOB_LOG(ErrorText());
        FinishFile(false);
        return;
    }
    if (std::rename(QFile::encodeName(localCache).constData(), QFile::encodeName(localFinal).constData()) != 0) {
        SetError(QStringLiteral("Rename local file %1 to %2 failed: %3")
                     .arg(localCache, localFinal, QString::fromLocal8Bit(std::strerror(errno))));
        JOB_LOG(ErrorText());
        FinishFile(false);
        return;
    }
    FinishFile(true);
}
