// The shortcode scanner on hostile text: a message made of colons and near-shortcodes
// against a long custom emoji list. Its cost grows with the text, not with the list.
#include "emoji/emoji.h"

#include <QJsonArray>
#include <QJsonObject>
#include <benchmark/benchmark.h>

static void BM_ScanHostileText(benchmark::State &state) {
  QJsonArray list;
  for (int i = 0; i < (int)state.range(1); ++i)
    list.append(QJsonObject{{"name", QString("emoji_%1").arg(i)}, {"url", "/e.png"}});
  app_emoji_set(list);
  QByteArray text;
  while (text.size() < state.range(0)) text += ":emoji_x:emoji_1:::a:abcdefghijklmnopqrstuvwxyz012345";
  int64_t out[64];
  int only = 0;
  for (auto _ : state) benchmark::DoNotOptimize(app_emoji_scan(text.constData(), out, 64, &only));
  state.SetBytesProcessed(state.iterations() * text.size());
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
}
BENCHMARK(BM_ScanHostileText)->Args({4000, 100})->Args({4000, 5000})->Args({100000, 5000});
