// Custom emoji in message text: the shortcode scanner (":name:" with a name of 2 to 32
// lower-case ASCII letters, digits and "_") and the row of pictures the transcript draws
// for what it found. Main thread.
#include "emoji/emoji.h"
#include "core/json.h"
#include "core/state.h"
#include "ui/toolkit.h"

#include <QByteArray>
#include <QHash>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------------------------------
// [SECTION] Names of the current list
// ---------------------------------------------------------------------------------------

// The names of A.emojis as UTF-8, each with its first position (as a front-to-back search
// finds it), made again whenever another list has been set: a scan then costs the same
// whatever the list's length, and a transcript rebuild reads the JSON names once.
static uint32_t g_names_gen = ~0u;          // main thread
static QHash<QByteArray, int64_t> g_names;  // main thread

static const QHash<QByteArray, int64_t> &emoji_names() {
  if (g_names_gen == g_emoji_gen) return g_names;
  g_names_gen = g_emoji_gen;
  g_names.clear();
  if (A.emojis.isArray()) {
    const QJsonArray list = A.emojis.toArray();
    g_names.reserve(list.size());
    for (qsizetype i = list.size() - 1; i >= 0; i--)  // the first of equal names wins
      g_names.insert(jstr(list[i], "name").toUtf8(), i);
  }
  return g_names;
}

static int64_t find_name(const char *s, int len) {
  return emoji_names().value(QByteArray::fromRawData(s, len), -1);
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
    if (!url.isEmpty()) ui_load_avatar(v, url, size);  // nothing to fetch without a URL
    char tip[48];
    QByteArray t = ":" + name.toUtf8() + ":";
    str_copy(tip, sizeof tip, t.constData());
    ui_set_tooltip(v, QString::fromUtf8(tip));
    ui_add(container, v);
  }
  return y + size + 6;
}
