// tools/qor_http_cli against tools/fake_webapi: the printed signals and the
// log file of a short session.

#include "FakeWebApi.h"
#include "HttpTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

// Runs the qor_http_cli program as a child process against the fake web API: each test writes a
// command script to its standard input, then checks the lines it prints, the log file it writes,
// and what the fake recorded.
class TestQorHttpCli : public QObject {
    Q_OBJECT
private slots:
    // Starts the fake on one loopback listener and writes the app ini that every run of the
    // program is pointed at with --app.
    void initTestCase();
    void session();
    void jobsAndDownloads();
    void secretsOfAnswersStayOutOfTheLog();
    void quitWhilePostsAreOut();
    void requestsWithoutLogInAreNamed();

private:
    // Runs one session of the program and returns its printed lines; the log file's text goes to
    // *log, and extra is appended to the command line.
    QStringList run(const QString& input, QString* log, const QStringList& extra = {});
    FakeWebApi m_fake;
    QTemporaryDir m_app;
};

void TestQorHttpCli::initTestCase()
{
    clearProxyEnvironment();
    // Port 0 leaves the choice of port to the system, so the ini takes the real address from
    // base("http") rather than a fixed number.
    QVERIFY2(m_fake.start({"http:127.0.0.1:0"}), qPrintable(m_fake.error()));
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")}}));
}

// Starts the program from the test binary's own folder, writes the whole script at once, and waits
// for it to end; stdout is read only after that, so lines come back in the order they were
// printed.
QStringList TestQorHttpCli::run(const QString& input, QString* log, const QStringList& extra)
{
    QProcess cli;
    const QString logPath = m_app.filePath("cli.log");
    // Removes the log of an earlier call; otherwise a session that writes no log would hand back
    // the previous session's text.
    QFile::remove(logPath);
    cli.start(QCoreApplication::applicationDirPath() + "/qor_http_cli",
              QStringList{"--app", m_app.path(), "--log", logPath} + extra);
    cli.write(input.toUtf8());
    // Closing the channel gives the program an end of input after the script's last command.
    cli.closeWriteChannel();
    // A program still running after 60 s is killed; its output so far is still returned, so the
    // test fails on what it printed rather than hanging.
    if (!cli.waitForFinished(60000))
        cli.kill();
    QFile f(logPath);
    // If the file cannot be opened, *log keeps the caller's value, which is empty for every caller
    // here.
    if (f.open(QIODevice::ReadOnly))
        *log = QString::fromUtf8(f.readAll());
    // SkipEmptyParts drops the empty piece after the final newline, so each entry is one printed
    // line.
    return QString::fromUtf8(cli.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// A logged-in session: the job list's query must carry the token from the login answer, and no
// secret value of the request may reach the log.
void TestQorHttpCli::session()
{
    // The login answer holds the token TKN-77; job/list answers with ret 10101, which the test
    // expects to see as sigAccountNotActLogOut 0 and no sigJobsRep; job/info answers ok.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/user/login",
                  {{"ret", 0}, {"data", QJsonObject{{"token", "TKN-77"}, {"username", "u"}, {"path", "/u"}}}}),
        jsonRoute("/api/web/v1/job/list", {{"ret", 10101}}),
        jsonRoute("/api/web/v1/job/info", {{"ret", 0}, {"data", "ok"}})}}});
    QString log;
    // The first wait gives the login answer time to arrive, because the job list's query is
    // checked for its token. The second lets both answers be printed before quit. x=a:b%3Ac checks
    // both the decoded and the encoded form of a value.
    const QStringList out = run("login u pw-secret-9 cid\nwait 1500\n"
                                "send 1001 GET page=1 x=a:b%3Ac sk=S9-sk ak=S10-ak key=KEY-11 sign=SIGN-12\n"
                                "send 1008 POST id=7\nwait 2500\nquit\n", &log);
    const QString all = out.join('\n');
    // MultilineOption makes ^ and $ match at each line of the joined output, not only at its ends.
    QVERIFY2(all.contains(QRegularExpression("^sigLoginRep \\S+ \\{\"data\":", QRegularExpression::MultilineOption)), qPrintable(all));
    QVERIFY2(out.contains("sigAccountNotActLogOut 0"), qPrintable(all));
    QVERIFY2(all.contains(QRegularExpression("^sigJobInfoRep \\S+ \\{\"data\":\"ok\",\"ret\":0\\}$",
                                             QRegularExpression::MultilineOption)), qPrintable(all));
    QVERIFY(!all.contains("sigJobsRep"));

    // value(0) on an empty record list gives an empty object, so a request that never arrived
    // fails the comparisons below instead of crashing.
    const QJsonObject list = m_fake.records("/api/web/v1/job/list").value(0).value("query").toObject();
    QCOMPARE(list.value("token").toString(), QString("TKN-77"));
    QCOMPARE(list.value("username").toString(), QString("u"));
    QCOMPARE(list.value("client_id").toString(), QString("cid"));
    QCOMPARE(list.value("page").toString(), QString("1"));

    // Log lines name the request by its API name and method, as in _API_USER_LOGIN -->post.
    QVERIFY2(log.contains("_API_USER_LOGIN -->post"), qPrintable(log));
    QVERIFY(log.contains("_API_JOB_LIST -->get"));
    // Every value of the request's URL under a name not known harmless is
    // logged by its length and kind.
    for (const char* value : {"pw-secret-9", "TKN-77", "S9-sk", "S10-ak", "KEY-11", "SIGN-12", "a%3Ab", "a:b"})
        QVERIFY2(!log.contains(value), qPrintable(QString(value) + " in\n" + log));
    // page is a harmless name, so its value stays readable in the logged URL, while every other
    // value checked above is gone.
    QVERIFY2(log.contains(QRegularExpression("_API_JOB_LIST -->get : \\S*job/list\\?\\S*page=1")), qPrintable(log));
}

// Extract, archive and check jobs and one download in a single session, each polled every 500 ms,
// with the reports read from the printed lines.
void TestQorHttpCli::jobsAndDownloads()
{
    // served is what the fake's /files/ route serves from; target is the folder the download
    // writes into.
    QTemporaryDir served;
    QTemporaryDir target;
    QFile f(served.filePath("a b.txt"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("served bytes\n");
    f.close();
    // A route with one response that is given to every request on that path.
    auto route = [](const char* path, const QJsonObject& answer) {
        return QJsonObject{{"path", path}, {"response", answer}};
    };
    // Each async start route has a matching list route polled for its status; the option values
    // are the fake's own, and /files/ serves files from the served folder.
    m_fake.setScript({{"routes", QJsonArray{
        route("/api/web/v1/file/async_extract", {{"job_start", QJsonObject{{"polls", 1}}}}),
        route("/api/web/v1/file/async_extract_list", {{"job_status", QJsonObject{}}}),
        route("/api/web/v1/file/async_archive_job_output", {{"job_start", QJsonObject{{"members", QJsonArray{"a", "b"}}}}}),
        route("/api/web/v1/file/async_archive_list", {{"job_status", QJsonObject{}}}),
        route("/api/web/v1/file/async_check", {{"job_start", QJsonObject{}}}),
        route("/api/web/v1/file/async_check_list", {{"job_status", QJsonObject{{"format", "list"}}}}),
        QJsonObject{{"prefix", "/files/"}, {"response", QJsonObject{{"file", QJsonObject{{"root", served.path()}}}}}}}}});
    // %1 is used twice, as setlogin's server and as the base of the download URL; --poll-ms 500
    // sets the polling interval used for the jobs.
    QString log;
    // Until every job and the download is reported: the two extract jobs
    // and the archive's two members succeed, the check and the download end.
    const QStringList out = run(QString("setlogin u pw T cid %1\nextract 2\narchive 1\ncheck 1\n"
                                        "download %1/files/a%20b.txt %2\nprinted \"bSuccess\":true 4\n"
                                        "printed sigFileAsyncCheckDoneRep 1\nprinted sigDownloadDoneRep 1\nquit\n")
                                    .arg(m_fake.base("http"), target.path()),
                                &log, {"--poll-ms", "500"});
    const QString all = out.join('\n');
    // Extract jobs 0 and 1; archive members a and b ({"n":0} each).
    QVERIFY2(all.count(QRegularExpression("\"bSuccess\":true,\"strPath\":\"/out/J\\d+\",\"userData\":\\{\"layer\":\"1\",\"n\":[01]\\}")) >= 4,
             qPrintable(all));
    QVERIFY(all.contains("\"n\":1}"));
    // Besides each success line, the extract and archive jobs end with one report each, printed
    // with a list.
    QVERIFY2(all.contains("sigFileAsyncExtractDoneRep ["), qPrintable(all));
    QVERIFY2(all.contains("sigFileAsyncArchiveDoneRep ["), qPrintable(all));
    // The check job reports back the userData {"n":0} it was started with.
    QVERIFY2(all.contains(QRegularExpression("sigFileAsyncCheckDoneRep \\{\"n\":0\\} \\{")), qPrintable(all));
    const QString path = target.path() + "/a b.txt";
    // The folder download reports empty bytes and then the full path; the path is escaped because
    // it contains a space and may contain characters special in a regex.
    QVERIFY2(all.contains(QRegularExpression("^sigDownloadDoneRep \\S+ \"\" \"" + QRegularExpression::escape(path) + "\"$",
                                             QRegularExpression::MultilineOption)), qPrintable(all));
    // Printed once, though the signal has a form without its last argument.
    QCOMPARE(all.count("sigDownloadDoneRep"), 1);
    // The file at "a b.txt" proves that %20 in the URL was decoded into the file name, and the
    // content is byte for byte what was served.
    QFile got(path);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), QByteArray("served bytes\n"));
}

// Nine ways a secret can sit in an answer, including escaped slashes, strings nested twice,
// arrays, objects and an HTTP reason phrase; none of them may appear in the log.
void TestQorHttpCli::secretsOfAnswersStayOutOfTheLog()
{
    // The forms a secret takes in answers, one answer each.
    struct Form {
        // The text that must appear nowhere in the log.
        const char* secret;
        // The fake's response that carries the secret.
        QJsonObject answer;
    };
    // A raw body is sent as written, so the backslash escapes in the strings below reach the
    // client unchanged.
    auto body = [](const char* text) { return QJsonObject{{"body", text}}; };
    const QList<Form> forms{
        {"PW-slash", body(R"({"ret":0,"data":{"url":"ftp:\/\/u:PW-slash@h.test\/p"}})")},
        {"PW-u002f", body(R"({"ret":0,"data":{"url":"ftp:\u002f\u002fu:PW-u002f@h.test"}})")},
        {"TK-deep", body(R"({"ret":0,"data":"{\"inner\":\"{\\\"token\\\":\\\"TK-deep\\\"}\"}"})")},
        {"PW-quote", body(R"({"ret":0,"data":"{\"password\":\"ab\\\"PW-quote\"}"})")},
        {"PW-quote2", body(R"({"ret":0,"password":"ab\"PW-quote2"})")},
        {"TK-array", body(R"({"ret":0,"data":{"token":["TK-array",1]}})")},
        {"PW-object", body(R"({"ret":0,"data":{"password":{"v":"PW-object"}}})")},
        {"TK-delims", body(R"({"ret":0,"data":{"delims":[";",":"],"token":"TK-delims"}})")},
        {"PW-reason", QJsonObject{{"status", 404}, {"reason", "password:PW-reason"}, {"body", "gone"}}},
    };
    // The route with prefix "/" catches every request, and its responses are given in turn: the
    // nth request gets the nth form.
    QJsonArray responses;
    for (const Form& form : forms)
        responses << form.answer;
    m_fake.setScript({{"routes", QJsonArray{QJsonObject{{"prefix", "/"}, {"responses", responses}}}}});
    // The nth send gets id=n and is followed by answers n+1; nine forms make nine sends.
    QString input = QString("setlogin u pw T cid %1\n").arg(m_fake.base("http"));
    for (int i = 0; i < forms.size(); ++i)
        input += QString("send 1008 POST id=%1\nanswers %2\n").arg(i).arg(i + 1);
    QString log;
    const QStringList out = run(input + "quit\n", &log);
    // Every form, including the 404 one, yields one sigJobInfoRep line; on failure both the output
    // and the log are shown.
    QVERIFY2(out.filter(QRegularExpression("^sigJobInfoRep ")).size() == forms.size(), qPrintable(out.join("\n") + "\n" + log));
    // Each answer has its line.
    QCOMPARE(log.count(QRegularExpression("_API_JOB_INFO -->response: ")), forms.size());
    // Each secret is searched for as plain text across the whole log.
    for (const Form& form : forms)
        QVERIFY2(!log.contains(form.secret), qPrintable(QString(form.secret) + " in\n" + log));
}

// The program quits while its POSTs' first tries are out (the server holds
// them, or cuts them and their retries run): it ends in order each time.
// Qt's HTTP thread ran on into the exit and now and then crashed there.
void TestQorHttpCli::quitWhilePostsAreOut()
{
    // job/info answers only after 20 s, well past every quit, and job/tags closes the connection
    // unanswered.
    m_fake.setScript({{"routes", QJsonArray{
        jsonRoute("/api/web/v1/job/info", {{"ret", 0}}, 20.0),
        QJsonObject{{"path", "/api/web/v1/job/tags"}, {"response", QJsonObject{{"close", true}}}}}}});
    // Four quit times, so the quit lands at different points of the held requests and of their
    // retries.
    for (int quitAfterMs : {600, 900, 1300, 2000}) {
        // The records are cleared on each pass, so every run starts from an empty record.
        m_fake.clearRecords();
        QProcess cli;
        // This test reads the exit status only; the log goes to its own file.
        cli.start(QCoreApplication::applicationDirPath() + "/qor_http_cli",
                  QStringList{"--app", m_app.path(), "--log", m_app.filePath("quit.log")});
        cli.write(QString("setlogin u pw T cid %1\nsend 1008 POST id=7\nsend 1009 POST id=8\nsend 1008 POST id=9\n"
                          "wait %2\nquit\n")
                      .arg(m_fake.base("http"))
                      .arg(quitAfterMs)
                      .toUtf8());
        cli.closeWriteChannel();
        // A program that hangs on its way out fails here rather than being killed.
        QVERIFY2(cli.waitForFinished(60000), "the program did not end");
        // Both a crash and a nonzero exit code fail; stderr is printed with the quit time.
        QVERIFY2(cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0,
                 qPrintable(QString("quit after %1 ms: %2").arg(quitAfterMs).arg(QString::fromUtf8(cli.readAllStandardError()))));
    }
}


// Requests sent before any log-in: two are held and then reported unanswered, two are dropped with
// a reason, and nothing reaches the server.
void TestQorHttpCli::requestsWithoutLogInAreNamed()
{
    // Nothing logged in: the client holds 1008 and 1001 until a log-in and
    // never sends 4008 or a log-out; each is named, none is left silent.
    QVERIFY(m_fake.waitUntilIdle());
    // Cleared after the fake is idle, so the empty check at the end covers this session only.
    m_fake.clearRecords();
    m_fake.setScript({{"routes", QJsonArray{jsonRoute("/api/web/v1/job/info", {{"ret", 0}})}}});
    QString log;
    // No login or setlogin is given, so every send happens without a log-in.
    const QStringList out = run("send 1008 POST\nsend 1001 GET\nsend 4008 GET\nsend 3003 POST\nwait 1500\nquit\n", &log);
    const QString all = out.join('\n');
    QStringList uids;
    // Each send prints "queued <uid>"; mid(7) cuts the seven characters of "queued " and leaves
    // the uid.
    for (const QString& line : out)
        if (line.startsWith("queued "))
            uids << line.mid(7);
    // Four sends give four uids, in the order they were sent: 1008, 1001, 4008, 3003.
    QCOMPARE(uids.size(), 4);
    for (int i : {0, 1}) {
        QVERIFY2(out.contains("waits for a log-in " + uids.at(i) + " (give login or setlogin first)"), qPrintable(all));
        QVERIFY2(out.contains("unanswered " + uids.at(i)), qPrintable(all));
        // The log line starts with the uid followed by "_" and says the request waits for a
        // log-in.
        QVERIFY2(log.contains(uids.at(i) + "_") && log.contains("-->waits for log-in"), qPrintable(log));
    }
    // 4008 and 3003 are dropped at once with a reason, so they are never counted as unanswered.
    for (int i : {2, 3}) {
        QVERIFY2(all.contains("dropped " + uids.at(i) + ": "), qPrintable(all));
        QVERIFY2(!all.contains("unanswered " + uids.at(i)), qPrintable(all));
    }
    // Waiting for idle first ensures that a late request would already be recorded.
    QVERIFY(m_fake.waitUntilIdle());
    QVERIFY(m_fake.records().isEmpty());

    // The usage names every command, setlogin and expire included.
    QProcess help;
    // -h prints the usage and exits.
    help.start(QCoreApplication::applicationDirPath() + "/qor_http_cli", {"-h"});
    QVERIFY(help.waitForFinished(30000));
    const QString usage = QString::fromUtf8(help.readAllStandardOutput());
    // This is a substring check, so "login" is also met by "setlogin".
    for (const char* command : {"login", "setlogin", "send", "abort", "reset", "expire", "extract", "download",
                                "answers", "printed", "quit"})
        QVERIFY2(usage.contains(command), qPrintable(usage));
}

// A test main without a GUI; the moc include supplies the class's meta-object.
QTEST_GUILESS_MAIN(TestQorHttpCli)
#include "tst_qor_http_cli.moc"
