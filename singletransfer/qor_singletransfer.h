#pragma once

// The program class of the background upload program. Lives in the main
// thread with the local channel, the logger and the watchdog; hands every
// upload request to the worker (its own thread) by a queued signal.
//
//   local channel --sigGetMsgFromClient--> onGetDataFromClient
//        --sigSendToTransfer (queued)--> worker::onUploadRet
//   watchdog (5 s), or a watched client process ending (at once)
//        --> onCheckPMClient --no client--> quit
//        (named_mutex::ending first, then one more look: a client that
//        came meanwhile takes it back, named_mutex::serving)
//   TERM, HUP or INT (quit_signals, from the event loop) --> quit
//   quit: named_mutex::ending (a copy started meanwhile waits for this
//        one's lock), worker::interruptLoading
//        (a load of ret.json under way stops),
//        channel::stopAndDrain (new requests refused, those taken read
//        and handed on: sigSendToTransfer, queued before the save),
//        then sigAppQuit
//        --> event loop quit, and (blocking queued) worker::onQuitSave,
//            which saves ret.json; then the worker's queued log lines
//            are written and the process ends.

#include "brov_types.h"

#include <QJsonDocument>
#include <QObject>

class QTimer;
class qor_localserver;
namespace process_layer {
class ExitWatch;
}
class qor_logger;
class qor_transferworker;

class qor_singletransfer : public QObject {
    Q_OBJECT
public:
    // Does not take ownership of the channel.
    explicit qor_singletransfer(qor_localserver* localserver);
    void start();

signals:
    void sigSendToTransfer(BrovTransTask task);
    void sigAppQuit();
    void sigWriteLog(int, int logLevel, QString log, const wchar_t* fileName, int lineNum);

public slots:
    void onGetDataFromClient(QJsonDocument doc);
    void onWriteLog(int logLevel, QString log, const wchar_t* fileName, int lineNum);
    void onCheckPMClient();

private slots:
    // A quit signal has arrived (read from the signal pipe).

private:
    // The signals that end a session take the client's end road; the
    // handler only writes to a pipe that this thread's loop reads.
    void quitOnSignals();
    // Saves the pending uploads and ends the process; never returns.
    [[noreturn]] void quit();
    // Whether a process of the desktop client of this user and installation
    // (its program file in the program's own folder) runs; each one found is
    // watched, so that its end brings the next check at once.
    bool clientRunning();

    qor_localserver* m_localserver;
    qor_transferworker* m_worker = nullptr;
    qor_logger* m_logger = nullptr;
    int m_loggerId = -1;
    QTimer* m_watchdog = nullptr;
    process_layer::ExitWatch* m_clientWatch = nullptr;
};
