#include "GlobalConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTranslator>

#include "safe_file.h"
#include "strict_json.h"

#include <json/reader.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Display names as the file of the original line holds them (GB18030).
const char kZhCnGb18030[] = "\xd6\xd0\xce\xc4\xa3\xa8\xbc\xf2\xcc\xe5\xa3\xa9";  // 中文（简体）
const char kZhTwGb18030[] = "\xd6\xd0\xce\xc4\xa3\xa8\xb7\xb1\xcc\xe5\xa3\xa9";  // 中文（繁体）

const QString kFolderName = QStringLiteral("Config");

// Far above any real configuration; a larger file is not read.
constexpr qint64 kFileCap = 16 * 1024 * 1024;

bool isNumber(const Json::Value& value)
{
    return value.type() == Json::intValue || value.type() == Json::uintValue || value.type() == Json::realValue;
}

// A whole number, else fallback.
int wholeNumber(const Json::Value& value, int fallback)
{
    return isNumber(value) && value.isInt() ? value.asInt() : fallback;
}

// A string's text; anything else gives the empty text.
QString text(const Json::Value& value)
{
    if (!value.isString())
        return QString();
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return QString::fromUtf8(begin, int(end - begin));
}

Json::Value jsonText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return Json::Value(utf8.constData(), utf8.constData() + utf8.size());
}

void readText(const Json::Value& object, const char* key, QString& member)
{
    if (object.isMember(key))
        member = text(object[key]);
}

void readTextMap(const Json::Value& root, const char* key, QMap<QString, QString>& map)
{
    const Json::Value& value = root[key];
    if (!value.isObject())
        return;
    for (auto it = value.begin(); it != value.end(); ++it)
        map.insert(QString::fromStdString(it.name()), text(*it));
}

Json::Value textMapObject(const QMap<QString, QString>& map)
{
    Json::Value object(Json::objectValue);
    for (auto it = map.begin(); it != map.end(); ++it)
        object[it.key().toStdString()] = jsonText(it.value());
    return object;
}

// Numbers the file can hold but no JSON text can carry back (1e999).
bool validUtf8(const std::string& bytes)
{
    const QByteArray raw = QByteArray::fromStdString(bytes);
    // The sized form: a NUL (\u0000) is text like any other.
    return QString::fromUtf8(raw.constData(), raw.size()).toUtf8() == raw;
}

// Every number finite and every text (names too) valid UTF-8: a document
// that can be written back as it was read. jsoncpp turns an escaped lone
// surrogate into bytes Qt's reader refuses.
bool allWritable(const Json::Value& value)
{
    if (value.type() == Json::realValue)
        return std::isfinite(value.asDouble());
    if (value.type() == Json::stringValue)
        return validUtf8(value.asString());
    if (value.isArray() || value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if ((value.isObject() && !validUtf8(it.name())) || !allWritable(*it))
                return false;
        }
    }
    return true;
}

// Members of `own` that `document` lacks are added, inside objects both
// hold as well; whatever `document` holds stays as it is.
void addMissing(Json::Value& document, const Json::Value& own)
{
    for (auto it = own.begin(); it != own.end(); ++it) {
        const std::string key = it.name();
        if (!document.isMember(key))
            document[key] = *it;
        else if (document[key].isObject() && it->isObject())
            addMissing(document[key], *it);
    }
}

void writeString(const std::string& bytes, QByteArray& out)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// The text a number was read with from `source`, while `value` still holds
// what that text says; else empty. Written back as read, 1.0 stays a real,
// -0.0 keeps its sign and 30 digits keep all of them.
QByteArray readNumberText(const Json::Value& value, const QByteArray& source)
{
    const ptrdiff_t start = value.getOffsetStart();
    const ptrdiff_t limit = value.getOffsetLimit();
    if (start < 0 || limit <= start || limit > source.size())
        return QByteArray();
    const QByteArray text = source.mid(int(start), int(limit - start));
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false; // a lone number
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value again;
    std::string error;
    if (!reader->parse(text.constData(), text.constData() + text.size(), &again, &error) || !isNumber(again)
        || !(again == value))
        return QByteArray();
    return text;
}

// Qt's indented form (four spaces a level, members in key order), but with
// every number as the file had it and every other integer exact: a
// document Qt reads back is the one loaded.
void writeValue(const Json::Value& value, const QByteArray& source, int level, QByteArray& out)
{
    const QByteArray indent(4 * (level + 1), ' ');
    switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
        const QByteArray read = readNumberText(value, source);
        if (!read.isEmpty())
            out += read;
        else if (value.type() == Json::intValue)
            out += QByteArray::number(qlonglong(value.asLargestInt()));
        else if (value.type() == Json::uintValue)
            out += QByteArray::number(qulonglong(value.asLargestUInt()));
        else
            out += QByteArray::number(value.asDouble(), 'g', QLocale::FloatingPointShortest);
        break;
    }
    case Json::stringValue: writeString(value.asString(), out); break;
    case Json::arrayValue:
    case Json::objectValue: {
        const bool object = value.isObject();
        out += object ? "{\n" : "[\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += first ? "" : ",\n";
            first = false;
            out += indent;
            if (object) {
                writeString(it.name(), out);
                out += ": ";
            }
            writeValue(*it, source, level + 1, out);
        }
        out += first ? "" : "\n";
        out += QByteArray(4 * level, ' ');
        out += object ? '}' : ']';
        break;
    }
    }
}

} // namespace

GlobalConfig* GlobalConfig::instance()
{
    // Never destroyed: the configuration lives until the process ends.
    static GlobalConfig* const config = new GlobalConfig();
    return config;
}

GlobalConfig::GlobalConfig()
    : m_configFolder(QDir::current().filePath(kFolderName + QLatin1Char('/')))
    , m_fileName(QStringLiteral("nimbrel.ini"))
    , m_currentFolder(QDir::currentPath())
{
    buildLanguageMap();
}

GlobalConfig::~GlobalConfig()
{
    for (const QList<QTranslator*>& translators : qAsConst(m_languageMap))
        qDeleteAll(translators);
    if (m_folder >= 0)
        ::close(m_folder);
}

void GlobalConfig::buildLanguageMap()
{
    const QString folder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Language"));
    if (!QFileInfo(folder).isDir()) {
        m_language = QStringLiteral("en_us");
        return;
    }
    QDirIterator entries(folder, QDir::Files | QDir::NoSymLinks);
    while (entries.hasNext()) {
        const QString path = QFileInfo(entries.next()).absoluteFilePath();
        const QString code = languageInfo(path).first;
        auto* translator = new QTranslator;
        translator->load(path);
        if (m_languageMap.contains(code))
            m_languageMap[code].append(translator);
        else if (!code.isEmpty())
            m_languageMap.insert(code, {translator});
        else
            delete translator;
    }
    if (!m_languageMap.contains(QStringLiteral("en_us")))
        m_languageMap.insert(QStringLiteral("en_us"), {});
}

int GlobalConfig::configFolder()
{
    if (m_folder >= 0)
        return m_folder;
    QString why;
    const int current = SafeFile::openFolder(m_currentFolder, &why);
    if (current >= 0) {
        m_folder = SafeFile::openFolderBelow(current, kFolderName, &why);
        const int code = errno;
        ::close(current);
        errno = code;
    }
    if (m_folder < 0)
        m_error = current < 0 ? why : QStringLiteral("%1: %2").arg(m_currentFolder, why);
    return m_folder;
}

GlobalConfig::LoadResult GlobalConfig::load()
{
    QMutexLocker lock(&m_lock);
    // Only a regular file is read, and nothing waits on what stands there
    // instead (a fifo, a device); no link is followed, neither at the file
    // nor at "Config".
    const int folder = configFolder();
    if (folder < 0)
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unusable;
    QByteArray content;
    QString why;
    if (!SafeFile::readAt(folder, m_fileName, kFileCap, content, &why)) {
        m_error = m_configFolder + why;
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Unusable;
    }
    // Read by the one strict reader: what jsoncpp alone would take apart
    // from JSON (comments, a raw control character in a string, text after
    // a NUL, "\ud800\u0041") is refused, never rewritten. A byte-order mark
    // is skipped and written back; the places jsoncpp gives are places in
    // the text after it.
    const std::string_view bytes(content.constData(), std::size_t(content.size()));
    Json::Value root;
    std::string error;
    const strict_json::Reading reading = strict_json::readTree(bytes, &root, &error);
    if (reading == strict_json::Reading::RepeatedName) {
        // A name given twice holds two values, of which a rewrite could keep
        // only one. jsoncpp's first error: "* Line 4, Column 12\n  Duplicate key: 'Dup'\n".
        const QString where = QString::fromStdString(error.substr(0, error.find("\n*")))
                                  .simplified()
                                  .remove(QRegularExpression("^\\* "));
        m_error = filePath() + QStringLiteral(": a member name is repeated (%1)").arg(where);
        return LoadResult::Unusable;
    }
    if (reading == strict_json::Reading::NumberOutOfRange) {
        // "line 3, column 12: a number too large for a double"
        m_error = filePath() + QStringLiteral(": holds a number no double holds (%1)").arg(QString::fromStdString(error));
        return LoadResult::Unusable;
    }
    if (reading != strict_json::Reading::Json) {
        // jsoncpp's text spans lines; the error is one line.
        m_error = filePath() + QStringLiteral(": not a JSON object (%1)").arg(QString::fromStdString(error).simplified());
        return LoadResult::Unusable;
    }
    if (!root.isObject()) {
        m_error = filePath() + QStringLiteral(": not a JSON object");
        return LoadResult::Unusable;
    }
    if (!allWritable(root)) {
        m_error = filePath() + QStringLiteral(": holds a value that cannot be written back as it was read");
        return LoadResult::Unusable;
    }
    m_document = root;
    m_source = strict_json::jsonText(content);
    m_hadMark = strict_json::hasMark(bytes);
    if (root.empty())
        return LoadResult::Loaded;

    if (root.isMember("Language")) {
        const QString language = text(root["Language"]);
        m_language = m_languageMap.contains(language) ? language : QString();
        m_fileLanguage = m_language;
    }
    readText(root, "Auth", m_auth);
    readText(root, "ListSubCenter", m_listSubCenter);
    readTextMap(root, "ResetPassword", m_resetPassword);
    readTextMap(root, "Register", m_register);
    readTextMap(root, "UserProtocol", m_userProtocol);
    readTextMap(root, "HelpUrl", m_helpUrl);
    readText(root, "UpdateUrl", m_updateUrl);
    readText(root, "Version", m_version);
    m_fileVersion = m_version;
    readText(root, "SID", m_sid);
    readText(root, "Platform", m_platform);
    readText(root, "UserType", m_userType);

    const Json::Value& transfer = root["BROV"];
    if (transfer.isObject()) {
        auto readNumber = [&transfer](const char* key, int& member) {
            if (transfer.isMember(key))
                member = wholeNumber(transfer[key], 0);
        };
        readNumber("MSS", m_transfer.MSS);
        readNumber("DownloadLimitCount", m_transfer.DownloadLimitCount);
        readNumber("UploadLimitCount", m_transfer.UploadLimitCount);
        readNumber("BeVerify", m_transfer.BeVerify);
        readText(transfer, "AsperaUsername", m_transfer.AsperaUsername);
        readText(transfer, "AsperaPassword", m_transfer.AsperaPassword);
        readText(transfer, "AsperaTcpPort", m_transfer.AsperaTcpPort);
    }

    const Json::Value& settings = root["Settings"];
    if (settings.isObject()) {
        if (settings.isMember("Show"))
            m_show = wholeNumber(settings["Show"], 0);
        const Json::Value& subPage = settings["SubPage"];
        if (subPage.isObject()) {
            for (auto it = subPage.begin(); it != subPage.end(); ++it)
                m_subPage.insert(QString::fromStdString(it.name()), wholeNumber(*it, 0));
        }
    }
    if (root.isMember("PreviewFileMaxSize"))
        m_previewFileMaxSize = wholeNumber(root["PreviewFileMaxSize"], 10);
    return LoadResult::Loaded;
}

Json::Value GlobalConfig::ownMembers() const
{
    Json::Value root(Json::objectValue);
    root["Language"] = jsonText(m_language);
    root["Auth"] = jsonText(m_auth);
    root["ListSubCenter"] = jsonText(m_listSubCenter);
    root["ResetPassword"] = textMapObject(m_resetPassword);
    root["Register"] = textMapObject(m_register);
    root["UserProtocol"] = textMapObject(m_userProtocol);
    root["HelpUrl"] = textMapObject(m_helpUrl);
    root["UpdateUrl"] = jsonText(m_updateUrl);
    root["Version"] = jsonText(m_version);
    root["SID"] = jsonText(m_sid);
    root["Platform"] = jsonText(m_platform);
    root["UserType"] = jsonText(m_userType);

    Json::Value& transfer = root["BROV"];
    transfer["MSS"] = m_transfer.MSS;
    transfer["DownloadLimitCount"] = m_transfer.DownloadLimitCount;
    transfer["UploadLimitCount"] = m_transfer.UploadLimitCount;
    transfer["BeVerify"] = m_transfer.BeVerify;
    transfer["AsperaUsername"] = jsonText(m_transfer.AsperaUsername);
    transfer["AsperaPassword"] = jsonText(m_transfer.AsperaPassword);
    transfer["AsperaTcpPort"] = jsonText(m_transfer.AsperaTcpPort);

    Json::Value& settings = root["Settings"];
    settings["Show"] = m_show;
    settings["SubPage"] = Json::Value(Json::objectValue);
    for (auto it = m_subPage.begin(); it != m_subPage.end(); ++it)
        settings["SubPage"][it.key().toStdString()] = it.value();
    root["PreviewFileMaxSize"] = m_previewFileMaxSize;
    return root;
}

bool GlobalConfig::save()
{
    QMutexLocker lock(&m_lock);
    // What the file held stays; only the stamped version and language
    // change, and members of ours it lacked are added.
    Json::Value document = m_document.isObject() ? m_document : Json::Value(Json::objectValue);
    const Json::Value own = ownMembers();
    addMissing(document, own);
    if (!m_document.isMember("Version") || m_version != m_fileVersion)
        document["Version"] = own["Version"];
    if (!m_document.isMember("Language") || m_language != m_fileLanguage)
        document["Language"] = own["Language"];

    // The folder is never created: without it nothing is written.
    const int folder = configFolder();
    if (folder < 0)
        return false;
    QByteArray text = m_hadMark ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    writeValue(document, m_source, 0, text);
    text += '\n';
    // The old file stays whole until the new one is complete, and the new
    // one gets its permission bits.
    struct stat old
    { };
    const bool existed = ::fstatat(folder, QFile::encodeName(m_fileName).constData(), &old, AT_SYMLINK_NOFOLLOW) == 0
                         && S_ISREG(old.st_mode);
    SafeFile::Replacement file(folder, m_fileName);
    if (!file.open(existed ? 0600 : 0666) || (existed && ::fchmod(file.handle(), old.st_mode & 07777) != 0)
        || !file.write(text) || !file.commit()) {
        m_error = m_configFolder + (file.errorString().isEmpty() ? m_fileName : file.errorString());
        return false;
    }
    return true;
}

QString GlobalConfig::version() const
{
    return m_version;
}

void GlobalConfig::setVersion(const QString& version)
{
    QMutexLocker lock(&m_lock);
    m_version = version;
}

QPair<QString, QString> GlobalConfig::language()
{
    if (m_language.isEmpty())
        m_language = QStringLiteral("en_us");
    return languageInfo(m_language);
}

QPair<QString, QString> GlobalConfig::languageInfo(const QString& text)
{
    if (text.contains(QLatin1String("zh_cn"), Qt::CaseInsensitive))
        return {QStringLiteral("zh_cn"), QString::fromUtf8(toUtf8FromGb18030(kZhCnGb18030))};
    if (text.contains(QLatin1String("zh_tw"), Qt::CaseInsensitive))
        return {QStringLiteral("zh_tw"), QString::fromUtf8(toUtf8FromGb18030(kZhTwGb18030))};
    if (text.contains(QLatin1String("en_us"), Qt::CaseInsensitive))
        return {QStringLiteral("en_us"), QStringLiteral("English")};
    return {};
}

QByteArray GlobalConfig::toUtf8FromGb18030(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("GB18030");
    if (!codec)
        return QByteArray();
    return codec->toUnicode(bytes).toUtf8();
}
