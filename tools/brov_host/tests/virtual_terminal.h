#pragma once

// A small terminal for brov_host's tests: plays the bytes a program wrote and
// keeps the screen a person would see. It knows what the in-place view uses
// (CR, LF as CR LF, ESC[nA, ESC[J, ESC[K), wraps at the right margin and
// scrolls, and its cursor-up stops at the top of the window, as real ones
// do: a block that grew taller than the window or wrapped shows as garbage.

#include <progress_view.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>

class VirtualTerminal
{
public:
    VirtualTerminal(int columns, int rows)
        : m_columns(columns)
        , m_rows(rows)
    {
        m_lines.append(QString());
    }

    void Play(const QByteArray& bytes)
    {
        m_pending += bytes;
        // Decode only whole UTF-8 sequences; a cut one waits for the rest.
        int end = m_pending.size();
        for (int back = 1; back <= 3 && back <= m_pending.size(); ++back) {
            const uchar c = uchar(m_pending.at(m_pending.size() - back));
            if ((c & 0xC0) == 0x80)
                continue;
            const int need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > back)
                end = m_pending.size() - back;
            break;
        }
        const QString text = QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end);
        const QVector<uint> points = text.toUcs4();
        for (int i = 0; i < points.size(); ++i) {
            const uint u = points.at(i);
            if (u == '\r') {
                m_column = 0;
            } else if (u == '\n') {
                m_column = 0;
                NextRow();
            } else if (u == 0x1B) {
                if (i + 1 < points.size() && points.at(i + 1) != '[') {
                    ++m_unknown;
                    continue;
                }
                int n = 0;
                int j = i + 2;
                while (j < points.size() && points.at(j) >= '0' && points.at(j) <= '9')
                    n = n * 10 + int(points.at(j++) - '0');
                if (j >= points.size()) {
                    // Cut in the middle: the rest waits for the next bytes.
                    m_pending.prepend(QString::fromUcs4(points.constData() + i, points.size() - i).toUtf8());
                    return;
                }
                const uint command = points.at(j);
                if (command == 'A') {
                    m_row = std::max(WindowTop(), m_row - std::max(1, n));
                } else if (command == 'J') {
                    ClearLineFromCursor();
                    for (int r = m_row + 1; r < m_lines.size(); ++r)
                        m_lines[r].clear();
                } else if (command == 'K') {
                    ClearLineFromCursor();
                } else {
                    ++m_unknown;
                }
                i = j;
            } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) {
                ++m_unknown;
            } else {
                const int width = ProgressView::Columns(QString::fromUcs4(&u, 1));
                if (m_column + width > m_columns) {
                    m_column = 0;
                    NextRow();
                }
                QString& line = m_lines[m_row];
                // Cells as characters; a wide one is followed by an empty cell.
                while (ProgressView::Columns(line) < m_column)
                    line.append(QLatin1Char(' '));
                line = line.left(CharsForColumns(line, m_column)) + QString::fromUcs4(&u, 1)
                    + line.mid(CharsForColumns(line, m_column + width));
                m_column += width;
            }
        }
    }

    // Every row from the first, trailing blank rows left out.
    QStringList Screen() const
    {
        QStringList rows;
        for (const QString& line : m_lines)
            rows << line;
        while (!rows.isEmpty() && rows.last().trimmed().isEmpty())
            rows.removeLast();
        return rows;
    }
    // Control bytes it did not know (none are expected).
    int Unknown() const { return m_unknown; }

private:
    int WindowTop() const { return std::max(0, int(m_lines.size()) - m_rows); }
    void NextRow()
    {
        ++m_row;
        if (m_row == m_lines.size())
            m_lines.append(QString());
    }
    void ClearLineFromCursor()
    {
        QString& line = m_lines[m_row];
        line = line.left(CharsForColumns(line, m_column));
    }
    static int CharsForColumns(const QString& line, int columns)
    {
        int used = 0;
        int chars = 0;
        for (const uint u : line.toUcs4()) {
            const int w = ProgressView::Columns(QString::fromUcs4(&u, 1));
            if (used + w > columns)
                break;
            used += w;
            chars += u > 0xFFFF ? 2 : 1;
        }
        return chars;
    }

    int m_columns;
    int m_rows;
    QStringList m_lines;
    int m_row = 0;
    int m_column = 0;
    int m_unknown = 0;
    QByteArray m_pending;
};
