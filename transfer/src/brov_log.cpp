#include "brov_log.h"

#include "brov_log_files.h"
#include "log_mask_qt.h"

#include <QFile>

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>

#include <exception>
#include <iostream>

namespace brovlog {

namespace {

log4cpp::Priority::Value priorityOf(Level level)
{
    return level == Level::Debug ? log4cpp::Priority::DEBUG
        : level == Level::Info   ? log4cpp::Priority::INFO
        : level == Level::Warn   ? log4cpp::Priority::WARN
                                 : log4cpp::Priority::ERROR;
}

} // namespace

bool enabled(Level level)
{
    return log4cpp::Category::getRoot().isPriorityEnabled(priorityOf(level));
}

void write(Level level, const char* source, int line, const QString& rawText)
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    const log4cpp::Priority::Value priority = priorityOf(level);
    if (!root.isPriorityEnabled(priority))
        return;
    // Lines name files, paths and what users and peers called them: masked
    // here, for every line, so no name brings a secret into the log; then
    // every control but the text's own line breaks escaped, also one the
    // mask decoded.
    const QString text = log_mask::nameLines(rawText);
#ifdef BROV_LOG_PLAIN
    Q_UNUSED(source);
    Q_UNUSED(line);
    root.log(priority, std::string(text.toUtf8().constData()));
#else
    const QString message = QStringLiteral("[%1:%2]%3").arg(QLatin1String(source)).arg(line).arg(text);
    root.log(priority, std::string(message.toLocal8Bit().constData()));
#endif
}

bool configure(const QString& propertyFile)
{
    bool configured = false;
    try {
        configureFrom(propertyFile);
        configured = true;
    } catch (const std::exception& e) {
        std::cerr << "brov_c: log configuration '" << QFile::encodeName(propertyFile).constData() << "' not usable ("
                  << e.what() << "); logging to stderr\n";
    }
    if (!configured) {
        log4cpp::Category& root = log4cpp::Category::getRoot();
        root.removeAllAppenders();
        auto* appender = new log4cpp::OstreamAppender("brov_c_fallback", &std::cerr);
        auto* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("%d{%Y-%m-%d %H:%M:%S,%l} %p %m%n");
        appender->setLayout(layout);
        root.addAppender(appender);
        root.setPriority(log4cpp::Priority::INFO);
    }
    // The files of an earlier configuration that nothing writes to any more.
    releaseLogFiles();
    return configured;
}

void shutdown()
{
    log4cpp::Category::shutdown();
    releaseLogFiles();
}

} // namespace brovlog
