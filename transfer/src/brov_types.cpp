#include "brov_types.h"

#include <QHash>
#include <QUuid>

qint64 NewTaskId()
{
    return static_cast<qint64>(static_cast<quint32>(qHash(QUuid::createUuid())));
}

namespace {
const char kResumedPrefix[] = "resumed at ";
}

QString BrovResumedNote(qint64 at)
{
    return QLatin1String(kResumedPrefix) + QString::number(at);
}

qint64 BrovResumedAt(const QString& note)
{
    if (!note.startsWith(QLatin1String(kResumedPrefix)))
        return -1;
    bool ok = false;
    const qint64 at = note.mid(int(sizeof(kResumedPrefix)) - 1).toLongLong(&ok);
    return ok && at >= 0 ? at : -1;
}

namespace {
const char kRunMovedPrefix[] = "moved ";
const char kRunMovedSuffix[] = " in all";
} // namespace

QString BrovRunMovedNote(qint64 bytes)
{
    return QLatin1String(kRunMovedPrefix) + QString::number(bytes) + QLatin1String(kRunMovedSuffix);
}

qint64 BrovRunMoved(const QString& note)
{
    if (!note.startsWith(QLatin1String(kRunMovedPrefix)) || !note.endsWith(QLatin1String(kRunMovedSuffix)))
        return -1;
    bool ok = false;
    const int from = int(sizeof(kRunMovedPrefix)) - 1;
    const qint64 bytes = note.mid(from, note.size() - from - (int(sizeof(kRunMovedSuffix)) - 1)).toLongLong(&ok);
    return ok && bytes >= 0 ? bytes : -1;
}

QString NormalizeRemotePath(const QString& path)
{
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString joined = slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return QStringLiteral("//") + joined;
    if (path.startsWith(QLatin1Char('/')))
        return QLatin1Char('/') + joined;
    return joined;
}
