// Internals of the development server shared by its source files: the
// in-memory data model, the HTTP request record and the functions the HTTP,
// WebSocket and store modules call in each other. Everything here is touched
// only on the server thread.
#pragma once

#include "devserver.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;
class QThread;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

struct DsUser {
  int64_t id = 0;
  QString username, display_name, avatar_url, theme, status_text;
  QByteArray salt, pw_hash;
  bool is_bot = false, disabled = false, site_owner = false;
};

struct DsChannel {
  int64_t id = 0, server_id = 0;
  QString name, kind, topic;  // kind "TEXT" or "VOICE"
};

struct DsMember {
  int64_t user_id = 0;
  QString role;  // "OWNER" or "MEMBER"
};

struct DsServer {
  int64_t id = 0, owner_id = 0;
  QString name;
  QList<int64_t> channel_ids;  // display order
  QList<DsMember> members;
};

struct DsInvite {
  QString code;
  int64_t server_id = 0;  // 0 = site invite (registration only)
  bool used = false;
};

struct DsThread {
  int64_t id = 0, a = 0, b = 0;
};

struct DsMessage {
  int64_t id = 0, channel_id = 0, dm_thread_id = 0, user_id = 0;
  QString content, created_at, pinned_at;
  int64_t reply_id = 0;
  QString reply_name, reply_preview;
  QJsonObject attachment;
};

// A stored file served back by GET on its URL: uploads, avatars, custom emoji.
struct DsFile {
  QByteArray mime, data;
};

struct DsEmoji {
  int64_t id = 0;
  QString name, url;  // name: the shortcode without colons
};

// Voice rooms are numbered by what they belong to: a VOICE channel by its
// id (> 0), the call room of a direct-message thread by minus the thread id.
struct DsLink {
  QWebSocket *ws = nullptr;
  int64_t user_id = 0;
  QString token;      // the session it was opened with
  int64_t room = 0;   // the voice room this link is in, 0 = none
  qint64 joined = 0;  // when it entered the room (DevServer::voice_seq), for join order
  bool muted = false, deafened = false, speaking = false, screen_on = false;
  bool echo = false;  // echo_loopback: its own voice_pcm comes back to it
  bool ring = false;  // ring_pref: call_incoming is delivered to this link
};

// A room member that plays a sine wave: a bot user of its own, sending 16 kHz
// frames to the room's links on a clock of its own.
struct DsTone {
  int64_t user_id = 0, room = 0;
  qint64 joined = 0;
  double freq = 0, amplitude = 0;
  double phase = 0;  // radians, at the next sample to send
  QByteArray pcm;    // a player's audio (16 kHz mono s16le) instead of the sine; empty: a tone
  qint64 sent = 0;   // samples accounted for since the clock started
  QElapsedTimer clock;
  QTimer *timer = nullptr;
};

// A call that rings until the callee answers, either party gives up or it times out.
struct DsCall {
  QString id;
  int64_t caller = 0, callee = 0;
  QTimer *timer = nullptr;  // ends it as missed
};

// Replies held back or trickled out (ds_stall.cpp).
struct DsStall {
  QString prefix;  // empty: no stall
  int trickle_ms = 0;
  struct Held {
    QPointer<QTcpSocket> sock;
    QByteArray out;
    bool close;
  };
  QList<Held> held;
};

// Fault injection for tests (ds_ws.cpp, devserver.cpp): what happens to a user's links,
// and what the next HTTP replies under a path are turned into.
struct DsLinkFaults {
  double drop = 0, garbage = 0;  // chances per event sent to one of the user's links
  quint32 rng = 1;               // xorshift state
};
struct DsReplyFaults {
  QString prefix;  // empty: none
  DsBadReply kind = DS_BAD_HTML;
  int left = 0;  // replies still to spoil
};

// Moderation a user is under in voice rooms (ds_voice_enforce); it lasts while the server runs.
struct DsVoiceMod {
  bool muted = false, deafened = false, video_disabled = false;
};

struct DevServer {
  DsOptions opt;
  QThread *thread = nullptr;
  QObject *ctx = nullptr;  // lives on the server thread; control calls run through it
  QTcpServer *tcp = nullptr;
  QWebSocketServer *wss = nullptr;
  quint16 port = 0;
  QList<QPointer<QTcpSocket>> http_sockets;
  QList<QPointer<QTcpSocket>> upgrading;  // handed to the WebSocket server, no link yet
  // The counts below hear of closed sockets through this; it goes first at ds_stop, so
  // sockets deleted as the server thread ends touch nothing.
  QObject *count_ctx = nullptr;
  int connections = 0;                // open sockets, HTTP and WebSocket
  QHash<QString, int> peer_connections;  // by peer address
  // Password hashing, off the server thread: jobs for the hash_threads, under hash_lock.
  std::mutex hash_lock;
  std::condition_variable hash_wake;
  std::deque<std::function<void()>> hash_jobs;
  bool hash_stop = false;
  std::vector<std::thread> hash_threads;
  QByteArray dummy_salt, dummy_hash;  // hashed against for user names that do not exist
  QElapsedTimer clock;                // since start, for the sign-in limits
  QHash<QString, QList<qint64>> login_failures;  // "u:NAME" / "p:ADDRESS" -> clock ms

  int64_t next_id = 1;
  QMap<int64_t, DsUser> users;
  QHash<QString, int64_t> tokens;  // token -> user id
  QMap<int64_t, DsServer> servers;
  QMap<int64_t, DsChannel> channels;
  QList<DsInvite> invites;
  QList<DsThread> threads;
  QList<DsMessage> messages;  // creation order
  QList<DsLink> links;
  QList<QJsonObject> received;  // client frames; voice_pcm ones without their audio
  QHash<int64_t, int> chat_hold;  // user id -> DsChatHold other than DS_CHAT_NORMAL
  QHash<QString, DsFile> files;  // percent-decoded URL path -> bytes
  QList<DsEmoji> emojis;         // custom emoji, in the order the client shows them
  QByteArray emoji_catalog;      // /static/emojis.json, built at start

  QList<DsTone> tones;
  // ds_voice_record: the frames each recorded user sent; `on` while frames are added.
  struct Recording {
    bool on = false;
    QList<DsVoiceFrame> frames;
  };
  QHash<int64_t, Recording> voice_recordings;  // by user id
  QList<DsCall> calls;      // ringing, not yet settled
  qint64 voice_seq = 0;     // last join stamp handed out
  qint64 voice_frames = 0;  // voice_pcm frames delivered, counting each receiving link

  QList<DsLogin> demo_logins;
  QStringList demo_invites;
  QHash<int64_t, DsVoiceMod> voice_mod;  // by user id
  QHash<int64_t, DsLinkFaults> link_faults;  // by user id
  DsReplyFaults reply_faults;
  qint64 flood_left = 0;  // flood messages not yet sent
  DsStall stall;
};

// Parsed HTTP request.
struct DsRequest {
  QString method, path, query, version;
  QString peer;  // the client's address
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct DsDeferred;

struct DsReply {
  DsReply() = default;
  DsReply(int status_, QByteArray content_type_, QByteArray body_)
      : status(status_), content_type(std::move(content_type_)), body(std::move(body_)) {}
  int status = 200;
  QByteArray content_type = "application/json";
  QByteArray body;
  QByteArray headers;  // more header lines, each ending in CR LF
  std::shared_ptr<DsDeferred> deferred;  // set: the reply is made by this instead
};

// A reply made in two steps: `work` runs on a hashing thread and touches nothing of the
// server; `finish` then runs on the server thread with its result and makes the reply.
struct DsDeferred {
  std::function<QByteArray()> work;
  std::function<DsReply(const QByteArray &)> finish;
};

// The one file of a multipart/form-data body; `error` is empty when it was found.
struct DsFilePart {
  QString error;
  QString file_name;
  QByteArray mime;
  QByteArray data;
};

using DsIds = QList<int64_t>;  // the ids matched by a route's "#" segments
using DsHandler = DsReply (*)(DevServer *, const DsRequest &, DsUser *, const DsIds &);

// store (ds_store.cpp)
int64_t ds_new_id(DevServer *ds);
QString ds_random_text(int n, const char *alphabet);
QString ds_now_text(qint64 seconds_ago = 0);
DsUser *ds_user(DevServer *ds, int64_t id);
DsUser *ds_user_by_name(DevServer *ds, const QString &username);
int64_t ds_create_user(DevServer *ds, const QString &username, const QString &password,
                       const QString &display_name, bool site_owner, bool is_bot);
// Password hashes. ds_pw_hash and ds_pw_equal run on any thread.
QByteArray ds_new_salt();
QByteArray ds_pw_hash(const DsOptions &opt, const QString &password, const QByteArray &salt);
bool ds_pw_equal(const QByteArray &a, const QByteArray &b);  // without an early exit
void ds_set_password(DevServer *ds, DsUser *u, const QString &password);
int64_t ds_create_user_hashed(DevServer *ds, const QString &username, const QByteArray &salt,
                              const QByteArray &pw_hash, const QString &display_name,
                              bool site_owner, bool is_bot);
QString ds_issue_token(DevServer *ds, int64_t user_id);
void ds_revoke_user_tokens(DevServer *ds, int64_t user_id);
DsUser *ds_user_for_token(DevServer *ds, const QString &token);
DsServer *ds_server(DevServer *ds, int64_t id);
DsMember *ds_member(DsServer *s, int64_t user_id);
int64_t ds_create_server(DevServer *ds, const QString &name, int64_t owner_id);
int64_t ds_create_channel(DevServer *ds, int64_t server_id, const QString &name,
                          const QString &kind, const QString &topic);
bool ds_join(DevServer *ds, int64_t server_id, int64_t user_id, const QString &role);
QString ds_create_invite(DevServer *ds, int64_t server_id);
DsInvite *ds_invite(DevServer *ds, const QString &code);
DsThread *ds_thread_between(DevServer *ds, int64_t a, int64_t b, bool create);
DsThread *ds_thread(DevServer *ds, int64_t id);
DsMessage *ds_message(DevServer *ds, int64_t id);
int64_t ds_store_message(DevServer *ds, int64_t channel_id, int64_t dm_thread_id, int64_t user_id,
                         const QString &content, int64_t reply_to, const QJsonObject &attachment);
QJsonObject ds_user_json(const DsUser &u);
QJsonObject ds_message_json(DevServer *ds, const DsMessage &m, int64_t viewer_id);
QJsonObject ds_server_json(DevServer *ds, const DsServer &s, int64_t viewer_id);
// The bootstrap reply, written as text in one pass (it is the one large reply).
QByteArray ds_bootstrap_text(DevServer *ds, const DsUser &me);
QList<int64_t> ds_participants(DevServer *ds, const DsMessage &m);
void ds_seed(DevServer *ds);
void ds_seed_big_site(DevServer *ds);  // ds_big.cpp
void ds_timing(const char *what);       // ds_http.cpp

// HTTP (ds_http.cpp)
void ds_http_accept(DevServer *ds, QTcpSocket *sock);
void ds_http_detach(DevServer *ds, QTcpSocket *sock);  // the HTTP side lets go of it
DsReply ds_route(DevServer *ds, const DsRequest &req);
// Whether the request would reach its handler, settled on the head alone: status 0 when it
// would, else the refusal (no such route, not signed in, disabled).
DsReply ds_admit(DevServer *ds, const DsRequest &req);
QByteArray ds_reply_bytes(const DsReply &r, bool close);  // status line, head and body
// ds_stall.cpp: true when the reply to path is held back or trickled out by a stall.
bool ds_stalled(DevServer *ds, QTcpSocket *sock, const QString &path, const QByteArray &out,
                bool close);
// Runs job on a hashing thread (any thread may call it).
void ds_hash_run(DevServer *ds, std::function<void()> job);
// Sign-in limits: false when the user name or the peer has used up its failures. An
// attempt counts as failed from its start (its clock time is returned) until it passes.
bool ds_login_allowed(DevServer *ds, const QString &username, const QString &peer);
qint64 ds_login_attempt(DevServer *ds, const QString &username, const QString &peer);
void ds_login_passed(DevServer *ds, const QString &username, const QString &peer, qint64 at);
DsReply ds_json(int status, const QJsonObject &o);
DsReply ds_err(int status, const QString &text);
bool ds_body(const DsRequest &req, QJsonObject *out);  // false: not a JSON object

// files, pictures and emoji (ds_media.cpp)
DsFilePart ds_multipart_file(const QByteArray &content_type, const QByteArray &body);
QString ds_url_name(const QString &name);  // a file name made safe as one URL segment
void ds_put_file(DevServer *ds, const QString &url, const QByteArray &mime,
                 const QByteArray &data);
const DsFile *ds_file(DevServer *ds, const QString &path);  // path as requested
DsReply ds_file_reply(const DsFile &f);  // a stored file as served
QString ds_store_upload(DevServer *ds, const QString &name, const QByteArray &mime,
                        const QByteArray &data);  // the attachment's URL
QJsonObject ds_attachment_json(DevServer *ds, const QString &url, const QString &name);
QJsonObject ds_clean_attachment(const QJsonObject &a);  // {} when it names no file
QByteArray ds_png(const QImage &img);
QImage ds_draw_avatar(QRgb background, QRgb figure, bool robot);
QImage ds_draw_emoji(int kind);  // 0 party, 1 ship it, 2 heart
QImage ds_draw_chart(int width, int height);
int64_t ds_create_emoji(DevServer *ds, const QString &name, const QImage &img);
QJsonArray ds_emojis_json(DevServer *ds);
QByteArray ds_emoji_catalog_json(const QString &path);
DsReply ds_h_upload(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);
DsReply ds_h_avatar(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);
DsReply ds_h_emoji_add(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);
DsReply ds_h_emoji_remove_bg(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);
DsReply ds_h_emoji_catalog(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);

// site administration (ds_admin.cpp); every one refuses all but the site owner
DsReply ds_h_admin_overview(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);
DsReply ds_h_admin_user(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);
DsReply ds_h_admin_server(DevServer *ds, const DsRequest &req, DsUser *me, const DsIds &ids);

// WebSocket (ds_ws.cpp)
void ds_ws_accept(DevServer *ds, QWebSocket *ws);
void ds_send_frame(QWebSocket *ws, const QJsonObject &event);
void ds_notice(QWebSocket *ws, const QString &text);  // a system_notice to one link
DsLink *ds_link(DevServer *ds, QWebSocket *ws);
int64_t ds_fid(const QJsonObject &o, const char *key);  // -1 when not a number
void ds_ws_send(DevServer *ds, int64_t user_id, const QJsonObject &event);
void ds_ws_broadcast(DevServer *ds, const QJsonObject &event);
void ds_ws_drop_user(DevServer *ds, int64_t user_id);
// Closes the user's links of every session but the one with keep_token.
void ds_ws_drop_other_sessions(DevServer *ds, int64_t user_id, const QString &keep_token);
void ds_ws_drop_all(DevServer *ds);
void ds_notify_server(DevServer *ds, int64_t server_id);  // server_updated to its members
// Sends count messages of user_id to the channel evenly over over_ms (stored when store).
void ds_flood_start(DevServer *ds, int64_t channel_id, int64_t user_id, int count, int over_ms,
                    bool store, int content_chars);
// The reply as a fault asks it to be spoilt (devserver.cpp).
DsReply ds_fault_reply(DevServer *ds, const QString &path, const DsReply &reply);

// voice rooms, tones and calls (ds_voice.cpp)
using DsFrameFn = void (*)(DevServer *, QWebSocket *, int64_t, const QJsonObject &);
void ds_f_voice_join(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_voice_leave(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_voice_state(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_voice_pcm(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_ring_pref(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_call_ring(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_call_accept(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_call_decline(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
void ds_f_call_cancel(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f);
bool ds_voice_can_enter(DevServer *ds, int64_t room, int64_t user_id);  // and see who is in it
QJsonObject ds_voice_rooms_json(DevServer *ds, int64_t viewer_id);
void ds_voice_sync(DevServer *ds, const QList<int64_t> &rooms);  // to everyone who sees them
void ds_voice_link_gone(DevServer *ds, int64_t user_id, int64_t room, bool last_link);
void ds_voice_kick_user(DevServer *ds, int64_t user_id);
void ds_voice_enforce_user(DevServer *ds, int64_t user_id, bool muted, bool deafened,
                           bool video_disabled);
int64_t ds_tone_start(DevServer *ds, int64_t room, double freq_hz, double amplitude,
                      const QByteArray &pcm = QByteArray(), const QString &name = QString());
void ds_tone_stop(DevServer *ds, int64_t tone_user_id);
void ds_calls_clear(DevServer *ds);     // forgets every call without telling anyone
void ds_voice_shutdown(DevServer *ds);  // stops the clocks of tones and calls
