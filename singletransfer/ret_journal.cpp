/*
 * Keeps ret.json's journal in one folder, held open by a descriptor that every name is resolved
 * against. open must come first. read takes the journal's whole lines and cuts off a last line cut
 * short. append adds one line with a data sync and, when it fails, truncates back to the last
 * known size. fold writes ret.json, then empties the journal. An unreadable journal refuses
 * appends until keepAside renames it.
 */
#include "ret_journal.h"

#include "safe_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString RetJournal::kRetJsonName = QStringLiteral("ret.json");
const QString RetJournal::kJournalName = QStringLiteral("ret.json.journal");

namespace {

// Far above any real journal: it is folded once it has as many lines as
// the list has entries (an entry is about 200 bytes).
constexpr qint64 kJournalMax = 256 * 1024 * 1024;

// Sets why only when given and returns false, so callers can return it directly.
bool failed(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

}  // namespace

RetJournal::~RetJournal()
{
    closeJournal();
    if (m_folder >= 0)
        ::close(m_folder);
}

bool RetJournal::open(const QString& folder, QString* why)
{
    // A second call keeps the folder already held.
    if (m_folder >= 0)
        return true;
    m_folder = SafeFile::openFolder(folder, why);
    return m_folder >= 0;
}

bool RetJournal::read(QByteArray& lines, QString* why)
{
    lines.clear();
    QByteArray bytes;
    if (!SafeFile::readAt(m_folder, kJournalName, kJournalMax, bytes, why)) {
        // A missing journal counts as empty: no lines, and the line count is left as it was.
        if (errno == ENOENT)
            return true;
        m_unreadable = true;
        return false;
    }
    // For "a\nb\nc", the last LF is at 3, so whole is 4, lines is "a\nb\n", two lines are counted,
    // and "c" is cut off below; with no LF at all, whole is 0.
    const int whole = bytes.lastIndexOf('\n') + 1;
    lines = bytes.left(whole);
    m_lines = int(lines.count('\n'));
    if (bytes.isEmpty())
        return true;
    // Held from now on, so that a fold empties it; a line cut short goes.
    if (!openJournal(why)) {
        m_unreadable = true;
        return false;
    }
    if (whole < bytes.size() && (::ftruncate(m_fd, whole) != 0 || ::fdatasync(m_fd) != 0)) {
        const int error = errno;
        closeJournal();
        m_unreadable = true;
        return failed(why, QStringLiteral("cannot cut off its last line: %1").arg(SafeFile::errorText(error)));
    }
    m_size = whole;
    return true;
}

bool RetJournal::openJournal(QString* why)
{
    if (m_fd >= 0)
        return true;
    bool fresh = false;
    m_fd = SafeFile::openOrCreateAt(m_folder, kJournalName, O_WRONLY | O_APPEND, 0666, &fresh, why);
    if (m_fd < 0)
        return false;
    struct stat st {};
    // A journal just created has its folder synced so that its name survives a crash.
    if (::fstat(m_fd, &st) != 0 || (fresh && !SafeFile::syncFolder(m_folder))) {
        const int error = errno;
        closeJournal();
        return failed(why, SafeFile::errorText(error));
    }
    // m_size is the point a failed append truncates back to.
    m_size = st.st_size;
    return true;
}

void RetJournal::closeJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool RetJournal::append(const QByteArray& line, QString* why)
{
    if (m_unreadable)
        return failed(why, QStringLiteral("%1 cannot be read").arg(kJournalName));
    if (!openJournal(why))
        return false;
    // A line counts only once its bytes are synced.
    if (SafeFile::writeAll(m_fd, line.constData(), line.size(), why) && ::fdatasync(m_fd) == 0) {
        m_size += line.size();
        ++m_lines;
        return true;
    }
    if (why && why->isEmpty())
        *why = SafeFile::errorText(errno);
    // What part of the line went in goes again: the next line starts a line.
    if (::ftruncate(m_fd, m_size) != 0)
        closeJournal();
    return false;
}

bool RetJournal::fold(const QByteArray& json, QString* why)
{
    SafeFile::Replacement file(m_folder, kRetJsonName);
    // An empty json gives an empty ret.json, the form of an empty list.
    if (!file.open() || (!json.isEmpty() && !file.write(json)) || !file.commit())
        return failed(why, file.errorString());
    // ret.json holds every line now: were they left (a failed truncation),
    // they would change nothing when applied again.
    m_lines = 0;
    if (m_fd >= 0) {
        struct stat st {};
        if (::ftruncate(m_fd, 0) == 0)
            ::fdatasync(m_fd);
        // Taken from fstat so that a failed truncation leaves m_size matching the file.
        m_size = ::fstat(m_fd, &st) == 0 ? st.st_size : 0;
    }
    return true;
}

void RetJournal::remove()
{
    closeJournal();
    // An unreadable journal is left in place, not deleted.
    if (m_unreadable || m_folder < 0)
        return;
    if (::unlinkat(m_folder, QFile::encodeName(kJournalName).constData(), 0) == 0)
        SafeFile::syncFolder(m_folder);
    m_size = 0;
    m_lines = 0;
}

bool RetJournal::keepAside(const QString& name, QString* why)
{
    closeJournal();
    if (!SafeFile::renameAt(m_folder, kJournalName, name, false, why))
        return false;
    SafeFile::syncFolder(m_folder);
    // The name is free again, so the next append creates a fresh journal.
    m_unreadable = false;
    m_size = 0;
    m_lines = 0;
    return true;
}
