#pragma once

// The environment's proxy (proxy_env.h) for Qt's network access manager.
// A proxy scheme Qt cannot speak (an https proxy) gives a proxy that fails
// the request: it never goes direct where a proxy was asked for.

#include <QNetworkProxyFactory>

namespace proxy_env {

QNetworkProxy qtProxyFor(const QUrl &url);

// Asked at each request: the environment as it is then. Owned by the
// manager it is set on (QNetworkAccessManager::setProxyFactory).
class EnvironmentProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;
};

} // namespace proxy_env
