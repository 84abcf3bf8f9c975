// Options and operands of the command-line programs.
#include "command_line.h"

#include <QtTest>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void split_data();
    void split();
};

void TestCommandLine::split_data()
{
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
    QTest::newRow("negative number") << QStringList{"-1", "-25.5"} << false << QString() << QStringList{"-1", "-25.5"};
    QTest::newRow("lone dash") << QStringList{"-"} << false << QString() << QStringList{"-"};
    QTest::newRow("unknown options: the first is named")
        << QStringList{"0", "--all", "-v"} << false << "unknown option --all" << QStringList{"0"};
    QTest::newRow("after --") << QStringList{"--", "-col", "--help", "--"} << false << QString()
                              << QStringList{"-col", "--help", "--"};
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
        if (args.at(at) == QLatin1String("--flag"))
            return 1;
        if (args.at(at) != QLatin1String("--shot"))
            return 0;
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

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
