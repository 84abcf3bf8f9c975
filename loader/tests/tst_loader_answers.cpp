// The launcher's update check and package download against a local HTTP
// peer that answers slowly, hugely or cut: each ends, with its reason,
// within the answer bounds.

#include "answer_bounds.h"
#include "hostile_http.h"
#include "loader_http.h"
#include "planted_entry.h"
#include "loader_texts.h"
#include "no_proxy.h"
#include "recording_proxy.h"
#include "small_disk.h"
#include "update.h"
#include "update_rules.h"
#include "updateinfo.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

using namespace qor_loader;
using P = HostileHttpPeer;

namespace {

const QString kAnswer = QStringLiteral("{\"ret\":200,\"data\":[{\"sid\":\"s1\",\"ver\":\"9.9.9\"}]");
const int kAborted = int(QNetworkReply::OperationCanceledError);
// Well above the launcher's cap on an answer kept in memory.
const int kHugePad = 17 * 1024 * 1024;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() && file.flush();
}

QString head(qint64 length)
{
    return QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %1\r\n\r\n").arg(length);
}

// Sends the update check to the peer; true once its answer is stored.
bool askForUpdate()
{
    UpdateInfo &info = UpdateInfo::instance();
    info.ready = false;
    info.ret = -1;
    info.entries.clear();
    qor_httpparam param;
    param.setCheckUpdate({"s1"}, "linux", "1.0.0", QVariant());
    qor_httpReq request;
    request.sendRequest(param);
    return QTest::qWaitFor([&info] { return info.ready; }, 60000);
}

} // namespace

class TstLoaderAnswers : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    HostileHttpPeer m_peer;

private slots:
    void initTestCase()
    {
        clearProxyEnvironment();
        QVERIFY(m_dir.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_dir.filePath("tmp")));
        QVERIFY(QDir().mkpath(m_dir.filePath("tmp")));
        QVERIFY2(m_peer.start(), qPrintable(m_peer.error()));
        // The launcher's settings: the update check goes to the peer.
        setAppDirForTest(m_dir.filePath("app"));
        QVERIFY(QDir().mkpath(m_dir.filePath("app/data")));
        QSettings settings(defaultIniPath(), QSettings::IniFormat);
        settings.setValue("qor.general/appid", "app-id-7");
        settings.setValue("qor.web/update", m_peer.url("/update"));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }

    void cleanup() { answer_bounds::resetLimitsForTest(); }

    void cleanupTestCase()
    {
        setAppDirForTest(QString());
        m_peer.stop();
    }

    void updateCheck_data()
    {
        // What the peer answers, the bounds the test lowers (0: as
        // shipped), and the "ret" the launcher keeps: the answer's own, or
        // the abort's error.
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("headMs");
        QTest::addColumn<int>("ret");
        const QString whole = kAnswer + "}";
        QTest::newRow("in time") << QJsonArray{P::send(head(whole.size()) + whole), P::close()} << 0 << 0 << 200;
        // Every header line comes within any idle limit, the head as a
        // whole not within its time.
        QTest::newRow("a head past its time")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\n"), P::repeat(8, {P::send("X-Wait: 1\r\n"), P::sleep(0.4)}),
                          P::send(head(whole.size()).mid(17) + whole)}
            << 0 << 1000 << kAborted;
        // 40 blanks of the JSON text a tenth of a second apart, where 1 KiB a
        // second is due.
        QTest::newRow("an answer that drips")
            << QJsonArray{P::send(head(whole.size() + 40) + kAnswer), P::repeat(40, {P::send(" "), P::sleep(0.1)}),
                          P::send("}")}
            << 1000 << 0 << kAborted;
        // A valid answer of 17 MiB, announced or running to the close.
        const QString padded = kAnswer + ",\"pad\":\"";
        QTest::newRow("an answer above the cap, announced")
            << QJsonArray{P::send(head(padded.size() + kHugePad + 2) + padded), P::fill("x", kHugePad), P::send("\"}"),
                          P::close()}
            << 0 << 0 << kAborted;
        QTest::newRow("an answer above the cap, to the close")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + padded),
                          P::fill("x", kHugePad), P::send("\"}"), P::close()}
            << 0 << 0 << kAborted;
    }

    void updateCheck()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(int, windowMs);
        QFETCH(int, headMs);
        QFETCH(int, ret);
        answer_bounds::setTimesForTest(headMs, windowMs);
        m_peer.setScript({{"/update", steps}});

        const UpdateInfo &info = UpdateInfo::instance();
        QVERIFY(askForUpdate());
        QCOMPARE(info.ret, ret);
        QCOMPARE(info.entries.size(), ret == 200 ? 1 : 0);
    }

    // The answer is read as every answer is: only one strict JSON object
    // counts; anything else is an answer without keys (nothing to install),
    // also where Qt's reader would have found an offer in it.
    void answersThatAreNotOneStrictObject_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("offer");
        QTest::addColumn<QString>("logged"); // the line that says why, where the row looks
        const QByteArray entry = R"({"sid":"s1","ver":"9.9.9"})";
        const QByteArray offer = R"({"ret":200,"data":[)" + entry + "]}";
        QTest::newRow("a member named twice") << QByteArray(R"({"ret":201,"data":[)" + entry + R"(],"ret":200})")
                                              << false << "Answer names a member twice";
        // The one reader's words, as every reader of answers logs them.
        for (const char* number : {"1e400", "1e-400"})
            QTest::addRow("%s", number) << QByteArray(R"({"ret":200,"data":[)" + entry + "],\"n\":" + number + "}")
                                        << false << "Answer holds a number no double holds";
        QTest::newRow("an entry's member named twice")
            << QByteArray(R"({"ret":200,"data":[{"sid":"s1","ver":"9.9.9","ver":"1.0"}]})") << false << QString();
        QTest::newRow("a raw control character")
            << QByteArray(R"({"ret":200,"data":[{"sid":"s1","ver":"9.9.9","info":"a)" "\x01" R"(b"}]})") << false << QString();
        QTest::newRow("an escaped surrogate half")
            << QByteArray(R"({"ret":200,"data":[{"sid":"s1","ver":"9.9.9","info":"\ud800"}]})") << false << QString();
        QTest::newRow("a number ending in a point") << QByteArray(R"({"ret":200.,"data":[)" + entry + "]}") << false << QString();
        QTest::newRow("a comment") << QByteArray(R"({"ret":200,/* offer */"data":[)" + entry + "]}") << false << QString();
        QTest::newRow("a portal's page") << QByteArray("<html><body>Log in to the network</body></html>") << false
                                         << "Answer is not a JSON object";
        QTest::newRow("bytes after the object") << offer + " x" << false << QString();
        QTest::newRow("a list") << "[" + offer + "]" << false << QString();
        QTest::newRow("a byte-order mark before the object") << "\xEF\xBB\xBF" + offer << true << QString();
    }

    void answersThatAreNotOneStrictObject()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, offer);
        QFETCH(QString, logged);
        m_peer.setScript({{"/update", QJsonArray{P::send(head(body.size()) + QString::fromLatin1(body)), P::close()}}});
        const UpdateInfo &info = UpdateInfo::instance();
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) { lines << text; });
        auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        QVERIFY(askForUpdate());
        QVERIFY2(logged.isEmpty() || lines.contains(logged), qPrintable(lines.join('\n')));
        QCOMPARE(info.ret, offer ? 200 : 0);
        QCOMPARE(info.entries.size(), offer ? 1 : 0);
    }

    void packageDownload_data()
    {
        // The bounds the test lowers and the stall check's interval (0: as
        // shipped).
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<int>("headMs");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<bool>("ok");
        const QString package = QString(64, 'p');
        QTest::newRow("in time")
            << QJsonArray{P::send(head(package.size()) + package), P::close()} << 0 << 0 << 0 << true;
        // A body framed by the close is whole only at an orderly close; a
        // reset ends none, however the body is framed.
        const QString toClose = QStringLiteral("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        QTest::newRow("to the close, closed in order")
            << QJsonArray{P::send(toClose + package.left(40)), P::sleep(0.2), P::send(package.mid(40)), P::close()}
            << 0 << 0 << 0 << true;
        QTest::newRow("to the close, reset")
            << QJsonArray{P::send(toClose + package.left(40)), P::sleep(0.2), P::reset()} << 0 << 0 << 0 << false;
        QTest::newRow("by length, reset")
            << QJsonArray{P::send(head(package.size()) + package.left(40)), P::sleep(0.2), P::reset()}
            << 0 << 0 << 0 << false;
        QTest::newRow("by chunks, reset")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + package.left(40)
                                  + "\r\n"),
                          P::sleep(0.2), P::reset()}
            << 0 << 0 << 0 << false;
        // Each byte well within the stall check's interval, 10 bytes a
        // second where 1 KiB is due.
        QTest::newRow("a package that drips")
            << QJsonArray{P::send(head(package.size())), P::repeat(package.size(), {P::send("p"), P::sleep(0.1)})}
            << 0 << 1000 << 0 << false;
        // The bounds of the head hold however its bytes arrive.
        const QString interim = QStringLiteral("HTTP/1.1 102 Processing\r\n\r\n");
        QTest::newRow("interim answers within the cap")
            << QJsonArray{P::repeat(10, {P::send(interim)}), P::send(head(package.size()) + package), P::close()}
            << 0 << 0 << 0 << true;
        QTest::newRow("interim answers past the cap")
            << QJsonArray{P::repeat(11, {P::send(interim)}), P::send(head(package.size()) + package), P::close()}
            << 0 << 0 << 0 << false;
        QTest::newRow("interim answers past the head's time")
            << QJsonArray{P::repeat(8, {P::send(interim), P::sleep(0.4)}), P::send(head(package.size()) + package),
                          P::close()}
            << 1000 << 0 << 0 << false;
        QTest::newRow("a head past its time")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\n"), P::repeat(8, {P::send("X-Wait: 1\r\n"), P::sleep(0.4)}),
                          P::send(head(package.size()).mid(17) + package), P::close()}
            << 1000 << 0 << 0 << false;
        QTest::newRow("a head above its cap in one read")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nX-Pad: " + QString(85000, 'x') + "\r\n"
                                  + head(package.size()).mid(17) + package),
                          P::close()}
            << 0 << 0 << 0 << false;
        // A chunk's size line that never ends: no byte of the body comes.
        QTest::newRow("an endless size line")
            << QJsonArray{P::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40;x="),
                          P::repeat(600, {P::send(QString(1000, 'x')), P::sleep(0.05)})}
            << 0 << 0 << 1000 << false;
    }

    void packageDownload()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(int, headMs);
        QFETCH(int, windowMs);
        QFETCH(int, stallMs);
        QFETCH(bool, ok);
        answer_bounds::setTimesForTest(headMs, windowMs);
        m_peer.setScript({{"/pkg.7z", steps}});

        const QString url = m_peer.url("/pkg.7z");
        const RunFolder run(QStringLiteral("qor_loader"));
        QVERIFY2(run.isValid(), qPrintable(run.error()));
        Update update(url, QString(), run.path());
        // A package of an earlier try stays unless a whole one arrives.
        const QString saved = update.GetSavePath(Update_Task{false, url, QString(), QString()});
        QVERIFY(writeFile(saved, "earlier package"));
        if (stallMs > 0)
            update.SetStallIntervalForTest(stallMs);
        QSignalSpy over(&update, &Update::SigDownloadOver);
        update.OnStartUpdate();
        QVERIFY(over.wait(60000));
        QCOMPARE(over.at(0).at(0).toBool(), ok);
        const QString text = over.at(0).at(1).toString();
        if (ok)
            QCOMPARE(text, QString());
        else
            QVERIFY2(text.startsWith(downloadFailedText() + "\n") && text.size() > downloadFailedText().size() + 1,
                     qPrintable(text));
        QCOMPARE(readFile(saved), ok ? QByteArray(64, 'p') : QByteArray("earlier package"));
        QFile::remove(saved);
        QCOMPARE(QDir(run.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // An office whose web traffic must go through the proxy in the
    // environment: the check goes where the package download goes, by the
    // same rules (libcurl's); the way past the proxy is refused (403), and
    // a check that failed so says it.
    void checkThroughTheEnvironmentsProxy_data()
    {
        QTest::addColumn<QStringList>("environment");   // NAME=value, %1 the proxy's port
        QTest::addColumn<QString>("route");              // "proxy", "direct", or "refused": no request goes
        const QString proxy = QStringLiteral("http://127.0.0.1:%1");
        QTest::newRow("http_proxy") << QStringList{"http_proxy=" + proxy} << "proxy";
        QTest::newRow("all_proxy") << QStringList{"all_proxy=" + proxy} << "proxy";
        QTest::newRow("no_proxy names the server") << QStringList{"http_proxy=" + proxy, "no_proxy=127.0.0.1"}
                                                   << "direct";
        // libcurl does not read it either: a CGI program's peer can set it.
        QTest::newRow("HTTP_PROXY") << QStringList{"HTTP_PROXY=" + proxy} << "direct";
        // libcurl refuses the value: the check fails, never going around the proxy.
        QTest::newRow("a typo in the port") << QStringList{"http_proxy=" + proxy + "x"} << "refused";
    }

    void checkThroughTheEnvironmentsProxy()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, route);
        m_peer.setScript({{"/update", QJsonArray{P::send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
                                                 P::close()}}});
        RecordingProxy proxy(kAnswer.toUtf8() + "}");
        QVERIFY(proxy.listen());
        auto clear = qScopeGuard([] { clearProxyEnvironment(); });
        for (const QString &pair : environment)
            qputenv(qPrintable(pair.section('=', 0, 0)), pair.section('=', 1).arg(proxy.serverPort()).toUtf8());
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) { lines << text; });
        auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });

        const UpdateInfo &info = UpdateInfo::instance();
        QVERIFY(askForUpdate());
        if (route == "proxy") {
            QCOMPARE(proxy.requestLines, QStringList{"POST " + m_peer.url("/update") + " HTTP/1.1"});
            QCOMPARE(info.ret, 200);
            QCOMPARE(info.entries.size(), 1);
            QCOMPARE(info.failure, QString());
        } else if (route == "direct") {
            QCOMPARE(proxy.requestLines, QStringList());
            QCOMPARE(info.entries.size(), 0);
            QVERIFY2(info.failure.contains("(HTTP status 403)"), qPrintable(info.failure));
        } else {
            QCOMPARE(proxy.requestLines, QStringList());
            QCOMPARE(info.entries.size(), 0);
            QVERIFY2(info.failure.startsWith("the environment's proxy (http_proxy) cannot be read: "),
                     qPrintable(info.failure));
        }
    }

    // A package that does not fit the temporary folder's disk: the user is
    // told why, in the system's words, as the update box does.
    void packageIntoAFullDisk()
    {
        const int size = 1024 * 1024;
        m_peer.setScript({{"/big.7z", QJsonArray{P::send(head(size)), P::fill("p", size), P::close()}}});
        SmallDisk disk;
        const QString mounted = disk.mountWith(privateDownloadFolder(), "size=256k,mode=0700");
        if (!mounted.isEmpty())
            QSKIP(qPrintable(mounted));
        const RunFolder run(QStringLiteral("qor_loader"));
        QVERIFY2(run.isValid(), qPrintable(run.error()));
        Update update(m_peer.url("/big.7z"), QString(), run.path());
        QSignalSpy over(&update, &Update::SigDownloadOver);
        update.OnStartUpdate();
        QVERIFY(over.wait(60000));
        QCOMPARE(over.at(0).at(0).toBool(), false);
        const QString text = over.at(0).at(1).toString();
        QVERIFY2(text.startsWith(downloadFailedText() + "\n"), qPrintable(text));
        QVERIFY2(text.endsWith(": No space left on device"), qPrintable(text));
    }

    // A package download cut on its way, straight from the server or by the
    // office's proxy, and one whose proxy value cannot be read: the box says
    // why under its code, as it does for a full disk.
    void packageCutSaysWhy_data()
    {
        QTest::addColumn<QString>("proxy");   // http_proxy, %1 the peer's port; empty: none
        QTest::addColumn<QString>("why");
        QTest::newRow("a direct cut") << QString() << "the connection ended after 1000 of the 4000 bytes announced (12030)";
        QTest::newRow("cut by the proxy") << "http://127.0.0.1:%1"
                                          << "the connection ended after 1000 of the 4000 bytes announced (12030), "
                                             "through the proxy http_proxy names";
        QTest::newRow("a proxy value with a typo") << "http://127.0.0.1:%1x"
                                                   << "the environment's proxy (http_proxy) cannot be read: ";
    }

    void packageCutSaysWhy()
    {
        QFETCH(QString, proxy);
        QFETCH(QString, why);
        const QJsonArray cut{P::send(head(4000)), P::fill("p", 1000), P::close()};
        // Through the proxy the request names the whole URL of a server the
        // peer stands in for.
        m_peer.setScript({{"/big.7z", cut}, {"http://", cut}});
        auto clear = qScopeGuard([] { clearProxyEnvironment(); });
        if (!proxy.isEmpty())
            qputenv("http_proxy", proxy.arg(m_peer.port()).toUtf8());
        const RunFolder run(QStringLiteral("qor_loader"));
        QVERIFY2(run.isValid(), qPrintable(run.error()));
        Update update(proxy.isEmpty() ? m_peer.url("/big.7z") : QStringLiteral("http://127.0.0.3:9/big.7z"), QString(),
                      run.path());
        QSignalSpy over(&update, &Update::SigDownloadOver);
        update.OnStartUpdate();
        QVERIFY(over.wait(60000));
        QCOMPARE(over.at(0).at(0).toBool(), false);
        const QString text = over.at(0).at(1).toString();
        QVERIFY2(text.startsWith(downloadFailedText() + "\n" + why), qPrintable(text));
        QVERIFY2(!text.contains(QString::number(m_peer.port()) + "x"), qPrintable(text));
    }

    // What stands under the package's name is replaced, never written
    // through nor waited on.
    void packageReplacesWhatStandsAtItsName_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"symlink", "hardlink", "fifo"})
            QTest::newRow(kind) << kind;
    }

    void packageReplacesWhatStandsAtItsName()
    {
        QFETCH(QString, kind);
        const QByteArray package(64, 'p');
        m_peer.setScript({{"/pkg.7z", QJsonArray{P::send(head(package.size()) + package), P::close()}}});
        const QString url = m_peer.url("/pkg.7z");
        const RunFolder run(QStringLiteral("qor_loader"));
        QVERIFY2(run.isValid(), qPrintable(run.error()));
        Update update(url, QString(), run.path());
        const QString saved = update.GetSavePath(Update_Task{false, url, QString(), QString()});
        const QString outside = m_dir.filePath("outside.7z");
        QVERIFY(writeFile(outside, "outside content"));
        QVERIFY(plantEntry(kind, outside, saved));
        const FifoWatch watch(saved);
        QSignalSpy over(&update, &Update::SigDownloadOver);
        update.OnStartUpdate();
        QVERIFY(over.count() == 1 || over.wait(60000));
        QVERIFY2(!watch.hadToOpen(), "the download waited on the fifo");
        QCOMPARE(over.at(0).at(0).toBool(), true);
        QCOMPARE(readFile(outside), QByteArray("outside content"));
        QVERIFY(isLoneRegularFile(saved));
        QCOMPARE(readFile(saved), package);
        QFile::remove(saved);
        QCOMPARE(QDir(run.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(TstLoaderAnswers)
#include "tst_loader_answers.moc"
