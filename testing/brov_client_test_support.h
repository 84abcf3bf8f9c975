#pragma once

// Small helpers shared by the transfer library's tests.

#include "brov_c.h"
#include "brov_types.h"

#include <brov_test_support.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTextStream>

namespace brovtest {

// A log4cpp property file that sends every level to logPath.
inline QString WriteLogProperties(const QTemporaryDir& dir, const QString& logPath)
{
    return BrovTest::writeLogProperties(dir.path(), logPath);
}

inline QString ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}

inline QByteArray ReadAllBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

inline bool WriteFile(const QString& path, const QByteArray& data)
{
    return BrovTest::writeFile(path, data);
}

inline BrovTransTask MakeTask(
    BROVCMDTYPE type, const QString& name, const QString& source = QString(), const QString& target = QString())
{
    BrovTransTask task;
    task.eType = type;
    task.strFileName = name;
    task.strSourcePath = source;
    task.strTargetPath = target;
    task.stConfig.strId = QStringLiteral("cfg");
    task.stConfig.strUserPath = QStringLiteral("/user");
    return task;
}

} // namespace brovtest

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <brov_test_support.h>

namespace brovtest {

// tools/brov_server as a child process on 127.0.0.1 with the application
// "render" in the folder "farm", on a free port unless one is given (a
// restart reuses the port it had).
class ServerProcess : public BrovTest::ServerProcess
{
public:
    bool Start(const QString& mount, const QStringList& extra = {}, quint16 port = 0)
    {
        return start(QStringList{"--address", "127.0.0.1", "--mount", mount, "--app", "render:farm"} + extra, port);
    }
    void Stop() { stop(); }
    void Kill() { kill(); }
    // Every line the server has printed so far.
    QStringList Lines() { return output().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

inline QByteArray RandomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    for (int i = size / 4 * 4; i < size; ++i)
        data[i] = char(generator.generate());
    return data;
}

// The host side: dispatches what the client announces and records the rest.
class TestHost : public QObject
{
public:
    explicit TestHost(const QString& logConfig)
        : client(logConfig)
    {
        connect(&client, &BrovClient::SigCreate, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
            // Copied one by one: the list's nodes are shared with the
            // client thread's copy, which it may be dropping meanwhile.
            for (const BrovTransTask& task : qAsConst(tasks))
                created << task;
            client.DispatchTransTask(tasks, type);
        });
        connect(&client, &BrovClient::SigFinish, this, [this](BrovTransTask t) { finished << t; });
        connect(&client, &BrovClient::SigFailure, this, [this](BrovTransTask t) { failed << t; });
        connect(&client, &BrovClient::SigRetrans, this, [this](BrovTransTask t) { retried << t; });
        connect(&client, &BrovClient::SigTaskProgress, this,
            [this](BrovTransTask t, BrovProgress p) { progress << qMakePair(t, p); });
        connect(&client, &BrovClient::SigTotalRate, this,
            [this](double rate, BROVCMDTYPE type) { totalRates << qMakePair(int(type), rate); });
        connect(&client, &BrovClient::SigServerAway, this,
            [this](QString server, QString reason) { outages << "away " + server + ": " + reason; });
        connect(&client, &BrovClient::SigServerBack, this, [this](QString server, qint64) { outages << "back " + server; });
    }

    qint64 MaxOffset(qint64 id) const
    {
        qint64 best = -1;
        for (const auto& entry : progress) {
            if (entry.first.nId == id)
                best = qMax(best, entry.second.nOffset);
        }
        return best;
    }

    // The tries a task had: its first, and one more for each retry.
    int Tries(qint64 id) const
    {
        int tries = 1;
        for (const BrovTransTask& t : retried)
            tries += t.nId == id ? 1 : 0;
        return tries;
    }

    // The last finished task of that file name, or an empty task.
    BrovTransTask Finished(const QString& name) const
    {
        for (int i = finished.size() - 1; i >= 0; --i) {
            if (finished[i].strFileName == name)
                return finished[i];
        }
        return BrovTransTask();
    }

    BrovClient client;
    QList<BrovTransTask> created;
    QList<BrovTransTask> finished;
    QList<BrovTransTask> failed;
    QList<BrovTransTask> retried;
    QList<QPair<BrovTransTask, BrovProgress>> progress;
    QList<QPair<int, double>> totalRates;
    QStringList outages; // "away SERVER: REASON", "back SERVER", in order
};

} // namespace brovtest
