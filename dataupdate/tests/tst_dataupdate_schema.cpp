// Commands 0 to 3 of qor_dataupdate, run as a program on real databases.

#include "dataupdate_fixture.h"

class DataUpdateSchemaTest : public QObject
{
    Q_OBJECT

private slots:
    void templatesReachTheirDatabases_data();
    void templatesReachTheirDatabases();
    void commands_data();
    void commands();
    void optionsDoNothing_data();
    void optionsDoNothing();
    void removeColumnKeepsTable();
    void removeRefusedColumnChangesNothing_data();
    void removeRefusedColumnChangesNothing();
    void sideFilesAreNeverDatabases();

private:
    DataUpdateFixture f;
};

// A missing command and a non-numeric one both behave like command 0, copying template columns
// into user databases.
void DataUpdateSchemaTest::templatesReachTheirDatabases_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no argument") << QStringList();
    QTest::newRow("0") << QStringList{"0"};
    QTest::newRow("not a number") << QStringList{"abc"};
}

void DataUpdateSchemaTest::templatesReachTheirDatabases()
{
    QFETCH(QStringList, args);
    QVERIFY(f.reset());
    // Every target starts with tb_x short two columns and with a tb_y that has as many columns as
    // the template's, though under other names.
    const QString table = "create table tb_x(a INTEGER);create table tb_y(r INT, s INT);";
    f.sqlite(f.app("data/pm4_upload.db"),
             "create table tb_x(a INTEGER, b VARCHAR(20), c REAL);create table tb_y(p INT, q INT);"
             "create table tb_new(n INT);");
    // acc1/deeper is one folder further down than the scan reaches, and pm4_download.db is of
    // another kind. "ad" must be skipped while "ad2" is processed. old_pm4_upload_copy.db sits
    // directly in data/ and still counts.
    for (const char* path : {"acc1/pm4_upload.db", "old_pm4_upload_copy.db", "ad2/pm4_upload.db",
                             "ad/pm4_upload.db", "acc1/deeper/pm4_upload.db", "acc1/pm4_download.db"})
        f.sqlite(f.data(path), table);
    // A link to a database elsewhere is not followed.
    f.sqlite(f.app("outside_pm4_upload.db"), table);
    // The symbolic link in data/ points at a database in the application folder, and that
    // database's checksum must not change.
    QVERIFY(QFile::link(f.app("outside_pm4_upload.db"), f.data("link_pm4_upload.db")));
    // A side file alone in its folder (beside its database SQLite itself
    // removes a stale one).
    f.sqlite(f.data("acc3/pm4_upload.db-wal"), table);

    // These files are checksummed before the run, the template among them, because the upgrade
    // must not alter any of them.
    QMap<QString, QByteArray> untouched;
    for (const QString& path : {f.data("ad/pm4_upload.db"), f.data("acc1/deeper/pm4_upload.db"),
                                f.data("acc3/pm4_upload.db-wal"), f.app("outside_pm4_upload.db"),
                                f.data("acc1/pm4_download.db"), f.app("data/pm4_upload.db")})
        untouched.insert(path, DataUpdateFixture::checksum(path));

    const DataUpdateFixture::Run run = f.run(args);
    QCOMPARE(run.exitCode, 0);
    for (const char* path : {"acc1/pm4_upload.db", "old_pm4_upload_copy.db", "ad2/pm4_upload.db"}) {
        // The missing columns arrive in template order: b as VARCHAR without its size, and c with
        // no declared type.
        QCOMPARE(DataUpdateFixture::columns(f.data(path), "tb_x"), QString("a|INTEGER\nb|VARCHAR\nc|"));
        // As many columns as the template's: left alone, names not compared.
        QCOMPARE(DataUpdateFixture::columns(f.data(path), "tb_y"), QString("r|INT\ns|INT"));
        // Columns only: no table is created.
        QCOMPARE(f.sqlite(f.data(path), "select count(*) from sqlite_master where name = 'tb_new'"), QString("0"));
    }
    for (auto it = untouched.begin(); it != untouched.end(); ++it)
        QVERIFY2(DataUpdateFixture::checksum(it.key()) == it.value(), qPrintable(it.key()));
    // The debug output names both the template and each database it was applied to.
    QVERIFY2(run.debug.contains(f.app("data/pm4_upload.db")), qPrintable(run.debug));
    QVERIFY(run.debug.contains(f.data("acc1/pm4_upload.db")));
}

void DataUpdateSchemaTest::commands_data()
{
    // Each row gives the arguments, the expected table list of the upload database in name order,
    // and the expected "name|type" columns of tb_x. An empty list means tb_x is gone.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("tables");
    QTest::addColumn<QString>("tbX");

    const QString all = "tb_x\ntb_y\nwe\"ird";
    // Each row names the command, the database kind, the table, the column and its type.
    QTest::newRow("add a column") << QStringList{"1", "upload", "tb_x", "col", "INT"} << all << "a|INTEGER\ncol|INT";
    QTest::newRow("add with a sized type") << QStringList{"1", "upload", "tb_x", "col", "VARCHAR(20)"} << all
                                           << "a|INTEGER\ncol|VARCHAR(20)";
    // "A" counts as the existing column a, so nothing is added: names are compared without regard
    // to case here.
    QTest::newRow("existing column in other case") << QStringList{"1", "upload", "tb_x", "A", "INT"} << all
                                                   << "a|INTEGER";
    QTest::newRow("no type") << QStringList{"1", "upload", "tb_x", "col"} << all << "a|INTEGER";
    // The kind is matched with case taken into account, so "Upload" reaches no database.
    QTest::newRow("kind in other case") << QStringList{"1", "Upload", "tb_x", "col", "INT"} << all << "a|INTEGER";
    QTest::newRow("unknown kind") << QStringList{"1", "files", "tb_x", "col", "INT"} << all << "a|INTEGER";
    QTest::newRow("command 6") << QStringList{"6", "upload", "tb_x", "col", "INT"} << all << "a|INTEGER";
    QTest::newRow("command -1") << QStringList{"-1", "upload", "tb_x", "col", "INT"} << all << "a|INTEGER";
    // After "--", "-col" is read as an operand rather than as an option.
    QTest::newRow("column starting with - after --")
        << QStringList{"--", "1", "upload", "tb_x", "-col", "INT"} << all << "a|INTEGER\n-col|INT";
    QTest::newRow("drop a table") << QStringList{"3", "upload", "tb_x"} << "tb_y\nwe\"ird" << "";
    QTest::newRow("drop a missing table") << QStringList{"3", "upload", "tb_none"} << all << "a|INTEGER";
    // A drop given one operand too many does nothing at all.
    QTest::newRow("drop with an extra operand") << QStringList{"3", "upload", "tb_x", "x"} << all << "a|INTEGER";
    // The table name is taken as a single identifier, so no table matches and tb_y survives.
    QTest::newRow("hostile table") << QStringList{"1", "upload", "tb_x; DROP TABLE tb_y; --", "col", "INT"} << all
                                   << "a|INTEGER";
    QTest::newRow("hostile type") << QStringList{"1", "upload", "tb_x", "col", "INT; DROP TABLE tb_y"} << all
                                  << "a|INTEGER";
    // A hostile column name is accepted but quoted, so it becomes one column with exactly that
    // name.
    QTest::newRow("hostile column") << QStringList{"1", "upload", "tb_x", "c INT; DROP TABLE tb_y; --", "INT"} << all
                                    << "a|INTEGER\nc INT; DROP TABLE tb_y; --|INT";
    QTest::newRow("hostile drop") << QStringList{"3", "upload", "tb_y; DROP TABLE tb_x"} << all << "a|INTEGER";
}

void DataUpdateSchemaTest::commands()
{
    QFETCH(QStringList, args);
    QFETCH(QString, tables);
    QFETCH(QString, tbX);

    QVERIFY(f.reset());
    // tb_y has a column with no type, and the third table's name holds a double quote, which must
    // stay quoted correctly.
    const QString schema = "create table tb_x(a INTEGER);create table tb_y(z);create table \"we\"\"ird\"(a INT);";
    f.sqlite(f.data("acc1/pm4_upload.db"), schema);
    f.sqlite(f.data("acc1/pm4_download.db"), schema);
    // The download database has the same schema, but "upload" commands must never change it.
    const QByteArray download = DataUpdateFixture::checksum(f.data("acc1/pm4_download.db"));
    QCOMPARE(f.run(args).exitCode, 0);
    QCOMPARE(f.sqlite(f.data("acc1/pm4_upload.db"), "select name from sqlite_master where type = 'table' order by name"),
             tables);
    QCOMPARE(DataUpdateFixture::columns(f.data("acc1/pm4_upload.db"), "tb_x"), tbX);
    QCOMPARE(DataUpdateFixture::checksum(f.data("acc1/pm4_download.db")), download);
}

void DataUpdateSchemaTest::optionsDoNothing_data()
{
    // Help exits 0 wherever it appears, even among operands. An unknown option exits 2, and so
    // does "-INT" given as an operand without a preceding "--".
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::newRow("-h") << QStringList{"-h"} << 0;
    QTest::newRow("--help") << QStringList{"--help"} << 0;
    QTest::newRow("--help after command 0") << QStringList{"0", "--help"} << 0;
    QTest::newRow("--help among operands") << QStringList{"1", "upload", "tb_x", "--help", "INT"} << 0;
    QTest::newRow("unknown option") << QStringList{"--all"} << 2;
    QTest::newRow("unknown short option before a command") << QStringList{"-v", "0"} << 2;
    QTest::newRow("unknown option among operands") << QStringList{"1", "upload", "tb_x", "col", "-INT"} << 2;
}

// Asked for its usage, or given an option it does not take, the program
// prints its usage and touches no database.
void DataUpdateSchemaTest::optionsDoNothing()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QVERIFY(f.reset());
    f.sqlite(f.app("data/pm4_upload.db"), "create table tb_x(a INTEGER, b INT);");
    f.sqlite(f.data("acc1/pm4_upload.db"), "create table tb_x(a INTEGER);");
    const QByteArray before = DataUpdateFixture::checksum(f.data("acc1/pm4_upload.db"));
    // The folder listing is compared after the run too, so no journal, WAL or other file may
    // appear.
    const QStringList entries = QDir(f.data("acc1")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const DataUpdateFixture::Run run = f.run(args);
    QCOMPARE(run.exitCode, code);
    // Help goes to standard output, while the error and its usage text go to the debug stream.
    const QString text = code == 0 ? run.output : run.debug;
    QVERIFY2(text.contains("usage: qor_dataupdate [COMMAND [OPERANDS...]]"), qPrintable(run.output + run.debug));
    if (code != 0)
        QVERIFY2(text.startsWith("qor_dataupdate: unknown option -"), qPrintable(text));
    QCOMPARE(DataUpdateFixture::checksum(f.data("acc1/pm4_upload.db")), before);
    QCOMPARE(DataUpdateFixture::columns(f.data("acc1/pm4_upload.db"), "tb_x"), QString("a|INTEGER"));
    QCOMPARE(QDir(f.data("acc1")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entries);
}

// A table name holding a quote still gets its column.
void DataUpdateSchemaTest::removeColumnKeepsTable()
{
    QVERIFY(f.reset());
    const QString db = f.data("acc1/pm4_upload.db");
    // Row 3 has a NULL in b, and an unrelated table named temp is included so it can be checked
    // afterwards.
    f.sqlite(db, "create table tb_x(a INTEGER PRIMARY KEY, b TEXT DEFAULT 'x', c REAL NOT NULL DEFAULT 1.5);"
                 "create index idx_c on tb_x(c);"
                 "insert into tb_x values (1, 'one', 1.25), (2, 'two', 2.5), (3, NULL, 3.75);"
                 "create table temp(t);insert into temp values ('kept');"
                 "create table \"we\"\"ird\"(a INT);");
    // Dropping b keeps every row, the primary key, the NOT NULL and DEFAULT of c, and the index on
    // c.
    QCOMPARE(f.run({"2", "upload", "tb_x", "b"}).exitCode, 0);
    QCOMPARE(f.sqlite(db, "select a || ',' || c from tb_x order by a"), QString("1,1.25\n2,2.5\n3,3.75"));
    QCOMPARE(f.sqlite(db, ".schema tb_x"),
             QString("CREATE TABLE tb_x(a INTEGER PRIMARY KEY, c REAL NOT NULL DEFAULT 1.5);\n"
                     "CREATE INDEX idx_c on tb_x(c);"));
    // The table called temp and its row are still there after the column is removed.
    QCOMPARE(f.sqlite(db, "select t from temp"), QString("kept"));

    // The quoted table name must work for adding a column and then for removing a.
    QCOMPARE(f.run({"1", "upload", "we\"ird", "col", "INT"}).exitCode, 0);
    QCOMPARE(DataUpdateFixture::columns(db, "we\"ird"), QString("a|INT\ncol|INT"));
    QCOMPARE(f.run({"2", "upload", "we\"ird", "a"}).exitCode, 0);
    QCOMPARE(DataUpdateFixture::columns(db, "we\"ird"), QString("col|INT"));
}

void DataUpdateSchemaTest::removeRefusedColumnChangesNothing_data()
{
    // A column that is a key, is indexed or is unique is refused and logged with "failed:". A
    // missing name does nothing without an error, and "B" is treated as missing because removal
    // matches names with case taken into account.
    QTest::addColumn<QString>("column");
    QTest::addColumn<bool>("error");
    QTest::newRow("key") << "a" << true;
    QTest::newRow("indexed") << "c" << true;
    QTest::newRow("unique") << "u" << true;
    QTest::newRow("missing") << "nope" << false;
    QTest::newRow("other case") << "B" << false;
}

void DataUpdateSchemaTest::removeRefusedColumnChangesNothing()
{
    QFETCH(QString, column);
    QFETCH(bool, error);

    QVERIFY(f.reset());
    const QString db = f.data("acc1/pm4_upload.db");
    f.sqlite(db, "create table tb_x(a INTEGER PRIMARY KEY, b TEXT, c REAL, u TEXT UNIQUE);"
                 "create index idx_c on tb_x(c);"
                 "insert into tb_x values (1, 'one', 1.25, 'u1'), (2, 'two', 2.5, 'u2');");
    const QString before = f.sqlite(db, ".dump");
    const DataUpdateFixture::Run run = f.run({"2", "upload", "tb_x", column});
    // The exit code is 0 and the dump is unchanged, whether the column was refused or not found.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(f.sqlite(db, ".dump"), before);
    QCOMPARE(run.debug.contains("failed:"), error);
}

void DataUpdateSchemaTest::sideFilesAreNeverDatabases()
{
    QVERIFY(f.reset());
    QStringList side;
    // Each side file is made a real SQLite database holding tb_x, so only its name keeps it out of
    // the updates.
    for (const char* name : {"pm4_upload.db-journal", "pm4_upload.db-wal", "pm4_upload.db-shm"}) {
        side.append(f.data(QStringLiteral("acc2/") + name));
        f.sqlite(side.last(), "create table tb_x(a INTEGER);");
    }
    // A WAL file with no database beside it, directly in data/, must be left alone too.
    f.sqlite(f.data("pm4_upload.db-wal"), "create table tb_x(a INTEGER);");
    side.append(f.data("pm4_upload.db-wal"));
    QMap<QString, QByteArray> before;
    for (const QString& path : side)
        before.insert(path, DataUpdateFixture::checksum(path));
    // Both adding a column and dropping the table must leave every side file byte for byte as it
    // was.
    QCOMPARE(f.run({"1", "upload", "tb_x", "col", "INT"}).exitCode, 0);
    QCOMPARE(f.run({"3", "upload", "tb_x"}).exitCode, 0);
    for (const QString& path : side)
        QCOMPARE(DataUpdateFixture::checksum(path), before.value(path));
}

QTEST_GUILESS_MAIN(DataUpdateSchemaTest)
#include "tst_dataupdate_schema.moc"
