#pragma once

// BrovRequest: one UDT transfer request of the 64-bit build, run once on the
// dispatcher's thread pool. It serves tasks of its command type one after
// another on one pooled connection while the server stays the same:
//
//   run -> startup -> per task:
//     handler missing -> leave
//     no connector / other server -> _applyConnector (up to 5 attempts)
//        -> SendTaskBegin -> ReadTaskBeginAck
//        -> refused while another request of that server is up: closed,
//           tried again a second later, no try of the task counted
//        -> failed on a connection from the pool (it sat idle there, and
//           its server may have closed or forgotten it): every idle one of
//           that server goes, a new connection, once, no try counted
//        -> failed otherwise: StartFailed, class Unreachable (an outage of
//           the server, brov_outage.h), leave
//     -> ProcessTask (the handler moves the data) -> failed: SS_FAILED and
//        its class (FailureClass, from the handler's failure code), leave
//     -> SigFinished(task, true) -> GetTask -> none: "return" to the server, leave
//   -> cleanup: _freeConnector (back to the pool unless failed, paused or
//      cancelled) -> SigCancelEnd / SigPauseEnd -> SigQuit(this)
//
// pause, cancel, the getters and ApplyBrovParams run in the dispatcher's
// thread; closing the socket ends a blocking transfer in the pool thread.

#include "brov_request_base.h"

#include "brov_connector.h"
#include "brov_session_state.h"

#include <QMap>
#include <QMutex>

class QLibrary;
class BrovConnectorPool;
namespace BROV {
class BrovBase;
}
namespace BROV_CCC {
class BrovCcc;
}

class BrovRequest : public BrovRequestBase
{
    Q_OBJECT
public:
    BrovRequest(BrovTransTask task, BrovConnectorPool* pool, BrovClientPrivate* dispatcher);
    ~BrovRequest() override;

    void run() override;
    void startup() override;
    void cleanup() override;
    void _connectPoolSignal() override;
    int GetSocket() override;
    BrovProgress GetProgress() override;
    BrovConnectionInfo GetConnectionInfo() override;
    void ApplyBrovParams(BrovTransConfig& config, uint nCount) override;
    void pause(qint64 nId) override;
    void cancel(qint64 nId) override;
    bool _applyConnector() override;
    bool _freeConnector() override;

    quint32 Status();
    // Its last start failed (no connection, or no handshake) while no
    // other request of that server was up: the server cannot be reached.
    bool StartFailed() const { return m_startFailed; }

    // Test-only: the handshake's answer wait (30 s otherwise).
    static void SetAckTimeoutForTest(int ms);

public slots:
    void SlotProcessPause();
    void SlotProcessCancel();
    void SlotListDir(QMap<QString, QString> page);

private:
    enum class Start {
        Up, // connected and handshaken
        NoConnection,
        Refused, // connected, but the handshake failed
        Stopped, // paused or cancelled on the way
    };
    // Connects to the task's server and handshakes; a start refused while
    // another request of that server is up is tried again (it costs no try).
    Start StartOn(const BrovTransTask& task);
    // Hands the connection back to the pool (keep) or closes it.
    bool ReleaseConnector(bool keep);
    bool SendTaskBegin();
    bool ReadTaskBeginAck();
    bool ProcessTask();
    bool NotifyServerFree();
    void Interrupt(quint32 bit, qint64 nId, const char* what);
    void CloseSocketFromCcc(quint32 bit);
    bool Stopped();
    void Log(int level, const QString& text);
    void SetStatus(quint32 bits, bool replace = false);

    QLibrary* m_library = nullptr;
    BROV::BrovBase* (*m_create)() = nullptr;
    void (*m_destroy)(BROV::BrovBase*) = nullptr;
    BROV::BrovBase* m_handler = nullptr;

    QMutex m_statusMutex;
    quint32 m_status = 0;
    QMutex m_socketMutex; // guards m_connector and m_cc
    BROV_CCC::BrovCcc* m_cc = nullptr;
    BrovConnector* m_connector = nullptr;
    BrovConnectorPool* const m_connectorPool;
    int m_serverSocket = 0;
    std::atomic<bool> m_startFailed{false};
    QString m_failure; // the failure code of the last ProcessTask (run's thread)
    // The byte the last ProcessTask's file began at: what its target held
    // already (run's thread; 0: from the start, or nothing moved).
    qint64 m_resumedAt = 0;
    bool m_skipped = false; // the last try found its target whole
};
