#pragma once

// The bytes one file's run moved over all its tries, for a summary and its
// rate, one rule for both builds and every method. A try broken off after
// moving bytes is kept on the task (it began at byte began of the file and
// got to reached); the next try that begins settles it: one that goes on
// from further than it began (a resume) shows what the target kept of it,
// one that begins again at or before that point (a restart: replaced, or a
// source that changed) had those bytes thrown away, and they moved all the
// same. Task: a transfer task with the fields nEarlierMoved, nBrokenBegan
// and nBrokenReached (-1: no broken try waits to be settled).

#include <QtGlobal>

namespace BROV {

template <class Task>
void SettleBrokenTry(Task& task, qint64 nextBegan)
{
    if (task.nBrokenBegan < 0)
        return;
    task.nEarlierMoved += nextBegan > task.nBrokenBegan ? nextBegan - task.nBrokenBegan
                                                        : task.nBrokenReached - task.nBrokenBegan;
    task.nBrokenBegan = -1;
    task.nBrokenReached = -1;
}

// A try that failed: began at byte began, reached byte reached (-1 when it
// never got to its bytes).
template <class Task>
void NoteBrokenTry(Task& task, qint64 began, qint64 reached)
{
    if (began < 0 || reached <= began)
        return;
    SettleBrokenTry(task, began);
    task.nBrokenBegan = began;
    task.nBrokenReached = reached;
}

// The file finished, its last try beginning at byte began of total bytes
// (total: found whole, nothing moved): the run's bytes, or -1 when no
// earlier try moved any (the last try's own figure is the run's).
template <class Task>
qint64 RunMoved(Task& task, qint64 began, qint64 total)
{
    SettleBrokenTry(task, began);
    if (task.nEarlierMoved <= 0)
        return -1;
    return task.nEarlierMoved + qMax<qint64>(0, total - began);
}

} // namespace BROV
