/*
 * Data-driven tests of QFtpDTP::parseListLine, which turns one line of an FTP LIST reply into a
 * QUrlInfo. parse_data supplies Unix and DOS style lines with the fields each should yield, and
 * parse checks every field of each row. yearlessDates builds Unix lines with no year from today's
 * date and checks which year the parser assumes. rejectedLines feeds lines that are not entries
 * and expects a false return and an invalid entry.
 */
#include <QTest>

#include "qftpdtp_p.h"

// Each pair of slots follows QTest's rule: the _data slot fills a table, and the slot of the same
// name runs once per row.
class tst_QFtpListParser : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void yearlessDates_data();
    void yearlessDates();
    void rejectedLines_data();
    void rejectedLines();
};

namespace {

// Builds the expected local time of a row; hour and minute default to midnight, which is what Unix
// lines that carry a year yield.
QDateTime at(int y, int mo, int d, int h = 0, int mi = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}

} // namespace

// Each row gives a raw line and the user the parser is told is logged in, then the expected fields
// in column order.
void tst_QFtpListParser::parse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<bool>("isSymLink");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("permissions");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QDateTime>("modified");

    // A default QString passed as the user, so none of these rows matches the line's owner column
    // and only the group and other mode bits decide access.
    const QString none;
    // Unix layout.
    QTest::newRow("unix dir, not the owner")
        << QByteArray("drwxr-xr-x    2 ftp      ftp          4096 Apr 14  2000 tools\r\n") << none << "tools" << true
        << false << qint64(4096) << 0755 << true << false << at(2000, 4, 14);
    // Same line as the row before, but the user equals the owner column, so the owner's w bit
    // makes the entry writable; before, other's r-x gave readable but not writable.
    QTest::newRow("unix dir, the owner") << QByteArray(
        "drwxr-xr-x    2 ftp      ftp          4096 Apr 14  2000 tools\r\n")
                                         << "ftp"
                                         << "tools" << true << false << qint64(4096) << 0755 << true << true
                                         << at(2000, 4, 14);
    // The text after " -> " is not part of the name; the link expects isDir true, and 0777 makes
    // it writable with no owner match.
    QTest::newRow("unix symlink drops its target")
        << QByteArray("lrwxrwxrwx 1 root root 12 Jan  5  2021 mylink -> /srv/target\r\n") << none << "mylink" << true
        << true << qint64(12) << 0777 << true << true << at(2021, 1, 5);
    // 5368709120 is 5 << 30, beyond 32 bits, so the size must be read as 64-bit; no bits for
    // others and no owner match leave it neither readable nor writable.
    QTest::newRow("unix owner-only file")
        << QByteArray("-rw------- 1 u g 5368709120 Feb  3  2022 big.bin\n") << none << "big.bin" << false << false
        << (qint64(5) << 30) << 0600 << false << false << at(2022, 2, 3);
    // The letters s and T add no execute, setuid or sticky bit: rws counts as 6, r-x as 5, r-T as
    // 4, giving 0654.
    QTest::newRow("unix setuid letters set nothing")
        << QByteArray("-rwsr-xr-T 1 u g 1 Mar 09  2019 s\r\n") << none << "s" << false << false << qint64(1) << 0654
        << true << false << at(2019, 3, 9);
    // Everything after the date is the name, runs of blanks included.
    QTest::newRow("unix blanks inside the name")
        << QByteArray("-rw-r--r-- 1 u g 3 Mar 09  2019 a  b c\r\n") << none << "a  b c" << false << false << qint64(3)
        << 0644 << true << false << at(2019, 3, 9);
    // An ISO date with a zone fits neither Unix date form; the line is still accepted and the
    // expected date is invalid.
    QTest::newRow("unix date fitting no format")
        << QByteArray("-rw-r--r-- 1 o g 10 2021-01-05 10:00 +0000 name\r\n") << none << "name" << false << false
        << qint64(10) << 0644 << true << false << QDateTime();
    // UTF-8 names arrive one character per byte and keep every byte, also
    // the ones that are blanks in Latin-1 (0x85, 0xA0).
    QTest::newRow("unix utf-8 name") << QByteArray("-rw-r--r-- 1 u g 9 Mar 09  2019 \xC3\x9C"
                                                   "bung.txt\r\n")
                                     << none
                                     << QString::fromLatin1("\xC3\x9C"
                                                            "bung.txt")
                                     << false << false << qint64(9) << 0644 << true << false << at(2019, 3, 9);
    // The name ends in that byte, so trimming trailing Latin-1 blanks would cut it off.
    QTest::newRow("unix utf-8 name ending in 0xA0")
        << QByteArray("-rw-r--r-- 1 u g 9 Mar 09  2019 voil\xC3\xA0\r\n") << none << QString::fromLatin1("voil\xC3\xA0")
        << false << false << qint64(9) << 0644 << true << false << at(2019, 3, 9);
    // The same with 0x85 as the last byte, on a directory line that ends in a bare LF rather than
    // CRLF.
    QTest::newRow("unix utf-8 name ending in 0x85")
        << QByteArray("drwxr-xr-x 2 u g 9 Mar 09  2019 \xC3\x85\n") << none << QString::fromLatin1("\xC3\x85") << true
        << false << qint64(9) << 0755 << true << false << at(2019, 3, 9);

    // Lines captured from the servers the tests run.
    QTest::newRow("vsftpd file") << QByteArray("-rw-r--r--    1 0        0               6 Mar 05  2019 a.txt\r\n")
                                 << none << "a.txt" << false << false << qint64(6) << 0644 << true << false
                                 << at(2019, 3, 5);
    // A relative link target is dropped just as an absolute one; the name stops before " -> ".
    QTest::newRow("vsftpd symlink") << QByteArray(
        "lrwxrwxrwx    1 0        0               5 Mar 05  2019 link -> a.txt\r\n")
                                    << none << "link" << true << true << qint64(5) << 0777 << true << true
                                    << at(2019, 3, 5);
    // The user is compared as text with the owner column, so "102" matches this numeric owner and
    // the owner's w bit makes the folder writable.
    QTest::newRow("vsftpd numeric owner")
        << QByteArray("drwxr-xr-x    2 102      105          4096 Mar 05  2019 sub\r\n") << "102"
        << "sub" << true << false << qint64(4096) << 0755 << true << true << at(2019, 3, 5);
    QTest::newRow("pyftpdlib file") << QByteArray("-rw-r--r--   1 root     root            6 Mar 05  2019 a.txt\r\n")
                                    << none << "a.txt" << false << false << qint64(6) << 0644 << true << false
                                    << at(2019, 3, 5);
    // Same line shape as the first Unix row, but the user is empty, so ownership grants nothing.
    QTest::newRow("pyftpdlib dir") << QByteArray("drwxr-xr-x   2 ftp      ftp          4096 Mar 05  2019 sub\r\n")
                                   << none << "sub" << true << false << qint64(4096) << 0755 << true << false
                                   << at(2019, 3, 5);

    // DOS layout.
    QTest::newRow("dos dir") << QByteArray("01-16-02  11:14AM       <DIR>          epsgroup\r\n") << none << "epsgroup"
                             << true << false << qint64(0) << 0666 << true << false << at(2002, 1, 16, 11, 14);
    // DOS lines carry no mode: files expect 0666 and writable, while the <DIR> row above expects
    // not writable; 03:19PM becomes 15:19 and year 03 becomes 2003.
    QTest::newRow("dos file in the afternoon")
        << QByteArray("06-05-03  03:19PM                 1973 readme.txt\r\n") << none << "readme.txt" << false << false
        << qint64(1973) << 0666 << true << true << at(2003, 6, 5, 15, 19);
    // A lower-case .exe suffix adds the execute bits, giving 0777; the next row expects 0666 for
    // the upper-case suffix.
    QTest::newRow("dos program") << QByteArray("06-05-03  03:19PM                 10 setup.exe\r\n") << none
                                 << "setup.exe" << false << false << qint64(10) << 0777 << true << true
                                 << at(2003, 6, 5, 15, 19);
    QTest::newRow("dos program in capitals")
        << QByteArray("06-05-03  03:19PM                 10 SETUP.EXE\r\n") << none << "SETUP.EXE" << false << false
        << qint64(10) << 0666 << true << true << at(2003, 6, 5, 15, 19);
    // The .lnk suffix marks a symlink whatever its letter case, and 12:00AM is hour 0.
    QTest::newRow("dos link in any case")
        << QByteArray("12-31-99  12:00AM                 1 Start.LnK\r\n") << none << "Start.LnK" << false << true
        << qint64(1) << 0666 << true << true << at(1999, 12, 31, 0, 0);
    // Two-digit years pivot between 70 and 71: 70 lands in the 2000s and, in the next row, 71 in
    // the 1900s.
    QTest::newRow("dos year 70 is 2070") << QByteArray("07-04-70  12:30PM                 1 f\r\n") << none << "f"
                                         << false << false << qint64(1) << 0666 << true << true
                                         << at(2070, 7, 4, 12, 30);
    QTest::newRow("dos year 71 is 1971") << QByteArray("07-04-71  12:30PM                 1 f\r\n") << none << "f"
                                         << false << false << qint64(1) << 0666 << true << true
                                         << at(1971, 7, 4, 12, 30);
    // A four-digit year does not fit the DOS date form; the line is still accepted with an invalid
    // date.
    QTest::newRow("dos four-digit year: no time")
        << QByteArray("06-05-2003  03:19PM                 1973 y.txt\r\n") << none << "y.txt" << false << false
        << qint64(1973) << 0666 << true << true << QDateTime();
}

void tst_QFtpListParser::parse()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, user);
    QFETCH(QString, name);
    QFETCH(bool, isDir);
    QFETCH(bool, isSymLink);
    QFETCH(qint64, size);
    QFETCH(int, permissions);
    QFETCH(bool, readable);
    QFETCH(bool, writable);
    QFETCH(QDateTime, modified);

    QUrlInfo info;
    // Every row here must be accepted; parseListLine returns false only for lines it rejects.
    QVERIFY(QFtpDTP::parseListLine(line, user, &info));
    QCOMPARE(info.name(), name);
    QCOMPARE(info.isDir(), isDir);
    // isFile is expected to be exactly the opposite of isDir, symlinks included.
    QCOMPARE(info.isFile(), !isDir);
    QCOMPARE(info.isSymLink(), isSymLink);
    QCOMPARE(info.size(), size);
    // Compared as base-8 strings so a failure prints modes like 644 rather than decimal values.
    QCOMPARE(QString::number(info.permissions(), 8), QString::number(permissions, 8));
    QCOMPARE(info.isReadable(), readable);
    QCOMPARE(info.isWritable(), writable);
    // Validity is compared first; only valid dates are compared exactly, since some rows expect an
    // invalid QDateTime.
    QCOMPARE(info.lastModified().isValid(), modified.isValid());
    if (modified.isValid())
        QCOMPARE(info.lastModified(), modified);
}

// The rows depend on the run date; the ten-days-ahead row is added only when it stays in this
// year, since a yearless date in the future is expected to fall into last year.
void tst_QFtpListParser::yearlessDates_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("expectedYear");

    const QDate today = QDate::currentDate();
    QTest::newRow("today") << today << today.year();
    QTest::newRow("a month ago") << today.addMonths(-1) << today.addMonths(-1).year();
    const QDate ahead = today.addDays(10);
    if (ahead.year() == today.year())
        QTest::newRow("ten days ahead: last year") << ahead << today.year() - 1;
}

void tst_QFtpListParser::yearlessDates()
{
    QFETCH(QDate, date);
    QFETCH(int, expectedYear);
    // The year the parser picks may not be a leap year, so the expected date might not exist; such
    // a row is skipped.
    if (date.month() == 2 && date.day() == 29)
        QSKIP("29 February has no yearless form in every year");

    // The C locale gives the English three-letter month the parser reads, and a time stands where
    // a year would be.
    const QByteArray line
        = "-rw-r--r-- 1 u g 1 " + QLocale::c().toString(date, QStringLiteral("MMM dd")).toLatin1() + " 00:00 f\r\n";
    QUrlInfo info;
    QVERIFY(QFtpDTP::parseListLine(line, QString(), &info));
    // The line's 00:00 time with the date moved to the year the parser is expected to pick.
    QCOMPARE(info.lastModified(), QDateTime(QDate(expectedYear, date.month(), date.day()), QTime(0, 0)));
}

// Empty input, a listing's total line, an error message, and modes followed by a + or . mark, all
// expected to be refused.
void tst_QFtpListParser::rejectedLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("blank line") << QByteArray("\r\n");
    QTest::newRow("total header") << QByteArray("total 24\r\n");
    QTest::newRow("access-list mark") << QByteArray("drwxr-xr-x+ 2 u g 4096 Apr 14  2000 d\r\n");
    QTest::newRow("selinux mark") << QByteArray("-rw-r--r--. 1 u g 1 Apr 14  2000 f\r\n");
    QTest::newRow("missing path text") << QByteArray("ls: x: No such file or directory\r\n");
}

void tst_QFtpListParser::rejectedLines()
{
    QFETCH(QByteArray, line);
    QUrlInfo info;
    QVERIFY(!QFtpDTP::parseListLine(line, QString(), &info));
    // A refused line leaves the QUrlInfo as it was, so still invalid.
    QVERIFY(!info.isValid());
}

// Runs the slots without an application object; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_APPLESS_MAIN(tst_QFtpListParser)
#include "tst_qftplistparser.moc"
