// NameHold: one writer per final local name, whatever the method.
#include "brov_base.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace BROV {

PartialFile::Claim NameHold::claim(
    const FolderFd& folder, const QString& name, const QString& shownPath, QString* why, int* error)
{
    release();
    int cause = 0;
    const PartialFile::Claim claim = m_partial.claim(folder, BrovBase::tmpFileNameFor(name), true, why, &cause);
    if (error)
        *error = cause;
    if (claim == PartialFile::Busy && why)
        *why = QStringLiteral("%1 is being written by another transfer.").arg(BrovBase::printable(shownPath));
    // A name the disk does not take: the file is named, not the hold.
    const QString refused = claim == PartialFile::Failed ? BrovBase::diskNameRefusal(folder, shownPath, cause) : QString();
    if (!refused.isEmpty() && why)
        *why = refused;
    return claim;
}

PartialFile::Claim NameHold::claim(const QString& path, QString* why, int* error)
{
    const QFileInfo info(path);
    int cause = 0;
    const FolderFd folder = FolderFd::openPath(info.path(), true, &cause);
    if (!folder.isOpen()) {
        if (why)
            *why = QStringLiteral("cannot create %1: %2")
                       .arg(BrovBase::printable(info.path()), QString::fromLocal8Bit(std::strerror(cause)));
        if (error)
            *error = cause;
        return PartialFile::Failed;
    }
    return claim(folder, info.fileName(), path, why, error);
}

void NameHold::release()
{
    if (!m_partial.isClaimed())
        return;
    // Another method's partial file (a broken UDT download's) stays for its
    // resume; the empty one made for the hold goes.
    if (m_partial.size() == 0)
        m_partial.remove();
    else
        m_partial.release();
}

} // namespace BROV
