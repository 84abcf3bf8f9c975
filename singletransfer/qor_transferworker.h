#pragma once

// The background upload program's half that talks to the transfer client.
// Lives in its own thread (m_thread); every call into BrovClient is made
// from there. Keeps the uploads handed to the client until they finish (one
// that fails with its source file gone is dropped, with a log line) in
// "<application folder>/ret.json", the next start queueing them again:
//
//   {"files": [{"src": "...", "dest": "...", "name": "..."}, ...]}
//
// (indented; an empty file when nothing is pending). Each change is noted
// in ret.json's journal as it happens (an upload before its "upload of
// NAME" line, a finish or a drop as it leaves), and the list is folded into
// ret.json every so many changes (as many as it has entries, at least
// kFoldAfter) and at the end (RetJournal): a change costs its own line. A
// list that cannot be read is renamed to
// "ret.json.unreadable-<yyyyMMdd-HHmmss>" (with "-2", "-3"... when that name
// is taken) and the run starts with the journal's uploads only; a journal
// with a line that cannot be read likewise, as
// "ret.json.journal.unreadable-...", its other lines taken.
//
// A crash (kill -9) at any moment loses no upload that was said to be taken,
// and sends again none that was noted done; one done but not noted yet (the
// crash came between the server's answer and its journal line) is sent again
// whole at the next start.
//
// The quit can come while a long saved list is still being parsed or
// queued (loadRetJson, in onInitial): interruptLoading, called from the main
// thread before the quit, ends the load at once (a parse under way goes on
// in its own thread) or at its next entry; the entries not yet queued stay
// in the pending list, in their order, and are saved again. A list whose
// parse had not ended stays as it is, unless uploads came meanwhile: they
// are saved after its entries.

#include "brov_c.h"
#include "pending_uploads.h"
#include "ret_journal.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <future>
#include <memory>

class qor_transferworker : public QObject {
    Q_OBJECT
public:
    explicit qor_transferworker(QObject* parent = nullptr);
    ~qor_transferworker() override;

    static QString retJsonPath();

    // Thread-safe; called from the main thread just before the quit.
    void interruptLoading();

signals:
    void sigInitial();
    void sigWriteLog(int logLevel, QString log, const wchar_t* fileName, int lineNum);

public slots:
    void onInitial();
    void onTaskCreate(QList<BrovTransTask> tasks, BROVCMDTYPE type);
    void onTaskFailure(BrovTransTask task);
    void onTaskFinish(BrovTransTask task);
    void onUploadRet(BrovTransTask task);
    // Runs while the main thread waits; ends the process.
    void onQuitSave();

private:
    // ret.json as read, and its journal applied to it: its uploads, each
    // once, in their order.
    struct SavedList
    {
        bool whole = false;      // ret.json was read (a missing one is empty)
        PendingUploads uploads;
        QString why;             // when not whole
        int journalLines = 0;
        int unreadableJournalLines = 0;
    };

    void loadServerConfig();
    void loadRetJson();
    // Hands an upload to the client.
    void hand(BrovTransTask task);
    // The saved uploads become the first pending ones; an unreadable list
    // or journal is kept aside.
    void takeSavedList(SavedList list);
    void queueSavedList(SavedList list);
    // Renames `name` of the application folder to NAME.unreadable-<stamp>,
    // never replacing anything; the name it got, or empty with *why.
    QString keepAside(const QString& name, QString* why);
    void keepUnreadableList(const QString& why);
    void keepUnreadableJournal(const QString& why);
    // One change of the pending list noted: in the journal, or by a fold
    // when the journal cannot take it; false when neither kept it.
    bool note(PendingUploads::Change change, const PendingUploads::Upload& upload);
    // ret.json written with every pending upload, the journal emptied.
    bool fold(QString* why = nullptr);
    // The upload leaves the pending list and ret.json.
    void dropPending(const BrovTransTask& task);

    std::unique_ptr<BrovClient> m_client;   // lives in the main thread
    BrovTransConfig m_config;
    QThread m_thread;
    PendingUploads m_pending;
    RetJournal m_journal;
    // ret.json does not hold the pending list as it is: a fold is due at the
    // end.
    bool m_unsaved = false;
    // ret.json and the journal hold the list as it is (else only a fold
    // can keep it).
    bool m_journalWhole = true;
    // The journal's lines that bring the next fold.
    int m_foldAt = 0;
    // The saved list being parsed; still valid when the quit came first.
    std::future<SavedList> m_parsing;
    // A change came while the saved list was still being parsed.
    bool m_changedWhileParsing = false;
    std::atomic<bool> m_quitTakesSavedList{false};
    bool m_keepRetJson = false;   // an unreadable list stayed in place: never write over it
};
