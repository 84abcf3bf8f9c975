#pragma once

// Configuration of the second client line, kept in "Config/nimbrel.ini" (a
// JSON object) below the current folder. One process-wide instance; load(),
// save() and setVersion() take the lock, the rest does not.
//
// The file is shared with the line's main program: save() writes back the
// document it loaded, every member and value as it was (whatever its type,
// numbers as written), with the version and the language it was given and
// the members of its own that were missing. The file is read by the one
// strict reader (strict_json): a file it refuses (comments, a raw control
// character in a string, a lone surrogate, a member name given twice in one
// object) is not loaded and never rewritten. "Config" is opened once, below the
// current folder and never through a link, and both read and write go there.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>

#include <json/value.h>

class QTranslator;

struct TransferConfig
{
    int BeVerify = 0;
    int UploadLimitCount = 5;
    int DownloadLimitCount = 5;
    int MSS = 1024;
    QString AsperaUsername;
    QString AsperaPassword;
    QString AsperaTcpPort;
};

class GlobalConfig : public QObject
{
    Q_OBJECT
public:
    static GlobalConfig* instance();

    // Outcome of load(): what save() may do with the file afterwards.
    enum class LoadResult {
        Loaded,    // an object was read (possibly empty)
        Missing,   // no file: the defaults stand
        Unusable,  // unreadable, not a regular file, not JSON or not an object: leave it alone
    };

    LoadResult load();
    // Writes the members to the file; false when nothing could be written.
    bool save();

    QString version() const;
    void setVersion(const QString& version);
    // Empty language becomes "en_us" first; returns code and display name.
    QPair<QString, QString> language();
    void setLanguage(const QString& language) { m_language = language; }

    QString filePath() const { return m_configFolder + m_fileName; }
    // Why the last load() or save() failed, naming the file or folder.
    QString errorString() const { return m_error; }
    QStringList languageCodes() const { return m_languageMap.keys(); }

    static QPair<QString, QString> languageInfo(const QString& text);
    static QByteArray toUtf8FromGb18030(const QByteArray& bytes);

private:
    GlobalConfig();
    ~GlobalConfig() override;
    void buildLanguageMap();
    // "Config" below the current folder, opened once (-1 with m_error set
    // and errno kept when it cannot be).
    int configFolder();
    Json::Value ownMembers() const;

    QString m_configFolder;
    QString m_fileName;
    QString m_currentFolder;
    int m_folder = -1;
    QString m_error;
    // The document as loaded (with the text it was read from, which keeps
    // its numbers' form), and the version and language read from it.
    Json::Value m_document;
    QByteArray m_source;
    bool m_hadMark = false;   // a byte-order mark before the text, written back
    QString m_fileVersion;
    QString m_fileLanguage;
    mutable QMutex m_lock;
    QString m_auth;
    QString m_listSubCenter;
    QMap<QString, QString> m_resetPassword;
    QMap<QString, QString> m_register;
    QMap<QString, QString> m_userProtocol;
    QMap<QString, QString> m_helpUrl;
    QString m_updateUrl;
    QString m_version;
    QString m_sid;
    QString m_platform;
    QString m_userType;
    TransferConfig m_transfer;
    QMap<QString, QList<QTranslator*>> m_languageMap;
    QString m_language;
    int m_show = 1;
    QMap<QString, int> m_subPage;
    int m_previewFileMaxSize = 10;
};
