#pragma once

#include "brov_session_state.h"
#include "brov_types.h"

#include <brov_run_bytes.h>

#include <QString>
#include <QStringList>

#include <algorithm>

// The note of a finished file's last progress record, the same for every
// session of this build (UDT, FTP, Aspera): skipped, resumed (the try began
// at byte resumedAt of the file, held by its target already), or none (the
// whole file moved).
inline QString FinishedNote(bool skipped, qint64 resumedAt)
{
    if (skipped)
        return QLatin1String(kSkippedNote);
    return resumedAt > 0 ? BrovResumedNote(resumedAt) : QString();
}

// The note of a failed try's last progress record: the span of the file its
// bytes covered, when it moved any (reached beyond beganAt; beganAt -1: it
// never got that far).
inline QString FailedTryNote(qint64 beganAt, qint64 reached)
{
    return beganAt >= 0 && reached > beganAt ? QStringLiteral("moved bytes %1 to %2").arg(beganAt).arg(reached)
                                             : QString();
}

// The dispatcher's side, one rule for every session: a failed try's span
// stays with the task...
inline void FoldFailedTry(BrovTransTask& task, const QString& failedNote)
{
    static const QLatin1String prefix("moved bytes ");
    if (!failedNote.startsWith(prefix))
        return;
    const QStringList parts = failedNote.mid(prefix.size()).split(QLatin1String(" to "));
    bool beganOk = false;
    bool reachedOk = false;
    const qint64 began = parts.value(0).toLongLong(&beganOk);
    const qint64 reached = parts.value(1).toLongLong(&reachedOk);
    if (parts.size() == 2 && beganOk && reachedOk)
        BROV::NoteBrokenTry(task, began, reached);
}

// ...and the finished file's note is of the whole run when earlier tries
// moved bytes, so that a host counts every byte the run moved.
inline QString RunNote(BrovTransTask& task, const QString& finishedNote)
{
    const bool skipped = finishedNote == QLatin1String(kSkippedNote);
    const qint64 began = skipped ? task.nTotalSize : std::max<qint64>(0, BrovResumedAt(finishedNote));
    const qint64 moved = BROV::RunMoved(task, began, task.nTotalSize);
    return moved < 0 ? finishedNote : BrovRunMovedNote(moved);
}
