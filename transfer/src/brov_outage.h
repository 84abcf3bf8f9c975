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
//   a start fails              -> the server is away (told once); its next
//                                 start waits as long as the outage had
//                                 lasted when the failed start was made:
//                                 at least one pass, and kMaxWaitPasses
//                                 once that is more than half of it (so
//                                 5, 10, 20, 40 s after the start, then
//                                 every minute). A start that hung on its
//                                 handshake adds no wait of its own.
//   a session of it comes up   -> the outage ends (told back, if it was
//                                 told away); the server was reached
//   a start refused in a way   -> no outage (the server is up); only its
//   the table does not know       next start waits as after a failed one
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
// call takes the record's own lock, and nothing else.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

class BrovOutages
{
public:
    // passMs: the scheduling pass, the unit of the waits.
    explicit BrovOutages(int passMs);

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
    // Whether a session for server may start now.
    bool MayStart(const QString& server) const;
    // A session for server starts now (its failure's wait is measured
    // from here).
    void Starting(const QString& server);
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
    // The wait before the next start after one made lasted ms into the
    // outage failed (passMs: the pass).
    static qint64 WaitAfterMs(qint64 lasted, int passMs);
    // Test-only: another try period (0: the shipped one), from now on.
    static void SetTryPeriodForTest(int ms);

private:
    struct Outage
    {
        QElapsedTimer since; // its first trouble
        QDeadlineTimer nextStart; // no start before (expired: any time)
        qint64 startedAt = -1; // its age when the latest start was made; -1: none since the last failed
        QHash<qint64, QElapsedTimer> charged; // the tasks that spent a try in it, since when
        bool away = false; // a start failed: told
    };
    // The record of server, begun now when there is none or the one there
    // is a trouble long past that never became an outage.
    Outage& Begin(const QString& server);
    // The next start waits as long as the outage had lasted at the last one.
    void Defer(Outage& outage);

    const int m_passMs;
    mutable QMutex m_mutex;
    QHash<QString, Outage> m_outages;
    QSet<QString> m_reached; // a session of each came up in this run
};
