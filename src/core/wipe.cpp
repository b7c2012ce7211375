// Wiping secrets where they are kept.
#include "core/wipe.h"

#include <cstring>

void (*g_wipe_seen)(const void *p, size_t n);

void wipe_mem(void *p, size_t n) {
  if (!p || !n) return;
  if (auto seen = __atomic_load_n(&g_wipe_seen, __ATOMIC_ACQUIRE)) seen(p, n);
  explicit_bzero(p, n);  // a store the compiler may not drop, though the bytes die next
}

void wipe_bytes(QByteArray *b) {
  if (b->isDetached()) wipe_mem(b->data(), (size_t)b->size());
  b->clear();
}

void wipe_text(QString *s) {
  if (s->isDetached()) wipe_mem(s->data(), (size_t)s->size() * sizeof(QChar));
  s->clear();
}
