// Parsing and null-stripping a large bootstrap reply, and the lookups over it.
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

// 2,000 users and 50 servers of 30 channels and 200 members each, with a null here and
// there as servers send them.
static QByteArray big_bootstrap() {
  QJsonArray users;
  for (int i = 1; i <= 2000; i++)
    users.append(QJsonObject{{"id", i}, {"display_name", QString("User %1").arg(i)},
                             {"avatar_url", i % 3 ? QJsonValue(QString("/avatars/%1.png").arg(i))
                                                  : QJsonValue()},
                             {"is_bot", i % 500 == 0}});
  QJsonArray servers;
  for (int s = 1; s <= 50; s++) {
    QJsonArray channels, members;
    for (int c = 0; c < 30; c++)
      channels.append(QJsonObject{{"id", s * 1000 + c}, {"name", QString("channel-%1").arg(c)},
                                  {"kind", c % 5 == 4 ? "VOICE" : "TEXT"},
                                  {"topic", c % 2 ? QJsonValue("A topic") : QJsonValue()}});
    for (int m = 0; m < 200; m++)
      members.append(QJsonObject{{"id", (s * 37 + m) % 2000 + 1},
                                 {"display_name", QString("User %1").arg(m)},
                                 {"role", m == 0 ? "OWNER" : "MEMBER"},
                                 {"status_text", QJsonValue()}, {"is_bot", false}});
    servers.append(QJsonObject{{"id", s}, {"name", QString("Server %1").arg(s)},
                               {"my_role", "MEMBER"}, {"channels", channels},
                               {"members", members}});
  }
  QJsonObject root{{"user", QJsonObject{{"id", 1}, {"display_name", "User 1"},
                                        {"theme", "green"}}},
                   {"servers", servers}, {"users", users}, {"is_site_owner", false},
                   {"voice_rooms", QJsonObject{}}, {"emojis", QJsonArray{}}};
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

static void BM_BootstrapParseAndStrip(benchmark::State &state) {
  QByteArray body = big_bootstrap();
  for (auto _ : state) {
    QJsonValue tree = net_parse_reply(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
  state.counters["bytes"] = body.size();
}
BENCHMARK(BM_BootstrapParseAndStrip)->Unit(benchmark::kMillisecond);

// One render's worth of lookups: every server, the last channel, 200 users and presence.
static void BM_BootstrapLookups(benchmark::State &state) {
  app_state_reset();
  A.snapshot = net_parse_reply(big_bootstrap());
  for (int i = 0; i < 300; i++) A.online_ids[A.online_count++] = i * 5;
  for (auto _ : state) {
    int found = 0;
    for (int s = 1; s <= 50; s++) found += !find_server(s).isUndefined();
    found += !find_channel(50 * 1000 + 29).isUndefined();
    for (int u = 1800; u < 2000; u++) found += !find_user(u).isUndefined() && is_online(u);
    benchmark::DoNotOptimize(found);
  }
  app_state_reset();
}
BENCHMARK(BM_BootstrapLookups)->Unit(benchmark::kMicrosecond);

// The first lookup after a new snapshot arrives builds the position index once.
static void BM_BootstrapFirstLookup(benchmark::State &state) {
  app_state_reset();
  QJsonValue snap = net_parse_reply(big_bootstrap());
  for (auto _ : state) {
    state.PauseTiming();
    QJsonObject fresh = snap.toObject();
    fresh.insert("is_site_owner", state.iterations() % 2 == 0);  // a new snapshot each time
    A.snapshot = fresh;
    state.ResumeTiming();
    benchmark::DoNotOptimize(find_user(1999));
  }
  app_state_reset();
}
BENCHMARK(BM_BootstrapFirstLookup)->Unit(benchmark::kMillisecond);
