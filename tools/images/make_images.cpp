// Draws the images of the window's resource collection and, given a second
// folder, the application icon of the desktop entry in the hicolor theme's sizes.
// Usage: make_images <src/gui/resources> [<dist>]
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// The palette shared by the drawing functions. DARK_GREEN serves as the lower end of the icon's
// background gradient.
const QColor GREEN(0x6e, 0xbd, 0x8f);
const QColor DARK_GREEN(0x4f, 0x9e, 0x72);
const QColor GREY(0x8d, 0x8d, 0x8f);
const QColor LIGHT_GREY(0xb9, 0xbd, 0xc1);

// Root for the relative names given to save(). main() sets it to the resources folder first and to
// the second folder later, so the place of a save() call in main() decides where its image lands.
QString outDir;

// Runs the callback on a fresh canvas of w by h pixels and writes the result below outDir,
// creating missing folders on the way. A failed write is reported on stderr and the run goes on
// with the next image.
void save(const QString &name, int w, int h, const std::function<void(QPainter &)> &draw)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels, so it has to be cleared before anything is
    // painted.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    // Painting ends here because the image is read by img.save() while p is still alive.
    p.end();
    const QString path = outDir + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!img.save(path, "PNG"))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// The mark: a lamp bar shining down on a sprout, in a square of side s.
void drawMark(QPainter &p, qreal s, const QColor &fg, const QColor &beam)
{
    // The shapes below use a grid of 100 by 100; the scale maps it to s, so s = 50 halves them.
    // Saving and restoring keeps that scale away from the caller's later drawing.
    p.save();
    p.scale(s / 100.0, s / 100.0);
    // light beam
    QPainterPath cone;
    cone.moveTo(30, 30);
    cone.lineTo(70, 30);
    cone.lineTo(86, 82);
    cone.lineTo(14, 82);
    cone.closeSubpath();
    // The gradient covers the cone's own height, y 30 to 82, so the beam has faded out exactly at
    // its base.
    QLinearGradient g(0, 30, 0, 82);
    QColor b0 = beam, b1 = beam;
    // Only the alpha changes, which makes the beam fade without a shift in hue.
    b1.setAlphaF(0.0);
    g.setColorAt(0, b0);
    g.setColorAt(1, b1);
    p.fillPath(cone, g);
    // lamp bar
    p.setPen(Qt::NoPen);
    p.setBrush(fg);
    p.drawRoundedRect(QRectF(22, 20, 56, 11), 5.5, 5.5);
    // sprout: stem and two leaves
    QPen stem(fg, 4.5, Qt::SolidLine, Qt::RoundCap);
    p.setPen(stem);
    p.drawLine(QPointF(50, 84), QPointF(50, 62));
    p.setPen(Qt::NoPen);
    // Each leaf is two curves that leave the stem and return to the same point, so the outline
    // closes itself. The left leaf starts at y 66 and the right one at 62, which staggers them.
    QPainterPath left;
    left.moveTo(50, 66);
    left.cubicTo(44, 52, 32, 50, 26, 54);
    left.cubicTo(30, 66, 42, 70, 50, 66);
    QPainterPath right;
    right.moveTo(50, 62);
    right.cubicTo(54, 46, 68, 42, 76, 46);
    right.cubicTo(72, 60, 60, 66, 50, 62);
    p.fillPath(left, fg);
    p.fillPath(right, fg);
    // soil line
    p.setPen(QPen(fg, 4.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(34, 86), QPointF(66, 86));
    p.restore();
}

// Measures are fractions of s, so one function serves all sizes. With s = 256 the margin is 10.24,
// the corner radius 51.2, and the mark is 204.8 wide and starts at (25.6, 20.48).
void appIcon(QPainter &p, int s)
{
    QLinearGradient bg(0, 0, 0, s);
    bg.setColorAt(0, QColor(0x82, 0xcc, 0xa2));
    bg.setColorAt(1, DARK_GREEN);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    const qreal m = s * 0.04;
    p.drawRoundedRect(QRectF(m, m, s - 2 * m, s - 2 * m), s * 0.2, s * 0.2);
    p.translate(s * 0.1, s * 0.08);
    drawMark(p, s * 0.8, Qt::white, QColor(255, 255, 255, 150));
}

void chevron(QPainter &p, int s, bool up)
{
    QPen pen(GREY, s / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // Centre, half width and half height. For s = 32 the upward arrow runs from (7.04, 20.8) over
    // (16, 11.2) to (24.96, 20.8); y grows downwards, so the tip is at c - h.
    const qreal c = s / 2.0, w = s * 0.28, h = s * 0.15;
    QPolygonF line;
    if (up)
        line << QPointF(c - w, c + h) << QPointF(c, c - h) << QPointF(c + w, c + h);
    else
        line << QPointF(c - w, c - h) << QPointF(c, c + h) << QPointF(c + w, c - h);
    p.drawPolyline(line);
}

void loader(QPainter &p, int frame)
{
    // Six dots on a circle; the lead dot is full green, the ones behind it fade.
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 6; ++i) {
        // How many steps dot i trails the lead. In frame 0, dot 0 has age 0, dot 5 age 1 and dot 1
        // age 5. Adding 6 keeps the left side of % from going negative.
        const int age = (frame - i + 6) % 6;
        QColor c = GREEN;
        // Ages 1 to 4 give 0.64, 0.48, 0.32 and 0.16; age 5 would give 0 and is held at 0.15 so
        // that the dot stays visible.
        c.setAlphaF(age == 0 ? 1.0 : std::max(0.15, 0.8 - age * 0.16));
        // The -90 puts dot 0 at the top. As y grows downwards, rising angles run clockwise, and so
        // does the lead dot.
        const qreal a = (i * 60.0 - 90.0) * M_PI / 180.0;
        const QPointF centre(12 + 8 * std::cos(a), 12 + 8 * std::sin(a));
        p.setBrush(c);
        const qreal r = age == 0 ? 2.9 : 2.3;
        p.drawEllipse(centre, r, r);
    }
}

void radio(QPainter &p, bool checked)
{
    p.setPen(QPen(checked ? GREEN : LIGHT_GREY, 1.6));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
    if (checked) {
        p.setPen(Qt::NoPen);
        p.setBrush(GREEN);
        p.drawEllipse(QPointF(12, 12), 4.6, 4.6);
    }
}

void checkbox(QPainter &p, bool checked)
{
    // Spans 3.5 to 20.5, centred on the 24 pixel canvas that main() passes.
    const QRectF box(3.5, 3.5, 17, 17);
    if (checked) {
        p.setPen(Qt::NoPen);
        p.setBrush(GREEN);
        p.drawRoundedRect(box, 3.5, 3.5);
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF() << QPointF(7.5, 12.2) << QPointF(10.6, 15.3) << QPointF(16.6, 8.8));
    } else {
        p.setPen(QPen(LIGHT_GREY, 1.6));
        p.setBrush(Qt::white);
        p.drawRoundedRect(box, 3.5, 3.5);
    }
}

// Laid out for the 422 by 126 canvas in main(): the mark takes x 18 to 118, and both text boxes
// end at 422.
void header(QPainter &p)
{
    // The mark and the word, in quiet greys: the header is a backdrop.
    p.translate(18, 13);
    drawMark(p, 100, LIGHT_GREY, QColor(0xb9, 0xbd, 0xc1, 90));
    // Drops the shift made for the mark, so the text boxes below are in canvas coordinates.
    p.resetTransform();
    QFont word(QStringLiteral("Roboto"));
    word.setWeight(QFont::Light);
    word.setPixelSize(64);
    word.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    p.setFont(word);
    p.setPen(GREY);
    p.drawText(QRectF(126, 14, 296, 76), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("tessaro"));
    QFont tag(QStringLiteral("Roboto"));
    tag.setWeight(QFont::Medium);
    tag.setPixelSize(13);
    tag.setLetterSpacing(QFont::AbsoluteSpacing, 2.4);
    p.setFont(tag);
    p.setPen(LIGHT_GREY);
    p.drawText(QRectF(130, 86, 292, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("GROW-LIGHT COMMISSIONING"));
}

// Leaves one transparent pixel on each side of the 15 by 16 canvas.
void progress(QPainter &p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(GREEN);
    p.drawRoundedRect(QRectF(1, 1, 13, 14), 2.5, 2.5);
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to come before the application object, which loads the platform plugin; "offscreen" lets
    // the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_images <src/gui/resources> [<dist>]\n");
        return 2;
    }
    outDir = QString::fromLocal8Bit(argv[1]);
    const QString fonts = QStringLiteral("/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/");
    // Needs the application object. It makes the family name "Roboto" available to header() even
    // where the font is not installed for the user.
    for (const char *f : { "Roboto-Light.ttf", "Roboto-Medium.ttf" })
        QFontDatabase::addApplicationFont(fonts + QLatin1String(f));

    save(QStringLiteral("img/app_icon.png"), 256, 256, [](QPainter &p) { appIcon(p, 256); });
    save(QStringLiteral("img/res/launchicon.png"), 256, 256, [](QPainter &p) { appIcon(p, 256); });
    save(QStringLiteral("img/arrow_up.png"), 32, 32, [](QPainter &p) { chevron(p, 32, true); });
    save(QStringLiteral("img/arrow_down.png"), 32, 32, [](QPainter &p) { chevron(p, 32, false); });
    // Frames count from 0, file names from 01 to 06.
    for (int i = 0; i < 6; ++i)
        save(QStringLiteral("img/loader_%1.png").arg(i + 1, 2, 10, QLatin1Char('0')), 24, 24,
             [i](QPainter &p) { loader(p, i); });
    save(QStringLiteral("img/tessaro_left_grey.png"), 422, 126, header);
    save(QStringLiteral("img/progress.png"), 15, 16, progress);
    save(QStringLiteral("icon/radio.png"), 24, 24, [](QPainter &p) { radio(p, false); });
    save(QStringLiteral("icon/radio_checked.png"), 24, 24, [](QPainter &p) { radio(p, true); });
    save(QStringLiteral("icon/checkbox.png"), 24, 24, [](QPainter &p) { checkbox(p, false); });
    save(QStringLiteral("icon/checkbox_checked.png"), 24, 24, [](QPainter &p) { checkbox(p, true); });

    if (argc > 2) {
        // Drawn at each size rather than scaled down from one, so small icons stay crisp.
        outDir = QString::fromLocal8Bit(argv[2]);
        // A single arg() call fills both %1 markers, so 16 gives the folder 16x16.
        for (int s : { 16, 22, 24, 32, 48, 64, 128, 256, 512 })
            save(QStringLiteral("icons/hicolor/%1x%1/apps/com.quorvane.Tessaro.png").arg(s), s, s,
                 [s](QPainter &p) { appIcon(p, s); });
    }
    return 0;
}
