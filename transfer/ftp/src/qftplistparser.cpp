// The listing parser of the data side: one line of a "LIST" answer in the
// Unix long-listing or the DOS layout becomes one QUrlInfo.

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "qftpdtp_p.h"

namespace {

// Only ASCII blanks: a name sent as UTF-8 arrives one character per byte,
// and bytes such as 0x85 or 0xA0 (the tail of "Å" or "à") are part of it.
QString trimAscii(const QString& s)
{
    auto isBlank = [](QChar c) {
        const ushort u = c.unicode();
        // Blanks are the space and the ASCII controls tab through carriage return (9 to 13), so a
        // line's trailing "\r\n" goes too.
        return u == ' ' || (u >= '\t' && u <= '\r');
    };
    int begin = 0;
    int end = s.size();
    while (begin < end && isBlank(s.at(begin)))
        ++begin;
    while (end > begin && isBlank(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}

// A listing time without a year is put in the current year; if that lies more than a day (86400 s)
// ahead of now, the entry is moved back one year.
void fixFutureDate(QDateTime* dateTime)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (now.secsTo(*dateTime) > 86400) {
        const QDate d = dateTime->date();
        dateTime->setDate(QDate(d.year() - 1, d.month(), d.day()));
    }
}

// tokens are the captured texts: the whole match first, then the seven groups (type, permissions,
// owner, group, size, date, name), hence eight.
void parseUnixLine(const QStringList& tokens, const QString& userName, QUrlInfo* info)
{
    if (tokens.size() != 8)
        return;

    const QString type = tokens.at(1);
    if (type == QLatin1String("d")) {
        info->setDir(true);
        info->setFile(false);
        info->setSymLink(false);
    } else if (type == QLatin1String("-")) {
        info->setDir(false);
        info->setFile(true);
        info->setSymLink(false);
    } else if (type == QLatin1String("l")) {
        info->setDir(true);
        info->setFile(false);
        info->setSymLink(true);
    }

    QString name = tokens.at(7);
    if (info->isSymLink()) {
        // A link's name comes as "name -> target"; only what precedes " ->" is kept.
        const int arrow = name.indexOf(QLatin1String(" ->"));
        if (arrow >= 0)
            name = name.left(arrow);
    }
    info->setName(name);
    info->setOwner(tokens.at(3));
    info->setGroup(tokens.at(4));
    info->setSize(tokens.at(5).toLongLong());

    static const char* const formats[]
        = {"MMM dd  yyyy", "MMM dd hh:mm", "MMM  d  yyyy", "MMM  d hh:mm", "MMM  d yyyy", "MMM dd yyyy"};
    QString dateText = tokens.at(6);
    // The C locale's MMM wants a capital first letter, so a lowercase month from the server still
    // parses.
    if (!dateText.isEmpty())
        dateText[0] = dateText.at(0).toUpper();
    const QLocale c = QLocale::c();
    QDateTime dateTime;
    int used = -1;
    // The token keeps the server's own spacing, so single- and double-space variants are tried in
    // order; the first that parses wins and its index is kept.
    for (int i = 0; i < 6; ++i) {
        dateTime = c.toDateTime(dateText, QLatin1String(formats[i]));
        if (dateTime.isValid()) {
            used = i;
            break;
        }
    }
    // Formats 1 and 3 carry a time instead of a year, so the parsed year is replaced by this one
    // and then checked against the future.
    if (used == 1 || used == 3) {
        const QDate d = dateTime.date();
        dateTime.setDate(QDate(QDate::currentDate().year(), d.month(), d.day()));
        fixFutureDate(&dateTime);
    }
    if (dateTime.isValid())
        info->setLastModified(dateTime);

    static const int bits[9] = {QUrlInfo::ReadOwner, QUrlInfo::WriteOwner, QUrlInfo::ExeOwner, QUrlInfo::ReadGroup,
        QUrlInfo::WriteGroup, QUrlInfo::ExeGroup, QUrlInfo::ReadOther, QUrlInfo::WriteOther, QUrlInfo::ExeOther};
    static const char letters[3] = {'r', 'w', 'x'};
    const QString perms = tokens.at(2);
    int permissions = 0;
    // Position i must hold letter i % 3 of "rwx"; anything else, such as 's', leaves that bit
    // clear: "rwsr-x---" gives no owner execute.
    for (int i = 0; i < 9 && i < perms.size(); ++i) {
        if (perms.at(i) == QLatin1Char(letters[i % 3]))
            permissions |= bits[i];
    }
    info->setPermissions(permissions);

    // Group bits never count: access comes from the others' bits, or from the owner's when the
    // listed owner equals userName.
    const bool isOwner = info->owner() == userName;
    info->setReadable((permissions & QUrlInfo::ReadOther) || ((permissions & QUrlInfo::ReadOwner) && isOwner));
    info->setWritable((permissions & QUrlInfo::WriteOther) || ((permissions & QUrlInfo::WriteOwner) && isOwner));
}

void parseDosLine(const QStringList& tokens, const QString& /*userName*/, QUrlInfo* info)
{
    if (tokens.size() != 4)
        return;

    const QString name = tokens.at(3);
    info->setName(name);
    info->setSymLink(name.toLower().endsWith(QLatin1String(".lnk")));

    if (tokens.at(2) == QLatin1String("<DIR>")) {
        info->setFile(false);
        info->setDir(true);
    } else {
        info->setFile(true);
        info->setDir(false);
        info->setSize(tokens.at(2).toLongLong());
    }

    // Every entry is read-write for all; execute is added only for the lowercase extensions exe,
    // bat and com, so "SETUP.EXE" gets none.
    int permissions = QUrlInfo::ReadOwner | QUrlInfo::WriteOwner | QUrlInfo::ReadGroup | QUrlInfo::WriteGroup
        | QUrlInfo::ReadOther | QUrlInfo::WriteOther;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot >= 0 ? name.mid(dot + 1) : QString();
    if (extension == QLatin1String("exe") || extension == QLatin1String("bat") || extension == QLatin1String("com"))
        permissions |= QUrlInfo::ExeOwner | QUrlInfo::ExeGroup | QUrlInfo::ExeOther;
    info->setPermissions(permissions);

    info->setReadable(true);
    info->setWritable(info->isFile());

    QDateTime dateTime = QLocale::c().toDateTime(tokens.at(1), QStringLiteral("MM-dd-yy  hh:mmAP"));
    if (dateTime.isValid()) {
        // Two-digit years: 00 to 70 are 2000 to 2070, 71 to 99 are 1971 to 1999.
        const QDate d = dateTime.date();
        // Whatever century the parse chose, only the last two digits count: "05" gives 5, so 1905,
        // below 1971, becomes 2005; "85" stays 1985.
        const int year = 1900 + d.year() % 100;
        dateTime.setDate(QDate(year < 1971 ? year + 100 : year, d.month(), d.day()));
    }
    info->setLastModified(dateTime);
}

} // namespace

bool QFtpDTP::parseListLine(const QByteArray& buffer, const QString& userName, QUrlInfo* info)
{
    if (buffer.isEmpty())
        return false;

    // One compiled pattern per thread: every FTP job runs in a thread of its own.
    static thread_local const QRegularExpression unixPattern(
        QStringLiteral("^([\\-dl])([a-zA-Z\\-]{9,9})\\s+\\d+\\s+(\\S*)\\s+(\\S*)\\s+(\\d+)\\s+"
                       "(\\S+\\s+\\S+\\s+\\S+)\\s+(\\S.*)"));
    static thread_local const QRegularExpression dosPattern(
        QStringLiteral("^(\\d\\d-\\d\\d-\\d\\d\\d?\\d?\\ \\ \\d\\d:\\d\\d[AP]M)\\s+(<DIR>|\\d+)\\s+(\\S.*)$"));

    const QString line = trimAscii(QString::fromLatin1(buffer));

    // The Unix layout is tried first, the DOS one only if it fails; with neither, false is
    // returned and info is left as it was.
    QRegularExpressionMatch match = unixPattern.match(line);
    if (match.hasMatch()) {
        parseUnixLine(match.capturedTexts(), userName, info);
        return true;
    }
    match = dosPattern.match(line);
    if (match.hasMatch()) {
        parseDosLine(match.capturedTexts(), userName, info);
        return true;
    }
    return false;
}
