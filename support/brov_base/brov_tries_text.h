#pragma once

// A task's tries left as a user or a log is shown them: a count near the
// top of qint64 is the unlimited setting (it saturates there), not a number
// anyone gave.

#include <QString>

#include <limits>

inline bool BrovTriesUnlimited(qint64 left)
{
    return left > std::numeric_limits<qint64>::max() / 2;
}

inline QString BrovTriesText(qint64 left)
{
    return BrovTriesUnlimited(left) ? QStringLiteral("unlimited") : QString::number(left);
}
