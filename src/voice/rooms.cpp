// Voice rooms and calls: the frames the client sends and the local state they change.
// Main thread.
#include "voice/rooms.h"
#include "chat/chat.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/media.h"
#include "net/ws.h"
#include "ui/render.h"
#include "voice/voice.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <deque>

static QJsonObject frame(const char *type) {
  QJsonObject o;
  dstr(&o, "type", type);
  return o;
}

void app_voice_join(int64_t room) {
  if (room == 0 || room == A.voice_channel_id) return;
  if (A.voice_channel_id != 0) app_voice_leave();
  A.voice_channel_id = room;
  QJsonObject o = frame("voice_join");
  o.insert("channel_id", (qint64)room);
  o.insert("muted", (bool)A.muted);
  o.insert("deafened", (bool)A.deafened);
  net_ws_send_json(o);
  render_left();
  render_voice_bar();
}

void app_voice_leave() {
  if (A.voice_channel_id == 0) return;
  net_ws_send_json(frame("voice_leave"));
  voice_stop();
  A.voice_channel_id = 0;
  A.echo_loopback = 0;
  A.screen_on = 0;
  render_left();
  render_voice_bar();
}

void ws_voice_state(const char *key, bool value) {
  QJsonObject o = frame("voice_state");
  o.insert(QLatin1StringView(key), value);
  net_ws_send_json(o);
}

void app_voice_toggle(int which) {
  switch (which) {
  case 0:
    A.muted = !A.muted;
    voice_set_muted(A.muted);
    ws_voice_state("muted", A.muted);
    break;
  case 1:
    A.deafened = !A.deafened;
    voice_set_deafened(A.deafened);
    ws_voice_state("deafened", A.deafened);
    break;
  case 2:
    A.echo_loopback = !A.echo_loopback;
    ws_voice_state("echo_loopback", A.echo_loopback);
    break;
  case 3:
    A.screen_on = !A.screen_on;
    ws_voice_state("screen_on", A.screen_on);
    if (A.screen_on) app_share_screen_snapshot();
    break;
  default:
    break;
  }
  render_voice_bar();
}

// One picture of the primary screen, posted as an attachment to whatever conversation is
// open when the upload ends. Ends silently where the screen cannot be captured or the
// upload fails.
void app_share_screen_snapshot() {
  QScreen *screen = QGuiApplication::primaryScreen();
  const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
  if (shot.isNull()) return;
  const QByteArray jpeg = net_jpeg(shot.toImage());
  if (jpeg.isEmpty()) return;
  net_upload("/api/upload", "screen-share.jpg", "image/jpeg", jpeg,
             [](int status, const QJsonValue &reply) {
               const QJsonValue att = dict_get(reply, "attachment");
               if (status == 200 && att.isObject()) app_send_chat("[Screen Share Snapshot]", att);
             });
}

// Rings sent and not answered yet, oldest first (main thread). A "call_outgoing" joins its
// room only when it answers one of these: the server cannot make this client join a room
// (and open the microphone) for a call the user never placed.
struct SentRing {
  int64_t target;
  int64_t room;  // the server room the ring invites into; 0 for a direct ring
  qint64 at_ms;
};
static std::deque<SentRing> g_rings;
static const size_t RINGS_MAX = 16;
int g_ring_answer_ms = 30000;

static qint64 now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static void rings_expire() {
  const qint64 now = now_ms();
  while (!g_rings.empty() && now - g_rings.front().at_ms > g_ring_answer_ms) g_rings.pop_front();
}

bool call_ring_answered(int64_t target, int64_t room) {
  rings_expire();
  for (auto it = g_rings.begin(); it != g_rings.end(); ++it) {
    if (it->target != target) continue;
    if (room > 0 && it->room != room) continue;
    if (room < 0 && it->room != 0) continue;
    g_rings.erase(it);
    return true;
  }
  return false;
}

void call_rings_forget() { g_rings.clear(); }

void app_ring_user(int64_t user) {
  if (user <= 0) return;
  bool in_server_room = A.voice_channel_id > 0 && user != A.cur_dm_peer_id;
  rings_expire();
  if (g_rings.size() >= RINGS_MAX) g_rings.pop_front();
  g_rings.push_back({user, in_server_room ? A.voice_channel_id : 0, now_ms()});
  if (A.voice_channel_id <= 0 && user != A.cur_dm_peer_id) app_select_dm(user);
  if (!in_server_room && user == A.cur_dm_peer_id && A.cur_dm_thread_id > 0)
    app_voice_join(-A.cur_dm_thread_id);
  QJsonObject o = frame("call_ring");
  o.insert("target_user_id", (qint64)user);
  if (in_server_room) o.insert("channel_id", (qint64)A.voice_channel_id);
  net_ws_send_json(o);
}

void app_call_respond(const char *kind) {
  if (!A.call_id[0]) return;
  QString id = QString::fromUtf8(A.call_id);
  int64_t room = A.call_channel_id, peer = A.call_peer_id, server = A.call_server_id;
  A.call_id[0] = 0;
  g_chime_gen++;
  render_call_banner();
  QJsonObject o = frame(QString("call_%1").arg(kind).toUtf8().constData());
  dstr(&o, "call_id", id);
  net_ws_send_json(o);
  if (qstrcmp(kind, "accept") != 0 || room == 0) return;
  if (room < 0 && peer > 0) {
    app_select_dm(peer);
  } else if (room > 0 && server > 0 && server != A.cur_server_id) {
    A.cur_server_id = server;
    render_members();
    int64_t c = first_text_channel(find_server(server));
    if (c >= 0) app_select_channel(c);
    else render_all();
  }
  app_voice_join(room);
}

void send_ring_pref() {
  QJsonObject o = frame("ring_pref");
  o.insert("enabled", (bool)A.ring_pref);
  net_ws_send_json(o);
}

void app_set_ring_pref(bool on) {
  A.ring_pref = on;
  def_set("ring_device", on ? "1" : "0");
  if (A.signed_in) {
    send_ring_pref();
    render_profile();
  }
}

void app_toggle_ring_pref() { app_set_ring_pref(!A.ring_pref); }
