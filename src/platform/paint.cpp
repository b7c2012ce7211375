// Fonts, text measurement and painting of element trees. Main thread only.
//
// Sizes are points as in AppKit, and a point is one device-independent pixel here: font
// sizes are converted from the screen's logical resolution. Labels inset their text by
// PL_TEXT_PAD on both sides (a text field cell's padding); single-line labels and button
// titles are cut at the tail with an ellipsis, multiline labels wrap at words.
#include "platform/view.h"
#include "platform/view_internal.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QTextLayout>
#include <cmath>
#include <deque>

// Caches an element gathers while it is painted; made on first need.
struct PLExtra {
  QTextLayout layout;  // multiline labels
  QString layout_text;
  double layout_w = -1, layout_size = 0, layout_h = 0;
  bool layout_bold = false;
  QImage scaled;  // image elements, at the device size last drawn
};

void pl_free_extra(PLView *v) {
  delete v->extra;
  v->extra = nullptr;
}

static PLExtra *extra(PLView *v) {
  if (!v->extra) v->extra = new PLExtra;
  return v->extra;
}

// ---------------------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------------------

struct FontEntry {
  double size;
  bool bold, emoji;
  QFont font;
  QFontMetricsF metrics;
};
// Main thread: one per (size, weight, emoji) used. A deque, so an entry never moves: the
// line cache below keys on its address.
static std::deque<FontEntry> g_fonts;

// Fonts pick a face per character, so an emoji whose base character the UI face also has
// (U+2764, keycaps, arrows) would come out as a monochrome text glyph; emoji elements
// therefore ask the colour emoji face first.
static const char EMOJI_FAMILY[] = "Noto Color Emoji";

static const FontEntry &font_entry(double size, bool bold, bool emoji = false) {
  for (const FontEntry &e : g_fonts)
    if (e.size == size && e.bold == bold && e.emoji == emoji) return e;
  QScreen *screen = QGuiApplication::primaryScreen();
  double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  QFont f = QGuiApplication::font();
  f.setPointSizeF(std::max(size, 1.0) * 72.0 / dpi);
  f.setBold(bold);
  if (emoji) {
    QStringList families = f.families();
    families.removeAll(EMOJI_FAMILY);
    families.prepend(EMOJI_FAMILY);
    f.setFamilies(families);
  }
  g_fonts.push_back({size, bold, emoji, f, QFontMetricsF(f)});
  return g_fonts.back();
}

QFont pl_font(double size, bool bold) { return font_entry(size, bold).font; }

static Qt::Alignment h_align(uint8_t align) {
  return align == 2 ? Qt::AlignHCenter : align == 1 ? Qt::AlignRight : Qt::AlignLeft;
}

// ---------------------------------------------------------------------------------------
// Measurement: one layout routine for measuring and drawing, so both agree
// ---------------------------------------------------------------------------------------

static double layout_text(QTextLayout *tl, const QString &text, const QFont &font,
                          double width, uint8_t align) {
  QString t = text;
  t.replace(QLatin1Char('\n'), QChar::LineSeparator);  // same length: indexes still match
  tl->clearLayout();
  tl->setText(t);
  tl->setFont(font);
  QTextOption opt(h_align(align));
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  tl->setTextOption(opt);
  tl->setCacheEnabled(true);
  double y = 0;
  tl->beginLayout();
  for (;;) {
    QTextLine line = tl->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(width, 0.0));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  tl->endLayout();
  if (y == 0) y = QFontMetricsF(font).height();  // an empty text still takes one line
  return y;
}

struct WrapKey {
  QString text;
  double size, width;
  bool bold;
  bool operator==(const WrapKey &o) const {
    return size == o.size && width == o.width && bold == o.bold && text == o.text;
  }
};
static size_t qHash(const WrapKey &k, size_t seed = 0) {
  return qHashMulti(seed, k.text, k.size, k.width, k.bold);
}
static QHash<WrapKey, double> g_wrap_cache;  // main thread
static const qsizetype WRAP_CACHE_MAX = 8192;

double pl_wrap_height(const QString &text, double size, bool bold, double width) {
  WrapKey key{text, size, width, bold};
  auto it = g_wrap_cache.constFind(key);
  if (it != g_wrap_cache.constEnd()) return *it;
  QTextLayout tl;
  double h = std::ceil(layout_text(&tl, text, font_entry(size, bold).font,
                                   width - 2 * PL_TEXT_PAD, 0));
  if (g_wrap_cache.size() >= WRAP_CACHE_MAX) g_wrap_cache.clear();
  g_wrap_cache.insert(key, h);
  return h;
}

// The label's layout for its current text and width, made again only when either changed.
static QTextLayout *label_layout(PLView *v) {
  PLExtra *x = extra(v);
  bool bold = v->flags & PLF_BOLD;
  if (x->layout_w != v->w || x->layout_size != v->font_size || x->layout_bold != bold ||
      x->layout_text != v->text) {
    x->layout_h = layout_text(&x->layout, v->text, font_entry(v->font_size, bold).font,
                              v->w - 2 * PL_TEXT_PAD, v->align);
    x->layout_w = v->w;
    x->layout_size = v->font_size;
    x->layout_bold = bold;
    x->layout_text = v->text;
  }
  return &x->layout;
}

int pl_char_at(PLView *label, double x, double y) {
  if (!label) return 0;
  QTextLayout *tl = label_layout(label);
  int n = tl->lineCount();
  if (n == 0 || y < 0) return 0;
  for (int i = 0; i < n; i++) {
    QTextLine line = tl->lineAt(i);
    if (y < line.y() + line.height() || i == n - 1)
      return line.xToCursor(x - PL_TEXT_PAD, QTextLine::CursorBetweenCharacters);
  }
  return (int)label->text.size();
}

// ---------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------

static QColor rgb(uint32_t c) { return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

// ---- Single-line labels and button titles --------------------------------------------
// Eliding and shaping a title is most of what painting one costs, and renderers rebuild
// their panels (new elements, same titles) on every change, so the cut and shaped line is
// kept here, keyed by what decides it: the text, the face and the width it is cut to. The
// line is drawn where QPainter::drawText(rect, flags | Qt::TextSingleLine) draws it.

struct LineKey {
  QString text;
  const FontEntry *face;  // g_fonts never moves an entry
  double width, dpi;
  int dir;  // the painter's layout direction, which drawText gives the line
  bool operator==(const LineKey &o) const {
    return face == o.face && width == o.width && dpi == o.dpi && dir == o.dir && text == o.text;
  }
};
static size_t qHash(const LineKey &k, size_t seed = 0) {
  return qHashMulti(seed, k.text, (quintptr)k.face, k.width, k.dpi, k.dir);
}
struct LineText {
  QTextLayout layout;  // one line, laid out as drawText lays it out
  double height = 0, natural_w = 0, advance = 0;
};
// Main thread. The lines go with the table when the process ends, as the faces they use do.
static struct LineCache : QHash<LineKey, LineText *> {
  ~LineCache() { qDeleteAll(*this); }
} g_lines;
static const qsizetype LINE_CACHE_MAX = 4096;

static void drop_line_cache() {
  qDeleteAll(g_lines);
  g_lines.clear();
}

// Right-to-left runs, a right-to-left painter and texts with several length variants are
// drawn by drawText itself: its bidi handling of mixed text differs from a layout's by a few
// pixels.
static bool line_text_ours(const QString &text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; i++) {
    const char32_t u = text.at(i).unicode();
    if (u == 0x9c || (u >= 0x0590 && u < 0x0900) || (u >= 0xFB1D && u < 0xFE00) ||
        (u >= 0xFE70 && u < 0xFF00) || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
        (u >= 0x2066 && u <= 0x2069))
      return false;
    if (QChar::isHighSurrogate(u) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      const char32_t cp = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      if ((cp >= 0x10800 && cp < 0x11000) || (cp >= 0x1E800 && cp < 0x1F000)) return false;
      i++;
    } else if (QChar::isSurrogate(u)) {
      return false;  // a lone half
    }
  }
  return true;
}

// The elided, shaped line for text cut to width, or null when only drawText draws it.
static const LineText *line_text(QPainter *p, const FontEntry &fe, const QString &text,
                                 double width) {
  const Qt::LayoutDirection dir = p->layoutDirection();
  if (dir == Qt::RightToLeft) return nullptr;
  QPaintDevice *dev = p->device();
  const double dpi = dev ? dev->logicalDpiY() : 0;
  LineKey key{text, &fe, width, dpi, (int)dir};
  auto it = g_lines.constFind(key);
  if (it != g_lines.constEnd()) return *it;
  if (!line_text_ours(text)) return nullptr;
  QString shown = fe.metrics.elidedText(text, Qt::ElideRight, width);
  for (QChar &c : shown)  // as drawText treats them on one line
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
      c = QLatin1Char(' ');
  auto *lt = new LineText;
  lt->layout.setText(shown);
  lt->layout.setFont(dev ? QFont(fe.font, dev) : fe.font);
  QTextOption opt(Qt::AlignLeft);
  opt.setTextDirection(dir);
  lt->layout.setTextOption(opt);
  lt->layout.setCacheEnabled(true);
  if (shown.isEmpty()) {
    lt->height = fe.metrics.height();
  } else {
    lt->layout.beginLayout();
    QTextLine line = lt->layout.createLine();
    line.setLineWidth(0x01000000);
    line.setPosition(QPointF(0, 0));
    lt->layout.endLayout();
    lt->height = line.ascent() + line.descent();  // not height(), which is rounded up
    lt->natural_w = line.naturalTextWidth();
    lt->advance = line.horizontalAdvance();
  }
  if (g_lines.size() >= LINE_CACHE_MAX) drop_line_cache();
  g_lines.insert(key, lt);
  return lt;
}

static void draw_line_text(QPainter *p, const LineText &lt, const QRectF &r, uint8_t align,
                           bool vcenter) {
  if (lt.layout.lineCount() == 0) return;  // nothing to print
  // drawText's offsets: the text's box aligned in r decides the clip, the line's advance
  // where it is drawn.
  const double yoff = vcenter ? (r.height() - lt.height) / 2 : 0;
  const double bx = align == 1 ? r.width() - lt.natural_w
                    : align == 2 ? (r.width() - lt.natural_w) / 2 : 0;
  const double xoff = align == 1 ? r.width() - lt.advance
                      : align == 2 ? (r.width() - lt.advance) / 2 : 0;
  const bool clip = !r.contains(QRectF(r.x() + bx, r.y() + yoff, lt.natural_w, lt.height));
  if (clip) {
    p->save();
    p->setClipRect(r, Qt::IntersectClip);
  }
  lt.layout.lineAt(0).draw(p, QPointF(r.x() + xoff, r.y() + yoff));
  if (clip) p->restore();
}

static void draw_label(QPainter *p, PLView *v, const QRectF &r) {
  const FontEntry &fe = font_entry(v->font_size, v->flags & PLF_BOLD,
                                   (v->flags & (PLF_EMOJI | PLF_MULTILINE)) == PLF_EMOJI);
  p->setPen(rgb(v->text_rgb));
  if (v->flags & PLF_MULTILINE) {
    QTextLayout *tl = label_layout(v);
    QList<QTextLayout::FormatRange> sel;
    if (v == pl_selection_view()) {
      int s, e;
      pl_selection_range(&s, &e);
      if (e > s) {
        QTextLayout::FormatRange fr;
        fr.start = s;
        fr.length = e - s;
        fr.format.setBackground(QGuiApplication::palette().brush(QPalette::Highlight));
        fr.format.setForeground(QGuiApplication::palette().brush(QPalette::HighlightedText));
        sel.append(fr);
      }
    }
    bool overflow = v->extra->layout_h > v->h;
    if (overflow) {
      p->save();
      p->setClipRect(r, Qt::IntersectClip);
    }
    p->setFont(fe.font);
    tl->draw(p, QPointF(r.x() + PL_TEXT_PAD, r.y()), sel);
    if (overflow) p->restore();
    return;
  }
  if (v->text.isEmpty()) return;
  QRectF tr = r.adjusted(PL_TEXT_PAD, 0, -PL_TEXT_PAD, 0);
  p->setFont(fe.font);
  const LineText *lt = line_text(p, fe, v->text, tr.width());
  Qt::Alignment va = v->kind == PL_BUTTON ? Qt::AlignVCenter : Qt::AlignTop;
  if (!lt) {  // what the cached line cannot draw as Qt would
    p->drawText(tr, int(h_align(v->align) | va | Qt::TextSingleLine),
                fe.metrics.elidedText(v->text, Qt::ElideRight, tr.width()));
    return;
  }
  draw_line_text(p, *lt, tr, v->align, va == Qt::AlignVCenter);
}

// The rounded outline of the masking element being painted (radius 0: none): its pictures
// are cut to it with antialiased edges, where a clip path would cut in steps.
struct RoundMask {
  QRectF rect;
  double radius = 0;
};
static RoundMask g_round;

// Small pictures (avatars) are cut once and kept, keyed by the picture and where the outline
// lies on it in its pixels, so a rebuilt panel's avatars cost a blit again (a fill through an
// image brush costs tens of microseconds each). Main thread; emptied when it passes its bytes.
struct CutKey {
  qint64 image;
  int w, h, mx, my, mw, mh, radius;  // pixels, the outline's in quarters
  bool operator==(const CutKey &) const = default;
};
static size_t qHash(const CutKey &k, size_t seed = 0) {
  return qHashMulti(seed, k.image, k.w, k.h, k.mx, k.my, k.mw, k.mh, k.radius);
}
static QHash<CutKey, QImage> g_cuts;
static qsizetype g_cuts_bytes;
static const qsizetype CUT_CACHE_BYTES = 4 * 1024 * 1024;
static const int CUT_CACHE_SIDE = 128;  // larger pictures are filled through a brush instead

// img cut to the outline, given in img's pixels: what lies outside it is cleared, its edge
// faded by coverage.
static QImage cut_to(const QImage &img, const QRectF &outline, double radius) {
  QImage cut = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainterPath outside;
  outside.setFillRule(Qt::OddEvenFill);
  outside.addRect(QRectF(0, 0, cut.width(), cut.height()));
  outside.addRoundedRect(outline, radius, radius);
  QPainter q(&cut);
  q.setRenderHint(QPainter::Antialiasing, true);
  q.setCompositionMode(QPainter::CompositionMode_Clear);
  q.fillPath(outside, Qt::black);
  return cut;
}

// Draws img into target, cut to g_round when there is one.
static void draw_cut_image(QPainter *p, const QImage &img, const QRectF &target) {
  if (g_round.radius <= 0) {
    p->drawImage(target, img);
    return;
  }
  const double sx = img.width() / target.width(), sy = img.height() / target.height();
  const QRectF m = g_round.rect;
  if (img.width() <= CUT_CACHE_SIDE && img.height() <= CUT_CACHE_SIDE) {
    const QRectF outline((m.x() - target.x()) * sx, (m.y() - target.y()) * sy, m.width() * sx,
                         m.height() * sy);
    const double radius = g_round.radius * sx;
    auto q = [](double d) { return (int)std::lround(d * 4); };
    CutKey key{img.cacheKey(), img.width(), img.height(), q(outline.x()), q(outline.y()),
               q(outline.width()), q(outline.height()), q(radius)};
    auto it = g_cuts.constFind(key);
    if (it == g_cuts.constEnd()) {
      QImage cut = cut_to(img, outline, radius);
      if (g_cuts_bytes + cut.sizeInBytes() > CUT_CACHE_BYTES) {
        g_cuts.clear();
        g_cuts_bytes = 0;
      }
      g_cuts_bytes += cut.sizeInBytes();
      it = g_cuts.insert(key, cut);
    }
    p->drawImage(target, *it);
    return;
  }
  QBrush brush(img);
  brush.setTransform(QTransform::fromTranslate(target.x(), target.y()).scale(1 / sx, 1 / sy));
  p->setPen(Qt::NoPen);
  p->setBrush(brush);
  QPainterPath round;
  round.addRoundedRect(m, g_round.radius, g_round.radius);
  if (!target.contains(m)) {
    QPainterPath box;
    box.addRect(target);
    round = box.intersected(round);
  }
  p->drawPath(round);
}

// Scaled proportionally, up or down, to fit; centred.
static void draw_image(QPainter *p, PLView *v, const QRectF &r) {
  if (v->image.isNull() || r.width() <= 0 || r.height() <= 0) return;
  double iw = v->image.width(), ih = v->image.height();
  double s = std::min(r.width() / iw, r.height() / ih);
  QRectF target(r.x() + (r.width() - iw * s) / 2, r.y() + (r.height() - ih * s) / 2, iw * s,
                ih * s);
  double dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
  QSize px(std::max(1, (int)std::lround(target.width() * dpr)),
           std::max(1, (int)std::lround(target.height() * dpr)));
  // Pictures arrive scaled to the pixels they are shown at (a pixel of rounding aside).
  if (std::abs(v->image.width() - px.width()) <= 1 && std::abs(v->image.height() - px.height()) <= 1) {
    draw_cut_image(p, v->image, target);
    return;
  }
  PLExtra *x = extra(v);
  if (x->scaled.size() != px)
    x->scaled = v->image.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  draw_cut_image(p, x->scaled, target);
}

static void paint_tree(QPainter *p, PLView *v, double ox, double oy, const QRectF &dirty);

// Background, content, children, then the border on top, as a layer draws them.
static void paint_contents(QPainter *p, PLView *v, double ox, double oy, const QRectF &dirty) {
  QRectF r(ox, oy, v->w, v->h);
  if (v->flags & PLF_HAS_BG) {
    if (v->radius > 0) {
      p->setPen(Qt::NoPen);
      p->setBrush(rgb(v->bg_rgb));
      p->drawRoundedRect(r, v->radius, v->radius);
    } else {
      p->fillRect(r, rgb(v->bg_rgb));
    }
  }
  switch (v->kind) {
    case PL_LABEL:
    case PL_BUTTON:
      draw_label(p, v, r);
      break;
    case PL_IMAGE:
      draw_image(p, v, r);
      break;
    default:  // plain elements draw nothing; native ones are real widgets
      break;
  }
  if (!v->children.empty()) {
    bool flipped = v->flags & PLF_FLIPPED;
    bool overflow = false;
    for (PLView *c : v->children)
      if (c->x < 0 || c->y < 0 || c->x + c->w > v->w || c->y + c->h > v->h) overflow = true;
    if (overflow) {
      p->save();
      p->setClipRect(r, Qt::IntersectClip);
    }
    QRectF clipped = overflow ? dirty.intersected(r) : dirty;
    for (PLView *c : v->children)
      paint_tree(p, c, ox + c->x, oy + (flipped ? c->y : v->h - c->y - c->h), clipped);
    if (overflow) p->restore();
  }
  if ((v->flags & PLF_HAS_BORDER) && v->border_w > 0) {
    double half = v->border_w / 2;
    p->setPen(QPen(rgb(v->border_rgb), v->border_w));
    p->setBrush(Qt::NoBrush);
    QRectF b = r.adjusted(half, half, -half, -half);
    double rad = std::max(v->radius - half, 0.0);
    if (rad > 0)
      p->drawRoundedRect(b, rad, rad);
    else
      p->drawRect(b);
  }
}

static void paint_tree(QPainter *p, PLView *v, double ox, double oy, const QRectF &dirty) {
  if (v->flags & PLF_HIDDEN) return;
  QRectF r(ox, oy, v->w, v->h);
  if (!r.intersects(dirty)) return;
  if (!(v->flags & PLF_MASKS)) {
    paint_contents(p, v, ox, oy, dirty);
    return;
  }
  // Content is cut at the element's bounds, and pictures also at its rounded corners (a
  // circle for avatars). A layer masked with a DestinationIn rounded rectangle never removed a
  // pixel (Qt's raster engine composes only where a shape covers) and cost a layer and a
  // thread-pool fill per avatar per paint; a clip path cuts without antialiasing.
  p->save();
  p->setClipRect(r, Qt::IntersectClip);
  const RoundMask outer = g_round;
  if (v->radius > 0) g_round = {r, v->radius};
  paint_contents(p, v, ox, oy, dirty);
  g_round = outer;
  p->restore();
}

void pl_paint(QPainter *p, PLView *v, const QRectF &dirty) {
  if (!p || !v) return;
  PLRect w = pl_window_rect(v);
  p->setRenderHint(QPainter::Antialiasing, true);
  p->setRenderHint(QPainter::SmoothPixmapTransform, true);
  paint_tree(p, v, w.x, w.y, dirty);
}
