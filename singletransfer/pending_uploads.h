#pragma once

// The uploads handed to the transfer client that have not finished, in the
// order they came. Two tasks name the same upload when their file name,
// source folder and target (as the client normalises it) agree; each upload
// is kept once. Adding, finding and removing take constant time, so a saved
// list of any length loads in time proportional to its length, and the list
// writes itself as ret.json holds it in one pass.
// Used only from the worker's thread.

#include "brov_types.h"

#include <QByteArray>
#include <QHash>

#include <list>

class PendingUploads
{
public:
    PendingUploads() = default;
    // Moved, never copied: the index points into the list.
    PendingUploads(PendingUploads&&) = default;
    PendingUploads& operator=(PendingUploads&&) = default;
    PendingUploads(const PendingUploads&) = delete;
    PendingUploads& operator=(const PendingUploads&) = delete;

    // An upload as it came: the three texts of its task.
    struct Upload
    {
        QString name;
        QString source;
        QString target;
    };

    // Appends the upload unless it is already pending; false when it was.
    bool add(const BrovTransTask& task) { return add(Upload{task.strFileName, task.strSourcePath, task.strTargetPath}); }
    bool add(const Upload& upload);
    // Removes the upload the task names; false when it was not pending.
    bool remove(const BrovTransTask& task);
    bool remove(const Upload& upload);
    bool contains(const BrovTransTask& task) const;

    int size() const { return int(m_order.size()); }
    std::list<Upload>::const_iterator begin() const { return m_order.cbegin(); }
    std::list<Upload>::const_iterator end() const { return m_order.cend(); }

    // The list as ret.json holds it: {"files": [{"dest", "name", "src"}, ...]}
    // in Qt's indented form (what QJsonDocument::toJson writes, byte for
    // byte); empty when nothing is pending.
    QByteArray toJson() const;

    // A change of the list as its journal keeps it: one line,
    //   {"add":{"dest":"...","name":"...","src":"..."}} LF
    // or "remove" in place of "add". Applying a journal's lines in order
    // gives each upload it names the state of its last line, whatever the
    // list held before: applied again to the list it made, it changes
    // nothing.
    enum class Change { Add, Remove };
    static QByteArray journalLine(Change change, const Upload& upload);
    // Applies one line (without its LF); false when it is no change.
    bool apply(const QByteArray& line);

    struct Key
    {
        QString name;
        QString source;
        QString target;
        bool operator==(const Key& other) const
        {
            return name == other.name && source == other.source && target == other.target;
        }
    };

private:
    static Key keyOf(const Upload& upload);

    std::list<Upload> m_order;
    QHash<Key, std::list<Upload>::iterator> m_index;
};

uint qHash(const PendingUploads::Key& key, uint seed = 0) noexcept;
