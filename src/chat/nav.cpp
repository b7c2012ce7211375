// Navigation and history. Each choice empties the transcript, redraws at once and asks
// for the last 150 messages; a reply is taken only if its conversation is still open.
#include "chat/chat.h"
#include "core/state.h"
#include "core/json.h"
#include "net/http.h"
#include "ui/render.h"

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
  A.messages = list.isArray() ? list.toArray() : QJsonArray();
}

void app_select_channel(int64_t channel_id) {
  A.cur_channel_id = channel_id;
  A.cur_dm_peer_id = -1;
  A.cur_dm_thread_id = 0;
  A.messages = QJsonArray();
  render_left();
  render_title();
  render_chat();
  net_api("GET", QString("/api/channels/%1/messages?limit=150").arg(channel_id),
          QJsonValue(QJsonValue::Undefined), [channel_id](int status, const QJsonValue &r) {
            if (status != 200 || channel_id != A.cur_channel_id || A.cur_dm_peer_id >= 0)
              return;
            set_messages(dict_get(r, "messages"));
            render_chat();
          });
}

void app_select_dm(int64_t peer) {
  A.cur_dm_peer_id = peer;
  A.cur_dm_thread_id = 0;
  A.messages = QJsonArray();
  render_left();
  render_title();
  render_chat();
  net_api("GET", QString("/api/dms/%1/messages?limit=150").arg(peer),
          QJsonValue(QJsonValue::Undefined), [peer](int status, const QJsonValue &r) {
            if (status != 200 || peer != A.cur_dm_peer_id) return;
            A.cur_dm_thread_id = jint(r, "dm_thread_id", 0);
            set_messages(dict_get(r, "messages"));
            render_chat();
          });
}

void app_select_server(int64_t server_id) {
  A.cur_server_id = server_id;
  int64_t c = first_text_channel(find_server(server_id));
  render_members();
  if (c >= 0) app_select_channel(c);
  else render_all();
}
