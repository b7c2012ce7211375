// A long session: the open channel has already received 50,000 live messages; each new
// one is applied by the event handler, the transcript brought up to date, the event-loop
// turn finished (merged redraws, old rows freed) and the main screen painted. The goal is
// one frame (16 ms) per message however long the session has run. Frames are parsed on the
// network thread and are not part of this.
#include "core/json.h"
#include "core/state.h"
#include "platform/view.h"
#include "platform/window.h"
#include "session/session.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <benchmark/benchmark.h>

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
