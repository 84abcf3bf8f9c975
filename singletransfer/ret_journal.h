#pragma once

// ret.json and its journal, "ret.json.journal" beside it, in the
// application folder. Each change of the pending list is one line of the
// journal (PendingUploads::journalLine), appended and synced as it happens:
// a change costs its own line, never the whole list. The list is folded
// into ret.json (written whole beside it, synced, renamed over it) every so
// many changes and at the end, and the journal emptied after that. A crash
// between the two leaves a journal whose lines ret.json holds already:
// applied again they change nothing. A last line cut short (a crash in its
// write) was never said to be taken; it is cut off before the next line is
// appended, and a failed append leaves the journal as it was.
//
// Used only from the worker's thread.

#include <QByteArray>
#include <QString>

class RetJournal
{
public:
    static const QString kRetJsonName;
    static const QString kJournalName;

    RetJournal() = default;
    ~RetJournal();
    RetJournal(const RetJournal&) = delete;
    RetJournal& operator=(const RetJournal&) = delete;

    // Opens the application folder `folder`; false with *why when it cannot.
    bool open(const QString& folder, QString* why);
    // The folder's descriptor (-1 before open).
    int folder() const { return m_folder; }

    // The journal as it stands: its whole lines (a line cut short is cut off
    // the file too); empty when there is none. False with *why when it
    // cannot be read; the file is then left as it is and no line is appended
    // to it (keepAside or a fold settle it).
    bool read(QByteArray& lines, QString* why);
    // Appends one change and syncs it; false with *why when it was not
    // written (the journal is as it was).
    bool append(const QByteArray& line, QString* why);
    // ret.json replaced by `json`, then the journal emptied; false with *why
    // when ret.json could not be replaced (both are as they were).
    bool fold(const QByteArray& json, QString* why);
    // The journal's lines since the last fold (or in it when read).
    int lines() const { return m_lines; }
    // The journal (emptied by a fold) goes: ret.json holds everything.
    void remove();
    // The journal that could not be read moves aside to `name` (never
    // replacing anything); the next change starts a new one.
    bool keepAside(const QString& name, QString* why);

private:
    bool openJournal(QString* why);
    void closeJournal();

    int m_folder = -1;
    int m_fd = -1;
    qint64 m_size = 0;      // the journal's whole lines, in bytes
    int m_lines = 0;
    bool m_unreadable = false;   // read failed: nothing is appended until it is settled
};
