// The shortcode scanner (app_emoji_scan) over message text, with the custom emoji list of
// the dev server's snapshot. The first byte is the room the caller gives (0 to 15
// positions), the rest the UTF-8 text up to its first NUL.
#include "fuzz_common.h"

#include "core/json.h"
#include "core/state.h"
#include "emoji/emoji.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  app_emoji_set(dict_get(fuzz_seed_state().bootstrap, "emojis"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int max = data[0] % 16;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  int64_t *out = new int64_t[16];  // on the heap, so a write past max is caught
  int only = -1;
  const int count = app_emoji_scan(text.c_str(), out, max, &only);
  const qsizetype listed = A.emojis.toArray().size();
  if (count < 0 || count > max) abort();
  for (int i = 0; i < count; i++)
    if (out[i] < 0 || out[i] >= listed) abort();
  if (only != 0 && only != 1) abort();
  if (only && count == 0) abort();
  delete[] out;
  app_emoji_scan(text.c_str(), nullptr, 16, nullptr);  // both outputs may be left out
  return 0;
}
