#pragma once

// Starts tools/fake_webapi (copied beside the test programs) on one plain
// HTTP listener of 127.0.0.1; it ends when the test closes its standard
// input. Returns the port, or 0 when it did not become ready.

#include <QCoreApplication>
#include <QElapsedTimer>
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
