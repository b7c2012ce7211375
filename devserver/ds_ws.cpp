// WebSocket side of the development server: one link per accepted socket,
// hello and presence, the dispatch table of client frames (chat frames here,
// voice room and call frames in ds_voice.cpp), and event delivery to a user's
// links.
#include "ds_internal.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>
#include <QTcpSocket>
#include <QWebSocket>
#include <memory>

// Accepts sockets by sign-in token, keeps them in ds->links and turns JSON text frames into
// handler calls through the FRAMES table. Handlers check the sender's rights, change the shared
// state and pass the resulting event to ds_ws_send, which writes it to each link of a user. A user
// may hold several links, so presence is announced when the first opens and the last goes. An
// ended link has to leave ds->links through ds_link_gone, which also settles voice and calls,
// except when ds_ws_drop_all clears everything at once.
static const int MAX_CONTENT = 4000;
static const quint64 MAX_FRAME = 1024 * 1024;  // larger client frames end the link
// An attachment's texts, as a message's content is capped.
static const int MAX_ATTACHMENT_URL = 2048, MAX_ATTACHMENT_NAME = 255, MAX_ATTACHMENT_MIME = 255;
static const qsizetype MAX_RECORDED_TEXT = 64 * 1024;  // recorded frames keep this much of a text

// Lists each connected user once, in ascending order, however many links they hold: links of users
// 7, 3 and 7 give [3, 7].
static QJsonArray ds_online_ids(DevServer *ds) {
  QList<int64_t> ids;
  for (const DsLink &l : ds->links)
    if (!ids.contains(l.user_id)) ids.append(l.user_id);
  std::sort(ids.begin(), ids.end());
  QJsonArray out;
  for (int64_t id : ids) out.append(qint64(id));
  return out;
}

static void ds_link_gone(DevServer *ds, QWebSocket *ws);

static int ds_links_of(DevServer *ds, int64_t user_id) {
  int n = 0;
  for (const DsLink &l : ds->links) n += l.user_id == user_id;
  return n;
}

void ds_send_frame(QWebSocket *ws, const QJsonObject &event) {
  ws->sendTextMessage(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

// ---- fault injection ---------------------------------------------------------------

static quint32 ds_fault_next(DsLinkFaults *f) {  // xorshift32
  quint32 x = f->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return f->rng = x;
}

// Compares a 32-bit draw with the chance scaled by 2^32: 0.25 hits below 1073741824, and 1.0 hits
// on every draw. A chance of zero or less returns before drawing, so a disabled fault does not
// shift the sequence of the others.
static bool ds_fault_hit(DsLinkFaults *f, double chance) {
  return chance > 0 && ds_fault_next(f) < chance * 4294967296.0;
}

// One frame no server should send: what a broken proxy, a truncated write or a confused
// server puts on the wire. None of them names a message of any conversation.
static void ds_send_garbage(QWebSocket *ws, const QJsonObject &event, DsLinkFaults *f) {
  const QByteArray json = QJsonDocument(event).toJson(QJsonDocument::Compact);
  switch (ds_fault_next(f) % 10) {
  case 0: ws->sendTextMessage(QString::fromUtf8(json.left(json.size() / 2))); break;
  case 1: ws->sendTextMessage("<html><body><h1>502 Bad Gateway</h1></body></html>"); break;
  case 2: ws->sendTextMessage("not json at all"); break;
  case 3: ws->sendTextMessage(QString()); break;
  // The length is given explicitly because the data starts with a zero byte, which would otherwise
  // end the string at once.
  case 4: ws->sendBinaryMessage(QByteArray("\x00\xff\xfe{\"type\"", 9)); break;
  case 5: ws->sendTextMessage("null"); break;
  case 6: ws->sendTextMessage(R"({"type":42,"message":[]})"); break;
  case 7: ws->sendTextMessage(R"({"type":"message_created","message":"no object"})"); break;
  case 8: ws->sendTextMessage(R"({"type":"message_deleted","message_id":"12"})"); break;
  default: ws->sendTextMessage(QString(4000, '[') + QString(4000, ']')); break;
  }
}

// Sends an event to every link of one user, applying that user's faults if any are set. Garbage
// goes out ahead of the real event and does not replace it. A drop is drawn after the event was
// queued, so a client may or may not have received it. A user without links gets nothing, and
// nothing is kept for later.
void ds_ws_send(DevServer *ds, int64_t user_id, const QJsonObject &event) {
  auto faults = ds->link_faults.find(user_id);
  QList<QWebSocket *> doomed;
  for (const DsLink &l : ds->links) {
    if (l.user_id != user_id) continue;
    if (faults != ds->link_faults.end() && ds_fault_hit(&*faults, faults->garbage))
      ds_send_garbage(l.ws, event, &*faults);
    ds_send_frame(l.ws, event);
    if (faults != ds->link_faults.end() && ds_fault_hit(&*faults, faults->drop))
      doomed.append(l.ws);
  }
  // Links are dropped after the loop above because ds_link_gone removes entries from the list it
  // walks. The lookup skips a socket that has already left the list.
  for (QWebSocket *ws : doomed) {  // whatever was still buffered for it is lost
    if (!ds_link(ds, ws)) continue;
    // Cuts the handlers first, since abort() can emit disconnected and run ds_link_gone from
    // inside itself; the explicit call below then does the cleanup.
    QObject::disconnect(ws, nullptr, ds->ctx, nullptr);
    ws->abort();
    ds_link_gone(ds, ws);
  }
}

// Writes to the links directly, so the per-user faults of ds_ws_send do not touch broadcasts such
// as presence.
void ds_ws_broadcast(DevServer *ds, const QJsonObject &event) {
  for (const DsLink &l : ds->links) ds_send_frame(l.ws, event);
}

void ds_notify_server(DevServer *ds, int64_t server_id) {
  const DsServer *s = ds_server(ds, server_id);
  if (!s) return;
  for (const DsMember &m : s->members)
    ds_ws_send(ds, m.user_id, {{"type", "server_updated"}, {"server_id", qint64(server_id)}});
}

static void ds_presence(DevServer *ds) {
  ds_ws_broadcast(ds, {{"type", "presence_sync"}, {"online_user_ids", ds_online_ids(ds)}});
}

// The pointer leads into ds->links and holds only until a link is added or removed. Null means the
// socket was refused or already forgotten.
DsLink *ds_link(DevServer *ds, QWebSocket *ws) {
  for (DsLink &l : ds->links)
    if (l.ws == ws) return &l;
  return nullptr;
}

// Forgets a link (idempotent): it leaves its voice room; when it was the
// user's last, the user's calls end and presence is announced.
static void ds_link_gone(DevServer *ds, QWebSocket *ws) {
  for (qsizetype i = 0; i < ds->links.size(); ++i) {
    if (ds->links[i].ws != ws) continue;
    // Copied before removeAt, which destroys the entry; the voice cleanup still needs both values.
    const int64_t uid = ds->links[i].user_id, room = ds->links[i].room;
    ds->links.removeAt(i);
    // Deferred because this can run inside the socket's own disconnected signal; it also lets
    // callers abort the socket afterwards.
    ws->deleteLater();
    const bool last = ds_links_of(ds, uid) == 0;
    ds_voice_link_gone(ds, uid, room, last);
    if (last) ds_presence(ds);
    return;
  }
}

void ds_notice(QWebSocket *ws, const QString &text) {
  ds_send_frame(ws, {{"type", "system_notice"}, {"text", text}});
}

// ---- client frames -----------------------------------------------------------------

int64_t ds_fid(const QJsonObject &o, const char *key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isDouble() ? v.toInteger(-1) : -1;
}

// Announces a stored message to its participants, building the JSON anew for each viewer. With
// DS_CHAT_UNTOLD set for the author, the message stays stored but no one is told, not even the
// author.
static void ds_deliver_created(DevServer *ds, int64_t message_id) {
  const DsMessage *m = ds_message(ds, message_id);
  if (ds->chat_hold.value(m->user_id, DS_CHAT_NORMAL) == DS_CHAT_UNTOLD) return;
  for (int64_t uid : ds_participants(ds, *m))
    ds_ws_send(ds, uid, {{"type", "message_created"}, {"message", ds_message_json(ds, *m, uid)}});
}

// ---- floods ------------------------------------------------------------------------

void ds_flood_start(DevServer *ds, int64_t channel_id, int64_t user_id, int count, int over_ms,
                    bool store, int content_chars) {
  const auto c = ds->channels.constFind(channel_id);
  if (count <= 0 || c == ds->channels.cend() || !ds_user(ds, user_id)) return;
  struct Flood {
    int sent = 0;
    QElapsedTimer clock;
  };
  auto flood = std::make_shared<Flood>();
  flood->clock.start();
  // Raised by the whole count now and lowered by one per message sent, so overlapping floods add
  // up and zero means all are finished.
  ds->flood_left += count;
  auto *timer = new QTimer(ds->ctx);
  timer->setInterval(2);
  QObject::connect(timer, &QTimer::timeout, ds->ctx, [=] {
    // Works out how many messages should be out by now, so a late tick catches up. For 1000
    // messages over 500 ms, a tick at 8 ms gives (8 + 2) * 1000 / 500 = 20. The added 2 is one
    // timer interval, and qMin stops at count. With over_ms at zero or below, the first tick sends
    // everything.
    const qint64 due =
        over_ms <= 0 ? count : qMin<qint64>(count, (flood->clock.elapsed() + 2) * count / over_ms);
    for (; flood->sent < due; flood->sent++, ds->flood_left--) {
      QString text = QString("flood %1").arg(flood->sent);
      // Pads short texts only: "flood 7" has 7 characters, so a content_chars of 20 adds 13. A
      // longer text is not cut.
      if (content_chars > text.size()) text += QString(content_chars - text.size(), 'x');
      DsMessage m;
      if (store) {
        ds_store_message(ds, channel_id, 0, user_id, text, 0, {});
        m = ds->messages.last();  // looking it up by id would scan them all
      } else {
        m.id = ds_new_id(ds);
        m.channel_id = channel_id;
        m.user_id = user_id;
        m.content = text;
        m.created_at = ds_now_text();
      }
      for (int64_t uid : ds_participants(ds, m))
        ds_ws_send(ds, uid,
                   {{"type", "message_created"}, {"message", ds_message_json(ds, m, uid)}});
    }
    if (flood->sent >= count) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

// Checks a message, stores it, then announces it. A frame with dm_peer_id goes to that direct
// thread and its channel_id is ignored. DS_CHAT_SWALLOW discards the frame without an answer, as
// does a message with neither text nor attachment; other refusals send a notice to this link
// alone.
static void ds_f_chat_send(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f) {
  const int hold = ds->chat_hold.value(uid, DS_CHAT_NORMAL);
  if (hold == DS_CHAT_SWALLOW) return;
  const QString content = f.value("content").toString();
  const QJsonObject attachment = ds_clean_attachment(f.value("attachment").toObject());
  if (content.isEmpty() && attachment.isEmpty()) return;
  if (content.size() > MAX_CONTENT) return ds_notice(ws, "Message is too long.");
  if (attachment.value("url").toString().size() > MAX_ATTACHMENT_URL ||
      attachment.value("name").toString().size() > MAX_ATTACHMENT_NAME ||
      attachment.value("mime").toString().size() > MAX_ATTACHMENT_MIME)
    return ds_notice(ws, "That attachment is not valid.");
  // A missing or malformed reply_to reads as -1 and is stored as 0.
  const int64_t reply_to = qMax<int64_t>(0, ds_fid(f, "reply_to"));
  if (f.contains("dm_peer_id")) {
    const int64_t peer = ds_fid(f, "dm_peer_id");
    if (!ds_user(ds, peer)) return ds_notice(ws, "That user does not exist.");
    const DsThread *t = ds_thread_between(ds, uid, peer, true);
    return ds_deliver_created(ds,
                              ds_store_message(ds, 0, t->id, uid, content, reply_to, attachment));
  }
  const auto c = ds->channels.constFind(ds_fid(f, "channel_id"));
  // The end check must come first, because the other tests read through the iterator.
  if (c == ds->channels.cend() || c->kind != "TEXT" || !ds_member(ds_server(ds, c->server_id), uid))
    return ds_notice(ws, "You cannot post in that channel.");
  ds_deliver_created(ds, ds_store_message(ds, c->id, 0, uid, content, reply_to, attachment));
}

// Removes a message for its author only. An unknown id is ignored silently, so repeating a delete
// does no harm.
static void ds_f_chat_delete(DevServer *ds, QWebSocket *ws, int64_t uid, const QJsonObject &f) {
  const int64_t id = ds_fid(f, "message_id");
  const DsMessage *m = ds_message(ds, id);
  if (!m) return;
  if (m->user_id != uid) return ds_notice(ws, "You can only delete your own messages.");
  // Participants and event are gathered before the removal, which leaves m dangling.
  const QList<int64_t> who = ds_participants(ds, *m);
  QJsonObject event{{"type", "message_deleted"}, {"message_id", qint64(id)}};
  if (m->channel_id)
    event["channel_id"] = qint64(m->channel_id);
  else
    event["dm_thread_id"] = qint64(m->dm_thread_id);
  ds->messages.removeIf([id](const DsMessage &x) { return x.id == id; });
  for (int64_t u : who) ds_ws_send(ds, u, event);
}

static const struct {
  const char *type;
  DsFrameFn fn;
} FRAMES[] = {
    {"chat_send", ds_f_chat_send},
    {"chat_delete", ds_f_chat_delete},
    {"voice_pcm", ds_f_voice_pcm},  // the busiest by far
    {"voice_state", ds_f_voice_state},
    {"voice_join", ds_f_voice_join},
    {"voice_leave", ds_f_voice_leave},
    {"ring_pref", ds_f_ring_pref},
    {"call_ring", ds_f_call_ring},
    {"call_accept", ds_f_call_accept},
    {"call_decline", ds_f_call_decline},
    {"call_cancel", ds_f_call_cancel},
};

// Finds the sender by socket, records the frame if asked, and runs the first handler whose type
// matches exactly. Text that is not a JSON object, or comes from a socket no longer in ds->links,
// is dropped. Unknown types are recorded but get no answer.
static void ds_on_frame(DevServer *ds, QWebSocket *ws, const QString &text) {
  int64_t uid = -1;
  for (const DsLink &l : ds->links)
    if (l.ws == ws) uid = l.user_id;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (uid < 0 || !doc.isObject()) return;
  const QJsonObject f = doc.object();
  const QString type = f.value("type").toString();
  if (ds->opt.record_frames) {
    // 25 a second per talker: keep the record, not the audio.
    QJsonObject kept = f;
    if (type == QLatin1String("voice_pcm")) kept.remove("pcm_b64");
    // Trims top-level strings only; text inside nested objects, such as an attachment, is kept
    // whole. The handler still receives the untrimmed frame.
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->isString() && it->toString().size() > MAX_RECORDED_TEXT)
        *it = it->toString().left(MAX_RECORDED_TEXT);
    ds->received.append(kept);
  }
  for (const auto &h : FRAMES)
    if (type == QLatin1String(h.type)) return h.fn(ds, ws, uid, f);
}

// ---- links -------------------------------------------------------------------------

void ds_ws_accept(DevServer *ds, QWebSocket *ws) {
  // The socket it was made from goes with it, and so does its place among the connections.
  for (qsizetype i = ds->upgrading.size() - 1; i >= 0; --i) {
    QPointer<QTcpSocket> s = ds->upgrading[i];
    if (s && (s->peerPort() != ws->peerPort() || s->peerAddress() != ws->peerAddress())) continue;
    ds->upgrading.removeAt(i);
    if (!s) continue;
    QObject::connect(ws, &QObject::destroyed, ds->ctx, [s] {
      if (s) s->deleteLater();
    });
  }
  const QString token = QUrlQuery(ws->requestUrl()).queryItemValue("token", QUrl::FullyDecoded);
  const DsUser *u = ds_user_for_token(ds, token);
  if (!u || u->disabled) {
    ws->close(QWebSocketProtocol::CloseCodePolicyViolated, "Not signed in.");
    ws->deleteLater();
    return;
  }
  ws->setMaxAllowedIncomingFrameSize(MAX_FRAME);
  ws->setMaxAllowedIncomingMessageSize(MAX_FRAME);
  const int64_t uid = u->id;
  // Must be read before the append below, after which the count is never zero.
  const bool first = ds_links_of(ds, uid) == 0;
  DsLink link;
  link.ws = ws;
  link.user_id = uid;
  link.token = token;
  ds->links.append(link);
  QObject::connect(ws, &QWebSocket::textMessageReceived, ds->ctx,
                   [ds, ws](const QString &text) { ds_on_frame(ds, ws, text); });
  QObject::connect(ws, &QWebSocket::disconnected, ds->ctx, [ds, ws] { ds_link_gone(ds, ws); });
  // Sent after the append, so the list of online users already includes this one.
  ds_send_frame(ws, {{"type", "hello"},
                     {"online_user_ids", ds_online_ids(ds)},
                     {"voice_rooms", ds_voice_rooms_json(ds, uid)}});
  if (first) {
    // Everyone else learns the new presence; the new link has it in hello.
    const QJsonObject sync{{"type", "presence_sync"}, {"online_user_ids", ds_online_ids(ds)}};
    for (const DsLink &l : ds->links)
      if (l.ws != ws) ds_send_frame(l.ws, sync);
  }
}

// Ends all links of a user. Each goes through ds_link_gone, so with two links the first removal is
// not the last and presence is announced once, after the second.
void ds_ws_drop_user(DevServer *ds, int64_t user_id) {
  QList<QWebSocket *> doomed;
  for (const DsLink &l : ds->links)
    if (l.user_id == user_id) doomed.append(l.ws);
  for (QWebSocket *ws : doomed) {
    QObject::disconnect(ws, nullptr, ds->ctx, nullptr);
    ds_link_gone(ds, ws);
    ws->abort();
  }
}

// Links opened with keep_token stay, however many there are. While one remains, the user stays
// online and no presence goes out.
void ds_ws_drop_other_sessions(DevServer *ds, int64_t user_id, const QString &keep_token) {
  QList<QWebSocket *> doomed;
  for (const DsLink &l : ds->links)
    if (l.user_id == user_id && l.token != keep_token) doomed.append(l.ws);
  for (QWebSocket *ws : doomed) {
    QObject::disconnect(ws, nullptr, ds->ctx, nullptr);
    ds_link_gone(ds, ws);
    ws->abort();
  }
}

// Skips ds_link_gone on purpose: no presence or room updates are sent while every receiver is
// being closed. The list is cleared only after the loop that walks it.
void ds_ws_drop_all(DevServer *ds) {
  for (const DsLink &l : ds->links) {
    QObject::disconnect(l.ws, nullptr, ds->ctx, nullptr);
    l.ws->abort();
    l.ws->deleteLater();
  }
  ds->links.clear();
  ds_calls_clear(ds);  // nobody is left to tell
}
