// Worker threads of our own: a running QThread with one context object living on it.
//
// Qt starts its threads detached and QThread::wait waits on a lock inside Qt, so a
// ThreadSanitizer build sees no join: everything a worker wrote before it ended would look
// unordered with the main thread freeing it afterwards. The thread's end is marked as the
// join it is: the worker's last act releases, pl_end_thread acquires once wait returns.
#include "platform/thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define PL_THREAD_END_MARKS 1
#endif
#endif

static void thread_end_release(QThread *t) {
#ifdef PL_THREAD_END_MARKS
  __tsan_release(t);
#else
  (void)t;
#endif
}

static void thread_end_acquire(QThread *t) {
#ifdef PL_THREAD_END_MARKS
  __tsan_acquire(t);
#else
  (void)t;
#endif
}

void pl_begin_thread(const char *name, QThread **thread, QObject **ctx, bool low_priority) {
  QThread *t = new QThread();
  t->setObjectName(name);
  *ctx = new QObject();
  (*ctx)->moveToThread(t);
  // Runs on the worker as its loop ends: what its objects still had to delete goes first (as
  // Qt would do next), so the mark comes after all of the worker's own work.
  QObject::connect(t, &QThread::finished, t, [t] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    thread_end_release(t);
  }, Qt::DirectConnection);
  t->start(low_priority ? QThread::LowPriority : QThread::InheritPriority);
  *thread = t;
}

void pl_end_thread(QThread **thread, QObject **ctx) {
  if (!*thread) return;
  (*thread)->quit();
  (*thread)->wait();
  thread_end_acquire(*thread);
  delete *ctx;
  delete *thread;
  *ctx = nullptr;
  *thread = nullptr;
}
