// The list renderers on the real main screen: the channel column of a large server with
// many direct-message partners, and the member list of a big server. Each iteration is
// one full rebuild; the elements it throws away are freed inside the timing.
#include "app/app.h"
#include "chat/unread.h"
#include "core/json.h"
#include "core/state.h"
#include "platform/window.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <benchmark/benchmark.h>
#include <vector>

// One server with the given channels (3 of 4 text, 1 of 4 voice; two people in each voice
// room) and members, and users 1..n_users; every third user online, every 25th a bot.
static void make_state(int n_channels, int n_users, int n_members) {
  QJsonArray channels, users, members;
  QJsonObject rooms;
  for (int i = 0; i < n_channels; i++) {
    QJsonObject c;
    int64_t id = 1000 + i;
    c.insert("id", (qint64)id);
    c.insert("kind", i % 4 == 3 ? "VOICE" : "TEXT");
    c.insert("name", QString("channel-%1").arg(i));
    channels.append(c);
    if (i % 4 == 3) {
      QJsonArray people;
      for (int k = 0; k < 2; k++) {
        QJsonObject p;
        p.insert("user_id", (qint64)(2 + k));
        p.insert("display_name", QString("Person %1").arg(k));
        p.insert("muted", k == 1);
        people.append(p);
      }
      rooms.insert(QString::number(id), people);
    }
  }
  A.online_count = 0;
  for (int i = 1; i <= n_users; i++) {
    QJsonObject u;
    u.insert("id", (qint64)i);
    u.insert("display_name", QString("User number %1").arg(i));
    u.insert("avatar_url", "");
    if (i % 25 == 0) u.insert("is_bot", true);
    users.append(u);
    if (i % 3 == 0 && A.online_count < ONLINE_MAX) A.online_ids[A.online_count++] = i;
  }
  for (int i = 1; i <= n_members; i++) {
    QJsonObject m;
    m.insert("id", (qint64)i);
    m.insert("role", i == 1 ? "OWNER" : "MEMBER");
    m.insert("status_text", i % 5 == 0 ? "busy" : "");
    if (i % 25 == 0) m.insert("is_bot", true);
    members.append(m);
  }
  QJsonObject server;
  server.insert("id", 1);
  server.insert("name", "Big Server");
  server.insert("my_role", "OWNER");
  server.insert("channels", channels);
  server.insert("members", members);
  QJsonObject me;
  me.insert("id", 1);
  QJsonObject snap;
  snap.insert("user", me);
  snap.insert("servers", QJsonArray{server});
  snap.insert("users", users);
  A.snapshot = snap;
  A.me = me;
  A.voice_rooms = rooms;
  A.cur_server_id = 1;
  A.cur_channel_id = 1000;
  A.cur_dm_peer_id = -1;
  A.voice_channel_id = 1003;
}

static void open_window() {
  app_state_reset();
  A.cur_server_id = A.cur_channel_id = A.cur_dm_peer_id = -1;
  ui_init_classes();
  app_build_window();
  A.signed_in = 1;
  app_show_login(false);
}

static void close_window() {
  delete static_cast<PLWindow *>(A.window);
  A.snapshot = A.me = A.voice_rooms = QJsonValue(QJsonValue::Undefined);
  app_state_reset();
  pl_collect();
}

// 40 channels (30 text, 10 voice with 2 people each) and 200 direct-message partners:
// about 1,200 elements, rail included.
static void BM_RenderLeft_40Channels_200Partners(benchmark::State &state) {
  open_window();
  make_state(40, 201, 0);
  for (auto _ : state) {
    render_left();
    pl_collect();
  }
  state.counters["elements"] = (double)A.left_list->children.size();
  close_window();
}
BENCHMARK(BM_RenderLeft_40Channels_200Partners)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same list with every conversation (30 text channels, 200 partners) holding unread
// messages, every third a mention badge too and every fifth a draft: each row gets its
// badges, bold name and pencil.
static void BM_RenderLeft_230Conversations_Badges(benchmark::State &state) {
  open_window();
  make_state(40, 201, 0);
  A.me = QJsonObject{{"id", 1}, {"username", "me"}};
  bool (*focused)() = g_unread_focused;
  g_unread_focused = [] { return false; };
  std::vector<int64_t> convs;
  for (int i = 0; i < 40; i++)
    if (i % 4 != 3) convs.push_back(conv_channel(1000 + i));
  for (int u = 2; u <= 201; u++) convs.push_back(conv_dm(u));
  int64_t id = 1;
  for (size_t k = 0; k < convs.size(); k++) {
    const int64_t c = convs[k];
    for (int n = 0; n < 1 + int(k % 12); n++) {
      QJsonObject m{{"id", (qint64)id++}, {"user_id", 2}, {"content", n == 0 && k % 3 == 0 ? "@me look" : "hi"}};
      if (c >= 0) m.insert("channel_id", (qint64)c);
      else m.insert("dm_thread_id", 1), m.insert("dm_peer_id", (qint64)(-1 - c));
      unread_on_message(m);
    }
    if (k % 5 == 0) {
      A.cur_dm_peer_id = c < 0 ? -1 - c : -1;
      A.cur_channel_id = c >= 0 ? c : A.cur_channel_id;
      ui_set_text(A.composer_field, "draft");
      draft_leave();
    }
  }
  A.cur_channel_id = 1000;
  A.cur_dm_peer_id = -1;
  ui_set_text(A.composer_field, "");
  for (auto _ : state) {
    render_left();
    pl_collect();
  }
  state.counters["elements"] = (double)A.left_list->children.size();
  state.counters["unread"] = unread_total().count;
  g_unread_focused = focused;
  chat_account_drop();
  close_window();
}
BENCHMARK(BM_RenderLeft_230Conversations_Badges)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// 500 members, all with user objects, a third online: about 3,000 elements.
static void BM_RenderMembers_500(benchmark::State &state) {
  open_window();
  make_state(4, 500, 500);
  for (auto _ : state) {
    render_members();
    pl_collect();
  }
  state.counters["elements"] = (double)A.members_list->children.size();
  close_window();
}
BENCHMARK(BM_RenderMembers_500)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
