// Which proxy the environment names for a request: the installed libcurl is
// asked the same question in the same environment, row by row, and
// proxy_env must agree. libcurl is asked without a packet leaving: its
// socket-opening callback records where it would connect and refuses, host
// names resolve through CURLOPT_RESOLVE, proxies are IP literals.

#include "no_proxy.h"
#include "proxy_env.h"
#include "proxy_env_qt.h"

#include <QHostAddress>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

namespace {

// Where every host name of the rows resolves, for libcurl.
const char kServerAddress[] = "127.0.0.3";

struct CurlAnswer {
    bool refused = false;   // no connection asked for: the value was refused
    QString address;        // where it would connect
    int port = 0;
    QString why;
};

curl_socket_t recordAddress(void *answer, curlsocktype, curl_sockaddr *address)
{
    auto *out = static_cast<CurlAnswer *>(answer);
    if (!out->address.isEmpty())
        return CURL_SOCKET_BAD;
    char text[INET6_ADDRSTRLEN] = {};
    if (address->family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        out->port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
        const auto *in = reinterpret_cast<const sockaddr_in6 *>(&address->addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        out->port = ntohs(in->sin6_port);
    }
    out->address = QString::fromLatin1(text);
    return CURL_SOCKET_BAD;
}

// Where libcurl, reading the environment as it is now, would connect for url.
CurlAnswer askCurl(const QUrl &url)
{
    CurlAnswer answer;
    CURL *easy = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {};
    curl_slist *resolve = nullptr;
    const QString host = url.host();
    if (QHostAddress(host).isNull()) {
        const int port = url.port(url.scheme() == "https" ? 443 : 80);
        resolve = curl_slist_append(resolve, qPrintable(QString("%1:%2:%3").arg(host).arg(port).arg(kServerAddress)));
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.toEncoded().constData());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, recordAddress);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(resolve);
    answer.refused = answer.address.isEmpty();
    answer.why = QString::fromLatin1(error);
    return answer;
}

QString serverAddress(const QUrl &url)
{
    return QHostAddress(url.host()).isNull() ? QString(kServerAddress) : QHostAddress(url.host()).toString();
}

} // namespace

class TstProxyEnv : public QObject {
    Q_OBJECT

private slots:
    void init() { clearProxyEnvironment(); }
    void cleanupTestCase() { clearProxyEnvironment(); }

    void asLibcurlReadsIt_data();
    void asLibcurlReadsIt();
    void credentials_data();
    void credentials();
};

void TstProxyEnv::asLibcurlReadsIt_data()
{
    QTest::addColumn<QStringList>("environment");   // NAME=value
    QTest::addColumn<QString>("url");
    const QString office = QStringLiteral("http_proxy=http://127.0.0.2:3128");
    const QString u = QStringLiteral("http://u.example/a");
    QTest::newRow("none") << QStringList() << u;
    QTest::newRow("http_proxy") << QStringList{office} << u;
    QTest::newRow("no scheme, no port") << QStringList{"http_proxy=127.0.0.2"} << u;
    QTest::newRow("HTTP_PROXY is not read") << QStringList{"HTTP_PROXY=http://127.0.0.2:1"} << u;
    QTest::newRow("https_proxy") << QStringList{"https_proxy=http://127.0.0.2:2"} << "https://u.example/";
    QTest::newRow("HTTPS_PROXY") << QStringList{"HTTPS_PROXY=http://127.0.0.2:3"} << "https://u.example/";
    QTest::newRow("http_proxy is not for https") << QStringList{office} << "https://u.example/";
    QTest::newRow("all_proxy, socks5") << QStringList{"all_proxy=socks5://127.0.0.2:9"} << "https://u.example/";
    QTest::newRow("ALL_PROXY") << QStringList{"ALL_PROXY=http://127.0.0.2:4"} << u;
    QTest::newRow("the scheme's own before all_proxy") << QStringList{"all_proxy=http://127.0.0.2:4", office} << u;
    QTest::newRow("an empty http_proxy is unset") << QStringList{"http_proxy=", "all_proxy=http://127.0.0.2:4"} << u;
    QTest::newRow("an https proxy, its port") << QStringList{"http_proxy=https://127.0.0.2"} << u;
    QTest::newRow("socks5h, its port") << QStringList{"http_proxy=socks5h://127.0.0.2"} << u;
    QTest::newRow("socks4") << QStringList{"http_proxy=socks4://127.0.0.2:5"} << u;
    QTest::newRow("scheme in capitals") << QStringList{"http_proxy=HTTP://127.0.0.2:7"} << u;
    QTest::newRow("a path after the port") << QStringList{"http_proxy=127.0.0.2:7/path"} << u;
    QTest::newRow("an IPv6 proxy") << QStringList{"http_proxy=http://[::2]:5"} << u;
    QTest::newRow("a port with a leading zero") << QStringList{"http_proxy=http://127.0.0.2:045711"} << u;
    QTest::newRow("a port of many zeros") << QStringList{"http_proxy=http://127.0.0.2:0000000003128"} << u;
    QTest::newRow("an empty port") << QStringList{"http_proxy=http://127.0.0.2:"} << u;
    // Values libcurl refuses: the request fails, never goes direct.
    QTest::newRow("a typo in the port") << QStringList{"http_proxy=http://127.0.0.2:3128x"} << u;
    QTest::newRow("a port over 65535") << QStringList{"http_proxy=http://127.0.0.2:99999"} << u;
    QTest::newRow("a blank after the port") << QStringList{"http_proxy=http://127.0.0.2:3128 "} << u;
    QTest::newRow("a blank inside") << QStringList{"http_proxy=http://127.0.0 .2:3128"} << u;
    QTest::newRow("no host") << QStringList{"http_proxy=http://:7"} << u;
    QTest::newRow("only a port") << QStringList{"all_proxy=:7"} << u;
    QTest::newRow("no scheme, a name libcurl guesses ftp of") << QStringList{"http_proxy=ftp.office:3128"} << u;
    QTest::newRow("a scheme that is no proxy's") << QStringList{"http_proxy=ftp://127.0.0.2:21"} << u;
    QTest::newRow("an open bracket") << QStringList{"http_proxy=http://[::2:5"} << u;
    // no_proxy
    QTest::newRow("no_proxy names the host") << QStringList{office, "no_proxy=u.example"} << u;
    QTest::newRow("no_proxy names a parent") << QStringList{office, "no_proxy=other, .example"} << u;
    QTest::newRow("no_proxy names a look-alike") << QStringList{office, "no_proxy=example"} << "http://badexample/";
    QTest::newRow("no_proxy in capitals") << QStringList{office, "no_proxy=U.EXAMPLE"} << u;
    QTest::newRow("no_proxy, a trailing dot") << QStringList{office, "no_proxy=u.example."} << u;
    QTest::newRow("a host with a trailing dot") << QStringList{office, "no_proxy=u.example"} << "http://u.example./";
    QTest::newRow("no_proxy, a tab") << QStringList{office, "no_proxy=a\tu.example"} << u;
    QTest::newRow("no_proxy, a line break is no separator") << QStringList{office, "no_proxy=a\nu.example"} << u;
    QTest::newRow("no_proxy, a network and a tab") << QStringList{office, "no_proxy=127.0.0.0/8\tx"}
                                                   << "http://127.2.3.4/";
    QTest::newRow("no_proxy, blanks") << QStringList{office, "no_proxy=a  u.example"} << u;
    QTest::newRow("NO_PROXY") << QStringList{office, "NO_PROXY=u.example"} << u;
    QTest::newRow("an empty no_proxy is unset") << QStringList{office, "no_proxy=", "NO_PROXY=u.example"} << u;
    QTest::newRow("no_proxy before NO_PROXY") << QStringList{office, "no_proxy=other", "NO_PROXY=u.example"} << u;
    QTest::newRow("no_proxy *") << QStringList{office, "no_proxy=*"} << u;
    QTest::newRow("no_proxy * in a list") << QStringList{office, "no_proxy=localhost,*"} << u;
    QTest::newRow("no_proxy * with blanks") << QStringList{office, "no_proxy= * "} << u;
    QTest::newRow("no_proxy an address") << QStringList{office, "no_proxy=127.0.0.1"} << "http://127.0.0.1:8/";
    QTest::newRow("no_proxy a network") << QStringList{office, "no_proxy=127.0.0.0/8"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy another network") << QStringList{office, "no_proxy=10.0.0.0/8"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy /0") << QStringList{office, "no_proxy=0.0.0.0/0"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy /33") << QStringList{office, "no_proxy=127.2.3.4/33"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy /32") << QStringList{office, "no_proxy=127.2.3.4/32"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy a slash alone") << QStringList{office, "no_proxy=127.2.3.4/"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy /31") << QStringList{office, "no_proxy=127.2.3.5/31"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy /x") << QStringList{office, "no_proxy=127.2.3.4/x"} << "http://127.2.3.4/";
    QTest::newRow("no_proxy a name for an address") << QStringList{office, "no_proxy=3.4"} << "http://127.2.3.4/";
    QTest::newRow("a host written short") << QStringList{office, "no_proxy=127.0.0.1"} << "http://127.1:8/";
    QTest::newRow("no_proxy an IPv6 address") << QStringList{office, "no_proxy=::1"} << "http://[::1]:8/";
    QTest::newRow("no_proxy an IPv6 address in brackets") << QStringList{office, "no_proxy=[::1]"} << "http://[::1]:8/";
    QTest::newRow("no_proxy ::1/128") << QStringList{office, "no_proxy=::1/128"} << "http://[::1]:8/";
    QTest::newRow("no_proxy fe80::/10") << QStringList{office, "no_proxy=fe80::/10"} << "http://[fe80::1]:8/";
    QTest::newRow("an IPv6 host written long") << QStringList{office, "no_proxy=::1"} << "http://[0:0::1]:8/";
    QTest::newRow("an IPv6 host in capitals") << QStringList{office, "no_proxy=fe80::1"} << "http://[FE80::1]:8/";
}

void TstProxyEnv::asLibcurlReadsIt()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, url);
    for (const QString &pair : environment)
        qputenv(qPrintable(pair.section('=', 0, 0)), pair.section('=', 1).toUtf8());
    const QUrl target(url);
    const CurlAnswer curl = askCurl(target);
    const proxy_env::Proxy ours = proxy_env::proxyFor(target.scheme().toStdString(), target.host().toStdString());
    const QString seen = ours.direct() ? QStringLiteral("direct")
        : !ours.fault.empty()          ? QStringLiteral("refused: ") + QString::fromStdString(ours.fault)
                                       : QStringLiteral("proxy %1 port %2")
                                    .arg(QHostAddress(QString::fromStdString(ours.host)).toString())
                                    .arg(ours.port);
    QString expected;
    if (curl.refused)
        expected = QStringLiteral("refused: ") + curl.why;
    else if (curl.address == serverAddress(target) && curl.port == target.port(target.scheme() == "https" ? 443 : 80))
        expected = QStringLiteral("direct");
    else
        expected = QStringLiteral("proxy %1 port %2").arg(curl.address).arg(curl.port);
    if (curl.refused) {
        QVERIFY2(seen.startsWith("refused: "), qPrintable(seen + " where libcurl " + expected));
        // The reason names the variable, never its value (it may hold a password).
        QVERIFY2(seen.contains(environment.last().section('=', 0, 0)) || seen.contains("_proxy")
                     || seen.contains("_PROXY"),
                 qPrintable(seen));
        QVERIFY2(!seen.contains(environment.last().section('=', 1)), qPrintable(seen));
    } else {
        QCOMPARE(seen, expected);
    }
    // Qt's transports: direct only where libcurl goes direct.
    const QNetworkProxy qt = proxy_env::qtProxyFor(target);
    QCOMPARE(qt.type() == QNetworkProxy::NoProxy, expected == "direct");
    const bool qtSpeaks = ours.valid() && (ours.scheme == "http" || ours.scheme == "socks5" || ours.scheme == "socks5h");
    QCOMPARE(proxy_env::refusalFor(target).isEmpty(), expected == "direct" || qtSpeaks);
}

void TstProxyEnv::credentials_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("decoded") << "http://u%40x:p%3Aw@127.0.0.2:5" << "u@x" << "p:w";
    QTest::newRow("user alone") << "http://office@127.0.0.2:5" << "office" << "";
    QTest::newRow("no scheme") << "office:pw@127.0.0.2:5" << "office" << "pw";
}

void TstProxyEnv::credentials()
{
    QFETCH(QString, value);
    QFETCH(QString, user);
    QFETCH(QString, password);
    const proxy_env::Proxy proxy = proxy_env::parse(value.toStdString());
    QVERIFY2(proxy.valid(), proxy.fault.c_str());
    QCOMPARE(QString::fromStdString(proxy.user), user);
    QCOMPARE(QString::fromStdString(proxy.password), password);
    QCOMPARE(QString::fromStdString(proxy.host), QString("127.0.0.2"));
    QCOMPARE(proxy.port, 5);
}

QTEST_GUILESS_MAIN(TstProxyEnv)
#include "tst_proxy_env.moc"
