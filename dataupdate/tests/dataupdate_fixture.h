#pragma once

// Fixture of the upgrader's tests: a copy of the program in an application
// folder (templates in its data/), a data root (QOR_LOCAL_ROOT) with user
// databases, both made and read with the real sqlite3 tool.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class DataUpdateFixture
{
public:
    struct Run
    {
        int exitCode = -1;
        QString debug;  // the program's debug output
        QString output; // its standard output
    };

    // Fresh folders. Paths must not hold "test": the test step picks its
    // database by that word in the path.
    bool reset()
    {
        m_dir.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/du-XXXXXX")));
        if (!m_dir->isValid() || m_dir->path().contains(QLatin1String("test")))
            return false;
        QDir root(m_dir->path());
        return root.mkpath(QStringLiteral("app/data")) && root.mkpath(QStringLiteral("root/data"))
            && QFile::copy(QStringLiteral(QOR_BINARY_DIR "/bin/qor_dataupdate"),
                           root.filePath(QStringLiteral("app/qor_dataupdate")));
    }

    QString app(const QString& relative) const { return m_dir->filePath(QStringLiteral("app/") + relative); }
    QString data(const QString& relative) const { return m_dir->filePath(QStringLiteral("root/data/") + relative); }
    QString dataRoot() const { return m_dir->filePath(QStringLiteral("root")); }

    // Runs sql with sqlite3 on the database at path (made with its folders).
    static QString sqlite(const QString& path, const QString& sql)
    {
        QDir().mkpath(QFileInfo(path).path());
        QProcess tool;
        tool.start(QStringLiteral("/usr/bin/sqlite3"), {path, sql});
        if (!tool.waitForFinished(60000))
            return QStringLiteral("<sqlite3 hung>");
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    // "name|type" of each column of table, one a line.
    static QString columns(const QString& path, const QString& table)
    {
        QString quoted = table;
        quoted.replace(QLatin1Char('\''), QLatin1String("''"));
        return sqlite(path, QStringLiteral("select name || '|' || type from pragma_table_info('%1')").arg(quoted));
    }

    static QByteArray checksum(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
    }

    Run run(const QStringList& args) const
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QOR_LOCAL_ROOT"), dataRoot());
        program.setProcessEnvironment(env);
        program.start(app(QStringLiteral("qor_dataupdate")), args);
        Run run;
        if (!program.waitForFinished(120000)) {
            program.kill();
            program.waitForFinished(10000);
            return run;
        }
        run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        run.debug = QString::fromUtf8(program.readAllStandardError());
        run.output = QString::fromUtf8(program.readAllStandardOutput());
        return run;
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};
