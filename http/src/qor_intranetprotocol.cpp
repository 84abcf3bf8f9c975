#include "qor_intranetprotocol.h"

#include <QJsonDocument>
#include <QStringList>

#include <json/json.h>

#include <memory>

namespace qor_intranet {

namespace {

// Whether a text is one strict JSON text that names no member of an object
// twice. Qt 5.15's parser loses the values such a name replaces, so a peer
// could grow the process with them; no message of the protocol repeats a
// name (nor is it anything but strict JSON, not deeper than jsoncpp reads).
bool strictAndUnrepeated(const QByteArray& text)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        return reader->parse(text.constData(), text.constData() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;   // past jsoncpp's depth
    }
}

// The JSON object of a peer's text; false when it is none.
bool readObject(const QByteArray& text, QJsonObject* object)
{
    if (!strictAndUnrepeated(text))
        return false;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    *object = doc.object();
    return true;
}

}  // namespace

QString encode(int action, const QJsonValue& data, const QJsonObject& extra)
{
    QJsonObject message = extra;
    message.insert(QStringLiteral("action"), action);
    if (!data.isNull() && !data.isUndefined())
        message.insert(QStringLiteral("data"), data);
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

bool decode(const QString& text, QJsonObject* message)
{
    return readObject(text.toUtf8(), message);
}

int actionOf(const QJsonObject& message)
{
    const QJsonValue v = message.value(QStringLiteral("action"));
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
    readObject(header, &o);
    *clientId = o.value(QStringLiteral("clientid")).toString();
    *userName = o.value(QStringLiteral("username")).toString();
}

QString serverPingPayload(const QString& clientId)
{
    return QStringLiteral("ClientId:%1").arg(clientId);
}

QString clientPingPayload(const QString& clientId, const QString& serverUrl)
{
    return QStringLiteral("ClientId:%1 Url:%2").arg(clientId, serverUrl);
}

QJsonObject subCenterObject(const qor_general_types::SubCenter& s)
{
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
    if (offered.isEmpty())
        return false;
    const QStringList o = offered.split(QLatin1Char('.'));
    const QStringList l = local.split(QLatin1Char('.'));
    const int parts = qMax(o.size(), l.size());
    for (int i = 0; i < parts; ++i) {
        const int a = o.value(i).toInt();   // not a number, or missing: 0
        const int b = l.value(i).toInt();
        if (a != b)
            return a > b;
    }
    return false;
}

}  // namespace qor_intranet
