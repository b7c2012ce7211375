// Start-up order and the window lifecycle. Main thread.
#include "core/app.h"
#include "core/settings.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "net/ws.h"
#include "session/session.h"
#include "ui/render.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

#include <QWidget>
#include <cstring>

bool app_retired_url(const char *url) {
  return url && strstr(url, PARLANE_RETIRED_TEST_HOST) != nullptr;
}

void app_load_defaults() {
  QString url = def_get("server_url");
  QByteArray u = url.toUtf8();
  if (url.isEmpty() || app_retired_url(u.constData()))
    def_set("server_url", net_base());
  else
    net_set_base(url);

  QByteArray theme = def_get("theme").toUtf8();
  theme_set(theme_index_for_key(theme.isEmpty() ? nullptr : theme.constData()));

  QString ring = def_get("ring_device");
  A.ring_pref = ring.isEmpty() ? 1 : (ring == "0" ? 0 : 1);

  A.cur_dm_peer_id = -1;
  A.cur_channel_id = -1;
  A.cur_server_id = -1;
  A.cur_dm_thread_id = 0;
  A.voice_channel_id = 0;
}

void app_start() {
  QString token = def_get("token");
  QString username = def_get("username");
  if (!username.isEmpty()) ui_set_text(A.username_field, username);
  app_emoji_fetch_catalog();
  if (token.isEmpty()) return;
  net_set_token(token);
  A.signed_in = 1;
  app_show_login(false);
  app_refresh();
  net_ws_open(app_on_event, app_on_link_state);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Window and application callbacks
// ---------------------------------------------------------------------------------------

void w_resized() {
  if (!A.main_view) return;
  app_relayout();
  if (A.signed_in) {
    render_chat();
    render_left();
    render_members();
  }
}

bool w_should_close(void *window) {
  if (window == (void *)A.window && A.voice_channel_id != 0) {
    if (A.window) A.window->hide();
    return false;
  }
  return true;
}

bool app_reopen() {
  if (A.window) {
    A.window->show();
    A.window->raise();
    A.window->activateWindow();
  }
  return true;
}

bool app_last_window() { return A.voice_channel_id == 0; }
