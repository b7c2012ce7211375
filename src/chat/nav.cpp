// Navigation and history. Each choice empties the transcript, redraws at once and asks
// for the last 150 messages; a reply is taken only if its conversation is still open.
// History runs on connections of its own, so slow history replies never hold up the
// requests after them. The same request after a reconnection fills in what the dropped
// link missed. Main thread.
//
// A reply is merged into the transcript rather than put in its place: live messages newer
// than the reply's newest (they came while the request was under way) stay after it, and a
// deletion or an edit that arrived meanwhile wins over the reply's older copy. The
// transcript keeps the newest TRANSCRIPT_KEEP entries; older ones come back as history when
// the conversation is opened again, as at any open.
//
// The local store (store/) shows a conversation's stored messages as soon as it opens; the
// server's reply is then merged as after a reconnection, and what the reply covers is
// written back to the store, so a stored message the server no longer has goes from both.
#include "chat/chat.h"
#include "chat/unread.h"
#include "core/desktop.h"
#include "core/state.h"
#include "core/json.h"
#include "net/http.h"
#include "net/media.h"
#include "net/ws.h"
#include "platform/timing.h"
#include "store/store.h"
#include "ui/render.h"
#include "ui/toolkit.h"

#include <QHash>
#include <QSet>

// Edits that arrived while a history request was under way (main thread). Cleared when a
// request is sent; a reply of an older request meets the newer one's record, which only
// holds more.
static QSet<int64_t> g_gone_meanwhile;
static QHash<int64_t, QJsonValue> g_edited_meanwhile;
static int g_history_pending;  // main thread: requests sent and not yet answered
static const qsizetype MEANWHILE_MAX = 4096;
static const qsizetype HISTORY_LIMIT = 150;  // messages one history request asks for

int64_t first_text_channel(const QJsonValue &server) {
  QJsonValue channels = dict_get(server, "channels");
  if (!channels.isArray()) return -1;
  for (const QJsonValue &c : channels.toArray()) {
    QJsonValue kind = dict_get(c, "kind");
    if (kind.isString() && kind.toString() == QLatin1StringView("TEXT"))
      return jint(c, "id", -1);
  }
  return -1;
}

void set_messages(const QJsonValue &list) {
  A.messages = QJsonArray();
  if (list.isArray())
    for (const QJsonValue &m : list.toArray()) A.messages.append(msg_kept(m));
  transcript_trim();
}

// Trimmed in steps of a quarter, so a busy conversation pays for it once per few hundred
// messages rather than on each.
// Older stored messages brought in by scrolling back are kept on top of that, until the
// user is back at the newest or another conversation opens.
static qsizetype g_scrolled_back;  // main thread: entries brought in by scrolling back

void transcript_trim() {
  const qsizetype keep = TRANSCRIPT_KEEP + g_scrolled_back;
  if (A.messages.size() <= keep + TRANSCRIPT_KEEP / 4) return;
  qsizetype extra = A.messages.size() - keep;
  QJsonArray kept;
  for (qsizetype i = extra; i < A.messages.size(); i++) kept.append(A.messages.at(i));
  for (qsizetype i = 0; i < extra; i++) net_ws_spend(A.messages.at(i));
  A.messages = kept;
}

void history_note_deleted(int64_t id) {
  if (g_history_pending <= 0 || g_gone_meanwhile.size() >= MEANWHILE_MAX) return;
  g_gone_meanwhile.insert(id);
}

void history_note_edited(const QJsonValue &m) {
  if (g_history_pending <= 0 || g_edited_meanwhile.size() >= MEANWHILE_MAX) return;
  g_edited_meanwhile.insert(jint(m, "id", -1), m);
}

static int64_t entry_id(const QJsonValue &m) {
  QJsonValue id = dict_get(m, "id");
  return json_is_number(id) ? json_to_int(id) : -1;
}

// The open conversation's key in the store.
static int64_t open_conv() {
  if (A.cur_dm_peer_id >= 0) return conv_dm(A.cur_dm_peer_id);
  return A.cur_channel_id >= 0 ? conv_channel(A.cur_channel_id) : CONV_NONE;
}

// Stored messages of the open conversation go before everything the transcript holds:
// only those older than its oldest message are taken (a reply or live message that came
// first is newer and wins), without what was deleted or edited meanwhile.
static void take_stored(int64_t conv, const QJsonArray &stored, bool render = true) {
  if (conv != open_conv() || stored.isEmpty()) return;
  int64_t first = INT64_MAX;
  for (const QJsonValue &m : A.messages)
    if (entry_id(m) >= 0) first = std::min(first, entry_id(m));
  QJsonArray out;
  for (const QJsonValue &m : stored) {
    int64_t id = entry_id(m);
    if (id < 0 || id >= first || g_gone_meanwhile.contains(id)) continue;
    auto edited = g_edited_meanwhile.constFind(id);
    out.append(msg_kept(edited != g_edited_meanwhile.constEnd() ? *edited : m));
  }
  if (out.isEmpty()) return;
  for (const QJsonValue &m : A.messages) out.append(m);
  A.messages = out;
  transcript_trim();
  pl_timing_arm("stored_painted");
  if (render) render_chat();
}

// A message found by search that the conversation being opened should show.
static struct {
  int64_t conv = CONV_NONE, id = -1;
} g_found;  // main thread
static int g_open_serial;  // main thread: counts conversations opened
static bool g_back_loading, g_back_done;  // main thread: scrolling back in the open one

// Asks the store for the newest stored messages of the conversation just opened, or for
// those around the message search found in it.
static void load_stored() {
  const int64_t conv = open_conv();
  g_open_serial++;
  g_scrolled_back = 0;
  g_back_loading = g_back_done = false;
  g_chat_anchor = -1;
  if (g_found.conv != conv) g_found = {};
  if (conv == CONV_NONE) return;
  store_set_last(A.cur_server_id, conv);
  auto take = [conv](const QJsonArray &stored) { take_stored(conv, stored); };
  if (g_found.conv != conv) return store_load(conv, INT64_MAX, (int)HISTORY_LIMIT, take);
  g_chat_anchor = g_found.id;
  store_load_around(conv, g_found.id, (int)HISTORY_LIMIT, take);
}

void chat_scrolled() {
  if (!A.chat_scroll || !A.chat_list) return;
  const int offset = ui_scroll_offset(A.chat_scroll);
  const double shown = ui_frame(A.chat_scroll).h, whole = ui_frame(A.chat_list).h;
  // Back at the newest: follow it again. Not while the anchored row is still to come
  // (the transcript stays at the bottom until then).
  if (g_chat_anchor >= 0 && whole > shown + 4 && offset + shown >= whole - 4 &&
      transcript_row_y(g_chat_anchor) >= 0) {
    g_chat_anchor = -1;
    g_scrolled_back = 0;
  }
  const int64_t conv = open_conv();
  if (offset > 0 || g_back_loading || g_back_done || conv == CONV_NONE) return;
  int64_t first = INT64_MAX;
  for (const QJsonValue &m : A.messages)
    if (entry_id(m) >= 0) first = std::min(first, entry_id(m));
  if (first == INT64_MAX) return;
  g_back_loading = true;
  const int serial = g_open_serial;
  store_load(conv, first, (int)HISTORY_LIMIT, [serial, first](const QJsonArray &older) {
    if (serial != g_open_serial) return;
    g_back_loading = false;
    if (older.size() < HISTORY_LIMIT) g_back_done = true;
    int64_t now_first = INT64_MAX;
    for (const QJsonValue &m : A.messages)
      if (entry_id(m) >= 0) now_first = std::min(now_first, entry_id(m));
    QJsonArray out;
    for (const QJsonValue &m : older)
      if (entry_id(m) >= 0 && entry_id(m) < now_first) out.append(msg_kept(m));
    if (out.isEmpty()) return;
    g_scrolled_back += out.size();
    for (const QJsonValue &m : A.messages) out.append(m);
    A.messages = out;
    g_chat_anchor = first;  // the row that was at the top stays there
    render_chat();
  });
}

// The server that holds the channel in the snapshot, or -1.
static int64_t server_of_channel(int64_t channel_id) {
  for (const QJsonValue &s : jarr(A.snapshot, "servers"))
    for (const QJsonValue &c : jarr(s, "channels"))
      if (jint(c, "id", -1) == channel_id) return jint(s, "id", -1);
  return -1;
}

void app_open_message(int64_t conv, int64_t message_id) {
  if (conv == CONV_NONE) return;
  g_found = {conv, message_id};
  if (conv < 0) return app_select_dm(-1 - conv);
  const int64_t server = server_of_channel(conv);
  if (server >= 0 && server != A.cur_server_id) {
    A.cur_server_id = server;
    render_members();
  }
  app_select_channel(conv);
}

// The reply's messages between its lowest and highest id replace the transcript's entries
// in that range; entries below it and above it stay where they are, with the local notices
// that followed them; notices among the replaced entries come after the reply's messages.
static void take_history(int64_t conv, const QJsonValue &list) {
  pl_timing_arm("history_painted");
  QJsonArray reply;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const QJsonValue &m : list.toArray()) {
    int64_t id = entry_id(m);
    if (id >= 0 && g_gone_meanwhile.contains(id)) continue;
    auto edited = g_edited_meanwhile.constFind(id);
    reply.append(msg_kept(edited != g_edited_meanwhile.constEnd() ? *edited : m));
    if (id < 0) continue;
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  store_put_history(conv, reply);  // as the transcript keeps them
  if (lo > hi) {  // nothing with an id: the reply alone says nothing about the live ones
    if (!reply.isEmpty() || A.messages.isEmpty()) {
      QJsonArray out = reply;
      for (const QJsonValue &m : A.messages) out.append(m);
      A.messages = out;
    }
    transcript_trim();
    return;
  }
  QJsonArray before, inside, after;
  QJsonArray *section = &before;
  bool older = false, overlap = false;
  for (const QJsonValue &m : A.messages) {
    int64_t id = entry_id(m);
    if (id >= 0) section = id < lo ? &before : id > hi ? &after : &inside;
    older = older || (id >= 0 && id < lo);
    overlap = overlap || (id >= 0 && section == &inside);
    if (id < 0 || section != &inside) section->append(m);  // notices keep their place
  }
  // A full reply that does not reach back to anything the transcript held may leave a hole
  // (more was missed than one reply holds): then it starts the transcript, as at an open.
  // A message search opened keeps what the store put below the reply.
  bool hole = older && !overlap && reply.size() >= HISTORY_LIMIT && g_found.conv != conv;
  QJsonArray out = hole ? QJsonArray() : before;
  for (const QJsonValue &m : reply) out.append(m);
  for (const QJsonValue &m : inside) out.append(m);
  for (const QJsonValue &m : after) out.append(m);
  A.messages = out;
  transcript_trim();
}

static void history_sent() {
  if (g_history_pending++ == 0) {
    g_gone_meanwhile.clear();
    g_edited_meanwhile.clear();
  }
}

static void history_answered() {
  if (--g_history_pending <= 0) {
    g_history_pending = 0;
    g_gone_meanwhile.clear();
    g_edited_meanwhile.clear();
  }
}

static void request_channel_history(int64_t channel_id) {
  pl_timing_mark("history_out");
  history_sent();
  const QString path =
      QString("/api/channels/%1/messages?limit=%2").arg(channel_id).arg(HISTORY_LIMIT);
  net_api_pooled("history", "GET", path, QJsonValue(QJsonValue::Undefined),
                 [channel_id](int status, const QJsonValue &r) {
                   if (status == 200 && channel_id == A.cur_channel_id && A.cur_dm_peer_id < 0) {
                     take_history(conv_channel(channel_id), dict_get(r, "messages"));
                     render_chat();
                   }
                   history_answered();
                 });
}

static void request_dm_history(int64_t peer) {
  history_sent();
  const QString path = QString("/api/dms/%1/messages?limit=%2").arg(peer).arg(HISTORY_LIMIT);
  net_api_pooled("history", "GET", path, QJsonValue(QJsonValue::Undefined),
                 [peer](int status, const QJsonValue &r) {
                   if (status == 200 && peer == A.cur_dm_peer_id) {
                     A.cur_dm_thread_id = jint(r, "dm_thread_id", 0);
                     take_history(conv_dm(peer), dict_get(r, "messages"));
                     render_chat();
                   }
                   history_answered();
                 });
}

// The history request goes out before the panels are built: building them asks for every
// picture they show, and the history should not queue behind those on the network thread.
// Pictures that failed before are tried again (at most once a minute each) when a
// conversation opens, so one bad moment does not blank them for the run.
void app_choose_channel(int64_t channel_id) {
  net_image_retry_failed();
  draft_leave();
  A.cur_channel_id = channel_id;
  A.cur_dm_peer_id = -1;
  A.cur_dm_thread_id = 0;
  A.messages = QJsonArray();
  request_channel_history(channel_id);
  load_stored();
  draft_enter();
  unread_opened();
}

void app_select_channel(int64_t channel_id) {
  app_choose_channel(channel_id);
  render_left();
  render_title();
  render_chat();
  desktop_seen();
}

void app_select_dm(int64_t peer) {
  net_image_retry_failed();
  draft_leave();
  A.cur_dm_peer_id = peer;
  A.cur_dm_thread_id = 0;
  A.messages = QJsonArray();
  request_dm_history(peer);
  load_stored();
  draft_enter();
  unread_opened();
  render_left();
  render_title();
  render_chat();
  desktop_seen();
}

void app_history_resync() {
  if (A.cur_dm_peer_id >= 0) request_dm_history(A.cur_dm_peer_id);
  else if (A.cur_channel_id >= 0) request_channel_history(A.cur_channel_id);
}

void app_select_server(int64_t server_id) {
  A.cur_server_id = server_id;
  int64_t c = first_text_channel(find_server(server_id));
  render_members();
  if (c >= 0) app_select_channel(c);
  else render_all();
}

// At start-up, before the snapshot: the conversation the store remembers as the last open
// one, with its stored messages, while nothing else was chosen; its history is asked for
// at once. The snapshot's reply keeps it when its server and channel still exist.
void app_show_stored(const StoreLast &last) {
  if (!A.signed_in || A.cur_channel_id >= 0 || A.cur_dm_peer_id >= 0) return;
  if (last.conv == CONV_NONE) return;
  A.cur_server_id = last.server_id;
  A.cur_dm_thread_id = 0;
  A.messages = QJsonArray();
  g_found = {};
  if (last.conv >= 0) {
    A.cur_channel_id = last.conv;
    request_channel_history(last.conv);
  } else {
    A.cur_dm_peer_id = -1 - last.conv;
    request_dm_history(A.cur_dm_peer_id);
  }
  g_open_serial++;
  g_scrolled_back = 0;
  g_back_loading = g_back_done = false;
  g_chat_anchor = -1;
  take_stored(last.conv, last.messages, false);
  render_all();  // the transcript with every other panel, once
}
