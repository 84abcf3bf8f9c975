#pragma once

// Database upgrader of the desktop client: brings the local SQLite databases
// below qor_types::AppLocalRootPath()/data/ into line with the templates in
// <application folder>/data, changes single tables or columns on request and
// migrates the download databases' identifiers.
//
// Every database is opened on the one connection "update_connectiong", one
// at a time, in the calling thread. Table and column names are always quoted
// identifiers; SQL types must look like a type (see isValidSqlType).

#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>

#if defined(QOR_DATAUPDATE_BUILD)
#define QOR_DATAUPDATE_EXPORT Q_DECL_EXPORT
#else
#define QOR_DATAUPDATE_EXPORT Q_DECL_IMPORT
#endif

// One column to add: name and the SQL type text that follows it (may be empty).
struct DB_TABLE_FIELD
{
    DB_TABLE_FIELD() = default;
    DB_TABLE_FIELD(const QString& fieldName, const QString& fieldType)
        : name(fieldName)
        , type(fieldType)
    {
    }
    QString name;
    QString type;
};

// A snapshot of a table's rows as SQLite stores them (src/).
struct qor_dataupdate_rows;

// One template table: column name -> type reported by the SQL driver.
struct DB_TABLE_INFO
{
    QString table;
    QMap<QString, QVariant::Type> fields;
};

class QOR_DATAUPDATE_EXPORT qor_dataupdate
{
public:
    qor_dataupdate();
    qor_dataupdate(const qor_dataupdate& other);
    ~qor_dataupdate();
    qor_dataupdate& operator=(const qor_dataupdate& other);

    // Command 0: every template applied to the user databases of its kind.
    void updateAllDB();
    // Command 1.
    void addTableFieldForDB(const QString& kind, const QString& table, const DB_TABLE_FIELD& field);
    void addTableForDB(const QString& kind, const QString& table, const QList<DB_TABLE_FIELD>& fields);
    // Command 2.
    void removeTableFieldForDB(const QString& kind, const QString& table, const QString& field);
    // Command 3.
    void removeTableForDB(const QString& kind, const QString& table);
    // Command 4: "@" identifiers of the download databases become MD5 hex.
    void updateDownloadDB();
    // Command 5: one pass of new file identifiers over the test database.
    void test();

    // Rows written by one statement batch of replaceRowsInBatches.
    static constexpr int kBatchRows = 10000;

    // Helpers with no state of their own; public for the tests.
    static QString md5Hex(const QString& text);
    static QString quoteIdentifier(const QString& name);
    static bool isValidSqlType(const QString& type);
    // The kind's database name ("upload" -> "pm4_upload"); empty if unknown.
    static QString databaseName(const QString& kind);
    // The kind of a template path by its database name; empty if none.
    static QString templateKind(const QString& path);
    // SQLite's side files, never databases of their own.
    static bool isSideFile(const QString& fileName);

private:
    QStringList getDBs(QString kind);
    QStringList getTemplateDBs();
    bool initialDB(const QString& path, bool readOnly = false);
    void closeDB();
    QSqlRecord blankRecord(QString table);
    QString type2String(QVariant::Type type);
    QStringList userTables();
    bool exec(const QString& statement);

    void updateDBFromTemplate(const QString& templatePath, const QString& kind);
    void addFieldToDB(const QString& path, const QString& table, const DB_TABLE_FIELD& field);
    void createTableInDB(const QString& path, const QString& table, const QList<DB_TABLE_FIELD>& fields);
    void removeFieldFromDB(const QString& path, const QString& table, const QString& field);
    void dropTableFromDB(const QString& path, const QString& table);

    void fixDownloadDB(const QString& path);
    void fixTaskUniqueIds(const QString& table);
    void fixFileIds(const QString& table);
    void migrateRows(const QString& table, const QString& selectColumn, const QStringList& changedColumns);
    void recomputeFileIds(const QString& path);

    QList<QSqlRecord> selectRowsLike(const QString& table, const QString& column);
    bool selectAllRows(const QString& table, qor_dataupdate_rows& rows);
    bool deleteRows(const QString& table, const QList<QSqlRecord>& rows);
    bool replaceRows(const QString& table, const QList<QSqlRecord>& rows);
    bool replaceRowsInBatches(const QString& table, const qor_dataupdate_rows& rows);

    QSqlDatabase m_db;
};
