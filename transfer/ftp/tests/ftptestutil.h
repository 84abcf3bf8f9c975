#ifndef FTPTESTUTIL_H
#define FTPTESTUTIL_H

// Small fixtures shared by the engine's tests.

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/LayoutAppender.hh>

#include "qftp.h"

#include <sys/stat.h>
#include <unistd.h>

// Records the log lines of the root category while it lives. Lines may come
// from other threads (a job's engine thread): they are kept under a lock.
class LogCapture
{
public:
    LogCapture()
        : m_appender(new Appender)
    {
        auto* layout = new log4cpp::PatternLayout;
        layout->setConversionPattern("%m");
        m_appender->setLayout(layout);
        log4cpp::Category& root = log4cpp::Category::getRoot();
        root.setPriority(log4cpp::Priority::DEBUG);
        root.addAppender(m_appender);
    }
    ~LogCapture() { log4cpp::Category::getRoot().removeAppender(m_appender); }

    QStringList lines() const
    {
        QMutexLocker lock(&m_appender->mutex);
        return m_appender->lines;
    }

private:
    class Appender : public log4cpp::LayoutAppender
    {
    public:
        Appender()
            : log4cpp::LayoutAppender("capture")
        {
        }
        void close() override { }

        QMutex mutex;
        QStringList lines;

    protected:
        void _append(const log4cpp::LoggingEvent& event) override
        {
            const QString line = QString::fromLocal8Bit(_getLayout().format(event).c_str());
            QMutexLocker lock(&mutex);
            lines << line;
        }
    };

    Appender* m_appender; // owned by the category
};

// Every signal of one engine, in order, as short texts:
// "state 3", "started 7", "finished 7 0", "done 1", "raw 200 text".
class SignalLog : public QObject
{
public:
    explicit SignalLog(QFtp* ftp)
    {
        connect(ftp, &QFtp::stateChanged, this, [this](int s) { events << QStringLiteral("state %1").arg(s); });
        connect(ftp, &QFtp::commandStarted, this, [this](int id) { events << QStringLiteral("started %1").arg(id); });
        connect(ftp, &QFtp::commandFinished, this,
            [this](int id, bool e) { events << QStringLiteral("finished %1 %2").arg(id).arg(int(e)); });
        connect(ftp, &QFtp::done, this, [this](bool e) { events << QStringLiteral("done %1").arg(int(e)); });
        connect(ftp, &QFtp::rawCommandReply, this,
            [this](int code, const QString& text) { events << QStringLiteral("raw %1 %2").arg(code).arg(text); });
    }
    bool hasFinished(int id) const
    {
        return events.contains(QStringLiteral("finished %1 0").arg(id))
            || events.contains(QStringLiteral("finished %1 1").arg(id));
    }
    bool failed(int id) const { return events.contains(QStringLiteral("finished %1 1").arg(id)); }
    QStringList events;
};

inline QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(quint32(size) * 2654435761u + 7);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.generate() & 0xff);
    return data;
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A remote name as the engine takes it: its UTF-8 bytes, one per character.
inline QString wire(const QString& name)
{
    return QString::fromLatin1(name.toUtf8());
}

// Runs the event loop until `done` holds; true when it did in time. Unlike
// QTest::qWaitFor it does not sleep between passes, so that a peer in this
// thread answers at once.
template <typename Predicate>
bool waitUntil(Predicate done, int ms = 60000)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake; // bounds each wait for events
    wake.start(20);
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Runs the event loop until the command ends; true when it ended in time.
inline bool waitFinished(const SignalLog& log, int id, int ms = 60000)
{
    return waitUntil([&] { return log.hasFinished(id); }, ms);
}

// The command ends in time, without error (the engine's text if not).
#define FTP_OK(ftp, log, id)                                                                                           \
    do {                                                                                                               \
        QVERIFY(waitFinished(log, id));                                                                                \
        QVERIFY2(!(log).failed(id), qPrintable((ftp).errorString()));                                                  \
    } while (false)

// The command ends in time, with an error.
#define FTP_FAILS(log, id)                                                                                             \
    do {                                                                                                               \
        QVERIFY(waitFinished(log, id));                                                                                \
        QVERIFY((log).failed(id));                                                                                     \
    } while (false)

// Arguments that would split a command's line: a name carrying a second
// command that deletes `victim`, after each kind of break.
struct SplittingArgument
{
    static QStringList kinds()
    {
        return {QStringLiteral("cd"), QStringLiteral("mkdir"), QStringLiteral("rmdir"), QStringLiteral("remove"),
            QStringLiteral("rename from"), QStringLiteral("rename to"), QStringLiteral("get"), QStringLiteral("put"),
            QStringLiteral("append"), QStringLiteral("list"), QStringLiteral("raw"), QStringLiteral("user"),
            QStringLiteral("password")};
    }
    static QList<QPair<const char*, QString>> breaks()
    {
        return {{"CR LF", QStringLiteral("\r\n")}, {"LF", QStringLiteral("\n")}, {"CR", QStringLiteral("\r")},
            {"NUL", QString(QChar(0))}};
    }
    static void addRows()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("lineBreak");
        for (const QString& kind : kinds()) {
            for (const auto& lineBreak : breaks())
                QTest::newRow(qPrintable(kind + QStringLiteral(", ") + QLatin1String(lineBreak.first)))
                    << kind << lineBreak.second;
        }
    }
    static bool logIn(const QString& kind)
    {
        return kind == QLatin1String("user") || kind == QLatin1String("password");
    }
    static QString argument(const QString& lineBreak, const QString& victim)
    {
        return QStringLiteral("x") + lineBreak + QStringLiteral("DELE ") + victim + lineBreak + QStringLiteral("NOOP ");
    }
    // Queues the command of that kind with the argument where a name (or the
    // user, or the password) goes; the log-in kinds need a connected engine.
    static int queue(QFtp& ftp, const QString& kind, const QString& arg, QIODevice* device)
    {
        if (kind == QLatin1String("cd"))
            return ftp.cd(arg);
        if (kind == QLatin1String("mkdir"))
            return ftp.mkdir(arg);
        if (kind == QLatin1String("rmdir"))
            return ftp.rmdir(arg);
        if (kind == QLatin1String("remove"))
            return ftp.remove(arg);
        if (kind == QLatin1String("rename from"))
            return ftp.rename(arg, QStringLiteral("plain.bin"));
        if (kind == QLatin1String("rename to"))
            return ftp.rename(QStringLiteral("plain.bin"), arg);
        if (kind == QLatin1String("get"))
            return ftp.get(arg, device);
        if (kind == QLatin1String("put"))
            return ftp.put(device, arg, true);
        if (kind == QLatin1String("append"))
            return ftp.put(device, arg, false);
        if (kind == QLatin1String("list"))
            return ftp.list(arg);
        if (kind == QLatin1String("raw"))
            return ftp.rawCommand(QStringLiteral("SIZE ") + arg);
        if (kind == QLatin1String("user"))
            return ftp.login(arg, QStringLiteral("x"));
        return ftp.login(QStringLiteral("anonymous"), arg);
    }
};

// The command of that kind, given a name that would split its line, fails
// as not sent; the conversation then goes on in step (a refused log-in is
// followed by one). `ftp` is connected, and logged in unless the kind is a
// log-in's.
inline void refusedAndInStep(
    QFtp& ftp, SignalLog& log, const QString& kind, const QString& lineBreak, const QString& victim)
{
    QBuffer device;
    device.setData(randomBytes(1000));
    QVERIFY(device.open(QIODevice::ReadWrite));
    const int id = SplittingArgument::queue(ftp, kind, SplittingArgument::argument(lineBreak, victim), &device);
    FTP_FAILS(log, id);
    QVERIFY2(ftp.errorString().endsWith(QLatin1String("Not sent: an argument holds a line break (CR or LF) or NUL")),
        qPrintable(ftp.errorString()));
    const int next = SplittingArgument::logIn(kind) ? ftp.login() : ftp.rawCommand(QStringLiteral("NOOP"));
    FTP_OK(ftp, log, next);
}

// Keeps data/com.qor.users.ini of this test program out of build/bin.
struct TestAppFolder
{
    TestAppFolder() { QFtp::setAppFolderForTesting(dir.path()); }
    ~TestAppFolder() { QFtp::setAppFolderForTesting(QString()); }
    QString iniPath() const { return dir.path() + QLatin1String("/data/com.qor.users.ini"); }
    QTemporaryDir dir;
};

#endif // FTPTESTUTIL_H
