// Narrow (UTF-8) <-> wide text of the platform layers.

#include "codepage.h"

#include <QtTest>

class TestCodepage : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void malformedNarrow_data();
    void malformedNarrow();
    void nullTexts();
};

void TestCodepage::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << "http://127.0.0.1/a?b=1";
    QTest::newRow("two bytes") << QString::fromUtf8("Grüße");
    QTest::newRow("three bytes") << QString::fromUtf8("中文路径");
    QTest::newRow("four bytes") << QString::fromUtf8("\xF0\x9F\x93\xA6 box");
    QTest::newRow("empty") << QString();
}

void TestCodepage::roundTrip()
{
    QFETCH(QString, text);
    const std::string utf8 = text.toStdString();
    const std::wstring wide = codepage::toWide(utf8);
    QCOMPARE(QString::fromStdWString(wide), text);
    QCOMPARE(codepage::toNarrow(wide), utf8);
}

void TestCodepage::malformedNarrow_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("wide");
    const QString bad(QChar(0xFFFD));
    QTest::newRow("stray continuation") << QByteArray("a\x80z") << "a" + bad + "z";
    QTest::newRow("cut sequence") << QByteArray("a\xE4\xB8") << "a" + bad;
    QTest::newRow("cut then ascii") << QByteArray("\xE4\xB8z") << bad + "z";
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << bad;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << bad;
}

void TestCodepage::malformedNarrow()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, wide);
    QCOMPARE(QString::fromStdWString(codepage::toWide(bytes.toStdString())), wide);
}

void TestCodepage::nullTexts()
{
    QVERIFY(codepage::toWide(static_cast<const char *>(nullptr)).empty());
    QVERIFY(codepage::toNarrow(static_cast<const wchar_t *>(nullptr)).empty());
    const wchar_t lone[] = {wchar_t(0xD800), 0};
    QCOMPARE(codepage::toNarrow(lone), std::string("\xEF\xBF\xBD"));
}

QTEST_GUILESS_MAIN(TestCodepage)
#include "tst_codepage.moc"
