// Live events from the WebSocket, the link-down handler with its reconnection, and the
// ring chime. Main thread.
//
// Events come one by one or in floods (a busy channel, a hostile or broken server): the
// transcript and the lists they touch are redrawn through render_soon, which merges the
// redraws of a burst into one per event-loop turn, and the transcript keeps a bounded
// number of entries (transcript_trim). After a reconnection the first hello asks the open
// conversation's history again, which brings in what the dropped link missed.
#include "chat/chat.h"
#include "chat/outbox.h"
#include "chat/unread.h"
#include "core/json.h"
#include "core/desktop.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "store/store.h"
#include "ui/render.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>

int g_chime_ms = 2000;
int g_reconnect_ms = 3000;
static int g_turn_rows;  // main thread: transcript entries added by the events of this turn
static bool g_resync_on_hello;  // main thread: the link went down while signed in
static void beep() { QApplication::beep(); }
void (*g_beep)() = beep;

// ---------------------------------------------------------------------------------------
// [SECTION] Small operations used by the events
// ---------------------------------------------------------------------------------------

void set_online(const QJsonValue &ids) {
  A.online_count = 0;
  if (!ids.isArray()) return;
  for (const QJsonValue &v : ids.toArray()) {
    if (A.online_count >= ONLINE_MAX) break;
    if (!json_is_number(v)) continue;
    A.online_ids[A.online_count++] = json_to_int(v);
  }
}

bool msg_in_view(const QJsonValue &m) {
  if (A.cur_dm_peer_id < 0) return jint(m, "channel_id", -2) == A.cur_channel_id;
  QJsonValue thread = dict_get(m, "dm_thread_id");
  if (!json_is_number(thread) || json_to_int(thread) < 0) return false;
  return jint(m, "dm_peer_id", -2) == A.cur_dm_peer_id;
}

// A message already in the transcript is not added again: a history reply applied while
// live events of the same messages still wait their turn holds them already. The transcript
// holds its messages oldest first (the server's ids only grow; history goes before what came
// live), so a message newer than the newest held is new: the usual case costs one look, and
// only an older one is looked for among them all.
static bool held_already(const QJsonValue &m) {
  const QJsonValue id = dict_get(m, "id");
  if (!json_is_number(id) || json_to_int(id) < 0) return false;  // notices have none
  const int64_t want = json_to_int(id);
  qsizetype i = A.messages.size() - 1;
  int64_t newest = -1;
  for (; i >= 0 && newest < 0; i--) newest = jint(A.messages.at(i), "id", -1);
  if (want > newest) return false;
  if (want == newest) return true;
  for (; i >= 0; i--)
    if (jint(A.messages.at(i), "id", -1) == want) return true;
  return false;
}

void append_message(const QJsonValue &m) {
  if (m.isUndefined() || held_already(m)) return;
  A.messages.append(msg_kept(m));
  g_turn_rows++;
  transcript_trim();
  render_soon(RENDER_CHAT);
}

int64_t msg_index(int64_t id) {
  for (qsizetype i = 0; i < A.messages.size(); i++)
    if (jint(A.messages.at(i), "id", -1) == id) return i;
  return -1;
}

void local_notice(const QString &text) {
  QJsonObject notice;
  notice.insert("is_system", true);
  dstr(&notice, "content", text);
  append_message(notice);
}

void ring_chime_tick(int32_t gen) {
  if (gen != g_chime_gen || !A.signed_in || !A.call_id[0] || !A.call_incoming) return;
  g_beep();
  QTimer::singleShot(g_chime_ms, qApp, [gen] { ring_chime_tick(gen); });
}

// ---------------------------------------------------------------------------------------
// [SECTION] Event catalogue
// ---------------------------------------------------------------------------------------

static void ev_hello(const QJsonValue &e) {
  set_online(dict_get(e, "online_user_ids"));
  A.voice_rooms = dict_get(e, "voice_rooms");
  send_ring_pref();
  render_left();
  render_members();
  outbox_link_up();
  if (g_resync_on_hello) {
    g_resync_on_hello = false;
    app_history_resync();
  }
}

static void ev_presence_sync(const QJsonValue &e) {
  set_online(dict_get(e, "online_user_ids"));
  render_soon(RENDER_LEFT | RENDER_MEMBERS);
}

static void ev_voice_rooms_sync(const QJsonValue &e) {
  A.voice_rooms = dict_get(e, "voice_rooms");
  render_left();
  render_voice_bar();
}

static void ev_refresh(const QJsonValue &) { app_refresh(); }

static void ev_message_created(const QJsonValue &e) {
  QJsonValue m = dict_get(e, "message");
  if (m.isUndefined()) return;
  store_put(msg_kept(m));  // kept as the transcript keeps it: a huge text costs a screenful
  const bool row_gone = outbox_on_created(m);
  desktop_message(m);
  unread_on_message(m);
  const qsizetype before = A.messages.size();
  if (msg_in_view(m)) append_message(m);
  // The transcript is drawn again when the message was added; else for the pending row.
  if (row_gone && A.messages.size() == before) render_soon(RENDER_CHAT);
}

static void ev_message_updated(const QJsonValue &e) {
  QJsonValue m = dict_get(e, "message");
  if (m.isUndefined()) return;
  m = msg_kept(m);
  store_update(m);
  history_note_edited(m);
  int64_t i = msg_index(jint(m, "id", -1));
  if (i < 0) return;
  A.messages.replace(i, m);
  render_soon(RENDER_CHAT);
}

static void ev_message_deleted(const QJsonValue &e) {
  int64_t id = jint(e, "message_id", -1);
  store_delete(id);
  unread_on_deleted(id);
  history_note_deleted(id);
  int64_t i = msg_index(id);
  if (i < 0) return;
  A.messages.removeAt(i);
  render_soon(RENDER_CHAT);
}

static void ev_channel_cleared(const QJsonValue &e) {
  if (int64_t ch = jint(e, "channel_id", -1); ch >= 0) store_clear(conv_channel(ch));
  else if (int64_t peer = jint(e, "dm_peer_id", -1); peer >= 0) store_clear(conv_dm(peer));
  if (A.cur_dm_peer_id >= 0) app_select_dm(A.cur_dm_peer_id);
  else if (jint(e, "channel_id", -2) == A.cur_channel_id) app_select_channel(A.cur_channel_id);
}

static void ev_system_notice(const QJsonValue &e) {
  QString text = jstr(e, "text");
  if (text.startsWith(QLatin1StringView("Cannot join"), Qt::CaseSensitive)) {
    A.voice_channel_id = 0;
    render_left();
    render_voice_bar();
  }
  local_notice(text);
}

static void ev_emojis_updated(const QJsonValue &e) {
  app_emoji_set(dict_get(e, "emojis"));
  render_chat();  // every row may draw its emoji differently now
}

static void ev_voice_joined_ack(const QJsonValue &e) {
  int64_t room = jint(e, "channel_id", 0);
  if (room == 0 || room != A.voice_channel_id) return;
  voice_set_muted(A.muted);
  voice_set_deafened(A.deafened);
  voice_start();
  render_voice_bar();
}

static void ev_voice_kicked(const QJsonValue &) {
  voice_stop();
  A.voice_channel_id = 0;
  A.echo_loopback = 0;
  render_left();
  render_voice_bar();
}

static void set_call_text(const QString &text) {
  QByteArray t = text.toUtf8();
  str_copy(A.call_text, CALL_TEXT_MAX, t.constData());
}

static void set_call(const QJsonValue &e, const QJsonValue &peer, bool incoming) {
  QByteArray id = jstr(e, "call_id").toUtf8();
  str_copy(A.call_id, CALL_ID_MAX, id.constData());
  A.call_incoming = incoming;
  A.call_channel_id = jint(e, "channel_id", 0);
  A.call_server_id = jint(e, "server_id", 0);
  A.call_peer_id = jint(peer, "id", 0);
}

// Only the answer to a ring this client sent: anything else would join a voice room (and
// open the microphone) the user never asked for.
static void ev_call_outgoing(const QJsonValue &e) {
  QJsonValue target = dict_get(e, "target_user");
  if (!call_ring_answered(jint(target, "id", 0), jint(e, "channel_id", 0))) return;
  set_call(e, target, false);
  set_call_text(QString("Ringing %1...").arg(jstr(target, "display_name")));
  if (A.call_channel_id != 0 && A.call_channel_id != A.voice_channel_id)
    app_voice_join(A.call_channel_id);
  render_call_banner();
}

static void ev_call_incoming(const QJsonValue &e) {
  if (!A.ring_pref) return;
  QJsonValue from = dict_get(e, "from_user");
  set_call(e, from, true);
  QString name = jstr(from, "display_name");
  if (jstr(e, "mode") == "server")
    set_call_text(QString("%1 is ringing you to join %2 / %3")
                      .arg(name, jstr(e, "server_name"), jstr(e, "channel_name")));
  else
    set_call_text(QString("Incoming voice call from %1").arg(name));
  render_call_banner();
  ring_chime_tick(++g_chime_gen);
}

static void ev_call_ended(const QJsonValue &e) {
  if (!A.call_id[0] || jstr(e, "call_id") != QString::fromUtf8(A.call_id)) return;
  bool was_incoming = A.call_incoming;
  A.call_id[0] = 0;
  g_chime_gen++;
  render_call_banner();
  if (!was_incoming && jstr(e, "reason") == "declined") local_notice("Call declined.");
}

static void ev_call_unavailable(const QJsonValue &e) {
  QString text = jstr(e, "message");
  local_notice(text.isEmpty() ? QString("User is not accepting calls right now.") : text);
}

static void ev_voice_mod_enforced(const QJsonValue &e) {
  if (jbool(e, "server_muted")) {
    A.muted = 1;
    voice_set_muted(true);
  }
  if (jbool(e, "server_deafened")) {
    A.deafened = 1;
    voice_set_deafened(true);
  }
  if (jbool(e, "video_disabled") && A.screen_on) {
    A.screen_on = 0;
    ws_voice_state("screen_on", false);
  }
  render_voice_bar();
}

struct EventRoute {
  const char *type;
  void (*fn)(const QJsonValue &);
};

static const EventRoute EVENTS[] = {
    {"hello", ev_hello},
    {"presence_sync", ev_presence_sync},
    {"voice_rooms_sync", ev_voice_rooms_sync},
    {"server_updated", ev_refresh},
    {"friends_updated", ev_refresh},
    {"friend_update", ev_refresh},
    {"message_created", ev_message_created},
    {"message_updated", ev_message_updated},
    {"message_deleted", ev_message_deleted},
    {"channel_cleared", ev_channel_cleared},
    {"system_notice", ev_system_notice},
    {"emojis_updated", ev_emojis_updated},
    {"voice_joined_ack", ev_voice_joined_ack},
    {"voice_kicked", ev_voice_kicked},
    {"call_outgoing", ev_call_outgoing},
    {"call_incoming", ev_call_incoming},
    {"call_ended", ev_call_ended},
    {"call_unavailable", ev_call_unavailable},
    {"voice_mod_enforced", ev_voice_mod_enforced},
};

static void apply_event(const QJsonValue &event) {
  const QString type = jstr(event, "type");
  for (const EventRoute &r : EVENTS)
    if (type == QLatin1StringView(r.type)) {
      r.fn(event);
      return;
    }
}

// A flood of events must not hold the main thread. Events are applied as they come until
// those of the current event-loop turn have taken EVENT_TURN_NS, or have added
// EVENT_TURN_ROWS transcript rows (building a row costs several times applying its event);
// later ones wait in the inbox, in order, and are applied as much per turn, so timers,
// input and painting get their turns in between. An event waiting for a link that has
// since been replaced or closed is dropped, as the link would have dropped it.
struct InboxEvent {
  QJsonValue event;
  int32_t gen;
};
static QList<InboxEvent> g_inbox;  // main thread
static qint64 g_turn_ns;           // main thread: spent on events in this turn
static bool g_turn_open, g_drain_posted;
static const qint64 EVENT_TURN_NS = 2000000;
static const int EVENT_TURN_ROWS = 100;

static bool turn_spent() { return g_turn_ns >= EVENT_TURN_NS || g_turn_rows >= EVENT_TURN_ROWS; }

static void timed_apply(const QJsonValue &event) {
  QElapsedTimer t;
  t.start();
  apply_event(event);
  g_turn_ns += t.nsecsElapsed();
}

static void drain_inbox() {
  g_drain_posted = false;
  g_turn_ns = 0;
  g_turn_rows = 0;
  while (!g_inbox.isEmpty() && !turn_spent()) {
    InboxEvent e = g_inbox.takeFirst();
    if (e.gen == g_gen.load() && A.signed_in) timed_apply(e.event);
  }
  if (g_inbox.isEmpty() || g_drain_posted) return;
  g_drain_posted = true;
  net_post_main(drain_inbox);
}

void app_events_flush() {
  while (!g_inbox.isEmpty()) {
    InboxEvent e = g_inbox.takeFirst();
    if (e.gen == g_gen.load() && A.signed_in) timed_apply(e.event);
  }
}

void app_on_event(const QJsonValue &event) {
  if (!QCoreApplication::instance()) return apply_event(event);  // no loop to share
  if (!g_turn_open) {
    g_turn_open = true;
    g_turn_ns = 0;
    g_turn_rows = 0;
    net_post_main([] { g_turn_open = false; });  // runs after the events queued by now
  }
  if (g_inbox.isEmpty() && !turn_spent()) return timed_apply(event);
  g_inbox.append({event, g_gen.load()});
  if (g_drain_posted) return;
  g_drain_posted = true;
  net_post_main(drain_inbox);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Link down and reconnection
// ---------------------------------------------------------------------------------------

static void reconnect_step() {
  if (!A.signed_in) {
    g_resync_on_hello = false;  // signed out meanwhile: a new session loads its own
    return;
  }
  outbox_link_connecting();
  net_ws_open(app_on_event, app_on_link_state);
}


void app_on_link_state(int state) {
  if (state != 0) return;
  app_events_flush();  // what the link delivered before it went down comes first
  voice_stop();
  A.voice_channel_id = 0;
  g_chime_gen++;
  A.call_id[0] = 0;
  A.echo_loopback = 0;
  A.screen_on = 0;
  call_rings_forget();  // the server answers no ring of a dropped link
  if (!A.signed_in) return;
  g_resync_on_hello = true;
  outbox_link_down(g_reconnect_ms);
  render_call_banner();
  render_voice_bar();
  QTimer::singleShot(g_reconnect_ms, qApp, reconnect_step);
}
