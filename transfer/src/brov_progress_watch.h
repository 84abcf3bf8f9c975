#pragma once

// Pieces of the dispatcher's progress monitor that need no session: the cap
// applied to what the host is shown of a UDT transfer, and the stall watch.

#include "brov_types.h"

#include <QMap>
#include <QString>
#include <QStringList>

// A UDT task is shown at 99% at most until its session reports it finished
// (SS_FINISHED), and a task without a known total as 0 of 100.
void BrovCapUdtProgress(BrovProgress& progress);

// Counts, per session, the passes in which its task made no progress. It
// follows the session's own byte counter, never the capped figure, so a
// healthy transfer held at 99% on screen is not taken for a stall.
class BrovStallWatch
{
public:
    static constexpr int kStallPasses = 90; // 180 s of 2 s passes
    // What a try the watch stopped fails with (a spent try, Failure::stalled).
    static QString StallReason() { return QStringLiteral("no progress for 180 s"); }

    struct Sample
    {
        qint64 taskId = -1;
        BROVCMDTYPE direction = CT_NONE;
        qint64 offset = 0; // raw bytes done
        int status = 0;
    };
    struct Result
    {
        QStringList removed; // sessions without a task in progress any more
        QStringList adopted; // sessions watched from this pass on
        QStringList stalled; // sessions at or past the limit, to be stopped
    };

    // One pass over the sessions that have a task in progress now.
    Result Pass(const QMap<QString, Sample>& samples);

    // The record of a session: its direction, status and unchanged passes.
    BROVCMDTYPE Direction(const QString& sessionId) const { return m_records.value(sessionId).direction; }
    int Status(const QString& sessionId) const { return m_records.value(sessionId).status; }
    int Count(const QString& sessionId) const { return m_records.value(sessionId).count; }

private:
    struct Record
    {
        qint64 taskId = -1;
        BROVCMDTYPE direction = CT_NONE;
        qint64 offset = 0;
        int status = 0;
        int count = 0;
    };
    QMap<QString, Record> m_records;
};
