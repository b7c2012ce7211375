// Development server: the site admin endpoints as the console calls them, driven with
// QNetworkAccessManager and QWebSocket directly: the overview, each action and what it
// does to the account or server, and the refusals for everyone but the site owner.
#include "devserver.h"
#include "testutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Runs the site admin endpoints against one development server that starts on first use, without
// demo data, and is shared by the tests here. Helpers create an account with a session token, send
// an action as the site owner by default, then read the overview back to see the effect. Because
// accounts and servers from other tests stay on that server, each test uses names of its own and
// compares counts with lower bounds, list sizes or an earlier reading. Where a live link matters,
// its "hello" is awaited before the action is sent.
DevServer *adm_server() {
  static DevServer *ds = [] {
    DsOptions o;
    o.seed_demo = false;
    return test_keep_server(ds_start(o));
  }();
  return ds;
}

struct AdmReply {
  int status = -1;
  QJsonObject body;
};

AdmReply adm_http(const char *method, const QString &path, const QString &token,
                  const QJsonObject &body = QJsonObject()) {
  const TestHttp r = test_http(adm_server(), method, path, token, body);
  return {r.status, r.json()};
}

struct AdmUser {
  int64_t id = -1;
  QString token;
};

// Tests rely on the values derived here: "adm_ov_a" gets the password "password-adm_ov_a" and the
// display name "ADM_OV_A". Taking the token opens the account's one session, which the
// session_count checks start from.
AdmUser adm_user(const QString &name, bool owner = false) {
  AdmUser u;
  u.id = ds_add_user(adm_server(), name, "password-" + name, name.toUpper(), owner);
  u.token = ds_token_for(adm_server(), name);
  return u;
}

// Created on the first call and then reused, so one owner account and token serve the whole run.
// The action helpers call this in their default arguments.
const AdmUser &adm_owner() {
  static AdmUser o = adm_user("adm_owner", true);
  return o;
}

using AdmLink = TestLink;

std::unique_ptr<AdmLink> adm_link(const QString &token) { return test_link(adm_server(), token); }

// False means the wait ended without an event of that type.
bool adm_has_event(AdmLink *l, const QString &type) {
  return !test_link_wait(l, {type}).isEmpty();
}

// A wrong status is recorded as a failure but the body is still returned, so callers then see
// missing rows rather than a stop.
QJsonObject adm_overview() {
  AdmReply r = adm_http("GET", "/api/admin/overview", adm_owner().token);
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// An id that is not in the list gives an empty object, which the tests read as "gone from the
// overview".
QJsonObject adm_row(const QJsonObject &overview, const char *list, int64_t id) {
  for (const QJsonValue &v : overview.value(list).toArray())
    if (v.toObject().value("id").toInteger() == id) return v.toObject();
  return QJsonObject();
}

// Pass a token to act as someone else; the default is worked out at each call and is the site
// owner's.
AdmReply adm_user_action(int64_t id, const char *action, const QString &token = adm_owner().token) {
  return adm_http("POST", QString("/api/admin/users/%1").arg(id), token, {{"action", action}});
}

AdmReply adm_server_action(int64_t id, const char *action,
                           const QString &token = adm_owner().token) {
  return adm_http("POST", QString("/api/admin/servers/%1").arg(id), token, {{"action", action}});
}

}  // namespace

TEST(DevServerAdmin, OverviewListsUsersServersAndCounts) {
  DevServer *ds = adm_server();
  const AdmUser a = adm_user("adm_ov_a");
  const int64_t sid = ds_add_server(ds, "Overview Club", a.id);
  ds_add_channel(ds, sid, "general");
  const int64_t voice = ds_add_channel(ds, sid, "Lounge", "VOICE");
  ASSERT_GT(voice, 0);
  ds_add_message(ds, ds_add_channel(ds, sid, "talk"), a.id, "hi");
  const QString code = ds_add_invite(ds, sid);
  // The link is what makes this user count as online. Waiting for "hello" makes sure the server
  // has taken it on before the overview is read.
  auto link = adm_link(a.token);
  ASSERT_TRUE(adm_has_event(link.get(), "hello"));

  const QJsonObject ov = adm_overview();
  const QJsonObject stats = ov.value("stats").toObject();
  // Compared with the lists in the same reply, since a fixed number would depend on which tests
  // ran earlier on the shared server.
  EXPECT_EQ(stats.value("users").toInt(), ov.value("users").toArray().size());
  EXPECT_EQ(stats.value("servers").toInt(), ov.value("servers").toArray().size());
  // Lower bounds for the same reason: this link, the message "hi", and two sessions, one for this
  // user and one for the site owner.
  EXPECT_GE(stats.value("online").toInt(), 1);
  EXPECT_GE(stats.value("messages").toInt(), 1);
  EXPECT_GE(stats.value("sessions").toInt(), 2);

  const QJsonObject u = adm_row(ov, "users", a.id);
  EXPECT_EQ(u.value("username").toString(), "adm_ov_a");
  EXPECT_EQ(u.value("display_name").toString(), "ADM_OV_A");
  // The default of true makes a missing field fail here, so the row must really carry "disabled"
  // as false.
  EXPECT_EQ(u.value("disabled").toBool(true), false);
  EXPECT_EQ(u.value("is_admin").toBool(true), false);
  EXPECT_EQ(u.value("online").toBool(), true);
  // The link signs in with the token the user already had, so it adds no second session.
  EXPECT_EQ(u.value("session_count").toInt(), 1);
  EXPECT_EQ(u.value("is_bot").toBool(true), false);
  EXPECT_EQ(adm_row(ov, "users", adm_owner().id).value("is_admin").toBool(), true);

  const QJsonObject s = adm_row(ov, "servers", sid);
  EXPECT_EQ(s.value("name").toString(), "Overview Club");
  EXPECT_EQ(s.value("code").toString(), code);
  EXPECT_EQ(s.value("member_count").toInt(), 1);
  // The voice channel counts too: "general", "Lounge" and "talk" make three.
  EXPECT_EQ(s.value("channel_count").toInt(), 3);
  EXPECT_EQ(s.value("message_count").toInt(), 1);
}

TEST(DevServerAdmin, RefusedForAllButTheSiteOwner) {
  const AdmUser member = adm_user("adm_ref_member");
  const AdmUser target = adm_user("adm_ref_target");
  const int64_t sid = ds_add_server(adm_server(), "Refusal Club", target.id);
  // A valid session without the right gets 403, while a request with no token gets 401.
  struct Case {
    const char *name, *method;
    QString path, token;
    int status;
  } cases[] = {
      {"overview by a member", "GET", "/api/admin/overview", member.token, 403},
      {"user action by a member", "POST", QString("/api/admin/users/%1").arg(target.id),
       member.token, 403},
      {"server action by a member", "POST", QString("/api/admin/servers/%1").arg(sid),
       member.token, 403},
      {"overview signed out", "GET", "/api/admin/overview", "", 401},
      {"user action signed out", "POST", QString("/api/admin/users/%1").arg(target.id), "", 401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // "ban" is a real user action, so the user cases are refused for who is asking and not for
    // what the body says.
    AdmReply r = adm_http(c.method, c.path, c.token, {{"action", "ban"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.body.value("error").toString().isEmpty());
  }
  // Nothing happened to the target or its server.
  const QJsonObject ov = adm_overview();
  EXPECT_FALSE(adm_row(ov, "users", target.id).value("disabled").toBool());
  EXPECT_FALSE(adm_row(ov, "servers", sid).isEmpty());

  // The requests run while this array is being filled, in the order listed, and the loop below
  // only checks their replies. The 400 rows name an existing user or server, so it is the action
  // itself that is refused.
  struct Bad {
    const char *name;
    AdmReply reply;
    int status;
  } bad[] = {
      {"unknown user", adm_user_action(999999, "ban"), 404},
      {"unknown server", adm_server_action(999999, "delete"), 404},
      {"unknown user action", adm_user_action(target.id, "promote"), 400},
      {"unknown server action", adm_server_action(sid, "rename"), 400},
      {"owner bans itself", adm_user_action(adm_owner().id, "ban"), 400},
      {"owner deletes itself", adm_user_action(adm_owner().id, "delete"), 400},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(b.reply.status, b.status);
    EXPECT_FALSE(b.reply.body.value("error").toString().isEmpty());
  }
  // After trying to ban and delete itself, the owner still has a working session.
  EXPECT_EQ(adm_http("GET", "/api/bootstrap", adm_owner().token).status, 200);
}

// Each user action on a fresh signed-in user with a live link: what its session, its link,
// its password and its overview row look like afterwards.
TEST(DevServerAdmin, UserActionsAndTheirEffects) {
  // A ban keeps the session but blocks it, hence 403 with a count of 1; the actions that drop
  // sessions leave the old token unknown, hence 401.
  struct Case {
    const char *action;
    bool link_closed;
    int bootstrap;      // the old session's bootstrap afterwards
    bool listed;        // still in the overview
    bool disabled;      // its row's "disabled"
    int sessions;       // its row's "session_count"
    bool temp_password;
  } cases[] = {
      {"ban", true, 403, true, true, 1, false},
      {"unban", false, 200, true, false, 1, false},
      {"logout_sessions", true, 401, true, false, 0, false},
      {"reset_password", true, 401, true, false, 0, true},
      {"delete", true, 401, false, false, 0, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    // Each action gets its own account, "adm_act_0" to "adm_act_4", so no effect carries over to
    // the next case.
    const QString name = QString("adm_act_%1").arg(n++);
    const AdmUser u = adm_user(name);
    // Unbanning needs a disabled account to start from. The token was taken before this, so the
    // session predates the ban.
    if (QByteArray(c.action) == "unban") ds_set_disabled(adm_server(), u.id, true);
    auto link = adm_link(u.token);
    // A disabled account's link is refused and hears no "hello", so there is nothing to wait for
    // in that case.
    if (QByteArray(c.action) != "unban") {
      ASSERT_TRUE(adm_has_event(link.get(), "hello"));
    }

    AdmReply r = adm_user_action(u.id, c.action);
    ASSERT_EQ(r.status, 200);
    const QString pw = r.body.value("temp_password").toString();
    EXPECT_EQ(!pw.isEmpty(), c.temp_password);
    if (c.link_closed) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return link->closed; }, 5000));
    }
    EXPECT_EQ(adm_http("GET", "/api/bootstrap", u.token).status, c.bootstrap);

    // Read before the sign-ins below, so nothing they do can show up in session_count.
    const QJsonObject row = adm_row(adm_overview(), "users", u.id);
    EXPECT_EQ(!row.isEmpty(), c.listed);
    if (c.listed) {
      EXPECT_EQ(row.value("disabled").toBool(), c.disabled);
      EXPECT_EQ(row.value("session_count").toInt(), c.sessions);
    }

    // Signing in: refused for a banned or deleted account; with the temporary password
    // after a reset, and no longer with the old one.
    const int old_pw = adm_http("POST", "/api/auth/login", "",
                                {{"username", name}, {"password", "password-" + name}})
                           .status;
    // In order: a reset makes the old password wrong (401), a ban refuses the right one (403),
    // unban and logout_sessions leave it working (200), and a deleted account is answered like a
    // wrong password (401).
    EXPECT_EQ(old_pw, c.temp_password ? 401 : c.disabled ? 403 : c.listed ? 200 : 401);
    if (c.temp_password) {
      AdmReply login =
          adm_http("POST", "/api/auth/login", "", {{"username", name}, {"password", pw}});
      EXPECT_EQ(login.status, 200);
    }
  }
  // A banned user's new link is refused; after unbanning, the old session works again.
  const AdmUser b = adm_user("adm_act_rejoin");
  ASSERT_EQ(adm_user_action(b.id, "ban").status, 200);
  auto refused = adm_link(b.token);
  EXPECT_TRUE(QTest::qWaitFor([&] { return refused->closed; }, 5000));
  // Not even "hello" arrived before the close.
  EXPECT_TRUE(refused->events.isEmpty());
  ASSERT_EQ(adm_user_action(b.id, "unban").status, 200);
  EXPECT_EQ(adm_http("GET", "/api/bootstrap", b.token).status, 200);
}

TEST(DevServerAdmin, ServerActionsJoinAndDelete) {
  DevServer *ds = adm_server();
  const AdmUser a = adm_user("adm_srv_a");
  const int64_t sid = ds_add_server(ds, "Doomed Club", a.id);
  const int64_t text = ds_add_channel(ds, sid, "general");
  ds_add_message(ds, text, a.id, "soon gone");
  auto link = adm_link(a.token);
  ASSERT_TRUE(adm_has_event(link.get(), "hello"));

  // Asks bootstrap which servers this token's user belongs to, so it shows membership as a client
  // would see it.
  auto server_ids = [](const QString &token) {
    QList<int64_t> ids;
    for (const QJsonValue &s :
         adm_http("GET", "/api/bootstrap", token).body.value("servers").toArray())
      ids.append(s.toObject().value("id").toInteger());
    return ids;
  };

  // join_owner: the site owner becomes a member; the members are told; twice is harmless.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(adm_server_action(sid, "join_owner").status, 200);
    EXPECT_TRUE(server_ids(adm_owner().token).contains(sid));
    // Two members, the creator and the site owner, after the first round and still two after the
    // second.
    EXPECT_EQ(adm_row(adm_overview(), "servers", sid).value("member_count").toInt(), 2);
  }
  EXPECT_TRUE(adm_has_event(link.get(), "server_updated"));
  // The server's owner keeps its role.
  for (const QJsonValue &s :
       adm_http("GET", "/api/bootstrap", a.token).body.value("servers").toArray())
    if (s.toObject().value("id").toInteger() == sid) {
      EXPECT_EQ(s.toObject().value("my_role").toString(), "OWNER");
    }

  // delete: gone for everyone with its channels and messages; its members are told.
  link->events.clear();
  const int messages_before = adm_overview().value("stats").toObject().value("messages").toInt();
  ASSERT_EQ(adm_server_action(sid, "delete").status, 200);
  EXPECT_TRUE(adm_has_event(link.get(), "server_updated"));
  EXPECT_FALSE(server_ids(a.token).contains(sid));
  EXPECT_FALSE(server_ids(adm_owner().token).contains(sid));
  const QJsonObject ov = adm_overview();
  EXPECT_TRUE(adm_row(ov, "servers", sid).isEmpty());
  // The club held exactly one message, so the server-wide count must fall by one.
  EXPECT_EQ(ov.value("stats").toObject().value("messages").toInt(), messages_before - 1);
  // The token is still valid, so 404 means the channel itself is gone.
  EXPECT_EQ(adm_http("GET", QString("/api/channels/%1/messages").arg(text), a.token).status, 404);
  // Unlike joining, deleting twice is an error, because the id no longer exists.
  EXPECT_EQ(adm_server_action(sid, "delete").status, 404);
}
