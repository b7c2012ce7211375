// Start-up timing marks. See timing.h.
#include "platform/timing.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>

static const int TIMING_NAMES = 16;

static int g_timing = -1;  // -1: not yet read from the environment
static const char *g_marked[TIMING_NAMES];
static const char *g_armed[TIMING_NAMES];

bool pl_timing_on() {
  if (g_timing < 0) g_timing = getenv("PARLANE_TIMING") && *getenv("PARLANE_TIMING") ? 1 : 0;
  return g_timing == 1;
}

static bool in(const char **list, const char *name) {
  for (int i = 0; i < TIMING_NAMES && list[i]; i++)
    if (strcmp(list[i], name) == 0) return true;
  return false;
}

static void add(const char **list, const char *name) {
  for (int i = 0; i < TIMING_NAMES; i++)
    if (!list[i]) {
      list[i] = name;
      return;
    }
}

void pl_timing_mark(const char *name) {
  if (!pl_timing_on() || in(g_marked, name)) return;
  add(g_marked, name);
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  fprintf(stderr, "parlane-timing %s %lld\n", name, (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  fflush(stderr);
}

void pl_timing_arm(const char *name) {
  if (pl_timing_on() && !in(g_marked, name) && !in(g_armed, name)) add(g_armed, name);
}

void pl_timing_painted() {
  if (!pl_timing_on()) return;
  pl_timing_mark("first_paint");
  for (int i = 0; i < TIMING_NAMES && g_armed[i]; i++) pl_timing_mark(g_armed[i]);
  memset(g_armed, 0, sizeof g_armed);
}

// Watches a top-level window's native window for its first exposure.
class PLExposeWatch : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *o, QEvent *e) override {
    if (e->type() == QEvent::Expose && static_cast<QWindow *>(o)->isExposed()) {
      pl_timing_mark("mapped");
      o->removeEventFilter(this);
      deleteLater();
    }
    return false;
  }
};

void pl_timing_watch(QWidget *window) {
  if (!pl_timing_on()) return;
  if (QWindow *w = window->windowHandle()) w->installEventFilter(new PLExposeWatch(w));
}
