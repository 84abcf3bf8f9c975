// The background upload program as the desktop client sees it: started as
// a process from an application folder of its own, fed over the local
// channel by qor_localsend, watched by its log, ret.json and the transfer
// server (brov_server over UDT on loopback). The desktop client is a copy of
// sleep(1) under the client's program name in the installation.
//
// Other copies of this test (other build folders on the same machine) and
// other tests see the same process list and UDP ports: each run watches for
// a client name of its own and its server takes a port the system picks.

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../singletransfer_names.h"
#include "loopback_block.h"

namespace {

const QString kBin = QStringLiteral(QOR_BINARY_DIR "/bin");

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// An installed program folder: the program, the handler plug-in, the client
// settings; log/ and ret.json appear beside them.
struct AppFolder {
    QTemporaryDir root;
    QString app;

    AppFolder()
    {
        app = root.filePath(QStringLiteral("app"));
        QDir().mkpath(app + QStringLiteral("/data"));
        QFile::copy(kBin + QStringLiteral("/qor_singletransfer"), app + QStringLiteral("/qor_singletransfer"));
        QFile::link(kBin + QStringLiteral("/libbrov_2_0_0.so"), app + QStringLiteral("/libbrov_2_0_0.so"));
        QFile::copy(kBin + QStringLiteral("/brov_c.log4cpp.properties"), app + QStringLiteral("/brov_c.log4cpp.properties"));
        setIni(QStringLiteral("127.0.0.1"), QStringLiteral("u1"));
    }
    void setIni(const QString& server, const QString& user)
    {
        QSettings ini(app + QStringLiteral("/data/qor_default.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("qor.web/current-server"), server);
        ini.setValue(QStringLiteral("qor.web/current-user"), user);
        ini.sync();
    }
    QString program() const { return app + QStringLiteral("/qor_singletransfer"); }
    QString retJson() const { return app + QStringLiteral("/ret.json"); }
    QString log() const { return QString::fromUtf8(readAll(app + QStringLiteral("/log/retUpload.log"))); }
    QString retJsonText() const { return QString::fromUtf8(readAll(retJson())); }

    QString journal() const { return app + QStringLiteral("/ret.json.journal"); }

    // [[src, dest, name], ...] of ret.json with its journal's changes, as
    // the next start reads them (after an end, ret.json holds them all).
    QList<QStringList> pending() const
    {
        QList<QStringList> out;
        const auto entry = [](const QJsonObject& o) {
            return QStringList{o.value(QStringLiteral("src")).toString(), o.value(QStringLiteral("dest")).toString(),
                               o.value(QStringLiteral("name")).toString()};
        };
        const QJsonArray files = QJsonDocument::fromJson(readAll(retJson())).object().value(QStringLiteral("files")).toArray();
        for (const QJsonValue& v : files)
            out << entry(v.toObject());
        for (const QByteArray& line : readAll(journal()).split('\n')) {
            const QJsonObject change = QJsonDocument::fromJson(line).object();
            if (change.contains(QStringLiteral("add")) && !out.contains(entry(change.value(QStringLiteral("add")).toObject())))
                out << entry(change.value(QStringLiteral("add")).toObject());
            else if (change.contains(QStringLiteral("remove")))
                out.removeAll(entry(change.value(QStringLiteral("remove")).toObject()));
        }
        return out;
    }
};

}  // namespace

class TestSingleTransfer : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;   // private runtime folder: the channel
    QProcessEnvironment m_env;
    std::unique_ptr<QProcess> m_client;
    QList<QProcess*> m_programs;
    QByteArray m_stderr;

    // This run's client name.
    static QString clientName() { return QStringLiteral("qor_render_farm_%1").arg(QCoreApplication::applicationPid()); }

    // The desktop client stand-in: sleep(1) copied under `name` into the
    // installation, where the program looks for its client.
    static QString clientCopy(const AppFolder& folder, const QString& name = clientName())
    {
        const QString path = folder.app + QLatin1Char('/') + name;
        if (!QFile::exists(path))
            QFile::copy(QStringLiteral("/bin/sleep"), path);
        return path;
    }
    void startClient(const AppFolder& folder, const QString& name = clientName())
    {
        const QString path = clientCopy(folder, name);
        m_client = std::make_unique<QProcess>();
        m_client->start(path, {QStringLiteral("600")});
        QVERIFY(m_client->waitForStarted());
    }
    void stopClient()
    {
        if (!m_client)
            return;
        m_client->kill();
        m_client->waitForFinished();   // reaped: no zombie under the client's name
        m_client.reset();
    }

    QProcess* startProgram(const AppFolder& folder, const QStringList& args = {QStringLiteral("PMCLIENT")},
                           const QProcessEnvironment& env = QProcessEnvironment())
    {
        auto* p = new QProcess(this);
        p->setProcessEnvironment(env.isEmpty() ? m_env : env);
        p->start(folder.program(), args);
        p->waitForStarted();
        m_programs << p;
        return p;
    }
    // Waits (bounded) for a program to end; keeps its standard error.
    bool finished(QProcess* p, int ms = 60000)
    {
        const bool done = p->waitForFinished(ms);
        m_stderr = p->readAllStandardError();
        return done;
    }
    bool started(const AppFolder& folder)
    {
        QElapsedTimer t;
        t.start();
        while (!folder.log().contains(QStringLiteral("[Start]")) && t.elapsed() < 30000)
            QThread::msleep(20);
        return folder.log().contains(QStringLiteral("[Start]"));
    }

    // As the desktop client of `folder`'s installation sends.
    int send(const AppFolder& folder, const QString& json, const QString& asUser = QString())
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        const QString sender = kBin + QStringLiteral("/qor_localsend");
        const QStringList args{QStringLiteral("--installation"), folder.app, json};
        if (asUser.isEmpty())
            p.start(sender, args);
        else
            p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), asUser, QStringLiteral("--"), sender} + args);
        p.waitForFinished(30000);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    static QString upload(const QString& src, const QString& name)
    {
        return QString::fromUtf8(QJsonDocument(QJsonObject{
            {QStringLiteral("type"), 0},
            {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("src"), src}}}})
                                     .toJson(QJsonDocument::Compact));
    }

    // brov_server on a port the system picks at `address`, storing below
    // `mount`; programs started afterwards use that port.
    std::unique_ptr<QProcess> startServer(const QString& address, const QString& mount,
                                          const QStringList& extra = {})
    {
        auto server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::MergedChannels);
        server->start(kBin + QStringLiteral("/brov_server"),
                      QStringList{QStringLiteral("--address"), address, QStringLiteral("--port"), QStringLiteral("0"),
                                  QStringLiteral("--mount"), mount, QStringLiteral("--app"), QStringLiteral("PM:pm")}
                          + extra);
        while (!server->canReadLine() && server->waitForReadyRead(60000)) {
        }
        // "listening ADDRESS PORT"
        const QList<QByteArray> words = server->readLine().trimmed().split(' ');
        if (words.size() != 3 || words[0] != "listening" || words[2].toUInt() == 0)
            return nullptr;
        m_env.insert(QStringLiteral("QOR_TRANSFER_PORT_FOR_TEST"), QString::fromLatin1(words[2]));
        return server;
    }
    // The bytes a process has written so far (its write calls, any file or
    // pipe); -1 when they cannot be read.
    static qint64 writtenBytes(const QProcess* p)
    {
        const QByteArray io = readAll(QStringLiteral("/proc/%1/io").arg(p->processId()));
        for (const QByteArray& line : io.split('\n')) {
            if (line.startsWith("wchar:"))
                return line.mid(6).trimmed().toLongLong();
        }
        return -1;
    }
    static QString findStored(const QString& mount, const QString& name)
    {
        QDirIterator it(mount, {name}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }
    static QByteArray randomBytes(qint64 size)
    {
        QByteArray bytes(int(size), Qt::Uninitialized);
        QRandomGenerator gen(7);
        gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), int(size / 4));
        return bytes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        m_env.insert(QStringLiteral("QOR_TRANSFER_HOST_PATTERN_FOR_TEST"), QStringLiteral("%1"));
        m_env.insert(QStringLiteral("QOR_CLIENT_PROGRAM_FOR_TEST"), clientName());
    }
    void cleanup()
    {
        m_env.remove(QStringLiteral("QOR_TRANSFER_PORT_FOR_TEST"));
        stopClient();
        for (QProcess* p : m_programs) {
            p->kill();
            p->waitForFinished();
        }
        qDeleteAll(m_programs);
        m_programs.clear();
    }

    // Without the test overrides the program watches the desktop client's
    // own name and the servers' own port.
    void shippedNames()
    {
        QVERIFY(!qEnvironmentVariableIsSet("QOR_CLIENT_PROGRAM_FOR_TEST"));
        QVERIFY(!qEnvironmentVariableIsSet("QOR_TRANSFER_PORT_FOR_TEST"));
        QCOMPARE(singletransfer::clientProgram(), QStringLiteral("qor_render_farm"));
        QCOMPARE(singletransfer::transferPort(), QStringLiteral("9001"));
    }

    // What the program does not take prints the usage and ends with 2
    // before the lock: a mistyped start never keeps the real one out.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("why");
        const QByteArray operand = "qor_singletransfer: takes the one argument PMCLIENT";
        QTest::newRow("no argument") << QStringList{} << operand;
        QTest::newRow("two arguments") << QStringList{QStringLiteral("PMCLIENT"), QStringLiteral("x")} << operand;
        QTest::newRow("other letter case") << QStringList{QStringLiteral("pmclient")} << operand;
        QTest::newRow("a negative number") << QStringList{QStringLiteral("-5")} << operand;
        QTest::newRow("the key after --") << QStringList{QStringLiteral("--"), QStringLiteral("PMCLIENT")} << operand;
        const QByteArray option = "qor_singletransfer: unknown option -";
        QTest::newRow("-help") << QStringList{QStringLiteral("-help")} << option;
        QTest::newRow("-?") << QStringList{QStringLiteral("-?")} << option;
        QTest::newRow("--no-such-option") << QStringList{QStringLiteral("--no-such-option")} << option;
        QTest::newRow("an option after the key") << QStringList{QStringLiteral("PMCLIENT"), QStringLiteral("-x")} << option;
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, why);
        // A client runs: a start that went on would stay up.
        AppFolder folder;
        startClient(folder);
        const QStringList before = QDir(folder.app).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QProcess* p = startProgram(folder, args);
        QVERIFY(finished(p, 30000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 2);
        QVERIFY2(m_stderr.startsWith(why) && m_stderr.contains("usage: qor_singletransfer PMCLIENT"),
                 m_stderr.constData());
        // No lock file, no log.
        QCOMPARE(QDir(folder.app).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }

    // A request nobody can take ends the sender with 2 and why, naming the
    // channel's place: nothing listens, or a killed program left its socket.
    void senderSaysWhyNoProgramTakesIt()
    {
        AppFolder folder;
        auto sendOne = [&](QByteArray& said) {
            QProcess p;
            p.setProcessEnvironment(m_env);
            p.start(kBin + QStringLiteral("/qor_localsend"),
                    QStringList{QStringLiteral("--installation"), folder.app, upload(folder.app, QStringLiteral("x"))});
            p.waitForFinished(30000);
            said = p.readAllStandardError();
            return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        };
        QByteArray said;
        QCOMPARE(sendOne(said), 2);
        const QByteArray nobody = "qor_localsend: no program listens on channel PMCLIENT (";
        QVERIFY2(said.startsWith(nobody) && said.endsWith(")\n"), said.constData());
        const QByteArray path = said.mid(nobody.size(), said.size() - nobody.size() - 2);

        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QCOMPARE(sendOne(said), 2);
        QVERIFY2(said.startsWith("qor_localsend: the program on channel PMCLIENT takes no request now"),
                 said.constData());
        QFile::remove(QString::fromUtf8(path));
    }

    // One copy per user and installation, whatever the environment: a copy
    // started from another session (another runtime folder and TMPDIR) ends
    // at once too.
    void secondCopyEndsAtOnce_data()
    {
        QTest::addColumn<bool>("otherSession");
        QTest::newRow("same session") << false;
        QTest::newRow("another runtime folder and TMPDIR") << true;
    }
    void secondCopyEndsAtOnce()
    {
        QFETCH(bool, otherSession);
        QTemporaryDir session;
        QVERIFY(session.isValid());
        QFile::setPermissions(session.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = m_env;
        if (otherSession) {
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), session.path());
            env.insert(QStringLiteral("TMPDIR"), session.path());
        }
        AppFolder folder;
        startClient(folder);
        QProcess* one = startProgram(folder);
        QVERIFY(started(folder));
        QProcess* two = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY2(finished(two, 30000), "the second copy stays up");
        QCOMPARE(two->exitStatus(), QProcess::NormalExit);
        QCOMPARE(two->exitCode(), 0);
        QCOMPARE(folder.log().count(QStringLiteral("[Start]")), 1);
        QCOMPARE(one->state(), QProcess::Running);
    }

    // A lock that cannot be made (here a lock file of another user at its
    // name) keeps no copy out: the program says so and fails.
    void lockThatCannotBeMadeIsSaid()
    {
        AppFolder folder;
        startClient(folder);
        const QString lock = folder.app + QStringLiteral("/.%1-%2.lock")
                                              .arg(QString::fromLatin1(singletransfer::kInstanceLock))
                                              .arg(::getuid());
        QFile planted(lock);
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.close();
        QCOMPARE(::chown(QFile::encodeName(lock).constData(), ::getuid() + 1234, ::getgid()), 0);
        QProcess* p = startProgram(folder);
        QVERIFY(finished(p, 30000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 1);
        QVERIFY2(m_stderr.contains("cannot make the lock file") && m_stderr.contains("another user"),
                 m_stderr.constData());
        QVERIFY(!folder.log().contains(QStringLiteral("[Start]")));
    }

    void endsWithoutClient()
    {
        // A client under another letter case is not the client.
        AppFolder folder;
        startClient(folder, clientName().toUpper());
        QProcess* p = startProgram(folder);
        QVERIFY(finished(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(QFile::exists(folder.retJson()));
        QCOMPARE(QFileInfo(folder.retJson()).size(), 0);
        QVERIFY(folder.log().contains(QStringLiteral("[Start]")));
    }

    // The client's end is seen as it happens, not at the watchdog's next
    // check (here an hour away): with two copies of the client, the program
    // ends once both have ended, and saves what was pending.
    void clientEndIsSeenAtOnce()
    {
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QOR_SINGLETRANSFER_WATCHDOG_MS_FOR_TEST"), QStringLiteral("3600000"));
        AppFolder folder;
        startClient(folder);
        QProcess other;
        other.start(clientCopy(folder), {QStringLiteral("600")});
        QVERIFY(other.waitForStarted());
        QProcess* p = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data/w"), QStringLiteral("w.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("w.max")), 30000);

        other.kill();
        QVERIFY(other.waitForFinished());
        QVERIFY(!finished(p, 1000)); // one copy of the client still runs
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        const QList<QStringList> expected{{QStringLiteral("/data/w"), QStringLiteral("/u1"), QStringLiteral("w.max")}};
        QCOMPARE(folder.pending(), expected);
        QVERIFY2(folder.log().contains(QStringLiteral("[Quit] client gone")), qPrintable(folder.log()));
    }

    // TERM (a logout), HUP and INT end the program as the client's end
    // does: the uploads it has taken are saved.
    void signalsSaveAndEnd_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("TERM") << int(SIGTERM);
        QTest::newRow("HUP") << int(SIGHUP);
        QTest::newRow("INT") << int(SIGINT);
    }
    void signalsSaveAndEnd()
    {
        QFETCH(int, signal);
        // No transfer server: nothing finishes.
        AppFolder folder;
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QList<QStringList> expected;
        for (const QString& name : {QStringLiteral("f1.bin"), QStringLiteral("f2.bin"), QStringLiteral("f3.bin")}) {
            QCOMPARE(send(folder, upload(QStringLiteral("/data/s"), name)), 0);
            expected << QStringList{QStringLiteral("/data/s"), QStringLiteral("/u1"), name};
        }
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("f3.bin")), 30000);
        QCOMPARE(::kill(pid_t(p->processId()), signal), 0);
        QVERIFY(finished(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(folder.pending(), expected);
        QCOMPARE(m_client->state(), QProcess::Running);
    }

    void messagesFromTheChannel()
    {
        AppFolder folder;
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));

        QCOMPARE(send(folder, QStringLiteral("[1,2]")), 0);
        QCOMPARE(send(folder, QStringLiteral("{\"type\":1,\"data\":{\"name\":\"t1.txt\",\"src\":\"/nowhere\"}}")), 0);
        // A secret in a request stays out of the log.
        QCOMPARE(send(folder, QStringLiteral("{\"type\":2,\"data\":{\"token\":\"TK-single\",\"url\":\"ftp:\\/\\/u:PW-single@h\"}}")), 0);
        QCOMPARE(send(folder, QStringLiteral("{\"data\":{\"name\":\"plain.txt\",\"src\":\"/nowhere\"}}")), 0);
        if (getuid() == 0) {
            // Another user cannot reach the channel.
            QVERIFY(send(folder, upload(QStringLiteral("/nowhere"), QStringLiteral("intruder.txt")), QStringLiteral("nobody"))
                    != 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("plain.txt")), 30000);
        QVERIFY(folder.log().contains(QStringLiteral("\"type\":1")));
        QVERIFY(folder.log().contains(QStringLiteral("\"type\":2")));
        QVERIFY2(!folder.log().contains(QStringLiteral("-single")), qPrintable(folder.log()));

        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(m_stderr.contains("json value is invalid"));
        // Only the message without "type" became an upload.
        const QList<QStringList> expected{{QStringLiteral("/nowhere"), QStringLiteral("/u1"), QStringLiteral("plain.txt")}};
        QCOMPARE(folder.pending(), expected);
        QVERIFY(!folder.log().contains(QStringLiteral("intruder")));
    }

    void pendingUploadsSurviveRestarts()
    {
        // No transfer server: nothing finishes.
        AppFolder folder;
        const QString a = upload(QStringLiteral("/data/a"), QStringLiteral("a.max"));
        const QString b = upload(QStringLiteral("/data/b"), QStringLiteral("b.max"));
        const QList<QStringList> expected{{QStringLiteral("/data/a"), QStringLiteral("/u1"), QStringLiteral("a.max")},
                                          {QStringLiteral("/data/b"), QStringLiteral("/u1"), QStringLiteral("b.max")}};

        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, a), 0);
        QCOMPARE(send(folder, b), 0);
        QCOMPARE(send(folder, a), 0);   // a repeat adds no second entry
        // Each request is "asks to upload" then, once kept, "upload of".
        QTRY_COMPARE_WITH_TIMEOUT(folder.log().count(QStringLiteral("upload of a.max")), 2, 30000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(folder.pending(), expected);
        QVERIFY(folder.retJsonText().contains(QStringLiteral("\n    ")));   // indented

        // The next start queues them again, with their saved targets.
        folder.setIni(QStringLiteral("127.0.0.1"), QStringLiteral("someone-else"));
        startClient(folder);
        p = startProgram(folder);
        QVERIFY(started(folder));
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(folder.pending(), expected);
    }

    // The quit comes while a saved list is still being queued (held after
    // ten entries, as a list too long to load in time): the program ends at
    // once, and the entries not yet queued are saved again in their order,
    // with the requests that came meanwhile and without repeats.
    void quitInterruptsTheLoadOfALongList()
    {
        AppFolder folder;
        QList<QStringList> expected;
        QJsonArray saved;
        auto entry = [](int i) {
            return QJsonObject{{QStringLiteral("src"), QStringLiteral("/saved/%1").arg(i)},
                {QStringLiteral("dest"), QStringLiteral("/u1")},
                {QStringLiteral("name"), QStringLiteral("f%1.max").arg(i)}};
        };
        for (int i = 0; i < 40; ++i) {
            saved.append(entry(i));
            expected << QStringList{
                QStringLiteral("/saved/%1").arg(i), QStringLiteral("/u1"), QStringLiteral("f%1.max").arg(i)};
            if (i == 19)
                saved.append(entry(5)); // a repeat among the entries queued before the quit
        }
        saved.append(entry(25)); // and one among those left
        QVERIFY(writeFile(folder.retJson(), QJsonDocument(QJsonObject{{QStringLiteral("files"), saved}}).toJson()));
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QOR_SINGLETRANSFER_HOLD_LOAD_FOR_TEST"), QStringLiteral("10"));

        startClient(folder);
        QProcess* p = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/saved/30"), QStringLiteral("f30.max"))), 0); // not yet queued
        QCOMPARE(send(folder, upload(QStringLiteral("/data/new"), QStringLiteral("new.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("new.max")), 30000);
        stopClient();
        QVERIFY2(finished(p), "the quit waited for the load");
        QCOMPARE(p->exitCode(), 0);
        // Ten of the forty saved uploads (each once) were handed to the client.
        QVERIFY2(folder.log().contains(QStringLiteral("[Pending] 10 of 40 queued")), qPrintable(folder.log()));
        expected << QStringList{QStringLiteral("/data/new"), QStringLiteral("/u1"), QStringLiteral("new.max")};
        QCOMPARE(folder.pending(), expected);
    }

    // The quit comes while the saved list is still being parsed (held until
    // the quit, as a list too long to parse in time): the program ends
    // without waiting for it; the list stays as it was, or, when uploads
    // came meanwhile, they are saved after its entries, without repeats.
    void quitDuringTheParseOfASavedList_data()
    {
        QTest::addColumn<bool>("whole");    // else cut in half: it is kept aside
        QTest::addColumn<bool>("uploads");  // requests came before the quit
        QTest::newRow("nothing came") << true << false;
        QTest::newRow("uploads came") << true << true;
        QTest::newRow("uploads came, an unreadable list") << false << true;
        QTest::newRow("nothing came, an unreadable list") << false << false;
    }
    void quitDuringTheParseOfASavedList()
    {
        QFETCH(bool, whole);
        QFETCH(bool, uploads);
        AppFolder folder;
        QJsonArray saved;
        QList<QStringList> expected;
        for (int i = 0; i < 3; ++i) {
            saved.append(QJsonObject{{QStringLiteral("src"), QStringLiteral("/saved/%1").arg(i)},
                {QStringLiteral("dest"), QStringLiteral("/u1")}, {QStringLiteral("name"), QStringLiteral("s%1.max").arg(i)}});
            if (whole)
                expected << QStringList{QStringLiteral("/saved/%1").arg(i), QStringLiteral("/u1"), QStringLiteral("s%1.max").arg(i)};
        }
        QByteArray list = QJsonDocument(QJsonObject{{QStringLiteral("files"), saved}}).toJson();
        if (!whole)
            list = list.left(list.size() / 2);
        QVERIFY(writeFile(folder.retJson(), list));
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QOR_SINGLETRANSFER_HOLD_PARSE_FOR_TEST"), QStringLiteral("1"));

        startClient(folder);
        QProcess* p = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY(started(folder));
        if (uploads) {
            QCOMPARE(send(folder, upload(QStringLiteral("/data/new"), QStringLiteral("new.max"))), 0);
            QCOMPARE(send(folder, upload(QStringLiteral("/saved/1"), QStringLiteral("s1.max"))), 0); // one of the saved
            // Received; they are taken (and said so) once the list is in.
            QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("asks to upload s1.max")), 30000);
            expected << QStringList{QStringLiteral("/data/new"), QStringLiteral("/u1"), QStringLiteral("new.max")};
            if (!whole)
                expected << QStringList{QStringLiteral("/saved/1"), QStringLiteral("/u1"), QStringLiteral("s1.max")};
        }
        stopClient();
        QVERIFY2(finished(p), "the quit waited for the parse");
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(!folder.log().contains(QStringLiteral("[Pending] 0 of")));
        const QStringList kept =
            QDir(folder.app).entryList({QStringLiteral("ret.json.unreadable-*")}, QDir::Files | QDir::Hidden);
        if (!uploads) {
            // Nothing to add: not even an unreadable list is touched.
            QCOMPARE(readAll(folder.retJson()), list);
            QVERIFY(kept.isEmpty());
            QVERIFY2(folder.log().contains(QStringLiteral("[Pending] the saved list is left as it was")),
                qPrintable(folder.log()));
            return;
        }
        QCOMPARE(folder.pending(), expected);
        if (!whole) {
            QCOMPARE(kept.size(), 1);
            QCOMPARE(readAll(folder.app + QLatin1Char('/') + kept.first()), list);
        }
    }

    void failedSaveKeepsThePreviousList()
    {
        AppFolder folder;
        const QByteArray previous = "{\n    \"files\": [\n    ]\n}\n";
        QVERIFY(writeFile(folder.retJson(), previous));
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QOR_SINGLETRANSFER_FAIL_SAVE_FOR_TEST"), QStringLiteral("1"));

        startClient(folder);
        QProcess* p = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data/c"), QStringLiteral("c.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("c.max")), 30000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(readAll(folder.retJson()), previous);
        // The loss is in the program's log, written before the process ends.
        QVERIFY2(folder.log().contains(QStringLiteral("pending uploads are lost")), qPrintable(folder.log()));
        const QStringList leftovers = QDir(folder.app).entryList({QStringLiteral("ret.json*")}, QDir::Files | QDir::Hidden);
        QCOMPARE(leftovers, QStringList{QStringLiteral("ret.json")});
    }

    // A saved list that cannot be read is kept aside under a name of its
    // own, never overwritten; the program starts with an empty list and saves
    // what comes during its run.
    void unreadableListIsKeptAside_data()
    {
        const QByteArray whole = QJsonDocument(QJsonObject{{QStringLiteral("files"),
            QJsonArray{QJsonObject{{QStringLiteral("src"), QStringLiteral("/data/ö")},
                {QStringLiteral("dest"), QStringLiteral("/u1")}, {QStringLiteral("name"), QStringLiteral("a.max")}}}}})
                                     .toJson();
        QByteArray badByte = whole;
        badByte[badByte.indexOf("/data/") + 6] = char(0xff); // the first byte of "ö"
        QTest::addColumn<QByteArray>("saved");
        QTest::addColumn<bool>("sameSecond"); // names of earlier kept lists take every name of this moment
        QTest::newRow("cut in half") << whole.left(whole.size() / 2) << false;
        QTest::newRow("one bad UTF-8 byte") << badByte << false;
        QTest::newRow("files not a list")
            << QByteArray("{\"files\": {\"src\": \"/data\", \"name\": \"a.max\"}}") << false;
        QTest::newRow("not an object") << QByteArray("[{\"src\": \"/data\", \"name\": \"a.max\"}]") << false;
        QTest::newRow("earlier kept lists of the same moment") << whole.left(whole.size() / 2) << true;
    }
    void unreadableListIsKeptAside()
    {
        QFETCH(QByteArray, saved);
        QFETCH(bool, sameSecond);
        AppFolder folder;
        QVERIFY(writeFile(folder.retJson(), saved));
        const QString prefix = QStringLiteral("ret.json.unreadable-");
        QStringList earlier;
        if (sameSecond) {
            // The program starts within these two minutes.
            const QDateTime now = QDateTime::currentDateTime();
            for (int s = -2; s < 120; ++s) {
                earlier << prefix + now.addSecs(s).toString(QStringLiteral("yyyyMMdd-HHmmss"));
                QVERIFY(writeFile(folder.app + QLatin1Char('/') + earlier.last(), "earlier"));
            }
        }

        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data/c"), QStringLiteral("c.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("c.max")), 30000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);

        QStringList kept = QDir(folder.app).entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
        for (const QString& name : earlier) {
            QVERIFY2(kept.removeOne(name), qPrintable(name));
            QCOMPARE(readAll(folder.app + QLatin1Char('/') + name), QByteArray("earlier"));
        }
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readAll(folder.app + QLatin1Char('/') + kept.first()), saved);
        QVERIFY2(m_stderr.contains(kept.first().toUtf8()), m_stderr.constData());
        const QList<QStringList> expected{{QStringLiteral("/data/c"), QStringLiteral("/u1"), QStringLiteral("c.max")}};
        QCOMPARE(folder.pending(), expected);
    }

    void uploadsReachTheServer()
    {
        QTemporaryDir mount, src;
        auto server = startServer(QStringLiteral("127.0.0.1"), mount.path());
        QVERIFY(server);
        const QByteArray body = randomBytes(3 * 1024 * 1024);
        QVERIFY(writeFile(src.filePath(QStringLiteral("scene.json")), body));

        AppFolder folder;
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(src.path(), QStringLiteral("scene.json"))), 0);
        // Its folder's name holds a secret pair, which no line shows.
        QCOMPARE(send(folder, upload(src.filePath(QStringLiteral("token=PW-gone")), QStringLiteral("missing.json"))), 0);

        const QString finishLine = QStringLiteral("finish: %1/scene.json").arg(src.path());
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(finishLine), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("failed: ")), 120000);
        const QString stored = findStored(mount.path(), QStringLiteral("scene.json"));
        QVERIFY2(stored.contains(QStringLiteral("/u1/")), qPrintable(stored));
        QCOMPARE(readAll(stored), body);

        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(folder.log().count(QStringLiteral("failed: ")), 1);
        // The user reads why beside it.
        const QRegularExpression why(
            QStringLiteral("\\[Reason\\] missing\\.json: \\S"));
        QVERIFY2(folder.log().contains(why), qPrintable(folder.log()));
        QVERIFY2(!folder.log().contains(QStringLiteral("PW-gone")), qPrintable(folder.log()));
        // A source that is gone is not kept for the next start.
        QCOMPARE(folder.pending(), QList<QStringList>());
    }

    // The machine goes down (kill -9 of the program and its client) after
    // an upload was taken: the next start sends it, once, and a crash after
    // it is done sends it no more.
    void takenUploadSurvivesAKill_data()
    {
        QTest::addColumn<int>("killAfterMs");   // after the request was answered
        QTest::newRow("as it is answered") << 0;
        QTest::newRow("10 s after it was answered") << 10000;
    }
    void takenUploadSurvivesAKill()
    {
        QFETCH(int, killAfterMs);
        QTemporaryDir mount, src;
        const QByteArray body = randomBytes(256 * 1024);
        QVERIFY(writeFile(src.filePath(QStringLiteral("kept.bin")), body));
        const QList<QStringList> expected{{src.path(), QStringLiteral("/u1"), QStringLiteral("kept.bin")}};
        AppFolder folder;
        auto killAll = [&](QProcess* p) {
            QCOMPARE(::kill(pid_t(p->processId()), SIGKILL), 0);
            QVERIFY(finished(p));
            QCOMPARE(p->exitStatus(), QProcess::CrashExit);
            stopClient();
        };

        // No server yet: the upload cannot be sent.
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(src.path(), QStringLiteral("kept.bin"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("upload of kept.bin")), 30000);
        QTest::qWait(killAfterMs);
        killAll(p);
        QCOMPARE(folder.pending(), expected);

        auto server = startServer(QStringLiteral("127.0.0.1"), mount.path());
        QVERIFY(server);
        const QString finishLine = QStringLiteral("finish: %1/kept.bin").arg(src.path());
        startClient(folder);
        p = startProgram(folder);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(finishLine), 120000);
        QCOMPARE(readAll(findStored(mount.path(), QStringLiteral("kept.bin"))), body);
        // Done: no longer listed, even if the machine goes down now.
        QTRY_COMPARE_WITH_TIMEOUT(folder.pending(), QList<QStringList>(), 30000);
        killAll(p);

        startClient(folder);
        p = startProgram(folder);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().count(QStringLiteral("[Start]")) == 3, 30000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(folder.log().count(finishLine), 1);
        QCOMPARE(folder.log().count(QStringLiteral("[Pending] 1 of 1 queued")), 1);
        QCOMPARE(folder.pending(), QList<QStringList>());
        server->kill();
        server->waitForFinished();
    }

    // An upload whose source file is gone, asked for now or saved by an
    // earlier run, fails once and is dropped with a log line: no later start
    // tries it again.
    void goneSourceIsDropped_data()
    {
        QTest::addColumn<bool>("saved");      // else asked for over the channel
        QTest::addColumn<QString>("folder");  // the source's folder, below the temporary one
        QTest::addColumn<QString>("why");
        const QString gone = QStringLiteral("the source file is gone");
        const QString file = QStringLiteral("a part of its path is a file, not a folder");
        QTest::newRow("asked for") << false << QString() << gone;
        QTest::newRow("asked for, its folder gone") << false << QStringLiteral("gone") << gone;
        QTest::newRow("asked for, its folder a file") << false << QStringLiteral("here.bin") << file;
        QTest::newRow("saved by an earlier run") << true << QString() << gone;
        QTest::newRow("saved by an earlier run, its folder gone") << true << QStringLiteral("gone") << gone;
        QTest::newRow("saved by an earlier run, its folder a file") << true << QStringLiteral("here.bin") << file;
    }
    void goneSourceIsDropped()
    {
        QFETCH(bool, saved);
        QFETCH(QString, folder);
        QFETCH(QString, why);
        QTemporaryDir mount, src;
        auto server = startServer(QStringLiteral("127.0.0.1"), mount.path());
        QVERIFY(server);
        QVERIFY(writeFile(src.filePath(QStringLiteral("here.bin")), randomBytes(64 * 1024)));
        const QString source = folder.isEmpty() ? src.path() : src.filePath(folder);
        AppFolder app;
        if (saved) {
            const QJsonArray files{
                QJsonObject{{QStringLiteral("src"), source}, {QStringLiteral("dest"), QStringLiteral("/u1")},
                            {QStringLiteral("name"), QStringLiteral("missing.bin")}},
                QJsonObject{{QStringLiteral("src"), src.path()}, {QStringLiteral("dest"), QStringLiteral("/u1")},
                            {QStringLiteral("name"), QStringLiteral("here.bin")}}};
            QVERIFY(writeFile(app.retJson(), QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson()));
        }
        startClient(app);
        QProcess* p = startProgram(app);
        QVERIFY(started(app));
        if (!saved) {
            QCOMPARE(send(app, upload(source, QStringLiteral("missing.bin"))), 0);
            QCOMPARE(send(app, upload(src.path(), QStringLiteral("here.bin"))), 0);
        }
        const QString dropped = QStringLiteral("[Drop] %1/missing.bin: %2").arg(source, why);
        QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(dropped), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(app.log().contains(QStringLiteral("finish: %1/here.bin").arg(src.path())), 120000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(app.pending(), QList<QStringList>());
    }

    // Two installations of one user, each with its server and account: each
    // program ends with its own client (the other's still runs), and each
    // client reaches its own program's channel, so an upload lands on its
    // own server under its own account, also after the other has ended.
    void twoInstallationsOfOneUser()
    {
        QTemporaryDir mountA, mountB, src;
        // One port for both (the programs reach one), at addresses of the
        // test's own: the port A took is free at B's whatever else runs.
        const QString hostA = LoopbackBlock::address(1);
        const QString hostB = LoopbackBlock::address(2);
        QVERIFY(!hostA.isEmpty());
        auto serverA = startServer(hostA, mountA.path());
        QVERIFY(serverA);
        auto serverB = startServer(hostB, mountB.path(),
                                   {QStringLiteral("--port"), m_env.value(QStringLiteral("QOR_TRANSFER_PORT_FOR_TEST"))});
        QVERIFY(serverB);
        QVERIFY(writeFile(src.filePath(QStringLiteral("b.bin")), randomBytes(64 * 1024)));
        AppFolder a, b;
        a.setIni(hostA, QStringLiteral("u1"));
        b.setIni(hostB, QStringLiteral("ub"));
        startClient(a);
        QProcess clientB;
        clientB.start(clientCopy(b), {QStringLiteral("600")});
        QVERIFY(clientB.waitForStarted());
        const auto endClientB = qScopeGuard([&clientB] {
            clientB.kill();
            clientB.waitForFinished();
        });
        QProcess* programA = startProgram(a);
        QProcess* programB = startProgram(b);
        QVERIFY(started(a) && started(b));

        stopClient();
        QVERIFY2(finished(programA), "the program waits for another installation's client");
        QCOMPARE(programA->exitCode(), 0);
        QCOMPARE(programB->state(), QProcess::Running);

        QCOMPARE(send(b, upload(src.path(), QStringLiteral("b.bin"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(b.log().contains(QStringLiteral("finish: %1/b.bin").arg(src.path())), 120000);
        const QString stored = findStored(mountB.path(), QStringLiteral("b.bin"));
        QVERIFY2(stored.contains(QStringLiteral("/ub/")), qPrintable(stored));
        QVERIFY(findStored(mountA.path(), QStringLiteral("b.bin")).isEmpty());
        QVERIFY(!a.log().contains(QStringLiteral("b.bin")));
    }

    // The program stays only for the client of its own user and
    // installation: once that one ends, it ends too, whatever other
    // processes of the client's name still run.
    void waitsForItsOwnClientOnly_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("another installation's client") << "installation";
        QTest::newRow("another user's client in this installation") << "user";
    }
    void waitsForItsOwnClientOnly()
    {
        QFETCH(QString, other);
        const uint nobody = 65534;
        if (other == QLatin1String("user") && (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()))
            QSKIP("needs root and setpriv to start a client as another user");
        AppFolder folder, elsewhere;
        startClient(folder);
        QProcess stranger;
        if (other == QLatin1String("installation")) {
            stranger.start(clientCopy(elsewhere), {QStringLiteral("600")});
        } else {
            // The installation is reachable for that user.
            for (const QString& path : {folder.root.path(), folder.app})
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                        | QFile::ReadOther | QFile::ExeOther));
            stranger.start(QStandardPaths::findExecutable("setpriv"),
                           {QStringLiteral("--reuid=%1").arg(nobody), QStringLiteral("--regid=%1").arg(nobody),
                            QStringLiteral("--clear-groups"), QStringLiteral("--"),
                            folder.app + QLatin1Char('/') + clientName(), QStringLiteral("600")});
        }
        QVERIFY(stranger.waitForStarted());
        const auto endStranger = qScopeGuard([&stranger] {
            stranger.kill();
            stranger.waitForFinished();
        });
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data/o"), QStringLiteral("o.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("o.max")), 30000);
        stopClient();
        QVERIFY2(finished(p), "the program waits for a client not its own");
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(stranger.state(), QProcess::Running);
        const QList<QStringList> expected{{QStringLiteral("/data/o"), QStringLiteral("/u1"), QStringLiteral("o.max")}};
        QCOMPARE(folder.pending(), expected);
    }

    void regionChangeTakesTheNextUpload()
    {
        QTemporaryDir mount, src;
        auto server = startServer(QStringLiteral("127.0.0.2"), mount.path());
        QVERIFY(server);
        QVERIFY(writeFile(src.filePath(QStringLiteral("first.bin")), randomBytes(64 * 1024)));
        QVERIFY(writeFile(src.filePath(QStringLiteral("second.bin")), randomBytes(64 * 1024)));

        AppFolder folder;
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(src.path(), QStringLiteral("first.bin"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("first.bin")), 30000);
        folder.setIni(QStringLiteral("127.0.0.2"), QStringLiteral("u1"));
        QCOMPARE(send(folder, upload(src.path(), QStringLiteral("second.bin"))), 0);

        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("finish: %1/second.bin").arg(src.path())), 120000);
        QVERIFY(findStored(mount.path(), QStringLiteral("first.bin")).isEmpty());
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
    }

    // The transfer server stops while an upload moves and is back 20 s
    // later on the same storage: one outage, which costs the upload one of
    // its two tries however many starts fail meanwhile, so the file is
    // delivered in this run, not left for the desktop client's next start.
    void serverAwayMidUploadDelivers()
    {
        QTemporaryDir mount, src;
        // 4 MB/s: the upload is under way for seconds.
        const QStringList capped{QStringLiteral("--max-bandwidth"), QStringLiteral("4000000")};
        auto server = startServer(QStringLiteral("127.0.0.1"), mount.path(), capped);
        QVERIFY(server);
        const QString port = m_env.value(QStringLiteral("QOR_TRANSFER_PORT_FOR_TEST"));
        const QByteArray body = randomBytes(24 * 1024 * 1024);
        QVERIFY(writeFile(src.filePath(QStringLiteral("away.bin")), body));

        AppFolder folder;
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(src.path(), QStringLiteral("away.bin"))), 0);
        // Bytes have reached the server's partial file.
        const auto arrived = [&] {
            QDirIterator it(mount.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            qint64 most = 0;
            while (it.hasNext())
                most = qMax(most, QFileInfo(it.next()).size());
            return most;
        };
        QTRY_VERIFY_WITH_TIMEOUT(arrived() > 2 * 1024 * 1024, 120000);
        server->terminate(); // it closes its connections: the upload is cut
        QVERIFY(server->waitForFinished(30000));
        QTest::qWait(20000); // away
        QVERIFY(!folder.log().contains(QStringLiteral("failed: ")));
        server = startServer(QStringLiteral("127.0.0.1"), mount.path(), capped + QStringList{QStringLiteral("--port"), port});
        QVERIFY(server);

        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("finish: %1/away.bin").arg(src.path())), 180000);
        QVERIFY2(!folder.log().contains(QStringLiteral("failed: ")), qPrintable(folder.log()));
        QCOMPARE(readAll(findStored(mount.path(), QStringLiteral("away.bin"))), body);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(folder.pending(), QList<QStringList>());
    }

    // A request sent while the program ends, its client gone, is taken (in
    // ret.json, the sender told 0) or refused (the sender told so): never
    // taken by the channel and left unread. The end is held where a long
    // list holds it: before the channel stops (the request waits in the
    // system's queue) and while ret.json is written.
    void requestDuringTheEnd_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("taken");
        QTest::newRow("the end has begun, the channel unread") << "channel" << true;
        QTest::newRow("ret.json being written") << "save" << false;
    }
    void requestDuringTheEnd()
    {
        QFETCH(QString, stage);
        QFETCH(bool, taken);
        AppFolder folder;
        const QString hold = folder.root.filePath(QStringLiteral("hold"));
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QOR_SINGLETRANSFER_HOLD_QUIT_FOR_TEST"), stage + QLatin1Char(':') + hold);
        startClient(folder);
        QProcess* p = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data/a"), QStringLiteral("a.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("upload of a.max")), 30000);
        stopClient();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(hold), 30000);
        const int sent = send(folder, upload(QStringLiteral("/data/late"), QStringLiteral("late.max")));
        QVERIFY(QFile::remove(hold));
        QVERIFY(finished(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QList<QStringList> expected{{QStringLiteral("/data/a"), QStringLiteral("/u1"), QStringLiteral("a.max")}};
        if (taken)
            expected << QStringList{QStringLiteral("/data/late"), QStringLiteral("/u1"), QStringLiteral("late.max")};
        QCOMPARE(folder.pending(), expected);
        QCOMPARE(sent == 0, taken);
        QCOMPARE(folder.log().contains(QStringLiteral("upload of late.max")), taken);
        QVERIFY(!QFile::exists(folder.journal()));
    }

    // Each request costs the lines that note it, not a rewrite of the whole
    // saved list: a burst of 20 with 10,000 saved writes far less than one
    // list. The list is written whole once, at the end.
    void requestsCostTheirOwnLines()
    {
        constexpr int kSaved = 10000;
        AppFolder folder;
        QJsonArray saved;
        for (int i = 0; i < kSaved; ++i)
            saved.append(QJsonObject{{QStringLiteral("src"), QStringLiteral("/scenes/job%1").arg(i / 100)},
                {QStringLiteral("dest"), QStringLiteral("/u1")},
                {QStringLiteral("name"), QStringLiteral("result_%1.json").arg(i)}});
        const QByteArray list = QJsonDocument(QJsonObject{{QStringLiteral("files"), saved}}).toJson();
        QVERIFY(writeFile(folder.retJson(), list));

        startClient(folder);
        QProcess* p = startProgram(folder);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("[Pending] %1 of %1 queued").arg(kSaved)), 300000);
        const qint64 before = writtenBytes(p);
        QStringList burst{QStringLiteral("--installation"), folder.app};
        for (int i = 0; i < 20; ++i)
            burst << upload(QStringLiteral("/data/burst"), QStringLiteral("r%1.max").arg(i));
        QProcess sender;
        sender.setProcessEnvironment(m_env);
        sender.start(kBin + QStringLiteral("/qor_localsend"), burst);
        QVERIFY(sender.waitForFinished(30000));
        QCOMPARE(sender.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(folder.log().count(QStringLiteral("upload of r")), 20, 60000);
        const qint64 written = writtenBytes(p) - before;
        QVERIFY2(before >= 0 && written < list.size() / 2,
                 qPrintable(QStringLiteral("%1 bytes written for 20 requests, the list is %2").arg(written).arg(list.size())));
        QCOMPARE(readAll(folder.retJson()), list);   // not written yet

        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        const QList<QStringList> pending = folder.pending();
        QCOMPARE(pending.size(), kSaved + 20);
        QCOMPARE(pending.last(), (QStringList{QStringLiteral("/data/burst"), QStringLiteral("/u1"), QStringLiteral("r19.max")}));
        QVERIFY(!QFile::exists(folder.journal()));
    }

    // The journal as a crash leaves it: a last line cut short (never said
    // taken) is cut off, lines ret.json already holds (a crash between a
    // fold and the journal's emptying) change nothing, and a journal with a
    // line that is no change is kept aside, its other lines taken. Either
    // way the next end writes the whole list to ret.json, the journal gone.
    void journalLeftByACrash_data()
    {
        const auto line = [](const char* change, const char* name) {
            return QJsonDocument(QJsonObject{{QLatin1String(change),
                                              QJsonObject{{QStringLiteral("dest"), QStringLiteral("/u1")},
                                                          {QStringLiteral("name"), QLatin1String(name)},
                                                          {QStringLiteral("src"), QStringLiteral("/data")}}}})
                       .toJson(QJsonDocument::Compact)
                + '\n';
        };
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QStringList>("expected");   // names, before the run's own request
        QTest::addColumn<bool>("keptAside");
        const QByteArray cut = line("add", "x.max");
        QTest::newRow("last line cut short") << QStringList{"a.max"} << line("add", "b.max") + cut.left(cut.size() / 2)
                                             << QStringList{"a.max", "b.max"} << false;
        QTest::newRow("lines ret.json holds already")
            << QStringList{"b.max"} << line("add", "b.max") + line("remove", "a.max") << QStringList{"b.max"} << false;
        QTest::newRow("a line that is no change")
            << QStringList{"a.max"} << line("add", "b.max") + "{\"add\":\n" + line("remove", "a.max")
            << QStringList{"b.max"} << true;
        QTest::newRow("a journal without ret.json") << QStringList{} << line("add", "b.max") << QStringList{"b.max"}
                                                    << false;
    }
    void journalLeftByACrash()
    {
        QFETCH(QStringList, saved);
        QFETCH(QByteArray, journal);
        QFETCH(QStringList, expected);
        QFETCH(bool, keptAside);
        AppFolder folder;
        QJsonArray files;
        for (const QString& name : saved)
            files.append(QJsonObject{{QStringLiteral("src"), QStringLiteral("/data")},
                                     {QStringLiteral("dest"), QStringLiteral("/u1")}, {QStringLiteral("name"), name}});
        if (!saved.isEmpty())
            QVERIFY(writeFile(folder.retJson(), QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson()));
        QVERIFY(writeFile(folder.journal(), journal));

        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data"), QStringLiteral("c.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("upload of c.max")), 30000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitCode(), 0);
        QList<QStringList> pending;
        for (const QString& name : expected + QStringList{QStringLiteral("c.max")})
            pending << QStringList{QStringLiteral("/data"), QStringLiteral("/u1"), name};
        QVERIFY(!QFile::exists(folder.journal()));
        QCOMPARE(folder.pending(), pending);
        const QStringList kept =
            QDir(folder.app).entryList({QStringLiteral("ret.json.journal.unreadable-*")}, QDir::Files | QDir::Hidden);
        QCOMPARE(kept.size(), keptAside ? 1 : 0);
        if (keptAside)
            QCOMPARE(readAll(folder.app + QLatin1Char('/') + kept.first()), journal);
    }

    // A new copy started for the next client while the last one is still
    // ending (slower than it should be) never ends without a word: past its
    // first wait it says why in the log and on standard error, waits on,
    // and serves once the old copy has gone.
    void newCopyWaitsForASlowEnd()
    {
        AppFolder folder;
        const QString hold = folder.root.filePath(QStringLiteral("hold"));
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QOR_SINGLETRANSFER_HOLD_QUIT_FOR_TEST"), QStringLiteral("save:") + hold);
        startClient(folder);
        QProcess* old = startProgram(folder, {QStringLiteral("PMCLIENT")}, env);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(QStringLiteral("/data/a"), QStringLiteral("a.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("upload of a.max")), 30000);
        stopClient();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(hold), 30000);

        startClient(folder);
        QProcess* fresh = startProgram(folder);
        const QString waiting = QStringLiteral("[Wait] the copy that is ending still holds the lock after 10 s");
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(waiting), 60000);
        QCOMPARE(fresh->state(), QProcess::Running);
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += fresh->readAllStandardError()).contains(waiting.toUtf8()), 30000);
        QVERIFY(QFile::remove(hold));
        QVERIFY(finished(old));
        QCOMPARE(old->exitCode(), 0);

        QTRY_COMPARE_WITH_TIMEOUT(folder.log().count(QStringLiteral("[Start]")), 2, 60000);
        QCOMPARE(send(folder, upload(QStringLiteral("/data/b"), QStringLiteral("b.max"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(folder.log().contains(QStringLiteral("upload of b.max")), 30000);
        stopClient();
        QVERIFY(finished(fresh));
        QCOMPARE(fresh->exitCode(), 0);
        const QList<QStringList> expected{{QStringLiteral("/data/a"), QStringLiteral("/u1"), QStringLiteral("a.max")},
                                          {QStringLiteral("/data/b"), QStringLiteral("/u1"), QStringLiteral("b.max")}};
        QCOMPARE(folder.pending(), expected);
    }

    void clientEndsWhileUploading()
    {
        QTemporaryDir mount, src;
        auto server = startServer(QStringLiteral("127.0.0.1"), mount.path());
        QVERIFY(server);
        QVERIFY(writeFile(src.filePath(QStringLiteral("big.bin")), randomBytes(128 * 1024 * 1024)));

        AppFolder folder;
        startClient(folder);
        QProcess* p = startProgram(folder);
        QVERIFY(started(folder));
        QCOMPARE(send(folder, upload(src.path(), QStringLiteral("big.bin"))), 0);
        // Bytes have reached the server's partial file.
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(mount.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()
                                     && [&] {
                                            QDirIterator it(mount.path(), QDir::Files | QDir::Hidden,
                                                            QDirIterator::Subdirectories);
                                            while (it.hasNext())
                                                if (QFileInfo(it.next()).size() > 0)
                                                    return true;
                                            return false;
                                        }(),
                                 120000);
        stopClient();
        QVERIFY(finished(p));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        for (const char* crash : {"QThread: Destroyed", "terminate called", "Aborted", "Segmentation", "ASSERT"})
            QVERIFY2(!m_stderr.contains(crash), m_stderr.constData());
        // Unless it finished in the meantime, the upload is kept for the next start.
        const QList<QStringList> expected{{src.path(), QStringLiteral("/u1"), QStringLiteral("big.bin")}};
        if (!folder.log().contains(QStringLiteral("finish: ")))
            QCOMPARE(folder.pending(), expected);
    }
};

QTEST_GUILESS_MAIN(TestSingleTransfer)
#include "tst_singletransfer.moc"
