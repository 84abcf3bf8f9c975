#pragma once

// The one reader of the JSON texts that come from outside: the web API's
// answers (job lists, file jobs, the fallback's answer), the intranet
// messages and the second line's configuration file.
//
// A text is taken only when it is strict JSON (RFC 8259) in UTF-8:
// - no comments, nothing but blanks (space, tab, CR, LF) around the values,
//   nothing after the root, an object or an array at the root, at most
//   kMaxDepth levels;
// - strings without raw control characters (U+0000 to U+001F), escapes of
//   the grammar only, every escaped surrogate half next to its other half
//   ("\ud800\u0041" is refused: readers would read it apart), valid UTF-8
//   (no overlong form, no encoded surrogate);
// - numbers of the grammar's form only ("1.", "-.5", "1.e5", "01", "+1"
//   are refused), and only those a double holds: one past the largest
//   double ("1e400") or so near 0 that a double holds only 0 ("1e-400",
//   where a digit is not 0) is refused (NumberOutOfRange), as Qt refuses
//   both where jsoncpp would read the second as 0; a subnormal number is
//   held;
// - no member name given twice in one object: Qt 5.15 keeps one value of a
//   repeated name and drops the other, so a check or a mask made on one copy
//   would not hold for the one in use;
// - no member name that begins with U+FEFF (a byte-order mark), raw or
//   escaped: Qt drops a raw one at a string's start and keeps an escaped
//   one, jsoncpp keeps both, so such a name and the name without it would
//   be one name to one reader and two to another. (A string value keeps
//   what each reader makes of it: none is read by two readers.)
//
// A UTF-8 byte-order mark before the text is skipped (RFC 8259 lets a reader
// ignore it; Windows editors and some servers write one). Every reader here
// reads jsonText(), the text after the mark: a place jsoncpp's tree gives
// (getOffsetStart) is a place in jsonText(), never in the bytes with the
// mark.
//
// The grammar is checked here first; jsoncpp (exact numbers, places, repeated
// names) and Qt read only a text that passed. Pure functions, any thread.

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <string>
#include <string_view>

namespace Json {
class Value;
}

namespace strict_json {

// jsoncpp's own depth limit.
constexpr int kMaxDepth = 1000;

enum class Reading { Json, NotJson, RepeatedName, NumberOutOfRange };

// Whether bytes begin with a UTF-8 byte-order mark.
bool hasMark(std::string_view bytes);
// The JSON text of bytes: without a leading byte-order mark.
std::string_view jsonText(std::string_view bytes);
QByteArray jsonText(const QByteArray& bytes);

// Whether text (without a mark) is strict JSON as above, but for repeated
// names; *why, when it is not: "line L, column C: what" (a number beyond a
// double's range: "... a number too large for a double", "... too small").
bool isStrict(std::string_view text, std::string* why = nullptr);

// Reads jsonText(bytes) into *tree (jsoncpp's reading, whose values know
// their place in that text); *tree is left null unless the reading is Json.
// *why says what is wrong otherwise (for a repeated name, jsoncpp's words
// with the line and column).
Reading readTree(std::string_view bytes, Json::Value* tree, std::string* why = nullptr);

// Reads bytes into *doc (Qt's reading) and, when given, *tree; both are left
// empty unless the reading is Json.
Reading read(const QByteArray& bytes, QJsonDocument* doc, Json::Value* tree = nullptr);

// The error text of an answer that names a member twice.
QString repeatedNameText();
// The error text of an answer that holds a number beyond a double's range.
QString numberOutOfRangeText();

}  // namespace strict_json
