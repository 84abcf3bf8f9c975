/*
 * Unit tests of QUrlInfo, the record of one remote entry. They check that a default entry is
 * invalid and that the first setter makes it valid with default flags, that copies do not share
 * changes, and that both constructors fill the fields. The last tests pin down how the static
 * key-based comparisons and operator== treat each field.
 */
#include <QTest>

#include "qurlinfo.h"

class tst_QUrlInfo : public QObject
{
    Q_OBJECT

private slots:
    void invalidEntry();
    void firstSetterCreatesDefaults();
    void copiesAreIndependent();
    void constructors();
    void keyedComparisons_data();
    void keyedComparisons();
    void equalityCoversEveryField();
};

// A default entry reports invalid and gives empty or zero for every field.
void tst_QUrlInfo::invalidEntry()
{
    const QUrlInfo info;
    QVERIFY(!info.isValid());
    QVERIFY(info.name().isEmpty());
    QCOMPARE(info.size(), qint64(0));
    QVERIFY(!info.isFile());
    QVERIFY(!info.isReadable());
    QVERIFY(!info.isWritable());
    QVERIFY(!info.lastModified().isValid());
}

// Any one setter makes the entry valid; setName alone leaves a readable, writable, non-executable
// file with mode 0, and setSize alone leaves the name empty.
void tst_QUrlInfo::firstSetterCreatesDefaults()
{
    QUrlInfo info;
    info.setName(QStringLiteral("a.txt"));
    QVERIFY(info.isValid());
    QVERIFY(info.isFile());
    QVERIFY(info.isReadable());
    QVERIFY(info.isWritable());
    QVERIFY(!info.isDir());
    QVERIFY(!info.isExecutable());
    QCOMPARE(info.permissions(), 0);

    QUrlInfo sized;
    sized.setSize(42);
    QVERIFY(sized.isValid());
    QVERIFY(sized.name().isEmpty());
}

void tst_QUrlInfo::copiesAreIndependent()
{
    QUrlInfo a;
    a.setName(QStringLiteral("a"));
    a.setSize(1);

    // Changing a copy must not change its source, whether it came from copy construction or from
    // assignment.
    QUrlInfo b(a);
    b.setName(QStringLiteral("b"));
    QCOMPARE(a.name(), QStringLiteral("a"));

    QUrlInfo c;
    c = a;
    c.setSize(2);
    QCOMPARE(a.size(), qint64(1));

    // An invalid source makes the target invalid too.
    c = QUrlInfo();
    QVERIFY(!c.isValid());
    QVERIFY(a.isValid());
}

void tst_QUrlInfo::constructors()
{
    const QDateTime modified(QDate(2020, 1, 2), QTime(3, 4));
    // Flags after lastModified and lastRead are isDir, isFile, isSymLink, isWritable, isReadable,
    // isExecutable, so this entry is an unreadable executable file.
    const QUrlInfo full(QStringLiteral("n"), 0644, QStringLiteral("o"), QStringLiteral("g"), 7, modified, QDateTime(),
        false, true, false, true, false, true);
    QVERIFY(full.isValid());
    QCOMPARE(full.permissions(), 0644);
    QCOMPARE(full.owner(), QStringLiteral("o"));
    QCOMPARE(full.group(), QStringLiteral("g"));
    QCOMPARE(full.lastModified(), modified);
    QVERIFY(!full.isReadable());
    QVERIFY(full.isExecutable());

    // The URL constructor takes the name from the URL's last path segment, percent-decoded.
    const QUrlInfo fromUrl(QUrl(QStringLiteral("ftp://127.0.0.1/dir/%C3%9Cbung%20eins.txt")), 0, QString(), QString(),
        0, QDateTime(), QDateTime(), false, true, false, true, true, false);
    QCOMPARE(fromUrl.name(), QStringLiteral("Übung eins.txt"));
}

// sortBy keys as used here: 0 name, 1 modification time, 2 size, and 3 names no key; each row
// gives the expected greaterThan, lessThan and equal for a against b.
void tst_QUrlInfo::keyedComparisons_data()
{
    QTest::addColumn<QUrlInfo>("a");
    QTest::addColumn<QUrlInfo>("b");
    QTest::addColumn<int>("sortBy");
    QTest::addColumn<bool>("greater");
    QTest::addColumn<bool>("less");
    QTest::addColumn<bool>("equal");

    auto sized = [](qint64 size) {
        QUrlInfo i;
        i.setSize(size);
        return i;
    };
    auto named = [](const char* name) {
        QUrlInfo i;
        i.setName(QLatin1String(name));
        return i;
    };
    auto dated = [](int day) {
        QUrlInfo i;
        i.setLastModified(QDateTime(QDate(2021, 5, day), QTime(0, 0)));
        return i;
    };
    const qint64 GiB = qint64(1) << 30;

    QTest::newRow("size greater") << sized(5 * GiB) << sized(GiB) << 2 << true << false << false;
    // Equal sizes make lessThan true as well as equal, so lessThan is not strict.
    QTest::newRow("size equal counts as less") << sized(GiB) << sized(GiB) << 2 << false << true << true;
    // Names compare without case folding, so an upper-case letter sorts before a lower-case one.
    QTest::newRow("name by code unit") << named("B") << named("a") << 0 << false << true << false;
    QTest::newRow("name equal") << named("x") << named("x") << 0 << false << true << true;
    QTest::newRow("time later") << dated(9) << dated(1) << 1 << true << false << false;
    QTest::newRow("invalid entry as empty") << QUrlInfo() << named("a") << 0 << false << true << false;
    // An unknown key gives false for greater and equal but true for less.
    QTest::newRow("unknown key") << sized(2) << sized(1) << 3 << false << true << false;
}

void tst_QUrlInfo::keyedComparisons()
{
    QFETCH(QUrlInfo, a);
    QFETCH(QUrlInfo, b);
    QFETCH(int, sortBy);
    QFETCH(bool, greater);
    QFETCH(bool, less);
    QFETCH(bool, equal);

    QCOMPARE(QUrlInfo::greaterThan(a, b, sortBy), greater);
    QCOMPARE(QUrlInfo::lessThan(a, b, sortBy), less);
    QCOMPARE(QUrlInfo::equal(a, b, sortBy), equal);
}

// operator== covers every field, lastRead included, while equal() with keys 0 to 2 ignores
// lastRead; permissions and owner also break equality.
void tst_QUrlInfo::equalityCoversEveryField()
{
    QVERIFY(QUrlInfo() == QUrlInfo());

    QUrlInfo a;
    a.setName(QStringLiteral("f"));
    a.setSize(3);
    a.setLastModified(QDateTime(QDate(2022, 1, 1), QTime(1, 0)));
    QVERIFY(!(a == QUrlInfo()));

    QUrlInfo b(a);
    QVERIFY(a == b);
    b.setLastRead(QDateTime(QDate(2022, 2, 2), QTime(2, 0)));
    QVERIFY(!(a == b));
    for (int key = 0; key < 3; ++key)
        QVERIFY(QUrlInfo::equal(a, b, key));

    QUrlInfo c(a);
    c.setPermissions(0600);
    QVERIFY(a != c);
    QUrlInfo d(a);
    d.setOwner(QStringLiteral("someone"));
    QVERIFY(a != d);
}

QTEST_APPLESS_MAIN(tst_QUrlInfo)
#include "tst_qurlinfo.moc"
