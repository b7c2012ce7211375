// Voice side of the development server: who is in which voice room and with
// what flags, the occupancy each user is shown, relaying voice_pcm within a
// room, tone members that play a sine wave, and calls that ring a user's
// links until they are answered, refused, given up or missed.
#include "ds_internal.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cmath>

static const int SAMPLE_RATE = 16000;
static const int TONE_FRAME = 640;     // samples: 40 ms at 16 kHz
static const int TONE_TICK_MS = 10;    // how often a tone looks whether frames are due
static const int TONE_MAX_BEHIND = 8;  // frames; further behind, it skips instead of bursting
static const int RING_MS = 45 * 1000;  // an unanswered call ends as missed
static const char *CALL_ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
static const double TWO_PI = 6.283185307179586;

static QString ds_compact(const QJsonObject &o) {
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A room id from a frame; 0 (no room) when it is missing or not a number.
static int64_t ds_room_field(const QJsonObject &f) {
  const QJsonValue v = f.value("channel_id");
  return v.isDouble() ? v.toInteger(0) : 0;
}

// ---- voice rooms -------------------------------------------------------------------

static bool ds_room_exists(DevServer *ds, int64_t room) {
  if (room > 0) {
    const auto c = ds->channels.constFind(room);
    return c != ds->channels.cend() && c->kind == "VOICE";
  }
  return room < 0 && ds_thread(ds, -room);
}

bool ds_voice_can_enter(DevServer *ds, int64_t room, int64_t user_id) {
  if (!ds_room_exists(ds, room)) return false;
  if (room > 0) return ds_member(ds_server(ds, ds->channels[room].server_id), user_id);
  const DsThread *t = ds_thread(ds, -room);
  return t->a == user_id || t->b == user_id;
}

struct DsOccupant {
  int64_t room = 0;
  qint64 joined = 0;
  int64_t user_id = 0;
  QJsonObject shown;
};

static QJsonObject ds_occupant_json(const DsUser *u, bool muted, bool deafened, bool speaking,
                                    bool screen_on) {
  return QJsonObject{{"user_id", qint64(u->id)}, {"display_name", u->display_name},
                     {"muted", muted},           {"deafened", deafened},
                     {"speaking", speaking},     {"screen_on", screen_on},
                     {"video_on", false}};
}

// Rooms the viewer may see, each with its members in join order; a user with
// several links in one room is shown once, as the link that came first.
QJsonObject ds_voice_rooms_json(DevServer *ds, int64_t viewer_id) {
  QList<DsOccupant> all;
  for (const DsLink &l : ds->links) {
    const DsUser *u = ds_user(ds, l.user_id);
    if (l.room && u)
      all.append({l.room, l.joined, l.user_id,
                  ds_occupant_json(u, l.muted, l.deafened, l.speaking, l.screen_on)});
  }
  for (const DsTone &t : ds->tones)
    if (const DsUser *u = ds_user(ds, t.user_id))
      all.append({t.room, t.joined, t.user_id, ds_occupant_json(u, false, false, true, false)});
  std::stable_sort(all.begin(), all.end(),
                   [](const DsOccupant &a, const DsOccupant &b) { return a.joined < b.joined; });

  QMap<int64_t, QJsonArray> rooms;
  QMap<int64_t, QList<int64_t>> seen;  // room -> users already listed
  QHash<int64_t, bool> visible;
  for (const DsOccupant &o : all) {
    auto v = visible.find(o.room);
    if (v == visible.end()) v = visible.insert(o.room, ds_voice_can_enter(ds, o.room, viewer_id));
    if (!*v || seen[o.room].contains(o.user_id)) continue;
    seen[o.room].append(o.user_id);
    rooms[o.room].append(o.shown);
  }
  QJsonObject out;
  for (auto it = rooms.cbegin(); it != rooms.cend(); ++it) out[QString::number(it.key())] = *it;
  return out;
}

// Sends voice_rooms_sync to every link whose user can see one of the rooms;
// each user's view is built once.
void ds_voice_sync(DevServer *ds, const QList<int64_t> &rooms) {
  QHash<int64_t, QString> text_for;
  for (const DsLink &l : ds->links) {
    bool sees = false;
    for (int64_t r : rooms) sees = sees || (r && ds_voice_can_enter(ds, r, l.user_id));
    if (!sees) continue;
    auto t = text_for.find(l.user_id);
    if (t == text_for.end())
      t = text_for.insert(l.user_id,
                          ds_compact({{"type", "voice_rooms_sync"},
                                      {"voice_rooms", ds_voice_rooms_json(ds, l.user_id)}}));
    l.ws->sendTextMessage(*t);
  }
}

// Takes a link out of its room; the room it left, 0 when it was in none.
static int64_t ds_leave_room(DsLink *l) {
  const int64_t room = l->room;
  l->room = 0;
  l->speaking = false;
  return room;
}

// Moderation wins over what a link asks for: an enforced flag stays on.
static void ds_apply_mod(DevServer *ds, DsLink *l) {
  const auto m = ds->voice_mod.constFind(l->user_id);
  if (m == ds->voice_mod.cend()) return;
  l->muted = l->muted || m->muted;
  l->deafened = l->deafened || m->deafened;
  l->screen_on = l->screen_on && !m->video_disabled;
}

void ds_f_voice_join(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f) {
  const int64_t room = ds_room_field(f);
  DsLink *l = ds_link(ds, ws);
  if (!l || !ds_voice_can_enter(ds, room, uid))
    return ds_notice(ws, "Cannot join that voice room.");
  l->muted = f.value("muted").toBool(l->muted);
  l->deafened = f.value("deafened").toBool(l->deafened);
  ds_apply_mod(ds, l);
  QList<int64_t> changed{room};
  if (l->room != room) {
    if (l->room) changed.append(ds_leave_room(l));
    l->room = room;
    l->joined = ++ds->voice_seq;
  }
  ds_send_frame(ws, {{"type", "voice_joined_ack"}, {"channel_id", qint64(room)}});
  ds_voice_sync(ds, changed);
}

void ds_f_voice_leave(DevServer *ds, QWebSocket *ws, int64_t, const QJsonObject &) {
  DsLink *l = ds_link(ds, ws);
  if (!l || !l->room) return;
  ds_voice_sync(ds, {ds_leave_room(l)});
}

void ds_f_voice_state(DevServer *ds, QWebSocket *ws, int64_t, const QJsonObject &f) {
  DsLink *l = ds_link(ds, ws);
  if (!l) return;
  const struct {
    const char *key;
    bool *flag;
    bool shown;  // part of the occupancy
  } flags[] = {{"muted", &l->muted, true},
               {"deafened", &l->deafened, true},
               {"screen_on", &l->screen_on, true},
               {"speaking", &l->speaking, true},
               {"echo_loopback", &l->echo, false}};
  const DsLink before = *l;
  for (const auto &k : flags) {
    const QJsonValue v = f.value(QLatin1String(k.key));
    if (v.isBool()) *k.flag = v.toBool();
  }
  ds_apply_mod(ds, l);
  const bool changed = before.muted != l->muted || before.deafened != l->deafened ||
                       before.screen_on != l->screen_on || before.speaking != l->speaking;
  if (changed && l->room) ds_voice_sync(ds, {l->room});
}

// Audio to the rest of the room, and back to the sender while it asked for an
// echo; none from a user muted by moderation, none to one deafened by it. The
// outgoing text is made once for all receivers.
void ds_f_voice_pcm(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f) {
  const DsLink *from = ds_link(ds, ws);
  const QJsonValue pcm = f.value("pcm_b64");
  if (!from || !from->room || !pcm.isString()) return;
  const auto rec = ds->voice_recordings.find(uid);
  if (rec != ds->voice_recordings.end() && rec->on)
    rec->frames.append({QDateTime::currentMSecsSinceEpoch(),
                        int(f.value("sample_rate").toInteger(SAMPLE_RATE)),
                        QByteArray::fromBase64(pcm.toString().toLatin1())});
  if (ds->voice_mod.value(uid).muted) return;
  const QString text = ds_compact({{"type", "voice_pcm"},
                                   {"from_peer_id", QString::number(uid)},
                                   {"sample_rate", f.value("sample_rate").toInteger(SAMPLE_RATE)},
                                   {"pcm_b64", pcm}});
  for (const DsLink &l : ds->links) {
    if (l.room != from->room || (l.ws == ws && !from->echo)) continue;
    if (ds->voice_mod.value(l.user_id).deafened) continue;
    l.ws->sendTextMessage(text);
    ++ds->voice_frames;
  }
}

void ds_voice_kick_user(DevServer *ds, int64_t user_id) {
  QList<int64_t> changed;
  for (DsLink &l : ds->links) {
    if (l.user_id != user_id || !l.room) continue;
    changed.append(ds_leave_room(&l));
    ds_send_frame(l.ws, {{"type", "voice_kicked"}});
  }
  if (!changed.isEmpty()) ds_voice_sync(ds, changed);
}

void ds_voice_enforce_user(DevServer *ds, int64_t user_id, bool muted, bool deafened,
                           bool video_disabled) {
  const QJsonObject event{{"type", "voice_mod_enforced"},
                          {"server_muted", muted},
                          {"server_deafened", deafened},
                          {"video_disabled", video_disabled}};
  DsVoiceMod &m = ds->voice_mod[user_id];  // kept for the user's later joins and links
  m.muted = m.muted || muted;
  m.deafened = m.deafened || deafened;
  m.video_disabled = m.video_disabled || video_disabled;
  QList<int64_t> changed;
  for (DsLink &l : ds->links) {
    if (l.user_id != user_id) continue;
    ds_send_frame(l.ws, event);
    if (!l.room) continue;
    const bool before[] = {l.muted, l.deafened, l.screen_on};
    ds_apply_mod(ds, &l);
    if (before[0] != l.muted || before[1] != l.deafened || before[2] != l.screen_on)
      changed.append(l.room);
  }
  if (!changed.isEmpty()) ds_voice_sync(ds, changed);
}

// ---- tones -------------------------------------------------------------------------

static DsTone *ds_tone(DevServer *ds, int64_t user_id) {
  for (DsTone &t : ds->tones)
    if (t.user_id == user_id) return &t;
  return nullptr;
}

// The next 640 samples of the sine (or of a player's audio), signed 16-bit little endian,
// in base64; empty once a player has sent all of its audio.
static QString ds_tone_frame(DsTone *t) {
  if (!t->pcm.isEmpty()) {
    const qint64 at = (t->sent - TONE_FRAME) * 2;  // ds_tone_tick counted this frame already
    if (at >= t->pcm.size()) return QString();
    QByteArray part = t->pcm.mid(at, TONE_FRAME * 2);
    part.append(QByteArray(TONE_FRAME * 2 - part.size(), '\0'));
    return QString::fromLatin1(part.toBase64());
  }
  QByteArray pcm(TONE_FRAME * 2, Qt::Uninitialized);
  const double step = TWO_PI * t->freq / SAMPLE_RATE;
  for (int i = 0; i < TONE_FRAME; ++i) {
    const qint16 v = qint16(std::lround(t->amplitude * std::sin(t->phase)));
    pcm[2 * i] = char(v & 0xff);
    pcm[2 * i + 1] = char((v >> 8) & 0xff);
    t->phase += step;
    if (t->phase >= TWO_PI) t->phase -= TWO_PI;
  }
  return QString::fromLatin1(pcm.toBase64());
}

// Sends every frame that is due by the tone's clock, so late or early timer
// ticks neither stretch nor squeeze the sound. After a long stall the backlog
// is skipped (the wave itself carries on where it stopped).
static void ds_tone_tick(DevServer *ds, int64_t user_id) {
  DsTone *t = ds_tone(ds, user_id);
  if (!t) return;
  const qint64 due = t->clock.nsecsElapsed() / 1000 * SAMPLE_RATE / 1000000;
  if (due - t->sent > qint64(TONE_MAX_BEHIND) * TONE_FRAME) t->sent = due - TONE_FRAME;
  const QString from = QString::number(user_id);
  while (t->sent + TONE_FRAME <= due) {
    t->sent += TONE_FRAME;
    const QString audio = ds_tone_frame(t);
    if (audio.isEmpty()) continue;  // a player that has finished
    const QString text = ds_compact({{"type", "voice_pcm"},
                                     {"from_peer_id", from},
                                     {"sample_rate", SAMPLE_RATE},
                                     {"pcm_b64", audio}});
    for (const DsLink &l : ds->links) {
      if (l.room != t->room || ds->voice_mod.value(l.user_id).deafened) continue;
      l.ws->sendTextMessage(text);
      ++ds->voice_frames;
    }
  }
}

int64_t ds_tone_start(DevServer *ds, int64_t room, double freq_hz, double amplitude,
                      const QByteArray &pcm, const QString &name) {
  if (!ds_room_exists(ds, room)) return -1;
  QString username;
  do username = "tone-" + ds_random_text(8, CALL_ID_CHARS);
  while (ds_user_by_name(ds, username));
  const int64_t id =
      ds_create_user(ds, username, ds_random_text(24, CALL_ID_CHARS),
                     name.isEmpty() ? QString("Tone %1 Hz").arg(QString::number(freq_hz)) : name,
                     false, true);
  if (id < 0) return -1;
  DsTone t;
  t.user_id = id;
  t.room = room;
  t.joined = ++ds->voice_seq;
  t.freq = freq_hz;
  t.amplitude = qBound(0.0, amplitude, 32767.0);
  t.pcm = pcm;
  t.timer = new QTimer;
  t.timer->setTimerType(Qt::PreciseTimer);
  t.timer->setInterval(TONE_TICK_MS);
  QObject::connect(t.timer, &QTimer::timeout, ds->ctx, [ds, id] { ds_tone_tick(ds, id); });
  t.clock.start();
  t.timer->start();
  ds->tones.append(t);
  ds_voice_sync(ds, {room});
  return id;
}

void ds_tone_stop(DevServer *ds, int64_t tone_user_id) {
  for (qsizetype i = 0; i < ds->tones.size(); ++i) {
    if (ds->tones[i].user_id != tone_user_id) continue;
    const DsTone t = ds->tones.takeAt(i);
    delete t.timer;
    ds_voice_sync(ds, {t.room});
    return;
  }
}

// ---- calls -------------------------------------------------------------------------

static QJsonObject ds_party_json(const DsUser *u) {
  return QJsonObject{{"id", qint64(u->id)}, {"display_name", u->display_name}};
}

// Forgets the call at index i and tells both parties why it ended.
static void ds_call_end_at(DevServer *ds, qsizetype i, const char *reason) {
  const DsCall c = ds->calls.takeAt(i);
  c.timer->stop();
  c.timer->deleteLater();  // may be the timer that is firing right now
  const QJsonObject event{{"type", "call_ended"}, {"call_id", c.id}, {"reason", reason}};
  ds_ws_send(ds, c.caller, event);
  ds_ws_send(ds, c.callee, event);
}

static qsizetype ds_call_index(DevServer *ds, const QString &id) {
  for (qsizetype i = 0; i < ds->calls.size(); ++i)
    if (ds->calls[i].id == id) return i;
  return -1;
}

void ds_f_ring_pref(DevServer *ds, QWebSocket *ws, int64_t, const QJsonObject &f) {
  if (DsLink *l = ds_link(ds, ws)) l->ring = f.value("enabled").toBool(false);
}

// A direct call (target_user_id alone) rings in the thread's call room; with a
// channel_id it invites the target into that server voice room, which the
// caller must be in.
void ds_f_call_ring(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f) {
  const DsLink *from = ds_link(ds, ws);
  const DsUser *me = ds_user(ds, uid);
  const int64_t target_id = ds_fid(f, "target_user_id");
  const DsUser *target = ds_user(ds, target_id);
  if (!from || !me) return;
  if (!target || target_id == uid) return ds_notice(ws, "That user cannot be called.");

  int64_t room = ds_room_field(f), server_id = 0;
  QString server_name, channel_name;
  if (room > 0) {
    const auto c = ds->channels.constFind(room);
    if (c == ds->channels.cend() || c->kind != "VOICE")
      return ds_notice(ws, "That is not a voice room.");
    DsServer *s = ds_server(ds, c->server_id);
    if (from->room != room) return ds_notice(ws, "Join the voice room before inviting to it.");
    if (!ds_member(s, target_id))
      return ds_notice(ws, target->display_name + " is not a member of this server.");
    server_id = s->id;
    server_name = s->name;
    channel_name = c->name;
  }

  bool ringing = false;
  for (const DsLink &l : ds->links) ringing = ringing || (l.user_id == target_id && l.ring);
  if (!ringing)
    return ds_send_frame(
        ws, {{"type", "call_unavailable"},
             {"message", target->display_name + " is not accepting calls right now."}});
  if (!server_id) room = -ds_thread_between(ds, uid, target_id, true)->id;

  DsCall call;
  do call.id = ds_random_text(12, CALL_ID_CHARS);
  while (ds_call_index(ds, call.id) >= 0);
  call.caller = uid;
  call.callee = target_id;
  call.timer = new QTimer;
  call.timer->setSingleShot(true);
  const QString id = call.id;
  QObject::connect(call.timer, &QTimer::timeout, ds->ctx, [ds, id] {
    const qsizetype i = ds_call_index(ds, id);
    if (i >= 0) ds_call_end_at(ds, i, "missed");
  });
  call.timer->start(RING_MS);
  ds->calls.append(call);

  ds_send_frame(ws, {{"type", "call_outgoing"},
                     {"call_id", id},
                     {"channel_id", qint64(room)},
                     {"server_id", qint64(server_id)},
                     {"target_user", ds_party_json(target)}});
  QJsonObject incoming{{"type", "call_incoming"}, {"call_id", id}};
  incoming["channel_id"] = qint64(room);
  incoming["server_id"] = qint64(server_id);
  incoming["from_user"] = ds_party_json(me);
  incoming["mode"] = server_id ? "server" : "direct";
  if (server_id) {
    incoming["server_name"] = server_name;
    incoming["channel_name"] = channel_name;
  }
  for (const DsLink &l : ds->links)
    if (l.user_id == target_id && l.ring) ds_send_frame(l.ws, incoming);
}

// Ends a pending call when the sender is the party allowed to; anything else is ignored.
static void ds_call_settle(DevServer *ds, int64_t uid, const QJsonObject &f, bool by_callee,
                           const char *reason) {
  const qsizetype i = ds_call_index(ds, f.value("call_id").toString());
  if (i < 0) return;
  const DsCall &c = ds->calls[i];
  if ((by_callee ? c.callee : c.caller) == uid) ds_call_end_at(ds, i, reason);
}

void ds_f_call_accept(DevServer *ds, QWebSocket *, int64_t uid, const QJsonObject &f) {
  ds_call_settle(ds, uid, f, true, "accepted");
}

void ds_f_call_decline(DevServer *ds, QWebSocket *, int64_t uid, const QJsonObject &f) {
  ds_call_settle(ds, uid, f, true, "declined");
}

void ds_f_call_cancel(DevServer *ds, QWebSocket *, int64_t uid, const QJsonObject &f) {
  ds_call_settle(ds, uid, f, false, "cancelled");
}

// ---- links that go, shutdown -------------------------------------------------------

// A dropped link leaves its room; when it was the user's last, the user's calls end.
void ds_voice_link_gone(DevServer *ds, int64_t user_id, int64_t room, bool last_link) {
  if (room) ds_voice_sync(ds, {room});
  if (!last_link) return;
  for (qsizetype i = ds->calls.size() - 1; i >= 0; --i)
    if (ds->calls[i].caller == user_id || ds->calls[i].callee == user_id)
      ds_call_end_at(ds, i, "gone");
}

void ds_calls_clear(DevServer *ds) {
  for (const DsCall &c : ds->calls) delete c.timer;
  ds->calls.clear();
}

void ds_voice_shutdown(DevServer *ds) {
  ds_calls_clear(ds);
  for (const DsTone &t : ds->tones) delete t.timer;
  ds->tones.clear();
}
