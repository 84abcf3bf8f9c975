#include "proxy_env_qt.h"

#include "proxy_env.h"

#include <QUrl>

namespace proxy_env {
namespace {

Proxy proxyOf(const QUrl &url)
{
    return proxyFor(url.scheme().toLower().toStdString(), url.host().toStdString());
}

std::string qtRefusal(const Proxy &proxy)
{
    return refusal(proxy, {"http", "socks5", "socks5h"});
}

} // namespace

QNetworkProxy qtProxyFor(const QUrl &url)
{
    const Proxy proxy = proxyOf(url);
    if (proxy.direct())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    if (!qtRefusal(proxy).empty())
        return QNetworkProxy(QNetworkProxy::HttpProxy, QString(), 0);   // no host: the request fails
    const QNetworkProxy::ProxyType type = proxy.scheme == "http" ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy;
    return QNetworkProxy(type, QString::fromStdString(proxy.host), quint16(proxy.port),
                         QString::fromStdString(proxy.user), QString::fromStdString(proxy.password));
}

QString refusalFor(const QUrl &url)
{
    return QString::fromStdString(qtRefusal(proxyOf(url)));
}

QList<QNetworkProxy> EnvironmentProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    return {qtProxyFor(query.url())};
}

} // namespace proxy_env
