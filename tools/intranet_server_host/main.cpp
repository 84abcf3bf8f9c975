// intranet_server_host --users FILE --login FILE [--port N] [--proxy-port N]
//                      [--app DIR] [--ping-ms N] [--pong-ms N]
//                      [--webapi-token T] [--busy-ms N]
//
// Runs a QORIntranetServer (and the qor_http it sends web API requests
// through) the way the desktop client does. FILE of --users: a JSON array
// of {"username", "password", "status"}; FILE of --login: {"loginName",
// "password", "cachePath", "servername"}. --webapi-token logs qor_http in
// with the log-in name, password and that token (the web API's address is
// qor.web/server of the --app folder's ini); --busy-ms makes the host take
// that long over each relayed request, as a busy desktop client does.
// Prints "listening PORT", then one line per signal (and per answer of a
// frame repair or an auto download). Commands on standard input:
//   scene CLIENTID SCENEID STATUS [JOBID]   push a scene state
//   cachepath PATH | comppath TEXT | plugins TEXT | center STATUS TIME
//   work         print "work N BYTES": requests of peers still waiting for the
//                web API or this host, and the bytes of their messages
//   quit
// "-h" or "--help" prints the usage and does nothing.

#include "QORIntranetServer.h"
#include "command_line.h"
#include "qor_http.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {
const char kUsage[] = "usage: intranet_server_host --users FILE --login FILE [--port N] [--proxy-port N]\n"
                      "                            [--app DIR] [--ping-ms N] [--pong-ms N]\n"
                      "                            [--webapi-token T] [--busy-ms N]\n"
                      "Runs the intranet server and prints its signals; commands on standard input:\n"
                      "scene, cachepath, comppath, plugins, center, work, quit.\n"
                      "  -h, --help   show this text and do nothing\n";

void out(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QJsonDocument readJson(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()) : QJsonDocument();
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), {},
        {"--users", "--login", "--port", "--proxy-port", "--app", "--ping-ms", "--pong-ms",
         "--webapi-token", "--busy-ms"});
    if (!given.isSet("--users") || !given.isSet("--login") || !given.operands.isEmpty())
        given.refuse("--users and --login are needed, and nothing else");
    if (const int code = CommandLine::usageExit(given, "intranet_server_host", kUsage); code >= 0)
        return code;
    QMap<QString, QString> opt;
    for (const auto& option : given.given)
        opt.insert(option.first, option.second);
    if (opt.contains("--app"))
        qor_http::setAppDir(opt.value("--app"));
    QORIntranetServer::SetKeepAliveForTest(opt.value("--ping-ms").toInt(), opt.value("--pong-ms").toInt());

    QMap<QString, qor_general_types::IntranetUserInfo> users;
    for (const QJsonValue& v : readJson(opt.value("--users")).array()) {
        const QJsonObject u = v.toObject();
        users.insert(u.value("username").toString(),
                     {u.value("username").toString(), u.value("password").toString(), QString(),
                      u.value("status").toString()});
    }
    const QJsonObject l = readJson(opt.value("--login")).object();
    qor_general_types::AuthSet::LoginInfo login;
    login.loginName = l.value("loginName").toString();
    login.password = l.value("password").toString();
    login.cachePath = l.value("cachePath").toString();
    login.subCenter.servername = l.value("servername").toString();
    qor_general_types::GeneralSet general;

    // What the web API's and the server's threads emit is printed here, by
    // an object of a class of our own: the ThreadSanitizer run orders queued
    // calls only to those, never to a Qt class such as the application.
    class Printer : public QObject
    {
    } printer;
    qor_http http;
    if (opt.contains("--webapi-token"))
        http.setUserLoginData(login.loginName, login.password, opt.value("--webapi-token"), QString(), QString());
    QObject::connect(&http, &qor_http::sigRepairJobRep, &printer, [](qor_httpparam p, QJsonDocument) {
        out("sigRepairJobRep " + p.getUserData().toMap().value("jobid").toString());
    });
    QObject::connect(&http, &qor_http::sigAutoDownloadRep, &printer, [](qor_httpparam p, QJsonDocument) {
        out("sigAutoDownloadRep " + p.getUserData().toMap().value("id").toString());
    });
    const int busyMs = opt.value("--busy-ms").toInt();
    auto busy = [busyMs] {
        if (busyMs > 0)
            QThread::msleep(busyMs);
    };
    QORIntranetServer server(opt.value("--port", "0").toInt(), opt.value("--proxy-port", "0").toInt(), login,
                             &users, general);
    QObject::connect(&server, &QORIntranetServer::sigNewConnection, &printer,
                     [](QString a, QString u) { out("sigNewConnection " + a + " " + u); });
    QObject::connect(&server, &QORIntranetServer::sigConnectionClosed, &printer,
                     [](QString a, QString u) { out("sigConnectionClosed " + a + " " + u); });
    QObject::connect(&server, &QORIntranetServer::sigApplyData, &printer,
                     [busy](int, QString t, int k) {
                         busy();
                         out(QString("sigApplyData %1 %2").arg(t).arg(k));
                     });
    QObject::connect(&server, &QORIntranetServer::sigDuplicateData, &printer,
                     [busy](int, QString t, QString c) {
                         busy();
                         out("sigDuplicateData " + t + " " + c);
                     });
    QObject::connect(&server, &QORIntranetServer::sigGetIntranetJobsStatus, &printer, [busy](QJsonObject o) {
        busy();
        out("sigGetIntranetJobsStatus " + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&server, &QORIntranetServer::sigGetIntranetJobDestDir, &printer,
                     [busy](QString j, QString c) {
                         busy();
                         out("sigGetIntranetJobDestDir " + j + " " + c);
                     });
    QObject::connect(&server, &QORIntranetServer::sigWriteLog, &printer,
                     [](int, int level, QString text, const wchar_t*, int) {
                         std::fprintf(stderr, "%d %s\n", level, text.toUtf8().constData());
                     });
    int port = 0;
    QMetaObject::invokeMethod(&server, [&] {
        server.Start();
        port = server.listeningPort();
    }, Qt::BlockingQueuedConnection);
    if (port <= 0)
        return 1;
    out(QString("listening %1").arg(port));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending += QByteArray(buf, int(n));
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QStringList w = QString::fromUtf8(pending.left(nl)).trimmed().split(' ', Qt::SkipEmptyParts);
            pending.remove(0, nl + 1);
            if (w.isEmpty())
                continue;
            if (w.first() == "quit") {
                app.quit();
            } else if (w.first() == "scene" && w.size() >= 4) {
                qor_scene_types::IntranetScene s;
                s.clientId = w.at(1);
                s.sceneId = w.at(2);
                s.status = w.at(3).toInt();
                s.jobId = w.value(4);
                QMetaObject::invokeMethod(&server, [&server, s] { server.slotSendSceneStatus(s); });
            } else if (w.first() == "work") {
                QMetaObject::invokeMethod(&server, [&server] {
                    out(QString("work %1 %2").arg(server.pendingWorkForTest()).arg(server.pendingWorkBytesForTest()));
                });
            } else if (w.first() == "cachepath" && w.size() == 2) {
                QMetaObject::invokeMethod(&server, [&server, p = w.at(1)] { server.slotAnalysisCachePathChange(p); });
            } else if (w.first() == "comppath" && w.size() == 2) {
                QMetaObject::invokeMethod(&server, [&server, p = w.at(1)] { server.slotSendCompressPathDecodeInfo(p); });
            } else if (w.first() == "plugins" && w.size() == 2) {
                QMetaObject::invokeMethod(&server, [&server, p = w.at(1)] { server.slotSendPluginsSettings(p); });
            } else if (w.first() == "center" && w.size() == 3) {
                QMetaObject::invokeMethod(&server, [&server, s = w.at(1).toInt(), t = w.at(2).toDouble()] {
                    server.slotonCenterUpdateEvent(s, t);
                });
            } else {
                out("unknown command");
            }
        }
    });
    return app.exec();
}
