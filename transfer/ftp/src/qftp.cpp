/*
 * Runs the FTP engine declared in qftp.h: QFtpPrivate holds a queue of QFtpQueuedCommand records,
 * the protocol interpreter pi and its data side pi.dtp. Each public call builds the command's
 * protocol lines and enqueues a record, and the zero-delay timer set when the queue stops being
 * empty starts the head from the event loop. startNextCommand settles the local kinds itself,
 * refuses lines a CR, LF or NUL would split, attaches the transfer's source or sink, then hands
 * the lines to pi. pi's signals come back through the private slots into piFinished, piError,
 * piConnectState and piFtpReply. These end the head with commandFinished and start the next
 * command, or, on a failure, drop everything behind it. The head stays first in the queue until it
 * ends, and currentId, currentDevice and currentCommand read it.
 */
#include "qftp.h"
#include "log_mask_qt.h"

#include <QDebug>
#include <QIODevice>
#include <QTimer>

#include <algorithm>

#include "qftp_p.h"
#include "qftplog.h"
#include "qftptexts_p.h"

namespace {

// Ids are unique in the whole process, across engines and threads.
QBasicAtomicInt idCounter = Q_BASIC_ATOMIC_INITIALIZER(1);

// Appended to every protocol line; splitsItsLine leaves one trailing CRLF out of its check.
const QString CRLF = QStringLiteral("\r\n");

// A command line whose argument holds CR, LF or NUL: written out it would
// end early, and the rest would reach the server as a command of its own.
bool splitsItsLine(const QString& line)
{
    // "CWD a\r\n" is checked without its last two characters and passes, while "CWD a\nb\r\n" is
    // refused, as is a lone trailing "\r".
    const int end = line.endsWith(CRLF) ? line.size() - CRLF.size() : line.size();
    for (int i = 0; i < end; ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0)
            return true;
    }
    return false;
}

QString typeLine(QFtp::TransferType type)
{
    return type == QFtp::Binary ? QStringLiteral("TYPE I\r\n") : QStringLiteral("TYPE A\r\n");
}

} // namespace

// ---------------------------------------------------------------------------
// QFtpQueuedCommand

QFtpQueuedCommand::QFtpQueuedCommand(QFtp::CommandKind k, const QStringList& raw, const QByteArray& data)
    : id(idCounter.fetchAndAddRelaxed(1))
    , kind(k)
    , rawCommands(raw)
    , byteArray(std::make_unique<QByteArray>(data))
    , isByteArray(true)
{ }

// The device is only pointed to, never owned: the command's destructor leaves it alone.
QFtpQueuedCommand::QFtpQueuedCommand(QFtp::CommandKind k, const QStringList& raw, QIODevice* dev)
    : id(idCounter.fetchAndAddRelaxed(1))
    , kind(k)
    , rawCommands(raw)
    , device(dev)
{ }

QFtpQueuedCommand::~QFtpQueuedCommand() = default;

// ---------------------------------------------------------------------------
// QFtpPrivate

QFtpPrivate::QFtpPrivate(QFtp* owner)
    : errorString(QFtpText::tr(QFtpText::UnknownError))
    , q(owner)
{ }

// The queue is emptied here explicitly, so the commands and the byte arrays they own go before the
// rest of the private members.
QFtpPrivate::~QFtpPrivate()
{
    commandQueue.clear();
}

// The timer is set only when this command is the only one; a longer queue is moved on by
// piFinished or failHead once the head ends, so a command never starts inside the caller's call.
int QFtpPrivate::enqueueCommand(std::unique_ptr<QFtpQueuedCommand> cmd)
{
    const int id = cmd->id;
    commandQueue.push_back(std::move(cmd));
    // Started from the event loop, never inside the caller's call.
    if (commandQueue.size() == 1)
        QTimer::singleShot(0, q, &QFtp::_q_startNextCommand);
    return id;
}

// Late pi signals about a head that has not started or has already ended must be ignored;
// piFinished, piError and piFtpReply check this first.
bool QFtpPrivate::headRunning() const
{
    return !commandQueue.empty() && commandQueue.front()->started && !commandQueue.front()->ended;
}

// The command is moved out before pop_front, so it lives to the end of this function; the
// disconnect undoes the readyRead links made for a sequential put's device.
void QFtpPrivate::removeHead()
{
    const std::unique_ptr<QFtpQueuedCommand> c = std::move(commandQueue.front());
    commandQueue.pop_front();
    if (c->device && c->kind == QFtp::Put)
        QObject::disconnect(c->device, nullptr, &pi.dtp, nullptr);
}

// Attaches the data source or sink of a transfer; false when the command
// has already failed.
bool QFtpPrivate::prepareTransfer(QFtpQueuedCommand* c)
{
    // Reset for every command, so nothing from a previous transfer's kind or size carries over.
    QFtpDTP& dtp = pi.dtp;
    dtp.transferKind = QFtpDTP::NoTransfer;
    dtp.forgetSize();
    if (c->kind == QFtp::Put && c->isByteArray) {
        dtp.attachByteArray(c->byteArray.get());
        dtp.setBytesTotal(c->byteArray->size());
    } else if (c->kind == QFtp::Put) {
        QIODevice* dev = c->device;
        // Nothing is sent for a source that cannot be read.
        if (!dev) {
            failHead(QFtp::UnknownError, QFtpText::tr(QFtpText::LocalFileUnreadable).arg(QStringLiteral("no device")));
            return false;
        }
        // A closed device is opened read-only here, but one that is open without read access
        // fails, and the command then sends nothing.
        if ((!dev->isOpen() && !dev->open(QIODevice::ReadOnly)) || !dev->isReadable()) {
            failHead(QFtp::UnknownError, QFtpText::tr(QFtpText::LocalFileUnreadable).arg(dev->errorString()));
            return false;
        }
        dtp.transferKind = QFtpDTP::UploadKind;
        dtp.attachDevice(dev);
        // A sequential device has no known size, so the total is reported as 0 and the device's
        // readyRead and readChannelFinished signals drive the upload.
        if (dev->isSequential()) {
            qCDebug(lcQorFtp) << "put: isSequential";
            dtp.setBytesTotal(0);
            QObject::connect(dev, &QIODevice::readyRead, &dtp, &QFtpDTP::dataReadyRead);
            QObject::connect(dev, &QIODevice::readChannelFinished, &dtp, &QFtpDTP::dataReadyRead);
        } else {
            // Replacing the remote file sends all of the device.
            if (c->overwrite)
                dev->seek(0);
            // With append(dev, file, 4096) on a 10000-byte file, the total is 10000, progress
            // starts at 4096 and 5904 bytes are sent; an offset of 12000 fails before anything is
            // sent.
            dtp.setBytesTotal(dev->size());
            qCDebug(lcQorFtp) << "put:" << dev->size();
            // The caller knows what the server holds: the rest goes.
            if (c->appendFrom >= 0) {
                if (c->appendFrom > dev->size() || !dev->seek(c->appendFrom)) {
                    failHead(QFtp::UnknownError,
                        QFtpText::tr(QFtpText::LocalFileUnreadable)
                            .arg(QStringLiteral("no byte %1").arg(c->appendFrom)));
                    return false;
                }
                dtp.setBytesDone(c->appendFrom);
            }
        }
    } else if (c->kind == QFtp::Get) {
        dtp.transferKind = QFtpDTP::DownloadKind;
        if (c->device) {
            QIODevice* dev = c->device;
            // A closed device is not writable either, so the caller must open the device before
            // the command starts.
            if (!dev->isWritable()) {
                failHead(QFtp::UnknownError, QFtpText::tr(QFtpText::LocalFileUnwritable).arg(dev->errorString()));
                return false;
            }
            dtp.attachDevice(dev);
        } else {
            // With no device the downloaded bytes stay in the data side for read() and readAll().
            dtp.detachData();
        }
        // As a SIZE reply would have told it.
        if (c->knownSize >= 0) {
            // A device already holding 3000 bytes of an 8000-byte file starts progress at 3000 of
            // 8000, just as REST 3000 told the server.
            const qint64 offset = c->device ? c->device->size() : 0;
            dtp.setBytesTotal(c->knownSize);
            dtp.setBytesDone(offset);
            dtp.announceSize(c->knownSize, offset);
        }
    }
    return true;
}

// Only a head that has not started is run, so the timer's call and a direct call after the
// previous head ended cannot start it twice.
void QFtpPrivate::startNextCommand()
{
    if (commandQueue.empty())
        return;
    QFtpQueuedCommand* c = commandQueue.front().get();
    if (c->started)
        return;
    c->started = true;

    // The error state belongs to the current command and starts clean for each one.
    error = QFtp::NoError;
    errorString = QFtpText::tr(QFtpText::UnknownError);
    // Bytes left over from an earlier device-less download that nobody read are thrown away.
    if (pi.dtp.bytesAvailable())
        pi.dtp.readAll();

    emit q->commandStarted(c->id);

    // Through a proxy the target goes into the user name: user "u" on host "h", port 2121, becomes
    // "USER u@h:2121"; port 21 or 0 is left off.
    if (c->kind == QFtp::Login && !proxyHost.isEmpty() && !c->rawCommands.isEmpty()) {
        QString user = c->rawCommands.first();
        user.chop(CRLF.size());
        user += QLatin1Char('@') + host;
        if (port && port != 21)
            user += QLatin1Char(':') + QString::number(port);
        c->rawCommands[0] = user + CRLF;
    }

    switch (c->kind) {
    // SetTransferMode and SetProxy send nothing to the server and are finished here at once.
    case QFtp::SetTransferMode: piFinished(QLatin1String(QFtpText::TransferModeSet)); return;
    case QFtp::SetProxy:
        proxyHost = c->rawCommands.value(0);
        proxyPort = quint16(c->rawCommands.value(1).toUInt());
        c->rawCommands.clear();
        piFinished(QString::fromLatin1(QFtpText::ProxySet).arg(proxyHost).arg(proxyPort));
        return;
    case QFtp::ConnectToHost:
        // The target's host and port are kept for the Login rewrite above, and the connection goes
        // to the proxy instead.
        if (!proxyHost.isEmpty()) {
            host = c->rawCommands.value(0);
            port = quint16(c->rawCommands.value(1).toUInt());
            pi.connectToHost(proxyHost, proxyPort);
        } else {
            pi.connectToHost(c->rawCommands.value(0), quint16(c->rawCommands.value(1).toUInt()));
        }
        // ConnectToHost's two list entries are a host and a port, not protocol lines, so it
        // returns before the line check.
        return;
    default: break;
    }

    // Every command passes here: none is written whose argument would split
    // its line, whoever built it.
    if (std::any_of(c->rawCommands.cbegin(), c->rawCommands.cend(), splitsItsLine)) {
        QFTP_LOG(
            QStringLiteral("QFtpPrivate::startNextCommand refuses command %1: a line break in an argument").arg(c->id));
        failHead(QFtp::UnknownError, QFtpText::tr(QFtpText::LineBreakInArgument));
        return;
    }
    if (!prepareTransfer(c))
        return;
    // The state turns to Closing before QUIT is written; the command ends only once piConnectState
    // reports the connection closed.
    if (c->kind == QFtp::Close) {
        state = QFtp::Closing;
        emit q->stateChanged(state);
    }
    // The second argument marks a raw command, whose replies are also passed on through
    // rawCommandReply.
    pi.sendCommands(c->rawCommands, c->kind == QFtp::RawCommand);
}

void QFtpPrivate::piFinished(const QString& text, bool fromServer)
{
    // A server's reply is logged by its length only.
    const QString logged = fromServer ? log_mask::peerWords(text) : text;
    QFTP_LOG(QStringLiteral("QFtpPrivate::_q_piFinished %1").arg(logged));
    if (commandQueue.empty()) {
        QFTP_LOG(QStringLiteral("QFtpPrivate::_q_piFinished return pending is empty %1").arg(logged));
        return;
    }
    // A finish that arrives while no head is running is dropped.
    if (!headRunning())
        return;
    QFtpQueuedCommand* c = commandQueue.front().get();
    // Close waits for the connection state: piConnectState sets the state and then calls
    // piFinished again with closeAwaitsStateReport set.
    if (c->kind == QFtp::Close && state != QFtp::Unconnected) {
        closeAwaitsStateReport = true;
        return;
    }

    // An aborted head is reported as a failure even when pi finished normally.
    if (c->aborted) {
        failHead(QFtp::UnknownError, QFtpText::tr(QFtpText::Aborted));
        return;
    }
    // The data connection brought fewer or more bytes than the file has:
    // the partial file stays, as after other failures.
    const QFtpDTP& dtp = pi.dtp;
    // With a SIZE answer of 8000 and 7000 bytes received, the binary download fails with both
    // numbers; ASCII downloads skip the check because checkSize is false.
    if (c->kind == QFtp::Get && c->checkSize && dtp.expectedSize() >= 0 && dtp.reachedSize() != dtp.expectedSize()) {
        failHead(
            QFtp::UnknownError, QFtpText::tr(QFtpText::SizeMismatch).arg(dtp.reachedSize()).arg(dtp.expectedSize()));
        return;
    }

    // A slot on commandFinished may enqueue commands; the ended head is still queued, so
    // enqueueCommand sets no timer for them and the startNextCommand below starts them.
    c->ended = true;
    emit q->commandFinished(c->id, false);
    removeHead();

    if (commandQueue.empty())
        emit q->done(false);
    else
        startNextCommand();
}

void QFtpPrivate::piError(int code, const QString& text)
{
    if (commandQueue.empty()) {
        qWarning("QFtpPrivate::_q_piError was called without pending command!");
        QFTP_LOG(QStringLiteral("QFtpPrivate::_q_piError was called without pending command!"));
        return;
    }
    if (!headRunning())
        return;
    QFtpQueuedCommand* c = commandQueue.front().get();

    // A server that does not report sizes still serves the download, and
    // ALLO is only a courtesy.
    switch (QFtpReplyPolicy::failureOf(c->kind, pi.currentTraits(), lastReplyCode)) {
    case QFtpReplyPolicy::Failure::SizeUnknown: pi.dtp.setBytesTotal(0); return;
    case QFtpReplyPolicy::Failure::Ignored: return;
    case QFtpReplyPolicy::Failure::Fails: break;
    }

    failHead(code, text);
}

// Used for local refusals as well as server errors; it clears pi's unsent lines and every queued
// command behind the head, and those commands get no commandFinished.
void QFtpPrivate::failHead(int code, const QString& text)
{
    QFtpQueuedCommand* c = commandQueue.front().get();
    // The interpreter's code is taken as a QFtp::Error value as it stands.
    error = QFtp::Error(code);
    errorString = QFtpText::commandFailed(c->kind, text);

    pi.clearPendingCommands();
    q->clearPendingCommands();

    c->ended = true;
    emit q->commandFinished(c->id, true);
    removeHead();

    // After the clearing above only commands enqueued by a slot on commandFinished remain, so
    // done(true) is emitted unless such a slot added work.
    if (commandQueue.empty())
        emit q->done(true);
    else
        startNextCommand();
}

void QFtpPrivate::piConnectState(int newState)
{
    // Each state report from pi is stored and passed on before any Close that waits for it is
    // finished.
    state = QFtp::State(newState);
    emit q->stateChanged(newState);
    if (closeAwaitsStateReport) {
        closeAwaitsStateReport = false;
        piFinished(QLatin1String(QFtpText::ConnectionClosed));
    }
}

void QFtpPrivate::piFtpReply(int code, const QString& text)
{
    // Kept for every reply, so that lastReplyCode and lastReplyText can explain a failure after
    // the command has ended.
    lastReplyCode = code;
    lastReplyText = text;
    if (q->currentCommand() == QFtp::RawCommand && headRunning()) {
        pi.rawCommandRunning = true;
        emit q->rawCommandReply(code, text);
    }
}

// ---------------------------------------------------------------------------
// QFtp

QFtp::QFtp(QObject* parent)
    : QObject(parent)
    , d(new QFtpPrivate(this))
{
    // pi and its data side are members of the private part, so their signals are tied to this
    // engine once for its whole life.
    connect(&d->pi, &QFtpPI::connectState, this, &QFtp::_q_piConnectState);
    connect(&d->pi, &QFtpPI::finished, this, &QFtp::_q_piFinished);
    connect(&d->pi, QOverload<int, const QString&>::of(&QFtpPI::error), this, &QFtp::_q_piError);
    connect(&d->pi, &QFtpPI::rawFtpReply, this, &QFtp::_q_piFtpReply);
    connect(&d->pi.dtp, &QFtpDTP::readyRead, this, &QFtp::readyRead);
    connect(&d->pi.dtp, &QFtpDTP::dataTransferProgress, this, &QFtp::dataTransferProgress);
    connect(&d->pi.dtp, &QFtpDTP::listInfo, this, &QFtp::listInfo);
    connect(&d->pi.dtp, &QFtpDTP::brokenHere, this, &QFtp::transferBrokenHere);
}

QFtp::~QFtp()
{
    // abort drops the queued commands and stops pi; the disconnects then keep pi's remaining
    // signals from reaching an engine being destroyed.
    abort();
    // No "QUIT": the connections simply close with the interpreter.
    d->pi.disconnect(this);
    d->pi.dtp.disconnect(this);
}

void QFtp::setAppFolderForTesting(const QString& folder)
{
    QFtpDTP::setAppFolderForTesting(folder);
}

int QFtp::setProxy(const QString& host, quint16 port)
{
    // The port travels as text in the second list entry and is read back with toUInt when the
    // command starts.
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(SetProxy, QStringList{host, QString::number(port)}));
}

int QFtp::connectToHost(const QString& host, quint16 port)
{
    d->pi.extendedCommandsAllowed = true;
    return d->enqueueCommand(
        std::make_unique<QFtpQueuedCommand>(ConnectToHost, QStringList{host, QString::number(port)}));
}

int QFtp::login(const QString& user, const QString& password)
{
    // Only a null user or password is replaced; an empty but non-null one is sent empty. OPTS UTF8
    // ON always follows the password.
    const QStringList lines{QLatin1String("USER ") + (user.isNull() ? QStringLiteral("anonymous") : user) + CRLF,
        QLatin1String("PASS ") + (password.isNull() ? QStringLiteral("guestuser@") : password) + CRLF,
        QStringLiteral("OPTS UTF8 ON\r\n")};
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(Login, lines));
}

int QFtp::close()
{
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(Close, QStringList{QStringLiteral("QUIT\r\n")}));
}

int QFtp::setTransferMode(TransferMode mode)
{
    // The argument is not used: every data connection is requested with PASV.
    Q_UNUSED(mode) // every data connection is requested passively
    d->pi.extendedCommandsAllowed = true;
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(SetTransferMode, QStringList()));
}

int QFtp::list(const QString& dir)
{
    // Listings are always fetched in ASCII type over a passive connection.
    const QStringList lines{QStringLiteral("TYPE A\r\n"), QStringLiteral("PASV\r\n"),
        dir.isEmpty() ? QStringLiteral("LIST\r\n") : QLatin1String("LIST ") + dir + CRLF};
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(List, lines));
}

int QFtp::cd(const QString& dir)
{
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(Cd, QStringList{QLatin1String("CWD ") + dir + CRLF}));
}

int QFtp::get(const QString& file, QIODevice* dev, TransferType type)
{
    // REST carries the device's current size (0 without a device) so a download resumes, and SIZE
    // supplies the total the size check compares against.
    const QStringList lines{typeLine(type), QLatin1String("REST ") + QString::number(dev ? dev->size() : 0) + CRLF,
        QLatin1String("SIZE ") + file + CRLF, QStringLiteral("PASV\r\n"), QLatin1String("RETR ") + file + CRLF};
    QFTP_LOG(lines.join(QLatin1Char(' ')));
    qCDebug(lcQorFtp) << lines;
    auto cmd = std::make_unique<QFtpQueuedCommand>(Get, lines, dev);
    // In ASCII the bytes sent may differ from the size announced.
    cmd->checkSize = type == Binary;
    return d->enqueueCommand(std::move(cmd));
}

int QFtp::get(const QString& file, QIODevice* dev, TransferType type, qint64 knownSize)
{
    const qint64 offset = dev ? dev->size() : 0;
    QStringList lines{typeLine(type)};
    // No SIZE here: the caller's knownSize stands for it, and REST is sent only when the device
    // already holds bytes.
    if (offset > 0)
        lines << QLatin1String("REST ") + QString::number(offset) + CRLF;
    lines << QStringLiteral("PASV\r\n") << QLatin1String("RETR ") + file + CRLF;
    QFTP_LOG(lines.join(QLatin1Char(' ')));
    auto cmd = std::make_unique<QFtpQueuedCommand>(Get, lines, dev);
    cmd->checkSize = type == Binary;
    cmd->knownSize = qMax<qint64>(0, knownSize);
    return d->enqueueCommand(std::move(cmd));
}

int QFtp::put(const QByteArray& data, const QString& file, TransferType type)
{
    // The ALLO line from allocateLine announces the whole array's size before STOR.
    const QStringList lines{typeLine(type), QStringLiteral("PASV\r\n"), QFtpReplyPolicy::allocateLine(data.size()),
        QLatin1String("STOR ") + file + CRLF};
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(Put, lines, data));
}

int QFtp::put(QIODevice* dev, const QString& file, bool overwrite, TransferType type)
{
    QStringList lines{typeLine(type)};
    // Only a resume needs the remote size; a replacing put starts at 0.
    if (!overwrite)
        lines << QLatin1String("SIZE ") + file + CRLF;
    lines << QStringLiteral("PASV\r\n");
    // (A resume's is cut to what is left once SIZE has answered.)
    if (dev && !dev->isSequential())
        lines << QFtpReplyPolicy::allocateLine(dev->size());
    lines << (overwrite ? QLatin1String("STOR ") : QLatin1String("APPE ")) + file + CRLF;
    QFTP_LOG(lines.join(QLatin1Char(' ')));
    qCDebug(lcQorFtp) << lines;
    auto cmd = std::make_unique<QFtpQueuedCommand>(Put, lines, dev);
    cmd->overwrite = overwrite;
    return d->enqueueCommand(std::move(cmd));
}

int QFtp::append(QIODevice* dev, const QString& file, qint64 offset, TransferType type)
{
    QStringList lines{typeLine(type), QStringLiteral("PASV\r\n")};
    // A 10000-byte device appended from 4096 announces 5904 bytes; a negative offset counts as 0.
    if (dev && !dev->isSequential())
        lines << QFtpReplyPolicy::allocateLine(dev->size() - qMax<qint64>(0, offset));
    lines << QLatin1String("APPE ") + file + CRLF;
    QFTP_LOG(lines.join(QLatin1Char(' ')));
    auto cmd = std::make_unique<QFtpQueuedCommand>(Put, lines, dev);
    // Any value of 0 or more makes prepareTransfer seek the device to it before sending.
    cmd->appendFrom = qMax<qint64>(0, offset);
    return d->enqueueCommand(std::move(cmd));
}

int QFtp::remove(const QString& file)
{
    return d->enqueueCommand(
        std::make_unique<QFtpQueuedCommand>(Remove, QStringList{QLatin1String("DELE ") + file + CRLF}));
}

int QFtp::mkdir(const QString& dir)
{
    return d->enqueueCommand(
        std::make_unique<QFtpQueuedCommand>(Mkdir, QStringList{QLatin1String("MKD ") + dir + CRLF}));
}

int QFtp::rmdir(const QString& dir)
{
    return d->enqueueCommand(
        std::make_unique<QFtpQueuedCommand>(Rmdir, QStringList{QLatin1String("RMD ") + dir + CRLF}));
}

int QFtp::rename(const QString& oldname, const QString& newname)
{
    // RNFR and RNTO go as one command, so a refused RNFR fails the rename before RNTO is answered.
    const QStringList lines{QLatin1String("RNFR ") + oldname + CRLF, QLatin1String("RNTO ") + newname + CRLF};
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(Rename, lines));
}

int QFtp::rawCommand(const QString& command)
{
    // Sent as given: a blank at either end may belong to a name.
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(RawCommand, QStringList{command + CRLF}));
}

int QFtp::rawCommands(const QStringList& lines)
{
    QStringList written;
    for (const QString& line : lines)
        written << line + CRLF;
    // Each line gets its CRLF here, so callers pass lines without one.
    return d->enqueueCommand(std::make_unique<QFtpQueuedCommand>(RawCommand, written));
}

qint64 QFtp::bytesAvailable() const
{
    return d->pi.dtp.bytesAvailable();
}

qint64 QFtp::read(char* data, qint64 maxlen)
{
    return d->pi.dtp.read(data, maxlen);
}

QByteArray QFtp::readAll()
{
    return d->pi.dtp.readAll();
}

int QFtp::currentId() const
{
    // 0 means an empty queue: ids start at 1.
    return d->commandQueue.empty() ? 0 : d->commandQueue.front()->id;
}

QIODevice* QFtp::currentDevice() const
{
    if (d->commandQueue.empty())
        return nullptr;
    const QFtpQueuedCommand* c = d->commandQueue.front().get();
    // A put from a byte array has no device to report.
    return c->isByteArray ? nullptr : c->device;
}

QFtp::CommandKind QFtp::currentCommand() const
{
    return d->commandQueue.empty() ? NoCommand : d->commandQueue.front()->kind;
}

bool QFtp::hasPendingCommands() const
{
    // Counts only the commands behind the head, which stays queued while it runs.
    return d->commandQueue.size() > 1;
}

void QFtp::clearPendingCommands()
{
    // Commands are taken off from the back, so the head is kept; the dropped ones get no
    // commandFinished.
    while (d->commandQueue.size() > 1)
        d->commandQueue.pop_back();
}

QFtp::State QFtp::state() const
{
    return d->state;
}

QFtp::Error QFtp::error() const
{
    return d->error;
}

QString QFtp::errorString() const
{
    return d->errorString;
}

qint64 QFtp::transferStart() const
{
    return d->pi.dtp.startOffset();
}

QString QFtp::pendingTransferError() const
{
    return d->pi.dtp.errorText();
}

int QFtp::lastReplyCode() const
{
    return d->lastReplyCode;
}

QString QFtp::lastReplyText() const
{
    return d->lastReplyText;
}

void QFtp::abort()
{
    if (d->commandQueue.empty())
        return;
    clearPendingCommands();
    QFtpQueuedCommand* head = d->commandQueue.front().get();
    // Only a started head is marked, so that its coming finish is reported as a failure by
    // piFinished.
    if (head->started)
        head->aborted = true;
    d->pi.abort();
}

void QFtp::_q_startNextCommand()
{
    d->startNextCommand();
}

void QFtp::_q_piFinished(const QString& text)
{
    // Finishes coming from pi carry server text, which piFinished logs by its length only.
    d->piFinished(text, true);
}

void QFtp::_q_piError(int code, const QString& text)
{
    d->piError(code, text);
}

void QFtp::_q_piConnectState(int state)
{
    d->piConnectState(state);
}

void QFtp::_q_piFtpReply(int code, const QString& text)
{
    d->piFtpReply(code, text);
}
