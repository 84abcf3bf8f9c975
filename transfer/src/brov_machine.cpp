/*
 * Returns the hardware address, without colons, of the first interface in Qt's list that is up, no
 * loopback and not named VMware; otherwise empty.
 */
#include "brov_machine.h"

#include <QNetworkInterface>

QString BrovLocalMac()
{
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        if (iface.humanReadableName().contains(QLatin1String("VMware"), Qt::CaseInsensitive))
            continue;
        // An address such as 00:1A:2B:3C:4D:5E comes back as 001A2B3C4D5E.
        return iface.hardwareAddress().remove(QLatin1Char(':'));
    }
    return QString();
}
