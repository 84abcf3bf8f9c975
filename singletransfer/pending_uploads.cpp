#include "pending_uploads.h"

uint qHash(const PendingUploads::Key& key, uint seed) noexcept
{
    uint hash = seed;
    for (const QString* part : {&key.name, &key.source, &key.target})
        hash ^= qHash(*part, seed) + 0x9e3779b9u + (hash << 6) + (hash >> 2);
    return hash;
}

PendingUploads::Key PendingUploads::keyOf(const BrovTransTask& task)
{
    return {task.strFileName, task.strSourcePath, NormalizeRemotePath(task.strTargetPath)};
}

bool PendingUploads::add(const BrovTransTask& task)
{
    Key key = keyOf(task);
    if (m_index.contains(key))
        return false;
    m_order.push_back(task);
    m_index.insert(std::move(key), std::prev(m_order.end()));
    return true;
}

bool PendingUploads::remove(const BrovTransTask& task)
{
    const auto found = m_index.constFind(keyOf(task));
    if (found == m_index.cend())
        return false;
    m_order.erase(found.value());
    m_index.erase(found);
    return true;
}
