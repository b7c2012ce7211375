// Custom emoji list and the catalogue fetch. Main thread.
#include "emoji/emoji.h"
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"

bool g_uni_loaded;
static QJsonArray g_uni;  // catalogue entries as the server sent them

void app_emoji_set(const QJsonValue &list) {
  A.emojis = list.isArray() ? list : QJsonValue(QJsonValue::Undefined);
}

void app_emoji_fetch_catalog() {
  if (g_uni_loaded) return;
  g_uni_loaded = true;
  net_api("GET", "/static/emojis.json", QJsonValue(QJsonValue::Undefined),
          [](int status, const QJsonValue &r) {
            if (status != 200 || r.isUndefined()) {
              g_uni_loaded = false;
              return;
            }
            QJsonArray list = jarr(r, "emojis");
            if (!list.isEmpty()) g_uni = list;
          });
}
