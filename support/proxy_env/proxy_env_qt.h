#pragma once

// The environment's proxy (proxy_env.h) for Qt's network access manager.
// A value that cannot be read, or a proxy Qt cannot speak (https, socks4),
// gives a proxy that fails the request: it never goes direct where a proxy
// was asked for. A reader that reports why asks refusalFor first.

#include <QNetworkProxyFactory>

namespace proxy_env {

QNetworkProxy qtProxyFor(const QUrl &url);

// Why a request to url cannot go through the proxy the environment names
// for it (no value is quoted: it may hold a password); empty when it can,
// or when it goes direct.
QString refusalFor(const QUrl &url);

// Asked at each request: the environment as it is then. Owned by the
// manager it is set on (QNetworkAccessManager::setProxyFactory).
class EnvironmentProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;
};

} // namespace proxy_env
