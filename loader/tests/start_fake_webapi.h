#pragma once

// Starts tools/fake_webapi (copied beside the test programs) on one plain
// HTTP listener of 127.0.0.1; it ends when the test closes its standard
// input. Returns the port, or 0 when it did not become ready.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

inline int startFakeWebApi(QProcess &peer, const QString &script, const QString &record)
{
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start("/usr/bin/python3", {QCoreApplication::applicationDirPath() + "/fake_webapi.py", "--script", script,
                                    "--record", record, "--listen", "http:127.0.0.1:0"});
    int port = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000 && peer.state() != QProcess::NotRunning) {
        if (!peer.canReadLine()) {
            peer.waitForReadyRead(200);
            continue;
        }
        const QList<QByteArray> words = peer.readLine().trimmed().split(' ');
        if (words.size() == 4 && words.at(0) == "listening")
            port = words.at(3).toInt();
        else if (words.value(0) == "ready")
            return port;
    }
    return 0;
}

// The script for a set of routes given as path -> answer. A "file" answer
// names a file to serve under that path: it is copied into a fresh folder
// below `serveRoot`. An empty object when a copy fails.
inline QJsonObject fakeWebApiScript(const QJsonObject &routes, const QString &serveRoot)
{
    static int served = 0;
    QJsonArray list;
    for (auto it = routes.begin(); it != routes.end(); ++it) {
        QJsonObject answer = it.value().toObject();
        if (answer.contains("file")) {
            const QString root = serveRoot + QStringLiteral("/served%1").arg(++served);
            if (!QDir().mkpath(root)
                || !QFile::copy(answer.value("file").toString(), root + "/" + it.key().section('/', -1)))
                return QJsonObject();
            answer["file"] = QJsonObject{{"root", root}};
        }
        list.append(QJsonObject{{"path", it.key()}, {"response", answer}});
    }
    return QJsonObject{{"routes", list}};
}
