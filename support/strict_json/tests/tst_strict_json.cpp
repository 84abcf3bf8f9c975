// strict_json: what the one reader takes, and that a byte-order mark moves
// no place jsoncpp's tree gives.

#include "strict_json.h"

#include <QJsonDocument>
#include <QtTest>

#include <json/json.h>

// Lets QTest::addColumn and QFETCH carry strict_json::Reading in the data rows of readings().
Q_DECLARE_METATYPE(strict_json::Reading)

namespace {

// 5^n in decimal digits.
QByteArray powerOfFive(int n)
{
    // Builds 5^n by repeated multiplication, one decimal digit per element, least significant
    // first; for example, n = 3 runs {1} → {5} → {5,2} → {5,2,1}, giving "125".
    QVector<int> digits{1};   // least significant first
    for (int i = 0; i < n; ++i) {
        int carry = 0;
        // Each step is d*5 + carry ≤ 9*5 + 4 = 49, so the carry stays a single digit and can be
        // appended as one element.
        for (int& d : digits) {
            const int v = d * 5 + carry;
            d = v % 10;
            carry = v / 10;
        }
        if (carry)
            digits.append(carry);
    }
    QByteArray out;
    // Digits are written most significant first, with no leading zero, because only a final
    // nonzero carry ever adds an element.
    for (int i = digits.size() - 1; i >= 0; --i)
        out += char('0' + digits.at(i));
    return out;
}

}  // namespace

// Three data-driven tests: the Reading and the reason for whole texts, numbers judged against Qt's
// own verdict, and offsets in jsoncpp's tree with and without a byte-order mark.
class TestStrictJson : public QObject {
    Q_OBJECT
private slots:
    void readings_data();
    void readings();
    void numbersAsQtReadsThem_data();
    void numbersAsQtReadsThem();
    void placesAfterAMark_data();
    void placesAfterAMark();
};

// Each row holds the bytes, the expected Reading and a piece of the reason; an empty piece matches
// any reason, since QString::contains("") is true.
void TestStrictJson::readings_data()
{
    using R = strict_json::Reading;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<R>("reading");
    QTest::addColumn<QString>("why");   // in the reason, when given
    QTest::newRow("object") << QByteArray(R"({"a":[1,-0,0.5,1e5,1E+5,-1.25e-3,true,false,null,"x"]})") << R::Json << "";
    QTest::newRow("array") << QByteArray("[]") << R::Json << "";
    QTest::newRow("blanks around") << QByteArray(" \t\r\n{ \"a\" : 1 }\r\n") << R::Json << "";
    QTest::newRow("escapes") << QByteArray(R"({"a":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000"})") << R::Json << "";
    QTest::newRow("UTF-8") << QByteArray("{\"\xe4\xb8\xad\":\"\xf0\x9f\x98\x80\"}") << R::Json << "";
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"a\":1}") << R::Json << "";
    // Exactly kMaxDepth levels pass; one more, in the "1001 deep" row, is refused.
    QTest::newRow("1000 deep") << QByteArray(1000, '[') + QByteArray(1000, ']') << R::Json << "";
    // What jsoncpp or Qt took before.
    QTest::newRow("raw tab in a string") << QByteArray("{\"a\":\"x\ty\"}") << R::NotJson << "line 1, column 8: a raw control";
    QTest::newRow("raw CR in a string") << QByteArray("{\"a\":\"x\ry\"}") << R::NotJson << "raw control";
    QTest::newRow("raw line feed in a string") << QByteArray("{\"a\":\n\"x\ny\"}") << R::NotJson << "line 2, column 3";
    // The explicit length keeps the NUL and the bytes after it inside the QByteArray.
    QTest::newRow("NUL in a string") << QByteArray("{\"a\":\"x\0y\"}", 11) << R::NotJson << "raw control";
    QTest::newRow("NUL after the text") << QByteArray("{\"a\":1}\0{\"b\":2}", 15) << R::NotJson << "follows";
    QTest::newRow("1.") << QByteArray(R"({"a":1.})") << R::NotJson << "after its point";
    QTest::newRow("-.5") << QByteArray(R"({"a":-.5})") << R::NotJson << "before its point";
    QTest::newRow("1.e5") << QByteArray(R"({"a":1.e5})") << R::NotJson << "after its point";
    QTest::newRow(".5") << QByteArray(R"({"a":.5})") << R::NotJson << "";
    QTest::newRow("1e") << QByteArray(R"({"a":1e})") << R::NotJson << "exponent";
    QTest::newRow("+1") << QByteArray(R"({"a":+1})") << R::NotJson << "";
    QTest::newRow("leading zero") << QByteArray(R"({"a":01})") << R::NotJson << "leading zero";
    QTest::newRow("-") << QByteArray(R"({"a":-})") << R::NotJson << "";
    QTest::newRow("line comment") << QByteArray("{\"a\":1 // c\n}") << R::NotJson << "";
    QTest::newRow("block comment") << QByteArray("{/* c */\"a\":1}") << R::NotJson << "";
    QTest::newRow("comment after the text") << QByteArray("{\"a\":1}/**/") << R::NotJson << "follows";
    QTest::newRow("lone high surrogate before a letter") << QByteArray(R"({"a":"\ud800\u0041"})") << R::NotJson
                                                         << "high surrogate";
    QTest::newRow("lone high surrogate at the end") << QByteArray(R"({"a":"\ud800"})") << R::NotJson << "high surrogate";
    QTest::newRow("lone low surrogate") << QByteArray(R"({"a":"a\udc00b"})") << R::NotJson << "low surrogate";
    QTest::newRow("lone surrogate in a name") << QByteArray(R"({"\udc00":1})") << R::NotJson << "low surrogate";
    QTest::newRow("two high surrogates") << QByteArray(R"({"a":"\ud800\ud800"})") << R::NotJson << "high surrogate";
    QTest::newRow("encoded surrogate") << QByteArray("{\"a\":\"\xed\xa0\x80\"}") << R::NotJson << "not UTF-8";
    QTest::newRow("overlong slash") << QByteArray("{\"a\":\"\xc0\xaf\"}") << R::NotJson << "not UTF-8";
    QTest::newRow("Latin-1 byte") << QByteArray("{\"a\":\"\xe9\"}") << R::NotJson << "not UTF-8";
    QTest::newRow("cut sequence") << QByteArray("{\"a\":\"\xe4\xb8\"}") << R::NotJson << "not UTF-8";
    QTest::newRow("unknown escape") << QByteArray(R"({"a":"\x41"})") << R::NotJson << "escape";
    QTest::newRow("short \\u") << QByteArray(R"({"a":"\u41"})") << R::NotJson << "four hex";
    QTest::newRow("single quotes") << QByteArray("{'a':1}") << R::NotJson << "";
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << R::NotJson << "";
    QTest::newRow("bare word") << QByteArray(R"({"a":nul})") << R::NotJson << "";
    QTest::newRow("NaN") << QByteArray(R"({"a":NaN})") << R::NotJson << "";
    QTest::newRow("a string at the root") << QByteArray(R"("a")") << R::NotJson << "not an object or an array";
    QTest::newRow("a number at the root") << QByteArray("1") << R::NotJson << "";
    QTest::newRow("empty") << QByteArray() << R::NotJson << "";
    // Only one mark is skipped, so the second still stands before '{' and the root is not an
    // object or an array.
    QTest::newRow("two marks") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF{}") << R::NotJson << "";
    QTest::newRow("mark alone") << QByteArray("\xEF\xBB\xBF") << R::NotJson << "";
    QTest::newRow("HTML") << QByteArray("<html><body>Log in</body></html>") << R::NotJson << "";
    QTest::newRow("1001 deep") << QByteArray(1001, '[') + QByteArray(1001, ']') << R::NotJson << "deeper";
    QTest::newRow("cut") << QByteArray(R"({"a":[1,2)") << R::NotJson << "ends";
    // The reason is jsoncpp's from the pass that rejects duplicate keys; the second pass, which
    // allows them, succeeds, so the Reading is RepeatedName.
    QTest::newRow("name twice") << QByteArray(R"({"a":1,"a":2})") << R::RepeatedName << "Duplicate key: 'a'";
    QTest::newRow("name twice, one escaped") << QByteArray(R"({"a":1,"\u0061":2})") << R::RepeatedName << "";
    // A name behind a byte-order mark: Qt drops a raw one, jsoncpp keeps it.
    QTest::newRow("name behind a raw mark") << QByteArray("{\"data\":{\"jobId\":5,\"\xEF\xBB\xBFjobId\":7}}")
                                            << R::NotJson << "line 1, column 20: a member name that begins with a byte-order mark";
    QTest::newRow("name behind an escaped mark") << QByteArray(R"({"jobId":5,"\uFEFFjobId":7})") << R::NotJson
                                                 << "byte-order mark";
    QTest::newRow("a mark alone as a name") << QByteArray("{\"\xEF\xBB\xBF\":1,\"\":2}") << R::NotJson << "byte-order mark";
    // Only a mark at a name's start is refused; "a" followed by a mark and plain "a" are two
    // different names.
    QTest::newRow("a mark inside a name") << QByteArray("{\"a\xEF\xBB\xBF\":1,\"a\":2}") << R::Json << "";
    QTest::newRow("a mark at a value's start") << QByteArray("{\"a\":\"\xEF\xBB\xBFx\"}") << R::Json << "";
    // Numbers no double holds, either way.
    QTest::newRow("1e-400") << QByteArray(R"({"a":1e-400})") << R::NumberOutOfRange
                            << "line 1, column 6: a number too small for a double";
    QTest::newRow("-1e-400") << QByteArray(R"({"a":[-1e-400]})") << R::NumberOutOfRange << "too small";
    QTest::newRow("1e400") << QByteArray(R"({"a":1e400})") << R::NumberOutOfRange << "too large for a double";
    // Magnitude 308 is neither Held (≤ 307) nor past 308, so strtod_l decides, and it rounds this
    // value to infinity.
    QTest::newRow("just past the largest double") << QByteArray(R"({"a":1.7976931348623159e308})")
                                                  << R::NumberOutOfRange << "too large";
    // The first digit's place is 400 > 308, so TooLarge is decided without calling strtod.
    QTest::newRow("400 digits") << QByteArray(R"({"a":1)") + QByteArray(400, '0') + "}" << R::NumberOutOfRange
                                << "too large";
    // The first nonzero digit is at index 400 of the fraction, so its place is -401 < -324:
    // TooSmall.
    QTest::newRow("400 zeros after the point") << QByteArray(R"({"a":0.)") + QByteArray(400, '0') + "1}"
                                               << R::NumberOutOfRange << "too small";
    // The exponent stops growing once it reaches a billion, so it cannot overflow; the magnitude
    // is far below -324.
    QTest::newRow("an exponent of 20 digits") << QByteArray(R"({"a":1e-99999999999999999999})")
                                              << R::NumberOutOfRange << "too small";
    QTest::newRow("the largest double") << QByteArray(R"({"a":1.7976931348623157e308})") << R::Json << "";
    // Magnitudes -310 and -324 are read by strtod_l; both give a nonzero subnormal.
    QTest::newRow("a subnormal number") << QByteArray(R"({"a":1e-310,"b":4.9e-324})") << R::Json << "";
    // All-zero digits return Held before the exponent is looked at, however large it is.
    QTest::newRow("0 with a large exponent") << QByteArray(R"({"a":0e-999,"b":-0.000e99999})") << R::Json << "";
}

void TestStrictJson::readings()
{
    QFETCH(QByteArray, text);
    QFETCH(strict_json::Reading, reading);
    QFETCH(QString, why);
    Json::Value tree;
    std::string reason;
    // The view includes the byte-order mark when there is one; readTree removes it through
    // jsonText.
    QCOMPARE(strict_json::readTree(std::string_view(text.constData(), size_t(text.size())), &tree, &reason), reading);
    QVERIFY2(QString::fromStdString(reason).contains(why), reason.c_str());
    QCOMPARE(tree.isNull(), reading != strict_json::Reading::Json);
    // Qt's reading agrees, and is empty whenever jsoncpp's is.
    QJsonDocument doc;
    QCOMPARE(strict_json::read(text, &doc), reading);
    // read() is called without a tree, so it uses its own local one.
    QCOMPARE(doc.isNull(), reading != strict_json::Reading::Json);
}

void TestStrictJson::numbersAsQtReadsThem_data()
{
    QTest::addColumn<QByteArray>("number");
    for (const char* n : {"1e-400", "1e400", "1e-310", "4.9406564584124654e-324", "2.4703282292062328e-324",
                          "2.4703282292062327e-324", "2.47e-324", "1.7976931348623157e308",
                          "1.7976931348623158e308", "1.797693134862315807e308", "1.797693134862315808e308",
                          "179769313486231580793728971405301e276", "0.0000000000000001e-308", "2.2250738585072014e-308",
                          "-1e-330", "12345678901234567890", "99999999999999999999e-344", "0e400", "1e-324",
                          "3e-324", "0.00000000000000000000000000000000000000000000000001e-280"})
        QTest::newRow(n) << QByteArray(n);
    // Half the least double, 2^-1075 = 5^1075 * 10^-1075, in its 752 digits:
    // read as 0 (the tie goes to the even one); a hair above it is the least
    // double, also when the hair lies past 800 digits.
    const QByteArray half = powerOfFive(1075);
    QTest::newRow("exactly half the least double") << half + "e-1075";
    // Appending a 1 and lowering the exponent by one adds 10^-1076 to half the least double.
    QTest::newRow("a hair above half the least double") << half + "1e-1076";
    // These 903 digits pass kKeptDigits; rangeOf turns the nonzero tail into one extra 1, so the
    // value still reads above half.
    QTest::newRow("a hair 900 digits down") << half + QByteArray(150, '0') + "1e-1226";
    // The first digit falls at 10^-324, and the final 5 of half becomes 49, which is just below
    // half, so it reads as 0.
    QTest::newRow("a hair below half the least double") << "0." + QByteArray(323, '0') + half.left(751) + "4" + "9";
}

void TestStrictJson::numbersAsQtReadsThem()
{
    // The host reads answers with Qt: a number is taken exactly when Qt
    // takes it, and jsoncpp's tree then holds it too.
    QFETCH(QByteArray, number);
    const QByteArray text = "{\"a\":" + number + "}";
    QJsonParseError error{};
    // Only Qt's error is used; the document is discarded.
    QJsonDocument::fromJson(text, &error);
    const bool qtTakes = error.error == QJsonParseError::NoError;
    Json::Value tree;
    const strict_json::Reading reading =
        strict_json::readTree(std::string_view(text.constData(), size_t(text.size())), &tree);
    // Every number here is well formed, so the only outcomes are Json or NumberOutOfRange.
    QCOMPARE(reading, qtTakes ? strict_json::Reading::Json : strict_json::Reading::NumberOutOfRange);
}

void TestStrictJson::placesAfterAMark_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // 17 digits are more than a double holds exactly, so the exact text is recovered through its
    // offsets.
    QTest::newRow("without a mark") << QByteArray(R"({"data":{"id":12345678901234567}})");
    QTest::newRow("with a mark") << QByteArray("\xEF\xBB\xBF" R"({"data":{"id":12345678901234567}})");
}

void TestStrictJson::placesAfterAMark()
{
    // The number's place in the tree is its place in jsonText(): the digits
    // as written, never three bytes off.
    QFETCH(QByteArray, bytes);
    QJsonDocument doc;
    Json::Value tree;
    QCOMPARE(strict_json::read(bytes, &doc, &tree), strict_json::Reading::Json);
    const Json::Value& id = tree["data"]["id"];
    const QByteArray text = strict_json::jsonText(bytes);
    // The offsets index jsonText(bytes); slicing the raw bytes would be three bytes off in the row
    // with a mark.
    QCOMPARE(text.mid(int(id.getOffsetStart()), int(id.getOffsetLimit() - id.getOffsetStart())),
             QByteArray("12345678901234567"));
    // Qt holds the number as a double; the literal rounds to the same double.
    QCOMPARE(doc.object().value("data").toObject().value("id").toDouble(), 12345678901234567.0);
}

// No application object is created, because none of these tests needs an event loop.
QTEST_APPLESS_MAIN(TestStrictJson)
#include "tst_strict_json.moc"
