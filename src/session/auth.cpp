// Sign-in, registration and sign-out. Main thread.
#include "core/settings.h"
#include "core/json.h"
#include "core/desktop.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "ui/render.h"
#include "platform/timing.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "voice/voice.h"

#include <QJsonObject>

static const uint32_t LOGIN_ERROR_RGB = 0xFF6B6B;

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
  app_refresh();
  app_emoji_fetch_catalog();
  net_ws_open(app_on_event, app_on_link_state);
}

void app_logout() {
  net_api("POST", "/api/auth/logout", QJsonValue(QJsonValue::Undefined), nullptr);
  local_logout();
}

void local_logout() {
  A.signed_in = 0;
  net_ws_close();
  voice_stop();
  A.voice_channel_id = 0;
  A.call_id[0] = 0;
  g_chime_gen++;
  desktop_signed_out();
  A.echo_loopback = 0;
  A.screen_on = 0;
  net_set_token(QString());
  def_set("token", QString(""));
  A.snapshot = QJsonValue(QJsonValue::Undefined);
  A.me = QJsonValue(QJsonValue::Undefined);
  app_emoji_set(QJsonValue(QJsonValue::Undefined));
  A.messages = QJsonArray();
  app_show_login(true);
}

// One snapshot request at a time: refreshes asked for while one is under way are merged into
// one more that follows it, so a burst of change events costs two requests, and the last
// reply applied is still the newest.
static bool g_refresh_busy, g_refresh_again;  // main thread

static void refresh_done(int status, const QJsonValue &reply) {
  g_refresh_busy = false;
  app_on_bootstrap(status, reply);
  if (g_refresh_again) {
    g_refresh_again = false;
    if (A.signed_in) app_refresh();
  }
}

void app_refresh() {
  if (g_refresh_busy) {
    g_refresh_again = true;
    return;
  }
  g_refresh_busy = true;
  pl_timing_mark("bootstrap_out");
  net_api("GET", "/api/bootstrap", QJsonValue(QJsonValue::Undefined), refresh_done);
}
