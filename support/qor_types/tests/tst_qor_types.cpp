/*
 * Qt Test suite for the shared client services: INI reading, the per-user data root, the shared
 * network access manager and the named local channel, plus passing the record types through queued
 * signals. initTestCase runs first and leaves state every later test relies on: an INI file in
 * m_tmp and XDG_RUNTIME_DIR pointing at m_runtime, which child processes inherit. The getValue and
 * appLocalRootPath cases are table-driven; the channel cases drive qor_localserver through
 * QLocalSocket clients or the qor_localsend program found next to the test binary. The exit
 * behaviour of the manager is checked in a separate shared_manager_exit_probe process, because
 * ending the application object would end this test run too.
 */
#include "qor_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

// Slots run in declaration order, so sharedManagerLivesInMainThread asks for the manager before
// any other test does.
class TestQorTypes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void getValue_data();
    void getValue();
    void appLocalRootPath_data();
    void appLocalRootPath();
    void sharedManagerLivesInMainThread();
    void resetDeletesAndReplaces();
    void sharedManagerEndsWithTheApplication();
    void localServerSplitsLines();
    void localServerWithSender();
    void localServerReplacesStaleSocket();
    void localServerRefusesLiveName();
    void localServerDropsOverlongLine();
    void channelWithoutRuntimeVariable();
    void localServerStopsAndDrains();
    void metaTypesTravelQueued();

private:
    // Holds the INI file and the path of the INI that is never created; both are removed when the
    // suite ends.
    QTemporaryDir m_tmp;
    // Runtime folder for this run, so channel sockets never land in the user's real one.
    QTemporaryDir m_runtime;
    QString m_ini;
};

void TestQorTypes::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_runtime.isValid());
    // Keeps the channel's socket inside a folder of this test (the sender
    // started below inherits it).
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    // Restricts the folder to its owner, the access a per-user runtime folder is expected to have.
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    m_ini = m_tmp.filePath("qor_default.ini");
    QFile f(m_ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // One line per getValue row: a plain value, a UTF-8 value, a comma list the INI reader would
    // split, a key in a second group, and an empty value.
    f.write("[qor.general]\nlanguage=zh_CN\nname=\xe6\xb8\xb2\xe6\x9f\x93\n"
            "list=a,b,c\n[qor.web]\ncurrent-user=alice\nempty=\n");
    // The flush is checked before closing, so a short write fails here rather than later as a
    // wrong value.
    QVERIFY(f.flush());
    f.close();
}

void TestQorTypes::getValue_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("missingFile");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "qor.general/language" << false << "zh_CN";
    QTest::newRow("utf-8") << "qor.general/name" << false << QString::fromUtf8("\xe6\xb8\xb2\xe6\x9f\x93");
    // The INI reader splits "a,b,c" into three items; getValue must join them back into the
    // original text.
    QTest::newRow("comma kept") << "qor.general/list" << false << "a,b,c";
    QTest::newRow("other group") << "qor.web/current-user" << false << "alice";
    QTest::newRow("empty value") << "qor.web/empty" << false << "";
    QTest::newRow("missing key") << "qor.web/none" << false << "";
    QTest::newRow("missing group") << "nothing/language" << false << "";
    QTest::newRow("missing file") << "qor.general/language" << true << "";
}

void TestQorTypes::getValue()
{
    QFETCH(QString, key);
    QFETCH(bool, missingFile);
    QFETCH(QString, expected);
    // The absent path lies inside m_tmp and is never written, so it is certain to be missing.
    const QString path = missingFile ? m_tmp.filePath("absent.ini") : m_ini;
    const QString value = qor_types::getValue(key, path);
    QCOMPARE(value, expected);
    // Only rows that expect empty text may get a null string back.
    QVERIFY(!value.isNull() || expected.isEmpty());
}

void TestQorTypes::appLocalRootPath_data()
{
    QTest::addColumn<QString>("override");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("expected");
    QTest::newRow("override") << "/tmp/qor_root" << "" << "/tmp/qor_root";
    // Trailing separators are cleaned: "/tmp/qor_root//" comes back as "/tmp/qor_root".
    QTest::newRow("override trailing") << "/tmp/qor_root//" << "" << "/tmp/qor_root";
    QTest::newRow("override beats env") << "/tmp/a" << "/tmp/b" << "/tmp/a";
    // An empty override drops it, so the environment value wins, minus its trailing '/'.
    QTest::newRow("env trailing") << "" << "/tmp/env_root/" << "/tmp/env_root";
}

void TestQorTypes::appLocalRootPath()
{
    QFETCH(QString, override);
    QFETCH(QString, env);
    QFETCH(QString, expected);
    // The empty env column still sets the variable, but set to empty; in those rows the override
    // decides the result.
    qputenv("QOR_LOCAL_ROOT", env.toUtf8());
    qor_types::SetAppLocalRootPathForTest(override);
    QCOMPARE(qor_types::AppLocalRootPath(), expected);
    qor_types::SetAppLocalRootPathForTest(QString());
    qunsetenv("QOR_LOCAL_ROOT");
    // With both override and variable gone, the path depends on the machine's data location, so
    // only its form is checked.
    const QString fallback = qor_types::AppLocalRootPath();
    QVERIFY(!fallback.isEmpty());
    QVERIFY(!fallback.endsWith('/'));
}

void TestQorTypes::sharedManagerLivesInMainThread()
{
    NetworkAccManangerSingleC* holder = NetworkAccManangerSingleC::getInstance();
    QVERIFY(holder);
    // Two calls return one holder.
    QCOMPARE(holder, NetworkAccManangerSingleC::getInstance());

    // Asked first from a worker thread, it still lives in the main thread.
    QNetworkAccessManager* fromWorker = nullptr;
    // The lambda captures fromWorker by reference; reading it after wait() is ordered by the
    // thread's end.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        fromWorker = NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
    }));
    worker->start();
    QVERIFY(worker->wait(10000));
    QVERIFY(fromWorker);
    QCOMPARE(fromWorker->thread(), QCoreApplication::instance()->thread());
    // The main thread gets the same manager back, not a second one.
    QCOMPARE(holder->getNetworkAccessManager(), fromWorker);
}

void TestQorTypes::resetDeletesAndReplaces()
{
    NetworkAccManangerSingleC* holder = NetworkAccManangerSingleC::getInstance();
    QNetworkAccessManager* first = holder->getNetworkAccessManager();
    QSignalSpy destroyed(first, &QObject::destroyed);
    holder->resetNetworkAccessManager();
    // In its own thread the reset deletes at once, so destroyed has fired before any event loop
    // runs.
    QCOMPARE(destroyed.count(), 1);
    QNetworkAccessManager* second = holder->getNetworkAccessManager();
    QVERIFY(second);

    // From another thread the deletion waits for the main thread's loop.
    QSignalSpy destroyed2(second, &QObject::destroyed);
    // From the worker only the pointer is dropped; the deletion is posted to the main thread's
    // loop, which QTRY_COMPARE_WITH_TIMEOUT spins.
    std::unique_ptr<QThread> worker(QThread::create([&] { holder->resetNetworkAccessManager(); }));
    worker->start();
    QVERIFY(worker->wait(10000));
    QTRY_COMPARE_WITH_TIMEOUT(destroyed2.count(), 1, 10000);
    QVERIFY(holder->getNetworkAccessManager());
    holder->resetNetworkAccessManager();   // twice in a row is harmless
    // The first call deletes the manager made at 463; this one finds none to delete.
    holder->resetNetworkAccessManager();
}

// A program that ends while a request of the shared manager is on its way
// (qor_http_cli quit while a POST's first try was out): Qt's HTTP thread
// ran on into the exit and now and then crashed in OpenSSL's cleanup. It
// ends with the application object now.
void TestQorTypes::sharedManagerEndsWithTheApplication()
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Proxy variables are removed so the POST goes straight to the probe's local server; through a
    // proxy the server would never see a connection, and the probe would return 2.
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QString::fromLatin1(name));
    probe.setProcessEnvironment(environment);
    probe.start(QCoreApplication::applicationDirPath() + "/shared_manager_exit_probe", QStringList());
    // 90 s covers the probe's own 60 s give-up timer plus its wait of up to 10 s for the thread
    // list.
    QVERIFY(probe.waitForFinished(90000));
    const QString threads = QString::fromUtf8(probe.readAllStandardOutput());
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    // Exit code 1 means the HTTP thread outlived the application object; the probe's thread list
    // goes into the failure message.
    QVERIFY2(probe.exitCode() == 0, qPrintable("threads left at the exit:\n" + threads));
}

void TestQorTypes::localServerSplitsLines()
{
    qor_localserver server;
    QCOMPARE(server.initial("qor_split"), 0);
    QSignalSpy spy(&server, &qor_localserver::sigGetMsgFromClient);

    QLocalSocket client;
    // The default installation tag is the one the server itself used, so both ends meet.
    client.connectToServer(qor_localserver::socketPath("qor_split"));
    QVERIFY(client.waitForConnected(30000));
    // Two documents in one write, a third split over two writes, a blank
    // line, and a line that is not JSON.
    client.write("{\"type\":0,\"data\":{\"name\":\"a.max\"}}\n[1,2]\n{\"type\"");
    QVERIFY(client.waitForBytesWritten(30000));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
    // ":1}" completes the third document (its "\r" is JSON whitespace); the blank line adds no
    // signal, so the count goes from 2 to 4, the fourth being the null document of "not json".
    client.write(":1}\r\n\nnot json\n");
    QVERIFY(client.waitForBytesWritten(30000));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 4, 10000);

    QCOMPARE(spy.at(0).at(0).value<QJsonDocument>().object().value("data").toObject().value("name").toString(),
             QString("a.max"));
    QVERIFY(spy.at(1).at(0).value<QJsonDocument>().isArray());
    QCOMPARE(spy.at(2).at(0).value<QJsonDocument>().object().value("type").toInt(), 1);
    QVERIFY(spy.at(3).at(0).value<QJsonDocument>().isNull());
}

void TestQorTypes::localServerWithSender()
{
    qor_localserver server;
    QCOMPARE(server.initial("qor_sender"), 0);
    QSignalSpy spy(&server, &qor_localserver::sigGetMsgFromClient);

    QProcess sender;
    // Each JSON argument is sent as one line, so two arguments give two signals.
    sender.start(QCoreApplication::applicationDirPath() + "/qor_localsend",
                 {"--name", "qor_sender", "{\"type\": 0, \"data\": {\"src\": \"/tmp/x y\"}}", "{\"type\":3}"});
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 20000);
    // The sender may already have exited by the time both signals have arrived.
    if (sender.state() != QProcess::NotRunning)
        QVERIFY(sender.waitForFinished(20000));
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sender.exitCode(), 0);
    QCOMPARE(spy.at(0).at(0).value<QJsonDocument>().object().value("data").toObject().value("src").toString(),
             QString("/tmp/x y"));

    // Bad JSON never reaches the channel; no server gives its own code.
    QProcess bad;
    bad.start(QCoreApplication::applicationDirPath() + "/qor_localsend", {"--name", "qor_sender", "{oops"});
    QVERIFY(bad.waitForFinished(20000));
    QCOMPARE(bad.exitCode(), 1);
    QProcess none;
    none.start(QCoreApplication::applicationDirPath() + "/qor_localsend", {"--name", "qor_nobody", "{}"});
    QVERIFY(none.waitForFinished(20000));
    QCOMPARE(none.exitCode(), 2);
    // The count is still 2, so neither failed run put anything on the channel.
    QCOMPARE(spy.count(), 2);
}

void TestQorTypes::localServerReplacesStaleSocket()
{
    // A listening socket whose server is gone leaves its file behind.
    const QString path = qor_localserver::socketPath("qor_stale");
    {
        QLocalServer old;
        // Same access option as a per-user channel, so the file matches what a real earlier server
        // would leave.
        old.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(old.listen(path));
    }
    QFile stale(path);
    if (!stale.exists()) {
        // QLocalServer removed it on close: make a dead socket file by hand.
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
    }
    qor_localserver server;
    // initial() must remove the dead file and listen in its place rather than report the name as
    // taken.
    QCOMPARE(server.initial("qor_stale"), 0);
    QSignalSpy spy(&server, &qor_localserver::sigGetMsgFromClient);
    QLocalSocket client;
    client.connectToServer(path);
    QVERIFY(client.waitForConnected(30000));
    client.write("{}\n");
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
}

void TestQorTypes::localServerRefusesLiveName()
{
    qor_localserver first;
    QCOMPARE(first.initial("qor_live"), 0);
    qor_localserver second;
    // -1 while the first server lives; the second must not take over or delete its socket file.
    QCOMPARE(second.initial("qor_live"), -1);

    // The first one still serves.
    QSignalSpy spy(&first, &qor_localserver::sigGetMsgFromClient);
    QLocalSocket client;
    client.connectToServer(qor_localserver::socketPath("qor_live"));
    QVERIFY(client.waitForConnected(30000));
    client.write("{\"a\":1}\n");
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
}

void TestQorTypes::localServerDropsOverlongLine()
{
    qor_localserver server;
    QCOMPARE(server.initial("qor_long"), 0);
    QSignalSpy spy(&server, &qor_localserver::sigGetMsgFromClient);
    QLocalSocket client;
    client.connectToServer(qor_localserver::socketPath("qor_long"));
    QVERIFY(client.waitForConnected(30000));
    QSignalSpy gone(&client, &QLocalSocket::disconnected);
    // 20 chunks of 1 MiB with no newline exceed kMaxLine (16 MiB), so the server drops the
    // connection after about 16 chunks and the loop stops early.
    const QByteArray chunk(1024 * 1024, 'x');
    for (int i = 0; i < 20 && client.state() == QLocalSocket::ConnectedState; ++i) {
        client.write(chunk);
        // The result is not checked: once the server stops reading, a write may stall or fail.
        client.waitForBytesWritten(2000);
        // Server and client share this thread, so the server reads only while events are processed
        // here.
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY_WITH_TIMEOUT(gone.count() >= 1 || client.state() != QLocalSocket::ConnectedState, 20000);
    // No signal for the partial line that was cut off.
    QCOMPARE(spy.count(), 0);

    // Other clients are still served.
    QLocalSocket next;
    next.connectToServer(qor_localserver::socketPath("qor_long"));
    QVERIFY(next.waitForConnected(30000));
    next.write("{\"ok\":true}\n");
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
}

namespace {
QStringList runtimeWarnings;
// While installed it keeps only messages that mention the variable; every other message is
// dropped.
void keepRuntimeWarnings(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (text.contains("XDG_RUNTIME_DIR"))
        runtimeWarnings << text;
}
}  // namespace

// Run as cron runs it, without XDG_RUNTIME_DIR: the channel works, and
// neither end prints Qt's warning about the variable.
void TestQorTypes::channelWithoutRuntimeVariable()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    // The guard restores the handler and the variable on every way out, failed checks included, so
    // later tests see the runtime folder again.
    const auto restore = qScopeGuard([&runtime] {
        qInstallMessageHandler(nullptr);
        qputenv("XDG_RUNTIME_DIR", runtime);
    });
    runtimeWarnings.clear();
    qInstallMessageHandler(keepRuntimeWarnings);
    // The tag of this test's own folder keeps the name apart from others'.
    qor_localserver server;
    QCOMPARE(server.initial("qor_noruntime"), 0);
    QSignalSpy spy(&server, &qor_localserver::sigGetMsgFromClient);
    const QString path = qor_localserver::socketPath("qor_noruntime");
    // With the variable gone the socket must not stay in the test's runtime folder.
    QVERIFY2(!path.startsWith(QString::fromUtf8(runtime)), qPrintable(path));

    QProcess sender;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The sender runs without the variable too, so both ends have to compute the same path without
    // it.
    env.remove("XDG_RUNTIME_DIR");
    sender.setProcessEnvironment(env);
    sender.start(QCoreApplication::applicationDirPath() + "/qor_localsend", {"--name", "qor_noruntime", "{\"a\":1}"});
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
    if (sender.state() != QProcess::NotRunning)
        QVERIFY(sender.waitForFinished(20000));
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sender.exitCode(), 0);
    const QByteArray said = sender.readAllStandardError();
    // The sender's stderr must be empty, so it printed no warning either.
    QVERIFY2(said.isEmpty(), said.constData());
    QVERIFY2(runtimeWarnings.isEmpty(), qPrintable(runtimeWarnings.join('\n')));
}

// A server about to end takes no request and leaves it unread: what the
// system queued for it before the stop is read (each line emitted before
// the call returns); after it a connect is refused, and a connection that
// stayed silent past the wait has its later write refused.
void TestQorTypes::localServerStopsAndDrains()
{
    qor_localserver server;
    QCOMPARE(server.initial("qor_drain"), 0);
    QSignalSpy spy(&server, &qor_localserver::sigGetMsgFromClient);
    const QString path = qor_localserver::socketPath("qor_drain");
    // No event loop runs here: the server has not accepted them.
    QLocalSocket queued;
    queued.connectToServer(path);
    QVERIFY(queued.waitForConnected(30000));
    queued.write("{\"n\":1}\n{\"n\":2}\n");
    QVERIFY(queued.waitForBytesWritten(30000));
    // The writer leaves before the stop; its two lines must still be emitted.
    queued.disconnectFromServer();
    QLocalSocket silent;
    silent.connectToServer(path);
    QVERIFY(silent.waitForConnected(30000));

    // Returns only after the queued lines are emitted; the silent connection is given up after 300
    // ms.
    server.stopAndDrain(300);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).value<QJsonDocument>().object().value("n").toInt(), 2);
    QVERIFY(!QFile::exists(path));
    QLocalSocket late;
    late.connectToServer(path);
    QVERIFY(!late.waitForConnected(5000));
    silent.write("{\"n\":3}\n");
    QVERIFY(!silent.waitForBytesWritten(5000));
    // The count is still 2, so nothing arrived after the stop.
    QCOMPARE(spy.count(), 2);
}

// Signals that carry the records by value, so each emit has to copy them through the registered
// meta types.
class Relay : public QObject {
    Q_OBJECT
signals:
    void scene(qor_scene_types::IntranetScene s);
    void login(qor_general_types::AuthSet::LoginInfo info);
};

void TestQorTypes::metaTypesTravelQueued()
{
    qor_types::registerMetaTypes();
    qor_types::registerMetaTypes();
    // Types are found by their qualified names and as lists.
    QVERIFY(QMetaType::type("qor_scene_types::IntranetScene") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("QList<qor_general_types::WebInfo>") != QMetaType::UnknownType);

    Relay relay;
    QThread thread;
    // A class of its own: its virtual table is built here, so that the
    // ThreadSanitizer run (testing/tsan) sees the blocking calls delivered.
    struct Receiver : QObject {
    } receiver;
    // Receiver lives in the other thread, so the lambdas run there.
    receiver.moveToThread(&thread);
    thread.start();
    qor_scene_types::IntranetScene got;
    QString password;
    // A blocking queued connection makes emit wait until the slot has run in the other thread, so
    // got and password are set once each emit returns.
    connect(&relay, &Relay::scene, &receiver, [&](qor_scene_types::IntranetScene s) { got = s; },
            Qt::BlockingQueuedConnection);
    connect(&relay, &Relay::login, &receiver,
            [&](qor_general_types::AuthSet::LoginInfo i) { password = i.password; },
            Qt::BlockingQueuedConnection);
    qor_scene_types::IntranetScene s;
    s.sceneId = "s1";
    s.status = 16;
    emit relay.scene(s);
    qor_general_types::AuthSet::LoginInfo info;
    info.password = "pw";
    emit relay.login(info);
    thread.quit();
    QVERIFY(thread.wait(10000));
    QCOMPARE(got.sceneId, QString("s1"));
    QCOMPARE(got.status, 16);
    // The speed default "-" was never set by the test; it arriving shows the whole struct is
    // copied.
    QCOMPARE(got.speed, QString("-"));
    QCOMPARE(password, QString("pw"));
}

// Supplies the application object whose thread the manager tests compare against.
QTEST_MAIN(TestQorTypes)
#include "tst_qor_types.moc"
