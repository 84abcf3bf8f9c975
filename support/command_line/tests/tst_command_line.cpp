// Options and operands of the command-line programs.
#include "command_line.h"

#include <QtTest>

// Table-driven Qt tests of CommandLine::split and CommandLine::parse: each *_data slot adds rows,
// and the slot of the same name fetches one row's columns by name and compares what the call
// returns.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void parse_data();
    void parse();
};

void TestCommandLine::split_data()
{
    // QFETCH in split() takes these columns by name and type, so a rename or type change here must
    // be made there too.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("help");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QStringList>("operands");

    QTest::newRow("nothing") << QStringList() << false << QString() << QStringList();
    QTest::newRow("operands") << QStringList{"1", "upload", "tb_x"} << false << QString()
                              << QStringList{"1", "upload", "tb_x"};
    QTest::newRow("-h") << QStringList{"-h"} << true << QString() << QStringList();
    QTest::newRow("--help among operands")
        << QStringList{"3.1.0", "--help", "en_us"} << true << QString() << QStringList{"3.1.0", "en_us"};
    // A dash before a digit, and a lone dash in the next row, are kept as operands, not refused as
    // options.
    QTest::newRow("negative number") << QStringList{"-1", "-25.5"} << false << QString() << QStringList{"-1", "-25.5"};
    QTest::newRow("lone dash") << QStringList{"-"} << false << QString() << QStringList{"-"};
    // Only the first unknown option is named in refused; the row expects "--all" and not "-v".
    QTest::newRow("unknown options: the first is named")
        << QStringList{"0", "--all", "-v"} << false << "unknown option --all" << QStringList{"0"};
    // After the first "--", every argument is an operand, even "--help" or another "--", and help
    // stays false.
    QTest::newRow("after --") << QStringList{"--", "-col", "--help", "--"} << false << QString()
                              << QStringList{"-col", "--help", "--"};
    // "--shot" takes "-h" as its value, so help stays false; "--flag" is then read as the
    // callback's own option.
    QTest::newRow("own option with its value")
        << QStringList{"--shot", "-h", "--flag"} << false << QString() << QStringList();
    QTest::newRow("own option without its value")
        << QStringList{"--flag", "--shot"} << false << "--shot needs a value" << QStringList();
}

void TestCommandLine::split()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, help);
    QFETCH(QString, refused);
    QFETCH(QStringList, operands);
    // Two options of the program's own: "--flag", and "--shot" with a value.
    const auto own = [](const QStringList& args, int at, QString* why) {
        // The callback returns how many arguments it takes at `at`: 1 for the flag, 2 for "--shot"
        // with its value, 0 for one it does not know, and -1 with *why set to refuse.
        if (args.at(at) == QLatin1String("--flag"))
            return 1;
        if (args.at(at) != QLatin1String("--shot"))
            return 0;
        // For {"--flag", "--shot"}, at is 1 and size is 2, so no value follows and the refusal is
        // returned.
        if (at + 1 < args.size())
            return 2;
        *why = QStringLiteral("--shot needs a value");
        return -1;
    };
    const CommandLine::Arguments out = CommandLine::split(arguments, own);
    QCOMPARE(out.help, help);
    QCOMPARE(out.refused, refused);
    QCOMPARE(out.operands, operands);
}

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("help");
    QTest::addColumn<QString>("refused");
    // A flag's value is empty, so "--quiet" is written "--quiet=".
    QTest::addColumn<QString>("given"); // name=value, in order, joined with ";"
    QTest::addColumn<QString>("name"); // value() of "--name"
    QTest::addColumn<QStringList>("operands");

    QTest::newRow("nothing") << QStringList() << false << QString() << QString() << QString() << QStringList();
    QTest::newRow("flags, values and operands")
        << QStringList{"a", "--name", "x", "--quiet", "b"} << false << QString() << "--name=x;--quiet="
        << "x" << QStringList{"a", "b"};
    // given keeps every occurrence in order, while value() answers the last one, "y".
    QTest::newRow("the last value counts")
        << QStringList{"--name", "x", "--name", "y"} << false << QString() << "--name=x;--name=y"
        << "y" << QStringList();
    // An option's value is taken as it comes, even when it reads as -h or as another known option.
    QTest::newRow("a value that looks like an option or help")
        << QStringList{"--name", "-h", "--name", "--quiet"} << false << QString() << "--name=-h;--name=--quiet"
        << "--quiet" << QStringList();
    QTest::newRow("help with an option") << QStringList{"--quiet", "--help"} << true << QString()
                                         << "--quiet=" << QString() << QStringList();
    QTest::newRow("value missing") << QStringList{"--name"} << false << "--name needs a value" << QString() << QString()
                                   << QStringList();
    QTest::newRow("a flag takes no value")
        << QStringList{"--quiet", "x"} << false << QString() << "--quiet=" << QString() << QStringList{"x"};
    QTest::newRow("unknown") << QStringList{"--nmae", "x"} << false << "unknown option --nmae" << QString() << QString()
                             << QStringList{"x"};
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, help);
    QFETCH(QString, refused);
    QFETCH(QString, given);
    QFETCH(QString, name);
    QFETCH(QStringList, operands);
    // Every row is parsed with "--quiet" as the one flag and "--name" as the one option that takes
    // a value.
    const CommandLine::Options out = CommandLine::parse(arguments, {"--quiet"}, {"--name"});
    QCOMPARE(out.help, help);
    QCOMPARE(out.refused, refused);
    QStringList pairs;
    for (const auto& option : out.given)
        pairs << option.first + "=" + option.second;
    QCOMPARE(pairs.join(";"), given);
    QCOMPARE(out.value("--name"), name);
    // isSet is checked against the pairs built from given, so the two must agree in every row.
    QCOMPARE(out.isSet("--quiet"), pairs.contains("--quiet="));
    QCOMPARE(out.operands, operands);
}

// Runs the slots with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
