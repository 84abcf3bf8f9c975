#ifndef QFTPREPLYPOLICY_P_H
#define QFTPREPLYPOLICY_P_H

// The engine's own reading of the conversation, in one place: what a command
// line is (by the prefixes the engine has always matched, blanks included
// where they were), and the replies it treats otherwise than RFC 959 would:
//
//   - the "213 0" rule: a 550 to MKD counts as done, to SIZE as the size 0
//     (a file that does not exist yet resumes from 0); a raw command's
//     replies are left as the server sent them, so that a caller can tell a
//     missing file from an empty one;
//   - tolerated failures: a failing SIZE of a download (the size is then
//     unknown) and a failing ALLO of an upload let the command run on, but
//     for an ALLO refused for space (452, 552: pure-ftpd weighs it against
//     the free space of the current folder), which fails the upload before
//     a byte is sent;
//   - the final reply of a transfer waits until its data connection closed.

#include <QString>
#include <QStringList>

#include "qftp.h"

namespace QFtpReplyPolicy {

// What the interpreter needs to know of one command line.
struct LineTraits
{
    bool user = false; // "USER ": a 230 makes the PASS line moot
    bool sizeQuery = false; // "SIZE ": its 213 carries the remote size
    bool refusalIsSuccess = false; // "MKD" or "SIZE": the "213 0" rule applies
    bool sizeRefusal = false; // "SIZE": the rule stands for an unknown size
    bool retrieve = false; // "RETR": a 250 ends the transfer like 226
    bool transfer = false; // "STOR ", "APPE ", "RETR ": abort stops the data side
    bool upload = false; // "STOR ", "APPE ": a 1yz reply starts the upload
    bool extendedPassive = false; // "EPSV": a refusal falls back to PASV
    bool extendedActive = false; // "EPRT": a refusal falls back to PORT
    bool quit = false; // "QUIT": the server's close answers it
    bool allocate = false; // "ALLO "
    bool activeRequest = false; // queued "PORT": built by the interpreter
    bool passiveRequest = false; // queued "PASV": EPSV on IPv6
    bool password = false; // "PASS "
    bool listing = false; // "LIST": the data connection brings listing lines
    bool typeSet = false; // "TYPE ": the representation type of later transfers

    static LineTraits of(const QString& line)
    {
        const auto starts = [&line](const char* prefix) { return line.startsWith(QLatin1String(prefix)); };
        LineTraits t;
        t.user = starts("USER ");
        t.password = starts("PASS ");
        t.sizeQuery = starts("SIZE ");
        t.sizeRefusal = starts("SIZE");
        t.refusalIsSuccess = starts("MKD") || t.sizeRefusal;
        t.retrieve = starts("RETR");
        t.upload = starts("STOR ") || starts("APPE ");
        t.transfer = t.upload || starts("RETR ");
        t.extendedPassive = starts("EPSV");
        t.extendedActive = starts("EPRT");
        t.quit = starts("QUIT");
        t.allocate = starts("ALLO ");
        t.activeRequest = starts("PORT");
        t.passiveRequest = starts("PASV");
        t.listing = starts("LIST");
        t.typeSet = starts("TYPE ");
        return t;
    }
};

// Lines written right behind the line before, without waiting for its
// reply (the server answers them in turn): the second half of a pair whose
// first half's outcome does not change it. A refused RNFR makes RNTO fail
// harmlessly (503); MDTM asks the time of what SIZE asked the size of; a
// SIZE after an MDTM asks of another file (the next one's check, asked
// with the last one's).
inline bool followsUnanswered(const QString& line, const QString& next)
{
    return (line.startsWith(QLatin1String("RNFR ")) && next.startsWith(QLatin1String("RNTO ")))
        || (line.startsWith(QLatin1String("SIZE ")) && next.startsWith(QLatin1String("MDTM ")))
        || (line.startsWith(QLatin1String("MDTM ")) && next.startsWith(QLatin1String("SIZE ")));
}

// RETR written right behind the passive line, before its reply: the server
// takes it once it has answered, and waits for the data connection the
// reply announces. Only on a connection whose passive line has served a
// transfer already, so that a server without EPSV or PASV is met with one
// line at a time.
inline bool retrieveFollowsPassive(const QString& line, const QString& next)
{
    return (line.startsWith(QLatin1String("PASV")) || line.startsWith(QLatin1String("EPSV")))
        && next.startsWith(QLatin1String("RETR "));
}

// The "213 0" rule, on the first line of a reply to the current line: true
// when the line was rewritten.
inline bool rewriteRefusal(QString* line, const LineTraits& current)
{
    if (!current.refusalIsSuccess || line->split(QLatin1Char(' ')).first() != QLatin1String("550"))
        return false;
    *line = QStringLiteral("213 0");
    return true;
}

// A final reply that must wait until every byte of the data connection has
// been read.
inline bool waitsForDataClose(int code, const LineTraits& current)
{
    return code == 226 || (code == 250 && current.retrieve);
}

// How the command layer takes a failed line of one of its commands.
enum class Failure {
    Fails, // the command fails
    SizeUnknown, // a download goes on without knowing the remote size
    Ignored // the command goes on
};

// replyCode: the server's reply to the failed line.
inline Failure failureOf(QFtp::CommandKind kind, const LineTraits& current, int replyCode)
{
    if (kind == QFtp::Get && current.sizeQuery)
        return Failure::SizeUnknown;
    if (kind == QFtp::Put && current.allocate && replyCode != 452 && replyCode != 552)
        return Failure::Ignored;
    return Failure::Fails;
}

// The ALLO line of a put: the bytes still to send.
inline QString allocateLine(qint64 bytes)
{
    return QStringLiteral("ALLO %1\r\n").arg(qMax<qint64>(0, bytes));
}

} // namespace QFtpReplyPolicy

#endif // QFTPREPLYPOLICY_P_H
