/*
 * Builds and reads the intranet messages. A message is a compact JSON object with an integer
 * "action", an optional "data" and any extra members. Incoming text is read only through the
 * strict reader, so malformed text and text that names a member twice is refused with a reason.
 * The file also writes and reads the handshake header, builds the ping texts and their masked log
 * forms, turns a sub-centre into JSON and compares dotted version strings. No function keeps state
 * between calls.
 */
#include "qor_intranetprotocol.h"

#include "log_mask_qt.h"
#include "strict_json.h"

#include <QJsonDocument>
#include <QStringList>

namespace qor_intranet {

namespace {

// The JSON object of a peer's text; false when it is none. No message of
// the protocol names a member twice, nor is anything but strict JSON.
bool readObject(const QByteArray& text, QJsonObject* object, QString* why = nullptr)
{
    QJsonDocument doc;
    const strict_json::Reading reading = strict_json::read(text, &doc);
    // Any reading other than Json counts as no object, and so does a valid array or other
    // non-object root; why then gets the specific cause, or "not a JSON object" for everything
    // else.
    if (reading != strict_json::Reading::Json || !doc.isObject()) {
        if (why)
            *why = reading == strict_json::Reading::RepeatedName       ? QStringLiteral("a member named twice")
                 : reading == strict_json::Reading::NumberOutOfRange ? QStringLiteral("a number no double holds")
                                                                     : QStringLiteral("not a JSON object");
        return false;
    }
    *object = doc.object();
    return true;
}

}  // namespace

QString encode(int action, const QJsonValue& data, const QJsonObject& extra)
{
    QJsonObject message = extra;
    // Inserted after extra is copied, so an "action" member in extra is overwritten instead of
    // appearing twice.
    message.insert(QStringLiteral("action"), action);
    // A null or undefined data leaves the member out entirely rather than writing "data":null.
    if (!data.isNull() && !data.isUndefined())
        message.insert(QStringLiteral("data"), data);
    // Compact output has no spaces or line breaks between members.
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

bool decode(const QString& text, QJsonObject* message, QString* why)
{
    return readObject(text.toUtf8(), message, why);
}

int actionOf(const QJsonObject& message)
{
    const QJsonValue v = message.value(QStringLiteral("action"));
    // A missing action, or one that is not a number, reads as 0.
    return v.isDouble() ? v.toInt() : 0;
}

QByteArray handshakeHeader(const QString& clientId, const QString& userName)
{
    // Members are written in name order, so "clientid" comes first.
    const QJsonObject o{{QStringLiteral("clientid"), clientId}, {QStringLiteral("username"), userName}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void parseHandshakeHeader(const QByteArray& header, QString* clientId, QString* userName)
{
    QJsonObject o;
    // The reading's result is ignored: a header the strict reader refuses leaves o empty, so both
    // outputs come back as empty strings.
    readObject(header, &o);
    *clientId = o.value(QStringLiteral("clientid")).toString();
    *userName = o.value(QStringLiteral("username")).toString();
}

QString serverPingPayload(const QString& clientId)
{
    return QStringLiteral("ClientId:%1").arg(clientId);
}

QString serverPingLogged(const QString& clientId)
{
    // The same text as the payload, but with the client id put through the log mask first, so the
    // logged line keeps the payload's shape.
    return serverPingPayload(log_mask::peerWords(clientId));
}

QString clientPingPayload(const QString& clientId, const QString& serverUrl)
{
    return QStringLiteral("ClientId:%1 Url:%2").arg(clientId, serverUrl);
}

QString clientPingLogged(const QString& clientId, const QString& serverUrl)
{
    // The id and the server URL are masked separately, each with its own mask function, before the
    // usual payload text is built.
    return clientPingPayload(log_mask::peerWords(clientId), log_mask::ownText(serverUrl));
}

QJsonObject subCenterObject(const qor_general_types::SubCenter& s)
{
    // name is a variant map turned into a nested object; every other member is copied as its own
    // value.
    return QJsonObject{{"subcenterid", s.subcenterid},   {"server", s.server},
                       {"udtserver", s.udtserver},       {"udtport", s.udtport},
                       {"ftpserver", s.ftpserver},       {"asperaserver", s.asperaserver},
                       {"asperaport", s.asperaport},     {"wsserver", s.wsserver},
                       {"wsport", s.wsport},             {"servername", s.servername},
                       {"networkoperator", s.networkoperator},
                       {"name", QJsonObject::fromVariantMap(s.name)},
                       {"order", s.order}};
}

bool isNewerVersion(const QString& offered, const QString& local)
{
    // An empty offer is never newer, even against an empty local version.
    if (offered.isEmpty())
        return false;
    const QStringList o = offered.split(QLatin1Char('.'));
    const QStringList l = local.split(QLatin1Char('.'));
    const int parts = qMax(o.size(), l.size());
    for (int i = 0; i < parts; ++i) {
        // Parts compare as integers field by field, so 1.10 beats 1.9; the shorter list is padded
        // with zeros, so 1.2 equals 1.2.0 and 1.2.1 beats 1.2.
        const int a = o.value(i).toInt();   // not a number, or missing: 0
        const int b = l.value(i).toInt();
        if (a != b)
            return a > b;
    }
    // Every part equal: not newer.
    return false;
}

}  // namespace qor_intranet
