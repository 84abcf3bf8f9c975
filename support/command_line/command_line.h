// CommandLine: how the command-line programs split their arguments.
//
// "-h" and "--help" ask for the usage. Any other argument that starts with
// "-" and a non-digit is an option (a negative number such as "-1" is an
// operand); an option the program does not take refuses the run. "--" ends
// the options: what follows is taken as operands, even when it starts with
// "-". Everything else is an operand, in order.
#pragma once

#include <QCommandLineParser>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

namespace CommandLine {

struct Arguments
{
    bool help = false;
    QString refused; // why the run is refused (the first option not taken); empty when not
    QStringList operands;

    // Refuses the run for `why`, unless it is refused already.
    void refuse(const QString& why)
    {
        if (refused.isEmpty())
            refused = why;
    }
};

// An option of the program's own, offered every option but the ones above:
// the argument at `at` of `arguments`. Returns how many arguments it takes
// (0: not one of the program's), or -1 with `why` set when it is malformed
// (a missing value).
using OwnOption = std::function<int(const QStringList& arguments, int at, QString* why)>;

// `arguments` without the program's name.
Arguments split(const QStringList& arguments, const OwnOption& own = OwnOption());

bool isOption(const QString& argument);

// The options of a program that takes them as they are: those in `flags`
// take no value, those in `valued` the next argument (whatever it is). Every
// use is kept, in order.
struct Options : Arguments
{
    QList<QPair<QString, QString>> given; // name and value ("" for a flag)

    bool isSet(const QString& name) const;
    QString value(const QString& name, const QString& fallback = QString()) const; // the last one given
    QStringList values(const QString& name) const;
};

Options parse(const QStringList& arguments, const QStringList& flags, const QStringList& valued);

// QCommandLineParser::process for the programs built on it, but a command
// line it refuses (an unknown option, a missing value) ends the program
// with exit code 2 and the reason on standard error, as every other
// program's refusal does: its own 1 is these programs' failed run.
void process(QCommandLineParser& parser, const QStringList& arguments);

// argv without the program's name (local 8-bit text).
QStringList arguments(int argc, char** argv);

// For a program that makes a QApplication (which needs a display, and takes
// Qt's own options out of argv): whether argv asks for the usage, which the
// program then prints before it makes its application object. `flags` and
// `valued` are its options, as for parse().
bool asksForHelp(int argc, char** argv, const QStringList& flags = {}, const QStringList& valued = {});

// The start every program makes: with -h or --help it prints `usage` on
// standard output and returns 0; a refused run prints "<program>: <reason>"
// and `usage` on standard error and returns 2. -1: the program goes on.
int usageExit(const Arguments& given, const char* program, const char* usage);

} // namespace CommandLine
