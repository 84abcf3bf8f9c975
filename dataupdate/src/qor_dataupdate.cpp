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

namespace {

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

qor_dataupdate::~qor_dataupdate()
{
    closeDB();
}

QString qor_dataupdate::md5Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString qor_dataupdate::quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool qor_dataupdate::isValidSqlType(const QString& type)
{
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
    for (const Kind& entry : kKinds) {
        if (path.contains(QLatin1String(entry.database)))
            return QLatin1String(entry.kind);
    }
    return QString();
}

bool qor_dataupdate::isSideFile(const QString& fileName)
{
    return fileName.endsWith(QLatin1String("-journal")) || fileName.endsWith(QLatin1String("-wal"))
        || fileName.endsWith(QLatin1String("-shm"));
}

QStringList qor_dataupdate::getTemplateDBs()
{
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
    closeDB();
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnectionName));
    m_db.setDatabaseName(path);
    if (readOnly)
        m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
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
    for (const QString& path : getTemplateDBs()) {
        const QString kind = templateKind(path);
        if (!kind.isEmpty())
            updateDBFromTemplate(path, kind);
    }
}

void qor_dataupdate::updateDBFromTemplate(const QString& templatePath, const QString& kind)
{
    QList<DB_TABLE_INFO> tables;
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

    for (const QString& path : getDBs(kind)) {
        for (const DB_TABLE_INFO& info : qAsConst(tables)) {
            // addTableFieldForDB moves the connection: reopen for each table.
            if (!initialDB(path))
                break;
            const QSqlRecord user = blankRecord(info.table);
            closeDB();
            if (user.count() == info.fields.size())
                continue;
            QMap<QString, QVariant::Type> missing = info.fields;
            for (int i = 0; i < user.count(); ++i)
                missing.remove(user.fieldName(i));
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
    for (const QString& path : getDBs(kind))
        addFieldToDB(path, table, field);
}

void qor_dataupdate::addFieldToDB(const QString& path, const QString& table, const DB_TABLE_FIELD& field)
{
    if (initialDB(path)) {
        const QSqlRecord record = blankRecord(table);
        bool present = false;
        for (int i = 0; i < record.count() && !present; ++i)
            present = record.fieldName(i).compare(field.name, Qt::CaseInsensitive) == 0;
        if (!present) {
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
    if (initialDB(path) && !userTables().contains(table)) {
        QStringList columns;
        for (const DB_TABLE_FIELD& field : fields)
            columns.append(field.type.isEmpty() ? quoteIdentifier(field.name)
                                                : quoteIdentifier(field.name) + QLatin1Char(' ') + field.type);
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
    if (record.indexOf(field) >= 0 && record.fieldName(record.indexOf(field)) == field) {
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
    if (initialDB(path)) {
        fixTaskUniqueIds(QStringLiteral("tb_tasks"));
        fixFileIds(QStringLiteral("tb_files"));
    }
    closeDB();
}

void qor_dataupdate::fixTaskUniqueIds(const QString& table)
{
    migrateRows(table, QStringLiteral("UniqueId"), {QStringLiteral("UniqueId")});
}

void qor_dataupdate::fixFileIds(const QString& table)
{
    migrateRows(table, QStringLiteral("TaskUId"), {QStringLiteral("TaskUId"), QStringLiteral("FileId")});
}

// The rows whose selectColumn holds an "@" are deleted and written back with
// the changed columns in MD5 form, in one transaction: a failure keeps them.
void qor_dataupdate::migrateRows(const QString& table, const QString& selectColumn, const QStringList& changedColumns)
{
    QList<QSqlRecord> rows = selectRowsLike(table, selectColumn);
    if (rows.isEmpty())
        return;
    if (!m_db.transaction()) {
        qDebug().noquote() << "cannot begin a transaction on" << table << ":" << m_db.lastError().text();
        return;
    }
    bool ok = deleteRows(table, rows);
    for (QSqlRecord& row : rows) {
        for (const QString& column : changedColumns) {
            if (row.contains(column))
                row.setValue(column, md5Hex(row.value(column).toString()));
        }
    }
    ok = ok && replaceRows(table, rows);
    if (ok && m_db.commit()) {
        qDebug().noquote() << "migrated" << rows.size() << "rows of" << table;
        return;
    }
    qDebug().noquote() << "rolled back" << table << ":" << m_db.lastError().text();
    m_db.rollback();
}

QList<QSqlRecord> qor_dataupdate::selectRowsLike(const QString& table, const QString& column)
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("select * from %1 where %2 like '%@%'")
                        .arg(quoteIdentifier(table), quoteIdentifier(column)))) {
        qDebug().noquote() << "select failed on" << table << ":" << query.lastError().text();
        return {};
    }
    return readRows(query);
}

QList<QSqlRecord> qor_dataupdate::selectAllRows(const QString& table)
{
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("select * from %1").arg(quoteIdentifier(table)))) {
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
        if (path.contains(QLatin1String("test"))) {
            recomputeFileIds(path);
            return;
        }
    }
}

void qor_dataupdate::recomputeFileIds(const QString& path)
{
    if (!initialDB(path)) {
        closeDB();
        return;
    }
    const QString taskColumn = QStringLiteral("TaskUId");
    const QString fileColumn = QStringLiteral("FileId");
    qint64 n = 0;
    QList<QSqlRecord> rows = selectAllRows(QStringLiteral("tb_files"));
    for (QSqlRecord& row : rows) {
        ++n;
        const QString suffix = QString::number(n);
        const int task = row.indexOf(taskColumn);
        if (task >= 0)
            row.setValue(task, md5Hex(row.value(task).toString() + suffix));
        const int file = row.indexOf(fileColumn);
        if (file >= 0)
            row.setValue(file, md5Hex(row.value(file).toString() + suffix));
    }
    replaceRowsInBatches(QStringLiteral("tb_files"), std::move(rows));
    closeDB();
}

bool qor_dataupdate::replaceRowsInBatches(const QString& table, QList<QSqlRecord> rows)
{
    if (rows.isEmpty())
        return true;
    if (!m_db.transaction()) {
        qDebug().noquote() << "cannot begin a transaction on" << table << ":" << m_db.lastError().text();
        return false;
    }
    const QString quoted = quoteIdentifier(table);
    bool ok = true;
    int start = 0;
    while (start < rows.size()) {
        const QSqlRecord& first = rows.at(start);
        const QString statement = replaceStatement(m_db.driver(), quoted, first);
        QSqlQuery query(m_db);
        if (!query.prepare(statement)) {
            qDebug().noquote() << "failed:" << statement << ":" << query.lastError().text();
            ok = false;
            break;
        }
        const int count = qMin(kBatchRows, rows.size() - start);
        for (int column = 0; column < first.count(); ++column) {
            const QString name = first.fieldName(column);
            QVariantList values;
            values.reserve(count);
            for (int i = start; i < start + count; ++i)
                values.append(rows.at(i).value(name));
            query.addBindValue(values);
        }
        if (query.execBatch()) {
            qDebug().noquote() << "batch of" << count << "rows written to" << table;
        } else {
            qDebug().noquote() << "batch failed:" << statement << ":" << query.lastError().text();
            ok = false;
        }
        query.finish();
        start += count;
    }
    if (!m_db.commit()) {
        qDebug().noquote() << "commit failed on" << table << ":" << m_db.lastError().text();
        m_db.rollback();
        return false;
    }
    return ok;
}
