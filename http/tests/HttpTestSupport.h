#pragma once

// Shared pieces of the qor_http tests: an application folder with its
// qor_default.ini, a collector of log lines, and a guard that fails a test
// on Qt's cross-thread warnings.

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class qor_http;

// Writes <dir>/data/qor_default.ini with the given "group/key" values.
bool writeAppIni(const QString& appDir, const QMap<QString, QString>& values);

class LogCollector : public QObject {
public:
    explicit LogCollector(qor_http* http);
    QStringList lines() const;
    bool contains(const QString& text) const;
    int count(const QString& text) const;

private:
    mutable QMutex m_lock;
    QStringList m_lines;
};

// Installs a message handler that keeps Qt's warnings about objects used
// from the wrong thread; takeThreadWarnings() returns and clears them.
void installThreadWarningGuard();
QStringList takeThreadWarnings();

void clearProxyEnvironment();

// Qt's debug messages (the library's trace) are dropped, the rest goes to
// standard error: for benchmarks, whose output is their figures.
void dropDebugMessages();
