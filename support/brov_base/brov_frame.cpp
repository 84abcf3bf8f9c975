// Message framing on a UDT stream and the text form of a parameter map.
// The format is described in brov_base.h.
#include "brov_base.h"

#include <QElapsedTimer>

#include <udt/udt.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace BROV {

namespace {

// Holds the reason for the calling thread's last failed transport call. Each thread sees only its
// own copy, so transfers on different threads do not overwrite each other's message.
// lastTransportError returns it.
thread_local QString t_lastError;

// Stores the reason and returns false, so a caller can write `return fail(...)` or `ok =
// fail(...)` in a single step.
bool fail(const QString& why)
{
    t_lastError = why;
    return false;
}

QString udtError()
{
    return QString::fromLocal8Bit(UDT::getlasterror().getErrorMessage());
}

// Writes value as four bytes, most significant first. For example, 0x01020304 becomes the bytes 01
// 02 03 04. getBigEndian reads them back the same way.
void putBigEndian(char* out, quint32 value)
{
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
}

quint32 getBigEndian(const char* in)
{
    // The bytes are read as unsigned so that one of 0x80 or above is not sign-extended before it
    // is shifted into place.
    const auto* b = reinterpret_cast<const unsigned char*>(in);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

// UDT::send may take only part of the buffer, so the loop goes on from where each call stopped
// until every byte is handed over. A size of zero returns true without a call.
bool sendAll(UDTSOCKET socket, const char* data, int size)
{
    while (size > 0) {
        const int sent = UDT::send(socket, data, size, 0);
        if (sent == UDT::ERROR)
            return fail(QStringLiteral("send failed: ") + udtError());
        data += sent;
        size -= sent;
    }
    return true;
}

// Reads exactly size bytes before the deadline (timer invalid: no deadline).
bool recvAll(UDTSOCKET socket, char* data, int size, const QElapsedTimer& timer, int timeoutMs)
{
    while (size > 0) {
        // A wait of -1 makes UDT block without a limit. That is used when timeoutMs is negative.
        int wait = -1;
        if (timeoutMs >= 0) {
            // Each pass gets only what is left of the budget. For example, timeoutMs 300 with 120
            // ms already gone leaves 180 ms for this recv.
            wait = int(timeoutMs - timer.elapsed());
            if (wait <= 0)
                return fail(QStringLiteral("receive timed out"));
        }
        // The receive limit is set again before every recv so that each call waits only for the
        // remaining time. recvEither clears it once the frame is done.
        UDT::setsockopt(socket, 0, UDT_RCVTIMEO, &wait, sizeof wait);
        const int got = UDT::recv(socket, data, size, 0);
        // A return of 0 also counts as a failure, so the loop cannot spin on calls that deliver
        // nothing.
        if (got == UDT::ERROR || got == 0) {
            if (UDT::getlasterror_code() == CUDTException::ETIMEOUT)
                return fail(QStringLiteral("receive timed out"));
            return fail(QStringLiteral("receive failed: ") + udtError());
        }
        data += got;
        size -= got;
    }
    return true;
}

// Characters kept as they are in the text form.
bool isUnreserved(ushort c)
{
    // Only ASCII letters, digits and - . _ ~ pass through unchanged. Every other character, '=',
    // '&' and '%' included, gets escaped, so those three cannot be mistaken for separators.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

void escapeInto(QString& out, const QString& text)
{
    // Each escaped character is written as one %XX per UTF-8 byte, in upper-case hex. For example,
    // "ü" (U+00FC) becomes "%C3%BC".
    static const char hex[] = "0123456789ABCDEF";
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        if (isUnreserved(u)) {
            out.append(c);
            continue;
        }
        QByteArray bytes;
        // A valid surrogate pair is encoded together as its four UTF-8 bytes, and i skips the low
        // half.
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            bytes = text.mid(i, 2).toUtf8();
            ++i;
        } else if (c.isSurrogate()) {
            out.append(QStringLiteral("%u"));
            // Shifts of 12, 8, 4 and 0 give the four hex digits, highest first.
            for (int shift = 12; shift >= 0; shift -= 4)
                out.append(QLatin1Char(hex[(u >> shift) & 0xF]));
            continue;
        } else {
            bytes = QString(c).toUtf8();
        }
        for (const char b : bytes) {
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(hex[(uchar(b) >> 4) & 0xF]));
            out.append(QLatin1Char(hex[uchar(b) & 0xF]));
        }
    }
}

// Returns the digit's value, or -1 for a character that is not a hex digit. unescape uses the -1
// to decide whether a '%' starts an escape.
int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

// Inverse of escapeInto; a malformed escape is kept as literal text.
QString unescape(const QStringRef& text)
{
    QString out;
    // The bytes are collected across escapes so that a UTF-8 sequence spread over several %XX
    // escapes is decoded as one character.
    QByteArray pending; // UTF-8 bytes of consecutive "%XX" escapes
    auto flush = [&] {
        if (pending.isEmpty())
            return;
        // QString::fromUtf8 drops a byte-order mark at the start of its input;
        // here it is text like any other ("\uFEFFg.txt" is not "g.txt").
        static const QByteArray bom("\xEF\xBB\xBF");
        int start = 0;
        // Each leading three-byte mark becomes its own U+FEFF. Two marks in a row give two
        // characters before the rest is decoded.
        while (pending.mid(start, 3) == bom) {
            out.append(QChar(0xFEFF));
            start += 3;
        }
        out.append(QString::fromUtf8(pending.constData() + start, pending.size() - start));
        pending.clear();
    };
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // "%XX" needs two hex digits after the '%', and i + 2 < n checks that both exist. A
        // trailing "%4" therefore stays as literal text.
        if (c == QLatin1Char('%') && i + 2 < n && hexValue(text.at(i + 1)) >= 0 && hexValue(text.at(i + 2)) >= 0) {
            pending.append(char(hexValue(text.at(i + 1)) * 16 + hexValue(text.at(i + 2))));
            i += 2;
            continue;
        }
        // Any character other than an escape ends the current byte run. The run is decoded before
        // that character is appended, which keeps the output in order.
        flush();
        // "%uXXXX" needs five characters after the '%'. If any of the four digits is not hex, ok
        // turns false and the '%' is kept literally, as in "%u12".
        if (c == QLatin1Char('%') && i + 5 < n && text.at(i + 1) == QLatin1Char('u')) {
            int value = 0;
            bool ok = true;
            for (int k = 2; k <= 5; ++k) {
                const int h = hexValue(text.at(i + k));
                ok = ok && h >= 0;
                value = value * 16 + h;
            }
            if (ok) {
                out.append(QChar(ushort(value)));
                i += 5;
                continue;
            }
        }
        out.append(c);
    }
    // Decodes escapes that end the text.
    flush();
    return out;
}

} // namespace

QString BrovBase::lastTransportError()
{
    return t_lastError;
}

// Polls the socket until the peer has acknowledged every byte sent (UDT_SNDDATA is 0) or data is
// waiting to be read. It fails when the socket is no longer CONNECTED or when boundMs has passed.
bool BrovBase::awaitPeer(BrovSocket socket, int boundMs)
{
    QElapsedTimer waited;
    waited.start();
    // The answer or the acknowledgement comes within a round trip: the
    // first looks are close together.
    std::chrono::microseconds pause(50);
    for (;;) {
        int unacknowledged = 0;
        int pending = 0;
        int length = sizeof unacknowledged;
        if (UDT::getsockopt(socket, 0, UDT_SNDDATA, &unacknowledged, &length) == UDT::ERROR)
            return fail(QStringLiteral("connection lost: ") + udtError());
        length = sizeof pending;
        if (UDT::getsockopt(socket, 0, UDT_RCVDATA, &pending, &length) == UDT::ERROR)
            return fail(QStringLiteral("connection lost: ") + udtError());
        if (unacknowledged == 0 || pending > 0)
            return true;
        if (UDT::getsockstate(socket) != CONNECTED)
            return fail(QStringLiteral("connection lost"));
        // The limit is shown in seconds. For example, a boundMs of 30000 gives "30 s".
        if (waited.elapsed() >= boundMs)
            return fail(QStringLiteral("the peer took nothing for %1 s").arg(boundMs / 1000.0));
        std::this_thread::sleep_for(pause);
        // The pause doubles on each pass (50, 100, 200 µs and so on) and stops growing at 5 ms.
        // Early checks come fast, and a long wait does not keep the CPU busy.
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

bool BrovBase::send(BrovSocket socket, int type, const QString& text)
{
    const QByteArray payload = text.toUtf8();
    // The limit applies to the UTF-8 byte count, not the character count. One CJK character counts
    // three bytes.
    if (quint32(payload.size()) > kMaxFramePayload)
        return fail(QStringLiteral("message of %1 bytes exceeds the frame limit").arg(payload.size()));
    // The header holds three big-endian 32-bit words: magic, type and payload length.
    char header[kFrameHeaderSize];
    putBigEndian(header, kFrameMagic);
    putBigEndian(header + 4, quint32(type));
    putBigEndian(header + 8, quint32(payload.size()));
    // One buffer, so a small message leaves as one piece.
    QByteArray frame(header, kFrameHeaderSize);
    frame.append(payload);
    return sendAll(socket, frame.constData(), frame.size());
}

bool BrovBase::recv(BrovSocket socket, int type, QString& text, int timeoutMs, int restTimeoutMs)
{
    int gotType = 0;
    // Passing type twice means only that one type is accepted. The received type itself is
    // discarded.
    return recvEither(socket, type, type, gotType, text, timeoutMs, restTimeoutMs);
}

bool BrovBase::recvEither(
    BrovSocket socket, int type, int otherType, int& gotType, QString& text, int timeoutMs, int restTimeoutMs)
{
    // A single timer runs from the start of the header. timeoutMs bounds the header, and it also
    // bounds the payload through restLimit.
    QElapsedTimer timer;
    timer.start();
    char header[kFrameHeaderSize];
    bool ok = recvAll(socket, header, kFrameHeaderSize, timer, timeoutMs);
    if (ok) {
        const quint32 magic = getBigEndian(header);
        const quint32 frameType = getBigEndian(header + 4);
        const quint32 length = getBigEndian(header + 8);
        // A wrong magic means the stream position is lost. No attempt is made to find the next
        // frame.
        if (magic != kFrameMagic) {
            ok = fail(QStringLiteral("not a message frame (stream out of step)"));
        } else if (length > kMaxFramePayload) {
            ok = fail(QStringLiteral("frame of %1 bytes refused").arg(length));
        } else {
            // Once a header is in, the rest must follow soon; the buffer grows
            // with what arrives, so an announced length alone pins no memory.
            QElapsedTimer restTimer;
            restTimer.start();
            int restLimit = restTimeoutMs;
            if (timeoutMs >= 0) {
                // The payload gets the smaller of restTimeoutMs and what is left of timeoutMs, and
                // never less than 1 ms. For example, timeoutMs 60000 with 100 ms used and
                // restTimeoutMs 300 gives 300. A negative restTimeoutMs gives 59900.
                const int left = int(qMax<qint64>(1, timeoutMs - timer.elapsed()));
                restLimit = restLimit < 0 ? left : qMin(restLimit, left);
            }
            QByteArray payload;
            while (ok && quint32(payload.size()) < length) {
                // The payload is read in pieces of at most kFrameReadChunk, and the buffer is
                // resized only as each piece is requested.
                const int chunk = int(qMin<quint32>(kFrameReadChunk, length - quint32(payload.size())));
                const int at = payload.size();
                payload.resize(at + chunk);
                // restTimer started once, so restLimit bounds the whole payload, not each piece.
                ok = recvAll(socket, payload.data() + at, chunk, restTimer, restLimit);
            }
            // The type is checked only after the payload has been read. A refused frame is
            // therefore still consumed, and the next frame starts at the right place.
            if (ok && frameType != quint32(type) && frameType != quint32(otherType)) {
                ok = fail(QStringLiteral("message type %1 where %2 was awaited").arg(frameType).arg(type));
            } else if (ok) {
                gotType = int(frameType);
                text = QString::fromUtf8(payload.constData(), payload.size());
            }
        }
    }
    // Leave the socket blocking without limit for the file transfer that may
    // follow and for callers that use UDT directly.
    const int noLimit = -1;
    // This runs on every path, failures included.
    UDT::setsockopt(socket, 0, UDT_RCVTIMEO, &noLimit, sizeof noLimit);
    return ok;
}

QString BrovBase::serializeParam(const QMap<QString, QString>& params)
{
    QString out;
    // QMap iterates in key order, so the same map always gives the same text.
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        if (it != params.cbegin())
            out.append(QLatin1Char('&'));
        escapeInto(out, it.key());
        out.append(QLatin1Char('='));
        escapeInto(out, it.value());
    }
    return out;
}

QMap<QString, QString> BrovBase::unSerializeParam(const QString& text)
{
    QMap<QString, QString> map;
    if (text.isEmpty())
        return map;
    // Empty text gives an empty map. Otherwise "&&" gives three empty pairs, and each is inserted
    // under the key "". Repeated keys overwrite earlier ones, so the last one wins.
    const QVector<QStringRef> pairs = text.splitRef(QLatin1Char('&'));
    for (const QStringRef& pair : pairs) {
        // Only the first '=' splits a pair, so "k=a=b" gives k mapped to "a=b". A '=' inside a key
        // always arrives escaped as %3D.
        const int eq = pair.indexOf(QLatin1Char('='));
        if (eq < 0)
            map.insert(unescape(pair), QString());
        else
            map.insert(unescape(pair.left(eq)), unescape(pair.mid(eq + 1)));
    }
    return map;
}

} // namespace BROV
