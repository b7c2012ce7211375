// Single-line labels and button titles are drawn from a cache of cut and shaped lines
// (paint.cpp); what reaches the pixels must be what QPainter::drawText draws for the same
// rectangle, flags and elided text, on the first paint and on every later one.
#include "platform/view.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

struct LabelCase {
  const char *text;  // UTF-8
  double size;
  bool bold;
  uint8_t align;  // 0 left, 1 right, 2 centre
  bool button;    // titles are centred vertically, labels sit at the top
  PLRect frame;   // fractional origins and frames narrower or lower than the text included
};

const LabelCase CASES[] = {
    {"Send", 13, true, 2, true, {0, 0, 64, 34}},
    {"Send", 13, false, 2, true, {3.5, 2.25, 61, 33}},
    {"# channel-12", 14, false, 0, false, {10, 4, 200, 20}},
    {"OWNER - Keeping the lights on since forever", 11, false, 0, false, {0, 0, 140, 15}},
    {"User 40", 13, true, 0, false, {2.5, 1, 18, 16}},          // cut to an ellipsis
    {"2026-12-17 00:34", 11, false, 1, false, {0, 0, 120, 14}},
    {"Trailing space ", 12, false, 1, false, {0, 0, 150, 16}},
    {"  leading", 12, false, 2, false, {0, 0, 90, 16}},
    {"tab\there\nand a line", 12, false, 0, false, {0, 0, 200, 16}},
    {"Ünïcödé ñame", 14, true, 2, false, {1.75, 0, 96, 10}},     // lower than a line: clipped
    {"\xF0\x9F\x98\x80 smile", 13, false, 0, true, {0, 0, 80, 24}},
    {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D abc", 13, false, 0, false, {0, 0, 100, 18}},  // mixed
    {"", 13, false, 0, true, {0, 0, 40, 20}},
    {"W", 30, true, 2, true, {0, 0, 12, 12}},  // wider and taller than its box
};

constexpr int IMG_W = 240, IMG_H = 48;

QImage blank() {
  QImage img(IMG_W, IMG_H, QImage::Format_ARGB32_Premultiplied);
  img.fill(QColor(30, 31, 34));
  return img;
}

// What the label drew before the cache: drawText with the elided text.
QImage by_draw_text(const LabelCase &c) {
  QImage img = blank();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  QFont font = pl_font(c.size, c.bold);
  QRectF tr(c.frame.x + PL_TEXT_PAD, c.frame.y, c.frame.w - 2 * PL_TEXT_PAD, c.frame.h);
  p.setPen(QColor(0xdb, 0xde, 0xe1));
  p.setFont(font);
  Qt::Alignment ha = c.align == 2 ? Qt::AlignHCenter : c.align == 1 ? Qt::AlignRight : Qt::AlignLeft;
  QString text = QString::fromUtf8(c.text);
  p.drawText(tr, int(ha | (c.button ? Qt::AlignVCenter : Qt::AlignTop) | Qt::TextSingleLine),
             QFontMetricsF(font).elidedText(text, Qt::ElideRight, tr.width()));
  return img;
}

QImage by_element(const LabelCase &c) {
  PLView *v = pl_new(c.button ? PL_BUTTON : PL_LABEL, c.frame);
  v->text = QString::fromUtf8(c.text);
  v->font_size = c.size;
  v->align = c.align;
  v->text_rgb = 0xdbdee1;
  if (c.bold) v->flags |= PLF_BOLD;
  QImage img = blank();
  QPainter p(&img);
  pl_paint(&p, v, QRectF(0, 0, IMG_W, IMG_H));
  p.end();
  pl_destroy(v);
  return img;
}

}  // namespace

TEST(LabelPaint, CachedLinesDrawWhatDrawTextDraws) {
  for (const LabelCase &c : CASES) {
    const QImage want = by_draw_text(c);
    EXPECT_EQ(by_element(c), want) << c.text << " first paint";
    // A rebuilt panel: a new element with the same title meets the cached line.
    EXPECT_EQ(by_element(c), want) << c.text << " from the cache";
  }
}

TEST(LabelPaint, ChangedTextOrWidthIsCutAgain) {
  LabelCase c = {"A fairly long member name", 13, false, 0, false, {0, 0, 200, 16}};
  const QImage wide = by_element(c);
  EXPECT_EQ(wide, by_draw_text(c));
  c.frame.w = 60;
  const QImage narrow = by_element(c);
  EXPECT_EQ(narrow, by_draw_text(c));
  EXPECT_NE(narrow, wide);
  c.text = "Another name";
  EXPECT_EQ(by_element(c), by_draw_text(c));
}
