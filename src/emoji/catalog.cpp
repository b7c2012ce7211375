// The custom emoji list and the Unicode emoji catalogue. The catalogue is one flat table
// of fixed-width records read from the server's /static/emojis.json; until it arrives (or
// when it never does) the 72 built-in emoji of STD stand in. Main thread.
#include "emoji/emoji.h"
#include "core/json.h"
#include "core/state.h"
#include "net/http.h"

#include <QTimer>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------
// [SECTION] Custom emoji list
// ---------------------------------------------------------------------------------------

uint32_t g_emoji_gen;

void app_emoji_set(const QJsonValue &list) {
  // QJsonValue copies share their data, so passing the current list again is safe.
  const QJsonValue next = list.isArray() ? list : QJsonValue(QJsonValue::Undefined);
  // Every refresh brings the list again; the same list changes nothing, and an open
  // picker is left as the user has it.
  if (next == A.emojis) return;
  A.emojis = next;
  g_emoji_gen++;
  app_emoji_picker_refresh();  // an open picker shows the new list
}

// ---------------------------------------------------------------------------------------
// [SECTION] Built-in stand-in
// ---------------------------------------------------------------------------------------

// One code point each; U+270C and U+2764 without a variation selector.
const char *const STD[STD_COUNT] = {
    "\U0001F600", "\U0001F601", "\U0001F602", "\U0001F923",
    "\U0001F603", "\U0001F604", "\U0001F605", "\U0001F606",  // 0-7
    "\U0001F609", "\U0001F60A", "\U0001F60B", "\U0001F60E",
    "\U0001F60D", "\U0001F618", "\U0001F642", "\U0001F917",  // 8-15
    "\U0001F929", "\U0001F914", "\U0001F610", "\U0001F644",
    "\U0001F60F", "\U0001F62E", "\U0001F634", "\U0001F60C",  // 16-23
    "\U0001F61B", "\U0001F61C", "\U0001F612", "\U0001F614",
    "\U0001F615", "\U0001F622", "\U0001F62D", "\U0001F624",  // 24-31
    "\U0001F621", "\U0001F631", "\U0001F633", "\U0001F975",
    "\U0001F976", "\U0001F974", "\U0001F973", "\U0001F920",  // 32-39
    "\U0001F44D", "\U0001F44E", "\U0001F44F", "\U0001F64F",
    "\U0001F4AA", "\U0001F44B", "\U0000270C", "\U0001F91D",  // 40-47
    "\U00002764", "\U0001F494", "\U0001F525", "\U00002728",
    "\U0001F389", "\U0001F38A", "\U0001F4AF", "\U0001F680",  // 48-55
    "\U0001F31F", "\U00002705", "\U0000274C", "\U000026A1",
    "\U0001F4A1", "\U0001F440", "\U0001F3B5", "\U0001F3AE",  // 56-63
    "\U0001F355", "\U00002615", "\U0001F37A", "\U0001F382",
    "\U0001F436", "\U0001F431", "\U0001F984", "\U0001F340",  // 64-71
};

// ---------------------------------------------------------------------------------------
// [SECTION] Catalogue
// ---------------------------------------------------------------------------------------

UniEmoji *g_uni;
int64_t g_nuni;
bool g_uni_loaded;

void app_emoji_fetch_catalog() {
  if (g_uni_loaded) return;
  g_uni_loaded = true;
  net_api("GET", "/static/emojis.json", QJsonValue(QJsonValue::Undefined),
          app_emoji_catalog_reply);
}

// Appends code point v as UTF-8 at out[*pos]; values past U+10FFFF append nothing.
static void put_utf8(char *out, int *pos, unsigned long v) {
  unsigned char *o = (unsigned char *)out + *pos;
  if (v < 0x80) {
    o[0] = (unsigned char)v;
    *pos += 1;
  } else if (v <= 0x7FF) {
    o[0] = (unsigned char)(0xC0 | (v >> 6));
    o[1] = (unsigned char)(0x80 | (v & 0x3F));
    *pos += 2;
  } else if (v <= 0xFFFF) {
    o[0] = (unsigned char)(0xE0 | (v >> 12));
    o[1] = (unsigned char)(0x80 | ((v >> 6) & 0x3F));
    o[2] = (unsigned char)(0x80 | (v & 0x3F));
    *pos += 3;
  } else if (v <= 0x10FFFF) {
    o[0] = (unsigned char)(0xF0 | (v >> 18));
    o[1] = (unsigned char)(0x80 | ((v >> 12) & 0x3F));
    o[2] = (unsigned char)(0x80 | ((v >> 6) & 0x3F));
    o[3] = (unsigned char)(0x80 | (v & 0x3F));
    *pos += 4;
  }
}

int app_emoji_glyph(const char *cp, char glyph[32]) {
  int pos = 0;
  const char *p = cp ? cp : "";
  // A new code point is started only while 4 more bytes and the NUL surely fit.
  while (pos + 5 < 32) {
    char *end = nullptr;
    unsigned long v = strtoul(p, &end, 16);  // a '-' sign wraps to a value far too large
    if (end == p) break;
    put_utf8(glyph, &pos, v);
    p = end;
    if (*p == '-') p++;
    if (!*p) break;
  }
  glyph[pos] = 0;
  return (int)strlen(glyph);  // a code point 0 ends the text where it stands
}

static void copy_field(char *dst, int cap, const QJsonValue &entry, const char *key) {
  QByteArray text = jstr(entry, key).toUtf8();
  str_copy(dst, cap, text.constData());
}

void app_emoji_catalog_reply(int status, const QJsonValue &body) {
  if (status != 200 || body.isUndefined()) {
    g_uni_loaded = false;  // the next trigger asks again
    return;
  }
  const QJsonArray list = jarr(body, "emojis");
  if (list.isEmpty()) return;
  auto *table = (UniEmoji *)calloc((size_t)list.size(), sizeof(UniEmoji));
  if (!table) return;
  int64_t n = 0;
  for (const QJsonValue &e : list) {
    QJsonValue cp = dict_get(e, "cp");
    if (!cp.isString()) continue;
    UniEmoji *u = &table[n];
    QByteArray cp_text = cp.toString().toUtf8();
    if (app_emoji_glyph(cp_text.constData(), u->glyph) == 0) continue;
    copy_field(u->name, sizeof u->name, e, "name");
    copy_field(u->group, sizeof u->group, e, "group");
    n++;
  }
  free(g_uni);
  g_uni = table;
  g_nuni = n;
  app_emoji_picker_refresh();
  // The reply's tree (a few hundred KB of catalogue) is freed once this returns; its pages
  // go back in a later turn. A catalogue loads once a run, so this trims once.
  QTimer::singleShot(0, net_release_memory);
}
