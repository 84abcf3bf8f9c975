#ifndef QFTPDTP_P_H
#define QFTPDTP_P_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>

#include <memory>

#include "qurlinfo.h"

class QFtpPI;
class QIODevice;
class QTcpSocket;

// The data side of the FTP engine: one data connection at a time (passive:
// connects out; active: listens and accepts), downloads into a device or kept
// for read()/readAll(), uploads from memory or from a device in chunks whose
// size comes from "data/com.qor.users.ini", and listings parsed line by line
// as they arrive. The settings file is the desktop client's too: it is read
// without following a link or waiting on a fifo, and a corrected chunk size
// is written by replacing the whole file in one step (support/safe_file),
// every other line kept as it was.
//
// Throughput: an upload keeps ChunksQueued chunks waiting in the socket, so
// that every time the kernel has room the socket hands it the next one
// without waiting for the device; the chunks are read into one reused
// buffer, and the settings file is read again at most every half second. A
// download into a device moves the bytes through one reused buffer.
// Progress of moving bytes is reported at once for the first bytes, then at
// most once per ProgressPeriodMs, and always for the last.
//
// A member of its interpreter and lives in its thread. It never owns the
// byte array (the queued command does) nor the device (the caller does).
class QFtpDTP : public QObject
{
    Q_OBJECT

public:
    enum ConnectState { DtpConnected = 1, DtpClosed = 2, DtpHostNotFound = 3, DtpConnectionRefused = 4 };
    enum TransferKind : qint16 { NoTransfer = 0, DownloadKind = 8, UploadKind = 9 };

    // A listing line longer than this fails the listing.
    static constexpr int MaxListingLine = 32 * 1024;
    // Upload chunks queued in the socket beyond what the kernel took.
    static constexpr int ChunksQueued = 4;
    // Progress reports of moving bytes, at most one per this period.
    static constexpr int ProgressPeriodMs = 100;
    // The settings file is read again for the next chunk once this long
    // has passed since its last read.
    static constexpr qint64 SettingsRereadMs = 500;

    explicit QFtpDTP(QFtpPI* interpreter, QObject* parent = nullptr);
    ~QFtpDTP() override;

    void attachByteArray(QByteArray* data);
    void attachDevice(QIODevice* device);
    void detachData();
    QIODevice* device() const;

    // A new transfer from byte 0; a resumed one then starts at done (its
    // REST or append offset), before its first byte moves.
    void setBytesTotal(qint64 total);
    void setBytesDone(qint64 done);
    qint64 startOffset() const { return bytesStart; }

    void connectPassive(const QString& host, quint16 port);
    int startListening(const QHostAddress& address);
    void acceptPending();
    QAbstractSocket::SocketState socketState() const;
    // A data connection is open, or one asked for in active mode has not
    // come in yet (a waiting one is taken first).
    bool dataConnectionUnfinished();

    // The remote size a download must reach: offset (what the device held)
    // plus every byte of the data connection. -1: not known.
    void announceSize(qint64 size, qint64 offset);
    void forgetSize() { announcedSize = -1; }
    qint64 expectedSize() const { return announcedSize; }
    qint64 reachedSize() const { return restOffset + receivedBytes; }

    qint64 bytesAvailable() const;
    qint64 read(char* data, qint64 maxlen);
    QByteArray readAll();

    void writeNextChunk();
    void abortTransfer();

    QString errorText() const { return err; }
    bool hasErrorText() const { return !err.isNull(); }
    // What became of the running transfer when its data connection was cut,
    // told from this end: the bytes that had arrived (a download) or been
    // sent (an upload).
    QString cutText() const;
    void clearErrorText() { err.clear(); }

    static bool parseListLine(const QByteArray& buffer, const QString& userName, QUrlInfo* info);

    // The settings file every data side opens when it is made.
    static QString settingsPath();
    static void setAppFolderForTesting(const QString& folder);

    qint16 transferKind = NoTransfer;

Q_SIGNALS:
    void listInfo(const QUrlInfo& info);
    void readyRead();
    void dataTransferProgress(qint64 done, qint64 total);
    void connectState(int state);
    // This end broke the transfer off for its own reason (a failed write).
    void brokenHere(const QString& reason);

private Q_SLOTS:
    void socketConnected();
    void socketReadyRead();
    void socketError(QAbstractSocket::SocketError error);
    void socketConnectionClosed();
    void socketBytesWritten(qint64 bytes);
    void setupSocket();
    void dataReadyRead();

private:
    // The command layer wires a sequential upload device to dataReadyRead.
    friend class QFtpPrivate;

    qint64 chunkSizeKiB();
    // Reads the upload's device until ChunksQueued chunks wait in the
    // socket, the device has nothing for now, or it ended (the connection
    // then closes) or failed.
    void queueChunks();
    // A progress report of moving bytes (see ProgressPeriodMs).
    void reportProgress();
    void reportHeldProgress();
    // Reads a device download; returns when nothing more is there now.
    void readIntoDevice();
    void connectSocketSignals();
    void dropSocket();
    bool isConnected() const;
    void failTransfer(const char* text, const QString& detail);

    QTcpSocket* dataSocket = nullptr;
    QTcpServer listener;
    QFtpPI* interpreter;
    QString err;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
    bool writePending = false;
    QString settingsFile; // data/com.qor.users.ini of the application folder
    QElapsedTimer settingsAge; // since the last read; invalid: never read
    qint64 chunkKiB = 0; // as last read
    // One chunk, reused for every read of an upload's device.
    QByteArray chunkBuffer;
    QElapsedTimer progressClock; // since the last report; invalid: none yet
    bool progressHeld = false; // a report was skipped by the period
    QByteArray* byteArray = nullptr;
    QIODevice* dev = nullptr;
    bool isByteArray = false;
    QByteArray leftoverBytes;
    // One close report per data connection, however it closes.
    bool closeReported = true;
    // Reused by every read of a device download.
    QByteArray readBuffer;
    qint64 announcedSize = -1;
    qint64 restOffset = 0;
    qint64 bytesStart = 0; // where the current transfer's data began
    // Bytes taken off the current data connection.
    qint64 receivedBytes = 0;
};

#endif // QFTPDTP_P_H
