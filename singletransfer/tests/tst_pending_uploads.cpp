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
    const int size = int(random.bounded(12));
    for (int i = 0; i < size; ++i)
        text += QChar(units[random.bounded(int(sizeof units / sizeof units[0]))]);
    return text;
}

QString randomPath(QRandomGenerator& random)
{
    static const char parts[] = {'/', '/', '\\', 'a', 'b'};
    QString path;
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
};

void TestPendingUploads::writesWhatQtWrites()
{
    QRandomGenerator random(51);
    for (int round = 0; round < 200; ++round) {
        PendingUploads pending;
        QJsonArray files;
        const int count = int(random.bounded(1, 6));
        for (int i = 0; i < count; ++i) {
            const PendingUploads::Upload upload{randomText(random) + QString::number(i), randomText(random),
                                                randomText(random)};
            QVERIFY(pending.add(upload));
            files.append(QJsonObject{{QStringLiteral("src"), upload.source},
                                     {QStringLiteral("dest"), upload.target},
                                     {QStringLiteral("name"), upload.name}});
        }
        const QByteArray expected =
            QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson(QJsonDocument::Indented);
        QCOMPARE(pending.toJson(), expected);
    }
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
        QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("f"), QStringLiteral("/src"), first}));
        const bool same = NormalizeRemotePath(first) == NormalizeRemotePath(second);
        QCOMPARE(pending.add(PendingUploads::Upload{QStringLiteral("f"), QStringLiteral("/src"), second}), !same);
        BrovTransTask finished;
        finished.strFileName = QStringLiteral("f");
        finished.strSourcePath = QStringLiteral("/src");
        finished.strTargetPath = second;
        QVERIFY(pending.remove(finished));
        QCOMPARE(pending.size(), same ? 0 : 1);
        QCOMPARE(pending.begin() == pending.end() ? QString() : pending.begin()->target, same ? QString() : first);
    }
    PendingUploads pending;
    QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("a"), QStringLiteral("/s"), QStringLiteral("/t")}));
    QVERIFY(!pending.add(PendingUploads::Upload{QStringLiteral("a"), QStringLiteral("/s"), QStringLiteral("/t")}));
    QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("a"), QStringLiteral("/s/"), QStringLiteral("/t")}));
    QVERIFY(pending.add(PendingUploads::Upload{QStringLiteral("A"), QStringLiteral("/s"), QStringLiteral("/t")}));
    QCOMPARE(pending.size(), 3);
}

QTEST_GUILESS_MAIN(TestPendingUploads)
#include "tst_pending_uploads.moc"
