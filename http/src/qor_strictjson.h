#pragma once

// The one reader of the JSON texts peers send: the web API's answers (job
// lists, file jobs, the fallback's answer) and the intranet messages.
//
// A text is taken only when jsoncpp finds it strict JSON (RFC 8259: no
// comments, nothing after the root, an object or array at the root, at most
// kMaxDepth levels) that names no member of any object twice, and Qt reads
// it too. Qt 5.15 keeps one value of a repeated name and drops the other, so
// a check or a mask made on one copy would not hold for the one in use.

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

namespace Json {
class Value;
}

namespace qor_strictjson {

// jsoncpp's own depth limit.
constexpr int kMaxDepth = 1000;

enum class Reading { Json, NotJson, RepeatedName };

// Reads text into *doc (and into *tree, jsoncpp's reading of it, whose
// values know their place in the text); both are left empty unless the
// reading is Json.
Reading read(const QByteArray& text, QJsonDocument* doc, Json::Value* tree = nullptr);

// The error text of an answer that names a member twice.
QString repeatedNameText();

}  // namespace qor_strictjson
