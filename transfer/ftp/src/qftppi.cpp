#include "qftppi_p.h"

#include <QHostAddress>
#include <QRegularExpression>

#include "log_mask_qt.h"
#include "qftp.h"
#include "qftplog.h"
#include "qftptexts_p.h"

QFtpPI::QFtpPI(QObject* parent)
    : QObject(parent)
    , dtp(this)
{
    commandSocket.setObjectName(QStringLiteral("QFtpPI_socket"));
    // A peer that never ends a line cannot fill the memory: reading stops
    // here and readyRead fails the connection.
    commandSocket.setReadBufferSize(MaxReply);
    connect(&commandSocket, &QTcpSocket::hostFound, this, &QFtpPI::hostFound);
    connect(&commandSocket, &QTcpSocket::connected, this, &QFtpPI::connected);
    connect(&commandSocket, &QTcpSocket::disconnected, this, &QFtpPI::connectionClosed);
    connect(&commandSocket, &QTcpSocket::readyRead, this, &QFtpPI::readyRead);
    connect(&commandSocket, &QAbstractSocket::errorOccurred, this,
        QOverload<QAbstractSocket::SocketError>::of(&QFtpPI::error));
    connect(&dtp, &QFtpDTP::connectState, this, &QFtpPI::dtpConnectState);
}

QFtpPI::~QFtpPI()
{
    // The members close their sockets while they are destroyed; nothing of
    // that may reach this half-destroyed object.
    commandSocket.disconnect(this);
    dtp.disconnect(this);
}

void QFtpPI::resetCommandState()
{
    pendingCommands.clear();
    currentCommandLine.clear();
    linesAhead.clear();
    staleReplies = 0;
    assembledReply.clear();
    waitForDtpToConnect = false;
    waitForDtpToClose = false;
    abortPhase = NoAbort;
    rawCommandRunning = false;
    dtp.abortTransfer();
    dtp.clearErrorText();
}

// Ends the conversation on a protocol fault: nothing of it may reach later
// commands, so the connection closes and the running command fails.
void QFtpPI::failConnection(const QString& text)
{
    QFTP_LOG(QStringLiteral("QFtpPI::failConnection %1").arg(text));
    resetCommandState();
    replyState = Idle;
    commandSocket.abort();
    emit error(QFtp::UnknownError, text);
}

// After an abort no line is outstanding and none will be sent: the list ends
// once the caller's call has returned.
void QFtpPI::finishAbortedLine()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (replyState == Idle && pendingCommands.isEmpty() && !waitForDtpToConnect && !waitForDtpToClose)
                startNextCmd();
        },
        Qt::QueuedConnection);
}

void QFtpPI::connectToHost(const QString& host, quint16 port)
{
    // A new connection starts clean, whatever the last one left behind.
    if (commandSocket.state() != QAbstractSocket::UnconnectedState)
        commandSocket.abort();
    resetCommandState();
    typeInEffect.clear();
    passiveProven = false;
    emit connectState(QFtp::HostLookup);
    commandSocket.connectToHost(host, port);
}

bool QFtpPI::sendCommands(const QStringList& lines, bool raw)
{
    if (!pendingCommands.isEmpty())
        return false;
    rawList = raw;
    if (commandSocket.state() != QAbstractSocket::ConnectedState || replyState != Idle) {
        emit error(QFtp::NotConnected, QFtpText::tr(QFtpText::NotConnected));
        return true;
    }
    dtp.clearErrorText();
    pendingCommands = lines;
    startNextCmd();
    return true;
}

void QFtpPI::clearPendingCommands()
{
    pendingCommands.clear();
    // Their replies still come, ahead of any later line's.
    staleReplies += linesAhead.size();
    linesAhead.clear();
    // The data connection being opened (if any) dies with the transfer.
    waitForDtpToConnect = false;
    dtp.abortTransfer();
    currentCommandLine.clear();
    replyState = Idle;
}

void QFtpPI::abort()
{
    pendingCommands.clear();
    // Lines written ahead are outstanding too; the sync after the abort
    // consumes their replies with the rest.
    const bool aheadOutstanding = staleReplies > 0 || !linesAhead.isEmpty();
    linesAhead.clear();
    staleReplies = 0;
    if (abortPhase == AwaitingSync) {
        // Lines held back until the sync were dropped unsent.
        finishAbortedLine();
        return;
    }
    if (abortPhase != NoAbort)
        return;
    // Before the greeting there is nothing the server could abort.
    if (commandSocket.state() != QAbstractSocket::ConnectedState || replyState == Begin)
        return;

    // With a line outstanding the server answers it (426 for a broken
    // transfer) and then ABOR; with none, only ABOR is answered.
    const bool lineOutstanding = replyState == Waiting || aheadOutstanding;
    abortPhase = lineOutstanding ? AbortSent : AwaitingAbortEnd;
    commandSocket.write("ABOR\r\n", 6);
    if (currentTraits().transfer)
        dtp.abortTransfer();
    if (!lineOutstanding && waitForDtpToConnect) {
        // The transfer line was never sent.
        waitForDtpToConnect = false;
        dtp.abortTransfer();
        finishAbortedLine();
    }
}

void QFtpPI::hostFound()
{
    emit connectState(QFtp::Connecting);
}

void QFtpPI::connected()
{
    replyState = Begin;
    commandSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    emit connectState(QFtp::Connected);
}

void QFtpPI::connectionClosed()
{
    commandSocket.close();
    // A QUIT is answered by the close itself; any other line, or a greeting
    // still awaited, never gets its reply now.
    const bool quitting = replyState == Waiting && currentTraits().quit;
    const bool running = !quitting
        && (replyState == Begin || replyState == Waiting || waitForDtpToConnect || waitForDtpToClose
            || !pendingCommands.isEmpty());
    if (quitting || running) {
        resetCommandState();
        replyState = Idle;
    }
    emit connectState(QFtp::Unconnected);
    if (quitting)
        emit finished(QFtpText::tr(QFtpText::ConnectionClosedByServer));
    else if (running)
        emit error(QFtp::UnknownError, QFtpText::tr(QFtpText::ConnectionClosedByServer));
}

void QFtpPI::delayedCloseFinished()
{
    emit connectState(QFtp::Unconnected);
}

void QFtpPI::error(QAbstractSocket::SocketError e)
{
    const QString host = commandSocket.peerName();
    const char* text = nullptr;
    int code = QFtp::ConnectionRefused;
    switch (e) {
    case QAbstractSocket::HostNotFoundError:
        text = QFtpText::HostNotFound;
        code = QFtp::HostNotFound;
        break;
    case QAbstractSocket::ConnectionRefusedError: text = QFtpText::ConnectionRefused; break;
    case QAbstractSocket::SocketTimeoutError: text = QFtpText::ConnectionTimedOut; break;
    default: return;
    }
    emit connectState(QFtp::Unconnected);
    emit error(code, QFtpText::tr(text).arg(host));
}

void QFtpPI::readyRead()
{
    if (waitForDtpToClose) {
        QFTP_LOG(QStringLiteral("QFtpPI::readyRead for waitForDtpToClose"));
        return;
    }
    if (inReadyRead)
        return;
    inReadyRead = true;

    while (!waitForDtpToClose && commandSocket.canReadLine()) {
        QString line = QString::fromLatin1(commandSocket.readLine());
        // The server's words: only a reply's code is logged as it came.
        const bool coded = line.size() >= 4 && line.at(0).isDigit() && line.at(1).isDigit() && line.at(2).isDigit()
            && (line.at(3) == QLatin1Char(' ') || line.at(3) == QLatin1Char('-'));
        QFTP_LOG(QStringLiteral("QFtpPI::readyRead commandSocket readline %1%2")
                     .arg(coded ? line.left(4) : QString(), log_mask::peerWords(coded ? line.mid(4) : line)));
        if (line.size() > MaxReplyLine || assembledReply.size() + line.size() > MaxReply) {
            failConnection(QFtpText::tr(QFtpText::ReplyTooLong).arg(MaxReply));
            inReadyRead = false;
            return;
        }

        if (assembledReply.isEmpty()) {
            sizeRefused = false;
            // Only a reply's first line: the final line of a multi-line
            // 550 must still end its reply.
            const QFtpReplyPolicy::LineTraits traits = currentTraits();
            if (!rawList && QFtpReplyPolicy::rewriteRefusal(&line, traits))
                sizeRefused = traits.sizeRefusal;

            if (line.size() < 3) {
                QFTP_LOG(QStringLiteral("QFtpPI::readyRead commandSocket protocol error1"));
                continue;
            }
            static const signed char bounds[3][2] = {{1, 5}, {0, 5}, {0, 9}};
            bool valid = true;
            for (int i = 0; i < 3; ++i) {
                const QChar c = line.at(i);
                replyDigits[i] = c.isDigit() && c.unicode() < 128 ? static_cast<signed char>(c.unicode() - '0')
                                                                  : static_cast<signed char>(-1);
                valid = valid && replyDigits[i] >= bounds[i][0] && replyDigits[i] <= bounds[i][1];
            }
            if (!valid) {
                // A bad line is dropped; the reply may still follow.
                QFTP_LOG(QStringLiteral("QFtpPI::readyRead commandSocket protocol error2"));
                continue;
            }
        }

        const QString code
            = QString::number(replyDigits[0]) + QString::number(replyDigits[1]) + QString::number(replyDigits[2]);
        const QString head = line.left(4);
        if (head != code + QLatin1Char(' ')) {
            assembledReply += head == code + QLatin1Char('-') ? line.mid(4) : line;
            continue;
        }
        assembledReply += line.mid(4);
        if (assembledReply.endsWith(QLatin1String("\r\n")))
            assembledReply.chop(2);
        if (processReply())
            assembledReply.clear();
    }
    if (!waitForDtpToClose && commandSocket.bytesAvailable() > MaxReplyLine) {
        failConnection(QFtpText::tr(QFtpText::ReplyTooLong).arg(MaxReply));
        inReadyRead = false;
        return;
    }
    if (!assembledReply.isEmpty() && !waitForDtpToClose)
        QFTP_LOG(QStringLiteral("QFtpPI::readyRead commandSocket error to readline"));
    inReadyRead = false;
}

QFtpReplyPolicy::LineTraits QFtpPI::currentTraits() const
{
    return QFtpReplyPolicy::LineTraits::of(currentCommandLine);
}

// A complete reply, in order: the abort handshake may consume it; a
// transfer's final reply may wait for its data connection; then the reply
// class moves replyState, the command layer hears of the reply, the handler
// of the line it answers runs, and the new state decides what comes next.
bool QFtpPI::processReply()
{
    const int replyCode = 100 * replyDigits[0] + 10 * replyDigits[1] + replyDigits[2];

    if (consumedByAbort(replyCode))
        return true;
    if (staleReplies > 0 && replyDigits[0] != 1) {
        --staleReplies;
        return true;
    }

    // A transfer is complete for the caller only once every byte of its data
    // connection has been read, also when the server's reply comes first or
    // (active mode) before the connection itself: hold the reply until then.
    if (QFtpReplyPolicy::waitsForDataClose(replyCode, currentTraits()) && dtp.dataConnectionUnfinished()) {
        waitForDtpToClose = true;
        return false;
    }

    if (abortPhase == AbortSent && replyDigits[0] != 1) {
        // The aborted line's final reply. Whether the server answers ABOR
        // as well differs between servers: a NOOP marks where the abort's
        // replies end.
        abortPhase = AwaitingSync;
        commandSocket.write("NOOP\r\n", 6);
    }

    if (!advanceReplyState(replyCode))
        return true;

    emit rawFtpReply(replyCode, assembledReply);
    if (currentTraits().typeSet)
        typeInEffect = replyDigits[0] == 2 ? currentCommandLine : QString();

    // Our own verdict on a reply the server thinks fine.
    QString ownFailure;
    if (rawCommandRunning)
        rawCommandRunning = false;
    else
        ownFailure = handleReply(replyCode);

    QFTP_LOG(QStringLiteral("QFtpDTP::processReply switch state %1").arg(int(replyState)));
    switch (replyState) {
    case Begin: QFTP_LOG(QStringLiteral("QFtpDTP::processReply state begin")); break;
    case Success:
        QFTP_LOG(QStringLiteral("QFtpDTP::processReply state Success"));
        replyState = Idle;
        Q_FALLTHROUGH();
    case Idle: onLineDone(); break;
    case Waiting: QFTP_LOG(QStringLiteral("QFtpDTP::processReply state Waiting")); break;
    case Failure: onLineFailed(ownFailure); break;
    }
    return true;
}

// Replies that belong to an abort rather than to a line.
bool QFtpPI::consumedByAbort(int replyCode)
{
    if (abortPhase == AwaitingSync) {
        // Everything up to the NOOP's answer belongs to the abort.
        if (replyCode == 200) {
            abortPhase = NoAbort;
            if (replyState == Idle && !pendingCommands.isEmpty())
                startNextCmd();
        }
        return true;
    }
    if (abortPhase == AwaitingAbortEnd) {
        abortPhase = NoAbort;
        return true;
    }
    return false;
}

// The reply class moves replyState; false for a reply nobody asked for
// (ignored).
bool QFtpPI::advanceReplyState(int replyCode)
{
    switch (replyState) {
    case Begin:
        if (replyDigits[0] != 2)
            return false;
        replyState = Idle;
        emit finished(QFtpText::tr(QFtpText::ConnectedToHost).arg(commandSocket.peerName()));
        return true;
    case Waiting:
        if (replyCode == 202 || replyDigits[0] < 1 || replyDigits[0] > 5) {
            replyState = Failure;
        } else {
            static const ReplyState table[5] = {Waiting, Success, Idle, Failure, Failure};
            replyState = table[replyDigits[0] - 1];
        }
        return true;
    default: return false;
    }
}

// The handler of the reply's code and the line it answers; a text when the
// engine itself fails the line.
QString QFtpPI::handleReply(int replyCode)
{
    const QFtpReplyPolicy::LineTraits line = currentTraits();
    switch (replyCode) {
    case 227: onPassiveReply(); return QString();
    case 229: return onExtendedPassiveReply();
    case 230: onLoggedIn(line); return QString();
    case 213:
        if (line.sizeQuery)
            onSizeReply();
        return QString();
    default:
        if (replyDigits[0] == 1 && line.upload)
            onUploadAccepted();
        return QString();
    }
}

// 227: the data connection goes where the control connection goes.
void QFtpPI::onPassiveReply()
{
    static thread_local const QRegularExpression addrPort(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
    const QRegularExpressionMatch m = addrPort.match(assembledReply);
    if (!m.hasMatch())
        return;
    const QString announced
        = QStringList{m.captured(1), m.captured(2), m.captured(3), m.captured(4)}.join(QLatin1Char('.'));
    const quint16 port = quint16((m.captured(5).toUInt() << 8) + m.captured(6).toUInt());
    // A reply must not send the data connection to another host.
    const QHostAddress peer = commandSocket.peerAddress();
    if (!QHostAddress(announced).isEqual(peer, QHostAddress::ConvertV4MappedToIPv4))
        QFTP_LOG(QStringLiteral("QFtpPI::processReply passive host %1 differs from the "
                                "control connection's peer %2; using %2")
                     .arg(announced, peer.toString()));
    waitForDtpToConnect = true;
    dtp.connectPassive(peer.toString(), port);
}

// 229: the port between the delimiters; without one the line fails.
QString QFtpPI::onExtendedPassiveReply()
{
    int port = 0;
    const int open = assembledReply.indexOf(QLatin1Char('('));
    if (open >= 0 && open + 1 < assembledReply.size()) {
        const QChar delimiter = assembledReply.at(open + 1);
        const QStringList parts = assembledReply.mid(open + 1).split(delimiter);
        if (parts.size() >= 4)
            port = parts.at(3).toInt();
    }
    if (port <= 0 || port > 0xffff) {
        replyState = Failure;
        return QFtpText::tr(QFtpText::NoDataPort).arg(assembledReply);
    }
    waitForDtpToConnect = true;
    dtp.connectPassive(commandSocket.peerAddress().toString(), quint16(port));
    return QString();
}

// 230: logged in; after USER the password is not needed.
void QFtpPI::onLoggedIn(const QFtpReplyPolicy::LineTraits& line)
{
    if (line.user && !pendingCommands.isEmpty() && QFtpReplyPolicy::LineTraits::of(pendingCommands.first()).password)
        pendingCommands.removeFirst();
    emit connectState(QFtp::LoggedIn);
}

// 213 to SIZE: an upload resumes from the remote size; a download learns
// the size it must reach.
void QFtpPI::onSizeReply()
{
    const qint64 size = assembledReply.simplified().toLongLong();
    QIODevice* device = dtp.device();
    if (dtp.transferKind == QFtpDTP::UploadKind) {
        QFTP_LOG(QStringLiteral("QFtpDTP::processReply setBytesDone %1").arg(size));
        dtp.setBytesDone(size);
        if (device && !device->seek(size))
            QFTP_LOG(QStringLiteral("QFtpDTP::processReply seek %1 failed").arg(size));
        // ALLO asks for room for what is still to come, not for the file.
        for (QString& line : pendingCommands) {
            if (device && QFtpReplyPolicy::LineTraits::of(line).allocate)
                line = QFtpReplyPolicy::allocateLine(device->size() - size);
        }
    } else if (dtp.transferKind == QFtpDTP::DownloadKind) {
        const qint64 offset = device ? device->size() : 0;
        dtp.setBytesTotal(size);
        dtp.setBytesDone(offset);
        // A refusal read as "213 0" tells nothing about the size.
        if (!sizeRefused)
            dtp.announceSize(size, offset);
    }
}

// 1yz to STOR or APPE: only now may the data flow.
void QFtpPI::onUploadAccepted()
{
    dtp.acceptPending();
    dtp.writeNextChunk();
}

// A line ended well: report what the data side found wrong, then the next.
void QFtpPI::onLineDone()
{
    QFTP_LOG(QStringLiteral("QFtpDTP::processReply state Idle"));
    if (dtp.hasErrorText()) {
        const QString text = dtp.errorText();
        dtp.clearErrorText();
        emit error(QFtp::UnknownError, text);
    }
    QFTP_LOG(QStringLiteral("QFtpDTP::processReply state startNextCmd"));
    // The command layer may have started a new list inside error().
    if (replyState != Waiting)
        startNextCmd();
}

// A line failed: the extended data-connection lines fall back silently,
// every other failure is reported.
void QFtpPI::onLineFailed(const QString& ownFailure)
{
    QFTP_LOG(QStringLiteral("QFtpDTP::processReply state Failure"));
    const QFtpReplyPolicy::LineTraits line = currentTraits();
    if (!ownFailure.isNull()) {
        emit error(QFtp::UnknownError, ownFailure);
    } else if (line.extendedPassive) {
        extendedCommandsAllowed = false;
        // A RETR written behind it is refused for want of a data connection:
        // its reply is dropped, and it goes again behind PASV.
        staleReplies += linesAhead.size();
        pendingCommands = QStringList{QStringLiteral("PASV\r\n")} + linesAhead + pendingCommands;
        linesAhead.clear();
    } else if (line.extendedActive) {
        extendedCommandsAllowed = false;
        pendingCommands.prepend(QStringLiteral("PORT\r\n"));
    } else {
        // A local failure on the data side is the cause of the server's
        // complaint about the broken transfer: report that. A 426 says the
        // data connection closed; the server's words tell its own side of
        // it, so this end says what became of the file.
        const int replyCode = 100 * replyDigits[0] + 10 * replyDigits[1] + replyDigits[2];
        QString text = assembledReply;
        if (dtp.hasErrorText())
            text = dtp.errorText();
        else if (replyCode == 426 && line.transfer)
            text = dtp.cutText();
        dtp.clearErrorText();
        emit error(QFtp::UnknownError, text);
    }
    QFTP_LOG(QStringLiteral("QFtpDTP::processReply state Failure pendingCommands= %1")
                 .arg(QFtpLog::masked(pendingCommands)));
    if (replyState != Waiting) {
        replyState = Idle;
        startNextCmd();
    }
}

bool QFtpPI::buildActiveLine()
{
    QHostAddress local = commandSocket.localAddress();
    local.setScopeId(QString());
    int port = -1;
    if (local.protocol() == QAbstractSocket::IPv6Protocol && extendedCommandsAllowed) {
        port = dtp.startListening(commandSocket.localAddress());
        if (port < 0)
            return false;
        currentCommandLine = QStringLiteral("EPRT |2|%1|%2|").arg(local.toString()).arg(port);
    } else if (local.protocol() == QAbstractSocket::IPv4Protocol) {
        port = dtp.startListening(local);
        if (port < 0)
            return false;
        const quint32 a = local.toIPv4Address();
        currentCommandLine = QStringLiteral("PORT %1,%2,%3,%4,%5,%6")
                                 .arg((a >> 24) & 0xff)
                                 .arg((a >> 16) & 0xff)
                                 .arg((a >> 8) & 0xff)
                                 .arg(a & 0xff)
                                 .arg((port >> 8) & 0xff)
                                 .arg(port & 0xff);
    } else {
        return false;
    }
    currentCommandLine += QLatin1String("\r\n");
    return true;
}

bool QFtpPI::startNextCmd()
{
    if (!linesAhead.isEmpty()) {
        // Written already: its reply is the next.
        currentCommandLine = linesAhead.takeFirst();
        replyState = Waiting;
        return true;
    }
    if (waitForDtpToConnect) {
        QFTP_LOG(QStringLiteral("QFtpPI::startNextCmd error waitForDtpToConnect"));
        return true;
    }
    if (abortPhase == AwaitingSync && !pendingCommands.isEmpty()) {
        QFTP_LOG(QStringLiteral("QFtpPI::startNextCmd waits for the end of an abort"));
        return true;
    }
    // The server keeps the type it took: setting it again is a round trip
    // for nothing.
    while (!pendingCommands.isEmpty() && !typeInEffect.isEmpty() && pendingCommands.first() == typeInEffect)
        pendingCommands.removeFirst();
    if (pendingCommands.isEmpty()) {
        QFTP_LOG(QStringLiteral("QFtpPI::startNextCmd error pendingCommands is empty"));
        currentCommandLine.clear();
        emit finished(assembledReply);
        return false;
    }

    currentCommandLine = pendingCommands.first();
    const QFtpReplyPolicy::LineTraits queued = currentTraits();
    if (queued.activeRequest) {
        if (!buildActiveLine()) {
            // Waiting silently would hang the command.
            emit error(QFtp::UnknownError, QFtpText::tr(QFtpText::ActiveModeUnavailable));
            return false;
        }
    } else if (queued.passiveRequest && commandSocket.localAddress().protocol() == QAbstractSocket::IPv6Protocol
        && extendedCommandsAllowed) {
        currentCommandLine = QStringLiteral("EPSV\r\n");
    }
    pendingCommands.removeFirst();
    replyState = Waiting;

    QFTP_LOG(QStringLiteral("QFtpPI::startNextCmd write pendingCommands %1").arg(QFtpLog::masked(currentCommandLine)));
    QByteArray written = currentCommandLine.toLatin1();
    // A line that needs no answer to the one before goes with it.
    for (QString last = currentCommandLine; !pendingCommands.isEmpty()
         && (QFtpReplyPolicy::followsUnanswered(last, pendingCommands.first())
             || (passiveProven && QFtpReplyPolicy::retrieveFollowsPassive(last, pendingCommands.first())));) {
        last = pendingCommands.takeFirst();
        QFTP_LOG(QStringLiteral("QFtpPI::startNextCmd write ahead %1").arg(QFtpLog::masked(last)));
        written += last.toLatin1();
        linesAhead << last;
    }
    if (commandSocket.write(written) == -1)
        QFTP_LOG(QStringLiteral("QFtpPI::startNextCmd write pendingCommands error %1")
                     .arg(QFtpLog::masked(currentCommandLine)));
    return true;
}

void QFtpPI::dtpConnectState(int state)
{
    switch (state) {
    case QFtpDTP::DtpConnected:
        waitForDtpToConnect = false;
        passiveProven = true;
        // A RETR written ahead is current already and waits for its reply.
        if (replyState != Waiting)
            startNextCmd();
        break;
    case QFtpDTP::DtpClosed:
        if (waitForDtpToClose) {
            if (!processReply())
                return;
            assembledReply.clear();
        }
        waitForDtpToClose = false;
        readyRead();
        break;
    case QFtpDTP::DtpHostNotFound:
    case QFtpDTP::DtpConnectionRefused:
        waitForDtpToConnect = false;
        if (replyState == Waiting) {
            // A RETR written ahead: the server answers it once it gives up
            // waiting for the connection; that reply is no later line's.
            ++staleReplies;
            replyState = Idle;
            currentCommandLine.clear();
        }
        emit error(QFtp::ConnectionRefused, QFtpText::tr(QFtpText::DataConnectionRefused));
        if (replyState != Waiting)
            startNextCmd();
        break;
    default: break;
    }
}
