// The local message store: a search over 100,000 stored messages (p95 of prefix queries
// of one to three words, Latin and Cyrillic), storing a 150-message history reply (the
// main thread's share and the store thread's whole), and resident memory with 100,000
// stored messages against an empty store. The files live in a temporary folder.
#include "store/store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <time.h>
#include <benchmark/benchmark.h>
#include <vector>

// The benchmarks fill a local message store with messages made from this word list and time
// searches, history writes and memory use. The generators have fixed seeds, so each run draws the
// same words and queries. fill_big_store writes the shared store "big" once per process, and each
// benchmark calls it before measuring that store. Writes are waited for with store_settle, while
// search results come back through a callback that is waited for by running the event loop. Times
// are collected per iteration, sorted, and reported as percentile counters next to the benchmark's
// own time.
static const char *const WORDS[] = {
    "deploy",   "deployment", "release",  "server",   "client",   "window",  "message",
    "search",   "prefix",     "database", "thread",   "network",  "packet",  "voice",
    "channel",  "review",     "merge",    "branch",   "commit",   "rollback", "meeting",
    "tomorrow", "yesterday",  "coffee",   "lunch",    "ticket",   "urgent",  "café",
    "naïve",    "résumé",     "привет",   "сервер",   "релиз",    "завтра",  "встреча",
    "ошибка",   "γειά",       "λάθος",    "日本語",   "テスト",   "build",   "crash",
    "fix",      "patch",      "upgrade",  "config",   "token",    "login",   "logout"};
static const int WORD_COUNT = sizeof WORDS / sizeof *WORDS;

// The first call creates the folder and points XDG_DATA_HOME at it, so it has to come before the
// first store_open for the store's files to land there. Later calls return the same folder.
static QTemporaryDir *bench_home() {
  static QTemporaryDir *dir = [] {
    auto *d = new QTemporaryDir(QDir::tempPath() + "/parlane-bench-XXXXXX");
    qputenv("XDG_DATA_HOME", d->path().toUtf8());
    return d;
  }();
  return dir;
}

// Only the text depends on the generator: bounded(14) gives 0 to 13, so a message has 4 to 17
// words. The sender follows from the id: id 85 gives user_id 6, "User 5" and /avatars/5.png.
static QJsonObject fake_message(int64_t id, int64_t channel, QRandomGenerator *gen) {
  QStringList words;
  const int n = 4 + (int)gen->bounded(14);
  for (int i = 0; i < n; i++) words.append(QString::fromUtf8(WORDS[gen->bounded(WORD_COUNT)]));
  return QJsonObject{{"id", qint64(id)},
                     {"channel_id", qint64(channel)},
                     {"user_id", qint64(1 + id % 40)},
                     {"display_name", QString("User %1").arg(id % 40)},
                     {"avatar_url", QString("/avatars/%1.png").arg(id % 40)},
                     {"content", words.join(' ')},
                     {"created_at", "2026-01-02T03:04:05.123456Z"}};
}

// CPU time of the calling thread only, so time spent blocked or waiting for another thread does
// not count. 2 s and 500,000,000 ns give 2500.
static double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Takes the number from the VmRSS line of Linux's process status, which is in kB. Gives 0 when the
// file can't be opened or has no such line.
static long rss_kb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

// The 100,000-message store, written once per run (150-message history replies over 40
// channels, as the client writes them).
static void fill_big_store() {
  static bool done = false;
  if (done) return;
  // Later calls return before store_open, so they leave whichever store is open as it is.
  done = true;
  bench_home();
  store_open("http://bench.invalid", "big");
  QRandomGenerator gen(7);
  // Batches start at 1, 151, 301 and so on; the last starts at 99,901 and is cut to 100 messages
  // by the inner loop's second condition.
  for (int64_t first = 1; first <= 100000; first += 150) {
    QJsonArray reply;
    for (int64_t id = first; id < first + 150 && id <= 100000; id++)
      reply.append(fake_message(id, 1 + (id / 150) % 40, &gen));
    store_put_history(1 + (first / 150) % 40, reply);
  }
  // Waits for the queued writes, so that none of the filling runs inside a caller's measurements.
  store_settle();
}

static void BM_StoreSearch100k(benchmark::State &state) {
  fill_big_store();
  QRandomGenerator gen(11);
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    QStringList words;
    const int n = 1 + (int)gen.bounded(3);
    for (int i = 0; i < n; i++) {
      QString w = QString::fromUtf8(WORDS[gen.bounded(WORD_COUNT)]);
      // Cuts up to three characters off the end but keeps at least two, which makes a prefix:
      // "deploy" less three is "dep", and "fix" less two stops at "fi".
      words.append(w.left(std::max<qsizetype>(2, w.size() - (qsizetype)gen.bounded(4))));
    }
    bool got = false;
    const int64_t cpu0 = store_thread_cpu_ns();
    QElapsedTimer t;
    t.start();
    // The callback writes to a local by reference, so the loop below must not end before it has
    // run.
    store_search(words.join(' '), 100, [&](const QList<StoreHit> &) { got = true; });
    while (!got) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ms.push_back(t.nsecsElapsed() / 1e6);
    cpu.push_back((store_thread_cpu_ns() - cpu0) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With the 400 iterations set below this is element 380 of the sorted times, leaving 19 slower
    // ones above it.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["cpu_p95_ms"] = cpu[std::min(cpu.size() - 1, cpu.size() * 95 / 100)];
  }
}
BENCHMARK(BM_StoreSearch100k)->Iterations(400)->Unit(benchmark::kMillisecond);

// One history reply of 150 new messages (into a store of 100,000): the main thread's call,
// then everything up to the store's thread having committed it.
static void BM_StoreHistoryReply(benchmark::State &state) {
  fill_big_store();
  QRandomGenerator gen(13);
  // Starts above the 100,000 filled ids and only counts up, so no message of this run replaces a
  // stored one.
  int64_t next = 1000000;
  std::vector<double> main_ms, main_cpu, whole_ms, store_cpu;
  for (auto _ : state) {
    QJsonArray reply;
    for (int i = 0; i < 150; i++) reply.append(fake_message(next++, 99, &gen));
    // The starting values are read after the reply is built, so the counters leave out the cost of
    // building it.
    const int64_t cpu0 = store_thread_cpu_ns();
    const double main0 = thread_cpu_ms();
    QElapsedTimer t;
    t.start();
    store_put_history(99, reply);
    // Read before store_settle, which would add the store thread's work to the main thread's
    // share.
    const qint64 main_ns = t.nsecsElapsed();
    main_cpu.push_back(thread_cpu_ms() - main0);
    store_settle();
    main_ms.push_back(main_ns / 1e6);
    whole_ms.push_back(t.nsecsElapsed() / 1e6);
    store_cpu.push_back((store_thread_cpu_ns() - cpu0) / 1e6);
  }
  for (auto *v : {&main_ms, &main_cpu, &whole_ms, &store_cpu}) std::sort(v->begin(), v->end());
  state.counters["main_p95_ms"] = main_ms[main_ms.size() * 95 / 100];
  state.counters["main_cpu_p95_ms"] = main_cpu[main_cpu.size() * 95 / 100];
  state.counters["store_p50_ms"] = whole_ms[whole_ms.size() / 2];
  state.counters["store_p95_ms"] = whole_ms[whole_ms.size() * 95 / 100];
  state.counters["store_cpu_p95_ms"] = store_cpu[store_cpu.size() * 95 / 100];
}
BENCHMARK(BM_StoreHistoryReply)->Iterations(200)->Unit(benchmark::kMillisecond);

// Resident memory: an empty store open and used, then the 100,000-message one open, searched
// and read from, in the same process (the difference is what the store's size costs).
static void BM_StoreMemory100k(benchmark::State &state) {
  bench_home();
  for (auto _ : state) {
    // The empty store must be measured before the big one is opened, because the baseline is
    // subtracted from the later reading.
    store_open("http://bench.invalid", "empty");
    bool got = false;
    store_search("deplo", 100, [&](const QList<StoreHit> &) { got = true; });
    store_settle();
    QCoreApplication::processEvents();
    const long empty_kb = rss_kb();
    fill_big_store();
    // Needed when an earlier benchmark already filled the store: fill_big_store then returns at
    // once and "empty" would still be open.
    store_open("http://bench.invalid", "big");
    for (const char *q : {"deplo", "при", "merge rel", "caf", "日本"}) {
      got = false;
      store_search(q, 100, [&](const QList<StoreHit> &) { got = true; });
      while (!got) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Reads from each of the 40 channels the fill used; the results are dropped, as only the
    // memory left in use is of interest.
    for (int64_t ch = 1; ch <= 40; ch++) store_load(ch, INT64_MAX, 150, [](const QJsonArray &) {});
    store_settle();
    QCoreApplication::processEvents();
    state.counters["empty_rss_mb"] = empty_kb / 1024.0;
    state.counters["big_minus_empty_mb"] = (rss_kb() - empty_kb) / 1024.0;
  }
}
// A second iteration would take its "empty" reading in a process that had already loaded the big
// store.
BENCHMARK(BM_StoreMemory100k)->Iterations(1)->Unit(benchmark::kMillisecond);
