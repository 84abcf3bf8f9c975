/*
 * Splits argument lists into a help request, operands and options, handing each option to a
 * callback that says how many arguments it consumes. parse builds that callback from lists of flag
 * names and valued option names and records every use in order. usageExit turns the result into
 * the program's exit decision. process wraps QCommandLineParser so that a refused line exits with
 * code 2.
 */
#include "command_line.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace CommandLine {

bool isOption(const QString& argument)
{
    // A lone "-" is an operand because of its size, and "-5" or "-0.5" are operands because their
    // second character is a digit.
    return argument.size() > 1 && argument.at(0) == QLatin1Char('-') && !argument.at(1).isDigit();
}

Arguments split(const QStringList& arguments, const OwnOption& own)
{
    Arguments out;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            // Everything after "--" is an operand, even "-h".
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
        // Without a callback, every option counts as unknown.
        const int taken = own ? own(arguments, i, &why) : 0;
        if (taken > 0) {
            // The loop's ++i adds the last argument taken. For example, a taken count of 2 skips
            // the option's value.
            i += taken - 1;
            continue;
        }
        // Only the first refusal is kept, and scanning goes on, so a later "-h" still sets help.
        if (out.refused.isEmpty())
            out.refused = taken < 0 ? why : QStringLiteral("unknown option %1").arg(argument);
    }
    return out;
}

bool Options::isSet(const QString& name) const
{
    for (const auto& option : given) {
        if (option.first == name)
            return true;
    }
    return false;
}

QString Options::value(const QString& name, const QString& fallback) const
{
    const QStringList all = values(name);
    // The last use given wins, while values() keeps every use.
    return all.isEmpty() ? fallback : all.last();
}

QStringList Options::values(const QString& name) const
{
    QStringList out;
    for (const auto& option : given) {
        if (option.first == name)
            out << option.second;
    }
    return out;
}

Options parse(const QStringList& arguments, const QStringList& flags, const QStringList& valued)
{
    Options out;
    const Arguments split = CommandLine::split(arguments, [&](const QStringList& args, int at, QString* why) {
        const QString& name = args.at(at);
        if (flags.contains(name)) {
            out.given.append({name, QString()});
            return 1;
        }
        if (!valued.contains(name))
            return 0;
        // A valued option that comes last is refused. Otherwise the next argument is taken as its
        // value, even "--" or "-h".
        if (at + 1 >= args.size()) {
            *why = QStringLiteral("%1 needs a value").arg(name);
            return -1;
        }
        out.given.append({name, args.at(at + 1)});
        return 2;
    });
    // Copies the split result into the base part, keeping the given list that the callback filled.
    static_cast<Arguments&>(out) = split;
    return out;
}

QStringList arguments(int argc, char** argv)
{
    QStringList out;
    for (int i = 1; i < argc; ++i)
        out << QString::fromLocal8Bit(argv[i]);
    return out;
}

bool asksForHelp(int argc, char** argv, const QStringList& flags, const QStringList& valued)
{
    // Qt's options are unknown here: only the request for the usage counts.
    return parse(arguments(argc, argv), flags, valued).help;
}

int usageExit(const Arguments& given, const char* program, const char* usage)
{
    if (given.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (given.refused.isEmpty())
        return -1;
    std::fprintf(stderr, "%s: %s\n%s", program, given.refused.toLocal8Bit().constData(), usage);
    return 2;
}

void process(QCommandLineParser& parser, const QStringList& arguments)
{
    // Parsing first lets a refused line exit with code 2. process then only answers help and
    // version, which it does by exiting.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
            qPrintable(parser.errorText()));
        std::fflush(stderr);
        std::exit(2);
    }
    // Help (and nothing else is left to refuse).
    parser.process(arguments);
}

} // namespace CommandLine
