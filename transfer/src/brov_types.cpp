/*
 * Makes task ids, writes and parses the two numeric progress notes, and turns remote folders and
 * names into the paths the server is given. Each note parser accepts exactly what its writer
 * produces and returns -1 for anything else. RemoteTaskPath normalises the folder through
 * ServerPath, checks the name with the BrovBase rule for its direction, and joins them with
 * Joined. RemoteEntryPath does the same for one entry below a parent that RemoteTaskPath already
 * took.
 */
#include "brov_types.h"
#include "brov_remote_path.h"

#include <brov_base.h>

#include <QHash>
#include <QUuid>

qint64 NewTaskId()
{
    // The UUID's hash is cut to 32 unsigned bits before widening, so every id lies in 0 to 2^32-1
    // and is never negative.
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
    // sizeof counts the trailing NUL, hence the -1: the number starts after the 11 characters of
    // "resumed at ". A negative or unparsable number gives -1, the same as a foreign note.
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
    // The number lies between the 6-character prefix and the 7-character suffix: "moved 42 in all"
    // (15 characters) gives mid(6, 15-6-7), which is "42".
    const qint64 bytes = note.mid(from, note.size() - from - (int(sizeof(kRunMovedSuffix)) - 1)).toLongLong(&ok);
    return ok && bytes >= 0 ? bytes : -1;
}

QString NormalizeRemotePath(const QString& path)
{
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Backslashes become slashes and empty parts drop, so runs of separators collapse. A leading
    // double separator is kept as "//" and a single one as "/": "//a//b/" gives "//a/b", and
    // "a//b" gives "a/b".
    const QString joined = slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return QStringLiteral("//") + joined;
    if (path.startsWith(QLatin1Char('/')))
        return QLatin1Char('/') + joined;
    return joined;
}

bool ServerPath(const QString& path, QString& out)
{
    // The server knows no "//host" paths: any run of separators is one, so a
    // script's "$ROOT/$DIR" with ROOT=/ names the same folder as "/DIR".
    int start = 0;
    // Any number of leading separators counts as one root. If splitBelow refuses the rest, false
    // is returned and out is left as it was.
    while (start < path.size() && (path.at(start) == QLatin1Char('/') || path.at(start) == QLatin1Char('\\')))
        ++start;
    QStringList parts;
    if (!BROV::BrovBase::splitBelow(path.mid(start), parts))
        return false;
    // The root slash is kept only when the input began with a separator, so "//jobs" and "/jobs"
    // give the same path, and "jobs" stays relative.
    out = (start > 0 ? QStringLiteral("/") : QString()) + parts.join(QLatin1Char('/'));
    return true;
}

QString ServerPathRefusal(const QString& path, bool upload)
{
    // A reason named by the BrovBase check comes first. Otherwise the wording depends on whether a
    // ".." part appears, with either separator.
    const QString named = BROV::BrovBase::transferRefusal(upload, QString(), {path});
    if (!named.isEmpty())
        return named;
    const bool climbs = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/')).contains(QLatin1String(".."));
    return (climbs ? QStringLiteral("the remote path leaves the user's root: %1")
                   : QStringLiteral("the remote path holds what the client does not send: %1"))
        .arg(BROV::BrovBase::printable(path));
}

namespace {

// name below folder, one "/" between; below the root "/" (or an empty
// folder) it is "/NAME", never the "//NAME" the server refuses.
QString Joined(QString folder, const QString& name)
{
    if (name.isEmpty())
        return folder;
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder + QLatin1Char('/') + name;
}

} // namespace

QString RemotePath::path() const
{
    return Joined(folder, name);
}

QString RemoteTaskPath(bool upload, const QString& remoteFolder, const QString& fileName, RemotePath& where)
{
    QString folder;
    if (!ServerPath(remoteFolder, folder))
        return ServerPathRefusal(remoteFolder, upload);
    // A relative folder that ServerPath kept relative is rooted here: "jobs" becomes "/jobs".
    if (!folder.startsWith(QLatin1Char('/')))
        folder.prepend(QLatin1Char('/'));
    QString name = fileName;
    if (upload) {
        // The local name is the remote one: sent as it is, or not at all.
        const QString refusal = BROV::BrovBase::uploadNameRefusal(fileName);
        if (!refusal.isEmpty())
            return refusal;
    } else if (!fileName.isEmpty()) {
        // A remote name with folders: each part a name the client writes,
        // none leading out of the folder.
        const QString refusal = BROV::BrovBase::listingKeyRefusal(fileName);
        if (!refusal.isEmpty())
            return refusal;
        QString below;
        // splitRemoteName moves the folder parts of the name into below, and name keeps its last
        // part. The task's folder then gains below, so "shot/maps/a.png" goes to FOLDER/shot/maps.
        BROV::BrovBase::splitRemoteName(below, name);
        folder = Joined(folder, below);
    }
    where.folder = folder;
    where.name = name;
    return QString();
}

QString RemoteEntryPath(const QString& parent, const QString& name, QString& path)
{
    const QString problem = BROV::BrovBase::uploadNameProblem(name);
    if (!problem.isEmpty())
        return problem;
    QString folder = parent;
    // ServerPath sets folder only on success; when it refuses the parent, folder keeps the parent
    // as given.
    ServerPath(parent, folder);
    path = Joined(folder, name);
    return QString();
}
