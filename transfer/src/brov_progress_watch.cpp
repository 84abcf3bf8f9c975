/*
 * Caps what the host is shown of a UDT task's progress, and runs one pass of the stall watch,
 * which compares each session's raw byte offset with the previous pass's and counts the passes in
 * which it stayed the same.
 */
#include "brov_progress_watch.h"

#include "brov_session_state.h"

void BrovCapUdtProgress(BrovProgress& progress)
{
    if (progress.nStatus == SS_FINISHED)
        return;
    // The cap works on whole percent, truncated: 1000 of 1000 gives 100 > 99, so the offset
    // becomes 990; 995 of 1000 gives 99 and stays.
    if (progress.nTotal != 0) {
        if (progress.nOffset * 100 / progress.nTotal > 99)
            progress.nOffset = progress.nTotal * 99 / 100;
    } else {
        progress.nOffset = 0;
        progress.nTotal = 100;
    }
}

BrovStallWatch::Result BrovStallWatch::Pass(const QMap<QString, Sample>& samples)
{
    Result result;
    // Known records come first. A session missing from this pass is dropped. A new task id or a
    // moved offset resets the count. An unchanged offset adds one pass.
    for (auto it = m_records.begin(); it != m_records.end();) {
        const auto sample = samples.constFind(it.key());
        if (sample == samples.cend()) {
            result.removed << it.key();
            it = m_records.erase(it);
            continue;
        }
        Record& record = it.value();
        if (record.taskId != sample->taskId) {
            // A new task: re-arm; the status keeps its old value.
            record.taskId = sample->taskId;
            record.direction = sample->direction;
            record.offset = sample->offset;
            record.count = 0;
        } else if (record.offset != sample->offset) {
            record.offset = sample->offset;
            record.count = 0;
        } else if (++record.count >= kStallPasses) {
            // Not reset: the stop is repeated every pass while nothing moves.
            result.stalled << it.key();
        }
        ++it;
    }
    // Sessions not yet recorded are adopted with count 0 after the first loop, so their first pass
    // never counts as unchanged.
    for (auto it = samples.cbegin(); it != samples.cend(); ++it) {
        if (m_records.contains(it.key()))
            continue;
        m_records.insert(it.key(), Record{it->taskId, it->direction, it->offset, it->status, 0});
        result.adopted << it.key();
    }
    return result;
}
