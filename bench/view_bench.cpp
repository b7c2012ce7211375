// The view layer's costs: making and clearing list rows, painting a panel's worth of
// elements, resizing a masked tree, measuring wrapped text.
#include "platform/host.h"
#include "platform/view.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <vector>

// One list row the way the panels make them: highlight, avatar (two elements), name,
// caption, row button. Six elements.
static void add_row(PLView *list, int i, double y) {
  PLView *hl = ui_view({4, y, 223, 32});
  ui_set_bg(hl, TH->raised_bg, 6);
  ui_add(list, hl);
  ui_add(list, ui_avatar(i % 3 ? "alice" : "bob", nullptr, 12, y + 4, 24));
  ui_add(list, ui_label("somebody with a name", false, TH->text, false, 13, {44, y + 6, 150, 18}));
  ui_add(list, ui_label("online", false, TH->muted_text, false, 10.5, {180, y + 8, 40, 14}));
  ui_add(list, ui_button(QString(), nullptr, "onDM:", i, TH->text, UI_NO_BG, 13,
                         {8, y, 215, 32}, 0));
}

// 1,000 mixed elements (labels, buttons, plain views, avatars) made into a list that a
// host shows, then cleared and freed.
static void BM_CreateAndClear1000(benchmark::State &state) {
  ui_init_classes();
  PLHost host;
  host.resize(231, 800);
  PLView *list = ui_flip_view({0, 0, 231, 800});
  ui_add(host.root(), list);
  for (auto _ : state) {
    for (int i = 0; i < 1000 / 6; i++) add_row(list, i, i * 34.0);
    ui_add(list, ui_divider({0, 0, 231, 1}));
    ui_add(list, ui_view({0, 0, 10, 10}));
    ui_add(list, ui_view({0, 0, 10, 10}));
    ui_add(list, ui_view({0, 0, 10, 10}));
    ui_clear(list);
    pl_collect();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CreateAndClear1000)->Unit(benchmark::kMicrosecond);

// A column of about 300 elements: rows with avatars and labels, and message blocks with
// wrapped text, painted into an image of the window's size.
static PLView *build_panel(double w, double h) {
  PLView *root = ui_view({0, 0, w, h});
  ui_set_bg(root, TH->content_bg, 0);
  PLView *list = ui_add(root, ui_flip_view({0, 0, 232, h}));
  for (int i = 0; i < 30; i++) add_row(list, i, 10 + i * 34.0);
  PLView *chat = ui_add(root, ui_flip_view({300, 0, w - 532, h}));
  for (int i = 0; i < 28; i++) {
    double y = 10 + i * 27.0;
    ui_add(chat, ui_avatar("carol", nullptr, 14, y, 22));
    ui_add(chat, ui_label("carol", true, TH->text, false, 13, {44, y, 100, 18}));
    PLView *msg = ui_label("A message that is long enough to wrap onto a second line at this "
                           "width, as most of them do.",
                           false, TH->text, true, 14, {44, y + 4, w - 620, 40});
    ui_add(chat, msg);
  }
  return root;
}

static size_t count(const PLView *v) {
  size_t n = 1;
  for (const PLView *c : v->children) n += count(c);
  return n;
}

static void BM_Paint300(benchmark::State &state) {
  ui_init_classes();
  PLView *root = build_panel(1180, 760);
  size_t n = count(root);
  QImage img(1180, 760, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&img);
    pl_paint(&p, root, QRectF(0, 0, 1180, 760));
  }
  state.counters["elements"] = (double)n;
  pl_destroy(root);
}
BENCHMARK(BM_Paint300)->Unit(benchmark::kMicrosecond);

// Sixty 36-point avatars with pictures (a screenful of members and messages), made again
// and painted each time, as a renderer's rebuild and the next paint do: the pictures are cut
// to the circle.
static void BM_PaintAvatarPictures(benchmark::State &state) {
  ui_init_classes();
  std::vector<QImage> pictures;
  for (int i = 0; i < 60; i++) {
    QImage pic(36, 36, QImage::Format_RGB32);
    pic.fill(QColor::fromHsv(i * 6, 200, 200));
    pictures.push_back(pic);
  }
  QImage img(1180, 760, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    PLView *root = ui_view({0, 0, 1180, 760});
    for (int i = 0; i < 60; i++) {
      PLView *a = ui_add(root, ui_avatar("carol", nullptr, 20 + (i % 6) * 50, 20 + (i / 6) * 50, 36));
      attach_image_rect(a, pictures[i], 36, 36);
    }
    QPainter p(&img);
    pl_paint(&p, root, QRectF(0, 0, 1180, 760));
    p.end();
    pl_destroy(root);
  }
}
BENCHMARK(BM_PaintAvatarPictures)->Unit(benchmark::kMicrosecond);

// The main screen's masked columns with a few hundred children, resized back and forth.
static void BM_ResizeMaskedTree(benchmark::State &state) {
  ui_init_classes();
  PLView *root = ui_view({0, 0, 1180, 760});
  const struct {
    PLRect frame;
    int mask;
  } COLUMNS[] = {{{0, 0, 68, 760}, 16},
                 {{68, 0, 232, 760}, 16},
                 {{300, 0, 648, 760}, 18},
                 {{948, 0, 232, 760}, 17}};
  for (const auto &c : COLUMNS) {
    PLView *col = ui_add(root, ui_view(c.frame));
    ui_set_mask(col, c.mask);
    for (int i = 0; i < 15; i++) {
      PLView *bar = ui_add(col, ui_view({0, 760 - 52.0 * (i + 1), c.frame.w, 52}));
      ui_set_mask(bar, 10);
      for (int k = 0; k < 4; k++) {
        PLView *b = ui_add(bar, ui_button("Mute", nullptr, "onMute:", 0, 0, 0, 12,
                                          {c.frame.w - 80.0 * (k + 1), 10, 70, 28}, 2));
        ui_set_mask(b, k ? 1 : 2);
      }
    }
  }
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    pl_set_frame(root, {0, 0, wide ? 1400.0 : 1180.0, wide ? 900.0 : 760.0});
  }
  state.counters["elements"] = (double)count(root);
  pl_destroy(root);
}
BENCHMARK(BM_ResizeMaskedTree)->Unit(benchmark::kMicrosecond);

// Wrapped-text height: a cache hit, and a first measurement (new width each time).
static void BM_WrapHeightCached(benchmark::State &state) {
  QString text = "A message that is long enough to wrap onto a second line, as most do.";
  for (auto _ : state) benchmark::DoNotOptimize(pl_wrap_height(text, 14, false, 300));
}
BENCHMARK(BM_WrapHeightCached);

static void BM_WrapHeightFirst(benchmark::State &state) {
  QString text = "A message that is long enough to wrap onto a second line, as most do.";
  double w = 100;
  for (auto _ : state) {
    w += 0.001;
    benchmark::DoNotOptimize(pl_wrap_height(text, 14, false, w));
  }
}
BENCHMARK(BM_WrapHeightFirst);
