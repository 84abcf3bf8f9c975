#pragma once

// BrovConnectorPool: connected UDT sockets to transfer servers, handed out
// to requests and taken back. A handed-back connection is handed out again
// only for the same command type, host, port, user and application key, and
// is closed once it has not been used for more than the idle interval
// (15 s; the check runs every 15 s in the pool's thread).
//
//   ApplyConnector: idle connection with the same key, else CreateConnector
//   (one attempt: resolve, socket, MSS, send buffer, congestion control,
//   connect, lingering off) -> the caller transfers on connector.socket
//   -> FreeConnector: idle again (a second hand-back only refreshes it)
//   -> _checkConnectorBroken closes it after the idle interval
//
// The pool owns the idle sockets and closes those it still holds when it is
// destroyed.

#include "brov_pool_base.h"

#include "brov_connector.h"
#include "brov_pooled_fields.h"

#include <QMap>

class BrovConnectorPool : public BrovPoolBase
{
    Q_OBJECT
public:
    BrovConnectorPool();
    ~BrovConnectorPool() override;

    bool ApplyConnector(BrovConnector& connector, const BrovTransConfig& config, int type = CT_NONE);
    bool FreeConnector(BrovConnector connector, int type = CT_NONE);
    int ConnectorCount();
    int CreateConnector(const BrovTransConfig& config);
    void CloseConnector(int socket);
    // Closes every idle connection to host:port, of any kind: its server
    // went away, so they are as dead as the one found so. How many.
    int DropIdle(const QString& host, const QString& port);

protected slots:
    void _checkConnectorBroken();

private:
    static QString Key(const BrovTransConfig& config, int type);

    QMap<int, BrovConnector> m_connectors;
    QMap<int, QString> m_keys; // reuse key of each idle socket
};
