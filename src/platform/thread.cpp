// Worker threads of our own: a running QThread with one context object living on it.
#include "platform/thread.h"

#include <QObject>
#include <QThread>

void pl_begin_thread(const char *name, QThread **thread, QObject **ctx, bool low_priority) {
  *thread = new QThread();
  (*thread)->setObjectName(name);
  *ctx = new QObject();
  (*ctx)->moveToThread(*thread);
  (*thread)->start(low_priority ? QThread::LowPriority : QThread::InheritPriority);
}

void pl_end_thread(QThread **thread, QObject **ctx) {
  if (!*thread) return;
  (*thread)->quit();
  (*thread)->wait();
  delete *ctx;
  delete *thread;
  *ctx = nullptr;
  *thread = nullptr;
}
