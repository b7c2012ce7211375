// The main screen: building both screens, relaying out, painting and resizing the window.
#include "app/app.h"
#include "core/state.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

// The main window, built once for every benchmark of the process, signed in.
PLWindow *bench_window() {
  static PLWindow *win = [] {
    app_state_reset();
    ui_init_classes();
    app_build_window();
    A.signed_in = 1;
    app_show_login(false);
    A.window->show();
    QCoreApplication::processEvents();
    return static_cast<PLWindow *>(A.window);
  }();
  return win;
}

QWidget *bench_window_content(PLWindow *win) { return win->content(); }

static void BM_ApplyTheme(benchmark::State &state) {
  bench_window();
  for (auto _ : state) {
    app_apply_theme();
    QCoreApplication::processEvents();  // the old screens are freed after the event
  }
}
BENCHMARK(BM_ApplyTheme)->Unit(benchmark::kMicrosecond);

static void BM_Relayout(benchmark::State &state) {
  bench_window();
  int i = 0;
  for (auto _ : state) {
    A.voice_channel_id = (i++ & 1) ? 5 : 0;  // the voice bar comes and goes
    app_relayout();
  }
  A.voice_channel_id = 0;
}
BENCHMARK(BM_Relayout)->Unit(benchmark::kMicrosecond);

static void BM_PaintMainScreen(benchmark::State &state) {
  PLWindow *win = bench_window();
  QImage img(win->content()->size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&img);
    win->content()->render(&p);
  }
}
BENCHMARK(BM_PaintMainScreen)->Unit(benchmark::kMicrosecond);

static void BM_ResizeWindow(benchmark::State &state) {
  PLWindow *win = bench_window();
  int i = 0;
  for (auto _ : state) {
    win->content()->resize((i++ & 1) ? 1280 : 1180, 760);  // masks, relayout, renderers
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_ResizeWindow)->Unit(benchmark::kMicrosecond);
