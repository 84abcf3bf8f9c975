#pragma once

// The outages of the servers a dispatcher serves: one record per server,
// for every method of this build, and for the UDT requests of the 64-bit
// build (whose start is its request's). A server that cannot be reached (a session's start
// fails on its connection, handshake or log-in while no other session of
// it is up), or whose connection breaks mid-transfer
// (BrovFailureClass::Unreachable), is in an outage: one event, whatever the
// number of sessions, files and passes it meets.
//
//   the first trouble (a lost try, a failed start)
//                              -> the outage begins: its start time
//   a try ends in the outage (lost, or waiting as a start fails)
//     its first in the outage (or kTryPeriodMs since its last)
//                              -> it spends a try (Charge: true)
//     otherwise                -> back to its queue, no try spent
//   a start made in it         -> no other start for the server until
//                                 it ends (not doubled up)
//   a start fails              -> the server is away (told once); the
//                                 next start comes at the first stated
//                                 time after it, counted from the
//                                 outage's start: 1, 2, 4 and 8 passes
//                                 in, then every kMaxWaitPasses (so 5,
//                                 10, 20 and 40 s, then 100, 160 s ...),
//                                 whatever each failed start took (its
//                                 connect time-out, a handshake that
//                                 hung): a stated time a start was under
//                                 way at is not made up for
//   a session of it comes up   -> the outage ends (told back, if it was
//                                 told away); the server was reached
//   a start refused in a way   -> no outage (the server is up); only its
//   the table does not know       next start waits as after a failed one
//   a start ends otherwise     -> the next may come at its stated time
//   (a refused log-in)
//
// A server never reached in this run is no outage but a wrong address or a
// server down from the start: each failed start spends a try of every task
// waiting for it (Charge: always true), with the same waits between starts,
// so its tasks end after their tries rather than one try per 10 minutes;
// and the same failed start of a task kUnknownTries times is final, however
// many tries it has (the dispatchers ask Reached). But none of its tasks is
// given up before it has been tried for the longest wait (MayGiveUp: a
// minute at the shipped passes): a server still restarting as the run
// begins is waited out, as an outage is.
//
// A server is named by its method and its host and port (Name); the
// dispatcher names each, this record only keeps them. Thread-safe: every
// call takes the record's own lock, and nothing else. Its times come from
// one monotonic clock (a test may give its own).

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <functional>

class BrovOutages
{
public:
    // Milliseconds on a monotonic clock.
    using Clock = std::function<qint64()>;
    // passMs: the scheduling pass, the unit of the waits; clock: the
    // steady clock's by default (tests give their own).
    explicit BrovOutages(int passMs, Clock clock = {});

    // "brov://HOST:PORT", "ftp://HOST:PORT", "fasp://HOST:PORT".
    static QString Name(const char* scheme, const QString& host, const QString& port);

    // A try of taskId for server ended in an outage of it (one begins if
    // none did): whether it spends the task's try (always, for a server
    // never reached).
    bool Charge(const QString& server, qint64 taskId);
    // A start for server failed, not for good: the outage begins if none
    // did, and the next start waits. True the first time in the outage:
    // the server is away, to be told.
    bool StartFailed(const QString& server);
    // A start for server was refused in a way no wait is known to mend
    // (the server is up): no outage, nothing told, but the next start
    // waits as after StartFailed.
    void Refused(const QString& server);
    // Whether a session for server may start now: no start of it is
    // under way, and its next stated time has come.
    bool MayStart(const QString& server) const;
    // A session for server starts now: no other starts until this one
    // ends (StartFailed, Refused, Up, StartEnded), or the longest wait
    // has passed (a start's own bounds are shorter).
    void Starting(const QString& server);
    // A start for server ended telling nothing of the server's outage (a
    // log-in refused for good): the next start comes at its stated time.
    void StartEnded(const QString& server);
    // How long until the next held start of any server becomes due (ms,
    // more than 0); -1 when none is still to come.
    qint64 NextStartInMs() const;
    // Whether server was told away and is not back yet.
    bool Away(const QString& server) const;
    // A session of server came up, its start begun sessionAgeMs ago: the
    // outage ends, unless it began after that start (a session that was
    // already starting when the server went, reported up late, tells
    // nothing of the server now). How long the server was away (ms) when
    // it was told away and the outage ended; -1 otherwise.
    qint64 Up(const QString& server, qint64 sessionAgeMs = 0);
    // The server answered (a connection, even one whose handshake it
    // refused, as a busy server does): it is up in this run, and a start
    // that fails from now on is its outage.
    void Answered(const QString& server);
    // Whether server came up or answered in this run.
    bool Reached(const QString& server) const;
    // Whether a task of server may end for its failed starts: always for a
    // server reached in this run; for one never reached, once it has been
    // tried for kMaxWaitPasses passes since its first trouble.
    bool MayGiveUp(const QString& server) const;

    // An outage costs each task one try for every this long it lasts.
    static constexpr int kTryPeriodMs = 10 * 60 * 1000;
    // The longest wait between two starts, in passes (a minute at 5 s).
    static constexpr int kMaxWaitPasses = 12;
    // From one stated start time (ms into the outage) to the next: as long
    // again, at least a pass and at most the longest wait (passMs: the
    // pass). A start at 40 s is followed by one at 100 s, not at 80 s.
    static qint64 WaitAfterMs(qint64 lasted, int passMs);
    // The first stated start time after ageMs into the outage: pass, 2,
    // 4 and 8 passes, then every kMaxWaitPasses.
    static qint64 NextStartAfter(qint64 ageMs, int passMs);
    // Test-only: another try period (0: the shipped one), from now on.
    static void SetTryPeriodForTest(int ms);

private:
    struct Outage
    {
        qint64 since = 0; // its first trouble, on the clock
        qint64 nextStart = -1; // ms into it before which no start is made; -1: any time
        qint64 startMade = -1; // when the start under way was made, on the clock; -1: none
        QHash<qint64, qint64> charged; // the tasks that spent a try in it, since when (clock)
        bool away = false; // a start failed: told
    };
    qint64 Now() const;
    // The record of server, begun now when there is none or the one there
    // is a trouble long past that never became an outage.
    Outage& Begin(const QString& server);
    // A start ended in the outage: the next comes at the stated time after now.
    void Defer(Outage& outage);
    bool StartUnderWay(const Outage& outage) const;

    const int m_passMs;
    QElapsedTimer m_epoch;
    const Clock m_clock;
    mutable QMutex m_mutex;
    QHash<QString, Outage> m_outages;
    QSet<QString> m_reached; // a session of each came up in this run
};
