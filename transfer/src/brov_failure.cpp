/*
 * Gives each failure code its class by searching a fixed table of code patterns in order and
 * taking the first row that matches. ClassOf is the entry point: a row marked staleIfIdle yields
 * StaleSession instead of its own class when the caller says the session sat idle, and a code no
 * row matches is Unknown. UnknownRepeats keeps one task's run of the same Unknown failure, ending
 * the task after kUnknownTries alike failures with no progress. FaspKit builds the code for a kit
 * text, and Name turns a class into its word for log lines.
 */
#include "brov_failure.h"

#include <brov_base.h>

#include <QVector>

#include <cerrno>

namespace {

using BROV::Failure::local;
using BROV::Failure::refusal;
using Class = BrovFailureClass;

// One row per failure code. A code ending in '*' stands for every code
// that begins so; one that begins with '*' after its kind ("kit:*...") for
// every code of that kind that ends so: the kit puts its words after the
// paths it names, so words inside a path never match.
struct Row
{
    // A failure code, or a pattern in one of the forms Matches reads: exact, a prefix ending in
    // '*', or kind, colon and '*' then a suffix.
    QString code;
    // The class ClassOf returns on a match, unless staleIfIdle turns it into StaleSession.
    Class failure;
    bool staleIfIdle; // the connection's own failure: a session that sat idle went stale
    const char* means;
};

// Turns one of the transfer server's error type names into its refusal code, so table rows can be
// written from the BROV::ErrorType names.
QString Refusal(const char* errorType)
{
    return refusal(QLatin1String(errorType));
}

// Built on the first call and shared afterwards. Order matters because ClassOf stops at the first
// match: each specific row must sit above any wider pattern that would also match it, as the FTP
// reply rows sit above the ftp:4* and ftp:5* prefixes.
const QVector<Row>& Table()
{
    namespace E = BROV::ErrorType;
    namespace F = BROV::Failure;
    static const QVector<Row> rows{
        // The transfer server's refusals (errorType of a TaskParamAck).
        {Refusal(E::FileNotExist), Class::Final, false, "the download's source is missing"},
        {Refusal(E::DirNotExist), Class::Final, false, "the listed folder is missing"},
        {Refusal(E::AppNotFound), Class::Final, false, "no folder for the application key"},
        {Refusal(E::InvalidPath), Class::Final, false, "a path out of the user's root, or through a link"},
        {Refusal(E::NameNotText), Class::Final, false, "a name no message can carry"},
        {Refusal(E::InvalidFileSize), Class::Final, false, "the client gave no size"},
        {Refusal(E::UnknownOperator), Class::Final, false, "an operation the server does not serve"},
        {Refusal(E::UnknownVerifyMethod), Class::Final, false, "a verification the server does not know"},
        {Refusal(E::MkdirFailed), Class::Final, false, "the server cannot make the folder"},
        {Refusal(E::OpenFailed), Class::Final, false, "the server cannot open the file"},
        {Refusal(E::ReceiveFailed), Class::Final, false, "the receiving end cannot take the file (a full disk)"},
        {Refusal(E::FileBusy), Class::Held, false, "another connection writes the file"},
        {Refusal(E::ServerBusy), Class::Transient, false, "the server admits no more connections"},
        {Refusal(E::ServerError), Class::Transient, false, "any other failure of the server"},
        {Refusal(E::SourceChanged), Class::Transient, false, "the file changed while it was sent"},
        // Local files (errno).
        {local(ENOENT), Class::Final, false, "no such file or folder"},
        {local(ENOTDIR), Class::Final, false, "a file where a folder goes"},
        {local(EISDIR), Class::Final, false, "a folder where a file goes"},
        {local(EACCES), Class::Final, false, "no permission"},
        {local(EPERM), Class::Final, false, "not permitted"},
        {local(EROFS), Class::Final, false, "a read-only file system"},
        {local(ENOSPC), Class::Final, false, "no space left"},
        {local(EDQUOT), Class::Final, false, "the disk quota is used up"},
        {local(EFBIG), Class::Final, false, "the file is too large for the file system"},
        {local(ENAMETOOLONG), Class::Final, false, "a name too long for the file system"},
        {local(EINVAL), Class::Final, false, "a name the disk does not take, or no regular file where one goes"},
        {local(ELOOP), Class::Final, false, "a link where a file or folder goes"},
        {local(EBUSY), Class::Held, false, "the file is held by another"},
        // FTP replies: 4xx may pass, 5xx stay (RFC 959), but for these.
        {F::ftpReply(421), Class::Transient, true, "the server closes the connection (an idle one's end)"},
        {F::ftpReply(452), Class::Final, false, "no space on the server"},
        {QStringLiteral("ftp:4*"), Class::Transient, false, "a transient negative reply"},
        {QStringLiteral("ftp:5*"), Class::Final, false, "a permanent negative reply (missing file, no access)"},
        // The FASP kit's errors, by their texts.
        {QStringLiteral("kit:cannot open source file*"), Class::Final, false, "the source is missing or unreadable"},
        {QStringLiteral("kit:source file ended early*"), Class::Transient, false, "the source shrank; the next try starts over"},
        {QStringLiteral("kit:remote path*"), Class::Final, false, "a remote path the kit refuses"},
        // Told as the job starts, or for a file: the server's set-up, which
        // no wait mends (as the transfer server's AppNotFound).
        {QStringLiteral("kit:remote storage root*"), Class::Final, false, "the server has no storage root"},
        {QStringLiteral("kit:destination*"), Class::Final, false, "the target is no file, or its folder is missing"},
        {QStringLiteral("kit:cannot create destination folder*"), Class::Final, false, "the target folder"},
        {QStringLiteral("kit:cannot write destination file*"), Class::Final, false, "a full disk, no permission"},
        {QStringLiteral("kit:cannot replace destination file*"), Class::Final, false, "the target cannot be replaced"},
        {QStringLiteral("kit:cannot keep the time of destination file*"), Class::Final, false,
            "the receiving disk does not keep the file's time"},
        {QStringLiteral("kit:cannot copy into destination file*"), Class::Final, false, "a full disk, no permission"},
        {QStringLiteral("kit:authentication failed*"), Class::Final, false, "a refused user"},
        {QStringLiteral("kit:* is being written by another transfer"), Class::Held, false, "the partial file is held"},
        // The kit names a local failure by its system text, alone or after
        // the path.
        {QStringLiteral("kit:No space left on device"), Class::Final, false, "no space left"},
        {QStringLiteral("kit:*: No space left on device"), Class::Final, false, "no space left"},
        {QStringLiteral("kit:Disk quota exceeded"), Class::Final, false, "the disk quota is used up"},
        {QStringLiteral("kit:*: Disk quota exceeded"), Class::Final, false, "the disk quota is used up"},
        // What the sessions and handler name themselves.
        {QLatin1String(F::unanswered), Class::Unreachable, true, "the task's first message went unanswered"},
        {QLatin1String(F::lost), Class::Unreachable, false, "the connection broke"},
        {QLatin1String(F::timedOut), Class::Unreachable, false, "the peer stayed silent"},
        {QLatin1String(F::name), Class::Final, false, "a name the client does not write or send"},
        {QLatin1String(F::held), Class::Held, false, "another transfer of this machine writes the file"},
        {QLatin1String(F::noSpace), Class::Final, false, "the receiving end has no room"},
        {QLatin1String(F::stalled), Class::Transient, false, "no progress for the stall watch's limit"},
        {QLatin1String(F::changed), Class::Transient, false, "the source changed; the next try starts over"},
        {QLatin1String(F::timeNotKept), Class::Final, false, "the receiving disk does not keep the file's time"},
    };
    return rows;
}

// The suffix form comes first: in "kit:*: No space left on device", kind is 3 and the text after
// the colon starts with '*'. A code then matches if it starts with "kit:" and the text after its
// own colon ends with ": No space left on device". The '*' must follow the first colon directly;
// otherwise the pattern is an exact code or a prefix.
bool Matches(const QString& pattern, const QString& code)
{
    const int kind = pattern.indexOf(QLatin1Char(':'));
    if (kind >= 0 && pattern.midRef(kind + 1).startsWith(QLatin1Char('*')))
        return code.startsWith(pattern.leftRef(kind + 1)) && code.midRef(kind + 1).endsWith(pattern.midRef(kind + 2));
    // No trailing '*' means the code must equal the pattern exactly, as for "kit:No space left on
    // device".
    if (!pattern.endsWith(QLatin1Char('*')))
        return pattern == code;
    // Prefix form: "ftp:4*" matches every code that starts with "ftp:4".
    return code.startsWith(pattern.leftRef(pattern.size() - 1));
}

} // namespace

namespace BrovFailure {

// Searches the rows top to bottom and returns at the first match, so a code never reaches a later,
// wider row.
BrovFailureClass ClassOf(const QString& code, bool sessionSatIdle)
{
    for (const Row& row : Table()) {
        if (Matches(row.code, code))
            return row.staleIfIdle && sessionSatIdle ? Class::StaleSession : row.failure;
    }
    // No row matched: the dispatcher spends a try and counts repeats through UnknownRepeats.
    return Class::Unknown;
}

// Counts a repeat only if a run is open, the text is the same and the offset has not passed the
// one recorded at the last failure. Example: "x" at offset 0 three times gives counts 1, 2, 3, and
// the third returns true. "x" at 0, then at 500, starts a new run at 1.
bool UnknownRepeats::GiveUp(const QString& text, qint64 offset)
{
    // While count is 0, the first clause is false, so the first call always starts a run, whatever
    // moved holds.
    if (count > 0 && text == reason && offset <= moved) {
        ++count;
    } else {
        reason = text;
        count = 1;
    }
    // Records this failure's offset every time, so the next call compares against the latest one.
    moved = offset;
    return count >= kUnknownTries;
}

// kUnknownTries fills %1 and the failure's own text fills %2; with text "x" this reads "given up
// after 3 tries that failed alike without moving a byte: x".
QString UnknownRepeats::GaveUp(const QString& text)
{
    return QStringLiteral("given up after %1 tries that failed alike without moving a byte: %2")
        .arg(kUnknownTries)
        .arg(text);
}

// Kit codes are the kit's text behind "kit:", the form the kit rows of the table are written in.
QString FaspKit(const QString& text)
{
    return QStringLiteral("kit:") + text;
}

// Transient breaks to the final return, as does any value that names no enumerator, so both read
// "transient".
QString Name(BrovFailureClass failure)
{
    switch (failure) {
    case Class::Final: return QStringLiteral("final");
    case Class::StaleSession: return QStringLiteral("stale session");
    case Class::Held: return QStringLiteral("held");
    case Class::Unknown: return QStringLiteral("unknown");
    case Class::Unreachable: return QStringLiteral("unreachable");
    case Class::Transient: break;
    }
    return QStringLiteral("transient");
}

} // namespace BrovFailure
