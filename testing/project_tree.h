#pragma once

// A project folder as Linux render projects hold one: `latest` linking to
// one of its own folders, two shots linking one texture library, a texture
// on a drive that is not mounted, a link back up (a loop), two links that
// lead to each other, a FIFO and a socket, and names an archive made
// elsewhere leaves (a backslash in a file's name, a folder named
// "..\..\shots\x" that a server would read as another folder). What a
// folder upload makes of it is what `cp -rL` makes: each path with the
// content its link leads to, and each entry cp cannot copy as a file, or
// whose name is not sent as it is, a failed one, naming it.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace projecttree {

// Path below the project folder, and what becomes of it: the real file
// whose content arrives there, or (failed) the start of the reason its
// failure gives.
struct Entry
{
    const char* path;
    const char* outcome;
    bool failed;
};

inline const QList<Entry>& entries()
{
    static const QList<Entry> all{
        {"renders/v3/frame1.exr", "renders/v3/frame1.exr", false},
        {"renders/v2/frame1.exr", "renders/v2/frame1.exr", false},
        {"latest/frame1.exr", "renders/v3/frame1.exr", false},
        {"lib/wood.png", "lib/wood.png", false},
        {"lib/sub/metal.png", "lib/sub/metal.png", false},
        {"shots/shotA/scene.max", "shots/shotA/scene.max", false},
        {"shots/shotA/tex/wood.png", "lib/wood.png", false},
        {"shots/shotA/tex/sub/metal.png", "lib/sub/metal.png", false},
        {"shots/shotB/tex/wood.png", "lib/wood.png", false},
        {"shots/shotB/tex/sub/metal.png", "lib/sub/metal.png", false},
        {"maps/brick.png", "lib/wood.png", false},
        {"maps/stone.png", "it is a link to nothing", true},
        {"maps/ring1", "it is a link that leads round in a circle", true},
        {"maps/ring2", "it is a link that leads round in a circle", true},
        {"shots/shotA/up", "it links back to a folder that holds it", true},
        {"cache/pipe", "it is a FIFO, not a file", true},
        {"cache/sock", "it is a socket, not a file", true},
        {"renders/v2/frame\\2.exr", "its name holds a backslash", true},
        {"maps/..\\..\\shots\\x", "its name holds a backslash", true},
    };
    return all;
}

// What a real file holds: its own path, so that a file arriving with the
// wrong content tells which one it got.
inline QByteArray contentOf(const QString& real) { return "content of " + real.toUtf8() + '\n'; }

// Builds the project below root (made); false when any part fails.
inline bool make(const QString& root)
{
    auto file = [&](const QString& rel) {
        if (!QDir().mkpath(QFileInfo(root + '/' + rel).path()))
            return false;
        QFile f(root + '/' + rel);
        return f.open(QIODevice::WriteOnly) && f.write(contentOf(rel)) == contentOf(rel).size() && f.flush();
    };
    auto link = [&](const char* target, const QString& rel) {
        return ::symlink(target, QFile::encodeName(root + '/' + rel).constData()) == 0;
    };
    auto node = [&](mode_t kind, const QString& rel) {
        return ::mknod(QFile::encodeName(root + '/' + rel).constData(), kind | 0644, 0) == 0;
    };
    for (const Entry& entry : entries()) {
        if (!entry.failed && QLatin1String(entry.path) == QLatin1String(entry.outcome) && !file(entry.path))
            return false;
    }
    return file(QStringLiteral("renders/v2/frame\\2.exr")) && file(QStringLiteral("maps/..\\..\\shots\\x/f.exr"))
        && QDir().mkpath(root + "/maps") && QDir().mkpath(root + "/shots/shotB") && QDir().mkpath(root + "/cache")
        && link("renders/v3", "latest") && link("../../lib", "shots/shotA/tex") && link("../../lib", "shots/shotB/tex")
        && link("../lib/wood.png", "maps/brick.png") && link("/mnt/none/stone.png", "maps/stone.png")
        && link("ring2", "maps/ring1") && link("ring1", "maps/ring2") && link("..", "shots/shotA/up")
        && node(S_IFIFO, "cache/pipe") && node(S_IFSOCK, "cache/sock");
}

// One row an entry: its path, outcome and whether it fails.
inline void addRows()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("failed");
    for (const Entry& entry : entries())
        QTest::newRow(entry.path) << QString::fromUtf8(entry.path) << QString::fromUtf8(entry.outcome) << entry.failed;
}

// The upload tasks a walk of project announced (each build's task type), by
// their paths below it; a path announced twice is an error.
template <typename Task>
QMap<QString, Task> byPath(const QString& project, const QList<Task>& tasks, QString* error)
{
    QMap<QString, Task> found;
    for (const Task& task : tasks) {
        const QString rel = QDir(project).relativeFilePath(task.strSourcePath + '/' + task.strFileName);
        if (found.contains(rel) && error)
            *error += rel + QStringLiteral(" announced twice; ");
        found.insert(rel, task);
    }
    return found;
}

// Every entry's path, sorted.
inline QStringList paths()
{
    QStringList all;
    for (const Entry& entry : entries())
        all << QString::fromUtf8(entry.path);
    all.sort();
    return all;
}

// What is wrong with what a walk of project announced: the folders it made
// (remote paths, below root) and its upload tasks, which *uploads takes by
// path. Empty when every entry is announced once and the folder that holds
// only failing entries is made, as cp makes it.
template <typename Task>
QString announcedWrong(const QString& project, const QString& root, const QList<Task>& announced,
    const QStringList& made, QMap<QString, Task>* uploads)
{
    if (!made.contains(root + QStringLiteral("/proj/cache")))
        return QStringLiteral("proj/cache not made; made: ") + made.join(' ');
    QString twice;
    *uploads = byPath(project, announced, &twice);
    if (!twice.isEmpty())
        return twice;
    if (uploads->keys() != paths())
        return QStringLiteral("announced: ") + uploads->keys().join(' ') + QStringLiteral("; entries: ") + paths().join(' ');
    return QString();
}

// What a receiving folder lacks of the project's sent files, or holds
// beside them, or holds with the wrong content; empty when it holds them
// exactly. files: every file below the receiver, by its path.
inline QString arrivedAsSent(const QString& receiver, QStringList files)
{
    QStringList sent;
    QString wrong;
    for (const Entry& entry : entries()) {
        if (entry.failed)
            continue;
        const QString rel = QStringLiteral("proj/") + QLatin1String(entry.path);
        sent << rel;
        QFile file(receiver + '/' + rel);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != contentOf(QLatin1String(entry.outcome)))
            wrong += rel + QStringLiteral(" does not hold ") + QLatin1String(entry.outcome) + QStringLiteral("; ");
    }
    sent.sort();
    files.sort();
    if (files != sent)
        wrong += QStringLiteral("arrived: ") + files.join(' ') + QStringLiteral("; sent: ") + sent.join(' ');
    return wrong;
}

} // namespace projecttree
