// Parsing and null-stripping a large bootstrap reply, and the lookups over it.
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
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

// The shipped parser (net_parse_reply).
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

// The same text in one parse (0: the path of replies under 512 KB) and in parts on one thread
// per core (1), in real time: the parts' other threads are not this thread's CPU.
static void BM_BootstrapParseInParts(benchmark::State &state) {
  QByteArray body = big_bootstrap();
  const qsizetype bytes = g_json_parts_bytes;
  g_json_parts_bytes = state.range(0) ? 0 : bytes;
  const int threads = g_json_parts_threads;
  g_json_parts_threads = state.range(0) ? 0 : 1;
  for (auto _ : state) {
    QJsonValue tree = net_parse_reply(body);
    benchmark::DoNotOptimize(tree);
  }
  g_json_parts_bytes = bytes;
  g_json_parts_threads = threads;
}
BENCHMARK(BM_BootstrapParseInParts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// [SECTION] Candidates measured against the shipped parser

// The old definition: Qt parses, then a second pass rebuilds every container without nulls.
static QJsonValue ref_parse(const QByteArray &body) { return json_parse_then_strip(body); }

// (a) Qt parses, then a copy-on-write strip: containers without a null under them are
// returned as they are, the others copied once and nulls removed from the copy.
// v with nulls dropped; *changed: something was dropped under v.
static QJsonValue cow_strip(const QJsonValue &v, bool *changed) {
  *changed = false;
  if (v.isObject()) {
    const QJsonObject in = v.toObject();
    QJsonObject out;
    bool copied = false;
    int gone = 0, i = 0;
    for (auto it = in.constBegin(); it != in.constEnd(); ++it, ++i) {
      QJsonValue e = it.value();
      bool ch = false;
      QJsonValue s = e.isNull() ? QJsonValue(QJsonValue::Undefined)
                   : (e.isObject() || e.isArray()) ? cow_strip(e, &ch) : e;
      if (!e.isNull() && !ch) continue;
      if (!copied) { out = in; copied = true; }
      auto at = out.begin() + (i - gone);
      if (s.isUndefined()) { out.erase(at); gone++; }
      else *at = s;
    }
    if (!copied) return v;
    *changed = true;
    return out;
  }
  if (v.isArray()) {
    const QJsonArray in = v.toArray();
    QJsonArray out;
    bool copied = false;
    int gone = 0;
    for (qsizetype i = 0; i < in.size(); i++) {
      QJsonValue e = in.at(i);
      bool ch = false;
      QJsonValue s = e.isNull() ? QJsonValue(QJsonValue::Undefined)
                   : (e.isObject() || e.isArray()) ? cow_strip(e, &ch) : e;
      if (!e.isNull() && !ch) continue;
      if (!copied) { out = in; copied = true; }
      if (s.isUndefined()) { out.removeAt(i - gone); gone++; }
      else out.replace(i - gone, s);
    }
    if (!copied) return v;
    *changed = true;
    return out;
  }
  return v;
}
static QJsonValue cow_parse(const QByteArray &body) {
  if (body.isEmpty()) return QJsonValue(QJsonValue::Undefined);
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) return QJsonValue(QJsonValue::Undefined);
  bool ch;
  if (doc.isObject()) return cow_strip(doc.object(), &ch);
  if (doc.isArray()) return cow_strip(doc.array(), &ch);
  return QJsonValue(QJsonValue::Undefined);
}

// (c) A single-pass parser building the tree through QJsonObject::insert and
// QJsonArray::append, nulls never inserted. Valid input only and simple escapes: enough to
// measure what building the tree through the public API costs.
struct HP { const char *p, *end; bool bad; };
static void hp_ws(HP &h) { while (h.p < h.end && (*h.p == ' ' || *h.p == '\n' || *h.p == '\r' || *h.p == '\t')) h.p++; }
static QString hp_str(HP &h) {
  const char *s = ++h.p;
  while (h.p < h.end && *h.p != '"' && *h.p != '\\') h.p++;
  if (h.p < h.end && *h.p == '"') { QString r = QString::fromUtf8(s, h.p - s); h.p++; return r; }
  QByteArray buf(s, h.p - s);  // escapes: simple, enough for the bench
  while (h.p < h.end && *h.p != '"') {
    if (*h.p == '\\') { h.p++; char e = *h.p++; buf += e == 'n' ? '\n' : e == 't' ? '\t' : e; }
    else buf += *h.p++;
  }
  h.p++;
  return QString::fromUtf8(buf);
}
static QJsonValue hp_value(HP &h, int depth) {
  hp_ws(h);
  if (h.p >= h.end || depth > 1024) { h.bad = true; return {}; }
  char c = *h.p;
  if (c == '{') {
    h.p++;
    QJsonObject o;
    hp_ws(h);
    if (*h.p == '}') { h.p++; return o; }
    for (;;) {
      hp_ws(h);
      QString k = hp_str(h);
      hp_ws(h); h.p++;  // ':'
      QJsonValue v = hp_value(h, depth + 1);
      if (h.bad) return {};
      if (!v.isNull()) o.insert(k, v);
      hp_ws(h);
      if (*h.p == ',') { h.p++; continue; }
      h.p++;
      return o;
    }
  }
  if (c == '[') {
    h.p++;
    QJsonArray a;
    hp_ws(h);
    if (*h.p == ']') { h.p++; return a; }
    for (;;) {
      QJsonValue v = hp_value(h, depth + 1);
      if (h.bad) return {};
      if (!v.isNull()) a.append(v);
      hp_ws(h);
      if (*h.p == ',') { h.p++; continue; }
      h.p++;
      return a;
    }
  }
  if (c == '"') return hp_str(h);
  if (c == 't') { h.p += 4; return true; }
  if (c == 'f') { h.p += 5; return false; }
  if (c == 'n') { h.p += 4; return QJsonValue(QJsonValue::Null); }
  const char *s = h.p;
  bool isint = true;
  while (h.p < h.end && strchr("0123456789+-.eE", *h.p) && *h.p) { if (*h.p == '.' || *h.p == 'e' || *h.p == 'E') isint = false; h.p++; }
  if (isint) { qint64 v = 0; bool neg = *s == '-'; for (const char *q = s + neg; q < h.p; q++) v = v * 10 + (*q - '0'); return neg ? -v : v; }
  return strtod(s, nullptr);
}
static QJsonValue hand_parse(const QByteArray &body) {
  HP h{body.constData(), body.constData() + body.size(), false};
  QJsonValue v = hp_value(h, 0);
  return h.bad ? QJsonValue(QJsonValue::Undefined) : v;
}


template <QJsonValue (*Parse)(const QByteArray &)>
static void BM_BootstrapParse(benchmark::State &state) {
  QByteArray body = big_bootstrap();
  for (auto _ : state) {
    QJsonValue tree = Parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
// The floor: Qt's parse alone, nulls left in.
static QJsonValue qt_parse_only(const QByteArray &body) {
  return QJsonDocument::fromJson(body).object();
}
BENCHMARK(BM_BootstrapParse<qt_parse_only>)->Name("BM_BootstrapParse/QtFromJsonOnly")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootstrapParse<ref_parse>)->Name("BM_BootstrapParse/OldParseThenStrip")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootstrapParse<cow_parse>)->Name("BM_BootstrapParse/ParseThenCowStrip")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootstrapParse<hand_parse>)->Name("BM_BootstrapParse/PublicApiBuilder")
    ->Unit(benchmark::kMillisecond);
// (b), the shipped one, in two parts: the text pass alone, and Qt's parse of its output.
static void BM_BootstrapTextPass(benchmark::State &state) {
  QByteArray body = big_bootstrap();
  for (auto _ : state) {
    QByteArray text;
    benchmark::DoNotOptimize(json_text_drop_nulls(body, &text));
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_BootstrapTextPass)->Unit(benchmark::kMillisecond);
static void BM_BootstrapFromJsonOfPassedText(benchmark::State &state) {
  QByteArray body = big_bootstrap(), text;
  json_text_drop_nulls(body, &text);
  for (auto _ : state) {
    QJsonValue tree = QJsonDocument::fromJson(text).object();
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * body.size());  // per byte of the reply
}
BENCHMARK(BM_BootstrapFromJsonOfPassedText)->Unit(benchmark::kMillisecond);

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
