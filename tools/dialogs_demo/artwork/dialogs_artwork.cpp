// Draws the images of the dialogs with QPainter and writes them as PNG files:
// the message box library's own images, and the host images that the demo
// host and the tests build into their resources (failure icon, close cross,
// the wizard's page pictures in three languages).
//
//   dialogs_artwork <messagebox image folder> <host resource folder>
//
// The PNG files are committed; run this again only to change the artwork
// (QT_QPA_PLATFORM=offscreen is enough). The wizard pictures are drawn around
// the navigation rows of a real qor_wizard of each language, so the rows
// always sit in the picture's call-out.

#include "command_line.h"
#include "qor_wizard.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QGroupBox>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QWidget>

#include <cstdio>

namespace {

// Every image is painted with QPainter into an in-memory QImage and handed to save, which creates
// the parent folder, writes the PNG and prints either the path and size or an error.
// drawLibraryImages fills the first folder with the logo, button faces, badge, cross, arrows and
// separator; drawHostImages fills the second with status icons and then the wizard pictures. Each
// wizard picture is layered on one painter: mock client window, dimming with a highlight hole, a
// call-out placed from a navigation row's geometry, then page dots. These layers share the colour
// constants and the fixed rectangles, all in one 1150 x 700 coordinate space.
const char kUsage[] = "usage: dialogs_artwork MESSAGEBOX_IMAGE_FOLDER HOST_RESOURCE_FOLDER\n"
                      "Draws the dialogs' images and writes them as PNG files into both folders.\n"
                      "  -h, --help   show this text and do nothing\n";

// Palette shared by all images: kLine draws borders and the separator, kPaper backs the wizard
// pictures, kAccent marks the highlight border and the pointer, and kInk and kMuted colour the
// call-out text.
const QColor kBlue(0x00, 0xa5, 0xeb);
const QColor kBlueLight(0x33, 0xb9, 0xf2);
const QColor kBlueDark(0x00, 0x8c, 0xc9);
const QColor kInk(0x1f, 0x2d, 0x3d);
const QColor kMuted(0x6b, 0x78, 0x86);
const QColor kLine(0xc9, 0xd3, 0xdd);
const QColor kPaper(0xf4, 0xf7, 0xfa);
const QColor kAccent(0xff, 0x9f, 0x1c);
const QColor kRed(0xe5, 0x48, 0x4d);

bool save(const QImage& image, const QString& path)
{
    // Creates any missing parent folders first, so a fresh output tree needs no setup; a failure
    // here only shows up as the save failure below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "dialogs_artwork: cannot write %s\n", qPrintable(path));
        return false;
    }
    // Success prints one line per file with its pixel size; failures go to stderr instead.
    std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    return true;
}

QImage canvas(int width, int height)
{
    // Premultiplied ARGB cleared to transparent, so every pixel a drawing leaves untouched stays
    // see-through in the PNG.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A flat button face (90 x 26) with rounded corners.
QImage buttonFace(const QColor& fill, const QColor& border)
{
    QImage image = canvas(90, 26);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // An invalid colour, such as the default-constructed one drawLibraryImages passes, means no
    // border at all.
    p.setPen(border.isValid() ? QPen(border, 1) : Qt::NoPen);
    p.setBrush(fill);
    // The half-pixel offset puts the 1 px border on pixel centres, and 89 x 25 keeps it inside the
    // 90 x 26 image, so the edge is crisp rather than smeared over two pixels.
    p.drawRoundedRect(QRectF(0.5, 0.5, 89, 25), 4, 4);
    return image;
}

// The product logo: a blue tile with an outlined cube (a render frame).
QImage logo()
{
    QImage image = canvas(128, 128);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 24, 24);
    // Seven points of an isometric cube: centre is the near corner where the three visible faces
    // meet.
    const QPointF top(64, 26), left(30, 46), right(98, 46), centre(64, 66);
    const QPointF bottom(64, 106), bottomLeft(30, 86), bottomRight(98, 86);
    QPainterPath face;
    face.moveTo(top);
    face.lineTo(right);
    face.lineTo(centre);
    face.lineTo(left);
    face.closeSubpath();
    // Translucent white fill on the top face only (top, right, centre, left), drawn before the
    // outline so the outline covers its edges.
    p.setBrush(QColor(255, 255, 255, 70));
    p.drawPath(face);
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath cube;
    cube.moveTo(top);
    cube.lineTo(right);
    cube.lineTo(bottomRight);
    cube.lineTo(bottom);
    cube.lineTo(bottomLeft);
    cube.lineTo(left);
    cube.closeSubpath();
    // After the closed hexagon outline, two open strokes add the inner edges: left to centre to
    // right, and centre down to bottom.
    cube.moveTo(left);
    cube.lineTo(centre);
    cube.lineTo(right);
    cube.moveTo(centre);
    cube.lineTo(bottom);
    p.drawPath(cube);
    return image;
}

// A round badge with a white mark: "!" or a cross.
QImage badge(int side, const QColor& fill, bool cross)
{
    QImage image = canvas(side, side);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(0, 0, side, side));
    // Margin for the cross arms; for side 12 it is 3.84, and the pen is qMax(1.2, 1.5) = 1.5 wide,
    // so the lower bound only matters below side 9.6.
    const qreal m = side * 0.32;
    p.setPen(QPen(Qt::white, qMax(1.2, side / 8.0), Qt::SolidLine, Qt::RoundCap));
    if (cross) {
        p.drawLine(QPointF(m, m), QPointF(side - m, side - m));
        p.drawLine(QPointF(side - m, m), QPointF(m, side - m));
    } else {
        // The "!" is a stroke from 22 % to 58 % of the height plus a point at 78 %, which the
        // round-capped pen turns into a dot.
        p.drawLine(QPointF(side / 2.0, side * 0.22), QPointF(side / 2.0, side * 0.58));
        p.drawPoint(QPointF(side / 2.0, side * 0.78));
    }
    return image;
}

QImage crossMark(int side, const QColor& colour, qreal width)
{
    QImage image = canvas(side, side);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
    // The margin equals the pen width, so the round caps, which reach half a width past each end,
    // stay inside the image.
    const qreal m = width;
    p.drawLine(QPointF(m, m), QPointF(side - m, side - m));
    p.drawLine(QPointF(side - m, m), QPointF(m, side - m));
    return image;
}

// A 10 x 5 arrow head pointing left or right.
QImage arrow(bool left)
{
    QImage image = canvas(10, 5);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kMuted);
    QPolygonF head;
    if (left)
        head << QPointF(0, 2.5) << QPointF(10, 0) << QPointF(10, 5);
    else
        head << QPointF(10, 2.5) << QPointF(0, 0) << QPointF(0, 5);
    p.drawPolygon(head);
    return image;
}

QImage dottedSeparator()
{
    // Only the top two of four pixels get the line colour; the bottom two stay transparent.
    QImage image = canvas(1, 4);
    image.setPixelColor(0, 0, kLine);
    image.setPixelColor(0, 1, kLine);
    return image;
}

bool drawLibraryImages(const QString& folder)
{
    // Default-constructed and therefore invalid, so buttonFace draws these faces without a border.
    const QColor none;
    // ok &= keeps writing the remaining files after a failure and still reports it at the end.
    bool ok = save(logo(), folder + "/logo.png");
    ok &= save(buttonFace(kBlue, none), folder + "/icon/qued1.png");
    ok &= save(buttonFace(kBlueLight, none), folder + "/icon/qued2.png");
    ok &= save(buttonFace(kBlueDark, none), folder + "/icon/qued3.png");
    ok &= save(buttonFace(QColor(0xf2, 0xf4, 0xf6), kLine), folder + "/icon/hui1.png");
    ok &= save(buttonFace(Qt::white, kBlue), folder + "/icon/hui2.png");
    ok &= save(buttonFace(QColor(0xe1, 0xe6, 0xeb), kLine), folder + "/icon/hui3.png");
    ok &= save(badge(12, kRed, false), folder + "/icon/fenxsb.png");
    ok &= save(crossMark(11, kMuted, 1.6), folder + "/icon/shancfx.png");
    ok &= save(arrow(true), folder + "/icon/zuo.png");
    ok &= save(arrow(false), folder + "/icon/you.png");
    ok &= save(dottedSeparator(), folder + "/icon/yixs.png");
    return ok;
}

// ---------------------------------------------------------------- wizard

struct PageText
{
    const char* heading;
    const char* body;
};

struct Language
{
    const char* translationFile;
    const char* folder;
    const char* fontFamily;
    const char* stepFormat; // %1 page, %2 pages
    PageText pages[6];
};

// Each entry gives the translation file handed to qor_wizard, the output subfolder, the font
// family, the step label and the six page texts, where pages[0] belongs to page 1.
const Language kLanguages[] = {
    {"qor_pellinmill_client_en.qm", "en", "Noto Sans CJK SC", "Step %1 of %2",
     {{"Welcome to KEPCLOUD Render Farm", "A short tour of the client in six steps."},
      {"Submit from 3ds Max", "Open the plug-in panel, check the scene and send the job to the farm."},
      {"Follow your jobs", "Every job shows its frames, its progress and its cost."},
      {"Download the results", "Finished frames download to the folder you choose."},
      {"Watch the transfers", "Uploads and downloads can be paused and resumed."},
      {"You are ready", "Press done and start rendering."}}},
    {"qor_pellinmill_client_zh_CN.qm", "cs", "Noto Sans CJK SC", "第 %1 步，共 %2 步",
     {{"欢迎使用 KEPCLOUD 渲染农场", "用六步了解客户端的主要功能。"},
      {"从 3ds Max 提交", "打开插件面板，检查场景，然后把作业提交到农场。"},
      {"跟踪作业", "每个作业都会显示帧、进度和费用。"},
      {"下载结果", "完成的帧会下载到您选择的文件夹。"},
      {"查看传输", "上传和下载可以暂停和继续。"},
      {"准备就绪", "点击“完成”，开始渲染。"}}},
    {"qor_pellinmill_client_zh_TW.qm", "ct", "Noto Sans CJK TC", "第 %1 步，共 %2 步",
     {{"歡迎使用 KEPCLOUD 算圖農場", "用六步了解用戶端的主要功能。"},
      {"從 3ds Max 提交", "開啟外掛面板，檢查場景，然後把作業提交到農場。"},
      {"追蹤作業", "每個作業都會顯示影格、進度和費用。"},
      {"下載結果", "完成的影格會下載到您選擇的資料夾。"},
      {"查看傳輸", "上傳和下載可以暫停和繼續。"},
      {"準備就緒", "點擊「完成」，開始算圖。"}}},
};

// The mock client window behind the tour, and the part each page points at.
const QRect kWindow(40, 36, 1070, 628);
const QRect kSidebar(40, 84, 190, 580);
// Sidebar slots are 46 px apart; sidebarItem(3) is (52, 242, 166, 34).
QRect sidebarItem(int i) { return QRect(52, 104 + i * 46, 166, 34); }
// Job rows are 54 px apart starting at y 160; row 7 ends at y 580, inside the window.
QRect listRow(int i) { return QRect(256, 160 + i * 54, 830, 42); }
const QRect kSubmitButton(960, 98, 126, 34);
const QRect kDownloadButton(820, 98, 126, 34);

// Pages 1 and 6 get a null rectangle, which dimAround and drawCallOut read as "nothing to
// highlight". Page 3's fixed box spans x 948 to 1091 and y 152 to 321, enclosing the end-of-row
// pills of the first three rows.
QRect highlightFor(int page)
{
    switch (page) {
    case 2: return kSubmitButton.adjusted(-6, -6, 6, 6);
    case 3: return QRect(948, 152, 144, 170);
    case 4: return kDownloadButton.adjusted(-6, -6, 6, 6);
    case 5: return sidebarItem(3).adjusted(-6, -6, 6, 6);
    default: return QRect();
    }
}

void drawClientWindow(QPainter& p, const QFont& font)
{
    p.setPen(QPen(kLine, 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(kWindow, 8, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    QPainterPath bar;
    // A rounded bar joined with a plain rectangle over its lower half, unioned under WindingFill
    // and simplified, gives a bar rounded only at the top so it meets the window body squarely.
    bar.addRoundedRect(QRectF(kWindow.x(), kWindow.y(), kWindow.width(), 48), 8, 8);
    bar.addRect(QRectF(kWindow.x(), kWindow.y() + 24, kWindow.width(), 24));
    bar.setFillRule(Qt::WindingFill);
    p.drawPath(bar.simplified());
    p.setBrush(QColor(0x2b, 0x34, 0x40));
    p.drawRect(kSidebar);
    for (int i = 0; i < 6; ++i) {
        p.setBrush(i == 0 ? QColor(0x3c, 0x48, 0x57) : QColor(0x33, 0x3e, 0x4b));
        p.drawRoundedRect(sidebarItem(i), 4, 4);
        p.setBrush(QColor(0x8a, 0x97, 0xa6));
        // Placeholder label widths vary with the slot: 70 + (i * 23) % 50, so slot 2 gets 70 + 46
        // = 116.
        p.drawRoundedRect(QRect(sidebarItem(i).x() + 12, sidebarItem(i).y() + 13, 70 + (i * 23) % 50, 8), 4, 4);
    }
    // Title of the mock window.
    QFont title(font);
    title.setPixelSize(16);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(kWindow.x() + 18, kWindow.y(), 400, 48), Qt::AlignVCenter, "KEPCLOUD");
    // Tool buttons and job rows.
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(kSubmitButton, 4, 4);
    p.setBrush(QColor(0xe8, 0xf6, 0xfd));
    p.drawRoundedRect(kDownloadButton, 4, 4);
    p.setBrush(QColor(0xee, 0xf1, 0xf4));
    p.drawRoundedRect(QRect(256, 98, 300, 34), 4, 4);
    for (int i = 0; i < 8; ++i) {
        const QRect row = listRow(i);
        p.setBrush(i % 2 ? Qt::white : QColor(0xf7, 0xf9, 0xfb));
        p.drawRect(row);
        p.setBrush(QColor(0xc4, 0xcd, 0xd6));
        p.drawRoundedRect(QRect(row.x() + 14, row.y() + 16, 180 + (i * 37) % 90, 10), 5, 5);
        p.setBrush(QColor(0xe3, 0xe8, 0xed));
        p.drawRoundedRect(QRect(row.x() + 420, row.y() + 16, 260, 10), 5, 5);
        p.setBrush(kBlue);
        // Progress width is 260 * ((i * 29) % 100 + 1) / 100 in integer maths; row 0 gets 2 px and
        // row 3 gets 260 * 88 / 100 = 228, so it never exceeds the 260 px track.
        p.drawRoundedRect(QRect(row.x() + 420, row.y() + 16, 260 * ((i * 29) % 100 + 1) / 100, 10), 5, 5);
        p.setBrush(QColor(0xfd, 0xf0, 0xdc));
        p.drawRoundedRect(QRect(row.x() + 722, row.y() + 11, 88, 20), 10, 10);
    }
}

// The tour's dimming with a hole over the highlighted part.
void dimAround(QPainter& p, const QRect& hole)
{
    QPainterPath dim;
    // Covers the whole 1150 x 700 picture that wizardPage creates.
    dim.addRect(QRect(0, 0, 1150, 700));
    if (hole.isValid()) {
        QPainterPath cut;
        cut.addRoundedRect(hole, 6, 6);
        // Subtracting the rounded hole leaves the highlighted part undimmed; the accent outline
        // below is then drawn around the same rounded shape.
        dim = dim.subtracted(cut);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x10, 0x18, 0x22, 120));
    p.drawPath(dim);
    if (hole.isValid()) {
        p.setPen(QPen(kAccent, 3));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(hole, 6, 6);
    }
}

// The call-out: step, heading and text above the navigation row.
QRect callOut(const QRect& row)
{
    // The text area is at most 120 px tall and never starts above y 8; for a row at y 560 and 40
    // px high the box runs from y 440 to 614, reaching 14 px below the row.
    const int textHeight = qMin(row.y() - 8, 120);
    return QRect(row.x() - 24, row.y() - textHeight, row.width() + 48, textHeight + row.height() + 14);
}

void drawCallOut(QPainter& p, const QRect& box, const QRect& row, const QRect& target,
                 const QFont& font, const QString& step, const PageText& text)
{
    // A dashed pointer from the call-out to the part, when one lies above or below.
    const int x = qBound(box.left() + 20, target.center().x(), box.right() - 20);
    p.setPen(QPen(kAccent, 2, Qt::DashLine));
    // The pointer leaves the box's top or bottom edge at x, clamped 20 px inside the box, and ends
    // at the target's centre on its near edge. A null target or one that overlaps the box
    // vertically gets no pointer. The box is drawn after it and hides its start.
    if (target.isValid() && target.bottom() < box.top())
        p.drawLine(QPoint(x, box.top()), QPoint(target.center().x(), target.bottom()));
    else if (target.isValid() && target.top() > box.bottom())
        p.drawLine(QPoint(x, box.bottom()), QPoint(target.center().x(), target.top()));
    p.setPen(QPen(kLine, 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, 10, 10);

    const int left = box.x() + 24;
    const int width = box.width() - 48;
    // Text stacks from the box top: step label at +10, heading at +30, body at +62.
    int y = box.y() + 10;
    QFont small(font);
    small.setPixelSize(12);
    p.setFont(small);
    p.setPen(kBlue);
    p.drawText(QRect(left, y, width, 18), Qt::AlignLeft | Qt::AlignVCenter, step);
    y += 20;
    QFont heading(font);
    heading.setPixelSize(20);
    heading.setBold(true);
    p.setFont(heading);
    p.setPen(kInk);
    p.drawText(QRect(left, y, width, 30), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(text.heading));
    y += 32;
    QFont body(font);
    body.setPixelSize(14);
    p.setFont(body);
    p.setPen(kMuted);
    // The body ends 2 px above the navigation row; with the full 120 px text area that leaves it
    // 56 px.
    p.drawText(QRect(left, y, width, row.y() - y - 2), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QString::fromUtf8(text.body));
}

void drawPageDots(QPainter& p, int page)
{
    p.setPen(Qt::NoPen);
    for (int i = 1; i <= 6; ++i) {
        p.setBrush(i == page ? kBlue : QColor(255, 255, 255, 160));
        // The six dots are 14 px apart: x = 540 + (i - 1) * 14, from 540 to 610, centred on 575,
        // the middle of the 1150 px picture, at y 682 below the mock window.
        p.drawEllipse(QPoint(575 - 5 * 14 / 2 + (i - 1) * 14, 682), 4, 4);
    }
}

QImage wizardPage(const Language& language, int page, const QRect& row)
{
    // Opaque RGB32 unlike the icons, filled with kPaper as the background.
    QImage image(1150, 700, QImage::Format_RGB32);
    image.fill(kPaper);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QString::fromLatin1(language.fontFamily));
    // The order matters: the window first, then the dimming over it, and the call-out and dots on
    // top so they stay undimmed.
    drawClientWindow(p, font);
    const QRect target = highlightFor(page);
    dimAround(p, target);
    const QString step = QString::fromUtf8(language.stepFormat).arg(page).arg(6);
    drawCallOut(p, callOut(row), row, target, font, step, language.pages[page - 1]);
    drawPageDots(p, page);
    return image;
}

bool drawWizardPages(const QString& folder)
{
    bool ok = true;
    for (const Language& language : kLanguages) {
        // One wizard per language, built here and destroyed at the end of each pass, supplies the
        // real navigation rows.
        qor_wizard wizard(QString::fromLatin1(language.translationFile));
        for (int page = 1; page <= 6; ++page) {
            const QWidget* pageWidget = wizard.findChild<QWidget*>(QStringLiteral("page_%1").arg(page));
            // Takes the first QGroupBox found under the widget named page_N; its geometry, in that
            // page's coordinates, is used directly as the row's place in the picture.
            const QGroupBox* row = pageWidget ? pageWidget->findChild<QGroupBox*>() : nullptr;
            if (!row) {
                std::fprintf(stderr, "dialogs_artwork: page %d has no navigation row\n", page);
                // A page without a row stops all remaining pages and languages at once, unlike a
                // failed save, which lets the loop go on.
                return false;
            }
            ok &= save(wizardPage(language, page, row->geometry()),
                       QStringLiteral("%1/wizard/%2/s%3.png").arg(folder, language.folder).arg(page));
        }
    }
    return ok;
}

bool drawHostImages(const QString& folder)
{
    bool ok = save(badge(13, kRed, true), folder + "/status-icon/failed.png");
    ok &= save(crossMark(10, QColor(0x8a, 0x97, 0xa6), 1.5), folder + "/status-icon/close.png");
    ok &= save(crossMark(10, QColor(0xc8, 0xd0, 0xd8), 1.5), folder + "/status-icon/close-light.png");
    // The wizard pictures are only drawn when all three icons were written.
    return ok && drawWizardPages(folder);
}

} // namespace

int main(int argc, char* argv[])
{
    // Help is checked before QApplication is built, so it prints the usage and exits without
    // starting the application.
    if (CommandLine::asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QApplication app(argc, argv);
    CommandLine::Arguments given = CommandLine::split(app.arguments().mid(1));
    if (given.operands.size() != 2)
        given.refuse(QStringLiteral("two folders are needed"));
    // Any operand count but two is refused first; a non-negative code from usageExit is the exit
    // status to return, and a negative one means carry on.
    if (const int code = CommandLine::usageExit(given, "dialogs_artwork", kUsage); code >= 0)
        return code;
    // The host folder is only drawn when every library image was written; exit status 1 means at
    // least one image or navigation row failed.
    const bool ok = drawLibraryImages(given.operands.at(0)) && drawHostImages(given.operands.at(1));
    return ok ? 0 : 1;
}
