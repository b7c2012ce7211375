// The bootstrap completion: takes the snapshot over, keeps or resets the selection and
// adopts the theme stored on the server. Main thread.
#include "chat/chat.h"
#include "chat/outbox.h"
#include "chat/unread.h"
#include "core/settings.h"
#include "core/json.h"
#include "core/state.h"
#include "emoji/emoji.h"
#include "net/http.h"
#include "session/session.h"
#include "platform/timing.h"
#include "ui/render.h"
#include "ui/theme.h"

void app_on_bootstrap(int status, const QJsonValue &reply) {
  pl_timing_mark("bootstrap_in");
  if (status == 401 || status == 403) {
    local_logout();
    app_set_login_message(status == 403 ? "Account is disabled."
                                        : "Session expired. Please sign in again.",
                          true);
    return;
  }
  if (status != 200 || !reply.isObject() || !A.signed_in) return;

  A.snapshot = reply;
  A.me = dict_get(reply, "user");
  outbox_open_account(net_base(), jint(A.me, "id", -1));
  A.voice_rooms = dict_get(reply, "voice_rooms");
  app_emoji_set(dict_get(reply, "emojis"));
  app_emoji_fetch_catalog();

  bool theme_changed = false;
  QString key = jstr(A.me, "theme");
  if (!key.isEmpty() && key != "custom") {
    QByteArray k = key.toUtf8();
    int row = theme_index_for_key(k.constData());
    if (&THEMES[row] != TH) {
      theme_set(row);
      def_set("theme", QString::fromUtf8(TH->key));
      theme_changed = true;
    }
  }

  bool reselect = false;
  if (find_server(A.cur_server_id).isUndefined()) {
    A.cur_server_id = jint(arr_get(dict_get(reply, "servers"), 0), "id", -1);
    reselect = true;
  }
  if (A.cur_dm_peer_id < 0 && find_channel(A.cur_channel_id).isUndefined()) reselect = true;

  // A new selection asks for its history first, then every panel is built once.
  if (reselect) {
    int64_t ch = first_text_channel(find_server(A.cur_server_id));
    if (ch >= 0) app_choose_channel(ch);
  }
  chat_account_open();  // the user is known now: their counts and drafts
  if (theme_changed) app_apply_theme();
  else render_all();
  // The reply's text, its parse and the snapshot it replaced are free now: hand their pages
  // back (off this thread) instead of keeping them for a reply this size that may not come.
  net_release_memory();
}
