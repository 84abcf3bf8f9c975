/*
 * Renders transfer progress as console text in one of three ways: redrawn in place at the bottom
 * of a terminal with cursor-up escapes, printed as stamped plain lines, or not at all. Update,
 * Remove and SetFooter only change the state in m_files and m_footer. Tick turns that state into
 * lines through BlockLines and FileLine and writes them. Print and Event erase the block, write
 * their line, then redraw the block, so event lines pile up above it. All output leaves through
 * the Writer given to the constructor, and widths are counted in terminal columns rather than
 * characters.
 */
#include "progress_view.h"

#include <QChar>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

// ElideLeft subtracts its size() as columns, which holds because each of its characters is one
// column wide.
const QString kEllipsis = QStringLiteral("...");

// Gives 0, 1 or 2 columns for one code point, so combining marks add nothing to a line's width.
int CodePointColumns(uint u)
{
    const QChar::Category category = QChar::category(u);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing || u == 0x200B)
        return 0;
    // East Asian wide and full-width ranges: two cells on a terminal.
    if ((u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF && u != 0x303F) || (u >= 0xAC00 && u <= 0xD7A3)
        || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60)
        || (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x1F300 && u <= 0x1F64F) || (u >= 0x20000 && u <= 0x3FFFD))
        return 2;
    return 1;
}

// The longest head of text that takes at most columns.
QString TakeColumns(const QString& text, int columns)
{
    // Works on code points rather than UTF-16 units, so a surrogate pair is never split. It stops
    // at the first code point that would overflow, so the result is always a prefix. Example: "a",
    // a wide character, then "b" in 2 columns: 'a' uses 1, the wide one would make 3, so "a" is
    // returned.
    const QVector<uint> points = text.toUcs4();
    int used = 0;
    int count = 0;
    for (const uint u : points) {
        const int w = CodePointColumns(u);
        if (used + w > columns)
            break;
        used += w;
        ++count;
    }
    return QString::fromUcs4(points.constData(), count);
}

QString PadToColumns(const QString& text, int columns)
{
    // A text already wider than columns comes back unchanged, which is why FileLine elides before
    // padding.
    const int missing = columns - ProgressView::Columns(text);
    return missing > 0 ? text + QString(missing, QLatin1Char(' ')) : text;
}

QString TimeLeft(double seconds)
{
    // The negated test also catches NaN and the -1 that FileLine passes when the time is unknown.
    // Times are rounded up, so 0.2 s shows "0:01". Example: 3725.4 becomes 3726, which is
    // "1:02:06".
    if (!(seconds >= 0) || seconds > 359999)
        return QStringLiteral("--:--");
    const qint64 s = qint64(std::ceil(seconds));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

ProgressView::ProgressView(Writer write, Mode mode, int columns, int rows)
    : m_write(std::move(write))
    , m_mode(mode)
    , m_columns(columns)
    , m_rows(rows)
{ }

void ProgressView::Resize(int columns, int rows)
{
    m_columns = columns;
    m_rows = rows;
}

void ProgressView::Update(qint64 id, const QString& name, qint64 done, qint64 total, double reportedMBps, qint64 nowMs)
{
    // The anchor is the report the rate is measured from. A report closer than kRateSpanMs to it
    // changes neither the anchor nor measured. Example: anchor at 1000 ms with 0 bytes, report at
    // 2500 ms with 3,000,000 bytes: measured = 3e6 * 1000 / 1500 = 2e6 bytes per second, and the
    // anchor moves to this report.
    auto it = m_files.find(id);
    if (it == m_files.end() || done < it->anchorDone) {
        // New, or started again from an earlier offset (a retry, a resume).
        if (it == m_files.end()) {
            it = m_files.insert(id, File());
            // order is given only on first insert, so a restarted file keeps its place; QMap alone
            // would sort the lines by id.
            it->order = m_nextOrder++;
        }
        it->anchorMs = nowMs;
        it->anchorDone = done;
        // After a restart the old rate no longer applies, so "-- MB/s" shows until a full span has
        // passed.
        it->measured = -1;
    } else if (nowMs - it->anchorMs >= kRateSpanMs) {
        it->measured = (done - it->anchorDone) * 1000.0 / (nowMs - it->anchorMs);
        it->anchorMs = nowMs;
        it->anchorDone = done;
    }
    // The figure is in MB/s of 1e6 bytes; zero or a negative value counts as none.
    it->reported = reportedMBps > 0 ? reportedMBps * 1e6 : 0;
    it->name = name;
    it->done = done;
    it->total = total;
}

void ProgressView::Remove(qint64 id)
{
    m_files.remove(id);
}

void ProgressView::SetFooter(const QString& footer)
{
    m_footer = footer;
}

void ProgressView::Event(const QString& text, qint64 nowMs)
{
    Print(Stamp(nowMs) + text);
}

void ProgressView::Print(const QString& text)
{
    // The line is written where the block stood, and the block is redrawn from m_drawnLines rather
    // than recomputed. Outside InPlace mode Erase is empty and nothing is redrawn.
    QByteArray out = Erase();
    out += Printable(text).toUtf8() + '\n';
    if (m_mode == Mode::InPlace)
        out += Draw(m_drawnLines);
    m_write(out);
}

void ProgressView::Tick(qint64 nowMs)
{
    if (m_mode == Mode::InPlace) {
        const QStringList lines = BlockLines(true);
        // Identical lines are not rewritten, so an idle Tick produces no output.
        if (lines == m_drawnLines)
            return;
        QByteArray out = Erase();
        out += Draw(lines);
        m_write(out);
    } else if (m_mode == Mode::Plain && nowMs - m_lastPlainMs >= kPlainPeriodMs) {
        const QStringList lines = BlockLines(false);
        if (lines.isEmpty())
            return;
        // The stamp time is taken only when something was printed, so an empty block does not push
        // back the next plain print.
        m_lastPlainMs = nowMs;
        QByteArray out;
        for (const QString& line : lines)
            out += (Stamp(nowMs) + line).toUtf8() + '\n';
        m_write(out);
    }
}

void ProgressView::Close()
{
    const QByteArray out = Erase();
    // Cleared so that a later Print does not move the cursor up over lines that are gone.
    m_drawn = 0;
    m_drawnLines.clear();
    if (!out.isEmpty())
        m_write(out);
}

QString ProgressView::Size(double bytes)
{
    // Negative byte counts print as "0 B". Example: 600,000,000 becomes 600000 kB, then 600 MB,
    // and prints "600.0 MB". Division stops at TB, so larger values give more than three digits.
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(qint64(std::max(0.0, bytes)));
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    int unit = 0;
    bytes /= 1000;
    while (bytes >= 1000 && unit < 3) {
        bytes /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(bytes, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString ProgressView::Printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Escapes each UTF-16 unit in the control ranges as "\x" with two lowercase hex digits, so a
    // tab becomes "\x09".
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            out.append(QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0')));
        else
            out.append(c);
    }
    return out;
}

int ProgressView::Columns(const QString& text)
{
    int columns = 0;
    for (const uint u : text.toUcs4())
        columns += CodePointColumns(u);
    return columns;
}

QString ProgressView::ElideLeft(const QString& text, int columns)
{
    if (Columns(text) <= columns)
        return text;
    if (columns <= kEllipsis.size())
        return kEllipsis.left(std::max(columns, 0));
    // Keeps the end of the text by reversing the code points, taking a head, and reversing back.
    // Example: "abcdefghij" in 6 columns becomes "...hij". With 3 columns or fewer only dots are
    // left (2 gives ".."), and a negative width gives "".
    QVector<uint> points = text.toUcs4();
    std::reverse(points.begin(), points.end());
    QVector<uint> tail
        = TakeColumns(QString::fromUcs4(points.constData(), points.size()), columns - kEllipsis.size()).toUcs4();
    std::reverse(tail.begin(), tail.end());
    return kEllipsis + QString::fromUcs4(tail.constData(), tail.size());
}

QStringList ProgressView::BlockLines(bool fitToTerminal) const
{
    QVector<const File*> files;
    for (const File& file : m_files)
        files << &file;
    std::sort(files.begin(), files.end(), [](const File* a, const File* b) { return a->order < b->order; });

    // On a terminal the whole block must stay on the screen: a line that
    // scrolled away cannot be reached by cursor-up again.
    const int footerLines = m_footer.isEmpty() ? 0 : 1;
    int shown = files.size();
    if (fitToTerminal) {
        // One row is kept free for the cursor below the block. When the files overflow, one more
        // row goes to the "more running" line. Example: 24 rows with a footer give a room of 22;
        // 30 files show 21 lines, the "9 more" line and the footer.
        const int room = std::max(1, m_rows - 1 - footerLines);
        if (shown > room)
            shown = std::max(0, room - 1);
    }
    QStringList lines;
    for (int i = 0; i < shown; ++i)
        lines << FileLine(*files.at(i), fitToTerminal);
    if (shown < files.size())
        lines << QStringLiteral("... and %1 more running").arg(files.size() - shown);
    if (footerLines)
        lines << Printable(m_footer);
    if (fitToTerminal) {
        for (QString& line : lines)
            line = TakeColumns(line, std::max(1, m_columns - 1));
    }
    return lines;
}

QString ProgressView::FileLine(const File& file, bool fitToTerminal) const
{
    // The percentage uses integer division and is capped at 100; an unknown total shows " --%".
    const QString percent = file.total > 0
        ? QStringLiteral("%1%").arg(std::min<qint64>(100, file.done * 100 / file.total), 3)
        : QStringLiteral(" --%");
    // The library's figure is what the wire carries; the offsets of a UDT
    // upload run ahead of it by the send buffer.
    const double bytesPerSecond = file.reported > 0 ? file.reported : file.measured;
    const QString rate = bytesPerSecond >= 0 ? QStringLiteral("%1 MB/s").arg(bytesPerSecond / 1e6, 7, 'f', 1)
                                             : QStringLiteral("     -- MB/s");
    const double left
        = bytesPerSecond > 0 && file.total > 0 ? std::max<qint64>(0, file.total - file.done) / bytesPerSecond : -1;
    const QString stats = QStringLiteral("%1  %2  %3 left").arg(percent, rate, TimeLeft(left).rightJustified(8));
    const QString name = Printable(file.name);
    if (!fitToTerminal)
        return name + QStringLiteral("  ") + stats;
    // stats is ASCII, so its size() equals its columns. It is usually 33, which leaves 80 - 1 - 2
    // - 33 = 44 name columns on an 80-column terminal. The name never gets fewer than 8;
    // BlockLines cuts whatever then overflows.
    const int nameColumns = std::max(8, m_columns - 1 - 2 - stats.size());
    return PadToColumns(ElideLeft(name, nameColumns), nameColumns) + QStringLiteral("  ") + stats;
}

QByteArray ProgressView::Erase() const
{
    if (m_mode != Mode::InPlace || m_drawn == 0)
        return QByteArray();
    // The cursor stands at the start of the line below the block.
    return "\r\033[" + QByteArray::number(m_drawn) + "A\033[J";
}

QByteArray ProgressView::Draw(const QStringList& lines)
{
    // Kept so that Tick can skip unchanged output and Print can redraw the same block.
    m_drawnLines = lines;
    m_drawn = lines.size();
    QByteArray out;
    for (const QString& line : lines)
        out += line.toUtf8() + '\n';
    return out;
}

QString ProgressView::Stamp(qint64 nowMs)
{
    // Example: 65432 ms gives "[  65.43] ", with the seconds right-aligned in 7 characters.
    return QStringLiteral("[%1] ").arg(nowMs / 1000.0, 7, 'f', 2);
}
