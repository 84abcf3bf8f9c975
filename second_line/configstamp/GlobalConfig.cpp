#include "GlobalConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextCodec>
#include <QTranslator>

#include "safe_file.h"

#include <cerrno>

namespace {

// Display names as the file of the original line holds them (GB18030).
const char kZhCnGb18030[] = "\xd6\xd0\xce\xc4\xa3\xa8\xbc\xf2\xcc\xe5\xa3\xa9";  // 中文（简体）
const char kZhTwGb18030[] = "\xd6\xd0\xce\xc4\xa3\xa8\xb7\xb1\xcc\xe5\xa3\xa9";  // 中文（繁体）

// Far above any real configuration; a larger file is not read.
constexpr qint64 kFileCap = 16 * 1024 * 1024;

// A whole number, else fallback (JSON numbers are doubles).
int wholeNumber(const QJsonValue& value, int fallback)
{
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    const int whole = value.toInt(fallback);
    return static_cast<double>(whole) == number ? whole : fallback;
}

void readTextMap(const QJsonObject& root, const char* key, QMap<QString, QString>& map)
{
    const QJsonValue value = root.value(QLatin1String(key));
    if (!value.isObject())
        return;
    const QJsonObject members = value.toObject();
    for (auto it = members.begin(); it != members.end(); ++it)
        map.insert(it.key(), it.value().toString());
}

QJsonObject textMapObject(const QMap<QString, QString>& map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

GlobalConfig* GlobalConfig::instance()
{
    // Never destroyed: the configuration lives until the process ends.
    static GlobalConfig* const config = new GlobalConfig();
    return config;
}

GlobalConfig::GlobalConfig()
    : m_configFolder(QDir::current().filePath(QStringLiteral("Config/")))
    , m_fileName(QStringLiteral("nimbrel.ini"))
{
    buildLanguageMap();
}

GlobalConfig::~GlobalConfig()
{
    for (const QList<QTranslator*>& translators : qAsConst(m_languageMap))
        qDeleteAll(translators);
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

GlobalConfig::LoadResult GlobalConfig::load()
{
    QMutexLocker lock(&m_lock);
    // Only a regular file is read, and nothing waits on what stands there
    // instead (a fifo, a device); a link is not followed.
    QByteArray content;
    if (!SafeFile::readPath(filePath(), kFileCap, content))
        return errno == ENOENT || errno == ENOTDIR ? LoadResult::Missing : LoadResult::Unusable;
    // Read as text: line ends become "\n".
    content.replace("\r", "");

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return LoadResult::Unusable;
    const QJsonObject root = document.object();
    if (root.isEmpty())
        return LoadResult::Loaded;

    if (root.contains(QLatin1String("Language"))) {
        const QString language = root.value(QLatin1String("Language")).toString();
        m_language = m_languageMap.contains(language) ? language : QString();
    }
    auto readText = [&root](const char* key, QString& member) {
        if (root.contains(QLatin1String(key)))
            member = root.value(QLatin1String(key)).toString();
    };
    readText("Auth", m_auth);
    readText("ListSubCenter", m_listSubCenter);
    readTextMap(root, "ResetPassword", m_resetPassword);
    readTextMap(root, "Register", m_register);
    readTextMap(root, "UserProtocol", m_userProtocol);
    readTextMap(root, "HelpUrl", m_helpUrl);
    readText("UpdateUrl", m_updateUrl);
    readText("Version", m_version);
    readText("SID", m_sid);
    readText("Platform", m_platform);
    readText("UserType", m_userType);

    const QJsonValue brov = root.value(QLatin1String("BROV"));
    if (brov.isObject()) {
        const QJsonObject transfer = brov.toObject();
        auto readNumber = [&transfer](const char* key, int& member) {
            if (transfer.contains(QLatin1String(key)))
                member = wholeNumber(transfer.value(QLatin1String(key)), 0);
        };
        auto readTransferText = [&transfer](const char* key, QString& member) {
            if (transfer.contains(QLatin1String(key)))
                member = transfer.value(QLatin1String(key)).toString();
        };
        readNumber("MSS", m_transfer.MSS);
        readNumber("DownloadLimitCount", m_transfer.DownloadLimitCount);
        readNumber("UploadLimitCount", m_transfer.UploadLimitCount);
        readNumber("BeVerify", m_transfer.BeVerify);
        readTransferText("AsperaUsername", m_transfer.AsperaUsername);
        readTransferText("AsperaPassword", m_transfer.AsperaPassword);
        readTransferText("AsperaTcpPort", m_transfer.AsperaTcpPort);
    }

    const QJsonValue settings = root.value(QLatin1String("Settings"));
    if (settings.isObject()) {
        const QJsonObject values = settings.toObject();
        if (values.contains(QLatin1String("Show")))
            m_show = wholeNumber(values.value(QLatin1String("Show")), 0);
        const QJsonValue subPage = values.value(QLatin1String("SubPage"));
        if (subPage.isObject()) {
            const QJsonObject pages = subPage.toObject();
            for (auto it = pages.begin(); it != pages.end(); ++it)
                m_subPage.insert(it.key(), wholeNumber(it.value(), 0));
        }
    }
    if (root.contains(QLatin1String("PreviewFileMaxSize")))
        m_previewFileMaxSize = wholeNumber(root.value(QLatin1String("PreviewFileMaxSize")), 10);
    return LoadResult::Loaded;
}

bool GlobalConfig::save()
{
    QMutexLocker lock(&m_lock);
    QJsonObject root;
    root.insert(QStringLiteral("Language"), m_language);
    root.insert(QStringLiteral("Auth"), m_auth);
    root.insert(QStringLiteral("ListSubCenter"), m_listSubCenter);
    root.insert(QStringLiteral("ResetPassword"), textMapObject(m_resetPassword));
    root.insert(QStringLiteral("Register"), textMapObject(m_register));
    root.insert(QStringLiteral("UserProtocol"), textMapObject(m_userProtocol));
    root.insert(QStringLiteral("HelpUrl"), textMapObject(m_helpUrl));
    root.insert(QStringLiteral("UpdateUrl"), m_updateUrl);
    root.insert(QStringLiteral("Version"), m_version);
    root.insert(QStringLiteral("SID"), m_sid);
    root.insert(QStringLiteral("Platform"), m_platform);
    root.insert(QStringLiteral("UserType"), m_userType);

    QJsonObject transfer;
    transfer.insert(QStringLiteral("MSS"), m_transfer.MSS);
    transfer.insert(QStringLiteral("DownloadLimitCount"), m_transfer.DownloadLimitCount);
    transfer.insert(QStringLiteral("UploadLimitCount"), m_transfer.UploadLimitCount);
    transfer.insert(QStringLiteral("BeVerify"), m_transfer.BeVerify);
    transfer.insert(QStringLiteral("AsperaUsername"), m_transfer.AsperaUsername);
    transfer.insert(QStringLiteral("AsperaPassword"), m_transfer.AsperaPassword);
    transfer.insert(QStringLiteral("AsperaTcpPort"), m_transfer.AsperaTcpPort);
    root.insert(QStringLiteral("BROV"), transfer);

    QJsonObject subPage;
    for (auto it = m_subPage.begin(); it != m_subPage.end(); ++it)
        subPage.insert(it.key(), it.value());
    QJsonObject settings;
    settings.insert(QStringLiteral("Show"), m_show);
    settings.insert(QStringLiteral("SubPage"), subPage);
    root.insert(QStringLiteral("Settings"), settings);
    root.insert(QStringLiteral("PreviewFileMaxSize"), m_previewFileMaxSize);

    // The folder is never created: without it nothing is written.
    if (!QFileInfo(m_configFolder).isDir())
        return false;
    // QSaveFile keeps the old file whole until the new one is complete and
    // gives the new one the old one's permission bits.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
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
