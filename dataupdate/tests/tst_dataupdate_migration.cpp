// Commands 4 and 5 of qor_dataupdate (download database migration and test
// step) on real databases, and the class's own helpers.

#include "dataupdate_fixture.h"
#include "qor_dataupdate.h"
#include "qor_types.h"

#include <QRegularExpression>

namespace {

// What `printf %s TEXT | md5sum` prints, without the trailing " -".
QString md5sum(const QString& text)
{
    // The text goes to the shell as $1, so quotes or spaces in it need no escaping, and printf %s
    // adds no newline to what is hashed. md5sum prints "HASH  -", so the first space-separated
    // field is the hash; if the shell fails, this is an empty string.
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {"-c", "printf %s \"$1\" | md5sum", "sh", text});
    shell.waitForFinished(30000);
    return QString::fromLatin1(shell.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

// tb_tasks is keyed by the text UniqueId and tb_files refers to it through TaskUId, so a migration
// has to rewrite the same identifier in both tables. Size is INTEGER in one table and REAL in the
// other to check that values of each kind survive.
const char kDownloadSchema[] =
    "create table tb_tasks(UniqueId TEXT PRIMARY KEY, Name TEXT, Size INTEGER);"
    "create table tb_files(id INTEGER PRIMARY KEY, TaskUId TEXT, FileId TEXT, Size REAL);";

} // namespace

class DataUpdateMigrationTest : public QObject
{
    Q_OBJECT

private slots:
    void migratesAtIdentifiers();
    void abortedWriteBackKeepsRows();
    void testStepOnePassInBatches();
    void sqlTypes_data();
    void sqlTypes();
    void addTableForDB();

private:
    // Each test starts with f.reset(), which replaces the temporary folder, so nothing carries
    // over from one test or data row to the next.
    DataUpdateFixture f;
};

void DataUpdateMigrationTest::migratesAtIdentifiers()
{
    QVERIFY(f.reset());
    const QString db = f.data("acc1/pm4_download.db");
    // Only the row with UniqueId 'a@b' holds "@". In tb_files, rows 1 and 3 belong to task 'a@b'
    // and row 2 to 'plain', and row 3's FileId 'nofile' has no "@".
    f.sqlite(db, QString::fromLatin1(kDownloadSchema)
                     + "insert into tb_tasks values ('a@b', 'it''s', 7), ('plain', 'p', NULL);"
                       "insert into tb_files values (1, 'a@b', 'f@1', 1.5), (2, 'plain', 'g@2', NULL),"
                       " (3, 'a@b', 'nofile', 2.25);");
    const DataUpdateFixture::Run run = f.run({"4"});
    QCOMPARE(run.exitCode, 0);
    const QString ab = md5sum("a@b");
    // The rows are ordered by Name because UniqueId is rewritten. Name with its doubled quote and
    // the NULL Size must come back unchanged.
    QCOMPARE(f.sqlite(db, "select UniqueId || '|' || Name || '|' || ifnull(Size, 'null') from tb_tasks order by Name"),
             QString("%1|it's|7\nplain|p|null").arg(ab));
    // The expected values show the rule row by row: rows of task 'a@b' get both ids hashed, even
    // 'nofile', while row 2 of task 'plain' keeps 'g@2' as it is.
    QCOMPARE(f.sqlite(db, "select id || '|' || TaskUId || '|' || FileId || '|' || ifnull(Size, 'null') from tb_files order by id"),
             QString("1|%1|%2|1.5\n2|plain|g@2|null\n3|%1|%3|2.25").arg(ab, md5sum("f@1"), md5sum("nofile")));
    // No test step on command 4.
    QVERIFY(!run.debug.contains("batch"));

    // Running command 4 a second time must leave a byte-identical dump, since after the first run
    // no identifier in this database holds "@".
    const QByteArray dump = f.sqlite(db, ".dump").toUtf8();
    QCOMPARE(f.run({"4"}).exitCode, 0);
    QCOMPARE(f.sqlite(db, ".dump").toUtf8(), dump);
}

void DataUpdateMigrationTest::abortedWriteBackKeepsRows()
{
    QVERIFY(f.reset());
    const QString db = f.data("acc1/pm4_download.db");
    // The trigger makes every insert into tb_tasks fail, so the write-back of the migrated rows
    // aborts.
    f.sqlite(db, QString::fromLatin1(kDownloadSchema)
                     + "insert into tb_tasks values ('a@b', 'n', 1), ('c@d', 'm', 2);"
                       "create trigger no_write_back before insert on tb_tasks"
                       " begin select raise(abort, 'write-back refused'); end;");
    const QString before = f.sqlite(db, ".dump");
    const DataUpdateFixture::Run run = f.run({"4"});
    QCOMPARE(run.exitCode, 0);
    // The dump must be unchanged, rows and trigger included, so a failed write-back leaves no
    // deleted rows behind. The program still exits 0 and reports the SQLite error in its debug
    // output.
    QCOMPARE(f.sqlite(db, ".dump"), before);
    QVERIFY2(run.debug.contains("write-back refused"), qPrintable(run.debug));
}

void DataUpdateMigrationTest::testStepOnePassInBatches()
{
    QVERIFY(f.reset());
    const QString other = f.data("acc1/pm4_download.db");
    f.sqlite(other, QString::fromLatin1(kDownloadSchema) + "insert into tb_files values (1, 'a@b', 'f@1', 1);");
    // The test step picks this database because its path holds "test". 25000 rows gives batches of
    // 10000, 10000 and 5000.
    const QString testDb = f.data("test/pm4_download.db");
    f.sqlite(testDb, QString::fromLatin1(kDownloadSchema)
                         + "with recursive c(x) as (select 1 union all select x + 1 from c where x < 25000)"
                           " insert into tb_files select x, 'task' || (x % 7), 'f' || x, x * 0.5 from c;");
    // A second qualifying database after the first is never touched.
    const QString later = f.data("test2/pm4_download.db");
    f.sqlite(later, QString::fromLatin1(kDownloadSchema) + "insert into tb_files values (1, 't', 'f', 1);");
    const QByteArray laterSum = DataUpdateFixture::checksum(later);

    // Command 4 migrates only: no "@" here, nothing changes.
    const QByteArray testSum = DataUpdateFixture::checksum(testDb);
    QCOMPARE(f.run({"4"}).exitCode, 0);
    QCOMPARE(DataUpdateFixture::checksum(testDb), testSum);
    // This checksum is taken only after command 4, because command 4 does rewrite the 'a@b' row in
    // this database.
    const QByteArray otherSum = DataUpdateFixture::checksum(other);

    const DataUpdateFixture::Run run = f.run({"5"});
    QCOMPARE(run.exitCode, 0);
    QStringList batches;
    const QRegularExpression batch(QStringLiteral("batch of (\\d+) rows written to tb_files"));
    for (auto it = batch.globalMatch(run.debug); it.hasNext();)
        batches.append(it.next().captured(1));
    QCOMPARE(batches, (QStringList{"10000", "10000", "5000"}));
    QCOMPARE(f.sqlite(testDb, "select count(*) from tb_files"), QString("25000"));
    // No FileId may still equal its original 'f' || id, and every one must be 32 characters long,
    // the length of an md5 hex string.
    QCOMPARE(f.sqlite(testDb, "select count(*) from tb_files where FileId = 'f' || id or length(FileId) <> 32"),
             QString("0"));
    // For id 7, TaskUId is 'task' || (7 % 7) = 'task0' and FileId is 'f7'. The expected hashes are
    // of 'task07' and 'f77', so each value is hashed with the row id appended. Size is 7 * 0.5 =
    // 3.5.
    QCOMPARE(f.sqlite(testDb, "select TaskUId || '|' || FileId || '|' || Size from tb_files where id = 7"),
             QString("%1|%2|3.5").arg(md5sum("task07"), md5sum("f77")));
    QCOMPARE(DataUpdateFixture::checksum(other), otherSum);
    QCOMPARE(DataUpdateFixture::checksum(later), laterSum);
}

void DataUpdateMigrationTest::sqlTypes_data()
{
    // A type is accepted as words, optionally followed by numbers in parentheses. A second
    // statement, an extra clause, a quote, a leading digit or an empty string is rejected.
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("valid");
    QTest::newRow("INT") << "INT" << true;
    QTest::newRow("sized") << "VARCHAR(20)" << true;
    QTest::newRow("two numbers") << "DECIMAL(10, 2)" << true;
    QTest::newRow("words") << "UNSIGNED BIG INT" << true;
    QTest::newRow("statement") << "INT; DROP TABLE tb_y" << false;
    QTest::newRow("default clause") << "INT DEFAULT 'x'" << false;
    QTest::newRow("leading digit") << "1INT" << false;
    QTest::newRow("quote") << "TEXT'" << false;
    QTest::newRow("empty") << "" << false;
}

void DataUpdateMigrationTest::sqlTypes()
{
    QFETCH(QString, type);
    QFETCH(bool, valid);
    QCOMPARE(qor_dataupdate::isValidSqlType(type), valid);
}

// addTableForDB has no command: called on the class.
void DataUpdateMigrationTest::addTableForDB()
{
    QVERIFY(f.reset());
    f.sqlite(f.data("acc1/pm4_web.db"), "create table tb_old(a INT);");
    f.sqlite(f.data("acc2/pm4_web.db"), "create table tb_new(z INT);");
    // This points the class at the fixture's data root, so addTableForDB reaches the pm4_web.db
    // files under acc1 and acc2. The root is cleared again right after the two calls.
    qor_types::SetAppLocalRootPathForTest(f.dataRoot());
    qor_dataupdate update;
    update.addTableForDB("web", "tb_new", {{"id", "INTEGER"}, {"name", "VARCHAR(20)"}, {"raw", ""}});
    // The type holds a statement, so tb_bad must be created nowhere and tb_old must survive.
    update.addTableForDB("web", "tb_bad", {{"id", "INT); DROP TABLE tb_old; --"}});
    qor_types::SetAppLocalRootPathForTest(QString());
    // Names come out double-quoted, and the empty type gives a column with no declared type. The
    // table is added only where it is missing.
    QCOMPARE(f.sqlite(f.data("acc1/pm4_web.db"), ".schema"),
             QString("CREATE TABLE tb_old(a INT);\nCREATE TABLE IF NOT EXISTS \"tb_new\" (\"id\" INTEGER,\"name\" VARCHAR(20),\"raw\");"));
    // acc2 already has a tb_new, so IF NOT EXISTS leaves its own definition in place.
    QCOMPARE(f.sqlite(f.data("acc2/pm4_web.db"), ".schema"), QString("CREATE TABLE tb_new(z INT);"));
}

QTEST_GUILESS_MAIN(DataUpdateMigrationTest)
#include "tst_dataupdate_migration.moc"
