#pragma once

#include <QSslConfiguration>

// TLS of every request and download: peers verified against the system CAs
// plus the certificates in the file named by QOR_TLS_CA_FILE, secure
// protocol versions only.
QSslConfiguration qorTlsConfiguration();
