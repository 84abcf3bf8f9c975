#include "qor_httpexactids.h"

#include "strict_json.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <json/json.h>

namespace qor_httpexactids {

namespace {

// An "id" number of the answer, as written.
struct FoundId {
    enum Where { Data, Member, Element } where;
    QString member;
    int index = 0;
    QByteArray text;
    bool oddName = false;   // a member name the two readers may read apart
};

enum class Exactness { Double, Digits, Refused };

// The integer a JSON number text stands for, when it lies beyond 2^53:
// Digits (its digits in *digits), Double (a double holds it well enough),
// or Refused (beyond 2^53 but no integer, or absurdly long).
Exactness exactInteger(const QByteArray& text, QString* digits)
{
    const int kMaxDigits = 40;
    int i = 0;
    const bool negative = text.startsWith('-');
    if (negative)
        ++i;
    QByteArray mantissa;
    int fraction = 0;
    bool inFraction = false;
    for (; i < text.size() && text.at(i) != 'e' && text.at(i) != 'E'; ++i) {
        if (text.at(i) == '.') {
            inFraction = true;
            continue;
        }
        mantissa += text.at(i);
        fraction += inFraction ? 1 : 0;
    }
    // The exponent by its value, whatever its leading zeros; one beyond
    // any number's length is taken as that bound (the text has no more
    // digits than an int counts).
    const long long kExponentBound = 1000000000000LL;
    long long exponent = 0;
    if (i < text.size()) {
        int at = i + 1;
        const bool down = at < text.size() && text.at(at) == '-';
        if (at < text.size() && (text.at(at) == '-' || text.at(at) == '+'))
            ++at;
        for (; at < text.size(); ++at)
            exponent = qMin(kExponentBound, exponent * 10 + (text.at(at) - '0'));
        if (down)
            exponent = -exponent;
    }
    int lead = 0;
    while (lead < mantissa.size() && mantissa.at(lead) == '0')
        ++lead;
    mantissa = mantissa.mid(lead);
    if (mantissa.isEmpty())
        return Exactness::Double;   // zero
    const long long scale = exponent - fraction;
    // Digits before the point.
    const long long whole = mantissa.size() + scale;
    if (whole < 16)
        return Exactness::Double;   // below 10^15: a double holds it
    if (whole > kMaxDigits)
        return Exactness::Refused;
    QByteArray integer;
    if (scale >= 0) {
        integer = mantissa + QByteArray(int(scale), '0');
    } else {
        integer = mantissa.left(int(whole));
        // A fraction: refused once the whole number lies beyond 2^53, which
        // 2^53 itself with a fraction does.
        if (mantissa.mid(int(whole)).count('0') != mantissa.size() - whole)
            return whole > 16 || integer >= "9007199254740992" ? Exactness::Refused : Exactness::Double;
    }
    if (integer.size() == 16 && integer <= "9007199254740992")
        return Exactness::Double;
    *digits = QString::fromLatin1((negative ? "-" : "") + integer);
    return Exactness::Digits;
}

// The text of a number of the tree, as written; empty for anything else.
QByteArray numberText(const QByteArray& body, const Json::Value& value)
{
    if (!value.isNumeric())
        return QByteArray();
    const auto start = value.getOffsetStart();
    const auto limit = value.getOffsetLimit();
    if (start < 0 || limit <= start || limit > body.size())
        return QByteArray();
    return body.mid(int(start), int(limit - start));
}

// A member name Qt and jsoncpp may read apart: a NUL, or a lone surrogate
// (jsoncpp writes it as bytes that are no UTF-8).
bool oddName(const std::string& name)
{
    const QByteArray bytes(name.data(), int(name.size()));
    return bytes.contains('\0') || QString::fromUtf8(bytes).toUtf8() != bytes;
}

}  // namespace

bool keepExactJobIds(const QByteArray& bytes, const Json::Value& tree, QJsonObject* answer)
{
    if (!tree.isObject() || !tree.isMember("data"))
        return true;
    // The places of the tree count in the text the reader read.
    const QByteArray body = strict_json::jsonText(bytes);
    const Json::Value& treeData = tree["data"];
    QVector<FoundId> found;
    auto take = [&](const Json::Value& holder, FoundId where) {
        if (!holder.isObject() || !holder.isMember("id"))
            return;
        where.text = numberText(body, holder["id"]);
        if (!where.text.isEmpty())
            found.append(where);
    };
    if (treeData.isObject()) {
        take(treeData, FoundId{FoundId::Data, QString(), 0, QByteArray()});
        for (auto it = treeData.begin(); it != treeData.end(); ++it) {
            const std::string name = it.name();
            if (name == "id" || !it->isObject())
                continue;
            take(*it, FoundId{FoundId::Member, QString::fromStdString(name), 0, QByteArray(), oddName(name)});
        }
    } else if (treeData.isArray()) {
        for (Json::ArrayIndex i = 0; i < treeData.size(); ++i)
            take(treeData[i], FoundId{FoundId::Element, QString(), int(i), QByteArray()});
    }
    const QJsonValue data = answer->value(QStringLiteral("data"));
    QJsonObject object = data.toObject();
    QJsonArray list = data.toArray();
    bool changed = false;
    for (const FoundId& id : qAsConst(found)) {
        QString digits;
        const Exactness exactness = exactInteger(id.text, &digits);
        if (exactness == Exactness::Refused)
            return false;
        if (exactness == Exactness::Double)
            continue;
        changed = true;
        switch (id.where) {
        case FoundId::Data:
            if (!data.isObject())
                return false;
            object.insert(QStringLiteral("id"), digits);
            break;
        case FoundId::Member: {
            // Only a member Qt has under the same name: never a second one.
            if (id.oddName || !data.isObject() || !object.value(id.member).isObject())
                return false;
            QJsonObject member = object.value(id.member).toObject();
            member.insert(QStringLiteral("id"), digits);
            object.insert(id.member, member);
            break;
        }
        case FoundId::Element: {
            if (!data.isArray() || id.index >= list.size() || !list.at(id.index).isObject())
                return false;
            QJsonObject element = list.at(id.index).toObject();
            element.insert(QStringLiteral("id"), digits);
            list.replace(id.index, element);
            break;
        }
        }
    }
    if (changed)
        answer->insert(QStringLiteral("data"), data.isArray() ? QJsonValue(list) : QJsonValue(object));
    return true;
}

}  // namespace qor_httpexactids
