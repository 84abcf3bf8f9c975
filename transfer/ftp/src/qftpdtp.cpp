#include "qftpdtp_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QTcpSocket>

#include <safe_file.h>

#include <cerrno>
#include <cstring>

#include "qftplog.h"
#include "qftppi_p.h"
#include "qftptexts_p.h"

namespace {

QString appFolderOverride;

const char* const SettingsSection = "[qor.ftp]";
const char* const BufferSizeKey = "buffersize";
// A settings file larger than this is not read (the default applies).
constexpr qint64 MaxSettingsBytes = 1 << 20;
constexpr qint64 DefaultChunkKiB = 100;
constexpr qint64 MaxChunkKiB = 1024;
constexpr qint64 NoSettingsChunkKiB = 20;
// A device download moves the socket's bytes through one buffer of this
// size.
constexpr int DownloadBlock = 256 * 1024;

// The INI text as QSettings writes it: "[section]" lines, "key=value" lines
// (a value may be quoted), ';' and '#' comments.
struct IniLine
{
    int begin = 0; // of the line, in the text
    int end = 0; // after its line break
    QByteArray content; // without the line break, trimmed
};

QList<IniLine> iniLines(const QByteArray& text)
{
    QList<IniLine> lines;
    for (int at = 0; at < text.size();) {
        int next = text.indexOf('\n', at);
        next = next < 0 ? text.size() : next + 1;
        lines.append(IniLine{at, next, text.mid(at, next - at).trimmed()});
        at = next;
    }
    return lines;
}

bool isSection(const QByteArray& line)
{
    return line.startsWith('[');
}

bool isKey(const QByteArray& line, const char* key)
{
    const int equals = line.indexOf('=');
    return equals > 0 && !line.startsWith(';') && !line.startsWith('#') && line.left(equals).trimmed() == key;
}

// Where the key's line is in the section: its index, or -1; `section` is
// the index of the section's header line, or -1 without one.
int findKey(const QList<IniLine>& lines, int& section)
{
    section = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (isSection(lines.at(i).content)) {
            if (section >= 0)
                break;
            if (lines.at(i).content == SettingsSection)
                section = i;
        } else if (section >= 0 && isKey(lines.at(i).content, BufferSizeKey)) {
            return i;
        }
    }
    return -1;
}

// The chunk size the text holds; false when it holds no whole number.
bool readChunkKiB(const QByteArray& text, qint64& value)
{
    const QList<IniLine> lines = iniLines(text);
    int section = -1;
    const int at = findKey(lines, section);
    if (at < 0)
        return false;
    const QByteArray& line = lines.at(at).content;
    QByteArray stored = line.mid(line.indexOf('=') + 1).trimmed();
    if (stored.size() >= 2 && stored.startsWith('"') && stored.endsWith('"'))
        stored = stored.mid(1, stored.size() - 2);
    bool ok = false;
    value = stored.toLongLong(&ok);
    return ok;
}

// The text with the chunk size set to value; every other line as it was.
QByteArray withChunkKiB(const QByteArray& text, qint64 value)
{
    const QByteArray entry = QByteArray(BufferSizeKey) + '=' + QByteArray::number(value) + '\n';
    const QList<IniLine> lines = iniLines(text);
    int section = -1;
    const int at = findKey(lines, section);
    if (at >= 0)
        return text.left(lines.at(at).begin) + entry + text.mid(lines.at(at).end);
    if (section >= 0) {
        const int after = lines.at(section).end;
        const QByteArray head = text.left(after) + (text.left(after).endsWith('\n') ? QByteArray() : "\n");
        return head + entry + text.mid(after);
    }
    const QByteArray head = text.isEmpty() || text.endsWith('\n') ? text : text + '\n';
    return head + SettingsSection + '\n' + entry;
}

} // namespace

QFtpDTP::QFtpDTP(QFtpPI* p, QObject* parent)
    : QObject(parent)
    , interpreter(p)
{
    detachData();
    listener.setObjectName(QStringLiteral("QFtpDTP active state server"));
    connect(&listener, &QTcpServer::newConnection, this, &QFtpDTP::setupSocket);
    settingsFile = settingsPath();
}

QFtpDTP::~QFtpDTP()
{
    listener.disconnect(this);
    if (dataSocket)
        dataSocket->disconnect(this);
}

QString QFtpDTP::settingsPath()
{
    const QString folder = appFolderOverride.isEmpty() ? QCoreApplication::applicationDirPath() : appFolderOverride;
    return folder + QLatin1String("/data/com.qor.users.ini");
}

void QFtpDTP::setAppFolderForTesting(const QString& folder)
{
    appFolderOverride = folder;
}

void QFtpDTP::attachByteArray(QByteArray* data)
{
    byteArray = data;
    dev = nullptr;
    isByteArray = true;
}

void QFtpDTP::attachDevice(QIODevice* device)
{
    byteArray = nullptr;
    dev = device;
    isByteArray = false;
    writePending = false;
}

void QFtpDTP::detachData()
{
    byteArray = nullptr;
    dev = nullptr;
    isByteArray = false;
}

QIODevice* QFtpDTP::device() const
{
    return dev;
}

void QFtpDTP::setBytesTotal(qint64 total)
{
    bytesTotal = total;
    bytesDone = 0;
    bytesStart = 0;
    // A new transfer: its first moving bytes are reported at once.
    progressClock.invalidate();
    progressHeld = false;
    emit dataTransferProgress(bytesDone, bytesTotal);
}

void QFtpDTP::setBytesDone(qint64 done)
{
    bytesDone = done;
    bytesStart = done;
    emit dataTransferProgress(bytesDone, bytesTotal);
}

void QFtpDTP::reportProgress()
{
    if (progressClock.isValid() && bytesDone != bytesTotal && !progressClock.hasExpired(ProgressPeriodMs)) {
        progressHeld = true;
        return;
    }
    progressHeld = false;
    progressClock.start();
    emit dataTransferProgress(bytesDone, bytesTotal);
}

void QFtpDTP::reportHeldProgress()
{
    if (!progressHeld)
        return;
    progressHeld = false;
    progressClock.start();
    emit dataTransferProgress(bytesDone, bytesTotal);
}

void QFtpDTP::announceSize(qint64 size, qint64 offset)
{
    announcedSize = size;
    restOffset = offset;
}

void QFtpDTP::connectSocketSignals()
{
    closeReported = false;
    receivedBytes = 0;
    connect(dataSocket, &QTcpSocket::connected, this, &QFtpDTP::socketConnected);
    connect(dataSocket, &QTcpSocket::readyRead, this, &QFtpDTP::socketReadyRead);
    connect(dataSocket, &QAbstractSocket::errorOccurred, this, &QFtpDTP::socketError);
    connect(dataSocket, &QTcpSocket::disconnected, this, &QFtpDTP::socketConnectionClosed);
    connect(dataSocket, &QTcpSocket::bytesWritten, this, &QFtpDTP::socketBytesWritten);
}

void QFtpDTP::dropSocket()
{
    if (!dataSocket)
        return;
    dataSocket->disconnect(this);
    dataSocket->abort();
    // The socket may be the sender of the slot that runs now.
    dataSocket->deleteLater();
    dataSocket = nullptr;
}

void QFtpDTP::connectPassive(const QString& host, quint16 port)
{
    leftoverBytes.clear();
    dropSocket();
    // A listener left from an active-mode line would hold later replies.
    listener.close();
    dataSocket = new QTcpSocket(this);
    dataSocket->setObjectName(QStringLiteral("QFtpDTP Passive state socket"));
    connectSocketSignals();
    dataSocket->connectToHost(host, port);
}

int QFtpDTP::startListening(const QHostAddress& address)
{
    if (!listener.isListening() && !listener.listen(address, 0))
        return -1;
    return listener.serverPort();
}

void QFtpDTP::acceptPending()
{
    if (listener.isListening())
        listener.waitForNewConnection(0);
}

void QFtpDTP::setupSocket()
{
    QTcpSocket* accepted = listener.nextPendingConnection();
    if (!accepted)
        return;
    leftoverBytes.clear();
    dropSocket();
    dataSocket = accepted;
    dataSocket->setParent(this);
    dataSocket->setObjectName(QStringLiteral("QFtpDTP Active state socket"));
    connectSocketSignals();
    listener.close();
}

QAbstractSocket::SocketState QFtpDTP::socketState() const
{
    return dataSocket ? dataSocket->state() : QAbstractSocket::UnconnectedState;
}

bool QFtpDTP::dataConnectionUnfinished()
{
    if (listener.isListening())
        acceptPending();
    return socketState() != QAbstractSocket::UnconnectedState || listener.isListening();
}

bool QFtpDTP::isConnected() const
{
    return dataSocket && dataSocket->state() == QAbstractSocket::ConnectedState;
}

qint64 QFtpDTP::bytesAvailable() const
{
    return isConnected() ? dataSocket->bytesAvailable() : qint64(leftoverBytes.size());
}

qint64 QFtpDTP::read(char* data, qint64 maxlen)
{
    qint64 n;
    if (isConnected()) {
        n = dataSocket->read(data, maxlen);
        if (n > 0)
            receivedBytes += n;
    } else {
        n = qMin<qint64>(maxlen, leftoverBytes.size());
        memcpy(data, leftoverBytes.constData(), size_t(n));
        leftoverBytes.remove(0, int(n));
    }
    if (n > 0)
        bytesDone += n;
    return n;
}

QByteArray QFtpDTP::readAll()
{
    QByteArray tmp;
    if (isConnected()) {
        tmp = dataSocket->readAll();
        bytesDone += tmp.size();
        receivedBytes += tmp.size();
    } else {
        tmp = leftoverBytes;
        leftoverBytes.clear();
    }
    return tmp;
}

QString QFtpDTP::cutText() const
{
    const bool upload = transferKind == UploadKind;
    if (bytesTotal > 0)
        return QFtpText::tr(upload ? QFtpText::UploadCut : QFtpText::DownloadCut).arg(bytesDone).arg(bytesTotal);
    return QFtpText::tr(upload ? QFtpText::UploadCutNoSize : QFtpText::DownloadCutNoSize).arg(bytesDone);
}

void QFtpDTP::socketConnected()
{
    emit connectState(DtpConnected);
}

void QFtpDTP::failTransfer(const char* text, const QString& detail)
{
    // The partial local file stays; the interpreter reports the text when
    // the server answers the broken transfer.
    err = QFtpText::tr(text).arg(detail);
    QFTP_LOG(QStringLiteral("QFtpDTP::failTransfer %1").arg(err));
    abortTransfer();
    emit brokenHere(err);
}

void QFtpDTP::socketReadyRead()
{
    if (!dataSocket) {
        QFTP_LOG(QStringLiteral(" QFtpDTP::socketReadyRead socket is null"));
        return;
    }
    const QString command = interpreter->currentCommand();
    if (command.isEmpty()) {
        QFTP_LOG(QStringLiteral(" QFtpDTP::socketReadyRead currentCommand is empty"));
        dataSocket->close();
        if (!closeReported) {
            closeReported = true;
            emit connectState(DtpClosed);
        }
        return;
    }
    if (interpreter->abortPhase == QFtpPI::AbortSent) {
        dataSocket->readAll();
        return;
    }
    if (interpreter->currentTraits().listing) {
        while (dataSocket && dataSocket->canReadLine()) {
            QUrlInfo entry;
            const QByteArray line = dataSocket->readLine();
            if (parseListLine(line, QString(), &entry)) {
                emit listInfo(entry);
            } else if (line.endsWith("No such file or directory\r\n")) {
                err = QString::fromLatin1(line);
            }
        }
        // A line that never ends must not fill the memory.
        if (dataSocket && dataSocket->bytesAvailable() > MaxListingLine)
            failTransfer(QFtpText::ListingLineTooLong, QString::number(MaxListingLine));
        return;
    }
    if (!isByteArray && dev) {
        readIntoDevice();
        return;
    }
    QFTP_LOG(QStringLiteral("QFtpDTP::socketReadyRead dataTransferProgress2 %1 %2").arg(bytesDone).arg(bytesTotal));
    emit dataTransferProgress(bytesDone + dataSocket->bytesAvailable(), bytesTotal);
    emit readyRead();
}

void QFtpDTP::readIntoDevice()
{
    if (readBuffer.size() != DownloadBlock)
        readBuffer.resize(DownloadBlock);
    QFileDevice* file = qobject_cast<QFileDevice*>(dev);
    while (dataSocket && dev && dataSocket->bytesAvailable() > 0) {
        const qint64 n = dataSocket->read(readBuffer.data(), readBuffer.size());
        if (n <= 0)
            return;
        bytesDone += n;
        receivedBytes += n;
        // A write that stops short (a full disk) leaves Qt without a
        // reason of its own: the system's is kept from errno.
        errno = 0;
        const qint64 written = dev->write(readBuffer.constData(), n);
        // A file keeps small writes in its buffer: flush, so that a full
        // disk shows here and not as a silently short file.
        if (written != n || (file && !file->flush())) {
            const int cause = errno;
            failTransfer(QFtpText::LocalWriteFailed,
                cause != 0 ? QString::fromLocal8Bit(std::strerror(cause)) : dev->errorString());
            return;
        }
        reportProgress();
    }
}

void QFtpDTP::dataReadyRead()
{
    // Until the server has answered the upload command the data socket may
    // still be the last transfer's: the bytes wait in the device.
    if (writePending)
        writeNextChunk();
}

qint64 QFtpDTP::chunkSizeKiB()
{
    if (settingsFile.isEmpty())
        return NoSettingsChunkKiB;
    // Asked for every chunk; reading the file costs more than a chunk's
    // worth of sending.
    if (chunkKiB > 0 && settingsAge.isValid() && !settingsAge.hasExpired(SettingsRereadMs))
        return chunkKiB;
    // A missing or unreadable file holds no value.
    QByteArray text;
    if (!SafeFile::readPath(settingsFile, MaxSettingsBytes, text))
        text.clear();
    qint64 size = 0;
    if (!readChunkKiB(text, size))
        size = 0;
    qint64 corrected = 0;
    if (size > MaxChunkKiB)
        corrected = MaxChunkKiB;
    else if (size <= 0)
        corrected = DefaultChunkKiB;
    if (corrected) {
        // Written at once, so that the file shows the value the engine uses.
        QString why;
        QDir().mkpath(QFileInfo(settingsFile).path());
        if (!SafeFile::Replacement::replace(settingsFile, withChunkKiB(text, corrected), &why, 0666))
            QFTP_LOG(QStringLiteral("QFtpDTP::chunkSizeKiB cannot write %1: %2").arg(settingsFile, why));
        size = corrected;
    }
    chunkKiB = size;
    settingsAge.start();
    return size;
}

void QFtpDTP::writeNextChunk()
{
    if (!dataSocket)
        return;
    if (isByteArray) {
        if (!byteArray || byteArray->isEmpty())
            emit dataTransferProgress(0, bytesTotal);
        else
            dataSocket->write(*byteArray);
        dataSocket->close();
        detachData();
        return;
    }
    if (!dev)
        return;

    writePending = false;
    queueChunks();
    writePending = dev != nullptr;
}

void QFtpDTP::queueChunks()
{
    while (dev && dataSocket) {
        const qint64 chunk = chunkSizeKiB() * 1024;
        // The socket writes one of them whenever the kernel has room and
        // then reports it, which brings the next read here.
        if (dataSocket->bytesToWrite() >= ChunksQueued * chunk)
            return;
        if (chunkBuffer.size() != chunk)
            chunkBuffer.resize(int(chunk));
        const qint64 n = dev->read(chunkBuffer.data(), chunk);
        if (n > 0) {
            // The socket copies the bytes: the buffer is free again.
            dataSocket->write(chunkBuffer.constData(), n);
            continue;
        }
        if (!dev->isSequential() && (n < 0 || !dev->atEnd())) {
            // A file that fails (or stops short of its end) must not end as
            // a short, successful upload.
            failTransfer(QFtpText::LocalReadFailed, dev->errorString());
            return;
        }
        if (n < 0 || !dev->isSequential()) {
            if (bytesDone == 0 && dataSocket->bytesToWrite() == 0)
                emit dataTransferProgress(0, bytesTotal);
            // What is queued still goes out before the connection closes.
            dataSocket->close();
            detachData();
            return;
        }
        // A sequential device with nothing for now: its readyRead brings
        // the next chunk.
        return;
    }
}

void QFtpDTP::socketBytesWritten(qint64 bytes)
{
    bytesDone += bytes;
    reportProgress();
    if (writePending)
        writeNextChunk();
}

void QFtpDTP::socketConnectionClosed()
{
    // Bytes that came with the close still belong to the file or listing.
    if (dataSocket && dataSocket->bytesAvailable() > 0
        && ((!isByteArray && dev) || interpreter->currentTraits().listing))
        socketReadyRead();
    reportHeldProgress();
    if (!isByteArray && dev)
        detachData();
    // A socket we closed ourselves has nothing left to read.
    leftoverBytes = dataSocket && dataSocket->isOpen() ? dataSocket->readAll() : QByteArray();
    receivedBytes += leftoverBytes.size();
    if (!closeReported) {
        closeReported = true;
        emit connectState(DtpClosed);
    }
}

void QFtpDTP::socketError(QAbstractSocket::SocketError e)
{
    QFTP_LOG(QStringLiteral("socketError %1 %2").arg(int(e)).arg(dataSocket ? dataSocket->errorString() : QString()));
    if (e == QAbstractSocket::HostNotFoundError)
        emit connectState(DtpHostNotFound);
    else if (e == QAbstractSocket::ConnectionRefusedError)
        emit connectState(DtpConnectionRefused);
}

void QFtpDTP::abortTransfer()
{
    writePending = false;
    detachData();
    listener.close();
    if (dataSocket)
        dataSocket->abort();
}
