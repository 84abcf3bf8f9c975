#pragma once

// The background upload program's half that talks to the transfer client.
// Lives in its own thread (m_thread); every call into BrovClient is made
// from there. Keeps the uploads handed to the client until they finish (one
// that fails with its source file gone is dropped, with a log line) in
// "<application folder>/ret.json", written as each is taken (before its
// "upload of NAME" line) and as each leaves, and again at the end; the next
// start queues them again:
//
//   {"files": [{"src": "...", "dest": "...", "name": "..."}, ...]}
//
// (indented; an empty file when nothing is pending). A list that cannot be
// read is renamed to "ret.json.unreadable-<yyyyMMdd-HHmmss>" (with "-2",
// "-3"... when that name is taken) and the run starts with no saved uploads.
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
    // ret.json as read: its uploads, each once, in their order.
    struct SavedList
    {
        bool whole = false;
        PendingUploads uploads;
        QString why;   // when not whole
    };

    void loadServerConfig();
    void loadRetJson();
    // Hands an upload to the client.
    void hand(BrovTransTask task);
    // The saved uploads become the first pending ones; an unreadable list
    // is kept aside.
    void takeSavedList(SavedList list);
    void queueSavedList(SavedList list);
    void keepUnreadableList(const QString& why);
    bool saveRetJson() const;
    // ret.json written now with every pending upload; false when it could
    // not be.
    bool keepPending();
    // The upload leaves the pending list and ret.json.
    void dropPending(const BrovTransTask& task);

    std::unique_ptr<BrovClient> m_client;   // lives in the main thread
    BrovTransConfig m_config;
    QThread m_thread;
    PendingUploads m_pending;
    // The saved list being parsed; still valid when the quit came first.
    std::future<SavedList> m_parsing;
    std::atomic<bool> m_quitTakesSavedList{false};
    bool m_keepRetJson = false;   // an unreadable list stayed in place: never write over it
};
