// Sign-in, bootstrap and live events, against the dev server over loopback.
#include "chat/chat.h"
#include "core/json.h"
#include "core/settings.h"
#include "net/ws.h"
#include "session/session.h"
#include "testutil.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/rooms.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QWebSocket>
#include <gtest/gtest.h>

namespace {

QJsonValue J(const char *text) { return net_parse_reply(QByteArray(text)); }

// Events and link reports seen by the handlers of a test link.
struct Seen {
  QList<QJsonValue> events;
  int downs = 0;
};
Seen g_seen;
void seen_event(const QJsonValue &e) { g_seen.events.append(e); }
void seen_state(int) { g_seen.downs++; }

class Session : public ::testing::Test {
protected:
  void SetUp() override {
    test_reset_client();
    ui_init_classes();
    A.server_field = ui_field("", false, {0, 0, 100, 20});
    A.username_field = ui_field("", false, {0, 0, 100, 20});
    A.password_field = ui_field("", true, {0, 0, 100, 20});
    A.invite_field = ui_field("", false, {0, 0, 100, 20});
    A.login_message = ui_label("", false, 0, true, 12, {0, 0, 100, 40});
    made = {A.server_field, A.username_field, A.password_field, A.invite_field, A.login_message};
    g_seen = Seen();
  }
  void TearDown() override {
    if (A.signed_in) local_logout();
    net_ws_close();
    QTest::qWait(50);
    for (PLView *v : made)  // what no window took in
      if (!v->parent && !v->host) pl_destroy(v);
  }
  std::vector<PLView *> made;
  void fill(const char *server, const char *user, const char *pass, const char *invite) {
    ui_set_text(A.server_field, server);
    ui_set_text(A.username_field, user);
    ui_set_text(A.password_field, pass);
    ui_set_text(A.invite_field, invite);
  }
  static QString message() { return ui_text(A.login_message); }
  static QString base() { return ds_base_url(test_server()); }
  static int64_t new_user(const QString &name) {
    return ds_add_user(test_server(), name, "pw-" + name, name);
  }
};

TEST_F(Session, SignInValidation) {
  struct Case { bool reg; const char *user, *pass, *invite, *msg; } cases[] = {
      {false, "", "x", "", "Enter a username and password."},
      {false, "u", "", "", "Enter a username and password."},
      {true, "u", "p", "", "An invite code is required to create an account."},
  };
  for (const Case &c : cases) {
    fill("", c.user, c.pass, c.invite);
    app_do_auth(c.reg);
    EXPECT_EQ(message(), c.msg);
    EXPECT_EQ(A.signed_in, 0);
  }
}

TEST_F(Session, FailedSignInStillStoresUrlAndName) {
  fill((base() + "//").toUtf8().constData(), "nobody-here", "wrong", "");
  app_do_auth(false);
  EXPECT_EQ(message(), "Contacting server...");
  ASSERT_TRUE(test_wait([] { return message() != "Contacting server..."; }));
  EXPECT_EQ(message(), "Invalid username or password.");
  EXPECT_EQ(net_base(), base());
  EXPECT_EQ(def_get("server_url"), base());
  EXPECT_EQ(def_get("username"), "nobody-here");

  // Registration with an unknown invite shows the server's own text.
  fill("", "newcomer", "pw", "INV-NOPE0000");
  app_do_auth(true);
  ASSERT_TRUE(test_wait([] { return message() != "Contacting server..."; }));
  EXPECT_FALSE(message().isEmpty());
  EXPECT_EQ(A.signed_in, 0);
}

TEST_F(Session, OkWithoutTokenOrUnreachableIsAFailure) {
  app_on_auth(200, J(R"({"user":{}})"));
  EXPECT_EQ(message(), "Could not reach the server.");
  app_on_auth(200, J(R"({"token":"","error":"Nope."})"));
  EXPECT_EQ(message(), "Nope.");
  app_on_auth(0, QJsonValue(QJsonValue::Undefined));
  EXPECT_EQ(message(), "Could not reach the server.");
  EXPECT_EQ(A.signed_in, 0);
}

TEST_F(Session, SignInBootstrapsAndOpensTheLink) {
  int64_t me = new_user("sam");
  int64_t srv = ds_add_server(test_server(), "Sam's place", me);
  ds_add_channel(test_server(), srv, "Voice first", "VOICE");
  int64_t text = ds_add_channel(test_server(), srv, "general", "TEXT");
  ds_add_message(test_server(), text, me, "hello there");

  fill("", "sam", "pw-sam", "");
  app_do_auth(false);
  ASSERT_TRUE(test_wait([] { return A.signed_in == 1; }));
  EXPECT_EQ(message(), "");
  EXPECT_EQ(ui_text(A.password_field), "");
  EXPECT_FALSE(def_get("token").isEmpty());
  ASSERT_TRUE(test_wait([] { return !A.snapshot.isUndefined(); }));
  EXPECT_EQ(A.cur_server_id, srv) << net_json_text(A.snapshot).left(600).constData();
  EXPECT_EQ(A.cur_channel_id, text);  // the first TEXT channel, after a voice channel
  ASSERT_TRUE(test_wait([] { return A.messages.size() == 1; }));
  ASSERT_TRUE(test_wait([me] { return is_online(me); }));  // hello arrived on the link

  app_logout();
  EXPECT_EQ(A.signed_in, 0);
  EXPECT_EQ(def_get("token"), "");
  EXPECT_TRUE(A.snapshot.isUndefined());
  EXPECT_TRUE(A.messages.isEmpty());
}

TEST_F(Session, RejectedSessionsSignOutWithTheirMessage) {
  int64_t uid = new_user("dora");
  struct Case { bool disable; const char *msg; } cases[] = {
      {false, "Session expired. Please sign in again."},
      {true, "Account is disabled."},
  };
  for (const Case &c : cases) {
    A.signed_in = 1;
    net_set_token(c.disable ? ds_token_for(test_server(), "dora") : QString("no-such-token"));
    ds_set_disabled(test_server(), uid, c.disable);
    app_refresh();
    ASSERT_TRUE(test_wait([] { return A.signed_in == 0; })) << c.msg;
    EXPECT_EQ(message(), c.msg);
  }
  ds_set_disabled(test_server(), uid, false);
}

// A snapshot request that hangs holds up neither the next session's first snapshot nor, once
// it is a few seconds old, a newer reason to fetch one; and its late reply, older than the
// snapshot applied meanwhile, is dropped.
TEST_F(Session, AHangingSnapshotRequestHoldsUpNoNewerOne) {
  DevServer *ds = test_server();
  const int64_t uid = new_user("hang_user");
  ds_stall_replies(ds, "/api/bootstrap");
  A.signed_in = 1;
  net_set_token(ds_token_for(ds, "hang_user"));
  app_refresh();
  ASSERT_TRUE(test_wait([ds] { return ds_stalled_count(ds) == 1; }));

  // Signed out and in again: the new session's snapshot goes out at once.
  local_logout();
  ds_stall_replies(ds, "/not-stalled");  // the held reply stays held; later ones are answered
  A.signed_in = 1;
  net_set_token(ds_token_for(ds, "hang_user"));
  app_refresh();
  EXPECT_TRUE(test_wait([] { return !A.snapshot.isUndefined(); }, 5000));

  // A change announced while the snapshot request hangs is fetched beside it once the
  // hanging one is g_refresh_stale_ms old.
  g_refresh_stale_ms = 300;
  ds_stall_replies(ds, "/api/bootstrap");
  app_refresh();
  ASSERT_TRUE(test_wait([ds] { return ds_stalled_count(ds) == 2; }));
  const int64_t added = ds_add_server(ds, "Later", uid);
  ds_stall_replies(ds, "/not-stalled");
  app_on_event(J(R"({"type":"server_updated"})"));
  app_events_flush();
  EXPECT_TRUE(test_wait([added] { return !find_server(added).isUndefined(); }, 5000));

  // The hanging replies come at last: neither the other session's nor the older one of
  // this session replaces the newer snapshot (no sign of them can be waited for).
  ds_release_stalled(ds);
  EXPECT_FALSE(QTest::qWaitFor([added] { return find_server(added).isUndefined(); }, 1500));
  EXPECT_EQ(A.signed_in, 1);
  g_refresh_stale_ms = 5000;
}

// ---------------------------------------------------------------------------------------
// Bootstrap selection

TEST_F(Session, BootstrapSelection) {
  const char *two_servers = R"({"user":{"id":1},"servers":[
      {"id":10,"channels":[{"id":100,"kind":"VOICE"},{"id":101,"kind":"TEXT"}]},
      {"id":20,"channels":[{"id":200,"kind":"TEXT"}]}]})";
  struct Case {
    const char *name, *reply;
    int64_t server, channel, dm;  // selection before the reply
    int64_t want_server, want_channel, want_dm;
  } cases[] = {
      {"first reply opens the first text channel", two_servers, -1, -1, -1, 10, 101, -1},
      {"no servers", R"({"servers":[]})", -1, -1, -1, -1, -1, -1},
      {"only voice channels", R"({"servers":[{"id":5,"channels":[{"id":50,"kind":"VOICE"}]}]})",
       -1, -1, -1, 5, -1, -1},
      {"dm stays open while its server exists", two_servers, 20, 200, 7, 20, 200, 7},
      {"current server gone closes the dm", two_servers, 99, 200, 7, 10, 101, -1},
      {"current channel gone", two_servers, 20, 999, -1, 20, 200, -1},
      {"selection still valid", two_servers, 20, 200, -1, 20, 200, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    A.signed_in = 1;
    A.cur_server_id = c.server;
    A.cur_channel_id = c.channel;
    A.cur_dm_peer_id = c.dm;
    A.messages = QJsonArray{QJsonObject{{"id", 1}}};
    app_on_bootstrap(200, J(c.reply));
    EXPECT_EQ(A.cur_server_id, c.want_server);
    EXPECT_EQ(A.cur_channel_id, c.want_channel);
    EXPECT_EQ(A.cur_dm_peer_id, c.want_dm);
  }
}

TEST_F(Session, BootstrapIgnoresFailuresAndAdoptsTheTheme) {
  A.signed_in = 1;
  app_on_bootstrap(200, J(R"({"user":{"id":1,"theme":"midnight-slate"},"voice_rooms":{"3":[]}})"));
  EXPECT_STREQ(TH->key, "blue");
  EXPECT_EQ(def_get("theme"), "blue");
  EXPECT_TRUE(A.voice_rooms.isObject());
  QJsonValue kept = A.snapshot;

  app_on_bootstrap(500, J(R"({"user":{"id":2}})"));
  app_on_bootstrap(0, QJsonValue(QJsonValue::Undefined));
  EXPECT_EQ(A.snapshot, kept);

  struct Case { const char *theme, *want; } cases[] = {
      {"custom", "blue"}, {"", "blue"}, {"gray", "gray"}, {"misspelt", "green"}};
  for (const Case &c : cases) {
    app_on_bootstrap(200, J(QString(R"({"user":{"theme":"%1"}})").arg(c.theme).toUtf8()));
    EXPECT_STREQ(TH->key, c.want) << c.theme;
  }
  EXPECT_TRUE(A.voice_rooms.isUndefined());  // a reply without rooms clears them
  A.signed_in = 0;
  app_on_bootstrap(200, J(R"({"user":{"id":3}})"));
  EXPECT_NE(jint(A.me, "id", -1), 3);
  theme_set(0);
}

// ---------------------------------------------------------------------------------------
// The link

TEST_F(Session, LinkUrlFromTheBase) {
  net_set_token("t0k");
  struct Case { const char *base, *url; } cases[] = {
      {"https://chat.example.org/prefix", "wss://chat.example.org/prefix/ws?token=t0k"},
      {"http://127.0.0.1:7480", "ws://127.0.0.1:7480/ws?token=t0k"},
      {"chat.example.org", "wss://chat.example.org/ws?token=t0k"},
  };
  for (const Case &c : cases) {
    net_set_base(c.base);
    EXPECT_EQ(net_ws_url(), c.url);
  }
  net_set_base(QString(300, 'h'));
  net_set_token(QString(191, 't'));
  EXPECT_EQ(net_ws_url().size(), 6 + 255 + 10 + 191);  // the longest base and token fit
}

TEST_F(Session, ReplacedAndClosedLinksStaySilent) {
  int64_t uid = new_user("lena");
  net_set_token(ds_token_for(test_server(), "lena"));
  net_ws_open(seen_event, seen_state);
  ASSERT_TRUE(test_wait([] { return g_seen.events.size() == 1; }));  // hello
  EXPECT_EQ(jstr(g_seen.events[0], "type"), "hello");

  // Events that reach the network thread but not yet the main thread are dropped once
  // the link is replaced; so is the old link's error.
  ds_push_event(test_server(), uid, QJsonObject{{"type", "late"}});
  ds_drop_links(test_server(), uid);
  QThread::msleep(300);
  net_ws_open(seen_event, seen_state);
  ASSERT_TRUE(test_wait([] { return g_seen.events.size() == 2; }));
  EXPECT_EQ(jstr(g_seen.events[1], "type"), "hello");
  QTest::qWait(200);
  EXPECT_EQ(g_seen.downs, 0);
  EXPECT_EQ(g_seen.events.size(), 2);

  ds_push_event(test_server(), uid, QJsonObject{{"type", "late"}});
  QThread::msleep(300);
  net_ws_close();
  QTest::qWait(300);
  EXPECT_EQ(g_seen.events.size(), 2);
  EXPECT_EQ(g_seen.downs, 0);
}

TEST_F(Session, ServerDropReportsDownOnce) {
  int64_t uid = new_user("mo");
  net_set_token(ds_token_for(test_server(), "mo"));
  net_ws_open(seen_event, seen_state);
  ASSERT_TRUE(test_wait([] { return g_seen.events.size() == 1; }));
  // Arrays and other frames still reach the handler, in order.
  ds_push_event(test_server(), uid, QJsonObject{{"type", "one"}});
  ds_push_event(test_server(), uid, QJsonObject{{"type", "two"}});
  ASSERT_TRUE(test_wait([] { return g_seen.events.size() == 3; }));
  EXPECT_EQ(jstr(g_seen.events[2], "type"), "two");
  ds_drop_links(test_server(), uid);
  ASSERT_TRUE(test_wait([] { return g_seen.downs == 1; }));
  QTest::qWait(200);
  EXPECT_EQ(g_seen.downs, 1);
  net_ws_send_text("{\"type\":\"after-drop\"}");  // a dead link drops sends silently
}

TEST_F(Session, ReconnectsWhileSignedInAndStopsAfterSignOut) {
  DsOptions o;
  o.seed_demo = false;
  DevServer *ds = ds_start(o);
  ASSERT_TRUE(ds);
  ds_add_user(ds, "rita", "pw", "Rita");
  net_set_base(ds_base_url(ds));
  net_set_token(ds_token_for(ds, "rita"));
  g_reconnect_ms = 250;
  A.signed_in = 1;
  QList<qint64> downs;
  QElapsedTimer clock;
  clock.start();
  net_ws_open(app_on_event, [&](int s) {
    downs.append(clock.elapsed());
    app_on_link_state(s);
  });
  // The reconnect step reopens with the plain state handler, so count reports through the
  // server going unreachable and the attempts it refuses.
  ASSERT_TRUE(test_wait([&] { return ds_link_count(ds, ds_user_id(ds, "rita")) == 1; }));
  // It keeps trying, and each attempt waits out the interval after the last one failed: never
  // more attempts than intervals have passed since the link went down (a loaded machine only
  // makes them later), whereas a doubled timer or a retry without a pause would be.
  int opened_before = g_gen.load();
  ds_set_unreachable(ds, true);
  QElapsedTimer since_down;
  since_down.start();
  ASSERT_TRUE(test_wait([&] { return g_gen.load() - opened_before >= 4; }));
  int attempts = g_gen.load() - opened_before;
  EXPECT_LE(attempts, since_down.elapsed() / g_reconnect_ms + 1);
  ASSERT_FALSE(downs.isEmpty());

  ds_set_unreachable(ds, false);
  ASSERT_TRUE(test_wait([&] { return ds_link_count(ds, ds_user_id(ds, "rita")) == 1; }));

  // After sign-out nothing reopens: a timer set now for the same interval fires after any
  // reconnection step that was already due.
  local_logout();
  int after_logout = g_gen.load();
  ds_set_unreachable(ds, true);
  bool interval_passed = false;
  QTimer::singleShot(g_reconnect_ms, qApp, [&] { interval_passed = true; });
  ASSERT_TRUE(test_wait([&] { return interval_passed; }));
  EXPECT_EQ(g_gen.load(), after_logout);
  g_reconnect_ms = 3000;
  ds_stop(ds);
}

// ---------------------------------------------------------------------------------------
// The event catalogue

int g_beeps;
void count_beep() { g_beeps++; }

class Events : public Session {
protected:
  void SetUp() override {
    Session::SetUp();
    A.signed_in = 1;
    A.ring_pref = 1;
    A.cur_channel_id = 5;
    g_beeps = 0;
    g_beep = count_beep;
    g_chime_ms = 40;
  }
  void TearDown() override {
    g_chime_gen++;
    g_chime_ms = 2000;
    A.signed_in = 0;
    Session::TearDown();
  }
  // As the link hands it over, then applied at once even when a busy turn would have
  // left it for the next one (these tests read the state right after).
  static void ev(const char *text) {
    app_on_event(J(text));
    app_events_flush();
  }
};

TEST_F(Events, Messages) {
  struct Case {
    const char *name;
    int64_t dm_peer;
    const char *event;
    int want;  // transcript size after the event, starting from [{"id":1}]
  } cases[] = {
      {"open channel", -1, R"({"type":"message_created","message":{"id":2,"channel_id":5}})", 2},
      {"other channel", -1, R"({"type":"message_created","message":{"id":2,"channel_id":6}})", 1},
      {"channel message while a dm is open", 7,
       R"({"type":"message_created","message":{"id":2,"channel_id":5}})", 1},
      {"dm from the partner", 7,
       R"({"type":"message_created","message":{"id":2,"dm_thread_id":3,"dm_peer_id":7}})", 2},
      {"dm without thread", 7, R"({"type":"message_created","message":{"id":2,"dm_peer_id":7}})", 1},
      {"dm with negative thread", 7,
       R"({"type":"message_created","message":{"id":2,"dm_thread_id":-1,"dm_peer_id":7}})", 1},
      {"no message", -1, R"({"type":"message_created"})", 1},
      {"delete known", -1, R"({"type":"message_deleted","message_id":1})", 0},
      {"delete unknown", -1, R"({"type":"message_deleted","message_id":9})", 1},
      {"update unknown does not insert", -1,
       R"({"type":"message_updated","message":{"id":9,"content":"x"}})", 1},
      {"unknown type", -1, R"({"type":"Message_created","message":{"id":2,"channel_id":5}})", 1},
      {"array frame", -1, R"([{"type":"message_created"}])", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    A.cur_dm_peer_id = c.dm_peer;
    A.messages = QJsonArray{QJsonObject{{"id", 1}, {"channel_id", 5}}};
    ev(c.event);
    EXPECT_EQ(A.messages.size(), c.want);
  }
  A.cur_dm_peer_id = -1;
  ev(R"({"type":"message_updated","message":{"id":1,"content":"edited"}})");
  EXPECT_EQ(jstr(A.messages.at(0), "content"), "edited");
}

// A history reply applied while live events of the same messages still wait in the inbox
// (more than a turn's rows came in one batch): the events that follow it add nothing twice.
TEST_F(Events, MessagesAHistoryReplyHoldsAreNotAddedAgain) {
  DevServer *ds = test_server();
  const int64_t author = new_user("hist_author");
  const int64_t srv = ds_add_server(ds, "Busy", author);
  const int64_t ch = ds_add_channel(ds, srv, "busy");
  QList<int64_t> ids;
  for (int i = 0; i < 150; i++) ids.append(ds_add_message(ds, ch, author, QString("m%1").arg(i)));
  net_set_token(ds_token_for(ds, "hist_author"));
  app_choose_channel(ch);
  ASSERT_TRUE(test_wait([] { return A.messages.size() == 150; }));
  // The burst the reply overtook: the same 150 messages, then 200 newer ones.
  for (int i = 0; i < 350; i++) {
    const int64_t id = i < 150 ? ids[i] : ids.last() + 1000 + i;
    app_on_event(QJsonObject{{"type", "message_created"},
                             {"message", QJsonObject{{"id", (qint64)id}, {"channel_id", (qint64)ch}}}});
  }
  app_events_flush();
  QSet<int64_t> seen;
  for (const QJsonValue &m : A.messages) seen.insert(jint(m, "id", -1));
  EXPECT_EQ(A.messages.size(), 350);
  EXPECT_EQ(seen.size(), A.messages.size());
  // Notices carry no id and are never taken for one another.
  local_notice("one");
  local_notice("one");
  EXPECT_EQ(A.messages.size(), 352);
}

TEST_F(Events, NoticesPresenceAndVoice) {
  A.voice_channel_id = 4;
  ev(R"({"type":"system_notice","text":"cannot join: lower case"})");
  EXPECT_EQ(A.voice_channel_id, 4);
  ev(R"({"type":"system_notice","text":"Cannot join this room"})");
  EXPECT_EQ(A.voice_channel_id, 0);
  ASSERT_EQ(A.messages.size(), 2);
  EXPECT_TRUE(jbool(A.messages.at(1), "is_system"));
  EXPECT_EQ(jstr(A.messages.at(1), "content"), "Cannot join this room");

  ev(R"({"type":"hello","online_user_ids":[3,"x",4],"voice_rooms":{"9":[{"user_id":3}]}})");
  EXPECT_EQ(A.online_count, 2);
  EXPECT_TRUE(A.voice_rooms.isObject());
  ev(R"({"type":"voice_rooms_sync"})");
  EXPECT_TRUE(A.voice_rooms.isUndefined());
  ev(R"({"type":"presence_sync","online_user_ids":[]})");
  EXPECT_EQ(A.online_count, 0);

  A.voice_channel_id = 0;
  ev(R"({"type":"voice_joined_ack","channel_id":0})");
  A.voice_channel_id = 8;
  A.echo_loopback = A.screen_on = 1;
  ev(R"({"type":"voice_kicked"})");
  EXPECT_EQ(A.voice_channel_id, 0);
  EXPECT_EQ(A.echo_loopback, 0);
  EXPECT_EQ(A.screen_on, 1);

  ev(R"({"type":"voice_mod_enforced","server_muted":true,"video_disabled":true})");
  EXPECT_EQ(A.muted, 1);
  EXPECT_EQ(A.deafened, 0);
  EXPECT_EQ(A.screen_on, 0);
  ev(R"({"type":"voice_mod_enforced"})");  // clears nothing
  EXPECT_EQ(A.muted, 1);

  ev(R"({"type":"call_unavailable"})");
  EXPECT_EQ(jstr(A.messages.last(), "content"), "User is not accepting calls right now.");
  ev(R"({"type":"call_unavailable","message":"Busy."})");
  EXPECT_EQ(jstr(A.messages.last(), "content"), "Busy.");
}

TEST_F(Events, Calls) {
  A.ring_pref = 0;
  ev(R"({"type":"call_incoming","call_id":"c1","from_user":{"id":3,"display_name":"Bo"}})");
  EXPECT_EQ(A.call_id[0], 0);
  EXPECT_EQ(g_beeps, 0);

  A.ring_pref = 1;
  ev(R"({"type":"call_incoming","call_id":"c1","from_user":{"id":3,"display_name":"Bo"}})");
  EXPECT_STREQ(A.call_text, "Incoming voice call from Bo");
  EXPECT_EQ(g_beeps, 1);  // at once
  ev(R"({"type":"call_incoming","call_id":"c2","mode":"server","server_name":"HQ",
         "channel_name":"Lounge","channel_id":12,"server_id":2,
         "from_user":{"id":4,"display_name":"Al"}})");
  EXPECT_STREQ(A.call_id, "c2");
  EXPECT_STREQ(A.call_text, "Al is ringing you to join HQ / Lounge");
  EXPECT_EQ(A.call_channel_id, 12);
  EXPECT_EQ(A.call_peer_id, 4);
  // One chain, not two: never more beeps than chime intervals have passed (a loaded machine
  // only makes them later).
  g_beeps = 0;
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(test_wait([] { return g_beeps >= 5; }));
  EXPECT_LE(g_beeps, since.elapsed() / g_chime_ms + 1);

  ev(R"({"type":"call_ended","call_id":"c1"})");  // a stale id changes nothing
  EXPECT_STREQ(A.call_id, "c2");
  ev(R"({"type":"call_ended","call_id":"c2","reason":"declined"})");
  EXPECT_EQ(A.call_id[0], 0);
  int size = A.messages.size();
  EXPECT_EQ(size, 0);  // declined incoming: no notice
  g_beeps = 0;
  QTest::qWait(120);
  EXPECT_EQ(g_beeps, 0);

  app_ring_user(9);  // the ring this client sends, which the server's answer names
  ev(R"({"type":"call_outgoing","call_id":"c3","channel_id":-6,
         "target_user":{"id":9,"display_name":"Cy"}})");
  EXPECT_STREQ(A.call_text, "Ringing Cy...");
  EXPECT_EQ(A.call_incoming, 0);
  EXPECT_EQ(A.voice_channel_id, -6);  // joined the call's room
  ev(R"({"type":"call_ended","call_id":"c3","reason":"declined"})");
  EXPECT_EQ(jstr(A.messages.last(), "content"), "Call declined.");

  // The link going down ends a ringing call and leaves the room locally.
  ev(R"({"type":"call_incoming","call_id":"c4","from_user":{"id":3,"display_name":"Bo"}})");
  A.voice_channel_id = 2;
  g_reconnect_ms = 100000;
  app_on_link_state(0);
  g_reconnect_ms = 3000;
  EXPECT_EQ(A.call_id[0], 0);
  EXPECT_EQ(A.voice_channel_id, 0);
  g_beeps = 0;
  QTest::qWait(120);
  EXPECT_EQ(g_beeps, 0);

  // Signing out stops a chime too.
  ev(R"({"type":"call_incoming","call_id":"c5","from_user":{"id":3,"display_name":"Bo"}})");
  local_logout();
  g_beeps = 0;
  QTest::qWait(120);
  EXPECT_EQ(g_beeps, 0);
}

// A "call_outgoing" joins its room only as the answer to a ring this client sent and that
// is still unanswered: a server cannot make the client join a room (and open the
// microphone) for a call nobody placed here.
TEST_F(Events, CallOutgoingIsFollowedOnlyForARingThisClientSent) {
  struct Case {
    const char *name;
    int64_t ring;        // user rung first (0: none)
    int64_t ring_room;   // the server room the user is in while ringing (0: none)
    const char *event;
    int64_t want_room;   // A.voice_channel_id after the event
    bool want_banner;
  } cases[] = {
      {"nothing rung", 0, 0,
       R"({"type":"call_outgoing","call_id":"x1","channel_id":-6,"target_user":{"id":9}})", 0,
       false},
      {"server room nothing rung", 0, 0,
       R"({"type":"call_outgoing","call_id":"x2","channel_id":44,"server_id":2,
           "target_user":{"id":9}})", 0, false},
      {"someone else rung", 8, 0,
       R"({"type":"call_outgoing","call_id":"x3","channel_id":-6,"target_user":{"id":9}})", 0,
       false},
      {"direct ring answered with a server room", 9, 0,
       R"({"type":"call_outgoing","call_id":"x4","channel_id":44,"server_id":2,
           "target_user":{"id":9}})", 0, false},
      {"invite answered with another room", 9, 12,
       R"({"type":"call_outgoing","call_id":"x5","channel_id":44,"server_id":2,
           "target_user":{"id":9}})", 12, false},
      {"direct ring", 9, 0,
       R"({"type":"call_outgoing","call_id":"x6","channel_id":-6,"target_user":{"id":9}})", -6,
       true},
      {"invite from the room", 9, 12,
       R"({"type":"call_outgoing","call_id":"x7","channel_id":12,"server_id":2,
           "target_user":{"id":9}})", 12, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    call_rings_forget();
    A.call_id[0] = 0;
    A.voice_channel_id = c.ring_room;
    A.cur_dm_peer_id = -1;
    if (c.ring) app_ring_user(c.ring);
    ev(c.event);
    EXPECT_EQ(A.voice_channel_id, c.want_room);
    EXPECT_EQ(A.call_id[0] != 0, c.want_banner);
  }
  // An answered ring is answered once: a second "call_outgoing" for it is not followed.
  A.voice_channel_id = 0;
  A.call_id[0] = 0;
  ev(R"({"type":"call_outgoing","call_id":"x8","channel_id":-6,"target_user":{"id":9}})");
  EXPECT_EQ(A.voice_channel_id, 0);
  // Nor is a ring the link dropped, or one sent before signing out.
  for (int dropped = 0; dropped < 2; dropped++) {
    app_ring_user(9);
    if (dropped == 0) {
      g_reconnect_ms = 100000;
      app_on_link_state(0);
      g_reconnect_ms = 3000;
    } else {
      local_logout();
      A.signed_in = 1;
    }
    A.cur_dm_peer_id = -1;
    ev(R"({"type":"call_outgoing","call_id":"x9","channel_id":-6,"target_user":{"id":9}})");
    EXPECT_EQ(A.voice_channel_id, 0) << dropped;
  }
}

// ---------------------------------------------------------------------------------------
// Two clients

TEST_F(Session, TwoClientsSeeEachOthersMessagesInTheRightConversation) {
  DevServer *ds = test_server();
  int64_t una = new_user("una"), vic = new_user("vic");
  int64_t srv = ds_add_server(ds, "Pair", una);
  ds_add_member(ds, srv, vic);
  int64_t general = ds_add_channel(ds, srv, "general");
  int64_t other = ds_add_channel(ds, srv, "other");

  // This process's client is una; vic is a second client speaking the same protocol.
  fill("", "una", "pw-una", "");
  app_do_auth(false);
  ASSERT_TRUE(test_wait([&] { return A.signed_in && A.cur_channel_id == general; }));
  ASSERT_TRUE(test_wait([&] { return ds_link_count(ds, una) == 1; }));

  TestPeer peer;
  ASSERT_TRUE(peer.open(ds, "vic"));
  QList<QJsonValue> &peer_got = peer.got;
  ASSERT_TRUE(test_wait([&] { return !peer_got.isEmpty(); }));  // hello

  net_ws_send_json(QJsonObject{{"type", "chat_send"}, {"channel_id", (qint64)general},
                               {"content", "from una"}});
  ASSERT_TRUE(test_wait([&] {
    for (const QJsonValue &e : peer_got)
      if (jstr(e, "type") == "message_created") return true;
    return false;
  }));
  ASSERT_TRUE(test_wait([] { return A.messages.size() == 1; }));
  EXPECT_EQ(jstr(A.messages.at(0), "content"), "from una");

  peer.ws.sendTextMessage(QString(R"({"type":"chat_send","channel_id":%1,"content":"elsewhere"})")
                           .arg(other));
  peer.ws.sendTextMessage(QString(R"({"type":"chat_send","channel_id":%1,"content":"from vic"})")
                           .arg(general));
  ASSERT_TRUE(test_wait([] { return A.messages.size() == 2; }));
  EXPECT_EQ(jstr(A.messages.at(1), "content"), "from vic");
  EXPECT_EQ(jint(A.messages.at(1), "user_id", 0), vic);
  QTest::qWait(150);
  EXPECT_EQ(A.messages.size(), 2);  // "elsewhere" belongs to another channel
  peer.ws.close();
}

}  // namespace
