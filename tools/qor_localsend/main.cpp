// qor_localsend [--name NAME] [JSON...]
//
// Sends JSON documents to a qor_localserver listening on the local channel
// NAME (default "PMCLIENT"): each argument is one document; without
// arguments, each non-empty line of standard input is one. Documents are
// re-serialised compactly, one per line. Exits with 0 when every document
// was written, 1 on bad JSON, 2 when the channel cannot be reached or
// written.

#include "qor_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString name = QStringLiteral("PMCLIENT");
    if (args.size() >= 2 && args.first() == QLatin1String("--name")) {
        name = args.at(1);
        args = args.mid(2);
    }

    QList<QByteArray> inputs;
    if (args.isEmpty()) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return 1;
        while (!in.atEnd()) {
            const QByteArray line = in.readLine().trimmed();
            if (!line.isEmpty())
                inputs << line;
        }
    } else {
        for (const QString& a : args)
            inputs << a.toUtf8();
    }

    QByteArray payload;
    for (const QByteArray& text : inputs) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
        if (doc.isNull()) {
            std::fprintf(stderr, "qor_localsend: not JSON: %s\n", err.errorString().toUtf8().constData());
            return 1;
        }
        payload += doc.toJson(QJsonDocument::Compact) + '\n';
    }

    QLocalSocket socket;
    socket.connectToServer(qor_localserver::socketPath(name));
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "qor_localsend: %s\n", socket.errorString().toUtf8().constData());
        return 2;
    }
    if (socket.write(payload) != payload.size()) {
        std::fprintf(stderr, "qor_localsend: write failed\n");
        return 2;
    }
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000)) {
            std::fprintf(stderr, "qor_localsend: %s\n", socket.errorString().toUtf8().constData());
            return 2;
        }
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(5000);
    return 0;
}
