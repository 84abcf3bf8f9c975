// The pending list of the upload program on its own: each upload kept once
// under the client's rule for targets, and its ret.json text exactly what
// Qt's JSON writer makes of the same list, for any text.

#include "pending_uploads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// Texts of every kind of UTF-16 unit: ASCII with the characters JSON
// escapes, two- and three-byte characters, pairs and lone halves of
// surrogate pairs, non-characters.
QString randomText(QRandomGenerator& random)
{
    static const ushort units[] = {'a', 'Z', '0', '/', '\\', '"', ' ', 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f,
                                   0x7f, 0xe9, 0x7ff, 0x800, 0x4e2d, 0xfeff, 0xfffe, 0xffff, 0xd83d, 0xde00,
                                   0xdbff, 0xdfff};
    QString text;
    // bounded(12) gives 0 to 11 units, so the empty text is one of the cases drawn.
    const int size = int(random.bounded(12));
    for (int i = 0; i < size; ++i)
        text += QChar(units[random.bounded(int(sizeof units / sizeof units[0]))]);
    return text;
}

// Paths of slashes, backslashes and two letters, with '/' listed twice so that runs of separators,
// and slash beside backslash, come up often.
QString randomPath(QRandomGenerator& random)
{
    static const char parts[] = {'/', '/', '\\', 'a', 'b'};
    QString path;
    // bounded(7) gives 0 to 6 characters, the empty path included.
    const int size = int(random.bounded(7));
    for (int i = 0; i < size; ++i)
        path += QLatin1Char(parts[random.bounded(int(sizeof parts))]);
    return path;
}

} // namespace

class TestPendingUploads : public QObject
{
    Q_OBJECT

private slots:
    void writesWhatQtWrites();
    void keepsEachUploadOnce();
    void journalLinesReplay();
    void journalLinesThatAreNoChange_data();
    void journalLinesThatAreNoChange();
};

void TestPendingUploads::writesWhatQtWrites()
{
    // A fixed seed draws the same texts on every run, so a failing round fails again.
    QRandomGenerator random(51);
    for (int round = 0; round < 200; ++round) {
        PendingUploads pending;
        QJsonArray files;
        // One to five uploads; the empty list is checked on its own after the loop.
        const int count = int(random.bounded(1, 6));
        for (int i = 0; i < count; ++i) {
            // The index appended to the name keeps the uploads of a round distinct, so each add
            // must succeed.
            const PendingUploads::Upload upload{randomText(random) + QString::number(i), randomText(random),
                                                randomText(random)};
            QVERIFY(pending.add(upload));
            // QJsonObject keeps its keys sorted, so the expected text lists dest, name, src in
            // that order; toJson of the list must match it byte for byte.
            files.append(QJsonObject{{QStringLiteral("src"), upload.source},
                                     {QStringLiteral("dest"), upload.target},
                                     {QStringLiteral("name"), upload.name}});
        }
        const QByteArray expected =
            QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Indented);
        QCOMPARE(pending.toJson(), expected);
    }
    // An empty list writes no bytes at all, not an object with an empty "files" array.
    QCOMPARE(PendingUploads().toJson(), QByteArray());
}

// Targets are compared as the client normalises them; every other text as
// it is.
void TestPendingUploads::keepsEachUploadOnce()
{
    QRandomGenerator random(7);
    for (int round = 0; round < 2000; ++round) {
        const QString first = randomPath(random), second = randomPath(random);
        PendingUploads pending;
        // Name and source are the same in both adds, so only the targets, as normalised, decide
        // whether the second is a repeat.
        QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("f"), QStringLiteral("/src"), first}));
        const bool same = NormalizeRemotePath(first) == NormalizeRemotePath(second);
        // The second add is refused exactly when both targets normalise alike.
        QCOMPARE(pending.add(PendingUploads::Upload{QStringLiteral("f"), QStringLiteral("/src"), second}), !same);
        BrovTransTask finished;
        finished.strFileName = QStringLiteral("f");
        finished.strSourcePath = QStringLiteral("/src");
        finished.strTargetPath = second;
        // The finished task names the second target; when both are alike it matches and removes
        // the first entry.
        QVERIFY(pending.remove(finished));
        QCOMPARE(pending.size(), same ? 0 : 1);
        // What is left keeps its target as it was given, not its normalised form.
        QCOMPARE(pending.begin() == pending.end() ? QString() : pending.begin()->target, same ? QString() : first);
    }
    PendingUploads pending;
    QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("a"), QStringLiteral("/s"), QStringLiteral("/t")}));
    QVERIFY(!pending.add(PendingUploads::Upload{QStringLiteral("a"), QStringLiteral("/s"), QStringLiteral("/t")}));
    // A trailing slash on the source, or another letter case in the name, makes a different
    // upload.
    QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("a"), QStringLiteral("/s/"), QStringLiteral("/t")}));
    QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("A"), QStringLiteral("/s"), QStringLiteral("/t")}));
    QCOMPARE(pending.size(), 3);
}

namespace {

QStringList keysOf(const PendingUploads& list)
{
    // One string per upload, in list order, so that a comparison of two lists also checks their
    // order.
    QStringList out;
    for (const PendingUploads::Upload& upload : list)
        out << upload.name + QLatin1Char('|') + upload.source + QLatin1Char('|') + upload.target;
    return out;
}

} // namespace

// A journal of changes (any text) applied to the list it started from gives
// the list as it is, in its order; applied again to that list (a crash
// after a fold, before the journal was emptied), it changes nothing.
void TestPendingUploads::journalLinesReplay()
{
    QRandomGenerator random(77);
    for (int round = 0; round < 300; ++round) {
        QVector<PendingUploads::Upload> pool;
        for (int i = 0; i < 6; ++i)
            pool << PendingUploads::Upload{randomText(random) + QString::number(i), randomText(random),
                                           QStringLiteral("/t") + randomText(random)};
        // Both lists start alike: live takes the changes, started only replays the journal.
        PendingUploads live, started;
        for (int i = 0; i < 3; ++i) {
            const PendingUploads::Upload& upload = pool[int(random.bounded(pool.size()))];
            live.add(upload);
            started.add(upload);
        }
        QByteArray journal;
        for (int change = 0; change < 12; ++change) {
            const PendingUploads::Upload& upload = pool[int(random.bounded(pool.size()))];
            // A line is written only for a change that happened; a refused add falls through to a
            // remove, so an upload already listed is taken out.
            if (random.bounded(2) == 0 && live.add(upload))
                journal += PendingUploads::journalLine(PendingUploads::Change::Add, upload);
            else if (live.remove(upload))
                journal += PendingUploads::journalLine(PendingUploads::Change::Remove, upload);
        }
        // The piece after the last newline is empty and skipped; the first line apply refuses ends
        // the replay with false.
        const auto apply = [&journal](PendingUploads& list) {
            for (const QByteArray& line : journal.split('\n'))
                if (!line.isEmpty() && !list.apply(line))
                    return false;
            return true;
        };
        QVERIFY(journal.isEmpty() || journal.endsWith('\n'));
        // apply returns true for each well-formed line, even one that changes nothing.
        QVERIFY(apply(started));
        QCOMPARE(keysOf(started), keysOf(live));
        // The second replay must be accepted too, but a removal followed by an add can move an
        // entry to the end, so only the members are compared, after sorting.
        QVERIFY(apply(started));
        QStringList again = keysOf(started), expected = keysOf(live);
        again.sort();
        expected.sort();
        QCOMPARE(again, expected);
    }
}

void TestPendingUploads::journalLinesThatAreNoChange_data()
{
    QTest::addColumn<QByteArray>("line");
    const QByteArray whole = PendingUploads::journalLine(PendingUploads::Change::Add,
                                                         {QStringLiteral("a"), QStringLiteral("/s"), QStringLiteral("/t")});
    // Half of a whole line, as a crash in its write leaves it.
    QTest::newRow("cut short") << whole.left(whole.size() / 2);
    QTest::newRow("not JSON") << QByteArray("add a");
    QTest::newRow("an array") << QByteArray(R"([{"add":{"dest":"/t","name":"a","src":"/s"}}])");
    QTest::newRow("another change") << QByteArray(R"({"move":{"dest":"/t","name":"a","src":"/s"}})");
    QTest::newRow("two changes") << QByteArray(R"({"add":{"dest":"/t","name":"a","src":"/s"},"remove":{"dest":"/t","name":"b","src":"/s"}})");
    QTest::newRow("a member missing") << QByteArray(R"({"add":{"dest":"/t","name":"a"}})");
    QTest::newRow("a number for a text") << QByteArray(R"({"add":{"dest":"/t","name":1,"src":"/s"}})");
    // Members are checked strictly: one too many is refused as surely as one missing.
    QTest::newRow("a member more") << QByteArray(R"({"add":{"dest":"/t","name":"a","src":"/s","x":"y"}})");
}

void TestPendingUploads::journalLinesThatAreNoChange()
{
    QFETCH(QByteArray, line);
    PendingUploads list;
    QVERIFY(list.add(PendingUploads::Upload{QStringLiteral("b"), QStringLiteral("/s"), QStringLiteral("/t")}));
    QVERIFY(!list.apply(line));
    // A refused line leaves the list exactly as it was.
    QCOMPARE(keysOf(list), QStringList{QStringLiteral("b|/s|/t")});
}

QTEST_GUILESS_MAIN(TestPendingUploads)
#include "tst_pending_uploads.moc"
