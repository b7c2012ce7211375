// Custom emoji in message text: the shortcode scanner (":name:" with a name of 2 to 32
// lower-case ASCII letters, digits and "_") and the row of pictures the transcript draws
// for what it found. Main thread.
#include "emoji/emoji.h"
#include "core/json.h"
#include "core/state.h"
#include "ui/toolkit.h"

#include <QByteArray>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------------------------------
// [SECTION] Names of the current list
// ---------------------------------------------------------------------------------------

// The names of A.emojis as UTF-8, in list order, made again whenever A.emojis is another
// list than the one they were made from. Comparing a list with itself is a pointer test,
// so a transcript rebuild reads the JSON names once, not once per shortcode.
static QJsonValue g_names_src{QJsonValue::Undefined};  // main thread
static std::vector<QByteArray> g_names;                 // main thread

static const std::vector<QByteArray> &emoji_names() {
  if (A.emojis.type() == g_names_src.type() && A.emojis == g_names_src) return g_names;
  g_names_src = A.emojis;
  g_names.clear();
  if (A.emojis.isArray()) {
    const QJsonArray list = A.emojis.toArray();
    g_names.reserve((size_t)list.size());
    for (const QJsonValue &e : list) g_names.push_back(jstr(e, "name").toUtf8());
  }
  return g_names;
}

static int64_t find_name(const char *s, int len) {
  const std::vector<QByteArray> &names = emoji_names();
  for (size_t i = 0; i < names.size(); i++)
    if (names[i].size() == len && memcmp(names[i].constData(), s, (size_t)len) == 0)
      return (int64_t)i;
  return -1;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Scanner
// ---------------------------------------------------------------------------------------

static bool code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int app_emoji_scan(const char *text, int64_t *out, int max, int *only_emoji) {
  int count = 0;
  bool other = false;
  const char *p = text ? text : "";
  while (*p) {
    if (*p != ':') {
      if (*p != ' ' && *p != '\t' && *p != '\n') other = true;  // CR counts as content
      p++;
      continue;
    }
    const char *name = p + 1;
    int len = 0;
    while (len <= 32 && code_char(name[len])) len++;
    if (name[len] == ':' && len >= 2 && len <= 32) {
      int64_t pos = find_name(name, len);
      if (pos >= 0) {
        if (count < max && out) out[count++] = pos;
        p = name + len + 1;  // the whole token, closing ':' included
        continue;
      }
    }
    // Not a known token: step over the ':' alone, so the closing ':' of a failed
    // candidate may open the next one (":x:wave:" finds ":wave:").
    other = true;
    p++;
  }
  if (only_emoji) *only_emoji = count > 0 && !other;
  return count;
}

// ---------------------------------------------------------------------------------------
// [SECTION] Picture row
// ---------------------------------------------------------------------------------------

double app_emoji_row(PLView *container, const int64_t *positions, int count, double x,
                     double y, double size) {
  const QJsonArray list = A.emojis.toArray();
  for (int k = 0; k < count; k++) {
    int64_t pos = positions ? positions[k] : -1;
    QJsonValue e = pos >= 0 && pos < list.size() ? list.at(pos) : QJsonValue();
    QString url = jstr(e, "url"), name = jstr(e, "name");
    PLView *v = ui_view({x + k * (size + 6), y, size, size});
    if (!url.isEmpty()) net_load_avatar(v, url, size);  // nothing to fetch without a URL
    char tip[48];
    QByteArray t = ":" + name.toUtf8() + ":";
    str_copy(tip, sizeof tip, t.constData());
    ui_set_tooltip(v, QString::fromUtf8(tip));
    ui_add(container, v);
  }
  return y + size + 6;
}
