#include "brov_base.h"

#include <safe_file.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>

namespace BROV {

HandlerLibrary::HandlerLibrary() = default;

HandlerLibrary::~HandlerLibrary()
{
    QMutexLocker lock(&libraryMutex());
    if (m_library && m_library->isLoaded())
        m_library->unload();
    m_library.reset();
}

QMutex& HandlerLibrary::libraryMutex()
{
    static QMutex mutex;
    return mutex;
}

QString HandlerLibrary::defaultPath()
{
    // Sessions load their handlers in threads of their own, side by side;
    // Qt's first applicationDirPath() fills its cache unguarded.
    static const QString path
        = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kHandlerLibraryName);
    return path;
}

bool HandlerLibrary::load(const QString& path)
{
    if (isLoaded())
        return true;
    QMutexLocker lock(&libraryMutex());
    m_library = std::make_unique<QLibrary>(path.isEmpty() ? defaultPath() : path);
    if (!m_library->load()) {
        m_error = QStringLiteral("cannot load the handler %1: %2").arg(m_library->fileName(), m_library->errorString());
        return false;
    }
    m_create = reinterpret_cast<BrovCreateFn>(m_library->resolve(kCreateSymbol));
    m_destroy = reinterpret_cast<BrovDestroyFn>(m_library->resolve(kDestroySymbol));
    if (!isLoaded()) {
        m_error = QStringLiteral("the handler %1 lacks create or destroy").arg(m_library->fileName());
        m_create = nullptr;
        m_destroy = nullptr;
        return false;
    }
    return true;
}

BrovBase::BrovBase(QObject* parent)
    : QObject(parent)
{ }

BrovBase::~BrovBase() = default;

QString BrovBase::getKey()
{
    return getParamInner(Inner::protocol) + QLatin1Char('-') + getParamInner(Inner::version);
}

QString BrovBase::getLastError()
{
    return getParamInner(Inner::errorStr);
}

bool BrovBase::clearParam()
{
    QMutexLocker lock(&m_mapMutex);
    m_params.clear();
    return true;
}

bool BrovBase::setParam(QString key, QString value)
{
    QMutexLocker lock(&m_mapMutex);
    m_params.insert(key, value);
    return true;
}

bool BrovBase::setParams(QMap<QString, QString> params)
{
    QMutexLocker lock(&m_mapMutex);
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        m_params.insert(it.key(), it.value());
    return true;
}

QString BrovBase::getParam(const QString& key, const QString& defaultValue)
{
    QMutexLocker lock(&m_mapMutex);
    const QString value = m_params.value(key);
    return value.isEmpty() ? defaultValue : value;
}

bool BrovBase::getParams(QMap<QString, QString>& out)
{
    QMutexLocker lock(&m_mapMutex);
    for (auto it = m_params.cbegin(); it != m_params.cend(); ++it)
        out.insert(it.key(), it.value());
    return true;
}

bool BrovBase::getParams(QStringList keys, QMap<QString, QString>& out)
{
    QMutexLocker lock(&m_mapMutex);
    bool all = true;
    for (const QString& key : keys) {
        auto it = m_params.constFind(key);
        if (it == m_params.cend())
            all = false;
        else
            out.insert(key, it.value());
    }
    return all;
}

bool BrovBase::process()
{
    return false;
}
bool BrovBase::pause()
{
    return false;
}
bool BrovBase::cancel()
{
    return false;
}
bool BrovBase::request()
{
    return false;
}
bool BrovBase::uploadRequest()
{
    return false;
}
bool BrovBase::downloadRequest()
{
    return false;
}
bool BrovBase::listRequest()
{
    return false;
}
bool BrovBase::createDirRequest()
{
    return false;
}
bool BrovBase::respond()
{
    return false;
}
bool BrovBase::uploadRespond()
{
    return false;
}
bool BrovBase::downloadRespond()
{
    return false;
}
bool BrovBase::listRespond()
{
    return false;
}
bool BrovBase::createDirRespond()
{
    return false;
}

bool BrovBase::setParamInner(QString key, QString value)
{
    QMutexLocker lock(&m_mapMutex);
    m_inner.insert(key, value);
    return true;
}

QString BrovBase::getParamInner(QString key, QString defaultValue)
{
    QMutexLocker lock(&m_mapMutex);
    const QString value = m_inner.value(key);
    return value.isEmpty() ? defaultValue : value;
}

QString BrovBase::getFileVerifyValue(QString& path, QString method)
{
    return fileVerifyValue(path, method);
}

QString BrovBase::generateTmpFilePath(QString& path)
{
    return tmpFilePathFor(path);
}

BrovSocket BrovBase::localSocket()
{
    const QString endPoint = getParam(Key::endPoint);
    const QLatin1String key = endPoint == Value::client ? Key::clientSocket
        : endPoint == Value::server                     ? Key::serverSocket
                                                        : QLatin1String();
    bool ok = false;
    const int socket = key.isEmpty() ? -1 : getParam(key, QStringLiteral("-1")).toInt(&ok);
    return ok ? socket : -1;
}

bool BrovBase::send(int type, const QString& text)
{
    return send(localSocket(), type, text);
}

bool BrovBase::recv(int type, QString& text)
{
    return recv(localSocket(), type, text);
}

void BrovBase::log(QString level, QString text)
{
    // One lock for every handler of the process: the server's connections
    // share one log file, and a line must not interleave with another.
    static QMutex fileMutex;
    const QString fileName = getParam(Key::logFile);
    if (fileName.isEmpty())
        return;
    // Names from peers are in the text: a control character must not forge a
    // line. Line breaks of the message itself continue it, indented.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& part : lines)
        part = printable(part);
    const QByteArray line = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
        + QStringLiteral(" [") + level + QStringLiteral("] ") + lines.join(QStringLiteral("\n\t")) + QLatin1Char('\n'))
                                .toUtf8();
    // Never through a link or into a fifo: what stands under the name that is
    // no plain file is replaced by one. The file stays open between lines
    // (a folder of small files logs a few lines per file).
    // Made once and never destroyed: a connection's thread may still log
    // while the process ends.
    static SafeFile::Appender* const file = new SafeFile::Appender();
    QMutexLocker lock(&fileMutex);
    file->append(fileName, line);
}

} // namespace BROV
