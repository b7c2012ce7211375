// Emoji: the custom emoji list of the server (A.emojis), the Unicode catalogue read from
// the server's /static/emojis.json with a built-in stand-in until then, and the scanner
// that finds custom-emoji shortcodes (":name:") in message text. Main thread.
#pragma once

#include <QJsonValue>
#include <cstdint>

struct PLView;

// ---- Custom emoji list (catalog.cpp) ---------------------------------------------------
// The list to use from now on: a JSON array, anything else clears it.
void app_emoji_set(const QJsonValue &list);

// ---- Unicode catalogue (catalog.cpp) ---------------------------------------------------
struct UniEmoji {
  char glyph[32];  // UTF-8 of the entry's code points, at most 30 bytes
  char name[64];
  char group[32];
};

constexpr int STD_COUNT = 72;
extern const char *const STD[STD_COUNT];  // the stand-in while g_nuni is 0

extern UniEmoji *g_uni;     // main thread: heap table, g_nuni records in use
extern int64_t g_nuni;      // 0: not loaded, readers use STD
extern bool g_uni_loaded;   // main thread: asked for, and not failed since

// Asks the server for the catalogue unless it was asked for already.
void app_emoji_fetch_catalog();
// The catalogue request's completion.
void app_emoji_catalog_reply(int status, const QJsonValue &body);
// "1f468-200d-1f469" -> UTF-8 into glyph (32 bytes); returns the bytes written.
int app_emoji_glyph(const char *cp, char glyph[32]);

// ---- Shortcodes (scan.cpp) -------------------------------------------------------------
// Finds custom-emoji shortcodes in the UTF-8 text and writes up to max positions in
// A.emojis to out, in order; returns how many it wrote. *only_emoji (may be null) gets 1
// when something was found and the rest is blanks (space, tab, line feed), else 0.
int app_emoji_scan(const char *text, int64_t *out, int max, int *only_emoji);
// Draws count custom emoji (positions in A.emojis) as size-point pictures in one row from
// (x, y) in the container; returns the y below the row (y + size + 6).
double app_emoji_row(PLView *container, const int64_t *positions, int count, double x,
                     double y, double size);
