// The Unicode emoji catalogue as its request's completion takes it: the /static/emojis.json
// body parsed with every null stripped, then app_emoji_catalog_reply filling the table of
// fixed-width records; and the code-point text ("1f468-200d-1f469") through
// app_emoji_glyph on its own.
#include "fuzz_common.h"

#include "emoji/emoji.h"
#include "net/http.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  app_emoji_catalog_reply(200, net_parse_reply(fuzz_bytes(data, size)));
  for (int64_t i = 0; i < g_nuni; i++) {
    const UniEmoji &u = g_uni[i];
    const size_t g = strnlen(u.glyph, sizeof u.glyph);
    if (g == 0 || g > 30) abort();
    if (strnlen(u.name, sizeof u.name) >= sizeof u.name) abort();
    if (strnlen(u.group, sizeof u.group) >= sizeof u.group) abort();
  }

  const std::string cp(reinterpret_cast<const char *>(data), size);  // up to the first NUL
  char *glyph = new char[32];  // on the heap, so a write past it is caught
  const int n = app_emoji_glyph(cp.c_str(), glyph);
  if (n < 0 || n > 30 || glyph[n] != 0) abort();
  delete[] glyph;
  return 0;
}
