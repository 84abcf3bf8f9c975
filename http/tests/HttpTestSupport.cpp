/*
 * Helpers shared by the qor_http tests. They write the application's ini file, collect the
 * library's log lines under a mutex, and replace Qt's message handler, either to gather
 * thread-related warnings or to silence debug output. One more helper removes the proxy variables
 * from the environment.
 */
#include "HttpTestSupport.h"

#include "qor_http.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstdio>

bool writeAppIni(const QString& appDir, const QMap<QString, QString>& values)
{
    if (!QDir().mkpath(appDir + "/data"))
        return false;
    const QString path = appDir + "/data/qor_default.ini";
    // Removed first, so that keys from an earlier test do not survive into this file.
    QFile::remove(path);
    QSettings ini(path, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        ini.setValue(it.key(), it.value());
    ini.sync();
    // sync writes the file now, so status reports a failed write here instead of later.
    return ini.status() == QSettings::NoError;
}

LogCollector::LogCollector(qor_http* http)
{
    connect(http, &qor_http::sigWriteLog, this,
            [this](int, int level, QString text, const wchar_t*, int) {
                QMutexLocker lock(&m_lock);
                m_lines << QString::number(level) + " " + text;
            },
            Qt::DirectConnection);
}

QStringList LogCollector::lines() const
{
    QMutexLocker lock(&m_lock);
    return m_lines;
}

bool LogCollector::contains(const QString& text) const
{
    return count(text) > 0;
}

int LogCollector::count(const QString& text) const
{
    QMutexLocker lock(&m_lock);
    int n = 0;
    for (const QString& l : m_lines)
        if (l.contains(text))
            ++n;
    return n;
}

namespace {
QMutex g_warnLock;
QStringList g_threadWarnings;
QtMessageHandler g_previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (type != QtDebugMsg && type != QtInfoMsg
        && (msg.contains("thread", Qt::CaseInsensitive) || msg.startsWith("QObject"))) {
        QMutexLocker lock(&g_warnLock);
        g_threadWarnings << msg;
    }
    if (type == QtDebugMsg)
        return;   // the library's debug trace would drown the test output
    // Everything except debug messages goes on to the handler that was installed before, if there
    // was one.
    if (g_previous)
        g_previous(type, context, msg);
}
}  // namespace

void installThreadWarningGuard()
{
    // Keeps the handler it replaces so that handler() can forward to it.
    g_previous = qInstallMessageHandler(handler);
}

QStringList takeThreadWarnings()
{
    QMutexLocker lock(&g_warnLock);
    QStringList out = g_threadWarnings;
    g_threadWarnings.clear();
    return out;
}

void dropDebugMessages()
{
    // Replaces whatever handler was installed, including the thread-warning guard; nothing is
    // forwarded, and each non-debug text goes to standard error on its own line.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
}

void clearProxyEnvironment()
{
    // Lower- and upper-case spellings are both removed, so none of them remains in the test
    // process's environment.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}
