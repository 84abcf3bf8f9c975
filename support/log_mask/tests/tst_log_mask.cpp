// log_mask: the forms a secret takes in peers' texts, error texts and our own
// lines, and random placements of secrets in JSON answers (no secret value
// may reach the output, every other value must).

#include "log_mask_qt.h"
#include "random_secrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// text as the value of "a" in a JSON text, in a string of a JSON text...,
// `times` deep.
QByteArray nested(QByteArray text, int times)
{
    for (int i = 0; i < times; ++i)
        text = QJsonDocument(QJsonObject{{"a", QString::fromUtf8(text)}}).toJson(QJsonDocument::Compact);
    return text;
}

} // namespace

class TestLogMask : public QObject {
    Q_OBJECT
private slots:
    void peerText_data();
    void peerText();
    void peerTextIsBounded();
    void errorText_data();
    void errorText();
    void ownText_data();
    void ownText();
    void nameText_data();
    void nameText();
    void nameLines_data();
    void nameLines();
    void secretNames_data();
    void secretNames();
    void harmlessNames_data();
    void harmlessNames();
    void randomPlacements();
};

void TestLogMask::peerText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("logged");
    // A value is shown only under a harmless name, plain and short; a
    // secret's as "***"; any other by its length and kind, whatever it holds.
    QTest::newRow("URL password with escaped slashes")
        << QByteArray(R"({"url":"ftp:\/\/u:PW@host\/p"})") << R"({"url":"[17 bytes of URL]"})";
    QTest::newRow("URL password with \\u002f")
        << QByteArray(R"({"url":"ftp:\u002f\u002fu:PW@host"})") << R"({"url":"[15 bytes of URL]"})";
    QTest::newRow("token two strings deep")
        << QByteArray(R"({"data":"{\"inner\":\"{\\\"token\\\":\\\"T2\\\"}\"}"})") << R"({"data":"[30 bytes of JSON]"})";
    QTest::newRow("password with an escaped quote")
        << QByteArray(R"({"password":"ab\"cd","u":1})") << R"({"password":"***","u":"[1 bytes of number]"})";
    QTest::newRow("secret array") << QByteArray(R"({"token":["T1",{"a":"T2"}],"n":1})")
                                  << R"({"token":"***","n":"[1 bytes of number]"})";
    QTest::newRow("secret object") << QByteArray(R"({"password":{"v":"P1"}})") << R"({"password":"***"})";
    QTest::newRow("delimiters before a token") << QByteArray(R"({"data":{"delims":[";",":"],"token":"T"}})")
                                               << R"({"data":{"delims":["[1 bytes of text]","[1 bytes of text]"],"token":"***"}})";
    QTest::newRow("numbers as written") << QByteArray(R"({"id":12345678901234567,"e":-1.5E+3,"token":123,"size":-1.5E+3})")
                                        << R"({"id":12345678901234567,"e":"[7 bytes of number]","token":"***","size":-1.5E+3})";
    QTest::newRow("escaped name") << QByteArray(R"({"\u0074oken":"T","pass\u0077ord":null})")
                                  << R"({"token":"***","password":"***"})";
    QTest::newRow("names in any case") << QByteArray(R"([{"Api-Key":1,"ACCESS_TOKEN":"A","apiKey":true}])")
                                       << R"([{"Api-Key":"***","ACCESS_TOKEN":"***","apiKey":"***"}])";
    QTest::newRow("form in a string") << QByteArray(R"({"q":"a=1&password=p%40w;b=2"})") << R"({"q":"[22 bytes of text]"})";
    QTest::newRow("query in a string") << QByteArray(R"({"u":"http://h/p?access_token=AT&x=1"})")
                                       << R"({"u":"[30 bytes of URL]"})";
    QTest::newRow("percent-encoded URL") << QByteArray(R"({"r":"ftp%3A%2F%2Fu%3APW%40host"})")
                                         << R"({"r":"[25 bytes of text]"})";
    QTest::newRow("percent-encoded JSON in a form value")
        << QByteArray(R"({"f":"d=%7B%22token%22%3A%22T%22%7D&e=1"})") << R"({"f":"[33 bytes of text]"})";
    QTest::newRow("name and colon") << QByteArray(R"({"m":"bad password:pw1 given"})") << R"({"m":"[22 bytes of text]"})";
    QTest::newRow("name, colon and blank") << QByteArray(R"({"m":"token: T1 rest"})") << R"({"m":"[14 bytes of text]"})";
    QTest::newRow("user name only") << QByteArray(R"({"u":"https://TK@h.test/p"})") << R"({"u":"[19 bytes of URL]"})";
    QTest::newRow("URL user and @ in the password") << QByteArray(R"(["get http://u:p@ss@w0rd@127.0.0.1:80/p?x=1"])")
                                                    << R"(["[41 bytes of text]"])";
    // Member names are strings of the peer's as values are: a plain name is
    // shown, any other by its length and kind.
    QTest::newRow("URL in a member name") << QByteArray(R"({"data":{"ftp://u:Zq1@h/x":1}})")
                                          << R"({"data":{"[15 bytes of URL]":"[1 bytes of number]"}})";
    QTest::newRow("URL with escaped slashes in a member name") << QByteArray(R"({"ftp:\/\/u:Zq1@h":[1]})")
                                                               << R"({"[13 bytes of URL]":["[1 bytes of number]"]})";
    QTest::newRow("pair in a member name") << QByteArray(R"({"token=Zq1":1,"a=1&password=Zq2":{"b":2}})")
                                           << R"({"[9 bytes of text]":"***","[16 bytes of text]":"***"})";
    QTest::newRow("JSON in a member name") << QByteArray(R"({"{\"token\":\"Zq1\"}":1})") << R"({"[15 bytes of JSON]":"***"})";
    QTest::newRow("line break in a member name") << QByteArray(R"({"a\nb":1,"id\r\n2020 [INFO] x":2})")
                                                 << R"({"[3 bytes of text]":"[1 bytes of number]","[17 bytes of text]":"[1 bytes of number]"})";
    // JSON texts in strings are not read: a string is shown or measured.
    QTest::newRow("URL 8 strings deep") << nested("ftp://u:Zq1@h/", 8)
                                        << QString(R"({"a":"[%1 bytes of JSON]"})").arg(nested("ftp://u:Zq1@h/", 7).size());
    QTest::newRow("URL 9 strings deep") << nested("ftp://u:Zq1@h/", 9)
                                        << QString(R"({"a":"[%1 bytes of JSON]"})").arg(nested("ftp://u:Zq1@h/", 8).size());
    QTest::newRow("pair 12 strings deep") << nested("x token=Zq1", 12)
                                          << QString(R"({"a":"[%1 bytes of JSON]"})").arg(nested("x token=Zq1", 11).size());
    QTest::newRow("pairs split by a comma") << QByteArray(R"({"m":"user=a,password=Zq1"})") << R"({"m":"[19 bytes of text]"})";
    QTest::newRow("secret value past ? and ,") << QByteArray(R"({"m":"password=ab?Zq1,Zq2&x=1"})")
                                               << R"({"m":"[23 bytes of text]"})";
    QTest::newRow("name = value") << QByteArray(R"({"m":"password = Zq1 x"})") << R"({"m":"[16 bytes of text]"})";
    QTest::newRow("name :value") << QByteArray(R"({"m":"token :Zq1 x"})") << R"({"m":"[12 bytes of text]"})";
    QTest::newRow("Authorization: Bearer") << QByteArray(R"({"h":"Authorization: Bearer Zq1"})")
                                           << R"({"h":"[25 bytes of text]"})";
    QTest::newRow("Proxy-Authorization: Basic")
        << QByteArray(R"({"h":"Proxy-Authorization: Basic Zq1\r\nAccept: */*"})") << R"({"h":"[43 bytes of text]"})";
    QTest::newRow("authorization without a blank") << QByteArray(R"({"h":"authorization:Bearer Zq1"})")
                                                   << R"({"h":"[24 bytes of text]"})";
    QTest::newRow("Cookie") << QByteArray(R"({"h":"Cookie: sid=Zq1; theme=dark"})") << R"({"h":"[27 bytes of text]"})";
    QTest::newRow("Set-Cookie") << QByteArray(R"({"h":"Set-Cookie: JSESSIONID=Zq1; Path=/"})")
                                << R"({"h":"[34 bytes of text]"})";
    // Secret names in parts; only ids, codes, states, sizes, times and counts
    // show their values.
    QTest::newRow("compound names")
        << QByteArray(R"({"refresh_token":"Zq1","newPassword":"Zq2","client_secret":"Zq3","passwd":"Zq4",)"
                      R"("pwd":"Zq5","x-auth-token":"Zq6","sessionId":"Zq7","taskKey":"k1","jobId":7,"sid":"s1"})")
        << R"({"refresh_token":"***","newPassword":"***","client_secret":"***","passwd":"***","pwd":"***",)"
           R"("x-auth-token":"***","sessionId":"***","taskKey":"[2 bytes of text]","jobId":7,"sid":"[2 bytes of text]"})";
    QTest::newRow("control characters") << QByteArray("{\"a\":\"x\\u0001\\n\"}") << R"({"a":"[3 bytes of binary]"})";
    QTest::newRow("not UTF-8 in a string") << QByteArray("{\"a\":\"x\xff\"}") << R"({"a":"[2 bytes of binary]"})";
    // Pre-signed storage links (frames' and jobs' outputs) and the FTP log-in.
    QTest::newRow("frame output links")
        << QByteArray(R"({"ret":0,"data":[{"frame_id":12,"status":"done","file_size":2048,"url":)"
                      R"("https://b.s3.test/f.exr?X-Amz-Signature=S1g&X-Amz-Credential=C1"},)"
                      R"({"id":13,"sig":"S2g","Signature":"S3g","X-Amz-Signature":"S4g","expires":"1700000000"}]})")
        << R"({"ret":0,"data":[{"frame_id":12,"status":"done","file_size":2048,"url":"[63 bytes of URL]"},)"
           R"({"id":13,"sig":"***","Signature":"***","X-Amz-Signature":"***","expires":"[10 bytes of text]"}]})";
    QTest::newRow("FTP log-in")
        << QByteArray(R"({"ret":0,"data":{"ftphost":"h","ftpuser":"u1","ftppass":"P1","userpass":"P2","port":21}})")
        << R"({"ret":0,"data":{"ftphost":"[1 bytes of text]","ftpuser":"[2 bytes of text]","ftppass":"***",)"
           R"("userpass":"***","port":"[2 bytes of number]"}})";
    QTest::newRow("harmless values") << QByteArray(R"({"ret":0,"code":404,"state":"rendering","create_time":)"
                                                   R"("2024-01-01 12:00:00","jobIds":[7,"J8"],"progress":0.5,"done":true})")
                                     << R"({"ret":0,"code":404,"state":"rendering","create_time":"2024-01-01 12:00:00",)"
                                        R"("jobIds":[7,"J8"],"progress":0.5,"done":true})";
    QTest::newRow("codes a word of which is unknown")
        << QByteArray(R"({"emailCode":"481516","totp_code":123456,"login_code":"L0g1n","security_code":"321",)"
                      R"("pay_code":"P4y","status_code":200,"errcode":0,"ret":1})")
        << R"({"emailCode":"[6 bytes of text]","totp_code":"[6 bytes of number]","login_code":"[5 bytes of text]",)"
           R"("security_code":"[3 bytes of text]","pay_code":"[3 bytes of text]","status_code":200,"errcode":0,"ret":1})";
    QTest::newRow("harmless names, values not plain")
        << QByteArray(R"({"status":"a\nb","id":"J1 [INFO] forged","job_id":"https://h/x","size":")"
                      + QByteArray(65, '9') + R"(","sms_code":"123456","clientid":"c1","client_id":"c2"})")
        << R"({"status":"[3 bytes of text]","id":"[16 bytes of text]","job_id":"[11 bytes of URL]",)"
           R"("size":"[65 bytes of text]","sms_code":"[6 bytes of text]","clientid":"[2 bytes of text]",)"
           R"("client_id":"[2 bytes of text]"})";
    // Anything else by its length and kind.
    QTest::newRow("HTML") << QByteArray("<html>password=x</html>") << "[23 bytes of HTML or XML]";
    QTest::newRow("text") << QByteArray("password=x") << "[10 bytes of text]";
    QTest::newRow("JSON cut in a value") << QByteArray(R"({"a":1,"token":"T12)") << "[19 bytes of unreadable JSON]";
    QTest::newRow("JSON with a trailer") << QByteArray(R"({"a":1} {"token":"T"})") << "[21 bytes of unreadable JSON]";
    QTest::newRow("single quotes") << QByteArray("{'token':'T'}") << "[13 bytes of unreadable JSON]";
    QTest::newRow("binary") << QByteArray("\x01\x02token=x", 9) << "[9 bytes of binary]";
    QTest::newRow("nothing") << QByteArray() << "[nothing]";
    QTest::newRow("a JSON string alone") << QByteArray(R"("token")") << "[7 bytes of text]";
    QTest::newRow("a link alone") << QByteArray("https://h/x?sig=1") << "[17 bytes of URL]";
    QTest::newRow("nested too deep") << QByteArray(100, '[') + QByteArray(100, ']') << "[200 bytes of unreadable JSON]";
}

void TestLogMask::peerText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, logged);
    QCOMPARE(log_mask::peerText(text), logged);
}

void TestLogMask::peerTextIsBounded()
{
    // A secret past the cut is never read; what is written is masked, and the
    // line says how long the text was.
    QByteArray big = R"({"token":"T0","list":[)";
    for (int i = 0; i < 5000; ++i)
        big += QByteArray(R"({"password":"P)") + QByteArray::number(i) + R"(","n":"ä","status":"ä"},)";
    big += R"(1]})";
    const QString logged = log_mask::peerText(big);
    QVERIFY(logged.startsWith(R"({"token":"***","list":[{"password":"***","n":"[2 bytes of text]","status":"[2 bytes of text]"},)"));
    QVERIFY(logged.endsWith(QString("... (%1 bytes in all)").arg(big.size())));
    QVERIFY(logged.toUtf8().size() <= 8192 + 40);
    QVERIFY(!logged.contains("P1"));
    QVERIFY(!logged.contains(QChar(0xFFFD)));
    QCOMPARE(log_mask::peerText(big, 1 << 20).count("\"password\":\"***\""), 5000);
}

void TestLogMask::errorText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("logged");
    const QString reply = "Error transferring http://u:pw@127.0.0.1:8/p?password=x&a=1 - server replied: %1";
    const QString masked = "Error transferring http://***@127.0.0.1:8/p?password=***&a=[1 bytes of text] - server replied: %1";
    QTest::newRow("reason phrase given") << reply.arg("password:pw") << QStringList{"password:pw"}
                                         << masked.arg("[11 bytes of text]");
    QTest::newRow("reason phrase of Qt's text") << reply.arg("Not Found secret9") << QStringList{}
                                                << masked.arg("[17 bytes of text]");
    QTest::newRow("reason phrase in the middle") << "a password:pw b" << QStringList{"password:pw"}
                                                 << "a [11 bytes of text] b";
    QTest::newRow("web socket status")
        << "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (token T1)." << QStringList{}
        << "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 ([8 bytes of text]).";
    QTest::newRow("web socket status line")
        << "QWebSocketPrivate::processHandshake: Invalid statusline in response: HTTP/1.1 x pw=1." << QStringList{}
        << "QWebSocketPrivate::processHandshake: Invalid statusline in response: [15 bytes of text].";
    QTest::newRow("web socket header") << "Malformed header in response: X: password=1." << QStringList{}
                                       << "Malformed header in response: [13 bytes of text].";
    QTest::newRow("FTP reply") << "task failed: Login failed:\n530 password:pw1 refused" << QStringList{}
                               << "task failed: Login failed:\n530 [20 bytes of text]";
    QTest::newRow("FTP reply without a code") << "Listing directory failed:\nsecret9" << QStringList{}
                                              << "Listing directory failed:\n[7 bytes of text]";
    QTest::newRow("FTP data port") << "No data port in the server's reply: 227 x,y" << QStringList{}
                                   << "No data port in the server's reply: 227 [3 bytes of text]";
    QTest::newRow("Qt's own words") << "Connection refused" << QStringList{} << "Connection refused";
    QTest::newRow("no words given") << "Connection closed" << QStringList{""} << "Connection closed";
}

void TestLogMask::errorText()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    QFETCH(QString, logged);
    QCOMPARE(log_mask::errorText(text, words), logged);
}

void TestLogMask::ownText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::newRow("request line")
        << "12_API_USER_LOGIN -->post : http://h/api?u=a&password=p%40ss&token=T1&x=1\n"
        << "12_API_USER_LOGIN -->post : http://h/api?u=[1 bytes of text]&password=***&token=***&x=[1 bytes of text]\n";
    QTest::newRow("query with ;") << "http://h/p?a=1;token=T1;password=P1;b=2" << "http://h/p?a=[1 bytes of text];token=***;password=***;b=[1 bytes of text]";
    QTest::newRow("percent-encoded name") << "a=1&%74oken=T1" << "a=1&%74oken=***";
    QTest::newRow("URL user information") << "Url:ws://u:p@h:1/x" << "Url:ws://***@h:1/x";
    QTest::newRow("password after a blank") << "password: pw rest" << "password: *** rest";
    QTest::newRow("password.old: X") << "password.old: Zq1 rest" << "password.old: *** rest";
    QTest::newRow("token.1: X") << "see token.1: Zq1" << "see token.1: ***";
    QTest::newRow("MYSESSIONID=X") << "MYSESSIONID=Zq1&x=1" << "MYSESSIONID=***&x=1";
    QTest::newRow("password: LF X") << "password:\nZq1 rest" << "password:\n*** rest";
    QTest::newRow("file before its reason") << "scenes/a.max: No such file" << "scenes/a.max: No such file";
    QTest::newRow("other names") << "tokens=1&taskKey=2&appKey=3&jobId=4&sid=5&passes=6&key=7"
                                 << "tokens=1&taskKey=2&appKey=3&jobId=4&sid=5&passes=6&key=7";
    QTest::newRow("names in parts") << "mypassword=2&my_api_key=3" << "mypassword=***&my_api_key=***";
    QTest::newRow("JSON") << R"({"token": "T"})" << R"({"token":"***"})";
    QTest::newRow("empty value") << "a=1&token=&b=2" << "a=1&token=&b=2";
    QTest::newRow("form") << "u=a&password=p%40ss&token=T1&x=1" << "u=a&password=***&token=***&x=1";
    QTest::newRow("form start") << "token=T1" << "token=***";
    QTest::newRow("query") << "http://h/p?token=T1&a=b" << "http://h/p?token=***&a=[1 bytes of text]";
    QTest::newRow("json with blanks") << R"({"token": "T\"1", "Password":"x","user":"u"})"
                                      << R"({"token":"***","Password":"***","user":"u"})";
    QTest::newRow("json in a string") << R"({"body": "{\"token\": \"T1\"}"})" << R"({"body":"{\"token\":\"***\"}"})";
    QTest::newRow("json cut in a value") << R"({"a": 1, "token": "T12)" << R"({"a": 1, "token": ***)";
    QTest::newRow("json in a string cut") << R"({"b": "{\"password\":\"p1)" << R"({"b": "{\"password\":***)";
    QTest::newRow("access_token and api_key") << "a=1&access_token=AT1&api_key=AK1" << "a=1&access_token=***&api_key=***";
    QTest::newRow("access_token in json") << R"({"access_token":"AT1","API_KEY": "AK1"})"
                                          << R"({"access_token":"***","API_KEY":"***"})";
    QTest::newRow("url password") << "Error transferring http://user:s3cr%40t@127.0.0.1:80/p?x=1 - gone"
                                  << "Error transferring http://***@127.0.0.1:80/p?x=[1 bytes of text] - gone";
    QTest::newRow("url user only") << "https://user@h.test/p" << "https://***@h.test/p";
    QTest::newRow("ftp_password in an answer") << R"({"ret":0,"data":{"ftp_user":"u","ftp_password":"F1"}})"
                                               << R"({"ret":0,"data":{"ftp_user":"u","ftp_password":"***"}})";
    QTest::newRow("apiKey") << R"({"apiKey": "K1"} apiKey=K2&x=1)" << R"({"apiKey": *** apiKey=***&x=1)";
    QTest::newRow("token as a number") << R"({"token": 123456789, "n": 1})" << R"({"token":"***","n":1})";
    QTest::newRow("number in a string") << R"({"b": "{\"token\":42}"})" << R"({"b":"{\"token\":\"***\"}"})";
    QTest::newRow("escaped name") << R"({"\u0074oken": "T1", "pass\u0077ord":"P1"})" << R"({"token":"***","password":"***"})";
    QTest::newRow("escaped name in a string") << R"({"b": "{\"\\u0074oken\": \"T1\"}"})"
                                              << R"({"b":"{\"token\":\"***\"}"})";
    QTest::newRow("object value") << R"({"token": {"a": 1}})" << R"({"token":"***"})";
    QTest::newRow("comma pairs") << "user=a,password=Zq1,x=1" << "user=a,password=***";
    QTest::newRow("authorization header") << "GET /p\nAuthorization: Bearer Zq1\nHost: h"
                                          << "GET /p\nAuthorization: ***\nHost: h";
    // A link's query and fragment (a peer may have written it): values only
    // under harmless names.
    QTest::newRow("pre-signed link")
        << "get : https://b.s3.test/o/f.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F1&X-Amz-Date="
           "20240101T000000Z&X-Amz-Expires=3600&X-Amz-Signature=5ig&sig=6ig&Signature=7ig&job_id=9#t=1"
        << "get : https://b.s3.test/o/f.bin?X-Amz-Algorithm=[16 bytes of text]&X-Amz-Credential=***&X-Amz-Date="
           "20240101T000000Z&X-Amz-Expires=[4 bytes of text]&X-Amz-Signature=***&sig=***&Signature=***&job_id=9"
           "#t=[1 bytes of text]";
    QTest::newRow("link in a form value, percent-encoded")
        << "next=https%3A%2F%2Fh%2Fp%3Fsig%3D5ig%26page%3D2&x=1" << "next=https://h/p?sig=***&page=2&x=1";
    QTest::newRow("link after a secret name") << "password=ftp://u:p@h/x rest" << "password=*** rest";
    QTest::newRow("link in a link's path") << "https://h/r/ftp://u:p@g/x?sig=1" << "https://h/r/ftp://***@g/x?sig=***";
    QTest::newRow("line break escaped in a query") << "https://h/x?state=a%0D%0A2020%20[INFO]"
                                                   << "https://h/x?state=[14 bytes of text]";
    QTest::newRow("compound names in a query") << "http://h/p?refresh_token=Zq1&client_secret=Zq2&x=1"
                                               << "http://h/p?refresh_token=***&client_secret=***&x=[1 bytes of text]";
    QTest::newRow("codes a word of which is unknown, in a query")
        << "http://h/p?email_code=481516&mfa_code=2342&2fa_code=777&pin_code=1234&bank_card_num=6222&http_code=200"
        << "http://h/p?email_code=[6 bytes of text]&mfa_code=[4 bytes of text]&2fa_code=[3 bytes of text]"
           "&pin_code=[4 bytes of text]&bank_card_num=[4 bytes of text]&http_code=200";
}

void TestLogMask::ownText()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(log_mask::ownText(text), logged);
}

void TestLogMask::nameText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    // A file's name before its reason is no secret's name: the reason stays.
    for (const char* name : {"maps/signature.png", "maps/cookie_jar.max", "maps/boarding pass.pdf",
                             "scenes/overpass_day.max", "scenes/compass", "/data/maps/overpass", "maps/private.key",
                             "tokens.txt", "maps/Signature.PNG", "conf/password.old", "conf/session_token.bak",
                             "scenes/token.1", "pass.pdf", "Signature.PNG", "overpass_day.max"}) {
        const QString failed = QString("task failed for good: %1: No such file or directory").arg(name);
        QTest::newRow(qPrintable(QString("failed: %1").arg(name))) << failed << failed;
        const QString cannotOpen = QString("upload: cannot open %1: Permission denied").arg(name);
        QTest::newRow(qPrintable(QString("cannot open %1").arg(name))) << cannotOpen << cannotOpen;
    }
    // Keys still mask, whole words and run together.
    QTest::newRow("password: X") << "password: Zq1 rest" << "password: *** rest";
    QTest::newRow("pass=X") << "pass=Zq1" << "pass=***";
    QTest::newRow("X-Api-Key: X") << "X-Api-Key: Zq1" << "X-Api-Key: ***";
    QTest::newRow("Authorization: Bearer X") << "Authorization: Bearer Zq1" << "Authorization: ***";
    QTest::newRow("token=X") << "token=Zq1" << "token=***";
    QTest::newRow("access_key_id=X") << "access_key_id=Zq1" << "access_key_id=***";
    QTest::newRow("XAPIKEY=X") << "XAPIKEY=Zq1" << "XAPIKEY=***";
    QTest::newRow("XAPIKEY: X") << "XAPIKEY: Zq1" << "XAPIKEY: ***";
    QTest::newRow("ACCESSKEYID=X") << "ACCESSKEYID=Zq1" << "ACCESSKEYID=***";
    QTest::newRow("SECRETACCESSKEY: X") << "SECRETACCESSKEY: Zq1" << "SECRETACCESSKEY: ***";
    QTest::newRow("ftp.password: X") << "ftp.password: Zq1" << "ftp.password: ***";
    QTest::newRow("ftppassword: X") << "ftppassword: Zq1" << "ftppassword: ***";
    QTest::newRow("dir/password:X") << "dir/password:Zq1" << "dir/password:***";
    QTest::newRow("escaped token:X") << "a\\x85token:Zq1" << "a\\x85token:***";
    // A name without a folder before a ":" is a key unless it ends in a file
    // type: a secret's value never shows, whatever its last dot-part.
    for (const char* key : {"password.old", "token.1", "db.password", "session_token.bak", "Password.OLD",
                            "private.key", "auth.token.bak", "mysessionid", "MYSESSIONID", "userpwd", "ftppass",
                            "userPwd", "oldpass"}) {
        QTest::newRow(qPrintable(QString("%1: X").arg(key))) << QString("%1: Zq1 rest").arg(key)
                                                            << QString("%1: *** rest").arg(key);
        QTest::newRow(qPrintable(QString("%1:X").arg(key))) << QString("%1:Zq1").arg(key) << QString("%1:***").arg(key);
        QTest::newRow(qPrintable(QString("%1=X").arg(key))) << QString("%1=Zq1").arg(key) << QString("%1=***").arg(key);
    }
    // A key that ends its line has its value on the next one.
    QTest::newRow("password: LF X") << "password:\nZq1 rest" << "password:\n*** rest";
    QTest::newRow("token= CRLF X") << "token=\r\nZq1" << "token=\r\n***";
    QTest::newRow("password.old: LF LF X") << "password.old:\n\nZq1" << "password.old:\n\n***";
    QTest::newRow("dir/password: LF X") << "dir/password:\nZq1" << "dir/password:\n***";
    QTest::newRow("password LF = X") << "password\n= Zq1" << "password\n= ***";
    QTest::newRow("Authorization: LF Bearer X") << "Authorization:\nBearer Zq1\nHost: h"
                                                << "Authorization:\n***\nHost: h";
    // A secret header with nothing after it: the next key is a key, not its
    // value, on the same line or the next.
    const QString bearer = "Authorization: Bearer Zq1";
    const QString masked = "Authorization: ***";
    for (const char* empty : {"X-Api-Key:", "X-Api-Key: ", "token=", "password:"}) {
        for (const char* gap : {" ", "\n", "\r\n"}) {
            const QString form = QString("%1%2").arg(empty, gap);
            QTest::newRow(qPrintable(QString("empty %1 then Authorization, gap %2").arg(empty).arg(QString(gap).toUtf8().toHex().constData())))
                << form + bearer << form + masked;
        }
    }
}

void TestLogMask::nameText()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(log_mask::nameText(text), logged);
}

void TestLogMask::nameLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    // What the mask decoded to mask a pair is escaped after it: no line of
    // a name's own.
    const struct {
        const char* name;
        const char* encoded;
        const char* escaped;
    } breaks[] = {{"LF", "%0A", "\\x0a"}, {"CR", "%0D", "\\x0d"}, {"VT", "%0B", "\\x0b"}, {"FF", "%0C", "\\x0c"},
                  {"NEL", "%C2%85", "\\x85"}, {"LS", "%E2%80%A8", "\\u2028"}, {"PS", "%E2%80%A9", "\\u2029"}};
    for (const auto& b : breaks) {
        QTest::newRow(qPrintable(QString("decoded %1").arg(b.name)))
            << QString("task failed for good: a%1forged-line%20token%3D1 x.bin: gone").arg(b.encoded)
            << QString("task failed for good: a%1forged-line token=*** x.bin: gone").arg(b.escaped);
    }
    QTest::newRow("raw controls") << QString("a\tb\x7f" "c\u0085d\u2028e\u2029f")
                                  << "a\\x09b\\x7fc\\x85d\\u2028e\\u2029f";
    // The text's own line breaks stay; each line is masked on its own.
    QTest::newRow("own lines") << "first: token=Zq1\nsecond a.bin: gone\n" << "first: token=***\nsecond a.bin: gone\n";
    // A key that ends a line has its value on the next.
    QTest::newRow("password: LF X") << "password:\nZq1 rest\nnext: x" << "password:\n*** rest\nnext: x";
    QTest::newRow("dir/token: LF X") << "dir/token:\nZq1" << "dir/token:\n***";
    QTest::newRow("Authorization: LF Bearer X LF Host") << "Authorization:\nBearer Zq1\nHost: h"
                                                        << "Authorization:\n***\nHost: h";
}

void TestLogMask::nameLines()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(log_mask::nameLines(text), logged);
}

void TestLogMask::secretNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("secret");
    for (const char* name : {"password", "ftp_password", "AsperaPassword", "strPassword", "token", "access_token",
                             "apptoken", "api_key", "apiKey", "secret", "transmission_secret", "mypassword",
                             "pass_limit", "ftppass", "userpass", "sig", "Signature", "X-Amz-Signature"})
        QTest::newRow(name) << QString(name) << true;
    // Names of a secret in parts: "_", "-", ".", blanks, camelCase, capitals.
    for (const char* name : {"refresh_token", "newPassword", "client_secret", "passwd", "pwd", "PWD", "userPwd",
                             "access_token", "ACCESS-TOKEN", "apiKey", "API_KEY", "APIKey", "x-auth-token",
                             "X-Auth-Token", "accessKeyId", "private.key", "secretKey", "sessionId", "session_id",
                             "JSESSIONID", "PHPSESSID", "ftp.password", "pass word", "Proxy-Authorization",
                             "Authorization", "Set-Cookie", "cookie", "credentials", "passphrase", "oldPass2",
                             "XAPIKEY", "ACCESSKEYID", "SECRETACCESSKEY", "xApiKey", "mysessionid", "MYSESSIONID",
                             "userSessionId", "mysessid"})
        QTest::newRow(name) << QString(name) << true;
    for (const char* name : {"username", "tokens", "appKey", "key", "taskKey", "jobId", "job_id", "sid", "keyword",
                             "passes", "passive", "author", "session", "sessions", "id", "monkey", ""})
        QTest::newRow(name) << QString(name) << false;
}

void TestLogMask::secretNames()
{
    QFETCH(QString, name);
    QFETCH(bool, secret);
    QCOMPARE(log_mask::isSecretName(name), secret);
}

void TestLogMask::harmlessNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("harmless");
    // Ids, codes, states, sizes, times, counts.
    for (const char* name : {"id", "jobId", "job_id", "task_id", "ids", "ret", "code", "errcode", "status", "state",
                             "job_status", "size", "file_size", "length", "count", "frameCount", "total", "time",
                             "create_time", "date", "X-Amz-Date", "progress", "type", "version", "page", "sceneid",
                             "subcenterid", "jobid", "status_code", "http_code", "error_code", "retcode",
                             "frame_id", "jobIds", "update_time", "app_version"})
        QTest::newRow(name) << QString(name) << true;
    // Everything else, and what looks like one but opens or names a secret.
    for (const char* name : {"url", "msg", "data", "name", "path", "sid", "session_id", "sessionId", "access_key_id",
                             "api_id", "sms_code", "verify_code", "captcha_code", "invite_code", "reset_code",
                             "token_id", "password_length", "clientid", "client_id", "X-Amz-Signature", "expires",
                             "", "an_id_that_is_far_too_long_to_be_one_of_the_names_a_peer_uses_for_ids"})
        QTest::newRow(qPrintable(QString("not %1").arg(name))) << QString(name) << false;
    // A compound name is harmless only when every word of it is known: what
    // a code opens, or whose card it is, shows no value.
    for (const char* name : {"email_code", "emailCode", "mfa_code", "2fa_code", "totp_code", "login_code",
                             "pin_code", "security_code", "pay_code", "bank_card_num", "qr_code", "auth_code",
                             "device_code", "recovery_code", "cardNum", "phone_num", "id_card_num"})
        QTest::newRow(qPrintable(QString("compound %1").arg(name))) << QString(name) << false;
}

void TestLogMask::harmlessNames()
{
    QFETCH(QString, name);
    QFETCH(bool, harmless);
    QCOMPARE(log_mask::isHarmlessName(name), harmless);
}

void TestLogMask::randomPlacements()
{
    const quint32 seed = QRandomGenerator::global()->generate();
    RandomSecrets answers(seed);
    int secrets = 0;
    for (int i = 0; i < 3000; ++i) {
        const QByteArray answer = answers.next();
        const QString logged = log_mask::peerText(answer, 1 << 20);
        const QString context = QString("seed %1, answer %2: %3\nlogged: %4")
                                    .arg(seed)
                                    .arg(i)
                                    .arg(QString::fromUtf8(answer), logged);
        for (const QString& secret : answers.secrets())
            QVERIFY2(!logged.contains(secret), qPrintable(secret + " in " + context));
        for (const QString& kept : answers.kept())
            QVERIFY2(logged.contains(kept), qPrintable(kept + " missing in " + context));
        secrets += answers.secrets().size();
    }
    QVERIFY(secrets > 0);
}

QTEST_APPLESS_MAIN(TestLogMask)
#include "tst_log_mask.moc"
