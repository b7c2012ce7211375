// Lifecycle and control surface of the development server: the server thread,
// listening and unlistening on the loopback port, and the thread-safe ds_
// calls that tests and the executable use.
#include "ds_internal.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

// Runs fn on the server thread and waits for it.
template <typename F>
static void ds_run(DevServer *ds, F fn) {
  // A blocking queued call from the server thread to itself would deadlock, so fn runs directly
  // there. In both cases fn has finished on return, which is why callers can capture their locals
  // by reference.
  if (QThread::currentThread() == ds->thread)
    fn();
  else
    QMetaObject::invokeMethod(ds->ctx, fn, Qt::BlockingQueuedConnection);
}

// A hashing thread: runs jobs until the server stops and none is left.
static void ds_hash_worker(DevServer *ds) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(ds->hash_lock);
      // Waiting with a condition covers spurious wake-ups and jobs queued before the worker got
      // here.
      ds->hash_wake.wait(hold, [ds] { return ds->hash_stop || !ds->hash_jobs.empty(); });
      // An empty queue after the wait means hash_stop is set. Jobs still queued at that moment are
      // run first, so stopping loses none.
      if (ds->hash_jobs.empty()) return;
      job = std::move(ds->hash_jobs.front());
      ds->hash_jobs.pop_front();
    }
    // Runs with the lock released, so the other worker can take a job and ds_hash_run can add one
    // meanwhile.
    job();
  }
}

// Jobs are started in the order they were queued, but on two threads, so a short one can finish
// before an earlier long one. The job runs off the server thread.
void ds_hash_run(DevServer *ds, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(ds->hash_lock);
    ds->hash_jobs.push_back(std::move(job));
  }
  ds->hash_wake.notify_one();
}

// Opens the HTTP listener; must run on the server thread. On failure ds->tcp is null again, and
// ds_set_unreachable relies on null meaning "not listening".
static bool ds_listen(DevServer *ds, quint16 port) {
  ds->tcp = new QTcpServer;
  QObject::connect(ds->tcp, &QTcpServer::newConnection, ds->ctx, [ds] {
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket *s = ds->tcp->nextPendingConnection()) {
      s->setParent(nullptr);  // survives the listener; deleted when it disconnects
      ds_http_accept(ds, s);
    }
  });
  if (!ds->tcp->listen(QHostAddress::LocalHost, port)) {
    delete ds->tcp;
    ds->tcp = nullptr;
    return false;
  }
  // Port 0 lets the system choose, so the real number is read back; ds_set_unreachable later
  // reopens on it.
  ds->port = ds->tcp->serverPort();
  return true;
}

// Drops every connection, HTTP and WebSocket, and stops listening.
static void ds_unlisten(DevServer *ds) {
  ds_ws_drop_all(ds);
  // abort() can emit the socket's signals at once, so the loop walks a copy that handlers can't
  // change under it. The QPointers turn null for sockets already deleted.
  const QList<QPointer<QTcpSocket>> socks = ds->http_sockets;
  ds->http_sockets.clear();
  for (const QPointer<QTcpSocket> &s : socks) {
    if (!s) continue;
    ds_http_detach(ds, s);
    s->abort();
    s->deleteLater();
  }
  delete ds->tcp;
  ds->tcp = nullptr;
}

// Returns once the server is listening, or null when the port can't be opened. The caller owns the
// result and ends it with ds_stop.
DevServer *ds_start(const DsOptions &opt) {
  auto *ds = new DevServer;
  ds->opt = opt;
  ds->thread = new QThread;
  ds->thread->setObjectName("parlane-devserver");
  ds->ctx = new QObject;
  // Calls and signal handlers that use ctx as their context run on the thread it lives on, which
  // makes this the server thread for all of them.
  ds->ctx->moveToThread(ds->thread);
  for (int i = 0; i < 2; ++i) ds->hash_threads.emplace_back(ds_hash_worker, ds);
  ds->clock.start();
  ds->thread->start();
  bool ok = false;
  // The Qt servers are created inside this call because a QObject belongs to the thread that
  // creates it, and their events must arrive on the server thread.
  ds_run(ds, [ds, &ok] {
    ds->count_ctx = new QObject;
    ds->wss = new QWebSocketServer("parlane-devserver", QWebSocketServer::NonSecureMode);
    QObject::connect(ds->wss, &QWebSocketServer::newConnection, ds->ctx, [ds] {
      while (QWebSocket *ws = ds->wss->nextPendingConnection()) ds_ws_accept(ds, ws);
    });
    ds->emoji_catalog = ds_emoji_catalog_json(ds->opt.emoji_source);
    ds->dummy_salt = ds_new_salt();
    // The random text is not kept, so no password is known that matches this hash.
    ds->dummy_hash = ds_pw_hash(ds->opt, ds_random_text(24, "abcdefghijklmnopqrstuvwxyz"),
                                ds->dummy_salt);
    // big_site has an effect only together with seed_demo; without seed_demo neither seeding
    // function runs.
    if (ds->opt.seed_demo && ds->opt.big_site)
      ds_seed_big_site(ds);
    else if (ds->opt.seed_demo)
      ds_seed(ds);
    // Listening comes last, so no client can connect before the data is in place.
    ok = ds_listen(ds, ds->opt.port);
  });
  if (!ok) {
    // ds_stop also copes with this half-started state, where ds->tcp is null.
    ds_stop(ds);
    return nullptr;
  }
  return ds;
}

// Takes things down in order: hashing threads, then connections and servers on their own thread,
// then that thread, then the memory. Must be called from another thread than the server's, since
// it waits for that one to end. Null is ignored.
void ds_stop(DevServer *ds) {
  if (!ds) return;
  {  // hashes under way end first; their replies go out below
    std::lock_guard<std::mutex> hold(ds->hash_lock);
    // Set under the lock, so a worker can't check the flag, miss the change and then sleep through
    // the wake-up.
    ds->hash_stop = true;
  }
  ds->hash_wake.notify_all();
  // The workers empty the queue before they end, and the server thread is still running to take
  // what they hand back.
  for (std::thread &t : ds->hash_threads) t.join();
  ds_run(ds, [ds] {
    // Deleting the context object disconnects handlers and discards queued calls bound to it,
    // before the state they might use goes away.
    delete ds->count_ctx;
    ds->count_ctx = nullptr;
    ds_voice_shutdown(ds);
    ds_unlisten(ds);
    delete ds->wss;
    ds->wss = nullptr;
  });
  ds->thread->quit();
  ds->thread->wait();
  // Deleting ctx from here is allowed only because its thread has ended.
  delete ds->ctx;
  delete ds->thread;
  delete ds;
}

// Read without ds_run: the number is set before ds_start returns, and reopening after
// ds_set_unreachable asks for the same one. It stays valid while the server is unreachable.
quint16 ds_port(DevServer *ds) {
  return ds->port;
}

QString ds_base_url(DevServer *ds) {
  return QString("http://127.0.0.1:%1").arg(ds->port);
}

// The list is copied on the server thread, so the caller gets a snapshot that later changes don't
// touch.
QList<DsLogin> ds_demo_logins(DevServer *ds) {
  QList<DsLogin> out;
  ds_run(ds, [&] { out = ds->demo_logins; });
  return out;
}

QStringList ds_demo_invites(DevServer *ds) {
  QStringList out;
  ds_run(ds, [&] { out = ds->demo_invites; });
  return out;
}

QString ds_sign_in_help(DevServer *ds) {
  QString t = QString("Parlane development server at %1 (WebSocket %2/ws)\n")
                  .arg(ds_base_url(ds), QString(ds_base_url(ds)).replace("http://", "ws://"));
  const QList<DsLogin> logins = ds_demo_logins(ds);
  if (!logins.isEmpty()) t += "Sign in with:\n";
  // The width of -12 pads the name on the right: "bob" gets nine spaces, and a name longer than
  // twelve is not cut.
  for (const DsLogin &l : logins)
    t += QString("  %1  %2%3\n")
             .arg(l.username, -12)
             .arg(l.password)
             .arg(l.site_owner ? "  (site owner)"
                  : l.is_bot   ? "  (bot)"
                               : "");
  const QStringList invites = ds_demo_invites(ds);
  if (!invites.isEmpty()) t += "Invite codes (single use):\n";
  for (const QString &i : invites) t += "  " + i + "\n";
  if (ds->opt.seed_demo && ds->opt.demo_tone)
    t += "Voice: the \"Lounge\" room of Parlane HQ plays a 440 Hz test tone.\n";
  return t;
}

// Clients are told only when a user was really created, which an id above 0 shows; otherwise the
// creating function's result is passed on as it is.
int64_t ds_add_user(DevServer *ds, const QString &username, const QString &password,
                    const QString &display_name, bool site_owner, bool is_bot) {
  int64_t id = -1;
  ds_run(ds, [&] {
    id = ds_create_user(ds, username, password, display_name, site_owner, is_bot);
    if (id > 0) ds_ws_broadcast(ds, {{"type", "friends_updated"}});
  });
  return id;
}

// Gives -1 for an unknown name.
int64_t ds_user_id(DevServer *ds, const QString &username) {
  int64_t id = -1;
  ds_run(ds, [&] {
    if (const DsUser *u = ds_user_by_name(ds, username)) id = u->id;
  });
  return id;
}

// Issues a token without needing the password. The result is empty for an unknown name.
QString ds_token_for(DevServer *ds, const QString &username) {
  QString token;
  ds_run(ds, [&] {
    if (const DsUser *u = ds_user_by_name(ds, username)) token = ds_issue_token(ds, u->id);
  });
  return token;
}

void ds_set_disabled(DevServer *ds, int64_t user_id, bool disabled) {
  ds_run(ds, [&] {
    DsUser *u = ds_user(ds, user_id);
    if (!u) return;
    u->disabled = disabled;
    // Disabling also closes the user's open WebSocket links; enabling only clears the flag, so the
    // client has to connect again itself. An unknown id changes nothing.
    if (disabled) ds_ws_drop_user(ds, user_id);
  });
}

int64_t ds_add_server(DevServer *ds, const QString &name, int64_t owner_id) {
  int64_t id = -1;
  ds_run(ds, [&] {
    id = ds_create_server(ds, name, owner_id);
    if (id > 0) ds_notify_server(ds, id);
  });
  return id;
}

int64_t ds_add_channel(DevServer *ds, int64_t server_id, const QString &name, const QString &kind,
                       const QString &topic) {
  int64_t id = -1;
  ds_run(ds, [&] {
    id = ds_create_channel(ds, server_id, name, kind, topic);
    if (id > 0) ds_notify_server(ds, server_id);
  });
  return id;
}

// The server's members are notified only if the join succeeded, and the result tells the caller
// which it was.
bool ds_add_member(DevServer *ds, int64_t server_id, int64_t user_id, const QString &role) {
  bool ok = false;
  ds_run(ds, [&] {
    ok = ds_join(ds, server_id, user_id, role);
    if (ok) ds_notify_server(ds, server_id);
  });
  return ok;
}

QString ds_add_invite(DevServer *ds, int64_t server_id) {
  QString code;
  ds_run(ds, [&] { code = ds_create_invite(ds, server_id); });
  return code;
}

// Gives -1 and stores nothing if the channel or the user doesn't exist. Whether the user is a
// member of the channel's server is not checked here.
int64_t ds_add_message(DevServer *ds, int64_t channel_id, int64_t user_id, const QString &content,
                       int64_t reply_to, bool pinned) {
  int64_t id = -1;
  ds_run(ds, [&] {
    if (!ds->channels.contains(channel_id) || !ds_user(ds, user_id)) return;
    id = ds_store_message(ds, channel_id, 0, user_id, content, reply_to, {});
    // The new message is the last in the list, and nothing else can add one in between because
    // this all happens in one call on the server thread.
    if (pinned) ds->messages.last().pinned_at = ds_now_text();
  });
  return id;
}

int64_t ds_add_dm_message(DevServer *ds, int64_t from_id, int64_t to_id, const QString &content) {
  int64_t id = -1;
  ds_run(ds, [&] {
    if (!ds_user(ds, from_id) || !ds_user(ds, to_id)) return;
    // The true asks for the thread to be made if the two have none yet, so its id can be used
    // directly.
    const DsThread *t = ds_thread_between(ds, from_id, to_id, true);
    id = ds_store_message(ds, 0, t->id, from_id, content, 0, {});
  });
  return id;
}

void ds_push_event(DevServer *ds, int64_t user_id, const QJsonObject &event) {
  ds_run(ds, [&] { ds_ws_send(ds, user_id, event); });
}

void ds_drop_links(DevServer *ds, int64_t user_id) {
  ds_run(ds, [&] { ds_ws_drop_user(ds, user_id); });
}

int ds_link_count(DevServer *ds, int64_t user_id) {
  int n = 0;
  ds_run(ds, [&] {
    // Adds 1 for each link of this user, so someone connected twice counts as 2.
    for (const DsLink &l : ds->links) n += l.user_id == user_id;
  });
  return n;
}

QList<QJsonObject> ds_received_frames(DevServer *ds) {
  QList<QJsonObject> out;
  ds_run(ds, [&] { out = ds->received; });
  return out;
}

void ds_hold_chat(DevServer *ds, int64_t user_id, DsChatHold hold) {
  ds_run(ds, [&] {
    // Normal handling is stored as no entry, so the map holds just the users whose chat is treated
    // differently.
    if (hold == DS_CHAT_NORMAL) ds->chat_hold.remove(user_id);
    else ds->chat_hold.insert(user_id, hold);
  });
}

// Lists only what user_id wrote, in stored order. A peer_id of 0 or more selects the direct
// conversation and channel_id is then ignored; a negative one selects the channel.
QStringList ds_conversation_texts(DevServer *ds, int64_t user_id, int64_t channel_id,
                                  int64_t peer_id) {
  QStringList out;
  ds_run(ds, [&] {
    const DsThread *t = peer_id >= 0 ? ds_thread_between(ds, user_id, peer_id, false) : nullptr;
    // Without this, a pair that never talked would fall through to the channel test below.
    if (peer_id >= 0 && !t) return;
    for (const DsMessage &m : ds->messages) {
      if (m.user_id != user_id) continue;
      if (t ? m.dm_thread_id == t->id : (m.channel_id == channel_id && !m.dm_thread_id))
        out.append(m.content);
    }
  });
  return out;
}

// Asking for the state the server is already in does nothing and gives true. False means the old
// port could not be opened again. The stored data is kept throughout.
bool ds_set_unreachable(DevServer *ds, bool unreachable) {
  bool ok = true;
  ds_run(ds, [&] {
    if (unreachable && ds->tcp)
      ds_unlisten(ds);
    else if (!unreachable && !ds->tcp)
      ok = ds_listen(ds, ds->port);
  });
  return ok;
}

void ds_voice_kick(DevServer *ds, int64_t user_id) {
  ds_run(ds, [&] { ds_voice_kick_user(ds, user_id); });
}

void ds_voice_enforce(DevServer *ds, int64_t user_id, bool muted, bool deafened,
                      bool video_disabled) {
  ds_run(ds, [&] { ds_voice_enforce_user(ds, user_id, muted, deafened, video_disabled); });
}

// The returned id is that of the tone's user, and is what ds_voice_remove_tone takes.
int64_t ds_voice_add_tone(DevServer *ds, int64_t room_id, double freq_hz, double amplitude) {
  int64_t id = -1;
  ds_run(ds, [&] {
    id = ds_tone_start(ds, room_id, freq_hz, amplitude);
    if (id > 0) ds_ws_broadcast(ds, {{"type", "friends_updated"}});  // a new user
  });
  return id;
}

int64_t ds_voice_add_player(DevServer *ds, int64_t room_id, const QByteArray &pcm,
                            const QString &display_name) {
  int64_t id = -1;
  ds_run(ds, [&] {
    // Uses the tone's start function with frequency and amplitude 0 and the given audio instead.
    // Empty audio becomes two zero bytes, one silent 16-bit sample, and an empty name becomes
    // "Player".
    id = ds_tone_start(ds, room_id, 0, 0, pcm.isEmpty() ? QByteArray(2, '\0') : pcm,
                       display_name.isEmpty() ? QString("Player") : display_name);
    if (id > 0) ds_ws_broadcast(ds, {{"type", "friends_updated"}});  // a new user
  });
  return id;
}

void ds_voice_record(DevServer *ds, int64_t user_id, bool record) {
  ds_run(ds, [&] {
    DevServer::Recording &r = ds->voice_recordings[user_id];
    // Starting again discards the earlier frames; stopping keeps them, so they can still be
    // fetched with ds_voice_recorded.
    if (record) r.frames.clear();
    r.on = record;
  });
}

QList<DsVoiceFrame> ds_voice_recorded(DevServer *ds, int64_t user_id) {
  QList<DsVoiceFrame> out;
  // value() gives an empty recording for a user who has none, without adding an entry.
  ds_run(ds, [&] { out = ds->voice_recordings.value(user_id).frames; });
  return out;
}

void ds_voice_remove_tone(DevServer *ds, int64_t tone_user_id) {
  ds_run(ds, [&] { ds_tone_stop(ds, tone_user_id); });
}

QJsonObject ds_voice_rooms(DevServer *ds, int64_t viewer_id) {
  QJsonObject out;
  ds_run(ds, [&] { out = ds_voice_rooms_json(ds, viewer_id); });
  return out;
}

qint64 ds_voice_frames_relayed(DevServer *ds) {
  qint64 n = 0;
  ds_run(ds, [&] { n = ds->voice_frames; });
  return n;
}

// ---- fault injection ---------------------------------------------------------------

void ds_set_link_faults(DevServer *ds, int64_t user_id, double drop, double garbage,
                        quint32 seed) {
  ds_run(ds, [&] {
    // With both values at 0 or below, the user's faults are removed and the link works normally
    // again.
    if (drop <= 0 && garbage <= 0) {
      ds->link_faults.remove(user_id);
      return;
    }
    DsLinkFaults f;
    f.drop = drop;
    f.garbage = garbage;
    // A seed of 0 is replaced by 1, so those two give the same sequence. Each call starts the
    // sequence anew.
    f.rng = seed ? seed : 1;
    ds->link_faults.insert(user_id, f);
  });
}

// There is one fault setting for the whole server, so a new call replaces the last one. A count of
// 0 or less turns it off.
void ds_spoil_replies(DevServer *ds, const QString &path_prefix, DsBadReply kind, int count) {
  ds_run(ds, [&] {
    ds->reply_faults.prefix = count > 0 ? path_prefix : QString();
    ds->reply_faults.kind = kind;
    ds->reply_faults.left = qMax(0, count);
  });
}

int ds_spoil_left(DevServer *ds) {
  int n = 0;
  ds_run(ds, [&] { n = ds->reply_faults.left; });
  return n;
}

// Gives back the reply to send for this path, spoiled or unchanged. It reads and changes
// reply_faults directly, so it must be called on the server thread.
DsReply ds_fault_reply(DevServer *ds, const QString &path, const DsReply &reply) {
  DsReplyFaults &f = ds->reply_faults;
  if (f.left <= 0 || f.prefix.isEmpty() || !path.startsWith(f.prefix)) return reply;
  // Only matching paths use up the count. With a count of 2, the first match leaves 1, the second
  // leaves 0 and clears the prefix, and the third goes through unchanged.
  if (--f.left == 0) f.prefix.clear();
  static const QByteArray HTML = "<!DOCTYPE html><html><head><title>Sign in</title></head>"
                                 "<body><form action=\"/portal\">Wi-Fi login</form></body></html>";
  // Starts from a default reply, so whatever a case doesn't set has the default value and not that
  // of the original reply.
  DsReply out;
  switch (f.kind) {
  case DS_BAD_HTML:
    out.content_type = "text/html";
    out.body = HTML;
    break;
  case DS_BAD_HTML_502:
    out.status = 502;
    out.content_type = "text/html";
    out.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    break;
  // Keeps the first half, rounded down: 101 bytes become 50, which breaks off JSON in the middle.
  case DS_BAD_TRUNCATED: out.body = reply.body.left(reply.body.size() / 2); break;
  case DS_BAD_TEXT: out.body = "Internal error; see the log"; break;
  case DS_BAD_EMPTY: break;
  // Valid JSON, but an array of mixed values, so it passes a parser and tests the checks on the
  // structure after it.
  case DS_BAD_SHAPE: out.body = "[{\"messages\":[]},null,1]"; break;
  }
  return out;
}

void ds_flood(DevServer *ds, int64_t channel_id, int64_t user_id, int count, int over_ms,
              bool store, int content_chars) {
  ds_run(ds,
         [&] { ds_flood_start(ds, channel_id, user_id, count, over_ms, store, content_chars); });
}

qint64 ds_flood_left(DevServer *ds) {
  qint64 n = 0;
  ds_run(ds, [&] { n = ds->flood_left; });
  return n;
}

// Gives the ids in stored order. Direct messages are stored with channel 0, so they don't show up
// under a real channel's id.
QList<int64_t> ds_channel_message_ids(DevServer *ds, int64_t channel_id) {
  QList<int64_t> ids;
  ds_run(ds, [&] {
    for (const DsMessage &m : ds->messages)
      if (m.channel_id == channel_id) ids.append(m.id);
  });
  return ids;
}
