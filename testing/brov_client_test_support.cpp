#include <brov_client_test_support.h>

#include <QUdpSocket>

namespace brovtest {

quint16 ClosedUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return probe.localPort(); // closed again when the probe goes
}

} // namespace brovtest
