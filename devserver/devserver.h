// Development server for Parlane: an in-memory chat server on the loopback
// interface (HTTP API + WebSocket on one port), seeded with demo data.
// It runs on a thread of its own; every ds_ call below is thread-safe and
// returns once the server thread has carried it out.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

struct DevServer;

struct DsOptions {
  quint16 port = 0;          // 0 = any free port
  bool test_routes = false;  // serve /test/html500, /test/echo, /test/nulls
  bool seed_demo = true;     // demo users, servers, history, invites
  QString demo_password;     // empty = a random password per demo user
  // Unicode's emoji-test.txt, read once at start for /static/emojis.json; a
  // small built-in list is served when it cannot be read.
  QString emoji_source = "/usr/share/unicode/emoji/emoji-test.txt";
  qint64 max_upload = 25 * 1024 * 1024;  // largest file /api/upload takes, in bytes
};

struct DsLogin {
  QString username;
  QString password;
  bool site_owner = false;
  bool is_bot = false;
};

// Lifecycle. ds_start returns nullptr when the port cannot be bound.
DevServer *ds_start(const DsOptions &opt);
void ds_stop(DevServer *ds);
quint16 ds_port(DevServer *ds);
QString ds_base_url(DevServer *ds);  // "http://127.0.0.1:PORT"

// Demo sign-in help (empty without seed_demo).
QList<DsLogin> ds_demo_logins(DevServer *ds);
QStringList ds_demo_invites(DevServer *ds);  // "CODE  what it does" lines
QString ds_sign_in_help(DevServer *ds);      // the text the executable prints

// Data. Ids are -1 (or an empty text) when the call is refused.
int64_t ds_add_user(DevServer *ds, const QString &username, const QString &password,
                    const QString &display_name, bool site_owner = false, bool is_bot = false);
int64_t ds_user_id(DevServer *ds, const QString &username);
QString ds_token_for(DevServer *ds, const QString &username);         // a fresh session token
void ds_set_disabled(DevServer *ds, int64_t user_id, bool disabled);  // also drops the user's links
int64_t ds_add_server(DevServer *ds, const QString &name, int64_t owner_id);  // no channels
int64_t ds_add_channel(DevServer *ds, int64_t server_id, const QString &name,
                       const QString &kind = "TEXT", const QString &topic = QString());
bool ds_add_member(DevServer *ds, int64_t server_id, int64_t user_id,
                   const QString &role = "MEMBER");
QString ds_add_invite(DevServer *ds, int64_t server_id = 0);  // 0 = site invite
int64_t ds_add_message(DevServer *ds, int64_t channel_id, int64_t user_id, const QString &content,
                       int64_t reply_to = 0, bool pinned = false);
int64_t ds_add_dm_message(DevServer *ds, int64_t from_id, int64_t to_id, const QString &content);

// Live links.
void ds_push_event(DevServer *ds, int64_t user_id, const QJsonObject &event);
void ds_drop_links(DevServer *ds, int64_t user_id);  // aborts the user's WebSockets
int ds_link_count(DevServer *ds, int64_t user_id);
QList<QJsonObject> ds_received_frames(DevServer *ds);  // client frames, in arrival order
// true: stop listening and drop every connection; false: listen again on the same port.
bool ds_set_unreachable(DevServer *ds, bool unreachable);
