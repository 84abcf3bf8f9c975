#pragma once

// A line logger shared by the client's programs. Each registered name has a
// file "<application folder>/log/<name>.log"; every SlotWriteLog call appends
// one line and flushes it at once:
//
//     2026-12-14 08:30:01.123 INFO  [Start] (qor_singletransfer.cpp:57)
//
// Levels are log4cpp's numbers (300 ERROR, 400 WARN, 600 INFO, 700 DEBUG).
// Line breaks and other control characters in the text are escaped, so one
// call is always one line. Not thread-safe: use it from its own thread (its
// slot is reached through queued signals). A log file is written only while it
// is a regular file with one link: a link, fifo or second name planted under
// its name is replaced by a new file, never written through or waited on.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <vector>

#if defined(QOR_LOGGER_BUILD)
#define QOR_LOGGER_EXPORT Q_DECL_EXPORT
#else
#define QOR_LOGGER_EXPORT Q_DECL_IMPORT
#endif

// Source file name for SlotWriteLog's file argument.
#define QOR_LOG_FILE_W (L"" __FILE__)

class QOR_LOGGER_EXPORT qor_logger : public QObject {
    Q_OBJECT
public:
    explicit qor_logger(QObject* parent = nullptr);
    ~qor_logger() override;

    // Id of the log `name` (a plain file name), registered on first use;
    // -1 for a name that is not a plain file name.
    int RegisterLogger(const QString& name);

    // Folder of the log files (default: "<application folder>/log").
    void setFolder(const QString& folder);
    QString folder() const { return m_folder; }

    static QString levelName(int level);

public slots:
    // One line in log `logger`. The file is opened on first write; a line
    // that cannot be written is reported once on standard error.
    void SlotWriteLog(int logger, int level, QString text, const wchar_t* file, int line);

private:
    struct Log {
        QString name;
        int fd = -1; // open while lines go to it
        bool failed = false;
    };
    void closeAll();
    QString m_folder;
    std::vector<Log> m_logs;
};

Q_DECLARE_METATYPE(const wchar_t*)
