// qor_http_cli --app DIR [--log FILE] [--poll-ms N]
//
// Drives a qor_http from commands on standard input, one per line:
//   login USER PASSWORD [CLIENTID]   log-in request 3001 (server: qor.web/server)
//   setlogin USER PASSWORD TOKEN CLIENTID SERVER
//                                    logged in at once, with these data (no request)
//   send [-t normal|unique|throttled] ID GET|POST [NAME=VALUE...]
//   abort UID
//   reset                            deletes the shared network access manager
//   expire SECONDS                   the expiry tick every second (0: off); nothing expires
//   extract N | archive N | check N  start N server-side jobs (user data {"n": i})
//   download URL [DIR]               without DIR: into memory
//   wait MS
//   answers N                        wait until N answers were printed (at most 60 s)
//   printed TEXT N                   wait until TEXT was printed N times (at most 60 s)
//   quit                             (also at the end of the input)
// Prints "queued UID" for each request and one line per signal of qor_http:
// a request the client holds until a log-in, sent while neither login nor
// setlogin was given, also gets "waits for a log-in UID"; one the client
// never sends (ID 4008, a log-out before any log-in) "dropped UID: why";
// at quit each request still without an answer "unanswered UID".
// The lines:
// the name, then each argument: a request description as its unique id,
// everything else as compact JSON. Log lines go to the log file
// (default DIR/qor_http_cli.log), one per line with their level.
// --poll-ms shortens the 10-second poll of server-side jobs (for tests).
// "-h" or "--help" prints the usage and does nothing.

#include "command_line.h"
#include "qor_http.h"
#include "qor_httpmanager.h"
#include "qor_types.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMutex>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

const char kUsage[] = "usage: qor_http_cli --app DIR [--log FILE] [--poll-ms N]\n"
                      "Drives qor_http from commands on standard input and prints a line per signal:\n"
                      "  login USER PASSWORD [CLIENTID]          log-in request 3001\n"
                      "  setlogin USER PASSWORD TOKEN CLIENTID SERVER\n"
                      "                                          logged in at once with these data\n"
                      "  send [-t normal|unique|throttled] ID GET|POST [NAME=VALUE...]\n"
                      "  abort UID | reset | expire SECONDS (expiry tick; 0: off)\n"
                      "  extract N | archive N | check N | download URL [DIR]\n"
                      "  wait MS | answers N | printed TEXT N | quit\n"
                      "A request sent before login or setlogin waits for a log-in (said so);\n"
                      "at quit every request still without an answer is named.\n"
                      "  --app DIR      the application folder (its data/qor_default.ini)\n"
                      "  --log FILE     the log (default DIR/qor_http_cli.log)\n"
                      "  --poll-ms N    poll server-side jobs every N ms (tests)\n"
                      "  -h, --help     show this text and do nothing\n";

QMutex g_outLock;
QStringList g_printed; // every line printed so far, under g_outLock
// Requests (unique id, API id) without an answer yet, in queueing order,
// under g_outLock.
QList<QPair<QString, int>> g_unanswered;

// The answers that carry no request description, by the API id they answer.
int docOnlyAnswerId(const QByteArray& signal)
{
    static const QMap<QByteArray, int> ids{{"sigSendReq", API_SMS_SEND},
                                           {"sigCheckUpdateRep", API_CHECK_UPDATE},
                                           {"sigCheckUpdateTimerReq", API_CHECK_UPDATE_TIMER},
                                           {"sigCheckUpdateRep_Intrenet", API_CHECK_UPDATE_INTRANET},
                                           {"sigGetGlobalAd", API_GLOBAL_AD},
                                           {"sigGetSubAccounts", API_SUB_ACCOUNTS},
                                           {"sigGetUpdateInfo", API_UPDATE_INFO},
                                           {"sigGetDrawingStatus", API_CLIENT_CONFIG},
                                           {"sigGetUpdateSubfilesRep", API_UPDATE_SUBFILES}};
    return ids.value(signal, 0);
}

// Under g_outLock.
void answered(const QString& uid, int id)
{
    for (int i = 0; i < g_unanswered.size(); ++i) {
        if (uid.isEmpty() ? g_unanswered.at(i).second == id : g_unanswered.at(i).first == uid) {
            g_unanswered.removeAt(i);
            return;
        }
    }
}

void printLine(const QString& line)
{
    QMutexLocker lock(&g_outLock);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    g_printed << line;
}

int timesPrinted(const QString& text)
{
    QMutexLocker lock(&g_outLock);
    int n = 0;
    for (const QString& line : qAsConst(g_printed))
        n += line.count(text);
    return n;
}

QString jsonText(const QJsonValue& v)
{
    QJsonArray a{v};
    QByteArray t = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(t.mid(1, t.size() - 2));
}

// Receives every signal of qor_http through one dynamic slot per signal,
// directly in the thread that emits it (the client's workers too), so the
// lines come in the order of the emissions. It must outlive the client:
// the client's threads emit until its destructor has ended them.
class SignalPrinter : public QObject {
public:
    explicit SignalPrinter(QFile* log) : m_log(log) { }

    void listen(qor_http* http)
    {
        const QMetaObject* mo = http->metaObject();
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            // A signal with default arguments has a clone per shorter form;
            // a connection to one reaches the signal itself, so it would
            // print every emission twice.
            if (m.methodType() != QMetaMethod::Signal || (m.attributes() & QMetaMethod::Cloned))
                continue;
            const int slot = m_signals.size();
            m_signals.append(m);
            QMetaObject::connect(http, i, this, QObject::staticMetaObject.methodCount() + slot,
                                 Qt::DirectConnection);
        }
    }

    // Answers printed so far: signals that carry a request description.
    int answers() const { return m_answers.loadAcquire(); }

    int qt_metacall(QMetaObject::Call call, int id, void** args) override
    {
        id = QObject::qt_metacall(call, id, args);
        if (id < 0 || call != QMetaObject::InvokeMetaMethod)
            return id;
        if (id < m_signals.size())
            handle(m_signals.at(id), args);
        return -1;
    }

private:
    void handle(const QMetaMethod& m, void** args)
    {
        const QByteArray name = m.name();
        if (name == "sigWriteLog") {
            const int level = *static_cast<int*>(args[2]);
            const QString text = *static_cast<QString*>(args[3]);
            QMutexLocker lock(&g_outLock);
            m_log->write(QString("%1 %2\n").arg(level).arg(text.trimmed()).toUtf8());
            m_log->flush();
            return;
        }
        if (name == "sigAddRequest" || name == "sigDownloadRequest" || name.contains("Dispather")
            || name == "sigDispatchReqs" || name == "sigCheckExpired")
            return;   // internal traffic
        QStringList parts{QString::fromLatin1(name)};
        if (const int id = docOnlyAnswerId(name)) {
            QMutexLocker lock(&g_outLock);
            answered(QString(), id);
        }
        for (int i = 0; i < m.parameterCount(); ++i) {
            void* a = args[i + 1];
            const int type = m.parameterType(i);
            if (type == qMetaTypeId<qor_httpparam>()) {
                parts << static_cast<qor_httpparam*>(a)->getParamUid();
                if (i == 0) {
                    m_answers.fetchAndAddRelease(1);
                    QMutexLocker lock(&g_outLock);
                    answered(parts.last(), 0);
                }
            }
            else if (type == QMetaType::QJsonDocument) {
                const QJsonDocument& d = *static_cast<QJsonDocument*>(a);
                parts << QString::fromUtf8(d.isNull() ? QByteArray("null") : d.toJson(QJsonDocument::Compact));
            } else if (type == QMetaType::Int)
                parts << QString::number(*static_cast<int*>(a));
            else if (type == QMetaType::Bool)
                parts << (*static_cast<bool*>(a) ? "true" : "false");
            else if (type == QMetaType::QString)
                parts << jsonText(*static_cast<QString*>(a));
            else if (type == QMetaType::QByteArray)
                parts << jsonText(QString::fromUtf8(*static_cast<QByteArray*>(a)));
            else if (type == QMetaType::QVariant)
                parts << jsonText(QJsonValue::fromVariant(*static_cast<QVariant*>(a)));
            else if (type == qMetaTypeId<QList<qor_file_stat>>()) {
                QJsonArray list;
                for (const qor_file_stat& s : *static_cast<QList<qor_file_stat>*>(a))
                    list.append(QJsonObject{{"userData", QJsonValue::fromVariant(s.userData)},
                                            {"bSuccess", s.bSuccess},
                                            {"strPath", s.strPath}});
                parts << QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
            }
        }
        printLine(parts.join(' '));
    }

    QFile* m_log;
    QList<QMetaMethod> m_signals; // set before any signal can arrive, read only after
    QAtomicInt m_answers = 0;
};

class Driver : public QObject {
public:
    Driver(qor_http* http, const SignalPrinter* printer) : m_http(http), m_printer(printer)
    {
        m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { readInput(); });
        m_delay.setSingleShot(true);
        connect(&m_delay, &QTimer::timeout, this, [this] { runPending(); });
        m_awaiting.setInterval(20);
        connect(&m_awaiting, &QTimer::timeout, this, [this] {
            const int seen = m_awaitedText.isEmpty() ? m_printer->answers() : timesPrinted(m_awaitedText);
            if (seen < m_awaited && !m_awaitedSince.hasExpired(kAwaitMs))
                return;
            if (seen < m_awaited)
                printLine(QString("%1: %2 of %3").arg(m_awaitedText.isEmpty() ? "answers" : m_awaitedText)
                              .arg(seen)
                              .arg(m_awaited));
            m_awaiting.stop();
            runPending();
        });
    }

private:
    void readInput()
    {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            m_notifier->setEnabled(false);
            m_lines << QStringLiteral("quit");
        } else {
            m_partial += QByteArray(buf, int(n));
            int nl;
            while ((nl = m_partial.indexOf('\n')) >= 0) {
                m_lines << QString::fromUtf8(m_partial.left(nl)).trimmed();
                m_partial.remove(0, nl + 1);
            }
        }
        if (!m_delay.isActive() && !m_awaiting.isActive())
            runPending();
    }

    void queue(qor_httpparam p)
    {
        bool added = false;
        const QString uid = p.getParamUid();
        const int id = p.getReq();
        if (id == API_USER_LOGIN)
            m_loginGiven = true;
        {
            QMutexLocker lock(&g_outLock);   // before its answer can come
            g_unanswered.append({uid, id});
        }
        m_http->httpRequest(p, added);
        if (!added) {
            {
                QMutexLocker lock(&g_outLock);
                answered(uid, 0);
            }
            printLine(QStringLiteral("refused"));
            return;
        }
        printLine("queued " + uid);
        // What the client does with it without a word: said here.
        QString dropped;
        if (id == API_DOWNLOAD_FILE)
            dropped = QStringLiteral("4008 is never sent as a request (download fetches a file)");
        else if (id == API_USER_LOGOUT && !m_loginGiven)
            dropped = QStringLiteral("a log-out before any log-in is never sent");
        if (!dropped.isEmpty()) {
            {
                QMutexLocker lock(&g_outLock);
                answered(uid, 0);
            }
            printLine(QStringLiteral("dropped %1: %2").arg(uid, dropped));
        } else if (!m_loginGiven && !qor_httpmanager::isFixedId(id)) {
            printLine(QStringLiteral("waits for a log-in %1 (give login or setlogin first)").arg(uid));
        }
    }

    void sayUnanswered()
    {
        QList<QPair<QString, int>> left;
        {
            QMutexLocker lock(&g_outLock);
            left = g_unanswered;
        }
        for (const auto& request : qAsConst(left))
            printLine(QStringLiteral("unanswered %1").arg(request.first));
    }

    void startJobs(HTTP_REQ req, int n)
    {
        for (int i = 0; i < n; ++i) {
            qor_httpparam p(req, REQ_MODE_POST);
            p.setParam("index", QString::number(i));
            if (req == API_FILE_ASYNC_ARCHIVE)
                p.setUserData(QVariantMap{{"a", QVariantMap{{"n", i}}}, {"b", QVariantMap{{"n", i}}}});
            else
                p.setUserData(QVariantMap{{"n", i}});
            queue(p);
        }
    }

    void runPending()
    {
        while (!m_lines.isEmpty()) {
            const QString line = m_lines.takeFirst();
            QStringList w = line.split(' ', Qt::SkipEmptyParts);
            if (w.isEmpty())
                continue;
            const QString cmd = w.takeFirst();
            if (cmd == "quit") {
                sayUnanswered();
                QCoreApplication::quit();
                return;
            } else if (cmd == "wait" && !w.isEmpty()) {
                m_delay.start(w.first().toInt());
                return;
            } else if (cmd == "answers" && w.size() == 1) {
                m_awaitedText.clear();
                m_awaited = w.first().toInt();
                m_awaitedSince.start();
                m_awaiting.start();
                return;
            } else if (cmd == "printed" && w.size() == 2) {
                m_awaitedText = w.first();
                m_awaited = w.last().toInt();
                m_awaitedSince.start();
                m_awaiting.start();
                return;
            } else if (cmd == "login" && w.size() >= 2) {
                qor_httpparam p;
                p.login(w.at(0), w.at(1), w.value(2, "qor_http_cli"),
                        qor_types::getValue("qor.web/server", qor_http::appDir() + "/data/qor_default.ini"));
                queue(p);
            } else if (cmd == "setlogin" && w.size() == 5) {
                m_http->setUserLoginData(w.at(0), w.at(1), w.at(2), w.at(3), w.at(4));
                m_loginGiven = true;
            } else if (cmd == "send" && w.size() >= 2) {
                REQ_TYPE type = REQ_TYPE_NORMAL;
                if (w.first() == "-t" && w.size() >= 4) {
                    const QString t = w.at(1);
                    type = t == "unique" ? REQ_TYPE_UNIQUE : t == "throttled" ? REQ_TYPE_THROTTLED : REQ_TYPE_NORMAL;
                    w = w.mid(2);
                }
                qor_httpparam p(HTTP_REQ(w.at(0).toInt()),
                                w.at(1).toUpper() == "GET" ? REQ_MODE_GET : REQ_MODE_POST, type);
                for (const QString& pair : w.mid(2)) {
                    const int eq = pair.indexOf('=');
                    if (eq > 0)
                        p.setParam(pair.left(eq), pair.mid(eq + 1));
                }
                queue(p);
            } else if (cmd == "abort" && w.size() == 1) {
                emit m_http->sigAbortReq(w.first());
            } else if (cmd == "reset") {
                NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
            } else if (cmd == "expire" && w.size() == 1) {
                m_http->setExpiration(w.first().toInt());
            } else if ((cmd == "extract" || cmd == "archive" || cmd == "check") && w.size() == 1) {
                startJobs(cmd == "extract" ? API_FILE_ASYNC_EXTRACT
                          : cmd == "archive" ? API_FILE_ASYNC_ARCHIVE : API_FILE_ASYNC_CHECK,
                          w.first().toInt());
            } else if (cmd == "download" && !w.isEmpty()) {
                qor_httpparam p;
                p.downloadFile(w.at(0), w.value(1), QVariant());
                {
                    QMutexLocker lock(&g_outLock);
                    g_unanswered.append({p.getParamUid(), API_DOWNLOAD_FILE});
                }
                m_http->downloadRequest(p);
                printLine("queued " + p.getParamUid());
            } else {
                printLine("unknown command: " + line);
            }
        }
    }

    static constexpr int kAwaitMs = 60000;
    bool m_loginGiven = false;   // login or setlogin was given
    qor_http* m_http;
    const SignalPrinter* m_printer;
    QTimer m_awaiting;
    QElapsedTimer m_awaitedSince;
    int m_awaited = 0;
    QString m_awaitedText; // empty: answers are awaited
    QSocketNotifier* m_notifier;
    QByteArray m_partial;
    QStringList m_lines;
    QTimer m_delay;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), {}, {"--app", "--log", "--poll-ms"});
    if (!given.operands.isEmpty())
        given.refuse("unexpected " + given.operands.first());
    if (given.value("--app").isEmpty())
        given.refuse("--app is missing");
    if (const int code = CommandLine::usageExit(given, "qor_http_cli", kUsage); code >= 0)
        return code;
    const QString appDir = given.value("--app");
    QString logPath = given.value("--log");
    if (given.isSet("--poll-ms"))
        qor_http::SetPollIntervalForTest(given.value("--poll-ms").toInt());
    if (logPath.isEmpty())
        logPath = appDir + "/qor_http_cli.log";
    QFile log(logPath);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fprintf(stderr, "qor_http_cli: cannot open %s\n", qPrintable(logPath));
        return 2;
    }
    qor_http::setAppDir(appDir);
    int rc;
    {
        // Made first, ended last: the client's destructor ends its threads,
        // which may still emit (a download that fails as it is cut).
        SignalPrinter printer(&log);
        qor_http http;
        printer.listen(&http);
        Driver driver(&http, &printer);
        rc = app.exec();
    }
    return rc;
}
