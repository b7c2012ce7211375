// Development server: HTTP API and WebSocket behaviour as a client sees it,
// driven with QNetworkAccessManager and QWebSocket directly.
#include "devserver.h"
#include "testutil.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Both the shared server's limit and the upload test's bodies are built from this constant, so the
// boundary cases move with it when the value changes.
const qsizetype MAX_UPLOAD = 1024 * 1024;  // kept small so the limit tests are quick

// The initialiser of the function-local static runs at the first call, so one server serves every
// test that names no other. Users, sessions, servers and recorded frames therefore pile up across
// tests, which is why a test picks names of its own, such as "ds_sess". The three switches matter
// later: test_routes opens the /test/ paths, record_frames feeds ds_received_frames, and
// demo_password is what alice logs in with.
DevServer *dst_server() {
  static DevServer *ds = [] {
    DsOptions o;
    o.test_routes = true;
    o.record_frames = true;
    o.demo_password = "demo-pass";
    o.max_upload = MAX_UPLOAD;
    return test_keep_server(ds_start(o));
  }();
  return ds;
}

// A status of 0 is what the outage test expects while the server is unreachable; -1 just marks a
// reply that was not filled in.
struct DstReply {
  int status = -1;  // 0 = no response
  QJsonObject body;
};

using DstRaw = TestHttp;

// Used where the exact bytes, the content type or a body that is not JSON matter. The default for
// `srv` is evaluated at the call, so the first request of a run may be what starts the shared
// server.
DstRaw dst_raw(const char *method, const QString &path, const QString &token = QString(),
               const QByteArray &content_type = QByteArray(), const QByteArray &body = QByteArray(),
               DevServer *srv = dst_server()) {
  return test_http_raw(srv, method, path, token, content_type, body);
}

// Keys missing from the reply read as empty values, so a check such as value("error").toString()
// == "" also passes when there is no "error" at all.
DstReply dst_http(const char *method, const QString &path, const QString &token = QString(),
                  const QJsonObject &body = QJsonObject(), DevServer *srv = dst_server()) {
  const TestHttp r = test_http(srv, method, path, token, body);
  return {r.status, r.json()};
}

// A user made for one test: its id and a session token.
struct DstUser {
  int64_t id = -1;
  QString token;
};

// Tests rely on the values derived here. For "ds_sess" the password is "password-ds_sess", and for
// "ds_att_b" the display name is "DS_ATT_B", which is the name a quoted reply must show. The name
// has to be new to the shared server, as nothing removes users between tests.
DstUser dst_user(const QString &name) {
  DstUser u;
  u.id = ds_add_user(dst_server(), name, "password-" + name, name.toUpper());
  u.token = ds_token_for(dst_server(), name);
  return u;
}

using DstLink = TestLink;

// A test waits for "hello" on the new link before it causes anything it wants to see there;
// without that wait the event could be sent before the server knows the link.
std::unique_ptr<DstLink> dst_link(const QString &token, DevServer *srv = dst_server()) {
  return test_link(srv, token);
}

// Waits for the first event of a type after position `from`; an empty object on timeout.
QJsonObject dst_wait(DstLink *l, const QString &type, qsizetype from = 0, int ms = 10000) {
  // With `from` at 0 an event that has already arrived also matches. To wait for a later one of
  // the same type, take events.size() before the action and pass it in, or the old event ends the
  // wait at once.
  return test_link_wait(l, {type}, from, ms);
}

// Counts what has arrived so far and does not wait. A count of zero or one therefore says
// something only after another event, known to be sent later, has been seen on the same link.
int dst_count(DstLink *l, const QString &type) { return test_link_count(l, type); }

void dst_send(DstLink *l, const QJsonObject &frame) { test_link_send(l, frame); }

// ---- files -----------------------------------------------------------------------

const QByteArray BOUNDARY = "----ParlaneBoundary7MA4YWxkTrZu0gW";
// Built from BOUNDARY, so it must stay below it: globals of one source file are initialised in the
// order of their definitions.
const QByteArray FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY;

// The upload form byte for byte as the client composes it.
QByteArray dst_form(const QByteArray &file_name, const QByteArray &mime, const QByteArray &data) {
  // Name, type and data go in unescaped, so a test can put a path, raw UTF-8 or something close to
  // a delimiter into the form. After the data come CRLF, two dashes, the boundary, two more dashes
  // and CRLF; the upload tests cut into that tail to get an unfinished form.
  return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         file_name + "\"\r\nContent-Type: " + mime + "\r\n\r\n" + data + "\r\n--" + BOUNDARY +
         "--\r\n";
}

// Colours are QRgb values in the order alpha, red, green, blue, so 0xff00aa00 is an opaque green.
QByteArray dst_png(int w, int h, QRgb background, QRgb middle = 0) {
  return test_png(w, h, background, middle);
}

// For the default type the prefix "data:image/png;base64," is 22 characters long, a number the
// background removal test uses to get back to the base64 part.
QString dst_data_url(const QByteArray &bytes, const char *type = "image/png") {
  return test_data_url(bytes, type);
}

// Sends no token, so it also shows that pictures are served without one. The status is not looked
// at: a body that is no picture gives a null image, and callers notice that through isNull() or
// the size.
QImage dst_fetch_image(const QString &url) {
  return QImage::fromData(dst_raw("GET", url).body);
}

}  // namespace

// Runs a table of logins against the demo user and a disabled account. User names match in any
// case. An unknown name and a wrong password give the same answer, and the disabled account is
// reported as such only when its password is right; with a wrong one it looks like any other
// failed login.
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
    // On success the reply has no error text, so the missing key reads as "" and matches the empty
    // string in the table.
    EXPECT_EQ(r.body.value("error").toString(), c.error);
    // A successful login returns a token of 64 characters; a refused one must not carry a token,
    // which reads here as length 0.
    EXPECT_EQ(r.body.value("token").toString().size(), c.status == 200 ? 64 : 0);
  }
}

// Follows two invite codes through registration: one that belongs to no server and one that makes
// the new user a member of a server. Refused attempts must change nothing, neither taking the name
// nor using up the code, and later steps depend on that.
TEST(DevServerAuth, RegisterConsumesInviteAndServerInviteJoins) {
  DevServer *ds = dst_server();
  const DstUser owner = dst_user("ds_reg_owner");
  const int64_t server = ds_add_server(ds, "Reg Club", owner.id);
  // Server id 0 makes a code that is good for registering but joins no server; the second code is
  // tied to "Reg Club".
  const QString site = ds_add_invite(ds, 0), club = ds_add_invite(ds, server);
  auto reg = [](const QString &name, const QString &code) {
    return dst_http("POST", "/api/auth/register", {},
                    {{"username", name},
                     {"password", "secret-123"},
                     {"display_name", name},
                     {"invite_code", code}});
  };
  // A missing code and an unknown one are both refused. The same name is registered right after,
  // so these attempts must not have reserved it.
  EXPECT_EQ(reg("ds_reg_a", "").status, 403);
  EXPECT_EQ(reg("ds_reg_a", "INV-NOPE0000").status, 403);
  const DstReply ok = reg("ds_reg_a", site);
  ASSERT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.body.value("token").toString().isEmpty());
  EXPECT_EQ(ok.body.value("user").toObject().value("username").toString(), "ds_reg_a");
  EXPECT_EQ(reg("ds_reg_b", site).status, 403);  // used up

  // The name differs from "ds_reg_a" only in case and still counts as taken. The code is valid
  // here, so the 409 can only come from the name.
  const DstReply taken = reg("DS_REG_A", club);
  EXPECT_EQ(taken.status, 409);
  EXPECT_FALSE(taken.body.value("error").toString().isEmpty());

  const DstReply joined = reg("ds_reg_c", club);  // the failed attempt did not use the code
  ASSERT_EQ(joined.status, 200);
  // The token from the registration reply is used directly, which shows that a new user is signed
  // in without a separate login.
  const QJsonObject boot =
      dst_http("GET", "/api/bootstrap", joined.body.value("token").toString()).body;
  const QJsonArray servers = boot.value("servers").toArray();
  // Fails the test before servers[0] is read, and shows that the invite's server is the one server
  // the new user is in.
  ASSERT_EQ(servers.size(), 1);
  EXPECT_EQ(servers[0].toObject().value("my_role").toString(), "MEMBER");
}

// Walks one user's sessions through the three ways they end. The order matters: logout must hit
// one session alone, the password change must replace the remaining one, and disabling must stop
// the replacement too.
TEST(DevServerAuth, SessionsEndWithLogoutPasswordChangeAndDisabling) {
  DevServer *ds = dst_server();
  const DstUser u = dst_user("ds_sess");
  // A second session for the same user, next to the one dst_user opened. Logging this one out must
  // leave u.token working.
  const QString second = ds_token_for(ds, "ds_sess");
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", "not-a-token").status, 401);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap").status, 401);

  EXPECT_EQ(dst_http("POST", "/api/auth/logout", second).status, 200);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", second).status, 401);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", u.token).status, 200);

  // A wrong current password is refused with 403. The correct request that follows uses the same
  // token, so the refusal must not have ended the session.
  const QJsonObject wrong{{"current_password", "nope"}, {"new_password", "another-pass"}};
  EXPECT_EQ(dst_http("POST", "/api/auth/password", u.token, wrong).status, 403);
  const DstReply changed =
      dst_http("POST", "/api/auth/password", u.token,
               {{"current_password", "password-ds_sess"}, {"new_password", "another-pass"}});
  ASSERT_EQ(changed.status, 200);
  // The reply brings a new token, and the one that made the request stops working. A client that
  // kept the old one would be signed out by its own password change.
  const QString fresh = changed.body.value("token").toString();
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", u.token).status, 401);
  EXPECT_EQ(dst_http("GET", "/api/bootstrap", fresh).status, 200);
  EXPECT_EQ(dst_http("POST", "/api/auth/login", {},
                     {{"username", "ds_sess"}, {"password", "another-pass"}})
                .status,
            200);

  // The token itself is still the right one, so the answer is 403 with a message rather than the
  // 401 given for an unknown token.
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
  // The default of true makes the check fail when the key is missing; with the usual default of
  // false an absent key would pass.
  EXPECT_FALSE(b.value("is_site_owner").toBool(true));
  EXPECT_TRUE(b.value("voice_rooms").isObject());
  EXPECT_TRUE(b.value("emojis").isArray());
  QStringList names;
  for (const QJsonValue &s : b.value("servers").toArray()) {
    const QJsonObject so = s.toObject();
    // Name and role are joined into one string, such as "Gaming Night=OWNER", so a single lookup
    // below checks both and a failure can print the whole list.
    names << so.value("name").toString() + "=" + so.value("my_role").toString();
    if (so.value("name") == "Gaming Night") {  // its first channel is a voice channel
      EXPECT_EQ(so.value("channels").toArray()[0].toObject().value("kind").toString(), "VOICE");
    }
  }
  EXPECT_TRUE(names.contains("Parlane HQ=MEMBER")) << names.join(",").toStdString();
  EXPECT_TRUE(names.contains("Gaming Night=OWNER")) << names.join(",").toStdString();
  // Name and flag must be true of the same user entry; two different users that each meet one
  // condition do not count.
  bool bot = false;
  for (const QJsonValue &u : b.value("users").toArray())
    bot |= u.toObject().value("username") == "parlane-bot" && u.toObject().value("is_bot").toBool();
  EXPECT_TRUE(bot);
}

// The bootstrap is written as text; what it says of a user and a server must be what the
// other replies build as trees, for any characters a name can hold.
TEST(DevServerHttp, BootstrapTextSaysWhatTheOtherRepliesSay) {
  DevServer *ds = dst_server();
  const DstUser u = dst_user("ds_text_a");
  // Holds what JSON text has to escape or pass through intact: quotes, a backslash, a tab, two
  // other control characters, a two-byte and a four-byte UTF-8 character, a right-to-left override
  // and DEL. The space after \x1f is needed, because the letters of "caf" are hex digits and would
  // be read as part of the escape.
  const QString odd = QString::fromUtf8("Q \"quoted\" back\\slash\ttab\x01 \x1f caf\xc3\xa9 ")
                      + QString::fromUtf8("\xf0\x9f\x98\x80 \xe2\x80\xae rtl \x7f end");
  const DstReply profile = dst_http("POST", "/api/profile", u.token,
                                    {{"display_name", odd}, {"status_text", "line\nbreak " + odd}});
  ASSERT_EQ(profile.status, 200);
  // The string is 48 UTF-16 units long, the emoji counting as two, so left(60) keeps all of it.
  // The checks below compare replies with each other and not with `odd`.
  const DstReply made = dst_http("POST", "/api/servers", u.token, {{"name", odd.left(60)}});
  ASSERT_EQ(made.status, 200);
  const QJsonObject server = made.body.value("server").toObject();
  const int64_t sid = server.value("id").toInteger();
  ASSERT_GT(sid, 0);

  const QJsonObject b = dst_http("GET", "/api/bootstrap", u.token).body;
  EXPECT_EQ(b.value("user").toObject(), profile.body.value("user").toObject());
  // Without the counters the loops would pass when the user or server is missing from the lists.
  // Expecting exactly 1 also catches an entry listed twice.
  int seen_user = 0, seen_server = 0;
  for (const QJsonValue &v : b.value("users").toArray())
    if (v.toObject().value("id").toInteger() == u.id) {
      ++seen_user;
      EXPECT_EQ(v.toObject(), profile.body.value("user").toObject());
    }
  for (const QJsonValue &v : b.value("servers").toArray())
    if (v.toObject().value("id").toInteger() == sid) {
      ++seen_server;
      EXPECT_EQ(v.toObject(), server);
    }
  EXPECT_EQ(seen_user, 1);
  EXPECT_EQ(seen_server, 1);
  EXPECT_EQ(b.value("voice_rooms").toObject(), ds_voice_rooms(ds, u.id));
}

// Six messages go into one channel: m0 to m4, then a pinned reply to m1. The limit picks the
// newest ones, but they are returned oldest first, so limit=3 gives m3, m4 and the reply.
TEST(DevServerHttp, ChannelHistoryLimitOrderAndAccess) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_hist_a"), outsider = dst_user("ds_hist_out");
  const int64_t s = ds_add_server(ds, "History", a.id);
  const int64_t c = ds_add_channel(ds, s, "text");
  QList<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids << ds_add_message(ds, c, a.id, QString("m%1").arg(i));
  const int64_t reply = ds_add_message(ds, c, a.id, "re", ids[1], true);

  // A channel that exists but is closed to the user answers 403, while an unknown channel answers
  // 404. Both expect an empty list, which is what a reply without "messages" reads as.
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
  // With limit=1 the one message left is the newest, the pinned reply, so its quote and pin time
  // can be checked without searching.
  const QJsonArray all =
      dst_http("GET", QString("/api/channels/%1/messages?limit=1").arg(c), a.token)
          .body.value("messages")
          .toArray();
  // Reading past the end of a const QJsonArray gives an undefined value, so an empty reply fails
  // the checks below instead of crashing.
  const QJsonObject m = all[0].toObject();
  EXPECT_EQ(m.value("reply_to").toObject().value("preview").toString(), "m1");
  EXPECT_FALSE(m.value("pinned_at").toString().isEmpty());
  EXPECT_EQ(m.value("created_at").toString().size(), 19);
  EXPECT_EQ(m.value("channel_id").toInteger(), c);
}

// The thread id is learned from an empty history and must stay the same once a message exists,
// whichever of the two users asks.
TEST(DevServerHttp, DirectThreadSeenFromBothSides) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_dm_a"), b = dst_user("ds_dm_b");
  const DstReply first =
      dst_http("GET", QString("/api/dms/%1/messages?limit=150").arg(b.id), a.token);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.value("messages").toArray().isEmpty());
  const int64_t thread = first.body.value("dm_thread_id").toInteger();
  ds_add_dm_message(ds, a.id, b.id, "hi b");

  // dm_peer_id depends on who reads: the one stored message names b when a fetches it and a when b
  // does. A client can use it to find the conversation without knowing who wrote the message.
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

// Takes one server from creation to a spent invite while the owner's link watches. Creating the
// server and the guest's joining must each send the owner a "server_updated".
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
  // A new server already has these two channels, and the comparison fixes their order as well as
  // their names and kinds.
  EXPECT_EQ(chans, QStringList({"general:TEXT", "Lounge:VOICE"}));
  EXPECT_EQ(dst_wait(link.get(), "server_updated").value("server_id").toInteger(), sid);
  EXPECT_EQ(dst_http("POST", "/api/servers", owner.token, {{"name", "   "}}).status, 400);

  // The cast is needed where int64_t is `long`: QJsonValue has a constructor for qint64, which is
  // `long long`, and a plain `long` would make the call ambiguous. The guest is not a member yet
  // and so may not invite.
  EXPECT_EQ(
      dst_http("POST", "/api/invites", guest.token, {{"max_uses", 1}, {"server_id", qint64(sid)}})
          .status,
      403);
  // Without a server_id the request is for a site invite, and owning a server is not enough for
  // that.
  EXPECT_EQ(dst_http("POST", "/api/invites", owner.token, {{"max_uses", 1}}).status,
            403);  // not site owner
  const DstReply inv =
      dst_http("POST", "/api/invites", owner.token, {{"max_uses", 1}, {"server_id", qint64(sid)}});
  ASSERT_EQ(inv.status, 200);
  const QString code = inv.body.value("invite").toObject().value("code").toString();
  EXPECT_TRUE(code.startsWith("INV-")) << code.toStdString();

  // The link already holds the "server_updated" from the creation, so the wait after joining has
  // to start behind it.
  const qsizetype before = link->events.size();
  const DstReply joined = dst_http("POST", "/api/servers/join", guest.token, {{"code", code}});
  ASSERT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body.value("server").toObject().value("id").toInteger(), sid);
  EXPECT_FALSE(dst_wait(link.get(), "server_updated", before).isEmpty());
  // The code allowed one use and the guest took it. A fresh user is needed, since the guest is
  // already a member. Joining with a spent code answers 404, whereas registering with one answers
  // 403.
  const DstUser late = dst_user("ds_srv_late");
  EXPECT_EQ(dst_http("POST", "/api/servers/join", late.token, {{"code", code}}).status, 404);
}

// Sends channel and direct messages between two members while a third user, who is not in the
// server, tries to post. Refusals come back as a "system_notice" to the sender and leave the link
// open.
TEST(DevServerWs, ChatDeliveryAndDeletion) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_ws_a"), b = dst_user("ds_ws_b"), out = dst_user("ds_ws_out");
  const int64_t s = ds_add_server(ds, "Chat", a.id);
  const int64_t c = ds_add_channel(ds, s, "talk");
  ds_add_member(ds, s, b.id);
  auto la = dst_link(a.token), lb = dst_link(b.token), lo = dst_link(out.token);
  for (DstLink *l : {la.get(), lb.get(), lo.get()}) ASSERT_FALSE(dst_wait(l, "hello").isEmpty());

  // The sender gets "message_created" as well, with the same id the other member sees; that id is
  // what the deletion below refers to.
  dst_send(la.get(), {{"type", "chat_send"}, {"channel_id", qint64(c)}, {"content", "hello all"}});
  const QJsonObject ma = dst_wait(la.get(), "message_created").value("message").toObject();
  const QJsonObject mb = dst_wait(lb.get(), "message_created").value("message").toObject();
  EXPECT_EQ(ma.value("content").toString(), "hello all");
  EXPECT_EQ(ma.value("channel_id").toInteger(), c);
  EXPECT_EQ(mb.value("id"), ma.value("id"));

  dst_send(la.get(), {{"type", "chat_send"}, {"dm_peer_id", qint64(b.id)}, {"content", "psst"}});
  QJsonObject da, db;
  // dst_wait would return the channel message again, so this waits until both links hold two. The
  // direct message is then the last event, provided nothing else is sent to these users in
  // between.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return dst_count(la.get(), "message_created") == 2 &&
           dst_count(lb.get(), "message_created") == 2;
  }));
  da = la->events.last().value("message").toObject();
  db = lb->events.last().value("message").toObject();
  // Each side sees the other as the peer, while the thread id is the same for both.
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
  // Frames on one link arrive in order, so a deletion sent out for b's refused request would be
  // counted here too.
  EXPECT_EQ(dst_count(lb.get(), "message_deleted"), 1);
  EXPECT_FALSE(dst_wait(la.get(), "message_deleted").isEmpty());

  // Malformed and not-yet-served frames change nothing; the link stays usable.
  la->ws.sendTextMessage("{not json");
  dst_send(la.get(), {{"type", "ring_pref"}, {"enabled", true}});
  dst_send(lo.get(), {{"type", "chat_send"}, {"channel_id", qint64(c)}, {"content", "intruder"}});
  // The notice answers the intruder's own frame. Waiting for it first gives the zero count on the
  // next line its meaning.
  EXPECT_FALSE(dst_wait(lo.get(), "system_notice").isEmpty());
  EXPECT_EQ(dst_count(lo.get(), "message_created"), 0);
  EXPECT_FALSE(la->closed);
  // The recorded list covers the whole shared server, so it is searched for the type instead of
  // being compared as a whole. A frame the server does not act on is still recorded.
  bool ring_seen = false;
  for (const QJsonObject &f : ds_received_frames(ds)) ring_seen |= f.value("type") == "ring_pref";
  EXPECT_TRUE(ring_seen);
}

// Checks who is listed as online as links come and go. Marks are taken on a's link before b
// connects and before b is dropped, because each step is announced with the same "presence_sync"
// type.
TEST(DevServerWs, PresenceLinksAndRejection) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_pr_a"), b = dst_user("ds_pr_b");
  auto bad = dst_link("unknown-token");
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return bad->ws.state() == QAbstractSocket::UnconnectedState; }, 5000));
  // The link with an unknown token is closed without a single event, not even "hello".
  EXPECT_TRUE(bad->events.isEmpty());

  auto la = dst_link(a.token);
  // The user's own id is already in the list, so a link counts as online by the time its "hello"
  // is sent.
  ASSERT_TRUE(
      dst_wait(la.get(), "hello").value("online_user_ids").toArray().contains(qint64(a.id)));
  const qsizetype mark = la->events.size();
  auto lb = dst_link(b.token);
  EXPECT_TRUE(dst_wait(la.get(), "presence_sync", mark)
                  .value("online_user_ids")
                  .toArray()
                  .contains(qint64(b.id)));
  // Read after the presence event has arrived, which shows that the server has taken in b's link.
  EXPECT_EQ(ds_link_count(ds, b.id), 1);

  // Pushes an event to one user from the test side, with no request or frame from a client behind
  // it.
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

// An outage must look real to a client: open links close and requests get no response at all.
// Afterwards the same port answers and the old token still works, so a client can reconnect with
// what it has.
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
  // The closed link is not revived; a new one has to be opened, and it gets its own "hello".
  auto again = dst_link(u.token);
  EXPECT_FALSE(dst_wait(again.get(), "hello").isEmpty());
}

// Besides the error replies, this starts a second server next to the shared one. It has its own
// port and users, and its default options leave the /test/ routes closed.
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
  // dst_user adds to the shared server, so the user for this one is made by hand. The token also
  // has to come from `other`.
  ds_add_user(other, "solo", "password-1", "Solo");
  auto link = dst_link(ds_token_for(other, "solo"), other);
  ASSERT_FALSE(dst_wait(link.get(), "hello").isEmpty());
  // The link object belongs to the test and outlives the server, so it can still report the close.
  // `other` must not be used after this call.
  ds_stop(other);
  EXPECT_TRUE(QTest::qWaitFor([&] { return link->closed; }, 5000));
}

// Uploads files with awkward names, types and contents, then fetches each by the URL it was given
// and compares the bytes.
TEST(DevServerFiles, UploadRoundTripIsByteExact) {
  const QString token = ds_token_for(dst_server(), "bob");
  QByteArray binary;
  // 7 and 256 have no common factor, so every 256 steps run through all byte values, including
  // NUL, CR, LF and the quote. For example i = 37 gives 259 % 256 = 3.
  for (int i = 0; i < 70000; ++i) binary += char(i * 7 % 256);
  // CRLF, two dashes and the first 20 characters of the boundary: a parser that does not compare
  // the whole boundary would cut the file here. The data is 70000 + 26 bytes long.
  binary += "\r\n--" + BOUNDARY.left(20) + "\r\n";  // almost a delimiter
  // `shown` is the name the reply must give and `url_end` the tail of its URL. Directories are
  // dropped from "../../etc/pass wd", and the rest is percent-encoded in the URL, so é becomes
  // %C3%A9. The name ".." is still shown, but its URL ends in "file". That row also uploads an
  // empty file, which is accepted.
  struct Case {
    QByteArray name, mime, data;
    QString shown, url_end;
  } cases[] = {
      {"notes.txt", "text/plain", "plain text\n", "notes.txt", "/notes.txt"},
      {"my résumé 😀.pdf", "application/pdf", binary, "my résumé 😀.pdf",
       "/my%20r%C3%A9sum%C3%A9%20%F0%9F%98%80.pdf"},
      {"pic.png", "image/png", dst_png(3, 2, 0xff00ff00), "pic.png", "/pic.png"},
      {"../../etc/pass wd", "text/plain", "x", "pass wd", "/pass%20wd"},
      {"..", "Text/HTML; charset=x", "", "..", "/file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const DstRaw r =
        dst_raw("POST", "/api/upload", token, FORM_TYPE, dst_form(c.name, c.mime, c.data));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QJsonObject a = QJsonDocument::fromJson(r.body).object().value("attachment").toObject();
    const QString url = a.value("url").toString();
    EXPECT_EQ(a.value("name").toString(), c.shown);
    EXPECT_EQ(a.value("size").toInteger(), c.data.size());
    EXPECT_TRUE(url.startsWith("/uploads/") && url.endsWith(c.url_end)) << url.toStdString();
    // Two slashes from "/uploads/" and one before the name: a file name must not add a path level
    // of its own.
    EXPECT_EQ(url.count('/'), 3) << url.toStdString();
    // A type with parameters, such as "Text/HTML; charset=x", is replaced by the generic one, both
    // in the reply and when the file is served.
    const QByteArray mime = c.mime.contains(';') ? "application/octet-stream" : c.mime;
    EXPECT_EQ(a.value("mime").toString().toLatin1(), mime);
    const DstRaw back = dst_raw("GET", url);  // no authorisation needed
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.type, mime);
    EXPECT_TRUE(back.body == c.data);
  }
  EXPECT_EQ(dst_raw("GET", "/uploads/999999/nothing.txt").status, 404);
}

// Sends broken, unauthorised and oversized uploads, then a good one to show that the server still
// takes files. An empty error in the table means that any message will do, as long as there is
// one.
TEST(DevServerFiles, UploadRefusals) {
  const QString token = ds_token_for(dst_server(), "bob");
  const QByteArray ok = dst_form("a.bin", "application/octet-stream", "data");
  // Renames the form field, which leaves a well-formed body that has no part called "file".
  QByteArray other_part = ok;
  other_part.replace("name=\"file\"", "name=\"notes\"");
  // Cutting 12 bytes takes the last CRLF, the two dashes and 8 characters of the boundary, so the
  // form never ends. The limit applies to the file and not to the request: the body "at the limit"
  // is longer than MAX_UPLOAD by the form's own text and still passes, while one more byte of data
  // gives 413.
  struct Case {
    const char *what;
    QString token;
    QByteArray type, body;
    int status;
    QString error;
  } cases[] = {
      {"no token", "", FORM_TYPE, ok, 401, "Not signed in."},
      {"no boundary", token, "multipart/form-data", ok, 400, ""},
      {"not a form", token, "application/json", "{}", 400, ""},
      {"other boundary", token, "multipart/form-data; boundary=elsewhere", ok, 400, ""},
      {"no closing delimiter", token, FORM_TYPE, ok.left(ok.size() - 12), 400, ""},
      {"no file part", token, FORM_TYPE, other_part, 400, ""},
      {"at the limit", token, FORM_TYPE, dst_form("big", "x/y", QByteArray(MAX_UPLOAD, 'a')), 200,
       ""},
      {"one byte over", token, FORM_TYPE,
       dst_form("big", "x/y", QByteArray(MAX_UPLOAD + 1, 'a')), 413, "File too large."},
      {"far over", token, FORM_TYPE,
       dst_form("big", "x/y", QByteArray(MAX_UPLOAD * 3, 'a')), 413, "File too large."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const DstRaw r = dst_raw("POST", "/api/upload", c.token, c.type, c.body);
    const QJsonObject o = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) continue;
    EXPECT_FALSE(o.contains("attachment"));
    if (c.error.isEmpty())
      EXPECT_FALSE(o.value("error").toString().isEmpty());
    else
      EXPECT_EQ(o.value("error").toString(), c.error);
  }
  EXPECT_EQ(dst_raw("POST", "/api/upload", token, FORM_TYPE, ok).status, 200);  // still served
}

// Reads the emoji list from three servers: one with the default source, one with a small file
// written here and one whose source does not exist.
TEST(DevServerFiles, EmojiCatalogueFromUnicodeDataOrBuiltIn) {
  // Each entry becomes "code points|name|group", so a whole row can be compared or searched as one
  // string.
  auto catalogue = [](DevServer *srv) {
    const DstRaw r = dst_raw("GET", "/static/emojis.json", {}, {}, {}, srv);
    EXPECT_EQ(r.status, 200);
    QStringList rows;
    for (const QJsonValue &v : QJsonDocument::fromJson(r.body).object().value("emojis").toArray())
      rows << v["cp"].toString() + "|" + v["name"].toString() + "|" + v["group"].toString();
    return rows;
  };
  // These servers differ from the shared one in their emoji source, so they need instances of
  // their own, which the test has to stop.
  auto start = [](const QString &source) {
    DsOptions o;
    o.seed_demo = false;
    o.emoji_source = source;
    return ds_start(o);
  };

  // The system's emoji-test.txt (package unicode-data).
  ASSERT_TRUE(QFile::exists(DsOptions().emoji_source));
  const QStringList real = catalogue(dst_server());
  EXPECT_GT(real.size(), 3000);
  EXPECT_TRUE(real.contains("1f600|grinning face|Smileys & Emotion"));
  EXPECT_TRUE(real.contains("263a-fe0f|smiling face|Smileys & Emotion"));
  EXPECT_FALSE(real.contains("263a|smiling face|Smileys & Emotion"));  // unqualified
  EXPECT_TRUE(real.filter(QRegularExpression("^1f3fb\\|")).isEmpty());  // a component
  // A row ending in "|" has an empty group and one with "||" an empty name; neither may occur.
  EXPECT_TRUE(real.filter(QRegularExpression("\\|$|\\|\\|")).isEmpty());

  QTemporaryDir dir;
  QFile f(dir.filePath("emoji-test.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // A small sample with the cases that matter: a header comment that mentions "fully-qualified"
  // but is no entry, an unqualified duplicate, a component and a flag made of two code points.
  f.write("# fully-qualified — a fully-qualified emoji\n"
          "# group: Smileys & Emotion\n# subgroup: face-smiling\n"
          "1F600                  ; fully-qualified     # 😀 E1.0 grinning face\n"
          "263A FE0F              ; fully-qualified     # ☺️ E0.6 smiling face\n"
          "263A                   ; unqualified         # ☺ E0.6 smiling face\n"
          "# group: Component\n1F3FB ; component # 🏻 E1.0 light skin tone\n\n"
          "# group: Flags\n1F1FA 1F1F8 ; fully-qualified # 🇺🇸 E0.6 flag: United States\n");
  // Closing flushes the text to disk; it must happen before the server that reads the file is
  // started.
  f.close();
  DevServer *small = start(f.fileName());
  // Entries keep the file's order. "1F1FA 1F1F8" turns into "1f1fa-1f1f8", the group comes from
  // the last "# group:" line, and the name is what follows the version, so from "E0.6 flag: United
  // States" the colon and all after it stay.
  EXPECT_EQ(catalogue(small), QStringList({"1f600|grinning face|Smileys & Emotion",
                                           "263a-fe0f|smiling face|Smileys & Emotion",
                                           "1f1fa-1f1f8|flag: United States|Flags"}));
  ds_stop(small);

  // A source that cannot be found does not stop the server from starting; it falls back to a short
  // built-in list.
  DevServer *fallback = start(dir.filePath("missing.txt"));
  const QStringList built_in = catalogue(fallback);
  EXPECT_EQ(built_in.size(), 12);
  EXPECT_TRUE(built_in.contains("1f600|grinning face|Smileys & Emotion"));
  ds_stop(fallback);
}

// Changes one user's picture while another user's link watches. Refused pictures must leave the
// old state, and an accepted one must show in the bootstrap, reach the other user and replace the
// picture before it.
TEST(DevServerFiles, AvatarUploadChangesTheSnapshot) {
  const DstUser me = dst_user("ds_avatar"), other = dst_user("ds_avatar_peer");
  auto link = dst_link(other.token);
  ASSERT_FALSE(dst_wait(link.get(), "hello").isEmpty());
  // Fetches the bootstrap anew on each call, so the checks see what the server has stored and not
  // just what the upload reply claimed.
  auto my_avatar = [&] {
    return dst_http("GET", "/api/bootstrap", me.token)
        .body.value("user")
        .toObject()
        .value("avatar_url")
        .toString();
  };
  EXPECT_EQ(my_avatar(), "");

  // Refused pictures leave the avatar alone.
  const struct {
    QString data_url;
    int status;
  } refused[] = {
      {dst_data_url("not a picture"), 400},
      {"data:image/png;base64,@@@@", 400},
      {"https://example.invalid/a.png", 400},
      {dst_data_url(QByteArray(3 << 20, 'x')), 413},  // over the body limit
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.data_url.left(40).toStdString());
    const DstReply rep =
        dst_http("POST", "/api/profile/avatar", me.token, {{"data_url", r.data_url}});
    EXPECT_EQ(rep.status, r.status);
    EXPECT_FALSE(rep.body.value("error").toString().isEmpty());
  }
  EXPECT_EQ(my_avatar(), "");

  const qsizetype mark = link->events.size();
  const DstReply up = dst_http("POST", "/api/profile/avatar", me.token,
                               {{"data_url", dst_data_url(dst_png(600, 300, 0xff3366cc))}});
  ASSERT_EQ(up.status, 200);
  const QString first = my_avatar();
  EXPECT_TRUE(first.startsWith("/avatars/")) << first.toStdString();
  EXPECT_EQ(up.body.value("avatar_url").toString(), first);
  EXPECT_FALSE(dst_wait(link.get(), "friends_updated", mark).isEmpty());
  // The longer side sets the scale: 600 becomes 256, and 300 * 256 / 600 = 128.
  EXPECT_EQ(dst_fetch_image(first).size(), QSize(256, 128));  // shrunk to fit 256 x 256

  // A multipart form works too; each picture gets a URL of its own.
  const DstRaw form = dst_raw("POST", "/api/profile/avatar", me.token, FORM_TYPE,
                              dst_form("me.png", "image/png", dst_png(40, 40, 0xff00aa00)));
  ASSERT_EQ(form.status, 200);
  const QString second = my_avatar();
  EXPECT_NE(second, first);
  // The picture is smaller than 256 x 256, and its middle pixel keeps the exact colour.
  EXPECT_EQ(dst_fetch_image(second).pixel(20, 20), 0xff00aa00);
  // The replaced picture is no longer served under its old URL.
  EXPECT_EQ(dst_raw("GET", first).status, 404);
}

// A form takes the same decode limit as a data URL: a small file may declare a huge picture.
TEST(DevServerFiles, AvatarFormsAreHeldToTheDecodeLimit) {
  const DstUser me = dst_user("ds_avatar_side");
  // The limit is on each side and not on the area: 4097 x 1 has hardly any pixels and is refused,
  // as is 1 x 4097, while 4096 is still allowed.
  const struct {
    int w, h, status;
  } cases[] = {{4096, 1, 200}, {4097, 1, 413}, {1, 4097, 413}};
  for (const auto &c : cases) {
    SCOPED_TRACE(QString("%1 x %2").arg(c.w).arg(c.h).toStdString());
    const DstRaw r = dst_raw("POST", "/api/profile/avatar", me.token, FORM_TYPE,
                             dst_form("me.png", "image/png", dst_png(c.w, c.h, 0xff00aa00)));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("error").toString(),
                "Image too large.");
    }
  }
}

// Adds an emoji, checks the broadcast to another user, tries names and pictures that must be
// refused, then cuts the background out of the same picture.
TEST(DevServerFiles, CustomEmojiAddedAndBroadcast) {
  const DstUser me = dst_user("ds_emoji"), other = dst_user("ds_emoji_peer");
  auto link = dst_link(other.token);
  ASSERT_FALSE(dst_wait(link.get(), "hello").isEmpty());
  // White with a red middle: the size serves the scaling check, the two colours the background
  // removal at the end.
  const QString png = dst_data_url(dst_png(200, 100, 0xffffffff, 0xffff0000));

  const DstReply made = dst_http("POST", "/api/emojis", me.token,
                                 {{"name", "Ds_Cat_2"}, {"data_url", png}});
  ASSERT_EQ(made.status, 201);
  // The event carries the complete list, equal to the one in the bootstrap, so a client can
  // replace its own. The new entry is looked up as "ds_cat_2" because the server lower-cases the
  // name.
  const QJsonObject ev = dst_wait(link.get(), "emojis_updated");
  QString url;
  for (const QJsonValue &e : ev.value("emojis").toArray())
    if (e["name"] == "ds_cat_2") url = e["url"].toString();
  ASSERT_FALSE(url.isEmpty());
  EXPECT_EQ(ev.value("emojis"), dst_http("GET", "/api/bootstrap", me.token).body.value("emojis"));
  // 200 is scaled down to 128, and 100 * 128 / 200 = 64.
  EXPECT_EQ(dst_fetch_image(url).size(), QSize(128, 64));

  // One character is too short, a space is not allowed and 33 characters are too long. The name
  // added above gives 409, and the last row has a good name but data that is no picture.
  const struct {
    QString name, data_url;
    int status;
  } refused[] = {
      {"x", png, 400},
      {"two words", png, 400},
      {QString(33, 'a'), png, 400},
      {"ds_cat_2", png, 409},
      {"ds_not_png", dst_data_url("plain text", "text/plain"), 400},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.name.toStdString());
    const DstReply rep =
        dst_http("POST", "/api/emojis", me.token, {{"name", r.name}, {"data_url", r.data_url}});
    EXPECT_EQ(rep.status, r.status);
    EXPECT_FALSE(rep.body.value("error").toString().isEmpty());
  }
  // Still the one event from the successful upload: refused requests broadcast nothing.
  EXPECT_EQ(dst_count(link.get(), "emojis_updated"), 1);
  EXPECT_EQ(dst_http("POST", "/api/emojis", {}, {{"name", "ds_anon"}, {"data_url", png}}).status,
            401);

  // Background removal: the white surround goes, the red middle stays.
  const DstReply cut = dst_http("POST", "/api/emojis/remove-bg", me.token,
                                {{"data_url", png}, {"tolerance", 32}});
  ASSERT_EQ(cut.status, 200);
  const QString out = cut.body.value("data_url").toString();
  ASSERT_TRUE(out.startsWith("data:image/png;base64,"));
  // Skips the 22 characters of the prefix checked on the line before. Unlike a stored emoji, the
  // result keeps its full 200 x 100 size.
  const QImage img = QImage::fromData(QByteArray::fromBase64(out.mid(22).toLatin1()));
  ASSERT_EQ(img.size(), QSize(200, 100));
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(img.pixel(199, 99)), 0);
  EXPECT_EQ(img.pixel(100, 50), 0xffff0000);
}

// Looks at the demo data as alice sees it and checks that each feature a client has to draw occurs
// at least once, and that the pictures and files it refers to can be fetched.
TEST(DevServerFiles, SeedHasRepliesPinsAttachmentsAndCustomEmoji) {
  const QString token = ds_token_for(dst_server(), "alice");
  const QJsonObject boot = dst_http("GET", "/api/bootstrap", token).body;
  QStringList emoji;
  for (const QJsonValue &e : boot.value("emojis").toArray()) {
    emoji << e["name"].toString();
    EXPECT_FALSE(dst_fetch_image(e["url"].toString()).isNull()) << emoji.last().toStdString();
  }
  EXPECT_GE(emoji.size(), 3);
  int pictured = 0;
  for (const QJsonValue &u : boot.value("users").toArray()) {
    const QString url = u["avatar_url"].toString();
    if (url.isEmpty()) continue;
    // Users with and without a picture must both occur, hence a lower bound and a count below the
    // number of users.
    ++pictured;
    EXPECT_FALSE(dst_fetch_image(url).isNull()) << url.toStdString();
  }
  EXPECT_GE(pictured, 2);
  EXPECT_LT(pictured, boot.value("users").toArray().size());

  // Gathers the messages of all text channels alice can see into one list, so it does not matter
  // which channel shows which feature.
  QJsonArray history;
  for (const QJsonValue &s : boot.value("servers").toArray())
    for (const QJsonValue &c : s["channels"].toArray())
      if (c["kind"] == "TEXT")
        for (const QJsonValue &m :
             dst_http("GET", QString("/api/channels/%1/messages").arg(c["id"].toInteger()), token)
                 .body.value("messages")
                 .toArray())
          history.append(m);
  // Each flag is collected over all messages. A reply counts only if id, display name and preview
  // are present together; an attachment sets `image` or `file` by its type, and both kinds must
  // turn up.
  bool reply = false, pin = false, image = false, file = false, custom = false;
  for (const QJsonValue &v : history) {
    const QJsonObject m = v.toObject();
    const QJsonObject r = m["reply_to"].toObject(), a = m["attachment"].toObject();
    reply |= r["id"].toInteger() > 0 && !r["display_name"].toString().isEmpty() &&
             !r["preview"].toString().isEmpty();
    pin |= !m["pinned_at"].toString().isEmpty();
    for (const QString &name : emoji) custom |= m["content"].toString().contains(":" + name + ":");
    if (a.isEmpty()) continue;
    // The type and size stated in the message must match what the server delivers for its URL.
    const DstRaw served = dst_raw("GET", a["url"].toString());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.type, a["mime"].toString().toLatin1());
    EXPECT_EQ(served.body.size(), a["size"].toInteger());
    (a["mime"].toString().startsWith("image/") ? image : file) = true;
  }
  EXPECT_TRUE(reply && pin && image && file && custom)
      << reply << pin << image << file << custom;
}

// Sends an uploaded file together with a quote, then a reply that points into another channel, and
// compares what the other member receives and what the history keeps.
TEST(DevServerWs, AttachmentAndReplyCarriedInMessages) {
  DevServer *ds = dst_server();
  const DstUser a = dst_user("ds_att_a"), b = dst_user("ds_att_b");
  const int64_t s = ds_add_server(ds, "Files", a.id);
  const int64_t c = ds_add_channel(ds, s, "files"), elsewhere = ds_add_channel(ds, s, "other");
  ds_add_member(ds, s, b.id);
  const int64_t quoted = ds_add_message(ds, c, b.id, "which build?");
  const int64_t foreign = ds_add_message(ds, elsewhere, b.id, "not here");
  auto la = dst_link(a.token), lb = dst_link(b.token);
  for (DstLink *l : {la.get(), lb.get()}) ASSERT_FALSE(dst_wait(l, "hello").isEmpty());

  // The file is uploaded first; the object from that reply then goes unchanged into the chat
  // frame.
  const DstRaw up = dst_raw("POST", "/api/upload", a.token, FORM_TYPE,
                            dst_form("build 42.zip", "application/zip", "PK\x03\x04"));
  const QJsonObject att = QJsonDocument::fromJson(up.body).object().value("attachment").toObject();
  ASSERT_FALSE(att.isEmpty());
  // The text is empty, which is accepted here along with an attachment.
  dst_send(la.get(), {{"type", "chat_send"},
                      {"channel_id", qint64(c)},
                      {"content", ""},
                      {"attachment", att},
                      {"reply_to", qint64(quoted)}});
  const QJsonObject m = dst_wait(lb.get(), "message_created").value("message").toObject();
  EXPECT_EQ(m.value("attachment").toObject(), att);
  EXPECT_EQ(m.value("content").toString(), "");
  // The frame sent just an id; the server adds the author's display name and the text. Comparing
  // the whole object also rules out extra keys.
  EXPECT_EQ(m.value("reply_to").toObject(),
            QJsonObject({{"id", qint64(quoted)}, {"display_name", "DS_ATT_B"},
                         {"preview", "which build?"}}));

  // A reply to a message of another conversation carries no quote.
  dst_send(la.get(), {{"type", "chat_send"},
                      {"channel_id", qint64(c)},
                      {"content", "hm"},
                      {"reply_to", qint64(foreign)}});
  // The first message would satisfy dst_wait at once, so this waits for the second one to arrive.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dst_count(lb.get(), "message_created") == 2; }));
  const QJsonObject m2 = lb->events.last().value("message").toObject();
  // The keys must be left out altogether, not sent as null.
  EXPECT_FALSE(m2.contains("reply_to"));
  EXPECT_FALSE(m2.contains("attachment"));
  const QJsonObject hist =
      dst_http("GET", QString("/api/channels/%1/messages").arg(c), b.token).body;
  // History is oldest first: index 0 is the quoted message, 1 the one with the file, 2 the "hm".
  // The message in the other channel does not count.
  EXPECT_EQ(hist.value("messages").toArray()[1].toObject().value("attachment").toObject(), att);
}
