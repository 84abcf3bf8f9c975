// Which proxy the environment names for a request: libcurl's rules, row by
// row.

#include "no_proxy.h"
#include "proxy_env.h"
#include "proxy_env_qt.h"

#include <QTest>
#include <QUrl>

class TstProxyEnv : public QObject {
    Q_OBJECT

private slots:
    void init() { clearProxyEnvironment(); }
    void cleanupTestCase() { clearProxyEnvironment(); }

    void chosenProxy_data()
    {
        QTest::addColumn<QStringList>("environment");   // NAME=value
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxy");   // scheme://host:port, empty: direct
        const QString office = QStringLiteral("http_proxy=http://proxy.office:3128");
        QTest::newRow("none") << QStringList() << "http://updates.example/a" << "";
        QTest::newRow("http_proxy") << QStringList{office} << "http://updates.example/a" << "http://proxy.office:3128";
        QTest::newRow("no scheme, no port") << QStringList{"http_proxy=proxy.office"} << "http://u.example/"
                                            << "http://proxy.office:1080";
        // A peer of a CGI program sets HTTP_PROXY through its "Proxy:" header.
        QTest::newRow("HTTP_PROXY is not read") << QStringList{"HTTP_PROXY=http://p:1"} << "http://u.example/" << "";
        QTest::newRow("https_proxy") << QStringList{"https_proxy=http://p:2"} << "https://u.example/" << "http://p:2";
        QTest::newRow("HTTPS_PROXY") << QStringList{"HTTPS_PROXY=http://p:3"} << "https://u.example/" << "http://p:3";
        QTest::newRow("http_proxy is not for https") << QStringList{office} << "https://u.example/" << "";
        QTest::newRow("all_proxy") << QStringList{"all_proxy=socks5://s:9"} << "https://u.example/" << "socks5://s:9";
        QTest::newRow("ALL_PROXY") << QStringList{"ALL_PROXY=http://a:4"} << "http://u.example/" << "http://a:4";
        QTest::newRow("the scheme's own before all_proxy") << QStringList{"all_proxy=http://a:4", office}
                                                           << "http://u.example/" << "http://proxy.office:3128";
        QTest::newRow("no_proxy names the host") << QStringList{office, "no_proxy=updates.example"}
                                                 << "http://updates.example/" << "";
        QTest::newRow("no_proxy names a parent") << QStringList{office, "no_proxy=other, .example"}
                                                 << "http://updates.example/" << "";
        QTest::newRow("no_proxy names a look-alike") << QStringList{office, "no_proxy=example"}
                                                     << "http://badexample/" << "http://proxy.office:3128";
        QTest::newRow("NO_PROXY") << QStringList{office, "NO_PROXY=updates.example"} << "http://updates.example/" << "";
        QTest::newRow("no_proxy *") << QStringList{office, "no_proxy=*"} << "http://updates.example/" << "";
        QTest::newRow("no_proxy an address") << QStringList{office, "no_proxy=127.0.0.1"} << "http://127.0.0.1:8/"
                                             << "";
        QTest::newRow("no_proxy a network") << QStringList{office, "no_proxy=10.0.0.0/8"} << "http://10.2.3.4/" << "";
        QTest::newRow("no_proxy another network") << QStringList{office, "no_proxy=10.0.0.0/8"} << "http://11.2.3.4/"
                                                  << "http://proxy.office:3128";
        QTest::newRow("no_proxy an IPv6 address") << QStringList{office, "no_proxy=[::1]"} << "http://[::1]:8/" << "";
        QTest::newRow("user and password") << QStringList{"http_proxy=http://u%40x:p%3Aw@p:5"} << "http://u.example/"
                                           << "http://u@x:p:w@p:5";
    }

    void chosenProxy()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, url);
        QFETCH(QString, proxy);
        for (const QString &pair : environment)
            qputenv(qPrintable(pair.section('=', 0, 0)), pair.section('=', 1).toUtf8());
        const QUrl target(url);
        const proxy_env::Proxy chosen
            = proxy_env::proxyFor(target.scheme().toStdString(), target.host().toStdString());
        QString seen;
        if (chosen.valid()) {
            const QString user = chosen.user.empty() ? QString()
                : QString::fromStdString(chosen.user + ":" + chosen.password + "@");
            seen = QStringLiteral("%1://%2%3:%4")
                       .arg(QString::fromStdString(chosen.scheme), user, QString::fromStdString(chosen.host))
                       .arg(chosen.port);
        }
        QCOMPARE(seen, proxy);
        const QNetworkProxy qt = proxy_env::qtProxyFor(target);
        QCOMPARE(qt.type() == QNetworkProxy::NoProxy, proxy.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstProxyEnv)
#include "tst_proxy_env.moc"
