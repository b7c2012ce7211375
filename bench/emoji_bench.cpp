// The emoji picker's grid: one full rebuild over the whole Unicode catalogue (the system's
// emoji-test.txt, as the dev server serves it) with "All", an empty search and a few custom
// emoji, on the real popup. The cells it throws away are freed inside the timing.
#include "app/app.h"
#include "core/state.h"
#include "devserver.h"
#include "ds_internal.h"
#include "emoji/emoji.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

static void BM_EmojiGridRebuild_AllCatalogue(benchmark::State &state) {
  app_state_reset();
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  ui_init_classes();
  app_build_window();
  A.signed_in = 1;
  app_show_login(false);
  g_uni_loaded = true;
  const QByteArray json = ds_emoji_catalog_json(DsOptions().emoji_source);
  app_emoji_catalog_reply(200, QJsonDocument::fromJson(json).object());
  QJsonArray custom;
  for (int i = 0; i < 12; i++)
    custom.append(QJsonObject{{"name", QString("custom_%1").arg(i)}, {"url", ""}});
  app_emoji_set(custom);
  app_emoji_toggle_picker();

  for (auto _ : state) {
    app_emoji_filter();
    pl_collect();
  }
  state.counters["entries"] = (double)g_nuni;
  state.counters["elements"] = (double)ui_scroll_doc(g_pop_sv)->children.size();

  delete g_pop;
  g_pop = nullptr;
  g_pop_sv = g_pop_search = g_pop_cat = nullptr;
  delete static_cast<PLWindow *>(A.window);
  app_state_reset();
  pl_collect();
}
BENCHMARK(BM_EmojiGridRebuild_AllCatalogue)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
