/*
 * Checks the plain records the client passes around, case by case and without a running
 * dispatcher. The cases cover the defaults of a new task, its configuration and its progress, and
 * task equality by id or key. They also cover copies by value and through QVariant, and fresh task
 * ids. The last two cover remote-path normalisation and the metatypes a client registers. Only the
 * last case builds a BrovClient, from a properties file that does not exist.
 */
#include "../src/brov_session_state.h"
#include "brov_c.h"
#include "brov_types.h"

#include <QMetaType>
#include <QtTest>

#include <limits>

// One private slot per record rule; each _data slot fills the rows of the table-driven case of the
// same name.
class TestBrovRecords : public QObject
{
    Q_OBJECT
private slots:
    void freshTaskHasDefaults();
    void freshProgressTellsNullFromEmpty();
    void taskEquality_data();
    void taskEquality();
    void copyKeepsEveryField();
    void unknownMethodNumberTravelsAsIs();
    void idConstructor();
    void newIdsAreUnsigned32();
    void normalizeRemotePath_data();
    void normalizeRemotePath();
    void clientRegistersMetaTypes();
};

void TestBrovRecords::freshTaskHasDefaults()
{
    const BrovTransTask t;
    QCOMPARE(t.nId, qint64(-1));
    // The default type is pinned by its raw number, as is the default status.
    QCOMPARE(int(t.eType), 255);
    QCOMPARE(t.nStatus, 0);
    QCOMPARE(t.nStartCount, qint64(0));
    QCOMPARE(t.nGroupId, qint64(0));
    QCOMPARE(t.nTotalSize, qint64(0));
    // Every string starts null, not merely empty, so an unset field can be told from one set to an
    // empty string.
    for (const QString* text :
        {&t.strFileName, &t.strSourcePath, &t.strTargetPath, &t.strKey, &t.strTag, &t.strError, &t.strRootPath})
        QVERIFY(text->isNull());

    const BrovTransConfig& c = t.stConfig;
    QCOMPARE(c.eUploadMethod, TM_BROV);
    QCOMPARE(c.eDownloadMethod, TM_BROV);
    QCOMPARE(c.stBrovConfig.strMode, QStringLiteral("fair"));
    QCOMPARE(c.stBrovConfig.dModeArg1, 100.0);
    QCOMPARE(c.stBrovConfig.dModeArg2, 5000.0);
    QCOMPARE(c.stBrovConfig.dMaxSendRate, -1.0);
    QVERIFY(c.stBrovConfig.strRemoteMode.isNull());
    QCOMPARE(c.stBrovConfig.dRemoteModeArg1, 100.0);
    QCOMPARE(c.stBrovConfig.dRemoteModeArg2, 5000.0);
    QCOMPARE(c.stBrovConfig.dRemoteMaxSendRate, -1.0);
    QCOMPARE(c.stBrovConfig.nMss, 1024);
    QCOMPARE(c.stAsperaSettings.nTargetRate, qint64(45000));
    QCOMPARE(c.stAsperaSettings.nRemoteTargetRate, qint64(45000));
    QCOMPARE(c.stAsperaSettings.nPolicy, 1);
    QCOMPARE(c.stAsperaSettings.nRemotePolicy, 1);
    QCOMPARE(c.stAsperaSettings.bOptionW, false);
    QCOMPARE(c.stAsperaSettings.bKeepAlive, true);
    QCOMPARE(c.stAsperaSettings.nUploadOverwrite, 4);
    QCOMPARE(c.stAsperaSettings.nUploadReplaceOverwrite, 2);
    QCOMPARE(c.stAsperaSettings.nDownloadOverwrite, 3);
    QCOMPARE(c.stAsperaSettings.nDownloadReplaceOverwrite, 3);
    QVERIFY(!c.stAsperaSettings.pManager && !c.stAsperaSettings.pXferParams && !c.stAsperaSettings.pCallback);
    QCOMPARE(c.nVerify, 0);
    QCOMPARE(c.bReplace, false);
    QCOMPARE(c.bRetrans, true);
    // retryNum defaults to the largest qint64, so a task without its own limit is in effect
    // retried without end.
    QCOMPARE(c.retryNum, std::numeric_limits<qint64>::max());
}

void TestBrovRecords::freshProgressTellsNullFromEmpty()
{
    const BrovProgress p;
    QCOMPARE(p.nId, qint64(-1));
    // strName is empty but not null, while strNote is null. Both still compare equal to QString(),
    // because QString equality treats null and empty alike.
    QVERIFY(!p.strName.isNull());
    QVERIFY(p.strNote.isNull());
    QCOMPARE(p.strName, QString());
    QCOMPARE(p.strNote, QString());
    QCOMPARE(p.dRate, 0.0);
    QCOMPARE(p.nOffset, qint64(0));
    QCOMPARE(p.nTotal, qint64(0));
    QCOMPARE(p.nStatus, 0);
}

// Two tasks are equal when their ids match, or when they share a key that is not empty. Empty and
// null keys never match. Type plays no part, since a is an upload and b a download.
void TestBrovRecords::taskEquality_data()
{
    QTest::addColumn<qint64>("idA");
    QTest::addColumn<QString>("keyA");
    QTest::addColumn<qint64>("idB");
    QTest::addColumn<QString>("keyB");
    QTest::addColumn<bool>("equal");
    QTest::newRow("different ids, no keys") << qint64(1) << QString() << qint64(2) << QString() << false;
    QTest::newRow("different ids, empty keys") << qint64(1) << QString("") << qint64(2) << QString("") << false;
    QTest::newRow("different ids, same key") << qint64(1) << QString("k") << qint64(2) << QString("k") << true;
    QTest::newRow("different ids, other keys") << qint64(1) << QString("k") << qint64(2) << QString("j") << false;
    QTest::newRow("same id, other keys") << qint64(7) << QString("k") << qint64(7) << QString("j") << true;
}

void TestBrovRecords::taskEquality()
{
    QFETCH(qint64, idA);
    QFETCH(QString, keyA);
    QFETCH(qint64, idB);
    QFETCH(QString, keyB);
    QFETCH(bool, equal);
    BrovTransTask a(idA, CT_UPLOAD);
    a.strKey = keyA;
    BrovTransTask b(idB, CT_DOWNLOAD);
    b.strKey = keyB;
    QCOMPARE(a == b, equal);
    // Both orders are checked, so the rule must be symmetric.
    QCOMPARE(b == a, equal);
}

void TestBrovRecords::copyKeepsEveryField()
{
    // The pointer value is made up. It is never dereferenced, only compared after the copy.
    AsperaCallbackClass* callback = reinterpret_cast<AsperaCallbackClass*>(quintptr(0x1234));
    BrovTransTask t(99, CT_UPLOAD);
    t.nServerSocket = 4711;
    t.nStatus = SS_PAUSE_ALL;
    t.strError = QStringLiteral("e");
    t.stConfig.stAsperaSettings.pCallback = callback;
    t.stConfig.retryNum = 3;
    const BrovTransTask copy = t;
    QCOMPARE(copy.nServerSocket, 4711);
    QCOMPARE(copy.nStatus, int(SS_PAUSE_ALL));
    QCOMPARE(copy.strError, QStringLiteral("e"));
    QCOMPARE(copy.stConfig.stAsperaSettings.pCallback, callback);
    QCOMPARE(copy.stConfig.retryNum, qint64(3));

    // Through a queued-signal carrier too.
    const QVariant v = QVariant::fromValue(t);
    QCOMPARE(v.value<BrovTransTask>().nServerSocket, 4711);
}

void TestBrovRecords::unknownMethodNumberTravelsAsIs()
{
    // A host may hand a method number that names no method (the dispatcher
    // fails such a task, naming the number). This program is built with
    // -fsanitize=enum: a number outside the method type stops it here.
    BrovTransTask t(7, CT_UPLOAD);
    t.stConfig.eUploadMethod = TransferMethod(7);
    t.stConfig.eDownloadMethod = TransferMethod(-1);
    const BrovTransTask copy = t;
    // The QVariant round trip stands for the copy a queued signal makes of its argument.
    const BrovTransTask queued = QVariant::fromValue(t).value<BrovTransTask>();
    for (const BrovTransTask& task : {copy, queued}) {
        QCOMPARE(int(task.stConfig.eUploadMethod), 7);
        QCOMPARE(int(task.stConfig.eDownloadMethod), -1);
    }
}

void TestBrovRecords::idConstructor()
{
    const BrovTransTask t(42, CT_MKDIR);
    QCOMPARE(t.nId, qint64(42));
    QCOMPARE(t.eType, CT_MKDIR);
    QVERIFY(t.strFileName.isNull());
    QCOMPARE(t.stConfig.bRetrans, true);
}

void TestBrovRecords::newIdsAreUnsigned32()
{
    // Draws 1000 fresh ids and checks that each one is from 0 to 2^32 − 1.
    for (int i = 0; i < 1000; ++i) {
        const qint64 id = NewTaskId();
        QVERIFY(id >= 0 && id <= 4294967295LL);
    }
}

// Backslashes become slashes, repeated slashes collapse and a trailing slash goes. A lone slash
// stays, and a leading pair stays as a UNC prefix. A single leading backslash is dropped rather
// than made a root, while a slash followed by a backslash keeps one root slash.
void TestBrovRecords::normalizeRemotePath_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("backslashes and doubles") << "a\\b//c/"
                                             << "a/b/c";
    QTest::newRow("rooted") << "/a//b/"
                            << "/a/b";
    QTest::newRow("unc slashes") << "//srv/x"
                                 << "//srv/x";
    QTest::newRow("unc backslashes") << "\\\\srv\\x"
                                     << "//srv/x";
    QTest::newRow("one leading backslash") << "\\a\\b"
                                           << "a/b";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("single slash") << "/"
                                  << "/";
    QTest::newRow("trailing slash on root child") << "/t/D/"
                                                  << "/t/D";
    QTest::newRow("mixed leading slash backslash") << "/\\x"
                                                   << "/x";
}

void TestBrovRecords::normalizeRemotePath()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(NormalizeRemotePath(input), expected);
}

void TestBrovRecords::clientRegistersMetaTypes()
{
    // The properties file does not exist, and that is enough to build a client.
    QTemporaryDir dir;
    BrovClient client(dir.filePath("missing.properties"));
    // Constructing the client is expected to register each type name below. Qt looks a queued
    // argument's type up by such a name, and QMetaType::type returns UnknownType for one that was
    // never registered.
    for (const char* name : {"BrovProgress", "BrovConfig", "BrovTransConfig", "BrovClientSysStatus", "BROVCMDTYPE",
             "BrovTransTask", "QList<BrovTransTask>", "QMap<QString,QString>", "BrovConnectionInfo",
             "QList<BrovConnectionInfo>", "QList<qint64>", "TransferMethod"})
        QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);
}

QTEST_GUILESS_MAIN(TestBrovRecords)
#include "tst_brov_records.moc"
