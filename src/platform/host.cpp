// The host widget that paints an element tree and turns input into clicks, tooltips,
// cursors and selections; the scroll area around a document host. Main thread only.
//
// Clicks: a press on a button (or inside one) remembers the button's action and tag, not
// the element. The click fires on release only if the button under the pointer then has
// the same action and tag, so a panel rebuilt between press and release (a live event)
// does not lose the click, and dragging off a button cancels it. No press highlight.
#include "platform/host.h"
#include "platform/startup.h"
#include "platform/view_internal.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <cmath>

// ---------------------------------------------------------------------------------------
// PLHost
// ---------------------------------------------------------------------------------------

PLHost::PLHost(QWidget *parent, PLView *document) : QWidget(parent) {
  pl_access_install();
  setMouseTracking(true);
  setAutoFillBackground(false);
  if (document) {
    m_document = true;
    m_root = document;
  } else {
    m_root = pl_new(PL_PLAIN, {0, 0, (double)width(), (double)height()});
  }
  m_root->refs++;
  pl_remove(m_root);  // a document has no parent of its own
  m_root->host = this;
}

PLView *PLHost::root() {
  // A hidden widget gets its resize event only when shown; the content is often built
  // before that, so the root takes the size here too.
  if (!m_document && (m_root->w != width() || m_root->h != height()))
    pl_set_frame(m_root, {0, 0, (double)width(), (double)height()});
  return m_root;
}

PLHost::~PLHost() {
  PLView *r = m_root;
  r->host = nullptr;
  if (--r->refs <= 0) pl_destroy(r);
}

void PLHost::invalidate(const QRectF &r) {
  m_a11y_gen++;
  if (r.isEmpty()) return;
  m_dirty = m_dirty.isNull() ? r : m_dirty.united(r);
  if (m_flush_posted) return;
  m_flush_posted = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        m_flush_posted = false;
        QRect r = m_dirty.toAlignedRect().adjusted(-1, -1, 1, 1);
        m_dirty = QRectF();
        update(r);
        pl_access_changed(this);  // nothing unless a screen reader listens
      },
      Qt::QueuedConnection);
}

void pl_host_invalidate(PLHost *host, const QRectF &r) { host->invalidate(r); }

void PLHost::paintEvent(QPaintEvent *e) {
  QPainter p(this);
  pl_paint(&p, m_root, QRectF(e->rect()));
  paint_focus(&p);
  pl_painted();
}

void PLHost::resizeEvent(QResizeEvent *) {
  if (m_document) return;
  root();
  pl_sync_natives();
  if (m_on_resized) m_on_resized();
}

PLView *PLHost::hit(QPointF pos) const {
  return pl_hit_test(m_root, pos.x() - m_root->x, pos.y() - m_root->y);
}

int PLHost::char_at(PLView *label, QPointF pos) const {
  PLRect r = pl_window_rect(label);
  return pl_char_at(label, pos.x() - r.x, pos.y() - r.y);
}

static PLView *button_of(PLView *v) {
  while (v && v->kind != PL_BUTTON) v = v->parent;
  return v;
}

void PLHost::mousePressEvent(QMouseEvent *e) {
  if (e->button() != Qt::LeftButton) return;
  PLView *h = hit(e->position());
  if (PLView *b = button_of(h)) {
    m_pressed = true;
    m_press_action = b->action;
    m_press_tag = b->tag;
    return;
  }
  if (h && (h->flags & PLF_SELECTABLE)) {
    setFocus(Qt::MouseFocusReason);
    m_selecting = true;
    m_sel_anchor = char_at(h, e->position());
    pl_select(h, m_sel_anchor, m_sel_anchor);
    return;
  }
  if (pl_selection_view()) pl_select(nullptr, 0, 0);
}

void PLHost::mouseMoveEvent(QMouseEvent *e) {
  if (m_selecting) {
    PLView *s = pl_selection_view();
    if (s && pl_host_of(s) == this) pl_select(s, m_sel_anchor, char_at(s, e->position()));
    return;
  }
  if (e->buttons() != Qt::NoButton) return;
  uint8_t want = PL_CURSOR_ARROW;
  for (PLView *v = hit(e->position()); v; v = v->parent)
    if (v->cursor != PL_CURSOR_ARROW) {
      want = v->cursor;
      break;
    }
  if (want == m_cursor) return;
  m_cursor = want;
  if (want == PL_CURSOR_HAND)
    setCursor(Qt::PointingHandCursor);
  else if (want == PL_CURSOR_IBEAM)
    setCursor(Qt::IBeamCursor);
  else
    unsetCursor();
}

void PLHost::mouseReleaseEvent(QMouseEvent *e) {
  if (e->button() != Qt::LeftButton) return;
  m_selecting = false;
  if (!m_pressed) return;
  m_pressed = false;
  PLView *b = button_of(hit(e->position()));
  if (pl_same_key(b, m_press_action, m_press_tag)) pl_dispatch(b->action, b->tag, b);
}

void PLHost::keyPressEvent(QKeyEvent *e) {
  if (key_on_focused(e)) return;
  if (e->matches(QKeySequence::Copy) && pl_selection_view() && !pl_selected_text().isEmpty()) {
    QGuiApplication::clipboard()->setText(pl_selected_text());
    return;
  }
  e->ignore();
}

void PLHost::contextMenuEvent(QContextMenuEvent *e) {
  PLView *h = hit(e->pos());
  for (PLView *v = h; v; v = v->parent)
    if (v->menu_action) {
      pl_dispatch(v->menu_action, v->tag, v);
      return;
    }
  if (!h || !(h->flags & PLF_SELECTABLE)) {
    e->ignore();
    return;
  }
  // Copy takes the selection if it is in this label, else the whole label.
  if (pl_selection_view() != h || pl_selected_text().isEmpty())
    pl_select(h, 0, (int)h->text.size());
  // What the menu copies is taken now: a live event may rebuild the label (and drop the
  // selection) while the menu is open.
  const QString text = pl_selected_text();
  QMenu menu(this);
  QAction *copy = menu.addAction(QStringLiteral("Copy"));
  if (menu.exec(e->globalPos()) == copy) QGuiApplication::clipboard()->setText(text);
}

bool PLHost::event(QEvent *e) {
  if (e->type() != QEvent::ToolTip) return QWidget::event(e);
  auto *he = static_cast<QHelpEvent *>(e);
  for (PLView *v = hit(he->pos()); v; v = v->parent) {
    if (v->tooltip.isEmpty()) continue;
    PLRect r = pl_window_rect(v);
    QToolTip::showText(he->globalPos(), v->tooltip, this,
                       QRectF(r.x, r.y, r.w, r.h).toAlignedRect());
    return true;
  }
  QToolTip::hideText();
  e->ignore();
  return true;
}

// ---------------------------------------------------------------------------------------
// PLScrollArea
// ---------------------------------------------------------------------------------------

static const char *OVERLAY_BAR_STYLE =
    "QScrollBar:vertical { background: transparent; width: 9px; margin: 2px 2px 2px 0; }"
    "QScrollBar::handle:vertical { background: rgba(140, 140, 140, 150); border-radius: 3px;"
    " min-height: 24px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }";

PLScrollArea::PLScrollArea(QWidget *parent, PLView *document, bool vertical_scroller)
    : QScrollArea(parent), m_show_bar(vertical_scroller) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  m_host = new PLHost(nullptr, document);
  m_host->resize((int)std::ceil(document->w), (int)std::ceil(document->h));
  setWidget(m_host);
  m_host->setAutoFillBackground(false);

  // The built-in bar stays off so the document keeps the full width; this one floats
  // over the right edge and mirrors it.
  m_bar = new QScrollBar(Qt::Vertical, this);
  m_bar->setStyleSheet(QString::fromLatin1(OVERLAY_BAR_STYLE));
  m_bar->hide();
  QScrollBar *inner = verticalScrollBar();
  connect(inner, &QScrollBar::rangeChanged, m_bar, [this, inner](int lo, int hi) {
    m_bar->setRange(lo, hi);
    m_bar->setPageStep(inner->pageStep());
    place_bar();
  });
  connect(inner, &QScrollBar::valueChanged, m_bar, &QScrollBar::setValue);
  connect(inner, &QScrollBar::valueChanged, this, [this] {
    if (m_on_scrolled) m_on_scrolled();
  });
  connect(m_bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
}

void PLScrollArea::place_bar() {
  bool show = m_show_bar && verticalScrollBar()->maximum() > 0;
  if (show) {
    m_bar->setGeometry(width() - 9, 0, 9, height());
    m_bar->raise();
  }
  if (m_bar->isHidden() == show) m_bar->setVisible(show);
}

void PLScrollArea::resizeEvent(QResizeEvent *e) {
  QScrollArea::resizeEvent(e);
  place_bar();
}

int PLScrollArea::offset() const { return verticalScrollBar()->value(); }

void PLScrollArea::fit_document(int width, int height) {
  QSize s(width, height);
  if (m_host->size() != s) m_host->resize(s);
}

void PLScrollArea::scroll_to(int y, int max) {
  QScrollBar *bar = verticalScrollBar();
  if (bar->maximum() != max) bar->setRange(0, max);
  bar->setValue(y);
}
