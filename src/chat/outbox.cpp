// The outbox and the connection bar. Main thread.
//
// A message the user sends is an item here until the server's message_created for it comes
// back (own author, same conversation, same content: the oldest written item that fits).
// Items are written to the link in order, only while it is up (its hello has arrived); one
// written on a link that then dropped may or may not have reached the server, so before it
// is written again its conversation's history is asked whether the server holds it (a
// message of ours with the same content and a higher id than any we had seen when it was
// first written). Written on a live link and not answered within g_outbox_confirm_ms, an
// item shows "Not sent" with Retry and Delete.
//
// The items of one account (server URL and user id) are kept in a file of their own under
// the data folder, 0600, written whole and atomically on every change, read when the
// snapshot names the user. A file that cannot be read as an outbox is moved aside, never
// thrown away.
//
// [SECTION] Account file
// [SECTION] Writing and confirming
// [SECTION] Connection bar
#include "chat/outbox.h"
#include "chat/chat.h"
#include "chat/unread.h"
#include "core/desktop.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/state.h"
#include "net/http.h"
#include "net/ws.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>

int g_outbox_confirm_ms = 30000;

static QList<OutItem> g_items;  // main thread: oldest first
static int64_t g_next_local = 1;
static QString g_path;          // the open account's file; empty: no account open
static int64_t g_uid = -1;      // the open account's user id
static QString g_url;           // the open account's server URL
static bool g_live;             // the link's hello has arrived and it has not dropped since
static int g_check_gen;         // history checks answered under an older one are dropped
static int g_checks_left;       // history checks under way; nothing is written meanwhile
static int64_t g_max_seen_id = -1;  // the highest message id seen live
static QTimer *g_deadline;      // the next "Not sent"

static qint64 now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

OutConv outbox_open_conv() {
  if (A.cur_dm_peer_id >= 0) return {-1, A.cur_dm_peer_id};
  return {A.cur_channel_id, -1};
}

static bool conv_valid(const OutConv &c) { return c.channel >= 0 || c.peer >= 0; }

static bool conv_is_open(const OutConv &c) { return conv_valid(c) && c == outbox_open_conv(); }

// The conversation a message of the server's belongs to, as this user sees it.
static OutConv conv_of(const QJsonValue &m) {
  const QJsonValue thread = dict_get(m, "dm_thread_id");
  if (json_is_number(thread) && json_to_int(thread) >= 0) return {-1, jint(m, "dm_peer_id", -2)};
  return {jint(m, "channel_id", -2), -1};
}

// A change made by the user or a timer: the pending rows are drawn at once (live events
// draw through render_soon, in bursts).
static void changed_in(const OutConv &c) {
  if (conv_is_open(c)) render_chat_update();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Account file
// ---------------------------------------------------------------------------------------

// One file per account; its name is a digest, so neither the URL nor the id ever becomes
// part of a path.
QString outbox_file_path(const QString &server_url, int64_t user_id) {
  return def_account_file("outbox", server_url, QString::number(user_id), "json");
}

static QJsonObject item_json(const OutItem &it) {
  QJsonObject o;
  if (it.conv.peer >= 0) o.insert("dm_peer_id", (qint64)it.conv.peer);
  else o.insert("channel_id", (qint64)it.conv.channel);
  o.insert("content", it.content);
  if (it.attachment.isObject()) o.insert("attachment", it.attachment);
  o.insert("written", it.written);
  o.insert("after_id", (qint64)it.after_id);
  o.insert("failed", it.state == OUT_FAILED);
  return o;
}

// False for an entry that is no item of ours.
static bool item_from_json(const QJsonValue &v, OutItem *it) {
  if (!v.isObject() || !dict_get(v, "content").isString()) return false;
  const QJsonValue ch = dict_get(v, "channel_id"), peer = dict_get(v, "dm_peer_id");
  if (json_is_number(peer) && json_to_int(peer) >= 0) it->conv = {-1, json_to_int(peer)};
  else if (json_is_number(ch) && json_to_int(ch) >= 0) it->conv = {json_to_int(ch), -1};
  else return false;
  const QJsonValue att = dict_get(v, "attachment");
  if (!att.isUndefined() && !att.isObject()) return false;
  it->content = jstr(v, "content");
  it->attachment = att;
  if (it->content.isEmpty() && !att.isObject()) return false;
  it->written = jbool(v, "written");
  it->after_id = jint(v, "after_id", -1);
  it->state = jbool(v, "failed") ? OUT_FAILED : OUT_WAITING;
  it->local_id = g_next_local++;
  return true;
}

static void save() {
  if (g_path.isEmpty()) return;
  if (g_items.isEmpty()) {  // nothing waits: no file
    QFile::remove(g_path);
    return;
  }
  QJsonArray items;
  for (const OutItem &it : std::as_const(g_items)) items.append(item_json(it));
  QJsonObject doc{{"server_url", g_url}, {"user_id", (qint64)g_uid}, {"items", items}};
  if (!chat_file_write(g_path, QJsonDocument(doc).toJson(QJsonDocument::Compact)))
    fprintf(stderr, "parlane: the outbox could not be written to %s\n", qPrintable(g_path));
}

// The file's bytes go aside under a name of their own; the outbox goes on without them.
static void move_aside(const QString &why) {
  const QString stem = g_path + ".unreadable-" + QString::number(QDateTime::currentMSecsSinceEpoch());
  QString aside = stem;
  for (int n = 2; QFile::exists(aside); n++) aside = stem + "-" + QString::number(n);
  QFile::rename(g_path, aside);
  fprintf(stderr, "parlane: the outbox file %s %s; it was moved to %s\n", qPrintable(g_path),
          qPrintable(why), qPrintable(aside));
}

static void load() {
  g_items.clear();
  QFile f(g_path);
  if (!f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    fprintf(stderr, "parlane: the outbox file %s could not be read\n", qPrintable(g_path));
    return;
  }
  const QByteArray bytes = f.readAll();
  f.close();
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  const QJsonValue items = doc.isObject() ? doc.object().value("items") : QJsonValue();
  if (err.error != QJsonParseError::NoError || !items.isArray()) {
    move_aside("is not an outbox");
    return;
  }
  int bad = 0;
  for (const QJsonValue &v : items.toArray()) {
    OutItem it;
    if (item_from_json(v, &it)) g_items.append(it);
    else bad++;
  }
  if (bad == 0) return;
  move_aside(QString("held %1 entries that are no messages").arg(bad));
  save();  // the good ones, in a file of their own again
}

static void flush();

void outbox_open_account(const QString &server_url, int64_t user_id) {
  if (user_id < 0) return;
  const QString path = outbox_file_path(server_url, user_id);
  if (path == g_path) return;
  g_check_gen++;
  g_checks_left = 0;
  g_path = path;
  g_url = server_url;
  g_uid = user_id;
  load();
  render_chat_update();
  flush();
}

void outbox_drop_memory() {
  g_items.clear();
  g_path.clear();
  g_uid = -1;
  g_url.clear();
  g_check_gen++;
  g_checks_left = 0;
  g_live = false;
  g_max_seen_id = -1;
  if (g_deadline) g_deadline->stop();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Writing and confirming
// ---------------------------------------------------------------------------------------

static QJsonObject chat_frame(const OutConv &c, const QString &content, const QJsonValue &att) {
  QJsonObject o;
  dstr(&o, "type", "chat_send");
  dstr(&o, "content", content.isNull() ? QString("") : content);
  if (c.peer >= 0) o.insert("dm_peer_id", (qint64)c.peer);
  else o.insert("channel_id", (qint64)c.channel);
  if (att.isObject()) o.insert("attachment", att);
  return o;
}

// The highest message id this client has seen: any copy the server makes later has a
// higher one.
static int64_t seen_id() {
  int64_t top = g_max_seen_id;
  for (const QJsonValue &m : std::as_const(A.messages)) top = std::max(top, jint(m, "id", -1));
  return top;
}

static void arm_deadline() {
  qint64 first = 0;
  for (const OutItem &it : std::as_const(g_items))
    if (it.state == OUT_SENT && (first == 0 || it.deadline_ms < first)) first = it.deadline_ms;
  if (!g_deadline) {
    g_deadline = new QTimer(qApp);
    g_deadline->setSingleShot(true);
    QObject::connect(g_deadline, &QTimer::timeout, [] {
      const qint64 now = now_ms();
      bool any = false;
      for (OutItem &it : g_items)
        if (it.state == OUT_SENT && it.deadline_ms <= now) {
          it.state = OUT_FAILED;
          changed_in(it.conv);
          any = true;
        }
      if (any) save();
      arm_deadline();
    });
  }
  if (first == 0) g_deadline->stop();
  else g_deadline->start((int)std::max<qint64>(0, first - now_ms()));
}

static void write_waiting() {
  if (!g_live || g_checks_left > 0) return;
  const qint64 deadline = now_ms() + g_outbox_confirm_ms;
  int64_t after = -2;
  bool any = false;
  for (OutItem &it : g_items) {
    if (it.state != OUT_WAITING) continue;
    if (!it.written) {
      if (after == -2) after = seen_id();
      it.after_id = after;
    }
    net_ws_send_json(chat_frame(it.conv, it.content, it.attachment));
    it.written = true;
    it.state = OUT_SENT;
    it.deadline_ms = deadline;
    any = true;
  }
  if (!any) return;
  save();
  arm_deadline();
}

static bool same_message(const OutItem &it, const QJsonValue &m) {
  if (jint(m, "user_id", -1) != g_uid || jstr(m, "content") != it.content) return false;
  const QJsonValue att = dict_get(m, "attachment");
  if (!it.attachment.isObject()) return !att.isObject();
  return att.isObject() && jstr(att, "url") == jstr(it.attachment, "url");
}

// The history of conv as the server holds it now: the waiting items it already holds leave
// the outbox (each message answers one item, the oldest first).
static void settle(const OutConv &conv, const QJsonValue &messages) {
  QList<int64_t> claimed;
  for (qsizetype i = 0; i < g_items.size();) {
    const OutItem &it = g_items[i];
    bool found = false;
    if (it.state == OUT_WAITING && it.written && it.conv == conv) {
      for (const QJsonValue &m : messages.toArray()) {
        const int64_t id = jint(m, "id", -1);
        if (id > it.after_id && !claimed.contains(id) && same_message(it, m)) {
          claimed.append(id);
          found = true;
          break;
        }
      }
    }
    if (found) g_items.removeAt(i);
    else i++;
  }
}

// Writes what waits once the link is up; items that may have reached the server over a
// link that dropped are looked for in their conversations' history first.
static void flush() {
  if (!g_live || g_path.isEmpty() || g_checks_left > 0) return;
  QList<OutConv> ask;
  for (const OutItem &it : std::as_const(g_items))
    if (it.state == OUT_WAITING && it.written && !ask.contains(it.conv)) ask.append(it.conv);
  if (ask.isEmpty()) return write_waiting();
  const int gen = ++g_check_gen;
  g_checks_left = (int)ask.size();
  for (const OutConv &c : ask) {
    const QString path = c.peer >= 0
        ? QString("/api/dms/%1/messages?limit=150").arg(c.peer)
        : QString("/api/channels/%1/messages?limit=150").arg(c.channel);
    net_api("GET", path, QJsonValue(QJsonValue::Undefined),
            [gen, c](int status, const QJsonValue &reply) {
              if (gen != g_check_gen) return;
              const QJsonValue msgs = dict_get(reply, "messages");
              if (status == 200 && msgs.isArray()) {
                settle(c, msgs);
              } else {  // cannot tell: the user decides with Retry or Delete
                for (OutItem &it : g_items)
                  if (it.conv == c && it.state == OUT_WAITING && it.written) it.state = OUT_FAILED;
              }
              changed_in(c);
              if (--g_checks_left > 0) return;
              save();
              if (g_live) write_waiting();
            });
  }
}

void outbox_send(const OutConv &conv, const QString &content, const QJsonValue &attachment) {
  if (!conv_valid(conv)) return;
  if (g_path.isEmpty()) {  // no account to keep it for
    net_ws_send_json(chat_frame(conv, content, attachment));
    return;
  }
  OutItem it;
  it.local_id = g_next_local++;
  it.conv = conv;
  it.content = content.isNull() ? QString("") : content;
  it.attachment = attachment.isObject() ? attachment : QJsonValue(QJsonValue::Undefined);
  g_items.append(it);
  save();
  changed_in(conv);
  flush();
}

bool outbox_on_created(const QJsonValue &m) {
  g_max_seen_id = std::max(g_max_seen_id, jint(m, "id", -1));
  if (g_items.isEmpty() || jint(m, "user_id", -1) != g_uid) return false;
  const OutConv conv = conv_of(m);
  for (qsizetype i = 0; i < g_items.size(); i++) {
    const OutItem &it = g_items[i];
    if (!it.written || it.state == OUT_WAITING || !(it.conv == conv) || !same_message(it, m))
      continue;
    g_items.removeAt(i);
    save();
    arm_deadline();
    return conv_is_open(conv);
  }
  return false;
}

void outbox_retry(int64_t local_id) {
  for (OutItem &it : g_items)
    if (it.local_id == local_id && it.state == OUT_FAILED) {
      it.state = OUT_WAITING;
      save();
      changed_in(it.conv);
      flush();
      return;
    }
}

void outbox_delete(int64_t local_id) {
  for (qsizetype i = 0; i < g_items.size(); i++)
    if (g_items[i].local_id == local_id && g_items[i].state != OUT_SENT) {
      const OutConv c = g_items[i].conv;
      g_items.removeAt(i);
      save();
      changed_in(c);
      return;
    }
}

const QList<OutItem> &outbox_items() { return g_items; }

QList<const OutItem *> outbox_open_items() {
  QList<const OutItem *> out;
  if (g_items.isEmpty()) return out;
  const OutConv open = outbox_open_conv();
  for (const OutItem &it : std::as_const(g_items))
    if (it.conv == open) out.append(&it);
  return out;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Connection bar
// ---------------------------------------------------------------------------------------

enum LinkShown { LINK_UP, LINK_CONNECTING, LINK_RETRYING };
static LinkShown g_link = LINK_UP;
static qint64 g_down_since;  // steady ms; 0 while up
static qint64 g_retry_at;    // LINK_RETRYING: when the next attempt starts
static QTimer *g_ticker;     // while the link is down: the bar's countdown
static PLView *g_bar, *g_bar_label;
static PLRect g_scroll_set;  // the transcript's frame as chat_make_room last left it
static double g_room[2];     // points taken from its top and from its bottom
static QString g_bar_text;   // what the bar and the tray say now

static const int BAR_DELAY_MS = 1000;
static const double BAR_H = 24;

static void ticker(bool on) {
  if (!g_ticker) {
    g_ticker = new QTimer(qApp);
    g_ticker->setInterval(250);
    QObject::connect(g_ticker, &QTimer::timeout, [] { render_link_bar(); });
  }
  if (on && !g_ticker->isActive()) g_ticker->start();
  if (!on) g_ticker->stop();
}

QString outbox_link_text() {
  if (!A.signed_in || g_link == LINK_UP) return QString();
  const qint64 now = now_ms();
  if (now - g_down_since <= BAR_DELAY_MS) return QString();
  if (g_link == LINK_RETRYING && g_retry_at > now) {
    const qint64 secs = (g_retry_at - now + 999) / 1000;
    return QString("Offline \u2014 retrying in %1 s").arg(secs);
  }
  return QString("Connecting\u2026");
}

bool outbox_link_live() { return g_live; }

void outbox_link_up() {
  g_live = true;
  g_link = LINK_UP;
  g_down_since = 0;
  ticker(false);
  render_link_bar();
  flush();
}

static void went_down() {
  g_live = false;
  if (!g_down_since) g_down_since = now_ms();
  bool any = false;
  for (OutItem &it : g_items)
    if (it.state == OUT_SENT) {
      it.state = OUT_WAITING;  // written on a link that is gone: asked after on the next
      any = true;
    }
  if (any) arm_deadline();
  g_check_gen++;  // a history check of the dropped link's time answers nothing now
  g_checks_left = 0;
  ticker(true);
  render_link_bar();
}

void outbox_link_down(int retry_ms) {
  g_link = LINK_RETRYING;
  g_retry_at = now_ms() + retry_ms;
  went_down();
}

void outbox_link_connecting() {
  g_link = LINK_CONNECTING;
  went_down();
}

void outbox_close(bool delete_file) {
  if (delete_file && !g_path.isEmpty()) QFile::remove(g_path);
  outbox_drop_memory();
  g_link = LINK_UP;
  g_down_since = 0;
  ticker(false);
  render_link_bar();
}

// The transcript's scroll view gives up room at its top (the connection bar) and at its
// bottom (the upload rows) while they show: the scroll view is a native widget that would
// paint over anything laid on it. A frame other than the one set here was laid out afresh
// (a resize, a banner): it is the full height again.
PLRect chat_make_room(int edge, double points) {
  PLRect s = ui_frame(A.chat_scroll);
  if (s.x != g_scroll_set.x || s.y != g_scroll_set.y || s.w != g_scroll_set.w ||
      s.h != g_scroll_set.h)
    g_room[0] = g_room[1] = 0;
  const PLRect full = {s.x, s.y - g_room[1], s.w, s.h + g_room[0] + g_room[1]};
  g_room[edge] = points;
  const PLRect want = {full.x, full.y + g_room[1], full.w, full.h - g_room[0] - g_room[1]};
  if (want.y != s.y || want.h != s.h) {
    ui_set_frame(A.chat_scroll, want);
    render_chat_update();  // the last message in sight again
  }
  g_scroll_set = want;
  return want;
}

// The bar is a child of the chat pane, above the transcript; a rebuilt window (a theme
// change) has a new pane, and the bar is made again in it.
void render_link_bar() {
  const QString text = outbox_link_text();
  const bool changed = text != g_bar_text;
  g_bar_text = text;
  if (A.chat_panel) {
    bool ours = false;
    if (g_bar)
      for (PLView *c : A.chat_panel->children) ours = ours || c == g_bar;
    if (!ours && !text.isEmpty()) {
      g_bar = ui_add(A.chat_panel, ui_view({0, 0, 10, BAR_H}));
      g_bar_label = ui_add(g_bar, ui_label("", false, TH->text, false, 12, {16, 4, 10, 16}));
      ours = true;
    }
    if (ours) {
      const PLRect s = chat_make_room(0, text.isEmpty() ? 0 : BAR_H);
      ui_set_frame(g_bar, {s.x, s.y + s.h, s.w, BAR_H});
      ui_set_bg(g_bar, TH->raised_bg, 0);
      ui_set_text_color(g_bar_label, TH->text);
      ui_set_frame(g_bar_label, {16, 4, s.w - 32, 16});
      if (ui_text(g_bar_label) != text) ui_set_text(g_bar_label, text);
      ui_set_hidden(g_bar, text.isEmpty());
    }
  }
  if (changed) desktop_link_changed();
}
