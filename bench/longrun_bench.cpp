// A long session: the open channel has already received 50,000 live messages; each new
// one is applied by the event handler, the transcript brought up to date, the event-loop
// turn finished (merged redraws, old rows freed) and the main screen painted. The goal is
// one frame (16 ms) per message however long the session has run. Frames are parsed on the
// network thread and are not part of this.
#include "app/app.h"
#include "core/json.h"
#include "core/state.h"
#include "devserver.h"
#include "net/http.h"
#include "net/ws.h"
#include "platform/view.h"
#include "platform/window.h"
#include "session/session.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <ctime>

static QJsonObject live_message(int i) {
  const char *names[] = {"Alice", "Bob", "Carol"};
  int u = i % 3;
  return QJsonObject{
      {"type", "message_created"},
      {"message",
       QJsonObject{{"id", 100000 + i},
                   {"channel_id", 5},
                   {"user_id", u + 1},
                   {"display_name", names[u]},
                   {"content", QString("Message number %1, with a little text to wrap").arg(i)},
                   {"created_at", QString("2026-12-16T10:%1:00Z").arg(i % 60, 2, 10, QChar('0'))}}}};
}

static void BM_LiveMessageAfter50k(benchmark::State &state) {
  delete A.window;
  app_state_reset();
  ui_init_classes();
  app_build_window();
  A.signed_in = 1;
  A.cur_server_id = 1;
  A.cur_channel_id = 5;
  A.cur_dm_peer_id = -1;
  A.me = QJsonObject{{"id", 1}, {"display_name", "Alice"}};
  app_show_login(false);
  A.window->show();
  QCoreApplication::processEvents();
  PLWindow *win = static_cast<PLWindow *>(A.window);
  QImage img(win->content()->size(), QImage::Format_ARGB32_Premultiplied);

  const int history = 50000;
  for (int i = 0; i < history; i++) {
    app_on_event(live_message(i));
    if (i % 50 == 49) QCoreApplication::processEvents();
  }
  const qint64 last_id = 100000 + history - 1;
  for (int k = 0; k < 10000 && jint(A.messages.last(), "id", 0) != last_id; k++)
    QCoreApplication::processEvents();
  if (jint(A.messages.last(), "id", 0) != last_id) {
    state.SkipWithError("the 50,000 messages were not applied");
    return;
  }
  QCoreApplication::processEvents();

  int i = history;
  for (auto _ : state) {
    app_on_event(live_message(i++));
    QCoreApplication::processEvents();  // the turn ends: merged redraws, freed rows
    QPainter p(&img);
    win->content()->render(&p);
  }
  state.counters["kept"] = (double)A.messages.size();
  state.counters["elements"] = (double)pl_live_count();
  A.signed_in = 0;
  A.messages = QJsonArray();
}
BENCHMARK(BM_LiveMessageAfter50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A storm: 1,000 messages for the open channel within one second, sent by the dev server
// from its own thread over a real link, parsed on the network thread and applied by the
// window's event loop. A 5 ms timer on the main thread records the most processor time the
// main thread spent between two of its ticks (the window's longest stall from its own
// work; the goal is one frame, 16 ms) and the longest wall-clock gap (which adds the time
// the thread waited for a core on a loaded machine).
static qint64 storm_thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (qint64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void BM_StormOf1000InOneSecond(benchmark::State &state) {
  DsOptions o;
  o.seed_demo = false;
  DevServer *ds = ds_start(o);
  if (!ds) {
    state.SkipWithError("no dev server");
    return;
  }
  int64_t fay = ds_add_user(ds, "fay", "pw-fay", "Fay");
  int64_t gus = ds_add_user(ds, "gus", "pw-gus", "Gus");
  int64_t server = ds_add_server(ds, "Storm", fay);
  ds_add_member(ds, server, gus);
  int64_t channel = ds_add_channel(ds, server, "busy");

  delete A.window;
  app_state_reset();
  ui_init_classes();
  app_build_window();
  app_show_login(false);
  A.window->show();
  net_set_base(ds_base_url(ds));
  net_set_token(ds_token_for(ds, "fay"));
  A.signed_in = 1;
  app_refresh();
  net_ws_open(app_on_event, app_on_link_state);
  QElapsedTimer wait;
  wait.start();
  while ((A.cur_channel_id != channel || ds_link_count(ds, fay) != 1) && wait.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (A.cur_channel_id != channel) {
    state.SkipWithError("not signed in");
    ds_stop(ds);
    return;
  }

  qint64 worst_cpu_us = 0, worst_wall_ms = 0;
  for (auto _ : state) {
    const int64_t id_before = A.messages.isEmpty() ? 0 : jint(A.messages.last(), "id", 0);
    ds_flood(ds, channel, gus, 1000, 1000);
    QTimer tick;
    tick.setInterval(5);
    tick.setTimerType(Qt::PreciseTimer);
    QElapsedTimer clock;
    qint64 last = 0, last_cpu = storm_thread_cpu_us();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      qint64 now = clock.elapsed(), cpu = storm_thread_cpu_us();
      worst_wall_ms = std::max(worst_wall_ms, now - last);
      worst_cpu_us = std::max(worst_cpu_us, cpu - last_cpu);
      last = now;
      last_cpu = cpu;
    });
    clock.start();
    tick.start();
    auto done = [id_before] {
      return !A.messages.isEmpty() && jstr(A.messages.last(), "content") == "flood 999" &&
             jint(A.messages.last(), "id", 0) > id_before;
    };
    wait.restart();
    // Blocks between events as the application's loop does (with a time limit Qt would
    // poll instead, and the polling would count as the window's own work); the meter's
    // ticks wake it.
    while (!done() && wait.elapsed() < 30000)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 settle = clock.elapsed() + 100;  // the last merged redraw and paint
    while (clock.elapsed() < settle) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!done()) state.SkipWithError("the storm was not shown");
  }
  state.counters["stall_busy_ms"] = worst_cpu_us / 1000.0;
  state.counters["stall_wall_ms"] = (double)worst_wall_ms;
  state.counters["kept"] = (double)A.messages.size();
  A.signed_in = 0;
  net_ws_close();
  A.messages = QJsonArray();
  ds_stop(ds);
}
BENCHMARK(BM_StormOf1000InOneSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
