// qor_dataupdate <command> <operands...>: one schema or data command over the
// client's local databases; returns 0. See qor_dataupdate.h. "-h" or "--help"
// prints the usage and does nothing; an option it does not take is refused
// with the usage and 2 (a negative command is a number, not an option; "--"
// ends the options, for operands that start with "-"). See command_line.h.

#include "command_line.h"
#include "qor_dataupdate.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

const char kUsage[] = "usage: qor_dataupdate [COMMAND [OPERANDS...]]\n"
                      "Brings the client's local databases in line with the installed templates,\n"
                      "or changes one table or column in every database of a kind.\n"
                      "  (none), 0 or no number              upgrade every database from its template\n"
                      "  1 KIND TABLE COLUMN TYPE            add a column\n"
                      "  2 KIND TABLE COLUMN                 remove a column\n"
                      "  3 KIND TABLE                        remove a table\n"
                      "  4                                   migrate the download databases\n"
                      "  5                                   run the test step\n"
                      "  any other number                    do nothing\n"
                      "KIND is upload, download, web, analysis or user.\n"
                      "  -h, --help                          show this text and do nothing\n";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const CommandLine::Arguments given = CommandLine::split(app.arguments().mid(1));
    if (given.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!given.refused.isEmpty()) {
        std::fprintf(stderr, "qor_dataupdate: %s\n%s", given.refused.toLocal8Bit().constData(), kUsage);
        return 2;
    }
    // The program, then the command and its operands.
    const QStringList args = QStringList{app.arguments().value(0)} + given.operands;

    const int command = args.value(1).toInt();
    qor_dataupdate update;
    switch (command) {
    case 0:
        update.updateAllDB();
        break;
    case 1:
        if (args.size() == 6)
            update.addTableFieldForDB(args.at(2), args.at(3), {args.at(4), args.at(5)});
        break;
    case 2:
        if (args.size() == 5)
            update.removeTableFieldForDB(args.at(2), args.at(3), args.at(4));
        break;
    case 3:
        if (args.size() == 4)
            update.removeTableForDB(args.at(2), args.at(3));
        break;
    case 4:
        // The test step is command 5's alone.
        update.updateDownloadDB();
        break;
    case 5:
        update.test();
        break;
    default:
        break;
    }
    return 0;
}
