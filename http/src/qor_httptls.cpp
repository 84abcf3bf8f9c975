/*
 * Builds the TLS settings used for requests: Qt's defaults with peer verification and secure
 * protocol versions, plus any CA certificates read from the file that QOR_TLS_CA_FILE names.
 */
#include "qor_httptls.h"

#include <QSslCertificate>

QSslConfiguration qorTlsConfiguration()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::SecureProtocols);
    const QString caFile = qEnvironmentVariable("QOR_TLS_CA_FILE");
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile);
        // A file that yields no certificates leaves the CA list as it was.
        if (!extra.isEmpty())
            tls.setCaCertificates(tls.caCertificates() + extra);
    }
    return tls;
}
