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
#include <functional>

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
  bool demo_tone = false;  // with seed_demo: a 440 Hz tone member in the "Lounge" voice room
  bool big_site = false;   // with seed_demo: the big site of ds_big.cpp instead of the demo
  // Print "ds-timing <what> <CLOCK_MONOTONIC ns>" when a bootstrap reply has been written
  // and when a history request arrives, for the start-up measurements.
  bool timing = false;
  // Holds every bootstrap reply back this long before writing it (a slow server, for the
  // start-up measurements); 0 writes it at once.
  int bootstrap_delay_ms = 0;
  // Connection limits. A request head must be complete within head_timeout_ms of its first
  // byte (of the connection's opening for the first request); a connection with no request
  // under way, or a body that stops coming, is closed after idle_timeout_ms. One peer
  // address holds at most max_peer_connections connections (HTTP and WebSocket alike),
  // everyone together max_connections; further ones are closed at once.
  int head_timeout_ms = 10 * 1000;
  int idle_timeout_ms = 60 * 1000;
  int max_peer_connections = 128;
  int max_connections = 512;
  // Failed sign-ins: a user name with login_failures_per_user failures, or a peer address
  // with login_failures_per_peer, within login_window_ms, is refused (429) until the oldest
  // of them is that old. Successful sign-ins are not counted.
  int login_failures_per_user = 10;
  int login_failures_per_peer = 50;
  int login_window_ms = 5 * 60 * 1000;
  // Keep every client frame for ds_received_frames (tests); off, nothing is kept.
  bool record_frames = false;
  // Tests: called on the thread that computes a password hash, just before it does.
  std::function<void()> password_hash_hook;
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
// (with record_frames; voice_pcm without its audio, texts longer than 64 KiB cut)
// What becomes of a user's chat_send frames (tests): carried out; recorded and then ignored,
// as if they were lost on the way; or stored with no message_created sent to anyone, as if
// the link had dropped before the event came back.
enum DsChatHold { DS_CHAT_NORMAL, DS_CHAT_SWALLOW, DS_CHAT_UNTOLD };
void ds_hold_chat(DevServer *ds, int64_t user_id, DsChatHold hold);
// The contents of the user's messages the server holds in a conversation (a channel, or
// with peer_id >= 0 the direct messages between the two), oldest first.
QStringList ds_conversation_texts(DevServer *ds, int64_t user_id, int64_t channel_id,
                                  int64_t peer_id = -1);
// true: stop listening and drop every connection; false: listen again on the same port.
bool ds_set_unreachable(DevServer *ds, bool unreachable);
// Replies to requests whose path starts with path_prefix are held back until
// ds_release_stalled (trickle_ms 0), or sent one byte every trickle_ms. The
// request itself is carried out as usual.
void ds_stall_replies(DevServer *ds, const QString &path_prefix, int trickle_ms = 0);
// Ends the stall: held replies go out whole at once; trickles go on.
void ds_release_stalled(DevServer *ds);
int ds_stalled_count(DevServer *ds);  // replies held back now

// Fault injection. Link faults: after each event sent to one of the user's links, the
// link is aborted with chance drop; before it, a garbage frame (truncated or non-JSON text,
// HTML, a binary frame, JSON of the wrong shape) is sent with chance garbage. Both 0: off.
void ds_set_link_faults(DevServer *ds, int64_t user_id, double drop, double garbage,
                        quint32 seed = 1);
// The next count replies to requests whose path starts with path_prefix are spoilt (the
// request itself is carried out as usual).
enum DsBadReply {
  DS_BAD_HTML,       // 200 text/html: a login page of some proxy
  DS_BAD_HTML_502,   // 502 text/html
  DS_BAD_TRUNCATED,  // 200 application/json, the body cut in half
  DS_BAD_TEXT,       // 200 application/json, a body that is no JSON
  DS_BAD_EMPTY,      // 200 application/json, no body
  DS_BAD_SHAPE,      // 200 application/json, a JSON array instead of the object
};
void ds_spoil_replies(DevServer *ds, const QString &path_prefix, DsBadReply kind, int count = 1);
int ds_spoil_left(DevServer *ds);  // replies still to spoil
// A flood: count messages of user_id to the channel, sent evenly over over_ms from the
// server thread (ds_flood_left says how many are still to come). store false sends the
// message_created events without keeping the messages (long runs). content_chars > 0 makes
// each text that long.
void ds_flood(DevServer *ds, int64_t channel_id, int64_t user_id, int count, int over_ms,
              bool store = true, int content_chars = 0);
qint64 ds_flood_left(DevServer *ds);
// The ids of the channel's messages the server holds, oldest first.
QList<int64_t> ds_channel_message_ids(DevServer *ds, int64_t channel_id);

// Voice rooms: > 0 a VOICE channel's id, < 0 minus a direct-message thread's id.
// Takes the user's links out of their rooms and tells those links (voice_kicked).
void ds_voice_kick(DevServer *ds, int64_t user_id);
// Tells the user's links (voice_mod_enforced) and mutes, deafens or turns off
// screen sharing on those in a room; false leaves a flag as it is.
void ds_voice_enforce(DevServer *ds, int64_t user_id, bool muted, bool deafened,
                      bool video_disabled);
// A room member playing a steady sine: a bot user "Tone <freq> Hz" sending a
// 16 kHz frame of 640 samples every 40 ms to the room. Its user id, or -1
// when the room does not exist.
int64_t ds_voice_add_tone(DevServer *ds, int64_t room_id, double freq_hz,
                          double amplitude = 6000);
void ds_voice_remove_tone(DevServer *ds, int64_t tone_user_id);
// A room member playing recorded audio: like a tone, a bot user (named display_name)
// sending 640-sample frames every 40 ms from now, taken from pcm (16 kHz mono signed
// 16-bit little endian); after the last frame it stays in the room and sends nothing.
// Stopped with ds_voice_remove_tone. Its user id, or -1 when the room does not exist.
int64_t ds_voice_add_player(DevServer *ds, int64_t room_id, const QByteArray &pcm,
                            const QString &display_name = "Player");
// The voice_pcm frames a user sends, as the server receives them (tests): record true
// starts a fresh recording of that user's frames, false stops it (keeping what it holds).
struct DsVoiceFrame {
  qint64 ms = 0;    // QDateTime::currentMSecsSinceEpoch() at arrival
  int rate = 0;     // the frame's "sample_rate"
  QByteArray pcm;   // its audio, decoded
};
void ds_voice_record(DevServer *ds, int64_t user_id, bool record);
QList<DsVoiceFrame> ds_voice_recorded(DevServer *ds, int64_t user_id);
QJsonObject ds_voice_rooms(DevServer *ds, int64_t viewer_id);  // as voice_rooms_sync shows it
qint64 ds_voice_frames_relayed(DevServer *ds);  // voice_pcm frames delivered, per receiving link
