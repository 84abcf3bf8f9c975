#pragma once

#include "brov_session_state.h"
#include "brov_types.h"

#include <QString>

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
