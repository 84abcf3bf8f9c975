// CommandLine: how the command-line programs split their arguments.
//
// "-h" and "--help" ask for the usage. Any other argument that starts with
// "-" and a non-digit is an option (a negative number such as "-1" is an
// operand); an option the program does not take refuses the run. "--" ends
// the options: what follows is taken as operands, even when it starts with
// "-". Everything else is an operand, in order.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace CommandLine {

struct Arguments
{
    bool help = false;
    QString refused; // why the run is refused (the first option not taken); empty when not
    QStringList operands;
};

// An option of the program's own, offered every option but the ones above:
// the argument at `at` of `arguments`. Returns how many arguments it takes
// (0: not one of the program's), or -1 with `why` set when it is malformed
// (a missing value).
using OwnOption = std::function<int(const QStringList& arguments, int at, QString* why)>;

// `arguments` without the program's name.
Arguments split(const QStringList& arguments, const OwnOption& own = OwnOption());

bool isOption(const QString& argument);

} // namespace CommandLine
