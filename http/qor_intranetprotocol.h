#pragma once

// The office (intranet) messaging protocol shared by QORIntranetServer and
// QORIntranetClient: plain web sockets, one compact JSON object per text
// frame, {"action": N, "data": ...} plus a few top-level members.
//
// Handshake: the client's upgrade request carries the header "Server" with
// {"clientid": MAC or "", "username": intranet user}.
// Keep-alive: each side pings every 20 s and drops the connection when no
// pong came 60 s after a ping; pings carry "ClientId:<id>" (the client adds
// " Url:<server url>").

#include "qor_types_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace qor_intranet {

// Peer -> server.
enum PeerAction {
    ACT_AUTH = 0,
    ACT_SUBMIT_JOB = 1,
    ACT_DUPLICATE_JOB = 2,
    ACT_FILL_FRAME = 3,
    ACT_CHECK_UPDATE = 4,
    ACT_JOBS_STATUS = 5,
    ACT_GET_SUBCENTER = 6,
    ACT_AUTO_DOWNLOAD = 7,
    ACT_OPEN_FOLDER = 8,
};

// Server -> peer (0 is also the log-in answer, told apart by "result").
enum PushAction {
    PUSH_SCENE_STATUS = 0,
    PUSH_DELETE_SCENE = 1,
    PUSH_CACHE_PATH = 2,
    PUSH_CHECK_VERSION = 3,
    PUSH_SUBCENTER = 4,
    PUSH_JOB_DIR = 5,
    PUSH_COMPRESS_PATH = 6,
    PUSH_CENTER_STATUS = 7,
    PUSH_PLUGINS_SETTINGS = 8,
};

constexpr int kPingIntervalMs = 20000;
constexpr int kPongWaitMs = 60000;

// The largest frame and message a peer may send, in bytes: a log-in's worth
// until the server knows who it is (a served peer: one that logged in or
// whose handshake names an enabled user), far above any job list after.
// Beyond it the connection closes with 1009.
constexpr qint64 kUnservedMessageBytes = 64 * 1024;
constexpr qint64 kServedMessageBytes = 16 * 1024 * 1024;
constexpr const char* kHandshakeHeader = "Server";

// The most of a peer's data that may wait to be sent (answers, pushes and the
// pongs Qt writes for its pings) while the peer does not read; past it the
// peer is dropped.
constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;
// The receive buffer of a peer's connection: what one read takes in from a
// peer, so a flood is worked off in slices with the other peers served between
// them. A frame may be larger; it is read in several slices.
constexpr int kReceiveSliceBytes = 64 * 1024;

// The most work a peer's machine (its address) may leave waiting in the
// server's process: frame repairs and auto downloads (actions 3 and 7) the
// web API has not answered yet, and requests of actions 1, 2, 5 and 8 whose
// signal the host's thread has not handled yet. An intranet client sends
// these when its user acts, a few a minute and each answered within seconds,
// so 64 waiting at once is a peer that floods. Their messages' text counts
// too: at most kServedMessageBytes together, though a single message of that
// size is taken when nothing else waits. A request past either is not
// served and its peer is dropped (the protocol has no error answer); the
// work it left still counts for its address, so connecting again does not
// start anew.
constexpr int kMaxPendingWork = 64;
constexpr qint64 kMaxPendingWorkBytes = kServedMessageBytes;
// The same for the whole server, all addresses together: an office's
// machines each within their own cap must not add up past what the desktop
// client's process can hold. A request past either is refused as above.
constexpr int kMaxPendingWorkTotal = 512;
constexpr qint64 kMaxPendingWorkBytesTotal = 4 * kServedMessageBytes;
// A request the web API client ended without an answer (its guard against
// a stalled web API drops one) stops counting after this long, far beyond
// the minutes a request and its retry may take.
constexpr int kForgetPendingRequestMs = 10 * 60 * 1000;

// Log-in answers of the server, in the order they are checked.
constexpr const char* kUnknownUser = "The User does not exists!";
constexpr const char* kNoPasswordAccount = "The phone login is not availabel to use this!";
constexpr const char* kUserDisabled = "The User is disabled!";
constexpr const char* kWrongPassword = "Password is error!";

// Plain-text refusals that end a client's reconnecting.
constexpr const char* kRefusedWrong = "username or password is error!";
constexpr const char* kRefusedEmpty = "username or password is empty!";

// {"action": action, "data": data (left out when null)} plus extra members,
// compact.
QString encode(int action, const QJsonValue& data, const QJsonObject& extra = {});
// The frame as a JSON object; false when it is not one.
// *why (when given) says what kind of text it was not: never the text.
bool decode(const QString& text, QJsonObject* message, QString* why = nullptr);
// "action" as an integer: missing or not a number reads as 0.
int actionOf(const QJsonObject& message);

QByteArray handshakeHeader(const QString& clientId, const QString& userName);
void parseHandshakeHeader(const QByteArray& header, QString* clientId, QString* userName);

QString serverPingPayload(const QString& clientId);
// The server's ping payload as a log line may hold it: the peer's client id
// by its length and kind.
QString serverPingLogged(const QString& clientId);
QString clientPingPayload(const QString& clientId, const QString& serverUrl);
// The client's ping payload as a log line may hold it: the client id by its
// length and kind, as the server logs it.
QString clientPingLogged(const QString& clientId, const QString& serverUrl);

// The account's sub-centre as the log-in answer's "serverData" object.
QJsonObject subCenterObject(const qor_general_types::SubCenter& subCenter);

// True when offered is newer than local: compared part by part (split at
// "."), the first part that differs decides; a missing part counts as 0 and
// a part that is not a number as 0; an empty offer is never newer.
bool isNewerVersion(const QString& offered, const QString& local);

}  // namespace qor_intranet
