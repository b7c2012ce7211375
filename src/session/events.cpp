// Live events from the WebSocket, the link-down handler with its reconnection, and the
// ring chime. Main thread.
#include "chat/chat.h"
#include "core/json.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "ui/render.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QApplication>
#include <QJsonObject>
#include <QTimer>

int g_chime_ms = 2000;
int g_reconnect_ms = 3000;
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

void append_message(const QJsonValue &m) {
  if (m.isUndefined()) return;
  A.messages.append(m);
  render_chat();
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
}

static void ev_presence_sync(const QJsonValue &e) {
  set_online(dict_get(e, "online_user_ids"));
  render_left();
  render_members();
}

static void ev_voice_rooms_sync(const QJsonValue &e) {
  A.voice_rooms = dict_get(e, "voice_rooms");
  render_left();
  render_voice_bar();
}

static void ev_refresh(const QJsonValue &) { app_refresh(); }

static void ev_message_created(const QJsonValue &e) {
  QJsonValue m = dict_get(e, "message");
  if (!m.isUndefined() && msg_in_view(m)) append_message(m);
}

static void ev_message_updated(const QJsonValue &e) {
  QJsonValue m = dict_get(e, "message");
  if (m.isUndefined()) return;
  int64_t i = msg_index(jint(m, "id", -1));
  if (i < 0) return;
  A.messages.replace(i, m);
  render_chat();
}

static void ev_message_deleted(const QJsonValue &e) {
  int64_t i = msg_index(jint(e, "message_id", -1));
  if (i < 0) return;
  A.messages.removeAt(i);
  render_chat();
}

static void ev_channel_cleared(const QJsonValue &e) {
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
  render_chat();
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

static void ev_call_outgoing(const QJsonValue &e) {
  QJsonValue target = dict_get(e, "target_user");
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

void app_on_event(const QJsonValue &event) {
  QByteArray type = jstr(event, "type").toUtf8();
  for (const EventRoute &r : EVENTS)
    if (type == r.type) {
      r.fn(event);
      return;
    }
}

// ---------------------------------------------------------------------------------------
// [SECTION] Link down and reconnection
// ---------------------------------------------------------------------------------------

static void reconnect_step() {
  if (A.signed_in) net_ws_open(app_on_event, app_on_link_state);
}

void app_on_link_state(int state) {
  if (state != 0) return;
  voice_stop();
  A.voice_channel_id = 0;
  g_chime_gen++;
  A.call_id[0] = 0;
  A.echo_loopback = 0;
  A.screen_on = 0;
  if (!A.signed_in) return;
  render_call_banner();
  render_voice_bar();
  QTimer::singleShot(g_reconnect_ms, qApp, reconnect_step);
}
