// Worker threads of our own (network, JSON, pictures, keyring).
#pragma once

class QObject;
class QThread;

// A worker thread named name, running, with a context object living on it (work is posted to
// the object); pl_end_thread waits for it, frees both and clears both.
void pl_begin_thread(const char *name, QThread **thread, QObject **ctx, bool low_priority = false);
void pl_end_thread(QThread **thread, QObject **ctx);
