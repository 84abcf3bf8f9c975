// qor_localsend [--name NAME] [--installation DIR] [JSON...]
//
// Sends JSON documents to a qor_localserver listening on the local channel
// NAME (default "PMCLIENT") of the installation DIR (default the folder of
// this program), as the desktop client of that installation does: each
// argument is one document; without arguments, each non-empty line of
// standard input is one. Documents are re-serialised compactly, one per
// line. Exits with 0 when every document was written, 1 on bad JSON, 2 when
// the channel cannot be reached or written. "-h" or "--help" prints the usage and sends nothing; an option
// it does not take is refused with the usage and 2 ("--" ends the options).

#include "command_line.h"
#include "qor_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

const char kUsage[] = "usage: qor_localsend [--name NAME] [--installation DIR] [JSON...]\n"
                      "Sends JSON documents to a local channel: each JSON argument is one, else each\n"
                      "non-empty line of standard input.\n"
                      "  --name NAME           the channel (default PMCLIENT)\n"
                      "  --installation DIR    whose channel: a desktop client in DIR (default the\n"
                      "                        folder of this program)\n"
                      "  -h, --help            show this text and do nothing\n";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const CommandLine::Options given
        = CommandLine::parse(app.arguments().mid(1), {}, {QStringLiteral("--name"), QStringLiteral("--installation")});
    if (const int code = CommandLine::usageExit(given, "qor_localsend", kUsage); code >= 0)
        return code;
    const QString name = given.value(QStringLiteral("--name"), QStringLiteral("PMCLIENT"));
    const QString installation = given.value(QStringLiteral("--installation"));
    const QStringList& args = given.operands;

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
    const QString path = qor_localserver::socketPath(name, installation);
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000)) {
        // Qt's own words ("Invalid name") name neither the cause nor the place.
        QString why;
        switch (socket.error()) {
        case QLocalSocket::ServerNotFoundError:
            why = QStringLiteral("no program listens on channel %1 (%2)").arg(name, path);
            break;
        case QLocalSocket::ConnectionRefusedError:
            why = QStringLiteral("the program on channel %1 takes no request now: it is ending or was killed (%2)")
                      .arg(name, path);
            break;
        case QLocalSocket::SocketAccessError:
            why = QStringLiteral("channel %1 is not this user's to use (%2)").arg(name, path);
            break;
        case QLocalSocket::SocketTimeoutError:
            why = QStringLiteral("the program on channel %1 did not answer within 5 s (%2)").arg(name, path);
            break;
        default:
            why = QStringLiteral("channel %1 (%2): %3").arg(name, path, socket.errorString());
        }
        std::fprintf(stderr, "qor_localsend: %s\n", why.toUtf8().constData());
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
