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
bool decode(const QString& text, QJsonObject* message);
// "action" as an integer: missing or not a number reads as 0.
int actionOf(const QJsonObject& message);

QByteArray handshakeHeader(const QString& clientId, const QString& userName);
void parseHandshakeHeader(const QByteArray& header, QString* clientId, QString* userName);

QString serverPingPayload(const QString& clientId);
QString clientPingPayload(const QString& clientId, const QString& serverUrl);

// The account's sub-centre as the log-in answer's "serverData" object.
QJsonObject subCenterObject(const qor_general_types::SubCenter& subCenter);

// True when offered is newer than local: compared part by part (split at
// "."), the first part that differs decides; a missing part counts as 0 and
// a part that is not a number as 0; an empty offer is never newer.
bool isNewerVersion(const QString& offered, const QString& local);

}  // namespace qor_intranet
