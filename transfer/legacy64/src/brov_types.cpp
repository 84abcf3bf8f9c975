/*
 * Makes task ids by hashing a fresh UUID and widening the 32-bit hash to qint64, so every id lies
 * in 0..4294967295.
 */
#include "brov_types.h"

#include <QHash>
#include <QUuid>

qint64 NewTaskId()
{
    return qint64(quint32(qHash(QUuid::createUuid())));
}
