// Draws the program's pictures (icon, maker logo, splash, welcome picture,
// the drop-down arrow of the green choosers, the frames of the progress
// animation and the pages of the product catalogue) into a folder.
//   tools/draw_resources.sh resources
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QStringList>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor kDarkGray("#272829");
const QColor kCharcoal("#3e3e42");
const QColor kDarkGreen("#3b5c3f");
const QColor kMidGreen("#84ad8c");
const QColor kLightGreen("#c4d7b2");
const QColor kSilver("#cccccc");

// One leaf along +y from the origin, `len` long.
QPainterPath leaf(double len, double width) {
  // Two mirrored curves meet at the base (0, 0) and the tip (0, len). `width` places the control
  // points and is not the measured width: halfway along the curve each side lies 0.675 * width
  // from the axis, so width 10 gives about 13.5 across.
  QPainterPath p;
  p.moveTo(0, 0);
  p.cubicTo(width, len * 0.25, width * 0.8, len * 0.75, 0, len);
  p.cubicTo(-width * 0.8, len * 0.75, -width, len * 0.25, 0, 0);
  return p;
}

// Angles follow Qt's painter: y runs down and positive turns are clockwise. Angle 0 therefore
// points the tip down, 90 left and 180 up.
void draw_leaf(QPainter& g, QPointF base, double angle_deg, double len, double width,
               const QColor& fill, const QColor& vein) {
  g.save();
  g.translate(base);
  g.rotate(angle_deg);
  // The gradient is set in the leaf's own coordinates, after the turn, so the dark end stays at
  // the base whatever the angle.
  QLinearGradient grad(0, 0, 0, len);
  grad.setColorAt(0, fill.darker(130));
  grad.setColorAt(1, fill.lighter(115));
  g.setPen(Qt::NoPen);
  g.setBrush(grad);
  g.drawPath(leaf(len, width));
  // The vein scales with the leaf but keeps at least one pixel: width 30 gives 2.4, width 10 would
  // give 0.8 and gets 1.
  g.setPen(QPen(vein, std::max(1.0, width * 0.08), Qt::SolidLine, Qt::RoundCap));
  g.drawLine(QPointF(0, len * 0.05), QPointF(0, len * 0.9));
  g.restore();
}

// A rosette seen from above, as the instrument images plants.
void draw_rosette(QPainter& g, QPointF c, double r, int leaves, double phase_deg = 0) {
  // The long outer ring goes first so that the shorter inner one lies on top. The inner ring is
  // turned by half a leaf step to fill the gaps: with 6 leaves the step is 60 degrees and the
  // offset 30.
  for (int ring = 0; ring < 2; ++ring) {
    const double len = ring == 0 ? r : r * 0.62;
    const double off = ring == 0 ? 0 : 180.0 / leaves;
    const QColor fill = ring == 0 ? kMidGreen : kLightGreen.darker(105);
    for (int i = 0; i < leaves; ++i) {
      draw_leaf(g, c, phase_deg + off + 360.0 * i / leaves, len, len * 0.42, fill, kDarkGreen);
    }
  }
  // The disc covers the point where all leaf bases meet. The painter is left with no pen and a
  // dark green brush, so callers must set what they draw with next.
  g.setPen(Qt::NoPen);
  g.setBrush(kDarkGreen);
  g.drawEllipse(c, r * 0.08, r * 0.08);
}

// Sizes come from the width alone, so the box is expected to be square. A width of 120 gives r =
// 60, a ring of radius 51.6 and leaves 43.2 long, which stay inside the ring.
void draw_mark(QPainter& g, QRectF box) {
  const double r = box.width() / 2;
  g.setPen(Qt::NoPen);
  g.setBrush(kDarkGray);
  g.drawRoundedRect(box, r * 0.35, r * 0.35);
  g.setPen(QPen(kMidGreen, std::max(1.0, r * 0.06)));
  g.setBrush(Qt::NoBrush);
  g.drawEllipse(box.center(), r * 0.86, r * 0.86);
  draw_rosette(g, box.center(), r * 0.72, 6, 0);
}

// The size is in pixels, not points, so text keeps its proportion to the fixed picture layouts
// whatever the screen resolution setting.
QFont font(int px, bool bold) {
  QFont f("DejaVu Sans");
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

// A quality of -1 leaves the choice to Qt's writer for the format. A failure is reported and
// returned rather than ending the program, so the caller can go on with the other pictures.
bool save(const QImage& img, const QString& path, const char* format, int quality = -1) {
  if (!img.save(path, format, quality)) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

QImage canvas(int w, int h, QColor top, QColor bottom) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter g(&img);
  QLinearGradient grad(0, 0, 0, h);
  grad.setColorAt(0, top);
  grad.setColorAt(1, bottom);
  g.fillRect(img.rect(), grad);
  return img;
}

// One page of the product catalogue: a drawing on the left, the title and
// a few lines of text on the right.
QImage catalogue_page(const QString& title, const QString& subtitle, const QStringList& lines,
                      const std::function<void(QPainter&, QRectF)>& drawing) {
  QImage img = canvas(1200, 900, QColor("#2c2e2f"), kDarkGray);
  QPainter g(&img);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(Qt::NoPen);
  g.setBrush(kCharcoal);
  g.drawRoundedRect(QRectF(50, 150, 560, 660), 24, 24);
  // The drawing gets the same rectangle as the panel and must place itself relative to it. It may
  // leave any pen, brush or font behind, which is why the code after it sets its own before each
  // use.
  drawing(g, QRectF(50, 150, 560, 660));
  g.setPen(kMidGreen);
  g.setFont(font(26, true));
  g.drawText(QRectF(60, 50, 1080, 40), Qt::AlignLeft | Qt::AlignVCenter, "BRENLOW");
  g.setPen(kLightGreen);
  g.setFont(font(50, true));
  g.drawText(QRectF(660, 160, 500, 140), Qt::AlignLeft | Qt::TextWordWrap, title);
  g.setPen(kSilver);
  g.setFont(font(25, false));
  g.drawText(QRectF(662, 310, 500, 90), Qt::AlignLeft | Qt::TextWordWrap, subtitle);
  for (int i = 0; i < lines.size(); ++i) {
    // Rows are 78 apart and their text boxes 70 high, so a box that wraps does not reach the next
    // one. The fifth row ends at 440 + 4 * 78 + 70 = 822; a sixth would run over the rule at y =
    // 860.
    const double y = 440 + i * 78;
    g.setPen(Qt::NoPen);
    g.setBrush(kMidGreen);
    g.drawEllipse(QPointF(676, y + 18), 8, 8);
    g.setPen(kSilver);
    g.setFont(font(23, false));
    g.drawText(QRectF(700, y, 460, 70), Qt::AlignLeft | Qt::TextWordWrap, lines[i]);
  }
  g.setPen(QPen(kMidGreen, 3));
  g.drawLine(QPointF(60, 860), QPointF(1140, 860));
  g.end();
  return img;
}

// The imaging cabinet: a closed box with its camera head, light panels and
// a tray of plants behind the door window.
void draw_cabinet(QPainter& g, QRectF area) {
  // For the catalogue panel (50, 150, 560 x 660) this gives a box at (140, 300) of 380 x 450. The
  // space left above it takes the camera head, which is 90 high and ends on the box's top edge.
  const QRectF box(area.left() + 90, area.top() + 150, area.width() - 180, area.height() - 210);
  g.setPen(QPen(kSilver.darker(160), 4));
  g.setBrush(QColor("#1d1e1f"));
  g.drawRoundedRect(box, 14, 14);
  const QRectF head(box.center().x() - 60, box.top() - 90, 120, 90);
  g.setBrush(kDarkGray.lighter(150));
  g.drawRoundedRect(head, 10, 10);
  g.setBrush(QColor("#101112"));
  g.drawEllipse(QPointF(head.center().x(), head.bottom() - 4), 30, 14);
  // The larger bottom margin of 120 leaves a strip under the window for the button and the label
  // plate drawn last.
  const QRectF window = box.adjusted(40, 40, -40, -120);
  g.setPen(QPen(kMidGreen, 3));
  g.setBrush(QColor(132, 173, 140, 40));
  g.drawRoundedRect(window, 8, 8);
  g.setPen(Qt::NoPen);
  g.setBrush(QColor(196, 215, 178, 150));
  for (int i = 0; i < 2; ++i) {
    // The right panel starts 30 before the edge because it is 20 wide; both panels then sit 10
    // inside the window.
    const double x = i == 0 ? window.left() + 10 : window.right() - 30;
    g.drawRoundedRect(QRectF(x, window.top() + 20, 20, window.height() - 40), 6, 6);
  }
  for (int i = 0; i < 3; ++i) {
    // Plants stand at the quarter points: a window 300 wide from x = 180 puts them at 255, 330 and
    // 405.
    const double x = window.left() + window.width() * (i + 1) / 4.0;
    draw_rosette(g, QPointF(x, window.bottom() - 70), 42, 6, 15 * i);
  }
  // No pen is set here: draw_rosette has left it at none, so the button and the plate get no
  // outline.
  g.setBrush(kMidGreen);
  g.drawEllipse(QPointF(box.right() - 50, box.bottom() - 50), 14, 14);
  g.setBrush(kSilver.darker(140));
  g.drawRoundedRect(QRectF(box.left() + 40, box.bottom() - 64, 160, 28), 6, 6);
}

// The software: a screen with a parameter map of a rosette in false colour.
void draw_screen(QPainter& g, QRectF area) {
  const QRectF screen(area.left() + 50, area.top() + 40, area.width() - 100, 330);
  g.setPen(QPen(kSilver.darker(160), 4));
  g.setBrush(QColor("#1d1e1f"));
  g.drawRoundedRect(screen, 12, 12);
  g.setPen(Qt::NoPen);
  g.setBrush(kSilver.darker(160));
  g.drawRect(QRectF(screen.center().x() - 20, screen.bottom(), 40, 60));
  // The foot starts 4 above the lower end of the stand, so no gap shows between the two.
  g.drawRoundedRect(QRectF(screen.center().x() - 110, screen.bottom() + 56, 220, 18), 6, 6);
  // The right margin of 150 keeps room for the colour scale and its two numbers beside the map.
  const QRectF map = screen.adjusted(24, 24, -150, -24);
  g.setBrush(QColor("#0c0c10"));
  g.drawRect(map);
  // A false-colour rosette: inner leaves warm, outer ones cool.
  const QColor ramp[] = {QColor("#30123b"), QColor("#4686fb"), QColor("#1ae4b6"),
                         QColor("#a2fc3c"), QColor("#fbb938"), QColor("#e4460a")};
  const QPointF c = map.center();
  for (int ring = 0; ring < 3; ++ring) {
    // Leaf lengths are 120, 86 and 52, longest first, so that the inner rings cover the bases of
    // the outer ones.
    const double len = 120 - ring * 34;
    for (int i = 0; i < 7; ++i) {
      g.save();
      g.translate(c);
      g.rotate(ring * 25 + 360.0 * i / 7);
      // Each ring alternates between two neighbouring colours: ring 0 uses entries 0 and 1, ring 1
      // entries 2 and 3, ring 2 entries 4 and 5. With more than three rings the remainder would
      // start again at the cool end.
      g.setBrush(ramp[(ring * 2 + i % 2) % 6]);
      g.drawPath(leaf(len, len * 0.42));
      g.restore();
    }
  }
  for (int i = 0; i < 6; ++i) {  // the colour scale
    // Taken in reverse so that the warmest colour is at the top, beside the larger number.
    g.setBrush(ramp[5 - i]);
    g.drawRect(
        QRectF(screen.right() - 110, map.top() + i * map.height() / 6, 26, map.height() / 6));
  }
  g.setPen(kSilver);
  g.setFont(font(18, false));
  g.drawText(QRectF(screen.right() - 76, map.top(), 70, 24), Qt::AlignLeft, "0.85");
  g.drawText(QRectF(screen.right() - 76, map.bottom() - 24, 70, 24), Qt::AlignLeft, "0.20");
  // Below: a curve and a table.
  const QRectF chart(area.left() + 60, area.bottom() - 160, 250, 120);
  g.setPen(QPen(kSilver.darker(150), 2));
  g.drawLine(chart.bottomLeft(), chart.bottomRight());
  g.drawLine(chart.bottomLeft(), chart.topLeft());
  QPainterPath curve;
  // y grows downwards, so the curve starts 20 above the axis, rises steeply and flattens out near
  // the top of the chart.
  curve.moveTo(chart.left(), chart.bottom() - 20);
  curve.cubicTo(chart.left() + 60, chart.bottom() - 30, chart.left() + 90, chart.top() + 10,
                chart.right(), chart.top() + 14);
  g.setPen(QPen(kMidGreen, 4));
  // Qt fills a path even when it is open. Without this the curve would be filled with the brush
  // left over from the colour scale.
  g.setBrush(Qt::NoBrush);
  g.drawPath(curve);
  g.setPen(Qt::NoPen);
  // The first row is the green header; the others alternate between two grays. Rows are 30 apart
  // and 26 high, which leaves gaps of 4 as grid lines.
  for (int r = 0; r < 4; ++r) {
    g.setBrush(r == 0 ? kMidGreen : kSilver.darker(r % 2 ? 170 : 190));
    g.drawRect(QRectF(area.left() + 340, chart.top() + r * 30, 160, 26));
  }
}

// The trays: a tray of twenty pots seen from above.
void draw_tray(QPainter& g, QRectF area) {
  const QRectF tray(area.left() + 50, area.top() + 120, area.width() - 100, area.height() - 240);
  g.setPen(QPen(kSilver.darker(170), 4));
  g.setBrush(QColor("#1d1e1f"));
  g.drawRoundedRect(tray, 16, 16);
  // The caption below and the catalogue text both say twenty, so 4 * 5 has to stay in step with
  // them.
  const int cols = 4;
  const int rows = 5;
  const double cw = tray.width() / cols;
  const double rh = tray.height() / rows;
  for (int r = 0; r < rows; ++r) {
    for (int col = 0; col < cols; ++col) {
      const QPointF c(tray.left() + cw * (col + 0.5), tray.top() + rh * (r + 0.5));
      g.setPen(Qt::NoPen);
      g.setBrush(QColor("#4a3b30"));
      // Cells are wider than high (115 x 84 on the catalogue panel), so the pots come out as
      // ellipses.
      g.drawEllipse(c, cw * 0.42, rh * 0.42);
      // Size and leaf count vary with (r + col) % 3 so that the plants don't look alike, yet each
      // run draws the same tray. The largest radius is 84 * 0.32 = 26.9, inside the pot's smaller
      // radius of 35.3.
      draw_rosette(g, c, std::min(cw, rh) * (0.26 + 0.03 * ((r + col) % 3)), 5 + (r + col) % 3,
                   37.0 * (r * cols + col));
    }
  }
  g.setPen(kSilver);
  g.setFont(font(20, false));
  g.drawText(QRectF(tray.left(), tray.bottom() + 30, tray.width(), 40), Qt::AlignCenter,
             "20 plants, one capture");
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin when it is
  // constructed. With "offscreen" the tool runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // QDir does not create the folder. If it is missing, each save fails and the program returns 1.
  const QDir out(argc > 1 ? argv[1] : "resources");
  // Collected with &=, which still calls save after an earlier failure, so one bad picture does
  // not hold up the rest.
  bool ok = true;

  {  // program icon
    QImage img(128, 128, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before anything is drawn on it.
    img.fill(Qt::transparent);
    QPainter g(&img);
    g.setRenderHint(QPainter::Antialiasing);
    draw_mark(g, QRectF(4, 4, 120, 120));
    // The painter is ended before the image is saved, so that no drawing is still pending on it.
    g.end();
    ok &= save(img, out.filePath("verdExa_Logo_v2.ico"), "ICO");
  }
  {  // maker logo: white, no background
    QImage img(420, 96, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter g(&img);
    g.setRenderHint(QPainter::Antialiasing);
    // 200 degrees points the leaf up and slightly right: from (48, 86) with length 74 the tip
    // lands near (73, 17).
    draw_leaf(g, QPointF(48, 86), 200, 74, 30, QColor(255, 255, 255, 235),
              QColor(255, 255, 255, 90));
    g.setPen(Qt::white);
    g.setFont(font(54, true));
    g.drawText(QRectF(96, 0, 324, 96), Qt::AlignVCenter | Qt::AlignLeft, "BRENLOW");
    g.end();
    ok &= save(img, out.filePath("brenlow_logo_white_noBackground.png"), "PNG");
  }
  {  // splash
    QImage img = canvas(960, 600, QColor("#303233"), kDarkGray.darker(115));
    QPainter g(&img);
    g.setRenderHint(QPainter::Antialiasing);
    QRadialGradient glow(QPointF(300, 300), 260);
    glow.setColorAt(0, QColor(132, 173, 140, 70));
    glow.setColorAt(1, QColor(132, 173, 140, 0));
    // The glow fades to full transparency at 260 from the rosette's centre, so filling the whole
    // picture leaves the background beyond that unchanged.
    g.fillRect(img.rect(), glow);
    draw_rosette(g, QPointF(300, 300), 190, 7, 12);
    g.setPen(kLightGreen);
    g.setFont(font(84, true));
    g.drawText(QRectF(540, 170, 400, 110), Qt::AlignLeft | Qt::AlignVCenter, "Verdexa");
    g.setPen(kSilver);
    g.setFont(font(24, false));
    g.drawText(QRectF(544, 280, 400, 80), Qt::AlignLeft | Qt::TextWordWrap,
               "Plant phenotyping\nimage analysis");
    g.setPen(kMidGreen);
    g.setFont(font(18, false));
    g.drawText(QRectF(544, 380, 400, 30), Qt::AlignLeft, "by Brenlow");
    g.end();
    // JPEG stores no transparency, so the image is converted to a format without it first.
    ok &= save(img.convertToFormat(QImage::Format_RGB32), out.filePath("verdExa_Logo_by_bren.jpeg"),
               "JPEG", 92);
  }
  {  // welcome picture
    QImage img = canvas(1000, 620, QColor("#2c2e2f"), kDarkGray);
    QPainter g(&img);
    g.setRenderHint(QPainter::Antialiasing);
    draw_rosette(g, QPointF(830, 170), 120, 7, 5);
    draw_rosette(g, QPointF(900, 470), 70, 6, 20);
    g.setPen(kLightGreen);
    g.setFont(font(52, true));
    g.drawText(QRectF(60, 60, 700, 80), Qt::AlignLeft | Qt::AlignVCenter, "Welcome to Verdexa");
    g.setPen(kSilver);
    g.setFont(font(22, false));
    g.drawText(QRectF(62, 140, 700, 40), Qt::AlignLeft,
               "From plant captures to results, step by step.");
    const char* steps[] = {
        "Load a capture or a colour photograph", "Build the plant mask from mask operations",
        "Compute parameters: Fv/Fm, quenching, indices", "Save images, tables and the workflow"};
    for (int i = 0; i < 4; ++i) {
      const double y = 230 + i * 82;
      g.setPen(Qt::NoPen);
      g.setBrush(kDarkGreen);
      g.drawEllipse(QPointF(88, y + 22), 24, 24);
      g.setPen(kLightGreen);
      g.setFont(font(24, true));
      // This box is exactly the circle's bounding square: centre (88, y + 22) and radius 24 give
      // (64, y - 2) and a side of 48. Move both together to keep the number centred.
      g.drawText(QRectF(64, y - 2, 48, 48), Qt::AlignCenter, QString::number(i + 1));
      g.setPen(kSilver);
      g.setFont(font(23, false));
      g.drawText(QRectF(132, y, 600, 44), Qt::AlignLeft | Qt::AlignVCenter, steps[i]);
    }
    g.end();
    ok &= save(img.convertToFormat(QImage::Format_RGB32), out.filePath("welcome_screen_2.jpeg"),
               "JPEG", 92);
  }
  {  // drop-down arrow of the green choosers, drawn at twice its shown size
    QImage img(24, 14, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter g(&img);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    g.setBrush(kLightGreen);
    g.drawPolygon(QPolygonF({QPointF(1, 1), QPointF(23, 1), QPointF(12, 13)}));
    g.end();
    ok &= save(img, out.filePath("combo_arrow_down.png"), "PNG");
  }
  {  // frames of the progress animation (joined into a GIF by the script)
    const int frames = 24;
    for (int f = 0; f < frames; ++f) {
      QImage img(240, 240, QImage::Format_ARGB32_Premultiplied);
      img.fill(kDarkGray);
      QPainter g(&img);
      g.setRenderHint(QPainter::Antialiasing);
      // t runs from 0 to 23/24 and does not reach 1. A last frame at 1 would repeat the first and
      // make the loop stutter.
      const double t = static_cast<double>(f) / frames;
      const double pulse = 0.92 + 0.08 * std::sin(t * 2 * M_PI);
      g.setPen(QPen(kCharcoal, 10));
      g.drawEllipse(QPointF(120, 120), 100, 100);
      g.setPen(QPen(kMidGreen, 10, Qt::SolidLine, Qt::RoundCap));
      // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The 100 degree
      // arc starts at the top in frame 0, and the negative signs make it run clockwise: at t =
      // 0.25 it starts at three o'clock.
      g.drawArc(QRectF(20, 20, 200, 200), static_cast<int>(-t * 360 * 16 + 90 * 16), -100 * 16);
      // Over the loop the plant turns by 60 degrees, one step of its six leaves, so the end meets
      // the start without a jump. Another leaf count needs 360 / leaves here.
      draw_rosette(g, QPointF(120, 120), 70 * pulse, 6, t * 60);
      g.end();
      // The frame number is padded to two digits, so sorting by name keeps 02 before 10 and the
      // frames in order.
      ok &= save(img.convertToFormat(QImage::Format_RGB32),
                 out.filePath(QString("progress_frame_%1.png").arg(f, 2, 10, QChar('0'))), "PNG");
    }
  }
  {  // pages of the product catalogue, shown in name order
    const struct {
      const char* file;
      QString title, subtitle;
      QStringList lines;
      std::function<void(QPainter&, QRectF)> drawing;
    } pages[] = {
        {"Product1_imaging_cabinet.png",
         "Imaging Cabinet",
         "Chlorophyll fluorescence and multispectral imaging of whole plants",
         {"Dark-adapted and light-adapted induction, PAM protocols",
          "Colour, spectral reflectance and fluorescent proteins",
          "Even light from panels on both sides"},
         draw_cabinet},
        {"Product2_verdexa_software.png",
         "Verdexa Software",
         "From raw frames to parameter maps and tables",
         {"Plant masks from a chain of mask operations", "Fv/Fm, quenching, spectral indices",
          "Batch runs of one workflow over many captures"},
         draw_screen},
        {"Product3_plant_trays.png",
         "Plant Trays",
         "Standard trays for rosette plants and seedlings",
         {"Twenty pots per tray, imaged together", "Regions of interest found per plant",
          "One results table per region"},
         draw_tray},
    };
    for (const auto& p : pages) {
      const QImage img = catalogue_page(p.title, p.subtitle, p.lines, p.drawing);
      ok &= save(img.convertToFormat(QImage::Format_RGB32), out.filePath(p.file), "PNG");
    }
  }
  // The exit code tells a calling script that at least one picture was not written, even though
  // the others may be there.
  return ok ? 0 : 1;
}
