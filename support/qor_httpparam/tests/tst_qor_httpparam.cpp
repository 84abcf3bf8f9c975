/*
 * Qt Test cases for qor_httpparam: form encoding, parameter order and replacement, merging of
 * log-in fields, the builders, the API catalogue and value semantics. Private members are reached
 * through qor_httpparamTestAccess, the struct the class declares a friend. Each data-driven case
 * pairs a _data function, which fills a table, with a test function that fetches each row by
 * column name.
 */
#include "qor_httpparam.h"

#include <QtTest>

// Each static forwards to one private member. This compiles only because qor_httpparam names this
// exact struct as a friend, so renaming either side breaks the tests.
struct qor_httpparamTestAccess {
    static QByteArray format(const qor_httpparam& p) { return p.formatParams(); }
    static void merge(qor_httpparam& p, const QMap<QString, QVariant>& m) { p.setUserUniqueData(m); }
    static QString password(const qor_httpparam& p) { return p.getPassword(); }
    static QString server(const qor_httpparam& p) { return p.getServer(); }
};
using Access = qor_httpparamTestAccess;

class TestQorHttpParam : public QObject {
    Q_OBJECT
private slots:
    void formatParams_data();
    void formatParams();
    void orderAndReplace();
    void mergeLoginFields();
    void builders_data();
    void builders();
    void catalogueAndValidity();
    void valueSemantics();
};

// Each row gives one parameter value and the exact bytes expected after "k%20y=". The space row
// shows a space becomes "%20", never "+".
void TestQorHttpParam::formatParams_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("plain") << "abc-1_2.3~" << QByteArray("abc-1_2.3~");
    QTest::newRow("space") << "a b" << QByteArray("a%20b");
    QTest::newRow("form specials") << "a&b=c+d%e" << QByteArray("a%26b%3Dc%2Bd%25e");
    // QChar(0xff) turns into two UTF-8 bytes, so "%C3%BF" shows the text is converted to UTF-8
    // before escaping and that hex digits are upper-case.
    QTest::newRow("upper-case hex") << QString("/?:") + QChar(0xff) << QByteArray("%2F%3F%3A%C3%BF");
    QTest::newRow("chinese") << QString::fromUtf8("\xe6\xb8\xb2") << QByteArray("%E6%B8%B2");
    // An empty value still writes the name and "=", so the whole form is "k%20y=".
    QTest::newRow("empty") << "" << QByteArray("");
}

void TestQorHttpParam::formatParams()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    qor_httpparam p(API_JOB_LIST);
    // The name is escaped too, which is why every expected form starts with "k%20y=".
    p.setParam("k y", value);
    QCOMPARE(Access::format(p), "k%20y=" + encoded);
}

void TestQorHttpParam::orderAndReplace()
{
    qor_httpparam p(API_JOB_LIST, REQ_MODE_GET);
    // With no parameters the form is an empty byte array, not a lone "&" or "=".
    QCOMPARE(Access::format(p), QByteArray());
    p.setParam("page", "1");
    p.setParam("size", "20");
    p.setParam("page", "2");
    // Setting "page" again changes its value but keeps its first place, so it comes before "size".
    QCOMPARE(Access::format(p), QByteArray("page=2&size=20"));
    QCOMPARE(p.getParam("size"), QString("20"));
    // An unknown name gives a null QString, not just an empty one.
    QVERIFY(p.getParam("none").isNull());
}

void TestQorHttpParam::mergeLoginFields()
{
    qor_httpparam p(API_SMS_SEND);
    p.setParam("phone", "1");
    // Merged fields go after the existing "phone" in QMap key order. The bool true is written as
    // "true".
    Access::merge(p, {{"token", "t"}, {"child", true}, {"username", "u"}});
    // Map order: child, token, username.
    QCOMPARE(Access::format(p), QByteArray("phone=1&child=true&token=t&username=u"));
}

void TestQorHttpParam::builders_data()
{
    // "which" picks the builder in the switch of builders(), and "req" is the API id it must set.
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("req");
    QTest::addColumn<QByteArray>("form");
    // The ids are joined with commas, and a comma is not unreserved, so each one becomes "%2C".
    QTest::newRow("extract status") << 0 << 5003 << QByteArray("ids=1%2C2%2C3");
    QTest::newRow("archive status") << 1 << 5005 << QByteArray("ids=1%2C2%2C3");
    QTest::newRow("check status") << 2 << 5008 << QByteArray("ids=1%2C2%2C3");
    QTest::newRow("repair") << 3 << 1015
        << QByteArray("job_id=j&job_name=n&frame_list=1-3&job_type=t&split_render=0&split_block=1");
    QTest::newRow("auto download") << 4 << 1014 << QByteArray("job_id=j&auto_download=1&all_frames=0");
    // The "&" in the password is escaped as "%26". The server is not a parameter and is checked
    // apart.
    QTest::newRow("login") << 5 << 3001 << QByteArray("username=u&password=p%26w&client_id=c");
}

void TestQorHttpParam::builders()
{
    QFETCH(int, which);
    QFETCH(int, req);
    QFETCH(QByteArray, form);
    qor_httpparam p;
    // A default description has no API id, and each builder must set one.
    QVERIFY(!p.isValid());
    const QStringList ids{"1", "2", "3"};
    const QVariant ud = QVariantMap{{"k", "v"}};
    switch (which) {
    case 0: p.asyncExtractStatus(ids, ud); break;
    case 1: p.asyncArchiveStatus(ids, ud); break;
    case 2: p.asyncCheckFilesStatus(ids, ud); break;
    case 3: p.repairJob("j", "n", "1-3", "t", "0", "1", ud); break;
    case 4: p.setAutoDownload("j", true, false, ud); break;
    case 5: p.login("u", "p&w", "c", "https://s"); break;
    }
    QVERIFY(p.isValid());
    QCOMPARE(int(p.getReq()), req);
    QCOMPARE(Access::format(p), form);
    // Rows 0–4 carry user data. The log-in builder takes none, so its stored password, server and
    // client id are checked instead.
    if (which < 5)
        QCOMPARE(p.getUserData(), ud);
    else {
        QCOMPARE(Access::password(p), QString("p&w"));
        QCOMPARE(Access::server(p), QString("https://s"));
        QCOMPARE(p.getClientId(), QString("c"));
    }
}

void TestQorHttpParam::catalogueAndValidity()
{
    const QList<int> ids = qor_httpparam::catalogue();
    // The count must follow QOR_HTTP_REQ_LIST whenever an entry is added or removed.
    QCOMPARE(ids.size(), 77);
    QVERIFY(std::is_sorted(ids.begin(), ids.end()));
    QCOMPARE(qor_httpparam::apiName(1001), QString("API_JOB_LIST"));
    QCOMPARE(qor_httpparam::apiName(6007), QString("API_PAYMENT_CHANNEL"));
    // An id outside the catalogue gives a null name, while getReqString falls back to the number
    // as text.
    QCOMPARE(qor_httpparam::apiName(9999), QString());
    // Numbers outside the named values are kept as given (a caller's id;
    // any mode but GET posts).
    QCOMPARE(qor_httpparam(HTTP_REQ(9999)).getReqString(), QString("9999"));
    QCOMPARE(int(qor_httpparam(HTTP_REQ(9999)).getReq()), 9999);
    // The enums have a fixed int type, so REQ_MODE(2) and REQ_TYPE(7) are stored and returned
    // unchanged.
    QCOMPARE(int(qor_httpparam(API_JOB_LIST, REQ_MODE(2), REQ_TYPE(7)).getReqMode()), 2);
    QCOMPARE(int(qor_httpparam(API_JOB_LIST, REQ_MODE(2), REQ_TYPE(7)).getReqType()), 7);

    qor_httpparam d;
    // downloadFile sets id 4008 and GET mode. It keeps the URL and folder in their own fields, and
    // 5 is the user data.
    d.downloadFile("http://127.0.0.1/a", "/tmp/x", 5);
    QCOMPARE(int(d.getReq()), 4008);
    QCOMPARE(d.getReqMode(), REQ_MODE_GET);
    QCOMPARE(d.getSourceFile(), QString("http://127.0.0.1/a"));
    QCOMPARE(d.getDestPath(), QString("/tmp/x"));
    d.setIntranetUser("bob");
    QCOMPARE(d.getIntranetUser(), QString("bob"));
}

void TestQorHttpParam::valueSemantics()
{
    qor_httpparam a(API_JOB_INFO, REQ_MODE_GET, REQ_TYPE_UNIQUE);
    a.setParam("id", "1");
    qor_httpparam b = a;
    // A copy shares the uid, yet writes to b must leave a's parameter and cookie untouched.
    QCOMPARE(b.getParamUid(), a.getParamUid());
    b.setParam("id", "2");
    b.SetCookieData("c=1");
    b.SetHttpReply(2);
    QCOMPARE(a.getParam("id"), QString("1"));
    QVERIFY(a.getCookieData().isEmpty());
    b.SetCookieData("a=1; Path=/\nb=2\r\n");
    // The lines split on "\n" and "\r\n" are joined with "; ", and the trailing line break adds no
    // empty part.
    QCOMPARE(b.getCookieData(), QString("a=1; Path=/; b=2"));
    QCOMPARE(b.getHttpReply(), 2);
    QVERIFY(qor_httpparam().getParamUid() != qor_httpparam().getParamUid());

    // Registering under the name lets QMetaType::type find the class by that string, as queued
    // signals need.
    qRegisterMetaType<qor_httpparam>("qor_httpparam");
    const QVariant v = QVariant::fromValue(b);
    QCOMPARE(v.value<qor_httpparam>().getParam("id"), QString("2"));
    QCOMPARE(QMetaType::type("qor_httpparam"), qMetaTypeId<qor_httpparam>());
}

QTEST_GUILESS_MAIN(TestQorHttpParam)
#include "tst_qor_httpparam.moc"
