#include "qor_types.h"
#include "proxy_env_qt.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

QMutex g_rootMutex;
// QSettings shares one parsed copy of a file between threads; reading it
// through one lock keeps the shared copy out of concurrent reloads.
QMutex g_settingsMutex;
QString g_rootOverride;

QString withoutTrailingSeparator(const QString& path)
{
    QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    return clean;
}

}  // namespace

// --- qor_types --------------------------------------------------------------

QString qor_types::getValue(const QString& key, const QString& iniPath)
{
    if (iniPath.isEmpty() || !QFileInfo(iniPath).isFile())
        return QString();
    QMutexLocker lock(&g_settingsMutex);
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    const QVariant value = settings.value(key);
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

QString qor_types::AppLocalRootPath()
{
    {
        QMutexLocker lock(&g_rootMutex);
        if (!g_rootOverride.isEmpty())
            return g_rootOverride;
    }
    const QString env = qEnvironmentVariable("QOR_LOCAL_ROOT");
    if (!env.isEmpty())
        return withoutTrailingSeparator(env);
    return withoutTrailingSeparator(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/qor_render_farm"));
}

void qor_types::SetAppLocalRootPathForTest(const QString& path)
{
    QMutexLocker lock(&g_rootMutex);
    g_rootOverride = path.isEmpty() ? QString() : withoutTrailingSeparator(path);
}

void qor_types::registerMetaTypes()
{
    qRegisterMetaType<qor_scene_types::IntranetScene>("qor_scene_types::IntranetScene");
    qRegisterMetaType<qor_scene_types::Scene>("qor_scene_types::Scene");
    qRegisterMetaType<QList<qor_scene_types::Scene>>("QList<qor_scene_types::Scene>");
    qRegisterMetaType<qor_general_types::WebInfo>("qor_general_types::WebInfo");
    qRegisterMetaType<QList<qor_general_types::WebInfo>>("QList<qor_general_types::WebInfo>");
    qRegisterMetaType<qor_general_types::SubCenter>("qor_general_types::SubCenter");
    qRegisterMetaType<qor_general_types::AuthSet::LoginInfo>(
        "qor_general_types::AuthSet::LoginInfo");
    qRegisterMetaType<qor_general_types::IntranetUserInfo>("qor_general_types::IntranetUserInfo");
    qRegisterMetaType<qor_general_types::GeneralSet>("qor_general_types::GeneralSet");
}

// --- NetworkAccManangerSingleC ----------------------------------------------

NetworkAccManangerSingleC::NetworkAccManangerSingleC() = default;

NetworkAccManangerSingleC* NetworkAccManangerSingleC::getInstance()
{
    // Never destroyed: callers may still hold it while statics go away.
    static NetworkAccManangerSingleC* instance = [] {
        auto* holder = new NetworkAccManangerSingleC;
        if (QCoreApplication* app = QCoreApplication::instance())
            holder->moveToThread(app->thread());
        return holder;
    }();
    return instance;
}

namespace {

// The shared manager ends with the application object: its HTTP thread
// must not run on into the process's exit, where OpenSSL's and Qt's own
// statics go away under a request still on its way.
void endSharedManager()
{
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
}

}  // namespace

QNetworkAccessManager* NetworkAccManangerSingleC::getNetworkAccessManager()
{
    QMutexLocker lock(&m_mutex);
    if (!m_manager) {
        if (!m_endsWithApplication) {
            qAddPostRoutine(endSharedManager);
            m_endsWithApplication = true;
        }
        auto* manager = new QNetworkAccessManager;
        // Every request goes where the environment's proxy says, asked
        // again at each request (the same reader as the downloads').
        manager->setProxyFactory(new proxy_env::EnvironmentProxyFactory);
        QCoreApplication* app = QCoreApplication::instance();
        if (app && manager->thread() != app->thread())
            manager->moveToThread(app->thread());
        m_manager = manager;
    }
    return m_manager.data();
}

void NetworkAccManangerSingleC::resetNetworkAccessManager()
{
    QNetworkAccessManager* manager = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        manager = m_manager.data();
        m_manager.clear();
    }
    if (!manager)
        return;
    if (manager->thread() == QThread::currentThread())
        delete manager;
    else
        manager->deleteLater();
}

// --- qor_localserver --------------------------------------------------------

namespace {

// A folder of this user's alone: not a link, mode 0700.
bool userOwnFolder(const QByteArray& path, uid_t user)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
}

// The user's runtime folder as Qt documents it: XDG_RUNTIME_DIR, checked by
// Qt. Without the variable (cron, ssh) Qt warns at each call: the folder a
// login session keeps, /run/user/<uid>, is taken instead, so such a sender
// meets the channel of the user's session; without one, the folder Qt would
// make, <temporary folder>/runtime-<user>, made and checked as Qt does it.
// Empty when no folder of the user's alone is found.
QString runtimeFolder()
{
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const uid_t user = ::geteuid();
    const QByteArray session = "/run/user/" + QByteArray::number(user);
    if (userOwnFolder(session, user))
        return QFile::decodeName(session);
    QByteArray name = QByteArray::number(user);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        name = found->pw_name;
    const QByteArray fallback = QFile::encodeName(QDir::tempPath()) + "/runtime-" + name;
    if (::mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    return userOwnFolder(fallback, user) ? QFile::decodeName(fallback) : QString();
}

}  // namespace

qor_localserver::qor_localserver(QObject* parent) : QObject(parent) {}

qor_localserver::~qor_localserver() = default;

QString qor_localserver::socketPath(const QString& name, const QString& installation)
{
    QString dir = runtimeFolder();
    if (dir.isEmpty())
        dir = QDir::tempPath();
    // A tag, not the folder itself: a socket's path is short (108 bytes).
    const QString folder = installation.isEmpty() ? QCoreApplication::applicationDirPath() : installation;
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QByteArray tag = QCryptographicHash::hash(QFile::encodeName(canonical.isEmpty() ? folder : canonical),
                                                    QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    return dir + QLatin1Char('/') + name + QLatin1Char('.') + QString::fromLatin1(tag);
}

int qor_localserver::initial(const QString& name)
{
    if (m_server || name.isEmpty())
        return -1;
    const QString path = socketPath(name);

    // A server that answers owns the name; a socket file nobody answers on
    // is what a crashed server left behind.
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            return -1;
        }
    }
    QLocalServer::removeServer(path);

    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        delete m_server;
        m_server = nullptr;
        return -1;
    }
    connect(m_server, &QLocalServer::newConnection, this, &qor_localserver::onNewConnection);
    return 0;
}

void qor_localserver::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection())
        adopt(socket);
}

bool qor_localserver::adopt(QLocalSocket* socket)
{
    // Only processes of our own user may hand us work.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        socket->abort();
        socket->deleteLater();
        return false;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0)
        onReadyRead(socket);
    return true;
}

void qor_localserver::stopAndDrain(int waitMs)
{
    if (!m_server)
        return;
    QDeadlineTimer deadline(waitMs);
    const int listener = int(m_server->socketDescriptor());
    // Shut for reading, a listening socket refuses every later connect
    // (under the same lock the system queues them with), and keeps those
    // queued before: they are taken here, none is left in the queue.
    if (listener >= 0 && ::shutdown(listener, SHUT_RD) == 0) {
        onNewConnection();
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0 && errno == EINTR)
                continue;
            if (fd < 0)
                break;
            auto* socket = new QLocalSocket(m_server);
            if (!socket->setSocketDescriptor(fd))
                delete socket;   // closes fd
            else
                adopt(socket);
        }
    }
    const QList<QLocalSocket*> sockets = m_server->findChildren<QLocalSocket*>(QString(), Qt::FindDirectChildrenOnly);
    m_server->close();   // the socket file goes
    // Each connection read to its end (the sender has closed it), or for as
    // long as the time allows; then shut for reading, so that what its
    // sender writes later fails there (EPIPE) while what it wrote before is
    // read. What came whole is taken.
    for (QLocalSocket* socket : sockets) {
        while (socket->state() == QLocalSocket::ConnectedState && !deadline.hasExpired()
               && socket->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
        }
        if (socket->state() == QLocalSocket::ConnectedState
            && ::shutdown(int(socket->socketDescriptor()), SHUT_RD) == 0) {
            while (socket->state() == QLocalSocket::ConnectedState && socket->waitForReadyRead(1000)) {
            }
        }
        onReadyRead(socket);
    }
}

void qor_localserver::onReadyRead(QLocalSocket* socket)
{
    while (socket->canReadLine()) {
        QByteArray line = socket->readLine(kMaxLine + 1);
        if (!line.endsWith('\n')) {
            socket->abort();
            return;
        }
        line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        emit sigGetMsgFromClient(QJsonDocument::fromJson(line));
    }
    if (socket->bytesAvailable() > kMaxLine)
        socket->abort();
}
