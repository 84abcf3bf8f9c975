#include "qor_httpexactids.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QVector>

namespace qor_httpexactids {

namespace {

// A number text that a double may not hold exactly: a run of 16 digits (a
// "." inside counts as a digit) or an exponent.
bool mayNeedExactReading(const QByteArray& body)
{
    int run = 0;
    char before = 0;
    for (char c : body) {
        if ((c == 'e' || c == 'E') && before >= '0' && before <= '9')
            return true;
        run = (c >= '0' && c <= '9') || (c == '.' && run > 0) ? run + 1 : 0;
        if (run >= 17 || (run >= 16 && c != '.'))
            return true;
        before = c;
    }
    return false;
}

// An "id" number of the answer, as written.
struct FoundId {
    enum Where { Data, Member, Element } where;
    QString member;
    int index = 0;
    QByteArray text;
};

// Reads the body strictly and keeps the texts of the ids it is asked for;
// memory grows with the nesting only.
class Scanner {
public:
    Scanner(const char* begin, const char* end) : m_p(begin), m_end(end) {}

    bool run(QVector<FoundId>* found)
    {
        m_found = found;
        skipSpace();
        if (m_p == m_end || *m_p != '{' || !object(Role::Root, 1, FoundId{}))
            return false;
        skipSpace();
        return m_p == m_end;
    }

private:
    // Root: the answer; Data: its "data"; Holder: an object whose "id" is
    // taken (data itself when it is an object, its members, its elements).
    enum class Role { Other, Root, Data, Holder };

    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    bool literal(const char* word)
    {
        for (; *word; ++word, ++m_p)
            if (m_p == m_end || *m_p != *word)
                return false;
        return true;
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    bool hex4(ushort* unit)
    {
        if (m_end - m_p < 4)
            return false;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(m_p[i]);
            if (h < 0)
                return false;
            v = v * 16 + h;
        }
        m_p += 4;
        *unit = ushort(v);
        return true;
    }

    // A string at m_p (its opening quote). With name, its text is decoded
    // there and *odd tells whether it holds a lone surrogate or a NUL.
    bool string(QString* name, bool* odd)
    {
        ++m_p;
        const char* run = m_p;
        auto flush = [&] {
            if (name && m_p > run)
                *name += QString::fromUtf8(run, int(m_p - run));
        };
        while (m_p != m_end) {
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                flush();
                ++m_p;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                ++m_p;
                continue;
            }
            flush();
            if (++m_p == m_end)
                return false;
            const char e = *m_p++;
            ushort unit = 0;
            switch (e) {
            case '"': unit = '"'; break;
            case '\\': unit = '\\'; break;
            case '/': unit = '/'; break;
            case 'b': unit = '\b'; break;
            case 'f': unit = '\f'; break;
            case 'n': unit = '\n'; break;
            case 'r': unit = '\r'; break;
            case 't': unit = '\t'; break;
            case 'u': {
                if (!hex4(&unit))
                    return false;
                if (QChar::isHighSurrogate(unit) && m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
                    const char* back = m_p;
                    m_p += 2;
                    ushort low = 0;
                    if (!hex4(&low))
                        return false;
                    if (QChar::isLowSurrogate(low)) {
                        if (name)
                            *name += QString(QChar(unit)) + QChar(low);
                        run = m_p;
                        continue;
                    }
                    m_p = back;
                }
                if (QChar::isSurrogate(unit) || unit == 0)
                    *odd = true;
                break;
            }
            default: return false;
            }
            if (name)
                *name += QChar(unit);
            run = m_p;
        }
        return false;
    }

    bool number(QByteArray* text)
    {
        const char* start = m_p;
        auto digits = [this] {
            const char* from = m_p;
            while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
            return m_p > from;
        };
        if (m_p != m_end && *m_p == '-')
            ++m_p;
        if (m_p != m_end && *m_p == '0')
            ++m_p;
        else if (!digits())
            return false;
        if (m_p != m_end && *m_p == '.') {
            ++m_p;
            if (!digits())
                return false;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!digits())
                return false;
        }
        if (text)
            *text = QByteArray(start, int(m_p - start));
        return true;
    }

    // After a member or an element: the container's end, or a comma.
    bool afterItem(char close, bool* closed)
    {
        skipSpace();
        if (m_p == m_end || (*m_p != close && *m_p != ','))
            return false;
        *closed = *m_p++ == close;
        return true;
    }

    bool value(Role role, int depth, const FoundId& where)
    {
        skipSpace();
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
            return object(role, depth + 1, where);
        case '[':
            return array(role, depth + 1);
        case '"': {
            bool odd = false;
            return string(nullptr, &odd);
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: {
            if (where.text.isNull() || where.index < 0)
                return number(nullptr);
            FoundId found = where;
            if (!number(&found.text))
                return false;
            m_found->append(found);
            return true;
        }
        }
    }

    bool object(Role role, int depth, const FoundId& where)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_p;
        const bool read = role != Role::Other;
        QSet<QString> names;
        skipSpace();
        if (m_p != m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            skipSpace();
            if (m_p == m_end || *m_p != '"')
                return false;
            QString name;
            bool odd = false;
            if (!string(read ? &name : nullptr, &odd))
                return false;
            if (read && (odd || names.contains(name)))
                return false;
            if (read)
                names.insert(name);
            skipSpace();
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            // What the member's value is to this reader.
            Role next = Role::Other;
            FoundId id;
            id.index = -1;   // no id here
            if (role == Role::Root && name == QLatin1String("data")) {
                next = Role::Data;
                id.where = FoundId::Data;
                id.index = 0;
            } else if ((role == Role::Data || role == Role::Holder) && name == QLatin1String("id")) {
                id = where;
                id.text = QByteArray("");   // not null: take the number
            } else if (role == Role::Data) {
                next = Role::Holder;
                id.where = FoundId::Member;
                id.member = name;
                id.index = 0;
            }
            if (!value(next, depth, id))
                return false;
            bool closed = false;
            if (!afterItem('}', &closed))
                return false;
            if (closed)
                return true;
        }
    }

    bool array(Role role, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        ++m_p;
        skipSpace();
        if (m_p != m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (int index = 0;; ++index) {
            FoundId id;
            id.index = -1;
            Role next = Role::Other;
            if (role == Role::Data) {
                next = Role::Holder;
                id.where = FoundId::Element;
                id.index = index;
            }
            if (!value(next, depth, id))
                return false;
            bool closed = false;
            if (!afterItem(']', &closed))
                return false;
            if (closed)
                return true;
        }
    }

    const char* m_p;
    const char* m_end;
    QVector<FoundId>* m_found = nullptr;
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

}  // namespace

bool keepExactJobIds(const QByteArray& body, QJsonObject* answer)
{
    if (!mayNeedExactReading(body))
        return true;
    QVector<FoundId> found;
    Scanner scanner(body.constData(), body.constData() + body.size());
    if (!scanner.run(&found))
        return false;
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
            if (!data.isObject() || !object.value(id.member).isObject())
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
