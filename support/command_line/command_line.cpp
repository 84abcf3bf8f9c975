#include "command_line.h"

namespace CommandLine {

bool isOption(const QString& argument)
{
    return argument.size() > 1 && argument.at(0) == QLatin1Char('-') && !argument.at(1).isDigit();
}

Arguments split(const QStringList& arguments, const OwnOption& own)
{
    Arguments out;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            out.operands << arguments.mid(i + 1);
            break;
        }
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            out.help = true;
            continue;
        }
        if (!isOption(argument)) {
            out.operands << argument;
            continue;
        }
        QString why;
        const int taken = own ? own(arguments, i, &why) : 0;
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        if (out.refused.isEmpty())
            out.refused = taken < 0 ? why : QStringLiteral("unknown option %1").arg(argument);
    }
    return out;
}

} // namespace CommandLine
