// qor_dataupdate <command> <operands...>: one schema or data command over the
// client's local databases; always returns 0. See qor_dataupdate.h.

#include "qor_dataupdate.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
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
