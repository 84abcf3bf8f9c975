// configstamp [version [language]]: stamps version and language into
// Config/nimbrel.ini below the current folder. Prints nothing on standard
// output and always exits with 0.

#include "GlobalConfig.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    GlobalConfig* config = GlobalConfig::instance();
    if (config->load() == GlobalConfig::LoadResult::Unusable) {
        // A file we cannot read is not ours to replace with defaults.
        std::fprintf(stderr, "configstamp: left %s unchanged (unreadable or not a JSON object)\n",
                     QDir::toNativeSeparators(config->filePath()).toLocal8Bit().constData());
        return 0;
    }
    QString version = config->version();
    QString language = config->language().first;
    if (argc > 1)
        version = QString::fromUtf8(argv[1]);
    if (argc > 2)
        language = QString::fromUtf8(argv[2]);
    config->setVersion(version);
    config->setLanguage(language);
    config->save();
    return 0;
}
