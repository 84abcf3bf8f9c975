// Narrow (UTF-8) <-> wide text of the platform layers.

#include "codepage.h"

#include <QtTest>

// Covers round trips, malformed UTF-8, null pointers, UTF-16 and code page 936 in both directions.
class TestCodepage : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void malformedNarrow_data();
    void malformedNarrow();
    void nullTexts();
    void utf16_data();
    void utf16();
    void cp936_data();
    void cp936();
    void cp936Back_data();
    void cp936Back();
};

void TestCodepage::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    // Plain ASCII with punctuation must pass unchanged in both directions.
    QTest::newRow("ascii") << "http://127.0.0.1/a?b=1";
    QTest::newRow("two bytes") << QString::fromUtf8("Grüße");
    QTest::newRow("three bytes") << QString::fromUtf8("中文路径");
    // A four-byte sequence is one code point, which fits in a single wchar_t.
    QTest::newRow("four bytes") << QString::fromUtf8("\xF0\x9F\x93\xA6 box");
    // Empty text must give empty results in both directions.
    QTest::newRow("empty") << QString();
}

// UTF-8 to wide and back must reproduce both the QString and the exact original bytes.
void TestCodepage::roundTrip()
{
    QFETCH(QString, text);
    const std::string utf8 = text.toStdString();
    const std::wstring wide = codepage::toWide(utf8);
    QCOMPARE(QString::fromStdWString(wide), text);
    QCOMPARE(codepage::toNarrow(wide), utf8);
}

// Each malformed sequence must collapse to one U+FFFD, while the ASCII around it survives.
void TestCodepage::malformedNarrow_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("wide");
    const QString bad(QChar(0xFFFD));
    QTest::newRow("stray continuation") << QByteArray("a\x80z") << "a" + bad + "z";
    QTest::newRow("cut sequence") << QByteArray("a\xE4\xB8") << "a" + bad;
    // Decoding resumes at the byte that broke the sequence, so the "z" is not swallowed.
    QTest::newRow("cut then ascii") << QByteArray("\xE4\xB8z") << bad + "z";
    // The overlong form fails the minimum check, and both bytes together give a single U+FFFD.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << bad;
    // An encoded surrogate is not a code point, so all three bytes give one U+FFFD.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << bad;
}

void TestCodepage::malformedNarrow()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, wide);
    QCOMPARE(QString::fromStdWString(codepage::toWide(bytes.toStdString())), wide);
}

// Null pointers go through the pointer overloads and must give empty texts.
void TestCodepage::nullTexts()
{
    QVERIFY(codepage::toWide(static_cast<const char *>(nullptr)).empty());
    QVERIFY(codepage::toNarrow(static_cast<const wchar_t *>(nullptr)).empty());
    const wchar_t lone[] = {wchar_t(0xD800), 0};
    // toNarrow turns the lone surrogate into U+FFFD.
    QCOMPARE(codepage::toNarrow(lone), std::string("\xEF\xBF\xBD"));
}

void TestCodepage::utf16_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << "D:/jobs/hall.max";
    QTest::newRow("cjk") << QString::fromUtf8("立即渲染");
    QTest::newRow("surrogate pair") << QString::fromUtf8("a\xF0\x9F\x98\x80" "b");
    QTest::newRow("empty") << QString();
}

// UTF-16 to UTF-8 must agree with Qt's own encoder, and the way back must give the same units.
void TestCodepage::utf16()
{
    QFETCH(QString, text);
    const std::u16string wide(reinterpret_cast<const char16_t *>(text.utf16()), text.size());
    const std::string utf8 = codepage::utf16ToUtf8(wide);
    QCOMPARE(QByteArray::fromStdString(utf8), text.toUtf8());
    const std::u16string back = codepage::utf8ToUtf16(utf8);
    // Counted in UTF-16 units: the surrogate pair row needs two units for its one character.
    QCOMPARE(back.size(), size_t(text.size())); // counted in UTF-16 units
    QVERIFY(back == wide);
}

void TestCodepage::cp936_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("gbk");
    QTest::newRow("ascii") << "C:/log1.3.7" << QByteArray("C:/log1.3.7");
    QTest::newRow("chinese") << QString::fromUtf8("渲染a") << QByteArray("\xE4\xD6\xC8\xBE" "a");
    // Conversion stops at the first character without a CP936 form, and nothing after it is kept.
    QTest::newRow("stops at emoji") << QString::fromUtf8("ab\xF0\x9F\x98\x80" "cd") << QByteArray("ab");
    // A lone surrogate also ends the output, here right after "x".
    QTest::newRow("stops at lone surrogate") << QString("x") + QChar(0xD800) + "y" << QByteArray("x");
    QTest::newRow("empty") << QString() << QByteArray();
}

// The QString's units go in as char16_t without any conversion.
void TestCodepage::cp936()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, gbk);
    const std::u16string wide(reinterpret_cast<const char16_t *>(text.utf16()), text.size());
    QCOMPARE(QByteArray::fromStdString(codepage::utf16ToCp936(wide)), gbk);
}

void TestCodepage::cp936Back_data()
{
    QTest::addColumn<QByteArray>("gbk");
    QTest::addColumn<QString>("text");
    QTest::newRow("chinese") << QByteArray("\xE4\xD6\xC8\xBE" "a") << QString::fromUtf8("渲染a");
    // A lead byte with no trail byte at the end gives one U+FFFD after the text before it.
    QTest::newRow("cut lead byte") << QByteArray("a\x81") << QString("a") + QChar(0xFFFD);
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestCodepage::cp936Back()
{
    QFETCH(QByteArray, gbk);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(codepage::cp936ToUtf8(gbk.toStdString())), text);
}

QTEST_GUILESS_MAIN(TestCodepage)
#include "tst_codepage.moc"
