// Server-side file jobs through qor_http against the stateful job routes of
// tools/fake_webapi (a short poll interval instead of 10 s).

#include "FakeWebApi.h"
#include "HttpTestSupport.h"
#include "qor_http.h"
#include "qor_types.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <queued_signal_spy.h>
#include <QtTest>

#include <memory>

namespace {
const char kExtract[] = "/api/web/v1/file/async_extract";
const char kExtractList[] = "/api/web/v1/file/async_extract_list";
const char kArchive[] = "/api/web/v1/file/async_archive_job_output";
const char kArchiveList[] = "/api/web/v1/file/async_archive_list";
const char kCheck[] = "/api/web/v1/file/async_check";
const char kCheckList[] = "/api/web/v1/file/async_check_list";

QJsonObject route(const char* path, const QJsonObject& answer)
{
    return QJsonObject{{"path", path}, {"response", answer}};
}

QList<qor_file_stat> statsOf(const QList<QList<QVariant>>& spy)
{
    QList<qor_file_stat> all;
    for (const QList<QVariant>& args : spy)
        all += args.at(0).value<QList<qor_file_stat>>();
    return all;
}
}  // namespace

class TestQorHttpJobs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void extractJobsInChunks();
    void archiveMembers();
    void archiveStartFails();
    void fileChecks();
    void idsAbove2To53_data();
    void idsAbove2To53();
    void jobsAreReportedOnce_data();
    void jobsAreReportedOnce();
    void archiveStartWithoutJobs();
    void startWithoutIdFails_data();
    void startWithoutIdFails();
    void answersQtRefusesAreParseFailures_data();
    void answersQtRefusesAreParseFailures();

private:
    // statusHeld: the extract status route knows no job yet.
    void setJobScript(bool statusHeld = false);
    void start(HTTP_REQ req, const QVariant& userData, const QMap<QString, QString>& form = {});
    FakeWebApi m_fake;
    QTemporaryDir m_app;
    std::unique_ptr<qor_http> m_http;
    // Status asks of extract jobs the client made and the answers it had
    // (counted in the client's threads).
    QAtomicInt m_extractAsks;
    QAtomicInt m_extractAnswers;
};

void TestQorHttpJobs::initTestCase()
{
    installThreadWarningGuard();
    clearProxyEnvironment();
    QVERIFY2(m_fake.start({"http:127.0.0.1:0"}), qPrintable(m_fake.error()));
    QVERIFY(writeAppIni(m_app.path(), {{"qor.web/server", m_fake.base("http")}}));
    qor_http::setAppDir(m_app.path());
    qor_http::SetPollIntervalForTest(1000);
    setJobScript();
}

void TestQorHttpJobs::setJobScript(bool statusHeld)
{
    // Held, the starts are answered slowly as well, as on a loaded machine.
    QJsonObject extractStart{{"job_start", QJsonObject{{"polls", 1}, {"layers", 4}}}};
    if (statusHeld)
        extractStart.insert("delay", 0.3);
    const QJsonObject extractStatus = statusHeld ? QJsonObject{{"json", QJsonObject{{"ret", 0}, {"data", QJsonObject{}}}}}
                                                 : QJsonObject{{"job_status", QJsonObject{{"format", "map"}}}};
    m_fake.setScript({{"routes", QJsonArray{
        route(kExtract, extractStart),
        route(kExtractList, extractStatus),
        route(kArchive, {{"job_start", QJsonObject{{"members", QJsonArray{"a", "b"}}}}}),
        route(kArchiveList, {{"job_status", QJsonObject{{"format", "map"}}}}),
        route(kCheck, {{"job_start", QJsonObject{{"polls", 1}}}}),
        route(kCheckList, {{"job_status", QJsonObject{{"format", "list"}}}})}}});
}

void TestQorHttpJobs::init()
{
    // The last row's client has ended; what it sent is in before this
    // row's record starts.
    QVERIFY2(m_fake.waitUntilIdle(), "a connection to the fake web API is still open");
    m_fake.clearRecords();
    m_http.reset(new qor_http);
    m_http->setUserLoginData("u", "pw", "T", "cid", "");
}

void TestQorHttpJobs::cleanup()
{
    m_http.reset();
    NetworkAccManangerSingleC::getInstance()->resetNetworkAccessManager();
    const QStringList warnings = takeThreadWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestQorHttpJobs::start(HTTP_REQ req, const QVariant& userData, const QMap<QString, QString>& form)
{
    qor_httpparam p(req, REQ_MODE_POST);
    for (auto it = form.cbegin(); it != form.cend(); ++it)
        p.setParam(it.key(), it.value());
    p.setUserData(userData);
    bool added = false;
    m_http->httpRequest(p, added);
    QVERIFY(added);
}

void TestQorHttpJobs::extractJobsInChunks()
{
    m_extractAsks.storeRelease(0);
    m_extractAnswers.storeRelease(0);
    connect(m_http.get(), &qor_http::sigAddRequest, this, [this](qor_httpparam p, int) {
        if (p.getReq() == API_FILE_ASYNC_EXTRACT_LIST)
            m_extractAsks.ref();
    }, Qt::DirectConnection);
    connect(m_http.get(), &qor_http::sigFileAsyncRextractStatusRep, this, [this] { m_extractAnswers.ref(); },
            Qt::DirectConnection);
    QSignalSpy started(m_http.get(), &qor_http::sigFileAsyncExtractRep);
    QueuedSignalSpy done(m_http.get(), &qor_http::sigFileAsyncExtractDoneRep);
    // Until every start is answered the server knows none of the jobs it is
    // asked for: on a slow machine the polls would otherwise count down the
    // first jobs while the last ones start, and no poll would ask for all.
    setJobScript(true);
    // Job 0 fails at its fourth ask, job 94 needs six asks, the rest five.
    for (int i = 0; i < 95; ++i) {
        const QString polls = i == 0 ? "4" : i == 94 ? "6" : "5";
        start(API_FILE_ASYNC_EXTRACT, QVariantMap{{"n", i}},
              {{"polls", polls}, {"status", i == 0 ? "3" : "2"}});
    }
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 95, 30000);
    // The checker takes the starts in after the host (queued, in the order
    // they were answered): only once a poll asks for all 95 (its last chunk
    // of 15) does every job count the same asks from here on.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        for (const QJsonObject& ask : m_fake.records(kExtractList))
            if (ask.value("body").toString().count("%2C") + 1 == 15)
                return true;
        return false;
    }()), 30000);
    QCOMPARE(done.count(), 0);
    setJobScript();

    // Every job is reported once with its own user data.
    QMap<int, qor_file_stat> byJob;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        for (const qor_file_stat& s : statsOf(done)) {
            const QVariantMap ud = s.userData.toMap();
            if (ud.contains("n"))
                byJob.insert(ud.value("n").toInt(), s);
        }
        return byJob.size() == 95;
    }()), 60000);
    QCOMPARE(byJob.value(0).bSuccess, false);
    QCOMPARE(byJob.value(1).bSuccess, true);
    QCOMPARE(byJob.value(94).bSuccess, true);
    QCOMPARE(byJob.value(5).userData.toMap().value("layer").toString(), QString("4"));
    QVERIFY(byJob.value(7).strPath.startsWith("/out/J"));

    // A poll of all 95 jobs asked in chunks of 40, 40 and 15 ids.
    const QList<QJsonObject> asks = m_fake.records(kExtractList);
    QList<int> sizes;
    for (const QJsonObject& ask : asks)
        sizes << ask.value("body").toString().count("%2C") + 1;
    bool fullPoll = false;
    for (int i = 0; i + 2 < sizes.size() && !fullPoll; ++i) {
        QList<int> poll = sizes.mid(i, 3);
        std::sort(poll.begin(), poll.end());
        fullPoll = poll == QList<int>{15, 40, 40};
    }
    QVERIFY2(fullPoll, qPrintable(QString("asks: %1").arg(QStringList([&] {
        QStringList t;
        for (int n : sizes)
            t << QString::number(n);
        return t;
    }()).join(' '))));
    QVERIFY(std::all_of(sizes.begin(), sizes.end(), [](int n) { return n <= 40; }));
    // The failed job was reported on its own while the others still ran.
    QCOMPARE(done.at(0).at(0).value<QList<qor_file_stat>>().size(), 1);
    QCOMPARE(done.at(0).at(0).value<QList<qor_file_stat>>().at(0).bSuccess, false);

    // With no job left the poll is off: no more asks. An ask made before
    // the last job ended may still be on its way (answers slower than the
    // poll on a loaded machine): once every ask is answered, none follows.
    QTRY_VERIFY_WITH_TIMEOUT(m_extractAnswers.loadAcquire() == m_extractAsks.loadAcquire(), 30000);
    const int asked = m_fake.records(kExtractList).size();
    QTest::qWait(3500);
    QCOMPARE(m_fake.records(kExtractList).size(), asked);
}

void TestQorHttpJobs::archiveMembers()
{
    QueuedSignalSpy done(m_http.get(), &qor_http::sigFileAsyncArchiveDoneRep);
    start(API_FILE_ASYNC_ARCHIVE, QVariantMap{{"a", QVariantMap{{"part", "A"}}}, {"b", QVariantMap{{"part", "B"}}}});
    QTRY_VERIFY_WITH_TIMEOUT(statsOf(done).size() >= 2, 30000);
    QStringList parts;
    for (const qor_file_stat& s : statsOf(done)) {
        QVERIFY(s.bSuccess);
        parts << s.userData.toMap().value("part").toString();
        QCOMPARE(s.userData.toMap().value("layer").toString(), QString("1"));
    }
    parts.sort();
    QCOMPARE(parts, (QStringList{"A", "B"}));
}

void TestQorHttpJobs::archiveStartFails()
{
    m_fake.setScript({{"routes", QJsonArray{
        route(kArchive, {{"job_start", QJsonObject{{"ret", 1}}}}),
        route(kArchiveList, {{"job_status", QJsonObject{{"format", "map"}}}})}}});
    QueuedSignalSpy done(m_http.get(), &qor_http::sigFileAsyncArchiveDoneRep);
    start(API_FILE_ASYNC_ARCHIVE, QVariantMap{{"a", "first"}, {"b", "second"}});
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    const QList<qor_file_stat> failed = done.at(0).at(0).value<QList<qor_file_stat>>();
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed.at(0).userData.toString(), QString("first"));
    QCOMPARE(failed.at(1).userData.toString(), QString("second"));
    QVERIFY(!failed.at(0).bSuccess && failed.at(0).strPath.isEmpty());
    QTest::qWait(2500);
    QVERIFY(m_fake.records(kArchiveList).isEmpty());
    setJobScript();
}

void TestQorHttpJobs::fileChecks()
{
    QueuedSignalSpy done(m_http.get(), &qor_http::sigFileAsyncCheckDoneRep);
    start(API_FILE_ASYNC_CHECK, QVariantMap{{"k", 1}});
    start(API_FILE_ASYNC_CHECK, QVariantMap{});
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(done.at(0).at(0).toMap().value("k").toInt(), 1);
    QCOMPARE(done.at(0).at(1).value<QJsonDocument>().object().value("status").toInt(), 2);
    QTest::qWait(2500);
    QCOMPARE(done.count(), 1);

    // A start that fails is reported at once with the request's user data.
    m_fake.setScript({{"routes", QJsonArray{route(kCheck, {{"job_start", QJsonObject{{"ret", 1}}}})}}});
    start(API_FILE_ASYNC_CHECK, QVariantMap{{"k", 2}});
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 30000);
    QCOMPARE(done.at(1).at(0).toMap().value("k").toInt(), 2);
    QCOMPARE(done.at(1).at(1).value<QJsonDocument>().object().value("ret").toInt(), 1);
    setJobScript();
}

void TestQorHttpJobs::idsAbove2To53_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("startPath");
    QTest::addColumn<QString>("listPath");
    QTest::addColumn<QString>("format");
    QTest::addColumn<qint64>("firstId");   // 2^53 + 1 and above; a double rounds it
    QTest::addColumn<QString>("idForm");   // how the start answer writes it
    QTest::addColumn<bool>("mark");        // a byte-order mark before every answer
    QTest::newRow("extract") << int(API_FILE_ASYNC_EXTRACT) << kExtract << kExtractList << "map"
                             << Q_INT64_C(9007199254740993) << "" << false;
    QTest::newRow("archive") << int(API_FILE_ASYNC_ARCHIVE) << kArchive << kArchiveList << "map"
                             << Q_INT64_C(9007199254750993) << "" << false;
    QTest::newRow("check") << int(API_FILE_ASYNC_CHECK) << kCheck << kCheckList << "list"
                           << Q_INT64_C(9007199254760993) << "" << false;
    // A double makes each the next job's id (...567 is ...568).
    QTest::newRow("extract, 12345678901234567e0") << int(API_FILE_ASYNC_EXTRACT) << kExtract << kExtractList
                                                  << "map" << Q_INT64_C(12345678901234567) << "e0" << false;
    QTest::newRow("archive, 12345678901234571.0") << int(API_FILE_ASYNC_ARCHIVE) << kArchive << kArchiveList
                                                  << "map" << Q_INT64_C(12345678901234571) << ".0" << false;
    QTest::newRow("check, 1.2345678901234575E16") << int(API_FILE_ASYNC_CHECK) << kCheck << kCheckList
                                                  << "list" << Q_INT64_C(12345678901234575) << "E" << false;
    // Exponents with leading zeros.
    QTest::newRow("extract, 12345678901234577e-0000000") << int(API_FILE_ASYNC_EXTRACT) << kExtract << kExtractList
                                                         << "map" << Q_INT64_C(12345678901234577) << "e-0000000" << false;
    QTest::newRow("archive, 12345678901234581e+0000000") << int(API_FILE_ASYNC_ARCHIVE) << kArchive << kArchiveList
                                                         << "map" << Q_INT64_C(12345678901234581) << "e+0000000" << false;
    QTest::newRow("check, 1.2345678901234585e0000016") << int(API_FILE_ASYNC_CHECK) << kCheck << kCheckList
                                                       << "list" << Q_INT64_C(12345678901234585) << "e0000000" << false;
    // The reader skips the mark, and the exact digits are found where it
    // read them, not three bytes off.
    QTest::newRow("extract, after a byte-order mark") << int(API_FILE_ASYNC_EXTRACT) << kExtract << kExtractList
                                                      << "map" << Q_INT64_C(12345678901234601) << "" << true;
    QTest::newRow("archive, after a byte-order mark") << int(API_FILE_ASYNC_ARCHIVE) << kArchive << kArchiveList
                                                      << "map" << Q_INT64_C(12345678901234611) << "e0" << true;
    QTest::newRow("check, after a byte-order mark") << int(API_FILE_ASYNC_CHECK) << kCheck << kCheckList
                                                    << "list" << Q_INT64_C(12345678901234621) << "E" << true;
}

void TestQorHttpJobs::idsAbove2To53()
{
    QFETCH(int, req);
    QFETCH(QString, startPath);
    QFETCH(QString, listPath);
    QFETCH(QString, format);
    QFETCH(qint64, firstId);
    QFETCH(QString, idForm);
    QFETCH(bool, mark);
    const QString first = QString::number(firstId);
    const QString second = QString::number(firstId + 1);
    // Given as text: the script itself goes through doubles.
    QJsonObject job{{"first_id", first}};
    if (!idForm.isEmpty())
        job.insert("id_form", idForm);
    if (req == API_FILE_ASYNC_ARCHIVE)
        job.insert("members", QJsonArray{"a"});
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", startPath}, {"response", QJsonObject{{"job_start", job}, {"bom", mark}}}},
        QJsonObject{{"path", listPath},
                    {"response", QJsonObject{{"job_status", QJsonObject{{"format", format}}}, {"bom", mark}}}}}}});
    QueuedSignalSpy extract(m_http.get(), &qor_http::sigFileAsyncExtractDoneRep);
    QueuedSignalSpy archive(m_http.get(), &qor_http::sigFileAsyncArchiveDoneRep);
    QueuedSignalSpy check(m_http.get(), &qor_http::sigFileAsyncCheckDoneRep);
    const QVariant userData = req == API_FILE_ASYNC_ARCHIVE ? QVariant(QVariantMap{{"a", QVariantMap{{"n", 1}}}})
                                                            : QVariant(QVariantMap{{"n", 1}});
    start(HTTP_REQ(req), userData);
    start(HTTP_REQ(req), userData);
    // Each job is found by its own id and reported once.
    auto reported = [&] { return statsOf(extract).size() + statsOf(archive).size() + check.count(); };
    QTRY_COMPARE_WITH_TIMEOUT(reported(), 2, 30000);
    QStringList ids;
    if (req == API_FILE_ASYNC_CHECK) {
        for (const QList<QVariant>& args : check)
            ids << args.at(1).value<QJsonDocument>().object().value("id").toVariant().toString();
    } else {
        for (const qor_file_stat& s : statsOf(req == API_FILE_ASYNC_EXTRACT ? extract : archive)) {
            QVERIFY(s.bSuccess);
            QCOMPARE(s.userData.toMap().value("n").toInt(), 1);
            ids << s.strPath.mid(5);
        }
    }
    ids.sort();
    QCOMPARE(ids, (QStringList{first, second}));
    // Asked for by those ids; the asks for a third job leave the two out.
    QVERIFY(m_fake.records(listPath).value(0).value("body").toString().contains(first));
    m_fake.clearRecords();
    start(HTTP_REQ(req), userData);
    QTRY_COMPARE_WITH_TIMEOUT(reported(), 3, 30000);
    // Only the asks naming the third: a poll of the two sent before they
    // were reported may be recorded after the records were cleared.
    const QString third = QString::number(firstId + 2);
    int asksForThird = 0;
    for (const QJsonObject& ask : m_fake.records(listPath)) {
        const QString body = ask.value("body").toString();
        if (!body.contains(third))
            continue;
        ++asksForThird;
        QVERIFY2(!body.contains(first) && !body.contains(second), qPrintable(body));
    }
    QVERIFY(asksForThird > 0);
    setJobScript();
}

void TestQorHttpJobs::jobsAreReportedOnce_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("startPath");
    QTest::addColumn<QString>("listPath");
    QTest::addColumn<QString>("format");
    QTest::newRow("extract") << int(API_FILE_ASYNC_EXTRACT) << kExtract << kExtractList << "map";
    QTest::newRow("archive") << int(API_FILE_ASYNC_ARCHIVE) << kArchive << kArchiveList << "map";
    QTest::newRow("check") << int(API_FILE_ASYNC_CHECK) << kCheck << kCheckList << "list";
}

void TestQorHttpJobs::jobsAreReportedOnce()
{
    // Status answers slower than the poll (a loaded server): the next poll
    // asks for a job again before the first answer says it is done, and
    // both answers name it. It is reported once, with its own user data.
    QFETCH(int, req);
    QFETCH(QString, startPath);
    QFETCH(QString, listPath);
    QFETCH(QString, format);
    QJsonObject job{{"polls", 1}};
    if (req == API_FILE_ASYNC_ARCHIVE)
        job.insert("members", QJsonArray{"a"});
    m_fake.setScript({{"routes", QJsonArray{
        QJsonObject{{"path", startPath}, {"response", QJsonObject{{"job_start", job}}}},
        QJsonObject{{"path", listPath},
                    {"response", QJsonObject{{"job_status", QJsonObject{{"format", format}}}, {"delay", 2.5}}}}}}});
    QueuedSignalSpy extract(m_http.get(), &qor_http::sigFileAsyncExtractDoneRep);
    QueuedSignalSpy archive(m_http.get(), &qor_http::sigFileAsyncArchiveDoneRep);
    QueuedSignalSpy check(m_http.get(), &qor_http::sigFileAsyncCheckDoneRep);
    const QVariant userData = req == API_FILE_ASYNC_ARCHIVE ? QVariant(QVariantMap{{"a", QVariantMap{{"n", 1}}}})
                                                            : QVariant(QVariantMap{{"n", 1}});
    start(HTTP_REQ(req), userData);
    auto reported = [&] { return statsOf(extract).size() + statsOf(archive).size() + check.count(); };
    QTRY_COMPARE_WITH_TIMEOUT(reported(), 1, 30000);
    // Two asks at least, and every answer in.
    QTRY_VERIFY_WITH_TIMEOUT(m_fake.records(listPath).size() >= 2, 30000);
    QTest::qWait(4000);
    QCOMPARE(reported(), 1);
    const QList<qor_file_stat> stats = statsOf(req == API_FILE_ASYNC_EXTRACT ? extract : archive);
    if (req != API_FILE_ASYNC_CHECK)
        QCOMPARE(stats.first().userData.toMap().value("n").toInt(), 1);
    setJobScript();
}

void TestQorHttpJobs::archiveStartWithoutJobs()
{
    // A start answer whose "data" is no object starts no poll; an extract
    // job polled meanwhile shows the poll ticks going on.
    m_fake.setScript({{"routes", QJsonArray{
        route(kArchive, {{"json", QJsonObject{{"ret", 0}, {"data", QJsonArray{}}}}}),
        route(kExtract, {{"job_start", QJsonObject{{"polls", 3}}}}),
        route(kExtractList, {{"job_status", QJsonObject{{"format", "map"}}}})}}});
    QSignalSpy archiveStarted(m_http.get(), &qor_http::sigFileAsyncArchiveRep);
    QSignalSpy archiveTicks(m_http.get(), &qor_http::sigArchiveDispather);
    QueuedSignalSpy extractDone(m_http.get(), &qor_http::sigFileAsyncExtractDoneRep);
    start(API_FILE_ASYNC_ARCHIVE, QVariantMap{{"a", "first"}});
    QTRY_COMPARE_WITH_TIMEOUT(archiveStarted.count(), 1, 30000);
    start(API_FILE_ASYNC_EXTRACT, QVariantMap{{"n", 1}});
    QTRY_COMPARE_WITH_TIMEOUT(extractDone.count(), 1, 30000);
    QCOMPARE(archiveTicks.count(), 0);
    setJobScript();
}

void TestQorHttpJobs::startWithoutIdFails_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("data");
    QTest::addColumn<QVariant>("userData");

    QTest::newRow("extract") << int(API_FILE_ASYNC_EXTRACT) << kExtract << QJsonValue(QJsonObject{})
                             << QVariant(QVariantMap{{"n", 1}});
    QTest::newRow("check") << int(API_FILE_ASYNC_CHECK) << kCheck << QJsonValue(QJsonObject{{"id", ""}})
                           << QVariant(QVariantMap{{"n", 2}});
    QTest::newRow("archive member") << int(API_FILE_ASYNC_ARCHIVE) << kArchive
                                    << QJsonValue(QJsonObject{{"a", QJsonObject{}}})
                                    << QVariant(QVariantMap{{"a", "first"}});
}

void TestQorHttpJobs::startWithoutIdFails()
{
    // A job the server started without an id can never be found in a status
    // answer: it is reported failed at once and nothing is polled for it.
    QFETCH(int, req);
    QFETCH(QString, path);
    QFETCH(QJsonValue, data);
    QFETCH(QVariant, userData);
    m_fake.setScript({{"routes", QJsonArray{route(qPrintable(path), {{"json", QJsonObject{{"ret", 0}, {"data", data}}}})}}});
    QueuedSignalSpy extractDone(m_http.get(), &qor_http::sigFileAsyncExtractDoneRep);
    QueuedSignalSpy archiveDone(m_http.get(), &qor_http::sigFileAsyncArchiveDoneRep);
    QueuedSignalSpy checkDone(m_http.get(), &qor_http::sigFileAsyncCheckDoneRep);
    QSignalSpy ticks[] = {{m_http.get(), &qor_http::sigExtractDispather},
                          {m_http.get(), &qor_http::sigArchiveDispather},
                          {m_http.get(), &qor_http::sigFileCheckDispather}};
    start(HTTP_REQ(req), userData);
    QTRY_COMPARE_WITH_TIMEOUT(extractDone.count() + archiveDone.count() + checkDone.count(), 1, 30000);
    if (!extractDone.isEmpty()) {
        const auto stats = extractDone.first().first().value<QList<qor_file_stat>>();
        QCOMPARE(stats.size(), 1);
        QVERIFY(!stats.first().bSuccess);
        QCOMPARE(stats.first().userData, userData);
    } else if (!archiveDone.isEmpty()) {
        const auto stats = archiveDone.first().first().value<QList<qor_file_stat>>();
        QCOMPARE(stats.size(), 1);
        QVERIFY(!stats.first().bSuccess);
        QCOMPARE(stats.first().userData, userData.toMap().value("a"));
    } else {
        QCOMPARE(checkDone.first().first(), userData);
    }
    // Two poll intervals without a tick.
    QTest::qWait(2500);
    for (const QSignalSpy& spy : ticks)
        QCOMPARE(spy.count(), 0);
    setJobScript();
}

void TestQorHttpJobs::answersQtRefusesAreParseFailures_data()
{
    // Each body holds an id of 17 digits, the kind that is read a second
    // time for its exact value.
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("body");
    const QString id = "12345678901234567";
    auto nested = [&id](int depth, const QString& data) {
        return QString("{\"ret\":0,\"pad\":%1%2,\"data\":%3}").arg(QString(depth, '['), QString(depth, ']'), data);
    };
    const QString one = QString("{\"id\":%1}").arg(id);
    QTest::newRow("extract, nested 1010 deep") << int(API_FILE_ASYNC_EXTRACT) << nested(1010, one);
    QTest::newRow("extract, nested 5000 deep") << int(API_FILE_ASYNC_EXTRACT) << nested(5000, one);
    QTest::newRow("archive, nested 1010 deep") << int(API_FILE_ASYNC_ARCHIVE)
                                               << nested(1010, QString("{\"a\":%1}").arg(one));
    QTest::newRow("check, nested 5000 deep") << int(API_FILE_ASYNC_CHECK) << nested(5000, one);
    QTest::newRow("check status, nested 1010 deep")
        << int(API_FILE_ASYNC_CHECK_LIST) << nested(1010, QString("[{\"id\":%1,\"status\":2}]").arg(id));
    QTest::newRow("extract refused, bytes after it")
        << int(API_FILE_ASYNC_EXTRACT) << QString("{\"ret\":1,\"data\":{\"id\":%1}} and more").arg(id);
    QTest::newRow("check refused, a comment")
        << int(API_FILE_ASYNC_CHECK) << QString("{\"ret\":1, /* refused */ \"data\":{\"id\":%1}}").arg(id);
    QTest::newRow("archive refused, a second object")
        << int(API_FILE_ASYNC_ARCHIVE) << QString("{\"ret\":1,\"data\":{\"a\":%1}}{}").arg(one);
    // Names the two readers may read apart: no second member is made.
    QTest::newRow("archive, a lone surrogate in a name")
        << int(API_FILE_ASYNC_ARCHIVE) << QString("{\"ret\":0,\"data\":{\"a\\udc00\":%1}}").arg(one);
    QTest::newRow("archive, a NUL in a name")
        << int(API_FILE_ASYNC_ARCHIVE) << QString("{\"ret\":0,\"data\":{\"a\\u0000\":%1}}").arg(one);
    QTest::newRow("extract, an id beyond 2^53 that is no integer")
        << int(API_FILE_ASYNC_EXTRACT) << QString("{\"ret\":0,\"data\":{\"id\":%1.5}}").arg(id);
    // What jsoncpp and Qt took and RFC 8259 does not: the one reader refuses
    // it, for the ids as for the rest.
    QTest::newRow("extract, a raw tab in a string")
        << int(API_FILE_ASYNC_EXTRACT) << QString("{\"ret\":0,\"msg\":\"a\tb\",\"data\":{\"id\":%1}}").arg(id);
    QTest::newRow("check, 1.") << int(API_FILE_ASYNC_CHECK) << QString("{\"ret\":0,\"n\":1.,\"data\":{\"id\":%1}}").arg(id);
    QTest::newRow("archive, -.5")
        << int(API_FILE_ASYNC_ARCHIVE) << QString("{\"ret\":0,\"n\":-.5,\"data\":{\"a\":%1}}").arg(one);
    QTest::newRow("extract, 1.e5") << int(API_FILE_ASYNC_EXTRACT) << QString("{\"ret\":0,\"data\":{\"id\":1.e5}}");
    QTest::newRow("check, a lone surrogate before a letter")
        << int(API_FILE_ASYNC_CHECK) << QString("{\"ret\":0,\"m\":\"\\ud800\\u0041\",\"data\":{\"id\":%1}}").arg(id);
    // No JSON object at all: a portal's page, a list.
    QTest::newRow("extract, an HTML page") << int(API_FILE_ASYNC_EXTRACT) << QString("<html><body>Log in</body></html>");
    QTest::newRow("check, a list") << int(API_FILE_ASYNC_CHECK) << QString("[{\"id\":%1}]").arg(id);
}

void TestQorHttpJobs::answersQtRefusesAreParseFailures()
{
    // Whatever the strict reader refuses is not a start: no job is polled,
    // no exception ends the process, and the answer reaches its signal as
    // the error answer of a body that is no answer.
    QFETCH(int, req);
    QFETCH(QString, body);
    const bool status = req == API_FILE_ASYNC_CHECK_LIST;
    const char* startPath = req == API_FILE_ASYNC_EXTRACT ? kExtract : req == API_FILE_ASYNC_ARCHIVE ? kArchive : kCheck;
    QJsonArray routes;
    if (status) {
        routes << route(kCheck, {{"job_start", QJsonObject{{"first_id", "12345678901234567"}}}})
               << route(kCheckList, {{"body", body}});
    } else {
        routes << route(startPath, {{"body", body}});
    }
    m_fake.setScript({{"routes", routes}});
    QSignalSpy answers[] = {{m_http.get(), &qor_http::sigFileAsyncExtractRep},
                            {m_http.get(), &qor_http::sigFileAsyncArchiveRep},
                            {m_http.get(), &qor_http::sigAsyFilesCheckRep},
                            {m_http.get(), &qor_http::sigAsyFilesCheckStatusRep}};
    QSignalSpy& answer = answers[req == API_FILE_ASYNC_EXTRACT ? 0 : req == API_FILE_ASYNC_ARCHIVE ? 1 : status ? 3 : 2];
    QueuedSignalSpy extractDone(m_http.get(), &qor_http::sigFileAsyncExtractDoneRep);
    QueuedSignalSpy checkDone(m_http.get(), &qor_http::sigFileAsyncCheckDoneRep);
    QSignalSpy extractTicks(m_http.get(), &qor_http::sigExtractDispather);
    QSignalSpy archiveTicks(m_http.get(), &qor_http::sigArchiveDispather);
    start(status ? API_FILE_ASYNC_CHECK : HTTP_REQ(req),
          req == API_FILE_ASYNC_ARCHIVE ? QVariant(QVariantMap{{"a", "first"}}) : QVariant(QVariantMap{{"n", 1}}));
    QTRY_VERIFY_WITH_TIMEOUT(!answer.isEmpty(), 30000);
    const QJsonObject refused = answer.first().at(1).value<QJsonDocument>().object();
    QCOMPARE(refused.value("ret").toInt(), int(QNetworkReply::UnknownContentError));
    QVERIFY2(refused.value("errMsg").toString().startsWith("Answer"), qPrintable(refused.value("errMsg").toString()));
    QVERIFY(!refused.contains("data"));
    if (status) {
        // The job stays pending: its status was not read.
        QTest::qWait(2500);
        QCOMPARE(checkDone.count(), 0);
    } else {
        if (req == API_FILE_ASYNC_EXTRACT) {
            QTRY_COMPARE_WITH_TIMEOUT(extractDone.count(), 1, 30000);
            QVERIFY(!extractDone.first().first().value<QList<qor_file_stat>>().value(0).bSuccess);
        } else if (req == API_FILE_ASYNC_CHECK) {
            QTRY_COMPARE_WITH_TIMEOUT(checkDone.count(), 1, 30000);
        }
        QTest::qWait(2500);
        QCOMPARE(extractTicks.count() + archiveTicks.count(), 0);
        QVERIFY(m_fake.records(kCheckList).isEmpty());
    }
    setJobScript();
}

QTEST_GUILESS_MAIN(TestQorHttpJobs)
#include "tst_qor_http_jobs.moc"
