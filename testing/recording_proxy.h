#pragma once

// Stands in for an office's proxy: it records each request's head and
// answers it with `answer` itself (it forwards nothing). A CONNECT is
// recorded and refused (403), as a proxy that allows no tunnel does: what a
// client would send inside the tunnel never reaches it.
// Lives in the thread that makes it; listens on 127.0.0.1 by listen().

#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

class RecordingProxy : public QTcpServer {
public:
    explicit RecordingProxy(const QByteArray &answer) : m_answer(answer)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { take(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    bool listen() { return QTcpServer::listen(QHostAddress(QStringLiteral("127.0.0.1"))); }
    QStringList requestLines;   // each request's first line
    QByteArrayList heads;       // each request's whole head

private:
    void take(QTcpSocket *socket)
    {
        QByteArray &got = m_got[socket];
        got += socket->readAll();
        const int end = got.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        int length = 0;
        for (const QByteArray &line : got.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        if (got.size() < end + 4 + length)
            return;   // the body is on its way
        requestLines << QString::fromLatin1(got.left(got.indexOf("\r\n")));
        heads << got.left(end + 2);
        const bool tunnel = got.startsWith("CONNECT ");
        m_got.remove(socket);
        if (tunnel)
            socket->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        else
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(m_answer.size()) + "\r\n\r\n" + m_answer);
        socket->disconnectFromHost();
    }
    const QByteArray m_answer;
    QHash<QTcpSocket *, QByteArray> m_got;
};
