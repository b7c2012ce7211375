// Sign-in, registration and sign-out. Main thread.
#include "chat/outbox.h"
#include "chat/unread.h"
#include "core/settings.h"
#include "core/json.h"
#include "core/desktop.h"
#include "core/state.h"
#include "chat/chat.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "store/store.h"
#include "ui/render.h"
#include "platform/timing.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/rooms.h"
#include "voice/voice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>

static const uint32_t LOGIN_ERROR_RGB = 0xFF6B6B;
static void refresh_forget();

void app_set_login_message(const QString &text, bool error) {
  ui_set_text(A.login_message, text);
  ui_set_text_color(A.login_message, error ? LOGIN_ERROR_RGB : TH->accent);
}

void app_do_auth(bool register_account) {
  QString server = ui_text(A.server_field);
  QString username = ui_text(A.username_field);
  QString password = ui_text(A.password_field);
  QString invite = ui_text(A.invite_field);

  if (username.isEmpty() || password.isEmpty()) {
    app_set_login_message("Enter a username and password.", true);
    return;
  }
  if (register_account && invite.isEmpty()) {
    app_set_login_message("An invite code is required to create an account.", true);
    return;
  }
  if (!server.isEmpty()) net_set_base(server);
  def_set("server_url", net_base());
  def_set("username", username);

  QJsonObject body;
  dstr(&body, "username", username);
  dstr(&body, "password", password);
  if (register_account) {
    dstr(&body, "display_name", username);
    dstr(&body, "invite_code", invite);
  }
  app_set_login_message("Contacting server...", false);
  net_api("POST", register_account ? "/api/auth/register" : "/api/auth/login", body,
          app_on_auth);
}

void app_on_auth(int status, const QJsonValue &reply) {
  QString token = jstr(reply, "token");
  if (status == 200 && !token.isEmpty()) {
    net_set_token(token);
    def_set("token", token);
    ui_set_text(A.password_field, QString());
    app_set_login_message(QString(), false);
    app_after_login();
    return;
  }
  QString err = jstr(reply, "error");
  app_set_login_message(err.isEmpty() ? QString("Could not reach the server.") : err, true);
}

void app_after_login() {
  A.signed_in = 1;
  // A desktop session keeps running when the window is hidden: no background activity
  // needs to be held here.
  A.cur_dm_peer_id = A.cur_channel_id = A.cur_server_id = -1;
  A.cur_dm_thread_id = 0;
  A.voice_channel_id = 0;
  A.screen_on = 0;
  A.call_id[0] = 0;
  app_show_login(false);
  app_store_open();
  app_refresh();
  app_emoji_fetch_catalog();
  outbox_link_connecting();
  net_ws_open(app_on_event, app_on_link_state);
}

// Signing out on purpose deletes what the account's outbox held and its stored messages;
// an expired session (local_logout alone) keeps them for the next sign-in.
void app_logout() {
  net_api("POST", "/api/auth/logout", QJsonValue(QJsonValue::Undefined), nullptr);
  outbox_close(true);
  const QString server = net_base(), username = def_get("username");
  local_logout();
  store_forget(server, username);
}

void app_store_open() {
  if (!store_keep()) return;
  store_open(net_base(), def_get("username"), app_show_stored);
}

void local_logout() {
  A.signed_in = 0;
  net_ws_close();
  outbox_close(false);
  voice_stop();
  A.voice_channel_id = 0;
  A.call_id[0] = 0;
  g_chime_gen++;
  desktop_signed_out();
  chat_account_close();
  A.echo_loopback = 0;
  A.screen_on = 0;
  refresh_forget();
  call_rings_forget();
  store_close();
  net_set_token(QString());
  def_set("token", QString(""));
  A.snapshot = QJsonValue(QJsonValue::Undefined);
  A.me = QJsonValue(QJsonValue::Undefined);
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
  A.messages = QJsonArray();
  app_show_login(true);
}

// Snapshot requests. A refresh asked for while a young request is under way, or sooner than
// g_refresh_gap_ms after the last one went out, is merged into one more that goes out when
// both allow it: a burst of change events costs two requests, however fast the server
// answers, and the last refresh asked for is always made. A request older than
// g_refresh_stale_ms (a server that hangs) holds up nothing: the next one goes out beside
// it. Replies apply in the order their requests went out (a late reply of an older request
// is dropped), and sign-out forgets every request of its session.
int g_refresh_gap_ms = 500;
int g_refresh_stale_ms = 5000;
static int g_refresh_session;        // main thread: added to by each sign-out
static int g_refresh_sent;           // main thread: requests of this session sent
static int g_refresh_applied;        // ... the newest whose snapshot was applied
static bool g_refresh_busy;          // ... the newest request is under way
static bool g_refresh_again;         // ... a refresh waits for its turn
static QElapsedTimer g_refresh_last;  // ... since the newest request went out
static QTimer *g_refresh_timer;      // ... when the waiting refresh may go

static void refresh_forget() {
  g_refresh_session++;
  g_refresh_sent = g_refresh_applied = 0;
  g_refresh_busy = g_refresh_again = false;
  g_refresh_last.invalidate();
  if (g_refresh_timer) g_refresh_timer->stop();
}

static void refresh_done(int session, int seq, int status, const QJsonValue &reply) {
  if (session != g_refresh_session) {
    // Sent before a sign-out: a new session loads its own snapshot. Signed out, a
    // rejection still says why.
    if (!A.signed_in) app_on_bootstrap(status, reply);
    return;
  }
  if (seq == g_refresh_sent) g_refresh_busy = false;
  if (status == 200 && seq < g_refresh_applied) return;  // a newer snapshot is in
  if (status == 200) g_refresh_applied = seq;
  app_on_bootstrap(status, reply);
  if (g_refresh_again && !g_refresh_busy && A.signed_in && session == g_refresh_session) {
    g_refresh_again = false;
    app_refresh();
  }
}

static void refresh_due() {
  if (!g_refresh_again || !A.signed_in) return;
  g_refresh_again = false;
  app_refresh();
}

void app_refresh() {
  qint64 wait_ms = 0;
  if (g_refresh_last.isValid()) {
    const qint64 since = g_refresh_last.elapsed();
    wait_ms = std::max<qint64>(0, g_refresh_gap_ms - since);
    if (g_refresh_busy) wait_ms = std::max<qint64>(wait_ms, g_refresh_stale_ms - since);
  }
  if (wait_ms > 0) {
    g_refresh_again = true;
    if (!g_refresh_timer) {
      g_refresh_timer = new QTimer(qApp);
      g_refresh_timer->setSingleShot(true);
      g_refresh_timer->setTimerType(Qt::PreciseTimer);  // never early: the gap is a floor
      QObject::connect(g_refresh_timer, &QTimer::timeout, refresh_due);
    }
    if (!g_refresh_timer->isActive() || g_refresh_timer->remainingTime() > wait_ms)
      g_refresh_timer->start((int)wait_ms);
    return;
  }
  g_refresh_again = false;
  if (g_refresh_timer) g_refresh_timer->stop();
  g_refresh_busy = true;
  g_refresh_last.start();
  const int session = g_refresh_session, seq = ++g_refresh_sent;
  pl_timing_mark("bootstrap_out");
  net_api("GET", "/api/bootstrap", QJsonValue(QJsonValue::Undefined),
          [session, seq](int status, const QJsonValue &reply) {
            refresh_done(session, seq, status, reply);
          });
}
