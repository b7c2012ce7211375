// The client state record and its reset.
#include "core/state.h"
#include "core/desktop.h"

#include <cstring>

DesktopFollow g_desktop;

AppState A;
int32_t g_chime_gen;

void app_state_reset() { A = AppState{}; }

void str_copy(char *dst, int cap, const char *src) {
  if (!dst || cap <= 0) return;
  if (!src) src = "";
  int n = (int)strnlen(src, (size_t)cap);
  if (n >= cap) {
    n = cap - 1;
    // Step back over continuation bytes so a character is never cut in half.
    while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
  }
  memcpy(dst, src, (size_t)n);
  dst[n] = 0;
}
