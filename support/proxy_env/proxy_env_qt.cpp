#include "proxy_env_qt.h"

#include "proxy_env.h"

#include <QUrl>

namespace proxy_env {

QNetworkProxy qtProxyFor(const QUrl &url)
{
    const Proxy proxy = proxyFor(url.scheme().toLower().toStdString(), url.host().toStdString());
    if (!proxy.valid())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (proxy.scheme == "socks5" || proxy.scheme == "socks5h")
        type = QNetworkProxy::Socks5Proxy;
    else if (proxy.scheme != "http")
        return QNetworkProxy(QNetworkProxy::HttpProxy, QString(), 0);   // no host: the request fails
    return QNetworkProxy(type, QString::fromStdString(proxy.host), quint16(proxy.port),
                         QString::fromStdString(proxy.user), QString::fromStdString(proxy.password));
}

QList<QNetworkProxy> EnvironmentProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    return {qtProxyFor(query.url())};
}

} // namespace proxy_env
