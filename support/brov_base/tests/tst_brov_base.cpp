/*
 * Tests BrovBase and its helpers with Qt Test: framing over a connected UDT pair, the text form of
 * parameters, path and name rules, verify values, source stamps, partial files, folder walks and
 * syncs, file times and case folding. Each slot ending in _data fills rows that the slot of the
 * same name reads back through QFETCH. initTestCase starts UDT once for the whole run, and
 * cleanupTestCase ends it. Some tests install test hooks (SourceStamp's open hook, FolderFd's
 * openat2 switch) and put them back before the test ends. The tests that need an exFAT disk skip
 * when none can be made.
 */
#include <brov_base.h>
#include <brov_test_support.h>
#include <exfat_disk.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <udt/udt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using BROV::BrovBase;

using StringMap = QMap<QString, QString>;

namespace {

// The most a frame that is on its way may take: a bound for a loaded machine
// under sanitizers (megabytes over UDT took 9 s there), not a wait; a recv
// returns as soon as the frame is in.
constexpr int kFrameWaitMs = 120000;

// Exposes the protected log for the test.
class LoggingBase : public BrovBase
{
public:
    using BrovBase::log;
};

// Builds a 12-byte frame header by hand, each word big-endian, so a test can send headers that
// BrovBase::send never produces, such as an oversized length or a wrong magic.
QByteArray header(quint32 magic, quint32 type, quint32 length)
{
    QByteArray bytes(12, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = char(magic >> (24 - 8 * i));
        bytes[4 + i] = char(type >> (24 - 8 * i));
        bytes[8 + i] = char(length >> (24 - 8 * i));
    }
    return bytes;
}

// Returns the permission and special bits of path. If stat fails, st stays zeroed and the result
// is 0.
int modeOf(const QString& path)
{
    struct stat st
    { };
    ::stat(QFile::encodeName(path).constData(), &st);
    return int(st.st_mode & 07777);
}

} // namespace

class TstBrovBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { UDT::startup(); }
    void cleanupTestCase() { UDT::cleanup(); }

    // What the logs print of a peer's or a user's name: no character of it
    // starts a new line, in any viewer.
    void printableBreaksNoLine()
    {
        QCOMPARE(BROV::BrovBase::printable(QStringLiteral("a\nb\u0085c\u2028d\u2029e\u6587")),
            QStringLiteral("a\\x0ab\\x85c\\u2028d\\u2029e\u6587"));
    }

    void serializeRoundTrip_data();
    void serializeRoundTrip();
    void unSerializeToleratesMalformedText_data();
    void unSerializeToleratesMalformedText();

    void framesTravel();
    void framesRefused_data();
    void framesRefused();
    void recvTimesOut();
    void recvFailsWhenPeerCloses();
    void sendRefusesOversizedText();

    void pathJoin_data();
    void pathJoin();
    void joinBelow_data();
    void joinBelow();
    void plainNames_data();
    void plainNames();
    void uploadNames_data();
    void uploadNames();
    void sourceIsStampedFromWhatIsRead_data();
    void sourceIsStampedFromWhatIsRead();
    void sourceOpensOnlyAFile();

    void verifyValues();
    void tmpFilePath();
    void foldersAndModes();
    void params();
    void logAppendsLines();
    void linksBelowABase();
    void partialFileHasOneWriter();
    void sourceStampTellsAFileWhoseTimeWasKept_data();
    void sourceStampTellsAFileWhoseTimeWasKept();
    void partialFileResumesOnlyItsSource_data();
    void partialFileResumesOnlyItsSource();
    void partialFileSyncChecksTheSize();
    void walkFollowsNoLink_data();
    void walkFollowsNoLink();
    void partialFileOnlyByItsHolder();
    void folderSyncFailureIsReported_data();
    void folderSyncFailureIsReported();
    void headerAloneDoesNotHoldTheWait();
    void fileTimeIsKeptOrSaid_data();
    void fileTimeIsKeptOrSaid();
    void caseFoldingIsToldByTheDisk_data();
    void caseFoldingIsToldByTheDisk();
};

void TstBrovBase::serializeRoundTrip_data()
{
    QTest::addColumn<StringMap>("map");
    QTest::newRow("empty map") << QMap<QString, QString>{};
    QTest::newRow("empty key and value") << QMap<QString, QString>{{QString(), QString()}};
    // '=', '&' and '%' inside keys and values must survive the round trip without being read as
    // separators or escapes.
    QTest::newRow("separators") << QMap<QString, QString>{{"a=b", "c&d"}, {"&", "="}, {"%", "%25"}};
    // A NUL character and line breaks travel inside the text form like any other character.
    QTest::newRow("newlines and NUL") << QMap<QString, QString>{{"k\n", QString("v\r\n") + QChar(0) + "x"}};
    QTest::newRow("non-ASCII") << QMap<QString, QString>{{QString::fromUtf8("文件名"), QString::fromUtf8("😀 ü")}};
    // Text that looks like an escape ("%u0041", "%zz%") must come back literally. That works only
    // because its '%' is escaped itself.
    QTest::newRow("escape-like text") << QMap<QString, QString>{{"%u0041", "%zz%"}, {"+", " "}};
    // Lone surrogates exercise the %u form, which is the only way a code unit with no UTF-8
    // encoding can travel.
    QTest::newRow("lone surrogates") << QMap<QString, QString>{
        {QString(QChar(0xD800)), QString(QChar(0xDC00)) + "a" + QChar(0xD83D)}};
    QTest::newRow("protocol keys") << QMap<QString, QString>{{"operator", "upload"}, {"fileSize", "0"}, {"bLast", ""}};
    // QString::fromUtf8 drops a leading byte-order mark: "\uFEFFg.txt" must
    // not come out as "g.txt".
    const QString bom(QChar(0xFEFF));
    QTest::newRow("byte-order marks") << QMap<QString, QString>{
        {bom + "g.txt", "a"}, {"g.txt", bom + bom + "x"}, {"k", "x" + bom}, {bom, bom}};
}

void TstBrovBase::serializeRoundTrip()
{
    QFETCH(StringMap, map);
    const QString text = BrovBase::serializeParam(map);
    // Every character of the text form must be printable ASCII above the space character. Escaping
    // leaves no blank, control character or non-ASCII character in it.
    for (const QChar c : text)
        QVERIFY2(c.unicode() > 32 && c.unicode() < 127, "the text form is printable ASCII");
    QCOMPARE(BrovBase::unSerializeParam(text), map);
}

void TstBrovBase::unSerializeToleratesMalformedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<StringMap>("expected");
    // A pair without '=' becomes a key with an empty value.
    QTest::newRow("key only") << "a" << QMap<QString, QString>{{"a", ""}};
    // A '%' without two hex digits after it is kept literally. That applies to the key "%" and to
    // the value "%4".
    QTest::newRow("lone percent") << "%=%4" << QMap<QString, QString>{{"%", "%4"}};
    QTest::newRow("bad hex") << "k=%zz" << QMap<QString, QString>{{"k", "%zz"}};
    QTest::newRow("short %u") << "k=%u12" << QMap<QString, QString>{{"k", "%u12"}};
    // The three empty pairs of "&&" all land on the empty key, so the map has one entry.
    QTest::newRow("empty pairs") << "&&" << QMap<QString, QString>{{"", ""}};
    QTest::newRow("second = kept") << "k=a=b" << QMap<QString, QString>{{"k", "a=b"}};
    // A byte that is not valid UTF-8 decodes to the replacement character U+FFFD.
    QTest::newRow("broken UTF-8") << "k=%FF" << QMap<QString, QString>{{"k", QString(QChar(0xFFFD))}};
}

void TstBrovBase::unSerializeToleratesMalformedText()
{
    QFETCH(QString, text);
    QFETCH(StringMap, expected);
    QCOMPARE(BrovBase::unSerializeParam(text), expected);
}

void TstBrovBase::framesTravel()
{
    // UdtPair, from the test support code, gives a connected client socket and server socket.
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    // One million copies of a three-byte character make a 3 MiB payload, which is read in several
    // pieces.
    const QString big(1024 * 1024, QChar(0x6587)); // 3 MiB of UTF-8
    // The texts cover an empty payload, ASCII, an embedded NUL character and non-ASCII text.
    const QStringList texts{
        QString(), QStringLiteral("a=b"), QString("a") + QChar(0) + "b", QString::fromUtf8("文件"), big};
    for (const QString& sent : texts) {
        QVERIFY(BrovBase::send(pair.client, BROV::MT_TASK_PARAM, sent));
        QString got;
        QVERIFY(BrovBase::recv(pair.server, BROV::MT_TASK_PARAM, got, kFrameWaitMs));
        QCOMPARE(got, sent);
    }
    // A frame of another type is refused but read whole: the next one is intact.
    QVERIFY(BrovBase::send(pair.server, BROV::MT_LIST_CONTENT, QStringLiteral("x=1")));
    QVERIFY(BrovBase::send(pair.server, BROV::MT_TASK_PARAM_ACK, QStringLiteral("ackRespond=true")));
    QString got;
    QVERIFY(!BrovBase::recv(pair.client, BROV::MT_TASK_PARAM_ACK, got, kFrameWaitMs));
    QVERIFY(BrovBase::lastTransportError().contains(QStringLiteral("type 9")));
    // This second recv succeeds only if the refused frame's payload was consumed in full.
    QVERIFY(BrovBase::recv(pair.client, BROV::MT_TASK_PARAM_ACK, got, kFrameWaitMs));
    QCOMPARE(got, QStringLiteral("ackRespond=true"));
    pair.close();
}

void TstBrovBase::framesRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // A length near the top of quint32 is refused from the header alone, before any payload is
    // read.
    QTest::newRow("oversized") << header(BROV::kFrameMagic, 6, 0xFFFFFFF0u) << "refused";
    // A length one byte over kMaxFramePayload is refused, which sets the boundary exactly.
    QTest::newRow("one past the limit") << header(BROV::kFrameMagic, 6, BROV::kMaxFramePayload + 1) << "refused";
    // A wrong magic with a plausible length and payload must be refused as a stream out of step.
    QTest::newRow("bad magic") << (header(0x47455420, 6, 4) + "abcd") << "out of step";
}

void TstBrovBase::framesRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    // Raw UDT::send puts bytes on the wire that BrovBase::send would never produce.
    QCOMPARE(UDT::send(pair.client, bytes.constData(), bytes.size(), 0), bytes.size());
    QString got;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!BrovBase::recv(pair.server, BROV::MT_TASK_PARAM_ACK, got, kFrameWaitMs));
    // The refusal must come from the header alone. Waiting for a payload would take at least a
    // quarter of the wait bound.
    QVERIFY2(timer.elapsed() < kFrameWaitMs / 4, "refused at once, not after a wait");
    QVERIFY(BrovBase::lastTransportError().contains(reason));
    pair.close();
}

void TstBrovBase::recvTimesOut()
{
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    QString got;
    QElapsedTimer timer;
    timer.start();
    // With a 300 ms limit and nothing sent, recv must give up after roughly that long: at least
    // 250 ms and well under 3 s.
    QVERIFY(!BrovBase::recv(pair.server, BROV::MT_TASK_PARAM, got, 300));
    QVERIFY(timer.elapsed() >= 250 && timer.elapsed() < 3000);
    QVERIFY(BrovBase::lastTransportError().contains(QStringLiteral("timed out")));
    // Half a header, then silence: still a time-out, not a hang.
    QCOMPARE(UDT::send(pair.client, "BROV", 4, 0), 4);
    QVERIFY(!BrovBase::recv(pair.server, BROV::MT_TASK_PARAM, got, 300));
    pair.close();
}

void TstBrovBase::recvFailsWhenPeerCloses()
{
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    UDT::close(pair.client);
    // The pair no longer holds the closed socket.
    pair.client = -1;
    QString got;
    QElapsedTimer timer;
    timer.start();
    // No timeout is given here. Elapsed time under 10 s shows that the failure comes from the
    // closed peer, not from a time limit.
    QVERIFY(!BrovBase::recv(pair.server, BROV::MT_TASK_PARAM, got));
    QVERIFY(timer.elapsed() < 10000);
    pair.close();
}

void TstBrovBase::sendRefusesOversizedText()
{
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    // ASCII text of kMaxFramePayload + 1 characters is one byte over the limit and is refused.
    // Exactly the limit is accepted and arrives whole.
    QVERIFY(!BrovBase::send(pair.client, BROV::MT_LIST_CONTENT, QString(int(BROV::kMaxFramePayload) + 1, 'x')));
    QVERIFY(BrovBase::send(pair.client, BROV::MT_LIST_CONTENT, QString(int(BROV::kMaxFramePayload), 'x')));
    QString got;
    QVERIFY(BrovBase::recv(pair.server, BROV::MT_LIST_CONTENT, got, kFrameWaitMs));
    QCOMPARE(got.size(), int(BROV::kMaxFramePayload));
    pair.close();
}

void TstBrovBase::pathJoin_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("joined");
    // Rows of pathJoin: a separator on either side collapses into one, backslashes become slashes,
    // and an empty side leaves the other side unchanged.
    QTest::newRow("plain") << "/m"
                           << "x"
                           << "/m/x";
    QTest::newRow("separators on both sides") << "/m/"
                                              << "/x"
                                              << "/m/x";
    QTest::newRow("backslashes") << "m\\"
                                 << "\\x"
                                 << "m/x";
    QTest::newRow("root") << "/"
                          << "x"
                          << "/x";
    QTest::newRow("empty a") << ""
                             << "x"
                             << "x";
    QTest::newRow("empty b") << "/m"
                             << ""
                             << "/m";
}

void TstBrovBase::pathJoin()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, joined);
    QCOMPARE(BrovBase::pathJoin(a, b), joined);
}

void TstBrovBase::joinBelow_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("joined");
    // down tells whether splitDown accepts the path, which it does only when no ".." appears
    // anywhere.
    QTest::addColumn<bool>("down"); // splitDown takes it too: no ".." anywhere
    QTest::newRow("anchored user root") << "/u" << true << "/m/app/u" << true;
    QTest::newRow("plain") << "u/t" << true << "/m/app/u/t" << true;
    QTest::newRow("empty") << "" << true << "/m/app" << true;
    QTest::newRow("slash only") << "/" << true << "/m/app" << true;
    QTest::newRow("dots") << "./u/./t/." << true << "/m/app/u/t" << true;
    // An inner ".." that stays below the base is accepted by joinBelow and resolved. splitDown
    // still refuses it.
    QTest::newRow("inner dot-dot") << "u/x/../t" << true << "/m/app/u/t" << false;
    QTest::newRow("backslashes") << "\\u\\t" << true << "/m/app/u/t" << true;
    // A folder entry named "..\\..\\x" below /jobs/a/b/proj: another job's
    // folder, below the root all the same.
    QTest::newRow("entry climbing back by backslashes")
        << "/jobs/a/b/proj/..\\..\\..\\x" << true << "/m/app/jobs/x" << false;
    QTest::newRow("colon inside a name") << "u/a:b" << true << "/m/app/u/a:b" << true;
    // The refused rows climb above the base, name a drive letter or a network share, or hold a NUL
    // or a control character.
    QTest::newRow("climbs out") << "../../escape" << false << "" << false;
    QTest::newRow("climbs out later") << "u/../../x" << false << "" << false;
    QTest::newRow("backslash climb") << "..\\x" << false << "" << false;
    QTest::newRow("drive letter") << "C:/Windows" << false << "" << false;
    QTest::newRow("drive letter backslash") << "d:\\x" << false << "" << false;
    QTest::newRow("network path") << "//host/share" << false << "" << false;
    QTest::newRow("network path backslash") << "\\\\host\\share" << false << "" << false;
    QTest::newRow("NUL") << QString("u") + QChar(0) + "x" << false << "" << false;
    QTest::newRow("control character in a folder") << "u/a\rb/t" << false << "" << false;
}

void TstBrovBase::joinBelow()
{
    QFETCH(QString, relative);
    QFETCH(bool, accepted);
    QFETCH(QString, joined);
    QFETCH(bool, down);
    QString out;
    QCOMPARE(BrovBase::joinBelow(QStringLiteral("/m/app"), relative, out), accepted);
    if (accepted)
        QCOMPARE(out, joined);
    // Whenever splitDown accepts a path, splitBelow must accept it too and give the same parts.
    QStringList below;
    QStringList parts;
    QCOMPARE(BrovBase::splitDown(relative, parts), down);
    if (down) {
        QVERIFY(BrovBase::splitBelow(relative, below));
        QCOMPARE(parts, below);
    }
}

void TstBrovBase::plainNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    QTest::newRow("file") << "a.bin" << true;
    QTest::newRow("non-ASCII") << QString::fromUtf8("场景 1.max") << true;
    // A leading dot is allowed. An empty name, "." and ".." are not names of a file.
    QTest::newRow("dot file") << ".hidden" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot-dot") << ".." << false;
    QTest::newRow("escape") << "../../escape" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("NUL") << QString("a") + QChar(0) << false;
    QTest::newRow("newline") << "a\n2026-01-01 [error] forged" << false;
    QTest::newRow("escape sequence") << "a\x1b[2J" << false;
    // DEL (0x7F) is accepted because isControl covers only the C0 and C1 ranges.
    QTest::newRow("DEL is printable enough") << "a\x7f" << true;
    QTest::newRow("next line (C1)") << QString("a") + QChar(0x85) + "b" << false;
    QTest::newRow("control sequence introducer (C1)") << QString("a") + QChar(0x9b) + "2J" << false;
    // U+00A0 lies just past the C1 range and counts as a plain character.
    QTest::newRow("Latin-1 letter after the C1 range") << QString("a") + QChar(0xa0) + QChar(0xe9) << true;
    // The limit is 255 bytes of the name's encoding. 256 ASCII characters go over it, and so do 86
    // CJK characters at three bytes each, 258 in all.
    QTest::newRow("255 bytes") << QString(255, QLatin1Char('n')) << true;
    QTest::newRow("256 bytes") << QString(256, QLatin1Char('n')) << false;
    QTest::newRow("86 CJK characters (258 bytes)") << QString(86, QChar(0x6587)) << false;
}

void TstBrovBase::plainNames()
{
    QFETCH(QString, name);
    QFETCH(bool, plain);
    QCOMPARE(BrovBase::isPlainName(name), plain);
}

void TstBrovBase::uploadNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("problem"); // empty: sent as it is
    QTest::newRow("file") << "a.bin" << QString();
    QTest::newRow("non-ASCII") << QString::fromUtf8("场景 1.max") << QString();
    // A blank at the end of the name is sent unchanged.
    QTest::newRow("blank at the end") << "a.bin " << QString();
    QTest::newRow("255 bytes") << QString(255, QLatin1Char('n')) << QString();
    QTest::newRow("line break") << "a\nb" << "its name holds a control character (a line break, a tab or the like)";
    QTest::newRow("next line (C1)") << QString("a") + QChar(0x85) + "b"
                                    << "its name holds a control character (a line break, a tab or the like)";
    // A plain character of a Linux name, a separator to every peer.
    QTest::newRow("backslash") << "tex\\wood.png" << "its name holds a backslash, which reads as a folder separator";
    QTest::newRow("climbing folder") << "..\\..\\..\\x"
                                     << "its name holds a backslash, which reads as a folder separator";
    QTest::newRow("slash") << "shot/a.png" << "it is not the name of a file in its folder";
    QTest::newRow("dot") << "." << "it is not the name of a file in its folder";
    QTest::newRow("dot-dot") << ".." << "it is not the name of a file in its folder";
    QTest::newRow("256 bytes") << QString(256, QLatin1Char('n')) << "its name is longer than 255 bytes";
}

void TstBrovBase::uploadNames()
{
    QFETCH(QString, name);
    QFETCH(QString, problem);
    // uploadNameProblem gives the reason alone. uploadNameRefusal prefixes the printable name and
    // " is not sent: ", or gives an empty string when the name is fine.
    QCOMPARE(BrovBase::uploadNameProblem(name), problem);
    const QString refusal = BrovBase::uploadNameRefusal(name);
    QCOMPARE(refusal, problem.isEmpty() ? QString() : BrovBase::printable(name) + " is not sent: " + problem);
    // The transfer's rule says the same of its file name.
    QCOMPARE(BrovBase::transferRefusal(true, name, {"/local/dir", "/remote/dir"}), refusal);
    // An empty name gives no refusal.
    QVERIFY(BrovBase::uploadNameRefusal(QString()).isEmpty());
}

namespace {
// s_link is the link the hook re-points. RepointOnce clears it after acting, so the hook acts once
// and the test can check that it ran.
QString s_link; // re-pointed by the hook below, once
QString s_other;
// Selects which of the hook's calls does the re-pointing: the one made as the file opens, or the
// one made once it is open.
bool s_repointWhenOpened = false;

// Called by SourceStamp with a path and a flag for whether the file is open yet. On the matching
// call it swaps the link's target, using a temporary link renamed over the old one in one step. It
// then clears s_link so that later calls do nothing.
void RepointOnce(const QString& path, bool opened)
{
    if (path != s_link || opened != s_repointWhenOpened)
        return;
    const QByteArray fresh = QFile::encodeName(s_link + ".new");
    // The rename runs only if the temporary link was made.
    if (::symlink(QFile::encodeName(s_other).constData(), fresh.constData()) == 0)
        ::rename(fresh.constData(), QFile::encodeName(s_link).constData());
    s_link.clear();
}
} // namespace

void TstBrovBase::sourceIsStampedFromWhatIsRead_data()
{
    QTest::addColumn<bool>("whenOpened");
    QTest::newRow("link re-pointed as the file opens") << false;
    QTest::newRow("link re-pointed once it is open") << true;
}

// A project file reached through a link that a script re-points: the stamp
// is of the file whose bytes the descriptor reads, never of the other one.
void TstBrovBase::sourceIsStampedFromWhatIsRead()
{
    QFETCH(bool, whenOpened);
    QTemporaryDir dir;
    const QString first = dir.filePath("first.bin");
    const QString second = dir.filePath("second.bin");
    QVERIFY(BrovTest::writeRandomFile(first, 5000, 1));
    QVERIFY(BrovTest::writeRandomFile(second, 5000, 2));
    // first.bin gets a fixed modification time, so its stamp differs from second.bin's in time as
    // well as content.
    QVERIFY(BrovTest::setMtimeNs(first, 1600000000LL * 1000000000LL));
    const QString link = dir.filePath("scene.bin");
    QVERIFY(QFile::link(first, link));
    s_link = link;
    s_other = second;
    s_repointWhenOpened = whenOpened;
    BROV::SourceStamp::setOpenHookForTest(&RepointOnce);
    // The hook is removed at scope exit, even when a QVERIFY returns early.
    const auto unhook = qScopeGuard([] { BROV::SourceStamp::setOpenHookForTest(nullptr); });
    BROV::SourceStamp stamp;
    const int fd = BROV::SourceStamp::openToRead(link, stamp);
    QVERIFY(fd >= 0);
    QVERIFY2(s_link.isEmpty(), "the link was not re-pointed");
    QByteArray read(5000, Qt::Uninitialized);
    QCOMPARE(::pread(fd, read.data(), size_t(read.size()), 0), ssize_t(read.size()));
    ::close(fd);
    // A link re-pointed after the open leaves the descriptor reading first.bin. One re-pointed as
    // the file opens leads it to second.bin.
    const QString readFrom = whenOpened ? first : second;
    QFile expected(readFrom);
    QVERIFY(expected.open(QIODevice::ReadOnly));
    QCOMPARE(read, expected.readAll());
    // The stamp, and its token, must describe the file whose bytes were read.
    QVERIFY(stamp == BROV::SourceStamp::of(readFrom));
    QCOMPARE(stamp.token(), BROV::SourceStamp::of(readFrom).token());
}

// Never waits on a fifo, and names what is no file.
void TstBrovBase::sourceOpensOnlyAFile()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    // openToRead must fail at once with EINVAL on a fifo instead of blocking in open, and it
    // leaves stamp.size at -1.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    BROV::SourceStamp stamp;
    errno = 0;
    QCOMPARE(BROV::SourceStamp::openToRead(fifo, stamp), -1);
    QCOMPARE(errno, EINVAL);
    QCOMPARE(stamp.size, qint64(-1));
    // A directory is also refused with EINVAL, and a missing path with ENOENT.
    QCOMPARE(BROV::SourceStamp::openToRead(dir.path(), stamp), -1);
    QCOMPARE(errno, EINVAL);
    QCOMPARE(BROV::SourceStamp::openToRead(dir.filePath("missing"), stamp), -1);
    QCOMPARE(errno, ENOENT);
}

void TstBrovBase::verifyValues()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a"));
    const QString b = dir.filePath(QStringLiteral("b"));
    QFile file(a);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();
    // This is the standard MD5 digest of "abc".
    QCOMPARE(BrovBase::fileVerifyValue(a, QStringLiteral("md5")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    // fileattr is what both ends know alike: the size, not times or names.
    QCOMPARE(BrovBase::fileVerifyValue(a, QStringLiteral("fileattr")), QStringLiteral("3"));
    QVERIFY(QFile::copy(a, b));
    // A copy's quick value must equal the original's.
    QCOMPARE(
        BrovBase::fileVerifyValue(b, QStringLiteral("true")), BrovBase::fileVerifyValue(a, QStringLiteral("true")));

    // The quick check sees a change at the start, the middle or the end.
    const qint64 size = 5 * 1024 * 1024;
    QVERIFY(BrovTest::writeRandomFile(a, size, 7));
    const QString quick = BrovBase::fileVerifyValue(a, QStringLiteral("true"));
    QVERIFY(!quick.isEmpty());
    // For each of the first byte, the middle byte and the last byte, b is rewritten and that one
    // byte has its lowest bit flipped. The quick value must then differ.
    for (const qint64 at : {qint64(0), size / 2, size - 1}) {
        QVERIFY(BrovTest::writeRandomFile(b, size, 7));
        QFile changed(b);
        QVERIFY(changed.open(QIODevice::ReadWrite));
        changed.seek(at);
        // peek reads the byte without moving the position, so the write replaces that same byte.
        const char byte = changed.peek(1).at(0);
        changed.write(QByteArray(1, char(byte ^ 1)));
        changed.close();
        QVERIFY(BrovBase::fileVerifyValue(b, QStringLiteral("true")) != quick);
    }

    // An empty value is returned for a missing file, an unknown method and a directory.
    QVERIFY(BrovBase::fileVerifyValue(dir.filePath(QStringLiteral("missing")), QStringLiteral("md5")).isEmpty());
    QVERIFY(BrovBase::fileVerifyValue(a, QStringLiteral("crc")).isEmpty());
    QVERIFY(BrovBase::fileVerifyValue(dir.path(), QStringLiteral("fileattr")).isEmpty());
}

void TstBrovBase::tmpFilePath()
{
    const QString target = QStringLiteral("/data/in/scene.max");
    const QString tmp = BrovBase::tmpFilePathFor(target);
    // The same target gives the same temporary path every time. That path lies in the target's
    // folder and differs from the target and from other targets' temporary paths.
    QCOMPARE(BrovBase::tmpFilePathFor(target), tmp);
    QCOMPARE(QFileInfo(tmp).path(), QStringLiteral("/data/in"));
    QVERIFY(tmp != target);
    QVERIFY(BrovBase::tmpFilePathFor(QStringLiteral("/data/in/other.max")) != tmp);
    // A name near the file system's limit still gets a usable temporary name.
    const QString longName = QStringLiteral("/d/") + QString(250, QChar(0x6587));
    const QString longTmp = BrovBase::tmpFilePathFor(longName);
    QVERIFY(QFile::encodeName(QFileInfo(longTmp).fileName()).size() <= 255);
    QCOMPARE(BrovBase::tmpFilePathFor(longName), longTmp);
}

void TstBrovBase::foldersAndModes()
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString deep = root + QStringLiteral("/a/b/c");
    QVERIFY(BrovBase::mkdir(deep));
    // mkdir on a folder that already exists still returns true.
    QVERIFY(BrovBase::mkdir(deep)); // exists already
    QVERIFY(BrovBase::exist(deep));
    QVERIFY(BrovBase::chmod(root, 0700));
    // Every folder below root down to deep takes the mode. root itself keeps 0700.
    QVERIFY(BrovBase::chmodRecursively(root, deep, 0750));
    QCOMPARE(modeOf(root), 0700); // the root itself is left alone
    QCOMPARE(modeOf(root + QStringLiteral("/a")), 0750);
    QCOMPARE(modeOf(root + QStringLiteral("/a/b")), 0750);
    QCOMPARE(modeOf(deep), 0750);
    // The first argument must be an ancestor of the second, and the reversed pair is refused.
    QVERIFY(!BrovBase::chmodRecursively(deep, root, 0700)); // not below

    // A link below the root is never followed: what it leads to keeps its
    // mode, whether the link is on the way or at the end.
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/in")));
    QVERIFY(BrovBase::chmod(outside, 0755));
    QVERIFY(BrovBase::chmod(outside + QStringLiteral("/in"), 0755));
    // way is a link below root that leads out to outside. A chmod through it is refused whether
    // the link sits in the middle of the path or at its end, so outside and outside/in keep 0755.
    QVERIFY(QFile::link(outside, root + QStringLiteral("/way")));
    QVERIFY(!BrovBase::chmodRecursively(root, root + QStringLiteral("/way/in"), 0700));
    QVERIFY(!BrovBase::chmodRecursively(root, root + QStringLiteral("/way"), 0700));
    QVERIFY(!BrovBase::chmod(root + QStringLiteral("/way"), 0700));
    QCOMPARE(modeOf(outside), 0755);
    QCOMPARE(modeOf(outside + QStringLiteral("/in")), 0755);
    QFile file(dir.filePath(QStringLiteral("f")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(BrovBase::chmod(file.fileName(), 0640));
    QCOMPARE(modeOf(file.fileName()), 0640);
    // mkdir fails when a regular file lies in the way.
    QVERIFY(!BrovBase::mkdir(dir.filePath(QStringLiteral("f/x"))));
}

void TstBrovBase::params()
{
    BrovBase base;
    QVERIFY(base.getLastError().isEmpty());
    QVERIFY(base.setParams({{"a", "1"}, {"b", ""}}));
    // A second setParams adds to the map without clearing a.
    QVERIFY(base.setParams({{"c", "3"}})); // merges
    QCOMPARE(base.getParam(QStringLiteral("a")), QStringLiteral("1"));
    // A key whose value is empty gives the default, the same as a missing key.
    QCOMPARE(base.getParam(QStringLiteral("b"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    QCOMPARE(base.getParam(QStringLiteral("zz"), QStringLiteral("dflt")), QStringLiteral("dflt"));
    QMap<QString, QString> out;
    QVERIFY(base.getParams({"a", "b"}, out));
    QCOMPARE(out.size(), 2);
    // getParams fails when any one of the listed keys is missing.
    QVERIFY(!base.getParams({"a", "missing"}, out));
    QVERIFY(base.clearParam());
    QMap<QString, QString> all;
    QVERIFY(base.getParams(all));
    QVERIFY(all.isEmpty());
}

void TstBrovBase::logAppendsLines()
{
    QTemporaryDir dir;
    LoggingBase base;
    // Until logFile is set, log writes nothing. That is why only two lines follow.
    base.log(QStringLiteral("info"), QStringLiteral("dropped: no log file"));
    const QString logFile = dir.filePath(QStringLiteral("brov.log"));
    base.setParam(QStringLiteral("logFile"), logFile);
    base.log(QStringLiteral("error"), QStringLiteral("process: first"));
    base.log(QStringLiteral("debug"), QString::fromUtf8("process: 文件"));
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).endsWith(QStringLiteral("[error] process: first")));
    QVERIFY(lines.at(1).endsWith(QString::fromUtf8("[debug] process: 文件")));

    // A name from a peer cannot forge a line: control characters are
    // escaped, a line break continues the message, indented.
    base.log(QStringLiteral("info"), QStringLiteral("respond: a\r\n2026-01-01 00:00:00.000 [error] forged\x1b[2J"));
    QVERIFY(file.seek(0));
    const QStringList after = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(after.size(), 4);
    QVERIFY(after.at(2).endsWith(QStringLiteral("[info] respond: a\\x0d")));
    QCOMPARE(after.at(3), QStringLiteral("\t2026-01-01 00:00:00.000 [error] forged\\x1b[2J"));
}

void TstBrovBase::linksBelowABase()
{
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/u/real")));
    // u/out is a link that leads outside base. linkedapp is a link to base/u, used as a base
    // below.
    QVERIFY(QFile::link(dir.path(), base + QStringLiteral("/u/out")));
    QVERIFY(QFile::link(base + QStringLiteral("/u"), dir.filePath(QStringLiteral("linkedapp"))));
    QVERIFY(BrovBase::linkFreeBelow(base, base + QStringLiteral("/u/real")));
    // A path that does not exist yet, with no link along its existing part, counts as free of
    // links.
    QVERIFY(BrovBase::linkFreeBelow(base, base + QStringLiteral("/u/real/not/yet"))); // to be created
    QVERIFY(!BrovBase::linkFreeBelow(base, base + QStringLiteral("/u/out")));
    // Any path that passes through the link is refused, however deep.
    QVERIFY(!BrovBase::linkFreeBelow(base, base + QStringLiteral("/u/out/app/u")));
    QVERIFY(!BrovBase::linkFreeBelow(base, dir.filePath(QStringLiteral("elsewhere")))); // not below
    // The base is the server's own setting: a link there is its business.
    QVERIFY(BrovBase::linkFreeBelow(
        dir.filePath(QStringLiteral("linkedapp")), dir.filePath(QStringLiteral("linkedapp/real"))));
}

void TstBrovBase::partialFileHasOneWriter()
{
    QTemporaryDir dir;
    const QString tmp = dir.filePath(QStringLiteral(".a.brovtmp"));
    BROV::PartialFile first;
    BROV::PartialFile second;
    // While first holds the file, second gets Busy. After first releases it, second can claim it.
    QCOMPARE(first.claim(tmp), BROV::PartialFile::Claimed);
    QCOMPARE(second.claim(tmp), BROV::PartialFile::Busy);
    first.release();
    QCOMPARE(second.claim(tmp), BROV::PartialFile::Claimed);
    second.release();
    // A link is never opened in place of the file.
    const QString link = dir.filePath(QStringLiteral(".b.brovtmp"));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), link));
    // Claiming a link fails, and the link's target is not created.
    QCOMPARE(first.claim(link), BROV::PartialFile::Failed);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("elsewhere"))));
}

void TstBrovBase::sourceStampTellsAFileWhoseTimeWasKept_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("told"); // the end of the change's reason
    QTest::newRow("nothing") << "none" << QString();
    // cp -p over the file: same inode, size and time; its change time moves.
    QTest::newRow("rewritten in place") << "in place" << " (rewritten, its time kept)";
    // rsync -t, tar x: another file under the name.
    QTest::newRow("another file") << "renamed" << " (another file in its place)";
}

// Same size, same time to the ns: the stamp and its token still tell.
void TstBrovBase::sourceStampTellsAFileWhoseTimeWasKept()
{
    QFETCH(QString, change);
    QFETCH(QString, told);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("scene.max"));
    QVERIFY(BrovTest::writeRandomFile(path, 5000, 1));
    // The modification time has nanoseconds, so equal times really are equal to the nanosecond.
    const qint64 mtime = 1600000000LL * 1000000000LL + 123456789;
    QVERIFY(BrovTest::setMtimeNs(path, mtime));
    const BROV::SourceStamp before = BROV::SourceStamp::of(path);
    QVERIFY(BROV::PartialFile::isToken(before.token()));
    // A token is 32 characters long and passes isToken.
    QCOMPARE(before.token().size(), 32);
    // The change time has a clock's resolution: let it move on.
    QTest::qWait(20);
    if (change == QLatin1String("in place")) {
        // The same file gets new content, and its time is put back.
        QVERIFY(BrovTest::writeRandomFile(path, 5000, 2));
        QVERIFY(BrovTest::setMtimeNs(path, mtime));
    } else if (change == QLatin1String("renamed")) {
        // A different file is renamed into place under the old name, with the same size and time.
        const QString fresh = dir.filePath(QStringLiteral("fresh"));
        QVERIFY(BrovTest::writeRandomFile(fresh, 5000, 2));
        QVERIFY(BrovTest::setMtimeNs(fresh, mtime));
        QCOMPARE(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
    }
    const BROV::SourceStamp after = BROV::SourceStamp::of(path);
    // Size and time match in every row. Only the stamp and its token can tell the files apart.
    QCOMPARE(after.size, before.size);
    QCOMPARE(after.mtimeNs, before.mtimeNs);
    QCOMPARE(after == before, told.isEmpty());
    QCOMPARE(after.token() == before.token(), told.isEmpty());
    // The reason starts with the path and " changed during the upload: " and ends with the row's
    // suffix. With no change, it is empty.
    const QString reason = before.changeTo(after, path);
    if (told.isEmpty())
        QVERIFY(reason.isEmpty());
    else
        QVERIFY2(reason.startsWith(path + QStringLiteral(" changed during the upload: ")) && reason.endsWith(told),
            qPrintable(reason));
    // A missing file gives an empty token.
    QVERIFY(BROV::SourceStamp::of(dir.filePath(QStringLiteral("none"))).token().isEmpty());
}

void TstBrovBase::partialFileResumesOnlyItsSource_data()
{
    QTest::addColumn<qint64>("recordedSize"); // -1: no record
    QTest::addColumn<qint64>("recordedMtime");
    QTest::addColumn<QString>("recordedToken"); // empty: a record of an older build
    QTest::addColumn<qint64>("sourceMtime");
    QTest::addColumn<QString>("sourceToken"); // empty: a sender that gives none
    QTest::addColumn<bool>("startOver");
    QTest::addColumn<qint64>("offset");
    const QString none;
    const QString a = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    const QString b = QStringLiteral("ffeeddccbbaa99887766554433221100");
    // The partial file holds 300 bytes of a 5000-byte source. Rows that resume expect offset 300,
    // and rows that start over expect 0.
    QTest::newRow("same source") << qint64(5000) << qint64(100) << none << qint64(100) << none << false << qint64(300);
    QTest::newRow("source changed since")
        << qint64(5000) << qint64(100) << none << qint64(200) << none << false << qint64(0);
    QTest::newRow("source of another size")
        << qint64(4000) << qint64(100) << none << qint64(100) << none << false << qint64(0);
    // Without a record, a source that gives a time is not resumed. A source with no time (-1) is
    // resumed by size alone.
    QTest::newRow("no record") << qint64(-1) << qint64(0) << none << qint64(100) << none << false << qint64(0);
    QTest::newRow("peer sends no time: by size")
        << qint64(-1) << qint64(0) << none << qint64(-1) << none << false << qint64(300);
    QTest::newRow("start over asked") << qint64(5000) << qint64(100) << none << qint64(100) << none << true << qint64(0);
    QTest::newRow("same stamp") << qint64(5000) << qint64(100) << a << qint64(100) << a << false << qint64(300);
    // Same size, same second: only the stamp (identity, time in ns, change
    // time) tells the file put in its place.
    QTest::newRow("another stamp, same size and second")
        << qint64(5000) << qint64(100) << a << qint64(100) << b << false << qint64(0);
    QTest::newRow("record of an older build, source with a stamp")
        << qint64(5000) << qint64(100) << none << qint64(100) << a << false << qint64(0);
    QTest::newRow("record with a stamp, sender without")
        << qint64(5000) << qint64(100) << a << qint64(100) << none << false << qint64(0);
    QTest::newRow("no time, another stamp") << qint64(5000) << qint64(-1) << a << qint64(-1) << b << false << qint64(0);
    // A source token that fails isToken does not match the recorded token, so the file starts
    // over.
    QTest::newRow("a token that is none")
        << qint64(5000) << qint64(100) << a << qint64(100) << QStringLiteral("a b\n") << false << qint64(0);
}

void TstBrovBase::partialFileResumesOnlyItsSource()
{
    QFETCH(qint64, recordedSize);
    QFETCH(qint64, recordedMtime);
    QFETCH(QString, recordedToken);
    QFETCH(qint64, sourceMtime);
    QFETCH(QString, sourceToken);
    QFETCH(bool, startOver);
    QFETCH(qint64, offset);
    QTemporaryDir dir;
    const QString tmp = dir.filePath(QStringLiteral(".a.brovtmp"));
    QVERIFY(BrovTest::writeRandomFile(tmp, 300, 1));
    if (recordedSize >= 0)
        QVERIFY(BROV::PartialFile::writeOrigin(tmp, recordedSize, recordedMtime, recordedToken));
    BROV::PartialFile partial;
    QCOMPARE(partial.claim(tmp), BROV::PartialFile::Claimed);
    qint64 got = -1;
    QString why;
    // prepare compares the recorded origin with the source and sets got to the resume offset. The
    // file is cut to that length.
    QVERIFY2(partial.prepare(5000, sourceMtime, sourceToken, startOver, got, nullptr, why), qPrintable(why));
    QCOMPARE(got, offset);
    QCOMPARE(QFileInfo(tmp).size(), offset);
    qint64 size = 0;
    qint64 mtime = 0;
    QString token = QStringLiteral("unread");
    // After prepare, the record holds the source's size and time. It holds the token only when the
    // token is valid, and otherwise an empty one.
    QVERIFY(BROV::PartialFile::readOrigin(tmp, size, mtime, &token));
    QCOMPARE(size, qint64(5000));
    QCOMPARE(mtime, sourceMtime);
    // The record names the source the file now holds bytes of.
    QCOMPARE(token, BROV::PartialFile::isToken(sourceToken) ? sourceToken : QString());
    partial.release();
    QVERIFY(BROV::PartialFile::remove(tmp));
    // remove deletes the origin record along with the file. The record's name starts with a dot.
    QVERIFY(!QFile::exists(BROV::PartialFile::originPath(tmp)));
    QVERIFY(QFileInfo(BROV::PartialFile::originPath(tmp)).fileName().startsWith(QLatin1Char('.')));
}

void TstBrovBase::partialFileSyncChecksTheSize()
{
    QTemporaryDir dir;
    const QString tmp = dir.filePath(QStringLiteral(".a.brovtmp"));
    QVERIFY(BrovTest::writeRandomFile(tmp, 1000, 1));
    BROV::PartialFile partial;
    QCOMPARE(partial.claim(tmp), BROV::PartialFile::Claimed);
    QString why;
    // sync checks that the file holds the expected number of bytes. With 1000 bytes written, an
    // expected 1001 fails, and the message gives "1000 of 1001".
    QVERIFY(partial.sync(1000, why));
    QVERIFY(!partial.sync(1001, why));
    QVERIFY(why.contains(QStringLiteral("1000 of 1001")));
    // After the caller's own sync only the size is checked, as strictly.
    why.clear();
    QVERIFY(partial.sync(1000, why, true));
    QVERIFY(!partial.sync(999, why, true));
    QVERIFY(why.contains(QStringLiteral("1000 of 999")));
    QVERIFY(BROV::PartialFile::syncFolder(dir.path()));
}

void TstBrovBase::headerAloneDoesNotHoldTheWait()
{
    // A peer announces the largest frame and sends nothing more: the wait
    // for the rest ends at its own limit, not the (long) idle limit.
    BrovTest::UdtPair pair;
    QVERIFY(pair.open());
    // The header announces the largest allowed payload, but only three bytes follow.
    const QByteArray bytes = header(BROV::kFrameMagic, BROV::MT_TASK_PARAM, BROV::kMaxFramePayload) + "abc";
    QCOMPARE(UDT::send(pair.client, bytes.constData(), bytes.size(), 0), bytes.size());
    QString got;
    QElapsedTimer timer;
    timer.start();
    // The overall limit is 60 s and the limit for the rest of the frame is 300 ms. recv must give
    // up after about 300 ms, well under 10 s.
    QVERIFY(!BrovBase::recv(pair.server, BROV::MT_TASK_PARAM, got, 60000, 300));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(BrovBase::lastTransportError().contains(QStringLiteral("timed out")));
    pair.close();
}

void TstBrovBase::walkFollowsNoLink_data()
{
    QTest::addColumn<bool>("openat2");
    QTest::addColumn<QString>("path"); // below the root
    QTest::addColumn<bool>("create");
    QTest::addColumn<int>("error"); // 0: opened
    // Each case runs once with openat2 and once walking component by component. Both must give the
    // same results.
    for (const bool openat2 : {true, false}) {
        const QString how = openat2 ? QStringLiteral("openat2: ") : QStringLiteral("by components: ");
        QTest::newRow(qPrintable(how + "a folder")) << openat2 << "a/b" << false << 0;
        QTest::newRow(qPrintable(how + "the root itself")) << openat2 << "" << false << 0;
        QTest::newRow(qPrintable(how + "missing")) << openat2 << "a/none" << false << ENOENT;
        QTest::newRow(qPrintable(how + "a link to a folder")) << openat2 << "a/out" << false << ELOOP;
        QTest::newRow(qPrintable(how + "below a link")) << openat2 << "a/out/inner" << false << ELOOP;
        QTest::newRow(qPrintable(how + "a file in the way")) << openat2 << "a/file/x" << false << ENOTDIR;
        QTest::newRow(qPrintable(how + "made with its mode")) << openat2 << "a/new/deeper" << true << 0;
        QTest::newRow(qPrintable(how + "made below a link")) << openat2 << "a/out/made" << true << ELOOP;
    }
}

void TstBrovBase::walkFollowsNoLink()
{
    QFETCH(bool, openat2);
    QFETCH(QString, path);
    QFETCH(bool, create);
    QFETCH(int, error);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/a/b")));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/inner")));
    // outside is set to 0700 so the end of the test can show that no walk changed its mode.
    QVERIFY(QFile::setPermissions(outside, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/a/out")));
    QVERIFY(BrovTest::writeFile(root + QStringLiteral("/a/file"), "f"));
    QVERIFY(QFile::link(dir.path(), dir.filePath(QStringLiteral("linkedroot"))));

    // The switch is put back to true right after the walk, before any check can return early.
    BROV::FolderFd::setOpenat2ForTest(openat2);
    // The root is the caller's own: reached through a link, it counts.
    const BROV::FolderFd top = BROV::FolderFd::openPath(dir.filePath(QStringLiteral("linkedroot/root")), false);
    QVERIFY(top.isOpen());
    int got = 0;
    const BROV::FolderFd found
        = top.walk(path.split(QLatin1Char('/'), Qt::SkipEmptyParts), create, create ? 0750 : -1, &got);
    BROV::FolderFd::setOpenat2ForTest(true);
    QCOMPARE(found.isOpen(), error == 0);
    if (error != 0)
        QCOMPARE(got, error);
    if (create && error == 0) {
        // After a walk that creates folders, each folder on the path must have mode 0750, a
        // included.
        QCOMPARE(modeOf(root + QStringLiteral("/a")), 0750);
        QCOMPARE(modeOf(root + QStringLiteral("/a/new")), 0750);
        QCOMPARE(modeOf(root + QStringLiteral("/") + path), 0750);
        struct stat st
        { };
        QVERIFY(::fstat(found.fd(), &st) == 0 && S_ISDIR(st.st_mode));
    }
    // outside must still hold only inner and keep mode 0700, whatever the walk did.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"inner"});
    QCOMPARE(modeOf(outside), 0700);
}

void TstBrovBase::partialFileOnlyByItsHolder()
{
    QTemporaryDir dir;
    const BROV::FolderFd folder = BROV::FolderFd::openPath(dir.path(), false);
    QVERIFY(folder.isOpen());
    BROV::PartialFile holder;
    BROV::PartialFile other;
    // Without create a missing file is only reported.
    QCOMPARE(other.claim(folder, QStringLiteral(".t.brovtmp"), false), BROV::PartialFile::Missing);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral(".t.brovtmp"))));
    QCOMPARE(holder.claim(folder, QStringLiteral(".t.brovtmp"), true), BROV::PartialFile::Claimed);
    QVERIFY(holder.writeOrigin(10, 1600000000));
    QCOMPARE(::write(holder.fd(), "0123456789", 10), ssize_t(10));
    // While holder keeps the file, any other claim gets Busy.
    QCOMPARE(other.claim(folder, QStringLiteral(".t.brovtmp"), false), BROV::PartialFile::Busy);
    // The holder names the final file: renamed in one step, its record gone.
    const mode_t umaskBefore = ::umask(027);
    QString why;
    const bool moded = holder.setMode(-1, why);
    ::umask(umaskBefore);
    QVERIFY2(moded, qPrintable(why));
    QVERIFY2(holder.setTime(1600000000 * qint64(1000000000), why), qPrintable(why));
    // finish renames the file to t.bin and releases it. The listing, hidden files included, then
    // holds only t.bin, so the origin record is gone too.
    QVERIFY2(holder.finish(QStringLiteral("t.bin"), why), qPrintable(why));
    QVERIFY(!holder.isClaimed());
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("t.bin"))).size(), qint64(10));
    QCOMPARE(modeOf(dir.filePath(QStringLiteral("t.bin"))), 0640);
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("t.bin"))).lastModified().toSecsSinceEpoch(), qint64(1600000000));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"t.bin"});
    // A removal is its holder's: the file and its record go, then the lock.
    QCOMPARE(holder.claim(folder, QStringLiteral(".u.brovtmp"), true), BROV::PartialFile::Claimed);
    QVERIFY(holder.writeOrigin(1, 1));
    // remove deletes the file and its record and releases the claim, leaving only t.bin.
    QVERIFY(holder.remove());
    QVERIFY(!holder.isClaimed());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"t.bin"});
    // A link in the name's place is never opened.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("t.bin")), dir.filePath(QStringLiteral(".v.brovtmp"))));
    int error = 0;
    // Claiming a link fails, and the error is ELOOP.
    QCOMPARE(holder.claim(folder, QStringLiteral(".v.brovtmp"), true, nullptr, &error), BROV::PartialFile::Failed);
    QCOMPARE(error, ELOOP);
}

void TstBrovBase::folderSyncFailureIsReported_data()
{
    // A folder opened O_PATH takes names (openat, renameat) but refuses
    // fsync (EBADF): a sync that fails on a real disk.
    QTest::addColumn<bool>("gathered"); // the sync handed to FolderSyncs, or made at once
    QTest::addColumn<bool>("syncable");
    QTest::newRow("at once, synced") << false << true;
    QTest::newRow("at once, sync fails") << false << false;
    QTest::newRow("gathered, synced") << true << true;
    QTest::newRow("gathered, sync fails") << true << false;
}

void TstBrovBase::folderSyncFailureIsReported()
{
    QFETCH(bool, gathered);
    QFETCH(bool, syncable);
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path());
    // The folder is opened read-only when it should be syncable and O_PATH when it should not. The
    // raw descriptor is passed straight to FolderFd.
    const BROV::FolderFd folder(::open(path.constData(), O_DIRECTORY | O_CLOEXEC | (syncable ? O_RDONLY : O_PATH)));
    QVERIFY(folder.isOpen());
    BROV::FolderSyncs syncs;
    QString why;
    for (const QString& name : {QStringLiteral("a.bin"), QStringLiteral("b.bin")}) {
        BROV::PartialFile partial;
        QCOMPARE(partial.claim(folder, QLatin1Char('.') + name + QStringLiteral(".brovtmp"), true),
            BROV::PartialFile::Claimed);
        QVERIFY(partial.writeOrigin(1, 1));
        QCOMPARE(::write(partial.fd(), "x", 1), ssize_t(1));
        QVERIFY2(partial.sync(1, why), qPrintable(why));
        bool durable = true;
        // With gathered, finish passes the folder sync to syncs, together with the file's path.
        // Otherwise it syncs at once and reports through durable whether that worked.
        if (gathered) {
            QVERIFY2(partial.finish(name, why, nullptr, &syncs, dir.filePath(name)), qPrintable(why));
        } else {
            QVERIFY2(partial.finish(name, why, &durable), qPrintable(why));
            QCOMPARE(durable, syncable);
        }
    }
    // The names are taken and the records gone whether or not the folder
    // could be synced; a failed sync is reported, once, naming the file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList{"a.bin", "b.bin"}));
    // wait returns false only when a gathered sync failed.
    QCOMPARE(syncs.wait(), syncable || !gathered);
    const QStringList failures = syncs.takeFailures();
    if (gathered && !syncable) {
        // Both names fall in one gathered sync, or in one each.
        QVERIFY2(!failures.isEmpty(), "a failed folder sync reported as done");
        QVERIFY(failures.first() == dir.filePath(QStringLiteral("a.bin"))
            || failures.first() == dir.filePath(QStringLiteral("b.bin")));
    } else {
        QCOMPARE(failures, QStringList());
    }
    // takeFailures empties the list, so a second call gives nothing and a later wait succeeds.
    QCOMPARE(syncs.takeFailures(), QStringList());
    QVERIFY(syncs.wait());
}

void TstBrovBase::fileTimeIsKeptOrSaid_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<bool>("asOwner"); // else as nobody, who may not stamp root's file
    QTest::addColumn<qint64>("kept"); // what stat shows after (seconds)
    QTest::addColumn<QString>("why"); // empty: kept

    QTest::newRow("an odd second") << qint64(1600000001) << true << qint64(1600000001) << QString();
    // Time 0 and a time before 1970 must be kept exactly.
    QTest::newRow("time 0") << qint64(0) << true << qint64(0) << QString();
    QTest::newRow("before 1970") << qint64(-86400) << true << qint64(-86400) << QString();
    // As a user who does not own the file, the call fails, and the reason is EPERM's text from the
    // system.
    QTest::newRow("not the file's owner") << qint64(1600000001) << false << qint64(-1)
                                          << QString::fromLocal8Bit(std::strerror(EPERM));
}

// A time given on exFAT through FUSE (which takes a call that leaves the
// access time alone and changes nothing) is kept; one the disk refuses is
// said in the system's words, not passed over.
void TstBrovBase::fileTimeIsKeptOrSaid()
{
    QFETCH(qint64, seconds);
    QFETCH(bool, asOwner);
    QFETCH(qint64, kept);
    QFETCH(QString, why);
    const QString unavailable = ExfatDisk::unavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir dir;
    // The folder is opened to everyone, so a child running as another user can reach the mount
    // below it.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ExfatDisk stick;
    // Its files root's and open to everyone, as a disk mounted for another
    // user with umask=0.
    const QString mounted = dir.filePath(QStringLiteral("stick"));
    const QString made = stick.make(dir.filePath(QStringLiteral("stick.img")), mounted, 8, QStringLiteral("umask=0"));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const QString path = mounted + QStringLiteral("/t.bin");
    QVERIFY(BrovTest::writeFile(path, "x"));
    const qint64 before = QFileInfo(path).lastModified().toSecsSinceEpoch();

    // The call is made by a child of the asked user; its answer comes back
    // through a pipe.
    int pipe[2] = {-1, -1};
    QCOMPARE(::pipe(pipe), 0);
    // The call is made in a child so that a change of user does not touch the test process. The
    // child leaves through _exit, so no handlers of the parent run in it.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(pipe[0]);
        // The group is changed before the user, because a process that has given up root may no
        // longer change its group. Exit code 2 reports a failure to switch.
        if (!asOwner && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QString reason;
        const bool set = fd >= 0 && BROV::FileTime::set(fd, seconds * 1000000000LL, reason);
        // An empty answer means the time was set. Otherwise the answer is the reason. Exit code 3
        // reports a short write to the pipe.
        const QByteArray answer = (set ? QByteArray() : reason.toUtf8());
        const bool written = ::write(pipe[1], answer.constData(), size_t(answer.size())) == answer.size();
        ::_exit(written ? 0 : 3);
    }
    ::close(pipe[1]);
    QByteArray answer;
    char buffer[512];
    // Reads until end of file, which comes once the child exits, because the parent closed its own
    // write end first.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, int(n));
    ::close(pipe[0]);
    int status = -1;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QCOMPARE(QString::fromUtf8(answer), why);
    struct stat st
    { };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // A kept value of -1 means the time must not have changed, so stat must still show the time
    // taken before the call.
    QCOMPARE(qint64(st.st_mtime), kept == -1 ? before : kept);
}

void TstBrovBase::caseFoldingIsToldByTheDisk_data()
{
    QTest::addColumn<bool>("exfat");
    QTest::addColumn<QStringList>("entries"); // made in the folder first; none: a probe file tells
    QTest::addColumn<QString>("asked"); // below the folder: it may not exist yet
    QTest::addColumn<bool>("folds");

    QTest::newRow("exFAT, an entry tells") << true << QStringList{"Tex.png"} << "" << true;
    // On an empty exFAT folder, no entry can tell whether names fold, so a probe file is made to
    // find out.
    QTest::newRow("exFAT, empty: a probe tells") << true << QStringList() << "" << true;
    // The folder asked about may not exist yet. The answer then comes from the disk it would be
    // made on.
    QTest::newRow("exFAT, a folder not made yet") << true << QStringList() << "shot/maps" << true;
    QTest::newRow("the test's folder") << false << QStringList{"Tex.png"} << "" << false;
    QTest::newRow("the test's folder, both names") << false << QStringList{"Tex.png", "tex.png"} << "" << false;
    QTest::newRow("the test's folder, empty") << false << QStringList() << "" << false;
}

// Whether Tex.png and tex.png are one file where a download lands is told
// by the disk itself, and the probe leaves nothing behind.
void TstBrovBase::caseFoldingIsToldByTheDisk()
{
    QFETCH(bool, exfat);
    QFETCH(QStringList, entries);
    QFETCH(QString, asked);
    QFETCH(bool, folds);
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("plain"));
    QVERIFY(QDir().mkpath(folder));
    ExfatDisk stick;
    if (exfat) {
        const QString unavailable = ExfatDisk::unavailable();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        folder = dir.filePath(QStringLiteral("stick"));
        const QString made = stick.make(dir.filePath(QStringLiteral("stick.img")), folder, 8);
        QVERIFY2(made.isEmpty(), qPrintable(made));
    }
    for (const QString& entry : entries)
        QVERIFY(BrovTest::writeFile(folder + QLatin1Char('/') + entry, "x"));
    // The listing taken before the probe must equal the one after it, which shows that the probe
    // left no file behind.
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(BROV::FolderFd::foldsCase(asked.isEmpty() ? folder : folder + QLatin1Char('/') + asked), folds);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

QTEST_GUILESS_MAIN(TstBrovBase)
#include "tst_brov_base.moc"
