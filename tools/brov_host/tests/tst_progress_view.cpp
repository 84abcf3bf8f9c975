// brov_host's console view: what a person sees on a terminal after the block
// of running files was redrawn among event lines, and what reaches a pipe.
#include "virtual_terminal.h"

#include <progress_view.h>

#include <QtTest>

namespace {

// The rows an ASCII line longer than the terminal takes: event lines and the
// summary may wrap, above the block.
QStringList Wrapped(const QString& line, int columns)
{
    QStringList rows;
    for (int at = 0; at < line.size(); at += columns)
        rows << line.mid(at, columns);
    return rows;
}

} // namespace

class TstProgressView : public QObject
{
    Q_OBJECT

private slots:
    void terminalShowsEventsThenTheBlock_data();
    void terminalShowsEventsThenTheBlock();
    void fileLine_data();
    void fileLine();
    void plainPrintsProgressOncePerPeriod();
};

void TstProgressView::terminalShowsEventsThenTheBlock_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("footer");

    const QStringList two = {QStringLiteral("/scenes/villa/villa.max"), QStringLiteral("/scenes/villa/job.txt")};
    QTest::newRow("two files") << 80 << 24 << two << QString();
    QTest::newRow("two files and a footer") << 80 << 24 << two << QStringLiteral("total: 3 of 40 files, 1.2 MB");
    const QString longName = QStringLiteral("/projects/") + QString(120, QLatin1Char('x')) + QStringLiteral("/a.max");
    QTest::newRow("names wider than the terminal")
        << 40 << 24 << QStringList{longName, longName + "2"} << QString(70, QLatin1Char('t'));
    const QString wide = QStringLiteral("/项目/") + QString(30, QChar(0x573A)) + QStringLiteral("景.max");
    QTest::newRow("wide characters") << 40 << 24 << QStringList{wide, QStringLiteral("/项目/贴图.jpg")} << QString();
    QStringList many;
    for (int i = 0; i < 12; ++i)
        many << QStringLiteral("/scenes/f%1.bin").arg(i);
    QTest::newRow("more files than rows") << 80 << 6 << many << QStringLiteral("total: 0 of 12 files");
    QTest::newRow("tiny terminal") << 12 << 3 << two << QStringLiteral("total");
}

// Files come, move, go; events are printed between redraws. At every step the
// screen must read: every event once, in order, then the current block, and
// nothing else; no line of the block may wrap. After Close the summary
// follows the last event directly.
void TstProgressView::terminalShowsEventsThenTheBlock()
{
    QFETCH(int, columns);
    QFETCH(int, rows);
    QFETCH(QStringList, names);
    QFETCH(QString, footer);

    VirtualTerminal terminal(columns, rows);
    ProgressView view(
        [&](const QByteArray& bytes) { terminal.Play(bytes); }, ProgressView::Mode::InPlace, columns, rows);
    view.SetFooter(footer);
    QStringList events;
    qint64 now = 0;
    QStringList block;
    auto check = [&](const char* step) {
        const QStringList screen = terminal.Screen();
        QVERIFY2(screen.size() >= events.size(), step);
        QCOMPARE(screen.mid(0, events.size()), events);
        block = screen.mid(events.size());
        // The block fits the window, every line on a row of its own.
        QVERIFY2(block.size() <= rows - 1, qPrintable(block.join('\n')));
        for (const QString& line : block)
            QVERIFY2(ProgressView::Columns(line) < columns, qPrintable(line));
    };

    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < names.size(); ++i) {
            if (round == 2 && i == 0)
                view.Remove(0); // the first file finished
            else if (round < 2 || i > 0)
                view.Update(i, names.at(i), 1000 * (round + 1), 10000, 1.0, now);
        }
        view.Tick(now);
        check("after a redraw");
        if (QTest::currentTestFailed())
            return;
        const QString event = QStringLiteral("queued: %1 files").arg(round);
        view.Event(event, now);
        events << Wrapped(QStringLiteral("[%1] ").arg(now / 1000.0, 7, 'f', 2) + event, columns);
        check("after an event");
        if (QTest::currentTestFailed())
            return;
        // The block shows the files still running (or says how many more).
        const int running = round < 2 ? names.size() : names.size() - 1;
        if (rows >= running + 2 + (footer.isEmpty() ? 0 : 1)) {
            QCOMPARE(block.size(), running + (footer.isEmpty() ? 0 : 1));
            QVERIFY2(block.first().contains(QStringLiteral("%1%").arg(10 * (round + 1))), qPrintable(block.first()));
        }
        now += 2000;
    }
    view.Close();
    view.Print(QStringLiteral("done: 2 files"));
    QCOMPARE(terminal.Screen(), events + Wrapped(QStringLiteral("done: 2 files"), columns));
    QCOMPARE(terminal.Unknown(), 0);
}

void TstProgressView::fileLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("firstDone");
    QTest::addColumn<qint64>("secondDone"); // negative: one report only
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("reportedMBps");
    QTest::addColumn<QString>("expected");

    QTest::newRow("measured between reports")
        << "a.max" << qint64(0) << qint64(50000000) << qint64(100000000) << 0.0 << " 50%     50.0 MB/s      0:01 left";
    QTest::newRow("the library's rate before the measured one")
        << "a.max" << qint64(0) << qint64(50000000) << qint64(100000000) << 3.0 << " 50%      3.0 MB/s      0:17 left";
    QTest::newRow("the library's rate at the first report")
        << "a.max" << qint64(0) << qint64(-1) << qint64(125000000) << 12.5 << "  0%     12.5 MB/s      0:10 left";
    QTest::newRow("no rate yet") << "a.max" << qint64(0) << qint64(-1) << qint64(1000) << 0.0
                                 << "  0%       -- MB/s     --:-- left";
    QTest::newRow("total not known") << "a.max" << qint64(0) << qint64(4096) << qint64(0) << 0.0
                                     << " --%      0.0 MB/s     --:-- left";
    QTest::newRow("hours left") << "a.max" << qint64(0) << qint64(1000000) << qint64(3601000000) << 0.0
                                << "  0%      1.0 MB/s   1:00:00 left";
    QTest::newRow("more done than total")
        << "a.max" << qint64(0) << qint64(2000) << qint64(1000) << 0.0 << "100%      0.0 MB/s      0:00 left";
    QTest::newRow("started again from the start") << "a.max" << qint64(900000000) << qint64(0) << qint64(1000000000)
                                                  << 2.0 << "  0%      2.0 MB/s      8:20 left";
    QTest::newRow("control characters of a name") << QStringLiteral("a\x1b[2J\u009b2Jb") << qint64(0) << qint64(-1)
                                                  << qint64(0) << 0.0 << " --%       -- MB/s     --:-- left";
}

// One running file as a plain line: name, percent, MB/s, time left.
void TstProgressView::fileLine()
{
    QFETCH(QString, name);
    QFETCH(qint64, firstDone);
    QFETCH(qint64, secondDone);
    QFETCH(qint64, total);
    QFETCH(double, reportedMBps);
    QFETCH(QString, expected);

    QByteArray out;
    ProgressView view([&](const QByteArray& bytes) { out += bytes; }, ProgressView::Mode::Plain);
    view.Update(1, name, firstDone, total, reportedMBps, 0);
    if (secondDone >= 0)
        view.Update(1, name, secondDone, total, reportedMBps, ProgressView::kRateSpanMs);
    view.Tick(ProgressView::kPlainPeriodMs);
    const QString line = QString::fromUtf8(out);
    QCOMPARE(line, QStringLiteral("[   5.00] %1  %2\n").arg(ProgressView::Printable(name), expected));
    QVERIFY(!line.contains(QChar(0x1b)) && !line.contains(QChar(0x9b)));
}

// Elsewhere than on a terminal: events at once, the running files at most
// once per period, nothing while nothing runs, no control sequences at all.
void TstProgressView::plainPrintsProgressOncePerPeriod()
{
    QByteArray out;
    ProgressView view([&](const QByteArray& bytes) { out += bytes; }, ProgressView::Mode::Plain);
    for (qint64 now = 0; now <= 12000; now += 1000) {
        if (now == 3000)
            view.Event(QStringLiteral("queued: 1 file"), now);
        if (now >= 6000 && now < 11000)
            view.Update(7, QStringLiteral("villa.max"), now * 1000, 100000000, 0, now);
        if (now == 11000)
            view.Remove(7);
        view.Tick(now);
    }
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), QStringLiteral("[   3.00] queued: 1 file"));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("[   6.00] villa.max    6%")), qPrintable(lines.at(1)));
    QVERIFY(!out.contains('\x1b') && !out.contains('\r'));
}

QTEST_GUILESS_MAIN(TstProgressView)
#include "tst_progress_view.moc"
