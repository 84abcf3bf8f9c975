/*
 * Accepts a JSON text only when jsoncpp in strict mode, with repeated names refused and a depth
 * limit, parses it and Qt's parser then reads it as well. read returns that verdict and, on
 * success, the Qt document plus, if asked, jsoncpp's tree.
 */
#include "qor_strictjson.h"

#include <json/json.h>

#include <memory>

namespace qor_strictjson {

namespace {

bool strictRead(const QByteArray& text, bool rejectRepeated, Json::Value* tree)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["rejectDupKeys"] = rejectRepeated;
    // Nesting deeper than kMaxDepth makes the reader throw, which the catch below turns into a
    // failed read.
    builder["stackLimit"] = kMaxDepth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.constData(), text.constData() + text.size(), tree, &errors);
    } catch (const std::exception&) {
        return false;   // past the depth limit
    }
}

}  // namespace

Reading read(const QByteArray& text, QJsonDocument* doc, Json::Value* tree)
{
    *doc = QJsonDocument();
    Json::Value own;
    // Without a caller's tree the parse still needs somewhere to write, so a local Value takes it.
    Json::Value* into = tree ? tree : &own;
    if (!strictRead(text, true, into)) {
        *into = Json::Value();
        // Told apart only to name the fault; a rare second pass.
        return strictRead(text, false, &own) ? Reading::RepeatedName : Reading::NotJson;
    }
    QJsonParseError error{};
    const QJsonDocument qt = QJsonDocument::fromJson(text, &error);
    // jsoncpp accepting the text is not enough: text Qt cannot read is NotJson too, and the tree
    // is cleared so that both outputs stay empty together.
    if (error.error != QJsonParseError::NoError || qt.isNull()) {
        *into = Json::Value();
        return Reading::NotJson;
    }
    *doc = qt;
    return Reading::Json;
}

QString repeatedNameText()
{
    return QStringLiteral("Answer names a member twice");
}

}  // namespace qor_strictjson
