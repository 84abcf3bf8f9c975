#include "qor_dataupdate.h"

#include "qor_types.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>

#include <sqlite3.h>

namespace {

// The one connection name for every instance; initialDB closes the previous connection first, so
// it never holds two at once.
const char kConnectionName[] = "update_connectiong";

struct Kind
{
    const char* kind;
    const char* database;
};
// In the order a template's path is tested.
const Kind kKinds[] = {
    {"upload", "pm4_upload"},
    {"download", "pm4_download"},
    {"analysis", "pm4_analysis"},
    {"web", "pm4_web"},
    {"user", "pm4_users"},
};

// The type Qt's SQLite driver reports for a declared column type.
QVariant::Type driverType(const QString& declared)
{
    // Compared whole and lower-cased, so "VARCHAR(255)" falls through to String while
    // "numeric(10,2)" matches the prefix test and gives Double.
    const QString type = declared.toLower();
    if (type == QLatin1String("integer") || type == QLatin1String("int"))
        return QVariant::Int;
    if (type == QLatin1String("double") || type == QLatin1String("float") || type == QLatin1String("real")
        || type.startsWith(QLatin1String("numeric")))
        return QVariant::Double;
    if (type == QLatin1String("blob"))
        return QVariant::ByteArray;
    if (type == QLatin1String("boolean") || type == QLatin1String("bool"))
        return QVariant::Bool;
    return QVariant::String;
}

// Copies each result row as a QSqlRecord, so the list holds every matching row at once.
QList<QSqlRecord> readRows(QSqlQuery& query)
{
    QList<QSqlRecord> rows;
    while (query.next())
        rows.append(query.record());
    return rows;
}

} // namespace

qor_dataupdate::qor_dataupdate() = default;
qor_dataupdate::qor_dataupdate(const qor_dataupdate& other) = default;
qor_dataupdate& qor_dataupdate::operator=(const qor_dataupdate& other) = default;

// Releases the named connection if this instance still holds it; closeDB makes a second call a
// no-op.
qor_dataupdate::~qor_dataupdate()
{
    closeDB();
}

QString qor_dataupdate::md5Hex(const QString& text)
{
    // The digest is 16 bytes of the UTF-8 text, returned as 32 lower-case hex characters.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString qor_dataupdate::quoteIdentifier(const QString& name)
{
    QString quoted = name;
    // Doubling inner quotes keeps the name one identifier: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool qor_dataupdate::isValidSqlType(const QString& type)
{
    // A letter first, then letters, digits, underscores or spaces, with an optional bracket of
    // digits, commas and spaces: "VARCHAR(255)" and "DECIMAL(10, 2)" pass, while anything holding
    // ";", quotes or "--" fails. An empty type fails too, so callers test for empty first.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_ ]*(\\([0-9, ]+\\))?$"));
    return pattern.match(type).hasMatch();
}

QString qor_dataupdate::databaseName(const QString& kind)
{
    for (const Kind& entry : kKinds) {
        if (kind == QLatin1String(entry.kind))
            return QLatin1String(entry.database);
    }
    return QString();
}

QString qor_dataupdate::templateKind(const QString& path)
{
    // Tests the whole path, not just the file name, and the first kKinds entry found in it
    // decides: ".../pm4_download.db" gives "download".
    for (const Kind& entry : kKinds) {
        if (path.contains(QLatin1String(entry.database)))
            return QLatin1String(entry.kind);
    }
    return QString();
}

bool qor_dataupdate::isSideFile(const QString& fileName)
{
    // Matches by suffix, so "pm4_upload.db-journal" is skipped even though it contains the
    // database name.
    return fileName.endsWith(QLatin1String("-journal")) || fileName.endsWith(QLatin1String("-wal"))
        || fileName.endsWith(QLatin1String("-shm"));
}

QStringList qor_dataupdate::getTemplateDBs()
{
    // Templates are only the *.db files directly in the application's data folder, sorted by name
    // without regard to case.
    const QDir folder(QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    QStringList paths;
    const QFileInfoList entries = folder.entryInfoList({QStringLiteral("*.db")}, QDir::Files | QDir::NoSymLinks,
                                                       QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        if (isSideFile(entry.fileName()))
            continue;
        qDebug().noquote() << "template:" << entry.absoluteFilePath();
        paths.append(entry.absoluteFilePath());
    }
    return paths;
}

QStringList qor_dataupdate::getDBs(QString kind)
{
    const QString name = databaseName(kind);
    const QDir root(qor_types::AppLocalRootPath() + QStringLiteral("/data/"));
    if (name.isEmpty() || !root.exists())
        return {};
    // A file qualifies when its name contains the kind's database name anywhere, so
    // "pm4_upload_2.db" counts for "upload".
    auto takes = [&name](const QFileInfo& file) {
        return file.fileName().contains(name) && !isSideFile(file.fileName());
    };
    QStringList paths;
    const QFileInfoList entries = root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::NoSymLinks
                                                         | QDir::Hidden,
                                                     QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        if (entry.isFile()) {
            if (takes(entry))
                paths.append(entry.absoluteFilePath());
            continue;
        }
        if (!entry.isDir())
            continue;
        qDebug().noquote() << "folder:" << entry.fileName();
        // The folder named "ad" is never searched; other folders are searched one level deep only,
        // and their own subfolders are not entered.
        if (entry.fileName() == QLatin1String("ad"))
            continue;
        const QFileInfoList files = QDir(entry.absoluteFilePath())
                                        .entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                                                       QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& file : files) {
            qDebug().noquote() << "file:" << file.absoluteFilePath();
            if (takes(file))
                paths.append(file.absoluteFilePath());
        }
    }
    return paths;
}

bool qor_dataupdate::initialDB(const QString& path, bool readOnly)
{
    // Releases any earlier connection first, so addDatabase never meets a connection of the same
    // name that is still registered.
    closeDB();
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnectionName));
    m_db.setDatabaseName(path);
    // Used for templates, so reading their layout never writes to the installed files.
    if (readOnly)
        m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    // On failure m_db stays valid but closed; callers still call closeDB, and the next initialDB
    // closes it anyway.
    if (!m_db.open()) {
        qDebug().noquote() << "cannot open" << path << ":" << m_db.lastError().text();
        return false;
    }
    qDebug().noquote() << "database:" << path;
    return true;
}

void qor_dataupdate::closeDB()
{
    if (!m_db.isValid())
        return;
    // m_db is reset before removeDatabase so that no QSqlDatabase object still refers to the
    // connection while Qt removes it.
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(kConnectionName));
}

bool qor_dataupdate::exec(const QString& statement)
{
    QSqlQuery query(m_db);
    if (query.exec(statement))
        return true;
    qDebug().noquote() << "failed:" << statement << ":" << query.lastError().text();
    return false;
}

QSqlRecord qor_dataupdate::blankRecord(QString table)
{
    QSqlRecord record;
    if (!m_db.isOpen())
        return record;
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoteIdentifier(table))))
        return record;
    while (query.next())
        record.append(QSqlField(query.value(1).toString(), driverType(query.value(2).toString()), table));
    return record;
}

QString qor_dataupdate::type2String(QVariant::Type type)
{
    // Maps the driver type back to column type text for ALTER TABLE; Double, ByteArray and every
    // other type give an empty string, so such a column is added without a declared type.
    switch (type) {
    case QVariant::Bool:
        return QStringLiteral("BOOL");
    case QVariant::Int:
        return QStringLiteral("INT");
    case QVariant::Char:
        return QStringLiteral("CHAR");
    case QVariant::String:
        return QStringLiteral("VARCHAR");
    default:
        return QString();
    }
}

QStringList qor_dataupdate::userTables()
{
    QStringList tables;
    // The underscore is escaped because LIKE treats "_" as a wildcard; only SQLite's own tables
    // such as sqlite_sequence are left out.
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")))
        return tables;
    while (query.next())
        tables.append(query.value(0).toString());
    return tables;
}

// ---- schema commands ------------------------------------------------------

void qor_dataupdate::updateAllDB()
{
    // Templates whose path contains no known database name give an empty kind and are skipped.
    for (const QString& path : getTemplateDBs()) {
        const QString kind = templateKind(path);
        if (!kind.isEmpty())
            updateDBFromTemplate(path, kind);
    }
}

void qor_dataupdate::updateDBFromTemplate(const QString& templatePath, const QString& kind)
{
    QList<DB_TABLE_INFO> tables;
    // The template's layout is read first and the connection released, since the same connection
    // is then reused for every user database.
    if (initialDB(templatePath, true)) {
        for (const QString& table : userTables()) {
            DB_TABLE_INFO info;
            info.table = table;
            const QSqlRecord record = blankRecord(table);
            for (int i = 0; i < record.count(); ++i)
                info.fields.insert(record.fieldName(i), record.field(i).type());
            tables.append(info);
        }
    }
    closeDB();

    // For each user database the template tables are compared one at a time, opening and closing
    // the database around each read.
    for (const QString& path : getDBs(kind)) {
        for (const DB_TABLE_INFO& info : qAsConst(tables)) {
            // addTableFieldForDB moves the connection: reopen for each table.
            if (!initialDB(path))
                break;
            const QSqlRecord user = blankRecord(info.table);
            closeDB();
            // Only the column counts are compared: a table with as many columns as the template is
            // left alone even if its names differ.
            if (user.count() == info.fields.size())
                continue;
            // Removing each column the user table has leaves the missing ones. Example: template
            // tb_tasks has A, B, C and the user table has A, B, so only C is added, with the type
            // text from type2String.
            QMap<QString, QVariant::Type> missing = info.fields;
            for (int i = 0; i < user.count(); ++i)
                missing.remove(user.fieldName(i));
            // Each missing column goes through addTableFieldForDB, which adds it to every database
            // of the kind; addFieldToDB skips those that already have it.
            for (auto it = missing.begin(); it != missing.end(); ++it)
                addTableFieldForDB(kind, info.table, {it.key(), type2String(it.value())});
        }
    }
}

void qor_dataupdate::addTableFieldForDB(const QString& kind, const QString& table, const DB_TABLE_FIELD& field)
{
    // An empty type (a template column the driver reports as no listed type)
    // adds a column without a declared type.
    if (!field.type.isEmpty() && !isValidSqlType(field.type)) {
        qDebug().noquote() << "refused type:" << field.type;
        return;
    }
    // The type is checked once before any database is opened; a refused type changes nothing.
    for (const QString& path : getDBs(kind))
        addFieldToDB(path, table, field);
}

void qor_dataupdate::addFieldToDB(const QString& path, const QString& table, const DB_TABLE_FIELD& field)
{
    if (initialDB(path)) {
        const QSqlRecord record = blankRecord(table);
        bool present = false;
        // SQLite column names ignore case, so "size" counts as present when "Size" exists, and no
        // duplicate column is added.
        for (int i = 0; i < record.count() && !present; ++i)
            present = record.fieldName(i).compare(field.name, Qt::CaseInsensitive) == 0;
        if (!present) {
            // Example: table tb_files, column Size, type INT gives: alter table "tb_files" add
            // "Size" INT.
            QString statement = QStringLiteral("alter table %1 add %2").arg(quoteIdentifier(table),
                                                                           quoteIdentifier(field.name));
            if (!field.type.isEmpty())
                statement += QLatin1Char(' ') + field.type;
            exec(statement);
        }
    }
    closeDB();
}

void qor_dataupdate::addTableForDB(const QString& kind, const QString& table, const QList<DB_TABLE_FIELD>& fields)
{
    // A single refused type aborts the whole call before any database is touched.
    for (const DB_TABLE_FIELD& field : fields) {
        if (!field.type.isEmpty() && !isValidSqlType(field.type)) {
            qDebug().noquote() << "refused type:" << field.type;
            return;
        }
    }
    for (const QString& path : getDBs(kind))
        createTableInDB(path, table, fields);
}

void qor_dataupdate::createTableInDB(const QString& path, const QString& table, const QList<DB_TABLE_FIELD>& fields)
{
    // The table is created only where no table of exactly that name exists; otherwise the database
    // is left as it was.
    if (initialDB(path) && !userTables().contains(table)) {
        QStringList columns;
        for (const DB_TABLE_FIELD& field : fields)
            columns.append(field.type.isEmpty() ? quoteIdentifier(field.name)
                                                : quoteIdentifier(field.name) + QLatin1Char(' ') + field.type);
        // Example: table t with columns a INT and b (no type) gives CREATE TABLE "t" ("a"
        // INT,"b").
        exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(quoteIdentifier(table), columns.join(QLatin1Char(','))));
    }
    closeDB();
}

void qor_dataupdate::removeTableFieldForDB(const QString& kind, const QString& table, const QString& field)
{
    for (const QString& path : getDBs(kind))
        removeFieldFromDB(path, table, field);
}

// SQLite drops the column in place, keeping rows, keys, defaults and indexes;
// it refuses key, unique, indexed and referenced columns, and then the table
// stays as it was.
void qor_dataupdate::removeFieldFromDB(const QString& path, const QString& table, const QString& field)
{
    if (!initialDB(path)) {
        closeDB();
        return;
    }
    const QSqlRecord record = blankRecord(table);
    // QSqlRecord::indexOf ignores case, so the stored name is compared again: asking for "size"
    // when the column is "Size" removes nothing.
    if (record.indexOf(field) >= 0 && record.fieldName(record.indexOf(field)) == field) {
        // The single statement runs in its own transaction, so a refused drop is rolled back.
        m_db.transaction();
        if (exec(QStringLiteral("ALTER TABLE %1 DROP COLUMN %2").arg(quoteIdentifier(table), quoteIdentifier(field))))
            m_db.commit();
        else
            m_db.rollback();
    }
    closeDB();
}

void qor_dataupdate::removeTableForDB(const QString& kind, const QString& table)
{
    for (const QString& path : getDBs(kind))
        dropTableFromDB(path, table);
}

void qor_dataupdate::dropTableFromDB(const QString& path, const QString& table)
{
    // Only a table whose name matches exactly is dropped.
    if (initialDB(path) && userTables().contains(table))
        exec(QStringLiteral("DROP TABLE %1").arg(quoteIdentifier(table)));
    closeDB();
}

// ---- download database migration and test step ---------------------------

void qor_dataupdate::updateDownloadDB()
{
    for (const QString& path : getDBs(QStringLiteral("download")))
        fixDownloadDB(path);
}

void qor_dataupdate::fixDownloadDB(const QString& path)
{
    // Both tables are fixed on the same open connection, tb_tasks first, and each migration holds
    // its own transaction.
    if (initialDB(path)) {
        fixTaskUniqueIds(QStringLiteral("tb_tasks"));
        fixFileIds(QStringLiteral("tb_files"));
    }
    closeDB();
}

void qor_dataupdate::fixTaskUniqueIds(const QString& table)
{
    // Rows whose UniqueId contains "@" get that same column replaced by its MD5 hex.
    migrateRows(table, QStringLiteral("UniqueId"), {QStringLiteral("UniqueId")});
}

void qor_dataupdate::fixFileIds(const QString& table)
{
    // Rows are chosen by TaskUId, but both TaskUId and FileId are hashed, keeping the file rows
    // tied to the hashed task identifiers.
    migrateRows(table, QStringLiteral("TaskUId"), {QStringLiteral("TaskUId"), QStringLiteral("FileId")});
}

// The rows whose selectColumn holds an "@" are deleted and written back with
// the changed columns in MD5 form, in one transaction: a failure keeps them.
void qor_dataupdate::migrateRows(const QString& table, const QString& selectColumn, const QStringList& changedColumns)
{
    // An empty list also covers a failed select, which is logged in selectRowsLike.
    QList<QSqlRecord> rows = selectRowsLike(table, selectColumn);
    if (rows.isEmpty())
        return;
    if (!m_db.transaction()) {
        qDebug().noquote() << "cannot begin a transaction on" << table << ":" << m_db.lastError().text();
        return;
    }
    // The delete runs before the values are hashed, because it finds each row by the values it was
    // read with.
    bool ok = deleteRows(table, rows);
    for (QSqlRecord& row : rows) {
        for (const QString& column : changedColumns) {
            // A column the table lacks is skipped; NULL hashes as the digest of an empty string.
            if (row.contains(column))
                row.setValue(column, md5Hex(row.value(column).toString()));
        }
    }
    // replace into writes each changed row back; a row that collides with an existing key replaces
    // it.
    ok = ok && replaceRows(table, rows);
    if (ok && m_db.commit()) {
        qDebug().noquote() << "migrated" << rows.size() << "rows of" << table;
        return;
    }
    // Any failed delete, write or commit rolls the whole table back, so the rows stay as they
    // were.
    qDebug().noquote() << "rolled back" << table << ":" << m_db.lastError().text();
    m_db.rollback();
}

QList<QSqlRecord> qor_dataupdate::selectRowsLike(const QString& table, const QString& column)
{
    QSqlQuery query(m_db);
    // QString::arg fills only %1 and %2, so the LIKE pattern '%@%' stays as written and matches
    // any value containing "@".
    if (!query.exec(QStringLiteral("select * from %1 where %2 like '%@%'")
                        .arg(quoteIdentifier(table), quoteIdentifier(column)))) {
        qDebug().noquote() << "select failed on" << table << ":" << query.lastError().text();
        return {};
    }
    return readRows(query);
}

// One delete per row, its condition the row's values as read. The caller
// holds the transaction.
bool qor_dataupdate::deleteRows(const QString& table, const QList<QSqlRecord>& rows)
{
    QSqlDriver* driver = m_db.driver();
    const QString quoted = quoteIdentifier(table);
    QSqlQuery query(m_db);
    for (const QSqlRecord& row : rows) {
        // With placeholders the driver writes "col = ?" for each non-null field and "col IS NULL"
        // for each null field, so only non-null values are bound, in column order.
        const QString statement = driver->sqlStatement(QSqlDriver::DeleteStatement, quoted, row, true)
            + QLatin1Char(' ') + driver->sqlStatement(QSqlDriver::WhereStatement, quoted, row, true);
        if (!query.prepare(statement)) {
            qDebug().noquote() << "failed:" << statement << ":" << query.lastError().text();
            return false;
        }
        for (int i = 0; i < row.count(); ++i) {
            if (!row.isNull(i))
                query.addBindValue(row.value(i));
        }
        if (!query.exec()) {
            qDebug().noquote() << "failed:" << statement << ":" << query.lastError().text();
            return false;
        }
    }
    return true;
}

namespace {

// The driver's insert statement with "replace into" in place of its first
// 11 characters ("INSERT INTO").
QString replaceStatement(QSqlDriver* driver, const QString& quotedTable, const QSqlRecord& row)
{
    // The prepared insert text "INSERT INTO "t" (...) VALUES (?, ...)" loses its first 11
    // characters and keeps the leading space: replace into "t" (...).
    return QStringLiteral("replace into")
        + driver->sqlStatement(QSqlDriver::InsertStatement, quotedTable, row, true).mid(11);
}

} // namespace

// One statement per row; the caller holds the transaction.
bool qor_dataupdate::replaceRows(const QString& table, const QList<QSqlRecord>& rows)
{
    QSqlQuery query(m_db);
    const QString quoted = quoteIdentifier(table);
    for (const QSqlRecord& row : rows) {
        const QString statement = replaceStatement(m_db.driver(), quoted, row);
        if (!query.prepare(statement)) {
            qDebug().noquote() << "failed:" << statement << ":" << query.lastError().text();
            return false;
        }
        // The insert text has one placeholder for every field, so every value is bound, NULL
        // included.
        for (int i = 0; i < row.count(); ++i)
            query.addBindValue(row.value(i));
        if (!query.exec()) {
            qDebug().noquote() << "failed:" << statement << ":" << query.lastError().text();
            return false;
        }
    }
    return true;
}

void qor_dataupdate::test()
{
    for (const QString& path : getDBs(QStringLiteral("download"))) {
        // Only the first download database whose path contains "test" is processed.
        if (path.contains(QLatin1String("test"))) {
            recomputeFileIds(path);
            return;
        }
    }
}

// The test step works on the SQLite handle under the connection: a million
// rows held as QSqlRecord and bound through QSqlQuery cost several times
// what SQLite itself needs.
struct qor_dataupdate_rows
{
    // A value in SQLite's own storage class: type selects whether integer, real or bytes holds it,
    // and NULL uses none of them.
    struct Value
    {
        int type = SQLITE_NULL;
        // integer and real share storage; only the member named by type is read.
        union {
            sqlite3_int64 integer = 0;
            double real;
        };
        QByteArray bytes;  // text (UTF-8) or blob
    };
    QList<QByteArray> columns;  // names, UTF-8
    QVector<Value> values;      // row after row, columns.size() a row

    // Row-major: with 3 columns, values[7] is row 2, column 1; no columns means no rows.
    int rowCount() const { return columns.isEmpty() ? 0 : values.size() / columns.size(); }
    Value& at(int row, int column) { return values[row * columns.size() + column]; }
    const Value& at(int row, int column) const { return values[row * columns.size() + column]; }
};

namespace {

sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    // Only a handle the driver reports as "sqlite3*" is taken; any other driver gives nullptr, and
    // the callers give up.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

// The text of a value as the identifier rules read it (NULL: empty).
QByteArray valueText(const qor_dataupdate_rows::Value& value)
{
    switch (value.type) {
    case SQLITE_INTEGER:
        return QByteArray::number(value.integer);
    case SQLITE_FLOAT:
        // QString::number uses six significant digits, so 1234567.0 reads as "1.23457e+06".
        return QString::number(value.real).toUtf8();
    case SQLITE_NULL:
        return QByteArray();
    default:
        return value.bytes;
    }
}

} // namespace

bool qor_dataupdate::selectAllRows(const QString& table, qor_dataupdate_rows& rows)
{
    sqlite3* db = sqliteHandle(m_db);
    if (!db)
        return false;
    // The statement is prepared directly on the sqlite3 handle, so values keep SQLite's storage
    // classes instead of QVariant.
    const QByteArray text = QStringLiteral("select * from %1").arg(quoteIdentifier(table)).toUtf8();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text.constData(), text.size(), &statement, nullptr) != SQLITE_OK) {
        qDebug().noquote() << "select failed on" << table << ":" << sqlite3_errmsg(db);
        // Finalizing a null statement does nothing, so this is harmless when prepare failed before
        // creating one.
        sqlite3_finalize(statement);
        return false;
    }
    // One allocation for the whole snapshot: growing a vector of millions of
    // values step by step costs more than counting the rows first.
    QSqlQuery count(m_db);
    // Reserves row count times column count: 1,000 rows of 4 columns reserve 4,000 values. A
    // failed count only skips the reservation.
    if (count.exec(QStringLiteral("select count(*) from %1").arg(quoteIdentifier(table))) && count.next())
        rows.values.reserve(count.value(0).toInt() * sqlite3_column_count(statement));
    // Finishing the count query releases its statement before the snapshot is read.
    count.finish();
    const int width = sqlite3_column_count(statement);
    for (int column = 0; column < width; ++column)
        rows.columns.append(QByteArray(sqlite3_column_name(statement, column)));
    int step;
    // Text and blob bytes are copied for the same reason: their pointers do not outlast the next
    // step.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int column = 0; column < width; ++column) {
            qor_dataupdate_rows::Value value;
            value.type = sqlite3_column_type(statement, column);
            switch (value.type) {
            case SQLITE_INTEGER:
                value.integer = sqlite3_column_int64(statement, column);
                break;
            case SQLITE_FLOAT:
                value.real = sqlite3_column_double(statement, column);
                break;
            case SQLITE_TEXT:
                value.bytes = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                         sqlite3_column_bytes(statement, column));
                break;
            case SQLITE_BLOB:
                value.bytes = QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                         sqlite3_column_bytes(statement, column));
                break;
            default:
                break;
            }
            rows.values.append(std::move(value));
        }
    }
    // Any result but SQLITE_DONE is an error; the rows read until then stay in the snapshot, but
    // false is returned.
    const bool ok = step == SQLITE_DONE;
    if (!ok)
        qDebug().noquote() << "select failed on" << table << ":" << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return ok;
}

void qor_dataupdate::recomputeFileIds(const QString& path)
{
    if (!initialDB(path)) {
        closeDB();
        return;
    }
    qor_dataupdate_rows rows;
    if (selectAllRows(QStringLiteral("tb_files"), rows)) {
        // A missing column gives -1, and that identifier is left unchanged.
        const int task = rows.columns.indexOf(QByteArrayLiteral("TaskUId"));
        const int file = rows.columns.indexOf(QByteArrayLiteral("FileId"));
        QCryptographicHash hash(QCryptographicHash::Md5);
        // The new value is the MD5 hex of the old value's text followed by the row number, stored
        // as text. Example: TaskUId "abc" in the first row becomes the digest of "abc1".
        auto renew = [&hash](qor_dataupdate_rows::Value& value, const QByteArray& suffix) {
            hash.reset();
            hash.addData(valueText(value));
            hash.addData(suffix);
            value.type = SQLITE_TEXT;
            value.bytes = hash.result().toHex();
        };
        // One pass; n counts the rows.
        const int count = rows.rowCount();
        for (int row = 0; row < count; ++row) {
            // Row numbers count from 1 in the snapshot's read order.
            const QByteArray n = QByteArray::number(row + 1);
            if (task >= 0)
                renew(rows.at(row, task), n);
            if (file >= 0)
                renew(rows.at(row, file), n);
        }
        // Every row is written back, changed or not.
        replaceRowsInBatches(QStringLiteral("tb_files"), rows);
    }
    closeDB();
}

// The rows go out in batches of at most kBatchRows, each batch one prepared
// "replace into" statement bound row after row, all batches in one
// transaction. A failed row ends its batch; the next batch still runs.
bool qor_dataupdate::replaceRowsInBatches(const QString& table, const qor_dataupdate_rows& rows)
{
    // An empty table needs no transaction and counts as success.
    const int count = rows.rowCount();
    if (count == 0)
        return true;
    sqlite3* db = sqliteHandle(m_db);
    if (!db) {
        qDebug().noquote() << "no SQLite connection for" << table;
        return false;
    }
    QStringList names;
    QStringList marks;
    // The statement lists the snapshot's columns in read order, so placeholder n+1 takes column n:
    // replace into "tb_files" ("TaskUId", "FileId") VALUES (?, ?).
    for (const QByteArray& column : rows.columns) {
        names.append(quoteIdentifier(QString::fromUtf8(column)));
        marks.append(QStringLiteral("?"));
    }
    const QByteArray statementText = QStringLiteral("replace into %1 (%2) VALUES (%3)")
                                         .arg(quoteIdentifier(table), names.join(QLatin1String(", ")),
                                              marks.join(QLatin1String(", ")))
                                         .toUtf8();
    if (!m_db.transaction()) {
        qDebug().noquote() << "cannot begin a transaction on" << table << ":" << m_db.lastError().text();
        return false;
    }
    bool ok = true;
    // Example: 25,000 rows give batches starting at 0, 10,000 and 20,000, of 10,000, 10,000 and
    // 5,000 rows.
    for (int start = 0; start < count; start += kBatchRows) {
        const int size = qMin(kBatchRows, count - start);
        sqlite3_stmt* statement = nullptr;
        // A prepare failure ends all batches; the commit below still keeps whatever earlier
        // batches wrote.
        if (sqlite3_prepare_v2(db, statementText.constData(), statementText.size(), &statement, nullptr) != SQLITE_OK) {
            qDebug().noquote() << "failed:" << statementText << ":" << sqlite3_errmsg(db);
            sqlite3_finalize(statement);
            ok = false;
            break;
        }
        int written = 0;
        bool failed = false;
        QByteArray error;
        for (int row = start; row < start + size && !failed; ++row) {
            // Every column is bound again for each row; binding positions count from 1.
            for (int column = 0; column < rows.columns.size(); ++column) {
                const qor_dataupdate_rows::Value& value = rows.at(row, column);
                switch (value.type) {
                case SQLITE_INTEGER:
                    sqlite3_bind_int64(statement, column + 1, value.integer);
                    break;
                case SQLITE_FLOAT:
                    sqlite3_bind_double(statement, column + 1, value.real);
                    break;
                case SQLITE_TEXT:
                    // SQLITE_STATIC relies on the snapshot's bytes staying put until the step;
                    // rows is read-only here and each row is stepped before the next is bound.
                    sqlite3_bind_text(statement, column + 1, value.bytes.constData(), value.bytes.size(), SQLITE_STATIC);
                    break;
                case SQLITE_BLOB:
                    sqlite3_bind_blob(statement, column + 1, value.bytes.constData(), value.bytes.size(), SQLITE_STATIC);
                    break;
                default:
                    sqlite3_bind_null(statement, column + 1);
                    break;
                }
            }
            failed = sqlite3_step(statement) != SQLITE_DONE;
            if (failed)
                error = sqlite3_errmsg(db);
            else
                ++written;
            // The reset readies the statement for the next row; bindings are replaced, not
            // cleared.
            sqlite3_reset(statement);
        }
        if (failed) {
            qDebug().noquote() << "batch failed after" << written << "of" << size << "rows:" << statementText << ":" << error;
            ok = false;
        } else {
            qDebug().noquote() << "batch of" << size << "rows written to" << table;
        }
        sqlite3_finalize(statement);
    }
    // The commit keeps every row written, including those from batches that failed later, so false
    // means some rows were not written, not that none were.
    if (!m_db.commit()) {
        qDebug().noquote() << "commit failed on" << table << ":" << m_db.lastError().text();
        m_db.rollback();
        return false;
    }
    return ok;
}
