#pragma once

#include <QtGlobal>

#include <initializer_list>
#include <limits>

// The status word of every transfer session (UDT, Aspera, FTP; the pooled
// requests and the 64-bit build's requests too), in one set of names. The
// status bits reach callers through BrovProgress::nStatus and the task's
// nStatus, so they keep their numbers; the flags (high bits, a word of their
// own) stay inside the UDT session. No session spells a bit as a number: it
// names it here.
enum BrovSessionState : int {
    SS_BEGUN = 0x1, // handshake begun; a task taken (then the whole word)
    SS_AWAITING_ACK = 0x2, // handshake answer awaited
    SS_HANDED_OVER = 0x4, // the task went to the mover (handler, or the FTP job's first progress)
    SS_PAUSE = 0x10, // pause asked for
    SS_PAUSE_ALL = 0x20, // pause-all mark (an intake batch's; no session of this build sets it)
    SS_PAUSE_REPORTED = 0x20, // the 64-bit build's request: its pause end went out (with SS_FINISHED)
    SS_CANCEL = 0x40, // cancel asked for (also an intake batch's cancel-all mark)
    SS_FINISHED = 0x1000, // the task finished
    SS_FAILED_CODE = 0x2000, // a failed task: its progress code (the whole word of FTP and Aspera sessions)
    SS_FAILED = 0x2100, // the task failed (0x2000 with 0x100; the UDT session's word)
    SS_SOURCE_CHANGED = 0x200, // a task's word only: its last try saw its source change (below)

    SF_RUNNING = 0x10000, // handshake done; the tick takes tasks
    SF_TASK_IN_PROGRESS = 0x20000, // a task is with the handler
    SF_METHOD_SWITCHED = 0x40000, // the task's method changed: end after it
    SF_THREAD_STOPPED = 0x80000, // the dispatcher stopped this session
    SF_FIRST_TRY = 0x100000, // the current task was never taken before
    SF_WORKER_ACTIVE = 0x200000, // the worker runs tasks: the tick takes none
    SF_ENDING = 0x400000, // asked the dispatcher to remove it: takes no task any more
};

// The note of a finished file's last progress record (BrovProgress::strNote)
// when its target held it already and nothing moved; every session (UDT,
// FTP, Aspera) gives it, so that a host counts it as skipped whatever the
// method.
inline constexpr char kSkippedNote[] = "skipped, exists";

// The progress code of a status word: its first bit in this order, or 0.
inline int BrovStatusCode(int word)
{
    for (const int bit : {SS_FINISHED, SS_PAUSE_ALL, SS_PAUSE, SS_CANCEL, SS_HANDED_OVER, SS_BEGUN, SS_AWAITING_ACK}) {
        if (word & bit)
            return bit;
    }
    return 0;
}

// A try whose source changed while it was read (the local file an upload
// sends, or the remote file a download fetches, differed at the end from
// the start) fails naming the change, and its session marks the task: the
// mark travels in the task's own status word (nStatus; the 64-bit build's
// initStatus) through the queues, the retries and the host. The next try,
// by whatever method or session (a method switch included), sends from
// zero: it runs as a replacing try (bReplace), which no method resumes, so
// none of the changed try's partial data (the server's temporary file, an
// FTP cache file, a download's own) is joined to it. The FASP kit drops its
// partial file itself when it sees the change. The try that takes the mark
// clears it: its own partial data, of the source as it found it, may be
// resumed as usual. Every session takes and ends its tries through these.
//
//   take:  replace = config's bReplace || TakeStartOver(task's word)
//   end:   EndTry(task's word, the try saw its source change)
inline bool TakeStartOver(int& taskStatus)
{
    const bool startOver = (taskStatus & SS_SOURCE_CHANGED) != 0;
    taskStatus &= ~SS_SOURCE_CHANGED;
    return startOver;
}

inline void EndTry(int& taskStatus, bool sourceChanged)
{
    if (sourceChanged)
        taskStatus |= SS_SOURCE_CHANGED;
    else
        taskStatus &= ~SS_SOURCE_CHANGED;
}

// A session stopped by the dispatcher for a reason of its own (a lower
// limit, giving way, shutdown) fails its task for no fault of the task: the
// try is given back before the failure is reported, so the retry that
// follows costs nothing. The count saturates: an unlimited task stays
// unlimited. The stall watch's stop gives nothing back.
inline void GiveTryBack(qint64& retryNum)
{
    if (retryNum < std::numeric_limits<qint64>::max())
        ++retryNum;
}
