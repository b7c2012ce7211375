// Secrets are wiped where they are kept, with a store the compiler cannot leave out. The
// QByteArray and QString forms wipe the text's own storage when nothing else shares it, then
// empty it. Any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

void wipe_mem(void *p, size_t n);
void wipe_bytes(QByteArray *b);
void wipe_text(QString *s);
// Tests: told of each region just before it is wiped (set on the main thread, read wherever
// a wipe runs, the keyring's thread too).
extern void (*g_wipe_seen)(const void *p, size_t n);
