// Tab through a window host: its native widgets and the painted buttons marked PLF_TAB_STOP,
// in tree order, which is the order the screens are built in and so their visual order. Qt
// hands Tab from any widget up its parents to the window; a window host answers it when its
// shown tree holds a painted stop and the focus is on one of its stops, and leaves every
// other case to Qt's own focus chain. A focused button has a ring drawn around it, and
// Return, Enter or Space press it. Main thread only.
#include "platform/host.h"
#include "platform/view_internal.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <vector>

namespace {

struct Stop {
  PLView *v;   // the element
  QWidget *w;  // its native widget; null for a painted button
};

void stops_in(PLView *v, std::vector<Stop> *out) {
  for (PLView *c : v->children) {
    if (c->flags & PLF_HIDDEN) continue;
    if (c->kind == PL_BUTTON && (c->flags & PLF_TAB_STOP)) {
      out->push_back({c, nullptr});
    } else if ((c->kind == PL_NATIVE || c->kind == PL_SCROLL) && c->native) {
      QWidget *w = c->native;
      if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
        out->push_back({c, w});
      continue;
    }
    stops_in(c, out);
  }
}

PLView *find_stop(PLView *v, const char *action, int64_t tag) {
  for (PLView *c : v->children) {
    if (c->flags & PLF_HIDDEN) continue;
    if (c->kind == PL_BUTTON && (c->flags & PLF_TAB_STOP) && pl_same_key(c, action, tag)) return c;
    if (PLView *f = find_stop(c, action, tag)) return f;
  }
  return nullptr;
}

QRect ring_rect(PLView *b) {
  PLRect r = pl_window_rect(b);
  return QRectF(r.x - 3, r.y - 3, r.w + 6, r.h + 6).toAlignedRect();
}

}  // namespace

PLView *PLHost::focused_button() {
  if (!m_focus_action || !hasFocus()) return nullptr;
  return find_stop(root(), m_focus_action, m_focus_tag);
}

bool PLHost::focusNextPrevChild(bool next) {
  if (m_document) return QWidget::focusNextPrevChild(next);
  std::vector<Stop> stops;
  stops_in(root(), &stops);
  bool painted = false;
  for (const Stop &s : stops) painted |= !s.w;
  if (!painted) return QWidget::focusNextPrevChild(next);

  QWidget *f = QApplication::focusWidget();
  PLView *fb = focused_button();
  const int n = (int)stops.size();
  int at = -1;
  for (int i = 0; i < n && at < 0; i++)
    if (stops[i].w ? f && (stops[i].w == f || stops[i].w->isAncestorOf(f)) : stops[i].v == fb)
      at = i;
  if (at < 0) return QWidget::focusNextPrevChild(next);

  const Stop &to = stops[(at + (next ? 1 : n - 1)) % n];
  const Qt::FocusReason why = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
  if (fb) update(ring_rect(fb));
  if (to.w) {
    m_focus_action = nullptr;
    to.w->setFocus(why);
    return true;
  }
  m_focus_action = to.v->action;
  m_focus_tag = to.v->tag;
  setFocus(why);
  update(ring_rect(to.v));
  pl_access_focused(this, to.v);
  return true;
}

void PLHost::focusOutEvent(QFocusEvent *e) {
  if (PLView *b = m_focus_action ? find_stop(root(), m_focus_action, m_focus_tag) : nullptr)
    update(ring_rect(b));
  m_focus_action = nullptr;
  QWidget::focusOutEvent(e);
}

bool PLHost::key_on_focused(QKeyEvent *e) {
  PLView *b = focused_button();
  const int k = e->key();
  if (!b || e->modifiers() & ~Qt::KeypadModifier ||
      (k != Qt::Key_Return && k != Qt::Key_Enter && k != Qt::Key_Space))
    return false;
  pl_dispatch(b->action, b->tag, b);
  return true;
}

void PLHost::paint_focus(QPainter *p) {
  PLView *b = focused_button();
  if (!b) return;
  PLRect r = pl_window_rect(b);
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(palette().color(QPalette::Highlight), 2));
  p->setBrush(Qt::NoBrush);
  p->drawRoundedRect(QRectF(r.x - 2, r.y - 2, r.w + 4, r.h + 4), b->radius + 2, b->radius + 2);
}
