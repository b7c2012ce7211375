// Fault injection: the real window signed in to the in-process dev server while
// the server drops links at random, sends garbage frames and spoilt HTTP
// replies, and floods the open channel. After each the transcript must match
// what the server holds, the window must have kept answering, and the memory in
// use must come back to where it was.
//
// Memory is the live heap, not the resident size: freed memory stays with the
// allocator (and under AddressSanitizer in its quarantine), so the resident
// size says little about what the client keeps. Under ASan the sanitizer's own
// count of allocated bytes is read, which leaves the quarantine out; otherwise
// glibc's mallinfo2. The kept transcript entries and view elements are counted
// as well.
#include <gtest/gtest.h>
#include <malloc.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QWidget>
#include <ctime>

#include "chat/chat.h"
#include "app/actions.h"
#include "core/json.h"
#include "net/http.h"
#include "net/ws.h"
#include "platform/view.h"
#include "session/session.h"
#include "store/store.h"
#include "testutil.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULTS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FAULTS_ASAN 1
#endif
#ifdef FAULTS_ASAN
// The sanitizer runtime's count of live heap bytes (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program holds on the heap now (both the client and the in-process
// server).
size_t live_heap() {
#ifdef FAULTS_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

double mb(size_t bytes) { return bytes / (1024.0 * 1024.0); }

// The most processor time the main thread may spend between two ticks of the meter. Under
// ASan the code runs several times slower: the network thread's one queued call per frame
// then costs enough that a burst of frames it parsed ahead (a few thousand, queued before
// the main thread's next turn) takes well over 100 ms in that one turn.
#ifdef FAULTS_ASAN
const qint64 STALL_MAX_MS = 300;
#else
const qint64 STALL_MAX_MS = 100;
#endif

QList<int64_t> client_ids() {
  QList<int64_t> ids;
  for (const QJsonValue &m : A.messages)
    if (json_is_number(dict_get(m, "id"))) ids.append(jint(m, "id", -1));
  return ids;
}

// The transcript shows the newest entries the server holds for the channel, in
// order, and nothing else: the last `shown` ids of the server's list, or all of
// them.
void expect_transcript_matches(DevServer *ds, int64_t channel, qsizetype at_least) {
  QList<int64_t> server = ds_channel_message_ids(ds, channel), shown = client_ids();
  ASSERT_GE(shown.size(), std::min(at_least, server.size()));
  EXPECT_EQ(shown, server.mid(server.size() - shown.size()));
}

int links_opened(DevServer *ds) {  // each new link sends the ring preference after hello
  int n = 0;
  for (const QJsonObject &f : ds_received_frames(ds))
    n += f.value("type").toString() == "ring_pref";
  return n;
}

QString last_row_text() {
  QString text;
  std::function<void(PLView *)> walk = [&](PLView *v) {
    if (v->kind == PL_LABEL && v->text.startsWith("flood")) text = v->text;
    for (PLView *c : v->children) walk(c);
  };
  walk(A.chat_list);
  return text;
}

class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    ds = test_server();
    static int round = 0;
    QString tag = QString::number(++round);
    fay = ds_add_user(ds, "fay" + tag, "pw-fay-" + tag, "Fay");
    gus = ds_add_user(ds, "gus" + tag, "pw-gus-" + tag, "Gus");
    server = ds_add_server(ds, "Faults " + tag, fay);
    ds_add_member(ds, server, gus);
    channel = ds_add_channel(ds, server, "busy");
    ds_add_message(ds, channel, gus, "before the trouble");

    test_window_signed_out();
    A.window->show();
    g_reconnect_ms = 100;
    ui_set_text(A.username_field, "fay" + tag);
    ui_set_text(A.password_field, "pw-fay-" + tag);
    app_dispatch("onLogin:", 0);
    ASSERT_TRUE(
        test_wait([&] { return A.signed_in && A.cur_channel_id == channel && A.messages.size() == 1; }));
    ASSERT_TRUE(test_wait([&] { return ds_link_count(ds, fay) == 1; }));
  }
  void TearDown() override {
    ds_set_link_faults(ds, fay, 0, 0);
    test_wait([&] { return ds_flood_left(ds) == 0; });
    g_reconnect_ms = 3000;
    test_window_close();
  }
  // Waits until the client shows the server's newest message of the channel.
  bool caught_up(int ms = 30000) {
    return test_wait(
        [&] {
          // The flood's end first: read before it, the list could miss the messages the
          // flood stored between the two reads.
          if (ds_flood_left(ds) != 0) return false;
          QList<int64_t> server = ds_channel_message_ids(ds, channel);
          return !A.messages.isEmpty() && jint(A.messages.last(), "id", -1) == server.last();
        },
        ms);
  }
  DevServer *ds = nullptr;
  int64_t fay = 0, gus = 0, server = 0, channel = 0;
};

// 1. Links dropped at random while the channel is busy: every drop loses what
// was still on its way, the client reconnects and asks the channel's history
// again.
TEST_F(Faults, DroppedLinksLoseNoMessageAndInventNone) {
  int opened = links_opened(ds);
  ds_set_link_faults(ds, fay, 0.04, 0, 7);
  ds_flood(ds, channel, gus, 300, 3000);
  ASSERT_TRUE(test_wait([&] { return ds_flood_left(ds) == 0; }));
  ds_set_link_faults(ds, fay, 0, 0);
  EXPECT_GE(links_opened(ds) - opened, 3) << "the links were hardly dropped";
  // A last message on a steady link: once it is shown, every resync before it
  // is done.
  ASSERT_TRUE(test_wait([&] { return ds_link_count(ds, fay) == 1; }));
  ds_flood(ds, channel, gus, 1, 0);
  ASSERT_TRUE(caught_up());
  test_wait([&] { return client_ids().size() == 302; }, 5000);
  expect_transcript_matches(ds, channel, 302);
}

// After a reconnection the open channel's history is asked again and merged: what the link
// missed appears, what the server no longer holds goes, local notices stay.
TEST_F(Faults, AResyncMergesTheHistoryWithWhatIsShown) {
  ASSERT_EQ(A.messages.size(), 1);
  const QJsonObject shown = A.messages.at(0).toObject();
  const QString first = QString::number(jint(shown, "id", -1));
  const QJsonObject note{{"is_system", true}, {"content", "note"}};
  const int64_t m1 = ds_add_message(ds, channel, gus, "missed one");
  // An id between the two that this channel does not hold (a message elsewhere).
  const int64_t elsewhere = ds_add_message(ds, ds_add_channel(ds, server, "elsewhere"), gus, "x");
  const int64_t m2 = ds_add_message(ds, channel, gus, "missed two");
  const QJsonObject gone{{"id", (qint64)elsewhere}, {"channel_id", (qint64)channel}};
  const QString s1 = QString::number(m1), s2 = QString::number(m2);
  struct Case {
    const char *name;
    QJsonArray before;
    QStringList want;  // ids, or the notice's text
  } cases[] = {
      {"missed messages appear", {shown}, {first, s1, s2}},
      {"a notice before the reply's range keeps its place", {note, shown}, {"note", first, s1, s2}},
      {"a notice inside the range comes after the reply", {shown, note}, {first, s1, s2, "note"}},
      {"a message the server does not hold goes", {shown, gone}, {first, s1, s2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    A.messages = c.before;
    app_history_resync();
    ASSERT_TRUE(test_wait([&] { return client_ids().contains(m2); }, 5000));
    QStringList got;
    for (const QJsonValue &m : A.messages)
      got.append(jbool(m, "is_system") ? jstr(m, "content") : QString::number(jint(m, "id", -1)));
    EXPECT_EQ(got, c.want);
  }
}

// 2. Garbage on the link and spoilt HTTP replies: each is dropped or answered
// with the safe fallback, nothing already shown is lost and the window keeps
// working.
TEST_F(Faults, GarbageFramesAndSpoiltRepliesLoseNothing) {
  ds_set_link_faults(ds, fay, 0, 0.4, 11);
  ds_flood(ds, channel, gus, 200, 1000);
  ASSERT_TRUE(caught_up());
  ds_set_link_faults(ds, fay, 0, 0);
  EXPECT_EQ(ds_link_count(ds, fay), 1);  // garbage is no reason to drop the link
  expect_transcript_matches(ds, channel, 201);

  struct Case {
    const char *name;
    DsBadReply kind;
  } cases[] = {
      {"html page", DS_BAD_HTML},           {"html 502", DS_BAD_HTML_502},
      {"truncated json", DS_BAD_TRUNCATED}, {"no json", DS_BAD_TEXT},
      {"empty body", DS_BAD_EMPTY},         {"array", DS_BAD_SHAPE},
  };
  QJsonValue snapshot = A.snapshot;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A refresh whose reply is spoilt keeps the snapshot and the panels built
    // from it.
    ds_spoil_replies(ds, "/api/bootstrap", c.kind);
    app_refresh();
    ASSERT_TRUE(test_wait([&] { return ds_spoil_left(ds) == 0; }));
    QTest::qWait(50);
    EXPECT_EQ(A.snapshot, snapshot);
    EXPECT_TRUE(A.signed_in);
    EXPECT_TRUE(pl_find_button(A.left_list, "onChannel:", channel));

    // A resync whose reply is spoilt leaves the transcript as it was.
    qsizetype before = A.messages.size();
    ds_spoil_replies(ds, "/api/channels/", c.kind);
    app_history_resync();
    ASSERT_TRUE(test_wait([&] { return ds_spoil_left(ds) == 0; }));
    QTest::qWait(50);
    EXPECT_EQ(A.messages.size(), before);

    // Opening the channel with a spoilt reply shows only what this computer kept of it
    // (the reply adds nothing); opening it again fills it from the server.
    ds_spoil_replies(ds, "/api/channels/", c.kind);
    app_select_channel(channel);
    ASSERT_TRUE(test_wait([&] { return ds_spoil_left(ds) == 0; }));
    QTest::qWait(50);
    QJsonArray kept;
    bool loaded = false;
    store_load(conv_channel(channel), INT64_MAX, 150, [&](const QJsonArray &stored) {
      kept = stored;
      loaded = true;
    });
    ASSERT_TRUE(test_wait([&] { return loaded; }));
    ASSERT_TRUE(test_wait([&] { return A.messages.size() == kept.size(); }));
    for (qsizetype i = 0; i < kept.size(); i++)
      EXPECT_EQ(jint(A.messages.at(i), "id", -1), jint(kept.at(i), "id", -2));
    app_select_channel(channel);
    ASSERT_TRUE(test_wait([&] { return A.messages.size() == 150; }));
  }

  // The window still sends and shows.
  ui_set_text(A.composer_field, "still here");
  app_dispatch("onSend:", 0);
  ASSERT_TRUE(test_wait([] { return jstr(A.messages.last(), "content") == "still here"; }));
  expect_transcript_matches(ds, channel, 150);
}

// 3. A storm of 10,000 messages in one second for the open channel.
TEST_F(Faults, StormKeepsTheWindowAnsweringAndMemoryComesBack) {
  // Fill the transcript to its bound first, so "before" is a busy channel's
  // steady state.
  ds_flood(ds, channel, gus, (int)TRANSCRIPT_KEEP + 300, 500);
  ASSERT_TRUE(caught_up());
  QTest::qWait(200);
  const size_t heap_before = live_heap();
  const size_t views_before = pl_live_count();

  QElapsedTimer storm;
  storm.start();
  ds_flood(ds, channel, gus, 10000, 1000);
  // Measured from here on, asking the client only: a control call would wait for the busy
  // server thread and count that as the window's stall.
  TestStallMeter meter;
  ASSERT_TRUE(test_wait_moving(
      [] { return jstr(A.messages.last(), "content") == "flood 9999"; },
      [] { return (qint64)jstr(A.messages.last(), "content").mid(6).toLongLong(); }));
  const qint64 storm_ms = storm.elapsed();
  QTest::qWait(200);  // the last merged rebuild and the collection of the old rows
  const qint64 worst = meter.worst, worst_cpu = meter.worst_cpu;
  const size_t heap_after = live_heap();
  const size_t views_after = pl_live_count();

  printf(
      "[ storm    ] 10000 messages shown after %lld ms; longest stall %lld ms (busy %lld ms); "
      "live heap "
      "%.1f MB before, %.1f MB after; view elements %zu before, %zu after; "
      "transcript %lld\n",
      (long long)storm_ms, (long long)worst, (long long)worst_cpu, mb(heap_before), mb(heap_after),
      views_before, views_after, (long long)A.messages.size());
  EXPECT_LE(worst_cpu, STALL_MAX_MS);
  EXPECT_LE(A.messages.size(), TRANSCRIPT_KEEP + TRANSCRIPT_KEEP / 4);
  EXPECT_LE(views_after, views_before * 5 / 4 + 200);
  // The server keeps the 10,000 messages (a few MB of its own); the client
  // keeps a bounded transcript.
  EXPECT_LE(mb(heap_after), mb(heap_before) + 24);
  EXPECT_EQ(last_row_text(), "flood 9999");
  expect_transcript_matches(ds, channel, TRANSCRIPT_KEEP);
}

// 4. A long session: 50,000 live messages in one channel.
TEST_F(Faults, FiftyThousandMessagesKeepMemoryBounded) {
  ds_flood(ds, channel, gus, 2000, 500, false);
  ASSERT_TRUE(test_wait([&] {
    return ds_flood_left(ds) == 0 && jstr(A.messages.last(), "content") == "flood 1999";
  }));
  QTest::qWait(200);
  const size_t heap_start = live_heap();
  const size_t views_start = pl_live_count();

  ds_flood(ds, channel, gus, 50000, 10000, false);
  TestStallMeter meter;
  // Under the sanitizers the flood takes 90 to 125 s on two cores: it may take as long as it
  // takes while messages keep coming, and fails once none came for 20 s.
  ASSERT_TRUE(test_wait_moving(
      [] { return jstr(A.messages.last(), "content") == "flood 49999"; },
      [] { return (qint64)jstr(A.messages.last(), "content").mid(6).toLongLong(); }));
  QTest::qWait(200);
  const size_t heap_end = live_heap();
  const size_t views_end = pl_live_count();
  printf(
      "[ long run ] 50000 messages: live heap %.1f MB at the start, %.1f MB at the end; "
      "view elements %zu, %zu; transcript %lld; longest stall %lld ms (busy %lld ms)\n",
      mb(heap_start), mb(heap_end), views_start, views_end, (long long)A.messages.size(),
      (long long)meter.worst, (long long)meter.worst_cpu);
  EXPECT_LE(A.messages.size(), TRANSCRIPT_KEEP + TRANSCRIPT_KEEP / 4);
  EXPECT_LE(views_end, views_start * 5 / 4 + 200);
  EXPECT_LE(mb(heap_end), mb(heap_start) + 16);
  EXPECT_EQ(last_row_text(), "flood 49999");
}

// Fault 12: one 20 MB text for the open channel costs a screenful: the
// transcript keeps only what it shows, and the memory comes back once it has
// been drawn.
TEST_F(Faults, AHugeTextCostsAScreenful) {
  QTest::qWait(200);
  const size_t heap_before = live_heap();
  QString huge(20 * 1024 * 1024, QLatin1Char('y'));
  ds_push_event(
      ds, fay,
      QJsonObject{{"type", "message_created"},
                  {"message",
                   QJsonObject{{"id", 999999999},
                               {"channel_id", (qint64)channel},
                               {"user_id", (qint64)gus},
                               {"display_name", huge.left(100000)},
                               {"content", huge},
                               {"reply_to",
                                QJsonObject{{"id", 1}, {"display_name", "Gus"}, {"preview", huge}}},
                               {"created_at", "2026-12-16T10:00:00"}}}});
  huge = QString();
  TestStallMeter meter;  // from here: the server has written it, the client takes it in
  ASSERT_TRUE(test_wait([] { return jint(A.messages.last(), "id", -1) == 999999999; }, 60000));
  QTest::qWait(300);
  const size_t heap_after = live_heap();
  printf(
      "[ huge     ] 20 MB text: live heap %.1f MB before, %.1f MB after; longest stall %lld "
      "ms (busy %lld ms)\n",
      mb(heap_before), mb(heap_after), (long long)meter.worst, (long long)meter.worst_cpu);
  const QJsonValue kept = A.messages.last();
  EXPECT_LE(jstr(kept, "content").size(), 8000);
  EXPECT_EQ(jint(kept, "content_cut", 0), 20 * 1024 * 1024 - 8000);
  EXPECT_LE(jstr(kept, "display_name").size(), 1024);
  EXPECT_LE(jstr(dict_get(kept, "reply_to"), "preview").size(), 1024);
  EXPECT_LE(mb(heap_after), mb(heap_before) + 4);
}

}  // namespace
