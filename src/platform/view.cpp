// The element tree: ownership, frames, autoresizing, window coordinates, hit testing,
// native widget placement and action dispatch. Painting and text are in paint.cpp, the
// widgets in host.cpp. Main thread only.
//
// [SECTION] Tree and deferred destruction
// [SECTION] Geometry and autoresizing
// [SECTION] Hit testing
// [SECTION] Actions
// [SECTION] Native widgets
// [SECTION] Text selection
#include "platform/view.h"
#include "platform/host.h"
#include "platform/view_internal.h"

#include <QCoreApplication>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstring>

static std::vector<PLView *> g_graveyard;  // main thread: detached, freed by pl_collect
static bool g_collect_posted = false;      // main thread
static std::vector<PLView *> g_natives;    // main thread: every element with a widget
static bool g_sync_posted = false;         // main thread
static size_t g_live = 0;                  // main thread
static PLDispatchFn g_dispatch = nullptr;  // main thread
static PLView *g_sel_view = nullptr;       // main thread: label holding the selection
static int g_sel_a = 0, g_sel_b = 0;       // main thread: anchor and moving end

// Runs fn once at the next event-loop turn (nothing happens without an application).
static void post_once(bool *posted, void (*fn)()) {
  if (*posted || !QCoreApplication::instance()) return;
  *posted = true;
  QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::QueuedConnection);
}

static void natives_changed() {
  if (!g_natives.empty()) post_once(&g_sync_posted, pl_sync_natives);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Tree and deferred destruction
// ---------------------------------------------------------------------------------------

PLView *pl_new(uint8_t kind, PLRect frame) {
  PLView *v = new PLView;
  v->kind = kind;
  v->x = frame.x;
  v->y = frame.y;
  v->w = frame.w;
  v->h = frame.h;
  g_live++;
  return v;
}

size_t pl_live_count() { return g_live; }

static void unbury(PLView *v) {
  if (!(v->flags & PLF_DOOMED)) return;
  v->flags &= ~PLF_DOOMED;
  auto it = std::find(g_graveyard.begin(), g_graveyard.end(), v);
  if (it != g_graveyard.end()) g_graveyard.erase(it);
}

static void bury(PLView *v) {
  if (v->parent || v->refs > 0 || v->host || (v->flags & PLF_DOOMED)) return;
  v->flags |= PLF_DOOMED;
  g_graveyard.push_back(v);
  post_once(&g_collect_posted, pl_collect);
}

static void detach(PLView *v) {
  PLView *p = v->parent;
  if (!p) return;
  pl_invalidate(v);
  auto it = std::find(p->children.begin(), p->children.end(), v);
  if (it != p->children.end()) p->children.erase(it);
  v->parent = nullptr;
  natives_changed();
}

PLView *pl_add(PLView *parent, PLView *child) {
  if (!parent || !child || child->host) return child;
  for (const PLView *a = parent; a; a = a->parent)
    if (a == child) return child;  // would make a cycle
  detach(child);
  unbury(child);
  child->parent = parent;
  parent->children.push_back(child);
  pl_invalidate(child);
  natives_changed();
  return child;
}

void pl_remove(PLView *v) {
  if (!v || !v->parent) return;
  detach(v);
  bury(v);
}

void pl_clear(PLView *v) {
  if (!v || v->children.empty()) return;
  pl_invalidate(v);
  std::vector<PLView *> old;
  old.swap(v->children);
  for (PLView *c : old) {
    c->parent = nullptr;
    bury(c);
  }
  natives_changed();
}

void pl_retain(PLView *v) {
  if (v) v->refs++;
}

void pl_release(PLView *v) {
  if (!v || v->refs <= 0) return;
  if (--v->refs == 0) bury(v);
}

// Frees v and every descendant nobody retained; retained ones are left detached.
static void free_tree(PLView *v) {
  for (PLView *c : v->children) {
    c->parent = nullptr;
    if (c->refs == 0) free_tree(c);
  }
  v->children.clear();
  // The widget may already be gone with its window; the element still leaves the list.
  auto nit = std::find(g_natives.begin(), g_natives.end(), v);
  if (nit != g_natives.end()) g_natives.erase(nit);
  if (v->native) {
    QWidget *w = v->native;
    QObject::disconnect(w, nullptr, nullptr, nullptr);
    w->hide();
    w->deleteLater();
  }
  if (v == g_sel_view) g_sel_view = nullptr;
  pl_free_extra(v);
  g_live--;
  delete v;
}

void pl_destroy(PLView *v) {
  if (!v) return;
  detach(v);
  unbury(v);
  free_tree(v);
}

void pl_collect() {
  g_collect_posted = false;
  std::vector<PLView *> dead;
  dead.swap(g_graveyard);
  for (PLView *v : dead) {
    if (!(v->flags & PLF_DOOMED)) continue;
    v->flags &= ~PLF_DOOMED;
    if (!v->parent && v->refs == 0 && !v->host) free_tree(v);
  }
}

// ---------------------------------------------------------------------------------------
// [SECTION] Geometry and autoresizing
// ---------------------------------------------------------------------------------------

PLRect pl_frame(const PLView *v) {
  if (!v) return {0, 0, 0, 0};
  return {v->x, v->y, v->w, v->h};
}

// One axis of AppKit's resizeWithOldSuperviewSize: the parent's size change is shared
// among the flexible parts (the margin before, the size, the margin after) in proportion
// to their current lengths; when those add up to nothing or less, in equal shares. A part
// that is not flexible keeps its length, so with nothing flexible the element keeps its
// origin and size.
static void resize_axis(double *origin, double *size, double old_parent, double new_parent,
                        bool flex_min, bool flex_size, bool flex_max) {
  double change = new_parent - old_parent;
  int n = (int)flex_min + (int)flex_size + (int)flex_max;
  if (n == 0 || change == 0) return;
  double before = *origin, len = *size, after = old_parent - *origin - *size;
  double flexible = (flex_min ? before : 0) + (flex_size ? len : 0) + (flex_max ? after : 0);
  if (flexible <= 0) {
    if (flex_min) *origin += change / n;
    if (flex_size) *size += change / n;
    return;
  }
  if (flex_min) *origin += change * before / flexible;
  if (flex_size) *size += change * len / flexible;
}

static void apply_frame(PLView *v, PLRect r);

static void resize_with_old_parent_size(PLView *c, double ow, double oh, double nw, double nh) {
  if (!c->mask) return;
  PLRect f = {c->x, c->y, c->w, c->h};
  resize_axis(&f.x, &f.w, ow, nw, c->mask & PLM_MIN_X, c->mask & PLM_WIDTH, c->mask & PLM_MAX_X);
  resize_axis(&f.y, &f.h, oh, nh, c->mask & PLM_MIN_Y, c->mask & PLM_HEIGHT, c->mask & PLM_MAX_Y);
  apply_frame(c, f);
}

static void apply_frame(PLView *v, PLRect r) {
  double ow = v->w, oh = v->h;
  v->x = r.x;
  v->y = r.y;
  v->w = r.w;
  v->h = r.h;
  if (ow == r.w && oh == r.h) return;
  for (PLView *c : v->children) resize_with_old_parent_size(c, ow, oh, r.w, r.h);
  // The document of a scroll view always spans the scroll view's width.
  if (v->kind == PL_SCROLL && v->doc && v->doc->w != r.w) {
    apply_frame(v->doc, {v->doc->x, v->doc->y, r.w, v->doc->h});
    pl_invalidate(v->doc);
  }
}

void pl_set_frame(PLView *v, PLRect r) {
  if (!v) return;
  if (v->x == r.x && v->y == r.y && v->w == r.w && v->h == r.h) return;
  pl_invalidate(v);
  apply_frame(v, r);
  pl_invalidate(v);
  natives_changed();
}

// Offset of v's top-left corner in the host's coordinates; also reports whether v and its
// ancestors are all shown. Returns the root.
static const PLView *walk_up(const PLView *v, double *x, double *y, bool *shown) {
  double ox = 0, oy = 0;
  bool vis = true;
  const PLView *c = v;
  while (c->parent) {
    const PLView *p = c->parent;
    if (c->flags & PLF_HIDDEN) vis = false;
    ox += c->x;
    oy += (p->flags & PLF_FLIPPED) ? c->y : p->h - c->y - c->h;
    c = p;
  }
  if (c->flags & PLF_HIDDEN) vis = false;
  *x = ox + c->x;
  *y = oy + c->y;
  *shown = vis;
  return c;
}

PLRect pl_window_rect(const PLView *v) {
  if (!v) return {0, 0, 0, 0};
  double x, y;
  bool shown;
  walk_up(v, &x, &y, &shown);
  return {x, y, v->w, v->h};
}

bool pl_shown(const PLView *v) {
  if (!v) return false;
  double x, y;
  bool shown;
  walk_up(v, &x, &y, &shown);
  return shown;
}

PLHost *pl_host_of(const PLView *v) {
  if (!v) return nullptr;
  while (v->parent) v = v->parent;
  return v->host;
}

void pl_invalidate(PLView *v) {
  if (!v) return;
  double x, y;
  bool shown;
  const PLView *root = walk_up(v, &x, &y, &shown);
  if (!shown || !root->host) return;
  pl_host_invalidate(root->host, QRectF(x, y, v->w, v->h));
}

void pl_set_hidden(PLView *v, bool hidden) {
  if (!v || hidden == bool(v->flags & PLF_HIDDEN)) return;
  if (hidden) {
    pl_invalidate(v);
    v->flags |= PLF_HIDDEN;
  } else {
    v->flags &= ~PLF_HIDDEN;
    pl_invalidate(v);
  }
  natives_changed();
}

// ---------------------------------------------------------------------------------------
// [SECTION] Hit testing
// ---------------------------------------------------------------------------------------

PLView *pl_hit_test(PLView *v, double x, double y) {
  if (!v || (v->flags & PLF_HIDDEN)) return nullptr;
  if (x < 0 || y < 0 || x >= v->w || y >= v->h) return nullptr;
  bool flipped = v->flags & PLF_FLIPPED;
  for (size_t i = v->children.size(); i-- > 0;) {
    PLView *c = v->children[i];
    double ly = flipped ? c->y : v->h - c->y - c->h;
    if (PLView *hit = pl_hit_test(c, x - c->x, y - ly)) return hit;
  }
  return (v->flags & PLF_CLICK_THROUGH) ? nullptr : v;
}

static bool same_action(const char *a, const char *b) {
  return a == b || (a && b && std::strcmp(a, b) == 0);
}

PLView *pl_find_button(PLView *root, const char *action, int64_t tag) {
  if (!root || (root->flags & PLF_HIDDEN)) return nullptr;
  for (size_t i = root->children.size(); i-- > 0;)
    if (PLView *b = pl_find_button(root->children[i], action, tag)) return b;
  if (root->kind == PL_BUTTON && root->tag == tag && same_action(root->action, action))
    return root;
  return nullptr;
}

bool pl_same_key(const PLView *button, const char *action, int64_t tag) {
  return button && button->tag == tag && same_action(button->action, action);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Actions
// ---------------------------------------------------------------------------------------

void pl_set_dispatch(PLDispatchFn fn) { g_dispatch = fn; }

void pl_dispatch(const char *action, int64_t tag, PLView *sender) {
  if (action && g_dispatch) g_dispatch(action, tag, sender);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Native widgets
// ---------------------------------------------------------------------------------------

void pl_attach_native(PLView *v, QWidget *w) {
  if (!v || !w) return;
  v->native = w;
  w->hide();
  g_natives.push_back(v);
  natives_changed();
}

static void sync_native(PLView *v) {
  QWidget *w = v->native;
  if (!w) return;
  double x, y;
  bool shown;
  const PLView *root = walk_up(v, &x, &y, &shown);
  PLHost *host = root->host;
  if (!host) {
    if (!w->isHidden()) w->hide();
    return;
  }
  if (w->parentWidget() != host) w->setParent(host);
  int left = qRound(x), top = qRound(y);
  QRect g(left, top, qRound(x + v->w) - left, qRound(y + v->h) - top);
  if (w->geometry() != g) w->setGeometry(g);
  if (v->kind == PL_SCROLL && v->doc)
    static_cast<PLScrollArea *>(w)->fit_document(g.width(), (int)std::ceil(v->doc->h));
  if (w->isHidden() == shown) w->setVisible(shown);
}

void pl_sync_natives() {
  g_sync_posted = false;
  // A scroll view's document host may add natives of its own while we go: index loop.
  for (size_t i = 0; i < g_natives.size(); i++) sync_native(g_natives[i]);
}

// ---------------------------------------------------------------------------------------
// [SECTION] Text selection
// ---------------------------------------------------------------------------------------

PLView *pl_selection_view() { return g_sel_view; }

void pl_selection_range(int *start, int *end) {
  *start = std::min(g_sel_a, g_sel_b);
  *end = std::max(g_sel_a, g_sel_b);
}

QString pl_selected_text() {
  if (!g_sel_view) return QString();
  int s, e;
  pl_selection_range(&s, &e);
  return g_sel_view->text.mid(s, e - s);
}

void pl_select(PLView *label, int anchor, int end) {
  if (g_sel_view && g_sel_view != label) pl_invalidate(g_sel_view);
  g_sel_view = label;
  if (!label) {
    g_sel_a = g_sel_b = 0;
    return;
  }
  int n = (int)label->text.size();
  g_sel_a = std::clamp(anchor, 0, n);
  g_sel_b = std::clamp(end, 0, n);
  pl_invalidate(label);
}
