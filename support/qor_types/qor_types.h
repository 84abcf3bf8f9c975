#pragma once

// Shared client services of the desktop client: the process-wide network
// access manager, reading the client's INI settings, the per-user data root,
// the named local channel, and the record types that travel between the
// intranet classes and their host.
//
//     QNetworkAccessManager* nam =
//         NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
//     QString lang = qor_types::getValue("qor.general/language",
//                                        appDir + "/data/qor_default.ini");
//     QString root = qor_types::AppLocalRootPath();   // no trailing '/'

#include "qor_types_records.h"

#include <QJsonDocument>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QLocalServer;
class QLocalSocket;

#if defined(QOR_TYPES_BUILD)
#define QOR_TYPES_EXPORT Q_DECL_EXPORT
#else
#define QOR_TYPES_EXPORT Q_DECL_IMPORT
#endif

class QOR_TYPES_EXPORT qor_types {
public:
    // Value of "group/name" in the INI file iniPath (UTF-8), as text; empty
    // when the file or the key is missing. A value the INI reader splits at
    // commas comes back joined again.
    static QString getValue(const QString& key, const QString& iniPath);

    // The folder of the client's per-user data, without a trailing
    // separator. In order: the test override, the environment variable
    // QOR_LOCAL_ROOT, then "<generic data location>/qor_render_farm".
    static QString AppLocalRootPath();

    // Test hook: makes AppLocalRootPath() return path (cleaned, without a
    // trailing separator); an empty path drops the override.
    static void SetAppLocalRootPathForTest(const QString& path);

    // Registers the shared record types below as Qt meta types (under their
    // qualified names and as lists); safe to call more than once.
    static void registerMetaTypes();
};

// Holder of the process's shared QNetworkAccessManager.
//
// The manager lives in the application's main thread (the host's
// user-interface thread) whichever thread first asks for it; callers never
// free it and use it only from that thread. resetNetworkAccessManager()
// deletes it (it emits destroyed()); the next getNetworkAccessManager()
// makes a new one. The manager ends with the application object (one of
// its post routines), requests still on their way included: Qt's HTTP
// thread never runs into the process's exit.
class QOR_TYPES_EXPORT NetworkAccManangerSingleC : public QObject {
    Q_OBJECT
public:
    static NetworkAccManangerSingleC* getInstance();   // never null

    QNetworkAccessManager* getNetworkAccessManager();

    // Deletes the current manager: at once when called in its thread,
    // otherwise at the next turn of that thread's event loop. The pointer is
    // dropped at once either way.
    void resetNetworkAccessManager();

private:
    NetworkAccManangerSingleC();
    QMutex m_mutex;
    QPointer<QNetworkAccessManager> m_manager;
    bool m_endsWithApplication = false;   // its end is one of the application object's post routines
};

// Listens on a named local channel for the same user; each local client
// sends JSON documents, one per line (UTF-8, no raw newline inside one).
// Every line becomes one sigGetMsgFromClient in the thread of this object;
// a line that is not JSON arrives as a null document. A line longer than
// kMaxLine closes that connection.
//
// A channel is one per user and installation, as the upload program's lock
// is: two installations of one user (two servers, two accounts) never meet
// on one channel, whatever name they give. On Linux the channel is a Unix
// socket at socketPath(name), inside the user's runtime folder; a socket
// file left by a dead server is removed, a live one makes initial() fail.
class QOR_TYPES_EXPORT qor_localserver : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxLine = 16 * 1024 * 1024;

    explicit qor_localserver(QObject* parent = nullptr);
    ~qor_localserver() override;

    // 0 when listening, -1 when another server holds the name or listening
    // failed.
    int initial(const QString& name);

    // Stops listening and reads what was taken before: from the call on a
    // connection is refused (the socket file goes), while every connection
    // accepted before it, or queued for it by the system, is read to its end
    // (all of them within waitMs), each of its lines emitted as
    // sigGetMsgFromClient before this returns. For a server about to end:
    // a sender never has its request taken and left unread.
    void stopAndDrain(int waitMs);

    // "<runtime folder>/<name>.<tag of the installation>": the installation
    // is the folder of the running program (the client and the programs it
    // starts share it) unless `installation` names another.
    static QString socketPath(const QString& name, const QString& installation = QString());

signals:
    void sigGetMsgFromClient(QJsonDocument doc);

private slots:
    void onNewConnection();

private:
    // Serves a connection of this user; false (and it is dropped) for
    // another user's.
    bool adopt(QLocalSocket* socket);
    void onReadyRead(QLocalSocket* socket);
    QLocalServer* m_server = nullptr;
};
