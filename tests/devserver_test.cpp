// Development server: HTTP API and WebSocket behaviour as a client sees it,
// driven with QNetworkAccessManager and QWebSocket directly.
#include "devserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {

DevServer *dst_server() {
  static DevServer *ds = [] {
    DsOptions o;
    o.test_routes = true;
    o.demo_password = "demo-pass";
    return ds_start(o);
  }();
  return ds;
}

struct DstReply {
  int status = -1;  // 0 = no response
  QJsonObject body;
};

DstReply dst_http(const char *method, const QString &path, const QString &token = QString(),
                  const QJsonObject &body = QJsonObject(), DevServer *srv = dst_server()) {
  static QNetworkAccessManager nam;
  QNetworkRequest req(QUrl(ds_base_url(srv) + path));
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toLatin1());
  QNetworkReply *r;
  if (QByteArray(method) == "POST") {
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    r = nam.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
  } else {
    r = nam.get(req);
  }
  EXPECT_TRUE(QTest::qWaitFor([r] { return r->isFinished(); }, 10000));
  DstReply out;
  out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.body = QJsonDocument::fromJson(r->readAll()).object();
  r->deleteLater();
  return out;
}

// A user made for one test: its id and a session token.
struct DstUser {
  int64_t id = -1;
  QString token;
};

DstUser dst_user(const QString &name) {
  DstUser u;
  u.id = ds_add_user(dst_server(), name, "password-" + name, name.toUpper());
  u.token = ds_token_for(dst_server(), name);
  return u;
}

// A WebSocket with every event it has received.
struct DstLink {
  QWebSocket ws;
  QList<QJsonObject> events;
  bool closed = false;
};

std::unique_ptr<DstLink> dst_link(const QString &token, DevServer *srv = dst_server()) {
  auto l = std::make_unique<DstLink>();
  DstLink *p = l.get();
  QObject::connect(&p->ws, &QWebSocket::textMessageReceived, [p](const QString &t) {
    p->events.append(QJsonDocument::fromJson(t.toUtf8()).object());
  });
  QObject::connect(&p->ws, &QWebSocket::disconnected, [p] { p->closed = true; });
  p->ws.open(QUrl(QString(ds_base_url(srv)).replace("http:", "ws:") + "/ws?token=" + token));
  return l;
}

// Waits for the first event of a type after position `from`; an empty object on timeout.
QJsonObject dst_wait(DstLink *l, const QString &type, qsizetype from = 0, int ms = 5000) {
  QJsonObject found;
  (void)QTest::qWaitFor(
      [&] {
        for (qsizetype i = from; i < l->events.size(); ++i)
          if (l->events[i].value("type").toString() == type) {
            found = l->events[i];
            return true;
          }
        return false;
      },
      ms);
  return found;
}

int dst_count(DstLink *l, const QString &type) {
  int n = 0;
  for (const QJsonObject &e : l->events) n += e.value("type").toString() == type;
  return n;
}

void dst_send(DstLink *l, const QJsonObject &frame) {
  l->ws.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

}  // namespace

TEST(DevServerAuth, Login) {
  const DstUser off = dst_user("ds_login_off");
  ds_set_disabled(dst_server(), off.id, true);
  struct Case {
    const char *username, *password;
    int status;
    const char *error;
  } cases[] = {
      {"alice", "demo-pass", 200, ""},
      {"ALICE", "demo-pass", 200, ""},
      {"alice", "wrong-pass", 401, "Invalid username or password."},
      {"nobody", "demo-pass", 401, "Invalid username or password."},
      {"ds_login_off", "password-ds_login_off", 403, "This account has been disabled."},
      {"ds_login_off", "wrong-pass", 401, "Invalid username or password."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.username) + "/" + c.password);
    const DstReply r = dst_http("POST", "/api/auth/login", {},
                                {{"username", c.username}, {"password", c.password}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.value("error").toString(), c.error);
    EXPECT_EQ(r.body.value("token").toString().size(), c.status == 200 ? 64 : 0);
  }
}

TEST(DevServerAuth, RegisterConsumesInviteAndServerInviteJoins) {
  DevServer *ds = dst_server();
  const DstUser owner = dst_user("ds_reg_owner");
  const int64_t server = ds_add_server(ds, "Reg Club", owner.id);
  const QString site = ds_add_invite(ds, 0), club = ds_add_invite(ds, server);
  auto reg = [](const QString &name, const QString &code) {
    return dst_http("POST", "/api/auth/register", {},
                    {{"username", name},
                     {"password", "secret-123"},
                     {"display_name", name},
                     {"invite_code", code}});
  };
  EXPECT_EQ(reg("ds_reg_a", "").status, 403);
  EXPECT_EQ(reg("ds_reg_a", "INV-NOPE0000").status, 403);
  const DstReply ok = reg("ds_reg_a", site);
  ASSERT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.body.value("token").toString().isEmpty());
  EXPECT_EQ(ok.body.value("user").toObject().value("username").toString(), "ds_reg_a");
  EXPECT_EQ(reg("ds_reg_b", site).status, 403);  // used up

  const DstReply taken = reg("DS_REG_A", club);
  EXPECT_EQ(taken.status, 409);
  EXPECT_FALSE(taken.body.value("error").toString().isEmpty());

  const DstReply joined = reg("ds_reg_c", club);  // the failed attempt did not use the code
  ASSERT_EQ(joined.status, 200);
  const QJsonObject boot =
      dst_http("GET", "/api/bootstrap", joined.body.value("token").toString()).body;
  const QJsonArray servers = boot.value("servers").toArray();
  ASSERT_EQ(servers.size(), 1);
  EXPECT_EQ(servers[0].toObject().value("my_role").toString(), "MEMBER");
}

TEST(DevServerAuth, SessionsEndWithLogoutPasswordChangeAndDisabling) {
  DevServer *ds = dst_server();
  const DstUser u = dst_user("ds_sess");
  const QString second = ds_token_for(ds, "ds_sess");
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", "not-a-token").status, 401);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap").status, 401);

  EXPECT_EQ(dst_http("POST", "/api/auth/logout", second).status, 200);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", second).status, 401);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", u.token).status, 200);

  const QJsonObject wrong{{"current_password", "nope"}, {"new_password", "another-pass"}};
  EXPECT_EQ(dst_http("POST", "/api/auth/password", u.token, wrong).status, 403);
  const DstReply changed =
      dst_http("POST", "/api/auth/password", u.token,
               {{"current_password", "password-ds_sess"}, {"new_password", "another-pass"}});
  ASSERT_EQ(changed.status, 200);
  const QString fresh = changed.body.value("token").toString();
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", u.token).status, 401);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", fresh).status, 200);
  EXPECT_EQ(dst_http("POST", "/api/auth/login", {},
                     {{"username", "ds_sess"}, {"password", "another-pass"}})
                .status,
            200);

  ds_set_disabled(ds, u.id, true);
  const DstReply off = dst_http("GET", "/api/bootstrap", fresh);
  EXPECT_EQ(off.status, 403);
  EXPECT_FALSE(off.body.value("error").toString().isEmpty());
}

TEST(DevServerHttp, BootstrapShapeAndProfileTheme) {
  const QString token = ds_token_for(dst_server(), "alice");
  EXPECT_EQ(dst_http("POST", "/api/profile", token, {{"theme", "midnight"}}).status, 200);
  const QJsonObject b = dst_http("GET", "/api/bootstrap", token).body;
  EXPECT_EQ(b.value("user").toObject().value("theme").toString(), "midnight");
  EXPECT_FALSE(b.value("is_site_owner").toBool(true));
  EXPECT_TRUE(b.value("voice_rooms").isObject());
  EXPECT_TRUE(b.value("emojis").isArray());
  QStringList names;
  for (const QJsonValue &s : b.value("servers").toArray()) {
    const QJsonObject so = s.toObject();
    names << so.value("name").toString() + "=" + so.value("my_role").toString();
    if (so.value("name") == "Gaming Night") {  // its first channel is a voice channel
      EXPECT_EQ(so.value("channels").toArray()[0].toObject().value("kind").toString(), "VOICE");
    }
  }
  EXPECT_TRUE(names.contains("Parlane HQ=MEMBER")) << names.join(",").toStdString();
  EXPECT_TRUE(names.contains("Gaming Night=OWNER")) << names.join(",").toStdString();
  bool bot = false;
  for (const QJsonValue &u : b.value("users").toArray())
    bot |= u.toObject().value("username") == "parlane-bot" && u.toObject().value("is_bot").toBool();
  EXPECT_TRUE(bot);
}

TEST(DevServerHttp, ChannelHistoryLimitOrderAndAccess) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_hist_a"), outsider = dst_user("ds_hist_out");
  const int64_t s = ds_add_server(ds, "History", a.id);
  const int64_t c = ds_add_channel(ds, s, "text");
  QList<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids << ds_add_message(ds, c, a.id, QString("m%1").arg(i));
  const int64_t reply = ds_add_message(ds, c, a.id, "re", ids[1], true);

  struct Case {
    QString path;
    QString token;
    int status;
    QList<int64_t> want;
  } cases[] = {
      {QString("/api/channels/%1/messages?limit=3").arg(c), a.token, 200, {ids[3], ids[4], reply}},
      {QString("/api/channels/%1/messages?limit=150").arg(c), a.token, 200,
       ids + QList<int64_t>{reply}},
      {QString("/api/channels/%1/messages?limit=150").arg(c), outsider.token, 403, {}},
      {"/api/channels/999999/messages?limit=150", a.token, 404, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.path.toStdString());
    const DstReply r = dst_http("GET", k.path, k.token);
    EXPECT_EQ(r.status, k.status);
    QList<int64_t> got;
    for (const QJsonValue &m : r.body.value("messages").toArray())
      got << m.toObject().value("id").toInteger();
    EXPECT_EQ(got, k.want);
  }
  const QJsonArray all =
      dst_http("GET", QString("/api/channels/%1/messages?limit=1").arg(c), a.token)
          .body.value("messages")
          .toArray();
  const QJsonObject m = all[0].toObject();
  EXPECT_EQ(m.value("reply_to").toObject().value("preview").toString(), "m1");
  EXPECT_FALSE(m.value("pinned_at").toString().isEmpty());
  EXPECT_EQ(m.value("created_at").toString().size(), 19);
  EXPECT_EQ(m.value("channel_id").toInteger(), c);
}

TEST(DevServerHttp, DirectThreadSeenFromBothSides) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_dm_a"), b = dst_user("ds_dm_b");
  const DstReply first =
      dst_http("GET", QString("/api/dms/%1/messages?limit=150").arg(b.id), a.token);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.value("messages").toArray().isEmpty());
  const int64_t thread = first.body.value("dm_thread_id").toInteger();
  ds_add_dm_message(ds, a.id, b.id, "hi b");

  for (const auto &[me, peer] : {std::pair{a, b}, std::pair{b, a}}) {
    const DstReply r =
        dst_http("GET", QString("/api/dms/%1/messages?limit=150").arg(peer.id), me.token);
    EXPECT_EQ(r.body.value("dm_thread_id").toInteger(), thread);
    const QJsonArray msgs = r.body.value("messages").toArray();
    ASSERT_EQ(msgs.size(), 1);
    EXPECT_EQ(msgs[0].toObject().value("dm_peer_id").toInteger(), peer.id);
    EXPECT_EQ(msgs[0].toObject().value("dm_thread_id").toInteger(), thread);
  }
  EXPECT_EQ(dst_http("GET", "/api/dms/999999/messages?limit=150", a.token).status, 404);
}

TEST(DevServerHttp, CreateServerInviteAndJoin) {
  const DstUser owner = dst_user("ds_srv_owner"), guest = dst_user("ds_srv_guest");
  auto link = dst_link(owner.token);
  ASSERT_FALSE(dst_wait(link.get(), "hello").isEmpty());

  const DstReply made = dst_http("POST", "/api/servers", owner.token, {{"name", "Book Club"}});
  ASSERT_EQ(made.status, 200);
  const QJsonObject server = made.body.value("server").toObject();
  const int64_t sid = server.value("id").toInteger();
  EXPECT_EQ(server.value("my_role").toString(), "OWNER");
  QStringList chans;
  for (const QJsonValue &c : server.value("channels").toArray())
    chans << c.toObject().value("name").toString() + ":" + c.toObject().value("kind").toString();
  EXPECT_EQ(chans, QStringList({"general:TEXT", "Lounge:VOICE"}));
  EXPECT_EQ(dst_wait(link.get(), "server_updated").value("server_id").toInteger(), sid);
  EXPECT_EQ(dst_http("POST", "/api/servers", owner.token, {{"name", "   "}}).status, 400);

  EXPECT_EQ(
      dst_http("POST", "/api/invites", guest.token, {{"max_uses", 1}, {"server_id", qint64(sid)}})
          .status,
      403);
  EXPECT_EQ(dst_http("POST", "/api/invites", owner.token, {{"max_uses", 1}}).status,
            403);  // not site owner
  const DstReply inv =
      dst_http("POST", "/api/invites", owner.token, {{"max_uses", 1}, {"server_id", qint64(sid)}});
  ASSERT_EQ(inv.status, 200);
  const QString code = inv.body.value("invite").toObject().value("code").toString();
  EXPECT_TRUE(code.startsWith("INV-")) << code.toStdString();

  const qsizetype before = link->events.size();
  const DstReply joined = dst_http("POST", "/api/servers/join", guest.token, {{"code", code}});
  ASSERT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body.value("server").toObject().value("id").toInteger(), sid);
  EXPECT_FALSE(dst_wait(link.get(), "server_updated", before).isEmpty());
  const DstUser late = dst_user("ds_srv_late");
  EXPECT_EQ(dst_http("POST", "/api/servers/join", late.token, {{"code", code}}).status, 404);
}

TEST(DevServerWs, ChatDeliveryAndDeletion) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_ws_a"), b = dst_user("ds_ws_b"), out = dst_user("ds_ws_out");
  const int64_t s = ds_add_server(ds, "Chat", a.id);
  const int64_t c = ds_add_channel(ds, s, "talk");
  ds_add_member(ds, s, b.id);
  auto la = dst_link(a.token), lb = dst_link(b.token), lo = dst_link(out.token);
  for (DstLink *l : {la.get(), lb.get(), lo.get()}) ASSERT_FALSE(dst_wait(l, "hello").isEmpty());

  dst_send(la.get(), {{"type", "chat_send"}, {"channel_id", qint64(c)}, {"content", "hello all"}});
  const QJsonObject ma = dst_wait(la.get(), "message_created").value("message").toObject();
  const QJsonObject mb = dst_wait(lb.get(), "message_created").value("message").toObject();
  EXPECT_EQ(ma.value("content").toString(), "hello all");
  EXPECT_EQ(ma.value("channel_id").toInteger(), c);
  EXPECT_EQ(mb.value("id"), ma.value("id"));

  dst_send(la.get(), {{"type", "chat_send"}, {"dm_peer_id", qint64(b.id)}, {"content", "psst"}});
  QJsonObject da, db;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return dst_count(la.get(), "message_created") == 2 &&
           dst_count(lb.get(), "message_created") == 2;
  }));
  da = la->events.last().value("message").toObject();
  db = lb->events.last().value("message").toObject();
  EXPECT_EQ(da.value("dm_peer_id").toInteger(), b.id);
  EXPECT_EQ(db.value("dm_peer_id").toInteger(), a.id);
  EXPECT_EQ(da.value("dm_thread_id"), db.value("dm_thread_id"));
  EXPECT_GT(da.value("dm_thread_id").toInteger(), 0);

  // Not the author: refused with a notice, nobody sees a deletion.
  const qsizetype b_before = lb->events.size();
  dst_send(lb.get(), {{"type", "chat_delete"}, {"message_id", ma.value("id")}});
  EXPECT_FALSE(dst_wait(lb.get(), "system_notice", b_before).isEmpty());
  dst_send(la.get(), {{"type", "chat_delete"}, {"message_id", ma.value("id")}});
  const QJsonObject del = dst_wait(lb.get(), "message_deleted");
  EXPECT_EQ(del.value("message_id"), ma.value("id"));
  EXPECT_EQ(del.value("channel_id").toInteger(), c);
  EXPECT_EQ(dst_count(lb.get(), "message_deleted"), 1);
  EXPECT_FALSE(dst_wait(la.get(), "message_deleted").isEmpty());

  // Malformed and not-yet-served frames change nothing; the link stays usable.
  la->ws.sendTextMessage("{not json");
  dst_send(la.get(), {{"type", "ring_pref"}, {"enabled", true}});
  dst_send(lo.get(), {{"type", "chat_send"}, {"channel_id", qint64(c)}, {"content", "intruder"}});
  EXPECT_FALSE(dst_wait(lo.get(), "system_notice").isEmpty());
  EXPECT_EQ(dst_count(lo.get(), "message_created"), 0);
  EXPECT_FALSE(la->closed);
  bool ring_seen = false;
  for (const QJsonObject &f : ds_received_frames(ds)) ring_seen |= f.value("type") == "ring_pref";
  EXPECT_TRUE(ring_seen);
}

TEST(DevServerWs, PresenceLinksAndRejection) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_pr_a"), b = dst_user("ds_pr_b");
  auto bad = dst_link("unknown-token");
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return bad->ws.state() == QAbstractSocket::UnconnectedState; }, 5000));
  EXPECT_TRUE(bad->events.isEmpty());

  auto la = dst_link(a.token);
  ASSERT_TRUE(
      dst_wait(la.get(), "hello").value("online_user_ids").toArray().contains(qint64(a.id)));
  const qsizetype mark = la->events.size();
  auto lb = dst_link(b.token);
  EXPECT_TRUE(dst_wait(la.get(), "presence_sync", mark)
                  .value("online_user_ids")
                  .toArray()
                  .contains(qint64(b.id)));
  EXPECT_EQ(ds_link_count(ds, b.id), 1);

  ds_push_event(ds, b.id, {{"type", "friends_updated"}});
  EXPECT_FALSE(dst_wait(lb.get(), "friends_updated").isEmpty());

  const qsizetype mark2 = la->events.size();
  ds_drop_links(ds, b.id);
  EXPECT_TRUE(QTest::qWaitFor([&] { return lb->closed; }, 5000));
  EXPECT_FALSE(dst_wait(la.get(), "presence_sync", mark2)
                   .value("online_user_ids")
                   .toArray()
                   .contains(qint64(b.id)));
  EXPECT_EQ(ds_link_count(ds, b.id), 0);
}

TEST(DevServerControl, UnreachableThenBackOnSamePort) {
  DevServer *ds = dst_server();
  const quint16 port = ds_port(ds);
  const DstUser u = dst_user("ds_unreach");
  auto link = dst_link(u.token);
  ASSERT_FALSE(dst_wait(link.get(), "hello").isEmpty());

  ASSERT_TRUE(ds_set_unreachable(ds, true));
  EXPECT_TRUE(QTest::qWaitFor([&] { return link->closed; }, 5000));
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", u.token).status, 0);

  ASSERT_TRUE(ds_set_unreachable(ds, false));
  EXPECT_EQ(ds_port(ds), port);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", u.token).status, 200);
  auto again = dst_link(u.token);
  EXPECT_FALSE(dst_wait(again.get(), "hello").isEmpty());
}

TEST(DevServerHttp, ErrorsAndTestRoutes) {
  const DstReply missing =
      dst_http("GET", "/api/nothing-here", ds_token_for(dst_server(), "alice"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.value("error").toString(), "Not found");
  EXPECT_EQ(dst_http("GET", "/test/html500").status, 500);
  EXPECT_EQ(dst_http("GET", "/test/nulls").body.value("b").toArray().size(), 3);

  DsOptions plain;
  plain.seed_demo = false;
  DevServer *other = ds_start(plain);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(ds_port(other), ds_port(dst_server()));
  EXPECT_TRUE(ds_demo_logins(other).isEmpty());
  EXPECT_EQ(dst_http("GET", "/test/nulls", {}, {}, other).status, 404);
  ds_add_user(other, "solo", "password-1", "Solo");
  auto link = dst_link(ds_token_for(other, "solo"), other);
  ASSERT_FALSE(dst_wait(link.get(), "hello").isEmpty());
  ds_stop(other);
  EXPECT_TRUE(QTest::qWaitFor([&] { return link->closed; }, 5000));
}
