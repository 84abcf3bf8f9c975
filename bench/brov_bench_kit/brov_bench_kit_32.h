#pragma once

// The benchmark kit for the 32-bit brov_c: its record fields, then the kit.

#include "brov_c.h"

#include <QString>

inline int BenchProgressStatus(const BrovProgress& progress)
{
    return progress.nStatus;
}
inline qint64 BenchProgressDone(const BrovProgress& progress)
{
    return progress.nOffset;
}
inline QString BenchFailure(const BrovTransTask& task)
{
    return task.strError;
}

#include "brov_bench_kit.h"
