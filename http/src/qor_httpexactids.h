#pragma once

// Job ids of the file-job answers (data.id, data.<member>.id, data[i].id)
// that a double would round are handed on as their exact digits: the poll
// asks for them and finds them again by that text.
//
// The ids are read from jsoncpp's tree of the body (strict_json, which has
// refused a body that is not strict JSON or names a member twice), by the
// text each was written with, found at its place in the text the reader
// read (strict_json::jsonText: after a byte-order mark): an id in any number form
// (12345678901234567, 12345678901234567e0, 1.2345678901234567E16) that
// stands for an integer beyond 2^53 is replaced by its digits.
//
// keepExactJobIds returns false when the answer is not to be trusted: an id
// beyond 2^53 is no integer, or the name of a member of "data" holding an
// id holds a lone surrogate or a NUL, or is not one that Qt's reading has
// (the two readers would disagree about the member).

#include <QByteArray>
#include <QJsonObject>

namespace Json {
class Value;
}

namespace qor_httpexactids {

bool keepExactJobIds(const QByteArray& body, const Json::Value& tree, QJsonObject* answer);

}  // namespace qor_httpexactids
