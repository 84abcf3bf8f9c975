// The library's log files: whatever file appender the property file names
// gets its file opened as received files are (no link followed, no wait on a
// fifo, one regular file with one link), and the files end up holding what
// log4cpp's own appenders would have written there, roll-overs included.
#include "brov_log.h"

#include <brov_client_test_support.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cpp/Category.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using namespace brovtest;

namespace {

const char* const kLayout = "log4cpp.appender.A.layout=org.apache.log4j.PatternLayout\n"
                            "log4cpp.appender.A.layout.ConversionPattern=%p %c %m%n\n";

// Properties that send every line to one plain file NAME in dir.
QByteArray FileLogProperties(const QTemporaryDir& dir, const QString& name)
{
    return "log4cpp.rootCategory=DEBUG, A\nlog4cpp.appender.A=org.apache.log4j.FileAppender\n"
           "log4cpp.appender.A.fileName="
        + QFile::encodeName(dir.filePath(name)) + "\n" + kLayout;
}

struct stat lstatOf(const QString& path)
{
    struct stat st
    { };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

void setMtime(const QString& path, qint64 seconds)
{
    struct utimbuf times
    { };
    times.actime = time_t(seconds);
    times.modtime = time_t(seconds);
    ::utime(QFile::encodeName(path).constData(), &times);
}

// Some lines of every level from the root and from category "sub".
void writeLines(int rounds)
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    log4cpp::Category& sub = log4cpp::Category::getInstance("sub");
    for (int i = 0; i < rounds; ++i) {
        root.log(log4cpp::Priority::DEBUG, "debug line " + std::to_string(i));
        root.log(log4cpp::Priority::INFO, "info line " + std::to_string(i) + " with 100% of a %s");
        sub.log(log4cpp::Priority::WARN, "sub line " + std::to_string(i));
    }
}

// A writer that waits on a fifo for a reader is let go after a while, so that
// a wrong open fails the test instead of stopping it. The reader stays open
// until the guard goes (a write into a fifo without one would end the
// process).
class FifoRelease
{
public:
    explicit FifoRelease(const QString& path)
        : m_path(QFile::encodeName(path))
        , m_thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::seconds(30), [this] { return m_cancelled; }))
                m_reader = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK);
        })
    { }
    // Whether it had to let a writer go.
    bool cancel()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_done.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_reader >= 0;
    }
    ~FifoRelease()
    {
        cancel();
        if (m_reader >= 0)
            ::close(m_reader);
    }

private:
    QByteArray m_path;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_cancelled = false;
    int m_reader = -1;
    std::thread m_thread;
};

// How many descriptors of this process stand for path or what lies below it.
int openBelow(const QString& path)
{
    int count = 0;
    const QString fds = QStringLiteral("/proc/self/fd");
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds + '/' + fd);
        if (target == path || target.startsWith(path + '/'))
            ++count;
    }
    return count;
}

} // namespace

class TestBrovLog : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void plantedNamesAreNeverWrittenThrough_data();
    void plantedNamesAreNeverWrittenThrough();
    void filesAsLog4cppWritesThem_data();
    void filesAsLog4cppWritesThem();
    void aSecondConfigurationTakesOver();
    void namesBreakNoLine();
    void whatTheMaskDecodedBreaksNoLine_data();
    void whatTheMaskDecodedBreaksNoLine();
    void filesCloseWhenLoggingShutsDown_data();
    void filesCloseWhenLoggingShutsDown();
};

void TestBrovLog::cleanup()
{
    brovlog::shutdown();
}

void TestBrovLog::plantedNamesAreNeverWrittenThrough_data()
{
    QTest::addColumn<QByteArray>("appender"); // the appender's lines, A's file being @DIR@/x.log
    QTest::addColumn<QString>("planted"); // what stands at x.log: "symlink", "hard link" or "fifo"

    const QList<QPair<const char*, QByteArray>> appenders{
        {"file", "log4cpp.appender.A=org.apache.log4j.FileAppender\n"},
        {"file, not appending", "log4cpp.appender.A=org.apache.log4j.FileAppender\nlog4cpp.appender.A.append=false\n"},
        {"rolling", "log4cpp.appender.A=org.apache.log4j.RollingFileAppender\nlog4cpp.appender.A.maxFileSize=300\n"},
        {"daily", "log4cpp.appender.A=org.apache.log4j.DailyRollingFileAppender\n"}};
    for (const auto& appender : appenders) {
        for (const char* planted : {"symlink", "hard link", "fifo"})
            QTest::newRow(
                qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(appender.first), QLatin1String(planted))))
                << appender.second << planted;
    }
}

// Someone with a hand in the folder of the log plants a link to a file
// elsewhere or a fifo under its name: the lines must reach a file of their
// own there, neither the file elsewhere nor a wait on the fifo.
void TestBrovLog::plantedNamesAreNeverWrittenThrough()
{
    QFETCH(QByteArray, appender);
    QFETCH(QString, planted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("x.log"));
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    QVERIFY(WriteFile(outside, "outside\n"));
    const QByteArray logName = QFile::encodeName(log);
    if (planted == QLatin1String("symlink"))
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), logName.constData()), 0);
    else if (planted == QLatin1String("hard link"))
        QCOMPARE(::link(QFile::encodeName(outside).constData(), logName.constData()), 0);
    else
        QCOMPARE(::mkfifo(logName.constData(), 0600), 0);
    const QString properties = dir.filePath(QStringLiteral("test.properties"));
    QVERIFY(WriteFile(properties,
        "log4cpp.rootCategory=DEBUG, A\n" + appender + "log4cpp.appender.A.fileName=" + logName + "\n" + kLayout));

    FifoRelease release(log);
    const bool configured = brovlog::configure(properties);
    QVERIFY2(!release.cancel(), "the log waited on the fifo");
    QVERIFY(configured);
    writeLines(20);

    // The log and its backups, each a file of its own.
    QByteArray logged;
    for (const QString& name :
        QDir(dir.path()).entryList({QStringLiteral("x.log*")}, QDir::AllEntries | QDir::System)) {
        const struct stat st = lstatOf(dir.filePath(name));
        QVERIFY2(S_ISREG(st.st_mode) && st.st_nlink == 1, qPrintable(name));
        logged += ReadAllBytes(dir.filePath(name));
    }
    QVERIFY2(logged.contains("WARN sub sub line 19\n"), logged.constData());
    QCOMPARE(ReadAllBytes(outside), QByteArray("outside\n"));
    QCOMPARE(int(lstatOf(outside).st_nlink), 1);
}

void TestBrovLog::filesAsLog4cppWritesThem_data()
{
    QTest::addColumn<QByteArray>("properties"); // @DIR@ stands for the log folder
    QTest::addColumn<int>("rounds"); // of writeLines

    const QByteArray file = "log4cpp.rootCategory=DEBUG, A\n"
                            "log4cpp.appender.A=org.apache.log4j.FileAppender\n"
                            "log4cpp.appender.A.fileName=@DIR@/x.log\n";
    QTest::newRow("file") << file + kLayout << 3;
    QTest::newRow("file, not appending") << file + "log4cpp.appender.A.append=false\n" + kLayout << 3;
    QTest::newRow("variables, log4j keys, a threshold, a category")
        << QByteArray("# a comment\n"
                      "name=x.log\n"
                      "log4j.rootCategory = DEBUG, A   # after the setting\n"
                      "log4cpp.category.sub=INFO, A\n"
                      "log4j.appender.A=FileAppender\n"
                      "log4j.appender.A.fileName=${BROV_LOG_TEST_DIR}/${name}\n"
                      "log4cpp.appender.A.threshold=INFO\n"
                      "log4cpp.appender.A.fileName=@DIR@/not-this-one.log\n")
            + kLayout
        << 3;
    QTest::newRow("rolling") << QByteArray("log4cpp.rootCategory=DEBUG, A\n"
                                           "log4cpp.appender.A=org.apache.log4j.RollingFileAppender\n"
                                           "log4cpp.appender.A.fileName=@DIR@/x.log\n"
                                           "log4cpp.appender.A.maxFileSize=200\n"
                                           "log4cpp.appender.A.maxBackupIndex=2\n")
            + kLayout << 20;
    QTest::newRow("rolling, ten backups") << QByteArray("log4cpp.rootCategory=DEBUG, A\n"
                                                        "log4cpp.appender.A=org.apache.log4j.RollingFileAppender\n"
                                                        "log4cpp.appender.A.fileName=@DIR@/x.log\n"
                                                        "log4cpp.appender.A.maxFileSize=150\n"
                                                        "log4cpp.appender.A.maxBackupIndex=10\n")
            + kLayout << 30;
    QTest::newRow("rolling, no backups") << QByteArray("log4cpp.rootCategory=DEBUG, A\n"
                                                       "log4cpp.appender.A=org.apache.log4j.RollingFileAppender\n"
                                                       "log4cpp.appender.A.fileName=@DIR@/x.log\n"
                                                       "log4cpp.appender.A.append=false\n"
                                                       "log4cpp.appender.A.maxFileSize=200\n"
                                                       "log4cpp.appender.A.maxBackupIndex=0\n")
            + kLayout << 10;
    QTest::newRow("daily, the file of an earlier day")
        << QByteArray("log4cpp.rootCategory=DEBUG, A\n"
                      "log4cpp.appender.A=org.apache.log4j.DailyRollingFileAppender\n"
                      "log4cpp.appender.A.fileName=@DIR@/x.log\n"
                      "log4cpp.appender.A.maxDaysKeep=5\n")
            + kLayout
        << 3;
    QTest::newRow("two files, one not used") << QByteArray("log4cpp.rootCategory=DEBUG, A, B\n"
                                                           "log4cpp.appender.A=org.apache.log4j.FileAppender\n"
                                                           "log4cpp.appender.A.fileName=@DIR@/x.log\n"
                                                           "log4cpp.appender.B=org.apache.log4j.RollingFileAppender\n"
                                                           "log4cpp.appender.B.fileName=@DIR@/y.log\n"
                                                           "log4cpp.appender.B.maxFileSize=300\n"
                                                           "log4cpp.appender.B.layout=org.apache.log4j.SimpleLayout\n"
                                                           "log4cpp.appender.U=org.apache.log4j.FileAppender\n"
                                                           "log4cpp.appender.U.fileName=@DIR@/unused.log\n"
                                                           "log4cpp.appender.U.layout=org.apache.log4j.BasicLayout\n")
            + kLayout << 10;
}

// The same property file, the same files in the folder beforehand and the
// same lines: once through log4cpp's own configurator, once through the
// library's. The folders must end up alike, file by file.
void TestBrovLog::filesAsLog4cppWritesThem()
{
    QFETCH(QByteArray, properties);
    QFETCH(int, rounds);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QMap<QString, QStringList> seen; // by side: "name: content" of every file
    for (const QString& side : {QStringLiteral("log4cpp"), QStringLiteral("brov_c")}) {
        const QString folder = dir.filePath(side);
        QVERIFY(QDir().mkpath(folder));
        // What an earlier run left: a log of two days ago and old backups.
        QVERIFY(WriteFile(folder + QStringLiteral("/x.log"), "earlier\n"));
        setMtime(folder + QStringLiteral("/x.log"), now - 2 * 86400);
        QVERIFY(WriteFile(folder + QStringLiteral("/x.log.2001-01-01"), "long ago\n"));
        setMtime(folder + QStringLiteral("/x.log.2001-01-01"), now - 100 * 86400);
        QVERIFY(WriteFile(folder + QStringLiteral("/x.log.yesterday"), "recent\n"));
        setMtime(folder + QStringLiteral("/x.log.yesterday"), now - 86400);
        qputenv("BROV_LOG_TEST_DIR", QFile::encodeName(folder));
        const QString path = dir.filePath(side + QStringLiteral(".properties"));
        QVERIFY(WriteFile(path, QByteArray(properties).replace("@DIR@", QFile::encodeName(folder))));

        if (side == QLatin1String("log4cpp"))
            log4cpp::PropertyConfigurator::configure(QFile::encodeName(path).toStdString());
        else
            QVERIFY(brovlog::configure(path));
        writeLines(rounds);
        if (side == QLatin1String("log4cpp"))
            log4cpp::Category::shutdown();
        else
            brovlog::shutdown();

        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name))
            seen[side] << name + QStringLiteral(": ") + QString::fromLocal8Bit(ReadAllBytes(folder + '/' + name));
    }
    qunsetenv("BROV_LOG_TEST_DIR");
    QVERIFY(!seen.value(QStringLiteral("brov_c")).isEmpty());
    QCOMPARE(seen.value(QStringLiteral("brov_c")), seen.value(QStringLiteral("log4cpp")));
}

// Each client configures logging again, without a shutdown in between: the
// new configuration's files take the lines, with appenders of the same name.
void TestBrovLog::aSecondConfigurationTakesOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char* name : {"first.log", "second.log"}) {
        const QString path = dir.filePath(QLatin1String(name) + QStringLiteral(".properties"));
        QVERIFY(WriteFile(path, FileLogProperties(dir, QLatin1String(name))));
        QVERIFY(brovlog::configure(path));
        log4cpp::Category::getRoot().log(log4cpp::Priority::INFO, std::string("to ") + name);
    }
    QCOMPARE(ReadAllBytes(dir.filePath(QStringLiteral("first.log"))), QByteArray("INFO  to first.log\n"));
    QCOMPARE(ReadAllBytes(dir.filePath(QStringLiteral("second.log"))), QByteArray("INFO  to second.log\n"));
}

// A file name may hold any character: none of them starts a new entry, in
// any viewer (C0 and C1 controls, LS, PS); the library's own LF stays.
void TestBrovLog::namesBreakNoLine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("names.properties"));
    QVERIFY(WriteFile(path, FileLogProperties(dir, QStringLiteral("names.log"))));
    QVERIFY(brovlog::configure(path));
    BROV_LOG(Warn, "t",
        QStringLiteral("task failed for good: a\u000bb\u000cc\u001ed\u0085e\u2028f\u2029g\rh.max: why\nmore"));
    brovlog::shutdown();
    const QString text = QString::fromUtf8(ReadAllBytes(dir.filePath(QStringLiteral("names.log"))));
    QVERIFY2(text.contains(QStringLiteral("a\\x0bb\\x0cc\\x1ed\\x85e\\u2028f\\u2029g\\x0dh.max: why\nmore")), qPrintable(text));
}

// A name percent-encoded around a secret pair is decoded to mask the pair:
// what the decoding revealed is escaped after it.
void TestBrovLog::whatTheMaskDecodedBreaksNoLine_data()
{
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("LF") << "%0A" << "\\x0a";
    QTest::newRow("CR") << "%0D" << "\\x0d";
    QTest::newRow("VT") << "%0B" << "\\x0b";
    QTest::newRow("FF") << "%0C" << "\\x0c";
    QTest::newRow("NEL") << "%C2%85" << "\\x85";
    QTest::newRow("LS") << "%E2%80%A8" << "\\u2028";
    QTest::newRow("PS") << "%E2%80%A9" << "\\u2029";
}

void TestBrovLog::whatTheMaskDecodedBreaksNoLine()
{
    QFETCH(QString, encoded);
    QFETCH(QString, escaped);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("decoded.properties"));
    QVERIFY(WriteFile(path, FileLogProperties(dir, QStringLiteral("decoded.log"))));
    QVERIFY(brovlog::configure(path));
    BROV_LOG(Warn, "t",
        QStringLiteral("task failed for good: a%1forged-line%20token%3D1 x.bin: why\nmore").arg(encoded));
    brovlog::shutdown();
    const QString text = QString::fromUtf8(ReadAllBytes(dir.filePath(QStringLiteral("decoded.log"))));
    QVERIFY2(text.contains(QStringLiteral("task failed for good: a%1forged-line token=*** x.bin: why\nmore\n").arg(escaped)),
        qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("token=1")), qPrintable(text));
}

void TestBrovLog::filesCloseWhenLoggingShutsDown_data()
{
    QTest::addColumn<bool>("byLog4cpp"); // else by the library's own shutdown
    QTest::newRow("log4cpp's shutdown") << true;
    QTest::newRow("the library's shutdown") << false;
}

// The host shuts logging down (log4cpp's shutdown, which also runs at exit):
// the files are closed and freed with every line written until then, and a
// line logged afterwards reaches none of them.
void TestBrovLog::filesCloseWhenLoggingShutsDown()
{
    QFETCH(bool, byLog4cpp);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QString path = dir.filePath(QStringLiteral("test.properties"));
    const QByteArray logs = QFile::encodeName(folder + QStringLiteral("/logs"));
    QVERIFY(WriteFile(path,
        "log4cpp.rootCategory=DEBUG, A, B\n"
        "log4cpp.appender.A=org.apache.log4j.FileAppender\n"
        "log4cpp.appender.A.fileName=" + logs + "/x.log\n"
        "log4cpp.appender.B=org.apache.log4j.RollingFileAppender\n"
        "log4cpp.appender.B.fileName=" + logs + "/y.log\n"
        "log4cpp.appender.B.maxFileSize=300\n"
        "log4cpp.appender.B.layout=org.apache.log4j.SimpleLayout\n"
            + kLayout));
    QVERIFY(QDir(folder).mkdir(QStringLiteral("logs")));
    QVERIFY(brovlog::configure(path));
    writeLines(10);
    QVERIFY(openBelow(folder + QStringLiteral("/logs")) > 0);

    if (byLog4cpp)
        log4cpp::Category::shutdown();
    else
        brovlog::shutdown();
    QCOMPARE(openBelow(folder + QStringLiteral("/logs")), 0);
    log4cpp::Category::getRoot().log(log4cpp::Priority::WARN, "late line");

    const QByteArray x = ReadAllBytes(folder + QStringLiteral("/logs/x.log"));
    const QByteArray y = ReadAllBytes(folder + QStringLiteral("/logs/y.log"));
    QVERIFY2(x.endsWith("WARN sub sub line 9\n"), x.constData());
    QVERIFY2(y.endsWith("WARN    : sub line 9\n"), y.constData());
    QVERIFY(!x.contains("late line") && !y.contains("late line"));
}

QTEST_GUILESS_MAIN(TestBrovLog)
#include "tst_brov_log.moc"
