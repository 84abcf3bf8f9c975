// Text conversions and name rules of the plug-in.

#include "text_helpers.h"

#include <QtTest>

namespace {

// Copies the QString's UTF-16 units as they are, so a character above U+FFFF stays a surrogate
// pair of two units.
std::u16string u16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

// The reverse of u16: each char16_t becomes one QChar with no checking, so lone surrogates pass
// through unchanged.
QString qs(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), int(s.size()));
}

// The nine characters the "remove" rows strip; "%" is not among them, which the first row relies
// on.
const QString kNine = QString::fromUtf8("\\/:*?\"<>|");

} // namespace

// Data-driven: helpers_data supplies rows, and helpers dispatches each one on its op column;
// readUtf8File builds a file of its own.
class TestKepText : public QObject
{
    Q_OBJECT

private slots:
    void helpers_data();
    void helpers();
    void readUtf8File();
};

// Only "remove" reads arg. expected holds a QString, a QByteArray or a bool depending on op, and
// helpers reads it back with the matching QVariant conversion.
void TestKepText::helpers_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("remove nine keeps letters and %") << "remove" << "ab:cd*ef%" << kNine << QVariant(QString("abcdef%"));
    QTest::newRow("remove all of a kind") << "remove" << "a::b" << ":" << QVariant(QString("ab"));
    QTest::newRow("remove empty set") << "remove" << "a:b" << "" << QVariant(QString("a:b"));
    QTest::newRow("remove empty text") << "remove" << "" << kNine << QVariant(QString());
    // Per these rows, "%" and a backslash make a name invalid, while a name of CJK letters, a
    // space, digits and a dot does not.
    QTest::newRow("invalid %") << "invalid" << "ab%cd" << "" << QVariant(true);
    QTest::newRow("invalid back slash") << "invalid" << "a\\b" << "" << QVariant(true);
    QTest::newRow("invalid none") << "invalid" << QString::fromUtf8("相机 01.max") << "" << QVariant(false);
    // TrimBlanks strips spaces only: text made only of spaces comes back empty, while tabs are
    // kept.
    QTest::newRow("trim both ends") << "trim" << "  cam 01  " << "" << QVariant(QString("cam 01"));
    QTest::newRow("trim blanks only") << "trim" << "   " << "" << QVariant(QString());
    QTest::newRow("trim keeps tabs") << "trim" << "\t\t" << "" << QVariant(QString("\t\t"));
    QTest::newRow("utf8 to wide empty") << "toWide" << "" << "" << QVariant(QString());
    // One ASCII letter plus one character above U+FFFF must give three UTF-16 units, not two code
    // points; helpers checks the size on its own.
    QTest::newRow("utf8 to wide counts utf-16 units") << "toWide" << QString::fromUtf8("a\xF0\x9F\x98\x80") << ""
                                                     << QVariant(QString::fromUtf8("a\xF0\x9F\x98\x80"));
    // The zero ends the conversion, so the "cd" after it is dropped.
    QTest::newRow("wide to utf8 stops at zero") << "toUtf8" << QString("ab") + QChar(0) + "cd" << ""
                                                << QVariant(QByteArray("ab"));
    QTest::newRow("wide to utf8 chinese") << "toUtf8" << QString::fromUtf8("渲染") << ""
                                          << QVariant(QByteArray("\xE6\xB8\xB2\xE6\x9F\x93"));
    // Conversion ends before the first character with no code page 936 form, so the "cd" after it
    // is lost as well.
    QTest::newRow("cp936 stops before emoji") << "toCp936" << QString::fromUtf8("ab\xF0\x9F\x98\x80" "cd") << ""
                                              << QVariant(QByteArray("ab"));
    QTest::newRow("cp936 chinese") << "toCp936" << QString::fromUtf8("日志") << ""
                                   << QVariant(QByteArray("\xC8\xD5\xD6\xBE"));
    // A peer's text stays on one log line and cannot pose as an escape.
    QTest::newRow("escape line breaks") << "escape" << "bad\r\n2026-01-01 [INFO] Submit successfully." << ""
                                        << QVariant(QByteArray("bad\\r\\n2026-01-01 [INFO] Submit successfully."));
    // A tab gets its C escape; other control bytes and 0x7F become \x followed by two upper-case
    // hex digits.
    QTest::newRow("escape other controls") << "escape" << QString("a\tb") + QChar(0) + QChar(0x1B) + QChar(0x7F) << ""
                                           << QVariant(QByteArray("a\\tb\\x00\\x1B\\x7F"));
    QTest::newRow("escape c1 controls") << "escape" << QString("a") + QChar(0x85) + QChar(0x9B) + "b" << ""
                                        << QVariant(QByteArray("a\\u0085\\u009Bb"));
    // A literal backslash is doubled, so text that already reads like an escape cannot pass for
    // one.
    QTest::newRow("escape backslash") << "escape" << "a\\nb" << "" << QVariant(QByteArray("a\\\\nb"));
    // Printable non-ASCII text of two- and three-byte UTF-8 passes through byte for byte.
    QTest::newRow("escape keeps the rest") << "escape" << QString::fromUtf8("错误 ¢ é €") << ""
                                           << QVariant(QString::fromUtf8("错误 ¢ é €").toUtf8());
}

void TestKepText::helpers()
{
    QFETCH(QString, op);
    QFETCH(QString, input);
    QFETCH(QString, arg);
    QFETCH(QVariant, expected);
    const std::u16string in = u16(input);
    if (op == "remove") {
        QCOMPARE(qs(RemoveChars(in, u16(arg))), expected.toString());
    } else if (op == "invalid") {
        QCOMPARE(HasInvalidPathChar(in), expected.toBool());
    } else if (op == "trim") {
        QCOMPARE(qs(TrimBlanks(in)), expected.toString());
    } else if (op == "toWide") {
        // Utf8ToWide takes UTF-8 bytes, which is what QString::toStdString produces.
        const std::u16string w = Utf8ToWide(input.toStdString());
        // The size is compared on its own, so a result that counts code points instead of UTF-16
        // units fails with a clear count.
        QCOMPARE(int(w.size()), expected.toString().size());
        QCOMPARE(qs(w), expected.toString());
    } else if (op == "toUtf8") {
        QCOMPARE(QByteArray::fromStdString(WideToUtf8(in)), expected.toByteArray());
    } else if (op == "escape") {
        // EscapeControlChars works on UTF-8 bytes, so the input is encoded before the call and the
        // result is compared as raw bytes.
        QCOMPARE(QByteArray::fromStdString(EscapeControlChars(input.toUtf8().toStdString())), expected.toByteArray());
    } else if (op == "toCp936") {
        QCOMPARE(QByteArray::fromStdString(WideToCp936(in)), expected.toByteArray());
    } else {
        // Makes a row with a misspelled op fail instead of passing without a check.
        QFAIL("unknown op");
    }
}

void TestKepText::readUtf8File()
{
    // Removed together with its contents when the test ends.
    QTemporaryDir dir;
    // A folder with Chinese characters: the path goes in as code page 936.
    QVERIFY(QDir(dir.path()).mkpath(QString::fromUtf8("结果")));
    const QString path = dir.path() + QString::fromUtf8("/结果/a.ret");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A byte order mark comes before the JSON; the comparison below expects ReadUtf8File to keep
    // it as U+FEFF.
    f.write("\xEF\xBB\xBF{\"name\":\"\xE6\xB8\xB2\"}");
    f.close();
    // ReadUtf8File takes its path as code page 936 bytes, so the CJK folder name must survive
    // WideToCp936 for the file to be found.
    const std::string cp936 = WideToCp936(u16(path));
    const std::u16string text = ReadUtf8File(cp936);
    QCOMPARE(qs(text), QString(QChar(0xFEFF)) + QString::fromUtf8("{\"name\":\"渲\"}"));
    // A file that does not exist gives an empty text rather than a failure.
    QVERIFY(ReadUtf8File(WideToCp936(u16(dir.path() + "/missing.ret"))).empty());
}

QTEST_GUILESS_MAIN(TestKepText)
#include "tst_kep_text.moc"
