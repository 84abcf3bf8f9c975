// configstamp [version [language]]: stamps version and language into
// Config/nimbrel.ini below the current folder, keeping every other member of
// the file as it was. Prints nothing on standard output and exits with 0
// once the file is written; a file it leaves alone or cannot write gets one
// line on standard error and exit code 1.
// "-h" or "--help" prints the usage and does nothing; an option it does not
// take is refused with the usage and 2 ("--" ends the options, for a version
// or language starting with "-"). See command_line.h.

#include "GlobalConfig.h"
#include "command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

namespace {

const char kUsage[] = "usage: configstamp [VERSION [LANGUAGE]]\n"
                      "Writes VERSION and LANGUAGE into Config/nimbrel.ini below the current folder;\n"
                      "without them the file keeps its version and a known language (else en_us).\n"
                      "  -h, --help   show this text and do nothing\n";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    // Version and language, without the options.
    const CommandLine::Arguments given = CommandLine::split(arguments);
    if (given.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!given.refused.isEmpty()) {
        std::fprintf(stderr, "configstamp: %s\n%s", given.refused.toLocal8Bit().constData(), kUsage);
        return 2;
    }
    const QStringList& operands = given.operands;

    GlobalConfig* config = GlobalConfig::instance();
    if (config->load() == GlobalConfig::LoadResult::Unusable) {
        // A file we cannot read is not ours to replace with defaults.
        std::fprintf(stderr, "configstamp: left %s unchanged: %s\n",
                     QDir::toNativeSeparators(config->filePath()).toLocal8Bit().constData(),
                     config->errorString().toLocal8Bit().constData());
        return 1;
    }
    QString version = config->version();
    QString language = config->language().first;
    if (operands.size() > 0)
        version = operands.at(0);
    if (operands.size() > 1)
        language = operands.at(1);
    config->setVersion(version);
    config->setLanguage(language);
    if (!config->save()) {
        std::fprintf(stderr, "configstamp: cannot write %s: %s\n",
                     QDir::toNativeSeparators(config->filePath()).toLocal8Bit().constData(),
                     config->errorString().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
