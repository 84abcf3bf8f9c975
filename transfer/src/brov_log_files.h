#pragma once

// The library's log configuration, read as log4cpp's property configurator
// reads it, with one difference: the file of every file appender it names
// (FileAppender, RollingFileAppender, DailyRollingFileAppender) is opened
// as the files the library writes are opened: never through a link, never
// waiting on a fifo, only a regular file with one link (what else stands
// under the name is removed and a new file made). Roll-overs rename and
// reopen inside the folder held at the start.
//
// log4cpp itself builds the categories, the other appenders, the layouts
// and the thresholds; each file appender is first made as a stand-in that
// writes to stderr and is then replaced by one writing to the file opened
// here. A file that cannot be opened keeps the stand-in (its lines go to
// stderr), and says so on stderr.
//
// The files opened here belong to this module, never to a category: each is
// freed once no category uses it (releaseLogFiles), and all of them when
// log4cpp shuts down (Category::shutdown(), or the shutdown log4cpp runs at
// exit), after log4cpp has taken them out of every category.

#include <QString>

namespace brovlog {

// Configures log4cpp from the property file; throws std::exception (a
// log4cpp::ConfigureFailure) where log4cpp's configurator would, and when
// the property file is missing or is no regular file.
void configureFrom(const QString& propertyFile);

// Closes and deletes the log files opened here that no category uses any
// longer (after a new configuration).
void releaseLogFiles();

} // namespace brovlog
