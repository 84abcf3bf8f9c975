#include "strict_json.h"

#include "text_bytes.h"

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <locale.h>
#include <memory>
#include <vector>

namespace strict_json {

namespace {

using text_bytes::hexValue;
using text_bytes::utf8Length;

constexpr std::string_view kMark("\xEF\xBB\xBF", 3);

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Significant digits a number is read with when it lies near a double's
// limits: enough to round any decimal text to the nearest double (a halfway
// point between two doubles has at most 767 of them); any digit after them
// that is not 0 stands as one more 1.
constexpr std::size_t kKeptDigits = 800;

// Which way a number lies beyond a double's range: past the largest double
// (read as infinity), or so near 0 that the nearest double is 0 though a
// digit of it is not.
enum class Range { Held, TooLarge, TooSmall };

// The digits of a number of the grammar (intPart, fraction, exponent as
// written, sign included) and where its value lies. Only a number whose
// first digit stands near a double's limits (1e308, 1e-308) is read, from at
// most kKeptDigits digits: a long number costs no more than its length.
Range rangeOf(std::string_view intPart, std::string_view fraction, std::string_view exponent)
{
    // The first digit that is not 0.
    std::size_t first = intPart.find_first_not_of('0');
    long long place = 0;   // its power of ten, before the exponent
    std::string digits;
    if (first != std::string_view::npos) {
        place = static_cast<long long>(intPart.size() - first) - 1;
    } else {
        first = fraction.find_first_not_of('0');
        if (first == std::string_view::npos)
            return Range::Held;   // 0, however written
        place = -static_cast<long long>(first) - 1;
    }
    // The exponent, held short of overflow: beyond a billion it decides alone.
    long long power = 0;
    bool down = false;
    for (std::size_t k = 0; k < exponent.size(); ++k) {
        const char c = exponent[k];
        if (c == '-')
            down = true;
        else if (isDigit(c) && power < 1000000000LL)
            power = power * 10 + (c - '0');
    }
    const long long magnitude = place + (down ? -power : power);
    if (magnitude >= -307 && magnitude <= 307)
        return Range::Held;
    if (magnitude > 308)
        return Range::TooLarge;
    if (magnitude < -324)
        return Range::TooSmall;
    // Near a limit: read by the C library, in the C locale, from its
    // significant digits.
    const auto keep = [&digits](std::string_view part) {
        for (const char c : part) {
            if (digits.size() < kKeptDigits)
                digits += c;
            else if (c != '0' && digits.size() == kKeptDigits)
                digits += '1';
        }
    };
    if (intPart.find_first_not_of('0') != std::string_view::npos) {
        keep(intPart.substr(intPart.find_first_not_of('0')));
        keep(fraction);
    } else {
        keep(fraction.substr(fraction.find_first_not_of('0')));
    }
    const std::string text = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(magnitude);
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    const double value = ::strtod_l(text.c_str(), nullptr, c);
    if (std::isinf(value))
        return Range::TooLarge;
    if (value == 0)
        return Range::TooSmall;
    return Range::Held;
}

// One pass over the text by RFC 8259's grammar; containers on a stack of
// their own, so that depth costs no recursion.
class Checker {
public:
    explicit Checker(std::string_view text) : m_s(text) {}

    bool run()
    {
        std::vector<char> open;   // '{' or '[' of each container around
        blanks();
        if (m_i >= m_s.size() || (m_s[m_i] != '{' && m_s[m_i] != '['))
            return fail("the text is not an object or an array");
        bool wantValue = true;
        for (;;) {
            if (wantValue) {
                blanks();
                if (m_i >= m_s.size())
                    return fail("the text ends where a value belongs");
                const char c = m_s[m_i];
                if (c == '{' || c == '[') {
                    if (open.size() >= std::size_t(kMaxDepth))
                        return fail("nested deeper than 1000 levels");
                    open.push_back(c);
                    ++m_i;
                    blanks();
                    if (m_i < m_s.size() && m_s[m_i] == (c == '{' ? '}' : ']')) {
                        ++m_i;
                        open.pop_back();
                        wantValue = false;
                    } else if (c == '{' && !memberName()) {
                        return false;
                    }
                    continue;
                }
                if (!(c == '"' ? string() : c == '-' || isDigit(c) ? number() : literal()))
                    return false;
                wantValue = false;
                continue;
            }
            blanks();
            if (open.empty()) {
                if (m_i < m_s.size())
                    return fail("something follows the text");
                return true;
            }
            if (m_i >= m_s.size())
                return fail("the text ends inside an object or an array");
            const char c = m_s[m_i];
            if (c == ',') {
                ++m_i;
                if (open.back() == '{' && !memberName())
                    return false;
                wantValue = true;
            } else if (c == (open.back() == '{' ? '}' : ']')) {
                ++m_i;
                open.pop_back();
            } else {
                return fail(open.back() == '{' ? "',' or '}' expected" : "',' or ']' expected");
            }
        }
    }

    std::string why() const
    {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t k = 0; k < m_at && k < m_s.size(); ++k) {
            if (m_s[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + m_fault;
    }

private:
    bool fail(const char* what)
    {
        m_fault = what;
        m_at = m_i;
        return false;
    }

    void blanks()
    {
        while (m_i < m_s.size() && isBlank(m_s[m_i]))
            ++m_i;
    }

    bool memberName()
    {
        blanks();
        if (m_i >= m_s.size() || m_s[m_i] != '"')
            return fail("a member name expected");
        if (startsWithMark(m_i + 1))
            return fail("a member name that begins with a byte-order mark");
        if (!string())
            return false;
        blanks();
        if (m_i >= m_s.size() || m_s[m_i] != ':')
            return fail("':' expected");
        ++m_i;
        return true;
    }

    // Whether the string's text at `at` begins with U+FEFF, raw or escaped.
    // Qt drops a raw one at a string's start (where the string holds no
    // escape) and keeps an escaped one; jsoncpp keeps both, and a name
    // handed on through QString::fromStdString loses it again: one name
    // would be two to one reader and one to another.
    bool startsWithMark(std::size_t at) const
    {
        if (m_s.substr(at, kMark.size()) == kMark)
            return true;
        if (m_s.size() < at + 6 || m_s[at] != '\\' || m_s[at + 1] != 'u')
            return false;
        std::uint32_t unit = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const int v = hexValue(m_s[k]);
            if (v < 0)
                return false;
            unit = (unit << 4) | std::uint32_t(v);
        }
        return unit == 0xFEFF;
    }

    // Four hex digits after "\u" at m_i.
    bool hex4(std::uint32_t* unit)
    {
        if (m_i + 4 > m_s.size())
            return fail("a \\u escape without four hex digits");
        *unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hexValue(m_s[m_i + std::size_t(k)]);
            if (v < 0)
                return fail("a \\u escape without four hex digits");
            *unit = (*unit << 4) | std::uint32_t(v);
        }
        m_i += 4;
        return true;
    }

    bool string()
    {
        ++m_i;   // the opening quote
        for (;;) {
            if (m_i >= m_s.size())
                return fail("a string without its closing quote");
            const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (c < 0x20)
                return fail("a raw control character in a string");
            if (c >= 0x80) {
                const std::size_t n = utf8Length(m_s, m_i);
                if (n == 0)
                    return fail("bytes that are not UTF-8");
                m_i += n;
                continue;
            }
            if (c != '\\') {
                ++m_i;
                continue;
            }
            if (m_i + 1 >= m_s.size())
                return fail("a string without its closing quote");
            const char e = m_s[m_i + 1];
            if (e != 'u') {
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
                    return fail("an escape JSON does not have");
                m_i += 2;
                continue;
            }
            m_i += 2;
            std::uint32_t unit = 0;
            if (!hex4(&unit))
                return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                m_i -= 6;
                return fail("an escaped low surrogate without its high half");
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const std::size_t high = m_i - 6;
                std::uint32_t low = 0;
                if (m_i + 2 > m_s.size() || m_s[m_i] != '\\' || m_s[m_i + 1] != 'u') {
                    m_i = high;
                    return fail("an escaped high surrogate without its low half");
                }
                m_i += 2;
                if (!hex4(&low))
                    return false;
                if (low < 0xDC00 || low > 0xDFFF) {
                    m_i = high;
                    return fail("an escaped high surrogate without its low half");
                }
            }
        }
    }

    bool digits()
    {
        const std::size_t start = m_i;
        while (m_i < m_s.size() && isDigit(m_s[m_i]))
            ++m_i;
        return m_i > start;
    }

    bool number()
    {
        const std::size_t start = m_i;
        if (m_s[m_i] == '-')
            ++m_i;
        const std::size_t intStart = m_i;
        if (m_i < m_s.size() && m_s[m_i] == '0') {
            ++m_i;
            if (m_i < m_s.size() && isDigit(m_s[m_i]))
                return fail("a number with a leading zero");
        } else if (!digits()) {
            return fail("a number without digits before its point");
        }
        const std::string_view intPart = m_s.substr(intStart, m_i - intStart);
        std::string_view fraction;
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            const std::size_t from = m_i;
            if (!digits())
                return fail("a number without digits after its point");
            fraction = m_s.substr(from, m_i - from);
        }
        std::string_view exponent;
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            const std::size_t from = m_i;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-'))
                ++m_i;
            if (!digits())
                return fail("a number without digits in its exponent");
            exponent = m_s.substr(from, m_i - from);
        }
        // Every reader holds a number as a double (Qt always, jsoncpp past
        // 64-bit integers): one no double holds is refused here, for all of
        // them, rather than read as infinity or as 0 by one and refused by
        // another.
        const Range range = rangeOf(intPart, fraction, exponent);
        if (range != Range::Held) {
            m_i = start;
            m_outOfRange = true;
            return fail(range == Range::TooLarge ? "a number too large for a double"
                                                 : "a number too small for a double (not 0, yet read as 0)");
        }
        return true;
    }

    bool literal()
    {
        for (const std::string_view word : {"true", "false", "null"}) {
            if (m_s.substr(m_i, word.size()) == word) {
                m_i += word.size();
                return true;
            }
        }
        return fail("a value expected");
    }

public:
    // Whether the fault is a number beyond a double's range.
    bool outOfRange() const { return m_outOfRange; }

private:
    std::string_view m_s;
    std::size_t m_i = 0;
    std::size_t m_at = 0;
    const char* m_fault = "";
    bool m_outOfRange = false;
};

// jsoncpp's strict reading of a text that passed the checker.
bool jsoncppRead(std::string_view text, bool rejectRepeated, Json::Value* tree, std::string* errors)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["rejectDupKeys"] = rejectRepeated;
    builder["stackLimit"] = kMaxDepth;
    builder["skipBom"] = false;   // the mark is gone already; places count from here
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), tree, errors);
    } catch (const std::exception& e) {
        *errors = e.what();   // past the depth limit
        return false;
    }
}

}  // namespace

bool hasMark(std::string_view bytes)
{
    return bytes.substr(0, kMark.size()) == kMark;
}

std::string_view jsonText(std::string_view bytes)
{
    return hasMark(bytes) ? bytes.substr(kMark.size()) : bytes;
}

QByteArray jsonText(const QByteArray& bytes)
{
    const std::string_view all(bytes.constData(), std::size_t(bytes.size()));
    return hasMark(all) ? bytes.mid(int(kMark.size())) : bytes;
}

namespace {

// The grammar's check: Json, NotJson or NumberOutOfRange.
Reading check(std::string_view text, std::string* why)
{
    Checker checker(text);
    if (checker.run())
        return Reading::Json;
    if (why)
        *why = checker.why();
    return checker.outOfRange() ? Reading::NumberOutOfRange : Reading::NotJson;
}

}  // namespace

bool isStrict(std::string_view text, std::string* why)
{
    return check(text, why) == Reading::Json;
}

Reading readTree(std::string_view bytes, Json::Value* tree, std::string* why)
{
    *tree = Json::Value();
    const std::string_view text = jsonText(bytes);
    std::string fault;
    const Reading checked = check(text, &fault);
    if (checked != Reading::Json) {
        if (why)
            *why = fault;
        return checked;
    }
    std::string errors;
    if (jsoncppRead(text, true, tree, &errors))
        return Reading::Json;
    *tree = Json::Value();
    if (why)
        *why = errors;
    // Told apart only to name the fault; a rare second pass.
    Json::Value ignored;
    std::string more;
    return jsoncppRead(text, false, &ignored, &more) ? Reading::RepeatedName : Reading::NotJson;
}

Reading read(const QByteArray& bytes, QJsonDocument* doc, Json::Value* tree)
{
    *doc = QJsonDocument();
    Json::Value own;
    Json::Value* into = tree ? tree : &own;
    const Reading reading = readTree(std::string_view(bytes.constData(), std::size_t(bytes.size())), into);
    if (reading != Reading::Json)
        return reading;
    QJsonParseError error{};
    const QJsonDocument qt = QJsonDocument::fromJson(jsonText(bytes), &error);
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

QString numberOutOfRangeText()
{
    return QStringLiteral("Answer holds a number no double holds");
}

}  // namespace strict_json
