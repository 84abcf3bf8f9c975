#pragma once

// The uploads handed to the transfer client that have not finished, in the
// order they came. Two tasks name the same upload when their file name,
// source folder and target (as the client normalises it) agree; each upload
// is kept once. Adding, finding and removing take constant time, so a saved
// list of any length loads in time proportional to its length.
// Used only from the worker's thread.

#include "brov_types.h"

#include <QHash>

#include <list>

class PendingUploads
{
public:
    // Appends the upload unless it is already pending; false when it was.
    bool add(const BrovTransTask& task);
    // Removes the upload the task names; false when it was not pending.
    bool remove(const BrovTransTask& task);

    int size() const { return int(m_order.size()); }
    std::list<BrovTransTask>::const_iterator begin() const { return m_order.cbegin(); }
    std::list<BrovTransTask>::const_iterator end() const { return m_order.cend(); }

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
    static Key keyOf(const BrovTransTask& task);

    std::list<BrovTransTask> m_order;
    QHash<Key, std::list<BrovTransTask>::iterator> m_index;
};

uint qHash(const PendingUploads::Key& key, uint seed = 0) noexcept;
