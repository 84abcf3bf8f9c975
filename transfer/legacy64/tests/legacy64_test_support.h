/*
 * Gives the 64-bit build's tests file helpers, a task builder and Host. Host owns a BrovClient and
 * appends each signal it reports to a list that the tests poll with QTRY macros. By default Host
 * passes every created batch straight back to DispatchTransTask, so a build both announces its
 * tasks and runs them. With dispatchCreated false, a test sees only what was announced and
 * dispatches by hand if it wants to.
 */
#pragma once

// Helpers of the 64-bit build's tests. Host records signals through queued
// connections: signals emitted in the intake thread reach it safely.

#include "brov_c.h"
#include "brov_types.h"

#include <brov_test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

namespace l64test {

// A log4cpp property file that sends every level to logPath.
inline QString WriteLogProperties(const QString& folder, const QString& logPath)
{
    return BrovTest::writeLogProperties(folder, logPath);
}

// Returns an empty string when the file cannot be opened, so a log that was never written reads as
// one holding no lines.
inline QString ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

inline bool WriteFile(const QString& path, const QByteArray& data)
{
    return BrovTest::writeFile(path, data);
}

// Records what the client reports; dispatches what it creates when asked.
class Host : public QObject
{
public:
    // dispatchCreated is captured by value in the SigCreate handler, so it holds for the Host's
    // whole life.
    Host(bool auth, const QString& logConfig, bool dispatchCreated = true)
        : client(auth, logConfig)
    {
        connect(
            &client, &BrovClient::SigCreate, this, [this, dispatchCreated](QList<BrovTransTask> t, BROVCMDTYPE type) {
                // The type is stored as int so that tests compare it with int(CT_...).
                created << qMakePair(int(type), t);
                // The created batch goes back to the client as it was announced, with the same
                // type, so its tasks enter the queues.
                if (dispatchCreated)
                    client.DispatchTransTask(t, type);
            });
        connect(&client, &BrovClient::SigExistTasks, this, [this](QList<BrovTransTask> t) { existing << t; });
        connect(
            &client, &BrovClient::SigFinish, this, [this](BrovTransTask t) { finished << t; }, Qt::QueuedConnection);
        connect(
            &client, &BrovClient::SigFailure, this, [this](BrovTransTask t) { failed << t; }, Qt::QueuedConnection);
        connect(
            &client, &BrovClient::SigRetrans, this, [this](BrovTransTask t) { retried << t; }, Qt::QueuedConnection);
        connect(&client, &BrovClient::SigCancelEnd, this,
            [this](QList<BrovTransTask> t, BROVCMDTYPE, bool ok) { cancelEnds << qMakePair(ok, t); });
        connect(&client, &BrovClient::SigPauseEnd, this,
            [this](QList<BrovTransTask> t, BROVCMDTYPE, bool ok) { pauseEnds << qMakePair(ok, t); });
    }

    BrovClient client;
    QList<QPair<int, QList<BrovTransTask>>> created;
    QList<QList<BrovTransTask>> existing;
    QList<BrovTransTask> finished;
    QList<BrovTransTask> failed;
    QList<BrovTransTask> retried;
    QList<QPair<bool, QList<BrovTransTask>>> cancelEnds;
    QList<QPair<bool, QList<BrovTransTask>>> pauseEnds;
};

// Fills only the type, name, paths, a config Id and a non-empty UserPath. Tests clear UserPath to
// make a task wait for ActivateUnreadyTasks, and they set any other config field themselves.
inline BrovTransTask MakeTask(BROVCMDTYPE type, const QString& name, const QString& source, const QString& target)
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = source;
    task.strTargetPath = target;
    task.config.Id = QStringLiteral("cfg");
    task.config.UserPath = QStringLiteral("/user");
    return task;
}

} // namespace l64test
