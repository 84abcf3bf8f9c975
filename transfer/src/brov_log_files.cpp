#include "brov_log_files.h"

#include <safe_file.h>

#include <QFile>
#include <QFileInfo>

#include <log4cpp/BasicLayout.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/DailyRollingFileAppender.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/HierarchyMaintainer.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PassThroughLayout.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/SimpleLayout.hh>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brovlog {

namespace {

// A property file larger than this is no property file.
constexpr qint64 kMaxPropertyBytes = 1024 * 1024;
// log4cpp's defaults for what the property file leaves out.
constexpr int kDefaultMaxFileSize = 10 * 1024 * 1024;
constexpr mode_t kLogFileMode = 00644;

using Properties = std::map<std::string, std::string>;

std::string trimmed(const std::string& text)
{
    static const char* const kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// "${name}" becomes the environment's value of name, else the value of an
// earlier property, else nothing; "${${}" is "${"; an unclosed "${" stays.
void substitute(std::string& value, const Properties& earlier)
{
    std::string::size_type right = value.find("${");
    if (right == std::string::npos)
        return;
    std::string result;
    std::string::size_type left = 0;
    for (;;) {
        result += value.substr(left, right - left);
        if (right == std::string::npos)
            break;
        left = right + 2;
        right = value.find('}', left);
        if (right == std::string::npos) {
            result += value.substr(left - 2);
            break;
        }
        const std::string key = value.substr(left, right - left);
        if (key == "${") {
            result += "${";
        } else if (const char* environment = std::getenv(key.c_str())) {
            result += environment;
        } else {
            const auto it = earlier.find(key);
            if (it != earlier.end())
                result += it->second;
        }
        left = right + 1;
        right = value.find("${", left);
    }
    value = result;
}

// The properties as log4cpp reads them: "key = value" lines, '#' begins a
// comment, a leading "log4cpp." or "log4j." is dropped from a key, and the
// first definition of a key is the one that counts.
Properties parse(const std::string& text)
{
    Properties properties;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto hash = line.find('#');
        if (hash == 0)
            continue;
        const std::string command = hash == std::string::npos ? line : line.substr(0, hash);
        const auto equals = command.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = trimmed(command.substr(0, equals));
        std::string value = trimmed(command.substr(equals + 1));
        substitute(value, properties);
        const auto dot = key.find('.');
        const std::string head = key.substr(0, dot);
        if (head == "log4j" || head == "log4cpp")
            key = key.substr(dot + 1);
        properties.emplace(key, value);
    }
    return properties;
}

std::string text(const Properties& properties, const std::string& key, const std::string& fallback)
{
    const auto it = properties.find(key);
    return it == properties.end() ? fallback : it->second;
}

int number(const Properties& properties, const std::string& key, int fallback)
{
    const auto it = properties.find(key);
    return it == properties.end() ? fallback : std::atoi(it->second.c_str());
}

bool flag(const Properties& properties, const std::string& key, bool fallback)
{
    const auto it = properties.find(key);
    return it == properties.end() ? fallback : it->second == "true";
}

// The part after the last dot: "org.apache.log4j.FileAppender" names a FileAppender.
std::string typeName(const std::string& value)
{
    const auto dot = value.find_last_of('.');
    return dot == std::string::npos ? value : value.substr(dot + 1);
}

enum class Roll { None, BySize, Daily };

// A file appender of the property file, with the settings log4cpp reads for it.
struct FileSetup
{
    std::string name;
    std::string fileName;
    Roll roll = Roll::None;
    bool append = true;
    size_t maxFileSize = kDefaultMaxFileSize;
    unsigned int maxBackupIndex = 1;
    unsigned int maxDaysToKeep = 0;
};

std::vector<FileSetup> fileAppenders(const Properties& properties)
{
    std::vector<FileSetup> files;
    const std::string prefix = "appender.";
    for (auto it = properties.lower_bound(prefix);
         it != properties.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string name = it->first.substr(prefix.size());
        if (name.empty() || name.find('.') != std::string::npos)
            continue;
        const std::string type = typeName(it->second);
        FileSetup file;
        if (type == "FileAppender")
            file.roll = Roll::None;
        else if (type == "RollingFileAppender")
            file.roll = Roll::BySize;
        else if (type == "DailyRollingFileAppender")
            file.roll = Roll::Daily;
        else
            continue;
        const std::string own = prefix + name;
        file.name = name;
        file.fileName = text(properties, own + ".fileName", "foobar");
        file.append = flag(properties, own + ".append", true);
        file.maxFileSize = size_t(number(properties, own + ".maxFileSize", kDefaultMaxFileSize));
        // No backup at all is taken as one, as log4cpp's rolling appender does.
        file.maxBackupIndex = std::max(1u, unsigned(number(properties, own + ".maxBackupIndex", 1)));
        const unsigned int days = unsigned(number(properties, own + ".maxDaysKeep", 0));
        file.maxDaysToKeep = days != 0 ? days : log4cpp::DailyRollingFileAppender::maxDaysToKeepDefault;
        files.push_back(file);
    }
    return files;
}

// The layout log4cpp gives the appender name (it has made the same one for
// the stand-in already, so the property is there and valid).
log4cpp::Layout* layoutOf(const Properties& properties, const std::string& name)
{
    const std::string key = "appender." + name + ".layout";
    const std::string type = typeName(text(properties, key, std::string()));
    if (type == "BasicLayout")
        return new log4cpp::BasicLayout();
    if (type == "SimpleLayout")
        return new log4cpp::SimpleLayout();
    if (type == "PassThroughLayout")
        return new log4cpp::PassThroughLayout();
    auto* pattern = new log4cpp::PatternLayout();
    const auto conversion = properties.find(key + ".ConversionPattern");
    if (conversion != properties.end())
        pattern->setConversionPattern(conversion->second);
    return pattern;
}

std::string localName(const QString& name)
{
    return std::string(QFile::encodeName(name).constData());
}

void tell(const std::string& fileName, const QString& why)
{
    std::cerr << "brov_c: log file '" << fileName << "' not usable (" << localName(why)
              << "); its lines go to stderr\n";
}

// One log file: log4cpp's file appender over a descriptor, reopened and
// rolled over (as log4cpp's rolling appenders do it) only by names inside
// the folder held since the start.
class SafeLogFile : public log4cpp::FileAppender
{
public:
    // Takes fd and folder.
    SafeLogFile(const FileSetup& setup, int fd, int folder, const QString& leaf)
        : log4cpp::FileAppender(setup.name, fd)
        , m_setup(setup)
        , m_folder(folder)
        , m_leaf(leaf)
    {
        struct stat st
        { };
        const time_t since = ::fstat(fd, &st) == 0 ? st.st_mtime : std::time(nullptr);
        localtime_r(&since, &m_logsTime);
    }
    ~SafeLogFile() override { ::close(m_folder); }

    bool reopen() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return reopenFile();
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_setup.roll == Roll::Daily) {
            const time_t at = event.timeStamp.getSeconds();
            struct tm now
            { };
            if (localtime_r(&at, &now)
                && (now.tm_mday != m_logsTime.tm_mday || now.tm_mon != m_logsTime.tm_mon
                    || now.tm_year != m_logsTime.tm_year)) {
                rollDaily();
                m_logsTime = now;
            }
        }
        log4cpp::FileAppender::_append(event);
        if (m_setup.roll == Roll::BySize) {
            const off_t size = ::lseek(_fd, 0, SEEK_END);
            if (size >= 0 && size_t(size) >= m_setup.maxFileSize)
                rollBySize();
        }
    }

private:
    // Called under m_mutex.
    bool reopenFile()
    {
        QString why;
        const int fd = SafeFile::openOrCreateAt(
            m_folder, m_leaf, O_WRONLY | (m_setup.append ? O_APPEND : O_TRUNC), kLogFileMode, nullptr, &why);
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
        if (fd < 0)
            tell(m_setup.fileName, why);
        return fd >= 0;
    }

    // The file becomes name.1, name.1 becomes name.2 and so on; the last
    // one goes.
    void rollBySize()
    {
        const int width = QString::number(m_setup.maxBackupIndex).size();
        const auto backup = [&](unsigned int index) {
            return m_leaf + QStringLiteral(".%1").arg(index, width, 10, QLatin1Char('0'));
        };
        ::unlinkat(m_folder, QFile::encodeName(backup(m_setup.maxBackupIndex)).constData(), 0);
        for (unsigned int index = m_setup.maxBackupIndex; index > 1; --index)
            SafeFile::renameAt(m_folder, backup(index - 1), backup(index), true);
        SafeFile::renameAt(m_folder, m_leaf, backup(1), true);
        reopenFile();
    }

    // The file becomes name.YYYY-MM-DD of the day it was written; files of
    // that name older than the days to keep go.
    void rollDaily()
    {
        char day[16] = {};
        std::strftime(day, sizeof day, "%Y-%m-%d", &m_logsTime);
        SafeFile::renameAt(m_folder, m_leaf, m_leaf + QLatin1Char('.') + QLatin1String(day), true);
        reopenFile();
        const time_t oldest = std::time(nullptr) - time_t(m_setup.maxDaysToKeep) * 60 * 60 * 24;
        const int listed = ::fcntl(m_folder, F_DUPFD_CLOEXEC, 0);
        DIR* folder = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!folder) {
            if (listed >= 0)
                ::close(listed);
            return;
        }
        ::rewinddir(folder);
        const QByteArray leaf = QFile::encodeName(m_leaf);
        while (const dirent* entry = ::readdir(folder)) {
            struct stat st
            { };
            if (std::strstr(entry->d_name, leaf.constData())
                && ::fstatat(m_folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                && st.st_mtime < oldest)
                ::unlinkat(m_folder, entry->d_name, 0);
        }
        ::closedir(folder);
    }

    const FileSetup m_setup;
    const int m_folder;
    const QString m_leaf;
    std::mutex m_mutex;
    struct tm m_logsTime
    { };
};

// Owner of the log files opened here. A file is freed once no category
// uses it any longer: after a new configuration (releaseLogFiles) or when
// log4cpp shuts down, by its own Category::shutdown() or by the shutdown it
// runs at exit (releaseAllLogFiles). The owner itself is never destroyed:
// log4cpp's exit-time shutdown comes after our own statics are gone.
struct LogFiles
{
    // Held across a configuration and across a release, so a release never
    // sees a file that is not yet in its categories.
    std::mutex configuring;
    std::mutex mutex; // guards files
    std::vector<std::unique_ptr<SafeLogFile>> files;
};

LogFiles& logFiles();

// log4cpp calls this at the end of its shutdown, once every category has
// removed its appenders (each under its own lock, so nothing is being written
// to our files any more), and with its category lock held: no category may
// be asked for here. A line logged later reaches no file of ours.
void releaseAllLogFiles()
{
    std::vector<std::unique_ptr<SafeLogFile>> files;
    {
        LogFiles& owner = logFiles();
        std::lock_guard<std::mutex> lock(owner.mutex);
        files.swap(owner.files);
    }
    files.clear();
}

LogFiles& logFiles()
{
    static LogFiles* const owner = [] {
        log4cpp::HierarchyMaintainer::getDefaultMaintainer().register_shutdown_handler(&releaseAllLogFiles);
        return new LogFiles;
    }();
    return *owner;
}

std::vector<log4cpp::Category*> currentCategories()
{
    const std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    return categories ? *categories : std::vector<log4cpp::Category*>();
}

std::string readPropertyText(const QString& path)
{
    const std::string shown = localName(path);
    // The host's own file, links followed; a fifo is not waited on.
    const int fd = path.contains(QChar(0))
        ? -1
        : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw log4cpp::ConfigureFailure("File " + shown + " does not exist or is unreadable: " + std::strerror(errno));
    std::string content;
    struct stat st
    { };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPropertyBytes;
    char buffer[65536];
    ssize_t got = 0;
    while (regular && (got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || qint64(content.size()) + got > kMaxPropertyBytes)
            break;
        content.append(buffer, size_t(got));
    }
    ::close(fd);
    if (!regular || got != 0)
        throw log4cpp::ConfigureFailure("File " + shown + " is no readable property file");
    return content;
}

// log4cpp's configurator reads a file by its name: the text is handed over
// as a file in memory.
void configureFromText(const std::string& content)
{
    const int fd = ::memfd_create("brov_c.log4cpp.properties", MFD_CLOEXEC);
    if (fd < 0)
        throw log4cpp::ConfigureFailure(std::string("cannot hold the log configuration: ") + std::strerror(errno));
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* held) {
        ::close(*held);
        delete held;
    });
    if (!SafeFile::writeAll(fd, content.data(), qint64(content.size())))
        throw log4cpp::ConfigureFailure(std::string("cannot hold the log configuration: ") + std::strerror(errno));
    log4cpp::PropertyConfigurator::configure("/proc/self/fd/" + std::to_string(fd));
}

// Puts the file of setup in place of its stand-in, wherever log4cpp put that.
void install(const FileSetup& setup, const Properties& properties)
{
    auto* standIn = dynamic_cast<log4cpp::OstreamAppender*>(log4cpp::Appender::getAppender(setup.name));
    if (!standIn)
        return;
    const QFileInfo info(QFile::decodeName(setup.fileName.c_str()));
    QString why;
    const int folder = SafeFile::openFolder(info.path(), &why);
    const int fd = folder < 0 ? -1
                              : SafeFile::openOrCreateAt(folder, info.fileName(),
                                  O_WRONLY | (setup.append ? O_APPEND : O_TRUNC), kLogFileMode, nullptr, &why);
    if (fd < 0) {
        if (folder >= 0)
            ::close(folder);
        tell(setup.fileName, why);
        return;
    }
    std::vector<log4cpp::Category*> holders;
    for (log4cpp::Category* category : currentCategories()) {
        if (category->getAllAppenders().count(standIn))
            holders.push_back(category);
    }
    const log4cpp::Priority::Value threshold = standIn->getThreshold();
    for (log4cpp::Category* category : holders)
        category->removeAppender(standIn);
    // Not owned by any category (log4cpp's configurator adds by reference).
    delete standIn;
    auto file = std::make_unique<SafeLogFile>(setup, fd, folder, info.fileName());
    file->setLayout(layoutOf(properties, setup.name));
    file->setThreshold(threshold);
    for (log4cpp::Category* category : holders)
        category->addAppender(*file);
    // Owned from here on. Put in only once in its categories: a shutdown of
    // log4cpp in between leaves it unused, for the next release to free.
    LogFiles& owner = logFiles();
    std::lock_guard<std::mutex> lock(owner.mutex);
    owner.files.push_back(std::move(file));
}

} // namespace

void configureFrom(const QString& propertyFile)
{
    const std::string content = readPropertyText(propertyFile);
    const Properties properties = parse(content);
    const std::vector<FileSetup> files = fileAppenders(properties);
    // The first definition of a key counts: these stand-ins come first.
    std::string configured;
    for (const FileSetup& file : files) {
        configured += "log4cpp.appender." + file.name + "=org.apache.log4j.ConsoleAppender\n";
        configured += "log4cpp.appender." + file.name + ".target=stderr\n";
    }
    std::lock_guard<std::mutex> configuring(logFiles().configuring);
    configureFromText(configured + content);
    for (const FileSetup& file : files)
        install(file, properties);
}

void releaseLogFiles()
{
    LogFiles& owner = logFiles();
    std::lock_guard<std::mutex> configuring(owner.configuring);
    std::set<log4cpp::Appender*> used;
    for (log4cpp::Category* category : currentCategories()) {
        for (log4cpp::Appender* appender : category->getAllAppenders())
            used.insert(appender);
    }
    std::vector<std::unique_ptr<SafeLogFile>> unused;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        const auto keep = std::stable_partition(owner.files.begin(), owner.files.end(),
            [&](const std::unique_ptr<SafeLogFile>& file) { return used.count(file.get()) != 0; });
        std::move(keep, owner.files.end(), std::back_inserter(unused));
        owner.files.erase(keep, owner.files.end());
    }
}

} // namespace brovlog
