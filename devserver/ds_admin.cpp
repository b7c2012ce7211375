// Site administration in the development server: the overview the admin console shows
// (statistics, every user, every server) and the console's actions on users (ban, unban,
// sign out everywhere, temporary password, delete) and on servers (the site owner joins,
// delete). Only the site owner may call any of them.
#include "ds_internal.h"

#include <QWebSocket>

static const char *TEMP_PASSWORD_CHARS =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static const int TEMP_PASSWORD_LEN = 12;

static DsReply ds_admin_refused() {
  return ds_err(403, "Only the site owner can use the admin console.");
}

// ---- overview ------------------------------------------------------------------------

static int ds_admin_link_count(DevServer *ds, int64_t user_id) {
  int n = 0;
  for (const DsLink &l : ds->links) n += l.user_id == user_id;
  return n;
}

static int ds_admin_session_count(DevServer *ds, int64_t user_id) {
  int n = 0;
  for (auto it = ds->tokens.cbegin(); it != ds->tokens.cend(); ++it) n += it.value() == user_id;
  return n;
}

// The code users join the server with: its newest invite nobody has used yet.
static QString ds_admin_server_code(DevServer *ds, int64_t server_id) {
  for (qsizetype i = ds->invites.size() - 1; i >= 0; --i)
    if (ds->invites[i].server_id == server_id && !ds->invites[i].used) return ds->invites[i].code;
  return QString();
}

DsReply ds_h_admin_overview(DevServer *ds, const DsRequest &, DsUser *me, const DsIds &) {
  if (!me->site_owner) return ds_admin_refused();
  QJsonArray users, servers;
  int online = 0;
  for (const DsUser &u : ds->users) {
    const bool on = ds_admin_link_count(ds, u.id) > 0;
    online += on;
    users.append(QJsonObject{{"id", qint64(u.id)},
                             {"display_name", u.display_name},
                             {"username", u.username},
                             {"disabled", u.disabled},
                             {"is_admin", u.site_owner},
                             {"online", on},
                             {"session_count", ds_admin_session_count(ds, u.id)},
                             {"is_bot", u.is_bot}});
  }
  for (const DsServer &s : ds->servers) {
    int messages = 0;
    for (const DsMessage &m : ds->messages) messages += s.channel_ids.contains(m.channel_id);
    servers.append(QJsonObject{{"id", qint64(s.id)},
                               {"name", s.name},
                               {"code", ds_admin_server_code(ds, s.id)},
                               {"member_count", s.members.size()},
                               {"channel_count", s.channel_ids.size()},
                               {"message_count", messages}});
  }
  const QJsonObject stats{{"users", ds->users.size()},
                          {"online", online},
                          {"servers", ds->servers.size()},
                          {"messages", ds->messages.size()},
                          {"sessions", ds->tokens.size()}};
  return ds_json(200, {{"stats", stats}, {"users", users}, {"servers", servers}});
}

// ---- users ---------------------------------------------------------------------------

// Removes the account: its links and sessions end, it leaves every server, and everyone
// is told to reload. Its messages stay, shown without an author.
static void ds_admin_delete_user(DevServer *ds, int64_t user_id) {
  ds_ws_drop_user(ds, user_id);
  ds_revoke_user_tokens(ds, user_id);
  ds_tone_stop(ds, user_id);
  QList<int64_t> left;
  for (DsServer &s : ds->servers) {
    const qsizetype before = s.members.size();
    s.members.removeIf([user_id](const DsMember &m) { return m.user_id == user_id; });
    if (s.members.size() != before) left.append(s.id);
  }
  ds->users.remove(user_id);
  for (int64_t sid : left) ds_notify_server(ds, sid);
  ds_ws_broadcast(ds, {{"type", "friends_updated"}});
}

DsReply ds_h_admin_user(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids) {
  if (!me->site_owner) return ds_admin_refused();
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  DsUser *u = ds_user(ds, ids[0]);
  if (!u) return ds_err(404, "User not found.");
  const QString action = b.value("action").toString();
  const bool self = u->id == me->id;

  if (action == "ban") {
    if (self) return ds_err(400, "You cannot ban your own account.");
    u->disabled = true;
    ds_ws_drop_user(ds, u->id);  // its sessions stay, so its next request hears why
  } else if (action == "unban") {
    u->disabled = false;
  } else if (action == "logout_sessions") {
    ds_revoke_user_tokens(ds, u->id);
    ds_ws_drop_user(ds, u->id);
  } else if (action == "reset_password") {
    const QString pw = ds_random_text(TEMP_PASSWORD_LEN, TEMP_PASSWORD_CHARS);
    ds_set_password(ds, u, pw);
    ds_revoke_user_tokens(ds, u->id);
    ds_ws_drop_user(ds, u->id);
    return ds_json(200, {{"ok", true}, {"temp_password", pw}});
  } else if (action == "delete") {
    if (self) return ds_err(400, "You cannot delete your own account.");
    ds_admin_delete_user(ds, u->id);
  } else {
    return ds_err(400, "Unknown action.");
  }
  return ds_json(200, {{"ok", true}});
}

// ---- servers -------------------------------------------------------------------------

// Removes the server with its channels, messages and invites. Whoever is in one of its
// voice rooms is taken out first; its members are told to reload.
static void ds_admin_delete_server(DevServer *ds, int64_t server_id) {
  DsServer s = ds->servers.value(server_id);
  QList<int64_t> rooms;
  for (DsLink &l : ds->links) {
    if (!l.room || !s.channel_ids.contains(l.room)) continue;
    if (!rooms.contains(l.room)) rooms.append(l.room);
    l.room = 0;
    l.speaking = false;
    ds_send_frame(l.ws, {{"type", "voice_kicked"}});
  }
  QList<int64_t> tones;
  for (const DsTone &t : ds->tones)
    if (s.channel_ids.contains(t.room)) tones.append(t.user_id);
  for (int64_t t : tones) ds_tone_stop(ds, t);
  if (!rooms.isEmpty()) ds_voice_sync(ds, rooms);

  for (int64_t cid : s.channel_ids) ds->channels.remove(cid);
  ds->messages.removeIf([&s](const DsMessage &m) { return m.channel_id && s.channel_ids.contains(m.channel_id); });
  ds->invites.removeIf([server_id](const DsInvite &i) { return i.server_id == server_id; });
  ds->servers.remove(server_id);
  for (const DsMember &m : s.members)
    ds_ws_send(ds, m.user_id, {{"type", "server_updated"}, {"server_id", qint64(server_id)}});
}

DsReply ds_h_admin_server(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids) {
  if (!me->site_owner) return ds_admin_refused();
  QJsonObject b;
  if (!ds_body(req, &b)) return ds_err(400, "Invalid request body.");
  DsServer *s = ds_server(ds, ids[0]);
  if (!s) return ds_err(404, "Server not found.");
  const QString action = b.value("action").toString();

  if (action == "join_owner") {
    if (!ds_member(s, me->id)) {  // a member already keeps the role it has
      ds_join(ds, s->id, me->id, "MEMBER");
      ds_notify_server(ds, s->id);
    }
  } else if (action == "delete") {
    ds_admin_delete_server(ds, s->id);
  } else {
    return ds_err(400, "Unknown action.");
  }
  return ds_json(200, {{"ok", true}});
}
