#pragma once

// The one failure model of the transfer road: what a failed try means for
// its task, for every method (UDT, FTP, FASP) and both builds (the pooled
// requests too).
//
// The place that meets a failure names it by a failure code (BROV::Failure
// in brov_base.h: a refusal of the transfer server, a local errno, an FTP
// reply, a text of the FASP kit, a lost connection, a time-out); the table
// in brov_failure.cpp gives each code its class, and the class travels
// beside the failure's text to the dispatcher, whose retry path reads the
// class alone:
//
//   Final         the task fails at once with its reason, whatever tries it
//                 has left: nothing changes at a retry (a missing source or
//                 target, a refused name, access or key, no space)
//   Transient     a try is spent (a lost connection, a time-out, a busy
//                 server, the stall watch's stop)
//   StaleSession  the session's idle connection was gone (the server
//                 closed or forgot it): the task goes back to the front of
//                 its queue, no try spent, and a new session connects; a
//                 task sent back this way twice counts its next such failure
//                 as Transient
//   Held          another transfer writes the same file (the server's
//                 FileBusy, a held partial or cache file): waited out, no
//                 try spent, for about two minutes from the first refusal,
//                 then Transient
//   Unknown       a code the table does not know: a try is spent, as for
//                 Transient, but the same failure of the same task again
//                 with no byte moved is final after kUnknownTries tries,
//                 whatever tries the settings give (UnknownRepeats)
//   Unreachable   the server went away under the try (the connection
//                 broke, the peer fell silent, the task's first message
//                 went unanswered on a fresh connection): an outage of the
//                 server (brov_outage.h), which costs the task one try,
//                 drops the server's idle sessions and waits for it
//
// A code seen for the first time is one row of the table.

#include <QString>

enum class BrovFailureClass : int {
    Transient = 0,
    Final = 1,
    StaleSession = 2,
    Held = 3,
    Unknown = 4,
    Unreachable = 5,
};

namespace BrovFailure {

// The class of a failure code. sessionSatIdle: the task was the first to
// use its session's connection after it sat idle (1 s or more since the
// connection last proved alive); a failure of the connection itself in the
// task's first exchange then means that the session went stale.
BrovFailureClass ClassOf(const QString& code, bool sessionSatIdle = false);
// The code of a FASP kit's error text (the kit names its failures by text).
QString FaspKit(const QString& text);
// "final", "transient", "stale session", "held", "unknown" or "unreachable",
// for log lines.
QString Name(BrovFailureClass failure);

// How often a task may fail the same unknown way, no byte moved between.
constexpr int kUnknownTries = 3;

// One task's run of the same unknown failure; kept by the dispatcher beside
// the task's other try records, from its first Unknown failure until any
// other end of a try.
struct UnknownRepeats
{
    QString reason; // the failure's text ("" where the build keeps none)
    qint64 moved = -1; // the task's offset at that failure
    int count = 0;

    // Counts a failure of class Unknown with its text and the offset the
    // try reached; true when the task is to fail for good.
    bool GiveUp(const QString& text, qint64 offset);
    // The text of a task failed so: says that it gave up and why.
    static QString GaveUp(const QString& text);
};

// How long a connection may sit unused before a task on it is its first use
// after an idle spell (see ClassOf).
constexpr int kIdleMs = 1000;
// A held file (one whose hold a dead client's connection keeps on the server
// lasts until the server sees the end of it, some 45 s) is waited for this
// long from the first refusal, not taken again for kHeldPauseMs after each.
constexpr int kHeldWaitMs = 120000;
constexpr int kHeldPauseMs = 3000;
// A task sent back this often for a stale session counts the next as a try.
constexpr int kStaleReturns = 2;

} // namespace BrovFailure
