#pragma once

// A test's requests go straight to its loopback peers: libcurl and Qt both
// take a proxy from the environment, and a proxy set in the caller's shell
// would carry them elsewhere. Called first in initTestCase, before any
// request or thread; the programs a test starts inherit the cleared
// environment.

#include <QtGlobal>

inline void clearProxyEnvironment()
{
    for (const char *name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"})
        qunsetenv(name);
}
