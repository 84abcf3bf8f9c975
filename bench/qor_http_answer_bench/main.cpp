// Sends web API requests whose answers are large (a job list of 50 MB, with
// its length announced and chunked, and one of 10 MB, under the cap) through
// qor_http, and reads the same 50 MB answer whole with a plain
// QNetworkAccessManager, then parses it and makes its log text, as the
// client did before answers had a cap. Prints
// for each the growth of the peak resident memory and the time until the
// answer signal (or the reply's end). Then a file-job start answer of
// 14 MB (an exact id and an array of 7 million numbers): Qt's parse alone,
// and Qt's parse with the exact reading of its ids.
//
//   qor_http_answer_bench [--mb N]
//
// The answers come from tools/fake_webapi (beside this program), which makes
// them while it sends them.

#include <command_line.h>
#include "FakeWebApi.h"
#include "HttpTestSupport.h"
#include "qor_http.h"
#include "qor_httpexactids.h"
#include "strict_json.h"
#include "qor_types.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <malloc.h>

#include <cstdio>
#include <functional>

#include <json/value.h>

namespace {

// VmRSS or VmHWM of this process, in KiB.
long statusKib(const char* field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Runs one case: the peak is reset first (clear_refs 5), so the figure is
// this case's own.
void measure(const char* name, const std::function<void(std::function<void(QString)>)>& run)
{
    malloc_trim(0);   // what earlier cases freed leaves the resident set
    QFile clear("/proc/self/clear_refs");
    const bool reset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    clear.close();
    const long before = statusKib("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QString outcome = "no answer within 120 s";
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    run([&](QString text) {
        outcome = std::move(text);
        loop.quit();
    });
    loop.exec();
    const double seconds = timer.elapsed() / 1000.0;
    const long peak = statusKib("VmHWM:");
    std::printf("%-34s peak +%6.1f MiB%s  %6.2f s  %s\n", name, (peak - before) / 1024.0,
                reset ? "" : " (peak not reset)", seconds, qPrintable(outcome));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    dropDebugMessages();
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"mb", "size of the large answers in MB (default 50)", "N", "50"});
    CommandLine::process(parser, app.arguments());
    const int bytes = parser.value("mb").toInt() * 1000 * 1000;

    clearProxyEnvironment();
    FakeWebApi fake;
    if (!fake.start({"http:127.0.0.1:0"})) {
        std::fprintf(stderr, "%s\n", qPrintable(fake.error()));
        return 1;
    }
    auto big = [](const char* path, int size, bool chunked) {
        return QJsonObject{{"path", path},
                           {"response", QJsonObject{{"big", QJsonObject{{"bytes", size}, {"chunked", chunked}}}}}};
    };
    fake.setScript({{"routes", QJsonArray{big("/api/web/v1/job/list", bytes, false),
                                          big("/api/web/v1/job/info", bytes, true),
                                          big("/api/web/v1/job/tags", 10 * 1000 * 1000, false)}}});
    QTemporaryDir appDir;
    if (!writeAppIni(appDir.path(), {{"qor.web/server", fake.base("http")}})) {
        std::fprintf(stderr, "cannot write the settings\n");
        return 1;
    }
    qor_http::setAppDir(appDir.path());
    std::printf("answers of %d MB (cap 16 MiB) and 10 MB; resident before: %.1f MiB\n", bytes / 1000000,
                statusKib("VmRSS:") / 1024.0);

    qor_http http;
    http.setUserLoginData("u", "pw", "T", "cid", fake.base("http"));
    auto viaQorHttp = [&](HTTP_REQ req, void (qor_http::*signal)(qor_httpparam, QJsonDocument)) {
        return [&http, req, signal](std::function<void(QString)> done) {
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(&http, signal, &http, [connection, done](qor_httpparam, QJsonDocument doc) {
                QObject::disconnect(*connection);
                const QJsonObject o = doc.object();
                done(o.contains("errMsg") ? QString("ret %1: %2").arg(o.value("ret").toInt()).arg(o.value("errMsg").toString())
                                          : QString("ret %1, %2 jobs").arg(o.value("ret").toInt())
                                                .arg(o.value("data").toObject().value("jobs").toArray().size()));
            });
            qor_httpparam p(req, REQ_MODE_GET);
            bool added = false;
            http.httpRequest(p, added);
        };
    };
    measure("qor_http, announced length", viaQorHttp(API_JOB_LIST, &qor_http::sigJobsRep));
    measure("qor_http, chunked", viaQorHttp(API_JOB_INFO, &qor_http::sigJobInfoRep));
    measure("qor_http, 10 MB under the cap", viaQorHttp(API_JOB_TAGS, &qor_http::sigTagsRep));
    measure("plain manager, whole answer", [&](std::function<void(QString)> done) {
        auto* nam = NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
        QNetworkReply* reply = nam->get(QNetworkRequest(QUrl(fake.base("http") + "/api/web/v1/job/list")));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
            const QByteArray body = reply->readAll();
            reply->deleteLater();
            const QJsonDocument doc = QJsonDocument::fromJson(body);
            const QString logText = QString::fromUtf8(body);
            done(QString("read %1 bytes, %2 jobs, log text of %3 characters")
                     .arg(body.size())
                     .arg(doc.object().value("data").toObject().value("jobs").toArray().size())
                     .arg(logText.size()));
        });
    });

    QByteArray start("{\"ret\":0,\"data\":{\"id\":12345678901234567},\"pad\":[");
    for (int i = 0; i < 7000000; ++i)
        start += i ? ",0" : "0";
    start += "]}";
    auto startAnswer = [&start](bool exact) {
        return [&start, exact](std::function<void(QString)> done) {
            QTimer::singleShot(0, [&start, exact, done] {
                QJsonDocument doc;
                Json::Value tree;
                bool kept = strict_json::read(start, &doc, exact ? &tree : nullptr) == strict_json::Reading::Json;
                QJsonObject answer = doc.object();
                if (kept && exact)
                    kept = qor_httpexactids::keepExactJobIds(start, tree, &answer);
                done(QString("%1 MB, id %2%3")
                         .arg(start.size() / 1e6, 0, 'f', 1)
                         .arg(answer.value("data").toObject().value("id").toVariant().toString())
                         .arg(kept ? "" : ", refused"));
            });
        };
    };
    measure("start answer, strict read", startAnswer(false));
    measure("start answer, with exact ids", startAnswer(true));
    return 0;
}
