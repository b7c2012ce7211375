// Desktop notifications of calls and messages (main thread).
//
// An incoming call raises a notice with Answer and Decline that lasts until the call is
// settled, however it is settled: the call banner's redraw, which every change of the
// pending call goes through, withdraws it. A message the user cannot see (the window hidden,
// or unfocused and the message elsewhere than the open conversation; a direct message
// whenever the window is unfocused) raises a notice that opens its conversation; each
// conversation has at most one, replaced by its newest message and withdrawn once the
// conversation is in front of the user.
#include "chat/chat.h"
#include "app/app.h"
#include "core/json.h"
#include "core/state.h"
#include "platform/notify.h"
#include "session/session.h"
#include "ui/render.h"
#include "voice/rooms.h"

#include <QGuiApplication>
#include <QHash>
#include <QWidget>
#include <QWindow>

namespace {
// Where a message notice leads: a channel (with its server) or a direct-message partner.
struct Conversation {
  int64_t channel = -1, server = -1, peer = -1;
  bool operator==(const Conversation &) const = default;
};
}  // namespace

static const int BODY_MAX = 200;  // characters of a message shown in its notice

static int g_call_notice;                           // handle, 0 when none is shown
static QByteArray g_call_noticed;                   // the call it stands for
static QHash<int, Conversation> g_message_notices;  // handle -> where it leads
static bool g_hooked;

static bool attended() {
  return A.window && A.window->isVisible() && !A.window->isMinimized() &&
         A.window->isActiveWindow();
}

static bool is_open(const Conversation &c) {
  if (c.peer >= 0) return A.cur_dm_peer_id == c.peer;
  return A.cur_dm_peer_id < 0 && A.cur_channel_id == c.channel;
}

static void open_conversation(const Conversation &c) {
  if (c.peer >= 0) {
    if (A.cur_dm_peer_id != c.peer) app_select_dm(c.peer);
    return;
  }
  if (c.server >= 0 && c.server != A.cur_server_id) {
    A.cur_server_id = c.server;
    render_members();
  }
  if (!is_open(c)) app_select_channel(c.channel);
  else render_all();
}

static void on_action(int handle, const QString &key) {
  if (handle == g_call_notice) {
    // Only the call this notice was raised for, and only while it still rings here.
    const bool ringing = A.call_id[0] && A.call_incoming && g_call_noticed == A.call_id;
    if (key == "answer" && ringing) {
      app_reopen();
      app_call_respond("accept");
    } else if (key == "decline" && ringing) {
      app_call_respond("decline");
    } else if (key == "default") {
      app_reopen();
    }
    return;
  }
  const auto it = g_message_notices.constFind(handle);
  if (it == g_message_notices.cend() || key != "default") return;
  const Conversation c = *it;
  pl_notify_withdraw(handle);
  app_reopen();
  if (A.signed_in) open_conversation(c);
}

static void on_closed(int handle) {
  if (handle == g_call_notice) {
    g_call_notice = 0;
    g_call_noticed.clear();
  }
  g_message_notices.remove(handle);
}

static void hook() {
  if (g_hooked) return;
  g_hooked = true;
  pl_notify_on_action(on_action);
  pl_notify_on_closed(on_closed);
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp, [] { app_notify_seen(); });
}

void app_notify_call_follow() {
  const bool ringing = A.signed_in && A.call_id[0] && A.call_incoming;
  if (g_call_notice && (!ringing || g_call_noticed != A.call_id)) {
    pl_notify_withdraw(g_call_notice);
    g_call_notice = 0;
    g_call_noticed.clear();
  }
  if (!ringing || g_call_notice) return;
  hook();
  PLNotice n;
  n.summary = "Incoming call";
  n.body = QString::fromUtf8(A.call_text);
  n.actions = QStringList{"default", "Show", "answer", "Answer", "decline", "Decline"};
  n.urgency = 2;
  n.timeout_ms = 0;
  n.category = "call.incoming";
  g_call_notice = pl_notify_show(n);
  if (g_call_notice) g_call_noticed = A.call_id;
}

void app_notify_message(const QJsonValue &m) {
  if (!A.signed_in || !m.isObject() || jbool(m, "is_system")) return;
  const int64_t author = jint(m, "user_id", -1);
  if (author >= 0 && author == jint(A.me, "id", -2)) return;
  if (attended()) return;  // the common case, and the cheapest answer
  const QJsonValue thread = dict_get(m, "dm_thread_id");
  const bool direct = json_is_number(thread) && json_to_int(thread) >= 0;
  Conversation c;
  QString where;
  if (direct) {
    c.peer = jint(m, "dm_peer_id", -1);
    if (c.peer < 0) return;
  } else {
    c.channel = jint(m, "channel_id", -1);
    const QJsonValue channel = find_channel(c.channel);
    if (channel.isUndefined()) return;
    c.server = jint(channel, "server_id", -1);
    where = jstr(channel, "name");
  }
  const bool hidden = !A.window || !A.window->isVisible() || A.window->isMinimized();
  if (!hidden && !direct && is_open(c)) return;

  hook();
  PLNotice n;
  const QString name = jstr(m, "display_name");
  n.summary = where.isEmpty() ? name : QString("%1 in #%2").arg(name, where);
  QString text = jstr(m, "content");
  if (text.isEmpty() && dict_get(m, "attachment").isObject()) text = "Sent a file";
  if (text.size() > BODY_MAX) {
    qsizetype cut = BODY_MAX;
    if (text.at(cut - 1).isHighSurrogate()) cut--;
    text = text.left(cut) + QChar(0x2026);
  }
  n.body = text;
  n.actions = QStringList{"default", "Open"};
  n.category = direct ? "im.received" : "im";
  int replaces = 0;
  for (auto it = g_message_notices.cbegin(); it != g_message_notices.cend(); ++it)
    if (it.value() == c) replaces = it.key();
  g_message_notices.remove(replaces);
  const int handle = pl_notify_show(n, replaces);
  if (handle) g_message_notices.insert(handle, c);
}

void app_notify_seen() {
  if (!attended()) return;
  for (auto it = g_message_notices.begin(); it != g_message_notices.end();) {
    if (is_open(it.value())) {
      pl_notify_withdraw(it.key());
      it = g_message_notices.erase(it);
    } else {
      ++it;
    }
  }
}

void app_notify_withdraw_all() {
  if (g_call_notice) pl_notify_withdraw(g_call_notice);
  g_call_notice = 0;
  g_call_noticed.clear();
  for (auto it = g_message_notices.cbegin(); it != g_message_notices.cend(); ++it)
    pl_notify_withdraw(it.key());
  g_message_notices.clear();
}
