#pragma once

#include "brov_session_state.h"
#include "brov_types.h"

#include <QString>

#include <algorithm>

// The note of a finished file's last progress record, the same for every
// session of this build (UDT, FTP, Aspera): skipped, resumed (the run began
// at byte resumedAt of the file, held by its target already), or none (the
// whole file moved).
inline QString FinishedNote(bool skipped, qint64 resumedAt)
{
    if (skipped)
        return QLatin1String(kSkippedNote);
    return resumedAt > 0 ? BrovResumedNote(resumedAt) : QString();
}

// The note of a failed try's last progress record: where its bytes began,
// when it moved any (reached beyond beganAt; -1: it never got that far).
inline QString FailedTryNote(qint64 beganAt, qint64 reached)
{
    return beganAt >= 0 && reached > beganAt ? BrovResumedNote(beganAt) : QString();
}

// A run's tries, one rule for every session: a failed try that moved bytes
// lowers where the run began; the finished file's note is then of the whole
// run, so that a host counts every byte the run moved, not the last try's.
inline void FoldFailedTry(BrovTransTask& task, const QString& failedNote)
{
    const qint64 began = BrovResumedAt(failedNote);
    if (began < 0)
        return;
    task.nRunBeganAt = task.nRunBeganAt < 0 ? began : std::min(task.nRunBeganAt, began);
}

inline QString RunNote(const BrovTransTask& task, const QString& finishedNote)
{
    if (task.nRunBeganAt < 0)
        return finishedNote;
    // A try that found the target whole after an earlier one moved its
    // bytes: the run moved them.
    const qint64 last = finishedNote == QLatin1String(kSkippedNote) ? task.nRunBeganAt
                                                                      : std::max<qint64>(0, BrovResumedAt(finishedNote));
    return FinishedNote(false, std::min(task.nRunBeganAt, last));
}
