// Navigation: each choice empties the transcript at once, and a history reply is taken
// only while its conversation is still the open one.
#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "testutil.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

struct NavData {
  int64_t nina, otto, server, c1, c2;
};

NavData nav_data() {
  static NavData d = [] {
    DevServer *ds = test_server();
    NavData n;
    n.nina = ds_add_user(ds, "nina", "pw-nina-1", "Nina");
    n.otto = ds_add_user(ds, "otto", "pw-otto-1", "Otto");
    n.server = ds_add_server(ds, "Nav", n.nina);
    ds_add_member(ds, n.server, n.otto);
    n.c1 = ds_add_channel(ds, n.server, "one");
    n.c2 = ds_add_channel(ds, n.server, "two");
    for (const char *t : {"a", "b", "c"}) ds_add_message(ds, n.c1, n.nina, t);
    ds_add_message(ds, n.c2, n.otto, "only");
    ds_add_dm_message(ds, n.otto, n.nina, "dm 1");
    ds_add_dm_message(ds, n.nina, n.otto, "dm 2");
    return n;
  }();
  return d;
}

class Navigation : public ::testing::Test {
protected:
  void SetUp() override {
    test_reset_client();
    d = nav_data();
    net_set_token(ds_token_for(test_server(), "nina"));
    A.signed_in = 1;
  }
  // Waits until every request sent so far has been answered.
  static void settle() {
    bool done = false;
    net_api("GET", "/api/bootstrap", QJsonValue(QJsonValue::Undefined),
            [&](int, const QJsonValue &) { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    QTest::qWait(50);
  }
  NavData d;
};

TEST_F(Navigation, LateRepliesOfOtherConversationsAreDropped) {
  struct Case {
    const char *name;
    std::vector<std::pair<char, int64_t>> steps;  // 'c' channel, 'd' direct message
    qsizetype want;
  } cases[] = {
      {"channel, then dm", {{'c', 1}, {'d', 0}}, 2},
      {"dm, then channel", {{'d', 0}, {'c', 2}}, 1},
      {"channel, dm, same channel again", {{'c', 1}, {'d', 0}, {'c', 1}}, 3},
      {"two channels", {{'c', 1}, {'c', 2}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [kind, which] : c.steps) {
      if (kind == 'c') app_select_channel(which == 1 ? d.c1 : d.c2);
      else app_select_dm(d.otto);
      EXPECT_TRUE(A.messages.isEmpty());  // emptied at once
    }
    settle();
    EXPECT_EQ(A.messages.size(), c.want);
  }
  app_select_dm(d.otto);
  settle();
  EXPECT_GT(A.cur_dm_thread_id, 0);
  EXPECT_EQ(A.cur_channel_id, d.c2);  // a dm leaves the channel recorded underneath
  app_select_channel(d.c1);
  EXPECT_EQ(A.cur_dm_thread_id, 0);
}

// A server that holds every request until the test answers it, so replies can be made to
// arrive in any order.
struct HeldServer {
  QTcpServer server;
  QList<QPair<QByteArray, QTcpSocket *>> held;  // request path, connection
  HeldServer() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket *s = server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          QByteArray head = s->peek(4096);
          if (!head.contains("\r\n\r\n") || s->property("seen").toBool()) return;
          s->setProperty("seen", true);
          held.append({head.split(' ').value(1), s});
        });
      }
    });
  }
  QString base() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }
  void answer(int i, const QByteArray &json) {
    QTcpSocket *s = held[i].second;
    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
             "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json);
    s->flush();
    s->disconnectFromHost();
  }
};

TEST_F(Navigation, RepliesArrivingOutOfOrder) {
  HeldServer hs;
  net_set_base(hs.base());
  const QByteArray three = R"({"messages":[{"id":1},{"id":2},{"id":3}]})";
  const QByteArray dm = R"({"dm_thread_id":44,"messages":[{"id":9}]})";
  struct Case {
    const char *name;
    std::vector<int64_t> picks;  // > 0 a channel, < 0 a dm with -pick
    std::vector<int> order;      // which held request is answered when
    qsizetype want;
    int64_t thread;
  } cases[] = {
      {"channel reply after a dm was opened", {5, -7}, {1, 0}, 1, 44},
      {"dm reply after a channel was opened", {-7, 5}, {1, 0}, 3, 0},
      {"channel 5, dm 7, channel 5: the first reply counts", {5, -7, 5}, {0}, 3, 0},
      {"earlier channel's reply last", {5, 6}, {1, 0}, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hs.held.clear();
    for (int64_t p : c.picks) p > 0 ? app_select_channel(p) : app_select_dm(-p);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hs.held.size() == (int)c.picks.size(); }, 5000));
    for (int i : c.order) {
      hs.answer(i, hs.held[i].first.startsWith("/api/dms/") ? dm : three);
      QTest::qWait(100);
    }
    EXPECT_EQ(A.messages.size(), c.want);
    EXPECT_EQ(A.cur_dm_thread_id, c.thread);
  }
}

TEST_F(Navigation, FailedHistoryLeavesTheTranscriptEmpty) {
  app_select_channel(987654321);
  settle();
  EXPECT_TRUE(A.messages.isEmpty());
  EXPECT_EQ(A.cur_channel_id, 987654321);
}

TEST_F(Navigation, ServersWithoutATextChannelKeepTheConversation) {
  A.snapshot = net_parse_reply(QString(R"({"servers":[
      {"id":1,"channels":[{"id":10,"kind":"VOICE"},{"id":11,"kind":"text"}]},
      {"id":2,"channels":[{"id":20,"kind":"VOICE"},{"id":%1,"kind":"TEXT"}]},
      {"id":3,"channels":[{"kind":"TEXT"},{"id":31,"kind":"TEXT"}]}]})").arg(d.c2).toUtf8());
  EXPECT_EQ(first_text_channel(find_server(1)), -1);
  EXPECT_EQ(first_text_channel(find_server(3)), -1);  // the walk stops at the first TEXT
  EXPECT_EQ(first_text_channel(QJsonValue(QJsonValue::Undefined)), -1);
  app_select_channel(d.c1);
  settle();
  app_select_server(1);
  EXPECT_EQ(A.cur_server_id, 1);
  EXPECT_EQ(A.cur_channel_id, d.c1);
  EXPECT_EQ(A.messages.size(), 3);
  app_select_server(2);
  EXPECT_EQ(A.cur_channel_id, d.c2);
  settle();
  EXPECT_EQ(A.messages.size(), 1);
}

}  // namespace
