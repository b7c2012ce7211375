// The WebSocket link's sending side: frames sent while the link is still connecting, and
// sends from other threads, against the dev server over loopback.
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"

#include <QJsonObject>
#include <gtest/gtest.h>
#include <thread>

namespace {

QStringList chat_contents(qsizetype mark) {
  QStringList out;
  const QList<QJsonObject> all = ds_received_frames(test_server());
  for (qsizetype i = mark; i < all.size(); ++i)
    if (all[i].value("type") == QLatin1String("chat_send"))
      out.append(all[i].value("content").toString());
  return out;
}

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
  EXPECT_TRUE(QTest::qWaitFor([&] { return chat_contents(mark) == want; }, 5000))
      << chat_contents(mark).join(", ").toStdString();

  // A link that fails drops what it held: nothing arrives from a link to a closed port.
  net_ws_close();
  net_set_base("http://127.0.0.1:1");
  net_ws_open(ignore_event, ignore_state);
  net_ws_send_text(R"({"type":"chat_send","channel_id":1,"content":"lost"})");
  net_set_base(ds_base_url(ds));
  net_ws_open(ignore_event, ignore_state);
  net_ws_send_text(R"({"type":"chat_send","channel_id":1,"content":"after"})");
  EXPECT_TRUE(QTest::qWaitFor([&] { return chat_contents(mark).size() == 5; }, 5000));
  QTest::qWait(100);
  EXPECT_EQ(chat_contents(mark).last(), "after");
  EXPECT_FALSE(chat_contents(mark).contains("lost"));
  net_ws_close();
}

}  // namespace
