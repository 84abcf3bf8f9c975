#pragma once

// Job ids of the file-job answers (data.id, data.<member>.id, data[i].id)
// that a double would round are handed on as their exact digits: the poll
// asks for them and finds them again by that text.
//
// The body is read a second time, strictly (RFC 8259: no comments, nothing
// after the root object, no member name twice in an object, at most
// kMaxDepth levels), by a scanner that keeps nothing but the number texts of
// those ids, so a large answer costs little beside Qt's own parse. An id
// written in any number form (12345678901234567, 12345678901234567e0,
// 1.2345678901234567E16) that stands for an integer beyond 2^53 is replaced
// by its digits.
//
// keepExactJobIds returns false when the answer is not to be trusted: the
// scanner refuses the body, an id beyond 2^53 is no integer, or a member
// name on the way to an id holds a lone surrogate or a NUL, or is not one
// that Qt's reading has (the two readers would disagree about the member).

#include <QByteArray>
#include <QJsonObject>

namespace qor_httpexactids {

constexpr int kMaxDepth = 1000;

bool keepExactJobIds(const QByteArray& body, QJsonObject* answer);

}  // namespace qor_httpexactids
