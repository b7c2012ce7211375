// The WebSocket link against the dev server over loopback: frames sent while the link is
// still connecting, sends from other threads, and the order in which received frames reach
// the main thread.
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"

#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

namespace {

void ignore_event(const QJsonValue &) {}
void ignore_state(int) {}

TEST(WsLink, FramesSentDuringTheHandshakeArriveInOrder) {
  DevServer *ds = test_server();
  test_reset_client();
  ds_add_user(ds, "link_user", "pw-link-123", "Link");
  net_set_token(ds_token_for(ds, "link_user"));
  const qsizetype mark = ds_received_frames(ds).size();

  // Straight after opening, and from another thread too: nothing is open yet.
  net_ws_open(ignore_event, ignore_state);
  for (int i = 0; i < 3; ++i)
    net_ws_send_json(QJsonObject{{"type", "chat_send"}, {"channel_id", 1},
                                 {"content", QString("early %1").arg(i)}});
  std::thread([] {
    net_ws_send_text(R"({"type":"chat_send","channel_id":1,"content":"from a thread"})");
  }).join();
  const QStringList want{"early 0", "early 1", "early 2", "from a thread"};
  EXPECT_TRUE(QTest::qWaitFor([&] { return test_sent_chat(mark) == want; }, 5000))
      << test_sent_chat(mark).join(", ").toStdString();

  // A link that fails drops what it held: nothing arrives from a link to a closed port.
  net_ws_close();
  net_set_base("http://127.0.0.1:1");
  net_ws_open(ignore_event, ignore_state);
  net_ws_send_text(R"({"type":"chat_send","channel_id":1,"content":"lost"})");
  net_set_base(ds_base_url(ds));
  net_ws_open(ignore_event, ignore_state);
  net_ws_send_text(R"({"type":"chat_send","channel_id":1,"content":"after"})");
  // Frames arrive in order: once "after" is in, "lost" would have come before it.
  EXPECT_TRUE(test_wait([&] { return test_sent_chat(mark).contains("after"); }));
  EXPECT_EQ(test_sent_chat(mark).size(), 5);
  EXPECT_EQ(test_sent_chat(mark).last(), "after");
  EXPECT_FALSE(test_sent_chat(mark).contains("lost"));
  net_ws_close();
}

// Received frames reach the main thread in batches. However the batches fall (the main
// thread taking some while the network thread still receives, or none until the link has
// dropped), every frame comes once, in order, and all of them before the link's down report.
QList<int64_t> g_numbers;
qsizetype g_numbers_at_down = -1;
void number_event(const QJsonValue &e) {
  const QJsonValue n = e.toObject().value("n");
  if (n.isDouble()) g_numbers.append(n.toInteger());
}
void number_state(int) { g_numbers_at_down = g_numbers.size(); }

TEST(WsLink, ReceivedFramesKeepTheirOrderAndComeBeforeTheDrop) {
  DevServer *ds = test_server();
  test_reset_client();
  const int64_t uid = ds_add_user(ds, "order_user", "pw-order-123", "Order");
  net_set_token(ds_token_for(ds, "order_user"));
  g_numbers.clear();
  g_numbers_at_down = -1;
  net_ws_open(number_event, number_state);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ds_link_count(ds, uid) == 1; }, 5000));

  const int n = 2000;
  for (int i = 0; i < n / 2; ++i) {  // taken in many small batches
    ds_push_event(ds, uid, QJsonObject{{"type", "numbered"}, {"n", i}});
    if (i % 37 == 0) QCoreApplication::processEvents();
  }
  for (int i = n / 2; i < n; ++i)  // queued while the main thread is busy elsewhere
    ds_push_event(ds, uid, QJsonObject{{"type", "numbered"}, {"n", i}});
  QThread::msleep(300);  // the server has written them (its drop discards unsent frames)
  ds_drop_links(ds, uid);
  QThread::msleep(200);
  ASSERT_TRUE(QTest::qWaitFor([] { return g_numbers_at_down >= 0; }, 5000));
  QList<int64_t> want;
  for (int i = 0; i < n; ++i) want.append(i);
  EXPECT_EQ(g_numbers_at_down, n);
  EXPECT_EQ(g_numbers, want);
  net_ws_close();
}

}  // namespace
