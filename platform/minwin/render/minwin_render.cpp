// Draws a dialog from its template and current control state, for a person
// to look at: frames, texts, marks, list rows and what the dialog painted.
// Needs a QGuiApplication (offscreen is fine).

#include "minwin_render.h"

#include "minwin_host.h"

#include <QFont>
#include <QImage>
#include <QPainter>

namespace minwin {

namespace {

// Builds the QString straight from the UTF-16 code units with no conversion, so any surrogate
// pairs pass through unchanged; the length is narrowed to int.
QString qs(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), int(s.size()));
}

// kFace fills the whole picture, and it also fills the band behind a group box label so that the
// frame line does not run through the text.
const QColor kFace(240, 240, 240);
const QColor kText(20, 20, 20);
const QColor kGrey(150, 150, 150);

// Draws one child at its own x and y. RenderDialog has already moved the origin below the title
// band. Hidden controls draw nothing, and disabled ones use the grey pen. Only paint records whose
// dialog equals the template id passed in are considered.
void drawControl(QPainter &p, HWND control, const std::vector<PaintRecord> &paint, int dialogId)
{
    const WindowInfo c = Info(control);
    if (!c.visible)
        return;
    // A width or height of zero or less is raised to 1, so every visible control still gets a
    // one-pixel rectangle to draw in.
    const QRect r(c.x, c.y, std::max(c.width, 1), std::max(c.height, 1));
    p.setPen(c.enabled ? kText : kGrey);
    const QString text = qs(c.text);
    // For a STATIC, a paint record whose text begins with "png <id> " or "text <id> " takes the
    // place of the plain label. For id 12, "png 12 x" matches but "png 120 x" does not, because of
    // the trailing space. Every matching record is drawn in order, so later ones cover earlier
    // ones.
    if (c.cls == "STATIC") {
        bool drawn = false;
        for (const PaintRecord &rec : paint) {
            if (rec.dialog != dialogId)
                continue;
            const QString what = QString::fromStdString(rec.what);
            if (what.startsWith(QString("png %1 ").arg(c.id))) {
                QImage icon;
                icon.loadFromData(rec.png.data(), int(rec.png.size()), "PNG");
                p.drawImage(r.topLeft(), icon);
                drawn = true;
            } else if (what.startsWith(QString("text %1 ").arg(c.id))) {
                // A "text" record draws the control's own text, centred on a filled box in its own
                // colours, instead of any text carried in the record.
                p.fillRect(r, QColor(68, 68, 68));
                p.setPen(QColor(193, 193, 193));
                p.drawText(r, Qt::AlignCenter, text);
                drawn = true;
            }
        }
        // With no matching record, the label is drawn left-aligned and vertically centred.
        if (!drawn)
            p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text);
    } else if (c.cls == "GROUPBOX") {
        p.setPen(kGrey);
        // The frame starts 8 px down, so its top edge passes through the middle of the 16 px label
        // band drawn at r.y().
        p.drawRect(r.adjusted(0, 8, -1, -1));
        p.setPen(kText);
        // The label starts 8 px in from the left and is as wide as the text plus 8 px. It is
        // filled with kFace first, which hides the frame line behind it.
        const QRect label(r.x() + 8, r.y(), p.fontMetrics().horizontalAdvance(text) + 8, 16);
        p.fillRect(label, kFace);
        p.drawText(label, Qt::AlignCenter, text);
    } else if (c.cls == "BUTTON") {
        p.fillRect(r, c.enabled ? QColor(225, 225, 225) : QColor(235, 235, 235));
        p.setPen(kGrey);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        p.setPen(c.enabled ? kText : kGrey);
        p.drawText(r, Qt::AlignCenter, text);
    } else if (c.cls == "CHECKBOX" || c.cls == "RADIO") {
        // The 13 px mark is centred vertically. For a height of 21, it starts at y + 4.
        const QRect mark(r.x(), r.y() + (r.height() - 13) / 2, 13, 13);
        p.setBrush(Qt::white);
        if (c.cls == "RADIO")
            p.drawEllipse(mark);
        else
            p.drawRect(mark);
        if (c.checked) {
            p.setBrush(kText);
            if (c.cls == "RADIO")
                p.drawEllipse(mark.adjusted(3, 3, -3, -3));
            else
                p.drawText(mark, Qt::AlignCenter, QString::fromUtf8("✓"));
        }
        // The brush is cleared so that later shapes are outlines only. The label starts 18 px
        // right, past the 13 px mark and a gap.
        p.setBrush(Qt::NoBrush);
        p.drawText(r.adjusted(18, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
    } else if (c.cls == "EDIT" || c.cls == "COMBOBOX") {
        p.fillRect(r, c.enabled ? Qt::white : QColor(245, 245, 245));
        p.setPen(kGrey);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        p.setPen(c.enabled ? kText : kGrey);
        p.drawText(r.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
        // The arrow takes the rightmost 14 px and is drawn over whatever text reaches that far,
        // because the text keeps only a 4 px margin.
        if (c.cls == "COMBOBOX")
            p.drawText(QRect(r.right() - 14, r.y(), 14, r.height()), Qt::AlignCenter, QString::fromUtf8("▾"));
    } else if (c.cls == "UPDOWN" || c.cls == "CUSTOM") {
        p.fillRect(r, QColor(225, 225, 225));
        p.setPen(kGrey);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        // UPDOWN and CUSTOM get only a box split by a horizontal line through its centre.
        p.drawLine(r.left(), r.center().y(), r.right(), r.center().y());
    } else if (c.cls == "LISTBOX") {
        p.fillRect(r, Qt::white);
        p.setPen(kGrey);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        p.setPen(kText);
        // Rows are 16 px high and start 2 px below the top. A row that would pass r.bottom() stops
        // the list. For y 0 and height 40, bottom is 39, so rows at 2 and 18 are drawn and the one
        // at 34 is not.
        int y = r.y() + 2;
        for (const auto &item : c.items) {
            if (y + 16 > r.bottom())
                break;
            p.drawText(QRect(r.x() + 4, y, r.width() - 8, 16), Qt::AlignLeft | Qt::AlignVCenter, qs(item));
            y += 16;
        }
    } else if (c.cls == "LISTVIEW") {
        p.fillRect(r, Qt::white);
        p.setPen(kGrey);
        p.drawRect(r.adjusted(0, 0, -1, -1));
        int x = r.x();
        for (size_t i = 0; i < c.columns.size(); ++i) {
            // columnWidths is indexed by column, so it needs at least as many entries as columns.
            // Header cells are 20 px high and laid out left to right.
            const QRect head(x, r.y(), c.columnWidths[i], 20);
            p.fillRect(head, QColor(230, 230, 230));
            p.setPen(kGrey);
            p.drawRect(head.adjusted(0, 0, -1, -1));
            p.setPen(kText);
            p.drawText(head, Qt::AlignCenter, qs(c.columns[i]));
            x += c.columnWidths[i];
        }
        // Body rows are 18 px high, start under the header, and use the same bottom cut-off as
        // list box rows.
        int y = r.y() + 20;
        for (const ListViewRow &row : c.rows) {
            if (y + 18 > r.bottom())
                break;
            // The selection band is inset 1 px on each side so it stays inside the border.
            if (row.selected)
                p.fillRect(QRect(r.x() + 1, y, r.width() - 2, 18), QColor(204, 228, 247));
            x = r.x();
            // A cell is drawn only where both a column and a cell exist, so short rows leave
            // blanks and extra cells are ignored.
            for (size_t i = 0; i < c.columns.size() && i < row.cells.size(); ++i) {
                QRect cell(x, y, c.columnWidths[i], 18);
                // The first cell carries the row's 12 px check box, and its text is shifted 18 px
                // right to clear it.
                if (i == 0) {
                    const QRect box(x + 4, y + 3, 12, 12);
                    p.setPen(kGrey);
                    p.drawRect(box);
                    if (row.checked)
                        p.drawText(box, Qt::AlignCenter, QString::fromUtf8("✓"));
                    cell.adjust(18, 0, 0, 0);
                }
                p.setPen(kText);
                p.drawText(cell, Qt::AlignCenter, qs(row.cells[i]));
                p.setPen(QColor(220, 220, 220));
                p.drawLine(cell.bottomLeft(), cell.bottomRight());
                x += c.columnWidths[i];
            }
            y += 18;
        }
    }
}

} // namespace

// Returns false for any window whose class is not DIALOG, and writes no file in that case.
// Otherwise the return is the result of saving the PNG.
bool RenderDialog(HWND dialog, const std::string &pngPath)
{
    const WindowInfo d = Info(dialog);
    if (d.cls != "DIALOG")
        return false;
    const int titleHeight = 26;
    // The picture is the dialog size plus the 26 px title band. The size is clamped to at least
    // 1×1.
    QImage image(std::max(d.width, 1), std::max(d.height, 1) + titleHeight, QImage::Format_ARGB32);
    image.fill(kFace);
    QPainter p(&image);
    QFont font("Noto Sans CJK SC");
    // Text is set at 12 px, which fits the 16, 18 and 20 px row heights used in drawControl.
    font.setPixelSize(12);
    p.setFont(font);
    p.fillRect(QRect(0, 0, image.width(), titleHeight), QColor(60, 90, 140));
    p.setPen(Qt::white);
    p.drawText(QRect(8, 0, image.width() - 16, titleHeight), Qt::AlignLeft | Qt::AlignVCenter, qs(d.text));
    // Translating by the title height lets each control's dialog-relative coordinates be used as
    // they are.
    p.translate(0, titleHeight);
    // The paint records are fetched once here and shared by all children of the dialog.
    const auto paint = PaintRecords();
    const int id = DialogTemplateId(dialog);
    for (HWND c : Children(dialog))
        drawControl(p, c, paint, id);
    // Painting must be ended before the image is saved, or the painter would still hold it.
    p.end();
    return image.save(QString::fromStdString(pngPath), "PNG");
}

} // namespace minwin
